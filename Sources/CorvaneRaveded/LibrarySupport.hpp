#pragma once

// Small helpers that several of this library's sources share. Included by the library's own
// sources only.

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

#include "CorvaneRaveded/Bytes.hpp"

namespace CorvaneRaveded {

// Lengths in bytes of the wire's identifiers, SHA-256 hashes and Ed25519 signatures.
inline constexpr std::size_t identifierLength = 16;
inline constexpr std::size_t hashLength = 32;
inline constexpr std::size_t signatureLength = 64;

inline Bytes copyOf(ByteView bytes) { return Bytes(bytes.begin(), bytes.end()); }

inline bool sameBytes(ByteView a, ByteView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// ASCII lower case; every other byte stays as it is, whatever the locale.
inline char lowerASCIICharacter(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string lowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lowerASCIICharacter(c);
  return out;
}

// Lower case by the C library's current locale.
inline std::string lowered(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return result;
}

// A domain-separation label: the text and a terminating zero byte.
inline Bytes nulTerminatedLabel(std::string_view text) {
  Bytes label = bytesOf(text);
  label.push_back(0);
  return label;
}

// Secret bytes, wiped when they go out of scope.
struct WipedBytes {
  Bytes bytes;
  ~WipedBytes() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

}  // namespace CorvaneRaveded
