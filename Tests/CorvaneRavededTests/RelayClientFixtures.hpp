/*
 * Fixed identifiers and builders for a device session, its JSON form and proof material, plus a
 * reader that takes a request's proof apart again. The struct and JSON builders share the same
 * identifiers, expiry and key id, so both describe the same session when given equal keys, nonces
 * and tokens. The reader reports the proof's fields together with whether its signature holds
 * under a given key, which lets a test check content and signing separately.
 */
#pragma once

#include <string>

#include "CorvaneRaveded/AuthControls.hpp"
#include "CorvaneRaveded/AuthDomain.hpp"
#include "CorvaneRaveded/CanonicalCBOR.hpp"
#include "CorvaneRaveded/ContractV1.hpp"
#include "CorvaneRaveded/DeviceAuthority.hpp"
#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/RavededHTTPTransport.hpp"

// Values shared by the relay client's tests.
namespace RelayClientFixtures {

using namespace CorvaneRaveded;

// The letters are all hex digits, so each id reads as 16 bytes of lower-case hex, and differing
// letters make swapped ids show up in a comparison.
inline const std::string accountID = std::string(32, 'a');
inline const std::string deviceID = std::string(32, 'd');
inline const std::string dizevuID = std::string(32, 'e');
inline const std::string otherDevice = std::string(32, 'f');
inline const std::string idempotencyKey = "key_0123456789-abcdefgh";  // 23 characters
inline const std::string payloadHash = std::string(64, 'c');

inline Bytes nonceOf(std::uint8_t fill) { return Bytes(32, fill); }

inline DeviceSession sessionFor(const DeviceAuthKeyPair& key, Bytes initialNonce = nonceOf(1),
                                std::string access = "access-token", std::string refresh = "refresh-token") {
  DeviceSession session;
  session.accountID = accountID;
  session.deviceID = deviceID;
  session.cnfAuthKeyID = key.publicKey().keyIDHex(KeyPurpose::deviceAuth);
  session.accessToken = RedactedSecret(std::move(access));
  session.refreshToken = RedactedSecret(std::move(refresh));
  session.initialDPoPNonce = std::move(initialNonce);
  session.expiresAt = 1'800'003'600;
  return session;
}

// The relay's JSON of a device session.
inline std::string sessionJSON(const DeviceAuthKeyPair& key, const Bytes& nonce, const std::string& access,
                               const std::string& refresh) {
  // Tokens go in unescaped, so they must not contain quotes or backslashes.
  return "{\"access_token\":\"" + access + "\",\"account_id\":\"" + accountID + "\",\"cnf_auth_key_id\":\"" +
         key.publicKey().keyIDHex(KeyPurpose::deviceAuth) + "\",\"contract_version\":1,\"device_id\":\"" + deviceID +
         "\",\"dpop_nonce\":\"" + CanonicalBase64::encode(nonce) +
         "\",\"expires_at\":1800003600,\"key_generation\":1,\"refresh_token\":\"" + refresh +
         "\",\"wire_enc_key_id\":\"x\",\"wire_sign_key_id\":\"y\",\"wire_suites\":[1]}";
}

inline ProofMaterial material(std::uint8_t fill = 9, std::uint64_t issuedAt = 1'800'000'000) {
  // The default time is 3600 below the expiry used by the session builders.
  return ProofMaterial{Bytes(16, fill), issuedAt};
}

// The fields of a request's "DPoP" proof, after checking its signature under `key`.
struct ReadProof {
  std::string method;
  std::string htu;
  Bytes tokenHash;
  Bytes nonce;
  Bytes jti;
  std::uint64_t issuedAt = 0;
  std::string bearerClass;
  bool signatureValid = false;
};

inline ReadProof readProof(const RavededHTTPRequest& request, const DeviceAuthKeyPair& key) {
  ReadProof read;
  const auto header = request.header("DPoP");
  // A missing or undecodable header returns the defaults, with signatureValid still false.
  if (!header) return read;
  const auto bytes = CanonicalBase64::decode(*header);
  if (!bytes) return read;
  const CBORValue record = CanonicalCBOR::decodeStrict(*bytes);
  read.method = *record.uintKeyed(3)->textValue();
  read.htu = *record.uintKeyed(4)->textValue();
  read.tokenHash = *record.uintKeyed(5)->byteValue();
  read.nonce = *record.uintKeyed(6)->byteValue();
  read.jti = *record.uintKeyed(7)->byteValue();
  read.issuedAt = *record.uintKeyed(8)->uintValue();
  read.bearerClass = *record.uintKeyed(9)->textValue();
  std::vector<CBOREntry> unsignedEntries;
  // The signature can't cover itself, so entry 15 is dropped and the remaining entries are encoded
  // again.
  for (const auto& entry : *record.mapEntries()) {
    if (entry.key.uintValue() != 15u) unsignedEntries.push_back(entry);
  }
  // The domain bytes come before the encoded map, so the order of these two appends must match the
  // signer's.
  Bytes input(AuthDomain::dpop.begin(), AuthDomain::dpop.end());
  append(input, CanonicalCBOR::encode(CBORValue::map(unsignedEntries)));
  read.signatureValid = key.publicKey().isValidSignature(*record.uintKeyed(15)->byteValue(), input);
  return read;
}

}  // namespace RelayClientFixtures
