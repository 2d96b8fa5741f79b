/*
 * Checks the status rows computed for registered AIs: their order, their roster, mute and liveness
 * values, and the errors that end a whole call. Except for the plain roster check, the tests build
 * a ProviderFixture, which enrolls a profile against a relay double and resumes its runtime, then
 * hand a registration store to a provider made from it. Liveness comes from evidence files in a
 * temporary directory, mutes from a preferences file and rosters from the relay double, so a test
 * steers a row by preparing those before it asks. The providers read their clock from the fixture,
 * which therefore has to outlive them.
 */
#include "ZozoridOziza/LocalRavededStatusProvider.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>

#include "RuntimeTestSupport.hpp"
#include "ZozoridOziza/WorkerLivenessEvidence.hpp"

namespace ZozoridOziza {
namespace {

namespace fs = std::filesystem;
using CorvaneRaveded::AIProvider;
using CorvaneRaveded::DeviceIdentityStoreError;
using CorvaneRaveded::StoredMCPRegistration;
using RuntimeTesting::failureOf;
using RuntimeTesting::EnrolledProfile;
using TestSupport::RelayDouble;

// Seconds since the epoch. The evidence times are offsets from this number and the provider's
// clock returns it too, so the age limits do not depend on when the tests run.
constexpr std::int64_t kNow = 1'800'000'000;

// A catalog that lists what it is given, valid or not.
class ListedRegistrations final : public CorvaneRaveded::MCPRegistrationCatalogStoring {
 public:
  explicit ListedRegistrations(std::vector<StoredMCPRegistration> list) : list_(std::move(list)) {}
  void save(const StoredMCPRegistration&) override {}
  // The ids are ignored: the first entry answers, and an empty list counts as nothing stored.
  StoredMCPRegistration load(const std::string&, const std::string&) override {
    if (list_.empty()) throw DeviceIdentityStoreError::notFound();
    return list_.front();
  }
  void clear() override {}
  void upsert(const StoredMCPRegistration&) override {}
  // Order, duplicates and malformed ids come back just as given, so sorting or refusal seen in a
  // test is the provider's own work.
  std::vector<StoredMCPRegistration> registrations(const std::string&, const std::string&) override { return list_; }
  // Fails even for an entry that is in the list, so a caller that looked up rows one by one would
  // get nothing from this double.
  StoredMCPRegistration registration(const std::string&, const std::string&, const std::string&,
                                     const std::string&) override {
    throw DeviceIdentityStoreError::notFound();
  }
  void remove(const std::string&, const std::string&, const std::string&, const std::string&) override {}

 private:
  std::vector<StoredMCPRegistration> list_;
};

// Only the single-registration view.
class SingleRegistration final : public CorvaneRaveded::MCPRegistrationStoring {
 public:
  // Tests may set this directly as well as through save(); load() throws notFound while it is
  // empty.
  std::optional<StoredMCPRegistration> stored;
  void save(const StoredMCPRegistration& registration) override { stored = registration; }
  StoredMCPRegistration load(const std::string&, const std::string&) override {
    if (!stored) throw DeviceIdentityStoreError::notFound();
    return *stored;
  }
  void clear() override {}
};

// The order of the members matters: enrolled is built from relay, and runtime and livenessRoot are
// built from enrolled. Moving one above what it reads would use a member that does not exist yet.
struct ProviderFixture {
  RelayDouble relay;
  EnrolledProfile enrolled{relay};
  // provider() dereferences this without a check, so the resume has to yield a runtime before a
  // provider is made.
  std::optional<ActiveRavededRuntime> runtime = enrolled.coordinator()->resumePersistedAuthority();
  fs::path livenessRoot = enrolled.temp.path() / "liveness";
  // The clock lambda reads this member through the fixture, so a new value also reaches providers
  // made earlier.
  std::int64_t now = kNow;

  // Builds an entry for the enrolled account and device, with a name taken from the first four
  // characters of the dizevu id: one that starts with 1111 is called "name of 1111".
  StoredMCPRegistration registration(const std::string& aiID, const std::string& dizevuID,
                                     AIProvider provider = AIProvider::codex) const {
    return {enrolled.accountID, enrolled.deviceID, aiID, dizevuID, "name of " + dizevuID.substr(0, 4), provider};
  }

  // Joins the enrolled identity, the runtime's directory and the given store into a provider. The
  // clock captures this, so the fixture must neither move nor go away while the provider is used;
  // the client is captured by value.
  LocalRavededStatusProvider provider(std::shared_ptr<CorvaneRaveded::MCPRegistrationStoring> store,
                                      bool withLivenessRoot = true) {
    LocalRavededStatusProvider::Fields fields{
        enrolled.accountID,
        enrolled.deviceID,
        "auth-key-id",
        7,
        enrolled.wire,
        runtime->directory(),
        std::move(store),
        nullptr,
        enrolled.defaults,
        [this] { return std::chrono::system_clock::time_point(std::chrono::seconds(now)); },
        [client = runtime->client()] { return client->deviceCallInFlight(); }};
    // When the flag is false the field keeps its default, which the liveness test expects to read
    // as UNAVAILABLE.
    if (withLivenessRoot) {
      fields.livenessRoot = [root = livenessRoot](AIProvider provider) -> std::optional<fs::path> {
        return root / std::string(CorvaneRaveded::rawValue(provider));
      };
    }
    return LocalRavededStatusProvider(std::move(fields));
  }

  // Writes evidence where the registration's provider will look for it, while writtenAs can make
  // the content name a different provider. That gives a file in the right place with the wrong
  // writer. The time is cast to unsigned, so it must not be negative.
  void live(const StoredMCPRegistration& registration, const std::string& version, std::int64_t provenAt,
            std::optional<AIProvider> writtenAs = std::nullopt) {
    WorkerLivenessEvidence::recordSuccess(livenessRoot / std::string(CorvaneRaveded::rawValue(registration.provider)),
                                          registration.aiID, writtenAs.value_or(registration.provider), version,
                                          static_cast<std::uint64_t>(provenAt));
  }

  // Replaces the whole file, so nothing of an earlier call remains. The stream is a temporary and
  // closes at the end of the statement, which puts the text on disk before the next status call.
  // Raw text is taken so that invalid JSON can be written too.
  void preferences(const std::string& json) const {
    std::ofstream(enrolled.defaults->file(), std::ios::trunc) << json;
  }
};

// Evidence counts from 0 to 30 seconds after it was proven, both ends included; 31 seconds or one
// second in the future does not. The other cases vary one more condition each: file mode, writer,
// or length of the version.
TEST(LocalRavededStatusProviderTest, LivenessBoundaries) {
  ProviderFixture fixture;
  const std::string ai = std::string(32, 'a');
  // Each round adds three bytes, giving 192 bytes and 128 scalars. The text is accepted below,
  // while 65 plain letters are refused, so the limit of 64 counts characters and neither bytes nor
  // scalars.
  const std::string combining = [] {
    std::string text;
    for (int i = 0; i < 64; ++i) text += "e\xCC\x81";  // 64 characters of two scalars each
    return text;
  }();
  struct Case {
    const char* name;
    std::string version;
    std::int64_t provenAt;
    std::optional<AIProvider> writtenAs;
    mode_t mode;
    bool ready;
  };
  const Case cases[] = {
      {"proven now", "1.2.3", kNow, std::nullopt, 0600, true},
      {"30 seconds ago", "1.2.3", kNow - 30, std::nullopt, 0600, true},
      {"31 seconds ago", "1.2.3", kNow - 31, std::nullopt, 0600, false},
      {"a second in the future", "1.2.3", kNow + 1, std::nullopt, 0600, false},
      {"group readable", "1.2.3", kNow, std::nullopt, 0640, false},
      {"written by another provider", "1.2.3", kNow, AIProvider::claude, 0600, false},
      {"empty version", "", kNow, std::nullopt, 0600, false},
      {"64 characters", std::string(64, 'v'), kNow, std::nullopt, 0600, true},
      {"65 characters", std::string(65, 'v'), kNow, std::nullopt, 0600, false},
      {"64 characters of 128 scalars", combining, kNow, std::nullopt, 0600, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto registration = fixture.registration(ai, std::string(32, 'd'));
    fixture.live(registration, c.version, c.provenAt, c.writtenAs);
    // The registration uses the default provider, so the file lies under CODEX even in the case
    // where its content names another one.
    const fs::path file = WorkerLivenessEvidence::url(fixture.livenessRoot / "CODEX", ai);
    // Set for every case, so none depends on the mode the writer chose or an earlier case left
    // behind.
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    const auto liveness = fixture.provider(std::make_shared<ListedRegistrations>(std::vector{registration}))
                              .liveness(registration);
    if (c.ready) {
      EXPECT_EQ(liveness, (LocalRavededStatusProvider::Liveness{"READY", c.version}));
    } else {
      // The version is withheld along with the readiness, even where the file holds a well-formed
      // one.
      EXPECT_EQ(liveness, (LocalRavededStatusProvider::Liveness{"UNAVAILABLE", std::nullopt}));
    }
  }

  // No file, no liveness root, or an AI id the file name cannot carry.
  const auto missing = fixture.registration(std::string(32, 'b'), std::string(32, 'd'));
  const auto upper = fixture.registration(std::string(32, 'A'), std::string(32, 'd'));
  const LocalRavededStatusProvider::Liveness unavailable{"UNAVAILABLE", std::nullopt};
  // liveness() is handed the registration itself, so an empty catalog is enough here.
  auto provider = fixture.provider(std::make_shared<ListedRegistrations>(std::vector<StoredMCPRegistration>{}));
  EXPECT_EQ(provider.liveness(missing), unavailable);
  EXPECT_EQ(provider.liveness(upper), unavailable);
  // Current evidence is written first, so the absent root alone accounts for the UNAVAILABLE that
  // follows.
  fixture.live(fixture.registration(ai, std::string(32, 'd')), "1", kNow);
  auto rootless =
      fixture.provider(std::make_shared<ListedRegistrations>(std::vector<StoredMCPRegistration>{}), false);
  EXPECT_EQ(rootless.liveness(fixture.registration(ai, std::string(32, 'd'))), unavailable);
}

// The person whose AI was removed: the dizevu's latest roster no longer lists any AI of this device,
// and the status tools say so with the contract's state for it.
TEST(LocalRavededStatusProviderTest, ADizevuWhoseRosterListsNoAIOfThisDeviceIsRevoked) {
  const std::string device = std::string(32, 'd');
  // A roster member carries its device id as 16 raw bytes, while the provider is asked with hex
  // text: sixteen bytes of 0xdd correspond to the 32 letters d in the outer device string. Any
  // other letter gives a foreign device.
  const auto on = [](char device, const char* ai) {
    CorvaneRaveded::WireRoster::Member member;
    member.deviceID = CorvaneRaveded::Bytes(16, static_cast<std::uint8_t>(device == 'd' ? 0xdd : 0xee));
    member.agentID = ai;
    return member;
  };
  // One member on this device is enough, whatever other devices are listed; an empty roster counts
  // as revoked just like one with foreign devices only.
  EXPECT_EQ(LocalRavededStatusProvider::security({on('d', "a"), on('e', "b")}, device), "ACTIVE");
  EXPECT_EQ(LocalRavededStatusProvider::security({on('e', "a"), on('e', "b")}, device), "ROSTER_REVOKED");
  EXPECT_EQ(LocalRavededStatusProvider::security({}, device), "ROSTER_REVOKED");
}

TEST(LocalRavededStatusProviderTest, RowsAreSortedAndCarryTheDeviceRosterMuteAndLiveness) {
  ProviderFixture fixture;
  // The letters at the end matter: an id of digits alone looks the same in upper case, and the
  // check of exact mute matching below would then prove nothing.
  const std::string d1 = std::string(16, '1') + std::string(16, 'e');
  const std::string d2 = std::string(32, '2');
  const std::string a = std::string(32, 'a');
  const std::string b = std::string(32, 'b');
  const std::string c = std::string(32, 'c');
  // Each dizevu needs its roster at the relay before statuses() is called. The returned rosters
  // supply the hashes expected in the rows.
  const auto r1 = fixture.enrolled.listRoster(d1, {a, b});
  const auto r2 = fixture.enrolled.listRoster(d2, {c});
  auto store = fixture.enrolled.profile.registrationStore();
  // Saved in the reverse of the expected order, which is by dizevu first and then by AI: d1 with
  // a, d1 with b, d2 with c.
  store->save(fixture.registration(c, d2, AIProvider::claude));
  store->save(fixture.registration(b, d1));
  store->save(fixture.registration(a, d1));
  // Five seconds old and thus within the limit. Only b gets evidence, so a and c must come out
  // UNAVAILABLE.
  fixture.live(fixture.registration(b, d1), "worker 2.0", kNow - 5);
  // Mute lists are matched exactly: an upper-case id mutes nothing.
  std::string upperD1 = d1;
  for (auto& ch : upperD1) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  fixture.preferences("{\"CorvaneZedi.mutedDizevuIDs\":[\"" + d2 + "\",\"" + upperD1 + "\"]}");

  auto provider = fixture.provider(store);
  const auto rows = provider.statuses();
  ASSERT_EQ(rows.size(), 3u);
  // The provider was given the same wire identity, so the key ids in the rows can be computed here
  // from its public keys.
  const std::string encKeyID =
      CorvaneRaveded::Hex::encode(CorvaneRaveded::WireCrypto::keyID(1, fixture.enrolled.wire.encryptPublicKey()));
  const std::string signKeyID =
      CorvaneRaveded::Hex::encode(CorvaneRaveded::WireCrypto::keyID(2, fixture.enrolled.wire.signPublicKey()));
  const RavededLocalStatus expected[] = {
      {fixture.enrolled.accountID, fixture.enrolled.deviceID, "auth-key-id", encKeyID, signKeyID, 7, a,
       AIProvider::codex, d1, "name of 1111", 1, CorvaneRaveded::Hex::encode(r1.rosterHash), "UNMUTED", "UNAVAILABLE",
       std::nullopt},
      {fixture.enrolled.accountID, fixture.enrolled.deviceID, "auth-key-id", encKeyID, signKeyID, 7, b,
       AIProvider::codex, d1, "name of 1111", 1, CorvaneRaveded::Hex::encode(r1.rosterHash), "UNMUTED", "READY",
       "worker 2.0"},
      {fixture.enrolled.accountID, fixture.enrolled.deviceID, "auth-key-id", encKeyID, signKeyID, 7, c,
       AIProvider::claude, d2, "name of 2222", 1, CorvaneRaveded::Hex::encode(r2.rosterHash), "MUTED", "UNAVAILABLE",
       std::nullopt},
  };
  EXPECT_EQ(rows, std::vector<RavededLocalStatus>(std::begin(expected), std::end(expected)));
  // The single status is the first row after sorting, not the registration saved first, which was
  // c.
  EXPECT_EQ(provider.status(), expected[0]);

  // The preferences are read afresh on every call.
  fixture.preferences("{\"CorvaneZedi.mutedDizevuIDs\":[\"" + d1 + "\"]}");
  // The same provider now reports the opposite mutes: row 0 belongs to d1 and row 2 to d2.
  auto muted = provider.statuses();
  EXPECT_EQ(muted[0].mute, "MUTED");
  EXPECT_EQ(muted[2].mute, "UNMUTED");
  // A list that is not made only of texts counts as empty.
  fixture.preferences("{\"CorvaneZedi.mutedDizevuIDs\":[\"" + d1 + "\",1]}");
  // The number spoils the whole list, so d1 is unmuted although its own entry is a proper text.
  for (const auto& row : provider.statuses()) EXPECT_EQ(row.mute, "UNMUTED");
  fixture.preferences("not json");
  // Unreadable preferences mean no mutes; they do not make the call fail.
  for (const auto& row : provider.statuses()) EXPECT_EQ(row.mute, "UNMUTED");
}

TEST(LocalRavededStatusProviderTest, OneBadRowFailsTheWholeCall) {
  ProviderFixture fixture;
  const std::string d1 = std::string(32, '1');
  fixture.enrolled.listRoster(d1, {std::string(32, 'a')});
  const auto good = fixture.registration(std::string(32, 'a'), d1);

  // The bad id has the right length but Z is not a hex digit. It has no roster either, yet the
  // identifier error is the one reported, and the good rows around it are not returned.
  auto malformed = fixture.provider(std::make_shared<ListedRegistrations>(
      std::vector{good, fixture.registration(std::string(32, 'b'), std::string(32, 'Z')), good}));
  EXPECT_EQ(failureOf<RavededRuntimeError>([&] { malformed.statuses(); }),
            RavededRuntimeError::malformedAuthorityIdentifier());

  // A dizevu without any roster at the relay: the directory's error for the whole call.
  auto unverifiable = fixture.provider(std::make_shared<ListedRegistrations>(
      std::vector{good, fixture.registration(std::string(32, 'b'), std::string(32, '3'))}));
  // This id is well formed, so the call gets past the identifier check and fails on the roster
  // instead.
  EXPECT_EQ(failureOf<CorvaneRaveded::WireDirectoryError>([&] { unverifiable.statuses(); }),
            CorvaneRaveded::WireDirectoryError::emptyRoster());
}

// While another call holds the relay's turn (a send on a slow relay), a status answers at once from
// the roster it read of each dizevu before, rather than wait behind that call; once the relay is free
// it reads the rosters afresh.
TEST(LocalRavededStatusProviderTest, WhileAnotherCallHoldsTheRelayTheRosterReadBeforeAnswers) {
  ProviderFixture fixture;
  const std::string d1 = std::string(32, '1');
  const std::string a = std::string(32, 'a');
  fixture.enrolled.listRoster(d1, {a});
  auto store = fixture.enrolled.profile.registrationStore();
  store->save(fixture.registration(a, d1));
  auto provider = fixture.provider(store);
  // This first call is what gives the provider a roster to answer from while the relay is busy.
  const auto before = provider.statuses();
  ASSERT_EQ(before.size(), 1u);

  // Must be set before the claim is sent, or the request would pass through without being held.
  fixture.relay.holdNext("GET", "/envelopes");
  const auto client = fixture.runtime->client();
  auto held = std::async(std::launch::async, [&] {
    return client->claimEnvelopes(0, CorvaneRaveded::ProofMaterial::fresh(std::chrono::system_clock::now()));
  });
  // Without this wait the status call could start before the claim has taken the relay's turn, and
  // would then test nothing.
  ASSERT_TRUE(fixture.relay.waitUntilHeld());
  // Counted once the claim is held, so a higher number afterwards could only come from the status
  // call.
  const auto requestsBefore = fixture.relay.requests().size();
  auto during = std::async(std::launch::async, [&] { return provider.statuses(); });
  // The limit turns a status that waits behind the held claim into a failure; get() below then
  // returns at once.
  ASSERT_EQ(during.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the status waited for the relay";
  EXPECT_EQ(during.get(), before);
  EXPECT_EQ(fixture.relay.requests().size(), requestsBefore);
  // The claim cannot finish until it is released, so this has to come before held.get().
  fixture.relay.releaseHeld();
  EXPECT_NO_THROW(held.get());

  // The relay free again: the roster is read afresh.
  const auto requestsFree = fixture.relay.requests().size();
  EXPECT_EQ(provider.statuses(), before);
  // Equal rows alone could still come from memory; the higher request count shows that the relay
  // was asked again.
  EXPECT_GT(fixture.relay.requests().size(), requestsFree);
}

// An empty catalog gives an empty list from statuses(), but status() has no row to return and
// throws notFound. A store with only the single view passes its own notFound on through statuses()
// as well.
TEST(LocalRavededStatusProviderTest, EmptyCatalogsAndSingleRegistrationStores) {
  ProviderFixture fixture;
  auto empty = fixture.provider(fixture.enrolled.profile.registrationStore());
  EXPECT_TRUE(empty.statuses().empty());
  EXPECT_EQ(failureOf<DeviceIdentityStoreError>([&] { empty.status(); }), DeviceIdentityStoreError::notFound());

  auto single = std::make_shared<SingleRegistration>();
  auto provider = fixture.provider(single);
  EXPECT_EQ(failureOf<DeviceIdentityStoreError>([&] { provider.statuses(); }), DeviceIdentityStoreError::notFound());
  const std::string d1 = std::string(32, '1');
  fixture.enrolled.listRoster(d1, {std::string(32, 'a')});
  // The provider shares this store, so it sees the new registration without being rebuilt.
  single->stored = fixture.registration(std::string(32, 'a'), d1);
  const auto rows = provider.statuses();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].aiID, std::string(32, 'a'));
}

// Three dizevus with three AIs each are listed in descending order, the exact reverse of what is
// expected. The dizevu's digit ends each AI id, so all nine ids differ.
TEST(LocalRavededStatusProviderTest, ManyRowsComputedSideBySideConcurrency) {
  ProviderFixture fixture;
  std::vector<StoredMCPRegistration> listed;
  for (char d : {'6', '5', '4'}) {
    const std::string dizevu(32, d);
    std::vector<std::string> ais;
    for (char ai : {'c', 'b', 'a'}) ais.push_back(std::string(31, ai) + d);
    fixture.enrolled.listRoster(dizevu, ais);
    for (const auto& ai : ais) listed.push_back(fixture.registration(ai, dizevu));
  }
  auto provider = fixture.provider(std::make_shared<ListedRegistrations>(listed));
  const auto rows = provider.statuses();
  ASSERT_EQ(rows.size(), 9u);
  for (std::size_t i = 1; i < rows.size(); ++i) {
    // The comparison is strict, so a repeated row fails here as well as a misplaced one.
    EXPECT_TRUE(rows[i - 1].dizevuID < rows[i].dizevuID ||
                (rows[i - 1].dizevuID == rows[i].dizevuID && rows[i - 1].aiID < rows[i].aiID));
  }
}

}  // namespace
}  // namespace ZozoridOziza
