/*
 * Checks a profile's name, derives its directory from it, and wires the stores under that
 * directory into a runtime coordinator. Building the coordinator fills one Fields value: plain
 * stores for this profile, functions that find the folders of other providers' profiles, and three
 * functions that claim, set aside or test the account records. Those three work over one shared
 * list of record sets, this profile's own first, and report a failure on the diagnostic sink
 * before they throw.
 */
#include "ZozoridOziza/DizevuProfile.hpp"

#include <system_error>
#include <vector>

#include "CorvaneRaveded/OwnerOnlyFileAuthorityStore.hpp"
#include "CorvaneRaveded/PlatformPaths.hpp"
#include "CorvaneRaveded/RosterFloorStore.hpp"
#include "ZozoridOziza/AccountRecords.hpp"
#include "ZozoridOziza/DeliveryTrackingStore.hpp"
#include "ZozoridOziza/FileDeliveryUpdateOutbox.hpp"
#include "ZozoridOziza/ImportedMessageStore.hpp"
#include "ZozoridOziza/OutboundRequestStore.hpp"
#include "ZozoridOziza/RavededRuntimeError.hpp"
#include "ZozoridOziza/DizevuCreationStore.hpp"
#include "ZozoridOziza/LocalAIJoinStore.hpp"
#include "ZozoridOziza/RemovedLocalAIStore.hpp"

namespace ZozoridOziza {

using CorvaneRaveded::AIProvider;

namespace {

// Stores of one account claimed together: their state root, their folders and their owner file.
struct ClaimedRecords {
  // The folder the claim works in; the closures below also compare it to tell the profile's own
  // records from those in "claude".
  std::filesystem::path stateRoot;
  std::vector<std::string> folders;
  std::string ownerFileName;
  // Stays empty for the records this profile claims inside "claude", so the shared folders are
  // named by its own entry alone.
  std::vector<AccountRecords::OutsideFolder> outside;
};

// Each folder that could not be set aside is said on the diagnostic sink with its path and error;
// the first is thrown, and no runtime uses the stores.
void throwUnlessSetAside(const std::vector<AccountRecords::SetAsideFailure>& failures,
                         const RavededRuntimeCoordinator::DiagnosticSink& sink) {
  // No failures is the ordinary outcome, and the caller goes on to its next record set.
  if (failures.empty()) return;
  if (sink) {
    for (const auto& failure : failures) {
      // The stored number is read as a generic (errno) code to give it a readable message.
      sink("records of another account not set aside folder=" + failure.path.string() +
           " error=" + std::error_code(failure.error, std::generic_category()).message());
    }
  }
  throw AccountRecords::RecordsNotClaimed(AccountRecords::RecordsNotClaimed::Cause::folderNotSetAside,
                                          failures.front().path, failures.front().error);
}

}  // namespace

DizevuProfile::DizevuProfile(std::string_view name, const std::optional<std::filesystem::path>& applicationSupportRoot) {
  // Checked before the name becomes part of a path: the allowed characters include neither a slash
  // nor a dot, so the profile stays one folder directly under "profiles".
  if (!isValidName(name)) throw RavededRuntimeError::malformedAuthorityIdentifier();
  name_ = std::string(name);
  // The platform lookup runs only when no root is given, so a caller with its own root cannot meet
  // its failure.
  const std::filesystem::path base =
      applicationSupportRoot ? *applicationSupportRoot : CorvaneRaveded::PlatformPaths::applicationSupportDirectory();
  root_ = base / "Corvane" / "profiles" / name_;
}

std::string_view DizevuProfile::name(AIProvider provider) {
  switch (provider) {
    case AIProvider::codex: return "codex";
    case AIProvider::claude: return "claude";
    case AIProvider::ollamaBeta: return "ollama-beta";
  }
  return "codex";
}

bool DizevuProfile::isValidName(std::string_view name) {
  // The length counts bytes: 32 is accepted, 33 is not.
  if (name.empty() || name.size() > maximumNameLength) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

std::shared_ptr<CorvaneRaveded::FileMCPRegistrationStore> DizevuProfile::registrationStore() const {
  return std::make_shared<CorvaneRaveded::FileMCPRegistrationStore>(registrationRoot());
}

namespace {

// Shared by the profile's own store and by the resolver in coordinator, so that two stores opened
// on the same folder apply the same route limits.
std::shared_ptr<FileConversationRouteStore> routeStore(const std::filesystem::path& root) {
  return std::make_shared<FileConversationRouteStore>(root, FileConversationRouteStore::profileRetainedUnpinnedRoutes,
                                                      FileConversationRouteStore::profileStoredRoutes);
}

}  // namespace

std::shared_ptr<FileConversationRouteStore> DizevuProfile::conversationRoutes() const {
  return routeStore(conversationRoot());
}

std::shared_ptr<FileOutboundRequestStore> DizevuProfile::outboundRequests() const {
  return std::make_shared<FileOutboundRequestStore>(outboundRequestRoot(), maximumOutboundRequestFileBytes,
                                                    maximumOutboundRequestTotalBytes, outboundRequestRetentionSeconds);
}

std::shared_ptr<RavededRuntimeCoordinator> DizevuProfile::coordinator(
    RavededRuntimeCoordinator::DiagnosticSink diagnosticSink, RuntimeOptions options) const {
  // The functions below capture only the profiles directory, so a runtime of any profile reads an
  // AI's liveness files and invocation ledger in the state root of that AI's provider profile, and a
  // conversation's routes in the profile of the conversation's provider.
  const std::filesystem::path profiles = profilesDirectory();
  RavededRuntimeCoordinator::Fields fields;
  fields.store = std::make_shared<CorvaneRaveded::OwnerOnlyFileDeviceIdentityStore>(credentialsRoot());
  fields.wireStore = std::make_shared<CorvaneRaveded::OwnerOnlyFileWireIdentityStore>(credentialsRoot());
  fields.sessionStore = std::make_shared<CorvaneRaveded::OwnerOnlyFileDeviceSessionStateStore>(credentialsRoot());
  fields.messages = std::make_shared<FileImportedMessageStore>(messagesRoot());
  fields.rosterFloors = std::make_shared<CorvaneRaveded::FileWireRosterFloorStore>(rostersRoot());
  fields.registrationStore = registrationStore();
  // Calls the static name overload, which needs no profile object. A runtime of "codex" asked
  // about claude gets profiles/claude/v1.
  fields.livenessRoot = [profiles](AIProvider provider) -> std::optional<std::filesystem::path> {
    return profiles / std::string(name(provider)) / "v1";
  };
  fields.runtimeLock = std::make_shared<FileDeviceRuntimeLock>(authorityRoot());
  fields.conversationRoutes = conversationRoutes();
  fields.conversationRouteResolver =
      [profiles](LocalConversationProvider provider) -> std::shared_ptr<ConversationRouteStoring> {
    // Whatever is not claude is looked up in the "codex" profile, and each lookup returns a new
    // store object.
    const char* owner = provider == LocalConversationProvider::claude ? "claude" : "codex";
    return routeStore(profiles / owner / "v1" / "conversations");
  };
  fields.outboundRequests = outboundRequests();
  fields.deliveryTracking =
      std::make_shared<FileDeliveryTrackingStore>(deliveryTrackingRoot(), maximumDeliveryTrackingFileBytes);
  fields.deliveryUpdates =
      std::make_shared<FileDeliveryUpdateOutbox>(deliveryUpdateRoot(), maximumDeliveryUpdateFileBytes);
  fields.removedAIs = std::make_shared<FileRemovedLocalAIStore>(removedAIRoot());
  fields.joins = std::make_shared<FileLocalAIJoinStore>(joinRoot());
  fields.creations = std::make_shared<FileDizevuCreationStore>(creationRoot());
  fields.clientFactory = std::move(options.clientFactory);
  // The parameter is empty of use after this move, so the closures below copy the sink from fields
  // instead.
  fields.diagnosticSink = std::move(diagnosticSink);
  fields.rejectedEnvelopeRoot = rejectedEnvelopeRoot();
  fields.defaults = std::move(options.defaults);
  fields.now = std::move(options.now);
  fields.ledgerRoot = [profiles](AIProvider provider) -> std::optional<std::filesystem::path> {
    return profiles / std::string(name(provider)) / "v1" / "invocations";
  };
  // The Claude node writes records of this profile's account into the profile "claude": they are
  // claimed and set aside with this profile's own, under an owner file of their own.
  std::vector<ClaimedRecords> claimed{{stateRoot(), AccountRecords::accountFolders(),
                                       AccountRecords::ownerFile(stateRoot()).filename().string(),
                                       outsideAccountFolders()}};
  // The profile "claude" already covers that state root with its own entry; a second one would
  // claim the same root again under another owner file.
  if (name() != "claude") {
    claimed.push_back({profiles / "claude" / "v1", AccountRecords::claudeNodeFolders(),
                       AccountRecords::claudeNodeOwnerFileName()});
  }
  // The list and the sink are captured by value, so the coordinator can outlive both this profile
  // object and this call. The sets are claimed in order and the first failure throws, which leaves
  // the later ones untouched.
  fields.claimAccountRecords = [claimed, sink = fields.diagnosticSink](const AccountRecordsOwner& owner,
                                                                        AccountRecords::ClaimRoad road) {
    for (const ClaimedRecords& records : claimed) {
      // A profile "claude" never written to holds nothing to claim, and is not made for it.
      std::error_code absent;
      // The error_code form does not throw: a lookup that fails reads as absent, and the "claude"
      // set is skipped.
      if (records.stateRoot != claimed.front().stateRoot && !std::filesystem::exists(records.stateRoot, absent)) continue;
      throwUnlessSetAside(
          AccountRecords::claim(records.stateRoot, owner, road, records.folders, records.ownerFileName, records.outside),
          sink);
    }
  };
  // Unlike its two neighbours this one makes no existence test, so both sets are passed on even
  // when "claude" has no folder.
  fields.setAsideAccountRecords = [claimed, sink = fields.diagnosticSink] {
    for (const ClaimedRecords& records : claimed) {
      throwUnlessSetAside(
          AccountRecords::setAsideBeforeNewDevice(records.stateRoot, records.folders, records.ownerFileName,
                                                  records.outside),
          sink);
    }
  };
  // Runs through the sets as the claim does, with the same skip, but only tests that each can be
  // written.
  fields.proveAccountRecordsWritable = [claimed, sink = fields.diagnosticSink] {
    for (const ClaimedRecords& records : claimed) {
      std::error_code absent;
      if (records.stateRoot != claimed.front().stateRoot && !std::filesystem::exists(records.stateRoot, absent)) continue;
      // Only RecordsNotClaimed earns a diagnostic line; other exceptions pass straight through.
      try {
        AccountRecords::proveWritable(records.stateRoot, records.ownerFileName);
      } catch (const AccountRecords::RecordsNotClaimed& error) {
        if (sink) {
          sink("profile folder not writable folder=" + error.path().string() +
               " error=" + error.code().message());
        }
        // Rethrows the same exception object, so the caller still sees its cause, path and code.
        throw;
      }
    }
  };
  return std::make_shared<RavededRuntimeCoordinator>(std::move(fields));
}

}  // namespace ZozoridOziza
