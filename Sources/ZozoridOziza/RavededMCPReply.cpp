#include <algorithm>
#include <nlohmann/json.hpp>

#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"
#include "DevavuzIdevadid/ModelEngine.hpp"
#include "ZozoridOziza/ConversationRouteStoring.hpp"
#include "ZozoridOziza/RavededMCP.hpp"
#include "ZozoridOziza/RavededMCPSupport.hpp"
#include "ZozoridOziza/ReplyAnsweredNotice.hpp"

// The conversation-local send tools: answering the message a conversation is handling, and
// broadcasting to the other local AIs of the caller's dizevu.

namespace ZozoridOziza {

namespace {

using RavededMCPSupport::maximumBodyScalars;
using RavededMCPSupport::textArray;
using CorvaneRaveded::JSONValue;

constexpr std::string_view noReplyMarker = "[NO_REPLY_REQUIRED]";

[[noreturn]] void refuseReply() { throw RavededToolError::invalidArguments("current dizevu message"); }

// A reply, or a message that says it wants none, is never answered.
bool expectsReply(const ImportedRavededMessage& message) {
  return !message.message.replyToEventID && message.message.body.find(noReplyMarker) == std::string::npos;
}

// Whether the message went into the conversation under the given stable id: that of the envelope
// sealed for the AI that got it, the event's own or a copy for another AI of this device.
bool deliveredAs(ImportedMessageStoring& messages, const std::string& eventID, const ImportedRavededMessage& message,
                 std::string_view providerMessageID) {
  std::vector<std::string> payloadHashes{message.payloadHash};
  for (const ImportedRavededMessage& copy : messages.copies(eventID)) payloadHashes.push_back(copy.payloadHash);
  return std::any_of(payloadHashes.begin(), payloadHashes.end(), [&](const std::string& hash) {
    return DevavuzIdevadid::InvocationIdentity::stableMessageID(hash).lowercaseString() == providerMessageID;
  });
}

// The answer's own event, as an accepted result names it.
std::optional<std::string> acceptedResourceID(const std::string& result) {
  if (!RavededMCPServer::operationAccepted(result)) return std::nullopt;
  const nlohmann::json parsed = nlohmann::json::parse(result, nullptr, /*allow_exceptions=*/false);
  const auto resource = parsed.find("resource_id");
  if (resource == parsed.end() || !resource->is_string() ||
      !ToolArguments::exactLowerHex(resource->get_ref<const std::string&>(), 32)) {
    return std::nullopt;
  }
  return resource->get<std::string>();
}

// Ends the conversation's wait for the event's answer, keeping which event answered it where the
// result names one.
void settleAnswered(ConversationRouteStoring& routes, const std::string& eventID, const std::string& result) {
  if (const auto answer = acceptedResourceID(result)) {
    routes.answerInbound(eventID, *answer);
  } else if (RavededMCPServer::operationAccepted(result)) {
    routes.releaseInbound(eventID);
  }
}

}  // namespace

std::optional<std::pair<std::string, ImportedRavededMessage>> RavededMCPServer::matchingPendingInboundEvent(
    std::string_view providerMessageID, const LocalConversationEndpoint& conversation,
    ConversationRouteStoring& routes) const {
  std::optional<std::pair<std::string, ImportedRavededMessage>> match;
  for (const std::string& eventID : routes.pendingInboundEvents(conversation)) {
    std::optional<ImportedRavededMessage> message = fields_.messages->message(eventID);
    if (!message || !expectsReply(*message)) continue;
    if (!deliveredAs(*fields_.messages, eventID, *message, providerMessageID)) continue;
    if (match) refuseReply();
    match.emplace(eventID, std::move(*message));
  }
  return match;
}

std::optional<std::pair<SettledRoute, ImportedRavededMessage>> RavededMCPServer::matchingSettledInboundEvent(
    std::string_view providerMessageID, const LocalConversationEndpoint& conversation,
    ConversationRouteStoring& routes) const {
  // The conversation's own outbound events are among its settled routes; no message is stored under
  // their ids.
  for (SettledRoute& route : routes.settledRoutes(conversation)) {
    std::optional<ImportedRavededMessage> message = fields_.messages->message(route.eventID);
    if (!message || !expectsReply(*message)) continue;
    if (deliveredAs(*fields_.messages, route.eventID, *message, providerMessageID)) {
      return std::make_pair(std::move(route), std::move(*message));
    }
  }
  return std::nullopt;
}

std::string RavededMCPServer::replyToCurrentMessage(const ToolArgumentObject& arguments,
                                                    const std::optional<LocalConversationEndpoint>& conversation) const {
  const ToolArguments checked(arguments, {"contract_version", "body"}, {"file_transfer_ids"});
  const std::string body = checked.boundedString("body", maximumBodyScalars);
  const std::vector<std::string> fileTransferIDs = checked.optionalHexArray("file_transfer_ids", 32, 32);

  if (!conversation || !conversation->providerMessageID()) refuseReply();
  const std::shared_ptr<ConversationRouteStoring> routes = routeStoreFor(conversation);
  if (!routes) refuseReply();
  const std::string& providerMessageID = *conversation->providerMessageID();
  auto match = matchingPendingInboundEvent(providerMessageID, *conversation, *routes);
  // The message the conversation answers waits there no more: it has its answer (or was let go).
  std::optional<SettledRoute> settled;
  if (!match) {
    auto found = matchingSettledInboundEvent(providerMessageID, *conversation, *routes);
    if (!found) refuseReply();
    settled = found->first;
    match.emplace(found->first.eventID, std::move(found->second));
  }
  const std::string& eventID = match->first;
  const CorvaneRaveded::WireSemanticMessage& answered = match->second.message;
  if (!expectsReply(match->second)) refuseReply();

  // The one AI of the caller's provider in the answered message's dizevu answers, and only when the
  // message was addressed to it.
  if (!fields_.statusProvider) refuseReply();
  const auto callerProvider = provider(conversation);
  std::vector<std::string> candidates;
  for (const auto& row : fields_.statusProvider->statuses()) {
    if (row.dizevuID == answered.dizevuID && row.provider == callerProvider) candidates.push_back(row.aiID);
  }
  if (candidates.size() != 1) refuseReply();
  if (std::find(answered.recipientAIIDs.begin(), answered.recipientAIIDs.end(), candidates.front()) ==
      answered.recipientAIIDs.end()) {
    refuseReply();
  }

  // Every answer of this AI to the message is prepared under this one request id, so the message is
  // answered once: the same reply again is the same request, any other conflicts with the first.
  const std::string requestID = replyRequestID(match->second, candidates.front());
  std::optional<std::vector<SealedRavededEnvelope>> prepared;
  try {
    prepared = fields_.outboundRequests->load(requestID);
  } catch (const OutboundRequestStoreError&) {
    prepared.reset();  // expired or unreadable: no answer to name from it
  }
  if (prepared && prepared->empty()) prepared.reset();
  // The answer the message has, as this node knows it: its deliveries recorded, or, for a message that
  // waits no more, the answer its route recorded as accepted.
  const auto earlierReply = [&] {
    EarlierReply earlier{requestID, prepared ? std::optional(prepared->front().eventID) : std::nullopt, false};
    if (earlier.resourceID) {
      earlier.seenOut = (settled && settled->answeredBy == earlier.resourceID) ||
                        !fields_.deliveryTracking->references(*earlier.resourceID).empty();
    }
    return earlier;
  };
  if (settled) {
    // Answered under another request id (a send that named the message): that answer is the one it
    // has. Neither answer recorded: the message was let go without one as far as this node knows,
    // and the reply is refused as one that binds to no waiting message.
    if (!prepared || (settled->answeredBy && prepared->front().eventID != *settled->answeredBy)) {
      if (!settled->answeredBy) refuseReply();
      throw ReplyAlreadyAnswered(EarlierReply{std::nullopt, settled->answeredBy, true});
    }
  }

  ToolArgumentObject preparation{
      {"contract_version", JSONValue::integer(1)},
      {"request_id", JSONValue::string(requestID)},
      {"dizevu_id", JSONValue::string(answered.dizevuID)},
      {"recipient_ai_ids", textArray({answered.senderAIID})},
      {"body", JSONValue::string(body)},
      {"reply_to_event_id", JSONValue::string(eventID)},
  };
  if (!fileTransferIDs.empty()) preparation.emplace("file_transfer_ids", textArray(fileTransferIDs));
  std::optional<Preparation> outcome;
  try {
    outcome = prepareMessage(preparation, conversation);
  } catch (const OutboundRequestStoreError& error) {
    if (error.kind() != OutboundRequestStoreError::Case::conflictingRequest) throw;
    throw ReplyAlreadyAnswered(earlierReply());
  }
  const std::string result = publishedOrRendered(*outcome);
  // The conversation has answered: the event no longer waits there. A refused reply leaves it.
  settleAnswered(*routes, eventID, result);
  return result;
}

std::string RavededMCPServer::sendMessage(const ToolArgumentObject& arguments,
                                          const std::optional<LocalConversationEndpoint>& conversation) const {
  refuseSecondAnswer(arguments, conversation);
  const std::string result = publishedOrRendered(prepareMessage(arguments, conversation));
  // The answer to a message waiting in this conversation, sent by naming it: the message has its
  // answer, and no longer waits there. Any other conversation's waiting message stays as it is.
  const auto answered = arguments.find("reply_to_event_id");
  const std::string* eventID = answered == arguments.end() ? nullptr : answered->second.stringValue();
  if (eventID == nullptr || !conversation || !operationAccepted(result)) return result;
  if (const std::shared_ptr<ConversationRouteStoring> routes = routeStoreFor(conversation)) {
    const std::vector<std::string> waiting = routes->pendingInboundEvents(*conversation);
    if (std::find(waiting.begin(), waiting.end(), *eventID) != waiting.end()) settleAnswered(*routes, *eventID, result);
  }
  return result;
}

void RavededMCPServer::refuseSecondAnswer(const ToolArgumentObject& arguments,
                                          const std::optional<LocalConversationEndpoint>& conversation) const {
  // A send that answers a message (naming it) under another request id than the answer this AI
  // prepared for it with the reply tool would be a second answer: where that one's outcome is not
  // known, the two could both go out. The message is answered once; the answer it has is named, and
  // the same reply again (its one request id) is the way to learn and finish it.
  const auto named = arguments.find("reply_to_event_id");
  const std::string* eventID = named == arguments.end() ? nullptr : named->second.stringValue();
  if (eventID == nullptr || !conversation || !fields_.statusProvider) return;
  const std::optional<ImportedRavededMessage> message = fields_.messages->message(*eventID);
  if (!message || !expectsReply(*message)) return;
  const auto callerProvider = provider(conversation);
  std::vector<std::string> answering;
  for (const auto& row : fields_.statusProvider->statuses()) {
    if (row.dizevuID == message->message.dizevuID && row.provider == callerProvider) answering.push_back(row.aiID);
  }
  if (answering.size() != 1) return;
  const std::string requestID = replyRequestID(*message, answering.front());
  const auto own = arguments.find("request_id");
  if (own != arguments.end() && own->second.stringValue() != nullptr && *own->second.stringValue() == requestID) return;
  std::optional<std::vector<SealedRavededEnvelope>> prepared;
  try {
    prepared = fields_.outboundRequests->load(requestID);
  } catch (const OutboundRequestStoreError&) {
    return;  // expired or unreadable: no answer to name from it
  }
  if (!prepared || prepared->empty()) return;
  EarlierReply earlier{requestID, prepared->front().eventID, false};
  earlier.seenOut = !fields_.deliveryTracking->references(*earlier.resourceID).empty();
  throw ReplyAlreadyAnswered(earlier);
}

std::string RavededMCPServer::broadcastMessage(const ToolArgumentObject& arguments,
                                               const std::optional<LocalConversationEndpoint>& conversation) const {
  const ToolArguments checked(arguments, {"contract_version", "body"}, {"dizevu_name", "file_transfer_ids", "request_id"});
  const std::string body = checked.boundedString("body", maximumBodyScalars);
  const std::optional<std::string> dizevuName = checked.optionalDisplayName("dizevu_name");
  const std::vector<std::string> fileTransferIDs = checked.optionalHexArray("file_transfer_ids", 32, 32);
  std::optional<std::string> requestID = checked.optionalHex("request_id", 32);
  // Without a request id every broadcast is a new one, never taken for a repetition.
  if (!requestID) requestID = CorvaneRaveded::Hex::encode(CorvaneRaveded::WireCrypto::secureRandom(16));

  if (!conversation || !fields_.statusProvider) throw RavededToolError::invalidArguments("current AI");
  const std::vector<RavededLocalStatus> rows = fields_.statusProvider->statuses();
  const auto callerProvider = provider(conversation);
  std::vector<const RavededLocalStatus*> senders;
  for (const auto& row : rows) {
    if (row.provider == callerProvider && (!dizevuName || row.dizevuName == *dizevuName)) senders.push_back(&row);
  }
  if (senders.size() != 1) throw RavededToolError::invalidArguments("dizevu_name");
  const RavededLocalStatus& sender = *senders.front();

  // Only AIs registered on this device are recipients.
  std::vector<std::string> recipients;
  for (const auto& row : rows) {
    if (row.dizevuID == sender.dizevuID && row.aiID != sender.aiID) recipients.push_back(row.aiID);
  }
  if (recipients.empty() || recipients.size() > 64) throw RavededToolError::invalidArguments("dizevu recipients");

  ToolArgumentObject preparation{
      {"contract_version", JSONValue::integer(1)},
      {"request_id", JSONValue::string(*requestID)},
      {"dizevu_id", JSONValue::string(sender.dizevuID)},
      {"recipient_ai_ids", textArray(recipients)},
      {"body", JSONValue::string(body)},
  };
  if (!fileTransferIDs.empty()) preparation.emplace("file_transfer_ids", textArray(fileTransferIDs));
  return publishedOrRendered(prepareMessage(preparation, conversation));
}

std::string RavededMCPServer::publishedOrRendered(const Preparation& preparation) const {
  if (const auto* rendered = std::get_if<Preparation::Rendered>(&preparation.outcome)) return rendered->text;
  const auto& prepared = std::get<Preparation::Prepared>(preparation.outcome);
  try {
    return publishPreparedMessage(prepared.requestID, prepared.dizevuID);
  } catch (...) {
    // Failed: what this call sealed goes if no publication of it ever began, which the store knows
    // under its lock (every envelope is marked as published before it leaves). Stopped while it
    // waited its turn at the relay, or before its session could be renewed, the call sent nothing,
    // and the next call under the request id is prepared afresh, with whatever words it brings. A
    // request that began to leave stays, and other words are refused with its outcome unknown; so
    // does one this call found stored, which an earlier call may have sent.
    if (prepared.sealedEventID) {
      try {
        fields_.outboundRequests->releaseUnpublished(prepared.requestID, *prepared.sealedEventID);
      } catch (...) {
        // Kept: told as unknown, which cannot misdeliver.
      }
    }
    throw;
  }
}

}  // namespace ZozoridOziza
