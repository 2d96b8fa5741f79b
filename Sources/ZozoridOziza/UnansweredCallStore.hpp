#pragma once

// What the calls a conversation left behind did (took effect unanswered, or may have), kept on disk
// per conversation until that conversation's model has read it. A node that quits, is killed or is
// served again forgets none of it: the next node tells the conversation before its next call that
// changes something, and a fresh request id can no longer make the same change twice.

#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ZozoridOziza {

// One call a conversation left behind: the words its model reads, and the request id that repeats it
// as the same request (none where the call's arguments carry none, as for a reply).
struct UnansweredCall {
  std::string line;
  std::optional<std::string> requestID;
  bool operator==(const UnansweredCall&) const = default;
};

class UnansweredCallStoreError : public std::exception {
 public:
  explicit UnansweredCallStoreError(int code);
  int code() const { return code_; }
  const char* caseName() const { return "storage"; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  int code_;
  std::string what_;
};

// One owner-only JSON file per conversation, named by the digest of the conversation's key; every
// change holds an exclusive lock on "unanswered.lock" and lands by a rename.
class UnansweredCallStore {
 public:
  static constexpr std::string_view lockFileName = "unanswered.lock";

  explicit UnansweredCallStore(std::filesystem::path root);

  // Adds the call to the conversation's record, on disk before it returns.
  void add(std::string_view conversation, const UnansweredCall& call);
  // The calls the conversation's model has not read yet, oldest first. A file that is not a private
  // one of this user, or cannot be read, raises; a record whose content does not decode holds nothing.
  std::vector<UnansweredCall> pending(std::string_view conversation) const;
  // Takes off the calls the model has read; calls added meanwhile stay.
  void drop(std::string_view conversation, const std::vector<UnansweredCall>& read);

  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path fileOf(std::string_view conversation) const;
  std::vector<UnansweredCall> readLocked(std::string_view conversation) const;
  void writeLocked(std::string_view conversation, const std::vector<UnansweredCall>& calls) const;

  std::filesystem::path root_;
  mutable std::mutex operation_;
};

}  // namespace ZozoridOziza
