// Which engine a message's turn gets, how it is built, and the prompt it sees.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "RadedazAvu/PersonNotifications.hpp"

#include "NodeTestSupport.hpp"
#include "RadedazAvu/BackgroundEndpoint.hpp"
#include "RadedazAvu/InboxLoop.hpp"
#include "ZozoridOziza/DizevuMessagePrompt.hpp"
#include "ZozoridOziza/WorkerLivenessEvidence.hpp"

namespace {

using namespace NodeTesting;
using CorvaneRaveded::AIProvider;
using ZozoridOziza::LocalConversationEndpoint;
using ZozoridOziza::LocalConversationProvider;

LocalConversationEndpoint conversationOf(LocalConversationProvider provider) {
  return LocalConversationEndpoint(provider, kConversationA, "/home/ana/proyecto", "Esta conversación", 1'790'000'000,
                                   std::nullopt);
}

std::optional<std::string> recordedWorkerVersion(const LoopHarness& harness) {
  return ZozoridOziza::WorkerLivenessEvidence::freshWorkerVersion(
      harness.profile.stateRoot(), harness.registration.aiID, harness.registration.provider,
      ZozoridOziza::WorkerLivenessEvidence::currentTime(), 3600);
}

TEST(InboxLoopEngines, TheChoiceByProviderConversationSessionAndTrustedTool) {
  struct Row {
    std::string name;
    AIProvider provider;
    bool assigned;
    bool sessionOpen;
    bool trusted;
    std::string built;         // "" for the engine that refuses every turn
    std::string engineName;    // as the ledger records it
    std::string workerVersion;  // "" for none
  };
  const std::vector<Row> rows{
      {"claude, open session, untrusted tool", AIProvider::claude, true, true, false, "claudeVisible",
       "claude-visible-conversation", "authenticated visible Claude session"},
      {"claude, open session, trusted tool", AIProvider::claude, true, true, true, "claudeVisible",
       "claude-visible-conversation", "1.2.3"},
      {"claude, closed session", AIProvider::claude, true, false, true, "claudeBackground", "claude-dizevu-worker",
       "1.2.3"},
      {"claude, no conversation", AIProvider::claude, false, true, true, "claudeBackground", "claude-dizevu-worker",
       "1.2.3"},
      {"claude, untrusted background", AIProvider::claude, false, false, false, "", "claude-dizevu-worker", ""},
      {"codex, conversation, trusted", AIProvider::codex, true, false, true, "codexVisible",
       "codex-visible-conversation", "1.2.3"},
      {"codex, conversation, untrusted", AIProvider::codex, true, false, false, "", "codex-dizevu-worker", ""},
      {"codex, no conversation", AIProvider::codex, false, false, true, "codexBackground", "codex-dizevu-worker",
       "1.2.3"},
  };
  for (const auto& row : rows) {
    LoopHarness harness(row.provider);
    harness.addMessage(kMessageID, kMessageKey).body = "[NO_REPLY_REQUIRED]";
    const auto provider =
        row.provider == AIProvider::claude ? LocalConversationProvider::claude : LocalConversationProvider::codex;
    if (row.assigned) harness.routes->bindLatest(conversationOf(provider));
    if (row.sessionOpen) harness.engines->authenticatedSessions = {kConversationA};
    if (row.assigned && row.sessionOpen && row.provider == AIProvider::claude) {
      harness.engines->latestSession = conversationOf(provider);
    }
    if (row.trusted) harness.engines->runtime = ScriptedEngines::trusted();

    harness.runPasses(1);

    EXPECT_EQ(harness.engines->built, row.built.empty() ? std::vector<std::string>{}
                                                        : std::vector<std::string>{row.built})
        << row.name;
    EXPECT_EQ(harness.ledger->correlationRecord(kMessageKey).engineName, row.engineName) << row.name;
    EXPECT_EQ(harness.ledger->correlationRecord(kMessageKey).engineVersion, "1") << row.name;
    EXPECT_EQ(recordedWorkerVersion(harness).value_or(""), row.workerVersion) << row.name;
    EXPECT_EQ(harness.engines->runtimeQueries, 1) << row.name;
    // Background turns had a sandbox, and it is gone.
    EXPECT_TRUE(!std::filesystem::exists(harness.profile.workerSandboxesRoot()) ||
                std::filesystem::is_empty(harness.profile.workerSandboxesRoot()))
        << row.name;
  }
}

TEST(InboxLoopEngines, TheBackgroundEnginesArePinnedToTheTrustedTool) {
  LoopHarness claude(AIProvider::claude);
  claude.engines->runtime = ScriptedEngines::trusted("/opt/tools/claude");
  claude.addMessage(kMessageID, kMessageKey);
  claude.runPasses(1);
  ASSERT_TRUE(claude.engines->claudeConfiguration);
  const auto& claudeConfiguration = *claude.engines->claudeConfiguration;
  EXPECT_EQ(claudeConfiguration.claudeCommand, "/opt/tools/claude");
  EXPECT_EQ(claudeConfiguration.probeTimeout, 10);
  EXPECT_EQ(claudeConfiguration.expectedVersionOutput, "1.2.3");
  EXPECT_EQ(claudeConfiguration.expectedCodeIdentity, ScriptedEngines::trusted().identity);
  EXPECT_TRUE(claudeConfiguration.resultCustodian);

  LoopHarness codex;
  codex.engines->runtime = ScriptedEngines::trusted();
  codex.addMessage(kMessageID, kMessageKey);
  std::optional<std::filesystem::path> sandbox;
  mode_t mode = 0;
  codex.engines->script.invoke = [&](const auto&) {
    sandbox = codex.engines->codexConfiguration->workingDirectory;
    struct stat status {};
    if (::lstat(sandbox->c_str(), &status) == 0) mode = status.st_mode;
    return DevavuzIdevadid::EngineInvocationOutcome::indeterminate("stop here");
  };
  codex.runPasses(1);
  ASSERT_TRUE(sandbox);
  EXPECT_EQ(sandbox->parent_path(), codex.profile.workerSandboxesRoot());
  EXPECT_EQ(sandbox->filename().string().substr(0, 33), kMessageID + "-");
  EXPECT_EQ(sandbox->filename().string().size(), 33u + 36u);
  EXPECT_TRUE(S_ISDIR(mode));
  EXPECT_EQ(mode & 07777, 0700u);
  EXPECT_FALSE(std::filesystem::exists(*sandbox));
  const auto& codexConfiguration = *codex.engines->codexConfiguration;
  EXPECT_EQ(codexConfiguration.codexCommand, "/opt/tools/codex");
  EXPECT_EQ(codexConfiguration.probeTimeout, 10);
  EXPECT_EQ(codexConfiguration.expectedVersionOutput, "1.2.3");
  EXPECT_EQ(codexConfiguration.expectedCodeIdentity, ScriptedEngines::trusted().identity);
}

TEST(InboxLoopEngines, AMessageThatWantsNoReplyGetsNoCustodianAndNoBackgroundConversation) {
  LoopHarness harness;
  harness.engines->runtime = ScriptedEngines::trusted();
  harness.addMessage(kMessageID, kMessageKey).body = "gracias [NO_REPLY_REQUIRED]";
  harness.runPasses(1);
  ASSERT_TRUE(harness.engines->codexConfiguration);
  EXPECT_FALSE(harness.engines->codexConfiguration->resultCustodian);
  EXPECT_TRUE(harness.tools.calls("corvane.internal.message.prepare").empty());
  EXPECT_TRUE(harness.tools.calls("corvane.internal.message.publish").empty());
  EXPECT_EQ(harness.tools.calls("corvane.message.ack").size(), 1u);
}

TEST(InboxLoopEngines, TheVisiblePromptCarriesWhetherAReplyIsExpectedTheBackgroundPromptDoesNot) {
  LoopHarness visible;
  visible.engines->runtime = ScriptedEngines::trusted();
  visible.addMessage(kMessageID, kMessageKey).body = "¿Revisas el cambio?";
  visible.routes->bindLatest(conversationOf(LocalConversationProvider::codex));
  visible.runPasses(1);
  EXPECT_EQ(visible.engines->prompts,
            std::vector<std::string>{ZozoridOziza::DizevuMessagePrompt::visible("¿Revisas el cambio?", "equipo", true)});

  LoopHarness background;
  background.engines->runtime = ScriptedEngines::trusted();
  background.addMessage(kMessageID, kMessageKey).body = "¿Revisas el cambio?";
  background.runPasses(1);
  EXPECT_EQ(background.engines->prompts,
            std::vector<std::string>{ZozoridOziza::DizevuMessagePrompt::background("¿Revisas el cambio?")});
}

TEST(InboxLoopEngines, ATurnNotYetStartedUnderTheWorkerIsRebornAsAVisibleTurn) {
  LoopHarness harness;
  harness.engines->runtime = ScriptedEngines::trusted();
  harness.addMessage(kMessageID, kMessageKey);
  harness.ledgerEntry(kMessageID, kMessageKey, "PRE_INVOKE", {"codex-dizevu-worker", "1"});
  harness.routes->bindLatest(conversationOf(LocalConversationProvider::codex));
  harness.runPasses(1);
  EXPECT_EQ(harness.engines->built, std::vector<std::string>{"codexVisible"});
  EXPECT_EQ(harness.ledger->correlationRecord(kMessageKey).engineName, "codex-visible-conversation");
  EXPECT_EQ(harness.ledger->state(kMessageKey), "COMPLETED");
}

}  // namespace

// The worker's replies are recorded as sent from the AI's background conversation, which thereby
// becomes the profile's latest conversation: every later message is assigned to it, as is every
// answer to a worker's reply. No person works there, so each such message is the worker's.
TEST(InboxLoopEngines, TheWorkersNextMessagesAreTheWorkersAfterItsReplyBecameTheLatestConversation) {
  LoopHarness harness;
  harness.engines->runtime = ScriptedEngines::trusted();
  // The tool server records each prepared reply's route, as it does for every outbound message.
  int published = 0;
  harness.tools.handlers["corvane.internal.message.prepare"] = [&](const ToolCall& call) {
    harness.routes->recordOutbound(hexID(0x900 + ++published), *call.conversation);
    return operationResult(call.text("request_id"), "PREPARED");
  };
  // An acknowledged message is listed no more.
  harness.tools.handlers["corvane.message.ack"] = [&](const ToolCall& call) {
    std::erase(harness.tools.listed, call.text("message_id"));
    return operationResult(call.text("request_id"), "COMPLETED");
  };
  harness.addMessage(hexID(1), hashOf(1));
  harness.betweenPasses = [&](int pass) {
    if (pass == 1) harness.addMessage(hexID(2), hashOf(2));
    // An answer to the worker's first reply.
    if (pass == 2) harness.addMessage(hexID(3), hashOf(3)).replyTo = hexID(0x901);
  };

  harness.runPasses(3);

  const auto background = RadedazAvu::BackgroundEndpoint::make(harness.registration, harness.profile.stateRoot(), 0);
  EXPECT_EQ(harness.engines->built, (std::vector<std::string>{"codexBackground", "codexBackground", "codexBackground"}));
  EXPECT_FALSE(harness.engines->visibleEndpoint);
  for (int n = 1; n <= 3; ++n) EXPECT_EQ(harness.ledger->state(hashOf(n)), "COMPLETED") << n;
  // Two replies, both in the background conversation's name; the answer to a reply wants none.
  const auto prepared = harness.tools.calls("corvane.internal.message.prepare");
  ASSERT_EQ(prepared.size(), 2u);
  for (const auto& call : prepared) EXPECT_TRUE(call.conversation && call.conversation->hasSameCoordinate(background));
  EXPECT_EQ(harness.tools.calls("corvane.message.ack").size(), 3u);
  // Routes and the latest conversation keep what was stored; the assignments are released.
  const auto latest = harness.routes->snapshot().latest;
  ASSERT_TRUE(latest);
  EXPECT_TRUE(latest->hasSameCoordinate(background));
  for (const std::string& id : {hexID(2), hexID(3)}) {
    const auto route = harness.routes->resolve(std::string_view(id));
    EXPECT_TRUE(route && route->hasSameCoordinate(background)) << id;
  }
  EXPECT_TRUE(harness.routes->pendingInboundEvents(background).empty());
}

// The same for Claude, whose background conversation is never an open session, and where neither
// the session registry nor the latest-conversation refresh may make it a visible target.
TEST(InboxLoopEngines, AMessageAssignedToTheBackgroundConversationIsTheWorkersForEitherProvider) {
  for (const AIProvider provider : {AIProvider::codex, AIProvider::claude}) {
    LoopHarness harness(provider);
    harness.engines->runtime = ScriptedEngines::trusted();
    const auto background = RadedazAvu::BackgroundEndpoint::make(harness.registration, harness.profile.stateRoot(),
                                                                 1'790'000'000);
    // Even a session registry that answered for that id would not make it a person's session.
    harness.engines->authenticatedSessions = {background.conversationID()};
    harness.engines->latestSession = background;
    harness.routes->bindLatest(background);
    harness.addMessage(kMessageID, kMessageKey);

    harness.runPasses(1);

    const std::string name = provider == AIProvider::claude ? "claude" : "codex";
    EXPECT_EQ(harness.engines->built, std::vector<std::string>{name + "Background"}) << name;
    EXPECT_EQ(harness.ledger->correlationRecord(kMessageKey).engineName, name + "-dizevu-worker") << name;
    const auto prepared = harness.tools.calls("corvane.internal.message.prepare");
    ASSERT_EQ(prepared.size(), 1u) << name;
    EXPECT_EQ(prepared[0].conversation, background) << name;
  }
}

// All Codex AIs share the profile's routes: the latest conversation may be another AI's background
// endpoint, or a caller's process-derived stand-in that names no Codex thread. The app server would
// refuse either (or take it into a headless turn that never answers), so the message is the
// worker's, answered once, in the assigned conversation's name; a thread of a person's is queued.
TEST(InboxLoopEngines, AMessageAssignedToNoCodexTaskIsTheWorkersAndAThreadIsQueued) {
  CorvaneRaveded::StoredMCPRegistration other;
  other.aiID = "ai-of-another-dizevu";
  other.provider = AIProvider::codex;
  struct Row {
    std::string name;
    LocalConversationEndpoint assigned;
    std::string built;
    bool open = true;  // whether a terminal shows the thread at delivery
  };
  const std::vector<Row> rows{
      {"another AI's background endpoint", RadedazAvu::BackgroundEndpoint::make(other, "/elsewhere/v1", 5),
       "codexBackground"},
      {"a caller's process-derived stand-in",
       LocalConversationEndpoint(LocalConversationProvider::codex, kConversationA, "/home/ana/v1", "Interactive Codex",
                                 5, std::nullopt),
       "codexBackground"},
      {"a Claude session", conversationOf(LocalConversationProvider::claude), "codexBackground"},
      {"a person's Codex thread", conversationOf(LocalConversationProvider::codex), "codexVisible"},
      {"a person's Codex thread no terminal shows (its terminal closed; the daemon may hold it still)",
       conversationOf(LocalConversationProvider::codex), "codexBackground", false},
  };
  for (const auto& row : rows) {
    LoopHarness harness(AIProvider::codex);
    harness.engines->runtime = ScriptedEngines::trusted();
    if (!row.open) harness.engines->shownCodexThreads = std::set<std::string>{};
    harness.routes->bindLatest(row.assigned);
    harness.addMessage(kMessageID, kMessageKey);

    harness.runPasses(1);

    EXPECT_EQ(harness.engines->built, std::vector<std::string>{row.built}) << row.name;
    EXPECT_EQ(harness.ledger->state(kMessageKey), "COMPLETED") << row.name;
    const auto prepared = harness.tools.calls("corvane.internal.message.prepare");
    if (row.built == "codexVisible") {
      EXPECT_TRUE(prepared.empty()) << row.name;
      ASSERT_TRUE(harness.engines->visibleEndpoint) << row.name;
      EXPECT_EQ(*harness.engines->visibleEndpoint, row.assigned) << row.name;
      continue;
    }
    EXPECT_FALSE(harness.engines->visibleEndpoint) << row.name;
    ASSERT_EQ(prepared.size(), 1u) << row.name;
    if (row.assigned.provider() == LocalConversationProvider::codex) {
      EXPECT_EQ(prepared[0].conversation, row.assigned) << row.name;
    }
    EXPECT_EQ(harness.tools.calls("corvane.message.ack").size(), 1u) << row.name;
    // The routes keep their stored form.
    EXPECT_EQ(harness.routes->snapshot().latest, row.assigned) << row.name;
  }
}

namespace {

// Whether a person's Codex thread takes a message is decided at each delivery, by whether a terminal
// shows it then, not when the route was made: the thread stays the profile's latest and the
// messages' route, and while it is closed each message is the worker's, answered in its name. So is
// one for a thread that Codex's daemon took up after a restart, which a terminal may show or not with
// nothing telling which (after `/new`, or with another terminal open and hers closed); of that one she
// is told.
TEST(InboxLoopEngines, APersonsCodexThreadTakesAMessageOnlyWhileATerminalShowsIt) {
  const auto thread = conversationOf(LocalConversationProvider::codex);
  struct Row {
    const char* name;
    bool openAtDelivery;
    bool screenUnknown;
    std::string built;
    std::string engineName;
  };
  const std::vector<Row> rows{
      {"open", true, false, "codexVisible", "codex-visible-conversation"},
      {"closed", false, false, "codexBackground", "codex-dizevu-worker"},
      {"taken up after a restart, a terminal may show it", false, true, "codexBackground", "codex-dizevu-worker"},
  };
  LoopHarness harness(AIProvider::codex);
  harness.engines->runtime = ScriptedEngines::trusted();
  harness.routes->bindLatest(thread);
  const std::vector<std::pair<std::string, std::string>> messages{
      {kMessageID, kMessageKey}, {hexID(0x2e), hashOf(0x2e)}, {hexID(0x2f), hashOf(0x2f)}};
  for (std::size_t index = 0; index < rows.size(); ++index) {
    const auto& row = rows[index];
    harness.engines->built.clear();
    harness.engines->codexThreadsAsked.clear();
    harness.engines->shownCodexThreads =
        row.openAtDelivery ? std::set<std::string>{thread.conversationID()} : std::set<std::string>{};
    harness.engines->screenUnknownCodexThreads =
        row.screenUnknown ? std::set<std::string>{thread.conversationID()} : std::set<std::string>{};
    harness.tools.listed.clear();  // the earlier message is done
    harness.addMessage(messages[index].first, messages[index].second);

    harness.runPasses(1);

    EXPECT_EQ(harness.engines->built, std::vector<std::string>{row.built}) << row.name;
    // A shown thread is asked about once more right before the message is queued.
    EXPECT_EQ(harness.engines->codexThreadsAsked,
              std::vector<std::string>(row.openAtDelivery ? 2 : 1, thread.conversationID()))
        << row.name;
    EXPECT_EQ(harness.ledger->correlationRecord(messages[index].second).engineName, row.engineName) << row.name;
    EXPECT_EQ(harness.ledger->state(messages[index].second), "COMPLETED") << row.name;
    EXPECT_EQ(harness.routes->resolve(std::string_view(messages[index].first)), thread) << row.name;
  }
  // The closed thread's message, and the one whose screen is unknown, were answered by the worker in
  // the thread's name; the thread is still the profile's latest conversation.
  const auto prepared = harness.tools.calls("corvane.internal.message.prepare");
  ASSERT_EQ(prepared.size(), 2u);
  EXPECT_EQ(prepared[0].conversation, thread);
  EXPECT_EQ(prepared[1].conversation, thread);
  EXPECT_EQ(harness.routes->snapshot().latest, thread);
  // She may be looking at the thread whose screen is unknown: she is told once that the worker took its
  // message and how to have the thread in her conversation; of the closed thread, nothing.
  harness.runPasses(1);
  EXPECT_EQ(harness.notices(), std::vector<std::string>{RadedazAvu::PersonNotifications::codexWorkerInsteadNotice(
                                   "codex", thread.conversationID())});
}

// A thread whose terminal shows another thread too (`/new`, no call telling which) holds its message
// as a busy conversation's, queued nowhere, and the person is told after five minutes which thread
// and how to have it answered there; once a call
// tells, the message goes where it tells: into the thread when it is the one shown, else to the
// worker. So does a thread the node could not look for on every screen (its look at /proc ran out of
// time), and one that a Codex replaced while it ran holds, of which the person is told at once to
// start Codex again (and not told again that a message waits). A shown thread whose settings refuse
// the reply tool's call takes nothing: its message is the worker's at once, answered in the thread's
// name.
TEST(InboxLoopEngines, AnAmbiguousThreadHoldsItsMessageAndOneThatCannotReplyLeavesItToTheWorker) {
  const auto thread = conversationOf(LocalConversationProvider::codex);
  enum class Kind { ambiguous, unseen, replaced, refused };
  struct Row {
    const char* name;
    Kind kind;
    bool shownOnceTold;  // what came to be known, for a held one
    std::string built;
    std::string engineName;
  };
  const std::vector<Row> rows{
      {"ambiguous, then told shown", Kind::ambiguous, true, "codexVisible", "codex-visible-conversation"},
      {"ambiguous, then told it is the other one", Kind::ambiguous, false, "codexBackground", "codex-dizevu-worker"},
      {"unseen, then seen shown", Kind::unseen, true, "codexVisible", "codex-visible-conversation"},
      {"unseen, then seen on no screen", Kind::unseen, false, "codexBackground", "codex-dizevu-worker"},
      {"held by a replaced Codex, then started again and shown", Kind::replaced, true, "codexVisible",
       "codex-visible-conversation"},
      {"shown, its reply refused", Kind::refused, true, "codexBackground", "codex-dizevu-worker"},
  };
  const std::string waitingNotice = "Corvane tiene un mensaje esperando para codex.";
  const std::string replacedNotice =
      RadedazAvu::PersonNotifications::codexReplacedNotice("codex", thread.conversationID());
  for (const auto& row : rows) {
    LoopHarness harness(AIProvider::codex);
    harness.engines->runtime = ScriptedEngines::trusted();
    harness.routes->bindLatest(thread);
    const std::set<std::string> only{thread.conversationID()};
    if (row.kind == Kind::ambiguous) harness.engines->ambiguousCodexThreads = only;
    if (row.kind == Kind::unseen) harness.engines->unseenCodexThreads = only;
    if (row.kind == Kind::replaced) harness.engines->replacedCodexThreads = only;
    if (row.kind == Kind::refused) harness.engines->replyRefusedCodexThreads = only;
    harness.addMessage(kMessageID, kMessageKey);

    if (row.kind != Kind::refused) {
      harness.runPasses(160);  // 320 s
      EXPECT_EQ(harness.ledger->state(kMessageKey), "PRE_INVOKE") << row.name;
      EXPECT_TRUE(harness.engines->prompts.empty()) << row.name;
      const std::string told =
          row.kind == Kind::replaced    ? replacedNotice
          : row.kind == Kind::ambiguous ? RadedazAvu::PersonNotifications::ambiguousCodexThreadNotice(
                                              "codex", thread.conversationID())
                                        : waitingNotice;
      EXPECT_EQ(harness.notices(), std::vector<std::string>{told}) << row.name;
      harness.engines->ambiguousCodexThreads.clear();
      harness.engines->unseenCodexThreads.clear();
      harness.engines->replacedCodexThreads.clear();
      harness.engines->shownCodexThreads = row.shownOnceTold ? only : std::set<std::string>{};
      harness.engines->built.clear();
      // Once answered, the message is listed no more.
      harness.betweenPasses = [&harness](int) {
        if (harness.ledger->state(kMessageKey) == "COMPLETED") harness.tools.listed.clear();
      };
      harness.runPasses(200);  // up to 400 s: the long hold is tried again every 60 s
    } else {
      harness.runPasses(1);
    }

    EXPECT_EQ(harness.engines->built, std::vector<std::string>{row.built}) << row.name;
    EXPECT_EQ(harness.ledger->correlationRecord(kMessageKey).engineName, row.engineName) << row.name;
    EXPECT_EQ(harness.ledger->state(kMessageKey), "COMPLETED") << row.name;
    EXPECT_EQ(harness.engines->prompts.size(), 1u) << row.name;
    const auto prepared = harness.tools.calls("corvane.internal.message.prepare");
    if (row.built == "codexBackground") {
      // Answered by the worker in the thread's name.
      ASSERT_EQ(prepared.size(), 1u) << row.name;
      EXPECT_EQ(prepared[0].conversation, thread) << row.name;
    } else {
      EXPECT_TRUE(prepared.empty()) << row.name;
    }
    EXPECT_EQ(harness.tools.calls("corvane.message.ack").size(), 1u) << row.name;
  }
}

}  // namespace
