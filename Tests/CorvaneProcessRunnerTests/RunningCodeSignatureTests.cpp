#include "CorvaneProcessRunner/RunningCodeSignature.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <future>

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

TEST(RunningCodeSignatureTest, RunningBinaryOfTheProfileSatisfies) {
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

  process.stop();
  EXPECT_FALSE(Signature::satisfies(process.pid(), kClaude));
}

// A tool updated while it runs (its file replaced: /proc/<pid>/exe then reads "<path> (deleted)") is
// still that tool, judged by the file it runs and by the deepest of its folders still there: the same
// folder when the installer wrote the new file beside the old one, the one above when npm moved the
// package's folder aside, laid the new one in its place and removed the old one. Folders that went
// from a folder others may write to (a sticky /tmp) cannot be vouched for; a running file others may
// write to, or an untrusted folder, is no tool's.
TEST(RunningCodeSignatureTest, AToolReplacedWhileItRunsIsStillItsProfilesByTheFileItRuns) {
  using Signature::Carrying;
  const std::string sleep = ProcessTestSupport::readFile(std::filesystem::canonical("/bin/sleep"));
  TemporaryDirectory dir;

  // Replaced in place.
  const auto tool = dir / "bin/codex";
  writeFile(tool, sleep, 0755);
  const auto pinned = Signature::authenticatedIdentity(tool, kCodex);
  ASSERT_TRUE(pinned);
  SpawnedProcess inPlace({tool.string(), "30"});
  awaitExec(inPlace.pid(), tool.string(), "30");
  writeFile(dir / "bin/codex.new", sleep + "x", 0755);
  std::filesystem::rename(dir / "bin/codex.new", tool);
  ASSERT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(inPlace.pid()) + "/exe"),
            tool.string() + " (deleted)");
  EXPECT_EQ(Signature::carrying(inPlace.pid(), kCodex), Carrying::carries);
  // A pinned hash is the running file's, not the new one's.
  EXPECT_TRUE(Signature::satisfies(inPlace.pid(), *pinned));
  EXPECT_FALSE(Signature::satisfies(inPlace.pid(), *Signature::authenticatedIdentity(tool, kCodex)));
  EXPECT_FALSE(Signature::satisfies(inPlace.pid(), kClaude));
  // Removed with nothing in its place: the same.
  std::filesystem::remove(tool);
  EXPECT_EQ(Signature::carrying(inPlace.pid(), kCodex), Carrying::carries);
  // The running file made writable by others (through the link to it) is no one's.
  ASSERT_EQ(::chmod(("/proc/" + std::to_string(inPlace.pid()) + "/exe").c_str(), 0757), 0);
  EXPECT_EQ(Signature::carrying(inPlace.pid(), kCodex), Carrying::lacks);

  // npm's way: the package's folder moved aside, the new one laid in its place, the old one removed.
  const auto package = dir / "lib/node_modules/@openai/codex-linux-x64";
  const auto native = package / "vendor/x86_64-unknown-linux-musl/bin/codex";
  writeFile(native, sleep, 0755);
  SpawnedProcess npm({native.string(), "30"});
  awaitExec(npm.pid(), native.string(), "30");
  const auto retired = dir / "lib/node_modules/@openai/.codex-linux-x64-Ab3dE9xQ";
  std::filesystem::rename(package, retired);
  writeFile(native, sleep + "x", 0755);
  std::filesystem::remove_all(retired);
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(npm.pid()) + "/exe"),
            (retired / "vendor/x86_64-unknown-linux-musl/bin/codex").string() + " (deleted)");
  EXPECT_EQ(Signature::carrying(npm.pid(), kCodex), Carrying::carries);
  // The folder left above it opened to the group: nothing it held can be vouched for any more.
  ::chmod((dir / "lib/node_modules/@openai").c_str(), 0775);
  EXPECT_EQ(Signature::carrying(npm.pid(), kCodex), Carrying::lacks);
  ::chmod((dir / "lib/node_modules/@openai").c_str(), 0755);

  // A file of another name is no tool's, replaced or not.
  const auto other = dir / "bin/other";
  writeFile(other, sleep, 0755);
  SpawnedProcess otherProcess({other.string(), "30"});
  awaitExec(otherProcess.pid(), other.string(), "30");
  std::filesystem::remove(other);
  EXPECT_EQ(Signature::carrying(otherProcess.pid(), kCodex), Carrying::lacks);
}

// Folders that went from a root-owned sticky folder (/tmp): anyone could have made them, so a tool
// that ran from them cannot be vouched for once they are gone, though it could while they were there.
TEST(RunningCodeSignatureTest, AToolWhoseFoldersWentFromASharedFolderCannotBeVouchedFor) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own a sticky folder";
  using Signature::Carrying;
  TemporaryDirectory dir;
  std::filesystem::create_directories(dir / "shared");
  ::chmod((dir / "shared").c_str(), 01777);
  const auto tool = dir / "shared/prefix/bin/codex";
  writeFile(tool, ProcessTestSupport::readFile(std::filesystem::canonical("/bin/sleep")), 0755);
  SpawnedProcess process({tool.string(), "30"});
  awaitExec(process.pid(), tool.string(), "30");
  EXPECT_EQ(Signature::carrying(process.pid(), kCodex), Carrying::carries);
  std::filesystem::remove(tool);
  EXPECT_EQ(Signature::carrying(process.pid(), kCodex), Carrying::carries);
  std::filesystem::remove_all(dir / "shared/prefix");
  EXPECT_EQ(Signature::carrying(process.pid(), kCodex), Carrying::unvouched);
  EXPECT_FALSE(Signature::satisfies(process.pid(), kCodex));
  EXPECT_EQ(Signature::carrying(process.pid(), kClaude), Carrying::lacks);
}

// Only a script interpreter's arguments are read as a path, and then only a regular file is opened:
// a program that reads a FIFO with no writer (`tail -f`), or an interpreter given one, is judged
// without opening it (an open would wait for a writer for good). Should a look ever wait, the FIFO
// gets a writer, so that the test fails instead of hanging.
TEST(RunningCodeSignatureTest, AProcessThatReadsAFIFOIsJudgedWithoutOpeningIt) {
  TemporaryDirectory dir;
  const auto fifo = dir / "bin/codex";
  std::filesystem::create_directories(fifo.parent_path());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  SpawnedProcess tail({"/usr/bin/tail", "-f", fifo.string()});
  SpawnedProcess shell({"/bin/sh", fifo.string()});
  awaitExec(tail.pid(), "tail", fifo.string());
  awaitExec(shell.pid(), std::filesystem::canonical("/bin/sh").filename().string(), fifo.string());
  for (const pid_t pid : {tail.pid(), shell.pid()}) {
    auto judged = std::async(std::launch::async, [pid] { return Signature::satisfies(pid, kCodex); });
    if (judged.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      ::close(writer);
      ADD_FAILURE() << "the look at process " << pid << " waited on the FIFO it reads";
    }
    EXPECT_FALSE(judged.get()) << pid;
  }
}

TEST(RunningCodeSignatureTest, OnlyScriptInterpretersArgumentsAreRead) {
  for (const char* name : {"node", "nodejs", "bun", "sh", "bash", "dash", "zsh", "python", "python3", "python3.11"}) {
    EXPECT_TRUE(Signature::isScriptInterpreter(std::filesystem::path("/usr/bin") / name)) << name;
  }
  for (const char* name : {"tail", "cat", "less", "codex", "node-gyp", "python3.", "python3..1", "pythonista", "env"}) {
    EXPECT_FALSE(Signature::isScriptInterpreter(std::filesystem::path("/usr/bin") / name)) << name;
  }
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
