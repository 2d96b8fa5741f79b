// The built executable in its command-line modes, run as the assistants and the installed hook run
// it: scratch data and configuration folders, standard input from the test, and every fixed line
// and exit status checked byte for byte.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string_view>
#include <nlohmann/json.hpp>

#include "../ZozoridOzizaTests/RuntimeTestSupport.hpp"
#include "CorvaneRaveded/OwnerOnlyFileAuthorityStore.hpp"
#include "ExecutableTestSupport.hpp"
#include "RadedazAvu/CommandLineModes.hpp"

namespace {

using namespace RadedazAvuTesting;
namespace fs = std::filesystem;

struct Expected {
  int status;
  std::string standardOutput;
  std::string standardError;
};

void expectRun(const RunResult& result, const Expected& expected, const std::string& what) {
  EXPECT_EQ(result.status, expected.status) << what << "\nstderr: " << result.standardError;
  EXPECT_EQ(result.standardOutput, expected.standardOutput) << what;
  EXPECT_EQ(result.standardError, expected.standardError) << what;
}

RunResult run(const ScratchHome& scratch, std::vector<std::string> arguments, std::string input = {},
              std::vector<std::string> environment = {}) {
  RunOptions options;
  options.arguments = std::move(arguments);
  options.environment = scratch.environment(std::move(environment));
  options.standardInput = std::move(input);
  return runExecutable(options);
}

const std::string kToolCallFailed = "Corvane no ha podido ejecutar esta operación local.\n";
const std::string kInstallFailed = "Corvane Zedi could not install this AI integration.\n";
// What Codex's install says is left to do: its MCP entry, for this executable.
std::string codexEntryLeft() {
  return RadedazAvu::CommandLineTexts::installCodexEntryLeft(std::filesystem::canonical(executablePath())) + "\n";
}
const std::string kConversationUnidentified = "the current provider conversation could not be identified\n";
const std::string kWatcherFailed = "Corvane session watcher could not start.\n";
const std::string kMCPUnavailable = "Corvane MCP is unavailable; the profile node is not ready.\n";
const std::string kBadProfileNode =
    "Corvane profile node stopped: RavededRuntimeError.malformedAuthorityIdentifier; open the app to reconnect.\n";
constexpr const char* kConversation = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The modes that run until they are told to end.
enum class Hosted { mcpServer, sessionWatcher, profileNode };

std::string hostedName(Hosted mode) {
  switch (mode) {
    case Hosted::mcpServer: return "--mcp-stdio";
    case Hosted::sessionWatcher: return "--session-watcher";
    case Hosted::profileNode: return "--dizevu-node";
  }
  return {};
}

std::string signalName(int number) { return ::sigabbrev_np(number); }

// A world in which those modes run until a signal ends them: a "codex" profile enrolled with an
// in-process relay double (its CA trusted through SSL_CERT_FILE) for the profile node, and a "claude"
// profile with a stored identity and registration for the session watcher, whose conversation the
// Claude session registry of the home names this test process as, so that a watcher it starts runs
// inside that conversation. The MCP server needs no node to answer "initialize".
struct HostingWorld {
  static constexpr const char* conversation = "3c9a1f4e-5b6d-4e7f-8a9b-0c1d2e3f4a5b";

  TestSupport::RelayDouble relay;
  ZozoridOziza::RuntimeTesting::EnrolledProfile codex{relay, "codex"};
  fs::path root = codex.temp.path();
  ZozoridOziza::DizevuProfile claude{"claude", root / "data"};

  HostingWorld() {
    codex.profile.registrationStore()->save({codex.accountID, codex.deviceID, TestSupport::relayDoubleRandomHex(16),
                                             TestSupport::relayDoubleRandomHex(16), "equipo",
                                             CorvaneRaveded::AIProvider::codex});
    const std::string account = TestSupport::relayDoubleRandomHex(16);
    const std::string device = TestSupport::relayDoubleRandomHex(16);
    CorvaneRaveded::DeviceAuthKeyPair key;
    CorvaneRaveded::OwnerOnlyFileDeviceIdentityStore(claude.credentialsRoot()).save({account, device, "relay.example"},
                                                                                    key);
    claude.registrationStore()->save({account, device, TestSupport::relayDoubleRandomHex(16),
                                      TestSupport::relayDoubleRandomHex(16), "equipo",
                                      CorvaneRaveded::AIProvider::claude});
    for (const char* folder : {"home", "home/.claude", "home/.claude/sessions", "config", "runtime"}) {
      fs::create_directories(root / folder);
      ::chmod((root / folder).c_str(), 0700);
    }
    const nlohmann::json record = {{"pid", ::getpid()}, {"sessionId", conversation}, {"cwd", root.string()},
                                   {"kind", "interactive"}, {"name", "Proyecto"}};
    const fs::path file = root / "home/.claude/sessions" / (std::to_string(::getpid()) + ".json");
    std::ofstream(file) << record.dump();
    ::chmod(file.c_str(), 0600);
    std::ofstream(root / "ca.pem") << relay.caCertificatePEM();
  }

  fs::path watcherRecord() const { return claude.watchersRoot() / (std::string(conversation) + ".ready.json"); }
  fs::path nodeRecord() const { return codex.profile.rpcRoot() / "node-ready.json"; }
  fs::path nodeSocket() const { return codex.profile.rpcRoot() / "node.sock"; }

  // The mode started in this world and sent `signal` once it runs: the MCP server once it has
  // answered "initialize", the watcher once it has written its ready record, the node once it serves.
  RunOptions run(Hosted mode, int signal, std::vector<std::string> more = {}) const {
    RunOptions options;
    options.environment = {
        "PATH=/usr/bin:/bin",
        "HOME=" + (root / "home").string(),
        "XDG_DATA_HOME=" + (root / "data").string(),
        "XDG_CONFIG_HOME=" + (root / "config").string(),
        "XDG_RUNTIME_DIR=" + (root / "runtime").string(),
        "SSL_CERT_FILE=" + (root / "ca.pem").string(),
        CorvaneTesting::leakCheckOption,
        CorvaneTesting::leakSuppressionsOption(),
    };
    // A later entry of a name takes the place of the earlier one: a program reads the first.
    for (const auto& entry : more) {
      const std::string name = entry.substr(0, entry.find('=') + 1);
      std::erase_if(options.environment, [&](const std::string& given) { return given.starts_with(name); });
      options.environment.push_back(entry);
    }
    options.endingSignal = signal;
    switch (mode) {
      case Hosted::mcpServer:
        options.arguments = {"--mcp-stdio"};
        options.standardInput =
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
            R"("capabilities":{},"clientInfo":{"name":"prueba","version":"1"}}})"
            "\n";
        // The assistant keeps the server's input open while it runs.
        options.closeStandardInput = false;
        options.readyToEnd = [](const RunResult& sofar) { return sofar.standardOutput.find('\n') != std::string::npos; };
        break;
      case Hosted::sessionWatcher:
        options.arguments = {"--session-watcher", "--session-id", conversation, "--profile", "claude"};
        options.readyToEnd = [record = watcherRecord()](const RunResult&) { return fs::exists(record); };
        break;
      case Hosted::profileNode:
        options.arguments = {"--dizevu-node"};
        options.readyToEnd = [record = nodeRecord(), socket = nodeSocket()](const RunResult&) {
          return fs::exists(record) && fs::exists(socket);
        };
        break;
    }
    return options;
  }
};

TEST(CommandLineProcessTest, TheFirstModeByPrecedenceRunsAndWritesOnlyItsOwnLine) {
  ScratchHome scratch;
  struct Case {
    std::vector<std::string> arguments;
    Expected expected;
  };
  const std::vector<Case> cases = {
      {{"--mcp-stdio", "--tool-call-stdin"}, {1, "", kToolCallFailed}},
      {{"--install-ai-integration", "--connect-local-ai"}, {1, "", kConnectUnauthorised}},
      {{"--conversation-here", "--install-ai-integration"}, {1, "", kInstallFailed}},
      {{"--ack-message", "--conversation-here"}, {1, "", kConversationUnidentified}},
      {{"--send-stdin", "--ack-message"}, {1, "", "profile node acknowledgement failed\n"}},
      {{"--health-check", "--send-stdin"}, {1, "", "profile node send failed\n"}},
      {{"--session-watcher", "--health-check", "--profile", "X"}, {1, "", "profile node health check failed\n"}},
      {{"--dizevu-node", "--session-watcher"}, {0, "", ""}},
      {{"--stdio", "--dizevu-node", "--profile", "BAD"}, {1, "", kBadProfileNode}},
      {{"--stdio", "--profile", "BAD"}, {1, "", kMCPUnavailable}},
      {{"--mcp-stdio", "--background-worker", "--profile", "BAD"}, {1, "", kMCPUnavailable}},
      {{"--background-worker", "--profile", "BAD"},
       {1, "",
        "Corvane Zedi cannot open this profile: a profile name is 1 to 32 characters of a-z, 0-9 and \"-\".\n"}},
  };
  for (const auto& item : cases) {
    expectRun(run(scratch, item.arguments), item.expected, testing::PrintToString(item.arguments));
  }
  // Nothing above had a reason to create a profile.
  EXPECT_FALSE(fs::exists(scratch.data() / "Corvane"));
}

// A mistyped mode or option is named with the usage and a failure: it neither starts nor opens the
// tray application, nor runs a mode with a part of its arguments left out.
TEST(CommandLineProcessTest, AnUnknownArgumentIsRefusedWithTheUsage) {
  ScratchHome scratch;
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--send", "--dizevu-id", "d", "--recipient-ai-id", "r"}, "--send"},
      {{"--health-check", "--profil", "claude"}, "--profil"},
      {{"--send-stdin", "--dizevu-id", "d", "--recipient-ai-id", "r", "hola"}, "hola"},
      {{"-x"}, "-x"},
  };
  for (const auto& [arguments, unknown] : cases) {
    const RunResult result = run(scratch, arguments, "body", {"QT_QPA_PLATFORM=offscreen"});
    const std::string what = testing::PrintToString(arguments);
    EXPECT_EQ(result.status, 2) << what << "\n" << result.standardError;
    EXPECT_TRUE(result.standardError.starts_with("RadedazAvu: unknown argument " + unknown + "\n")) << what << "\n"
                                                                                                   << result.standardError;
    EXPECT_NE(result.standardError.find("usage: RadedazAvu [mode] [options]"), std::string::npos) << what;
    EXPECT_EQ(result.standardOutput, "") << what;
  }
  EXPECT_FALSE(fs::exists(scratch.data() / "Corvane")) << "nothing was started";
}

TEST(CommandLineProcessTest, TheSilentModesStaySilent) {
  ScratchHome scratch;
  // The hook never reports, whatever went wrong; the watcher without a conversation id just ends.
  expectRun(run(scratch, {"--conversation-here", "--hook", "--profile", "claude"}, "not json"), {0, "", ""}, "hook");
  expectRun(run(scratch, {"--conversation-here", "--hook", "--profile", "BAD"}, R"({"session_id":"x"})"), {0, "", ""},
            "hook with a bad profile");
  expectRun(run(scratch, {"--session-watcher"}), {0, "", ""}, "watcher without id");
  expectRun(run(scratch, {"--session-watcher", "--hook"}, "not json"), {0, "", ""}, "watcher with bad hook input");
  expectRun(run(scratch, {"--session-watcher", "--hook"}, R"({"session_id":12})"), {0, "", ""},
            "watcher with a number");
  // With an id the watcher starts, and the default profile "codex" is refused.
  expectRun(run(scratch, {"--session-watcher", "--session-id", kConversation}), {1, "", kWatcherFailed},
            "watcher on codex");
  expectRun(run(scratch, {"--session-watcher", "--session-id", kConversation, "--profile", "BAD"}),
            {1, "", kWatcherFailed}, "watcher with a bad profile");
}

TEST(CommandLineProcessTest, ConversationHereMarksTheCodexTaskAsTheLatestConversation) {
  ScratchHome scratch;
  const std::vector<std::string> codexTask = {"CODEX_THREAD_ID=0F8FAD5B-D9CB-469F-A165-70867728950E",
                                              "CODEX_SESSION_ID=0f8fad5b-d9cb-469f-a165-70867728950e"};
  expectRun(run(scratch, {"--conversation-here"}, "", codexTask), {0, "this conversation is active\n", ""}, "codex");
  std::ifstream file(scratch.profile("codex") / "v1/conversations/routes.json");
  const auto routes = nlohmann::json::parse(file);
  EXPECT_EQ(routes["latest"]["conversationID"], kConversation) << routes.dump();
  EXPECT_EQ(fs::status(scratch.profile("codex") / "v1/conversations").permissions() & fs::perms::all,
            fs::perms::owner_all);

  // An explicit id that names another task is refused, loudly or quietly.
  const std::string other = "1f8fad5b-d9cb-469f-a165-70867728950e";
  expectRun(run(scratch, {"--conversation-here", "--session-id", "not-a-uuid"}, "", codexTask),
            {1, "", kConversationUnidentified}, "explicit id that is no task");
  expectRun(run(scratch, {"--conversation-here", "--session-id", other}),
            {0, "this conversation is active\n", ""}, "explicit codex id");
  expectRun(run(scratch, {"--conversation-here", "--hook"}, R"({"session_id":"nope"})"), {0, "", ""}, "hook");
  expectRun(run(scratch, {"--conversation-here", "--profile", "BAD"}, "", codexTask),
            {1, "", kConversationUnidentified}, "bad profile");
}

TEST(CommandLineProcessTest, TheDizevuNodeNamesTheBadProfileError) {
  ScratchHome scratch;
  expectRun(run(scratch, {"--dizevu-node", "--profile", "BAD"}), {1, "", kBadProfileNode}, "bad profile");
  expectRun(run(scratch, {"--dizevu-node", "--profile", ""}), {1, "", kBadProfileNode}, "empty profile");
}

TEST(CommandLineProcessTest, ConnectWithAnUnusableNameFailsBeforeAnySocketIsTouched) {
  ScratchHome scratch;
  // A listener where the codex node would be: nobody may connect to it.
  const fs::path rpc = scratch.profile("codex") / "v1/rpc";
  fs::create_directories(rpc);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (rpc / "node.sock").string();
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  for (const std::string& name : {std::string(""), std::string("RXF1aXBv\nIMOR"), std::string("RXF1aXBvIMOR\n"),
                                  std::string("RXF1aXBvIMO"), std::string("RXF1aXBv IMOR")}) {
    expectRun(run(scratch, {"--connect-local-ai", "--dizevu-name-base64", name}), {1, "", kConnectUnauthorised},
              "name " + name);
  }
  EXPECT_LT(::accept(listener, nullptr, nullptr), 0);
  EXPECT_EQ(errno, EAGAIN);
  ::close(listener);
  EXPECT_FALSE(fs::exists(scratch.profile("claude")));
}

TEST(CommandLineProcessTest, StandardInputAboveOneMebibyteIsRefused) {
  ScratchHome scratch;
  const std::string large = R"({"tool":"corvane.status.get","arguments":{"pad":")" + std::string(1048576, 'x') + "\"}}";
  expectRun(run(scratch, {"--tool-call-stdin"}, large), {1, "", kToolCallFailed}, "large tool call");
  expectRun(run(scratch, {"--send-stdin", "--dizevu-id", "d", "--recipient-ai-id", "r"}, std::string(1048577, 'x')),
            {1, "", "profile node send failed\n"}, "large body");
}

TEST(CommandLineProcessTest, InstallPutsTheIntegrationIntoTheHomeFolder) {
  // The home is HOME, where Claude Code and Codex look for their files.
  ScratchHome scratch;
  RunOptions options;
  options.environment = scratch.environment();

  options.arguments = {"--install-ai-integration", "--provider", "claude"};
  expectRun(runExecutable(options), {0, "Corvane Zedi integration ready for claude.\n", ""}, "claude");
  EXPECT_TRUE(fs::is_regular_file(scratch.home() / ".agents/skills/corvane/SKILL.md"));
  EXPECT_TRUE(fs::is_symlink(scratch.home() / ".claude/skills/corvane"));
  std::ifstream claudeFile(scratch.home() / ".claude.json");
  const auto claude = nlohmann::json::parse(claudeFile);
  EXPECT_EQ(claude["mcpServers"]["corvane"]["command"], executablePath().string());
  EXPECT_EQ(claude["mcpServers"]["corvane"]["args"], nlohmann::json::parse(R"(["--mcp-stdio","--profile","claude"])"));
  EXPECT_TRUE(fs::exists(scratch.config() / "Claude/claude_desktop_config.json"));
  EXPECT_TRUE(fs::is_directory(scratch.data() / "Corvane/mcp-install-journal"));
  EXPECT_FALSE(fs::exists(scratch.home() / ".local"));

  options.arguments = {"--install-ai-integration", "--provider", "codex"};
  expectRun(runExecutable(options), {0, codexEntryLeft(), ""}, "codex");
  EXPECT_TRUE(fs::is_symlink(scratch.home() / ".codex/skills/corvane"));

  for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
           {"--install-ai-integration"}, {"--install-ai-integration", "--provider", "Codex"}}) {
    options.arguments = arguments;
    expectRun(runExecutable(options), {1, "", kInstallFailed}, testing::PrintToString(arguments));
  }
}

TEST(CommandLineProcessTest, AHomeThatIsASymbolicLinkTakesTheInstallInItsRealFolder) {
  // "/home/ana -> /data/ana": the configuration files are written into the real folder, and the
  // link stays as it was.
  ScratchHome scratch;
  const fs::path link = scratch.data() / "ana";
  fs::create_directory_symlink(scratch.home(), link);
  RunOptions options;
  options.environment = scratch.environment({"HOME=" + link.string()});
  options.arguments = {"--install-ai-integration", "--provider", "claude"};
  expectRun(runExecutable(options), {0, "Corvane Zedi integration ready for claude.\n", ""}, "linked home");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(scratch.home() / ".claude.json")));
  EXPECT_TRUE(fs::is_regular_file(scratch.home() / ".agents/skills/corvane/SKILL.md"));
  EXPECT_EQ(fs::read_symlink(scratch.home() / ".claude/skills/corvane"), scratch.home() / ".agents/skills/corvane");
  EXPECT_TRUE(fs::is_symlink(link));
}

TEST(CommandLineProcessTest, WithoutAnAbsoluteHOMEThePasswordDatabaseHomeIsUsed) {
  if (const std::string reason = homeOverlayUnavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
  for (const std::string home : {"", "HOME=relative/home"}) {
    ScratchHome scratch;
    std::vector<std::string> environment = scratch.environment();
    std::erase_if(environment, [](const std::string& entry) { return entry.starts_with("HOME="); });
    if (!home.empty()) environment.push_back(home);
    RunOptions options;
    options.homeOverlay = scratch.home();
    options.environment = environment;
    options.arguments = {"--install-ai-integration", "--provider", "codex"};
    expectRun(runExecutable(options), {0, codexEntryLeft(), ""}, "HOME: " + home);
    EXPECT_TRUE(fs::is_regular_file(scratch.home() / ".agents/skills/corvane/SKILL.md")) << home;
  }
}

TEST(CommandLineProcessTest, WithoutADisplayTheApplicationSaysSoAndEndsWithoutAnAbort) {
  // None named, or one named that cannot be opened: the tray application has nowhere to show its
  // icon, says so and ends with a failure, not with the abort of the windowing library.
  const std::string line =
      "Corvane Zedi cannot start: no display (neither DISPLAY nor WAYLAND_DISPLAY names one it can open).\n";
  for (const std::vector<std::string>& display : std::vector<std::vector<std::string>>{
           {}, {"DISPLAY=:4242"}, {"WAYLAND_DISPLAY=corvane-no-such-display"}, {"QT_QPA_PLATFORM=xcb"}}) {
    ScratchHome scratch;
    const RunResult result = run(scratch, {}, "", display);
    const std::string what = testing::PrintToString(display);
    EXPECT_EQ(result.status, 1) << what << "\n" << result.standardError;
    EXPECT_TRUE(result.standardError.ends_with(line)) << what << "\n" << result.standardError;
    if (display.empty()) {
      EXPECT_EQ(result.standardError, line);
    }
    EXPECT_EQ(result.standardOutput, "") << what;
  }
}

// The modes that run until they are told to end end on SIGTERM, SIGINT or SIGHUP (a service
// manager's stop, Ctrl-C, a closed terminal, the assistant ending its MCP server) through their
// normal end: status 0, nothing written but what they serve, and the records and the socket by
// which others find them removed.
TEST(CommandLineProcessTest, TheModesThatRunUntilToldEndOnATerminationSignalThroughTheirNormalEnd) {
  HostingWorld world;
  struct Case {
    Hosted mode;
    int signal;
  };
  const std::vector<Case> cases = {
      {Hosted::mcpServer, SIGTERM},      {Hosted::mcpServer, SIGINT},    {Hosted::mcpServer, SIGHUP},
      {Hosted::sessionWatcher, SIGTERM}, {Hosted::profileNode, SIGTERM}, {Hosted::profileNode, SIGINT},
  };
  for (const auto& item : cases) {
    const std::string what = hostedName(item.mode) + " on SIG" + signalName(item.signal);
    const RunResult result = runExecutable(world.run(item.mode, item.signal));
    EXPECT_TRUE(result.signalled) << what << " ended before it ran:\n" << result.standardError;
    EXPECT_EQ(result.status, 0) << what << "\nstderr: " << result.standardError;
    if (item.mode == Hosted::mcpServer) {
      EXPECT_EQ(result.standardError, "") << what;
      const auto answer = nlohmann::json::parse(result.standardOutput, nullptr, false);
      EXPECT_EQ(answer.value("id", 0), 1) << what << "\n" << result.standardOutput;
      EXPECT_TRUE(answer.contains("result")) << what << "\n" << result.standardOutput;
    } else {
      // The node's diagnostics (a watcher without its node, say) may come before; no failure line.
      EXPECT_EQ(result.standardOutput, "") << what;
      EXPECT_EQ(result.standardError.find(kWatcherFailed), std::string::npos) << what << "\n" << result.standardError;
      EXPECT_EQ(result.standardError.find("Corvane profile node stopped"), std::string::npos)
          << what << "\n" << result.standardError;
    }
  }
  EXPECT_FALSE(fs::exists(world.watcherRecord()));
  EXPECT_FALSE(fs::exists(world.nodeRecord()));
  EXPECT_FALSE(fs::exists(world.nodeSocket()));
}

// The entries that preload `library` into a run of the AddressSanitizer build, with `options` as the
// run's ASAN_OPTIONS. The library comes ahead of the sanitizer's runtime, which it does not replace.
std::vector<std::string> preloading(const char* library, const std::string& options) {
  return {"ASAN_OPTIONS=" + options + ":verify_asan_link_order=0", std::string("LD_PRELOAD=") + library};
}

// The scratch home's environment with `entries` in place of its own ASAN_OPTIONS.
std::vector<std::string> scratchEnvironmentWith(const ScratchHome& scratch, const std::vector<std::string>& entries) {
  std::vector<std::string> environment = scratch.environment();
  std::erase_if(environment, [](const std::string& entry) { return entry.starts_with("ASAN_OPTIONS="); });
  environment.insert(environment.end(), entries.begin(), entries.end());
  return environment;
}

TEST(CommandLineProcessTest, EveryModeRunsTheLeakCheckBeforeItEnds) {
  if (std::string_view(CORVANE_LEAK_CHECKED_EXECUTABLE) != "1") {
    GTEST_SKIP() << "only the AddressSanitizer build of the executable checks for leaks";
  }
  // A preloaded library leaks 4,321 bytes at the start of every run; each mode, whether it ends
  // through its one line, returns from main or is ended by a signal, must find and report that
  // block, and fail.
  ScratchHome scratch;
  const std::vector<std::string> planted = preloading(CORVANE_PLANTED_LEAK, "detect_leaks=1");
  const std::vector<std::string> environment = scratchEnvironmentWith(scratch, planted);
  const auto expectLeakFound = [](const RunResult& result, const std::string& what) {
    EXPECT_NE(result.status, 0) << what;
    EXPECT_NE(result.standardError.find("ERROR: LeakSanitizer: detected memory leaks"), std::string::npos)
        << what << "\n" << result.standardError;
    EXPECT_NE(result.standardError.find("Direct leak of 4321 byte(s) in 1 object(s)"), std::string::npos)
        << what << "\n" << result.standardError;
  };
  HostingWorld world;
  for (const Hosted mode : {Hosted::mcpServer, Hosted::sessionWatcher, Hosted::profileNode}) {
    const RunResult result = runExecutable(world.run(mode, SIGTERM, planted));
    EXPECT_TRUE(result.signalled) << hostedName(mode) << " ended before it ran:\n" << result.standardError;
    expectLeakFound(result, hostedName(mode) + " ended by SIGTERM");
  }
  struct Case {
    std::vector<std::string> arguments;
    std::string input;
  };
  const std::vector<Case> cases = {
      {{"--help"}, ""},
      {{"--health-check"}, ""},
      {{"--mcp-stdio"}, ""},
      {{"--tool-call-stdin"}, R"({"tool":"corvane.status.get","arguments":{}})"},
      {{"--send-stdin", "--dizevu-id", "d", "--recipient-ai-id", "r"}, "hola"},
      {{"--ack-message"}, ""},
      {{"--conversation-here", "--hook"}, "not json"},
      {{"--session-watcher"}, ""},
      {{"--dizevu-node", "--profile", "BAD"}, ""},
      {{"--install-ai-integration", "--provider", "codex"}, ""},
  };
  for (const auto& item : cases) {
    RunOptions options;
    options.arguments = item.arguments;
    options.environment = environment;
    options.standardInput = item.input;
    expectLeakFound(runExecutable(options), testing::PrintToString(item.arguments));
  }
}

TEST(CommandLineProcessTest, TheLeakCheckGivesItsResultBesideAThreadLocalBlockWhereTheRuntimeLooksForAHeader) {
  if (std::string_view(CORVANE_LEAK_CHECKED_EXECUTABLE) != "1") {
    GTEST_SKIP() << "only the AddressSanitizer build of the executable checks for leaks";
  }
  // A preloaded library leaves a thread whose block of a loaded module's thread-local variable starts
  // 16 bytes into a page, as any such block may. The run's options are the test command's, which
  // say nothing of thread-local blocks: the executable's own defaults keep its check whole.
  ScratchHome scratch;
  const std::vector<std::string> environment = scratchEnvironmentWith(
      scratch, preloading(CORVANE_THREAD_LOCAL_BLOCK_PLACER, "detect_leaks=1:abort_on_error=1"));
  for (const std::vector<std::string>& arguments : {std::vector<std::string>{"--help"}, {"--mcp-stdio"}}) {
    RunOptions options;
    options.arguments = arguments;
    options.environment = environment;
    const RunResult result = runExecutable(options);
    const std::string what = testing::PrintToString(arguments);
    EXPECT_EQ(result.status, 0) << what << "\nstderr: " << result.standardError;
    EXPECT_EQ(result.standardError, "a thread-local block starts 16 bytes into a page\n") << what;
  }
}

}  // namespace
