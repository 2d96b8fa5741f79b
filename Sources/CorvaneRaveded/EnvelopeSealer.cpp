/*
 * Encrypts a message body once, then builds one signed package per recipient around that shared
 * ciphertext. A fresh seal checks its inputs, draws the random values, pads the text and seals the
 * body, and a loop then wraps the content key for each recipient. The path with explicit inputs
 * skips the checks and draws but runs the same two internal stages. The body stage comes first
 * because its header bytes and ciphertext hash go into each recipient's key derivation and
 * additional data.
 */
#include "CorvaneRaveded/EnvelopeSealer.hpp"

#include "CorvaneRaveded/WipeOnExit.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"
#include "CorvaneRaveded/WireKeyHandles.hpp"

namespace CorvaneRaveded::WireCrypto {

namespace {

// A canonical map is its head followed by its entries in ascending key order. Every package of a
// message shares keys 0 to 13 and differs from key 14 on, so the shared entries are encoded once
// and each package is the head, the shared entries and its own entries: the same bytes as encoding
// each package's whole map, without copying and encoding the body again for every recipient.
Bytes entriesOf(CBOR::Map fields) {
  // The head's length depends on the entry count, so it is measured before fields is moved away.
  // In CBOR a map of up to 23 entries has a one-byte head: the 14 shared entries follow 0xAE, and
  // that single byte is dropped.
  const std::size_t headSize = CBOR::head(5, fields.size()).size();
  Bytes encoded = CBOR::map(std::move(fields)).encoded();
  encoded.erase(encoded.begin(), encoded.begin() + static_cast<std::ptrdiff_t>(headSize));
  return encoded;
}

// What one message shares across all of its packages.
struct SealedBody {
  Bytes headerBytes;          // H
  Bytes commonEntries;        // the encoded entries of keys 0 to 9 and 11 to 13
  std::size_t commonCount = 0;
  // SHA-256 of the ciphertext, not of the plaintext; it ties each wrapped content key to this
  // body.
  Bytes bodyHash;
};

SealedBody sealBody(const Header& header, ByteView paddedPlaintext, ByteView cek) {
  SealedBody body;
  CBOR::Map fields = header.commonFields();
  // H is encoded before the ciphertext joins the map, because H goes into the additional data
  // under which that ciphertext is made. The map is passed as a copy since it is extended below.
  body.headerBytes = CBOR::map(fields).encoded();
  Bytes ciphertext = seal(paddedPlaintext, cek, header.bodyNonce, bodyAdditionalData(body.headerBytes));
  body.bodyHash = sha256(ciphertext);
  fields.emplace(PackageKey::bodyCiphertext, CBOR::bytes(std::move(ciphertext)));
  body.commonCount = fields.size();
  body.commonEntries = entriesOf(std::move(fields));
  return body;
}

// One recipient's package over a body already sealed. The signature (key 19) is the last entry,
// so the package is the unsigned package with a head counting one more entry and the signature
// entry appended.
SealResult sealForRecipient(const Header& header, const SealedBody& body, ByteView cek,
                            const X25519Agreement& ephemeral, const Ed25519Signer& signer,
                            ByteView recipientEncPublic, ByteView recipientEncKeyID,
                            ByteView recipientDeviceID, ByteView deliveryID, ByteView wrapNonce) {
  Bytes shared = ephemeral.sharedSecret(recipientEncPublic);
  WipeOnExit wipeShared(shared);
  // Salt and info bind this key to the header, the body and the recipient's key, but not to the
  // delivery id. Two packages for the same device in one message, one per AI, therefore derive the
  // same key encryption key, and their wrap nonces must differ.
  Bytes keyEncryptionKey = kek(shared, kdfSalt(body.headerBytes, body.bodyHash),
                               kekInfo(header.dizevuID, header.eventID, recipientDeviceID,
                                       recipientEncKeyID));
  WipeOnExit wipeKEK(keyEncryptionKey);
  // The delivery id enters here as additional data, so a wrapped key moved to a package with
  // another delivery id does not open.
  Bytes sealedKey = seal(cek, keyEncryptionKey, wrapNonce,
                         wrapAdditionalData(body.headerBytes, body.bodyHash, deliveryID,
                                            recipientDeviceID, recipientEncKeyID));

  CBOR::Map own;
  own.emplace(PackageKey::deliveryID, CBOR::bytes(Bytes(deliveryID.begin(), deliveryID.end())));
  own.emplace(PackageKey::recipientDeviceID,
              CBOR::bytes(Bytes(recipientDeviceID.begin(), recipientDeviceID.end())));
  own.emplace(PackageKey::recipientEncKeyID,
              CBOR::bytes(Bytes(recipientEncKeyID.begin(), recipientEncKeyID.end())));
  own.emplace(PackageKey::wrapNonce, CBOR::bytes(Bytes(wrapNonce.begin(), wrapNonce.end())));
  own.emplace(PackageKey::sealedKey, CBOR::bytes(std::move(sealedKey)));
  // Five own entries and the 14 shared ones make 19. Appending them later keeps the ascending key
  // order only because their keys, 14 to 18, are higher than the shared ones.
  const std::size_t unsignedCount = body.commonCount + own.size();
  const Bytes ownEntries = entriesOf(std::move(own));

  // The signature input is the label followed by the unsigned package, built in one buffer.
  const Bytes& label = signatureLabel();
  const Bytes unsignedHead = CBOR::head(5, unsignedCount);
  Bytes signedBytes;
  signedBytes.reserve(label.size() + unsignedHead.size() + body.commonEntries.size() + ownEntries.size());
  append(signedBytes, label);
  append(signedBytes, unsignedHead);
  append(signedBytes, body.commonEntries);
  append(signedBytes, ownEntries);
  Bytes signature = signer.sign(signedBytes);

  SealResult result;
  const Bytes packageHead = CBOR::head(5, unsignedCount + 1);
  // The extra three bytes are the signature entry's overhead: one for key 19 and two for the head
  // of a 64-byte string.
  result.package.reserve(packageHead.size() + body.commonEntries.size() + ownEntries.size() +
                         signatureBytes + 3);
  append(result.package, packageHead);
  append(result.package, body.commonEntries);
  append(result.package, ownEntries);
  CBOR::uint(PackageKey::signature).encode(result.package);
  CBOR::bytes(std::move(signature)).encode(result.package);
  // Removing the label leaves exactly the unsigned package, so the buffer is reused. This has to
  // follow signing, which needs the label in front.
  signedBytes.erase(signedBytes.begin(), signedBytes.begin() + static_cast<std::ptrdiff_t>(label.size()));
  result.unsignedPackage = std::move(signedBytes);

  result.packageSHA256 = sha256(result.package);
  result.idempotencyKey = idempotencyKey(header.senderDeviceID, recipientDeviceID, header.eventID,
                                         deliveryID);
  return result;
}

void require(bool condition, const char* text) {
  if (!condition) throw SealInputError::invalid(text);
}

}  // namespace

// The HMAC input is 49 bytes: a 32-character label, a zero byte and the 16-byte id. The view's
// size leaves out the literal's terminator, so the zero is pushed by hand. The same key and AI id
// give the same delivery id each time.
Bytes recipientAIDeliveryID(ByteView contentKey, ByteView recipientAIID) {
  require(contentKey.size() == rawKeyBytes, "contentKey must be 32 bytes");
  require(recipientAIID.size() == idBytes, "recipientAIID must be 16 bytes");
  const std::string_view label = "CORVANE-RECIPIENT-AI-DELIVERY-V2";
  Bytes input(label.begin(), label.end());
  input.push_back(0);
  input.insert(input.end(), recipientAIID.begin(), recipientAIID.end());
  Bytes digest = hmacSHA256(contentKey, input);
  digest.resize(idBytes);
  return digest;
}

// Repeated recipients are not merged: each entry gets its own package. Passing an event id fixes
// only that id; the keys and nonces are still drawn anew.
FanoutResult sealFreshFanout(ByteView semanticJSON, ByteView dizevuID, ByteView senderDeviceID,
                             ByteView senderSignPublic, ByteView senderSigningKey,
                             const std::vector<Recipient>& recipients, std::uint64_t rosterEpoch,
                             ByteView rosterHash, std::uint64_t notBefore, std::uint64_t notAfter,
                             std::optional<Bytes> eventID) {
  require(dizevuID.size() == idBytes, "dizevuID must be 16 bytes");
  require(senderDeviceID.size() == idBytes, "senderDeviceID must be 16 bytes");
  require(!recipients.empty(), "recipients must not be empty");
  for (const Recipient& recipient : recipients) {
    require(recipient.deviceID.size() == idBytes, "recipientDeviceID must be 16 bytes");
    require(recipient.encryptionPublicKey.size() == rawKeyBytes,
            "recipientEncPublic must be 32 bytes");
    require(recipient.recipientAIID.empty() || recipient.recipientAIID.size() == idBytes,
            "recipientAIID must be 16 bytes");
  }
  require(senderSignPublic.size() == rawKeyBytes, "senderSignPublic must be 32 bytes");
  require(senderSigningKey.size() == rawKeyBytes, "senderSigningKey must be 32 bytes");
  require(rosterHash.size() == hashBytes, "rosterHash must be 32 bytes");
  // This must precede the lifetime check: the times are unsigned, so with notAfter at 5 and
  // notBefore at 10 the difference would wrap to a huge number. A lifetime of exactly 259200
  // seconds passes.
  require(notAfter > notBefore, "notAfter must exceed notBefore");
  require(rosterEpoch >= 1, "rosterEpoch must be >= 1");
  require(notAfter - notBefore <= maxPackageLifetimeSeconds, "lifetime must be at most 72 hours");

  // The signing key is read once and signs every package of the message.
  const Ed25519Signer signer(senderSigningKey);
  const Bytes derivedPublic = signer.publicKey();
  // The header carries a key id computed from senderSignPublic, while the signature comes from
  // senderSigningKey. A mismatched pair would give packages that the named key cannot verify.
  require(Bytes(senderSignPublic.begin(), senderSignPublic.end()) == derivedPublic,
          "senderSignPublic does not match senderSigningKey");

  Bytes event = eventID ? std::move(*eventID) : secureRandom(idBytes);
  require(event.size() == idBytes, "eventID must be 16 bytes");

  const X25519Agreement ephemeral = X25519Agreement::generate();
  Header header(Bytes(dizevuID.begin(), dizevuID.end()), event,
                Bytes(senderDeviceID.begin(), senderDeviceID.end()),
                keyID(keyAlgorithmEd25519, senderSignPublic), rosterEpoch,
                Bytes(rosterHash.begin(), rosterHash.end()), notBefore, notAfter,
                ephemeral.publicKey(), Bytes());
  // The header was built with an empty nonce, which must be filled before sealBody encodes the
  // header and encrypts with it.
  header.bodyNonce = secureRandom(nonceBytes);

  Bytes padded = padBody(semanticJSON, [](std::size_t count) { return secureRandom(count); });
  WipeOnExit wipePadded(padded);
  Bytes cek = secureRandom(rawKeyBytes);
  WipeOnExit wipeCEK(cek);
  const SealedBody body = sealBody(header, padded, cek);

  FanoutResult result;
  result.eventID = std::move(event);
  result.packages.reserve(recipients.size());
  for (const Recipient& recipient : recipients) {
    const Bytes encKeyID = keyID(keyAlgorithmX25519, recipient.encryptionPublicKey);
    // One draw gives the delivery id, when the recipient names no AI, and then the wrap nonce.
    const Bytes drawn = secureRandom(idBytes + nonceBytes);
    const Bytes deliveryID = recipient.recipientAIID.empty()
                                 ? Bytes(drawn.begin(), drawn.begin() + static_cast<std::ptrdiff_t>(idBytes))
                                 : recipientAIDeliveryID(cek, recipient.recipientAIID);
    // The nonce is a view into drawn, which lives until the end of this pass. When an AI is named,
    // the first 16 drawn bytes go unused.
    const ByteView wrapNonce = ByteView(drawn).subspan(idBytes);
    result.packages.push_back(FanoutPackage{
        recipient.deviceID,
        sealForRecipient(header, body, cek, ephemeral, signer, recipient.encryptionPublicKey,
                         encKeyID, recipient.deviceID, deliveryID, wrapNonce)});
  }
  return result;
}

// Takes the fan-out path with a list of one, so the same checks apply. The AI id stays empty,
// which makes the delivery id random.
SealResult sealFresh(ByteView semanticJSON, ByteView dizevuID, ByteView senderDeviceID,
                     ByteView senderSignPublic, ByteView senderSigningKey,
                     ByteView recipientDeviceID, ByteView recipientEncPublic,
                     std::uint64_t rosterEpoch, ByteView rosterHash, std::uint64_t notBefore,
                     std::uint64_t notAfter) {
  const std::vector<Recipient> recipients{
      Recipient{Bytes(recipientDeviceID.begin(), recipientDeviceID.end()),
                Bytes(recipientEncPublic.begin(), recipientEncPublic.end())}};
  FanoutResult fanout = sealFreshFanout(semanticJSON, dizevuID, senderDeviceID, senderSignPublic,
                                        senderSigningKey, recipients, rosterEpoch, rosterHash,
                                        notBefore, notAfter, std::nullopt);
  return std::move(fanout.packages.front().result);
}

// The header must already hold the body nonce and the public half of ephemeralPrivate: neither is
// filled in here, and the recipient needs that public key to derive the shared secret.
SealResult sealMessage(const Header& header, ByteView paddedPlaintext, ByteView cek,
                       ByteView ephemeralPrivate, ByteView recipientEncPublic,
                       ByteView recipientEncKeyID, ByteView recipientDeviceID,
                       ByteView deliveryID, ByteView wrapNonce, ByteView senderSigningKey) {
  const Ed25519Signer signer(senderSigningKey);
  const X25519Agreement ephemeral(ephemeralPrivate);
  const SealedBody body = sealBody(header, paddedPlaintext, cek);
  return sealForRecipient(header, body, cek, ephemeral, signer, recipientEncPublic,
                          recipientEncKeyID, recipientDeviceID, deliveryID, wrapNonce);
}

}  // namespace CorvaneRaveded::WireCrypto
