#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include "CorvaneRaveded/Bytes.hpp"
#include "CorvaneRaveded/ContractV1.hpp"
#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/DeviceSessionStateStore.hpp"
#include "CorvaneRaveded/LocalWireIdentity.hpp"

namespace CorvaneRaveded {

struct StoredWireIdentity {
  std::uint64_t generation = 0;  // 1 to 4,294,967,295
  LocalWireIdentity wire;
};

struct LoadedDeviceIdentity {
  StoredDeviceIdentity identity;
  DeviceAuthKeyPair key;
};

class DeviceIdentityStoring {
 public:
  virtual ~DeviceIdentityStoring() = default;
  virtual void save(const StoredDeviceIdentity& identity, const DeviceAuthKeyPair& key) = 0;
  virtual LoadedDeviceIdentity load() = 0;
  virtual void clear() = 0;
};

class WireIdentityStoring {
 public:
  virtual ~WireIdentityStoring() = default;
  virtual void save(const StoredDeviceIdentity& identity, std::uint64_t generation, const LocalWireIdentity& wire) = 0;
  virtual StoredWireIdentity load(const StoredDeviceIdentity& identity) = 0;
  virtual void clear() = 0;
};

// The JSON bodies both credential backends keep: compact, keys in ascending byte order, "/" escaped,
// bytes as canonical padded Base64. Decoders raise StrictJSONError for the text and the member
// names, then malformedRecord for member values.
namespace CredentialBodies {

inline constexpr std::uint64_t maximumGeneration = 4294967295ULL;

Bytes encodeDeviceIdentity(const StoredDeviceIdentity& identity, const DeviceAuthKeyPair& key);
// Raises DeviceCredentialError::malformedPrivateKey when the key bytes are refused.
LoadedDeviceIdentity decodeDeviceIdentity(ByteView body);

// One wire key body; generation 1 to 4,294,967,295 and a 32-byte key, else malformedRecord.
Bytes encodeWirePart(const StoredDeviceIdentity& identity, std::uint64_t generation, ByteView privateKey);
// The body must belong to the identity (account and device id, exact text).
std::pair<std::uint64_t, Bytes> decodeWirePart(ByteView body, const StoredDeviceIdentity& identity);

// The nonce must be 32 bytes, else malformedRecord.
Bytes encodeSession(const StoredDeviceSessionState& state);
StoredDeviceSessionState decodeSession(ByteView body);

// The state a session save stores: ids, key id and refresh token of the session, and the nonce.
// The session must belong to the identity and the nonce be 32 bytes, else malformedRecord.
StoredDeviceSessionState sessionStateFor(const StoredDeviceIdentity& identity, const DeviceSession& session,
                                         ByteView currentNonce);

// Both nonces must be 32 bytes and the stored nonce equal `expected` byte for byte, else
// malformedRecord; returns the state with `replacement` as its nonce.
StoredDeviceSessionState rotatedNonce(StoredDeviceSessionState state, ByteView expected, ByteView replacement);
void requireRotationNonces(ByteView expected, ByteView replacement);

// The stored session must belong to the identity, else malformedRecord.
void requireSessionBelongs(const StoredDeviceSessionState& state, const StoredDeviceIdentity& identity);

}  // namespace CredentialBodies

}  // namespace CorvaneRaveded
