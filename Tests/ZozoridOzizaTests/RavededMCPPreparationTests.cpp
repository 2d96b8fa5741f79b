/*
 * Drives RavededMCPServer::dispatch through the prepare and send tools and compares the answer
 * with what the sealer, request store and route store hold afterwards. PreparationFixture owns
 * those collaborators and hands them to a server through serverFields, where a test may replace
 * one before the server is built. A call passes the argument rules, the choice of sender and the
 * check of the stored request before it is sealed, saved and given a return route. Refusals come
 * in two forms: a REJECTED text for state and authorisation, and an exception for bad arguments or
 * conflicting requests.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "OutboundTestSupport.hpp"
#include "ToolServerFixture.hpp"
#include "ZozoridOziza/MemoryConversationRouteStore.hpp"
#include "ZozoridOziza/RavededMCP.hpp"

// Preparation through the tool server's dispatch: real sealing over a fixed roster, in-memory
// stores, no relay (nothing is published).

namespace ZozoridOziza {
namespace {

using namespace OutboundTesting;
using CorvaneRaveded::AIProvider;
using ToolServerTesting::ToolServerFixture;

const std::string peerA = digitID('1');
const std::string peerB = digitID('2');

// Compared as a whole string, so the key order and the absence of spaces are part of what the
// tests fix. An argument error or a conflict does not produce this text; it is thrown.
std::string preparationRefusal(const std::string& reason, const std::string& request = outboundRequestID) {
  return "{\"contract_version\":1,\"reason\":\"" + reason + "\",\"request_id\":\"" + request +
         "\",\"status\":\"REJECTED\"}";
}

std::string preparedText(const std::string& request = outboundRequestID, const std::string& dizevu = outboundDizevuID) {
  return "{\"dizevu_id\":\"" + dizevu + "\",\"request_id\":\"" + request + "\",\"status\":\"PREPARED\"}";
}

// The stores and the sealer are shared pointers, so a test can still inspect them after the server
// that used them is gone. Members are destroyed in reverse order, so the fixture lets go of its
// sealer before the roster and device the sealer was built from.
struct PreparationFixture : ToolServerFixture {
  KeyedDevice self{"self"};
  StaticDirectory roster;
  std::shared_ptr<CountingSealer> sealer;
  std::shared_ptr<MemoryOutboundRequestStore> outbound = std::make_shared<MemoryOutboundRequestStore>();
  std::shared_ptr<MemoryConversationRouteStore> routes = std::make_shared<MemoryConversationRouteStore>();
  std::shared_ptr<FixedStatusProvider> status;

  // The default rows put one codex and one claude AI in the same dizevu, so the provider of the
  // calling conversation is enough to pick a single sender.
  explicit PreparationFixture(std::vector<RavededLocalStatus> rows = {statusRow(codexAI, AIProvider::codex, outboundDizevuID),
                                                                      statusRow(claudeAI, AIProvider::claude, outboundDizevuID)})
      : status(std::make_shared<FixedStatusProvider>(std::move(rows))) {
    roster.localAI = codexAI;
    roster.add(peerA, KeyedDevice("peer-a"));
    roster.add(peerB, KeyedDevice("peer-b"));
    // CountingSealer wraps the real sealer and records its calls, which lets tests tell a fresh
    // sealing from a stored answer. The clock is a constant, so time does not vary between
    // sealings.
    sealer = std::make_shared<CountingSealer>(std::make_shared<ADR0006EnvelopeSealer>(
        roster.resolver(), self.deviceID, self.wire(),
        [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)); }));
  }

  // Builds a new Fields on each call, but the pointers in it lead to the same stores and sealer.
  // Changing a field in the returned copy affects just the server built from it.
  RavededMCPServer::Fields serverFields() {
    auto f = fields();
    f.sealer = sealer;
    f.statusProvider = status;
    f.conversationRoutes = routes;
    f.outboundRequests = outbound;
    return f;
  }
  // Gives a new server per call, so two prepare calls share nothing but the fixture's objects. A
  // repeat can therefore be recognised only through the outbound store, not through memory inside
  // a server.
  RavededMCPServer server() { return RavededMCPServer(serverFields()); }

  std::string prepare(const ToolArgumentObject& arguments,
                      const std::optional<LocalConversationEndpoint>& caller = claudeCall) {
    return server().dispatch("corvane.internal.message.prepare", arguments, caller);
  }
  // A request that was never stored gives an empty vector, so a size of 0 is how the tests see
  // that nothing was saved.
  std::vector<SealedRavededEnvelope> stored(const std::string& request = outboundRequestID) {
    return outbound->load(request).value_or(std::vector<SealedRavededEnvelope>{});
  }
};

ToolArgumentObject baseArguments() { return sendArguments(outboundRequestID, outboundDizevuID, {peerA, peerB}, "Hola"); }

// Change receives a mutable reference to a fresh copy of the base arguments, so one case cannot
// leak its edit into the next.
template <class Change>
ToolArgumentObject changed(Change change) {
  ToolArgumentObject arguments = baseArguments();
  change(arguments);
  return arguments;
}

// Catches only the store's own error. Another exception passes through and fails the test, and
// nullopt means the call returned normally.
template <class Call>
std::optional<OutboundRequestStoreError::Case> storeErrorOf(Call&& call) {
  try {
    call();
  } catch (const OutboundRequestStoreError& error) {
    return error.kind();
  }
  return std::nullopt;
}

TEST(RavededMCPPreparation, PreparesOnceAndARepeatSealsNothing) {
  PreparationFixture fixture;
  EXPECT_EQ(fixture.prepare(baseArguments()), preparedText());
  const auto first = fixture.stored();
  // One envelope per recipient: peerA and peerB give two. ASSERT stops here on another size, since
  // the next lines index both elements.
  ASSERT_EQ(first.size(), 2u);
  // The envelopes are one message to two recipients, so they share the event ID, while the
  // idempotency key must differ for each of them.
  EXPECT_EQ(first[0].eventID, first[1].eventID);
  EXPECT_NE(first[0].idempotencyKey, first[1].idempotencyKey);

  EXPECT_EQ(fixture.prepare(baseArguments()), preparedText());
  // One sealing call produced both envelopes, so the count is 1 after the first prepare and stays
  // 1 after the repeat, which is answered from the store.
  EXPECT_EQ(fixture.sealer->calls().size(), 1u);
  EXPECT_EQ(fixture.stored(), first);
  // The new event belongs to the calling conversation, so that an answer returns there.
  EXPECT_EQ(fixture.routes->resolve(std::string_view(first[0].eventID)), claudeCall.withoutProviderMessageID());
}

TEST(RavededMCPPreparation, TheSameRequestIDWithOtherContentIsAConflict) {
  // Each case changes one thing against the stored request. Together they show that body,
  // recipient order, file transfers, reply-to, conversation number and workspace all count towards
  // whether a request is the same.
  const struct {
    std::string name;
    ToolArgumentObject arguments;
    std::optional<LocalConversationEndpoint> caller;
  } cases[] = {
      {"another body", changed([](auto& a) { a.insert_or_assign("body", JSONValue::string("Adiós")); }), claudeCall},
      {"recipients in another order", changed([](auto& a) { a.insert_or_assign("recipient_ai_ids", textArray({peerB, peerA})); }),
       claudeCall},
      {"fewer recipients", changed([](auto& a) { a.insert_or_assign("recipient_ai_ids", textArray({peerA})); }), claudeCall},
      {"a file transfer", changed([](auto& a) { a.insert_or_assign("file_transfer_ids", textArray({digitID('f')})); }),
       claudeCall},
      {"a reply-to event", changed([](auto& a) { a.insert_or_assign("reply_to_event_id", JSONValue::string(digitID('e'))); }),
       claudeCall},
      {"another conversation", baseArguments(), conversation(LocalConversationProvider::claude, 2)},
      {"another workspace", baseArguments(), conversation(LocalConversationProvider::claude, 1, std::nullopt, "/otro")},
  };
  for (const auto& each : cases) {
    // A new fixture per case keeps the first request the only one stored, so the conflict can come
    // from nothing but the changed part.
    PreparationFixture fixture;
    fixture.prepare(baseArguments());
    const auto first = fixture.stored();
    // The conflict leaves dispatch as an exception of the store, not as a REJECTED text.
    EXPECT_EQ(storeErrorOf([&] { fixture.prepare(each.arguments, each.caller); }),
              OutboundRequestStoreError::Case::conflictingRequest)
        << each.name;
    EXPECT_EQ(fixture.stored(), first) << each.name;
    // Still the one sealing of the first call: the conflict is found before the changed request
    // reaches the sealer.
    EXPECT_EQ(fixture.sealer->calls().size(), 1u) << each.name;
  }
}

// The counterpart of the conflict cases: these differences must not turn a retry into another
// request, or an honest repeat would be rejected.
TEST(RavededMCPPreparation, EquivalentRequestsKeepTheirFingerprint) {
  PreparationFixture fixture;
  fixture.prepare(baseArguments());
  // An empty file list is the absent one; label and time of the conversation are not its identity.
  EXPECT_EQ(fixture.prepare(changed([](auto& a) { a.insert_or_assign("file_transfer_ids", textArray({})); }),
                            conversation(LocalConversationProvider::claude, 1, std::nullopt, "/home/ana/proyecto",
                                         "Otra etiqueta")),
            preparedText());
  EXPECT_EQ(fixture.sealer->calls().size(), 1u);
}

TEST(RavededMCPPreparation, ArgumentRules) {
  // Makes count different IDs by writing the index over the end of a 32-character one. For i = 12
  // the two digits replace positions 30 and 31. Distinct IDs keep the count limits from being
  // mixed up with a rule about duplicates.
  auto recipients = [](std::size_t count) {
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < count; ++i) {
      std::string id = digitID('0');
      const std::string digits = std::to_string(i);
      id.replace(32 - digits.size(), digits.size(), digits);
      ids.push_back(id);
    }
    return textArray(ids);
  };
  // File transfer IDs have the same shape as recipient IDs here, so the same generator serves both
  // limits.
  auto files = [&](std::size_t count) { return recipients(count); };
  const struct {
    std::string name;
    ToolArgumentObject arguments;
    std::optional<std::string> reason;  // nothing: accepted
  } cases[] = {
      {"upper-case dizevu id", changed([](auto& a) { a.insert_or_assign("dizevu_id", JSONValue::string("D" + outboundDizevuID.substr(1))); }),
       "dizevu_id"},
      {"short request id", changed([](auto& a) { a.insert_or_assign("request_id", JSONValue::string(digitID('7').substr(1))); }),
       "request_id"},
      {"both bad: the dizevu id is named", changed([](auto& a) {
         // Both values have the wrong type, so the reason shows which check runs first: dizevu_id
         // comes before request_id.
         a.insert_or_assign("request_id", JSONValue::integer(7));
         a.insert_or_assign("dizevu_id", JSONValue::integer(7));
       }),
       "dizevu_id"},
      {"body of 196,604 scalars", changed([](auto& a) { a.insert_or_assign("body", JSONValue::string(std::string(196604, 'a'))); }),
       std::string(oversizedMessageReason)},
      {"body of 196,605 scalars", changed([](auto& a) { a.insert_or_assign("body", JSONValue::string(std::string(196605, 'a'))); }),
       "body"},
      {"no recipient", changed([&](auto& a) { a.insert_or_assign("recipient_ai_ids", recipients(0)); }), "recipient_ai_ids"},
      {"64 recipients", changed([&](auto& a) { a.insert_or_assign("recipient_ai_ids", recipients(64)); }), std::nullopt},
      {"65 recipients", changed([&](auto& a) { a.insert_or_assign("recipient_ai_ids", recipients(65)); }), "recipient_ai_ids"},
      {"32 file transfers", changed([&](auto& a) { a.insert_or_assign("file_transfer_ids", files(32)); }), std::nullopt},
      {"33 file transfers", changed([&](auto& a) { a.insert_or_assign("file_transfer_ids", files(33)); }), "file_transfer_ids"},
      {"reply-to in upper case", changed([](auto& a) { a.insert_or_assign("reply_to_event_id", JSONValue::string("ABC" + digitID('e').substr(3))); }),
       "reply_to_event_id"},
      {"an unknown key", changed([](auto& a) { a.insert_or_assign("subject", JSONValue::string("x")); }),
       "unexpected argument: subject"},
      {"contract version 2", changed([](auto& a) { a.insert_or_assign("contract_version", JSONValue::integer(2)); }),
       "contract_version"},
  };
  for (const auto& each : cases) {
    // Without a sealer an accepted request is refused as INVALID_STATE, after every argument rule.
    PreparationFixture fixture;
    auto f = fixture.serverFields();
    f.sealer = nullptr;
    RavededMCPServer server(std::move(f));
    // Filled inside the lambda because toolErrorOf returns only the error. It stays empty when
    // dispatch throws, so it is compared only for accepted cases.
    std::string text;
    const auto reason = toolErrorOf([&] { text = server.dispatch("corvane.internal.message.prepare", each.arguments, std::nullopt); });
    // An accepted case expects nullopt here: the missing sealer answers with a text and does not
    // throw, so it cannot be mistaken for an argument error.
    EXPECT_EQ(reason, each.reason) << each.name;
    if (!each.reason) {
      EXPECT_EQ(text, preparationRefusal("INVALID_STATE")) << each.name;
    }
    EXPECT_EQ(fixture.stored().size(), 0u) << each.name;
  }
}

TEST(RavededMCPPreparation, ABodyThatCannotBeSealedIsRefusedBeforeAnyWork) {
  // The last two bodies have far fewer scalars than the 196,604 the argument rule lets through,
  // yet are too large too. Escaped in JSON, a control character takes six characters and a quote
  // two, giving 240,000 and 197,000. A limit on the scalar count alone would miss them.
  const std::string tooLarge[] = {std::string(196604, 'a'), std::string(40000, '\x01'), std::string(98500, '"')};
  for (const auto& body : tooLarge) {
    PreparationFixture fixture;
    auto arguments = changed([&](auto& a) { a.insert_or_assign("body", JSONValue::string(body)); });
    EXPECT_EQ(toolErrorOf([&] { fixture.prepare(arguments); }), std::string(oversizedMessageReason));
    // The send tool must give the same reason, so the size check belongs to both paths and comes
    // before any publication.
    EXPECT_EQ(toolErrorOf([&] { fixture.server().dispatch("corvane.message.send", arguments, claudeCall); }),
              std::string(oversizedMessageReason));
    // The counters are read after both calls, so neither tool may have asked the sealer, the
    // roster or the status provider, nor stored a request or a route.
    EXPECT_TRUE(fixture.sealer->calls().empty());
    EXPECT_EQ(fixture.roster.calls, 0);
    EXPECT_EQ(fixture.status->calls, 0);
    EXPECT_EQ(fixture.stored().size(), 0u);
    EXPECT_EQ(fixture.routes->snapshot().returnRouteCount, 0);
  }
}

TEST(RavededMCPPreparation, ARefusedSendPublishesNothing) {
  PreparationFixture fixture;
  auto f = fixture.serverFields();
  // With no sealer the preparation is refused, and send must hand that refusal back unchanged
  // instead of going on to the relay.
  f.sealer = nullptr;
  // The fixture's relay client points at an address that never answers: a publication would fail.
  EXPECT_EQ(RavededMCPServer(std::move(f)).dispatch("corvane.message.send", baseArguments(), claudeCall),
            preparationRefusal("INVALID_STATE"));
}

TEST(RavededMCPPreparation, AReplyIsSentOnlyFromTheConversationOfTheAnsweredEventsRoute) {
  const std::string answered = digitID('e');
  // Differs from claudeCall in its label only, so the first case shows that the label plays no
  // part in matching a caller to a route.
  const auto routed = conversation(LocalConversationProvider::claude, 1, std::nullopt, "/home/ana/proyecto", "Antes");
  const auto replyArguments = changed([&](auto& a) { a.insert_or_assign("reply_to_event_id", JSONValue::string(answered)); });
  // routed has a route for the answered event, unrouted has a route store without one, and none
  // has no route store at all. The last two must behave alike: any conversation may then reply,
  // but a call without one may not.
  enum class Store { routed, unrouted, none };
  const struct {
    std::string name;
    Store store;
    std::optional<LocalConversationEndpoint> caller;
    bool accepted;
  } cases[] = {
      {"the routed conversation under another label", Store::routed, claudeCall, true},
      {"another conversation", Store::routed, conversation(LocalConversationProvider::claude, 2), false},
      {"the same id in another workspace", Store::routed,
       conversation(LocalConversationProvider::claude, 1, std::nullopt, "/otro"), false},
      {"the same id of the other provider", Store::routed, conversation(LocalConversationProvider::codex, 1), false},
      {"no conversation", Store::routed, std::nullopt, false},
      {"no route: the caller's conversation", Store::unrouted, claudeCall, true},
      {"no route and no conversation", Store::unrouted, std::nullopt, false},
      {"no route store: the caller's conversation", Store::none, claudeCall, true},
      {"no route store and no conversation", Store::none, std::nullopt, false},
  };
  for (const auto& each : cases) {
    PreparationFixture fixture({statusRow(codexAI, AIProvider::codex, outboundDizevuID),
                                statusRow(claudeAI, AIProvider::claude, outboundDizevuID)});
    if (each.store == Store::routed) {
      // The order matters: assignInbound is given the event and an empty optional, so the
      // conversation it ties the event to has to come from the bindLatest before it.
      fixture.routes->bindLatest(routed);
      fixture.routes->assignInbound(answered, std::nullopt);
    }
    auto f = fixture.serverFields();
    if (each.store == Store::none) f.conversationRoutes = nullptr;
    RavededMCPServer server(std::move(f));
    const std::string text = server.dispatch("corvane.internal.message.prepare", replyArguments, each.caller);
    // A reply from the wrong conversation is answered with NOT_AUTHORISED as a text, so dispatch
    // must not throw in any of these cases.
    EXPECT_EQ(text, each.accepted ? preparedText() : preparationRefusal("NOT_AUTHORISED")) << each.name;
    // A refused reply never reaches the sealer, so the route check has to run before sealing.
    EXPECT_EQ(fixture.sealer->calls().size(), each.accepted ? 1u : 0u) << each.name;
    if (each.accepted) {
      // The answered event must reach the sealer as well as pass the route check; otherwise the
      // message would be accepted but not sealed as a reply.
      EXPECT_EQ(fixture.sealer->calls()[0].replyToEventID, answered) << each.name;
    }
  }
}

TEST(RavededMCPPreparation, TheSenderIsTheOneAIOfTheConversationsProviderInTheDizevu) {
  const auto codexCall = conversation(LocalConversationProvider::codex, 3);
  {
    PreparationFixture fixture;
    fixture.prepare(baseArguments(), codexCall);
    // Both AIs are in the dizevu, so only the provider of the calling conversation can have led to
    // this sender.
    EXPECT_EQ(fixture.sealer->calls().at(0).senderAIID, codexAI);
  }
  {
    PreparationFixture fixture;
    fixture.prepare(baseArguments(), claudeCall);
    EXPECT_EQ(fixture.sealer->calls().at(0).senderAIID, claudeAI);
  }
  {
    // Without a conversation the wire directory chooses, and no route is recorded.
    PreparationFixture fixture;
    fixture.prepare(baseArguments(), std::nullopt);
    // The sealer receives an empty sender, not a default filled in by the server.
    EXPECT_EQ(fixture.sealer->calls().at(0).senderAIID, std::nullopt);
    EXPECT_EQ(fixture.routes->snapshot().returnRouteCount, 0);
  }
  // Three ways to have no single sender for a codex conversation: two codex AIs in the dizevu, one
  // codex AI but in another dizevu, and an AI of another provider in the right one.
  const std::vector<RavededLocalStatus> refusedRows[] = {
      {statusRow(codexAI, AIProvider::codex, outboundDizevuID), statusRow(digitID('3'), AIProvider::codex, outboundDizevuID)},
      {statusRow(codexAI, AIProvider::codex, digitID('4'))},
      {statusRow(codexAI, AIProvider::ollamaBeta, outboundDizevuID)},
  };
  for (const auto& rows : refusedRows) {
    PreparationFixture fixture(rows);
    EXPECT_EQ(fixture.prepare(baseArguments(), codexCall), preparationRefusal("NOT_AUTHORISED"));
    // The sender is settled before sealing, so a refusal leaves neither a sealer call nor a stored
    // request.
    EXPECT_TRUE(fixture.sealer->calls().empty());
    EXPECT_EQ(fixture.stored().size(), 0u);
  }
  // Two AIs of the provider in the dizevu: a node's loop names its own AI, whose worker answered, and
  // the reply leaves in that AI's name; an AI that is not one of them is refused as before.
  const std::string besideAI = digitID('3');
  // Adds the optional sender_ai_id to the base arguments, the way to choose when the provider
  // alone leaves two candidates.
  const auto named = [](const std::string& ai) {
    return changed([&](ToolArgumentObject& arguments) { arguments["sender_ai_id"] = JSONValue::string(ai); });
  };
  // Uses the first of the refused row sets, with two codex AIs. The same call that was refused
  // without a name now succeeds for either of them.
  for (const std::string& sender : {codexAI, besideAI}) {
    PreparationFixture fixture(refusedRows[0]);
    EXPECT_EQ(fixture.prepare(named(sender), codexCall), preparedText()) << sender;
    EXPECT_EQ(fixture.sealer->calls().at(0).senderAIID, sender);
  }
  // claudeAI is known to other tests but has no row in this set, and the ID of fives has none
  // either. Both are well formed, so the answer is a NOT_AUTHORISED text.
  for (const std::string& sender : {claudeAI, digitID('5')}) {
    PreparationFixture fixture(refusedRows[0]);
    EXPECT_EQ(fixture.prepare(named(sender), codexCall), preparationRefusal("NOT_AUTHORISED")) << sender;
    EXPECT_TRUE(fixture.sealer->calls().empty());
  }
  {
    // Only the node's own call may name it: an assistant's send with it is refused whole.
    PreparationFixture fixture(refusedRows[0]);
    // For send the key itself is an argument error and throws, even though codexAI would be a
    // valid sender for prepare.
    EXPECT_THROW(fixture.server().dispatch("corvane.message.send", named(codexAI), codexCall), RavededToolError);
    // A malformed ID fails the argument rules and throws, unlike a well-formed ID that merely is
    // not a candidate.
    EXPECT_THROW(fixture.prepare(named("not-an-ai"), codexCall), RavededToolError);
    EXPECT_TRUE(fixture.sealer->calls().empty());
  }
}

TEST(RavededMCPPreparation, TheRouteGoesToTheStoreOfTheConversationsProvider) {
  PreparationFixture fixture;
  auto claudeRoutes = std::make_shared<MemoryConversationRouteStore>();
  auto f = fixture.serverFields();
  // Captures claudeRoutes by reference. That holds because the server, which keeps the resolver,
  // is declared later and so destroyed first.
  f.conversationRouteResolver = [&](LocalConversationProvider provider) -> std::shared_ptr<ConversationRouteStoring> {
    if (provider == LocalConversationProvider::claude) return claudeRoutes;
    return nullptr;
  };
  RavededMCPServer server(std::move(f));
  server.dispatch("corvane.internal.message.prepare", baseArguments(), claudeCall);
  EXPECT_EQ(claudeRoutes->snapshot().returnRouteCount, 1);
  // The fixture's store is still set as the server's own, so a count of 0 shows the route was not
  // written to both.
  EXPECT_EQ(fixture.routes->snapshot().returnRouteCount, 0);
  // A provider the resolver has no store for falls back to the server's own.
  server.dispatch("corvane.internal.message.prepare",
                  changed([](auto& a) { a.insert_or_assign("request_id", JSONValue::string(digitID('8'))); }),
                  conversation(LocalConversationProvider::codex, 4));
  // The second request has its own ID because the first one is already stored under another
  // conversation, and reusing it would be a conflict. The count is 1, so the claude route did not
  // arrive here late.
  EXPECT_EQ(fixture.routes->snapshot().returnRouteCount, 1);
}

TEST(RavededMCPPreparation, WhatTheSealerOrTheStoreAnswersDecides) {
  {
    PreparationFixture fixture;
    // A preset answer makes the sealer return no envelopes. That is refused like a missing right
    // to send, and no empty set is saved, which a later repeat would otherwise find.
    fixture.sealer->answer = std::vector<SealedRavededEnvelope>{};
    EXPECT_EQ(fixture.prepare(baseArguments()), preparationRefusal("NOT_AUTHORISED"));
    EXPECT_EQ(fixture.stored().size(), 0u);
  }
  {
    // A store that hands back envelopes of two events: they cannot be one message, so no route.
    class LooseStore final : public OutboundRequestStoring {
     public:
      // Both loads report nothing stored, so each call goes on to seal and then meets the altered
      // result of saveIfAbsent.
      std::optional<std::vector<SealedRavededEnvelope>> load(std::string_view) override { return std::nullopt; }
      std::optional<std::vector<SealedRavededEnvelope>> load(std::string_view, std::string_view) override {
        return std::nullopt;
      }
      std::vector<SealedRavededEnvelope> saveIfAbsent(std::string_view, std::string_view,
                                                      const std::vector<SealedRavededEnvelope>& envelopes) override {
        auto kept = envelopes;
        // With two recipients the first envelope keeps its event ID and the last gets another, so
        // the set no longer agrees. back() needs a non-empty set, which the two recipients
        // provide.
        kept.back().eventID = digitID('9');
        return kept;
      }
      bool quarantineLegacyUnbound(std::string_view) override { return false; }
    };
    PreparationFixture fixture;
    auto f = fixture.serverFields();
    f.outboundRequests = std::make_shared<LooseStore>();
    RavededMCPServer server(std::move(f));
    // The server must check the envelopes the store returns, not the ones it sealed itself, since
    // only the returned set disagrees. ADD_FAILURE reports the case where nothing is thrown.
    try {
      server.dispatch("corvane.internal.message.prepare", baseArguments(), claudeCall);
      ADD_FAILURE() << "prepared envelopes of two events";
    } catch (const ConversationRouteError& error) {
      EXPECT_EQ(error.kind(), ConversationRouteError::Case::malformed);
    }
    EXPECT_EQ(fixture.routes->snapshot().returnRouteCount, 0);
  }
}

// Several calls preparing one request at once may all seal; the store keeps the first set and every
// call goes on with it, so one event and one route result.
TEST(RavededMCPPreparation, ConcurrencyRacingPreparationsOfOneRequestKeepOneSetOfEnvelopes) {
  // Has to be a compile-time constant: the local class below uses it, and a local class cannot use
  // an ordinary local variable of its function.
  constexpr int callers = 4;
  PreparationFixture fixture;
  // Holds every sealing until all callers are sealing, so that none finds the request stored.
  class GatheringSealer final : public EnvelopeSealing {
   public:
    explicit GatheringSealer(std::shared_ptr<EnvelopeSealing> inner) : inner_(std::move(inner)) {}
    std::vector<SealedRavededEnvelope> seal(const std::string& body, const std::string& dizevu,
                                            const std::vector<std::string>& recipients,
                                            const std::optional<std::string>& sender,
                                            const std::vector<std::string>& files,
                                            const std::optional<std::string>& replyTo) override {
      {
        std::unique_lock lock(mutex_);
        // Each caller counts itself and wakes the others. With four callers the first three wait
        // at 1, 2 and 3, and the fourth makes the condition true for all, itself included, without
        // waiting.
        arrived_ += 1;
        changed_.notify_all();
        // wait_for releases the mutex while waiting, which lets the other callers in. The
        // ten-second limit turns a missing caller into a failed check instead of a hang. The wait
        // stands left of && so that it still runs after an earlier timeout has made gathered_
        // false.
        gathered_ = changed_.wait_for(lock, std::chrono::seconds(10), [&] { return arrived_ >= callers; }) && gathered_;
      }
      // Runs after the lock is released, so the real sealings can overlap.
      return inner_->seal(body, dizevu, recipients, sender, files, replyTo);
    }
    bool gathered() {
      std::lock_guard lock(mutex_);
      // Equality also rules out a fifth sealing, which the >= in the wait would let pass.
      return gathered_ && arrived_ == callers;
    }

   private:
    std::shared_ptr<EnvelopeSealing> inner_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int arrived_ = 0;
    bool gathered_ = true;
  };
  auto gathering = std::make_shared<GatheringSealer>(fixture.sealer);
  auto f = fixture.serverFields();
  f.sealer = gathering;
  // One server is shared by all threads, unlike fixture.prepare, which would build one per call.
  // Being const, it allows only a dispatch that is itself const.
  const RavededMCPServer server(std::move(f));

  // Sized before the threads start and never resized, so each thread can write its own element
  // without a lock.
  std::vector<std::string> answers(callers);
  {
    // The enclosing block ends the vector's life, and each jthread joins in its destructor. The
    // answers and stores are therefore complete before the checks below read them.
    std::vector<std::jthread> threads;
    for (int i = 0; i < callers; ++i) {
      // i is captured by value because the loop changes it while earlier threads may still be
      // reading it.
      threads.emplace_back([&, i] {
        answers[i] = server.dispatch("corvane.internal.message.prepare", baseArguments(), claudeCall);
      });
    }
  }
  // Proves that the race took place; without it the checks below could pass with calls that simply
  // ran one after another.
  EXPECT_TRUE(gathering->gathered());
  // Callers whose envelopes were not kept also get PREPARED, since they go on with the stored set
  // instead of failing.
  for (const auto& answer : answers) EXPECT_EQ(answer, preparedText());
  const auto stored = fixture.stored();
  ASSERT_EQ(stored.size(), 2u);
  // Four sealings but one route: a caller that recorded its own event instead of the stored one
  // could add further routes.
  EXPECT_EQ(fixture.routes->snapshot().returnRouteCount, 1);
  EXPECT_EQ(fixture.routes->resolve(std::string_view(stored[0].eventID)), claudeCall.withoutProviderMessageID());
}

}  // namespace
}  // namespace ZozoridOziza
