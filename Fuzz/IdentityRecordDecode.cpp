#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "CorvaneRaveded/ContractV1.hpp"
#include "CorvaneRaveded/RelayDirectoryRecords.hpp"
#include "CorvaneRaveded/StrictJSON.hpp"
#include "CorvaneRaveded/WireCanonicalCBOR.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"
#include "CorvaneRaveded/WireIdentityRecord.hpp"

// The identity record decoders: one wire identity record, validated both as a first generation
// and as the rotation it claims to be, and a relay identity list. Nothing may crash, and a record
// that validates must re-encode from its validated fields to exactly the input bytes.

namespace {

using namespace CorvaneRaveded;

// The seeds' first generation is signed with this key, so rotations of it reach every check.
const Bytes& previousSigningKey() {
  static const Bytes key = WireCrypto::ed25519PublicKey(Bytes(32, 0x2A));
  return key;
}

void requireRebuilds(const WireIdentityRecord::Validated& validated, const CBOR& decoded, ByteView input) {
  CBOR::Map map = {
      {0, CBOR::uint(1)},
      {1, CBOR::bytes(validated.deviceID)},
      {2, CBOR::uint(validated.generation)},
      {3, CBOR::bytes(validated.encPublic)},
      {4, CBOR::bytes(validated.signPublic)},
      {5, CBOR::uint(validated.issuedAt)},
  };
  for (std::uint64_t key : {6, 7, 8}) {
    if (auto value = decoded.valueForIntKey(key)) map[key] = *value;
  }
  const Bytes rebuilt = CBOR::map(std::move(map)).encoded();
  if (rebuilt.size() != input.size() || !std::equal(rebuilt.begin(), rebuilt.end(), input.begin()) ||
      validated.recordHash != WireCrypto::sha256(input)) {
    std::abort();
  }
}

void fuzzIdentityRecord(ByteView input) {
  CBOR decoded;
  try {
    decoded = CBOR::decodeCanonical(input);
  } catch (const CBORDecodeError&) {
  }
  Bytes device(16, 0);
  std::uint64_t generation = 1;
  Bytes previousHash(32, 0);
  if (auto named = decoded.valueForIntKey(1); named && named->byteString()) device = *named->byteString();
  if (auto claimed = decoded.valueForIntKey(2); claimed && claimed->uintValue()) generation = *claimed->uintValue();
  if (auto hash = decoded.valueForIntKey(6); hash && hash->byteString()) previousHash = *hash->byteString();

  for (std::uint64_t asked : {std::uint64_t{1}, generation}) {
    std::optional<WireIdentityRecord::Validated> previous;
    if (asked >= 2) {
      previous = WireIdentityRecord::Validated{device, asked - 1, Bytes(32, 0), previousSigningKey(), 0, previousHash};
    }
    try {
      const auto validated = WireIdentityRecord::validate(input, device, asked, previous);
      requireRebuilds(validated, decoded, input);
    } catch (const WireIdentityRecord::IdentityError&) {
    }
  }
}

void fuzzIdentityList(ByteView input) {
  try {
    std::uint64_t last = 0;
    for (const WireIdentityEntry& entry : WireIdentityEntry::decodeList(input)) {
      if (entry.generation <= last || entry.record.empty() || WireCrypto::sha256(entry.record) != entry.identityHash) {
        std::abort();
      }
      last = entry.generation;
    }
  } catch (const StrictJSONError&) {
  } catch (const RavededError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  fuzzIdentityRecord(input);
  fuzzIdentityList(input);
  return 0;
}
