#pragma once

// Which message the node pushed last into each person's Claude Code conversation. Claude Code hands
// the model a pushed message before it writes that message into the conversation's transcript, so a
// model that answers at once calls the reply tool while the transcript still names the message
// before: the transcript alone would bind the reply to that one. Written before a push leaves, this
// names the message a reply from the conversation must wait for. The node's own loops and a session
// watcher's, in a process of its own, push into the same conversations: the record is a file per
// conversation in the profile's state folder, the last push's message id, replaced whole.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace RadedazAvu {

class ClaudePushRecord {
 public:
  // The record's folder in a profile's state folder.
  static std::filesystem::path folderIn(const std::filesystem::path& stateRoot) { return stateRoot / "claude-pushes"; }

  explicit ClaudePushRecord(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // The message (a stable message id as lower-case UUID text) is being pushed into the conversation
  // (a session id, lower-case UUID text). Throws DevavuzIdevadid::POSIXError when it cannot be
  // written, std::invalid_argument for an id of another form.
  void record(std::string_view conversationID, std::string_view messageID) const;

  // The message pushed last into the conversation; none when none was recorded, or the record cannot
  // be read or is not the user's own file holding one such id.
  std::optional<std::string> last(std::string_view conversationID) const;

  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
};

}  // namespace RadedazAvu
