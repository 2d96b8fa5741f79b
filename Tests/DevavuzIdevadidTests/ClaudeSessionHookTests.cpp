/*
 * Checks how the session hook installer edits a Claude settings file and the journal that
 * remembers which command it installed. Each test works in its own temporary home, through a file
 * store that counts reads and writes per path and can change a file just before a read. An install
 * checks the journal first, then loads the settings, takes out its own handlers, appends fresh
 * ones, re-reads before writing and reads back afterwards; the journal is left behind only when
 * that succeeds. Removal goes by the journal. Handlers are recognised by their exact command text,
 * so foreign entries have to survive both operations.
 */
#include "DevavuzIdevadid/ClaudeSessionHook.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "DevavuzIdevadid/AtomicFile.hpp"
#include "Helpers/InstallFixtures.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

namespace DevavuzIdevadid {
namespace {

using CorvaneTesting::TemporaryDirectory;
using DevavuzIdevadidTesting::FaultInjectingConfigFileStore;
using DevavuzIdevadidTesting::makeFolder;
using DevavuzIdevadidTesting::modeOf;
using DevavuzIdevadidTesting::parseFile;
using DevavuzIdevadidTesting::readFile;
using DevavuzIdevadidTesting::writeFile;
using HookOutcome = ClaudeSessionHookOutcome;
using HookCase = ClaudeSessionHookError::Case;

// An absolute path, because the installer refuses relative ones.
const std::string executable = "/opt/corvane/bin/RadedazAvu";
// The exact text the installer must build from the path above: the path in single quotes, then
// fixed arguments. Ownership is decided by comparing this string, so a change of even one space
// would turn handlers already installed into foreign ones.
const std::string command = "'/opt/corvane/bin/RadedazAvu' --conversation-here --hook --profile claude";

// Member order matters. Both paths are built from the temporary home and the installer from the
// store, so each of these has to be declared before its users. The test framework creates a new
// fixture for each test, which is why the read and write counts below start at zero.
class ClaudeSessionHookTest : public ::testing::Test {
 protected:
  HookOutcome install(const std::string& path = executable) { return installer_.install(path, settings_, journal_); }
  // Returns the case of a hook error, or nothing if the action succeeded. Other exception types
  // pass through and fail the test, so errors from JSON parsing need EXPECT_THROW instead.
  std::optional<HookCase> hookError(const std::function<void()>& action) {
    try {
      action();
    } catch (const ClaudeSessionHookError& error) {
      return error.kind();
    }
    return std::nullopt;
  }
  // The timeout of 5 is part of the expected handler, since the tests compare whole JSON values.
  JSONValue handler(const std::string& text) {
    return JSONValue::object({{"type", JSONValue::string("command")},
                              {"command", JSONValue::string(text)},
                              {"timeout", JSONValue::integer(5)}});
  }
  // An entry without a matcher, which is the shape the installer uses for its prompt hook.
  JSONValue entryWith(std::vector<JSONValue> handlers) {
    return JSONValue::object({{"hooks", JSONValue::array(std::move(handlers))}});
  }
  void writeSettings(const JSONValue& value) {
    makeFolder(settings_.parent_path(), 0755);
    writeFile(settings_, value.serialized());
  }
  // The mode is set after writing, so it depends neither on the umask nor on the mode of a file
  // already there. The default of 0600 is one the installer accepts; a test passes 0640 to be
  // refused.
  void writeJournal(const std::string& text, unsigned mode = 0600) {
    makeFolder(journal_.parent_path());
    writeFile(journal_, text);
    ::chmod(journal_.c_str(), mode);
  }

  TemporaryDirectory home_;
  std::filesystem::path settings_ = home_ / ".claude" / "settings.json";
  std::filesystem::path journal_ = home_ / "data" / "Corvane" / "profiles" / "claude" / "v1" / "claude-session-hook.json";
  std::shared_ptr<FaultInjectingConfigFileStore> store_ = std::make_shared<FaultInjectingConfigFileStore>();
  ClaudeSessionHookInstaller installer_{store_};
};

// The prompt hook, and the same command before every call of the reply tool of any server entry.
TEST_F(ClaudeSessionHookTest, AMissingSettingsFileGetsOnlyTheHook) {
  EXPECT_EQ(install(), HookOutcome::installed);
  // The matcher is anchored at both ends and needs at least one character for the server name:
  // "mcp__x__corvane_message_reply" matches, while a tool with a longer ending does not.
  const JSONValue beforeReply = JSONValue::object(
      {{"matcher", JSONValue::string("^mcp__.+__corvane_message_reply$")}, {"hooks", JSONValue::array({handler(command)})}});
  EXPECT_EQ(parseFile(settings_),
            JSONValue::object({{"hooks", JSONValue::object({{"UserPromptSubmit", JSONValue::array({entryWith({handler(command)})})},
                                                            {"PreToolUse", JSONValue::array({beforeReply})}})}}));
  EXPECT_EQ(modeOf(settings_), 0600u);
  // Compared as raw text, so the escaped slashes, the key order and the missing final newline are
  // all part of what is checked.
  EXPECT_EQ(readFile(journal_),
            R"({"version":1,"command":"'\/opt\/corvane\/bin\/RadedazAvu' --conversation-here --hook --profile claude"})");
  EXPECT_EQ(modeOf(journal_), 0600u);
  EXPECT_EQ(modeOf(journal_.parent_path()), 0700u);

  // A second install must leave the bytes as they are and must not write at all. The write count
  // stays at 1, which a rewrite with identical content would raise to 2.
  const std::string bytes = readFile(settings_);
  EXPECT_EQ(install(), HookOutcome::unchanged);
  EXPECT_EQ(readFile(settings_), bytes);
  EXPECT_EQ(store_->writes(settings_), 1);
}

// The prompt list starts with three entries. The first loses the installer's handler and keeps
// "echo mine", the second held nothing else and disappears, the third stays. The fresh entry goes
// last, so there are three again. No journal exists here, so the current command alone is enough
// to recognise old copies.
TEST_F(ClaudeSessionHookTest, KeepsForeignHandlersAndMovesItsOwnEntryToTheEnd) {
  makeFolder(home_ / ".claude", 0755);
  writeFile(settings_, R"({"model": "opus", "hooks": {"UserPromptSubmit": [
      {"hooks": [{"type": "command", "command": "'/opt/corvane/bin/RadedazAvu' --conversation-here --hook --profile claude", "timeout": 5},
                 {"type": "command", "command": "echo mine"}]},
      {"matcher": "", "hooks": [{"type": "command", "command": "'/opt/corvane/bin/RadedazAvu' --conversation-here --hook --profile claude", "timeout": 5}]},
      {"hooks": [{"type": "command", "command": "later"}]}],
    "Stop": [{"hooks": [{"type": "command", "command": "notify"}]}],
    "PreToolUse": [{"matcher": "Bash", "hooks": [{"type": "command", "command": "guard"}]}]}})");
  EXPECT_EQ(install(), HookOutcome::installed);
  const JSONValue root = parseFile(settings_);
  // This points into root, which has to stay alive while calls is used.
  const auto* calls = root.member("hooks")->member("PreToolUse")->arrayValue();
  ASSERT_EQ(calls->size(), 2u);
  EXPECT_EQ((*calls)[0], JSONValue::parse(R"({"matcher":"Bash","hooks":[{"type":"command","command":"guard"}]})"));
  EXPECT_EQ(*(*calls)[1].member("hooks"), JSONValue::array({handler(command)}));
  EXPECT_EQ(*root.member("model"), JSONValue::string("opus"));
  EXPECT_EQ(*root.member("hooks")->member("Stop"), JSONValue::parse(R"([{"hooks":[{"type":"command","command":"notify"}]}])"));
  EXPECT_EQ(*root.member("hooks")->member("UserPromptSubmit"),
            JSONValue::array({entryWith({JSONValue::parse(R"({"type":"command","command":"echo mine"})")}),
                              entryWith({JSONValue::parse(R"({"type":"command","command":"later"})")}),
                              entryWith({handler(command)})}));
  // The mode of a folder that already exists is left alone.
  EXPECT_EQ(modeOf(home_ / ".claude"), 0755u);
}

TEST_F(ClaudeSessionHookTest, AFileInAnotherFormatIsRewrittenEvenWithTheHookInPlace) {
  makeFolder(home_ / ".claude", 0755);
  writeFile(settings_, JSONValue::object({{"hooks", JSONValue::object({{"UserPromptSubmit",
                                                                       JSONValue::array({entryWith({handler(command)})})}})}})
                           .toFoundation()
                           .dump());
  EXPECT_EQ(install(), HookOutcome::installed);
  // The first install leaves the file in a form that the second accepts as it stands, so repeated
  // installs settle after one rewrite.
  EXPECT_EQ(install(), HookOutcome::unchanged);
}

// After the executable has moved, only the journal still knows the old command. It is cleared from
// events the installer does not write to as well: SessionStart loses the old handler and keeps
// "keep". Notification holds a string instead of a list and is passed over, not rejected.
TEST_F(ClaudeSessionHookTest, TheOldCommandFromTheJournalIsRemovedFromEveryEvent) {
  const std::string old = "'/old/place/RadedazAvu' --conversation-here --hook --profile claude";
  writeSettings(JSONValue::object(
      {{"hooks", JSONValue::object({{"UserPromptSubmit", JSONValue::array({entryWith({handler(old)})})},
                                    {"SessionStart", JSONValue::array({entryWith({handler(old), handler("keep")})})},
                                    {"Notification", JSONValue::string("not a list")}})}}));
  // Dumping the string adds the quotes and escapes that make the command a valid JSON value.
  writeJournal("{\"version\":1,\"command\":" + JSONValue::string(old).toFoundation().dump() + "}");
  EXPECT_EQ(install(), HookOutcome::installed);
  const JSONValue hooks = *parseFile(settings_).member("hooks");
  EXPECT_EQ(*hooks.member("UserPromptSubmit"), JSONValue::array({entryWith({handler(command)})}));
  EXPECT_EQ(*hooks.member("SessionStart"), JSONValue::array({entryWith({handler("keep")})}));
  EXPECT_EQ(*hooks.member("Notification"), JSONValue::string("not a list"));
  // The journal now names the new command, with its slashes escaped as JSON allows. The next
  // install or removal would otherwise look for the old one.
  EXPECT_NE(readFile(journal_).find("\\/opt\\/corvane"), std::string::npos);
}

TEST_F(ClaudeSessionHookTest, AnInsecureJournalStopsBeforeTheSettingsAreRead) {
  const std::string journal = R"({"version":1,"command":"x"})";
  writeJournal(journal, 0640);
  EXPECT_EQ(hookError([&] { install(); }), HookCase::insecureJournal);
  // Zero reads proves the order: the journal is judged before the settings are opened.
  EXPECT_EQ(store_->reads(settings_), 0);

  std::filesystem::remove(journal_);
  writeFile(home_ / "elsewhere.json", journal);
  ::chmod((home_ / "elsewhere.json").c_str(), 0600);
  // The target has mode 0600 and valid content, so the link itself is the reason for the refusal.
  // Removal applies the same check as install.
  std::filesystem::create_symlink(home_ / "elsewhere.json", journal_);
  EXPECT_EQ(hookError([&] { install(); }), HookCase::insecureJournal);
  EXPECT_EQ(hookError([&] { installer_.removeOwned(settings_, journal_); }), HookCase::insecureJournal);
  EXPECT_EQ(store_->reads(settings_), 0);

  // This deletes the link and not its target. If it stayed, the next journal would be written
  // through it into the other file.
  std::filesystem::remove(journal_);
  // A wrong version, a command one character over 8192 and a file one byte over 16384 are all
  // reported as an insecure journal.
  for (const std::string& content : {std::string(R"({"version":2,"command":"x"})"),
                                     R"({"version":1,"command":")" + std::string(8193, 'a') + "\"}",
                                     std::string(16385, ' ')}) {
    writeJournal(content);
    EXPECT_EQ(hookError([&] { install(); }), HookCase::insecureJournal) << content.substr(0, 30);
  }
  // A missing version raises a JSON error instead of a hook error, but it too stops the install
  // before the settings are read.
  writeJournal(R"({"command":"x"})");
  EXPECT_THROW(install(), JSONSerializationError);
  EXPECT_EQ(store_->reads(settings_), 0);
}

// A single quote cannot stand inside single quotes in a shell. The command therefore closes the
// quotes, adds an escaped apostrophe and opens them again, which turns ' into '\''. The space in
// the path needs nothing more, because it lies inside the quotes.
TEST_F(ClaudeSessionHookTest, AnApostropheInThePathIsQuotedForTheShell) {
  const std::string path = "/Users/o'brien/Apps/Corvane Zedi/bin/RadedazAvu";
  const std::string quoted = ClaudeSessionHookInstaller::hookCommand(path);
  EXPECT_EQ(quoted, "'/Users/o'\\''brien/Apps/Corvane Zedi/bin/RadedazAvu' --conversation-here --hook --profile claude");
  // The shell parses it, and the first word it yields is the path itself.
  TemporaryDirectory scratch;
  writeFile(scratch / "hook.sh", quoted + "\n");
  // The -n option makes the shell parse the script without running it, so the hook itself is not
  // started.
  const std::string check = "sh -n '" + (scratch / "hook.sh").string() + "'";
  EXPECT_EQ(std::system(check.c_str()), 0);
  // The command's words become the script's arguments and the first is written out. Using printf
  // '%s' adds no newline, so the file must equal the path byte for byte.
  writeFile(scratch / "words.sh", "set -- " + quoted + "\nprintf '%s' \"$1\" > '" + (scratch / "first").string() + "'\n");
  EXPECT_EQ(std::system(("sh '" + (scratch / "words.sh").string() + "'").c_str()), 0);
  EXPECT_EQ(readFile(scratch / "first"), path);

  EXPECT_EQ(install(path), HookOutcome::installed);
  EXPECT_TRUE(ClaudeSessionHookInstaller::containsExactCommand(parseFile(settings_), quoted));
}

TEST_F(ClaudeSessionHookTest, MalformedInputsLeaveTheFileUntouched) {
  // A relative path, a path with a line break and one of 4097 characters are refused before a
  // settings file is created.
  for (const std::string& path : {std::string("relative/RadedazAvu"), std::string("/a\nb"), "/" + std::string(4096, 'a')}) {
    EXPECT_EQ(hookError([&] { install(path); }), HookCase::malformedConfiguration);
  }
  EXPECT_FALSE(std::filesystem::exists(settings_));
  // In turn: hooks is not an object, the prompt event is not a list, the root is not an object,
  // and the text is not JSON. An odd value is tolerated under an event the installer does not use,
  // but not under one it has to append to.
  for (const std::string& content : {std::string(R"({"hooks": []})"), std::string(R"({"hooks": {"UserPromptSubmit": {}}})"),
                                     std::string("[]"), std::string("{oops")}) {
    makeFolder(settings_.parent_path(), 0755);
    writeFile(settings_, content);
    EXPECT_EQ(hookError([&] { install(); }), HookCase::malformedConfiguration) << content;
    EXPECT_EQ(readFile(settings_), content);
  }
  EXPECT_FALSE(std::filesystem::exists(journal_));
}

TEST_F(ClaudeSessionHookTest, AFileChangedUnderTheInstallerIsNotWritten) {
  writeSettings(JSONValue::parse(R"({"model":"opus"})"));
  // The second settings read is the check just before writing. Changing the file at that moment
  // stands for another program saving in between, and its content must win.
  store_->beforeRead = [&](const std::filesystem::path& file, int count) {
    if (file == settings_ && count == 2) writeFile(settings_, R"({"model":"sonnet"})");
  };
  EXPECT_EQ(hookError([&] { install(); }), HookCase::staleConfiguration);
  EXPECT_EQ(readFile(settings_), R"({"model":"sonnet"})");
  EXPECT_FALSE(std::filesystem::exists(journal_));
}

TEST_F(ClaudeSessionHookTest, AWriteThatDoesNotReadBackIsUndone) {
  writeSettings(JSONValue::parse(R"({"model":"opus"})"));
  const std::string previous = readFile(settings_);
  // Another writer gets in right after ours: the read-back differs, and the previous bytes are not
  // put back over the other writer's.
  store_->beforeRead = [&](const std::filesystem::path& file, int count) {
    // The third settings read is the read-back after the write.
    if (file == settings_ && count == 3) writeFile(settings_, R"({"model":"haiku"})");
  };
  EXPECT_EQ(hookError([&] { install(); }), HookCase::verificationFailed);
  EXPECT_EQ(readFile(settings_), R"({"model":"haiku"})");
  EXPECT_FALSE(std::filesystem::exists(journal_));

  // A read-back that differs once while the file still holds our bytes: the previous bytes come back.
  writeFile(settings_, previous);
  std::string ours;
  // Read counts go on from the first half, where the install took four settings reads. Read 7 is
  // therefore the second install's read-back, and read 8 is its check of what the file holds
  // before undoing. Read 7 sees "{}" and fails verification; read 8 sees the installer's own bytes
  // again, so it may put the previous ones back.
  store_->beforeRead = [&](const std::filesystem::path& file, int count) {
    if (file != settings_) return;
    if (count == 7) {
      ours = readFile(settings_);
      writeFile(settings_, "{}");
    }
    if (count == 8) writeFile(settings_, ours);
  };
  EXPECT_EQ(hookError([&] { install(); }), HookCase::verificationFailed);
  // Shows that the bytes caught at read 7 really were the installer's output, so the restored file
  // comes from an undo and not from a write that never happened.
  EXPECT_NE(ours.find("conversation-here"), std::string::npos);
  EXPECT_EQ(readFile(settings_), previous);
  EXPECT_FALSE(std::filesystem::exists(journal_));
}

TEST_F(ClaudeSessionHookTest, RemovingTheOwnedCommand) {
  // Without a journal nothing is known to be owned, so removal reports unchanged and does not even
  // read the settings.
  EXPECT_EQ(installer_.removeOwned(settings_, journal_), HookOutcome::unchanged);
  EXPECT_EQ(store_->reads(settings_), 0);

  writeSettings(JSONValue::object(
      {{"hooks", JSONValue::object({{"UserPromptSubmit", JSONValue::array({entryWith({handler("other")})})}})}}));
  install();
  EXPECT_EQ(installer_.removeOwned(settings_, journal_), HookOutcome::removed);
  EXPECT_EQ(*parseFile(settings_).member("hooks")->member("UserPromptSubmit"),
            JSONValue::array({entryWith({handler("other")})}));
  EXPECT_FALSE(std::filesystem::exists(journal_));

  install();
  // When the settings file is already gone, removal still clears the journal and reports removed.
  // It must not create the settings file again.
  std::filesystem::remove(settings_);
  EXPECT_EQ(installer_.removeOwned(settings_, journal_), HookOutcome::removed);
  EXPECT_FALSE(std::filesystem::exists(journal_));
  EXPECT_FALSE(std::filesystem::exists(settings_));
}

// An entry is dropped when taking out an owned handler empties it, not merely because its list is
// empty. Otherwise this foreign entry would be lost at the first install.
TEST_F(ClaudeSessionHookTest, AForeignEntryWithAnEmptyHookListOutlivesInstallAndRemoval) {
  const JSONValue foreign = JSONValue::parse(R"({"matcher":"Bash","hooks":[]})");
  writeSettings(JSONValue::object({{"hooks", JSONValue::object({{"UserPromptSubmit", JSONValue::array({foreign})}})}}));
  EXPECT_EQ(install(), HookOutcome::installed);
  EXPECT_EQ(*parseFile(settings_).member("hooks")->member("UserPromptSubmit"),
            JSONValue::array({foreign, entryWith({handler(command)})}));
  EXPECT_EQ(install(), HookOutcome::unchanged);
  EXPECT_EQ(installer_.removeOwned(settings_, journal_), HookOutcome::removed);
  EXPECT_EQ(*parseFile(settings_).member("hooks")->member("UserPromptSubmit"), JSONValue::array({foreign}));
}

// These functions work on JSON values alone and touch no file. Shapes they do not understand come
// back unchanged: hooks as a number, and list items that are a number, an object without hooks, or
// an object whose hooks is a string.
TEST_F(ClaudeSessionHookTest, DocumentOperationsOnOddShapes) {
  const std::set<std::string> owned{command};
  EXPECT_EQ(ClaudeSessionHookInstaller::removingOwned(JSONValue::parse(R"({"hooks":3})"), owned),
            JSONValue::parse(R"({"hooks":3})"));
  const JSONValue odd = JSONValue::parse(R"({"hooks":{"E":[7,{"x":1},{"hooks":"h"}]}})");
  EXPECT_EQ(ClaudeSessionHookInstaller::removingOwned(odd, owned), odd);
  EXPECT_FALSE(ClaudeSessionHookInstaller::containsExactCommand(odd, command));
  EXPECT_FALSE(ClaudeSessionHookInstaller::containsExactCommand(JSONValue::array(), command));
  // An entry whose "hooks" list was empty already is not ours to remove, beside our entry or alone.
  const JSONValue emptyForeign = JSONValue::parse(R"({"matcher":"Bash","hooks":[]})");
  const JSONValue mixed = JSONValue::object(
      {{"hooks", JSONValue::object({{"PreToolUse", JSONValue::array({emptyForeign})},
                                    {"UserPromptSubmit", JSONValue::array({emptyForeign, entryWith({handler(command)})})}})}});
  EXPECT_EQ(ClaudeSessionHookInstaller::removingOwned(mixed, owned),
            JSONValue::object({{"hooks", JSONValue::object({{"PreToolUse", JSONValue::array({emptyForeign})},
                                                            {"UserPromptSubmit", JSONValue::array({emptyForeign})}})}}));
  // An owned handler alone in an event's only entry leaves an empty list behind.
  const JSONValue single = JSONValue::object(
      {{"hooks", JSONValue::object({{"Stop", JSONValue::array({entryWith({handler(command)})})}})}});
  // The entry goes but the event key stays, with an empty list as its value.
  EXPECT_EQ(ClaudeSessionHookInstaller::removingOwned(single, owned), JSONValue::parse(R"({"hooks":{"Stop":[]}})"));
}

// Two errors are equal exactly when they carry the same case, whatever their std::exception base.
TEST(ClaudeSessionHookErrorTest, ErrorsCompareByTheCaseTheyCarry) {
  const HookCase cases[] = {HookCase::malformedConfiguration, HookCase::staleConfiguration,
                            HookCase::verificationFailed, HookCase::insecureJournal};
  // Pairs each case with each other and with itself, so both equality and inequality are covered:
  // 4 of the 16 pairs are equal.
  for (const HookCase left : cases) {
    for (const HookCase right : cases) {
      EXPECT_EQ(ClaudeSessionHookError(left) == ClaudeSessionHookError(right), left == right)
          << ClaudeSessionHookError(left).what() << " against " << ClaudeSessionHookError(right).what();
    }
  }
}

}  // namespace
}  // namespace DevavuzIdevadid
