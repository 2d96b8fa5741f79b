/*
 * Checks how the conversation a program runs in is found. For codex it comes from an explicit ID
 * or from two environment variables that must agree; for claude, from JSON records in the home
 * folder whose pid is an ancestor of the calling process. Home, environment, calling process and
 * clock all reach the detector through a context that the fixture builds anew for each call, so a
 * test changes a field or a file and simply asks again. Ancestry is that of real processes, which
 * is why records carry the pid of the test or of its parent.
 */
#include "ZozoridOziza/CurrentConversationDetector.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <map>
#include <nlohmann/json.hpp>

#include "StoreTestSupport.hpp"

// POSIX leaves the declaration of environ to the program; posix_spawn below needs it to pass the
// environment on.
extern char** environ;

namespace ZozoridOziza {
namespace {

namespace fs = std::filesystem;
using StoreTesting::TemporaryDirectory;
using StoreTesting::writeFile;

constexpr const char* kTask = "6f1c0b2e-9a8d-4c7b-b6a5-0123456789ab";
constexpr const char* kSession = "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d";

class CurrentConversationDetectorTest : public ::testing::Test {
 protected:
  ConversationDetectionContext context() {
    ConversationDetectionContext context;
    context.home = home_.path();
    // Lookups go to the map alone, so variables set where the tests run cannot change a result. An
    // absent name gives nullopt and an empty value gives an empty string; for PWD the two lead to
    // different outcomes.
    context.environment = [this](const char* name) -> std::optional<std::string> {
      const auto found = environment_.find(name);
      if (found == environment_.end()) return std::nullopt;
      return found->second;
    };
    context.callingProcess = callingProcess_;
    // A fixed second lets tests compare whole endpoints, observation time included.
    context.nowSeconds = [] { return std::uint64_t{1'750'000'000}; };
    return context;
  }

  std::optional<LocalConversationEndpoint> detect(std::string_view profile,
                                                  const std::optional<std::string>& explicitID = std::nullopt) {
    return CurrentConversationDetector::detect(profile, explicitID, context());
  }

  fs::path registry() const { return home_.path() / ".claude" / "sessions"; }

  void writeRecord(const std::string& fileName, const nlohmann::json& record, mode_t mode = 0600) {
    fs::create_directories(registry());
    writeFile(registry() / fileName, record.dump(), mode);
  }

  // A record that passes every check when pid is an ancestor. Tests copy it and spoil one field at
  // a time.
  static nlohmann::json record(std::int32_t pid, const std::string& sessionID = kSession) {
    return {{"pid", pid}, {"sessionId", sessionID}, {"cwd", "/home/ana/proyecto"}, {"name", "Refactor"},
            {"kind", "interactive"}};
  }

  LocalConversationEndpoint expectedClaude(const std::string& workspace = "/home/ana/proyecto",
                                           const std::string& label = "Refactor") {
    return LocalConversationEndpoint(LocalConversationProvider::claude, kSession, workspace, label, 1'750'000'000,
                                     std::nullopt);
  }

  TemporaryDirectory home_{"detector-home"};
  std::map<std::string, std::string> environment_;
  std::int32_t callingProcess_ = static_cast<std::int32_t>(::getpid());
};

TEST_F(CurrentConversationDetectorTest, CodexTaskComesFromTheExplicitIDOrBothEnvironmentVariables) {
  // The same UUID as kTask in capitals. Expected endpoints hold the lower-case form, so a match
  // also shows that the ID is normalised.
  const std::string upper = "6F1C0B2E-9A8D-4C7B-B6A5-0123456789AB";
  const LocalConversationEndpoint expected(LocalConversationProvider::codex, kTask, "/repo", "Esta conversación",
                                           1'750'000'000, std::nullopt);
  environment_ = {{"PWD", "/repo"}};
  EXPECT_EQ(detect("codex", upper), expected);  // no environment needed

  environment_ = {{"PWD", "/repo"}, {"CODEX_THREAD_ID", "11111111-2222-4333-8444-555555555555"},
                  {"CODEX_SESSION_ID", "11111111-2222-4333-8444-555555555555"}};
  EXPECT_EQ(detect("codex", upper), expected);                 // the explicit id wins over the environment
  // A bad explicit ID ends the search: the environment still holds two equal, valid IDs, and they
  // are not used instead.
  EXPECT_EQ(detect("codex", std::string("not-a-uuid")), std::nullopt);

  struct Row {
    const char* name;
    std::map<std::string, std::string> environment;
    bool found;
  };
  // Each refused row spoils one condition. In the row without a UUID, task and TASK agree apart
  // from case, so it is their form that is refused and not a difference between them.
  const std::vector<Row> rows = {
      {"both, differing in letter case", {{"PWD", "/repo"}, {"CODEX_THREAD_ID", upper}, {"CODEX_SESSION_ID", kTask}}, true},
      {"session missing", {{"PWD", "/repo"}, {"CODEX_THREAD_ID", kTask}}, false},
      {"thread missing", {{"PWD", "/repo"}, {"CODEX_SESSION_ID", kTask}}, false},
      {"different tasks",
       {{"PWD", "/repo"}, {"CODEX_THREAD_ID", kTask}, {"CODEX_SESSION_ID", "11111111-2222-4333-8444-555555555555"}},
       false},
      {"not a UUID", {{"PWD", "/repo"}, {"CODEX_THREAD_ID", "task"}, {"CODEX_SESSION_ID", "TASK"}}, false},
      {"empty PWD", {{"PWD", ""}, {"CODEX_THREAD_ID", kTask}, {"CODEX_SESSION_ID", kTask}}, false},
  };
  for (const auto& row : rows) {
    environment_ = row.environment;
    const auto found = detect("codex");
    EXPECT_EQ(found.has_value(), row.found) << row.name;
    if (found) {
      EXPECT_EQ(*found, expected) << row.name;
    }
  }

  // Without PWD the process's own directory is the workspace.
  environment_ = {{"CODEX_THREAD_ID", kTask}, {"CODEX_SESSION_ID", kTask}};
  ASSERT_TRUE(detect("codex").has_value());
  EXPECT_EQ(detect("codex")->workspace(), fs::current_path().string());
}

TEST_F(CurrentConversationDetectorTest, OtherProfilesFindNothing) {
  // Both sources are filled with data that the exact names codex and claude would accept, so
  // nothing but the spelling of the profile can make the results empty.
  environment_ = {{"PWD", "/repo"}, {"CODEX_THREAD_ID", kTask}, {"CODEX_SESSION_ID", kTask}};
  writeRecord("1.json", record(static_cast<std::int32_t>(::getppid())));
  EXPECT_EQ(detect("Codex"), std::nullopt);
  EXPECT_EQ(detect("ollama-beta"), std::nullopt);
  EXPECT_EQ(detect("Claude"), std::nullopt);
}

TEST_F(CurrentConversationDetectorTest, ClaudeSessionIsTheRegistryRecordOfAnAncestor) {
  // The file is named 77 whatever the parent's pid is: the pid field inside the record decides,
  // not the file name.
  writeRecord("77.json", record(static_cast<std::int32_t>(::getppid())));
  EXPECT_EQ(detect("claude", std::string(kTask)), expectedClaude());  // the explicit id is ignored

  // The registry folder need not be private for this lighter reading.
  ::chmod(registry().c_str(), 0755);
  EXPECT_EQ(detect("claude"), expectedClaude());

  // The calling process itself is not its own ancestor.
  fs::remove(registry() / "77.json");
  writeRecord("77.json", record(static_cast<std::int32_t>(::getpid())));
  EXPECT_EQ(detect("claude"), std::nullopt);
}

TEST_F(CurrentConversationDetectorTest, ClaudeRecordsThatFailATestAreSkippedAndTheWalkGoesOn) {
  // The spoiled records carry another session ID, so accepting one would fail the final
  // comparison. Their names start with 1 and sort as text before 2.json, which means they come up
  // before the good record.
  const auto parent = static_cast<std::int32_t>(::getppid());
  auto lowerKind = record(parent, "11111111-2222-4333-8444-555555555555");
  lowerKind["kind"] = "Interactive";
  writeRecord("10.json", lowerKind);
  auto noKind = record(parent, "11111111-2222-4333-8444-555555555555");
  noKind.erase("kind");
  writeRecord("11.json", noKind);
  auto large = record(parent, "11111111-2222-4333-8444-555555555555");
  // The padding alone is 65,537 bytes, one more than 64 KiB, while the rest of the record stays
  // valid.
  large["padding"] = std::string(65537, 'x');
  writeRecord("12.json", large);
  writeFile(home_.path() / "elsewhere.json", record(parent, "11111111-2222-4333-8444-555555555555").dump());
  // The target is a valid record of the parent, so it is only the symbolic link that gets it
  // skipped.
  fs::create_symlink(home_.path() / "elsewhere.json", registry() / "14.json");
  // Valid but for the capitals in its extension.
  writeRecord("15.JSON", record(parent, "11111111-2222-4333-8444-555555555555"));
  auto notUUID = record(parent, "session");
  writeRecord("16.json", notUUID);
  auto wrongType = record(parent, "11111111-2222-4333-8444-555555555555");
  wrongType["cwd"] = 5;
  writeRecord("17.json", wrongType);
  writeRecord("18.json", "not an object");
  writeRecord("19.json", record(999999999, "11111111-2222-4333-8444-555555555555"));  // no such ancestor
  writeRecord("2.json", record(parent));
  EXPECT_EQ(detect("claude"), expectedClaude());
}

TEST_F(CurrentConversationDetectorTest, AClaudeRecordOfAnotherOwnerIsSkipped) {
  // Only root can give a file away to another user, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the record to another user";
  const auto parent = static_cast<std::int32_t>(::getppid());
  writeRecord("13.json", record(parent, "11111111-2222-4333-8444-555555555555"));
  ASSERT_EQ(::chown((registry() / "13.json").c_str(), 65534, 65534), 0);
  writeRecord("2.json", record(parent));
  EXPECT_EQ(detect("claude"), expectedClaude());
}

TEST_F(CurrentConversationDetectorTest, TheFirstMatchingNameDecidesEvenWhenItsEndpointIsRefused) {
  // The child's ancestors are this process and its parents; "10000.json" sorts before "9.json".
  posix_spawn_file_actions_t* noActions = nullptr;
  pid_t child = 0;
  char sleepPath[] = "/bin/sleep";
  // The child has to be alive while its ancestors are looked up; thirty seconds is ample, and it
  // is killed at the end of the test.
  char seconds[] = "30";
  char* argv[] = {sleepPath, seconds, nullptr};
  ASSERT_EQ(::posix_spawn(&child, sleepPath, noActions, nullptr, argv, environ), 0);
  // Starting from the child makes this process its parent and getppid() its grandparent, so both
  // records below match and their order matters.
  callingProcess_ = child;

  writeRecord("9.json", record(static_cast<std::int32_t>(::getpid()), "11111111-2222-4333-8444-555555555555"));
  auto first = record(static_cast<std::int32_t>(::getppid()));
  first["name"] = "";
  writeRecord("10000.json", first);
  // The grandparent's record wins though this process is the nearer ancestor, so file name order
  // decides. An empty name gets the default label. Expectations from here on are EXPECT, not
  // ASSERT, because a failed ASSERT would return before the child is killed and reaped.
  EXPECT_EQ(detect("claude"), expectedClaude("/home/ana/proyecto", "Esta conversación"));

  first["name"] = std::string(161, 'n');
  writeRecord("10000.json", first);
  // A name of 161 characters is refused as a label, and the result is nothing at all: the search
  // does not go on to the valid 9.json.
  EXPECT_EQ(detect("claude"), std::nullopt);

  first["name"] = "Refactor";
  first["cwd"] = "";
  writeRecord("10000.json", first);
  EXPECT_EQ(detect("claude"), std::nullopt);

  // A missing cwd is not the same as an empty one: the empty one above is refused, while the
  // missing one falls back to this process's current directory.
  first.erase("cwd");
  writeRecord("10000.json", first);
  EXPECT_EQ(detect("claude"), expectedClaude(fs::current_path().string()));

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace ZozoridOziza
