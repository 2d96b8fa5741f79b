/*
 * Turns the bytes of a received package into its plaintext and header, or throws an OpenError
 * naming the stage that failed. The strict reading copies the fields into a StrictPackage, from
 * which the later steps take their inputs; only the signed bytes and the package hash are taken
 * from the received bytes themselves. The fields under headerKeys are encoded again and bound into
 * the key derivation and both decryptions, so a package opens only with the header it was sealed
 * under. packageHeaderReference stops after the strict reading.
 */
#include "CorvaneRaveded/PackageOpening.hpp"

#include <array>

#include "CorvaneRaveded/WipeOnExit.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"

namespace CorvaneRaveded::WireCrypto {

const char* OpenError::caseName() const noexcept {
  switch (case_) {
    case Case::malformed: return "malformed";
    case Case::signatureInvalid: return "signatureInvalid";
    case Case::decryptFailed: return "decryptFailed";
    case Case::padding: return "padding";
  }
  return "malformed";
}

// what_ is built from case_ and text_, so both must stay declared before it; the parameter text
// has been moved from by then. Malformed with the text "package is not a map" reads "malformed:
// package is not a map"; the other cases read as their name alone.
OpenError::OpenError(Case errorCase, std::string text)
    : case_(errorCase),
      text_(std::move(text)),
      what_(text_.empty() ? std::string(caseName()) : std::string(caseName()) + ": " + text_) {}

namespace {

constexpr std::array<std::uint64_t, 12> headerKeys{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12};

// A package that passed the strict reading: every key present with its type and length, each
// byte string and integer read out once. It keeps no pointer into its own value, so copying or
// moving it (as returning it may) leaves nothing dangling; the map is looked up when needed.
struct StrictPackage {
  CBOR value;
  // Both arrays are indexed by the field's key, so 20 slots cover keys 0 to 19. Slot 10 and the
  // slots of fields of the other type stay empty or zero.
  std::array<Bytes, 20> byteFields;
  std::array<std::uint64_t, 20> uintFields{};

  const CBOR::Map& fields() const { return *value.mapEntries(); }
  const CBOR& at(std::uint64_t key) const { return fields().at(key); }
  const Bytes& bytesAt(std::uint64_t key) const { return byteFields[key]; }
  std::uint64_t uintAt(std::uint64_t key) const { return uintFields[key]; }
};

// Being noreturn, it lets the lines after a failed check use the optional or pointer without
// testing it again.
[[noreturn]] void malformed(std::string text) { throw OpenError::malformed(std::move(text)); }

std::string field(std::uint64_t key) { return "field " + std::to_string(key); }

void requireUInt(StrictPackage& package, std::uint64_t key) {
  const std::optional<std::uint64_t> value = package.at(key).uintValue();
  if (!value) malformed(field(key) + " is not an unsigned integer");
  package.uintFields[key] = *value;
}

void requireBytes(StrictPackage& package, std::uint64_t key) {
  std::optional<Bytes> value = package.at(key).byteString();
  if (!value) malformed(field(key) + " is not a byte string");
  package.byteFields[key] = std::move(*value);
}

void requireBytes(StrictPackage& package, std::uint64_t key, std::size_t length,
                  const std::string& lengthText) {
  requireBytes(package, key);
  if (package.byteFields[key].size() != length) malformed(lengthText);
}

StrictPackage readStrictly(ByteView bytes) {
  StrictPackage package;
  try {
    package.value = CBOR::decodeCanonical(bytes);
  } catch (const CBORDecodeError&) {
    // Only decoding errors become malformed; running out of memory passes through as itself.
    malformed("non-canonical package");
  }
  if (package.value.mapEntries() == nullptr) malformed("package is not a map");

  const CBOR::Map& fields = package.fields();
  // Keys 0 to 19 without 10 make 19. The count and the lookups are needed together: a map with key
  // 20 in place of key 12 also has 19 entries, but fails at the lookup of 12.
  bool exactKeys = fields.size() == 19;
  for (std::uint64_t key = 0; exactKeys && key <= 19; ++key) {
    if (key != 10 && fields.count(key) == 0) exactKeys = false;
  }
  if (!exactKeys) malformed("package has an unexpected or missing field");

  requireUInt(package, PackageKey::wireVersion);
  if (package.uintAt(PackageKey::wireVersion) != packageWireVersion) malformed("unsupported wire version");
  requireUInt(package, PackageKey::suite);
  if (package.uintAt(PackageKey::suite) != cipherSuite) malformed("unsupported suite");
  for (const std::uint64_t key :
       {PackageKey::dizevuID, PackageKey::eventID, PackageKey::senderDeviceID,
        PackageKey::senderSignKeyID, PackageKey::deliveryID, PackageKey::recipientDeviceID,
        PackageKey::recipientEncKeyID}) {
    requireBytes(package, key, idBytes, field(key) + " must be 16 bytes");
  }
  requireBytes(package, PackageKey::rosterHash, hashBytes, "rosterHash must be 32 bytes");
  requireBytes(package, PackageKey::ephemeralPublic, rawKeyBytes, "ephemeralPublic must be 32 bytes");
  requireBytes(package, PackageKey::bodyNonce, nonceBytes, "bodyNonce must be 12 bytes");
  requireBytes(package, PackageKey::wrapNonce, nonceBytes, "wrapNonce must be 12 bytes");
  requireBytes(package, PackageKey::sealedKey, sealedKeyBytes, "sealedKey must be 48 bytes");
  requireBytes(package, PackageKey::signature, signatureBytes, "signature must be 64 bytes");
  requireBytes(package, PackageKey::bodyCiphertext);
  // A body of exactly tagBytes passes here; its empty plaintext is left to the padding check.
  if (package.bytesAt(PackageKey::bodyCiphertext).size() < tagBytes) {
    malformed("body ciphertext too short");
  }
  requireUInt(package, PackageKey::rosterEpoch);
  if (package.uintAt(PackageKey::rosterEpoch) == 0) malformed("rosterEpoch must be >= 1");
  requireUInt(package, PackageKey::notBefore);
  requireUInt(package, PackageKey::notAfter);
  return package;
}

AuthenticatedHeader authenticatedHeader(const StrictPackage& package) {
  return AuthenticatedHeader{
      package.bytesAt(PackageKey::dizevuID),          package.bytesAt(PackageKey::eventID),
      package.bytesAt(PackageKey::senderDeviceID),    package.bytesAt(PackageKey::senderSignKeyID),
      package.bytesAt(PackageKey::recipientDeviceID), package.bytesAt(PackageKey::recipientEncKeyID),
      package.uintAt(PackageKey::rosterEpoch),        package.bytesAt(PackageKey::rosterHash),
      package.uintAt(PackageKey::notBefore),          package.uintAt(PackageKey::notAfter),
      package.bytesAt(PackageKey::deliveryID)};
}

// The signature label followed by the unsigned package. The package is canonical and the signature
// is its largest key, so the unsigned package is the package with a map head of 18 entries instead
// of 19 and without its last entry (key 19 and a 64-byte string): the same bytes as encoding the
// map without key 19 again, taken without decoding and encoding the body once more.
Bytes signedBytesOf(ByteView packageBytes) {
  // Holds only for bytes that readStrictly accepted, since the subtraction below relies on their
  // shape. The map head takes 1 byte, and the signature entry 1 for its key, 2 for the string head
  // and 64 for the signature, 67 in all. From a package of 1000 bytes, the 932 bytes from offset 1
  // are copied.
  const std::size_t headSize = CBOR::head(5, 19).size();
  const std::size_t signatureEntrySize =
      CBOR::head(0, PackageKey::signature).size() + CBOR::head(2, signatureBytes).size() + signatureBytes;
  const Bytes& label = signatureLabel();
  Bytes out;
  out.reserve(label.size() + packageBytes.size());
  append(out, label);
  append(out, CBOR::head(5, 18));
  append(out, packageBytes.subspan(headSize, packageBytes.size() - headSize - signatureEntrySize));
  return out;
}

}  // namespace

AuthenticatedHeader packageHeaderReference(ByteView package) {
  return authenticatedHeader(readStrictly(package));
}

OpenResult openMessage(ByteView packageBytes, ByteView recipientEncPrivate,
                       ByteView senderSignPublic, const HeaderCheck& validateHeader) {
  const StrictPackage package = readStrictly(packageBytes);

  if (!verify(package.bytesAt(PackageKey::signature), signedBytesOf(packageBytes), senderSignPublic)) {
    throw OpenError::signatureInvalid();
  }

  // The encoding must match the sender's byte for byte: it feeds the salt and the additional data
  // below, and any difference ends as decryptFailed.
  CBOR::Map headerFields;
  for (const std::uint64_t key : headerKeys) headerFields.emplace(key, package.at(key));
  const Bytes headerBytes = CBOR::map(std::move(headerFields)).encoded();

  AuthenticatedHeader header = authenticatedHeader(package);
  // An empty function is skipped, as calling it would throw. The call stands outside the try
  // below, which would turn the caller's own error into decryptFailed.
  if (validateHeader) validateHeader(header);

  const Bytes& bodyCiphertext = package.bytesAt(PackageKey::bodyCiphertext);
  const Bytes bodyHash = sha256(bodyCiphertext);

  Bytes padded;
  SecretKeyBytes contentKey;
  try {
    Bytes shared = sharedSecret(recipientEncPrivate, package.bytesAt(PackageKey::ephemeralPublic));
    // Each guard is set up right after its secret exists, so the secret is wiped also when a later
    // step throws.
    WipeOnExit wipeShared(shared);
    Bytes keyEncryptionKey =
        kek(shared, kdfSalt(headerBytes, bodyHash),
            kekInfo(header.dizevuID, header.eventID, header.recipientDeviceID, header.recipientEncKeyID));
    WipeOnExit wipeKEK(keyEncryptionKey);
    Bytes cek = open(package.bytesAt(PackageKey::sealedKey), keyEncryptionKey,
                     package.bytesAt(PackageKey::wrapNonce),
                     wrapAdditionalData(headerBytes, bodyHash, header.deliveryID,
                                        header.recipientDeviceID, header.recipientEncKeyID));
    WipeOnExit wipeCEK(cek);
    padded = open(bodyCiphertext, cek, package.bytesAt(PackageKey::bodyNonce),
                  bodyAdditionalData(headerBytes));
    // Kept only once the body has opened too, and as a separate copy, because cek is wiped at the
    // end of this block.
    contentKey = cek;
  } catch (const std::bad_alloc&) {
    // bad_alloc is itself a std::exception, so it must be caught first, or a shortage of memory
    // would be reported as a package that cannot be decrypted.
    throw;
  } catch (const std::exception&) {
    throw OpenError::decryptFailed();
  }
  WipeOnExit wipePadded(padded);

  const std::optional<ByteView> json = unpadBody(padded);
  if (!json) throw OpenError::padding();

  OpenResult result;
  // json is a view into padded, which is wiped on return, so the text is copied out here.
  result.semanticJSON.assign(json->begin(), json->end());
  // The header's fields may be moved out only now, as the key derivation and unwrapping above
  // still read them.
  result.dizevuID = std::move(header.dizevuID);
  result.eventID = std::move(header.eventID);
  result.senderDeviceID = std::move(header.senderDeviceID);
  result.senderSignKeyID = std::move(header.senderSignKeyID);
  result.recipientDeviceID = std::move(header.recipientDeviceID);
  result.recipientEncKeyID = std::move(header.recipientEncKeyID);
  result.rosterEpoch = header.rosterEpoch;
  result.rosterHash = std::move(header.rosterHash);
  result.notBefore = header.notBefore;
  result.notAfter = header.notAfter;
  result.deliveryID = std::move(header.deliveryID);
  result.packageSHA256 = sha256(packageBytes);
  result.contentKey = std::move(contentKey);
  return result;
}

}  // namespace CorvaneRaveded::WireCrypto
