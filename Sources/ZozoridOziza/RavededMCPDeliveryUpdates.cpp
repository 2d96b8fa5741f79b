#include "ZozoridOziza/RavededMCP.hpp"

#include <algorithm>
#include <chrono>

// Reporting the delivery state of inbound messages to the relay: each report is staged in the
// outbox first and sent with its fixed idempotency key, only the head of a message's queue at a
// time, so that the relay sees a message's states in the order they happened and each once.

namespace ZozoridOziza {

namespace {

using CorvaneRaveded::DeliveryResult;
using CorvaneRaveded::OperationResult;

// The first half of the SHA-256 of "corvane-delivery-reconcile-v1": the same on every device and call.
constexpr const char* kReconciliationRequestID = "727da4134d6fc4f2257283d7bf2bae6f";

// One drain completes at most this many reports before its own; a queue holds 32, so more can only
// come from reports staged while the drain runs.
constexpr int kDrainCompletionBound = 33;
constexpr int kReconciliationPassBound = 1024;

std::optional<DeliveryResult::State> reportedState(std::string_view text) {
  if (text == "NEEDS_APPROVAL") return DeliveryResult::State::needsApproval;
  if (text == "DELIVERED") return DeliveryResult::State::delivered;
  if (text == "COMPLETED") return DeliveryResult::State::completed;
  if (text == "NOT_DELIVERED") return DeliveryResult::State::notDelivered;
  return std::nullopt;
}

OperationResult localResult(OperationResult::Status status) {
  OperationResult result;
  result.status = status;
  result.reason = OperationResult::Reason::none;
  return result;
}

OperationResult send(CorvaneRaveded::RavededClient& client, const PendingDeliveryUpdate& report) {
  return client.updateDelivery(report.deliveryID, report.state, report.outcomeHash, report.idempotencyKey,
                               CorvaneRaveded::ProofMaterial::fresh(std::chrono::system_clock::now()));
}

// Sends the message's queued reports, oldest first, until `staged` has been accepted or the relay
// holds one back.
OperationResult drainDeliveryUpdates(CorvaneRaveded::RavededClient& client, DeliveryUpdateOutboxStoring& outbox,
                                     const std::string& messageID, const PendingDeliveryUpdate& staged) {
  int completed = 0;
  for (;;) {
    const std::vector<PendingDeliveryUpdate> heads = outbox.heads();
    const auto head = std::find_if(heads.begin(), heads.end(),
                                   [&](const PendingDeliveryUpdate& each) { return each.messageID == messageID; });
    // A queue runs in sequence order and a report leaves it only after the relay accepted it: no
    // head, or a head staged after ours, means another caller (a reconciliation) delivered ours.
    if (head == heads.end() || head->sequence > staged.sequence) return localResult(OperationResult::Status::completed);

    OperationResult result = send(client, *head);
    if (result.status != OperationResult::Status::completed) return result;
    outbox.complete(messageID, head->idempotencyKey);
    if (head->idempotencyKey == staged.idempotencyKey) return result;
    if (++completed == kDrainCompletionBound) throw DeliveryUpdateOutboxError::capacityExceeded();
  }
}

}  // namespace

std::string RavededMCPServer::updateInboundDelivery(const ToolArgumentObject& arguments) const {
  const ToolArguments checked(arguments, {"contract_version", "message_id", "state"}, {"outcome_hash", "recipient_ai_id"});
  const std::string messageID = checked.requiredHex("message_id", 32);
  const auto state = reportedState(checked.boundedString("state", 32));
  if (!state) throw RavededToolError::invalidArguments("state");
  const std::optional<std::string> outcomeHash = checked.optionalHex("outcome_hash", 64);
  const std::optional<std::string> recipientAIID = checked.optionalHex("recipient_ai_id", 32);

  const std::optional<ImportedRavededMessage> message = fields_.messages->message(messageID);
  if (!message) throw RavededToolError::invalidArguments("message_id");
  // Every envelope of the event that reached this device is a delivery of its own at the relay, one
  // per recipient AI: a report names the delivery of the envelope the reporting AI holds (the event's
  // own without an AI), never another AI's. A report binds nothing: an AI that holds no envelope of
  // the event has run no turn on it, so it has nothing to report.
  const std::optional<ImportedRavededMessage> envelope =
      recipientAIID ? envelopeFor(*message, *recipientAIID, FreeEnvelope::pass) : message;
  if (!envelope) throw RavededToolError::invalidArguments("message_id");
  std::string idempotencyKey;
  const OperationResult result = reportEnvelopeState(*message, *envelope, *state, outcomeHash, &idempotencyKey);
  return ToolOperation::render(result, std::string_view(idempotencyKey).substr(0, 32));
}

std::string RavededMCPServer::deliveryQueueOf(const ImportedRavededMessage& event,
                                              const ImportedRavededMessage& envelope) {
  // A copy's reports queue under its envelope id, as a message of their own.
  return envelope.ravededEnvelopeID == event.ravededEnvelopeID ? event.message.messageID : envelope.ravededEnvelopeID;
}

OperationResult RavededMCPServer::reportEnvelopeState(const ImportedRavededMessage& event,
                                                      const ImportedRavededMessage& envelope,
                                                      CorvaneRaveded::DeliveryResult::State state,
                                                      const std::optional<std::string>& outcomeHash,
                                                      std::string* idempotencyKey) const {
  const std::string queue = deliveryQueueOf(event, envelope);
  // A report of the turn's start staged after its end stands for the COMPLETED report already made
  // (the outbox decides it under its own lock): the drain goes up to that report when it is still
  // queued, and sends nothing when it was sent.
  const PendingDeliveryUpdate staged = fields_.deliveryUpdates->stage(queue, envelope.ravededEnvelopeID, state, outcomeHash);
  if (idempotencyKey) *idempotencyKey = staged.idempotencyKey;
  return drainDeliveryUpdates(*fields_.client, *fields_.deliveryUpdates, queue, staged);
}

std::string RavededMCPServer::reconcileInboundDeliveries(const ToolArgumentObject& arguments) const {
  const ToolArguments checked(arguments, {"contract_version"}, {});
  DeliveryUpdateOutboxStoring& outbox = *fields_.deliveryUpdates;
  int progressingPasses = 0;
  for (;;) {
    const std::vector<PendingDeliveryUpdate> heads = outbox.heads();
    if (heads.empty()) return ToolOperation::render(localResult(OperationResult::Status::completed),
                                                    kReconciliationRequestID);
    bool progress = false;
    for (const PendingDeliveryUpdate& head : heads) {
      if (send(*fields_.client, head).status != OperationResult::Status::completed) continue;
      outbox.complete(head.messageID, head.idempotencyKey);
      progress = true;
    }
    if (progressingPasses == kReconciliationPassBound) throw DeliveryUpdateOutboxError::capacityExceeded();
    if (!progress) return ToolOperation::render(localResult(OperationResult::Status::waiting), kReconciliationRequestID);
    ++progressingPasses;
  }
}

}  // namespace ZozoridOziza
