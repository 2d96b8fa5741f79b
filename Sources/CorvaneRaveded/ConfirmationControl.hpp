#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "CorvaneRaveded/Bytes.hpp"
#include "CorvaneRaveded/LocalWireIdentity.hpp"

namespace CorvaneRaveded {

// The record of a pending device revocation that the relay is asked to confirm: a fresh confirmation
// id, the kind "DEVICE_REVOKE", a hash of the operation's arguments, who asks, a fresh nonce and a
// validity window of 300 seconds, as integer-keyed canonical CBOR.
struct DeviceRevocationConfirmationRecord {
  static constexpr std::string_view kind = "DEVICE_REVOKE";
  static constexpr std::string_view approvalLabel = "CORVANE-CONFIRMATION-V1";
  static constexpr std::uint64_t validitySeconds = 300;
  // The largest issue time whose expiry still fits a signed 64-bit integer.
  static constexpr std::uint64_t latestIssueTime = 9223372036854775807ull - validitySeconds;

  std::string confirmationID;  // 32 lower-case hex digits
  std::string argumentsHash;   // 64 lower-case hex digits
  Bytes unsignedRecord;

  bool operator==(const DeviceRevocationConfirmationRecord&) const = default;

  // Draws the confirmation id and the nonce (16 bytes each) from the secure random source before
  // looking at any argument; its failure raises WireCrypto::RandomError.
  static DeviceRevocationConfirmationRecord make(std::string_view accountID, std::string_view actorDeviceID,
                                                 std::string_view aiID, std::string_view mcpSessionID,
                                                 std::string_view targetDeviceID, std::string_view requestID,
                                                 std::uint64_t issuedAt);
  // Each identifier must be 32 lower-case hex digits, checked in argument order; the first refused
  // raises RavededError::invalidRequest with its wire name. A confirmation id or nonce that is not 16
  // bytes, or an issue time past latestIssueTime, raises invalidRequest("confirmation").
  static DeviceRevocationConfirmationRecord make(std::string_view accountID, std::string_view actorDeviceID,
                                                 std::string_view aiID, std::string_view mcpSessionID,
                                                 std::string_view targetDeviceID, std::string_view requestID,
                                                 std::uint64_t issuedAt, ByteView confirmationID, ByteView nonce);

  // The wire signing key's Ed25519 signature over the label, a zero byte and unsignedRecord.
  Bytes approvalSignature(const LocalWireIdentity& wire) const;
  Bytes approvalSigningInput() const;
};

}  // namespace CorvaneRaveded
