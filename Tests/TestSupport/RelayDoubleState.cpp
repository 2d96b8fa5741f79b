/*
 * Looks up and makes the session data behind the double's answers: devices and accounts by token,
 * request ids in sequence, and random bytes, hex and tokens.
 */
#include "TestSupport/RelayDoubleState.hpp"

#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"

namespace TestSupport {

// A linear scan that returns a pointer into the `devices` map, so changes made through it alter
// the stored session; null when no device matches.
RelayDoubleDevice* RelayDoubleState::deviceByAccessToken(const std::string& token) {
  for (auto& [id, device] : devices) {
    if (device.accessToken == token) return &device;
  }
  return nullptr;
}

RelayDoubleDevice* RelayDoubleState::deviceByRefreshToken(const std::string& token) {
  for (auto& [id, device] : devices) {
    if (device.refreshToken == token) return &device;
  }
  return nullptr;
}

RelayDoubleAccount* RelayDoubleState::accountByAccessToken(const std::string& token) {
  for (auto& [id, account] : accounts) {
    if (account.accessToken == token) return &account;
  }
  return nullptr;
}

// Pads the decimal counter with zeros to 32 characters: the first call, at 1, gives 31 zeros and a
// "1".
std::string RelayDoubleState::nextRequestID() {
  const std::string number = std::to_string(nextRequestNumber++);
  return std::string(32 - number.size(), '0') + number;
}

CorvaneRaveded::Bytes relayDoubleRandomBytes(std::size_t count) { return CorvaneRaveded::WireCrypto::secureRandom(count); }

std::string relayDoubleRandomHex(std::size_t byteCount) {
  return CorvaneRaveded::Hex::encode(relayDoubleRandomBytes(byteCount));
}

// Turns Base64 into base64url: 32 bytes encode to 44 characters, of which the last is the "="
// padding dropped here, leaving 43.
std::string relayDoubleRandomToken() {
  std::string token = CorvaneRaveded::CanonicalBase64::encode(relayDoubleRandomBytes(32));
  for (auto& c : token) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!token.empty() && token.back() == '=') token.pop_back();
  return token;
}

}  // namespace TestSupport
