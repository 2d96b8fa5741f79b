/*
 * Builds the records with which a device proves its keys during pairing, in sessions and on single
 * requests, and hashes or signs them. Each record is a CBOR map with small integer keys, encoded
 * canonically behind a label for its purpose, and those bytes are what gets hashed or signed. The
 * hash of a pair request goes into the device binding, and the binding's own hash goes into the
 * pair proof and the claim, which ties the steps together. Changing a key number, a field's type
 * or a label changes the signed bytes, so signer and verifier must change together.
 */
#include "CorvaneRaveded/AuthControls.hpp"

#include "CorvaneRaveded/WireCrypto.hpp"

namespace CorvaneRaveded {

namespace {

CBOREntry entry(std::uint64_t key, CBORValue value) { return CBOREntry(CBORValue::uint(key), std::move(value)); }
CBORValue cborValueBytes(ByteView bytes) { return CBORValue::bytes(Bytes(bytes.begin(), bytes.end())); }
CBORValue cborValueText(std::string_view text) { return CBORValue::text(std::string(text)); }

// The label constant whole (its zero byte included), then the record's canonical CBOR.
template <std::size_t N>
Bytes labelled(const std::array<std::uint8_t, N>& label, const CBORValue& record) {
  // The label keeps purposes apart: two records that encode to the same bytes still give different
  // input under different labels, so a signature for one does not fit the other.
  Bytes input(label.begin(), label.end());
  append(input, CanonicalCBOR::encode(record));
  return input;
}

// Sits at key 0 of the binding, pair proof, claim and session records. The pair request has its
// challenge at that key and carries no version.
constexpr std::uint64_t recordVersion = 1;

}  // namespace

// Returns string literals, so the pointer stays valid after the error object is gone.
const char* AuthControlError::caseName() const noexcept {
  switch (case_) {
    case Case::malformedIdentifier: return "malformedIdentifier";
    case Case::malformedHash: return "malformedHash";
    case Case::malformedNonce: return "malformedNonce";
  }
  return "unknown";
}

// MARK: PairRequestCommitment

CBORValue PairRequestCommitment::canonicalRecord() const {
  // A CBOR array is ordered, so the same suites listed in another order give another hash.
  std::vector<CBORValue> suites;
  suites.reserve(wireSuites.size());
  for (const std::uint64_t suite : wireSuites) suites.push_back(CBORValue::uint(suite));
  return CBORValue::map({
      entry(0, cborValueBytes(challenge)),
      entry(1, cborValueBytes(wireEncryptPublicKey)),
      entry(2, cborValueBytes(wireSignPublicKey)),
      entry(3, cborValueText(name)),
      entry(4, CBORValue::uint(keyGeneration)),
      entry(5, CBORValue::array(std::move(suites))),
  });
}

// The 32 bytes of SHA-256 are the length that DeviceAuthBinding::sign demands of its
// pairRequestHash.
Bytes PairRequestCommitment::hash() const { return WireCrypto::sha256(labelled(AuthDomain::pairRequest, canonicalRecord())); }

std::string PairRequestCommitment::hashHex() const { return Hex::encode(hash()); }

// MARK: DeviceAuthBinding

namespace {

// Builds both forms of the binding from one field list, so they cannot drift apart. With null
// signature pointers it holds keys 0 to 5, the part that is signed; with both given, keys 14 and
// 15 are added, since a signature cannot cover itself.
CBORValue bindingRecord(const Bytes& accountID, const Bytes& pairRequestHash, const Bytes& publicKey,
                        const Bytes& nonce, std::uint64_t issuedAt, const Bytes* wireSignature,
                        const Bytes* authSignature) {
  std::vector<CBOREntry> entries{
      entry(0, CBORValue::uint(recordVersion)), entry(1, CBORValue::bytes(accountID)),
      entry(2, CBORValue::bytes(pairRequestHash)), entry(3, CBORValue::bytes(publicKey)),
      entry(4, CBORValue::bytes(nonce)),         entry(5, CBORValue::uint(issuedAt)),
  };
  if (wireSignature) entries.push_back(entry(14, CBORValue::bytes(*wireSignature)));
  if (authSignature) entries.push_back(entry(15, CBORValue::bytes(*authSignature)));
  return CBORValue::map(std::move(entries));
}

}  // namespace

DeviceAuthBinding DeviceAuthBinding::sign(ByteView accountID, ByteView pairRequestHash,
                                          const DeviceAuthKeyPair& deviceAuthKey, ByteView nonce,
                                          std::uint64_t issuedAt, const WireSigning& wireSign) {
  // The lengths are checked before either key is used, so a malformed argument throws without
  // anything having been signed.
  if (accountID.size() != 16) throw AuthControlError(AuthControlError::Case::malformedIdentifier);
  if (pairRequestHash.size() != 32) throw AuthControlError(AuthControlError::Case::malformedHash);
  if (nonce.size() != 32) throw AuthControlError(AuthControlError::Case::malformedNonce);

  DeviceAuthBinding binding;
  binding.accountID_.assign(accountID.begin(), accountID.end());
  binding.pairRequestHash_.assign(pairRequestHash.begin(), pairRequestHash.end());
  // Taken from the pair that signs below, so the binding names the very key that verifies
  // authSignature_.
  binding.deviceAuthPublicKey_ = deviceAuthKey.publicKey().raw;
  binding.nonce_.assign(nonce.begin(), nonce.end());
  binding.issuedAt_ = issuedAt;

  const Bytes input =
      labelled(AuthDomain::binding, bindingRecord(binding.accountID_, binding.pairRequestHash_,
                                                  binding.deviceAuthPublicKey_, binding.nonce_, issuedAt, nullptr,
                                                  nullptr));
  // Both keys sign the same input and neither signature covers the other, so each can be verified
  // alone. The wire key is reached only through the callback, which gets the full labelled bytes.
  binding.wireSignature_ = wireSign(input);
  binding.authSignature_ = deviceAuthKey.sign(input);
  return binding;
}

CBORValue DeviceAuthBinding::signedRecord() const {
  return bindingRecord(accountID_, pairRequestHash_, deviceAuthPublicKey_, nonce_, issuedAt_, &wireSignature_,
                       &authSignature_);
}

// Covers keys 0 to 5 and both signatures, under a label constant of its own. Replacing either
// signature therefore changes this hash, and with it what a pair proof or claim refers to.
Bytes DeviceAuthBinding::bindingHash() const {
  return WireCrypto::sha256(labelled(AuthDomain::bindingHash, signedRecord()));
}

std::string DeviceAuthBinding::bindingHashHex() const { return Hex::encode(bindingHash()); }

// The account id and the hash are written as hex, the key, nonce and signatures as base64. The
// signatures cover the raw bytes in the CBOR record and not this JSON, so a verifier has to decode
// the fields and rebuild keys 0 to 5.
JSONValue DeviceAuthBinding::wireJSON() const {
  return JSONValue::object({
      {"contract_version", JSONValue::integer(1)},
      {"account_id", JSONValue::string(Hex::encode(accountID_))},
      {"pair_request_hash", JSONValue::string(Hex::encode(pairRequestHash_))},
      {"device_auth_public_key", JSONValue::string(CanonicalBase64::encode(deviceAuthPublicKey_))},
      {"nonce", JSONValue::string(CanonicalBase64::encode(nonce_))},
      {"issued_at", JSONValue::integer(static_cast<std::int64_t>(issuedAt_))},
      {"wire_sign_signature", JSONValue::string(CanonicalBase64::encode(wireSignature_))},
      {"device_auth_signature", JSONValue::string(CanonicalBase64::encode(authSignature_))},
  });
}

// MARK: Device-auth signatures

PairAuthProof PairAuthProof::sign(ByteView accountID, std::string_view deviceCode, ByteView pairRequestHash,
                                  ByteView bindingHash, ByteView pairingNonce, std::uint64_t expiresAt,
                                  const DeviceAuthKeyPair& deviceAuthKey) {
  const CBORValue record = CBORValue::map({
      entry(0, CBORValue::uint(recordVersion)),
      entry(1, cborValueBytes(accountID)),
      entry(2, cborValueText(deviceCode)),
      entry(3, cborValueBytes(pairRequestHash)),
      entry(4, cborValueBytes(bindingHash)),
      entry(5, cborValueBytes(pairingNonce)),
      entry(6, CBORValue::uint(expiresAt)),
  });
  // Only the signature goes into the result, so a verifier needs each field from elsewhere, equal
  // to the byte.
  return PairAuthProof{deviceAuthKey.sign(labelled(AuthDomain::pairProof, record))};
}

DeviceAuthClaim DeviceAuthClaim::sign(ByteView accountID, ByteView accountSessionID, std::string_view deviceCode,
                                      ByteView pairRequestHash, ByteView bindingHash, ByteView claimNonce,
                                      ByteView authorisationHash, std::uint64_t issuedAt,
                                      const DeviceAuthKeyPair& deviceAuthKey) {
  // Key numbers have meaning only within one record: the session id at key 2 moves the device code
  // to key 3, while the pair proof has it at key 2.
  const CBORValue record = CBORValue::map({
      entry(0, CBORValue::uint(recordVersion)),
      entry(1, cborValueBytes(accountID)),
      entry(2, cborValueBytes(accountSessionID)),
      entry(3, cborValueText(deviceCode)),
      entry(4, cborValueBytes(pairRequestHash)),
      entry(5, cborValueBytes(bindingHash)),
      entry(6, cborValueBytes(claimNonce)),
      entry(7, cborValueBytes(authorisationHash)),
      entry(8, CBORValue::uint(issuedAt)),
  });
  return DeviceAuthClaim{deviceAuthKey.sign(labelled(AuthDomain::claim, record))};
}

DeviceSessionProof DeviceSessionProof::sign(ByteView accountSessionID, ByteView deviceID, ByteView challengeNonce,
                                            std::uint64_t issuedAt, std::uint64_t expiresAt,
                                            const DeviceAuthKeyPair& deviceAuthKey) {
  // The key id at key 3 is derived from the signing pair itself, so the proof cannot name a
  // different key than the one that signed it.
  const CBORValue record = CBORValue::map({
      entry(0, CBORValue::uint(recordVersion)),
      entry(1, cborValueBytes(accountSessionID)),
      entry(2, cborValueBytes(deviceID)),
      entry(3, CBORValue::bytes(deviceAuthKey.publicKey().keyID(KeyPurpose::deviceAuth))),
      entry(4, cborValueBytes(challengeNonce)),
      entry(5, CBORValue::uint(issuedAt)),
      entry(6, CBORValue::uint(expiresAt)),
  });
  return DeviceSessionProof{deviceAuthKey.sign(labelled(AuthDomain::session, record))};
}

// MARK: DPoP

std::string_view rawValue(BearerClass bearerClass) {
  return bearerClass == BearerClass::access ? "ACCESS" : "REFRESH";
}

// The inverse of rawValue, exact and case-sensitive: "access" gives nothing.
template <>
std::optional<BearerClass> fromRawValue<BearerClass>(std::string_view text) {
  if (text == "ACCESS") return BearerClass::access;
  if (text == "REFRESH") return BearerClass::refresh;
  return std::nullopt;
}

ProofMaterial ProofMaterial::fresh(std::chrono::system_clock::time_point now) {
  return fresh(now, [](std::size_t count) { return WireCrypto::secureRandom(count); });
}

ProofMaterial ProofMaterial::fresh(std::chrono::system_clock::time_point now, const RandomSource& random) {
  Bytes jti = random(jtiLength);
  // A source that returns the wrong number of bytes is treated as a failed generator, so no
  // material with a short or long jti comes out.
  if (jti.size() != jtiLength) throw WireCrypto::RandomError::csprngFailed();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // A clock before 1970 gives 0. Cast directly, -5 seconds would become 18446744073709551611.
  return ProofMaterial{std::move(jti), seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0};
}

// The record carries this digest in place of the bearer token, so the token's text does not appear
// in the proof.
Bytes DPoPProof::accessTokenHash(const RedactedSecret& bearer) {
  return WireCrypto::sha256(viewOf(bearer.revealForAuthorization()));
}

DPoPProof DPoPProof::sign(std::string_view method, std::string_view canonicalURI, const RedactedSecret& bearer,
                          ByteView nonce, ByteView jti, std::uint64_t issuedAt, BearerClass bearerClass,
                          const DeviceAuthKeyPair& deviceAuthKey) {
  std::vector<CBOREntry> entries{
      entry(0, CBORValue::uint(1)),           entry(1, cborValueText("Ed25519")),
      entry(2, cborValueText("DEVICE_AUTH")), entry(3, cborValueText(method)),
      entry(4, cborValueText(canonicalURI)),  entry(5, CBORValue::bytes(accessTokenHash(bearer))),
      entry(6, cborValueBytes(nonce)),        entry(7, cborValueBytes(jti)),
      entry(8, CBORValue::uint(issuedAt)),    entry(9, cborValueText(rawValue(bearerClass))),
  };
  // The entries are copied here because they are needed again: the signature covers keys 0 to 9
  // and is then appended to the same list to form the full record.
  Bytes signature = deviceAuthKey.sign(labelled(AuthDomain::dpop, CBORValue::map(entries)));
  entries.push_back(entry(signatureKey, CBORValue::bytes(signature)));
  // The signature can be moved now, as the record already holds its own copy.
  return DPoPProof{CBORValue::map(std::move(entries)), std::move(signature)};
}

std::string DPoPProof::headerValue() const { return CanonicalBase64::encode(CanonicalCBOR::encode(record)); }

// Recovers the bytes that were signed by dropping the signature entry and encoding the rest again.
// This relies on signatureKey differing from keys 0 to 9, or a signed field would be lost. A
// record without map entries gives the encoding of an empty map.
Bytes DPoPProof::unsignedRecordBytes() const {
  std::vector<CBOREntry> entries;
  if (const auto* all = record.mapEntries()) {
    for (const auto& e : *all) {
      if (e.key != CBORValue::uint(signatureKey)) entries.push_back(e);
    }
  }
  return CanonicalCBOR::encode(CBORValue::map(std::move(entries)));
}

// Gives the same bytes that sign passed to the key, label first, so the stored signature can be
// checked against them.
Bytes DPoPProof::signingInput() const {
  Bytes input(AuthDomain::dpop.begin(), AuthDomain::dpop.end());
  append(input, unsignedRecordBytes());
  return input;
}

}  // namespace CorvaneRaveded
