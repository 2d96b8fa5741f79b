#pragma once

// The head of a CBOR data item (major type and argument in the shortest form), shared by the general
// and the integer-keyed codec. Each profile keeps its own rules and its own error reports: reading
// a head only says which of the three head problems it met and lets the caller build the error.

#include <cstddef>
#include <cstdint>

#include "CorvaneRaveded/Bytes.hpp"

namespace CorvaneRaveded::CBORHead {

inline void appendBigEndian(Bytes& out, std::uint64_t value, int width) {
  for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Appends the head of major type `major` with `argument` in its shortest form.
inline void appendHead(Bytes& out, std::uint8_t major, std::uint64_t argument) {
  const auto initial = static_cast<std::uint8_t>(major << 5);
  if (argument < 24) {
    out.push_back(static_cast<std::uint8_t>(initial | argument));
  } else if (argument <= 0xFF) {
    out.push_back(initial | 24);
    appendBigEndian(out, argument, 1);
  } else if (argument <= 0xFFFF) {
    out.push_back(initial | 25);
    appendBigEndian(out, argument, 2);
  } else if (argument <= 0xFFFFFFFFull) {
    out.push_back(initial | 26);
    appendBigEndian(out, argument, 4);
  } else {
    out.push_back(initial | 27);
    appendBigEndian(out, argument, 8);
  }
}

enum class Problem {
  truncated,   // the argument's bytes run past the end of the input
  nonMinimal,  // the argument would fit a shorter form
  reserved,    // additional information 28 to 31: reserved or indefinite length
};

// Reads the argument that follows an initial byte with additional information `info`, from
// input[offset] on, and advances `offset` past it. On a problem it throws what `errorFor(problem)`
// returns.
template <typename ErrorFor>
std::uint64_t readArgument(ByteView input, std::size_t& offset, std::uint8_t info, ErrorFor&& errorFor) {
  if (info < 24) return info;
  std::size_t width = 0;
  std::uint64_t smallest = 0;
  switch (info) {
    case 24: width = 1, smallest = 24; break;
    case 25: width = 2, smallest = 0x100; break;
    case 26: width = 4, smallest = 0x10000; break;
    case 27: width = 8, smallest = 0x100000000ull; break;
    default: throw errorFor(Problem::reserved);
  }
  if (input.size() - offset < width) throw errorFor(Problem::truncated);
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value = (value << 8) | input[offset++];
  if (value < smallest) throw errorFor(Problem::nonMinimal);
  return value;
}

}  // namespace CorvaneRaveded::CBORHead
