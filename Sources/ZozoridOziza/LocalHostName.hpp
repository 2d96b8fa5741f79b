#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace ZozoridOziza::LocalHostName {

// This computer's display name, as the desktop shows it: the "PRETTY_HOSTNAME" of /etc/machine-info
// (set by hostnamectl) when it has one, else the host name. Nothing when neither is set.
std::optional<std::string> localizedName();

// The same, reading the given machine-info file (tests).
std::optional<std::string> localizedName(const std::filesystem::path& machineInfo);

}  // namespace ZozoridOziza::LocalHostName
