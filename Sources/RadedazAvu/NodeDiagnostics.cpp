/*
 * Hands one diagnostic line to the caller's sink, or writes it to standard error when the sink is
 * empty.
 */
#include "RadedazAvu/NodeDiagnostics.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace RadedazAvu {

void writeStandardErrorLine(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t written = ::write(STDERR_FILENO, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // a closed standard error loses the line, nothing else
    // After a short write only the rest is sent: 4 of 10 bytes written leaves 6 for the next pass.
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

void emitDiagnostic(const NodeDiagnosticSink& sink, std::string_view line) {
  if (sink) {
    sink(line);
  } else {
    writeStandardErrorLine(line);
  }
}

}  // namespace RadedazAvu
