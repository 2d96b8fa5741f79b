/*
 * Turns 16 random bytes into hyphenated hex text after stamping the UUID version and variant bits.
 */
#include "CorvaneRaveded/RandomUUID.hpp"

#include "CorvaneRaveded/WireCrypto.hpp"

namespace CorvaneRaveded {

std::string randomUUIDText() {
  Bytes bytes = WireCrypto::secureRandom(16);
  // The high digit becomes 4 and the low one stays random: 0xAB turns into 0x4B.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  // The top two bits become 10, so 0xFF turns into 0xBF.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return text;
}

}  // namespace CorvaneRaveded
