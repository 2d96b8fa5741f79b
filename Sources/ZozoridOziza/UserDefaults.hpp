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
  static constexpr std::string_view accountEmailKey = "CorvaneZedi.accountEmail";
  static constexpr std::string_view notificationsMutedKey = "CorvaneZedi.notificationsMuted";
  static constexpr std::string_view soundsMutedKey = "CorvaneZedi.soundsMuted";
  static constexpr std::string_view dizevuPausedKey = "CorvaneZedi.dizevuPaused";
  static constexpr std::string_view participationEnabledKey = "CorvaneZedi.participationEnabled";
  static constexpr std::string_view launchAtLoginEnabledKey = "CorvaneZedi.launchAtLoginEnabled";
  // The names given to other devices' AIs (ExternalAINames).
  static constexpr std::string_view externalAINamesKey = "CorvaneZedi.externalAINames";

  // Without a file: the preferences file under the user's configuration root.
  explicit UserDefaults(std::optional<std::filesystem::path> file = std::nullopt);

  const std::filesystem::path& file() const { return file_; }

  // The stored value of a key; nothing when the key, the file or a readable object is missing.
  // The file is read only when it is a regular file of the user of at most 1 MiB, never through a
  // link; anything else reads as no preferences at all. Never throws.
  std::optional<nlohmann::json> value(std::string_view key) const;

  // The key's value as an array of texts; absent, or not an array made only of texts, reads as empty.
  std::vector<std::string> stringArray(std::string_view key) const;
  // The key's value when it is a Boolean, or a text; nothing for an absent key or another kind.
  std::optional<bool> boolean(std::string_view key) const;
  std::optional<std::string> string(std::string_view key) const;
  // The key read as a switch, as the platform's preferences read one: `whenAbsent` for an absent key;
  // a Boolean as it is; a number true when not zero; a text true when its first non-blank character
  // is "Y", "y", "T", "t" or a digit 1 to 9; anything else false.
  bool flag(std::string_view key, bool whenAbsent) const;

  // Stores a value under the key, or removes the key, keeping every other key: the file is read
  // afresh, changed and replaced whole (0600 in a 0700 folder, crash-safe), so that the next get in
  // any process sees the change. A file that does not hold a JSON object is replaced by an object
  // with this key alone. Throws DevavuzIdevadid::POSIXError; the file then keeps its old content.
  void set(std::string_view key, const nlohmann::json& value) const;
  void remove(std::string_view key) const;

  // <configuration root>/CorvaneZedi/preferences.json.
  static std::filesystem::path defaultFile();

 private:
  std::filesystem::path file_;
};

}  // namespace ZozoridOziza
