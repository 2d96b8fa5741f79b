#include "CorvaneProcessRunner/RunningCodeSignature.hpp"

#include <gtest/gtest.h>

#include "CorvaneProcessRunner/RealProcessRunner.hpp"
#include "ProcessTestSupport.hpp"

namespace {

namespace Signature = CorvaneProcessRunner::RunningCodeSignature;
using DevavuzIdevadid::ProcessCodeIdentity;
using ProcessTestSupport::SpawnedProcess;
using ProcessTestSupport::kClaude;
using ProcessTestSupport::kCodex;
using CorvaneTesting::TemporaryDirectory;
using ProcessTestSupport::writeFile;
using ProcessTestSupport::writeScript;

const ProcessCodeIdentity kClaudeDesktop{"Q6L2SF6YDW", "com.anthropic.claudefordesktop", std::nullopt};

// The 40-digit form of a file's digest, computed independently with sha256sum.
std::string sha256Prefix(const std::filesystem::path& file) {
  CorvaneProcessRunner::RealProcessRunner runner(CorvaneProcessRunner::RealProcessRunner::Configuration::standard());
  return runner.run({.argv = {"sha256sum", file.string()}, .timeout = 5}).standardOutput.substr(0, 40);
}

// Waits until the spawned process has replaced its image: its exe link names the program and its
// arguments are in place (the kernel sets the link a moment before the arguments).
void awaitExec(pid_t pid, const std::string& expectedExe, const std::string& expectedArgument) {
  for (int i = 0; i < 400; ++i) {
    std::error_code error;
    const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    const auto arguments = ProcessTestSupport::readFile("/proc/" + std::to_string(pid) + "/cmdline");
    if (!error && exe.string().find(expectedExe) != std::string::npos &&
        arguments.find(expectedArgument) != std::string::npos) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TEST(RunningCodeSignatureTest, TrustedFileRule) {
  TemporaryDirectory dir;
  writeFile(dir / "owner-only/tool", "x", 0755);
  writeFile(dir / "group-writable/tool", "x", 0775);
  writeFile(dir / "other-writable/tool", "x", 0757);
  writeFile(dir / "open-folder/tool", "x", 0755);
  ::chmod((dir / "open-folder").c_str(), 0775);
  std::filesystem::create_directory(dir / "folder");

  struct Row {
    std::filesystem::path path;
    bool trusted;
  };
  const std::vector<Row> rows = {
      {dir / "owner-only/tool", true},
      {dir / "group-writable/tool", false},
      {dir / "other-writable/tool", false},
      {dir / "open-folder/tool", false},
      {dir / "folder", false},
      {dir / "missing", false},
      {"relative/tool", false},
      {"/bin/sh", false},  // a symbolic link is not a resolved path
      {std::filesystem::canonical("/bin/sh"), true},
  };
  for (const auto& row : rows) EXPECT_EQ(Signature::isTrustedFile(row.path), row.trusted) << row.path;
}

// Files and folders of other owners: a file of another user is not trusted; a folder open to all
// is trusted only when root owns it and its sticky bit is set, like /tmp.
TEST(RunningCodeSignatureTest, TrustedFileRuleForOtherOwners) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user and own a sticky folder";
  TemporaryDirectory dir;
  writeFile(dir / "foreign/tool", "x", 0755);
  ASSERT_EQ(::chown((dir / "foreign/tool").c_str(), 65534, 65534), 0);
  std::filesystem::create_directories(dir / "sticky");
  ::chmod((dir / "sticky").c_str(), 01777);
  writeFile(dir / "sticky/tool", "x", 0755);
  std::filesystem::create_directories(dir / "foreign-sticky");
  ::chmod((dir / "foreign-sticky").c_str(), 01777);
  ASSERT_EQ(::chown((dir / "foreign-sticky").c_str(), 65534, 65534), 0);
  writeFile(dir / "foreign-sticky/tool", "x", 0755);
  EXPECT_FALSE(Signature::isTrustedFile(dir / "foreign/tool"));
  EXPECT_TRUE(Signature::isTrustedFile(dir / "sticky/tool"));
  EXPECT_FALSE(Signature::isTrustedFile(dir / "foreign-sticky/tool"));
}

TEST(RunningCodeSignatureTest, ToolProfilesAreRecognisedByPath) {
  struct Row {
    std::string path;
    ProcessCodeIdentity identity;
    bool belongs;
  };
  const std::vector<Row> rows = {
      {"/usr/local/bin/claude", kClaude, true},
      {"/home/u/.npm/lib/node_modules/@anthropic-ai/claude-code/cli.js", kClaude, true},
      {"/home/u/.local/share/claude/versions/2.0.14", kClaude, true},
      {"/home/u/bin/claude-code", kClaude, false},
      {"/home/u/@anthropic-ai/claude-code", kClaude, false},  // the package folder itself
      {"/usr/local/bin/codex", kClaude, false},
      {"/usr/local/bin/codex", kCodex, true},
      {"/usr/lib/node_modules/@openai/codex/bin/codex.js", kCodex, true},
      {"/usr/lib/node_modules/@openai/other/bin/tool.js", kCodex, false},
      {"/usr/local/bin/claude", kClaudeDesktop, false},
      {"/usr/local/bin/claude", ProcessCodeIdentity{"OTHERTEAM", "com.anthropic.claude-code", {}}, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(Signature::belongsToProfile(row.path, row.identity), row.belongs)
        << row.path << " " << row.identity.signingIdentifier;
  }
}

TEST(RunningCodeSignatureTest, AuthenticatedIdentityPinsTheResolvedFile) {
  TemporaryDirectory dir;
  const auto tool = writeScript(dir / "versions/claude", "echo 2.0.0\n");
  std::filesystem::create_directories(dir / "bin");
  std::filesystem::create_symlink(tool, dir / "bin/claude");

  const auto pinned = Signature::authenticatedIdentity(dir / "bin/claude", kClaude);
  ASSERT_TRUE(pinned.has_value());
  EXPECT_EQ(pinned->teamIdentifier, kClaude.teamIdentifier);
  EXPECT_EQ(pinned->signingIdentifier, kClaude.signingIdentifier);
  EXPECT_EQ(pinned->cdHash, sha256Prefix(tool));

  auto alreadyPinned = kClaude;
  alreadyPinned.cdHash = std::string(40, 'a');
  EXPECT_FALSE(Signature::authenticatedIdentity(tool, alreadyPinned));
  EXPECT_FALSE(Signature::authenticatedIdentity(tool, ProcessCodeIdentity{"", "com.anthropic.claude-code", {}}));
  EXPECT_FALSE(Signature::authenticatedIdentity(tool, kCodex));
  EXPECT_FALSE(Signature::authenticatedIdentity(tool, kClaudeDesktop));
  EXPECT_FALSE(Signature::authenticatedIdentity(dir / "missing/claude", kClaude));
  ::chmod(tool.c_str(), 0775);
  EXPECT_FALSE(Signature::authenticatedIdentity(tool, kClaude));
}

TEST(RunningCodeSignatureTest, RequirementTextHasOneClausePerCheck) {
  EXPECT_EQ(Signature::requirement(kCodex),
            "anchor apple generic and certificate leaf[subject.OU] = \"2DC432GLL2\" and identifier \"codex\"");
  auto pinned = kCodex;
  pinned.cdHash = std::string(40, 'A');
  EXPECT_EQ(Signature::requirement(pinned),
            "anchor apple generic and certificate leaf[subject.OU] = \"2DC432GLL2\" and identifier \"codex\""
            " and cdhash H\"" + std::string(40, 'a') + "\"");
}

TEST(RunningCodeSignatureTest, RunningBinaryOfTheProfileSatisfiesUntilReplaced) {
  TemporaryDirectory dir;
  const auto tool = dir / "bin/claude";
  writeFile(tool, ProcessTestSupport::readFile(std::filesystem::canonical("/bin/sleep")), 0755);
  const auto pinned = Signature::authenticatedIdentity(tool, kClaude);
  ASSERT_TRUE(pinned);

  SpawnedProcess process({tool.string(), "5"});
  ASSERT_GT(process.pid(), 0);
  awaitExec(process.pid(), tool.string(), "5");
  EXPECT_TRUE(Signature::satisfies(process.pid(), kClaude));
  EXPECT_TRUE(Signature::satisfies(process.pid(), *pinned));
  auto upper = *pinned;
  for (auto& c : *upper.cdHash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(Signature::satisfies(process.pid(), upper));
  auto shortHash = *pinned;
  shortHash.cdHash->pop_back();
  EXPECT_FALSE(Signature::satisfies(process.pid(), shortHash));
  EXPECT_FALSE(Signature::satisfies(process.pid(), kCodex));
  EXPECT_FALSE(Signature::satisfies(process.pid(), kClaudeDesktop));

  // Another build put in its place: the running process no longer has a file of the profile.
  std::filesystem::remove(tool);
  writeFile(tool, ProcessTestSupport::readFile(std::filesystem::canonical("/bin/sleep")) + "x", 0755);
  EXPECT_FALSE(Signature::satisfies(process.pid(), kClaude));

  process.stop();
  EXPECT_FALSE(Signature::satisfies(process.pid(), kClaude));
}

TEST(RunningCodeSignatureTest, InterpreterRunningATrustedScriptOfTheProfileSatisfies) {
  TemporaryDirectory dir;
  const auto script = writeScript(dir / "bin/codex", "sleep 5\n");
  const auto pinned = Signature::authenticatedIdentity(script, kCodex);
  ASSERT_TRUE(pinned);
  SpawnedProcess process({script.string()});
  ASSERT_GT(process.pid(), 0);
  awaitExec(process.pid(), std::filesystem::canonical("/bin/sh").filename().string(), script.string());
  EXPECT_TRUE(Signature::satisfies(process.pid(), kCodex));
  EXPECT_TRUE(Signature::satisfies(process.pid(), *pinned));
  EXPECT_FALSE(Signature::satisfies(process.pid(), kClaude));

  // A script that has become writable by others no longer counts.
  ::chmod(script.c_str(), 0777);
  EXPECT_FALSE(Signature::satisfies(process.pid(), kCodex));
}

TEST(RunningCodeSignatureTest, SpecialProcessIdsAndMalformedIdentitiesAreRefused) {
  for (const std::int32_t pid : {-1, 0, 1}) EXPECT_FALSE(Signature::satisfies(pid, kClaude)) << pid;
  auto malformed = kClaude;
  malformed.cdHash = std::string(39, 'a');
  EXPECT_FALSE(Signature::satisfies(::getpid(), malformed));
  // The test binary itself is no assistant tool.
  EXPECT_FALSE(Signature::satisfies(::getpid(), kClaude));
}

}  // namespace
