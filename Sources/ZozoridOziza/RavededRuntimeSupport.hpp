#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "CorvaneRaveded/Bytes.hpp"
#include "CorvaneRaveded/ContractV1.hpp"
#include "CorvaneRaveded/DeviceCredential.hpp"
#include "ZozoridOziza/RavededRuntimeError.hpp"

// Small helpers that the parts of the device runtime (enrolment, invitations, the AI connection, the
// dizevu creator, the runtime itself) share.
namespace ZozoridOziza::RavededRuntimeSupport {

// The highest wire key generation a stored or published wire key may carry.
inline constexpr std::uint64_t kMaximumWireGeneration = 4294967295ULL;

// The 16 bytes of an id written as 32 lower-case hex digits, else malformedAuthorityIdentifier.
inline CorvaneRaveded::Bytes identifierBytes(const std::string& text) {
  auto bytes = CorvaneRaveded::Hex::decode(text);
  if (!bytes || bytes->size() != 16) throw RavededRuntimeError::malformedAuthorityIdentifier();
  return *bytes;
}

// Whether the operation completed for exactly this resource.
inline bool completedFor(const CorvaneRaveded::OperationResult& result, const std::string& resourceID) {
  return result.status == CorvaneRaveded::OperationResult::Status::completed && result.resourceID == resourceID;
}

// Whole seconds since 1970; a time before that counts as 0.
inline std::uint64_t wholeSeconds(std::chrono::system_clock::time_point time) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace ZozoridOziza::RavededRuntimeSupport
