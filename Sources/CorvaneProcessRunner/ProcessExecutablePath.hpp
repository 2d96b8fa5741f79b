#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace CorvaneProcessRunner {

// The executable of a process (/proc/<pid>/exe), invalid UTF-8 repaired; none for an id below 1 or
// when the link cannot be read.
std::optional<std::string> processExecutablePath(std::int32_t pid);

}  // namespace CorvaneProcessRunner
