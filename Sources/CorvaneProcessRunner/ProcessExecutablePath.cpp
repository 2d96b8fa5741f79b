#include "CorvaneProcessRunner/ProcessExecutablePath.hpp"

#include <unistd.h>

#include "DevavuzIdevadid/UTF8Text.hpp"

namespace CorvaneProcessRunner {

namespace {

constexpr std::size_t executablePathBuffer = 4096;

}  // namespace

std::optional<std::string> processExecutablePath(std::int32_t pid) {
  if (pid < 1) return std::nullopt;
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string buffer(executablePathBuffer, '\0');
  const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
  if (length < 1) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(length));
  return DevavuzIdevadid::utf8Repaired(buffer);
}

}  // namespace CorvaneProcessRunner
