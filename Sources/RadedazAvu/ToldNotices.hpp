#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace RadedazAvu {

// What the inbox loops of one profile have told the person, kept on disk so that a notice is told
// once: not again by the loop that a registration change or a launch starts afresh, nor by a session
// watcher's loop beside the node's. One owner-only file a subject in the profile's "notices" folder,
// named by the AI and the subject (a message id, or a condition of the AI such as its unavailable
// worker). A folder that cannot be used remembers nothing: the notice is told, as before, once per
// loop.
class ToldNotices {
 public:
  // The folder of the profile whose state root is `stateRoot`.
  explicit ToldNotices(std::filesystem::path stateRoot);

  // Claims the one notice about a message of the AI: true when none was told about it before, by any
  // loop, since it was last forgotten.
  bool firstAbout(std::string_view aiID, std::string_view messageID) const;
  // The message is settled (or its next notice is due): a later notice about it is told again.
  void forgetAbout(std::string_view aiID, std::string_view messageID) const;

  // Records `text` as what the person was last told of a condition of the AI: true when it differs
  // from what was told before (nothing, or a notice of another cause), so that it is to be told now.
  bool changedCondition(std::string_view aiID, std::string_view condition, std::string_view text) const;
  // The condition is over: its next notice is told again.
  void conditionCleared(std::string_view aiID, std::string_view condition) const;

  const std::filesystem::path& folder() const { return folder_; }

  // The largest condition record read back; a larger one is not what this wrote, and is written again.
  static constexpr std::int64_t maximumRecordBytes = 16 * 1024;

 private:
  // The subject's file, or an empty path for a name that is no plain file name.
  std::filesystem::path fileOf(std::string_view aiID, std::string_view subject) const;

  std::filesystem::path folder_;
};

}  // namespace RadedazAvu
