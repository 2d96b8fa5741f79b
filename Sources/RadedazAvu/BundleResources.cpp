/*
 * Finds the installed data folder from the running executable's own path and reads single items
 * from it, answering with an empty value when one is missing.
 */
#include "RadedazAvu/BundleResources.hpp"

#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

namespace RadedazAvu::BundleResources {

std::filesystem::path directory() {
  std::error_code error;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  // The first parent drops the file name, the second its folder: /opt/x/bin/app leads to
  // /opt/x/share/corvane-zedi.
  return executable.parent_path().parent_path() / "share" / "corvane-zedi";
}

std::optional<std::filesystem::path> menuBarIcon(const std::filesystem::path& folder) {
  std::error_code error;
  const auto icon = folder / "MenuBarIcon.svg";
  if (folder.empty() || !std::filesystem::is_regular_file(icon, error)) return std::nullopt;
  return icon;
}

std::string publicAPIBaseURI(const std::filesystem::path& folder) {
  std::ifstream file(folder / "Info.json");
  if (!file) return {};
  // With exceptions switched off, malformed JSON comes back as a discarded value, which the
  // is_object() test then rejects.
  const auto info = nlohmann::json::parse(file, nullptr, false);
  if (!info.is_object()) return {};
  const auto found = info.find("VADIZodovoZIDOdod");
  if (found == info.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

}  // namespace RadedazAvu::BundleResources
