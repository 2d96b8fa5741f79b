// The hosting and local modes in process, with doubles of the node, the detector and the installer.
#include <gtest/gtest.h>

#include "CommandLineTestSupport.hpp"
#include "CorvaneProcessRunner/ClaudePreToolUseStore.hpp"
#include "DevavuzIdevadid/Cancellation.hpp"
#include "RadedazAvu/CommandLineModes.hpp"
#include "ZozoridOziza/RavededRuntimeError.hpp"

namespace {

using namespace RadedazAvu;
using namespace RadedazAvuTesting;
using ZozoridOziza::LocalConversationProvider;
using ZozoridOziza::LocalMCPPeerRole;



// The lower-case spelling is the one the code under test is compared with; tests pass the same id
// in capitals to show that the case of the input does not matter.
constexpr const char* kHostedConversation = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Everything but the provider is fixed, so two endpoints made for the same provider compare equal.
// That lets a test check a stored route against a fresh call of this function.
ZozoridOziza::LocalConversationEndpoint hostedEndpoint(LocalConversationProvider provider) {
  return ZozoridOziza::LocalConversationEndpoint(provider, kHostedConversation, "/work", "Esta conversación", 1700000000,
                                                 std::nullopt);
}

// GoogleTest builds a new fixture for each test, so what the world records starts afresh every
// time. Within one test the records pile up over all the calls, which is why the counts and lists
// checked at the end cover every run before them.
class HostingModesTest : public ::testing::Test {
 protected:
  FakeWorld world;
};

TEST_F(HostingModesTest, MCPStdioServesWithTheProviderOrBackgroundWorkerRole) {
  ModeFlags flags;
  EXPECT_EQ(runMCPStdio(args({"--stdio", "--profile", "claude"}), flags, world.services()),
            CommandLineOutcome::silent(0));
  // The flag stays set for the rest of the test, so the failing runs further down are made as a
  // background worker too.
  flags.backgroundWorker = true;
  EXPECT_EQ(runMCPStdio(args({"--mcp-stdio"}), flags, world.services()), CommandLineOutcome::silent(0));
  ASSERT_EQ(world.servedClients.size(), 2u);
  // The socket folder follows the profile: the first run names claude, while the second names none
  // and falls back to codex.
  EXPECT_EQ(world.servedClients[0].first, world.dataRoot() / "Corvane/profiles/claude/v1/rpc");
  EXPECT_EQ(world.servedClients[0].second, LocalMCPPeerRole::provider);
  EXPECT_EQ(world.servedClients[1].first, world.dataRoot() / "Corvane/profiles/codex/v1/rpc");
  EXPECT_EQ(world.servedClients[1].second, LocalMCPPeerRole::backgroundWorker);
  EXPECT_EQ(world.servedTimeouts, (std::vector<double>{180, 180}));

  // Whatever the server throws ends as one fixed line; the text of the exception does not reach
  // the outcome.
  world.serveStdio = [] { throw std::runtime_error("cannot serve"); };
  EXPECT_EQ(runMCPStdio(args({"--mcp-stdio"}), flags, world.services()), failed(CommandLineTexts::mcpUnavailable));
  EXPECT_EQ(runMCPStdio(args({"--mcp-stdio", "--profile", "No"}), flags, world.services()),
            failed(CommandLineTexts::mcpUnavailable));
}

// A hook must not disturb the session that started it, so input without a usable id is no failure
// here. The inputs are, in order: none, empty, not JSON, an array, an id that is a number, an
// object without the key, and a bare JSON string.
TEST_F(HostingModesTest, SessionWatcherWithoutAConversationIDEndsQuietly) {
  for (const std::optional<std::string>& input : std::vector<std::optional<std::string>>{
           std::nullopt, "", "not json", "[]", R"({"session_id":7})", R"({"other":"x"})", R"("text")"}) {
    world.standardInput = input;
    EXPECT_EQ(runSessionWatcher(args({"--session-watcher", "--hook"}), world.services()),
              CommandLineOutcome::silent(0));
  }
  // With neither --hook nor --session-id there is no source for an id, and the result is the same
  // silent end.
  EXPECT_EQ(runSessionWatcher(args({"--session-watcher"}), world.services()), CommandLineOutcome::silent(0));
  // The id is looked for before anything is opened, so none of the runs above touched a profile or
  // started a watcher.
  EXPECT_TRUE(world.profilesOpened.empty());
  EXPECT_TRUE(world.watchedConversations.empty());
}

TEST_F(HostingModesTest, SessionWatcherRunsForTheIDInLowerCaseAndReportsFailures) {
  // Cancellation is the ordinary end of a watcher and gives status 0, unlike the runtime error
  // thrown by the second double below.
  world.runWatcher = [](const std::string&) { throw DevavuzIdevadid::CancellationError(); };
  EXPECT_EQ(runSessionWatcher(args({"--session-watcher", "--session-id", "0F8FAD5B-D9CB-469F-A165-70867728950E",
                                    "--profile", "claude"}),
                              world.services()),
            CommandLineOutcome::silent(0));
  // The id now comes from the hook's JSON. It need not have the form of a UUID: "ABC" is taken and
  // watched as "abc".
  world.standardInput = R"({"session_id":"ABC","prompt":"hola"})";
  world.runWatcher = [](const std::string&) { throw std::runtime_error("unsupported provider"); };
  EXPECT_EQ(runSessionWatcher(args({"--session-watcher", "--hook", "--workspace", "/w"}), world.services()),
            failed(CommandLineTexts::sessionWatcherFailed));
  EXPECT_EQ(world.watchedConversations, (std::vector<std::string>{kHostedConversation, "abc"}));
  // The first run gives no --workspace and gets the default folder under the home; the second
  // passes its own, /w, through unchanged.
  EXPECT_EQ(world.hostWorkspaces, (std::vector<std::string>{(world.home() / "Ridirereviru").string(), "/w"}));
  EXPECT_EQ(world.profilesOpened, (std::vector<std::string>{"claude", "codex"}));

  EXPECT_EQ(runSessionWatcher(args({"--session-watcher", "--session-id", "x", "--profile", "BAD"}), world.services()),
            failed(CommandLineTexts::sessionWatcherFailed));
}

TEST_F(HostingModesTest, DizevuNodeNamesTheStoppingErrorOnly) {
  world.runNode = [] { throw ZozoridOziza::RavededRuntimeError::runtimeAlreadyActive(); };
  EXPECT_EQ(runDizevuNode(args({"--dizevu-node"}), world.services()),
            failed("Corvane profile node stopped: RavededRuntimeError.runtimeAlreadyActive; open the app to reconnect."));
  // The node double would still throw runtimeAlreadyActive here. The other error name shows that
  // the profile name is refused before the node runs.
  EXPECT_EQ(runDizevuNode(args({"--dizevu-node", "--profile", "BAD"}), world.services()),
            failed("Corvane profile node stopped: RavededRuntimeError.malformedAuthorityIdentifier; open the app to "
                   "reconnect."));
  // Only the type of a standard exception is named. Its message may hold private details, so
  // "secret detail" must not show up in the line.
  world.runNode = [] { throw std::out_of_range("secret detail"); };
  EXPECT_EQ(runDizevuNode(args({"--dizevu-node", "--workspace", "/w"}), world.services()),
            failed("Corvane profile node stopped: std.out_of_range; open the app to reconnect."));
  // Two entries for three runs: the one with the malformed profile name never got as far as making
  // a host.
  EXPECT_EQ(world.hostWorkspaces, (std::vector<std::string>{(world.home() / "Ridirereviru").string(), "/w"}));
}

// A node whose socket path is too long never listens: the failure line says why, with the path, before
// the usual one.
TEST_F(HostingModesTest, DizevuNodeWhoseSocketPathIsTooLongSaysSo) {
  // Joining an empty name leaves just the separator, so this is the length of the path without the
  // data folder's name and the one separator after it. With a scratch path of 20 bytes it is 20 +
  // 1 + 39 = 60.
  const std::size_t used = (world.scratch / "" / "Corvane/profiles/codex/v1/rpc/node.sock").native().size();
  // The 1 taken off is the separator that follows the name. For a used length of 60 the name gets
  // 43 letters, and 60 + 43 + 1 = 104, one byte over the limit. The subtraction is unsigned, so
  // the scratch path has to be short enough to leave room for at least one letter.
  world.dataName = std::string(104 - used - 1, 'd');
  const fs::path socket = world.dataRoot() / "Corvane/profiles/codex/v1/rpc/node.sock";
  // The expected message quotes 104 bytes, so the test stops here if the path did not come out at
  // that length.
  ASSERT_EQ(socket.native().size(), 104u);
  world.runNode = [] { throw ZozoridOziza::LocalMCPRPCError::unavailable(); };
  const auto outcome = runDizevuNode(args({"--dizevu-node"}), world.services());
  EXPECT_EQ(outcome, failed("Corvane: the profile node cannot listen: its socket path is 104 bytes, over the limit of "
                            "103 (a shorter data folder, XDG_DATA_HOME, avoids it): " + socket.string() +
                            "\nCorvane profile node stopped: ZozoridOziza.LocalMCPRPCError; open the app to reconnect."));
}

// A termination signal stops the node and the watcher through the stop they were given: the end a
// service manager asked for, status 0 and no line.
TEST_F(HostingModesTest, AStoppedNodeOrWatcherEndsWithStatusZeroAndNoLine) {
  std::stop_source stop;
  stop.request_stop();
  world.runNode = [] { throw DevavuzIdevadid::CancellationError(); };
  world.runWatcher = [](const std::string&) { throw DevavuzIdevadid::CancellationError(); };
  EXPECT_EQ(runDizevuNode(args({"--dizevu-node"}), world.services(), stop.get_token()), CommandLineOutcome::silent(0));
  EXPECT_EQ(runSessionWatcher(args({"--session-watcher", "--session-id", kHostedConversation, "--profile", "claude"}),
                              world.services(), stop.get_token()),
            CommandLineOutcome::silent(0));
  // A default token would report no stop, so these checks prove that the caller's own token
  // reached both hosts.
  ASSERT_EQ(world.hostStops.size(), 2u);
  for (const auto& given : world.hostStops) EXPECT_TRUE(given.stop_requested());
}

TEST_F(HostingModesTest, ConversationHereGivesCodexTheIDAndClaudeOnlyTheComparison) {
  world.detected["codex"] = hostedEndpoint(LocalConversationProvider::codex);
  world.detected["claude"] = hostedEndpoint(LocalConversationProvider::claude);
  // The id given in capitals matches the detected one in lower case.
  EXPECT_EQ(runConversationHere(args({"--conversation-here", "--session-id", "0F8FAD5B-D9CB-469F-A165-70867728950E"}),
                                world.services()),
            CommandLineOutcome::success("this conversation is active"));
  EXPECT_EQ(runConversationHere(args({"--conversation-here", "--profile", "claude", "--session-id", kHostedConversation}),
                                world.services()),
            CommandLineOutcome::success("this conversation is active"));
  world.standardInput = std::string(R"({"session_id":")") + kHostedConversation + R"("})";
  // In hook mode even a success prints nothing.
  EXPECT_EQ(runConversationHere(args({"--conversation-here", "--hook", "--profile", "claude"}), world.services()),
            CommandLineOutcome::silent(0));
  // Codex's detector receives the id exactly as typed, capitals included. Claude's gets none,
  // although one was given on the command line and in the hook's input: there it serves only to
  // compare with what was detected.
  EXPECT_EQ(world.detections, (std::vector<std::pair<std::string, std::optional<std::string>>>{
                                  {"codex", "0F8FAD5B-D9CB-469F-A165-70867728950E"},
                                  {"claude", std::nullopt},
                                  {"claude", std::nullopt}}));
  // A successful run also binds: the detected endpoint becomes the latest one in the route store
  // of its profile.
  EXPECT_EQ(world.routes.at("codex")->snapshot().latest, hostedEndpoint(LocalConversationProvider::codex));
  EXPECT_EQ(world.routes.at("claude")->snapshot().latest, hostedEndpoint(LocalConversationProvider::claude));
}

// Run before a call of the reply tool, the hook keeps what Claude Code tells it for the node and leaves
// the active conversation as it is.
TEST_F(HostingModesTest, TheHookBeforeAReplyCallKeepsWhatItIsToldAndBindsNothing) {
  world.detected["claude"] = hostedEndpoint(LocalConversationProvider::claude);
  world.standardInput = std::string(R"({"session_id":")") + kHostedConversation +
                        R"(","prompt_id":"5d1e0c3a-7b2f-4c1e-9a4d-2f6b8e0c1a3d","hook_event_name":"PreToolUse",)"
                        R"("tool_name":"mcp__corvane__corvane_message_reply","tool_input":{"body":"Sí","contract_version":1},)"
                        R"("tool_use_id":"toolu_01hook"})";
  EXPECT_EQ(runConversationHere(args({"--conversation-here", "--hook", "--profile", "claude"}), world.services()),
            CommandLineOutcome::silent(0));
  // The event and tool names in the input turn the run away from detection, even though a Claude
  // conversation could have been detected.
  EXPECT_TRUE(world.detections.empty());
  EXPECT_FALSE(world.routes.contains("claude"));
  // The note lies in a folder of the profile and is found again by the tool_use_id of the call.
  const auto kept = CorvaneProcessRunner::ClaudePreToolUseStore::read(
      CorvaneProcessRunner::ClaudePreToolUseStore::folder(world.dataRoot() / "Corvane/profiles/claude/v1"), "toolu_01hook");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->promptID, "5d1e0c3a-7b2f-4c1e-9a4d-2f6b8e0c1a3d");
  EXPECT_EQ(kept->sessionID, kHostedConversation);
}

TEST_F(HostingModesTest, ConversationHereFailsLoudlyOrQuietly) {
  world.detected["claude"] = hostedEndpoint(LocalConversationProvider::claude);
  const std::string other = "1f8fad5b-d9cb-469f-a165-70867728950e";
  // A different session, no conversation found, a profile that cannot be opened.
  const std::vector<std::vector<std::string>> failing = {
      {"--conversation-here", "--profile", "claude", "--session-id", other},
      {"--conversation-here", "--profile", "codex"},
      {"--conversation-here", "--profile", "Claude"},
  };
  // Each list runs twice, the second time with --hook added to a copy: the same failure is loud
  // for a person and silent with status 0 for a hook.
  for (const auto& list : failing) {
    EXPECT_EQ(runConversationHere(args(list), world.services()), failed(CommandLineTexts::conversationUnidentified));
    auto quiet = list;
    quiet.push_back("--hook");
    EXPECT_EQ(runConversationHere(args(quiet), world.services()), CommandLineOutcome::silent(0));
  }
  // Here detection succeeds and the failure comes while the route is being stored; it gives the
  // same line as an unidentified conversation.
  world.beforeBind = [] { throw ZozoridOziza::ConversationRouteError::insecureStorage(); };
  EXPECT_EQ(runConversationHere(args({"--conversation-here", "--profile", "claude"}), world.services()),
            failed(CommandLineTexts::conversationUnidentified));
  // Neither the mismatched session nor the failed store left a route behind.
  EXPECT_FALSE(world.routes.contains("claude"));
}

TEST_F(HostingModesTest, InstallNeedsAnExactProviderAndTheBundle) {
  world.bundle = BundleLocation{"/opt/corvane/bin/RadedazAvu", "/opt/corvane/share/corvane-zedi"};
  EXPECT_EQ(runInstallIntegration(args({"--install-ai-integration", "--provider", "claude"}), world.services()),
            CommandLineOutcome::success("Corvane Zedi integration ready for claude."));
  // Codex's MCP entry is not written: what is left to do is said, with the line that does it.
  EXPECT_EQ(runInstallIntegration(args({"--install-ai-integration", "--provider", "codex"}), world.services()),
            CommandLineOutcome::success(
                "Corvane Zedi skill installed for codex. Its MCP server is added with Codex's own command: check "
                "`codex mcp get corvane`; if it finds none, or its command is not \"/opt/corvane/bin/RadedazAvu\", "
                "run:\ncodex mcp add corvane -- \"/opt/corvane/bin/RadedazAvu\" --mcp-stdio --profile codex"));
  ASSERT_EQ(world.installs.size(), 2u);
  // The skill's source is derived from the bundle's shared folder, while the executable is passed
  // on as the bundle gives it.
  EXPECT_EQ(world.installs[0].skillSource, "/opt/corvane/share/corvane-zedi/corvane-skill/SKILL.md");
  EXPECT_EQ(world.installs[0].executable, "/opt/corvane/bin/RadedazAvu");
  EXPECT_EQ(world.installs[0].home, (DevavuzIdevadid::AssistantHome{world.home(), world.configRoot()}));
  EXPECT_EQ(world.installs[0].supportRoot, world.dataRoot() / "Corvane");

  // No provider option, an option without a value, a wrong capital and an unknown name are all
  // refused; the match is exact.
  for (const std::vector<std::string>& list : std::vector<std::vector<std::string>>{
           {"--install-ai-integration"},
           {"--install-ai-integration", "--provider"},
           {"--install-ai-integration", "--provider", "Codex"},
           {"--install-ai-integration", "--provider", "ollama-beta"}}) {
    EXPECT_EQ(runInstallIntegration(args(list), world.services()), failed(CommandLineTexts::installFailed));
  }
  world.install = [](DevavuzIdevadid::AIIntegrationProvider) -> DevavuzIdevadid::AIIntegrationProvider {
    throw DevavuzIdevadid::AIIntegrationInstallError::invalidExecutable();
  };
  EXPECT_EQ(runInstallIntegration(args({"--install-ai-integration", "--provider", "codex"}), world.services()),
            failed(CommandLineTexts::installFailed));
  // Without a bundle there is no skill or executable to install from, so the run fails before the
  // installer is called.
  world.bundle.reset();
  EXPECT_EQ(runInstallIntegration(args({"--install-ai-integration", "--provider", "codex"}), world.services()),
            failed(CommandLineTexts::installFailed));
  // Two successes and the install that threw make three; the refused providers and the missing
  // bundle never reached the installer.
  EXPECT_EQ(world.installs.size(), 3u);
}

}  // namespace
