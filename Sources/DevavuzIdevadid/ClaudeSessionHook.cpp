/*
 * Adds this program's command handlers to another program's JSON settings file, takes them out
 * again, and records the installed command in a journal. Installing and removing follow the same
 * path: load the journal, read the settings, compute the wanted document in memory, read the
 * settings again to detect a change, write, and read back to verify. The journal comes last: it is
 * written once the settings hold the command, and deleted once they are absent or no longer hold
 * the recorded one. An interrupted run therefore does not lose track of an earlier command.
 */
#include "DevavuzIdevadid/ClaudeSessionHook.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "DevavuzIdevadid/AtomicFile.hpp"
#include "DevavuzIdevadid/DescriptorRead.hpp"
#include "DevavuzIdevadid/SortedPrettyJSON.hpp"

namespace DevavuzIdevadid {

namespace {

using Case = ClaudeSessionHookError::Case;

[[noreturn]] void fail(Case kind) { throw ClaudeSessionHookError(kind); }

// The journal's command, or nothing when there is no journal. The journal decides which handlers in
// another program's file count as ours, so it must be the user's own private file.
std::optional<std::string> loadJournal(const std::filesystem::path& journalFile) {
  // lstat does not follow a symbolic link, so a link at this path fails the regular-file test
  // below. Only ENOENT means that there is no journal; every other error is refused rather than
  // read as absence.
  struct stat seen {};
  if (::lstat(journalFile.c_str(), &seen) != 0) {
    if (errno == ENOENT) return std::nullopt;
    fail(Case::insecureJournal);
  }
  // The mask leaves the permission bits of group and others: mode 0600 gives 0 and passes, 0640
  // gives 0040 and fails. The size limit is inclusive.
  const auto privateFile = [](const struct stat& info) {
    return S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 0077) == 0 &&
           static_cast<std::size_t>(info.st_size) <= ClaudeSessionHookInstaller::maximumJournalBytes;
  };
  if (!privateFile(seen)) fail(Case::insecureJournal);

  // The path may have changed since lstat. O_NOFOLLOW makes open fail with ELOOP if it is now a
  // link, and O_NONBLOCK keeps open from waiting for a writer if it is now a FIFO.
  const int fd = ::open(journalFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP) fail(Case::insecureJournal);
    throw POSIXError(errno);
  }
  // The same device and inode show that the open file is the one examined above, and the
  // conditions are tested again on the descriptor because owner, mode and size can change in
  // between.
  struct stat opened {};
  const bool same = ::fstat(fd, &opened) == 0 && opened.st_dev == seen.st_dev && opened.st_ino == seen.st_ino &&
                    privateFile(opened);
  if (!same) {
    ::close(fd);
    fail(Case::insecureJournal);
  }
  // The limit is passed to the read as well, since the file can still grow after fstat.
  const auto content = readToEndAndClose(fd, ClaudeSessionHookInstaller::maximumJournalBytes);
  if (!content) fail(Case::insecureJournal);

  const JSONValue journal = JSONValue::parse(*content);
  const JSONValue* version = journal.member("version");
  const JSONValue* command = journal.member("command");
  if (version == nullptr || version->integerValue() == nullptr || command == nullptr ||
      command->stringValue() == nullptr) {
    throw JSONSerializationError::readFailed("the hook journal is not a record of version and command");
  }
  // Members that are missing or of the wrong type are a format error above; a readable record with
  // another version or an overlong command is refused as an insecure journal.
  if (*version->integerValue() != 1 || command->stringValue()->size() > ClaudeSessionHookInstaller::maximumJournalCommandBytes) {
    fail(Case::insecureJournal);
  }
  return *command->stringValue();
}

// Compact, members in the record's own order, as the platform encoder writes it.
void writeJournal(const std::filesystem::path& journalFile, const std::string& command) {
  AtomicFile::write("{\"version\":1,\"command\":" + jsonStringLiteral(command) + "}", journalFile);
}

void deleteJournal(const std::filesystem::path& journalFile) { ::unlink(journalFile.c_str()); }

// Absent settings count as an empty object, so an install can start from nothing. Bytes that do
// not parse, or whose root is not an object, throw, which keeps a file that was not understood
// from being overwritten.
JSONValue parseRoot(const std::optional<std::string>& bytes) {
  if (!bytes) return JSONValue::object();
  JSONValue root;
  try {
    root = JSONValue::parse(*bytes);
  } catch (const std::exception&) {
    fail(Case::malformedConfiguration);
  }
  if (root.objectValue() == nullptr) fail(Case::malformedConfiguration);
  return root;
}

// Ownership rests on the exact command text alone. The handler's type, its timeout and the event
// it stands under play no part.
bool isOwnedHandler(const JSONValue& handler, const std::set<std::string>& ownedCommands) {
  const JSONValue* command = handler.member("command");
  return command != nullptr && command->stringValue() != nullptr && ownedCommands.count(*command->stringValue()) > 0;
}

// Reads the store without letting a read failure decide anything but "not what was written".
std::optional<std::string> readQuietly(ConfigFileStore& store, const std::filesystem::path& file, bool& ok) {
  // The flag tells a failed read from a read that found nothing, as both return an empty optional.
  try {
    ok = true;
    return store.read(file);
  } catch (const std::exception&) {
    ok = false;
    return std::nullopt;
  }
}

}  // namespace

const char* ClaudeSessionHookError::caseName() const {
  switch (kind_) {
    case Case::malformedConfiguration: return "malformedConfiguration";
    case Case::staleConfiguration: return "staleConfiguration";
    case Case::verificationFailed: return "verificationFailed";
    case Case::insecureJournal: return "insecureJournal";
  }
  return "unknown";
}

std::string ClaudeSessionHookInstaller::hookCommand(std::string_view executable) {
  std::string command = "'";
  for (const char c : executable) {
    // Nothing can be escaped between apostrophes in the shell, so each one closes the quoted part,
    // adds an escaped apostrophe and opens a new part: /opt/it's becomes '/opt/it'\''s'.
    if (c == '\'') {
      command += "'\\''";
    } else {
      command.push_back(c);
    }
  }
  // This suffix is part of the text by which handlers are recognised. If it changes, handlers
  // installed with the old suffix are found only through the journal.
  command += "' --conversation-here --hook --profile claude";
  return command;
}

// Rebuilds each event's list without the owned handlers. Apart from the root, which must be an
// object, a value of unexpected shape is carried over unchanged: "hooks" that is no object, an
// event that is no list, an entry without a handler list.
JSONValue ClaudeSessionHookInstaller::removingOwned(const JSONValue& root, const std::set<std::string>& ownedCommands) {
  if (root.objectValue() == nullptr) fail(Case::malformedConfiguration);
  const JSONValue* hooks = root.member("hooks");
  if (hooks == nullptr || hooks->objectValue() == nullptr) return root;

  JSONValue::Object events = *hooks->objectValue();
  for (auto& [event, entries] : events) {
    const auto* list = entries.arrayValue();
    if (list == nullptr) continue;
    JSONValue::Array rebuilt;
    for (const JSONValue& entry : *list) {
      const JSONValue* handlers = entry.member("hooks");
      if (handlers == nullptr || handlers->arrayValue() == nullptr) {
        rebuilt.push_back(entry);
        continue;
      }
      JSONValue::Array kept;
      for (const JSONValue& handler : *handlers->arrayValue()) {
        if (!isOwnedHandler(handler, ownedCommands)) kept.push_back(handler);
      }
      if (kept.size() == handlers->arrayValue()->size()) {
        // Nothing of ours was in it: the entry stays as it is, an empty "hooks" list included.
        rebuilt.push_back(entry);
        continue;
      }
      // An entry that held nothing but owned handlers goes entirely, its matcher included. If one
      // foreign handler remains, the entry keeps its other members and a list of that one.
      if (kept.empty()) continue;
      JSONValue shortened = entry;
      (*shortened.objectValue())["hooks"] = JSONValue::array(std::move(kept));
      rebuilt.push_back(std::move(shortened));
    }
    // Assigned only after the loop, because the list being walked lies inside the value replaced
    // here. An event that loses its last entry stays as an empty list.
    entries = JSONValue::array(std::move(rebuilt));
  }
  JSONValue result = root;
  (*result.objectValue())["hooks"] = JSONValue::object(std::move(events));
  return result;
}

JSONValue ClaudeSessionHookInstaller::setting(const JSONValue& root, const std::string& command,
                                              const std::set<std::string>& ownedCommands) {
  // Removing first keeps repeated installs from piling up: each run ends with one new entry per
  // event, however many owned ones were there.
  JSONValue result = removingOwned(root, ownedCommands);
  JSONValue::Object events;
  if (const JSONValue* hooks = result.member("hooks")) {
    // Removal passes over a wrong shape, but here it throws, as an entry could be added only by
    // discarding what the user has there.
    if (hooks->objectValue() == nullptr) fail(Case::malformedConfiguration);
    events = *hooks->objectValue();
  }
  JSONValue::Array prompts;
  if (const auto found = events.find("UserPromptSubmit"); found != events.end()) {
    if (found->second.arrayValue() == nullptr) fail(Case::malformedConfiguration);
    prompts = *found->second.arrayValue();
  }
  JSONValue handler = JSONValue::object({{"type", JSONValue::string("command")},
                                         {"command", JSONValue::string(command)},
                                         {"timeout", JSONValue::integer(hookTimeoutSeconds)}});
  // Appended at the end, so our entry moves behind entries that others added after the last
  // install. The handler is copied here because the second event needs it too.
  prompts.push_back(JSONValue::object({{"hooks", JSONValue::array({handler})}}));
  events["UserPromptSubmit"] = JSONValue::array(std::move(prompts));
  // Before each call of the reply tool, whatever the server entry's name: the node binds the reply
  // by what Claude Code tells this hook (the tool use and the prompt that started the turn).
  JSONValue::Array calls;
  if (const auto found = events.find("PreToolUse"); found != events.end()) {
    if (found->second.arrayValue() == nullptr) fail(Case::malformedConfiguration);
    calls = *found->second.arrayValue();
  }
  calls.push_back(JSONValue::object({{"matcher", JSONValue::string(std::string(replyToolMatcher))},
                                     {"hooks", JSONValue::array({std::move(handler)})}}));
  events["PreToolUse"] = JSONValue::array(std::move(calls));
  (*result.objectValue())["hooks"] = JSONValue::object(std::move(events));
  return result;
}

// One match under any event is enough, so true does not show that both events have their entry;
// for that, install relies on its byte comparison.
bool ClaudeSessionHookInstaller::containsExactCommand(const JSONValue& root, const std::string& command) {
  const JSONValue* hooks = root.member("hooks");
  if (hooks == nullptr || hooks->objectValue() == nullptr) return false;
  for (const auto& [event, entries] : *hooks->objectValue()) {
    const auto* list = entries.arrayValue();
    if (list == nullptr) continue;
    for (const JSONValue& entry : *list) {
      const JSONValue* handlers = entry.member("hooks");
      if (handlers == nullptr || handlers->arrayValue() == nullptr) continue;
      for (const JSONValue& handler : *handlers->arrayValue()) {
        const JSONValue* text = handler.member("command");
        if (text != nullptr && text->stringValue() != nullptr && *text->stringValue() == command) return true;
      }
    }
  }
  return false;
}

ClaudeSessionHookOutcome ClaudeSessionHookInstaller::install(std::string_view executable,
                                                             const std::filesystem::path& settingsFile,
                                                             const std::filesystem::path& journalFile) const {
  // Checked before any file is read or written. An empty path fails as well, since it does not
  // start with a slash.
  if (!executable.starts_with('/') || executable.find('\n') != std::string_view::npos ||
      executable.size() > maximumExecutablePathBytes) {
    fail(Case::malformedConfiguration);
  }
  const std::string command = hookCommand(executable);
  const auto journalCommand = loadJournal(journalFile);
  const auto previous = store_->read(settingsFile);
  const JSONValue root = parseRoot(previous);

  // Both the new and the recorded command count as ours. After a move from /a/app to /b/app, the
  // handlers for /a/app are taken out and only those for /b/app are added.
  std::set<std::string> owned{command};
  if (journalCommand) owned.insert(*journalCommand);
  const std::string wanted = setting(root, command, owned).serialized();

  // The comparison is by bytes, so the same content in another layout is written anew. The journal
  // is written even when nothing changed, because it may be missing or still name an older
  // command.
  if (previous && *previous == wanted) {
    writeJournal(journalFile, command);
    return ClaudeSessionHookOutcome::unchanged;
  }
  // Comparing the optionals also catches a file that appeared or disappeared since the first read.
  if (store_->read(settingsFile) != previous) fail(Case::staleConfiguration);
  store_->replaceContents(wanted, settingsFile);

  bool readOK = false;
  const auto written = readQuietly(*store_, settingsFile, readOK);
  bool verified = readOK && written == wanted;
  if (verified) {
    try {
      verified = containsExactCommand(JSONValue::parse(*written), command);
    } catch (const std::exception&) {
      verified = false;
    }
  }
  if (!verified) {
    const auto now = readQuietly(*store_, settingsFile, readOK);
    // The old bytes go back only while the file still holds exactly what was written here;
    // otherwise someone else's newer content would be lost. If there was no file before, there are
    // no bytes to put back.
    if (readOK && now == wanted && previous) {
      try {
        store_->replaceContents(*previous, settingsFile);
      } catch (const std::exception&) {
        // The verification failure is what the caller needs to know.
      }
    }
    fail(Case::verificationFailed);
  }
  // If this write throws, the settings already hold the command. A later install with the same
  // path still recognises it by its text and records it then.
  writeJournal(journalFile, command);
  return ClaudeSessionHookOutcome::installed;
}

ClaudeSessionHookOutcome ClaudeSessionHookInstaller::removeOwned(const std::filesystem::path& settingsFile,
                                                                 const std::filesystem::path& journalFile) const {
  const auto journalCommand = loadJournal(journalFile);
  // Without a journal there is no record of which command is ours, so no handler can be claimed.
  if (!journalCommand) return ClaudeSessionHookOutcome::unchanged;
  const auto bytes = store_->read(settingsFile);
  if (!bytes) {
    deleteJournal(journalFile);
    return ClaudeSessionHookOutcome::removed;
  }
  const std::string wanted = removingOwned(parseRoot(bytes), {*journalCommand}).serialized();
  // Equal bytes mean that no owned handler was found and that the file already has the
  // serializer's layout. In another layout it is rewritten below even if no handler was taken out.
  if (wanted == *bytes) {
    deleteJournal(journalFile);
    return ClaudeSessionHookOutcome::removed;
  }
  if (store_->read(settingsFile) != bytes) fail(Case::staleConfiguration);
  store_->replaceContents(wanted, settingsFile);

  bool readOK = false;
  const auto written = readQuietly(*store_, settingsFile, readOK);
  bool verified = readOK && written == wanted;
  if (verified) {
    try {
      // The reverse of the check in install: the recorded command must be gone from every event.
      verified = !containsExactCommand(JSONValue::parse(*written), *journalCommand);
    } catch (const std::exception&) {
      verified = false;
    }
  }
  // The journal stays on this path, so a later call still knows which command to remove.
  if (!verified) fail(Case::verificationFailed);
  deleteJournal(journalFile);
  return ClaudeSessionHookOutcome::removed;
}

}  // namespace DevavuzIdevadid
