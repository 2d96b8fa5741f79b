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

}  // namespace

std::string RavededMCPServer::acknowledge(const ToolArgumentObject& arguments) const {
  const ToolArguments checked(arguments, {"contract_version", "request_id", "message_id", "payload_hash"}, {});
  const std::string messageID = checked.requiredHex("message_id", 32);
  const std::string requestID = checked.requiredHex("request_id", 32);
  const std::string payloadHash = checked.requiredHex("payload_hash", 64);

  const std::optional<ImportedRavededMessage> stored = fields_.messages->message(messageID);
  if (!stored) return invalidState(requestID);
  // The payload hash names the envelope: the event's own, or a copy sealed for another AI of this
  // device. Each AI acknowledges its own envelope; the others stay, and keep the message listed for
  // their AIs, until those acknowledge theirs.
  std::optional<ImportedRavededMessage> envelope;
  if (stored->payloadHash == payloadHash) {
    envelope = stored;
  } else {
    for (ImportedRavededMessage& copy : fields_.messages->copies(messageID)) {
      if (copy.payloadHash == payloadHash) envelope = std::move(copy);
    }
  }
  if (!envelope) return invalidState(requestID);
  OperationResult result = deleteEnvelope(*stored, *envelope);
  // A deletion found already done answers under the caller's request.
  if (result.requestID.empty()) result.requestID = requestID;
  return ToolOperation::render(result, requestID);
}

OperationResult RavededMCPServer::deleteEnvelope(const ImportedRavededMessage& event,
                                                 const ImportedRavededMessage& envelope) const {
  const bool ownEnvelope = envelope.ravededEnvelopeID == event.ravededEnvelopeID;
  // The relay deletes first: a message is never marked while its envelope still waits there.
  OperationResult result;
  try {
    result = fields_.client->acknowledgeEnvelope(envelope.ravededEnvelopeID, envelope.payloadHash,
                                                 CorvaneRaveded::ProofMaterial::fresh(std::chrono::system_clock::now()));
  } catch (const CorvaneRaveded::RavededError& error) {
    // This device claimed the envelope and holds it: a relay that no longer knows it has already
    // deleted it (an acknowledgement cut off between the deletion and the mark), and the deletion is
    // what was asked for. Any other failure stays one.
    const bool notFound = error.kind() == CorvaneRaveded::RavededError::Case::api && error.status() == 404 &&
                          error.envelope() &&
                          error.envelope()->code == CorvaneRaveded::APIErrorEnvelope::Code::notFound;
    if (!notFound) throw;
    result = OperationResult{};
    result.status = OperationResult::Status::completed;
    result.reason = OperationResult::Reason::none;
  }
  if (result.status == OperationResult::Status::completed) {
    if (ownEnvelope) {
      fields_.messages->markAcknowledged(event.message.messageID);
    } else {
      fields_.messages->markCopyAcknowledged(event.message.messageID, envelope.ravededEnvelopeID);
    }
    fields_.inbox->remove(envelope.ravededEnvelopeID);
  }
  return result;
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
