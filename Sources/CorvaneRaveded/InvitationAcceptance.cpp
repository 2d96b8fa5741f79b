/*
 * Builds the invitee's acceptance as one signed byte string. The inputs are checked first and the
 * AI ids put in a fixed order; then the unsigned map is encoded behind the label, signed, and
 * encoded again with the signature added. Every check here throws before the wire key is used, so
 * refused input is never signed.
 */
#include "CorvaneRaveded/InvitationAcceptance.hpp"

#include <algorithm>

#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/SealedPackage.hpp"
#include "CorvaneRaveded/WireCanonicalCBOR.hpp"

namespace CorvaneRaveded {

namespace {

constexpr std::uint8_t encryptionAlgorithm = 1;
constexpr std::uint8_t signingAlgorithm = 2;

Bytes textEncoding(const std::string& text) { return CBOR::text(text).encoded(); }

// Judges by the decoded size: text passes only when it decodes to exactly 16 bytes.
bool isIdentifier(std::string_view text) {
  const auto bytes = Hex::decode(text);
  return bytes && bytes->size() == 16;
}

}  // namespace

const Bytes& InvitationAcceptanceV1::labelBytes() {
  static const Bytes label = [] {
    Bytes bytes = bytesOf(signatureLabel);
    bytes.push_back(0);
    return bytes;
  }();
  return label;
}

Bytes InvitationAcceptanceV1::signedRecord(const InvitationAcceptanceChallenge& challenge, ByteView accountID,
                                           ByteView deviceID, std::uint64_t wireGeneration,
                                           const WireIdentity& wireIdentity, const std::vector<std::string>& aiIDs,
                                           std::uint64_t issuedAt) {
  // With expiresAt 1000, an issuedAt of 1001 is malformed here, 1000 is expired just below, and
  // 999 goes on.
  if (accountID.size() != 16 || deviceID.size() != 16 || wireGeneration < 1 || issuedAt > challenge.expiresAt) {
    throw InvitationError::malformed("acceptance identity or time");
  }
  if (issuedAt == challenge.expiresAt) throw InvitationError::expired();

  std::vector<std::string> sorted = aiIDs;
  // Ordering by encoded form makes the record independent of the caller's order. It also puts
  // equal ids side by side, which the adjacent_find below needs to see a repeat.
  std::sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) {
    return CBOR::lexLess(textEncoding(a), textEncoding(b));
  });
  const bool repeated = std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
  if (sorted.empty() || sorted.size() > maxAIs || repeated) throw InvitationError::malformed("acceptance AI count");
  std::vector<CBOR> aiArray;
  for (const std::string& id : sorted) {
    // The id is written as text, not as decoded bytes, so its length in characters is fixed as
    // well.
    if (id.size() != 32 || !isIdentifier(id)) throw InvitationError::malformed("acceptance AI id");
    aiArray.push_back(CBOR::text(id));
  }

  // These checks are what make dereferencing the decoded ids in the map below valid.
  if (!isIdentifier(challenge.invitationID) || !isIdentifier(challenge.dizevuID)) {
    throw InvitationError::malformed("acceptance challenge identifiers");
  }

  CBOR::Map record{
      {0, CBOR::uint(1)},
      {1, CBOR::bytes(*Hex::decode(challenge.invitationID))},
      {2, CBOR::bytes(*Hex::decode(challenge.dizevuID))},
      {3, CBOR::bytes(Bytes(accountID.begin(), accountID.end()))},
      {4, CBOR::bytes(Bytes(deviceID.begin(), deviceID.end()))},
      {5, CBOR::uint(challenge.predecessorEpoch)},
      {6, CBOR::bytes(challenge.predecessorHash)},
      {7, CBOR::uint(wireGeneration)},
      {8, CBOR::bytes(WireCrypto::keyID(encryptionAlgorithm, wireIdentity.encryptPublicKey()))},
      {9, CBOR::bytes(WireCrypto::keyID(signingAlgorithm, wireIdentity.signPublicKey()))},
      {10, CBOR::array(std::move(aiArray))},
      {11, CBOR::uint(0)},
      {12, CBOR::uint(issuedAt)},
      {13, CBOR::uint(challenge.expiresAt)},
  };
  // The map is copied here, not moved, because key 15 is added to it afterwards. To check the
  // signature, a reader has to take key 15 out and encode the rest again behind the label.
  Bytes signingInput = labelBytes();
  append(signingInput, CBOR::map(record).encoded());
  record.emplace(15, CBOR::bytes(wireIdentity.signWithWireKey(signingInput)));
  return CBOR::map(std::move(record)).encoded();
}

}  // namespace CorvaneRaveded
