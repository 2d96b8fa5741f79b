#pragma once

// Small helpers several of the library's tests share.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

#include "CorvaneRaveded/Bytes.hpp"
#include "CorvaneRaveded/DeviceCredential.hpp"

namespace CorvaneRaveded::RavededTesting {

// The error of type Error that body throws, or nothing when it returns.
template <typename Error, typename Body>
std::optional<Error> caught(Body&& body) {
  try {
    body();
  } catch (const Error& error) {
    return error;
  }
  return std::nullopt;
}

// Bytes written in hexadecimal; text that is not hexadecimal fails the test.
inline Bytes hexBytes(std::string_view text) {
  auto bytes = Hex::decode(text);
  EXPECT_TRUE(bytes) << text;
  return bytes.value_or(Bytes{});
}

inline Bytes readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

}  // namespace CorvaneRaveded::RavededTesting
