#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DevavuzIdevadid/HeadlessEngineSupport.hpp"
#include "DevavuzIdevadid/InvocationLedger.hpp"
#include "RadedazAvu/NodeDispatcher.hpp"
#include "RadedazAvu/NodeMessage.hpp"
#include "ZozoridOziza/LocalConversationEndpoint.hpp"
#include "ZozoridOziza/ReplyCustody.hpp"

namespace RadedazAvu {

// The node's client side of its own local tools. The node reaches the relay, the imported messages
// and the delivery outbox only through these calls, exactly as an assistant would. Every reader is
// strict: it accepts only the shape the node relies on, and treats anything else as a failure
// (DizevuNodeError::malformedLocalMessage for an unreadable list or message, workerStopped for an
// operation whose result does not confirm it). A result that is not JSON throws the parser's error
// (CorvaneRaveded::StrictJSONError); the dispatcher's errors pass through. Nothing retries.
namespace NodeToolCalls {

inline constexpr std::string_view listTool = "corvane.messages.list";
inline constexpr std::string_view getTool = "corvane.message.get";
inline constexpr std::string_view acknowledgeTool = "corvane.message.ack";
inline constexpr std::string_view releaseTool = "corvane.internal.message.release";
inline constexpr std::string_view prepareTool = "corvane.internal.message.prepare";
inline constexpr std::string_view publishTool = "corvane.internal.message.publish";
inline constexpr std::string_view reconcileTool = "corvane.internal.delivery.reconcile";
inline constexpr std::int64_t listLimit = 100;

// {"contract_version": 1, "dizevu_id": dizevuID, "limit": 100}, and "recipient_ai_id" when given: the
// messages whose envelope for that AI still waits.
ZozoridOziza::ToolArgumentObject listArguments(std::string_view dizevuID,
                                               std::optional<std::string_view> recipientAIID = std::nullopt);
// {"contract_version": 1}
ZozoridOziza::ToolArgumentObject reconcileArguments();

// The "message_ids" of a list result, in their order; an empty array is an empty list.
std::vector<std::string> messageIDs(std::string_view resultText);

// Reads one message; `messageID` of the answer is the id asked for. With `recipientAIID`, as that AI
// gets it: the payload hash of its own envelope and its reply's request id ("reply_request_id").
NodeMessage read(const std::string& messageID, const NodeDispatcher& dispatcher,
                 std::optional<std::string_view> recipientAIID = std::nullopt);

// Acknowledges the message under a fresh random request id (32 lower-case hex digits, new for every
// call); only an answer echoing that id with "status" "COMPLETED" confirms it. A failing random
// source throws before any call.
void acknowledge(const NodeMessage& message, const NodeDispatcher& dispatcher);

// Deletes the relay's copy of the message's envelope and leaves the message as it is here, stored,
// unacknowledged and listed; confirmed as an acknowledgement is.
void releaseAtRelay(const NodeMessage& message, const NodeDispatcher& dispatcher);

// Seals a reply to the message's sender, naming the message as the event it answers, for later
// publication under `requestID`; only "status" "PREPARED" with that id confirms it. With `senderAIID`
// (the loop's own AI) the reply leaves in that AI's name, also where another AI of the same assistant
// is in the dizevu.
void prepareReply(std::string_view body, const NodeMessage& message, const std::string& requestID,
                  const ZozoridOziza::LocalConversationEndpoint& conversation, const NodeDispatcher& dispatcher,
                  const std::optional<std::string>& senderAIID = std::nullopt);

// Posts the prepared envelopes of a request id and reads the relay's answer as the reconciler tells
// it apart; an answer that maps to nothing throws workerStopped.
ZozoridOziza::PreparedReplyPublishResult publish(const std::string& requestID, const std::string& dizevuID,
                                                 const NodeDispatcher& dispatcher);

// Settles the publication of an invocation's background reply (ReplyPublicationReconciler over the
// ledger, the custody store and `publish`); with `prepare`, a reply whose preparation never finished
// is prepared first from its kept text. Every error passes through.
ZozoridOziza::ReplyReconciliationOutcome reconcilePreparedReply(
    const std::string& invocationKey, const NodeDispatcher& dispatcher, DevavuzIdevadid::InvocationLedger& ledger,
    ZozoridOziza::ReplyCustodyStore& custody, ZozoridOziza::ReplyPublicationReconciler::Prepare prepare = {});

// How the custodian repeats a preparation call that failed on its way (the network, a relay out of
// service or over its rate for now, a stale proof nonce, the node's socket): until the turn's
// deadline, waiting 1 s, then twice as long each time up to 30 s, and never less than the wait the
// relay named. Every other failure ends the preparation at once.
// `pause` waits the given time and throws when the loop is stopped.
struct PreparationRetry {
  std::chrono::steady_clock::time_point deadline;
  std::function<void(std::chrono::duration<double> interval)> pause;
};

// Whether a failed preparation refused the reply itself, so that the same reply can never be
// prepared: its arguments refused (an oversized body among them), its request id already holding
// another reply, or an answer that does not confirm it.
bool refusesTheReply(const std::exception_ptr& error);

// The custodian a background engine hands its reply to: custody record (with the reply kept) first,
// then the sealed envelopes, then the record marked prepared. A preparation call that failed on its
// way is repeated as `retry` says; an answer that does not confirm it, and every other failing step,
// ends the custodian and is thrown, and so does the CancellationError of a wait cut short by the
// loop's stop, the reply kept. What was done stays done, for the reconciler to settle.
DevavuzIdevadid::ResultCustodian prepareReplyInCustody(std::string invocationKey, std::string requestID,
                                                       NodeMessage message,
                                                       ZozoridOziza::LocalConversationEndpoint conversation,
                                                       NodeDispatcher dispatcher,
                                                       std::shared_ptr<ZozoridOziza::ReplyCustodyStore> custody,
                                                       std::optional<PreparationRetry> retry = std::nullopt,
                                                       std::optional<std::string> senderAIID = std::nullopt);

}  // namespace NodeToolCalls

}  // namespace RadedazAvu
