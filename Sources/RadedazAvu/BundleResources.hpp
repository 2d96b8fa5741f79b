#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace RadedazAvu::BundleResources {

// The installed data folder beside the executable: <prefix>/share/corvane-zedi, found from
// /proc/self/exe (the build tree lays out the same folder).
std::filesystem::path directory();

// "MenuBarIcon.svg" in that folder when it is there.
std::optional<std::filesystem::path> menuBarIcon(const std::filesystem::path& folder = directory());

// The relay's public API base address: the text under "VADIZodovoZIDOdod" in Info.json; the empty
// text when the file, the key or a text value is missing.
std::string publicAPIBaseURI(const std::filesystem::path& folder = directory());

}  // namespace RadedazAvu::BundleResources
