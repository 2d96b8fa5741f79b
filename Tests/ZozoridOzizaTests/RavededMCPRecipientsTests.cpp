#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "CorvaneRaveded/MCPRegistrationStore.hpp"
#include "InboundRelayFixture.hpp"
#include "ZozoridOziza/LocalRavededStatusProvider.hpp"
#include "ZozoridOziza/RavededMCP.hpp"

// Which envelope of an event is whose among this device's AIs: packages whose delivery ids name no
// AI, this device's AIs from its own catalog, and the envelopes no AI here will ever take.

namespace ZozoridOziza {
namespace {

using CorvaneRaveded::AIProvider;
using namespace InboundTesting;

// The packages one sender seals for this device in one message: one per entry, naming the entry's
// AI, or drawing the delivery id at random without one.
std::vector<Bytes> packagesForThisDevice(const InboundRelayFixture& fixture, const Outgoing& message,
                                         const std::vector<std::optional<std::string>>& namedAIs) {
  const auto& from = fixture.fixtures.device("ana-laptop");
  const auto& to = fixture.fixtures.device("bruno-desk");
  const auto& roster = fixture.fixtures.roster(message.epoch);
  const CorvaneRaveded::WireSemanticDraft draft{
      fixture.fixtures.dizevuID(), message.epoch, roster.rosterHash, message.senderAIID,
      message.recipients,          message.body,  std::nullopt,      {}};
  const auto written = CorvaneRaveded::WireSemanticMessage::write(draft, sentAt, std::nullopt);
  std::vector<CorvaneRaveded::WireCrypto::Recipient> recipients;
  for (const auto& ai : namedAIs) {
    recipients.push_back({to.deviceID, to.keys().encPublic, ai ? *Hex::decode(*ai) : Bytes{}});
  }
  const auto sealed = CorvaneRaveded::WireCrypto::sealFreshFanout(
      written.json, fixture.fixtures.dizevuID(), from.deviceID, from.keys().signPublic,
      from.keys().signPrivate, recipients, message.epoch, roster.rosterHash, written.notBefore,
      written.notAfter, written.eventID);
  std::vector<Bytes> packages;
  for (const auto& package : sealed.packages) packages.push_back(package.result.package);
  return packages;
}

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

}  // namespace
}  // namespace ZozoridOziza
