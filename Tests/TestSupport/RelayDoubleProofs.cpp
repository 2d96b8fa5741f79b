/*
 * Checks a request's DPoP proof and returns the first fault found as a short reason, or an empty
 * verdict when the proof holds. The order runs from decoding through the single fields to the
 * signature, and only then to the two checks that depend on earlier requests, the jti and the
 * nonce. The caller owns usedJTIs, which grows only when a proof is accepted.
 */
#include "TestSupport/RelayDoubleProofs.hpp"

#include <vector>

#include "CorvaneRaveded/AuthDomain.hpp"
#include "CorvaneRaveded/CanonicalCBOR.hpp"
#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"

namespace TestSupport {

using CorvaneRaveded::Bytes;
using CorvaneRaveded::CBOREntry;
using CorvaneRaveded::CBORValue;

namespace {

RelayDoubleProofVerdict refuse(std::string reason, bool stale = false) { return {std::move(reason), stale}; }

}  // namespace

std::string relayDoubleNonceText(const Bytes& nonce) { return CorvaneRaveded::CanonicalBase64::encode(nonce); }

RelayDoubleProofVerdict relayDoubleCheckProof(const RelayDoubleRequest& request, const RelayDoubleDevice& device,
                                              std::string_view bearer, std::string_view bearerClass,
                                              const std::string& origin, std::set<Bytes>& usedJTIs) {
  if (request.headerCount("DPoP") != 1) return refuse("not exactly one DPoP header");
  const auto encoded = CorvaneRaveded::CanonicalBase64::decode(*request.header("DPoP"));
  if (!encoded) return refuse("DPoP header is not canonical Base64");
  CBORValue record;
  try {
    record = CorvaneRaveded::CanonicalCBOR::decodeStrict(*encoded);
  } catch (const CorvaneRaveded::CanonicalCBORError&) {
    return refuse("DPoP record is not canonical CBOR");
  }
  const auto keys = record.uintKeys();
  // The exact key set lets the helpers below dereference uintKeyed without a test.
  if (!keys || *keys != std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 15}) {
    return refuse("DPoP record keys");
  }
  // A value of the wrong type yields an empty optional, which equals no expected value, so the
  // comparisons below refuse it as well.
  auto text = [&](std::uint64_t key) { return record.uintKeyed(key)->textValue(); };
  auto bytes = [&](std::uint64_t key) { return record.uintKeyed(key)->byteValue(); };
  if (record.uintKeyed(0)->uintValue() != 1u) return refuse("DPoP version");
  if (text(1) != "Ed25519") return refuse("DPoP algorithm");
  if (text(2) != "DEVICE_AUTH") return refuse("DPoP key kind");
  if (text(3) != request.method) return refuse("DPoP method");
  if (text(4) != origin + request.operationPath) return refuse("DPoP htu");
  const std::string bearerText(bearer);
  if (bytes(5) != CorvaneRaveded::WireCrypto::sha256(CorvaneRaveded::viewOf(bearerText))) {
    return refuse("DPoP access token hash");
  }
  if (text(9) != std::string(bearerClass)) return refuse("DPoP bearer class");
  if (!record.uintKeyed(8)->uintValue()) return refuse("DPoP issue time");
  const auto jti = bytes(7);
  if (!jti || jti->size() != 16) return refuse("DPoP jti");
  const auto signature = bytes(15);
  if (!signature) return refuse("DPoP signature");

  // The signature covers the label and the map without entry 15, so 10 of the 11 entries are
  // encoded again.
  std::vector<CBOREntry> unsignedEntries;
  for (const auto& entry : *record.mapEntries()) {
    if (entry.key.uintValue() != 15u) unsignedEntries.push_back(entry);
  }
  Bytes signingInput(CorvaneRaveded::AuthDomain::dpop.begin(), CorvaneRaveded::AuthDomain::dpop.end());
  CorvaneRaveded::append(signingInput, CorvaneRaveded::CanonicalCBOR::encode(CBORValue::map(unsignedEntries)));
  if (!CorvaneRaveded::WireCrypto::verify(*signature, signingInput, device.deviceAuthPublicKey)) {
    return refuse("DPoP signature does not verify");
  }
  if (usedJTIs.count(*jti) != 0) return refuse("DPoP jti reused");
  // Comes last so that the stale flag means everything else held and a fresh nonce is enough. The
  // jti is not yet spent at this point, so a refusal here does not use it up.
  if (bytes(6) != device.currentNonce) return refuse("DPoP nonce is not the one issued", true);
  usedJTIs.insert(*jti);
  return {};
}

}  // namespace TestSupport
