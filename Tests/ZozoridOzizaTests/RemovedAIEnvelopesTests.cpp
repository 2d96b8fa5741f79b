#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "InboundRelayFixture.hpp"
#include "ZozoridOziza/EnvelopeInbox.hpp"
#include "ZozoridOziza/RavededMCP.hpp"
#include "ZozoridOziza/RemovedLocalAIStore.hpp"

// The envelopes that wait for an AI this device removed, for an AI still being connected, and the
// surplus envelopes of an event whose AI here released its parked turn's relay copy.

namespace ZozoridOziza {
namespace {

using CorvaneRaveded::AIProvider;
using namespace InboundTesting;

JSONValue text(const std::string& value) { return JSONValue::string(value); }

// The calls of one AI's inbox loop on this device.
struct AILoop {
  std::string aiID;
  std::string dizevuID;

  std::vector<std::string> list(const RavededMCPServer& server) const {
    ToolArgumentObject arguments = listArguments(dizevuID);
    arguments.emplace("recipient_ai_id", text(aiID));
    return messageIDs(server.listMessages(arguments, std::nullopt));
  }
  // The payload hash of the envelope the AI reads for the event.
  std::string read(const RavededMCPServer& server, const std::string& eventID) const {
    const auto view = CorvaneRaveded::StrictJSON::parseObject(
        server.getMessage({{"contract_version", JSONValue::integer(1)},
                           {"message_id", text(eventID)},
                           {"recipient_ai_id", text(aiID)}},
                          std::nullopt));
    return *view.at("message").objectValue()->at("payload_hash").stringValue();
  }
  void report(const RavededMCPServer& server, const std::string& eventID, const std::string& state) const {
    (void)server.updateInboundDelivery({{"contract_version", JSONValue::integer(1)},
                                        {"message_id", text(eventID)},
                                        {"state", text(state)},
                                        {"recipient_ai_id", text(aiID)}});
  }
  std::string envelopeCall(const RavededMCPServer& server, const char* tool, const std::string& eventID,
                           const std::string& payloadHash) const {
    return server.dispatch(tool,
                           {{"contract_version", JSONValue::integer(1)},
                            {"request_id", text(TestSupport::relayDoubleRandomHex(16))},
                            {"message_id", text(eventID)},
                            {"payload_hash", text(payloadHash)}},
                           std::nullopt);
  }
  // A whole turn: read, COMPLETED, acknowledged.
  void complete(const RavededMCPServer& server, const std::string& eventID) const {
    const std::string hash = read(server, eventID);
    report(server, eventID, "COMPLETED");
    envelopeCall(server, "corvane.message.ack", eventID, hash);
  }
};

// The receiving server with the given registrations and removal list.
struct Device {
  InboundRelayFixture fixture;
  std::shared_ptr<InMemoryRemovedLocalAIStore> removedAIs = std::make_shared<InMemoryRemovedLocalAIStore>();
  RavededMCPServer::Fields fields = fixture.fields();

  RavededMCPServer server(const std::vector<std::pair<std::string, AIProvider>>& registered,
                          std::optional<std::string> dizevuID = std::nullopt) {
    std::vector<RavededLocalStatus> rows;
    for (const auto& [aiID, provider] : registered) {
      rows.push_back(inboundStatusRow(aiID, provider, dizevuID.value_or(fixture.dizevuID())));
    }
    RavededMCPServer::Fields withRows = fields;
    withRows.statusProvider = std::make_shared<FixedStatuses>(std::move(rows));
    withRows.removedAIs = removedAIs;
    return RavededMCPServer(std::move(withRows));
  }
  std::string eventOf(const Bytes& package) {
    CorvaneRaveded::RavededEnvelope envelope{std::string(32, '0'),
                                             fixture.dizevuID(),
                                             fixture.deviceHex("ana-laptop"),
                                             fixture.localDeviceHex(),
                                             CorvaneRaveded::CanonicalBase64::encode(package),
                                             Hex::encode(CorvaneRaveded::WireCrypto::sha256(package)),
                                             0};
    return fixture.opener()->open(envelope).message.messageID;
  }
  std::map<std::string, std::string> states(const std::vector<std::string>& envelopeIDs) {
    return fixture.relay.withState([&](TestSupport::RelayDoubleState& state) {
      std::map<std::string, std::string> found;
      for (const auto& envelopeID : envelopeIDs) found[envelopeID] = state.deliveries.at(envelopeID).state;
      return found;
    });
  }
  std::vector<std::string> everything(const RavededMCPServer& server) {
    return messageIDs(server.listMessages(listArguments(fixture.dizevuID()), std::nullopt));
  }
};

const std::pair<std::string, AIProvider> codex{brunoCodex, AIProvider::codex};
const std::pair<std::string, AIProvider> claude{brunoClaude, AIProvider::claude};

// The relay hands out the first 64 envelopes waiting for this device. 64 messages for bruno-codex
// were claimed and stored while its node did not run, then bruno-codex was removed: nobody here will
// ever acknowledge them, and they hid every newer message of the device. The removal recorded, they
// are reported NOT_DELIVERED and deleted, and bruno-claude's newer message is claimed and read.
TEST(RemovedAIEnvelopes, SixtyFourEnvelopesOfARemovedAIHideNoNewerMessageOfTheDevicesOtherAI) {
  for (const bool named : {true, false}) {
    SCOPED_TRACE(named ? "packages naming their AI" : "packages naming no AI");
    Device device;
    const RavededMCPServer before = device.server({codex, claude});
    std::vector<std::string> backlog;
    for (int n = 1; n <= 64; ++n) {
      const Outgoing message{.recipients = {brunoCodex}, .body = "pendiente " + std::to_string(n)};
      const Bytes package =
          named ? packagesForThisDevice(device.fixture, message, {brunoCodex}).front() : device.fixture.seal(message);
      backlog.push_back(device.fixture.place(package));
    }
    EXPECT_EQ(device.everything(before).size(), 64u);

    device.removedAIs->record({device.fixture.dizevuID(), brunoCodex});
    const RavededMCPServer after = device.server({claude});
    const Bytes newer = device.fixture.seal(Outgoing{.recipients = {brunoClaude}, .body = "nuevo"});
    const std::string newerEnvelope = device.fixture.place(newer);
    const AILoop claudeLoop{brunoClaude, device.fixture.dizevuID()};
    // The first pass claims the backlog and settles it; the next one claims the newer message.
    EXPECT_TRUE(claudeLoop.list(after).empty());
    EXPECT_EQ(claudeLoop.list(after), std::vector<std::string>{device.eventOf(newer)});
    EXPECT_EQ(device.fixture.waitingAtRelay(), std::vector<std::string>{newerEnvelope});
    for (const auto& [envelopeID, state] : device.states(backlog))
      EXPECT_EQ(state, "NOT_DELIVERED") << envelopeID;
    EXPECT_EQ(device.everything(after), std::vector<std::string>{device.eventOf(newer)});
  }
}

// bruno-codex is in the dizevu, and this device lost its record of it: no registration, no removal.
// Seventy messages for it would fill the relay's claim page for good; they are kept here instead,
// their relay copies deleted and their senders still reading WAITING, and bruno-claude's newer
// message is claimed and read. Once bruno-codex is registered it reads them all; once no roster
// lists it here, those it never read are reported NOT_DELIVERED.
TEST(RemovedAIEnvelopes, MessagesForAnAINotConnectedHereAreKeptHereAndHideNothing) {
  Device device;
  std::vector<std::string> backlog;
  for (int n = 1; n <= 70; ++n) {
    const Outgoing message{.recipients = {brunoCodex}, .body = "pendiente " + std::to_string(n)};
    backlog.push_back(device.fixture.place(packagesForThisDevice(device.fixture, message, {brunoCodex}).front()));
  }
  const Bytes newer = device.fixture.seal(Outgoing{.recipients = {brunoClaude}, .body = "nuevo"});
  const std::string newerEnvelope = device.fixture.place(newer);
  const RavededMCPServer claudeOnly = device.server({claude});
  const AILoop claudeLoop{brunoClaude, device.fixture.dizevuID()};
  // The first pass claims a page of them and parks it; the next claims the rest and the newer one.
  EXPECT_TRUE(claudeLoop.list(claudeOnly).empty());
  EXPECT_EQ(claudeLoop.list(claudeOnly), std::vector<std::string>{device.eventOf(newer)});
  EXPECT_EQ(device.fixture.waitingAtRelay(), std::vector<std::string>{newerEnvelope});
  for (const auto& [envelopeID, state] : device.states(backlog)) EXPECT_EQ(state, "WAITING") << envelopeID;
  const auto parked = device.fields.inbox->parkedEnvelopes();
  ASSERT_EQ(parked.size(), 70u);
  for (const auto& envelope : parked) EXPECT_EQ(envelope.aiID, brunoCodex);
  // Passes go on without asking the relay again for what is parked.
  device.fixture.relay.clearRequests();
  (void)claudeLoop.list(claudeOnly);
  const auto requests = device.fixture.relay.requests();
  ASSERT_EQ(requests.size(), 1u) << "the claim alone";
  EXPECT_EQ(requests[0].request.method, "GET");

  // Registered again (the same prompt run once more): its loop reads the messages kept for it.
  const RavededMCPServer both = device.server({codex, claude});
  const AILoop codexLoop{brunoCodex, device.fixture.dizevuID()};
  const auto listed = codexLoop.list(both);
  ASSERT_EQ(listed.size(), 70u);
  codexLoop.complete(both, listed.front());
  std::vector<std::string> messageIDs;
  for (const auto& envelope : parked) messageIDs.push_back(envelope.messageID);

  // No roster lists it here any more: the rest go as NOT_DELIVERED, the one read keeps COMPLETED.
  claudeOnly.settleParkedEnvelopes(messageIDs, {{device.fixture.dizevuID(), brunoCodex}});
  std::map<std::string, int> counts;
  for (const auto& [envelopeID, state] : device.states(backlog)) ++counts[state];
  EXPECT_EQ(counts, (std::map<std::string, int>{{"COMPLETED", 1}, {"NOT_DELIVERED", 69}}));
  EXPECT_TRUE(device.fields.inbox->parkedEnvelopes().empty());
  EXPECT_EQ(device.everything(claudeOnly), std::vector<std::string>{device.eventOf(newer)});
}

// A member keeps writing to bruno-codex while it is not connected here. Parking takes each relay copy
// away, so this device keeps no more for one AI than 100 messages and 2 MiB of their bodies (UTF-8
// bytes); the rest are reported NOT_DELIVERED and deleted at the relay, as a copy no AI here will
// take. bruno-codex, connected again, reads only the messages kept for it.
TEST(RemovedAIEnvelopes, WhatIsParkedForAnAINotConnectedHereStopsAtItsBound) {
  const std::string longBody(190'000, 'a');
  std::string accented;
  // 7,154 bytes in 3,577 characters: after 11 long bodies, 2 bytes past the bound, not in characters.
  for (int n = 0; n < 3'577; ++n) accented += "ñ";
  struct Case {
    const char* name;
    std::vector<std::string> bodies;
    std::size_t kept;
  };
  std::vector<Case> cases;
  cases.push_back({"a hundred messages are kept, the hundred and first is not", {}, 100});
  for (int n = 1; n <= 101; ++n) cases.back().bodies.push_back("pendiente " + std::to_string(n));
  cases.push_back(
      {"bodies of 2 MiB in all are kept, one byte more is not", std::vector<std::string>(11, longBody), 12});
  cases.back().bodies.push_back(std::string(2 * 1024 * 1024 - 11 * 190'000, 'b'));
  cases.back().bodies.push_back("c");
  cases.push_back(
      {"bodies count by their bytes, not their characters", std::vector<std::string>(11, longBody), 11});
  cases.back().bodies.push_back(accented);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device device;
    std::vector<std::string> envelopes;
    for (const std::string& body : c.bodies) {
      const Outgoing message{.recipients = {brunoCodex}, .body = body};
      envelopes.push_back(
          device.fixture.place(packagesForThisDevice(device.fixture, message, {brunoCodex}).front()));
    }
    const RavededMCPServer claudeOnly = device.server({claude});
    const AILoop claudeLoop{brunoClaude, device.fixture.dizevuID()};
    for (int pass = 0; pass < 10 && !device.fixture.waitingAtRelay().empty(); ++pass)
      (void)claudeLoop.list(claudeOnly);
    EXPECT_TRUE(device.fixture.waitingAtRelay().empty());
    std::map<std::string, std::size_t> counts;
    for (const auto& [envelopeID, state] : device.states(envelopes)) ++counts[state];
    EXPECT_EQ(counts, (std::map<std::string, std::size_t>{{"WAITING", c.kept},
                                                          {"NOT_DELIVERED", c.bodies.size() - c.kept}}));
    EXPECT_EQ(device.fields.inbox->parkedEnvelopes().size(), c.kept);
    EXPECT_EQ(device.fields.inbox->turnedAway(device.fixture.dizevuID(), brunoCodex),
              c.bodies.size() - c.kept);

    const RavededMCPServer both = device.server({codex, claude});
    const AILoop codexLoop{brunoCodex, device.fixture.dizevuID()};
    std::set<std::string> read;
    for (int pass = 0; pass < 3; ++pass) {
      for (const std::string& id : codexLoop.list(both)) read.insert(id);
    }
    EXPECT_EQ(read.size(), c.kept);
  }
}

// The bound keeps the messages that reached this device first, whatever order the store lists them
// in: within one second it orders them by id, and its window of 100 starts after the last message it
// gave. 102 messages for bruno-codex reach the relay one after another, their ids putting them in the
// store's order each case gives; the first 100 to arrive are kept for it and the last two are
// reported NOT_DELIVERED. A restarted node knows nothing of what it parked: when two more messages
// arrive, which the store lists before all the others, the same 100 are kept and the two new ones go.
TEST(RemovedAIEnvelopes, WhatIsParkedAtTheBoundIsWhatArrivedFirstWhateverTheStoresOrder) {
  constexpr int arrivals = 102;
  const struct {
    const char* name;
    std::function<int(int)> storeRank;  // of the message that arrived n-th, from 0
  } cases[] = {
      {"listed in arrival order", [](int n) { return n; }},
      {"listed in the reverse order", [](int n) { return arrivals - 1 - n; }},
      {"two early arrivals listed after the last ones",
       [](int n) { return n < 98 ? n : n == 98 ? 100 : n == 99 ? 101 : n - 2; }},
  };
  // An event id of the given rank in the store's order; `early` ranks before every other.
  const auto eventID = [](int rank, bool early = false) {
    Bytes id(16, 0);
    id[0] = early ? 0x01 : 0x02;
    id[15] = static_cast<std::uint8_t>(rank);
    return id;
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    Device device;
    std::vector<std::string> envelopes;
    std::vector<std::string> events;
    const auto arrive = [&](const Bytes& id, int n) {
      const Outgoing message{.recipients = {brunoCodex}, .body = "pendiente " + std::to_string(n)};
      envelopes.push_back(device.fixture.place(packagesForThisDevice(device.fixture, message, {brunoCodex}, id).front()));
      events.push_back(Hex::encode(id));
    };
    for (int n = 0; n < arrivals; ++n) arrive(eventID(row.storeRank(n)), n);
    const AILoop claudeLoop{brunoClaude, device.fixture.dizevuID()};
    // Passes until nothing waits at the relay, and two more, so that every message comes round.
    const auto passes = [&](const RavededMCPServer& server) {
      for (int pass = 0; pass < 10 && !device.fixture.waitingAtRelay().empty(); ++pass)
        (void)claudeLoop.list(server);
      (void)claudeLoop.list(server);
      (void)claudeLoop.list(server);
      EXPECT_TRUE(device.fixture.waitingAtRelay().empty());
    };
    // The first `kept` arrivals wait for bruno-codex, parked; every later one was not delivered.
    const auto expectKept = [&](std::size_t kept) {
      const auto states = device.states(envelopes);
      for (std::size_t n = 0; n < envelopes.size(); ++n)
        EXPECT_EQ(states.at(envelopes[n]), n < kept ? "WAITING" : "NOT_DELIVERED") << "arrival " << n;
      std::set<std::string> parked;
      for (const auto& envelope : device.fields.inbox->parkedEnvelopes()) parked.insert(envelope.messageID);
      EXPECT_EQ(parked, std::set<std::string>(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(kept)));
    };
    passes(device.server({claude}));
    expectKept(100);

    device.fields.inbox = std::make_shared<EnvelopeInbox>();
    const RavededMCPServer restarted = device.server({claude});
    arrive(eventID(0, true), arrivals);
    arrive(eventID(1, true), arrivals + 1);
    // Its loops claim the new messages before the registration monitor's first look reads the stored
    // ones again.
    passes(restarted);
    restarted.parkEnvelopesOf(device.fixture.dizevuID(), 10);
    expectKept(100);

    // bruno-codex, connected again, reads the messages kept for it.
    const RavededMCPServer both = device.server({codex, claude});
    std::set<std::string> read;
    for (int pass = 0; pass < 3; ++pass) {
      for (const std::string& id : AILoop{brunoCodex, device.fixture.dizevuID()}.list(both)) read.insert(id);
    }
    EXPECT_EQ(read, std::set<std::string>(events.begin(), events.begin() + 100));
  }
}

// A removed AI's backlog, whatever became of each message: a turn that completed keeps COMPLETED, one
// that started or never started is NOT_DELIVERED, and an event it shares with the AI still here is
// settled for the removed AI at once and kept for the other, which still reads it.
TEST(RemovedAIEnvelopes, ARemovalWithABacklogSettlesEachOfTheRemovedAIsEnvelopesWithItsLastState) {
  Device device;
  const RavededMCPServer before = device.server({codex, claude});
  const AILoop codexLoop{brunoCodex, device.fixture.dizevuID()};
  const AILoop claudeLoop{brunoClaude, device.fixture.dizevuID()};
  const auto place = [&](const Outgoing& message, const std::vector<std::optional<std::string>>& names) {
    std::vector<std::string> ids;
    for (const Bytes& package : packagesForThisDevice(device.fixture, message, names))
      ids.push_back(device.fixture.place(package));
    return ids;
  };
  const auto completedUnacknowledged = place({.recipients = {brunoCodex}, .body = "uno"}, {brunoCodex});
  const auto started = place({.recipients = {brunoCodex}, .body = "dos"}, {std::nullopt});
  const auto neverRead = place({.recipients = {brunoCodex}, .body = "tres"}, {brunoCodex});
  const auto shared =
      place({.recipients = {brunoCodex, brunoClaude}, .body = "cuatro"}, {brunoCodex, brunoClaude});
  // A sender's duplicate: two packages naming no AI for bruno-codex alone.
  const auto twice = place({.recipients = {brunoCodex}, .body = "cinco"}, {std::nullopt, std::nullopt});
  const std::vector<std::string> events = device.everything(before);
  ASSERT_EQ(events.size(), 5u);
  const auto eventWith = [&](const std::string& body) {
    for (const auto& id : events) {
      if (device.fields.messages->message(id)->message.body == body) return id;
    }
    return std::string();
  };
  // The removed AI's node ran two of its turns before the removal: one completed, its acknowledgement
  // cut off; one started (and bound the package that named no AI).
  codexLoop.read(before, eventWith("uno"));
  codexLoop.report(before, eventWith("uno"), "COMPLETED");
  codexLoop.read(before, eventWith("dos"));
  codexLoop.report(before, eventWith("dos"), "DELIVERED");

  device.removedAIs->record({device.fixture.dizevuID(), brunoCodex});
  const RavededMCPServer after = device.server({claude});
  EXPECT_EQ(claudeLoop.list(after), std::vector<std::string>{eventWith("cuatro")});
  EXPECT_EQ(device.states({completedUnacknowledged[0], started[0], neverRead[0], shared[0], shared[1], twice[0],
                           twice[1]}),
            (std::map<std::string, std::string>{{completedUnacknowledged[0], "COMPLETED"},
                                                {started[0], "NOT_DELIVERED"},
                                                {neverRead[0], "NOT_DELIVERED"},
                                                {shared[0], "NOT_DELIVERED"},
                                                {shared[1], "WAITING"},
                                                {twice[0], "NOT_DELIVERED"},
                                                {twice[1], "NOT_DELIVERED"}}));
  EXPECT_EQ(device.fixture.waitingAtRelay(), std::vector<std::string>{shared[1]});
  claudeLoop.complete(after, eventWith("cuatro"));
  EXPECT_TRUE(device.fixture.waitingAtRelay().empty());
  EXPECT_TRUE(device.everything(after).empty());
}

// The removed AI was this device's only AI in its dizevu: no loop lists that dizevu any more, and the
// loop of an AI of another dizevu, whose claims the backlog fills, settles it.
TEST(RemovedAIEnvelopes, TheBacklogOfADizevuWithNoAILeftHereIsSettledByAnotherDizevusLoop) {
  Device device;
  std::vector<std::string> backlog;
  for (int n = 1; n <= 3; ++n) {
    backlog.push_back(
        device.fixture.place(device.fixture.seal(Outgoing{.body = "viejo " + std::to_string(n)})));
  }
  const std::string elsewhere(32, 'e');
  const AILoop otherLoop{brunoClaude, elsewhere};
  // Before the removal the backlog waits for bruno-codex, whose node is not running.
  EXPECT_TRUE(otherLoop.list(device.server({codex})).empty());
  EXPECT_EQ(device.fixture.waitingAtRelay(), backlog);

  device.removedAIs->record({device.fixture.dizevuID(), brunoCodex});
  const RavededMCPServer after = device.server({claude}, elsewhere);
  EXPECT_TRUE(otherLoop.list(after).empty());
  EXPECT_TRUE(device.fixture.waitingAtRelay().empty());
  for (const auto& [envelopeID, state] : device.states(backlog))
    EXPECT_EQ(state, "NOT_DELIVERED") << envelopeID;
}

// An AI being connected has no registration yet, and is not on the removal list: its first envelopes
// are kept here for it, alone or beside a removed AI's, and it reads them once registered. The same
// holds for an AI removed once and registered again under its old id while the list still names it.
TEST(RemovedAIEnvelopes, TheFirstMessagesOfAnAIBeingConnectedAreKeptForIt) {
  const struct {
    const char* name;
    bool named;
    bool codexRemoved;
    bool claudeListedAndRegistered;
  } cases[] = {
      {"alone, packages naming it", true, false, false},
      {"alone, packages naming no AI", false, false, false},
      {"beside a removed AI, packages naming them", true, true, false},
      {"beside a removed AI, packages naming no AI", false, true, false},
      {"registered again under an id the list still names", true, true, true},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    Device device;
    const std::string dizevuID = device.fixture.dizevuID();
    if (row.codexRemoved) device.removedAIs->record({dizevuID, brunoCodex});
    if (row.claudeListedAndRegistered) device.removedAIs->record({dizevuID, brunoClaude});
    const Outgoing toBoth{.recipients = {brunoCodex, brunoClaude}, .body = "bienvenida"};
    const Outgoing toClaude{.recipients = {brunoClaude}, .body = "hola"};
    std::vector<std::string> forClaude;
    std::optional<std::string> forCodex;
    if (row.codexRemoved) {
      const auto packages =
          packagesForThisDevice(device.fixture, toBoth,
                      row.named ? std::vector<std::optional<std::string>>{brunoCodex, brunoClaude}
                                : std::vector<std::optional<std::string>>{std::nullopt, std::nullopt});
      forCodex = device.fixture.place(packages[0]);
      forClaude.push_back(device.fixture.place(packages[1]));
    } else {
      const Bytes package = row.named ? packagesForThisDevice(device.fixture, toClaude, {brunoClaude}).front()
                                      : device.fixture.seal(toClaude);
      forClaude.push_back(device.fixture.place(package));
    }
    // While bruno-claude is being connected, this device's other loops and listings pass many times.
    const RavededMCPServer connecting =
        row.claudeListedAndRegistered
            ? device.server({claude})
            : device.server(row.codexRemoved ? std::vector<std::pair<std::string, AIProvider>>{}
                                             : std::vector{codex});
    for (int pass = 0; pass < 3; ++pass) {
      (void)device.everything(connecting);
      if (!row.codexRemoved) {
        EXPECT_TRUE((AILoop{brunoCodex, dizevuID}.list(connecting).empty()));
      }
    }
    // The removed AI's envelope alone is settled; bruno-claude's is kept here for it, and where no
    // registered AI of this device would settle its event, its relay copy goes (so that such
    // envelopes never fill the relay's claim page). Two packages naming no AI cannot be told apart:
    // either may be the one kept, and the other is the removed AI's.
    if (forCodex && !row.named && device.states({*forCodex}).at(*forCodex) != "NOT_DELIVERED")
      std::swap(*forCodex, forClaude[0]);
    if (forCodex) {
      EXPECT_EQ(device.states({*forCodex}).at(*forCodex), "NOT_DELIVERED");
    }
    EXPECT_EQ(device.states(forClaude).at(forClaude.front()), "WAITING");
    EXPECT_EQ(device.fixture.waitingAtRelay(),
              row.claudeListedAndRegistered ? forClaude : std::vector<std::string>{});

    const RavededMCPServer connected =
        device.server(row.codexRemoved ? std::vector{claude} : std::vector{codex, claude});
    const AILoop claudeLoop{brunoClaude, dizevuID};
    const auto listed = claudeLoop.list(connected);
    ASSERT_EQ(listed.size(), 1u);
    claudeLoop.complete(connected, listed.front());
    EXPECT_TRUE(device.fixture.waitingAtRelay().empty());
    EXPECT_EQ(device.states(forClaude).at(forClaude.front()), "COMPLETED");
  }
}

// Both AIs of this device are addressed, with a further envelope no AI here takes. bruno-codex
// completes; bruno-claude's turn is parked for good and its relay copy released, so it will never
// acknowledge: the further envelope is settled all the same, instead of waiting for good.
TEST(RemovedAIEnvelopes, TheSurplusEnvelopeOfAnEventWhoseOtherAIReleasedItsParkedTurnIsSettled) {
  const struct {
    const char* name;
    std::optional<std::string> surplusNames;
    std::string surplusState;
  } cases[] = {
      {"a package naming an AI of another device", anaCodex, "NOT_DELIVERED"},
      {"a package naming no AI", std::nullopt, "NOT_DELIVERED"},
      {"a second package naming the parked AI", brunoClaude, "DELIVERED"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    Device device;
    const RavededMCPServer server = device.server({codex, claude});
    const auto packages = packagesForThisDevice(device.fixture, {.recipients = {brunoCodex, brunoClaude, anaCodex}},
                                      {brunoCodex, brunoClaude, row.surplusNames});
    std::vector<std::string> envelopes;
    for (const Bytes& package : packages) envelopes.push_back(device.fixture.place(package));
    const AILoop codexLoop{brunoCodex, device.fixture.dizevuID()};
    const AILoop claudeLoop{brunoClaude, device.fixture.dizevuID()};
    const auto listed = codexLoop.list(server);
    ASSERT_EQ(listed.size(), 1u);
    const std::string event = listed.front();
    codexLoop.complete(server, event);
    const std::string parked = claudeLoop.read(server, event);
    claudeLoop.report(server, event, "DELIVERED");
    EXPECT_EQ(device.fixture.waitingAtRelay().size(), 2u);

    const std::string released =
        claudeLoop.envelopeCall(server, "corvane.internal.message.release", event, parked);
    EXPECT_NE(released.find("\"status\":\"COMPLETED\""), std::string::npos) << released;
    (void)device.everything(server);
    EXPECT_TRUE(device.fixture.waitingAtRelay().empty());
    EXPECT_EQ(device.states({envelopes[2]}).at(envelopes[2]), row.surplusState);
    // The parked message stays stored and unacknowledged for bruno-claude, and listed.
    EXPECT_EQ(claudeLoop.list(server), std::vector<std::string>{event});
    EXPECT_EQ(device.everything(server), std::vector<std::string>{event});
  }
}

}  // namespace
}  // namespace ZozoridOziza
