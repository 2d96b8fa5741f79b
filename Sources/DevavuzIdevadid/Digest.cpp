/*
 * Provides hexadecimal text, SHA-256, random bytes and UUIDs on top of OpenSSL. A random UUID
 * draws its bytes from secureRandomBytes, and both UUID text forms go through hexLower. OpenSSL
 * failures become std::runtime_error, while malformed UUID text yields an empty optional.
 */
#include "DevavuzIdevadid/Digest.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <stdexcept>

namespace DevavuzIdevadid {

std::string hexLower(ByteView bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t byte : bytes) {
    // The byte 0xA7 gives 'a' (0xA7 >> 4 is 10) and then '7'.
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0x0F]);
  }
  return text;
}

SHA256Digest sha256(ByteView bytes) {
  SHA256Digest digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    throw std::runtime_error("sha256 failed");
  }
  return digest;
}

std::string sha256Hex(ByteView bytes) { return hexLower(sha256(bytes)); }

void secureRandomBytes(std::span<std::uint8_t> out) {
  std::size_t offset = 0;
  while (offset < out.size()) {
    // RAND_bytes takes its count as an int, so a larger request is filled in pieces of at most
    // INT_MAX.
    const std::size_t chunk = std::min<std::size_t>(out.size() - offset, INT_MAX);
    if (RAND_bytes(out.data() + offset, static_cast<int>(chunk)) != 1) {
      throw std::runtime_error("secure random source failed");
    }
    offset += chunk;
  }
}

UUID UUID::random() {
  UUID uuid;
  secureRandomBytes(uuid.bytes);
  // The version sits in the high nibble of byte 6: 0xB3 becomes 0x43.
  uuid.bytes[6] = static_cast<std::uint8_t>(0x40 | (uuid.bytes[6] & 0x0F));
  // The variant is the top two bits of byte 8, set to binary 10: 0xFF becomes 0xBF.
  uuid.bytes[8] = static_cast<std::uint8_t>(0x80 | (uuid.bytes[8] & 0x3F));
  return uuid;
}

std::optional<UUID> UUID::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  UUID uuid;
  std::size_t byte = 0;
  int high = -1;
  for (std::size_t index = 0; index < text.size(); ++index) {
    const char c = text[index];
    if (index == 8 || index == 13 || index == 18 || index == 23) {
      if (c != '-') return std::nullopt;
      continue;
    }
    int value = -1;
    if (c >= '0' && c <= '9') value = c - '0';
    else if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
    if (value < 0) return std::nullopt;
    if (high < 0) {
      high = value;
    } else {
      // With 36 characters and four hyphens, 32 digits remain, so byte ends at exactly 16. The
      // pair "3f" gives 3 << 4 | 15, which is 63.
      uuid.bytes[byte++] = static_cast<std::uint8_t>(high << 4 | value);
      high = -1;
    }
  }
  return uuid;
}

std::string UUID::lowercaseString() const {
  const std::string hex = hexLower(bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

std::string UUID::uppercaseString() const {
  std::string text = lowercaseString();
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace DevavuzIdevadid
