/*
 * Frames a label and its fields into one unambiguous byte string and hashes it, so callers must
 * pass the fields in a fixed order to get the same key again.
 */
#include "ZozoridOziza/RuntimeIdempotencyKey.hpp"

#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"

namespace ZozoridOziza {

using CorvaneRaveded::Bytes;

namespace {

void appendBigEndian(Bytes& out, std::uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

}  // namespace

Bytes idempotencyField(std::string_view text) { return CorvaneRaveded::bytesOf(text); }

Bytes idempotencyField(std::uint64_t value) {
  Bytes bytes;
  appendBigEndian(bytes, value);
  return bytes;
}

std::string runtimeIdempotencyKey(std::string_view label, const std::vector<Bytes>& fields) {
  Bytes input = CorvaneRaveded::bytesOf(label);
  input.push_back(0);
  for (const auto& field : fields) {
    // The length keeps field borders apart: "ab","c" and "a","bc" join to the same text but are
    // framed as 2,1 and 1,2.
    appendBigEndian(input, static_cast<std::uint64_t>(field.size()));
    CorvaneRaveded::append(input, field);
  }
  return CorvaneRaveded::Hex::encode(CorvaneRaveded::WireCrypto::sha256(input));
}

}  // namespace ZozoridOziza
