#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>

namespace DevavuzIdevadid {

// Reads an open file to its end (a read that EINTR interrupts is repeated) and closes it, whatever
// the outcome. None when it holds more than `limit` bytes: reading stops there. A failed read throws
// POSIXError with its errno.
std::optional<std::string> readToEndAndClose(int fd, std::size_t limit = std::numeric_limits<std::size_t>::max());

}  // namespace DevavuzIdevadid
