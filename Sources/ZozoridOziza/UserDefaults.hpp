#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace ZozoridOziza {

// The person's preferences ("CorvaneZedi." keys): one JSON object in
// <configuration root>/CorvaneZedi/preferences.json. Nodes, the tool server and notifications in
// other processes read the mute keys, so every get reads the file afresh and nothing is cached.
class UserDefaults {
 public:
  static constexpr std::string_view mutedDizevuIDsKey = "CorvaneZedi.mutedDizevuIDs";

  // Without a file: the preferences file under the user's configuration root.
  explicit UserDefaults(std::optional<std::filesystem::path> file = std::nullopt);

  const std::filesystem::path& file() const { return file_; }

  // The stored value of a key; nothing when the key, the file or a readable object is missing.
  // The file is read only when it is a regular file of the user of at most 1 MiB, never through a
  // link; anything else reads as no preferences at all. Never throws.
  std::optional<nlohmann::json> value(std::string_view key) const;

  // The key's value as an array of texts; absent, or not an array made only of texts, reads as empty.
  std::vector<std::string> stringArray(std::string_view key) const;

  // <configuration root>/CorvaneZedi/preferences.json.
  static std::filesystem::path defaultFile();

 private:
  std::filesystem::path file_;
};

}  // namespace ZozoridOziza
