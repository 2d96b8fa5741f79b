#include "RadedazAvu/LocalNodeAuthorizer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <limits>
#include <mutex>
#include <sstream>

#include "CorvaneProcessRunner/ClaudePreToolUseStore.hpp"
#include "CorvaneProcessRunner/RunningCodeSignature.hpp"
#include "CorvaneProcessRunner/RunningProcessStartIdentity.hpp"
#include "DevavuzIdevadid/Digest.hpp"
#include "DevavuzIdevadid/ModelEngine.hpp"
#include "FakeClaudeSession.hpp"
#include "RadedazAvu/BackgroundEndpoint.hpp"
#include "RPCProcessSupport.hpp"
#include "TestSupport/TemporaryDirectory.hpp"
#include "ZozoridOziza/MemoryConversationRouteStore.hpp"

namespace RadedazAvu {
namespace {

using namespace RadedazAvuTesting;
using CorvaneTesting::TemporaryDirectory;
using ZozoridOziza::LocalConversationEndpoint;
using ZozoridOziza::LocalConversationProvider;
using ZozoridOziza::LocalMCPPeerRequest;
using ZozoridOziza::LocalMCPPeerRole;
using ZozoridOziza::LocalMCPRequestAuthorization;
using Role = LocalMCPPeerRole;

constexpr const char* kAuthorizedSession = "0f8e2c1a-5b6d-4e7f-8a9b-0c1d2e3f4a5b";
constexpr const char* kMessage = "11111111-2222-4333-8444-555555555555";

class Lines {
 public:
  void add(std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A process tree detached from the test: each tool script starts the next, the last starts the
// helper, which holds until the tree is destroyed.
class Tree {
 public:
  explicit Tree(const std::vector<fs::path>& tools, const fs::path& program = helperPath()) {
    std::vector<std::string> argv;
    for (const auto& tool : tools) argv.push_back(tool.string());
    argv.push_back(program.string());
    argv.push_back("hold");
    child_ = std::make_unique<ChildProcess>(detached(argv));
    std::istringstream line(child_->readLine());
    std::string word;
    line >> word >> peer_ >> parent_;
    if (word != "ready" || peer_ < 2) throw std::runtime_error("helper did not start");
  }
  ~Tree() {
    if (child_) child_->finish();
  }
  // The helper at the bottom of the tree.
  std::int32_t peer() const { return peer_; }
  // The helper's parent: the last tool's process.
  std::int32_t parent() const { return parent_; }

 private:
  std::unique_ptr<ChildProcess> child_;
  std::int32_t peer_ = 0;
  std::int32_t parent_ = 0;
};

struct ReaderCall {
  std::string command;
  DevavuzIdevadid::ProcessCodeIdentity identity;
  std::string conversationID;
  double timeout = 0;
};

class LocalNodeAuthorizerTest : public ::testing::Test {
 protected:
  TemporaryDirectory scratch{"authorizer"};
  fs::path bin = scratch / "bin";
  fs::path home = scratch / "home";
  fs::path state = scratch / "v1";
  Lines log;
  std::shared_ptr<ZozoridOziza::MemoryConversationRouteStore> routes =
      std::make_shared<ZozoridOziza::MemoryConversationRouteStore>();
  std::optional<std::string> replyMessage = kMessage;
  std::vector<ReaderCall> readerCalls;

  void SetUp() override {
    fs::create_directories(bin);
    ::chmod(bin.c_str(), 0700);
    fs::create_directories(home / ".claude" / "sessions");
    ::chmod((home / ".claude").c_str(), 0700);
    ::chmod((home / ".claude" / "sessions").c_str(), 0700);
  }

  LocalNodeAuthorizer::Environment environment() {
    LocalNodeAuthorizer::Environment environment;
    environment.sessions = std::make_shared<const VisibleEngineSupport>(home);
    environment.executablePath = helperPath();
    environment.authorityPID = std::numeric_limits<std::int32_t>::max();
    environment.diagnostics = [this](std::string_view line) { log.add(line); };
    environment.codexReplyContext = [this](DevavuzIdevadid::ProcessRunning&, const std::string& command,
                                           const DevavuzIdevadid::ProcessCodeIdentity& identity,
                                           const std::string& conversationID, double timeout) {
      readerCalls.push_back({command, identity, conversationID, timeout});
      return replyMessage;
    };
    return environment;
  }

  LocalNodeAuthorizer authorizer(const std::string& profileName = "codex", std::optional<std::string> codex = {},
                                 std::optional<LocalNodeAuthorizer::Environment> custom = {}) {
    LocalNodeAuthorizer::Profile profile{profileName, state, routes};
    return LocalNodeAuthorizer(profile, codex.value_or((bin / "codex").string()), "claude",
                               custom.value_or(environment()));
  }

  std::optional<LocalMCPRequestAuthorization> ask(LocalNodeAuthorizer& node, std::int32_t peer, Role role,
                                                  const std::string& tool,
                                                  std::optional<std::string> capability = std::nullopt) {
    return node.authorize(LocalMCPPeerRequest{peer, role, std::move(capability), tool, {}});
  }

  // The registry record of an interactive Claude session run by the process.
  void registerClaudeSession(std::int32_t pid, const std::string& sessionID) {
    const auto ticks = CorvaneProcessRunner::RunningProcessStartIdentity::startTicks(pid);
    ASSERT_TRUE(ticks.has_value());
    const fs::path record = home / ".claude" / "sessions" / (std::to_string(pid) + ".json");
    std::ofstream(record) << nlohmann::json{{"pid", pid},         {"sessionId", sessionID},
                                            {"cwd", "/work/site"}, {"kind", "interactive"},
                                            {"name", "site"},      {"procStart", std::to_string(*ticks)}}
                                 .dump();
    ::chmod(record.c_str(), 0600);
  }

  static std::string rejected(const std::string& stage) { return "local authorization rejected stage=" + stage; }
};

bool isPermit(const std::string& permit, const std::string& route) {
  const std::string prefix = route + ":";
  if (permit.rfind(prefix, 0) != 0) return false;
  const std::string uuid = permit.substr(prefix.size());
  const auto parsed = DevavuzIdevadid::UUID::parse(uuid);
  return parsed && parsed->uppercaseString() == uuid;
}

TEST_F(LocalNodeAuthorizerTest, CodexCallerScopeTable) {
  const Tree tree({writeTool(bin, "codex")});
  auto node = authorizer();
  EXPECT_TRUE(node.acceptConnection(tree.peer()));
  EXPECT_TRUE(log.take().empty());

  const std::string granted = "granted";
  struct Row {
    std::string tool;
    std::string provider;
    std::string command;
  };
  const std::vector<Row> rows = {
      {"corvane.status.get", granted, granted},
      {"corvane.dizevus.list", granted, granted},
      {"corvane.dizevu.create", granted, granted},
      {"corvane.delivery.get", granted, granted},
      {"corvane.messages.list", granted, granted},
      {"corvane.message.get", granted, granted},
      {"corvane.message.send", granted, granted},
      {"corvane.message.broadcast", granted, granted},
      {"corvane.message.reply", granted, granted},
      {"corvane.message.ack", "interactive-scope", "interactive-scope"},
      {"corvane.internal.message.prepare", "interactive-scope", "interactive-scope"},
      {"corvane.internal.message.publish", "interactive-scope", "interactive-scope"},
      {"corvane.device.revoke", "interactive-scope", "interactive-scope"},
      {"corvane.internal.delivery.update", "interactive-scope", "interactive-scope"},
      {"corvane.internal.delivery.reconcile", "interactive-scope", "interactive-scope"},
      {"corvane.internal.ai.connect", "interactive-connect-scope", granted},
      {"corvane.other", "interactive-scope", "interactive-scope"},
  };
  std::optional<std::string> conversation;
  for (const auto& row : rows) {
    for (const auto& [role, expected] : {std::pair{Role::provider, row.provider}, std::pair{Role::command, row.command}}) {
      const auto grant = ask(node, tree.peer(), role, row.tool);
      const auto lines = log.take();
      const std::string name = row.tool + " as " + std::string(ZozoridOziza::rawValue(role));
      if (expected != granted) {
        EXPECT_FALSE(grant.has_value()) << name;
        EXPECT_EQ(lines, std::vector<std::string>{rejected(expected)}) << name;
        continue;
      }
      ASSERT_TRUE(grant.has_value()) << name << ": " << (lines.empty() ? "" : lines.back());
      EXPECT_TRUE(lines.empty()) << name;
      EXPECT_TRUE(isPermit(grant->permitID, "interactive")) << grant->permitID;
      ASSERT_TRUE(grant->conversation.has_value()) << name;
      EXPECT_EQ(grant->conversation->provider(), LocalConversationProvider::codex);
      EXPECT_EQ(grant->conversation->label(), "Interactive Codex");
      EXPECT_EQ(grant->conversation->workspace(), state.string());
      EXPECT_EQ(grant->conversation->providerMessageID(),
                row.tool == "corvane.message.reply" ? std::optional<std::string>(kMessage) : std::nullopt)
          << name;
      // One process run is one conversation.
      if (!conversation) conversation = grant->conversation->conversationID();
      EXPECT_EQ(grant->conversation->conversationID(), *conversation) << name;
    }
    // A background worker may call nothing.
    EXPECT_FALSE(ask(node, tree.peer(), Role::backgroundWorker, row.tool).has_value());
    EXPECT_EQ(log.take(), std::vector<std::string>{rejected("background-role")});
    // A Codex process is no session watcher: refused once its capability passed, without a line.
    EXPECT_FALSE(ask(node, tree.peer(), Role::sessionWatcher, row.tool, kAuthorizedSession).has_value());
    EXPECT_TRUE(log.take().empty());
  }
}

TEST_F(LocalNodeAuthorizerTest, CodexConversationIsTheLatestRouteOrOnePerProcessRun) {
  const auto codex = writeTool(bin, "codex");
  auto node = authorizer();
  std::string first;
  {
    const Tree tree({codex});
    const auto a = ask(node, tree.peer(), Role::provider, "corvane.status.get");
    const auto b = ask(node, tree.peer(), Role::command, "corvane.messages.list");
    ASSERT_TRUE(a && b);
    first = a->conversation->conversationID();
    EXPECT_EQ(b->conversation->conversationID(), first);

    // The id is the stable message id of "CODEX:<pid>:<seconds>:<microseconds>".
    const auto start = CorvaneProcessRunner::RunningProcessStartIdentity::startTime(tree.peer());
    ASSERT_TRUE(start.has_value());
    const std::string text = "CODEX:" + std::to_string(tree.peer()) + ":" + std::to_string(start->seconds) + ":" +
                             std::to_string(start->microseconds);
    EXPECT_EQ(first, DevavuzIdevadid::InvocationIdentity::stableMessageID(
                         DevavuzIdevadid::InvocationIdentity::sha256Hex(text))
                         .lowercaseString());
  }
  {
    const Tree another({codex});
    const auto grant = ask(node, another.peer(), Role::provider, "corvane.status.get");
    ASSERT_TRUE(grant);
    EXPECT_NE(grant->conversation->conversationID(), first);

    // A recorded Codex conversation wins over the per-process one; a Claude one does not.
    const LocalConversationEndpoint claude(LocalConversationProvider::claude, kAuthorizedSession, "/w", "c", 5, std::nullopt);
    routes->bindLatest(claude);
    EXPECT_EQ(ask(node, another.peer(), Role::provider, "corvane.status.get")->conversation->label(),
              "Interactive Codex");
    const LocalConversationEndpoint recorded(LocalConversationProvider::codex, kMessage, "/repo", "Task", 9,
                                             std::nullopt);
    routes->bindLatest(recorded);
    EXPECT_EQ(ask(node, another.peer(), Role::provider, "corvane.status.get")->conversation, recorded);
  }
}

TEST_F(LocalNodeAuthorizerTest, ACodexCallersConversationIsItsOwnThreadWhenItsHostHoldsIt) {
  const std::string thread = "019b2c4e-1111-7222-8333-444455556666";
  const std::string other = "019b2c4e-9999-7222-8333-444455556666";
  std::vector<std::pair<std::int32_t, std::string>> asked;
  bool held = true;
  auto environment = this->environment();
  environment.codexThreadHeld = [&](std::int32_t host, const std::string& id) {
    asked.emplace_back(host, id);
    return held;
  };
  const auto calls = std::make_shared<CodexThreadCalls>();
  environment.codexCalls = calls;
  environment.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)); };
  auto node = authorizer("codex", {}, environment);
  const Tree tree({writeTool(bin, "codex")});
  const auto request = [&](std::optional<ZozoridOziza::LocalMCPCallerThread> caller, const std::string& tool) {
    LocalMCPPeerRequest made{tree.peer(), Role::provider, std::nullopt, tool, {}};
    made.callerThread = std::move(caller);
    return node.authorize(made);
  };
  const ZozoridOziza::LocalMCPCallerThread root{thread, thread, "user", "user"};

  // A person's root thread, held by the Codex process that started the caller.
  auto grant = request(root, "corvane.message.send");
  ASSERT_TRUE(grant && grant->conversation);
  EXPECT_EQ(grant->conversation->conversationID(), thread);
  EXPECT_EQ(grant->conversation->provider(), LocalConversationProvider::codex);
  EXPECT_EQ(grant->conversation->label(), "Esta conversación");
  EXPECT_TRUE(BackgroundEndpoint::namesCodexTask(*grant->conversation));
  EXPECT_EQ(asked, (std::vector<std::pair<std::int32_t, std::string>>{{tree.parent(), thread}}));
  // The call is the thread's, on the node's record: its terminal shows it.
  const auto firstCall = calls->last(thread);
  ASSERT_TRUE(firstCall.has_value());
  EXPECT_EQ(firstCall->at, std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)));

  // Its reply is scoped in that thread; a turn started by a queued message is no exec turn.
  const auto reply = request(ZozoridOziza::LocalMCPCallerThread{thread, thread, "user", "queue"}, "corvane.message.reply");
  ASSERT_TRUE(reply && reply->conversation);
  EXPECT_EQ(reply->conversation->conversationID(), thread);
  ASSERT_FALSE(readerCalls.empty());
  EXPECT_EQ(readerCalls.back().conversationID, thread);

  // A sub-agent's own thread is no person's, but its session is the person's thread that started it,
  // when its host holds that thread.
  asked.clear();
  const auto subagent = request(ZozoridOziza::LocalMCPCallerThread{other, thread, "subagent", "user"},
                                "corvane.message.send");
  ASSERT_TRUE(subagent && subagent->conversation);
  EXPECT_EQ(subagent->conversation->conversationID(), thread);
  EXPECT_EQ(asked, (std::vector<std::pair<std::int32_t, std::string>>{{tree.parent(), thread}}));
  // Only a root thread's own call tells which thread a terminal shows; the sub-agent's leaves the
  // record as the reply left it.
  const auto rootCall = calls->last(thread);
  ASSERT_TRUE(rootCall.has_value());
  EXPECT_GT(rootCall->order, firstCall->order);
  EXPECT_FALSE(calls->last(other).has_value());

  // Nothing else is a thread of a person's. A call that names such a thread never takes the profile's
  // latest conversation (another conversation's, which would take its answers): it gets the caller's
  // process-run stand-in, whose answers are the worker's. Only a call that names no thread (an older
  // Codex) takes the latest.
  const LocalConversationEndpoint recorded(LocalConversationProvider::codex, kMessage, "/repo", "Task", 9, std::nullopt);
  routes->bindLatest(recorded);
  struct Row {
    const char* name;
    std::optional<ZozoridOziza::LocalMCPCallerThread> thread;
    bool holds;
    std::optional<std::string> checked;  // the thread whose lock is looked at
    bool takesLatest;
  };
  const std::vector<Row> rows = {
      {"no thread named", std::nullopt, true, std::nullopt, true},
      {"a sub-agent whose session is not held", ZozoridOziza::LocalMCPCallerThread{other, thread, "subagent", "user"},
       false, thread, false},
      {"a sub-agent of a headless exec turn", ZozoridOziza::LocalMCPCallerThread{other, thread, "subagent", "exec"},
       true, std::nullopt, false},
      {"a thread of another's session that a person started",
       ZozoridOziza::LocalMCPCallerThread{other, thread, "user", "user"}, true, std::nullopt, false},
      {"a thread whose source is not a person", ZozoridOziza::LocalMCPCallerThread{thread, thread, "subagent", "user"},
       true, std::nullopt, false},
      {"a thread of unknown source", ZozoridOziza::LocalMCPCallerThread{thread, thread, std::nullopt, "user"}, true,
       std::nullopt, false},
      {"a headless exec turn", ZozoridOziza::LocalMCPCallerThread{thread, thread, "user", "exec"}, true, std::nullopt,
       false},
      {"an id that is not lower case", ZozoridOziza::LocalMCPCallerThread{"019B2C4E-1111-7222-8333-444455556666",
                                                                          "019B2C4E-1111-7222-8333-444455556666",
                                                                          "user", "user"},
       true, std::nullopt, false},
      {"a thread the host does not hold (closed, or of another Codex home)", root, false, thread, false},
  };
  for (const auto& row : rows) {
    asked.clear();
    held = row.holds;
    const auto fallback = request(row.thread, "corvane.message.send");
    ASSERT_TRUE(fallback && fallback->conversation) << row.name;
    if (row.takesLatest) {
      EXPECT_EQ(fallback->conversation, recorded) << row.name;
    } else {
      EXPECT_EQ(fallback->conversation->label(), "Interactive Codex") << row.name;
      EXPECT_FALSE(BackgroundEndpoint::namesCodexTask(*fallback->conversation)) << row.name;
    }
    std::vector<std::pair<std::int32_t, std::string>> expected;
    if (row.checked) expected.emplace_back(tree.parent(), *row.checked);
    EXPECT_EQ(asked, expected) << row.name;
    // None of them is a call of a person's thread that the node can tell.
    EXPECT_EQ(calls->last(thread), rootCall) << row.name;
    EXPECT_FALSE(calls->last(other).has_value()) << row.name;
  }
  held = true;

  // The thread wins over a recorded latest conversation.
  EXPECT_EQ(request(root, "corvane.status.get")->conversation->conversationID(), thread);
  EXPECT_EQ(request(std::nullopt, "corvane.status.get")->conversation, recorded);
}

TEST_F(LocalNodeAuthorizerTest, NoCodexAIsBackgroundEndpointIsEverACallersConversation) {
  const Tree tree({writeTool(bin, "codex")});
  auto node = authorizer();
  CorvaneRaveded::StoredMCPRegistration worker;
  worker.aiID = "ai-x";
  worker.provider = CorvaneRaveded::AIProvider::codex;
  // Another AI's worker replied last: its endpoint, wherever its folder, is the profile's latest.
  routes->bindLatest(BackgroundEndpoint::make(worker, "/elsewhere/v1", 7));
  for (const char* tool : {"corvane.message.send", "corvane.status.get"}) {
    const auto grant = ask(node, tree.peer(), Role::provider, tool);
    ASSERT_TRUE(grant && grant->conversation) << tool;
    EXPECT_EQ(grant->conversation->label(), "Interactive Codex") << tool;
    EXPECT_NE(grant->conversation->conversationID(), BackgroundEndpoint::conversationID("ai-x")) << tool;
    // The stand-in names no thread: what answers it is the worker's.
    EXPECT_FALSE(BackgroundEndpoint::namesCodexTask(*grant->conversation)) << tool;
  }
}

TEST_F(LocalNodeAuthorizerTest, CodexReplyNeedsThePinnedCommandAndTheAnsweredMessage) {
  const auto codex = writeTool(bin, "codex");
  const Tree tree({codex});
  auto node = authorizer();
  const auto grant = ask(node, tree.peer(), Role::provider, "corvane.message.reply");
  ASSERT_TRUE(grant.has_value());
  ASSERT_EQ(readerCalls.size(), 1u);
  EXPECT_EQ(readerCalls[0].command, codex.string());
  EXPECT_EQ(readerCalls[0].conversationID, grant->conversation->conversationID());
  EXPECT_EQ(readerCalls[0].timeout, 15);
  const auto pinned = CorvaneProcessRunner::RunningCodeSignature::authenticatedIdentity(
      codex, LocalNodeAuthorizer::codexCLIIdentity());
  ASSERT_TRUE(pinned.has_value());
  EXPECT_EQ(readerCalls[0].identity, *pinned);

  struct Row {
    const char* name;
    std::function<void()> arrange;
    std::optional<std::string> command;
    bool readerCalled;
  };
  const std::vector<Row> rows = {
      {"an id in upper case", [&] { replyMessage = "11111111-2222-4333-8444-55555555555A"; }, {}, true},
      {"a bare command name", [] {}, "codex", false},
      {"a command that is no Codex tool", [] {}, writeTool(bin, "other").string(), false},
  };
  for (const auto& row : rows) {
    replyMessage = kMessage;
    readerCalls.clear();
    row.arrange();
    auto scoped = authorizer("codex", row.command);
    EXPECT_FALSE(ask(scoped, tree.peer(), Role::command, "corvane.message.reply").has_value()) << row.name;
    EXPECT_EQ(log.take(), std::vector<std::string>{rejected("reply-context")}) << row.name;
    EXPECT_EQ(readerCalls.size(), row.readerCalled ? 1u : 0u) << row.name;
  }

  // A thread that answers no message: refused in words, naming what waits in the conversation.
  replyMessage = std::nullopt;
  auto scoped = authorizer("codex");
  try {
    ask(scoped, tree.peer(), Role::command, "corvane.message.reply");
    ADD_FAILURE() << "granted";
  } catch (const ZozoridOziza::LocalMCPRPCError& error) {
    EXPECT_EQ(error.reason(), ZozoridOziza::LocalMCPRPCError::Reason::replyUnbound);
  }
  EXPECT_EQ(log.take(), std::vector<std::string>{rejected("reply-context reason=no-answered-message")});
}

TEST_F(LocalNodeAuthorizerTest, ProviderRecognitionStages) {
  struct Row {
    const char* name;
    std::function<std::vector<fs::path>()> tools;
    std::string profile;
    std::string stage;
  };
  const std::vector<Row> rows = {
      {"no assistant", [] { return std::vector<fs::path>{}; }, "codex", "provider-identity"},
      {"the Codex script under another name", [&] { return std::vector{writeTool(bin, "codex-cli")}; }, "codex",
       "provider-identity"},
      {"a group-writable Codex script", [&] { return std::vector{writeTool(scratch / "loose", "codex", 0775)}; },
       "codex", "provider-identity"},
      {"both command-line tools",
       [&] { return std::vector{writeTool(bin, "claude"), writeTool(bin, "codex")}; }, "codex", "provider-ambiguous"},
      {"Claude Code without a session", [&] { return std::vector{writeTool(bin, "claude")}; }, "claude",
       "claude-registry-bind"},
  };
  for (const auto& row : rows) {
    const Tree tree(row.tools());
    auto node = authorizer(row.profile);
    EXPECT_FALSE(node.acceptConnection(tree.peer())) << row.name;
    EXPECT_FALSE(ask(node, tree.peer(), Role::provider, "corvane.status.get").has_value()) << row.name;
    EXPECT_EQ(log.take(), (std::vector<std::string>{rejected(row.stage), rejected(row.stage)})) << row.name;
  }
}

// A caller whose Codex (its native program, a binary here) was replaced while it ran is still that
// Codex: the folder it ran from is still there. Once its folders are gone from a folder anyone may
// write to, that Codex cannot be vouched for: it is let in, and each of its requests refused saying
// why (the assistant then reads that Codex must start again), never taken for another caller's.
TEST_F(LocalNodeAuthorizerTest, ACallerWhoseCodexCannotBeVouchedForIsToldToStartCodexAgain) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own a sticky folder";
  const fs::path shared = scratch / "shared";
  fs::create_directories(shared);
  ::chmod(shared.c_str(), 01777);
  const fs::path native = shared / "prefix" / "codex";
  fs::create_directories(native.parent_path());
  fs::copy_file(fs::canonical("/bin/sh"), native);
  ::chmod(native.c_str(), 0755);
  // The launcher starts the native program, which runs what follows as its child.
  const fs::path launcher = bin / "launch";
  std::ofstream(launcher) << "#!/bin/sh\nexec " << native.string() << " -c '\"$@\"; exit $?' codex \"$@\"\n";
  ::chmod(launcher.c_str(), 0755);
  const Tree tree({launcher});
  auto node = authorizer();
  const auto allowed = [&] { return ask(node, tree.peer(), Role::provider, "corvane.status.get").has_value(); };
  EXPECT_TRUE(node.acceptConnection(tree.peer()));
  EXPECT_TRUE(allowed());

  fs::remove(native);
  EXPECT_TRUE(node.acceptConnection(tree.peer()));
  EXPECT_TRUE(allowed());
  EXPECT_TRUE(log.take().empty());

  fs::remove_all(native.parent_path());
  EXPECT_TRUE(node.acceptConnection(tree.peer()));
  try {
    (void)ask(node, tree.peer(), Role::provider, "corvane.status.get");
    ADD_FAILURE() << "a Codex that cannot be vouched for was authorized";
  } catch (const ZozoridOziza::LocalMCPRPCError& refusal) {
    EXPECT_EQ(refusal.kind(), ZozoridOziza::LocalMCPRPCError::Case::rejected);
    EXPECT_EQ(refusal.reason(), ZozoridOziza::LocalMCPRPCError::Reason::codexReplaced);
  }
  const auto lines = log.take();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) EXPECT_NE(line.find("stage=provider-identity reason=codex-replaced"), std::string::npos) << line;
  EXPECT_FALSE(node.interactiveProvider(tree.peer()).has_value());
}

TEST_F(LocalNodeAuthorizerTest, ClaudeCallersAndSessionWatchers) {
  const Tree tree({writeTool(bin, "claude")});
  registerClaudeSession(tree.parent(), kAuthorizedSession);
  auto node = authorizer("claude");
  EXPECT_TRUE(node.acceptConnection(tree.peer()));

  const auto grant = ask(node, tree.peer(), Role::provider, "corvane.status.get");
  ASSERT_TRUE(grant.has_value());
  EXPECT_EQ(grant->conversation->conversationID(), kAuthorizedSession);
  EXPECT_EQ(grant->conversation->provider(), LocalConversationProvider::claude);
  EXPECT_EQ(grant->conversation->workspace(), "/work/site");
  // No authenticated session to read the answered message from.
  EXPECT_FALSE(ask(node, tree.peer(), Role::provider, "corvane.message.reply").has_value());
  EXPECT_EQ(log.take(), std::vector<std::string>{rejected("reply-context")});
  // A Claude caller at the Codex node.
  auto codexNode = authorizer("codex");
  EXPECT_FALSE(ask(codexNode, tree.peer(), Role::command, "corvane.status.get").has_value());
  EXPECT_EQ(log.take(), std::vector<std::string>{rejected("profile-mismatch")});

  // The watcher capability: the watched session's id, in lower case.
  struct Row {
    std::optional<std::string> capability;
    std::string tool;
    std::string outcome;
  };
  const std::string other = "22222222-2222-4333-8444-555555555555";
  const std::vector<Row> rows = {
      {kAuthorizedSession, "corvane.messages.list", "granted"},
      {kAuthorizedSession, "corvane.message.get", "granted"},
      {kAuthorizedSession, "corvane.message.ack", "granted"},
      {kAuthorizedSession, "corvane.internal.message.prepare", "granted"},
      {kAuthorizedSession, "corvane.internal.message.publish", "granted"},
      {kAuthorizedSession, "corvane.status.get", "watcher-scope"},
      {kAuthorizedSession, "corvane.message.reply", "watcher-scope"},
      {kAuthorizedSession, "corvane.internal.delivery.update", "watcher-scope"},
      {kAuthorizedSession, "corvane.internal.delivery.reconcile", "watcher-scope"},
      {kAuthorizedSession, "corvane.internal.ai.connect", "watcher-scope"},
      {"0F8E2C1A-5B6D-4E7F-8A9B-0C1D2E3F4A5B", "corvane.messages.list", "watcher-capability"},
      {"abc", "corvane.messages.list", "watcher-capability"},
      {std::nullopt, "corvane.messages.list", "watcher-capability"},
      {other, "corvane.messages.list", "watcher-registry-bind"},
  };
  for (const auto& row : rows) {
    const auto watcher = ask(node, tree.peer(), Role::sessionWatcher, row.tool, row.capability);
    const auto lines = log.take();
    if (row.outcome == "granted") {
      ASSERT_TRUE(watcher.has_value()) << row.tool;
      EXPECT_TRUE(isPermit(watcher->permitID, "watcher")) << watcher->permitID;
      EXPECT_EQ(watcher->conversation->conversationID(), kAuthorizedSession);
      EXPECT_TRUE(lines.empty());
    } else {
      EXPECT_FALSE(watcher.has_value()) << row.tool;
      EXPECT_EQ(lines, std::vector<std::string>{rejected(row.outcome)}) << row.tool;
    }
  }
}

// Once another file lies where this program was started from (installed again while it runs), a
// caller started from any other file is refused with the reason, which tells the person what to do.
TEST_F(LocalNodeAuthorizerTest, ACallerRefusedAfterAnInstallOverThisProgramNamesTheReason) {
  const auto codex = writeTool(bin, "codex");
  const fs::path copy = scratch / "installed" / "rpc-helper";
  fs::create_directories(copy.parent_path());
  fs::copy_file(helperPath(), copy);
  const Tree tree({codex}, copy);
  auto environment = this->environment();
  environment.executableReplaced = [] { return true; };
  auto node = authorizer("codex", {}, environment);
  EXPECT_FALSE(node.acceptConnection(tree.peer()));
  EXPECT_FALSE(ask(node, tree.peer(), Role::provider, "corvane.status.get").has_value());
  const std::string line =
      "local authorization rejected stage=peer-executable reason=application-replaced (this application's "
      "executable was installed again while it ran; start the application again)";
  EXPECT_EQ(log.take(), (std::vector<std::string>{line, line}));
}

TEST_F(LocalNodeAuthorizerTest, CallerMustRunThisExecutable) {
  const auto codex = writeTool(bin, "codex");
  {
    // Another program entirely.
    auto environment = this->environment();
    environment.executablePath = "/bin/sh";
    auto node = authorizer("codex", {}, environment);
    const Tree tree({codex});
    EXPECT_FALSE(node.acceptConnection(tree.peer()));
    EXPECT_FALSE(ask(node, tree.peer(), Role::provider, "corvane.status.get").has_value());
    EXPECT_EQ(log.take(), (std::vector<std::string>{rejected("peer-executable"), rejected("peer-executable")}));
  }
  {
    // A copy of this program at another path.
    const fs::path copy = scratch / "copy" / "rpc-helper";
    fs::create_directories(copy.parent_path());
    fs::copy_file(helperPath(), copy);
    const Tree tree({codex}, copy);
    auto node = authorizer();
    EXPECT_FALSE(node.acceptConnection(tree.peer()));
    EXPECT_EQ(log.take(), std::vector<std::string>{rejected("peer-executable")});
  }
  {
    // A copy deleted while it runs, beside a link named as the kernel then names the running file
    // ("<path> (deleted)") that leads to this program: the caller still runs the copy. That is a
    // conversation's MCP server left from a copy moved or removed since it started, and the line
    // says so: a new conversation of its assistant starts the installed copy.
    const fs::path copy = scratch / "gone" / "rpc-helper";
    fs::create_directories(copy.parent_path());
    fs::copy_file(helperPath(), copy);
    const Tree tree({codex}, copy);
    fs::remove(copy);
    fs::create_symlink(helperPath(), copy.string() + " (deleted)");
    ASSERT_EQ(VisibleEngineSupport::processPath(tree.peer()), copy.string() + " (deleted)");
    auto node = authorizer();
    EXPECT_FALSE(node.acceptConnection(tree.peer()));
    EXPECT_FALSE(ask(node, tree.peer(), Role::provider, "corvane.message.send").has_value());
    const std::string removed =
        "local authorization rejected stage=peer-executable reason=caller-removed (the caller runs a copy of this "
        "application that was removed or moved since it started; a new conversation of its assistant starts the "
        "installed copy)";
    EXPECT_EQ(log.take(), (std::vector<std::string>{removed, removed}));
  }
  {
    // A link to this program resolves to it on both sides.
    const fs::path link = scratch / "link-to-helper";
    fs::create_symlink(helperPath(), link);
    auto environment = this->environment();
    environment.executablePath = link;
    auto node = authorizer("codex", {}, environment);
    const Tree tree({codex}, link);
    EXPECT_TRUE(node.acceptConnection(tree.peer()));
    EXPECT_TRUE(log.take().empty());
  }
}

TEST_F(LocalNodeAuthorizerTest, TheNodesOwnDescendantsConnectButCallNothing) {
  const Tree tree({writeTool(bin, "codex")});
  // The tool's process stands for the node that started the worker.
  auto environment = this->environment();
  environment.authorityPID = tree.parent();
  auto node = authorizer("codex", {}, environment);
  EXPECT_TRUE(node.acceptConnection(tree.peer())) << "a background worker descending from the node";
  EXPECT_TRUE(log.take().empty());
  EXPECT_FALSE(ask(node, tree.peer(), Role::backgroundWorker, "corvane.messages.list").has_value());
  EXPECT_FALSE(ask(node, tree.peer(), Role::provider, "corvane.messages.list").has_value());
  EXPECT_FALSE(ask(node, tree.peer(), Role::command, "corvane.status.get").has_value());
  EXPECT_FALSE(ask(node, tree.peer(), Role::sessionWatcher, "corvane.messages.list", kAuthorizedSession).has_value());
  EXPECT_FALSE(ask(node, tree.peer(), Role::sessionWatcher, "corvane.messages.list", "bad").has_value());
  EXPECT_EQ(log.take(), (std::vector<std::string>{rejected("background-role"), rejected("authority-descendant"),
                                                  rejected("authority-descendant"), rejected("authority-descendant"),
                                                  rejected("watcher-capability")}));
}

// A Claude reply is bound by its own turn: the call's own tool use in the conversation's transcript,
// followed back to the message that started its turn. Claude Code asks the model before it writes the
// turn's prompt down, and writes the tool use as the call runs, so both are waited for (read again,
// for a bounded time). What the transcript shows newest never decides: a reply in the person's own
// turn, right after a push, is refused in words and never taken for the pushed message; so is a call
// whose turn cannot be read in time.
TEST_F(LocalNodeAuthorizerTest, AClaudeReplyIsBoundToTheMessageItsOwnTurnAnswers) {
  FakeClaudeSession session(home, kAuthorizedSession);
  const fs::path transcript = home / ".claude" / "projects" / "-home-ana-proyecto" / (std::string(kAuthorizedSession) + ".jsonl");
  const std::string pushedLast = "22222222-2222-4333-8444-555555555555";
  const std::string input = R"({"body":"Sí","contract_version":1})";
  const auto record = [](const std::string& uuid, const std::string& parent, nlohmann::json fields) {
    fields["uuid"] = uuid;
    fields["parentUuid"] = parent.empty() ? nlohmann::json() : nlohmann::json(parent);
    fields["sessionId"] = kAuthorizedSession;
    return fields.dump() + "\n";
  };
  // Each user record carries the "promptId" of its turn, as Claude Code writes it: "p-" and its uuid here.
  const auto peer = [&](const std::string& uuid, const std::string& parent, const std::string& messageID) {
    return record(uuid, parent,
                  {{"type", "user"},
                   {"promptId", "p-" + uuid},
                   {"message", {{"role", "user"}, {"content", "Corvane"}}},
                   {"origin", {{"kind", "peer"}, {"msg_id", messageID}, {"verifiedPeerPid", 4242}, {"from", "uds:/r"}}}});
  };
  const auto typed = [&](const std::string& uuid, const std::string& parent) {
    return record(uuid, parent,
                  {{"type", "user"}, {"promptId", "p-" + uuid}, {"message", {{"role", "user"}, {"content", "Contesta a Ana"}}}});
  };
  // What Claude Code's "PreToolUse" hook is told before the call "toolu_1" runs, as the hook keeps it.
  const auto told = [&](const std::string& promptID, const std::string& tool = "mcp__corvane__corvane_message_reply",
                        const std::string& given = R"({"body":"Sí","contract_version":1})") {
    return std::optional<nlohmann::json>(nlohmann::json{{"hook_event_name", "PreToolUse"},
                                                        {"session_id", kAuthorizedSession},
                                                        {"prompt_id", promptID},
                                                        {"tool_name", tool},
                                                        {"tool_input", nlohmann::json::parse(given)},
                                                        {"tool_use_id", "toolu_1"}});
  };
  const auto use = [&](const std::string& uuid, const std::string& parent, const std::string& id) {
    return record(uuid, parent,
                  {{"type", "assistant"},
                   {"message",
                    {{"role", "assistant"},
                     {"content", {{{"type", "tool_use"}, {"id", id}, {"name", "mcp__corvane__corvane_message_reply"},
                                   {"input", nlohmann::json::parse(input)}}}}}}});
  };
  const std::string said = record("u2", "u1", {{"type", "assistant"}, {"message", {{"role", "assistant"}, {"stop_reason", "end_turn"}}}});
  // kMessage answered in words, then the message pushed last: the newest message the transcript names.
  const std::string before = peer("u1", "", kMessage) + said + peer("u3", "u2", pushedLast);
  const LocalConversationEndpoint endpoint(LocalConversationProvider::claude, kAuthorizedSession, "/home/ana/proyecto",
                                           "Refactor", 5, std::nullopt);
  const auto readings = static_cast<std::size_t>(LocalNodeAuthorizer::claudeReplyContextWait /
                                                 LocalNodeAuthorizer::claudeReplyContextInterval);
  enum class Outcome { bound, refusedWithWords, refused };
  struct Row {
    const char* name;
    std::string transcript;              // at the call
    std::string written;                 // appended during the pause `writtenAtPause`
    std::optional<int> writtenAtPause;
    std::optional<std::string> toolUseID;  // as the call names it
    bool authenticated;
    Outcome outcome;
    std::optional<std::string> boundTo;
    std::size_t pauses;
    std::string reason;  // of the authorizer's line, if any
    std::optional<nlohmann::json> hook;  // what the call's "PreToolUse" hook was told, if it ran
  };
  const std::vector<Row> rows = {
      {"the pushed message's own call", before + use("u4", "u3", "toolu_1"), "", std::nullopt, "toolu_1", true,
       Outcome::bound, pushedLast, 0, "", std::nullopt},
      {"a call in the turn of the message before", before + use("u4", "u1", "toolu_1"), "", std::nullopt, "toolu_1",
       true, Outcome::bound, kMessage, 0, "", std::nullopt},
      {"the pushed message's call, written during the third pause", before, use("u4", "u3", "toolu_1"), 3, "toolu_1",
       true, Outcome::bound, pushedLast, 3, "", std::nullopt},
      {"the person's turn right after the push: prompt and call written during the second pause", before,
       typed("u5", "u3") + use("u6", "u5", "toolu_1"), 2, "toolu_1", true, Outcome::refusedWithWords, std::nullopt, 2,
       "conversation-moved-on", std::nullopt},
      {"the person's turn, never written", before, "", std::nullopt, "toolu_1", true, Outcome::refusedWithWords,
       std::nullopt, readings, "call-not-written", std::nullopt},
      {"a turn whose records end before any message", record("u9", "", {{"type", "attachment"}}) + use("u4", "u9", "toolu_1"),
       "", std::nullopt, "toolu_1", true, Outcome::refusedWithWords, std::nullopt, 0, "turn-unreadable", std::nullopt},
      {"no id named: the unanswered use with the call's input", before + use("u4", "u3", "toolu_1"), "", std::nullopt,
       std::nullopt, true, Outcome::bound, pushedLast, 0, "", std::nullopt},
      {"no authenticated session", before + use("u4", "u3", "toolu_1"), "", std::nullopt, "toolu_1", false,
       Outcome::refused, std::nullopt, 0, "", std::nullopt},
      {"an id naming another call: a shell command of the pushed message's turn",
       before + record("u4", "u3",
                       {{"type", "assistant"},
                        {"message",
                         {{"role", "assistant"},
                          {"content", {{{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "Bash"},
                                        {"input", {{"command", "ls"}}}}}}}}}),
       "", std::nullopt, "toolu_1", true, Outcome::refusedWithWords, std::nullopt, 0, "another-call", std::nullopt},
      // Before the call's own tool use is written (Claude Code writes it with the call's result where
      // the answer goes on after the tool block): what the hook was told binds.
      {"the pushed message's call, not written, its hook naming the message's prompt", before, "", std::nullopt,
       "toolu_1", true, Outcome::bound, pushedLast, 0, "", told("p-u3")},
      {"the person's turn right after the push, its hook naming her prompt written during the second pause", before,
       typed("u5", "u3"), 2, "toolu_1", true, Outcome::refusedWithWords, std::nullopt, 2, "conversation-moved-on",
       told("p-u5")},
      {"a hook naming a prompt that a message came after", before, "", std::nullopt, "toolu_1", true,
       Outcome::refusedWithWords, std::nullopt, readings, "call-not-written", told("p-u1")},
      {"a hook of another tool under the call's id", before, "", std::nullopt, "toolu_1", true,
       Outcome::refusedWithWords, std::nullopt, readings, "call-not-written",
       told("p-u3", "mcp__corvane__corvane_message_send")},
      {"a hook of the reply tool with other words", before, "", std::nullopt, "toolu_1", true,
       Outcome::refusedWithWords, std::nullopt, readings, "call-not-written",
       told("p-u3", "mcp__corvane__corvane_message_reply", R"({"body":"No","contract_version":1})")},
  };
  // A question that waits for its answer in the conversation: every refusal names it.
  const std::string waitingEvent(32, 'e');
  routes->bindLatest(endpoint);
  routes->assignInbound(waitingEvent, std::nullopt);
  const fs::path hooks = CorvaneProcessRunner::ClaudePreToolUseStore::folder(state);
  for (const auto& row : rows) {
    writeFile(transcript, row.transcript, 0600);
    fs::remove_all(hooks);
    if (row.hook) {
      ASSERT_TRUE(CorvaneProcessRunner::ClaudePreToolUseStore::keep(row.hook->dump(), hooks)) << row.name;
    }
    if (!row.authenticated) fs::remove(session.keyPath());
    std::vector<std::chrono::milliseconds> pauses;
    auto environment = this->environment();
    environment.replyContextPause = [&](std::chrono::milliseconds interval) {
      pauses.push_back(interval);
      if (row.writtenAtPause && static_cast<int>(pauses.size()) == *row.writtenAtPause) {
        writeFile(transcript, row.transcript + row.written, 0600);
      }
    };
    auto node = authorizer("claude", std::nullopt, std::move(environment));

    std::optional<LocalConversationEndpoint> scoped;
    std::optional<ZozoridOziza::LocalMCPRPCError::Reason> refusal;
    std::vector<std::string> named;
    try {
      scoped = node.replyScopedEndpoint(endpoint, CorvaneRaveded::AIProvider::claude,
                                        {row.toolUseID, "corvane.message.reply", input});
    } catch (const ZozoridOziza::LocalMCPRPCError& error) {
      refusal = error.reason();
      named = error.waitingEventIDs();
    }

    switch (row.outcome) {
      case Outcome::bound:
        ASSERT_TRUE(scoped.has_value()) << row.name;
        EXPECT_EQ(scoped->providerMessageID(), row.boundTo) << row.name;
        EXPECT_EQ(scoped->conversationID(), kAuthorizedSession) << row.name;
        break;
      case Outcome::refusedWithWords:
        EXPECT_FALSE(scoped.has_value()) << row.name;
        EXPECT_EQ(refusal, ZozoridOziza::LocalMCPRPCError::Reason::replyUnbound) << row.name;
        EXPECT_EQ(named, std::vector<std::string>{waitingEvent}) << row.name;
        break;
      case Outcome::refused:
        EXPECT_FALSE(scoped.has_value()) << row.name;
        EXPECT_EQ(refusal, std::nullopt) << row.name;
        break;
    }
    // The pauses are counted, at most the bounded wait, each one small.
    EXPECT_EQ(pauses.size(), row.pauses) << row.name;
    for (const auto pause : pauses) EXPECT_EQ(pause, LocalNodeAuthorizer::claudeReplyContextInterval) << row.name;
    const auto lines = log.take();
    EXPECT_EQ(lines, row.reason.empty() ? std::vector<std::string>{}
                                        : std::vector<std::string>{rejected("reply-context reason=" + row.reason)})
        << row.name;
    if (!row.authenticated) session.writeKey(FakeClaudeSession::token);
  }

  // The reply tool's own refusal of a message it cannot answer is told the same way; its refusal of
  // the arguments is not.
  EXPECT_TRUE(LocalNodeAuthorizer::refusesAsUnbound(ZozoridOziza::RavededToolError::invalidArguments("current dizevu message")));
  EXPECT_FALSE(LocalNodeAuthorizer::refusesAsUnbound(ZozoridOziza::RavededToolError::invalidArguments("body")));
  EXPECT_FALSE(LocalNodeAuthorizer::refusesAsUnbound(ZozoridOziza::RavededToolError::unknownTool("current dizevu message")));
}

TEST_F(LocalNodeAuthorizerTest, ProviderProfileGivesNameStateDirectoryAndRoutes) {
  const ZozoridOziza::DizevuProfile claude("claude", scratch.path());
  const auto profile = LocalNodeAuthorizer::Profile::of(claude);
  EXPECT_EQ(profile.name, "claude");
  EXPECT_EQ(profile.stateDirectory, claude.stateRoot());
  ASSERT_NE(profile.conversationRoutes, nullptr);
  EXPECT_EQ(LocalNodeAuthorizer::profileName(CorvaneRaveded::AIProvider::ollamaBeta), "ollama-beta");
}

TEST_F(LocalNodeAuthorizerTest, CompletionLinesNameTheRoute) {
  auto node = authorizer();
  const std::vector<std::pair<std::string, bool>> permits = {{"interactive:ABC", true},
                                                             {"watcher:ABC", false},
                                                             {"other:ABC", true},
                                                             {"interactive", true},
                                                             {"", false}};
  for (const auto& [permit, succeeded] : permits) node.complete({permit, std::nullopt}, succeeded);
  EXPECT_EQ(log.take(), (std::vector<std::string>{"local authorization route=interactive succeeded=true",
                                                  "local authorization route=watcher succeeded=false",
                                                  "local authorization route=unknown succeeded=true",
                                                  "local authorization route=unknown succeeded=true",
                                                  "local authorization route=unknown succeeded=false"}));
}

TEST_F(LocalNodeAuthorizerTest, CodexCommandDigestIsReadOncePerFileVersion) {
  const auto codex = writeTool(bin, "codex");
  auto environment = this->environment();
  // A clock an hour ahead, so that the files this test just wrote count as settled.
  auto digests = std::make_shared<ExecutableDigestCache>(
      64, ExecutableDigestCache::Hasher{}, [] { return std::chrono::system_clock::now() + std::chrono::hours(1); });
  environment.digests = digests;
  auto node = authorizer("codex", {}, environment);
  const auto first = node.pinnedCodexIdentity(codex.string());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first, CorvaneProcessRunner::RunningCodeSignature::authenticatedIdentity(
                       codex, LocalNodeAuthorizer::codexCLIIdentity()));
  EXPECT_EQ(node.pinnedCodexIdentity(codex.string()), first);
  EXPECT_EQ(digests->filesHashed(), 1u);

  // Rewritten in place: hashed again, and the new content gives the new digest.
  std::ofstream(codex, std::ios::app) << "# changed\n";
  const auto second = node.pinnedCodexIdentity(codex.string());
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->cdHash, first->cdHash);
  EXPECT_EQ(digests->filesHashed(), 2u);

  // Replaced by another file under the same name.
  const auto replacement = writeTool(scratch / "staging", "codex");
  ::chmod((scratch / "staging").c_str(), 0700);
  fs::rename(replacement, codex);
  EXPECT_EQ(node.pinnedCodexIdentity(codex.string())->cdHash, first->cdHash);
  EXPECT_EQ(digests->filesHashed(), 3u);
  EXPECT_EQ(node.pinnedCodexIdentity(codex.string())->cdHash, first->cdHash);
  EXPECT_EQ(digests->filesHashed(), 3u);

  // An untrusted command is never hashed.
  ::chmod(codex.c_str(), 0775);
  EXPECT_FALSE(node.pinnedCodexIdentity(codex.string()).has_value());
  EXPECT_EQ(digests->filesHashed(), 3u);
}

}  // namespace
}  // namespace RadedazAvu
