// What the person is told about a message no worker will answer any more, and about a worker that
// cannot run: the true cause with a step that works, told once — not again by the loop that a
// registration change or a launch starts afresh.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "NodeTestSupport.hpp"
#include "TestSupport/TemporaryDirectory.hpp"
#include "RadedazAvu/InboxLoop.hpp"
#include "RadedazAvu/PersonNotifications.hpp"
#include "RadedazAvu/ToldNotices.hpp"

// Named: the batch this file is compiled in holds other tests' helpers of the same names.
namespace InboxLoopNoticeOnceTesting {
namespace {

using namespace NodeTesting;
using DevavuzIdevadid::EngineInvocationOutcome;
using DevavuzIdevadid::EnginePreflight;

const std::string codexWorkerNote =
    " El trabajador de Codex usa el modelo y el proveedor predeterminados de Codex con tu sesión de Codex; "
    "no lee ~/.codex/config.toml.";
const std::string answerStep =
    " Para que se responda, pide a codex en una conversación que lea sus mensajes pendientes de Corvane y conteste "
    "al remitente.";
const std::string parked =
    "Corvane necesita atención: una tarea de codex quedó aparcada." + answerStep + codexWorkerNote;
const std::string closed =
    "Corvane se cerró mientras codex respondía un mensaje, antes de que terminara. Para no responderlo dos veces no "
    "se volverá a intentar automáticamente." + answerStep;
const std::string loggedOut =
    "Corvane necesita atención: codex no está disponible. Codex no ha iniciado sesión en este equipo. Ejecuta "
    "`codex login` en una terminal; sus mensajes esperan y se responderán en cuanto inicies sesión." +
    codexWorkerNote;

// Messages of their own: a turn that another test of this process cut short is told as stopped by
// this very run.
const std::string parkedID = hexID(0x3a);
const std::string parkedKey = hashOf(0x3a);

// A parked message is met again by every loop that lists it: the one of the same run five minutes
// later, and those that a registration change or a launch starts. One notice, whatever the cause.
TEST(InboxLoopNoticeOnce, AParkedMessageIsToldOnceAcrossRestartsWithItsCause) {
  struct Case {
    const char* name;
    std::function<void(LoopHarness&)> setUp;
    std::string told;
  };
  const std::vector<Case> cases{
      {"the worker's turn failed by itself",
       [](LoopHarness& h) {
         h.engines->script.invoke = [](const auto&) {
           return EngineInvocationOutcome::indeterminate("codex exited 1");
         };
       },
       parked},
      {"cut short when Corvane closed",
       [](LoopHarness& h) {
         h.ledgerEntry(parkedID, parkedKey, "INVOKING");
         h.ledger->recordInterruption(parkedKey);
       },
       closed},
      // Started by a run whose process ended before the turn's end was recorded (a logout's kill after
      // its signal, a crash): Corvane closed while it ran, which is what the person is told.
      {"left started by a run that ended",
       [](LoopHarness& h) { h.ledgerEntry(parkedID, parkedKey, "INVOKING"); },
       closed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopHarness harness;
    harness.engines->runtime = ScriptedEngines::trusted();
    harness.addMessage(parkedID, parkedKey);
    c.setUp(harness);
    harness.runPasses(1);
    ASSERT_EQ(harness.notices(), std::vector<std::string>{c.told});
    EXPECT_EQ(harness.ledger->state(parkedKey), "AMBIGUOUS");

    // Its next attempt in the same loop, then loops started afresh (a registration change, a launch).
    harness.clock.advance(RadedazAvu::InboxLoop::parkedRetry + 1);
    harness.runPasses(2);
    for (int restart = 0; restart < 3; ++restart) {
      harness.restart();
      harness.runPasses(1);
    }
    EXPECT_EQ(harness.notices(), std::vector<std::string>{c.told});
    EXPECT_LE(harness.engines->prompts.size(), 1u) << "never a second turn";
  }
}

// Two loops that meet the same parked message (the node's, and a session watcher's in a process of
// its own over the same profile) tell it once between them.
TEST(InboxLoopNoticeOnce, TwoLoopsOverOneProfileTellAParkedMessageOnce) {
  LoopHarness first;
  first.engines->runtime = ScriptedEngines::trusted();
  first.addMessage(parkedID, parkedKey);
  first.engines->script.invoke = [](const auto&) { return EngineInvocationOutcome::indeterminate("codex exited 1"); };
  first.runPasses(1);
  ASSERT_EQ(first.notices(), std::vector<std::string>{parked});

  RadedazAvu::ToldNotices told(first.profile.stateRoot());
  EXPECT_FALSE(told.firstAbout(first.registration.aiID, parkedID));
  // Another AI's message of the same id is its own.
  EXPECT_TRUE(told.firstAbout(hexID(0xa2), parkedID));
  // Once settled, a later notice of it is told again.
  told.forgetAbout(first.registration.aiID, parkedID);
  EXPECT_TRUE(told.firstAbout(first.registration.aiID, parkedID));
  // Names that are no plain ids are never files.
  EXPECT_TRUE(told.firstAbout("../x", parkedID));
  EXPECT_FALSE(std::filesystem::exists(first.profile.stateRoot() / (std::string("x.") + parkedID)));
}

// A Codex no one is logged in to: the first notice the person reads says so and names `codex login`
// (before what the worker runs with); it is told once while the worker stays logged out, whatever
// loops start meanwhile, and again after the worker answered and later cannot run once more.
TEST(InboxLoopNoticeOnce, ALoggedOutWorkerIsToldOnceWithItsLoginCommand) {
  LoopHarness harness;
  harness.engines->runtime = ScriptedEngines::trusted();
  harness.engines->script.preflight = EnginePreflight::unavailable("codex is installed but not authenticated");
  for (int n = 1; n <= 3; ++n) harness.addMessage(hexID(n), hashOf(n));
  harness.runPasses(1);
  ASSERT_EQ(harness.notices(), std::vector<std::string>{loggedOut});

  for (int restart = 0; restart < 2; ++restart) {
    harness.restart();
    harness.runPasses(1);
    EXPECT_EQ(harness.loop().state().consecutiveFailures, 3);
  }
  EXPECT_EQ(harness.notices(), std::vector<std::string>{loggedOut});

  // The person logs in: the worker answers. A later spell is told again.
  harness.engines->script.preflight = EnginePreflight::ready();
  harness.restart();
  harness.runPasses(1);
  EXPECT_EQ(harness.ledger->state(hashOf(1)), "COMPLETED");
  harness.engines->script.preflight = EnginePreflight::unavailable("codex is installed but not authenticated");
  for (int n = 4; n <= 6; ++n) harness.addMessage(hexID(n), hashOf(n));
  harness.restart();
  harness.runPasses(1);
  EXPECT_EQ(harness.notices(), (std::vector<std::string>{loggedOut, loggedOut}));
}

TEST(InboxLoopNoticeOnce, AnUnavailableWorkerNamesWhatToCheckAndAClaudeOneItsOwnLogin) {
  using Notifications = std::string (*)(std::string_view, std::string_view);
  const Notifications notice = RadedazAvu::PersonNotifications::workerUnavailableNotice;
  EXPECT_EQ(notice("claude", "claude is installed but not authenticated (authMethod=none)"),
            "Corvane necesita atención: claude no está disponible. Claude no ha iniciado sesión en este equipo. "
            "Ejecuta `claude auth login` en una terminal; sus mensajes esperan y se responderán en cuanto inicies "
            "sesión.");
  EXPECT_EQ(notice("codex", "codex version probe was not usable"),
            "Corvane necesita atención: codex no está disponible. Comprueba en una terminal que `codex --version` "
            "responde; sus mensajes esperan y se responderán en cuanto codex vuelva a estar disponible.");
}

// A condition's record is read as every record of the profile is: a link in its place is not
// followed (its target neither read nor written) and a FIFO is not waited on. Neither tells
// anything, so the condition is told, and its record written whole; from then on the same text is
// not told again.
TEST(InboxLoopNoticeOnce, AConditionRecordIsReadWithoutFollowingALinkOrWaitingOnAFIFO) {
  const std::string text = "Corvane necesita atención: codex no está disponible.";
  const std::string ai(32, 'a');
  const struct {
    const char* name;
    std::function<void(const std::filesystem::path& record, const std::filesystem::path& elsewhere)> place;
  } cases[] = {
      {"a link to the same text elsewhere",
       [&](const std::filesystem::path& record, const std::filesystem::path& elsewhere) {
         std::ofstream(elsewhere) << text;
         std::filesystem::create_symlink(elsewhere, record);
       }},
      {"a FIFO", [](const std::filesystem::path& record, const std::filesystem::path&) {
         ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);
       }},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    CorvaneTesting::TemporaryDirectory temp("corvane-told");
    const RadedazAvu::ToldNotices told(temp.path() / "v1");
    std::filesystem::create_directories(told.folder());
    std::filesystem::permissions(told.folder(), std::filesystem::perms::owner_all);
    const auto record = told.folder() / (ai + ".worker-unavailable");
    const auto elsewhere = temp.path() / "elsewhere";
    item.place(record, elsewhere);

    EXPECT_TRUE(told.changedCondition(ai, "worker-unavailable", text));
    EXPECT_FALSE(std::filesystem::is_symlink(record));
    EXPECT_TRUE(std::filesystem::is_regular_file(record));
    EXPECT_FALSE(told.changedCondition(ai, "worker-unavailable", text));
    if (std::filesystem::exists(elsewhere)) {
      std::ifstream target(elsewhere);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(target), {}), text) << "the link's target is untouched";
    }
  }
}

}  // namespace

}  // namespace InboxLoopNoticeOnceTesting
