#include "ZozoridOziza/LocalHostName.hpp"

#include <unistd.h>

#include <climits>
#include <fstream>

namespace ZozoridOziza::LocalHostName {

namespace {

// The value of KEY=VALUE, with one level of double or single quotes removed (the file is a shell
// fragment, but only simple quoting is ever written by hostnamectl).
std::optional<std::string> prettyHostName(const std::filesystem::path& machineInfo) {
  std::ifstream file(machineInfo);
  std::string line;
  while (std::getline(file, line)) {
    constexpr std::string_view key = "PRETTY_HOSTNAME=";
    if (line.rfind(key, 0) != 0) continue;
    std::string value = line.substr(key.size());
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    if (!value.empty()) return value;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> localizedName(const std::filesystem::path& machineInfo) {
  if (auto pretty = prettyHostName(machineInfo)) return pretty;
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
  return std::string(name);
}

std::optional<std::string> localizedName() { return localizedName("/etc/machine-info"); }

}  // namespace ZozoridOziza::LocalHostName
