#include <gtest/gtest.h>

#include <set>

#include "CorvaneRaveded/AuthControls.hpp"
#include "CorvaneRaveded/RosterFloorStore.hpp"
#include "CorvaneRaveded/WireSemanticMessage.hpp"
#include "OutboundTestSupport.hpp"
#include "ZozoridOziza/EnvelopeOpener.hpp"
#include "ZozoridOziza/DeliveryTrackingStore.hpp"
#include "ZozoridOziza/RavededMCP.hpp"
#include "ZozoridOziza/RavededReplyIdentity.hpp"

// A send from one device's tool server to three AIs on two other devices, all through the relay
// double: the sender's wire directory reads the signed roster and identity histories there, the
// sealer seals for real, and the receiving devices claim and open what was posted (one of them
// through its own tool server's list and read).

namespace ZozoridOziza {
namespace {

using namespace OutboundTesting;
namespace Hex = CorvaneRaveded::Hex;
using CorvaneTestSupport::WireFixtures;

constexpr std::int64_t sentAt = 1'800'000'000;
using CorvaneTestSupport::anaClaude;
using CorvaneTestSupport::anaCodex;
using CorvaneTestSupport::brunoClaude;
using CorvaneTestSupport::brunoCodex;

struct EndToEndFixture : ToolServerTesting::ToolServerFixture {
  WireFixtures fixtures = WireFixtures::standard();
  TestSupport::RelayDouble relay;
  std::map<std::string, std::shared_ptr<CorvaneRaveded::RavededClient>> clients;
  std::shared_ptr<CountingSealer> sealer;
  std::shared_ptr<MemoryConversationRouteStore> routes = std::make_shared<MemoryConversationRouteStore>();

  EndToEndFixture() {
    relay.withState([&](TestSupport::RelayDoubleState& state) {
      state.rosters[fixtures.dizevuIDHex()] = fixtures.rosters();
      for (const std::string name : {"ana-desk", "ana-laptop", "bruno-desk"}) {
        state.identities[Hex::encode(fixtures.device(name).deviceID)] = fixtures.device(name).identityEntries();
      }
    });
    for (const std::string name : {"ana-desk", "ana-laptop", "bruno-desk"}) {
      clients[name] = enrolledClient(relay, Hex::encode(fixtures.device(name).deviceID));
    }
    const auto& laptop = fixtures.device("ana-laptop");
    auto directory = std::make_shared<CorvaneRaveded::RavededWireDirectory>(
        clients["ana-laptop"], laptop.deviceID, wireOf("ana-laptop"),
        std::make_shared<CorvaneRaveded::InMemoryWireRosterFloorStore>());
    sealer = std::make_shared<CountingSealer>(std::make_shared<ADR0006EnvelopeSealer>(
        directory, laptop.deviceID, wireOf("ana-laptop"),
        [] { return std::chrono::system_clock::time_point(std::chrono::seconds(sentAt)); }));
  }

  CorvaneRaveded::LocalWireIdentity wireOf(const std::string& name) const {
    const auto& keys = fixtures.device(name).keys();
    return CorvaneRaveded::LocalWireIdentity::fromRawPrivateKeys(keys.encPrivate, keys.signPrivate);
  }

  // The tool server of ana-laptop, whose one local AI in the dizevu is ana-claude.
  RavededMCPServer server() {
    auto f = fields();
    f.client = clients["ana-laptop"];
    f.sealer = sealer;
    f.statusProvider = std::make_shared<FixedStatusProvider>(std::vector<RavededLocalStatus>{
        statusRow(anaClaude, CorvaneRaveded::AIProvider::claude, fixtures.dizevuIDHex())});
    f.conversationRoutes = routes;
    f.outboundRequests =
        std::make_shared<FileOutboundRequestStore>(directory / "outbound-requests", 1 << 22, 1 << 26, 259200);
    f.deliveryTracking = std::make_shared<FileDeliveryTrackingStore>(directory / "deliveries", 1 << 20);
    return RavededMCPServer(std::move(f));
  }

  // The tool server of a receiving device, opening with its own wire directory.
  RavededMCPServer receivingServer(const std::string& name) {
    const auto& device = fixtures.device(name);
    auto own = std::make_shared<CorvaneRaveded::RavededWireDirectory>(
        clients[name], device.deviceID, wireOf(name), std::make_shared<CorvaneRaveded::InMemoryWireRosterFloorStore>());
    auto f = fields();
    f.client = clients[name];
    f.opener = std::make_shared<ADR0006EnvelopeOpener>(
        own, device.deviceID, [] { return std::chrono::system_clock::time_point(std::chrono::seconds(sentAt + 60)); });
    f.messages = std::make_shared<FileImportedMessageStore>(directory / (name + "-messages"));
    f.rejectedEnvelopes = std::make_shared<FileRejectedEnvelopeStore>(directory / (name + "-rejected"));
    if (name == "bruno-desk") {
      f.statusProvider = std::make_shared<FixedStatusProvider>(std::vector<RavededLocalStatus>{
          statusRow(brunoClaude, CorvaneRaveded::AIProvider::claude, fixtures.dizevuIDHex()),
          statusRow(brunoCodex, CorvaneRaveded::AIProvider::codex, fixtures.dizevuIDHex())});
    }
    return RavededMCPServer(std::move(f));
  }

  ToolArgumentObject send(const std::string& body) {
    return sendArguments(outboundRequestID, fixtures.dizevuIDHex(), {anaCodex, brunoCodex, brunoClaude}, body);
  }

  // What a device finds waiting for it at the relay, opened and read as its own directory would.
  std::vector<CorvaneRaveded::WireSemanticMessage> receive(const std::string& name) {
    const auto& device = fixtures.device(name);
    CorvaneRaveded::RavededWireDirectory own(clients[name], device.deviceID, wireOf(name),
                                             std::make_shared<CorvaneRaveded::InMemoryWireRosterFloorStore>());
    std::vector<CorvaneRaveded::WireSemanticMessage> messages;
    const auto claimed =
        clients[name]->claimEnvelopes(0, CorvaneRaveded::ProofMaterial::fresh(std::chrono::system_clock::now()));
    for (const auto& envelope : claimed) {
      const auto opened = own.open(*envelope.canonicalPayloadBytes(), *Hex::decode(envelope.dizevuID), sentAt + 60);
      messages.push_back(CorvaneRaveded::WireSemanticMessage::decode(opened, device.deviceID));
    }
    return messages;
  }
};

TEST(OutboundRelayEndToEnd, ASendToThreeAIsIsPostedOnceForEachAndOpensOnTheReceivingDevices) {
  EndToEndFixture fixture;
  auto server = fixture.server();
  const std::string path = RelayToolServerFixture::envelopePath(fixture.fixtures.dizevuIDHex());

  const std::string text = server.dispatch("corvane.message.send", fixture.send("¿Revisamos el plan?"), claudeCall);
  const auto first = postedEnvelopes(fixture.relay.requestsTo("POST", path));
  ASSERT_EQ(first.size(), 3u);
  const auto hexOf = [&](const char* name) { return Hex::encode(fixture.fixtures.device(name).deviceID); };
  EXPECT_EQ(first[0].toDevice, hexOf("ana-desk"));
  EXPECT_EQ(first[1].toDevice, hexOf("bruno-desk"));
  EXPECT_EQ(first[2].toDevice, hexOf("bruno-desk"));
  std::set<std::string> keys;
  for (const auto& post : first) {
    EXPECT_EQ(post.idempotencyKey.size(), 43u);
    keys.insert(post.idempotencyKey);
  }
  EXPECT_EQ(keys.size(), 3u);

  const auto answer = parsed(text);
  EXPECT_EQ(answer["status"], "WAITING");
  EXPECT_EQ(answer["reason"], "NONE");
  EXPECT_EQ(answer["request_id"], outboundRequestID);
  const std::string eventID = answer["resource_id"];
  EXPECT_EQ(fixture.routes->resolve(std::string_view(eventID)), claudeCall);

  // The same request again: the same posts with the same keys, nothing sealed anew.
  EXPECT_EQ(server.dispatch("corvane.message.send", fixture.send("¿Revisamos el plan?"), claudeCall), text);
  const auto all = postedEnvelopes(fixture.relay.requestsTo("POST", path));
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(std::vector<PostedEnvelope>(all.begin() + 3, all.end()), first);
  EXPECT_EQ(fixture.sealer->calls().size(), 1u);

  // The same request id asking for something else is refused, and posts nothing.
  try {
    server.dispatch("corvane.message.send", fixture.send("Otra cosa"), claudeCall);
    ADD_FAILURE() << "another body under the same request id was accepted";
  } catch (const OutboundRequestStoreError& error) {
    EXPECT_EQ(error.kind(), OutboundRequestStoreError::Case::conflictingRequest);
  }
  EXPECT_EQ(fixture.relay.requestsTo("POST", path).size(), 6u);

  // ana-desk's tool server claims, opens and lists the message; its view is what was sent.
  const std::string dizevu = fixture.fixtures.dizevuIDHex();
  auto desk = fixture.receivingServer("ana-desk");
  const auto listed = parsed(desk.dispatch("corvane.messages.list",
                                           {{"contract_version", JSONValue::integer(1)},
                                            {"dizevu_id", JSONValue::string(dizevu)},
                                            {"limit", JSONValue::integer(10)}},
                                           std::nullopt));
  EXPECT_EQ(listed["message_ids"], nlohmann::json::array({eventID}));
  const auto view = parsed(desk.dispatch(
      "corvane.message.get",
      {{"contract_version", JSONValue::integer(1)}, {"message_id", JSONValue::string(eventID)}}, std::nullopt));
  EXPECT_EQ(view["message"]["body"], "¿Revisamos el plan?");
  EXPECT_EQ(view["message"]["sender_ai_id"], anaClaude);

  // Each receiving device opens what is addressed to it, sent by ana-claude.
  const std::vector<std::string> recipients{anaCodex, brunoCodex, brunoClaude};
  const CorvaneRaveded::WireSemanticMessage expected{eventID,    fixture.fixtures.dizevuIDHex(), anaClaude, recipients,
                                                     "¿Revisamos el plan?", std::nullopt, {}, sentAt};
  EXPECT_EQ(fixture.receive("bruno-desk"), (std::vector<CorvaneRaveded::WireSemanticMessage>{expected, expected}));
}

// bruno-desk's envelopes waiting at the relay, in publication order.
std::vector<TestSupport::RelayDoubleEnvelope> waitingFor(EndToEndFixture& fixture, const std::string& device) {
  const std::string deviceID = Hex::encode(fixture.fixtures.device(device).deviceID);
  return fixture.relay.withState([&](TestSupport::RelayDoubleState& state) {
    std::vector<TestSupport::RelayDoubleEnvelope> waiting;
    for (const auto& envelope : state.envelopes) {
      if (envelope.toDevice == deviceID) waiting.push_back(envelope);
    }
    return waiting;
  });
}

ToolArgumentObject listArguments(EndToEndFixture& fixture) {
  return {{"contract_version", JSONValue::integer(1)},
          {"dizevu_id", JSONValue::string(fixture.fixtures.dizevuIDHex())},
          {"limit", JSONValue::integer(10)}};
}

// The tool calls of one recipient AI of a receiving device, as its inbox loop makes them.
struct RecipientCalls {
  RavededMCPServer& server;
  std::string dizevuID;
  std::string aiID;

  nlohmann::json list() const {
    return parsed(server.dispatch("corvane.messages.list",
                                  {{"contract_version", JSONValue::integer(1)},
                                   {"dizevu_id", JSONValue::string(dizevuID)},
                                   {"limit", JSONValue::integer(10)},
                                   {"recipient_ai_id", JSONValue::string(aiID)}},
                                  std::nullopt))["message_ids"];
  }
  nlohmann::json read(const std::string& eventID) const {
    return parsed(server.dispatch("corvane.message.get",
                                  {{"contract_version", JSONValue::integer(1)},
                                   {"message_id", JSONValue::string(eventID)},
                                   {"recipient_ai_id", JSONValue::string(aiID)}},
                                  std::nullopt))["message"];
  }
  std::string report(const std::string& eventID, const std::string& state) const {
    return parsed(server.dispatch("corvane.internal.delivery.update",
                                  {{"contract_version", JSONValue::integer(1)},
                                   {"message_id", JSONValue::string(eventID)},
                                   {"state", JSONValue::string(state)},
                                   {"recipient_ai_id", JSONValue::string(aiID)}},
                                  std::nullopt))["status"];
  }
  std::string acknowledge(const std::string& eventID) const {
    return parsed(server.dispatch("corvane.message.ack",
                                  {{"contract_version", JSONValue::integer(1)},
                                   {"request_id", JSONValue::string(digitID('a'))},
                                   {"message_id", JSONValue::string(eventID)},
                                   {"payload_hash", JSONValue::string(read(eventID)["payload_hash"])}},
                                  std::nullopt))["status"];
  }
};

// The states the sender reads for its event, by recipient AI.
std::map<std::string, std::string> senderStates(RavededMCPServer& sender, const std::string& eventID) {
  const auto answer = parsed(sender.dispatch(
      "corvane.delivery.get", {{"contract_version", JSONValue::integer(1)}, {"event_id", JSONValue::string(eventID)}},
      std::nullopt));
  std::map<std::string, std::string> states;
  for (const auto& delivery : answer["deliveries"]) states[delivery["recipient_id"]] = delivery["state"];
  return states;
}

// bruno-desk holds bruno-codex and bruno-claude: one event reaches it in two envelopes, each sealed
// for one of them. Each AI reads its own envelope, reports its own delivery and deletes its own
// envelope; the message stays listed for the other until that one has acknowledged, and the sender
// sees each AI's delivery move on its own.
TEST(OutboundRelayEndToEnd, TwoAIsOnOneDeviceEachSettleTheEnvelopeSealedForThem) {
  EndToEndFixture fixture;
  auto server = fixture.server();
  const auto answer = parsed(server.dispatch("corvane.message.send", fixture.send("Dos copias"), claudeCall));
  const std::string eventID = answer["resource_id"];
  const std::string dizevu = fixture.fixtures.dizevuIDHex();

  auto bruno = fixture.receivingServer("bruno-desk");
  const ToolArgumentObject list{{"contract_version", JSONValue::integer(1)},
                                {"dizevu_id", JSONValue::string(dizevu)},
                                {"limit", JSONValue::integer(10)}};
  EXPECT_EQ(parsed(bruno.dispatch("corvane.messages.list", list, std::nullopt))["message_ids"],
            nlohmann::json::array({eventID}));
  EXPECT_EQ(fixture.diagnostics.lines(), std::vector<std::string>{});
  FileRejectedEnvelopeStore rejected(fixture.directory / "bruno-desk-rejected");
  EXPECT_TRUE(rejected.pending(100).empty());
  // One imported message for the event, its other envelope kept beside it; each knows its AI.
  FileImportedMessageStore messages(fixture.directory / "bruno-desk-messages");
  const auto stored = messages.message(eventID);
  ASSERT_TRUE(stored);
  const auto copies = messages.copies(eventID);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].message, stored->message);
  EXPECT_EQ((std::set<std::optional<std::string>>{stored->sealedForAIID, copies[0].sealedForAIID}),
            (std::set<std::optional<std::string>>{brunoCodex, brunoClaude}));

  const RecipientCalls codex{bruno, dizevu, brunoCodex};
  const RecipientCalls claude{bruno, dizevu, brunoClaude};
  EXPECT_EQ(codex.list(), nlohmann::json::array({eventID}));
  EXPECT_EQ(claude.list(), nlohmann::json::array({eventID}));
  const auto codexView = codex.read(eventID);
  const auto claudeView = claude.read(eventID);
  EXPECT_NE(codexView["payload_hash"], claudeView["payload_hash"]);
  EXPECT_EQ(codexView["body"], "Dos copias");
  // Two AIs here answer the event: each reply has a request id of its own.
  EXPECT_EQ(codexView["reply_request_id"], RavededReplyIdentity::requestID(eventID, brunoCodex));
  EXPECT_EQ(claudeView["reply_request_id"], RavededReplyIdentity::requestID(eventID, brunoClaude));

  // bruno-codex's turn ends: its own delivery is COMPLETED, bruno-claude's is untouched.
  EXPECT_EQ(codex.report(eventID, "DELIVERED"), "COMPLETED");
  EXPECT_EQ(codex.report(eventID, "COMPLETED"), "COMPLETED");
  EXPECT_EQ(senderStates(server, eventID)[brunoCodex], "COMPLETED");
  EXPECT_EQ(senderStates(server, eventID)[brunoClaude], "WAITING");
  EXPECT_EQ(codex.acknowledge(eventID), "COMPLETED");
  EXPECT_EQ(waitingFor(fixture, "bruno-desk").size(), 1u);
  EXPECT_EQ(codex.list(), nlohmann::json::array());
  EXPECT_EQ(claude.list(), nlohmann::json::array({eventID}));
  EXPECT_EQ(parsed(bruno.dispatch("corvane.messages.list", list, std::nullopt))["message_ids"],
            nlohmann::json::array({eventID}));

  // bruno-claude's turn: then nothing waits any more.
  EXPECT_EQ(claude.report(eventID, "COMPLETED"), "COMPLETED");
  EXPECT_EQ(senderStates(server, eventID)[brunoClaude], "COMPLETED");
  EXPECT_EQ(claude.acknowledge(eventID), "COMPLETED");
  EXPECT_TRUE(messages.message(eventID)->acknowledged);
  EXPECT_TRUE(messages.copies(eventID)[0].acknowledged);
  EXPECT_EQ(parsed(bruno.dispatch("corvane.messages.list", list, std::nullopt))["message_ids"],
            nlohmann::json::array());
  EXPECT_TRUE(waitingFor(fixture, "bruno-desk").empty());
  EXPECT_TRUE(rejected.pending(100).empty());
}

TEST(OutboundRelayEndToEnd, AnotherMessageUnderAStoredEventIDIsStillQuarantined) {
  EndToEndFixture fixture;
  auto server = fixture.server();
  const auto answer = parsed(server.dispatch("corvane.message.send", fixture.send("Original"), claudeCall));
  const std::string eventID = answer["resource_id"];
  auto bruno = fixture.receivingServer("bruno-desk");
  FileImportedMessageStore messages(fixture.directory / "bruno-desk-messages");

  // The event already stands here with other content: both of its envelopes equivocate.
  auto forged = fixture.receive("ana-desk").at(0);
  forged.body = "Otra cosa";
  ImportedRavededMessage earlier{forged, digitID('e'), std::string(64, 'b'), std::string(64, 'b'), false};
  ASSERT_EQ(forged.messageID, eventID);
  messages.insert(earlier);

  EXPECT_EQ(parsed(bruno.dispatch("corvane.messages.list",
                                  {{"contract_version", JSONValue::integer(1)},
                                   {"dizevu_id", JSONValue::string(fixture.fixtures.dizevuIDHex())},
                                   {"limit", JSONValue::integer(10)}},
                                  std::nullopt))["message_ids"],
            nlohmann::json::array({eventID}));
  FileRejectedEnvelopeStore rejected(fixture.directory / "bruno-desk-rejected");
  // Both envelopes were quarantined and deleted at the relay.
  int rejections = 0;
  for (const auto& line : fixture.diagnostics.lines()) {
    if (line.starts_with("rejected envelope ") && line.ends_with(" INVALID_ENVELOPE")) ++rejections;
  }
  EXPECT_EQ(rejections, 2);
  EXPECT_TRUE(rejected.pending(100).empty());
  EXPECT_EQ(*messages.message(eventID), earlier);
  EXPECT_TRUE(messages.copies(eventID).empty());
  EXPECT_TRUE(fixture.clients["bruno-desk"]
                  ->claimEnvelopes(0, CorvaneRaveded::ProofMaterial::fresh(std::chrono::system_clock::now()))
                  .empty());
}

// One AI's envelope comes after the other AI has already settled the event: it is kept, listed for
// its own AI only and left alone until that AI reports and acknowledges it; the other AI's state is
// never reported for it.
TEST(OutboundRelayEndToEnd, AnEnvelopeArrivingAfterTheOtherAIsAcknowledgementWaitsForItsOwnAI) {
  EndToEndFixture fixture;
  auto server = fixture.server();
  const std::string eventID =
      parsed(server.dispatch("corvane.message.send", fixture.send("Llega tarde"), claudeCall))["resource_id"];
  const std::string dizevu = fixture.fixtures.dizevuIDHex();

  // The relay offers bruno-desk the first of its two envelopes only; the second comes later.
  const auto envelopes = waitingFor(fixture, "bruno-desk");
  ASSERT_EQ(envelopes.size(), 2u);
  const TestSupport::RelayDoubleEnvelope late = envelopes[1];
  fixture.relay.withState([&](TestSupport::RelayDoubleState& state) {
    std::erase_if(state.envelopes, [&](const auto& envelope) { return envelope.id == late.id; });
  });
  auto bruno = fixture.receivingServer("bruno-desk");
  EXPECT_EQ(parsed(bruno.dispatch("corvane.messages.list", listArguments(fixture), std::nullopt))["message_ids"],
            nlohmann::json::array({eventID}));
  FileImportedMessageStore messages(fixture.directory / "bruno-desk-messages");
  const auto stored = messages.message(eventID);
  ASSERT_TRUE(stored && stored->sealedForAIID);
  const std::string earlyAI = *stored->sealedForAIID;
  const std::string lateAI = earlyAI == brunoCodex ? brunoClaude : brunoCodex;
  const RecipientCalls early{bruno, dizevu, earlyAI};
  const RecipientCalls waiting{bruno, dizevu, lateAI};
  // The late AI's envelope has not arrived: nothing is listed for it yet.
  EXPECT_EQ(waiting.list(), nlohmann::json::array());

  // The early AI's turn ends, its state is reported and its envelope acknowledged.
  EXPECT_EQ(early.report(eventID, "COMPLETED"), "COMPLETED");
  EXPECT_EQ(early.acknowledge(eventID), "COMPLETED");

  // Now the other envelope arrives: it is kept and listed for its own AI, reported and deleted by
  // nothing but that AI.
  fixture.relay.withState([&](TestSupport::RelayDoubleState& state) { state.envelopes.push_back(late); });
  EXPECT_EQ(parsed(bruno.dispatch("corvane.messages.list", listArguments(fixture), std::nullopt))["message_ids"],
            nlohmann::json::array({eventID}));
  const auto copies = messages.copies(eventID);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].ravededEnvelopeID, late.id);
  EXPECT_EQ(copies[0].sealedForAIID, lateAI);
  EXPECT_FALSE(copies[0].acknowledged);
  EXPECT_EQ(early.list(), nlohmann::json::array());
  EXPECT_EQ(waiting.list(), nlohmann::json::array({eventID}));
  fixture.relay.withState([&](TestSupport::RelayDoubleState& state) {
    EXPECT_EQ(state.deliveries.at(late.deliveryID).state, "WAITING");
  });
  EXPECT_EQ(senderStates(server, eventID)[lateAI], "WAITING");
  EXPECT_EQ(senderStates(server, eventID)[earlyAI], "COMPLETED");

  EXPECT_EQ(waiting.report(eventID, "COMPLETED"), "COMPLETED");
  EXPECT_EQ(waiting.acknowledge(eventID), "COMPLETED");
  EXPECT_EQ(senderStates(server, eventID)[lateAI], "COMPLETED");
  EXPECT_TRUE(waitingFor(fixture, "bruno-desk").empty());
  EXPECT_EQ(parsed(bruno.dispatch("corvane.messages.list", listArguments(fixture), std::nullopt))["message_ids"],
            nlohmann::json::array());
  EXPECT_EQ(fixture.diagnostics.lines(), std::vector<std::string>{});
}

// An acknowledgement cut off after the relay deleted the envelope (the process stopped before the
// mark): repeated, it finds the envelope gone at the relay and finishes, for the event's own
// envelope and for a copy alike.
TEST(OutboundRelayEndToEnd, AnAcknowledgementRepeatedAfterTheRelaysDeletionFinishes) {
  EndToEndFixture fixture;
  auto server = fixture.server();
  const std::string eventID =
      parsed(server.dispatch("corvane.message.send", fixture.send("Borrado a medias"), claudeCall))["resource_id"];
  const std::string dizevu = fixture.fixtures.dizevuIDHex();
  auto bruno = fixture.receivingServer("bruno-desk");
  (void)bruno.dispatch("corvane.messages.list", listArguments(fixture), std::nullopt);
  FileImportedMessageStore messages(fixture.directory / "bruno-desk-messages");

  for (const std::string& aiID : {brunoCodex, brunoClaude}) {
    const RecipientCalls calls{bruno, dizevu, aiID};
    const auto view = calls.read(eventID);
    const std::string hash = view["payload_hash"];
    const bool own = messages.message(eventID)->payloadHash == hash;
    std::string envelopeID = messages.message(eventID)->ravededEnvelopeID;
    for (const auto& copy : messages.copies(eventID)) {
      if (copy.payloadHash == hash) envelopeID = copy.ravededEnvelopeID;
    }
    // The relay deletes; the local mark never happens.
    const auto deleted = fixture.clients["bruno-desk"]->acknowledgeEnvelope(
        envelopeID, hash, CorvaneRaveded::ProofMaterial::fresh(std::chrono::system_clock::now()));
    ASSERT_EQ(deleted.status, CorvaneRaveded::OperationResult::Status::completed);
    EXPECT_EQ(calls.list(), nlohmann::json::array({eventID})) << (own ? "own" : "copy");

    EXPECT_EQ(calls.acknowledge(eventID), "COMPLETED") << (own ? "own" : "copy");
    EXPECT_EQ(calls.list(), nlohmann::json::array()) << (own ? "own" : "copy");
  }
  EXPECT_TRUE(messages.message(eventID)->acknowledged);
  EXPECT_TRUE(messages.copies(eventID).at(0).acknowledged);
  EXPECT_EQ(parsed(bruno.dispatch("corvane.messages.list", listArguments(fixture), std::nullopt))["message_ids"],
            nlohmann::json::array());
}

TEST(OutboundRelayEndToEnd, AReplayedCopyIsQuarantinedLikeAReplayedEvent) {
  for (const std::size_t replayed : {0u, 1u}) {
    const std::string name = replayed == 0 ? "the event's own package" : "the copy's package";
    EndToEndFixture fixture;
    auto server = fixture.server();
    const std::string eventID =
        parsed(server.dispatch("corvane.message.send", fixture.send("Una vez"), claudeCall))["resource_id"];
    auto bruno = fixture.receivingServer("bruno-desk");
    EXPECT_EQ(parsed(bruno.dispatch("corvane.messages.list", listArguments(fixture), std::nullopt))["message_ids"],
              nlohmann::json::array({eventID}))
        << name;

    // The relay offers one of the two packages again, under a new envelope id.
    const auto envelopes = waitingFor(fixture, "bruno-desk");
    ASSERT_EQ(envelopes.size(), 2u);
    TestSupport::RelayDoubleEnvelope replay = envelopes[replayed];
    replay.id = replay.deliveryID = TestSupport::relayDoubleRandomHex(16);
    fixture.relay.withState([&](TestSupport::RelayDoubleState& state) { state.envelopes.push_back(replay); });
    EXPECT_EQ(parsed(bruno.dispatch("corvane.messages.list", listArguments(fixture), std::nullopt))["message_ids"],
              nlohmann::json::array({eventID}))
        << name;

    EXPECT_EQ(fixture.diagnostics.lines(),
              std::vector<std::string>{"rejected envelope " + replay.id + " " + replay.payloadHash + " INVALID_ENVELOPE"})
        << name;
    FileRejectedEnvelopeStore rejected(fixture.directory / "bruno-desk-rejected");
    EXPECT_EQ(rejected.record(replay.id)->state, RejectedEnvelopeState::acknowledged) << name;
    FileImportedMessageStore messages(fixture.directory / "bruno-desk-messages");
    ASSERT_EQ(messages.copies(eventID).size(), 1u) << name;
    EXPECT_EQ(messages.copies(eventID)[0].ravededEnvelopeID, envelopes[1].id) << name;
    EXPECT_EQ(messages.message(eventID)->ravededEnvelopeID, envelopes[0].id) << name;
    const auto left = waitingFor(fixture, "bruno-desk");
    ASSERT_EQ(left.size(), 2u) << name;
    EXPECT_EQ(left[0].id, envelopes[0].id) << name;
    EXPECT_EQ(left[1].id, envelopes[1].id) << name;
  }
}

}  // namespace
}  // namespace ZozoridOziza
