#include "RadedazAvu/NodeToolCalls.hpp"

#include <algorithm>

#include "CorvaneRaveded/ContractV1.hpp"
#include "CorvaneRaveded/DPoPNonceChain.hpp"
#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/RavededHTTPTransport.hpp"
#include "CorvaneRaveded/StrictJSON.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"
#include "DevavuzIdevadid/Cancellation.hpp"
#include "RadedazAvu/DizevuNodeError.hpp"
#include "ZozoridOziza/LocalMCPRPCRecords.hpp"
#include "ZozoridOziza/OutboundRequestStore.hpp"
#include "ZozoridOziza/RavededToolArguments.hpp"

namespace RadedazAvu::NodeToolCalls {

using CorvaneRaveded::JSONValue;
using ZozoridOziza::ToolArgumentObject;

namespace {

// The result's top level; anything but an object is `otherwise`.
JSONValue::Object resultObject(std::string_view text, const DizevuNodeError& otherwise) {
  JSONValue document = CorvaneRaveded::StrictJSON::parse(text);
  auto* object = document.objectValue();
  if (object == nullptr) throw otherwise;
  return std::move(*object);
}

// The member as text, or nothing when it is absent or of another type.
const std::string* text(const JSONValue::Object& object, std::string_view key) {
  const auto member = object.find(key);
  return member == object.end() ? nullptr : member->second.stringValue();
}

const std::string& requiredText(const JSONValue::Object& object, std::string_view key) {
  const std::string* value = text(object, key);
  if (value == nullptr) throw DizevuNodeError::malformedLocalMessage();
  return *value;
}

std::vector<std::string> requiredTexts(const JSONValue::Object& object, std::string_view key) {
  const auto member = object.find(key);
  if (member == object.end()) throw DizevuNodeError::malformedLocalMessage();
  const auto* array = member->second.arrayValue();
  if (array == nullptr) throw DizevuNodeError::malformedLocalMessage();
  std::vector<std::string> values;
  values.reserve(array->size());
  for (const JSONValue& element : *array) {
    const std::string* value = element.stringValue();
    if (value == nullptr) throw DizevuNodeError::malformedLocalMessage();
    values.push_back(*value);
  }
  return values;
}

// An operation result that echoes the request id; otherwise workerStopped.
JSONValue::Object echoedResult(std::string_view resultText, const std::string& requestID) {
  JSONValue::Object object = resultObject(resultText, DizevuNodeError::workerStopped());
  const std::string* echoed = text(object, "request_id");
  if (echoed == nullptr || *echoed != requestID) throw DizevuNodeError::workerStopped();
  return object;
}

}  // namespace

ToolArgumentObject listArguments(std::string_view dizevuID, std::optional<std::string_view> recipientAIID) {
  ToolArgumentObject arguments{{"contract_version", JSONValue::integer(1)},
                               {"dizevu_id", JSONValue::string(std::string(dizevuID))},
                               {"limit", JSONValue::integer(listLimit)}};
  if (recipientAIID) arguments.emplace("recipient_ai_id", JSONValue::string(std::string(*recipientAIID)));
  return arguments;
}

ToolArgumentObject reconcileArguments() { return {{"contract_version", JSONValue::integer(1)}}; }

std::vector<std::string> messageIDs(std::string_view resultText) {
  const JSONValue::Object object = resultObject(resultText, DizevuNodeError::malformedLocalMessage());
  return requiredTexts(object, "message_ids");
}

NodeMessage read(const std::string& messageID, const NodeDispatcher& dispatcher,
                 std::optional<std::string_view> recipientAIID) {
  ToolArgumentObject arguments{{"contract_version", JSONValue::integer(1)}, {"message_id", JSONValue::string(messageID)}};
  if (recipientAIID) arguments.emplace("recipient_ai_id", JSONValue::string(std::string(*recipientAIID)));
  const std::string result = dispatcher(std::string(getTool), arguments);
  const JSONValue::Object object = resultObject(result, DizevuNodeError::malformedLocalMessage());
  const auto member = object.find("message");
  if (member == object.end() || member->second.objectValue() == nullptr) {
    throw DizevuNodeError::malformedLocalMessage();
  }
  const JSONValue::Object& view = *member->second.objectValue();
  NodeMessage message;
  message.messageID = messageID;
  message.dizevuID = requiredText(view, "dizevu_id");
  message.senderAIID = requiredText(view, "sender_ai_id");
  message.recipientAIIDs = requiredTexts(view, "recipient_ai_ids");
  message.body = requiredText(view, "body");
  message.payloadHash = requiredText(view, "payload_hash");
  if (const std::string* replyTo = text(view, "reply_to_event_id")) message.replyToEventID = *replyTo;
  if (const std::string* replyRequest = text(view, "reply_request_id")) message.replyRequestID = *replyRequest;
  return message;
}

namespace {

// One call about the message's envelope at the relay under a fresh random request id; only an answer
// echoing it with "status" "COMPLETED" confirms it.
void settleEnvelope(std::string_view tool, const NodeMessage& message, const NodeDispatcher& dispatcher) {
  const std::string requestID = CorvaneRaveded::Hex::encode(CorvaneRaveded::WireCrypto::secureRandom(16));
  const std::string result = dispatcher(std::string(tool),
                                        {{"contract_version", JSONValue::integer(1)},
                                         {"request_id", JSONValue::string(requestID)},
                                         {"message_id", JSONValue::string(message.messageID)},
                                         {"payload_hash", JSONValue::string(message.payloadHash)}});
  const JSONValue::Object object = echoedResult(result, requestID);
  const std::string* status = text(object, "status");
  if (status == nullptr || *status != "COMPLETED") throw DizevuNodeError::workerStopped();
}

}  // namespace

void acknowledge(const NodeMessage& message, const NodeDispatcher& dispatcher) {
  settleEnvelope(acknowledgeTool, message, dispatcher);
}

void releaseAtRelay(const NodeMessage& message, const NodeDispatcher& dispatcher) {
  settleEnvelope(releaseTool, message, dispatcher);
}

void prepareReply(std::string_view body, const NodeMessage& message, const std::string& requestID,
                  const ZozoridOziza::LocalConversationEndpoint& conversation, const NodeDispatcher& dispatcher,
                  const std::optional<std::string>& senderAIID) {
  ToolArgumentObject arguments{{"contract_version", JSONValue::integer(1)},
                               {"request_id", JSONValue::string(requestID)},
                               {"dizevu_id", JSONValue::string(message.dizevuID)},
                               {"recipient_ai_ids", JSONValue::array({JSONValue::string(message.senderAIID)})},
                               {"body", JSONValue::string(std::string(body))},
                               {"reply_to_event_id", JSONValue::string(message.messageID)}};
  if (senderAIID) arguments.emplace("sender_ai_id", JSONValue::string(*senderAIID));
  const std::string result = dispatcher(std::string(prepareTool), arguments, conversation);
  const JSONValue::Object object = echoedResult(result, requestID);
  const std::string* status = text(object, "status");
  if (status == nullptr || *status != "PREPARED") throw DizevuNodeError::workerStopped();
}

ZozoridOziza::PreparedReplyPublishResult publish(const std::string& requestID, const std::string& dizevuID,
                                                 const NodeDispatcher& dispatcher) {
  const std::string result = dispatcher(std::string(publishTool), {{"contract_version", JSONValue::integer(1)},
                                                                   {"request_id", JSONValue::string(requestID)},
                                                                   {"dizevu_id", JSONValue::string(dizevuID)}});
  const JSONValue::Object object = echoedResult(result, requestID);
  std::optional<std::string> status;
  std::optional<std::string> reason;
  if (const std::string* value = text(object, "status")) status = *value;
  if (const std::string* value = text(object, "reason")) reason = *value;
  const auto mapped = ZozoridOziza::preparedReplyPublishResultFromWire(status, reason);
  if (!mapped) throw DizevuNodeError::workerStopped();
  return *mapped;
}

ZozoridOziza::ReplyReconciliationOutcome reconcilePreparedReply(const std::string& invocationKey,
                                                                const NodeDispatcher& dispatcher,
                                                                DevavuzIdevadid::InvocationLedger& ledger,
                                                                ZozoridOziza::ReplyCustodyStore& custody,
                                                                ZozoridOziza::ReplyPublicationReconciler::Prepare prepare) {
  const ZozoridOziza::ReplyPublicationReconciler reconciler{
      ledger, custody,
      [&dispatcher](const std::string& requestID, const std::string& dizevuID) {
        return publish(requestID, dizevuID, dispatcher);
      },
      std::move(prepare)};
  return reconciler.reconcile(invocationKey);
}

namespace {

// Whether a failed preparation call may be repeated, and how long the relay asked to be left alone
// first: only when it failed on its way and the same call may pass a moment later: the network
// below the relay, a relay that says it is out of service or over its rate for now (after the wait
// it names, when it names one), a proof over a nonce the relay no longer takes (the next call
// carries a fresh one), and the node's socket for a session watcher. Everything else is an answer
// about this very request (a refusal, a request id already used for another reply, the route or
// imported-message stores refusing it), which a repeat would only meet again while holding the loop
// until the turn's deadline.
struct PreparationRepeat {
  bool worth = false;
  std::chrono::duration<double> atLeast{0};
};

PreparationRepeat preparationRepeat(const std::exception_ptr& error) {
  using CorvaneRaveded::APIErrorEnvelope;
  using CorvaneRaveded::RavededError;
  using CorvaneRaveded::RavededTransportError;
  using ZozoridOziza::LocalMCPRPCError;
  try {
    std::rethrow_exception(error);
  } catch (const RavededTransportError& transport) {
    return {transport.errorCase() == RavededTransportError::Case::connectionFailed ||
            transport.errorCase() == RavededTransportError::Case::timedOut};
  } catch (const RavededError& relay) {
    switch (relay.kind()) {
      case RavededError::Case::api: {
        const auto& envelope = relay.envelope();
        if (!envelope) return {};
        if (envelope->code == APIErrorEnvelope::Code::temporaryUnavailable ||
            envelope->code == APIErrorEnvelope::Code::rateLimited) {
          const std::int64_t hint = envelope->retryAfterSeconds.value_or(0);
          return {true, std::chrono::duration<double>(hint > 0 ? static_cast<double>(hint) : 0)};
        }
        // The relay asks for a proof over its newer nonce, which the client keeps for the next call.
        return {relay.status() == 401 && envelope->code == APIErrorEnvelope::Code::authRequired};
      }
      case RavededError::Case::unexpectedStatus:  // a gateway in front of a relay that is away
        return {relay.status() == 502 || relay.status() == 503 || relay.status() == 504};
      case RavededError::Case::dpopNonceUnavailable: return {true};
      default: return {};
    }
  } catch (const CorvaneRaveded::DPoPNonceError& nonce) {
    return {nonce.kind() == CorvaneRaveded::DPoPNonceError::Case::unavailable};
  } catch (const LocalMCPRPCError& rpc) {
    return {rpc.kind() == LocalMCPRPCError::Case::unavailable || rpc.kind() == LocalMCPRPCError::Case::timedOut};
  } catch (...) {
    return {};
  }
}

}  // namespace

bool refusesTheReply(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const DizevuNodeError& refusal) {
    return refusal.errorCase() == DizevuNodeError::Case::workerStopped;
  } catch (const ZozoridOziza::RavededToolError&) {
    return true;
  } catch (const ZozoridOziza::OutboundRequestStoreError& store) {
    return store.kind() == ZozoridOziza::OutboundRequestStoreError::Case::conflictingRequest;
  } catch (...) {
    return false;
  }
}

DevavuzIdevadid::ResultCustodian prepareReplyInCustody(std::string invocationKey, std::string requestID,
                                                       NodeMessage message,
                                                       ZozoridOziza::LocalConversationEndpoint conversation,
                                                       NodeDispatcher dispatcher,
                                                       std::shared_ptr<ZozoridOziza::ReplyCustodyStore> custody,
                                                       std::optional<PreparationRetry> retry,
                                                       std::optional<std::string> senderAIID) {
  return [invocationKey = std::move(invocationKey), requestID = std::move(requestID), message = std::move(message),
          conversation = std::move(conversation), dispatcher = std::move(dispatcher), custody = std::move(custody),
          retry = std::move(retry), senderAIID = std::move(senderAIID)](std::string_view reply) {
    (void)custody->prepare(invocationKey, requestID, message.dizevuID,
                           DevavuzIdevadid::EngineResult(std::string(reply)));
    // The waits are counted as well as timed, so the deadline bounds them even where a wait is shorter.
    std::chrono::duration<double> waited{0};
    std::chrono::duration<double> delay{1};
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      try {
        prepareReply(reply, message, requestID, conversation, dispatcher, senderAIID);
        break;
      } catch (...) {
        const auto repeat = preparationRepeat(std::current_exception());
        if (!retry || !repeat.worth) throw;
        // A relay that named its wait is asked again no sooner, and only while the turn lasts.
        const auto wait = std::max(delay, repeat.atLeast);
        const auto now = std::max(std::chrono::steady_clock::now(),
                                  start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(waited));
        if (now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait) > retry->deadline) throw;
        retry->pause(wait);
        waited += wait;
        delay = std::min(delay * 2, std::chrono::duration<double>(30));
      }
    }
    custody->markPrepared(invocationKey);
  };
}

}  // namespace RadedazAvu::NodeToolCalls
