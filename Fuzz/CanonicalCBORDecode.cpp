#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "CorvaneRaveded/CanonicalCBOR.hpp"

// Any input either is refused or decodes to a value whose canonical encoding is the input itself.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const CorvaneRaveded::ByteView input(data, size);
  try {
    const auto value = CorvaneRaveded::CanonicalCBOR::decodeStrict(input);
    const auto encoded = CorvaneRaveded::CanonicalCBOR::encode(value);
    if (encoded.size() != size || !std::equal(encoded.begin(), encoded.end(), input.begin())) std::abort();
  } catch (const CorvaneRaveded::CanonicalCBORError&) {
  }
  return 0;
}
