/*
 * Builds signed identity records as canonical CBOR maps and checks them on the reading side. Both
 * builders encode the unsigned fields into a body, sign a label plus that body, then add the
 * signatures to the same map and encode it again. validate works backwards: it drops the signature
 * fields, re-encodes the rest and verifies over those bytes, so both sides must agree on which
 * fields the body holds. validateChain hands each validated record to the check of the next, which
 * is how trust passes from one signing key to its successor.
 */
#include "CorvaneRaveded/WireIdentityRecord.hpp"

#include <limits>
#include <set>

#include "CorvaneRaveded/LibrarySupport.hpp"
#include "CorvaneRaveded/SealedPackage.hpp"
#include "CorvaneRaveded/WireCanonicalCBOR.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"

namespace CorvaneRaveded {

namespace {

namespace IdentityKey {
// Integer map keys as they stand in the encoded record; renumbering one makes existing records
// unreadable. validate repeats these numbers as literals in its key sets, so the two must change
// together.
constexpr std::uint64_t version = 0;
constexpr std::uint64_t deviceID = 1;
constexpr std::uint64_t generation = 2;
constexpr std::uint64_t encPublic = 3;
constexpr std::uint64_t signPublic = 4;
constexpr std::uint64_t issuedAt = 5;
constexpr std::uint64_t previousHash = 6;
constexpr std::uint64_t rotationSignature = 7;
constexpr std::uint64_t selfSignature = 8;
}  // namespace IdentityKey

constexpr std::size_t publicKeyLength = 32;

// The self and rotation signatures cover the same body, so the differing label in front is what
// stops one from being accepted as the other.
Bytes labelled(const Bytes& label, ByteView body) {
  Bytes input = label;
  append(input, body);
  return input;
}

// Fields 0 to 5, common to both kinds of record. A generation 1 body is exactly this map; a
// rotation adds field 6 before encoding. Lengths are not checked here, while validate demands
// 32-byte keys.
CBOR::Map unsignedMap(ByteView deviceID, std::uint64_t generation, ByteView encPublic, ByteView signPublic,
                      std::uint64_t issuedAt) {
  return CBOR::Map{
      {IdentityKey::version, CBOR::uint(1)},
      {IdentityKey::deviceID, CBOR::bytes(copyOf(deviceID))},
      {IdentityKey::generation, CBOR::uint(generation)},
      {IdentityKey::encPublic, CBOR::bytes(copyOf(encPublic))},
      {IdentityKey::signPublic, CBOR::bytes(copyOf(signPublic))},
      {IdentityKey::issuedAt, CBOR::uint(issuedAt)},
  };
}

// An absent value compares as false. Passing both end iterators makes std::equal return false on
// differing lengths instead of reading past the shorter range.
bool holdsBytes(const std::optional<Bytes>& value, ByteView expected) {
  return value && std::equal(value->begin(), value->end(), expected.begin(), expected.end());
}

}  // namespace

namespace WireCrypto {

Bytes identityRecord(ByteView deviceID, ByteView encPublic, ByteView signPublic, ByteView signingKey,
                     std::uint64_t issuedAt, std::uint64_t generation) {
  if (generation != 1) {
    throw IdentityError::invalidRotationInput(
        "generation > 1 requires rotatedIdentityRecord (previous hash + old key)");
  }
  CBOR::Map map = unsignedMap(deviceID, generation, encPublic, signPublic, issuedAt);
  // The body is encoded before field 8 goes in, because a signature cannot cover itself.
  const Bytes body = CBOR::map(map).encoded();
  map.emplace(IdentityKey::selfSignature, CBOR::bytes(sign(labelled(identitySelfLabel(), body), signingKey)));
  return CBOR::map(std::move(map)).encoded();
}

Bytes rotatedIdentityRecord(ByteView deviceID, ByteView newEncPublic, ByteView newSignPublic,
                            ByteView newSigningKey, std::uint64_t issuedAt, std::uint64_t generation,
                            ByteView previousHash, ByteView oldSigningKey) {
  // Generation 1 has no predecessor to name or to sign for it, so rotations start at 2.
  if (generation < 2) throw IdentityError::invalidRotationInput("rotation generation must be >= 2");
  if (previousHash.size() != hashLength) throw IdentityError::invalidRotationInput("previousHash must be 32 bytes");
  CBOR::Map map = unsignedMap(deviceID, generation, newEncPublic, newSignPublic, issuedAt);
  // The hash must enter the map before the body is encoded, so that both signatures cover the link
  // to the earlier record.
  map.emplace(IdentityKey::previousHash, CBOR::bytes(copyOf(previousHash)));
  const Bytes body = CBOR::map(map).encoded();
  // The old key signs first, so a bad old key is reported before the new one is used.
  Bytes rotation = sign(labelled(identityRotateLabel(), body), oldSigningKey);
  Bytes self = sign(labelled(identitySelfLabel(), body), newSigningKey);
  // Both signatures were made over the same body and neither covers the other, so validate can
  // drop the two together.
  map.emplace(IdentityKey::rotationSignature, CBOR::bytes(std::move(rotation)));
  map.emplace(IdentityKey::selfSignature, CBOR::bytes(std::move(self)));
  return CBOR::map(std::move(map)).encoded();
}

}  // namespace WireCrypto

namespace WireIdentityRecord {

// what_ is built from caseName() and text_, so case_ and text_ must stay declared before it in the
// class. The result reads like "malformed: empty identity history".
IdentityError::IdentityError(Case errorCase, std::string text)
    : case_(errorCase), text_(std::move(text)), what_(std::string(caseName()) + ": " + text_) {}

const char* IdentityError::caseName() const noexcept {
  switch (case_) {
    case Case::malformed: return "malformed";
    case Case::signatureInvalid: return "signatureInvalid";
    case Case::continuityBroken: return "continuityBroken";
  }
  return "malformed";
}

const Bytes& selfLabel() { return WireCrypto::identitySelfLabel(); }

const Bytes& rotateLabel() { return WireCrypto::identityRotateLabel(); }

Validated validate(ByteView record, ByteView deviceID, std::uint64_t generation,
                   const std::optional<Validated>& previous) {
  CBOR decoded;
  try {
    // The signed body is rebuilt by re-encoding, so only canonical input is accepted: the rebuilt
    // bytes then match those that were signed.
    decoded = CBOR::decodeCanonical(record);
  } catch (const CBORDecodeError&) {
    throw IdentityError::malformed("non-canonical identity");
  }
  // The generation asked for, not the one in the record, picks the exact key set: 1 must lack
  // fields 6 and 7, a rotation must have both. Once the sets are equal, each map.at below finds
  // its key.
  static const std::set<std::uint64_t> firstKeys{0, 1, 2, 3, 4, 5, 8};
  static const std::set<std::uint64_t> rotationKeys{0, 1, 2, 3, 4, 5, 6, 7, 8};
  if (decoded.mapIntKeys() != (generation == 1 ? firstKeys : rotationKeys)) {
    throw IdentityError::malformed("identity has unknown or missing fields");
  }
  const CBOR::Map& map = *decoded.mapEntries();
  if (!(map.at(IdentityKey::version) == CBOR::uint(1))) throw IdentityError::malformed("unsupported identity version");
  if (!holdsBytes(map.at(IdentityKey::deviceID).byteString(), deviceID)) {
    throw IdentityError::malformed("identity names another device");
  }
  // Generation 0 does not exist: the continuity checks below start at 2, so a record claiming 0
  // would otherwise pass with its rotation fields unchecked.
  if (generation == 0 || map.at(IdentityKey::generation).uintValue() != std::optional<std::uint64_t>(generation)) {
    throw IdentityError::malformed("identity generation mismatch");
  }
  auto encPublic = map.at(IdentityKey::encPublic).byteString();
  auto signPublic = map.at(IdentityKey::signPublic).byteString();
  auto issuedAt = map.at(IdentityKey::issuedAt).uintValue();
  auto selfSignature = map.at(IdentityKey::selfSignature).byteString();
  if (!encPublic || encPublic->size() != publicKeyLength || !signPublic || signPublic->size() != publicKeyLength ||
      !issuedAt || !selfSignature || selfSignature->size() != signatureLength) {
    throw IdentityError::malformed("identity field type or size is invalid");
  }
  // Gives fields 0 to 5 for generation 1 and 0 to 6 for a rotation, as the builders signed them.
  const Bytes body = decoded.mapDropping(IdentityKey::rotationSignature).mapDropping(IdentityKey::selfSignature).encoded();
  // The key comes from the record itself, so success shows that the signer held the matching
  // private key, not that the key belongs to the device. For generation 1 that trust must come
  // from outside this function.
  if (!WireCrypto::verify(*selfSignature, labelled(selfLabel(), body), *signPublic)) {
    throw IdentityError::signatureInvalid("self signature does not verify");
  }
  if (generation >= 2) {
    if (!previous) throw IdentityError::continuityBroken("rotation requires the prior identity");
    // recordHash covers the whole earlier record, signatures included, so the link names one exact
    // encoding of it.
    if (!holdsBytes(map.at(IdentityKey::previousHash).byteString(), previous->recordHash)) {
      throw IdentityError::continuityBroken("previous_identity_hash mismatch");
    }
    // A previous generation at the largest value has no successor; compare without adding.
    if (previous->generation != generation - 1 || previous->deviceID != copyOf(deviceID)) {
      throw IdentityError::continuityBroken("generations must chain exactly");
    }
    // Checked with the key of the previous record, so the holder of the old key has approved the
    // new keys in this body.
    auto rotationSignature = map.at(IdentityKey::rotationSignature).byteString();
    if (!rotationSignature || rotationSignature->size() != signatureLength ||
        !WireCrypto::verify(*rotationSignature, labelled(rotateLabel(), body), previous->signPublic)) {
      throw IdentityError::signatureInvalid("old-key rotation signature does not verify");
    }
  }
  // The hash is taken over the record bytes as given; the next rotation must carry it in field 6.
  return Validated{copyOf(deviceID), generation, std::move(*encPublic), std::move(*signPublic), *issuedAt,
                   WireCrypto::sha256(record)};
}

Validated validateChain(const std::vector<std::pair<std::uint64_t, Bytes>>& records, ByteView deviceID) {
  if (records.empty()) throw IdentityError::malformed("empty identity history");
  std::optional<Validated> previous;
  // The first pass has no previous record, so a history that begins at generation 2 cannot pass.
  // The list is not empty, so previous holds a value after the loop.
  for (const auto& [generation, record] : records) previous = validate(record, deviceID, generation, previous);
  return std::move(*previous);
}

}  // namespace WireIdentityRecord

}  // namespace CorvaneRaveded
