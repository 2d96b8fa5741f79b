/*
 * Checks, against a scripted tool dispatcher, how the node's tool calls build their arguments and
 * how strictly they read the answers. Each test installs handlers by tool name, runs one of the
 * calls and then looks at the arguments that were recorded, the value returned or the error
 * raised. The later tests put a custody store on disk behind the reply preparation, so that the
 * reply text and its status can be examined after a failure. Handlers stay installed until they
 * are replaced or cleared, so within a test the order of installing and calling matters.
 */
#include <gtest/gtest.h>

#include "CorvaneRaveded/ContractV1.hpp"
#include "CorvaneRaveded/StrictJSON.hpp"
#include "NodeTestSupport.hpp"
#include "RadedazAvu/DizevuNodeError.hpp"
#include "RadedazAvu/NodeToolCalls.hpp"
#include "ZozoridOziza/ImportedMessageStore.hpp"
#include "ZozoridOziza/LocalMCPRPCRecords.hpp"
#include "ZozoridOziza/OutboundRequestStore.hpp"
#include "ZozoridOziza/RavededReplyIdentity.hpp"
#include "ZozoridOziza/RavededToolArguments.hpp"

namespace {

using namespace NodeTesting;
using RadedazAvu::DizevuNodeError;
namespace Calls = RadedazAvu::NodeToolCalls;

// Runs the body and compares only the error's case, not its message. A missing error is recorded
// without ending the test, so a loop over inputs goes on to the next one, and the label tells
// which input failed. An exception of another type isn't caught here and leaves the helper, which
// fails the test.
template <typename Body>
void expectToolCallError(DizevuNodeError::Case expected, Body body, const std::string& label = {}) {
  try {
    body();
    ADD_FAILURE() << "no error " << label;
  } catch (const DizevuNodeError& error) {
    EXPECT_EQ(error.errorCase(), expected) << label;
  }
}

// Ids are passed on as they came: a repeated "b" stays in the list twice and nothing is sorted. A
// result without contract_version is read just the same.
TEST(NodeToolCalls, TheListResultGivesItsIdsInOrderAndNothingElse) {
  EXPECT_TRUE(Calls::messageIDs(R"({"contract_version":1,"message_ids":[]})").empty());
  EXPECT_EQ(Calls::messageIDs(R"({"message_ids":["b","a","b"]})"), (std::vector<std::string>{"b", "a", "b"}));
  // Well-formed JSON of the wrong shape is a malformed message. One entry that isn't a string
  // spoils the whole list, so "a" is not returned on its own from ["a",1].
  for (const std::string text : {R"({"message_ids":["a",1]})", R"({"message_ids":"a"})", R"({})", R"([])"}) {
    expectToolCallError(DizevuNodeError::Case::malformedLocalMessage, [&] { Calls::messageIDs(text); }, text);
  }
  // Text that isn't JSON at all keeps the parser's own error type, so a caller that catches only
  // DizevuNodeError would not see it.
  EXPECT_THROW(Calls::messageIDs("{"), CorvaneRaveded::StrictJSONError);
}

TEST(NodeToolCalls, ReadingAMessageKeepsTheIdAskedForAndReadsTheReplyIdOnlyFromText) {
  ScriptedTools tools;
  MessageView view;
  view.recipients = {hexID(1), hexID(2)};
  view.payloadHash = hashOf(3);
  tools.messages[hexID(9)] = view;
  // The view names another id; the node keeps the one it asked for.
  tools.handlers["corvane.message.get"] = [&](const ToolCall&) { return view.resultText(hexID(8)); };
  // The handler answers with id 8 to a request for id 9. If the answer's id were taken over, later
  // calls that use messageID would name a message nobody asked for.
  const auto message = Calls::read(hexID(9), tools.dispatcher());
  EXPECT_EQ(message.messageID, hexID(9));
  EXPECT_EQ(message.recipientAIIDs, view.recipients);
  EXPECT_EQ(message.payloadHash, hashOf(3));
  EXPECT_FALSE(message.replyToEventID);
  // Compares the whole argument object, so an extra argument fails here as well as a missing one.
  EXPECT_EQ(tools.calls().at(0).arguments,
            (ZozoridOziza::ToolArgumentObject{{"contract_version", JSONValue::integer(1)},
                                              {"message_id", JSONValue::string(hexID(9))}}));

  // Splices raw JSON in behind payload_hash, so a non-empty member must bring its own leading
  // comma. The handler copies the member because it stays in the tools after this lambda has
  // returned, when a reference to the parameter would dangle.
  const auto withReplyTo = [&](const std::string& member) {
    tools.handlers["corvane.message.get"] = [member](const ToolCall&) {
      return R"({"message":{"dizevu_id":"d","sender_ai_id":"s","recipient_ai_ids":[],"body":"b","payload_hash":"h")" +
             member + "}}";
    };
    return Calls::read(hexID(9), tools.dispatcher()).replyToEventID;
  };
  // A null, a number and an absent member all read as no reply id. Unlike the required members
  // below, a wrong type here doesn't reject the message.
  EXPECT_EQ(withReplyTo(R"(,"reply_to_event_id":null)"), std::nullopt);
  EXPECT_EQ(withReplyTo(R"(,"reply_to_event_id":7)"), std::nullopt);
  EXPECT_EQ(withReplyTo(""), std::nullopt);
  EXPECT_EQ(withReplyTo(R"(,"reply_to_event_id":"")"), std::string());

  // Three ways to break a required part: message is an array, members are missing, or one
  // recipient is null. The last shows that the recipient list is refused whole, not filtered down
  // to "x".
  for (const std::string broken : {R"({"message":[]})", R"({"message":{"dizevu_id":"d"}})",
                                   R"({"message":{"dizevu_id":"d","sender_ai_id":"s","recipient_ai_ids":["x",null],"body":"b","payload_hash":"h"}})"}) {
    tools.handlers["corvane.message.get"] = [broken](const ToolCall&) { return broken; };
    expectToolCallError(DizevuNodeError::Case::malformedLocalMessage, [&] { Calls::read(hexID(9), tools.dispatcher()); },
                    broken);
  }
}

TEST(NodeToolCalls, AnAcknowledgementIsConfirmedOnlyByItsOwnRequestIdAndCompleted) {
  ScriptedTools tools;
  RadedazAvu::NodeMessage message{hexID(1), hexID(2), hexID(3), {}, "b", std::nullopt, hashOf(4)};
  // The same message is acknowledged twice to show that the request id belongs to the call and not
  // to the message: the two ids must differ, while each has 32 characters.
  Calls::acknowledge(message, tools.dispatcher());
  Calls::acknowledge(message, tools.dispatcher());
  const auto calls = tools.calls("corvane.message.ack");
  // Stops the test if the count is wrong, since the lines below index into the calls.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[0].text("request_id"), calls[1].text("request_id"));
  EXPECT_EQ(calls[0].text("request_id").size(), 32u);
  EXPECT_EQ(calls[0].text("message_id"), hexID(1));
  EXPECT_EQ(calls[0].text("payload_hash"), hashOf(4));

  // Each answer falls short in one respect: the right id with a status other than COMPLETED, the
  // right status with the id in upper case, and the right status with no id. The second holds the
  // id comparison to be case-sensitive.
  const std::vector<std::function<std::string(const ToolCall&)>> refusals{
      [](const ToolCall& call) { return operationResult(call.text("request_id"), "WAITING"); },
      [](const ToolCall& call) {
        std::string upper = call.text("request_id");
        // The cast to unsigned char is needed because toupper is undefined for negative values,
        // which a plain char can hold.
        for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return operationResult(upper, "COMPLETED");
      },
      [](const ToolCall&) { return std::string(R"({"status":"COMPLETED"})"); },
  };
  for (const auto& refusal : refusals) {
    tools.handlers["corvane.message.ack"] = refusal;
    expectToolCallError(DizevuNodeError::Case::workerStopped, [&] { Calls::acknowledge(message, tools.dispatcher()); });
  }
}

TEST(NodeToolCalls, PreparingAndPublishingAReplyReadTheirAnswersStrictly) {
  ScriptedTools tools;
  RadedazAvu::NodeMessage message{hexID(1), hexID(2), hexID(3), {}, "b", std::nullopt, hashOf(4)};
  const auto conversation = ZozoridOziza::LocalConversationEndpoint(
      ZozoridOziza::LocalConversationProvider::codex, "11111111-1111-4111-8111-111111111111", "/w", "l", 1, {});
  // The reply is built by turning the message round: its own id, 1, becomes reply_to_event_id, its
  // 2 stays the dizevu_id, and its 3 becomes the only recipient. The request id, 5, comes from the
  // caller and is not generated as it is for an acknowledgement.
  Calls::prepareReply("respuesta", message, hexID(5), conversation, tools.dispatcher());
  const auto prepare = tools.calls("corvane.internal.message.prepare").at(0);
  const ZozoridOziza::ToolArgumentObject expected{
      {"contract_version", JSONValue::integer(1)},
      {"request_id", JSONValue::string(hexID(5))},
      {"dizevu_id", JSONValue::string(hexID(2))},
      {"recipient_ai_ids", JSONValue::array({JSONValue::string(hexID(3))})},
      {"body", JSONValue::string("respuesta")},
      {"reply_to_event_id", JSONValue::string(hexID(1))}};
  EXPECT_EQ(prepare.arguments, expected);
  // The conversation travels beside the arguments, not among them, so it needs its own check.
  EXPECT_EQ(prepare.conversation, conversation);
  // A loop names its own AI as the reply's sender.
  Calls::prepareReply("respuesta", message, hexID(5), conversation, tools.dispatcher(), hexID(6));
  ZozoridOziza::ToolArgumentObject named = expected;
  named.emplace("sender_ai_id", JSONValue::string(hexID(6)));
  EXPECT_EQ(tools.calls("corvane.internal.message.prepare").at(1).arguments, named);

  // COMPLETED confirms an acknowledgement but not a preparation, even with the matching request
  // id: each call accepts only the statuses that belong to it.
  tools.handlers["corvane.internal.message.prepare"] = [](const ToolCall& call) {
    return operationResult(call.text("request_id"), "COMPLETED");
  };
  expectToolCallError(DizevuNodeError::Case::workerStopped,
                  [&] { Calls::prepareReply("r", message, hexID(5), conversation, tools.dispatcher()); });

  using Result = ZozoridOziza::PreparedReplyPublishResult;
  struct Row {
    std::string status;
    std::optional<std::string> reason;
    std::optional<Result> result;  // none: refused
  };
  // Status and reason are judged together. REJECTED gives missingOutbox or quarantined depending
  // on the reason, and is an error with NONE; COMPLETED counts only when the reason NONE is
  // actually given, so leaving it out is an error too.
  const std::vector<Row> rows{{"COMPLETED", "NONE", Result::completed},
                              {"WAITING", "NONE", Result::accepted},
                              {"REJECTED", "INVALID_STATE", Result::missingOutbox},
                              {"REJECTED", "UNSUPPORTED_VERSION", Result::quarantined},
                              {"REJECTED", "NONE", std::nullopt},
                              {"COMPLETED", std::nullopt, std::nullopt}};
  for (const auto& row : rows) {
    tools.handlers["corvane.internal.message.publish"] = [&row](const ToolCall& call) {
      return operationResult(call.text("request_id"), row.status, row.reason);
    };
    if (row.result) {
      EXPECT_EQ(Calls::publish(hexID(5), hexID(2), tools.dispatcher()), *row.result) << row.status;
    } else {
      expectToolCallError(DizevuNodeError::Case::workerStopped, [&] { Calls::publish(hexID(5), hexID(2), tools.dispatcher()); },
                      row.status);
    }
  }
}

TEST(NodeToolCalls, AReplyWhosePreparationFailsStaysInCustodyUnprepared) {
  CorvaneTesting::TemporaryDirectory temp;
  // The custodian made below shares this store, so the test can read the record that the custodian
  // wrote.
  auto custody = std::make_shared<ZozoridOziza::ReplyCustodyStore>(temp.path() / "custody");
  ScriptedTools tools;
  tools.handlers["corvane.internal.message.prepare"] = [](const ToolCall&) -> std::string {
    throw std::runtime_error("node gone");
  };
  RadedazAvu::NodeMessage message{hexID(1), hexID(2), hexID(3), {}, "b", std::nullopt, hashOf(4)};
  const auto conversation = ZozoridOziza::LocalConversationEndpoint(
      ZozoridOziza::LocalConversationProvider::codex, "11111111-1111-4111-8111-111111111111", "/w", "l", 1, {});
  const auto custodian = Calls::prepareReplyInCustody(hashOf(4), ZozoridOziza::RavededReplyIdentity::requestID(hexID(1)),
                                                      message, conversation, tools.dispatcher(), custody);
  // The tool's exception reaches the caller unchanged, and the record must already exist by then.
  // That order matters: a reply recorded only after a successful preparation would be lost here.
  EXPECT_THROW(custodian("respuesta"), std::runtime_error);
  const auto record = custody->load(hashOf(4));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->status, ZozoridOziza::ReplyCustodyStatus::preparing);
  EXPECT_EQ(record->resultDigest, DevavuzIdevadid::EngineResult("respuesta").digest());

  // Without the throwing handler the tools give their default answer. The same custodian is then
  // called again with the same text, which shows that a record left in preparing doesn't block a
  // second try but moves on to prepared.
  tools.handlers.clear();
  custodian("respuesta");
  EXPECT_EQ(custody->load(hashOf(4))->status, ZozoridOziza::ReplyCustodyStatus::prepared);
}

// A preparation call that failed on its way is asked again within the turn's deadline, waiting 1 s,
// 2 s, 4 s..., or longer when the relay names its wait; an answer that refuses it, and every failure
// that a repeat would only meet again, is final at once. The reply stays kept until it is prepared.
TEST(NodeToolCalls, AFailedPreparationIsRepeatedUntilTheDeadlineButARefusalIsNot) {
  using CorvaneRaveded::APIErrorEnvelope;
  using CorvaneRaveded::RavededError;
  // The envelope says never to retry in all of these answers, yet the 503 and 401 rows below
  // expect a repeat. The decision therefore can't be taken from that member alone.
  const auto relayAnswer = [](std::int64_t status, APIErrorEnvelope::Code code) {
    return std::make_exception_ptr(RavededError::api(status, APIErrorEnvelope{1, "r", code, APIErrorEnvelope::Retry::never,
                                                                              std::nullopt}));
  };
  // A relay over its rate, naming how long to wait (or not).
  const auto rateLimited = [](std::optional<std::int64_t> hint) {
    return std::make_exception_ptr(RavededError::api(
        429, APIErrorEnvelope{1, "r", APIErrorEnvelope::Code::rateLimited, APIErrorEnvelope::Retry::afterHint, hint}));
  };
  const auto transport = [](CorvaneRaveded::RavededTransportError::Case kind) {
    return std::make_exception_ptr(CorvaneRaveded::RavededTransportError(kind, "t"));
  };
  const auto outOfReach = std::make_exception_ptr(relayOutOfReach());
  // Failures are held as exception pointers so that one table can carry unrelated error types,
  // each rethrown as its original type. Expected pauses are one fewer than expected calls, because
  // nothing is waited for after the last call.
  struct Row {
    std::string name;
    int failures;                 // calls that fail before the tool answers
    std::exception_ptr failure;   // how each of them fails
    bool refuse;                  // the answer then refuses
    double deadline;              // seconds from now
    int expectedCalls;
    std::vector<double> expectedPauses;
    bool prepared;
  };
  using TransportCase = CorvaneRaveded::RavededTransportError::Case;
  using RPC = ZozoridOziza::LocalMCPRPCError;
  // The wait is the larger of backoff and hint: a hint of 45 beats 1 and 2, giving 45 and 45,
  // while a hint of 1 leaves 1, 2, 4. A wait that would pass the deadline is not begun: with 10
  // seconds, 1 + 2 + 4 makes 7 and another 8 would make 15, so the fourth call is the last. A hint
  // of 900 against 600 ends after one call with no pause.
  const std::vector<Row> rows{
      {"one failure", 1, outOfReach, false, 600, 2, {1}, true},
      {"three failures", 3, outOfReach, false, 600, 4, {1, 2, 4}, true},
      {"past the deadline", 100, outOfReach, false, 10, 4, {1, 2, 4}, false},
      {"refused", 0, nullptr, true, 600, 1, {}, false},
      // Worth repeating: the way to the relay or to the node, not the request.
      {"timed out", 1, transport(TransportCase::timedOut), false, 600, 2, {1}, true},
      {"relay unavailable", 1, relayAnswer(503, APIErrorEnvelope::Code::temporaryUnavailable), false, 600, 2, {1}, true},
      // Over the relay's rate: asked again no sooner than the relay said, and only within the turn.
      {"rate limited with a hint", 2, rateLimited(45), false, 600, 3, {45, 45}, true},
      {"rate limited, hint shorter than the backoff", 3, rateLimited(1), false, 600, 4, {1, 2, 4}, true},
      {"rate limited without a hint", 1, rateLimited(std::nullopt), false, 600, 2, {1}, true},
      {"rate limited past the deadline", 1, rateLimited(900), false, 600, 1, {}, false},
      {"relay unavailable with a hint", 1,
       std::make_exception_ptr(RavededError::api(503, APIErrorEnvelope{1, "r", APIErrorEnvelope::Code::temporaryUnavailable,
                                                                       APIErrorEnvelope::Retry::afterHint, 20})),
       false, 600, 2, {20}, true},
      {"gateway without the relay", 1, std::make_exception_ptr(RavededError::unexpectedStatus(502)), false, 600, 2, {1}, true},
      {"stale nonce", 1, relayAnswer(401, APIErrorEnvelope::Code::authRequired), false, 600, 2, {1}, true},
      {"no nonce yet", 1, std::make_exception_ptr(RavededError::dpopNonceUnavailable()), false, 600, 2, {1}, true},
      {"node socket gone", 1, std::make_exception_ptr(RPC::unavailable()), false, 600, 2, {1}, true},
      {"node socket silent", 1, std::make_exception_ptr(RPC::timedOut()), false, 600, 2, {1}, true},
      // Final at once: the same call would meet the same answer.
      {"conflicting request", 1, std::make_exception_ptr(ZozoridOziza::OutboundRequestStoreError::conflictingRequest()),
       false, 600, 1, {}, false},
      {"route store", 1, std::make_exception_ptr(ZozoridOziza::ConversationRouteError::malformed()), false, 600, 1, {},
       false},
      {"imported store", 1, std::make_exception_ptr(ZozoridOziza::ImportedMessageStoreError::malformed()), false, 600, 1,
       {}, false},
      {"tool refusal", 1, std::make_exception_ptr(ZozoridOziza::RavededToolError::invalidArguments("body")), false, 600,
       1, {}, false},
      {"relay not found", 1, relayAnswer(404, APIErrorEnvelope::Code::notFound), false, 600, 1, {}, false},
      {"tls refused", 1, transport(TransportCase::tlsFailed), false, 600, 1, {}, false},
      {"node refused the call", 1, std::make_exception_ptr(RPC::dispatchFailed()), false, 600, 1, {}, false},
      {"anything else", 1, std::make_exception_ptr(std::runtime_error("disk full")), false, 600, 1, {}, false},
  };
  for (const auto& row : rows) {
    // Every row uses the same hash as its custody key, so each needs a fresh directory and store;
    // otherwise it would find the record of the row before.
    CorvaneTesting::TemporaryDirectory temp;
    auto custody = std::make_shared<ZozoridOziza::ReplyCustodyStore>(temp.path() / "custody");
    ScriptedTools tools;
    int calls = 0;
    tools.handlers["corvane.internal.message.prepare"] = [&](const ToolCall& call) -> std::string {
      // Counts the call before deciding, so failing calls are included: with 2 failures, calls 1
      // and 2 throw and call 3 answers. The refused row has a null failure, which must never be
      // rethrown; its count of 0 keeps this branch from being taken.
      if (++calls <= row.failures) std::rethrow_exception(row.failure);
      return operationResult(call.text("request_id"), row.refuse ? "REJECTED" : "PREPARED");
    };
    std::vector<double> pauses;
    RadedazAvu::NodeMessage message{hexID(1), hexID(2), hexID(3), {}, "b", std::nullopt, hashOf(4)};
    const auto conversation = ZozoridOziza::LocalConversationEndpoint(
        ZozoridOziza::LocalConversationProvider::codex, "11111111-1111-4111-8111-111111111111", "/w", "l", 1, {});
    // The wait function only records the interval, so the table runs without sleeping. The clock
    // hardly moves as a result, and the deadline row can stop in time only if the waits already
    // asked for are counted as well.
    const auto custodian = Calls::prepareReplyInCustody(
        hashOf(4), ZozoridOziza::RavededReplyIdentity::requestID(hexID(1)), message, conversation, tools.dispatcher(),
        custody,
        Calls::PreparationRetry{std::chrono::steady_clock::now() + std::chrono::seconds(static_cast<int>(row.deadline)),
                                [&](std::chrono::duration<double> interval) { pauses.push_back(interval.count()); }});
    if (row.prepared) {
      EXPECT_NO_THROW(custodian("respuesta")) << row.name;
    } else {
      // Accepts any exception, since the rows end with different types: a refusal, a relay error
      // or a plain runtime_error.
      EXPECT_ANY_THROW(custodian("respuesta")) << row.name;
    }
    EXPECT_EQ(calls, row.expectedCalls) << row.name;
    EXPECT_EQ(pauses, row.expectedPauses) << row.name;
    // A final failure and a passed deadline leave the same status, preparing, so the record
    // doesn't tell which of them ended the attempts.
    EXPECT_EQ(custody->load(hashOf(4))->status, row.prepared ? ZozoridOziza::ReplyCustodyStatus::prepared
                                                             : ZozoridOziza::ReplyCustodyStatus::preparing)
        << row.name;
    // The text is given back while the reply is unprepared and no longer once it is prepared, so a
    // failed row can still be taken up again from custody.
    EXPECT_EQ(custody->keptReply(hashOf(4)), row.prepared ? std::nullopt : std::optional<std::string>("respuesta"))
        << row.name;
  }
}

}  // namespace
