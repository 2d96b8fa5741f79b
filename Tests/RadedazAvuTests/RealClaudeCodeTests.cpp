// The system against the real Claude Code CLI: an interactive session in a terminal, offline, with a
// stand-in for the model's API. The fakes of the other tests speak the protocol as this system reads
// it; these tests show that the real program writes and speaks it the same way.

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "CorvaneProcessRunner/ClaudeUnixPeerPush.hpp"
#include "CorvaneProcessRunner/RunningCodeSignature.hpp"
#include "CorvaneProcessRunner/RunningProcessStartIdentity.hpp"
#include "DevavuzIdevadid/AIIntegrationInstall.hpp"
#include "DevavuzIdevadid/AssistantHome.hpp"
#include "DevavuzIdevadid/ClaudeSessionHook.hpp"
#include "DevavuzIdevadid/ConfigFileStore.hpp"
#include "DevavuzIdevadid/Digest.hpp"
#include "DevavuzIdevadid/ModelEngine.hpp"
#include "EngineOutcomePrinting.hpp"
#include "RadedazAvu/VisibleConversationEngines.hpp"
#include "RadedazAvu/VisibleEngineSupport.hpp"
#include "RealClaudeCode.hpp"
#include "ZozoridOziza/DizevuProfile.hpp"
#include "ZozoridOziza/FileConversationRouteStore.hpp"

namespace RadedazAvu {
namespace {

namespace fs = std::filesystem;
using CorvaneProcessRunner::ClaudeUnixPeerPush;
using DevavuzIdevadid::BackgroundInvocationRequest;
using DevavuzIdevadid::EngineIdentity;
using DevavuzIdevadid::EngineInvocationOutcome;
using DevavuzIdevadid::EnginePreflight;
using DevavuzIdevadid::ProcessCodeIdentity;
using RealClaudeCode::eventually;
using RealClaudeCode::InteractiveSession;
using RealClaudeCode::ScratchWorld;
using RealClaudeCode::StandInModelServer;
using ZozoridOziza::LocalConversationEndpoint;
using ZozoridOziza::LocalConversationProvider;
namespace StartIdentity = CorvaneProcessRunner::RunningProcessStartIdentity;
namespace Signature = CorvaneProcessRunner::RunningCodeSignature;

BackgroundInvocationRequest realRequest(const std::string& prompt) {
  const std::string key = DevavuzIdevadid::sha256Hex(prompt);
  return {key, DevavuzIdevadid::InvocationIdentity::stableMessageID(key), "event-1", "session-1", prompt, 600};
}

// The records of one session's transcript, oldest first.
std::vector<nlohmann::json> transcriptRecords(const fs::path& home, const std::string& sessionID) {
  std::vector<nlohmann::json> records;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(home / ".claude" / "projects", error);
       it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (it->path().filename() != sessionID + ".jsonl") continue;
    std::istringstream lines(RealClaudeCode::readFile(it->path()));
    for (std::string line; std::getline(lines, line);) {
      auto record = nlohmann::json::parse(line, nullptr, false);
      if (record.is_object()) records.push_back(std::move(record));
    }
  }
  return records;
}

// One real session per test, started and ready to take a prompt.
class RealClaudeCodeSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto lookup = RealClaudeCode::findInstallation();
    if (!lookup.unavailableReason.empty()) GTEST_SKIP() << lookup.unavailableReason;
    ASSERT_TRUE(lookup.installation.has_value()) << lookup.missingReason;
    installation_ = *lookup.installation;
  }

  // The session and what it started end first; then a sanitizer's report of this system's
  // executable that Claude Code started (the prompt hook, the MCP server) fails the test.
  void TearDown() override {
    session_.reset();
    EXPECT_TRUE(eventually([&] { return !world_.processesRunning(); }))
        << "processes that Claude Code started did not end";
    for (const auto& report : world_.leftReports()) ADD_FAILURE() << report;
  }

  void open(bool overDatabaseHome = false) {
    session_ = std::make_unique<InteractiveSession>(installation_, world_, model_, overDatabaseHome);
    record_ = session_->waitUntilReady();
  }

  // One prompt typed and answered: the session has written the typed message down, and an answer
  // after it, so the conversation is idle.
  void converseOnce(const std::string& prompt) {
    session_->submit(prompt);
    ASSERT_TRUE(eventually([&] {
      const auto records = transcriptRecords(world_.home(), sessionID());
      return std::any_of(records.begin(), records.end(), [&](const nlohmann::json& record) {
        return record.value("type", "") == "user" && record.contains("message") &&
               record["message"].is_object() && record["message"].contains("content") &&
               record["message"]["content"] == prompt;
      });
    })) << session_->screen();
    ASSERT_TRUE(eventually([&] { return support().claudeConversationIsIdle(sessionID()); }))
        << session_->screen();
  }

  VisibleEngineSupport support() const { return VisibleEngineSupport(world_.home()); }

  // This system's integration as the application installs it into the scratch home: the skill and
  // the MCP server entry for Claude, and the prompt hook in Claude Code's user settings.
  void installIntegration() {
    const fs::path executable = fs::canonical(CORVANE_APPLICATION);
    const DevavuzIdevadid::AssistantHome home{world_.home(), world_.config()};
    DevavuzIdevadid::AIIntegrationInstaller().install(
        DevavuzIdevadid::AIIntegrationProvider::claude,
        DevavuzIdevadid::AIIntegrationInstaller::bundledSkillSource(executable), executable, home,
        world_.data() / "Corvane");
    const ZozoridOziza::DizevuProfile claude("claude", world_.data());
    fs::create_directories(claude.stateRoot());
    DevavuzIdevadid::ClaudeSessionHookInstaller hook(std::make_shared<DevavuzIdevadid::RealConfigFileStore>());
    EXPECT_EQ(hook.install(executable.string(), world_.home() / ".claude" / "settings.json",
                           claude.stateRoot() / "claude-session-hook.json"),
              DevavuzIdevadid::ClaudeSessionHookOutcome::installed);
  }

  std::string sessionID() const { return record_.sessionId; }

  RealClaudeCode::Installation installation_;
  ScratchWorld world_;
  StandInModelServer model_;
  std::unique_ptr<InteractiveSession> session_;
  ClaudeSessionRecord record_;
};

TEST_F(RealClaudeCodeSessionTest, TheRegistryAuthenticatesTheRealSession) {
  open();
  const std::int32_t pid = session_->pid();

  // The record as the real session writes it.
  EXPECT_EQ(record_.pid, pid);
  EXPECT_EQ(record_.kind, "interactive");
  EXPECT_EQ(record_.cwd, world_.workspace().string());
  ASSERT_TRUE(DevavuzIdevadid::UUID::parse(record_.sessionId).has_value());
  const auto socket = VisibleEngineSupport::standardizedSocketPath(record_.messagingSocketPath.value());
  ASSERT_TRUE(socket.has_value());
  // Claude Code keeps its messaging sockets in the runtime folder of the environment.
  EXPECT_EQ(socket->parent_path(), world_.runtime() / "cc-socks");

  // Its start time is the clock ticks after boot, and it names exactly this process.
  ASSERT_TRUE(record_.procStart.has_value());
  EXPECT_EQ(*record_.procStart, std::to_string(StartIdentity::startTicks(pid).value_or(0)));
  EXPECT_TRUE(StartIdentity::matches(pid, *record_.procStart));
  EXPECT_FALSE(StartIdentity::matches(pid, std::to_string(StartIdentity::startTicks(pid).value_or(0) + 1)));
  EXPECT_FALSE(StartIdentity::matches(static_cast<std::int32_t>(::getpid()), *record_.procStart));

  // Its executable is the native one of the npm package, which carries Claude Code's identity and
  // no other; pinned to the file on disk, the running process still matches.
  EXPECT_EQ(VisibleEngineSupport::processPath(pid), installation_.executable.string());
  const ProcessCodeIdentity claude = VisibleEngineSupport::claudeCodeIdentity();
  EXPECT_TRUE(Signature::satisfies(pid, claude));
  EXPECT_FALSE(Signature::satisfies(pid, ProcessCodeIdentity{"2DC432GLL2", "codex", std::nullopt}));
  const auto pinned = Signature::authenticatedIdentity(installation_.launcher, claude);
  ASSERT_TRUE(pinned.has_value());
  ASSERT_TRUE(pinned->cdHash.has_value());
  EXPECT_TRUE(Signature::satisfies(pid, *pinned));

  // The registry search: record, socket, key file, start time, code identity and token.
  const auto authenticated = support().authenticatedClaudeSession(sessionID());
  ASSERT_TRUE(authenticated.has_value());
  EXPECT_EQ(authenticated->record, record_);
  EXPECT_EQ(authenticated->socket, *socket);
  EXPECT_EQ(authenticated->key, world_.registry() / VisibleEngineSupport::peerKeyFileName(pid, *socket));
  EXPECT_TRUE(VisibleEngineSupport::claudeToken(authenticated->key).has_value());

  const auto latest = support().latestAuthenticatedClaudeEndpoint();
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(latest->provider(), LocalConversationProvider::claude);
  EXPECT_EQ(latest->conversationID(), sessionID());
  EXPECT_EQ(latest->workspace(), world_.workspace().string());

  // A process of the session (here the session itself) belongs to its conversation; this test
  // process does not.
  const auto own = support().claudeEndpoint(pid, sessionID(), pid);
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->conversationID(), sessionID());
  EXPECT_FALSE(support().claudeEndpoint(static_cast<std::int32_t>(::getpid()), std::nullopt, std::nullopt));

  // A session that has not answered anything yet is busy.
  EXPECT_FALSE(support().claudeConversationIsIdle(sessionID()));
}

TEST_F(RealClaudeCodeSessionTest, TheVisibleEnginePushesAMessageThatTheSessionShowsAndRecords) {
  open();
  const LocalConversationEndpoint linked(LocalConversationProvider::claude, sessionID(),
                                         world_.workspace().string(), "Sesion", 1'750'000'000, std::nullopt);
  ClaudeVisibleConversationEngine engine(EngineIdentity{"claude-visible-conversation", "1"}, linked, support(),
                                         ClaudeUnixPeerPush::Settings{});
  const auto turn = realRequest("Mensaje de otra IA ZEDI-PUSH-7f3a: revisa el informe.");
  const std::string messageID = turn.stableMessageID.lowercaseString();

  // Before anything was said the transcript is missing: the engine holds the message.
  EXPECT_EQ(engine.preflight(turn), EnginePreflight::held("linked conversation is busy"));
  converseOnce("Hola, esto es una prueba");
  EXPECT_EQ(engine.preflight(turn), EnginePreflight::ready());
  EXPECT_EQ(support().currentClaudeProviderMessageID(sessionID()), std::nullopt);

  // The session's answer to the pushed message waits until the test releases it.
  model_.holdAnswersMentioning("ZEDI-PUSH-7f3a");
  const auto answeredBefore = model_.answered();
  const auto outcome = engine.invoke(turn);
  ASSERT_EQ(outcome.kind, EngineInvocationOutcome::Case::completed) << outcome.reason;
  EXPECT_EQ(outcome.result->plaintext, "accepted");

  // The terminal shows the message, and the transcript holds the record that proved it, from this
  // very process.
  EXPECT_TRUE(eventually([&] { return session_->screen().find("ZEDI-PUSH-7f3a") != std::string::npos; }))
      << session_->screen();
  nlohmann::json proving;
  ASSERT_TRUE(eventually([&] {
    for (const auto& record : transcriptRecords(world_.home(), sessionID())) {
      if (record.value("type", "") == "user" && record.contains("origin") && record["origin"].is_object() &&
          record["origin"].value("msg_id", "") == messageID) {
        proving = record;
        return true;
      }
    }
    return false;
  }));
  const auto& origin = proving["origin"];
  EXPECT_EQ(origin.value("kind", ""), "peer");
  EXPECT_EQ(origin.value("verifiedPeerPid", 0), static_cast<int>(::getpid()));
  EXPECT_EQ(origin.value("from", "").rfind("uds:", 0), 0u);
  EXPECT_EQ(proving.value("sessionId", ""), sessionID());

  // While its turn runs the session is busy and is answering the pushed message.
  ASSERT_TRUE(eventually([&] { return model_.waiting() > 0; })) << session_->screen();
  EXPECT_FALSE(support().claudeConversationIsIdle(sessionID()));
  EXPECT_EQ(engine.preflight(turn), EnginePreflight::held("linked conversation is busy"));
  EXPECT_EQ(support().currentClaudeProviderMessageID(sessionID()), messageID);

  // Once answered it is idle again, still on the pushed message.
  model_.release();
  EXPECT_TRUE(eventually([&] { return support().claudeConversationIsIdle(sessionID()); })) << session_->screen();
  EXPECT_GT(model_.answered(), answeredBefore);
  EXPECT_EQ(support().currentClaudeProviderMessageID(sessionID()), messageID);
  EXPECT_EQ(engine.preflight(turn), EnginePreflight::ready());

  // A prompt the person types afterwards answers no peer message.
  converseOnce("Gracias, eso es todo");
  EXPECT_EQ(support().currentClaudeProviderMessageID(sessionID()), std::nullopt);
}

TEST_F(RealClaudeCodeSessionTest, ThePromptHookMakesTheSessionWhereThePersonTypesTheLatestConversation) {
  // The hook's process reads the session registry of the password database's home folder: the
  // session runs where the scratch home stands in for it.
  if (const std::string reason = RealClaudeCode::mountNamespaceUnavailableReason(); !reason.empty()) {
    GTEST_SKIP() << reason;
  }
  installIntegration();
  open(/*overDatabaseHome=*/true);
  const auto routes = ZozoridOziza::DizevuProfile("claude", world_.data()).conversationRoutes();
  EXPECT_FALSE(routes->snapshot().latest.has_value());

  converseOnce("Marca esta conversacion como la activa");
  std::optional<LocalConversationEndpoint> latest;
  ASSERT_TRUE(eventually([&] {
    latest = routes->snapshot().latest;
    return latest.has_value();
  }));
  EXPECT_EQ(latest->provider(), LocalConversationProvider::claude);
  EXPECT_EQ(latest->conversationID(), sessionID());
  EXPECT_EQ(latest->workspace(), world_.workspace().string());
  EXPECT_EQ(latest->label(), record_.name.value_or(std::string(VisibleEngineSupport::defaultConversationLabel)));
  EXPECT_FALSE(latest->providerMessageID().has_value());
}

TEST_F(RealClaudeCodeSessionTest, ClaudeCodeReportsTheInstalledMCPServerConnected) {
  installIntegration();
  RealClaudeCode::ChildOptions options;
  options.arguments = {installation_.launcher.string(), "mcp", "get", "corvane"};
  options.environment = world_.environment(world_.home(), model_.baseURL());
  // Claude Code checks a server only from a folder the person trusts, as the scratch one is.
  options.workingDirectory = world_.workspace();
  options.limit = RealClaudeCode::patience;
  const auto result = RealClaudeCode::runChild(options);
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_NE(result.output.find(fs::canonical(CORVANE_APPLICATION).string()), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("--mcp-stdio --profile claude"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("Scope: User config"), std::string::npos) << result.output;
  // Claude Code started the server and completed the MCP handshake with it.
  EXPECT_NE(result.output.find("Status: \u2714 Connected"), std::string::npos) << result.output;
}

}  // namespace
}  // namespace RadedazAvu
