// Feeds arbitrary text as a recorded process start time. Whatever is accepted must name a time
// that, written back in the registry pattern, reads as the same second.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "CorvaneProcessRunner/RunningProcessStartIdentity.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using CorvaneProcessRunner::RunningProcessStartIdentity::registryEpochSeconds;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto seconds = registryEpochSeconds(text);
  if (!seconds) return 0;
  const std::time_t time = static_cast<std::time_t>(*seconds);
  std::tm utc{};
  if (::gmtime_r(&time, &utc) == nullptr) return 0;
  char buffer[96];
  const std::size_t length = std::strftime(buffer, sizeof buffer, "%a %b %e %H:%M:%S %Y", &utc);
  if (length == 0) std::abort();
  if (registryEpochSeconds(std::string(buffer, length)) != seconds) std::abort();
  return 0;
}
