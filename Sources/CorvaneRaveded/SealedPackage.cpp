/*
 * Builds the byte strings on which sealing and opening a package must agree: key ids, padded
 * bodies, header bytes, key derivation inputs, additional data, signature input and the
 * idempotency key. The encoded header feeds the body's additional data, the key derivation salt
 * and the wrap's additional data, and the body hash joins it in the last two. Each derivation
 * starts with a label of its own, so equal inputs for two purposes still give different bytes.
 * Apart from the labels, built on first use, nothing is shared between calls.
 */
#include "CorvaneRaveded/SealedPackage.hpp"

#include <algorithm>

#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/LibrarySupport.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"

namespace CorvaneRaveded::WireCrypto {

namespace {

// Nothing marks where a part ends: "ab" with "c" gives the same bytes as "a" with "bc". The order
// and the sizes of the parts therefore belong to the format.
Bytes concatenate(std::initializer_list<ByteView> parts) {
  std::size_t total = 0;
  for (const auto& part : parts) total += part.size();
  Bytes out;
  out.reserve(total);
  for (const auto& part : parts) append(out, part);
  return out;
}

}  // namespace

// Function-local statics: built on first use, safely when several threads arrive at once.
const Bytes& keyIDLabel() {
  static const Bytes label = nulTerminatedLabel("CORVANE-KEY-ID-V1");
  return label;
}
const Bytes& bodyLabel() {
  static const Bytes label = nulTerminatedLabel("CORVANE-BODY-V1");
  return label;
}
const Bytes& kdfSaltLabel() {
  static const Bytes label = nulTerminatedLabel("CORVANE-KDF-SALT-V1");
  return label;
}
const Bytes& kekLabel() {
  static const Bytes label = nulTerminatedLabel("CORVANE-KEK-V1");
  return label;
}
const Bytes& wrapLabel() {
  static const Bytes label = nulTerminatedLabel("CORVANE-WRAP-V1");
  return label;
}
const Bytes& signatureLabel() {
  static const Bytes label = nulTerminatedLabel("CORVANE-SIGNATURE-V1");
  return label;
}
const Bytes& identitySelfLabel() {
  static const Bytes label = nulTerminatedLabel("CORVANE-IDENTITY-SELF-V1");
  return label;
}
const Bytes& identityRotateLabel() {
  static const Bytes label = nulTerminatedLabel("CORVANE-IDENTITY-ROTATE-V1");
  return label;
}
const Bytes& idempotencyLabel() {
  static const Bytes label = nulTerminatedLabel("CORVANE-IDEMPOTENCY-V1");
  return label;
}

// suite is not a parameter and keeps its default, cipherSuite.
Header::Header(Bytes dizevuID, Bytes eventID, Bytes senderDeviceID, Bytes senderSignKeyID,
               std::uint64_t rosterEpoch, Bytes rosterHash, std::uint64_t notBefore,
               std::uint64_t notAfter, Bytes ephemeralPublic, Bytes bodyNonce)
    : dizevuID(std::move(dizevuID)),
      eventID(std::move(eventID)),
      senderDeviceID(std::move(senderDeviceID)),
      senderSignKeyID(std::move(senderSignKeyID)),
      rosterEpoch(rosterEpoch),
      rosterHash(std::move(rosterHash)),
      notBefore(notBefore),
      notAfter(notAfter),
      ephemeralPublic(std::move(ephemeralPublic)),
      bodyNonce(std::move(bodyNonce)) {}

// Any change to these entries changes the header bytes, and with them every value derived from
// those bytes.
CBOR::Map Header::commonFields() const {
  return CBOR::Map{
      {PackageKey::wireVersion, CBOR::uint(packageWireVersion)},
      {PackageKey::suite, CBOR::uint(suite)},
      {PackageKey::dizevuID, CBOR::bytes(dizevuID)},
      {PackageKey::eventID, CBOR::bytes(eventID)},
      {PackageKey::senderDeviceID, CBOR::bytes(senderDeviceID)},
      {PackageKey::senderSignKeyID, CBOR::bytes(senderSignKeyID)},
      {PackageKey::rosterEpoch, CBOR::uint(rosterEpoch)},
      {PackageKey::rosterHash, CBOR::bytes(rosterHash)},
      {PackageKey::notBefore, CBOR::uint(notBefore)},
      {PackageKey::notAfter, CBOR::uint(notAfter)},
      {PackageKey::ephemeralPublic, CBOR::bytes(ephemeralPublic)},
      {PackageKey::bodyNonce, CBOR::bytes(bodyNonce)},
  };
}

Bytes keyID(std::uint8_t algorithm, ByteView publicKey) {
  const std::uint8_t algorithmByte[1] = {algorithm};
  // The algorithm byte gives the same 32 raw bytes different ids as an X25519 key and as an
  // Ed25519 key.
  Bytes digest = sha256(concatenate({keyIDLabel(), algorithmByte, publicKey}));
  digest.resize(idBytes);
  return digest;
}

Bytes padBody(ByteView semanticJSON, const Filler& filler) {
  // The limit is the largest bucket less the 4 length bytes, 196608 - 4 = 196604. Past this check
  // some bucket fits, so bucket - used cannot wrap below zero.
  if (semanticJSON.size() > maxSemanticBytes) throw PaddingError::bodyTooLarge();
  const std::size_t used = 4 + semanticJSON.size();
  std::size_t bucket = paddingBuckets.back();
  // The buckets must stay in ascending order for the first match to be the smallest. JSON of 1020
  // bytes fills 1024 exactly and needs no filler; 1021 bytes need 1025, so the bucket is 4096 with
  // 3071 bytes of filler.
  for (const std::size_t candidate : paddingBuckets) {
    if (candidate >= used) {
      bucket = candidate;
      break;
    }
  }
  Bytes out;
  out.reserve(bucket);
  const auto length = static_cast<std::uint32_t>(semanticJSON.size());
  // For 300 bytes of JSON the prefix is 0, 0, 1, 44, because 1 * 256 + 44 = 300.
  out.push_back(static_cast<std::uint8_t>(length >> 24));
  out.push_back(static_cast<std::uint8_t>(length >> 16));
  out.push_back(static_cast<std::uint8_t>(length >> 8));
  out.push_back(static_cast<std::uint8_t>(length));
  append(out, semanticJSON);
  const Bytes fill = filler(bucket - used);
  // A filler of the wrong length would give a body that is not a bucket long, which unpadBody
  // refuses.
  if (fill.size() != bucket - used) throw PaddingError::fillerLengthMismatch();
  append(out, fill);
  return out;
}

Bytes vectorFiller(std::size_t count) {
  Bytes out(count);
  // The first bytes are 13, 180 and 91 (2 * 167 + 13 = 347, less 256). The sequence repeats after
  // 256 bytes.
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>((i * 167 + 13) & 0xff);
  return out;
}

std::optional<ByteView> unpadBody(ByteView paddedPlaintext) {
  const std::size_t size = paddedPlaintext.size();
  // This check also makes the four reads below valid, as the smallest bucket has 1024 bytes.
  if (std::find(paddingBuckets.begin(), paddingBuckets.end(), size) == paddingBuckets.end()) {
    return std::nullopt;
  }
  // In 64 bits, 4 + length cannot wrap even when all four length bytes are 255.
  const std::uint64_t length = (std::uint64_t{paddedPlaintext[0]} << 24) |
                               (std::uint64_t{paddedPlaintext[1]} << 16) |
                               (std::uint64_t{paddedPlaintext[2]} << 8) | paddedPlaintext[3];
  if (4 + length > size) return std::nullopt;
  // The result is a view into the caller's plaintext and must not outlive it. A length of 0 gives
  // an empty view, which differs from nothing.
  return paddedPlaintext.subspan(4, static_cast<std::size_t>(length));
}

Bytes encodeHeader(const Header& header) { return CBOR::map(header.commonFields()).encoded(); }

Bytes bodyAdditionalData(ByteView headerBytes) { return concatenate({bodyLabel(), headerBytes}); }

// The salt depends on both the header and the body hash, so a change to either leads to another
// salt.
Bytes kdfSalt(ByteView headerBytes, ByteView bodyHash) {
  return sha256(concatenate({kdfSaltLabel(), headerBytes, bodyHash}));
}

// The recipient's device and key ids make this value different for each recipient of one event.
Bytes kekInfo(ByteView dizevuID, ByteView eventID, ByteView recipientDeviceID,
              ByteView recipientEncKeyID) {
  return concatenate({kekLabel(), dizevuID, eventID, recipientDeviceID, recipientEncKeyID});
}

Bytes wrapAdditionalData(ByteView headerBytes, ByteView bodyHash, ByteView deliveryID,
                         ByteView recipientDeviceID, ByteView recipientEncKeyID) {
  return concatenate(
      {wrapLabel(), headerBytes, bodyHash, deliveryID, recipientDeviceID, recipientEncKeyID});
}

Bytes signatureInput(ByteView unsignedPackage) {
  return concatenate({signatureLabel(), unsignedPackage});
}

std::string idempotencyKey(ByteView senderDeviceID, ByteView recipientDeviceID, ByteView eventID,
                           ByteView deliveryID) {
  // The digest depends on the four ids alone, so publishing the same delivery again yields the
  // same key. Swapping sender and recipient yields another.
  const Bytes digest =
      sha256(concatenate({idempotencyLabel(), senderDeviceID, recipientDeviceID, eventID, deliveryID}));
  std::string text = CanonicalBase64::encode(digest);
  std::string out;
  out.reserve(text.size());
  // Base64 of 32 bytes has 44 characters, the last of them '='; dropping it leaves 43. '+' and '/'
  // are replaced one for one.
  for (const char c : text) {
    if (c == '+') {
      out.push_back('-');
    } else if (c == '/') {
      out.push_back('_');
    } else if (c != '=') {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace CorvaneRaveded::WireCrypto
