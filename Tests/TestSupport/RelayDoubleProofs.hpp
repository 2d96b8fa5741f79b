#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "CorvaneRaveded/Bytes.hpp"
#include "TestSupport/RelayDouble.hpp"

namespace TestSupport {

struct RelayDoubleProofVerdict {
  std::optional<std::string> refusal;  // absent when the proof holds
  bool staleNonce = false;             // the only fault a fresh nonce cures
};

// Checks the "DPoP" proof of `request` as the relay would: one header holding canonical Base64 of
// a canonical CBOR map with exactly the keys 0 to 9 and 15, version 1, "Ed25519", "DEVICE_AUTH",
// the request's method, the htu `origin` + operation path, the hash of `bearer`, the session's
// current nonce, a 16-byte jti never seen before, the bearer class, and an Ed25519 signature by
// the session's device-auth key. A jti is spent once the proof is otherwise sound.
RelayDoubleProofVerdict relayDoubleCheckProof(const RelayDoubleRequest& request, const RelayDoubleDevice& device,
                                              std::string_view bearer, std::string_view bearerClass,
                                              const std::string& origin, std::set<CorvaneRaveded::Bytes>& usedJTIs);

// The "DPoP-Nonce" header text of a nonce (canonical Base64).
std::string relayDoubleNonceText(const CorvaneRaveded::Bytes& nonce);

}  // namespace TestSupport
