/*
 * Supplies the fixed texts for engine outcomes and derives an invocation's identifiers. The same
 * payload hash gives the same message UUID in any process, without stored state.
 */
#include "DevavuzIdevadid/ModelEngine.hpp"

#include <algorithm>

namespace DevavuzIdevadid {

const char* EnginePreflight::caseName() const {
  switch (kind) {
    case Case::held: return "held";
    case Case::unavailable: return "unavailable";
    case Case::ready: return "ready";
  }
  return "ready";
}

const char* EngineInvocationOutcome::caseName() const {
  switch (kind) {
    case Case::completed: return "completed";
    case Case::indeterminate: return "indeterminate";
    case Case::handedOver: return "handedOver";
    case Case::notStarted: return "notStarted";
    case Case::replyKept: return "replyKept";
  }
  // A value outside the enumerators is named as the outcome that claims nothing about the turn.
  return "indeterminate";
}

std::string_view reasonText(TurnOutputRefusal refusal) {
  switch (refusal) {
    case TurnOutputRefusal::notUTF8: return "model output was not valid UTF-8";
    case TurnOutputRefusal::empty: return "the turn produced no output on stdout";
  }
  return "the turn produced no output on stdout";
}

namespace InvocationIdentity {

// The namespace qualification is needed: an unqualified call would find this function again and
// recurse without end.
std::string sha256Hex(ByteView bytes) { return DevavuzIdevadid::sha256Hex(bytes); }

std::string sha256Hex(std::string_view text) { return DevavuzIdevadid::sha256Hex(text); }

// Upper-case digits are rejected, which matches the lower-case form sha256Hex produces.
bool isPayloadHash(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

UUID stableMessageID(std::string_view payloadSHA256) {
  std::string material = "dev.corvane.invocation.v1:";
  material.append(payloadSHA256);
  const SHA256Digest digest = sha256(std::string_view(material));
  UUID uuid;
  // The digest has 32 bytes; the UUID takes the first 16.
  std::copy_n(digest.begin(), uuid.bytes.size(), uuid.bytes.begin());
  // The high bits are overwritten and the rest of the digest kept: 0xAB becomes 0x5B here, and
  // 0xC3 becomes 0x83 in byte 8.
  uuid.bytes[6] = static_cast<std::uint8_t>(0x50 | (uuid.bytes[6] & 0x0F));
  uuid.bytes[8] = static_cast<std::uint8_t>(0x80 | (uuid.bytes[8] & 0x3F));
  return uuid;
}

}  // namespace InvocationIdentity

}  // namespace DevavuzIdevadid
