/*
 * Runs RavededWireDirectory's three entry points, latestRoster, resolve and open, against a
 * loopback relay and checks which roster, recipient list or error each one gives. The test fixture
 * holds the signed records, the relay that lists them and a shared roster floor store; a test
 * changes the records or the listing, calls a directory and compares the outcome. Changes to the
 * fixtures reach the relay only through publish or a direct withState edit, so rotate and
 * appendRoster need one of these before the directory can see them. The directory lists afresh on
 * each call, which lets one instance be reused while the listing under it changes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneRaveded/DeviceAuthority.hpp"
#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/EnvelopeSealer.hpp"
#include "CorvaneRaveded/RavededClient.hpp"
#include "CorvaneRaveded/RavededWireDirectory.hpp"
#include "CorvaneRaveded/RosterFloorStore.hpp"
#include "CorvaneRaveded/StrictJSON.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"
#include "CorvaneRaveded/WireOpenContext.hpp"
#include "CorvaneRaveded/WireSemanticMessage.hpp"
#include "TestSupport/RelayDouble.hpp"
#include "TestSupport/WireFixtures.hpp"

// The wire directory against the loopback relay double, whose roster and identity listings serve
// the fixture builder's signed records. The standard dizevu: epoch 1 (ana-desk, owner), epoch 2
// (adds ana-laptop as admin and bruno-desk with two AIs), bruno-desk rotates, epoch 3 (signed by
// ana-laptop) names bruno-desk's second generation.

namespace CorvaneRaveded {
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to sit in the error's own
// namespace. With it, a failing EXPECT_EQ shows the error's text instead of its raw bytes.
void PrintTo(const WireDirectoryError& error, std::ostream* out) { *out << error.what(); }
}  // namespace CorvaneRaveded

using namespace CorvaneRaveded;
using CorvaneTestSupport::FixtureDevice;
using CorvaneTestSupport::fixtureAIID;
using CorvaneTestSupport::WireFixtures;
using TestSupport::RelayDouble;
using TestSupport::RelayDoubleAnswer;
using TestSupport::RelayDoubleScript;
using TestSupport::RelayDoubleState;
using Role = WireRoster::Role;

namespace {

using CorvaneTestSupport::anaClaude;
using CorvaneTestSupport::anaCodex;
using CorvaneTestSupport::brunoClaude;
using CorvaneTestSupport::brunoCodex;
// Serves both as the start of the packages' validity and as the `now` handed to open, so these
// results do not depend on the machine's clock.
constexpr std::uint64_t sentAt = 1'800'000'000;
// The default for publish. A device added later, such as carol-desk, is not in it and has to be
// named explicitly.
const std::vector<std::string> standardDevices = {"ana-desk", "ana-laptop", "bruno-desk"};

// Catches this one error type and drops the call's return value. An exception of an unrelated type
// leaves the helper and fails the test, so a wrong kind of refusal is not mistaken for "no error".
template <class Call>
std::optional<WireDirectoryError> directoryErrorOf(Call&& call) {
  try {
    call();
  } catch (const WireDirectoryError& error) {
    return error;
  }
  return std::nullopt;
}

// The counterpart for the errors open raises about the package itself: its route, its roster
// reference or its time window.
template <class Call>
std::optional<WireOpenValidationError> validationErrorOf(Call&& call) {
  try {
    call();
  } catch (const WireOpenValidationError& error) {
    return error;
  }
  return std::nullopt;
}

// The relay's identity map, the identity paths and the device named in a WireDirectoryError all
// use this hexadecimal form.
std::string hexOf(const FixtureDevice& device) { return Hex::encode(device.deviceID); }

// GoogleTest builds a new instance for each TEST_F, so the relay, records, floors and clients
// start fresh and no floor raised in one test can refuse a roster in another.
class RavededWireDirectoryTest : public ::testing::Test {
 protected:
  // The members are initialised before this body runs, so publish already finds the relay and the
  // records ready.
  RavededWireDirectoryTest() : fixtures(WireFixtures::standard()) { publish(); }

  // Puts the fixtures' roster listing and the named devices' identity histories on the relay.
  void publish(const std::vector<std::string>& devices = standardDevices) {
    // Replaces the whole roster listing but only the identity histories of the named devices; a
    // device left out keeps whatever the relay listed for it before.
    relay.withState([&](RelayDoubleState& state) {
      state.rosters[fixtures.dizevuIDHex()] = fixtures.rosters();
      for (const std::string& name : devices) {
        state.identities[hexOf(fixtures.device(name))] = fixtures.device(name).identityEntries();
      }
    });
  }

  // One enrolled client per device: enrolling a device again would end its earlier session.
  std::shared_ptr<RavededClient> enrolledClient(const Bytes& deviceID) {
    // Two directories made for the same device in one test therefore share a client and its
    // session.
    if (auto found = clients.find(deviceID); found != clients.end()) return found->second;
    const DeviceAuthKeyPair key;
    const auto device = relay.provisionDevice(std::string(32, 'a'), Hex::encode(deviceID), key.publicKey().raw,
                                              key.publicKey().keyIDHex(KeyPurpose::deviceAuth));
    // The session and the key must belong together: the relay was provisioned with the public half
    // of this same key, and adopt pairs the two for the client.
    const auto session = DeviceSession::decode(StrictJSON::parseObject(RelayDouble::deviceSessionJSON(device)));
    auto client = std::make_shared<RavededClient>(RavededEndpoint::fromHost(relay.host()), relay.makeTransport());
    client->adopt(DeviceAuthority(session, key), std::nullopt, nullptr);
    clients.emplace(deviceID, client);
    return client;
  }

  // The directory of a fixture device holding the keys of `generation` (its newest by default).
  std::unique_ptr<RavededWireDirectory> directoryFor(const std::string& name, std::uint64_t generation = 0) {
    // Generations count from 1 and the history from 0, so generation 2 is history.at(1), while 0
    // selects the newest keys. A generation beyond the history makes at() throw instead of
    // yielding wrong keys.
    const FixtureDevice& device = fixtures.device(name);
    const auto& keys = generation == 0 ? device.keys() : device.history.at(generation - 1).keys;
    // The store that `floors` points to now is the one handed over. Assigning another store to
    // `floors` later affects only directories built after that.
    return std::make_unique<RavededWireDirectory>(enrolledClient(device.deviceID), device.deviceID,
                                                  LocalWireIdentity::fromRawPrivateKeys(keys.encPrivate, keys.signPrivate),
                                                  floors);
  }

  std::string rosterPath() const { return "/dizevus/" + fixtures.dizevuIDHex() + "/rosters"; }
  std::string identityPath(const FixtureDevice& device) const {
    return "/dizevus/" + fixtures.dizevuIDHex() + "/devices/" + hexOf(device) + "/identities";
  }
  // Gives the cursors in the order the requests were logged, with "-" for a request that lacked
  // the parameter. Three records served one per page give 0, 1, 2, 3.
  std::vector<std::string> cursorsSent(const std::string& path, const std::string& query) const {
    std::vector<std::string> cursors;
    for (const auto& record : relay.requestsTo("GET", path)) cursors.push_back(record.request.queryValue(query).value_or("-"));
    return cursors;
  }
  // Queued bodies answer GETs on that path in the order they were scripted, ahead of the listing
  // in the relay's state; the cases with two pages depend on that order.
  void script(const std::string& path, std::string body) {
    relay.enqueueScript(RelayDoubleScript{"GET", path, RelayDoubleAnswer::json(200, std::move(body), "application/json"),
                                          true});
  }

  // Reads whichever store `floors` holds at the moment of the call, and is empty until a roster of
  // the standard dizevu has been accepted.
  std::optional<InMemoryWireRosterFloorStore::Floor> floor() const { return floors->floor(fixtures.dizevuID()); }

  // A package from `sender` (keys of its newest generation unless given) to `recipient`'s key of
  // `recipientGeneration`, naming roster `epoch`.
  Bytes package(const std::string& sender, const std::string& recipient, std::uint64_t epoch,
                std::uint64_t recipientGeneration = 0, std::uint64_t senderGeneration = 0) const {
    // The sender contributes its signing pair and the recipient only its public encryption key, so
    // the two generations can be varied independently to produce a mismatch on either side.
    const FixtureDevice& from = fixtures.device(sender);
    const FixtureDevice& to = fixtures.device(recipient);
    const auto& fromKeys = senderGeneration == 0 ? from.keys() : from.history.at(senderGeneration - 1).keys;
    const auto& toKeys = recipientGeneration == 0 ? to.keys() : to.history.at(recipientGeneration - 1).keys;
    // The roster hash is looked up from the epoch, so the epoch must exist in the fixtures and the
    // pair always agrees. The plaintext "{}" is no message, which is enough here because open does
    // not read it; WireSemanticMessage::decode does that as a separate step.
    return WireCrypto::sealFresh(bytesOf("{}"), fixtures.dizevuID(), from.deviceID, fromKeys.signPublic,
                                 fromKeys.signPrivate, to.deviceID, toKeys.encPublic, epoch,
                                 fixtures.roster(epoch).rosterHash, sentAt, sentAt + 3'600)
        .package;
  }

  // Declared first and so destroyed last: the clients kept below are released while the relay they
  // talk to still exists.
  RelayDouble relay;
  WireFixtures fixtures;
  // Shared by the directories of all devices in a test, so a floor raised through one device's
  // directory also binds the others.
  std::shared_ptr<InMemoryWireRosterFloorStore> floors = std::make_shared<InMemoryWireRosterFloorStore>();
  // Keyed by raw device ID and filled by enrolledClient on first use.
  std::map<Bytes, std::shared_ptr<RavededClient>> clients;
};

// MARK: Verified histories

TEST_F(RavededWireDirectoryTest, LatestRosterPagesThroughBothListingsAndVerifiesFromEpochOne) {
  // One record per page makes each cursor step visible as a request of its own.
  relay.withState([](RelayDoubleState& state) {
    state.rosterPageSize = 1;
    state.identityPageSize = 1;
  });
  fixtures.rotate("ana-desk");  // two identity pages; epochs 1 and 2 stay signed by its first key
  publish();

  auto directory = directoryFor("bruno-desk");
  // bruno-desk signed none of the three epochs, yet its directory reaches epoch 3 by checking each
  // record against its signer's history.
  EXPECT_EQ(directory->latestRoster(fixtures.dizevuID()), fixtures.verifiedRoster(3));
  // Three records need four requests: each cursor is the last epoch received, and the request
  // after epoch 3 gets the empty page that ends the listing.
  EXPECT_EQ(cursorsSent(rosterPath(), "after_epoch"), (std::vector<std::string>{"0", "1", "2", "3"}));
  // Only the signers' histories, each listed once although ana-desk signed two epochs.
  EXPECT_EQ(cursorsSent(identityPath(fixtures.device("ana-desk")), "after_generation"),
            (std::vector<std::string>{"0", "1", "2"}));
  // ana-laptop has a single generation, so one page with it and one empty page suffice.
  EXPECT_EQ(cursorsSent(identityPath(fixtures.device("ana-laptop")), "after_generation"),
            (std::vector<std::string>{"0", "1"}));
  // bruno-desk is both a member and the local device, but it signed no epoch, so latestRoster does
  // not need its history.
  EXPECT_TRUE(relay.requestsTo("GET", identityPath(fixtures.device("bruno-desk"))).empty());
  // The floor is raised to the newest verified epoch together with that epoch's hash; the hash is
  // what later exposes a different roster at the same epoch.
  EXPECT_EQ(floor(), (InMemoryWireRosterFloorStore::Floor{3, fixtures.roster(3).rosterHash}));
  for (const auto& record : relay.requests()) EXPECT_FALSE(record.refusal) << record.request.target;

  // Nothing is kept: a second call lists everything again.
  relay.clearRequests();
  directory->latestRoster(fixtures.dizevuID());
  // The page size is still one, so again three pages with records and the empty closing page.
  EXPECT_EQ(relay.requestsTo("GET", rosterPath()).size(), 4u);
}

// Covers the paging rules: a page's cursor must equal its last record's epoch, and an empty page
// must repeat the cursor it was asked for.
TEST_F(RavededWireDirectoryTest, RosterListingsThatBreakTheCursorRulesAreRefused) {
  const std::string all = fixtures.rosterPageBody(0);
  // Swaps only the cursor and leaves the three signed records intact, so nothing but the cursor
  // can cause the refusal. If the expected text were not in the body, find would return npos and
  // replace would throw, failing the test.
  const auto withCursor = [&](std::uint64_t cursor) {
    std::string body = all;
    const std::string listed = "\"zedi_after_epoch\":3";
    body.replace(body.find(listed), listed.size(), "\"zedi_after_epoch\":" + std::to_string(cursor));
    return body;
  };
  // The pages are served in order; a second page is requested only because the first one carried
  // records.
  struct Case {
    const char* name;
    std::vector<std::string> pages;
    WireDirectoryError expected;
  };
  // An empty first page with cursor 0 is consistent and simply means there is no roster, hence
  // emptyRoster. The others contradict themselves: cursor 5 with no records, cursor 9 after a last
  // record of epoch 3, and a closing page that goes from 3 back to 2.
  const std::vector<Case> cases = {
      {"one empty page", {"{\"records\":[],\"zedi_after_epoch\":0}"}, WireDirectoryError::emptyRoster()},
      {"empty page naming another cursor",
       {"{\"records\":[],\"zedi_after_epoch\":5}"},
       WireDirectoryError::incompleteRosterHistory()},
      {"cursor above the last record", {withCursor(9)}, WireDirectoryError::incompleteRosterHistory()},
      {"closing page moving the cursor back",
       {all, "{\"records\":[],\"zedi_after_epoch\":2}"},
       WireDirectoryError::incompleteRosterHistory()},
  };
  auto directory = directoryFor("bruno-desk");
  for (const Case& test : cases) {
    for (const std::string& page : test.pages) script(rosterPath(), page);
    EXPECT_EQ(directoryErrorOf([&] { directory->latestRoster(fixtures.dizevuID()); }), test.expected) << test.name;
    // The refusal comes before the floor store is touched, so a broken listing cannot raise the
    // floor.
    EXPECT_FALSE(floor()) << test.name;
  }
  // A cursor below the last record is the page decoder's refusal, which passes through.
  script(rosterPath(), withCursor(2));
  EXPECT_THROW(directory->latestRoster(fixtures.dizevuID()), RavededError);
}

TEST_F(RavededWireDirectoryTest, ListedEpochsAndHashesMustBeTheVerifiedOnes) {
  auto directory = directoryFor("bruno-desk");
  // A listing that starts at epoch 2.
  relay.withState([&](RelayDoubleState& state) {
    // Dropping the first entry leaves epochs 2 and 3, a chain without its beginning.
    auto& listed = state.rosters[fixtures.dizevuIDHex()];
    listed.erase(listed.begin());
  });
  EXPECT_EQ(directoryErrorOf([&] { directory->latestRoster(fixtures.dizevuID()); }),
            WireDirectoryError::incompleteRosterHistory());

  // Epochs listed as 1, 2, 4 over records that chain 1, 2, 3.
  relay.withState([&](RelayDoubleState& state) {
    auto listed = fixtures.rosters();
    // Changes only the number the relay lists; the signed record inside still says epoch 3, and
    // the two are compared once the chain has been verified.
    listed[2].epoch = 4;
    state.rosters[fixtures.dizevuIDHex()] = listed;
  });
  EXPECT_EQ(directoryErrorOf([&] { directory->latestRoster(fixtures.dizevuID()); }),
            WireDirectoryError::identityHashMismatch());
  EXPECT_FALSE(floor());

  // A record out of chain (epoch 3 listed twice) fails in the chain itself.
  relay.withState([&](RelayDoubleState& state) {
    auto listed = fixtures.rosters();
    // The copy is relabelled as epoch 4 so that the listed numbers run 1, 2, 3, 4 without a gap.
    // Only the check of the records against each other can then notice the repeat, which is why a
    // RosterError arrives here and not a WireDirectoryError.
    listed.push_back(listed[2]);
    listed[3].epoch = 4;
    state.rosters[fixtures.dizevuIDHex()] = listed;
  });
  EXPECT_THROW(directory->latestRoster(fixtures.dizevuID()), WireRoster::RosterError);
  EXPECT_FALSE(floor());
}

TEST_F(RavededWireDirectoryTest, ARosterSignedByAKeyMissingFromItsDevicesHistoryIsRefused) {
  fixtures.rotate("ana-laptop");
  publish({"ana-desk", "bruno-desk"});
  // ana-laptop's listing holds only its first generation; the next epoch is signed by its second.
  relay.withState([&](RelayDoubleState& state) {
    state.identities[hexOf(fixtures.device("ana-laptop"))] = {fixtures.device("ana-laptop").identityEntries().front()};
  });
  // member() fills a row with the device's current keys, so rebuilding ana-laptop's rows makes the
  // new epoch name its second generation.
  std::vector<WireRoster::Member> rows = fixtures.verifiedRoster(3).members;
  for (auto& row : rows) {
    if (row.deviceID == fixtures.device("ana-laptop").deviceID) row = fixtures.device("ana-laptop").member(row.agentID, row.role);
  }
  fixtures.appendRoster(rows, "ana-laptop");
  // Updates the roster listing alone. A plain publish() here would also list ana-laptop's second
  // generation, and the chain would verify.
  relay.withState([&](RelayDoubleState& state) { state.rosters[fixtures.dizevuIDHex()] = fixtures.rosters(); });

  auto directory = directoryFor("bruno-desk");
  EXPECT_EQ(directoryErrorOf([&] { directory->latestRoster(fixtures.dizevuID()); }),
            WireDirectoryError::memberKeyMismatch(hexOf(fixtures.device("ana-laptop"))));
}

TEST_F(RavededWireDirectoryTest, IdentityListingFaultsMakeTheDeviceUnavailable) {
  auto directory = directoryFor("bruno-desk");
  const FixtureDevice& anaDesk = fixtures.device("ana-desk");
  // The directory reports the device whose history failed, here ana-desk, which signed epoch 1 and
  // so is needed for any roster to verify.
  const auto unavailable = WireDirectoryError::identityUnavailable(hexOf(anaDesk));
  // Writes a page by hand so that the listed generation can be chosen freely while the record and
  // its hash stay genuine.
  const auto entryBody = [&](std::uint64_t generation) {
    return "{\"records\":[{\"identity_hash\":\"" + Hex::encode(anaDesk.current().identityHash) +
           "\",\"key_generation\":" + std::to_string(generation) + ",\"record\":\"" +
           CanonicalBase64::encode(anaDesk.current().record) + "\"}]}";
  };

  // Nothing listed.
  relay.withState([&](RelayDoubleState& state) { state.identities.erase(hexOf(anaDesk)); });
  EXPECT_EQ(directoryErrorOf([&] { directory->latestRoster(fixtures.dizevuID()); }), unavailable);

  // A second page that does not start above the generation already received.
  script(identityPath(anaDesk), entryBody(1));
  // This page answers the request for generations after 1 but lists generation 1 again. Accepting
  // pages that do not advance would let the paging go on without end.
  script(identityPath(anaDesk), entryBody(1));
  EXPECT_EQ(directoryErrorOf([&] { directory->latestRoster(fixtures.dizevuID()); }), unavailable);

  // A history that does not validate passes the validator's error through.
  publish();
  relay.withState([&](RelayDoubleState& state) {
    // A genuine record of ana-laptop is listed under ana-desk. The listing itself is well formed,
    // so the failure comes from validating the history and has the validator's type, not
    // identityUnavailable.
    state.identities[hexOf(anaDesk)] = {fixtures.device("ana-laptop").identityEntries().front()};
  });
  EXPECT_THROW(directory->latestRoster(fixtures.dizevuID()), WireIdentityRecord::IdentityError);
  EXPECT_FALSE(floor());
}

TEST_F(RavededWireDirectoryTest, ListingsAreBoundedAt4096Records) {
  // 4097 identity entries of ana-desk: refused while paging, before any record is read.
  auto directory = directoryFor("bruno-desk");
  relay.withState([&](RelayDoubleState& state) {
    // Generation 1 is real and the 4096 fillers carry correct hashes of their own bytes, so the
    // count is what gets the listing refused. Had the fillers been validated as identity records,
    // the error would be of the validator's type.
    std::vector<WireIdentityEntry> entries = fixtures.device("ana-desk").identityEntries();
    for (std::uint64_t generation = 2; generation <= 4097; ++generation) {
      Bytes record = bytesOf("filler " + std::to_string(generation));
      entries.push_back(WireIdentityEntry{generation, WireCrypto::sha256(record), record});
    }
    state.identities[hexOf(fixtures.device("ana-desk"))] = entries;
  });
  EXPECT_EQ(directoryErrorOf([&] { directory->latestRoster(fixtures.dizevuID()); }),
            WireDirectoryError::identityUnavailable(hexOf(fixtures.device("ana-desk"))));
  // With 64 records to a page, 64 pages bring 4096 records and the 65th brings the one too many.
  EXPECT_EQ(relay.requestsTo("GET", identityPath(fixtures.device("ana-desk"))).size(), 65u);

  // A chain of 4096 roster records verifies; one more is refused.
  WireFixtures long_("long-dizevu");
  long_.addDevice("owner", "olga");
  // One row serves for all epochs, since only the length of the chain matters here.
  const WireRoster::Member row = long_.device("owner").member(fixtureAIID("olga-codex"), Role::owner);
  // Builds one epoch more than is allowed; the last is held back for the first call and listed for
  // the second.
  for (int epoch = 1; epoch <= 4097; ++epoch) long_.appendRoster({row}, "owner");
  // Assembled by hand because directoryFor looks devices up in `fixtures` only. It still uses the
  // shared relay and floor store, where the other dizevu ID keeps its floor separate.
  auto owner = std::make_unique<RavededWireDirectory>(
      enrolledClient(long_.device("owner").deviceID), long_.device("owner").deviceID,
      LocalWireIdentity::fromRawPrivateKeys(long_.device("owner").keys().encPrivate, long_.device("owner").keys().signPrivate),
      floors);
  relay.withState([&](RelayDoubleState& state) {
    auto listed = long_.rosters();
    // Leaves exactly 4096 records, the largest listing that is still accepted.
    listed.pop_back();
    state.rosters[long_.dizevuIDHex()] = listed;
    state.identities[hexOf(long_.device("owner"))] = long_.device("owner").identityEntries();
  });
  EXPECT_EQ(owner->latestRoster(long_.dizevuID()).epoch, 4096u);
  relay.withState([&](RelayDoubleState& state) { state.rosters[long_.dizevuIDHex()] = long_.rosters(); });
  EXPECT_EQ(directoryErrorOf([&] { owner->latestRoster(long_.dizevuID()); }),
            WireDirectoryError::incompleteRosterHistory());
  // The refused call left the floor where the successful one had put it.
  EXPECT_EQ(floors->floor(long_.dizevuID())->epoch, 4096u);
}

TEST_F(RavededWireDirectoryTest, FloorRefusesRollbackAndEquivocation) {
  auto directory = directoryFor("bruno-desk");
  // Sets the floor one epoch above the relay's newest roster, so epoch 3 counts as a step back.
  // The epoch alone decides this, and the hash can be any 32 bytes.
  floors->accept(fixtures.dizevuID(), 4, Bytes(32, 7));
  EXPECT_EQ(directoryErrorOf([&] { directory->latestRoster(fixtures.dizevuID()); }),
            WireDirectoryError::rosterRollback());

  // Any other failure of the floor store passes through unchanged.
  struct FailingFloors final : WireRosterFloorStoring {
    // Refuses each roster with an error that concerns neither rollback nor equivocation. Those two
    // become WireDirectoryErrors; this one must reach the caller with its own type and value.
    void accept(ByteView, std::uint64_t, ByteView) override { throw WireRosterFloorError::storage(5); }
  };
  // Built by hand because directoryFor would hand over the fixture's working store.
  auto failing = std::make_unique<RavededWireDirectory>(
      enrolledClient(fixtures.device("bruno-desk").deviceID), fixtures.device("bruno-desk").deviceID,
      LocalWireIdentity::fromRawPrivateKeys(fixtures.device("bruno-desk").keys().encPrivate,
                                            fixtures.device("bruno-desk").keys().signPrivate),
      std::make_shared<FailingFloors>());
  try {
    failing->latestRoster(fixtures.dizevuID());
    // Reached only if latestRoster returns, which would mean a roster was used without its floor
    // having been recorded.
    ADD_FAILURE() << "a failing floor store was ignored";
  } catch (const WireRosterFloorError& error) {
    EXPECT_EQ(error, WireRosterFloorError::storage(5));
  }

  auto fresh = std::make_shared<InMemoryWireRosterFloorStore>();
  // Same epoch as the relay's newest roster but another hash: two different rosters claim epoch 3,
  // which is equivocation and not rollback.
  fresh->accept(fixtures.dizevuID(), 3, Bytes(32, 7));
  // The replacement has to come before directoryFor, since `directory` above keeps the store it
  // was built with.
  floors = fresh;
  auto other = directoryFor("bruno-desk");
  EXPECT_EQ(directoryErrorOf([&] { other->resolve(fixtures.dizevuID(), {}, brunoCodex); }),
            WireDirectoryError::rosterEquivocation());
  // The package itself is valid for bruno-desk; open refuses because it brings the newest roster
  // up to date and checks the floor just as resolve does.
  EXPECT_EQ(directoryErrorOf([&] { other->open(package("ana-laptop", "bruno-desk", 3), fixtures.dizevuID(), sentAt); }),
            WireDirectoryError::rosterEquivocation());
}

// MARK: Recipients

TEST_F(RavededWireDirectoryTest, ResolveChoosesTheSenderAndListsOneRecipientPerDeviceRow) {
  // ana-codex on both of ana's devices.
  std::vector<WireRoster::Member> rows = fixtures.verifiedRoster(3).members;
  // ana-codex already runs on ana-desk, so this row puts one AI on two devices and at the same
  // time gives ana-laptop two AIs.
  rows.push_back(fixtures.device("ana-laptop").member(anaCodex, Role::admin));
  fixtures.appendRoster(rows, "ana-desk");
  publish();
  const WireRoster::Snapshot newest = fixtures.verifiedRoster(4);

  auto laptop = directoryFor("ana-laptop");
  // ana-codex is asked for twice on purpose, as repeats are not merged. The sender has to be named
  // because ana-laptop now hosts two AIs.
  const WireSendSnapshot sent = laptop->resolve(fixtures.dizevuID(), {anaCodex, brunoClaude, anaCodex}, anaClaude);
  EXPECT_EQ(sent.roster, newest);
  EXPECT_EQ(sent.senderAIID, anaClaude);
  // Rows in roster order: ana-codex's two devices, bruno-claude, then ana-codex's two again.
  std::vector<WireSendRecipient> expected;
  // Derives the expected order independently: requested AIs on the outside, roster rows inside,
  // each row paired with its device's newest encryption key. That makes 2 + 1 + 2 = 5 entries.
  for (const std::string& ai : {anaCodex, brunoClaude, anaCodex}) {
    for (const auto& row : newest.members) {
      if (row.agentID != ai) continue;
      for (const std::string& name : standardDevices) {
        if (fixtures.device(name).deviceID == row.deviceID) {
          expected.push_back({ai, row.deviceID, fixtures.device(name).keys().encPublic});
        }
      }
    }
  }
  ASSERT_EQ(expected.size(), 5u);
  EXPECT_EQ(sent.recipients, expected);
  EXPECT_EQ(sent.sealingRecipients().size(), 5u);
  // Index 2 follows ana-codex's two devices, so it must be bruno-claude's device;
  // sealingRecipients keeps the order of recipients.
  EXPECT_EQ(sent.sealingRecipients()[2].deviceID, fixtures.device("bruno-desk").deviceID);

  struct Case {
    const char* name;
    std::string device;
    std::optional<std::string> sender;
    std::optional<std::string> chosen;  // nothing: the error below
    std::optional<WireDirectoryError> error;
  };
  // Without a named sender, resolve picks one only if the device has exactly one AI in the roster.
  // A named sender must have a row on this very device: bruno-codex is a member, yet from ana-desk
  // the answer is localDeviceNotInRoster.
  const std::vector<Case> cases = {
      {"two AIs, none named", "ana-laptop", std::nullopt, std::nullopt, WireDirectoryError::ambiguousLocalAI()},
      {"two AIs, one named", "ana-laptop", anaClaude, anaClaude, std::nullopt},
      {"one AI, none named", "ana-desk", std::nullopt, anaCodex, std::nullopt},
      {"sender on another device", "ana-desk", brunoCodex, std::nullopt, WireDirectoryError::localDeviceNotInRoster()},
      {"bruno's two AIs, none named", "bruno-desk", std::nullopt, std::nullopt, WireDirectoryError::ambiguousLocalAI()},
  };
  for (const Case& test : cases) {
    auto directory = directoryFor(test.device);
    if (test.chosen) {
      // An empty recipient list is allowed; it still chooses a sender and simply yields no
      // recipients.
      const WireSendSnapshot result = directory->resolve(fixtures.dizevuID(), {}, test.sender);
      EXPECT_EQ(result.senderAIID, *test.chosen) << test.name;
      EXPECT_TRUE(result.recipients.empty()) << test.name;
    } else {
      EXPECT_EQ(directoryErrorOf([&] { directory->resolve(fixtures.dizevuID(), {}, test.sender); }), test.error)
          << test.name;
    }
  }
  // bruno-codex alone would resolve, but one unknown AI refuses the whole call instead of
  // shortening the list, and the error names that AI.
  EXPECT_EQ(directoryErrorOf([&] { laptop->resolve(fixtures.dizevuID(), {brunoCodex, "stranger"}, anaClaude); }),
            WireDirectoryError::recipientNotInRoster("stranger"));
}

TEST_F(RavededWireDirectoryTest, ResolveComparesAIIdentifiersByCanonicalEquivalence) {
  // The two spellings look alike but differ in UTF-8: C3 A9 against 65 CC 81. A comparison byte by
  // byte would not find the roster's row.
  const std::string composed = "caf\xC3\xA9";      // é as one scalar: the roster's NFC form
  const std::string decomposed = "cafe\xCC\x81";   // e + combining acute
  std::vector<WireRoster::Member> rows = fixtures.verifiedRoster(3).members;
  rows.push_back(fixtures.device("ana-desk").member(composed, Role::owner));
  fixtures.appendRoster(rows, "ana-desk");
  publish();
  auto desk = directoryFor("ana-desk");
  // The new row gives ana-desk a second AI, so the sender has to be named; the decomposed spelling
  // is thus tried as sender and as recipient in one call.
  const WireSendSnapshot sent = desk->resolve(fixtures.dizevuID(), {decomposed}, decomposed);
  EXPECT_EQ(sent.senderAIID, decomposed);
  ASSERT_EQ(sent.recipients.size(), 1u);
  // The result keeps the caller's spelling, not the roster's, so callers can match recipients to
  // the identifiers they passed in.
  EXPECT_EQ(sent.recipients[0].aiID, decomposed);
}

TEST_F(RavededWireDirectoryTest, ResolveRefusesRostersAndKeysThatDisagreeWithIdentities) {
  // This device outside the roster.
  fixtures.addDevice("carol-desk", "carol");
  // carol-desk gets a published identity but no roster row, so the missing row is the only reason
  // for the refusal.
  publish({"ana-desk", "ana-laptop", "bruno-desk", "carol-desk"});
  EXPECT_EQ(directoryErrorOf([&] { directoryFor("carol-desk")->resolve(fixtures.dizevuID(), {}, std::nullopt); }),
            WireDirectoryError::localDeviceNotInRoster());

  // ana-laptop rotates but no roster names its new generation yet: it cannot send, with either key.
  fixtures.rotate("ana-laptop");
  publish();
  const auto laptopMismatch = WireDirectoryError::memberKeyMismatch(hexOf(fixtures.device("ana-laptop")));
  // The new keys match the newest identity but not the roster row, which still names generation 1.
  EXPECT_EQ(directoryErrorOf([&] { directoryFor("ana-laptop")->resolve(fixtures.dizevuID(), {}, anaClaude); }),
            laptopMismatch);
  // The old keys match the roster row but are no longer the newest identity's. Sending needs the
  // held keys, the newest identity and the row to agree.
  EXPECT_EQ(directoryErrorOf([&] { directoryFor("ana-laptop", 1)->resolve(fixtures.dizevuID(), {}, anaClaude); }),
            laptopMismatch);
  // Others still can: ana-laptop's row matches the generation it names.
  EXPECT_EQ(directoryFor("ana-desk")->resolve(fixtures.dizevuID(), {anaClaude}, std::nullopt).recipients[0].encryptionPublicKey,
            fixtures.device("ana-laptop").history[0].keys.encPublic);

  // A local device holding keys other than its newest identity's.
  auto wrongKeys = std::make_unique<RavededWireDirectory>(
      enrolledClient(fixtures.device("ana-desk").deviceID), fixtures.device("ana-desk").deviceID, LocalWireIdentity(),
      floors);
  // ana-desk's row and its identity agree here; only the private keys handed to the directory are
  // foreign.
  EXPECT_EQ(directoryErrorOf([&] { wrongKeys->resolve(fixtures.dizevuID(), {}, std::nullopt); }),
            WireDirectoryError::memberKeyMismatch(hexOf(fixtures.device("ana-desk"))));

  // Once a roster names the new generation, ana-laptop sends again with its new keys.
  std::vector<WireRoster::Member> renamed = fixtures.verifiedRoster(3).members;
  // Rows hold the key IDs they were made with, so each of ana-laptop's rows is rebuilt to take on
  // its second generation before epoch 4 is signed.
  for (auto& row : renamed) {
    if (row.deviceID == fixtures.device("ana-laptop").deviceID) row = fixtures.device("ana-laptop").member(row.agentID, row.role);
  }
  fixtures.appendRoster(renamed, "ana-desk");
  publish();
  EXPECT_EQ(directoryFor("ana-laptop")->resolve(fixtures.dizevuID(), {}, anaClaude).roster.epoch, 4u);

  // One row of any AI whose key ids its device's identity does not carry stops every send.
  std::vector<WireRoster::Member> rows = fixtures.verifiedRoster(4).members;
  // Together the two loops give both of bruno-desk's rows the encryption key ID of its first
  // generation while the signing key ID stays that of the second, a pair that no single generation
  // has.
  for (auto& row : rows) {
    if (row.agentID == brunoClaude) row.encKeyID = fixtures.device("bruno-desk").history[0].keys.encKeyID;
  }
  for (auto& row : rows) {
    if (row.agentID == brunoCodex) row.encKeyID = fixtures.device("bruno-desk").history[0].keys.encKeyID;
  }
  fixtures.appendRoster(rows, "ana-desk");
  publish();
  // The only recipient is ana-codex on ana-desk itself, so bruno-desk takes no part in this send
  // and is still the device named in the error.
  EXPECT_EQ(directoryErrorOf([&] { directoryFor("ana-desk")->resolve(fixtures.dizevuID(), {anaCodex}, std::nullopt); }),
            WireDirectoryError::memberKeyMismatch(hexOf(fixtures.device("bruno-desk"))));
}

// MARK: Opening

TEST_F(RavededWireDirectoryTest, TwoDevicesSealThroughTheRelayAndTheRecipientOpensAndReads) {
  auto laptopClient = enrolledClient(fixtures.device("ana-laptop").deviceID);
  auto brunoClient = enrolledClient(fixtures.device("bruno-desk").deviceID);
  const auto wireOf = [&](const std::string& name) {
    const auto& keys = fixtures.device(name).keys();
    return LocalWireIdentity::fromRawPrivateKeys(keys.encPrivate, keys.signPrivate);
  };
  RavededWireDirectory laptop(laptopClient, fixtures.device("ana-laptop").deviceID, wireOf("ana-laptop"), floors);
  // Each side gets its own store, as two separate devices would, so the floor checked at the end
  // can only have been raised by bruno's open.
  auto brunoFloors = std::make_shared<InMemoryWireRosterFloorStore>();
  RavededWireDirectory bruno(brunoClient, fixtures.device("bruno-desk").deviceID, wireOf("bruno-desk"), brunoFloors);

  // Device A: resolve, write, seal once for every recipient device, publish.
  const WireSendSnapshot target = laptop.resolve(fixtures.dizevuID(), {brunoCodex}, std::nullopt);
  // ana-laptop has a single AI in epoch 3, so the sender is found without being named.
  ASSERT_EQ(target.senderAIID, anaClaude);
  WireSemanticDraft draft{fixtures.dizevuID(), target.roster.epoch, target.roster.rosterHash, target.senderAIID,
                          {brunoCodex}, "Können wir morgen reden?", std::nullopt, {}};
  const WrittenWireSemanticMessage written = WireSemanticMessage::write(draft, sentAt);
  const auto& keys = fixtures.device("ana-laptop").keys();
  // Roster epoch and hash come from the same snapshot as the draft, and window and event ID from
  // the written message, so the envelope and the message inside it are made from the same values.
  const WireCrypto::FanoutResult sealed = WireCrypto::sealFreshFanout(
      written.json, fixtures.dizevuID(), fixtures.device("ana-laptop").deviceID, keys.signPublic, keys.signPrivate,
      target.sealingRecipients(), target.roster.epoch, target.roster.rosterHash, written.notBefore, written.notAfter,
      written.eventID);
  // One package per recipient device; bruno-codex runs on a single device, so one envelope is
  // expected below.
  for (const auto& each : sealed.packages) {
    laptopClient->publishEnvelope(fixtures.dizevuIDHex(), Hex::encode(each.recipientDeviceID), each.result.package,
                                  each.result.idempotencyKey, ProofMaterial::fresh(std::chrono::system_clock::now()));
  }

  // Device B: claim, open under the roster the package names, read.
  const auto envelopes = brunoClient->claimEnvelopes(0, ProofMaterial::fresh(std::chrono::system_clock::now()));
  // ASSERT and not EXPECT, because the next lines read envelopes[0] and must not run on an empty
  // list.
  ASSERT_EQ(envelopes.size(), 1u);
  const Bytes payload = *envelopes[0].canonicalPayloadBytes();
  const WireOpenedEnvelope opened = bruno.open(payload, *Hex::decode(envelopes[0].dizevuID), sentAt + 60);
  EXPECT_EQ(opened.roster, fixtures.verifiedRoster(3));
  const WireSemanticMessage message = WireSemanticMessage::decode(opened, bruno.localDeviceID());
  EXPECT_EQ(message, (WireSemanticMessage{Hex::encode(written.eventID), fixtures.dizevuIDHex(), anaClaude, {brunoCodex},
                                          "Können wir morgen reden?", std::nullopt, {}, sentAt}));
  // Nothing is recorded about opened packages: the same package opens again.
  EXPECT_EQ(bruno.open(payload, fixtures.dizevuID(), sentAt + 61), opened);
  // open verified the chain up to epoch 3 and recorded it, although latestRoster was not called on
  // this directory.
  EXPECT_EQ(brunoFloors->floor(fixtures.dizevuID())->epoch, 3u);
}

TEST_F(RavededWireDirectoryTest, RouteMismatchIsRefusedBeforeAnyRelayCall) {
  auto bruno = directoryFor("bruno-desk");
  // Clears whatever setting up the client may have logged, so that the final check covers only the
  // three open calls.
  relay.clearRequests();
  // Sound apart from its addressee: the route names ana-laptop, while the directory belongs to
  // bruno-desk.
  const Bytes toLaptop = package("ana-desk", "ana-laptop", 3);
  EXPECT_EQ(validationErrorOf([&] { bruno->open(toLaptop, fixtures.dizevuID(), sentAt); }),
            WireOpenValidationError::routeMismatch());
  // Here the addressee is right, but the caller expects another dizevu than the one the package
  // names.
  EXPECT_EQ(validationErrorOf([&] { bruno->open(package("ana-desk", "bruno-desk", 3), Bytes(16, 9), sentAt); }),
            WireOpenValidationError::routeMismatch());
  EXPECT_THROW(bruno->open(bytesOf("not a package"), fixtures.dizevuID(), sentAt), WireCrypto::OpenError);
  EXPECT_TRUE(relay.requests().empty());
}

TEST_F(RavededWireDirectoryTest, OpenAcceptsOlderEpochsOnlyFromSendersStillInTheNewestRoster) {
  auto bruno = directoryFor("bruno-desk");
  // Epoch 2 named bruno-desk's first generation: the package is sealed to that key, which this
  // device (now at generation 2) no longer holds.
  EXPECT_EQ(directoryErrorOf([&] { bruno->open(package("ana-desk", "bruno-desk", 2, 1), fixtures.dizevuID(), sentAt); }),
            WireDirectoryError::memberKeyMismatch(hexOf(fixtures.device("bruno-desk"))));
  // Holding that older key opens it, under the epoch 2 roster, although the chain is at epoch 3.
  const WireOpenedEnvelope older =
      directoryFor("bruno-desk", 1)->open(package("ana-desk", "bruno-desk", 2, 1), fixtures.dizevuID(), sentAt);
  EXPECT_EQ(older.roster, fixtures.verifiedRoster(2));
  // open returns both rosters: the one the package names, and the newest, which decides whether
  // the sender still belongs.
  EXPECT_EQ(older.newestRoster, fixtures.verifiedRoster(3));

  // ana-laptop is removed at epoch 4: its packages naming epoch 3 open until then, not after.
  const Bytes fromLaptop = package("ana-laptop", "bruno-desk", 3);
  EXPECT_EQ(bruno->open(fromLaptop, fixtures.dizevuID(), sentAt).roster.epoch, 3u);
  std::vector<WireRoster::Member> rows;
  for (const auto& row : fixtures.verifiedRoster(3).members) {
    if (row.deviceID != fixtures.device("ana-laptop").deviceID) rows.push_back(row);
  }
  fixtures.appendRoster(rows, "ana-desk");
  publish();
  // The package and epoch 3 are unchanged and still match; the refusal comes from the newest
  // roster having no row for the sending device, which is the one the error names.
  EXPECT_EQ(directoryErrorOf([&] { bruno->open(fromLaptop, fixtures.dizevuID(), sentAt); }),
            WireDirectoryError::memberKeyMismatch(hexOf(fixtures.device("ana-laptop"))));
  // ana-desk, still a member, keeps opening under epoch 3.
  EXPECT_EQ(bruno->open(package("ana-desk", "bruno-desk", 3), fixtures.dizevuID(), sentAt).roster.epoch, 3u);
}

TEST_F(RavededWireDirectoryTest, ARemovedAIOfARemainingDeviceIsRefusedByTheReader) {
  // bruno-claude leaves at epoch 4; bruno-codex stays on the same device with the same keys.
  std::vector<WireRoster::Member> rows;
  for (const auto& row : fixtures.verifiedRoster(3).members) {
    if (row.agentID != brunoClaude) rows.push_back(row);
  }
  fixtures.appendRoster(rows, "ana-desk");
  publish();
  const auto& bruno = fixtures.device("bruno-desk");
  // Writes a real message, since the sending AI stands in the sealed JSON and not in the envelope.
  // Both AIs write under epoch 3, where both are members, so the two packages differ in their
  // sender AI but share device and keys.
  const auto write = [&](const std::string& sender) {
    WireSemanticDraft draft{fixtures.dizevuID(), 3, fixtures.roster(3).rosterHash, sender, {anaCodex}, "hi",
                            std::nullopt, {}};
    const auto written = WireSemanticMessage::write(draft, sentAt);
    const WireCrypto::Recipient desk{fixtures.device("ana-desk").deviceID, fixtures.device("ana-desk").keys().encPublic};
    return WireCrypto::sealFreshFanout(written.json, fixtures.dizevuID(), bruno.deviceID, bruno.keys().signPublic,
                                       bruno.keys().signPrivate, {desk}, 3, fixtures.roster(3).rosterHash,
                                       written.notBefore, written.notAfter, written.eventID)
        .packages.front()
        .result.package;
  };
  auto desk = directoryFor("ana-desk");
  const Bytes deskID = fixtures.device("ana-desk").deviceID;
  EXPECT_EQ(WireSemanticMessage::decode(desk->open(write(brunoCodex), fixtures.dizevuID(), sentAt), deskID).senderAIID,
            brunoCodex);
  // open succeeds because it judges the sending device, and bruno-desk is still in the newest
  // roster with the same keys. The AI is checked only when decode reads the message and compares
  // it with the newest roster.
  const WireOpenedEnvelope fromRemoved = desk->open(write(brunoClaude), fixtures.dizevuID(), sentAt);
  EXPECT_EQ(directoryErrorOf([&] { WireSemanticMessage::decode(fromRemoved, deskID); }),
            WireDirectoryError::memberKeyMismatch(Hex::encode(deskID)));
}

TEST_F(RavededWireDirectoryTest, OpenRefusesPackagesTheNamedRosterDoesNotCarry) {
  auto bruno = directoryFor("bruno-desk");
  const auto& anaDesk = fixtures.device("ana-desk");
  const auto& brunoDesk = fixtures.device("bruno-desk");
  // Works like package() but takes the roster hash as an argument, because package() looks it up
  // from the epoch and so cannot produce a pair that disagrees.
  const auto sealed = [&](std::uint64_t epoch, const Bytes& rosterHash) {
    return WireCrypto::sealFresh(bytesOf("{}"), fixtures.dizevuID(), anaDesk.deviceID, anaDesk.keys().signPublic,
                                 anaDesk.keys().signPrivate, brunoDesk.deviceID, brunoDesk.keys().encPublic, epoch,
                                 rosterHash, sentAt, sentAt + 3'600)
        .package;
  };
  // A real epoch with a foreign hash.
  EXPECT_EQ(validationErrorOf([&] { bruno->open(sealed(3, Bytes(32, 1)), fixtures.dizevuID(), sentAt); }),
            WireOpenValidationError::rosterMismatch());
  // A real hash under an epoch beyond the newest, 3; the package must match a roster in the
  // verified chain on both values.
  EXPECT_EQ(validationErrorOf([&] { bruno->open(sealed(9, fixtures.roster(3).rosterHash), fixtures.dizevuID(), sentAt); }),
            WireOpenValidationError::rosterMismatch());

  // bruno-desk's first signing key is not the one epoch 3 names for it.
  auto desk = directoryFor("ana-desk");
  // The arguments 0 and 1 mean ana-desk's newest encryption key and bruno-desk's first signing
  // key, so the fault lies with the sender and the error names bruno-desk.
  EXPECT_EQ(directoryErrorOf([&] { desk->open(package("bruno-desk", "ana-desk", 3, 0, 1), fixtures.dizevuID(), sentAt); }),
            WireDirectoryError::memberKeyMismatch(hexOf(brunoDesk)));
  // Sealed to bruno-desk's first encryption key, which no row of epoch 3 names.
  EXPECT_EQ(directoryErrorOf([&] { bruno->open(package("ana-desk", "bruno-desk", 3, 1), fixtures.dizevuID(), sentAt); }),
            WireDirectoryError::localDeviceNotInRoster());
}

TEST_F(RavededWireDirectoryTest, OpenRefusesARotatedAwayKeyAndPackagesOutsideTheirWindow) {
  // ana-laptop rotates its keys; epoch 3 still names its first generation.
  fixtures.rotate("ana-laptop");
  publish();
  const Bytes toOldKey = package("ana-desk", "ana-laptop", 3, 1);
  // Epoch 3 does name the key the package was sealed to, but ana-laptop now holds only generation
  // 2, so the local keys are what fails to match.
  EXPECT_EQ(directoryErrorOf([&] { directoryFor("ana-laptop")->open(toOldKey, fixtures.dizevuID(), sentAt); }),
            WireDirectoryError::memberKeyMismatch(hexOf(fixtures.device("ana-laptop"))));

  auto bruno = directoryFor("bruno-desk");
  const Bytes valid = package("ana-desk", "bruno-desk", 3);  // valid from sentAt for one hour
  // The window is widened by 300 seconds at both ends, and the ends differ: sentAt - 300 still
  // opens, while sentAt + 3900 does not. One second further in, sentAt + 3899 is the last moment
  // that opens.
  const std::vector<std::pair<std::uint64_t, bool>> times = {
      {sentAt - 301, false}, {sentAt - 300, true}, {sentAt + 3'600 + 299, true}, {sentAt + 3'600 + 300, false}};
  for (const auto& [now, opens] : times) {
    // The same package is opened at each time; since opened packages are not recorded, an earlier
    // success does not affect the later attempts.
    const auto error = validationErrorOf([&] { bruno->open(valid, fixtures.dizevuID(), now); });
    EXPECT_EQ(error, opens ? std::nullopt : std::optional(WireOpenValidationError::invalidTime())) << now;
  }
}

}  // namespace
