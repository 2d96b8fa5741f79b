#include "ZozoridOziza/RavededMCP.hpp"

#include <chrono>

#include "CorvaneRaveded/ContractV1.hpp"
#include "CorvaneRaveded/DeviceSessionStateStore.hpp"

// Acknowledging imported messages and revoking a device.

namespace ZozoridOziza {

namespace {

using CorvaneRaveded::OperationResult;

// The refusal both tools answer, without a relay call, when the caller's request cannot apply.
std::string invalidState(const std::string& requestID) {
  OperationResult refusal;
  refusal.requestID = requestID;
  refusal.status = OperationResult::Status::rejected;
  refusal.reason = OperationResult::Reason::invalidState;
  return ToolOperation::render(refusal, requestID);
}

// The envelope of the stored event that the payload hash names: the event's own, or a copy sealed
// for another AI of this device.
std::optional<ImportedRavededMessage> envelopeNamed(ImportedMessageStoring& messages, const ImportedRavededMessage& stored,
                                                    const std::string& payloadHash) {
  if (stored.payloadHash == payloadHash) return stored;
  for (ImportedRavededMessage& copy : messages.copies(stored.message.messageID)) {
    if (copy.payloadHash == payloadHash) return std::move(copy);
  }
  return std::nullopt;
}

// The arguments of a call about one envelope of a stored message, checked, and what they name.
struct EnvelopeCall {
  std::string messageID;
  std::string requestID;
  std::optional<ImportedRavededMessage> stored;    // the message
  std::optional<ImportedRavededMessage> envelope;  // its envelope the payload hash names
};

EnvelopeCall envelopeCall(const ToolArgumentObject& arguments, ImportedMessageStoring& messages) {
  const ToolArguments checked(arguments, {"contract_version", "request_id", "message_id", "payload_hash"}, {});
  EnvelopeCall call;
  call.messageID = checked.requiredHex("message_id", 32);
  call.requestID = checked.requiredHex("request_id", 32);
  const std::string payloadHash = checked.requiredHex("payload_hash", 64);
  call.stored = messages.message(call.messageID);
  if (call.stored) call.envelope = envelopeNamed(messages, *call.stored, payloadHash);
  return call;
}

// Deletes the envelope at the relay, conditional on its payload hash.
OperationResult deleteAtRelay(CorvaneRaveded::RavededClient& client, const ImportedRavededMessage& envelope) {
  try {
    return client.acknowledgeEnvelope(envelope.ravededEnvelopeID, envelope.payloadHash,
                                      CorvaneRaveded::ProofMaterial::fresh(std::chrono::system_clock::now()));
  } catch (const CorvaneRaveded::RavededError& error) {
    // This device claimed the envelope and holds it: a relay that no longer knows it has already
    // deleted it (an acknowledgement cut off between the deletion and the mark, or a parked message's
    // copy released earlier), and the deletion is what was asked for. Any other failure stays one.
    const bool notFound = error.kind() == CorvaneRaveded::RavededError::Case::api && error.status() == 404 &&
                          error.envelope() &&
                          error.envelope()->code == CorvaneRaveded::APIErrorEnvelope::Code::notFound;
    if (!notFound) throw;
    OperationResult result;
    result.status = OperationResult::Status::completed;
    result.reason = OperationResult::Reason::none;
    return result;
  }
}

}  // namespace

std::string RavededMCPServer::acknowledge(const ToolArgumentObject& arguments) const {
  // Each AI acknowledges its own envelope; the others stay, and keep the message listed for their
  // AIs, until those acknowledge theirs.
  const EnvelopeCall call = envelopeCall(arguments, *fields_.messages);
  if (!call.envelope) return invalidState(call.requestID);
  OperationResult result = deleteEnvelope(*call.stored, *call.envelope);
  // A deletion found already done answers under the caller's request.
  if (result.requestID.empty()) result.requestID = call.requestID;
  return ToolOperation::render(result, call.requestID);
}

OperationResult RavededMCPServer::deleteEnvelope(const ImportedRavededMessage& event,
                                                 const ImportedRavededMessage& envelope) const {
  // The relay deletes first: a message is never marked while its envelope still waits there.
  const OperationResult result = deleteAtRelay(*fields_.client, envelope);
  if (result.status == OperationResult::Status::completed) {
    if (envelope.ravededEnvelopeID == event.ravededEnvelopeID) {
      fields_.messages->markAcknowledged(event.message.messageID);
    } else {
      fields_.messages->markCopyAcknowledged(event.message.messageID, envelope.ravededEnvelopeID);
    }
    fields_.inbox->remove(envelope.ravededEnvelopeID);
    fields_.inbox->forgetImported(envelope.ravededEnvelopeID);
    fields_.inbox->forgetParked(envelope.ravededEnvelopeID);
    fields_.inbox->forgetClaimOrder(envelope.ravededEnvelopeID);
  }
  return result;
}

OperationResult RavededMCPServer::deleteRelayCopy(const ImportedRavededMessage& envelope) const {
  const OperationResult result = deleteAtRelay(*fields_.client, envelope);
  if (result.status == OperationResult::Status::completed) {
    fields_.inbox->remove(envelope.ravededEnvelopeID);
    fields_.inbox->forgetImported(envelope.ravededEnvelopeID);
  }
  return result;
}

std::string RavededMCPServer::releaseRelayCopy(const ToolArgumentObject& arguments) const {
  const EnvelopeCall call = envelopeCall(arguments, *fields_.messages);
  // Only a message stored here may lose its relay copy, and never one already acknowledged, whose
  // copy the acknowledgement settled.
  if (!call.envelope || call.envelope->acknowledged) return invalidState(call.requestID);

  // The message stays stored, unacknowledged and listed; only the relay stops offering its envelope.
  OperationResult result = deleteRelayCopy(*call.envelope);
  if (result.requestID.empty()) result.requestID = call.requestID;
  if (result.status == OperationResult::Status::completed) {
    // Its AI is done with the event at the relay: the event's surplus envelopes need not wait for it.
    fields_.inbox->rememberReleased(call.envelope->ravededEnvelopeID);
  }
  return ToolOperation::render(result, call.requestID);
}

std::string RavededMCPServer::requestDeviceRevocation(const ToolArgumentObject& arguments) const {
  const ToolArguments checked(arguments, {"contract_version", "request_id", "device_id"}, {});
  const std::string requestID = checked.requiredHex("request_id", 32);
  const std::string deviceID = checked.requiredHex("device_id", 32);
  if (!fields_.revocationOriginator) return invalidState(requestID);

  OperationResult result;
  try {
    result = fields_.revocationOriginator->request(deviceID, requestID);
  } catch (const CorvaneRaveded::DeviceIdentityStoreError& error) {
    // No registration of this device: it has no AI to act as.
    if (error.errorCase() != CorvaneRaveded::DeviceIdentityStoreError::Case::notFound) throw;
    return invalidState(requestID);
  }
  return ToolOperation::render(result, requestID);
}

}  // namespace ZozoridOziza
