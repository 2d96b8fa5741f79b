#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "DevavuzIdevadid/ConfigFileStore.hpp"
#include "DevavuzIdevadid/JSONValue.hpp"
#include "DevavuzIdevadid/MCPInstallPlan.hpp"
#include "TestFiles.hpp"

namespace DevavuzIdevadidTesting {

// The server registration the install tests write, and the same server after the application moved.
inline const DevavuzIdevadid::MCPShimRegistration registration{"/opt/corvane/bin/RadedazAvu",
                                                               {"--mcp-stdio", "--profile", "claude"}};
inline const DevavuzIdevadid::MCPShimRegistration movedRegistration{"/usr/local/bin/RadedazAvu",
                                                                    {"--mcp-stdio", "--profile", "claude"}};

// The real file store with hooks that let a test play another program editing the file between the
// installer's reads, or make a write fail. Every read and write is counted per path and logged.
class FaultInjectingConfigFileStore final : public DevavuzIdevadid::ConfigFileStore {
 public:
  // Called before the n-th read (1-based) of a path; may change the file or throw.
  std::function<void(const std::filesystem::path&, int)> beforeRead;
  // Called before the n-th write (1-based) of a path; may throw to fail the write.
  std::function<void(const std::filesystem::path&, int)> beforeWrite;

  std::vector<std::filesystem::path> writeLog;

  std::optional<std::string> read(const std::filesystem::path& file) override {
    const int count = ++reads_[file];
    if (beforeRead) beforeRead(file, count);
    return real_.read(file);
  }
  void replaceContents(std::string_view bytes, const std::filesystem::path& file) override {
    const int count = ++writes_[file];
    if (beforeWrite) beforeWrite(file, count);
    real_.replaceContents(bytes, file);
    writeLog.push_back(file);
  }

  int reads(const std::filesystem::path& file) const {
    const auto found = reads_.find(file);
    return found == reads_.end() ? 0 : found->second;
  }
  int writes(const std::filesystem::path& file) const {
    const auto found = writes_.find(file);
    return found == writes_.end() ? 0 : found->second;
  }

 private:
  DevavuzIdevadid::RealConfigFileStore real_;
  std::map<std::filesystem::path, int> reads_;
  std::map<std::filesystem::path, int> writes_;
};

// The error a failing store throws.
struct InjectedWriteFailure : std::runtime_error {
  InjectedWriteFailure() : std::runtime_error("injected write failure") {}
};

inline DevavuzIdevadid::JSONValue parseFile(const std::filesystem::path& file) {
  return DevavuzIdevadid::JSONValue::parse(readFile(file));
}

inline void makeFolder(const std::filesystem::path& folder, unsigned mode = 0700) {
  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), mode);
}

// An executable script standing for the installed application.
inline std::filesystem::path makeExecutable(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  writeFile(path, "#!/bin/sh\nexit 0\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

}  // namespace DevavuzIdevadidTesting
