#pragma once

#include <cstddef>
#include <exception>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "DevavuzIdevadid/ConfigFileStore.hpp"
#include "DevavuzIdevadid/JSONValue.hpp"

namespace DevavuzIdevadid {

enum class ClaudeSessionHookOutcome { installed, removed, unchanged };

class ClaudeSessionHookError : public std::exception {
 public:
  enum class Case { malformedConfiguration, staleConfiguration, verificationFailed, insecureJournal };

  explicit ClaudeSessionHookError(Case kind) : kind_(kind) {}

  Case kind() const { return kind_; }
  const char* caseName() const;
  const char* what() const noexcept override { return caseName(); }

  // Compares the case it carries (a defaulted comparison would need one of std::exception, which has
  // none, and so would not exist).
  bool operator==(const ClaudeSessionHookError& other) const { return kind_ == other.kind_; }

 private:
  Case kind_;
};

// Keeps the Claude Code prompt hook that tells the application which conversation is active: a
// "UserPromptSubmit" command hook in the Claude Code user settings that runs this executable with
// "--conversation-here --hook --profile claude", and the same command as a "PreToolUse" hook of the
// reply tool, which keeps what Claude Code tells it before the call runs. A small owner-only journal remembers the command it
// installed, so that a later install (after the application moved) removes the old command too. It
// never removes a handler that is not its own, refuses to write a file that changed under it, and puts
// the previous bytes back when its write does not read back.
class ClaudeSessionHookInstaller {
 public:
  static constexpr std::size_t maximumExecutablePathBytes = 4096;
  static constexpr std::size_t maximumJournalBytes = 16384;
  static constexpr std::size_t maximumJournalCommandBytes = 8192;
  static constexpr std::int64_t hookTimeoutSeconds = 5;
  // The "PreToolUse" entry's matcher: the reply tool of any MCP server entry.
  static constexpr std::string_view replyToolMatcher = "^mcp__.+__corvane_message_reply$";

  explicit ClaudeSessionHookInstaller(std::shared_ptr<ConfigFileStore> store) : store_(std::move(store)) {}

  // The executable path between apostrophes, each apostrophe in it written '\'' (POSIX shell quoting),
  // followed by " --conversation-here --hook --profile claude".
  static std::string hookCommand(std::string_view executable);

  // `installed` when the settings file was written, `unchanged` when it already held exactly the wanted
  // bytes. Throws ClaudeSessionHookError, the store's errors, JSONSerializationError and the journal
  // writer's POSIXError.
  ClaudeSessionHookOutcome install(std::string_view executable, const std::filesystem::path& settingsFile,
                                   const std::filesystem::path& journalFile) const;
  // Removes the command recorded in the journal and deletes the journal: `removed`, or `unchanged`
  // without a journal (the settings file is then not read).
  ClaudeSessionHookOutcome removeOwned(const std::filesystem::path& settingsFile,
                                       const std::filesystem::path& journalFile) const;

  // The settings document operations, exposed for their own tests.
  static JSONValue removingOwned(const JSONValue& root, const std::set<std::string>& ownedCommands);
  static JSONValue setting(const JSONValue& root, const std::string& command, const std::set<std::string>& ownedCommands);
  static bool containsExactCommand(const JSONValue& root, const std::string& command);

 private:
  std::shared_ptr<ConfigFileStore> store_;
};

}  // namespace DevavuzIdevadid
