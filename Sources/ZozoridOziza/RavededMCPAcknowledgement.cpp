#include "ZozoridOziza/RavededMCP.hpp"

#include <chrono>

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
  if (!stored || stored->payloadHash != payloadHash) return invalidState(requestID);

  // The relay deletes first: a message is never marked while its envelope still waits there. The
  // event's further envelopes (copies for other AIs of this device) go first, so that the message
  // stays listed, and the acknowledgement can be repeated, until each of them is gone.
  for (const ImportedRavededMessage& copy : fields_.messages->copies(messageID)) {
    if (copy.acknowledged) continue;
    const OperationResult copyResult = fields_.client->acknowledgeEnvelope(
        copy.ravededEnvelopeID, copy.payloadHash, CorvaneRaveded::ProofMaterial::fresh(std::chrono::system_clock::now()));
    if (copyResult.status != OperationResult::Status::completed) return ToolOperation::render(copyResult, requestID);
    fields_.messages->markCopyAcknowledged(messageID, copy.ravededEnvelopeID);
    fields_.inbox->remove(copy.ravededEnvelopeID);
  }
  const OperationResult result = fields_.client->acknowledgeEnvelope(
      stored->ravededEnvelopeID, stored->payloadHash,
      CorvaneRaveded::ProofMaterial::fresh(std::chrono::system_clock::now()));
  if (result.status == OperationResult::Status::completed) {
    fields_.messages->markAcknowledged(messageID);
    fields_.inbox->remove(stored->ravededEnvelopeID);
  }
  return ToolOperation::render(result, requestID);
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
