// Feeds arbitrary bytes to the strict JSON reader. Whatever it accepts must survive the sorted
// compact writer: the written text reads back to the same value and is written the same again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "CorvaneRaveded/StrictJSON.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace CorvaneRaveded;
  JSONValue value;
  try {
    value = StrictJSON::parse(ByteView(data, size));
  } catch (const StrictJSONError&) {
    return 0;
  }
  const std::string written = StrictJSON::write(value);
  JSONValue reread;
  try {
    reread = StrictJSON::parse(std::string_view(written));
  } catch (const StrictJSONError&) {
    std::abort();  // the writer produced text the reader refuses
  }
  if (!(reread == value)) std::abort();
  if (StrictJSON::write(reread) != written) std::abort();
  return 0;
}
