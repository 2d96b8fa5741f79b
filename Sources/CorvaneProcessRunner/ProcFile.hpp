#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace CorvaneProcessRunner {

// What can be read from an open stream, "" when nothing. A process can end while its /proc files
// are read: the read then fails with ESRCH, which a character iterator over the stream turns into
// an exception; the stream inserter reports it as a short read instead.
inline std::string readRest(std::istream& stream) {
  std::ostringstream buffer;
  buffer << stream.rdbuf();
  return std::move(buffer).str();
}

// The whole of a file under /proc, or what could be read of it.
inline std::string readProcFile(const std::string& path) {
  std::ifstream stream(path, std::ios::binary);
  return readRest(stream);
}

}  // namespace CorvaneProcessRunner
