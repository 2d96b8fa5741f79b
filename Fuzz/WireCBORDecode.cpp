#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "CorvaneRaveded/WireCanonicalCBOR.hpp"

// Any input either is refused or decodes to a value whose canonical encoding is the input itself.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const CorvaneRaveded::ByteView input(data, size);
  try {
    const auto value = CorvaneRaveded::CBOR::decodeCanonical(input);
    const auto encoded = value.encoded();
    if (encoded.size() != size || !std::equal(encoded.begin(), encoded.end(), input.begin())) std::abort();
  } catch (const CorvaneRaveded::CBORDecodeError&) {
  }
  return 0;
}
