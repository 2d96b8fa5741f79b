/*
 * Turns device identities, wire keys and device sessions into small JSON bodies and back, and
 * checks that a session or nonce fits before it is stored. Encoders build an object and hand it to
 * serialise; decoders run parseBody first and then read values through stringMember or key32, so a
 * body with missing or extra names fails before any value is looked at. A session save goes
 * through sessionStateFor and encodeSession, a nonce rotation through decodeSession,
 * requireSessionBelongs and rotatedNonce. The functions keep no state of their own, so locking is
 * left to the caller.
 */
#include "CorvaneRaveded/DeviceIdentityStore.hpp"

#include <openssl/crypto.h>

#include <algorithm>

#include "CorvaneRaveded/LibrarySupport.hpp"
#include "CorvaneRaveded/StrictJSON.hpp"

namespace CorvaneRaveded {

namespace CredentialBodies {

namespace {

using Error = DeviceIdentityStoreError;

// Private key bytes are wiped when the temporary copy goes away.

Bytes serialise(JSONValue::Object object) {
  std::string text = StrictJSON::write(JSONValue::object(std::move(object)));
  Bytes body(text.begin(), text.end());
  // The text is one more copy of the secret in the body, so it is overwritten before its memory is
  // released. A plain memset on a buffer about to be destroyed could be optimised away;
  // OPENSSL_cleanse is not.
  OPENSSL_cleanse(text.data(), text.size());
  return body;
}

JSONValue::Object parseBody(ByteView body, const std::vector<std::string_view>& members) {
  JSONValue::Object object = StrictJSON::parseObject(body);
  StrictJSON::requireExactMembers(object, members);
  return object;
}

// The key must be one that parseBody has already required, because at() raises its own exception
// for an absent name instead of malformedRecord. The returned reference points into the object and
// must not outlive it.
const std::string& stringMember(const JSONValue::Object& object, const std::string& key) {
  const std::string* text = object.at(key).stringValue();
  if (text == nullptr) throw Error::malformedRecord();
  return *text;
}

// Serves private keys and nonces alike. Text that is not canonical Base64 and text that decodes to
// 31 or 33 bytes end in the same malformedRecord.
Bytes key32(const JSONValue::Object& object, const std::string& key) {
  auto bytes = CanonicalBase64::decode(stringMember(object, key));
  if (!bytes || bytes->size() != 32) throw Error::malformedRecord();
  return std::move(*bytes);
}

}  // namespace

Bytes encodeDeviceIdentity(const StoredDeviceIdentity& identity, const DeviceAuthKeyPair& key) {
  WipedBytes raw{key.rawPrivateKey()};
  return serialise({
      {"account_id", JSONValue::string(identity.accountID)},
      {"device_id", JSONValue::string(identity.deviceID)},
      {"host", JSONValue::string(identity.host)},
      {"private_key", JSONValue::string(CanonicalBase64::encode(raw.bytes))},
  });
}

LoadedDeviceIdentity decodeDeviceIdentity(ByteView body) {
  const auto object = parseBody(body, {"account_id", "device_id", "host", "private_key"});
  StoredDeviceIdentity identity{stringMember(object, "account_id"), stringMember(object, "device_id"),
                                stringMember(object, "host")};
  WipedBytes raw{key32(object, "private_key")};
  return LoadedDeviceIdentity{std::move(identity), DeviceAuthKeyPair::fromRawPrivateKey(raw.bytes)};
}

Bytes encodeWirePart(const StoredDeviceIdentity& identity, std::uint64_t generation, ByteView privateKey) {
  // The upper bound also keeps the later cast to a signed 64-bit integer lossless.
  if (generation < 1 || generation > maximumGeneration || privateKey.size() != 32) throw Error::malformedRecord();
  return serialise({
      {"account_id", JSONValue::string(identity.accountID)},
      {"device_id", JSONValue::string(identity.deviceID)},
      {"key_generation", JSONValue::integer(static_cast<std::int64_t>(generation))},
      {"private_key", JSONValue::string(CanonicalBase64::encode(privateKey))},
  });
}

std::pair<std::uint64_t, Bytes> decodeWirePart(ByteView body, const StoredDeviceIdentity& identity) {
  const auto object = parseBody(body, {"account_id", "device_id", "key_generation", "private_key"});
  if (stringMember(object, "account_id") != identity.accountID || stringMember(object, "device_id") != identity.deviceID) {
    throw Error::malformedRecord();
  }
  const auto generation = object.at("key_generation").int64Value();
  // The value arrives signed, so it is tested before the cast: 0 and -1 fail the lower bound,
  // 4294967296 fails the upper one, and a value that is not an integer fails as an empty optional.
  if (!generation || *generation < 1 || static_cast<std::uint64_t>(*generation) > maximumGeneration) {
    throw Error::malformedRecord();
  }
  return {static_cast<std::uint64_t>(*generation), key32(object, "private_key")};
}

Bytes encodeSession(const StoredDeviceSessionState& state) {
  if (state.currentDPoPNonce.size() != 32) throw Error::malformedRecord();
  return serialise({
      {"account_id", JSONValue::string(state.accountID)},
      {"cnf_auth_key_id", JSONValue::string(state.cnfAuthKeyID)},
      {"device_id", JSONValue::string(state.deviceID)},
      {"dpop_nonce", JSONValue::string(CanonicalBase64::encode(state.currentDPoPNonce))},
      {"refresh_token", JSONValue::string(state.refreshToken.revealForAuthorization())},
  });
}

StoredDeviceSessionState decodeSession(ByteView body) {
  const auto object =
      parseBody(body, {"account_id", "cnf_auth_key_id", "device_id", "dpop_nonce", "refresh_token"});
  StoredDeviceSessionState state;
  state.accountID = stringMember(object, "account_id");
  state.cnfAuthKeyID = stringMember(object, "cnf_auth_key_id");
  state.deviceID = stringMember(object, "device_id");
  const std::string& token = stringMember(object, "refresh_token");
  // A session without a refresh token is refused on load even when its other members are well
  // formed.
  if (token.empty()) throw Error::malformedRecord();
  state.currentDPoPNonce = key32(object, "dpop_nonce");
  state.refreshToken = RedactedSecret(token);
  return state;
}

StoredDeviceSessionState sessionStateFor(const StoredDeviceIdentity& identity, const DeviceSession& session,
                                         ByteView currentNonce) {
  if (session.accountID != identity.accountID || session.deviceID != identity.deviceID || currentNonce.size() != 32) {
    throw Error::malformedRecord();
  }
  return StoredDeviceSessionState{session.accountID, session.deviceID, session.cnfAuthKeyID, session.refreshToken,
                                  Bytes(currentNonce.begin(), currentNonce.end())};
}

void requireRotationNonces(ByteView expected, ByteView replacement) {
  if (expected.size() != 32 || replacement.size() != 32) throw Error::malformedRecord();
}

StoredDeviceSessionState rotatedNonce(StoredDeviceSessionState state, ByteView expected, ByteView replacement) {
  requireRotationNonces(expected, replacement);
  // The four-iterator form of std::equal compares lengths too, so a stored nonce of another size
  // counts as a mismatch and is not read past its end. The state was passed by value, so a throw
  // here leaves the caller's own copy as it was.
  if (!std::equal(state.currentDPoPNonce.begin(), state.currentDPoPNonce.end(), expected.begin(), expected.end())) {
    throw Error::malformedRecord();
  }
  state.currentDPoPNonce.assign(replacement.begin(), replacement.end());
  return state;
}

void requireSessionBelongs(const StoredDeviceSessionState& state, const StoredDeviceIdentity& identity) {
  if (state.accountID != identity.accountID || state.deviceID != identity.deviceID) throw Error::malformedRecord();
}

}  // namespace CredentialBodies

}  // namespace CorvaneRaveded
