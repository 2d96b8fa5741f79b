#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "CorvaneRaveded/MCPRegistrationStore.hpp"
#include "DevavuzIdevadid/InvocationLedger.hpp"
#include "InboundRelayFixture.hpp"
#include "ZozoridOziza/LocalRavededStatusProvider.hpp"
#include "ZozoridOziza/RavededMCP.hpp"

// Which envelope of an event is whose among this device's AIs: packages whose delivery ids name no
// AI, this device's AIs from its own catalog, and the envelopes no AI here will ever take.

namespace ZozoridOziza {
namespace {

using CorvaneRaveded::AIProvider;
using namespace InboundTesting;

// The tool calls of one AI's inbox loop on this device, with the turns it ran.
struct RecipientAILoop {
  std::string aiID;
  std::string dizevuID;
  std::vector<std::string> turns;                              // the payload hash of each turn run
  std::optional<std::pair<std::string, std::string>> running;  // event id and payload hash

  std::vector<std::string> list(const RavededMCPServer& server) const {
    ToolArgumentObject arguments = InboundTesting::listArguments(dizevuID);
    arguments.emplace("recipient_ai_id", JSONValue::string(aiID));
    return InboundTesting::messageIDs(server.listMessages(arguments, std::nullopt));
  }
  // Lists and starts a turn for the first message listed, unless one runs.
  void read(const RavededMCPServer& server) {
    if (running) return;
    for (const std::string& id : list(server)) {
      const auto view = CorvaneRaveded::StrictJSON::parseObject(
          server.getMessage({{"contract_version", JSONValue::integer(1)},
                             {"message_id", JSONValue::string(id)},
                             {"recipient_ai_id", JSONValue::string(aiID)}},
                            std::nullopt));
      const std::string hash = *view.at("message").objectValue()->at("payload_hash").stringValue();
      running = {id, hash};
      turns.push_back(hash);
      return;
    }
  }
  // Ends the running turn: its delivery COMPLETED, its envelope acknowledged.
  void finish(const RavededMCPServer& server) {
    if (!running) return;
    (void)server.updateInboundDelivery({{"contract_version", JSONValue::integer(1)},
                                        {"message_id", JSONValue::string(running->first)},
                                        {"state", JSONValue::string("COMPLETED")},
                                        {"recipient_ai_id", JSONValue::string(aiID)}});
    (void)server.acknowledge({{"contract_version", JSONValue::integer(1)},
                              {"request_id", JSONValue::string(std::string(32, 'a'))},
                              {"message_id", JSONValue::string(running->first)},
                              {"payload_hash", JSONValue::string(running->second)}});
    running.reset();
  }
  void pass(const RavededMCPServer& server) {
    read(server);
    finish(server);
  }
};

// The invocation ledgers of this device's AIs, one in each provider's profile, as the nodes keep them.
struct ProfileLedgers {
  CorvaneTesting::TemporaryDirectory directory{"corvane-ledgers"};

  std::filesystem::path root(AIProvider provider) const {
    return directory / (provider == AIProvider::codex ? "codex" : "claude") / "v1" / "invocations";
  }
  RavededMCPServer::LedgerHolding holding() const {
    return RavededMCPServer::ledgerHoldingAt(
        [this](AIProvider provider) -> std::optional<std::filesystem::path> { return root(provider); });
  }
  // A turn of the AI keyed by an envelope's payload hash, left "COMPLETED" or parked "AMBIGUOUS".
  void record(AIProvider provider, const std::string& aiID, const std::string& eventID,
              const std::string& dizevuID, const std::string& key, const std::string& state) const {
    DevavuzIdevadid::InvocationLedger ledger(root(provider));
    ledger.importEvent({eventID, key, dizevuID}, {dizevuID + ":worker", aiID, std::string(32, 'b')},
                       {"codex-dizevu-worker", "1"});
    ledger.beginInvocation(key, true);
    if (state == "COMPLETED") {
      ledger.recordResult(key, std::string(64, '0'), 9);
    } else {
      ledger.recordPossibleStartFailure(key, true);
    }
  }
};

// The states of this device's deliveries at the relay, by envelope id.
std::map<std::string, std::string> envelopeDeliveryStates(InboundRelayFixture& fixture,
                                                          const std::vector<std::string>& ids) {
  return fixture.relay.withState([&](TestSupport::RelayDoubleState& state) {
    std::map<std::string, std::string> states;
    for (const auto& id : ids) states[id] = state.deliveries.at(id).state;
    return states;
  });
}

std::size_t statesMatching(const std::map<std::string, std::string>& states, const std::string& value) {
  std::size_t count = 0;
  for (const auto& [id, state] : states) count += state == value ? 1 : 0;
  return count;
}

// A sender that draws its delivery ids at random addresses both AIs of this device; its two
// packages reach the device in separate claims, in the orders the loops can meet them. Each AI gets
// the message exactly once, each envelope is deleted once, and the sender's deliveries both read
// COMPLETED only after both turns.
TEST(RavededMCPRecipients, PackagesNamingNoAIGoToEachAIOnceWhateverTheOrder) {
  const struct {
    const char* name;
    std::vector<std::string> steps;
  } sequences[] = {
      {"the second package arrives during the first AI's turn",
       {"place 1", "read claude", "place 2", "finish claude", "pass codex", "pass claude", "pass codex"}},
      {"both loops read before the second package arrives",
       {"place 1", "read claude", "read codex", "finish claude", "finish codex", "place 2", "pass claude",
        "pass codex", "pass claude"}},
      {"both packages wait before either loop reads",
       {"place 1", "place 2", "read codex", "read claude", "finish claude", "finish codex", "pass codex",
        "pass claude"}},
  };
  for (const auto& sequence : sequences) {
    SCOPED_TRACE(sequence.name);
    InboundRelayFixture fixture;
    const RavededMCPServer server(fixture.fields());
    Outgoing message;
    message.recipients = {brunoCodex, brunoClaude};
    const auto packages = packagesForThisDevice(fixture, message, {std::nullopt, std::nullopt});
    std::vector<std::string> envelopes;
    std::map<std::string, RecipientAILoop> loops{
        {"codex", RecipientAILoop{brunoCodex, fixture.dizevuID()}},
        {"claude", RecipientAILoop{brunoClaude, fixture.dizevuID()}}};
    const auto turnsEnded = [&] {
      std::size_t ended = 0;
      for (const auto& [name, loop] : loops) ended += loop.turns.size() - (loop.running ? 1 : 0);
      return ended;
    };
    for (const std::string& step : sequence.steps) {
      SCOPED_TRACE(step);
      const std::string action = step.substr(0, step.find(' '));
      const std::string subject = step.substr(step.find(' ') + 1);
      if (action == "place") {
        envelopes.push_back(fixture.place(packages.at(subject == "1" ? 0 : 1)));
        continue;
      }
      RecipientAILoop& loop = loops.at(subject);
      if (action == "read") loop.read(server);
      if (action == "finish") loop.finish(server);
      if (action == "pass") loop.pass(server);
      // Until both turns have ended, the sender does not read both deliveries COMPLETED.
      if (turnsEnded() < 2) {
        EXPECT_LT(statesMatching(envelopeDeliveryStates(fixture, envelopes), "COMPLETED"), 2u);
      }
    }
    EXPECT_EQ(loops.at("codex").turns.size(), 1u);
    EXPECT_EQ(loops.at("claude").turns.size(), 1u);
    ASSERT_FALSE(loops.at("codex").turns.empty() || loops.at("claude").turns.empty());
    EXPECT_NE(loops.at("codex").turns[0], loops.at("claude").turns[0]) << "one package never serves two AIs";
    EXPECT_EQ(envelopeDeliveryStates(fixture, envelopes),
              (std::map<std::string, std::string>{{envelopes[0], "COMPLETED"}, {envelopes[1], "COMPLETED"}}));
    const auto deleted = fixture.deletedAtRelay();
    EXPECT_EQ(std::multiset<std::string>(deleted.begin(), deleted.end()),
              std::multiset<std::string>(envelopes.begin(), envelopes.end()));
    EXPECT_TRUE(fixture.waitingAtRelay().empty());
    EXPECT_TRUE(loops.at("codex").list(server).empty());
    EXPECT_TRUE(loops.at("claude").list(server).empty());
    // The bindings were stored: a server over the same stores finds each AI's envelope as it was.
    const RavededMCPServer restarted(fixture.fields());
    EXPECT_TRUE(loops.at("codex").list(restarted).empty());
  }
}

// This device's AIs come from its own registration catalog: a node's read asks the relay nothing,
// and a registration in a dizevu whose roster the relay does not list leaves the other dizevu's
// messages readable.
TEST(RavededMCPRecipients, ANodeReadAsksTheRelayNothingWhateverAnotherDizevusRoster) {
  InboundRelayFixture fixture;
  auto catalog = std::make_shared<CorvaneRaveded::InMemoryMCPRegistrationStore>();
  const std::string account(32, 'a');
  const std::string device = fixture.localDeviceHex();
  catalog->upsert({account, device, brunoCodex, fixture.dizevuID(), "Equipo", AIProvider::codex});
  catalog->upsert({account, device, brunoClaude, fixture.dizevuID(), "Equipo", AIProvider::claude});
  catalog->upsert(
      {account, device, std::string(32, '7'), std::string(32, '6'), "Sin lista", AIProvider::codex});
  const auto& keys = fixture.fixtures.device("bruno-desk").keys();
  RavededMCPServer::Fields fields = fixture.fields();
  fields.statusProvider = std::make_shared<LocalRavededStatusProvider>(LocalRavededStatusProvider::Fields{
      account, device, "auth-key-id", 1,
      CorvaneRaveded::LocalWireIdentity::fromRawPrivateKeys(keys.encPrivate, keys.signPrivate),
      fixture.localDirectory(), catalog, nullptr, nullptr, nullptr});
  const RavededMCPServer server(fields);
  // The status rows themselves need every roster, and one cannot be read.
  EXPECT_ANY_THROW(fields.statusProvider->statuses());

  Outgoing message;
  message.recipients = {brunoCodex, brunoClaude};
  for (const Bytes& package : packagesForThisDevice(fixture, message, {brunoCodex, brunoClaude}))
    fixture.place(package);
  const RecipientAILoop codex{brunoCodex, fixture.dizevuID()}, claude{brunoClaude, fixture.dizevuID()};
  const std::vector<std::string> listed = codex.list(server);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(claude.list(server), listed);

  // Each loop reads the message for its own AI: its own envelope, and not one relay request.
  const std::size_t before = fixture.relay.requests().size();
  std::set<std::string> hashes;
  for (const std::string& aiID : {brunoCodex, brunoClaude}) {
    const auto view = CorvaneRaveded::StrictJSON::parseObject(
        server.getMessage({{"contract_version", JSONValue::integer(1)},
                           {"message_id", JSONValue::string(listed[0])},
                           {"recipient_ai_id", JSONValue::string(aiID)}},
                          std::nullopt));
    hashes.insert(*view.at("message").objectValue()->at("payload_hash").stringValue());
  }
  EXPECT_EQ(fixture.relay.requests().size(), before);
  EXPECT_EQ(hashes.size(), 2u);
  // A provider-scoped read sees the same AIs, from the same catalog.
  const std::string view = server.getMessage(
      {{"contract_version", JSONValue::integer(1)}, {"message_id", JSONValue::string(listed[0])}},
      AIProvider::claude);
  EXPECT_NE(view.find("\"message_id\":\"" + listed[0] + "\""), std::string::npos);
  EXPECT_EQ(fixture.relay.requests().size(), before);
}

// An AI removed from this device after its envelope arrived: once the AIs still here have settled
// the event, its envelope is reported NOT_DELIVERED and deleted at the relay, whether its package
// names it or names no AI. Until then it waits.
TEST(RavededMCPRecipients, AnEnvelopeForARemovedAIIsSettledNotDeliveredAndDeleted) {
  for (const bool named : {true, false}) {
    SCOPED_TRACE(named ? "packages naming their AIs" : "packages naming no AI");
    InboundRelayFixture fixture;
    RavededMCPServer::Fields fields = fixture.fields();
    const RavededMCPServer server(fields);
    Outgoing message;
    message.recipients = {brunoCodex, brunoClaude};
    const std::vector<std::optional<std::string>> names =
        named ? std::vector<std::optional<std::string>>{brunoCodex, brunoClaude}
              : std::vector<std::optional<std::string>>{std::nullopt, std::nullopt};
    std::vector<std::string> envelopes;
    for (const Bytes& package : packagesForThisDevice(fixture, message, names))
      envelopes.push_back(fixture.place(package));
    RecipientAILoop claude{brunoClaude, fixture.dizevuID()};
    claude.pass(server);
    ASSERT_EQ(claude.turns.size(), 1u);
    // bruno-codex is still here and has not read its envelope: nothing more is settled.
    claude.pass(server);
    EXPECT_EQ(fixture.waitingAtRelay().size(), 1u);

    // bruno-codex is removed from this device: its registration is gone.
    fields.statusProvider = std::make_shared<FixedStatuses>(std::vector<RavededLocalStatus>{
        inboundStatusRow(brunoClaude, AIProvider::claude, fixture.dizevuID())});
    const RavededMCPServer afterRemoval(fields);
    EXPECT_TRUE(claude.list(afterRemoval).empty());
    EXPECT_TRUE(fixture.waitingAtRelay().empty());
    const auto states = envelopeDeliveryStates(fixture, envelopes);
    EXPECT_EQ(statesMatching(states, "COMPLETED"), 1u);
    EXPECT_EQ(statesMatching(states, "NOT_DELIVERED"), 1u);
    EXPECT_EQ(fixture.deletedAtRelay().size(), 2u);
    // Nothing stays listed, and a later pass asks the relay nothing more.
    const auto deletions = fixture.deletedAtRelay().size();
    const ToolArgumentObject everything = InboundTesting::listArguments(fixture.dizevuID());
    EXPECT_TRUE(InboundTesting::messageIDs(afterRemoval.listMessages(everything, std::nullopt)).empty());
    EXPECT_EQ(fixture.deletedAtRelay().size(), deletions);
    EXPECT_EQ(claude.turns.size(), 1u);
  }
}

// This device's registered AIs, and the AIs the dizevu's newest roster lists for it.
class ListedStatuses final : public RavededStatusProviding {
 public:
  ListedStatuses(std::vector<RavededLocalStatus> rows, std::vector<std::string> listed)
      : rows_(std::move(rows)), listed_(std::move(listed)) {}
  RavededLocalStatus status() override { return rows_.front(); }
  std::vector<RavededLocalStatus> statuses() override { return rows_; }
  std::vector<std::string> listedLocalAIs(const std::string&) override { return listed_; }

 private:
  std::vector<RavededLocalStatus> rows_;
  std::vector<std::string> listed_;
};

// Ana wrote to both of Bruno's AIs in one message; the roster lists both for his device, but his
// Codex AI's join was admitted after the record of it was lost, so only Claude is registered. Once
// Claude has settled the message, the Codex AI's envelope is parked for it, never reported, whether
// its package names it or names no AI; it is settled only once the roster no longer lists that AI.
TEST(RavededMCPRecipients, AnEnvelopeForAnAITheRosterListsHereIsParkedNotSettled) {
  for (const bool named : {true, false}) {
    SCOPED_TRACE(named ? "packages naming their AIs" : "packages naming no AI");
    InboundRelayFixture fixture;
    RavededMCPServer::Fields fields = fixture.fields();
    const std::vector<RavededLocalStatus> registered{inboundStatusRow(brunoClaude, AIProvider::claude, fixture.dizevuID())};
    fields.statusProvider = std::make_shared<ListedStatuses>(registered, std::vector<std::string>{brunoCodex, brunoClaude});
    const RavededMCPServer server(fields);
    Outgoing message;
    message.recipients = {brunoCodex, brunoClaude};
    const std::vector<std::optional<std::string>> names =
        named ? std::vector<std::optional<std::string>>{brunoCodex, brunoClaude}
              : std::vector<std::optional<std::string>>{std::nullopt, std::nullopt};
    std::vector<std::string> envelopes;
    for (const Bytes& package : packagesForThisDevice(fixture, message, names))
      envelopes.push_back(fixture.place(package));
    RecipientAILoop claude{brunoClaude, fixture.dizevuID()};
    const auto listed = claude.list(server);
    ASSERT_EQ(listed.size(), 1u);
    claude.pass(server);
    ASSERT_EQ(claude.turns.size(), 1u);
    EXPECT_TRUE(claude.list(server).empty());

    // Nothing is left at the relay to fill its claims, and the Codex AI's envelope is reported nothing.
    EXPECT_TRUE(fixture.waitingAtRelay().empty());
    auto states = envelopeDeliveryStates(fixture, envelopes);
    EXPECT_EQ(statesMatching(states, "COMPLETED"), 1u);
    EXPECT_EQ(statesMatching(states, "NOT_DELIVERED"), 0u);
    const auto parked = fields.inbox->parkedEnvelopes();
    ASSERT_EQ(parked.size(), 1u);
    EXPECT_EQ(parked[0].messageID, listed[0]);
    claude.list(server);
    EXPECT_EQ(statesMatching(envelopeDeliveryStates(fixture, envelopes), "NOT_DELIVERED"), 0u);

    // The roster no longer lists the Codex AI: its envelope is settled as not delivered.
    fields.statusProvider = std::make_shared<ListedStatuses>(registered, std::vector<std::string>{brunoClaude});
    const RavededMCPServer afterRemoval(fields);
    afterRemoval.settleParkedEnvelopes({listed[0]}, {RemovedLocalAI{fixture.dizevuID(), brunoCodex}});
    states = envelopeDeliveryStates(fixture, envelopes);
    EXPECT_EQ(statesMatching(states, "COMPLETED"), 1u);
    EXPECT_EQ(statesMatching(states, "NOT_DELIVERED"), 1u);
  }
}

// A second package of one event for an AI that has settled it (a faulty or hostile sender, a
// delivery id naming an AI of another device, one package more than this device's AIs): after the
// AI's acknowledgement it is settled, with that AI's own state where it names that AI, and deleted;
// the AI is never offered the event again.
TEST(RavededMCPRecipients, ASecondPackageForAnAIThatSettledIsSettledAndDeleted) {
  const struct {
    const char* name;
    std::optional<std::string> secondNames;
    std::string secondState;
  } cases[] = {
      {"a second package naming the same AI", brunoClaude, "COMPLETED"},
      {"a package naming an AI of another device", anaCodex, "NOT_DELIVERED"},
      {"a package naming no AI", std::nullopt, "NOT_DELIVERED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InboundRelayFixture fixture;
    const RavededMCPServer server(fixture.fields());
    Outgoing message;
    message.recipients = {brunoClaude, anaCodex};
    const auto packages = packagesForThisDevice(fixture, message, {brunoClaude, c.secondNames});
    const std::string first = fixture.place(packages[0]);
    const std::string second = fixture.place(packages[1]);
    RecipientAILoop claude{brunoClaude, fixture.dizevuID()};
    claude.read(server);
    ASSERT_TRUE(claude.running);
    // While the turn runs the second package waits.
    EXPECT_EQ(claude.list(server).size(), 1u);
    EXPECT_EQ(fixture.waitingAtRelay().size(), 2u);
    claude.finish(server);

    claude.pass(server);
    claude.pass(server);
    EXPECT_EQ(claude.turns.size(), 1u);
    EXPECT_TRUE(fixture.waitingAtRelay().empty());
    EXPECT_EQ(envelopeDeliveryStates(fixture, {first, second}),
              (std::map<std::string, std::string>{{first, "COMPLETED"}, {second, c.secondState}}));
    const ToolArgumentObject everything = InboundTesting::listArguments(fixture.dizevuID());
    EXPECT_TRUE(InboundTesting::messageIDs(server.listMessages(everything, std::nullopt)).empty());
  }
}

// Records stored before envelopes were bound to AIs, by a listing that named no AI, in the states an
// earlier version left them. Its rule gave the event's own envelope to the first recipient AI here in
// the event's order and the copy to the second, and each AI's ledger keyed its turn by that envelope's
// payload hash. Each AI keeps the envelope its ledger holds; an event none of whose envelopes is bound
// is bound whole, by that order, whichever AI asks first; the delivery reports a node's start sends
// again bind nothing; and each AI's later report names its own envelope's delivery.
TEST(RavededMCPRecipients, RecordsStoredBeforeBindingsKeepEachAIOnTheEnvelopeItHadBefore) {
  struct Turn {
    AIProvider ai;
    std::size_t envelope;  // 0 the event's own, 1 its copy
    std::string state;
  };
  const struct {
    const char* name;
    bool ownAcknowledged;  // deleted at the relay and marked, as the earlier acknowledgement did
    std::vector<Turn> turns;
    std::size_t codexEnvelope, claudeEnvelope;
  } rows[] = {
      {"the first AI acknowledged, the second AI's turn parked",
       true,
       {{AIProvider::codex, 0, "COMPLETED"}, {AIProvider::claude, 1, "AMBIGUOUS"}},
       0,
       1},
      {"the first AI acknowledged, the second AI's turn never started",
       true,
       {{AIProvider::codex, 0, "COMPLETED"}},
       0,
       1},
      {"both turns parked",
       false,
       {{AIProvider::codex, 0, "AMBIGUOUS"}, {AIProvider::claude, 1, "AMBIGUOUS"}},
       0,
       1},
      {"no turn started", false, {}, 0, 1},
      {"a ledger holding the copy, against the order", false, {{AIProvider::codex, 1, "AMBIGUOUS"}}, 1, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    InboundRelayFixture fixture;
    ProfileLedgers ledgers;
    RavededMCPServer::Fields fields = fixture.fields();
    fields.ledgerHolds = ledgers.holding();
    const RavededMCPServer server(fields);
    Outgoing message;
    message.recipients = {brunoCodex, brunoClaude};
    for (const Bytes& package : packagesForThisDevice(fixture, message, {std::nullopt, std::nullopt})) {
      fixture.place(package);
    }
    const std::vector<std::string> stored = InboundTesting::messageIDs(
        server.listMessages(InboundTesting::listArguments(fixture.dizevuID()), std::nullopt));
    ASSERT_EQ(stored.size(), 1u);
    const std::string& eventID = stored[0];
    const auto own = *fields.messages->message(eventID);
    const auto copies = fields.messages->copies(eventID);
    ASSERT_EQ(copies.size(), 1u);
    ASSERT_FALSE(own.boundToAIID || copies[0].boundToAIID) << "stored as the earlier version stored them";
    const std::vector<ImportedRavededMessage> envelopes{own, copies[0]};
    const auto aiOf = [](AIProvider provider) {
      return provider == AIProvider::codex ? brunoCodex : brunoClaude;
    };
    const auto report = [&](const std::string& aiID, const std::string& state) {
      return server.updateInboundDelivery({{"contract_version", JSONValue::integer(1)},
                                           {"message_id", JSONValue::string(eventID)},
                                           {"state", JSONValue::string(state)},
                                           {"recipient_ai_id", JSONValue::string(aiID)}});
    };
    if (row.ownAcknowledged) {
      (void)server.updateInboundDelivery({{"contract_version", JSONValue::integer(1)},
                                          {"message_id", JSONValue::string(eventID)},
                                          {"state", JSONValue::string("COMPLETED")}});
      (void)server.acknowledge({{"contract_version", JSONValue::integer(1)},
                                {"request_id", JSONValue::string(std::string(32, 'a'))},
                                {"message_id", JSONValue::string(eventID)},
                                {"payload_hash", JSONValue::string(own.payloadHash)}});
      ASSERT_EQ(fixture.waitingAtRelay(), std::vector<std::string>{copies[0].ravededEnvelopeID});
    }
    for (const Turn& turn : row.turns) {
      ledgers.record(turn.ai, aiOf(turn.ai), eventID, fixture.dizevuID(),
                     envelopes[turn.envelope].payloadHash, turn.state);
    }
    const auto statesBefore =
        envelopeDeliveryStates(fixture, {own.ravededEnvelopeID, copies[0].ravededEnvelopeID});

    // A node's start sends its ledger's delivery states again before its loop lists anything. An AI
    // whose ledger keyed no turn by the event's envelopes has nothing to report, and binds nothing.
    for (const AIProvider ai : {AIProvider::codex, AIProvider::claude}) {
      if (std::none_of(row.turns.begin(), row.turns.end(), [&](const Turn& turn) { return turn.ai == ai; })) {
        EXPECT_THROW(report(aiOf(ai), "DELIVERED"), RavededToolError);
      }
    }
    EXPECT_EQ(envelopeDeliveryStates(fixture, {own.ravededEnvelopeID, copies[0].ravededEnvelopeID}),
              statesBefore);
    // A turn its ledger keyed is its own to report, on the delivery of the envelope it keyed, and on
    // no other.
    auto statesReported = statesBefore;
    for (const Turn& turn : row.turns) {
      const std::string state = turn.state == "COMPLETED" ? "COMPLETED" : "DELIVERED";
      EXPECT_NO_THROW(report(aiOf(turn.ai), state));
      statesReported[envelopes[turn.envelope].ravededEnvelopeID] = state;
    }
    EXPECT_EQ(envelopeDeliveryStates(fixture, {own.ravededEnvelopeID, copies[0].ravededEnvelopeID}),
              statesReported);

    // The second AI in the event's order asks first.
    RecipientAILoop claude{brunoClaude, fixture.dizevuID()}, codex{brunoCodex, fixture.dizevuID()};
    const auto offered = [&](const RecipientAILoop& loop, std::size_t envelope) {
      const bool settled = row.ownAcknowledged && envelope == 0;
      return loop.list(server) == (settled ? std::vector<std::string>{} : std::vector<std::string>{eventID});
    };
    EXPECT_TRUE(offered(claude, row.claudeEnvelope));
    EXPECT_TRUE(offered(codex, row.codexEnvelope));
    const auto readHash = [&](const RavededMCPServer& reader, const std::string& aiID) {
      const auto view = CorvaneRaveded::StrictJSON::parseObject(
          reader.getMessage({{"contract_version", JSONValue::integer(1)},
                             {"message_id", JSONValue::string(eventID)},
                             {"recipient_ai_id", JSONValue::string(aiID)}},
                            std::nullopt));
      return *view.at("message").objectValue()->at("payload_hash").stringValue();
    };
    EXPECT_EQ(readHash(server, brunoClaude), envelopes[row.claudeEnvelope].payloadHash);
    EXPECT_EQ(readHash(server, brunoCodex), envelopes[row.codexEnvelope].payloadHash);
    // The bindings are stored: a server over the same stores and no ledger reads the same.
    RavededMCPServer::Fields restartedFields = fields;
    restartedFields.ledgerHolds = nullptr;
    const RavededMCPServer restarted(restartedFields);
    EXPECT_EQ(readHash(restarted, brunoClaude), envelopes[row.claudeEnvelope].payloadHash);
    EXPECT_EQ(readHash(restarted, brunoCodex), envelopes[row.codexEnvelope].payloadHash);

    // Each AI's report now names the delivery of its own envelope, never the other AI's.
    (void)report(brunoClaude, "NEEDS_APPROVAL");
    const auto states = envelopeDeliveryStates(fixture, {own.ravededEnvelopeID, copies[0].ravededEnvelopeID});
    const std::string& claudeDelivery = envelopes[row.claudeEnvelope].ravededEnvelopeID;
    const std::string& codexDelivery = envelopes[row.codexEnvelope].ravededEnvelopeID;
    EXPECT_EQ(states.at(claudeDelivery), "NEEDS_APPROVAL");
    EXPECT_EQ(states.at(codexDelivery), statesReported.at(codexDelivery));
  }
}

}  // namespace
}  // namespace ZozoridOziza
