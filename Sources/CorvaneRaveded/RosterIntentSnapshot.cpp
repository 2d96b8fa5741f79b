/*
 * Turns the bytes of a roster intent snapshot into a checked structure, or throws. decode works
 * from the outside in: the labelled hash, the canonical CBOR, the exact key set, the type and size
 * of each field, and last the rules that span several rows. The small readers report a bad field
 * as an empty result, which decode turns into one common shape error. The structure is returned
 * only after the last check, so a caller never sees a partly checked one.
 */
#include "CorvaneRaveded/RosterIntentSnapshot.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/InvitationError.hpp"
#include "CorvaneRaveded/LibrarySupport.hpp"
#include "CorvaneRaveded/WireCanonicalCBOR.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"

namespace CorvaneRaveded {

namespace {

constexpr std::size_t maxAcceptanceHashes = 32;
constexpr std::size_t maxProposedMembers = 256;

const Bytes& snapshotHashLabel() {
  static const Bytes label = [] {
    Bytes bytes = bytesOf("CORVANE-ROSTER-INTENT-SNAPSHOT-HASH-V1");
    bytes.push_back(0);
    return bytes;
  }();
  return label;
}

// This reader and the two below look keys up with at() and have no answer of their own for a
// missing key, so decode must compare the key set before it calls them.
std::optional<std::uint64_t> nonZeroUint(const CBOR::Map& map, std::uint64_t key) {
  auto value = map.at(key).uintValue();
  if (!value || *value == 0) return std::nullopt;
  return value;
}

std::optional<Bytes> sizedBytes(const CBOR::Map& map, std::uint64_t key, std::size_t length) {
  auto value = map.at(key).byteString();
  if (!value || value->size() != length) return std::nullopt;
  return value;
}

// The pointer is borrowed, not owned. A wrong type, an empty array and one over the limit all give
// nullptr.
const std::vector<CBOR>* boundedArray(const CBOR::Map& map, std::uint64_t key, std::size_t limit) {
  const std::vector<CBOR>* elements = map.at(key).arrayElements();
  if (elements == nullptr || elements->empty() || elements->size() > limit) return nullptr;
  return elements;
}

// What must be the same in every row of one device. The agent id is left out because it is what
// tells those rows apart.
struct SnapshotDeviceFacts {
  Bytes userID;
  Bytes encKeyID;
  Bytes signKeyID;
  std::uint64_t keyGeneration;
  WireRoster::Role role;
  bool operator==(const SnapshotDeviceFacts&) const = default;
};

bool isLowerHexAIID(const std::string& agentID) {
  if (agentID.size() != 2 * identifierLength) return false;
  auto decoded = Hex::decode(agentID);
  return decoded && decoded->size() == identifierLength;
}

}  // namespace

Bytes RosterIntentSnapshotV1::recordHash(ByteView record) {
  // This copies the shared label, so the append below leaves the static one unchanged.
  Bytes input = snapshotHashLabel();
  append(input, record);
  return WireCrypto::sha256(input);
}

RosterIntentSnapshotV1 RosterIntentSnapshotV1::decode(ByteView record, ByteView expectedHash) {
  // The hash comes first: bytes the intent does not name are never parsed.
  if (expectedHash.size() != hashLength || recordHash(record) != Bytes(expectedHash.begin(), expectedHash.end())) {
    throw InvitationError::intentMismatch("snapshot hash");
  }
  CBOR decoded;
  try {
    decoded = CBOR::decodeCanonical(record);
  } catch (const CBORDecodeError&) {
    throw InvitationError::malformed("non-canonical roster intent snapshot");
  }

  static const std::set<std::uint64_t> keys{0, 1, 2, 3, 4, 5, 6, 7};
  const auto shapeError = [] { return InvitationError::malformed("roster intent snapshot shape"); };
  // The set must match exactly: a missing key and an extra one are both refused. The dereference
  // and the lookups below depend on this check.
  if (decoded.mapIntKeys() != keys) throw shapeError();
  const CBOR::Map& map = *decoded.mapEntries();
  RosterIntentSnapshotV1 snapshot;
  // Comparing optionals refuses a value that is no unsigned integer in the same step as a version
  // other than 1.
  if (map.at(0).uintValue() != std::optional<std::uint64_t>(1)) throw shapeError();
  auto dizevuID = sizedBytes(map, 1, identifierLength);
  auto intentVersion = nonZeroUint(map, 2);
  auto predecessorEpoch = nonZeroUint(map, 3);
  auto predecessorHash = sizedBytes(map, 4, hashLength);
  const std::vector<CBOR>* acceptance = boundedArray(map, 5, maxAcceptanceHashes);
  const std::vector<CBOR>* proposed = boundedArray(map, 6, maxProposedMembers);
  auto createdAt = nonZeroUint(map, 7);
  if (!dizevuID || !intentVersion || !predecessorEpoch || !predecessorHash || acceptance == nullptr ||
      proposed == nullptr || !createdAt) {
    throw shapeError();
  }
  snapshot.dizevuID = std::move(*dizevuID);
  snapshot.intentVersion = *intentVersion;
  snapshot.predecessorEpoch = *predecessorEpoch;
  snapshot.predecessorHash = std::move(*predecessorHash);
  snapshot.createdAt = *createdAt;

  snapshot.acceptanceHashes.reserve(acceptance->size());
  for (const CBOR& element : *acceptance) {
    auto value = element.byteString();
    // Each hash must be greater than the one before it, so a repeated hash fails here too. The
    // first has nothing to be compared with.
    if (!value || value->size() != hashLength ||
        (!snapshot.acceptanceHashes.empty() && !CBOR::lexLess(snapshot.acceptanceHashes.back(), *value))) {
      throw InvitationError::malformed("acceptance hash order");
    }
    snapshot.acceptanceHashes.push_back(std::move(*value));
  }

  std::unordered_set<std::string> seenAIs;
  std::unordered_map<std::string, SnapshotDeviceFacts> devices;
  snapshot.proposedMembers.reserve(proposed->size());
  Bytes previousEncoding;
  for (const CBOR& element : *proposed) {
    Bytes encoding = element.encoded();
    // Rows are ordered by their whole encoding, not by a single field, and two identical rows fail
    // this strict comparison.
    if (!snapshot.proposedMembers.empty() && !CBOR::lexLess(previousEncoding, encoding)) {
      throw InvitationError::malformed("proposed member order");
    }
    previousEncoding = std::move(encoding);
    WireRoster::Member row = WireRoster::member(element);
    if (!isLowerHexAIID(row.agentID)) throw InvitationError::malformed("proposed AI id");
    const std::string device = stringOf(row.deviceID);
    // The agent id has a fixed length by now, so the joined text can be split in only one way. The
    // same agent id under two devices is allowed; the same pair twice is not.
    if (!seenAIs.insert(device + row.agentID).second) {
      throw InvitationError::malformed("duplicate proposed member");
    }
    SnapshotDeviceFacts facts{row.userID, row.encKeyID, row.signKeyID, row.keyGeneration, row.role};
    // The first row of a device stores its facts and later rows are compared with them. If a
    // device's first row says owner and its second has another role, the snapshot is refused.
    auto [found, inserted] = devices.try_emplace(device, facts);
    if (!inserted && !(found->second == facts)) throw InvitationError::malformed("inconsistent proposed device");
    // The row is moved only now, after the checks and the copied facts have used its fields.
    snapshot.proposedMembers.push_back(std::move(row));
  }
  if (std::none_of(snapshot.proposedMembers.begin(), snapshot.proposedMembers.end(),
                   [](const WireRoster::Member& row) { return row.role == WireRoster::Role::owner; })) {
    throw InvitationError::malformed("proposed roster has no owner");
  }
  return snapshot;
}

}  // namespace CorvaneRaveded
