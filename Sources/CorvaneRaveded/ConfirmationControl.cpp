/*
 * Builds the canonical record of a device revocation awaiting confirmation and signs it. The
 * shorter make draws the random values and passes them to the longer one, which checks its inputs,
 * hashes the operation's arguments and encodes the record. The signing methods work on the stored
 * encoded bytes, so the signature covers exactly what make produced.
 */
#include "CorvaneRaveded/ConfirmationControl.hpp"

#include "CorvaneRaveded/ContractV1.hpp"
#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/LibrarySupport.hpp"
#include "CorvaneRaveded/WireCanonicalCBOR.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"

namespace CorvaneRaveded {

namespace {

// Dereferencing the decoded value is sound because exactLowerHex has already decoded the same text
// successfully. The name tells the caller which argument was refused.
Bytes identifierBytes(std::string_view text, const char* name) {
  if (!exactLowerHex(text, identifierLength)) throw RavededError::invalidRequest(name);
  return *Hex::decode(text);
}

CBOR cborBytes(ByteView bytes) { return CBOR::bytes(Bytes(bytes.begin(), bytes.end())); }

}  // namespace

DeviceRevocationConfirmationRecord DeviceRevocationConfirmationRecord::make(
    std::string_view accountID, std::string_view actorDeviceID, std::string_view aiID, std::string_view mcpSessionID,
    std::string_view targetDeviceID, std::string_view requestID, std::uint64_t issuedAt) {
  const Bytes confirmationID = WireCrypto::secureRandom(identifierLength);
  const Bytes nonce = WireCrypto::secureRandom(identifierLength);
  return make(accountID, actorDeviceID, aiID, mcpSessionID, targetDeviceID, requestID, issuedAt, confirmationID, nonce);
}

DeviceRevocationConfirmationRecord DeviceRevocationConfirmationRecord::make(
    std::string_view accountID, std::string_view actorDeviceID, std::string_view aiID, std::string_view mcpSessionID,
    std::string_view targetDeviceID, std::string_view requestID, std::uint64_t issuedAt, ByteView confirmationID,
    ByteView nonce) {
  const Bytes account = identifierBytes(accountID, "account_id");
  const Bytes actor = identifierBytes(actorDeviceID, "actor_device_id");
  const Bytes ai = identifierBytes(aiID, "ai_id");
  const Bytes session = identifierBytes(mcpSessionID, "mcp_session_id");
  const Bytes target = identifierBytes(targetDeviceID, "device_id");
  const Bytes request = identifierBytes(requestID, "request_id");
  // The bound on issuedAt has to come before validitySeconds is added below: the latest allowed
  // time, 9223372036854775507, plus 300 is exactly the signed 64-bit maximum.
  if (confirmationID.size() != identifierLength || nonce.size() != identifierLength || issuedAt > latestIssueTime) {
    throw RavededError::invalidRequest("confirmation");
  }

  // The target device enters the record only through this hash, so changing the target changes the
  // record and its signature.
  const Bytes argumentsHash = WireCrypto::sha256(CBOR::map({
                                                               {0, CBOR::uint(1)},
                                                               {1, CBOR::bytes(request)},
                                                               {2, CBOR::bytes(target)},
                                                           })
                                                     .encoded());
  // The integer keys and their values are part of the signed bytes, so renumbering one changes the
  // signature. An issuedAt of 1000 gives 1300 under key 13.
  const CBOR record = CBOR::map({
      {0, CBOR::uint(1)},
      {1, cborBytes(confirmationID)},
      {2, CBOR::text(std::string(kind))},
      {3, CBOR::bytes(argumentsHash)},
      {4, CBOR::bytes(account)},
      {5, CBOR::bytes(actor)},
      {6, CBOR::bytes(ai)},
      {7, CBOR::bytes(session)},
      {10, CBOR::bytes(account)},
      {11, cborBytes(nonce)},
      {12, CBOR::uint(issuedAt)},
      {13, CBOR::uint(issuedAt + validitySeconds)},
      {15, CBOR::bytes(request)},
  });
  return DeviceRevocationConfirmationRecord{Hex::encode(confirmationID), Hex::encode(argumentsHash), record.encoded()};
}

Bytes DeviceRevocationConfirmationRecord::approvalSigningInput() const {
  // The zero byte separates label from record: the label fills bytes 0 to 22, the zero is byte 23
  // and the record starts at byte 24.
  Bytes input = bytesOf(approvalLabel);
  input.push_back(0);
  append(input, unsignedRecord);
  return input;
}

Bytes DeviceRevocationConfirmationRecord::approvalSignature(const LocalWireIdentity& wire) const {
  return wire.signWithWireKey(approvalSigningInput());
}

}  // namespace CorvaneRaveded
