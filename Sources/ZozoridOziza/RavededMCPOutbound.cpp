#include <chrono>
#include <map>
#include <set>

#include "CorvaneRaveded/AuthControls.hpp"
#include "CorvaneRaveded/CallStop.hpp"
#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/PackageOpening.hpp"
#include "CorvaneRaveded/StrictJSON.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"
#include "ZozoridOziza/ADR0006EnvelopeSealer.hpp"
#include "ZozoridOziza/ConversationRouteStoring.hpp"
#include "ZozoridOziza/RavededMCP.hpp"
#include "ZozoridOziza/RavededMCPSupport.hpp"

// Preparing and sealing outbound messages, publishing them, and reading their deliveries.

namespace ZozoridOziza {

namespace {

using RavededMCPSupport::freshMaterial;
using RavededMCPSupport::maximumBodyScalars;
using RavededMCPSupport::textArray;
using CorvaneRaveded::DeliveryResult;
using CorvaneRaveded::JSONValue;
using CorvaneRaveded::OperationResult;
using Status = OperationResult::Status;
using Reason = OperationResult::Reason;

std::string rejected(Reason reason, const std::string& requestID) {
  OperationResult result;
  result.requestID = requestID;
  result.status = Status::rejected;
  result.reason = reason;
  return ToolOperation::render(result, requestID);
}

RavededMCPServer::Preparation renderedRefusal(Reason reason, const std::string& requestID) {
  return {RavededMCPServer::Preparation::Rendered{rejected(reason, requestID)}};
}

// The request fingerprint: what was asked and from which conversation, written compact with sorted
// keys, hashed. A repeated request id must ask for exactly this again.
std::string fingerprint(const std::string& dizevuID, const std::vector<std::string>& recipientAIIDs,
                        const std::string& body, const std::vector<std::string>& fileTransferIDs,
                        const std::optional<std::string>& replyToEventID,
                        const std::optional<LocalConversationEndpoint>& conversation) {
  JSONValue::Object object{
      {"dizevu_id", JSONValue::string(dizevuID)},
      {"recipient_ai_ids", textArray(recipientAIIDs)},
      {"body", JSONValue::string(body)},
      {"file_transfer_ids", textArray(fileTransferIDs)},
  };
  if (replyToEventID) object.emplace("reply_to_event_id", JSONValue::string(*replyToEventID));
  if (conversation) {
    object.emplace("local_conversation",
                   JSONValue::object({
                       {"provider", JSONValue::string(std::string(rawValue(conversation->provider())))},
                       {"conversation_id", JSONValue::string(conversation->conversationID())},
                       {"workspace", JSONValue::string(conversation->workspace())},
                   }));
  }
  const std::string written = CorvaneRaveded::StrictJSON::write(JSONValue::object(std::move(object)));
  return CorvaneRaveded::Hex::encode(CorvaneRaveded::WireCrypto::sha256(CorvaneRaveded::bytesOf(written)));
}

// When one recipient AI has several deliveries, the most advanced state is reported.
int rank(DeliveryResult::State state) {
  switch (state) {
    case DeliveryResult::State::completed: return 4;
    case DeliveryResult::State::needsApproval: return 3;
    case DeliveryResult::State::delivered: return 2;
    case DeliveryResult::State::waiting: return 1;
    case DeliveryResult::State::notDelivered: return 0;
  }
  return 0;
}

}  // namespace

std::shared_ptr<ConversationRouteStoring> RavededMCPServer::routeStoreFor(
    const std::optional<LocalConversationEndpoint>& conversation) const {
  if (conversation && fields_.conversationRouteResolver) {
    if (auto store = fields_.conversationRouteResolver(conversation->provider())) return store;
  }
  return fields_.conversationRoutes;
}

RavededMCPServer::Preparation RavededMCPServer::prepareMessage(
    const ToolArgumentObject& arguments, const std::optional<LocalConversationEndpoint>& conversation,
    const std::optional<std::string>& namedSender) const {
  const ToolArguments checked(arguments, {"contract_version", "request_id", "dizevu_id", "recipient_ai_ids", "body"},
                              {"file_transfer_ids", "reply_to_event_id"});
  const std::string dizevuID = checked.requiredHex("dizevu_id", 32);
  const std::string requestID = checked.requiredHex("request_id", 32);
  const std::string body = checked.boundedString("body", maximumBodyScalars);
  const std::vector<std::string> recipientAIIDs = checked.hexArray("recipient_ai_ids", 32, 1, 64);
  const std::vector<std::string> fileTransferIDs = checked.optionalHexArray("file_transfer_ids", 32, 32);
  const std::optional<std::string> replyToEventID = checked.optionalHex("reply_to_event_id", 32);
  // The body limit counts scalars, the padding counts bytes of the escaped message: a body that
  // can never be sealed is refused here, before any relay read or store write.
  if (!semanticMessageMayFit(dizevuID, recipientAIIDs, body, fileTransferIDs, replyToEventID)) {
    throw RavededToolError::invalidArguments(std::string(oversizedMessageReason));
  }

  if (!fields_.sealer) return renderedRefusal(Reason::invalidState, requestID);
  const std::shared_ptr<ConversationRouteStoring> routes = routeStoreFor(conversation);

  // A reply is sent from the conversation that holds the answered event's route, and only from it.
  std::optional<LocalConversationEndpoint> effective = conversation;
  if (replyToEventID) {
    if (!conversation) return renderedRefusal(Reason::notAuthorised, requestID);
    if (routes) {
      if (auto route = routes->resolve(std::string_view(*replyToEventID))) {
        if (!conversation->hasSameCoordinate(*route)) return renderedRefusal(Reason::notAuthorised, requestID);
        effective = std::move(route);
      }
    }
  }

  const std::string requestFingerprint =
      fingerprint(dizevuID, recipientAIIDs, body, fileTransferIDs, replyToEventID, effective);

  std::optional<std::string> senderAIID;
  if (effective && fields_.statusProvider) {
    const auto wanted = provider(effective);
    std::vector<std::string> candidates;
    for (const auto& row : fields_.statusProvider->statuses()) {
      if (row.dizevuID == dizevuID && row.provider == wanted && (!namedSender || row.aiID == *namedSender)) {
        candidates.push_back(row.aiID);
      }
    }
    if (candidates.size() != 1) return renderedRefusal(Reason::notAuthorised, requestID);
    senderAIID = candidates.front();
  }

  std::vector<SealedRavededEnvelope> envelopes;
  std::optional<std::string> sealedEventID;
  if (auto stored = fields_.outboundRequests->load(requestID, requestFingerprint)) {
    envelopes = std::move(*stored);
  } else {
    std::vector<SealedRavededEnvelope> sealed =
        fields_.sealer->seal(body, dizevuID, recipientAIIDs, senderAIID, fileTransferIDs, replyToEventID);
    if (sealed.empty()) return renderedRefusal(Reason::notAuthorised, requestID);
    envelopes = fields_.outboundRequests->saveIfAbsent(requestID, requestFingerprint, sealed);
    // Every sealing draws a new event: the same one back means that this call's envelopes were kept,
    // not those of a call that saved first.
    if (!envelopes.empty() && envelopes.front().eventID == sealed.front().eventID) {
      sealedEventID = sealed.front().eventID;
    }
  }
  if (envelopes.empty()) return renderedRefusal(Reason::notAuthorised, requestID);

  // Recorded on every preparation, so that a repeat mends a route whose first recording failed.
  if (effective && routes) {
    for (const auto& envelope : envelopes) {
      if (envelope.eventID != envelopes.front().eventID) throw ConversationRouteError::malformed();
    }
    routes->recordOutbound(envelopes.front().eventID, *effective);
  }
  return {Preparation::Prepared{requestID, dizevuID, std::move(sealedEventID)}};
}

std::string RavededMCPServer::publishPreparedMessage(const ToolArgumentObject& arguments) const {
  const ToolArguments checked(arguments, {"contract_version", "request_id", "dizevu_id"}, {});
  const std::string requestID = checked.requiredHex("request_id", 32);
  const std::string dizevuID = checked.requiredHex("dizevu_id", 32);
  return publishPreparedMessage(requestID, dizevuID);
}

std::string RavededMCPServer::publishPreparedMessage(const std::string& requestID, const std::string& dizevuID) const {
  std::optional<std::vector<SealedRavededEnvelope>> stored;
  try {
    stored = fields_.outboundRequests->load(requestID);
  } catch (const OutboundRequestStoreError& error) {
    if (error.kind() == OutboundRequestStoreError::Case::expiredRequest) return rejected(Reason::invalidState, requestID);
    throw;
  }
  if (!stored || stored->empty()) return rejected(Reason::invalidState, requestID);
  const std::vector<SealedRavededEnvelope>& envelopes = *stored;

  for (const auto& envelope : envelopes) {
    if (!envelope.recipientAIID) {
      fields_.outboundRequests->quarantineLegacyUnbound(requestID);
      return rejected(Reason::unsupportedVersion, requestID);
    }
  }
  // A stored request does not name its dizevu; its packages do. Posting them under another dizevu
  // would put packages that every receiver refuses into that dizevu, while the sender sees WAITING.
  for (const auto& envelope : envelopes) {
    const auto header = CorvaneRaveded::WireCrypto::packageHeaderReference(envelope.payload);
    if (CorvaneRaveded::Hex::encode(header.dizevuID) != dizevuID) return rejected(Reason::invalidState, requestID);
  }

  // The request counts as published from right before its first envelope leaves (with the relay's
  // turn held, after the last look at the caller's stop): a call stopped before that may let go of
  // it, and a request let go meanwhile is not sent at all. The call is then stopped as one that sent
  // nothing; a caller still waiting is answered by the next attempt, which prepares it afresh.
  const std::string eventID = envelopes.front().eventID;
  const CorvaneRaveded::CallStop::BeforeCommit marking([this, &requestID, &eventID] {
    if (!fields_.outboundRequests->markPublishing(requestID, eventID)) throw CorvaneRaveded::CallStopped();
  });
  std::vector<OperationResult> answers;
  answers.reserve(envelopes.size());
  for (const auto& envelope : envelopes) {
    OperationResult answer = fields_.client->publishEnvelope(dizevuID, envelope.toDevice, envelope.payload,
                                                             envelope.idempotencyKey, freshMaterial());
    if (answer.status != Status::waiting || !answer.resourceID) {
      throw CorvaneRaveded::RavededError::malformedResponse("message publish delivery state");
    }
    if (!envelope.recipientAIID) throw RavededToolError::invalidArguments("delivery recipient binding");
    fields_.deliveryTracking->record(envelope.eventID, *envelope.recipientAIID, *answer.resourceID);
    answers.push_back(std::move(answer));
  }
  return ToolOperation::aggregate(answers, requestID, envelopes.front().eventID);
}

std::string RavededMCPServer::getDelivery(const ToolArgumentObject& arguments) const {
  const ToolArguments checked(arguments, {"contract_version", "event_id"}, {});
  const std::string eventID = checked.requiredHex("event_id", 32);
  const std::vector<OutboundDeliveryReference> references = fields_.deliveryTracking->references(eventID);
  if (references.empty()) throw RavededToolError::invalidArguments("unknown event_id");

  // Every reference names its recipient, so an answer that could not be given is known before the
  // relay is asked about any delivery.
  std::set<std::string_view> recipients;
  for (const auto& reference : references) recipients.insert(reference.recipientAIID);
  if (recipients.size() > 64) throw RavededToolError::invalidArguments("delivery recipients");

  // Keyed by recipient AI id, so the answer comes out in ascending byte order of the ids.
  std::map<std::string, DeliveryResult::State> states;
  for (const auto& reference : references) {
    const DeliveryResult delivery = fields_.client->getDelivery(reference.deliveryID, freshMaterial());
    auto [found, inserted] = states.try_emplace(reference.recipientAIID, delivery.state);
    if (!inserted && rank(delivery.state) > rank(found->second)) found->second = delivery.state;
  }

  JSONValue::Array deliveries;
  deliveries.reserve(states.size());
  for (const auto& [recipientID, state] : states) {
    deliveries.push_back(JSONValue::object({{"recipient_id", JSONValue::string(recipientID)},
                                            {"state", JSONValue::string(std::string(rawValue(state)))}}));
  }
  try {
    return CorvaneRaveded::StrictJSON::write(JSONValue::object(
        {{"contract_version", JSONValue::integer(1)}, {"deliveries", JSONValue::array(std::move(deliveries))}}));
  } catch (const CorvaneRaveded::StrictJSONError& error) {
    if (error.errorCase() == CorvaneRaveded::StrictJSONError::Case::malformed && error.text() == "invalid UTF-8") {
      throw RavededToolError::invalidArguments("delivery encoding");
    }
    throw;
  }
}

}  // namespace ZozoridOziza
