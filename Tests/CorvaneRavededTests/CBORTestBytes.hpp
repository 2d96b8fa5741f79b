#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "CorvaneRaveded/Bytes.hpp"
#include "CorvaneRaveded/DeviceCredential.hpp"

// Byte helpers shared by the tests of the two CBOR codecs.
namespace CorvaneRaveded::CBORTesting {

// Hex in the tables may contain spaces that group the bytes of one item.
inline Bytes fromHex(std::string_view hex) {
  std::string digits;
  for (const char c : hex) {
    if (c != ' ') digits.push_back(c);
  }
  auto bytes = Hex::decode(digits);
  EXPECT_TRUE(bytes.has_value()) << hex;
  return bytes.value_or(Bytes{});
}

inline std::string toHex(const Bytes& bytes) { return Hex::encode(bytes); }

// `heads` one-element array heads around an empty array: nesting `heads` deep.
inline Bytes nestedArrays(std::size_t heads) {
  Bytes out(heads, 0x81);
  out.push_back(0x80);
  return out;
}

}  // namespace CorvaneRaveded::CBORTesting
