/*
 * Checks that a profile maps a validated name and a data root to a directory tree, and that the
 * coordinator it composes puts its stores in that tree. The path tests compare accessors with
 * literal paths; the composition tests read the coordinator's fields and cast stores to their
 * file-backed types to learn their roots. Composing creates no files, so many tests can use the
 * made-up root `/x`. Lookups by provider lead to that provider's own profile under the same root,
 * whichever profile composed the coordinator.
 */
#include "ZozoridOziza/DizevuProfile.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "CorvaneRaveded/OwnerOnlyFileAuthorityStore.hpp"
#include "CorvaneRaveded/PlatformPaths.hpp"
#include "TestSupport/TemporaryDirectory.hpp"
#include "ZozoridOziza/DeliveryTrackingStore.hpp"
#include "ZozoridOziza/FileDeliveryUpdateOutbox.hpp"
#include "ZozoridOziza/RavededRuntimeError.hpp"
#include "ZozoridOziza/RejectedEnvelopeStore.hpp"
#include "ZozoridOziza/RemovedLocalAIStore.hpp"

namespace ZozoridOziza {
namespace {

namespace fs = std::filesystem;
using CorvaneRaveded::AIProvider;

// The name becomes a directory name under `profiles`, so a `/` or `..` in it would change where
// the tree lies. Length is counted in bytes: 32 pass, 33 do not.
TEST(DizevuProfileTest, NamesAreOneToThirtyTwoBytesOfLowerCaseLettersDigitsAndHyphens) {
  struct Case {
    std::string name;
    bool accepted;
  };
  // The explicit length 6 keeps the zero byte inside the last name; from the bare literal the
  // string would end at `co`, which is a valid name. The accented name is split in two literals
  // because the `d` of `dex` would otherwise be read as part of the hex escape.
  const Case cases[] = {
      {"codex", true},
      {"claude", true},
      {"ollama-beta", true},
      {"-", true},
      {"a", true},
      {std::string(32, 'x'), true},
      {"0123456789-abcdefghijklmnopqrstu", true},  // 32 bytes
      {"", false},
      {std::string(33, 'x'), false},
      {"Codex", false},
      {"codex ", false},
      {"co dex", false},
      {"co.dex", false},
      {"co/dex", false},
      {"..", false},
      {"co_dex", false},
      {"c\xC3\xB3" "dex", false},  // "códex"
      {std::string("co\0dex", 6), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The predicate and the constructor are tried on the same name, so they cannot come to
    // disagree about what is valid.
    EXPECT_EQ(DizevuProfile::isValidName(c.name), c.accepted);
    if (c.accepted) {
      EXPECT_NO_THROW(DizevuProfile(c.name, fs::path("/x")));
    } else {
      // Catching by hand lets the test compare the value of the error, where `EXPECT_THROW` would
      // check only its type.
      try {
        DizevuProfile profile(c.name, fs::path("/x"));
        ADD_FAILURE() << "accepted";
      } catch (const RavededRuntimeError& error) {
        EXPECT_EQ(error, RavededRuntimeError::malformedAuthorityIdentifier());
      }
    }
  }
}

TEST(DizevuProfileTest, ProviderNamesAndMatching) {
  EXPECT_EQ(DizevuProfile::name(AIProvider::codex), "codex");
  EXPECT_EQ(DizevuProfile::name(AIProvider::claude), "claude");
  EXPECT_EQ(DizevuProfile::name(AIProvider::ollamaBeta), "ollama-beta");

  const DizevuProfile codex("codex", fs::path("/x"));
  EXPECT_TRUE(codex.matches(AIProvider::codex));
  EXPECT_FALSE(codex.matches(AIProvider::claude));
  EXPECT_FALSE(codex.matches(AIProvider::ollamaBeta));
  EXPECT_TRUE(DizevuProfile("ollama-beta", fs::path("/x")).matches(AIProvider::ollamaBeta));
  // A profile matches on the provider's full name; the shared beginning `ollama` is not enough.
  EXPECT_FALSE(DizevuProfile("ollama", fs::path("/x")).matches(AIProvider::ollamaBeta));
}

TEST(DizevuProfileTest, DirectoryTreeUnderTheApplicationDataRoot) {
  const DizevuProfile profile("claude", fs::path("/x"));
  EXPECT_EQ(profile.root(), fs::path("/x/Corvane/profiles/claude"));
  // The paths are written out in full rather than derived from one another, so a renamed folder
  // fails here; data stored under the old name would no longer be found. Two rows lie outside the
  // profile's own folder: `profilesDirectory`, and the shared rejected-envelope root beside it,
  // which carries no profile name. The last row asks the store itself, which must agree with
  // `registrationRoot`.
  const std::pair<fs::path, const char*> tree[] = {
      {profile.stateRoot(), "/x/Corvane/profiles/claude/v1"},
      {profile.credentialsRoot(), "/x/Corvane/profiles/claude/v1/credentials"},
      {profile.messagesRoot(), "/x/Corvane/profiles/claude/v1/messages"},
      {profile.rostersRoot(), "/x/Corvane/profiles/claude/v1/rosters"},
      {profile.registrationRoot(), "/x/Corvane/profiles/claude/v1/registration"},
      {profile.removedAIRoot(), "/x/Corvane/profiles/claude/v1/removed-ais"},
      {profile.authorityRoot(), "/x/Corvane/profiles/claude/v1/authority"},
      {profile.conversationRoot(), "/x/Corvane/profiles/claude/v1/conversations"},
      {profile.outboundRequestRoot(), "/x/Corvane/profiles/claude/v1/outbound-requests"},
      {profile.deliveryTrackingRoot(), "/x/Corvane/profiles/claude/v1/deliveries"},
      {profile.deliveryUpdateRoot(), "/x/Corvane/profiles/claude/v1/delivery-updates"},
      {profile.ledgerRoot(), "/x/Corvane/profiles/claude/v1/invocations"},
      {profile.rpcRoot(), "/x/Corvane/profiles/claude/v1/rpc"},
      {profile.replyCustodyRoot(), "/x/Corvane/profiles/claude/v1/reply-custody"},
      {profile.watchersRoot(), "/x/Corvane/profiles/claude/v1/watchers"},
      {profile.workerSandboxesRoot(), "/x/Corvane/profiles/claude/v1/worker-sandboxes"},
      {profile.profilesDirectory(), "/x/Corvane/profiles"},
      {profile.rejectedEnvelopeRoot(), "/x/Corvane/profiles/claude/v1/rejected-envelopes"},
      {profile.sharedRejectedEnvelopeRoot(), "/x/Corvane/rejected-envelopes"},
      {profile.registrationStore()->root(), "/x/Corvane/profiles/claude/v1/registration"},
  };
  for (const auto& [path, expected] : tree) EXPECT_EQ(path, fs::path(expected));
}

TEST(DizevuProfileTest, EqualityIsNameAndRoot) {
  EXPECT_EQ(DizevuProfile("codex", fs::path("/x")), DizevuProfile("codex", fs::path("/x")));
  EXPECT_NE(DizevuProfile("codex", fs::path("/x")), DizevuProfile("claude", fs::path("/x")));
  // The same name under another data root is another profile, because its files are elsewhere.
  EXPECT_NE(DizevuProfile("codex", fs::path("/x")), DizevuProfile("codex", fs::path("/y")));
}

TEST(DizevuProfileTest, TouchesNoFile) {
  CorvaneTesting::TemporaryDirectory temp;
  // The root is an existing, empty directory, so anything created by the constructor or by making
  // the store would show up in the check below.
  const DizevuProfile profile("codex", temp.path());
  (void)profile.registrationStore();
  EXPECT_TRUE(fs::is_empty(temp.path()));
}

// Gives access to the concrete store behind an interface pointer, as the interface need not expose
// paths. A null pointer and a store of another type both make the cast yield null, and the throw
// then fails the test with a message instead of a crash.
template <class Store, class Base>
const Store& as(const std::shared_ptr<Base>& base) {
  const auto* store = dynamic_cast<const Store*>(base.get());
  if (store == nullptr) throw std::runtime_error("unexpected store type");
  return *store;
}

TEST(DizevuProfileCompositionTest, EveryStoreLivesInTheProfilesTree) {
  CorvaneTesting::TemporaryDirectory temp;
  const DizevuProfile profile("codex", temp.path());
  // Held in a local for the whole test, so that whatever `fields()` refers to outlives `f`.
  const auto coordinator = profile.coordinator();
  const auto& f = coordinator->fields();
  // Built from the literal layout and not from the profile's accessors, so that one mistake cannot
  // shift both sides of the comparisons.
  const fs::path state = temp.path() / "Corvane/profiles/codex/v1";
  using namespace CorvaneRaveded;
  EXPECT_EQ(as<OwnerOnlyFileDeviceIdentityStore>(f.store).url(), state / "credentials/device-identity.json");
  // One wire identity store keeps two files, one for encryption and one for signing, so both paths
  // are checked.
  EXPECT_EQ(as<OwnerOnlyFileWireIdentityStore>(f.wireStore).encryptionURL(), state / "credentials/wire-encryption.json");
  EXPECT_EQ(as<OwnerOnlyFileWireIdentityStore>(f.wireStore).signingURL(), state / "credentials/wire-signing.json");
  EXPECT_EQ(as<OwnerOnlyFileDeviceSessionStateStore>(f.sessionStore).url(), state / "credentials/device-session.json");
  EXPECT_EQ(as<FileImportedMessageStore>(f.messages).root(), state / "messages");
  EXPECT_EQ(as<FileWireRosterFloorStore>(f.rosterFloors).root(), state / "rosters");
  EXPECT_EQ(as<FileMCPRegistrationStore>(f.registrationStore).root(), state / "registration");
  EXPECT_EQ(as<FileDeviceRuntimeLock>(f.runtimeLock).root(), state / "authority");
  EXPECT_EQ(as<FileOutboundRequestStore>(f.outboundRequests).root(), state / "outbound-requests");
  EXPECT_EQ(as<FileDeliveryTrackingStore>(f.deliveryTracking).root(), state / "deliveries");
  EXPECT_EQ(as<FileDeliveryUpdateOutbox>(f.deliveryUpdates).root(), state / "delivery-updates");
  EXPECT_EQ(as<FileRemovedLocalAIStore>(f.removedAIs).root(), state / "removed-ais");
  EXPECT_EQ(f.rejectedEnvelopeRoot, state / "rejected-envelopes");
  // No sink was passed to `coordinator()`, and the field must then be an empty function that tests
  // as false.
  EXPECT_FALSE(f.diagnosticSink);
  EXPECT_TRUE(fs::is_empty(temp.path())) << "composition touches no file";

  // One file may take 24 MiB (25,165,824 bytes) and all together 512 MiB (536,870,912), so 21
  // files of the greatest size fit, at 504 MiB, and a 22nd does not.
  EXPECT_EQ(DizevuProfile::maximumOutboundRequestFileBytes, 24 * 1024 * 1024);
  EXPECT_EQ(DizevuProfile::maximumOutboundRequestTotalBytes, 512 * 1024 * 1024);
  // Seven days, 604,800 seconds.
  EXPECT_EQ(DizevuProfile::outboundRequestRetentionSeconds, 7u * 24 * 3600);
  EXPECT_EQ(DizevuProfile::maximumDeliveryTrackingFileBytes, 128 * 1024);
  EXPECT_EQ(DizevuProfile::maximumDeliveryUpdateFileBytes, 128 * 1024);
  const auto& routes = as<FileConversationRouteStore>(f.conversationRoutes);
  EXPECT_EQ(routes.root(), state / "conversations");
  // The stores handed out by the route resolver are held to these same two limits in a later test,
  // so both ways to a route store must be changed together.
  EXPECT_EQ(routes.maximumRetainedUnpinnedRoutes(), 4096);
  EXPECT_EQ(routes.maximumStoredRoutes(), 65536);
}

TEST(DizevuProfileCompositionTest, LivenessRootsAreTheProviderProfilesStateRoots) {
  const DizevuProfile codex("codex", fs::path("/x"));
  const auto coordinator = codex.coordinator();
  const auto& livenessRoot = coordinator->fields().livenessRoot;
  // The coordinator was composed by `codex`, yet the answer lies in the `claude` tree: the
  // provider selects the profile, and the composing profile contributes only its data root.
  EXPECT_EQ(livenessRoot(AIProvider::claude), fs::path("/x/Corvane/profiles/claude/v1"));
  EXPECT_EQ(livenessRoot(AIProvider::codex), fs::path("/x/Corvane/profiles/codex/v1"));
  EXPECT_EQ(livenessRoot(AIProvider::ollamaBeta), fs::path("/x/Corvane/profiles/ollama-beta/v1"));
  // Any profile of the same root asks the same places.
  EXPECT_EQ(DizevuProfile("zeta", fs::path("/x")).coordinator()->fields().livenessRoot(AIProvider::claude),
            DizevuProfile("claude", fs::path("/x")).stateRoot());
}

// An AI's invocation ledger is its provider profile's, whichever profile's runtime asks, so the tool
// server finds the turn a node of that provider recorded.
TEST(DizevuProfileCompositionTest, LedgerRootsAreTheProviderProfilesLedgers) {
  // The profile is a temporary that is gone after this statement, while the ledger function is
  // called later, so that function must not depend on the profile still being alive.
  const auto coordinator = DizevuProfile("codex", fs::path("/x")).coordinator();
  const auto& ledgerRoot = coordinator->fields().ledgerRoot;
  // Each provider goes through `DizevuProfile::name`, so `ollamaBeta` is expected under
  // `profiles/ollama-beta/v1/invocations`.
  for (const AIProvider provider : {AIProvider::claude, AIProvider::codex, AIProvider::ollamaBeta}) {
    EXPECT_EQ(ledgerRoot(provider),
              DizevuProfile(DizevuProfile::name(provider), fs::path("/x")).ledgerRoot());
  }
}

TEST(DizevuProfileCompositionTest, ConversationRoutesLiveInTheConversationsProfile) {
  const DizevuProfile codex("codex", fs::path("/x"));
  const auto coordinator = codex.coordinator();
  // The resolver takes a `LocalConversationProvider`, a different type from the `AIProvider` used
  // by the liveness and ledger lookups.
  const auto& resolve = coordinator->fields().conversationRouteResolver;
  const auto claude = resolve(LocalConversationProvider::claude);
  const auto codexRoutes = resolve(LocalConversationProvider::codex);
  EXPECT_EQ(as<FileConversationRouteStore>(claude).root(), fs::path("/x/Corvane/profiles/claude/v1/conversations"));
  EXPECT_EQ(as<FileConversationRouteStore>(codexRoutes).root(), fs::path("/x/Corvane/profiles/codex/v1/conversations"));
  EXPECT_EQ(as<FileConversationRouteStore>(claude).maximumRetainedUnpinnedRoutes(), 4096);
  EXPECT_EQ(as<FileConversationRouteStore>(claude).maximumStoredRoutes(), 65536);
  // `claude` still holds the earlier store, so a new object cannot reuse its address and comparing
  // the pointers is meaningful.
  EXPECT_NE(resolve(LocalConversationProvider::claude), claude) << "a new store object at every call";

  // The profile's own accessor: a new store over the same file at every access.
  const auto first = codex.conversationRoutes();
  const auto second = codex.conversationRoutes();
  EXPECT_NE(first, second);
  // Comparing pointers therefore cannot tell whether two stores serve the same routes; comparing
  // `stateURL()` can.
  EXPECT_EQ(first->stateURL(), second->stateURL());
  EXPECT_EQ(first->stateURL(), fs::path("/x/Corvane/profiles/codex/v1/conversations/routes.json"));
}

TEST(DizevuProfileCompositionTest, EachCompositionHasItsOwnStoresAndEachClientIsNew) {
  const DizevuProfile profile("codex", fs::path("/x"));
  const auto a = profile.coordinator();
  const auto b = profile.coordinator();
  EXPECT_NE(a.get(), b.get());
  EXPECT_NE(a->fields().store, b->fields().store);
  EXPECT_NE(a->fields().registrationStore, b->fields().registrationStore);
  EXPECT_NE(a->fields().messages, b->fields().messages);
  EXPECT_NE(a->fields().runtimeLock, b->fields().runtimeLock);
  EXPECT_NE(a->fields().conversationRoutes, b->fields().conversationRoutes);
  // The objects differ but the directory is the same, so two compositions of one profile still
  // work on the same registration files.
  EXPECT_EQ(as<CorvaneRaveded::FileMCPRegistrationStore>(a->fields().registrationStore).root(),
            as<CorvaneRaveded::FileMCPRegistrationStore>(b->fields().registrationStore).root());

  const auto endpoint = CorvaneRaveded::RavededEndpoint::fromHost("relay.example.com");
  const auto first = a->fields().clientFactory(endpoint);
  const auto second = a->fields().clientFactory(endpoint);
  // Stops the test on a null client, since the lines below dereference `first`.
  ASSERT_TRUE(first && second);
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(first->endpoint(), endpoint);
  // Taking a client from the factory does not enrol it.
  EXPECT_FALSE(first->isEnrolled());
}

TEST(DizevuProfileCompositionTest, TheEarlierReleasesSharedRejectedEnvelopeStoreIsTheDefaultOne) {
  // Without a second argument the root is the platform's application support directory, where a
  // real user's data may lie, so this test only compares paths and must stay free of writes.
  const DizevuProfile profile("codex");
  // The profile and the store's default constructor are asked separately for this path; if they
  // drifted apart, envelopes kept in one place would be missed in the other.
  EXPECT_EQ(profile.sharedRejectedEnvelopeRoot(), FileRejectedEnvelopeStore().root());
  EXPECT_EQ(profile.root(), CorvaneRaveded::PlatformPaths::applicationSupportDirectory() / "Corvane/profiles/codex");
}

}  // namespace
}  // namespace ZozoridOziza
