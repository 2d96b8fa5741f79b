#include <gtest/gtest.h>

#include "RadedazAvu/CodexQueuedInput.hpp"
#include "RadedazAvu/CodexQueuedInputDecision.hpp"
#include "RecordingProcessRunner.hpp"

namespace RadedazAvu {
namespace {

using namespace DevavuzIdevadid;
using CodexQueuedInput::Look;
using CodexQueuedInputDecision::Step;

constexpr const char* kQueuedThread = "01a27953-35eb-7260-97b6-740b412f54e2";
constexpr const char* kClientID = "3f1e9a52-7c4b-4d2e-8a61-0b9c5d7e2f14";
constexpr const char* kItemID = "01a27953-cbe0-7db2-a0a5-052464d67b35";
const ProcessCodeIdentity kQueueCodexIdentity{"2DC432GLL2", "codex", std::nullopt};

// The answers as Codex 0.171.0 gives them (`thread/queue/list`, `thread/turns/list` with the summary
// view, `thread/queue/delete`), cut to the members read.
std::string queueAnswer(const std::string& items, const std::string& next = "null") {
  return "{\"id\":2,\"result\":{\"data\":[" + items + "],\"nextCursor\":" + next + "}}";
}
std::string queueItem(const std::string& id, const std::string& clientID) {
  return "{\"id\":\"" + id + "\",\"input\":[{\"type\":\"text\",\"text\":\"hola\",\"text_elements\":[]}],"
         "\"clientUserMessageId\":\"" + clientID + "\",\"responsesapiClientMetadata\":null}";
}
std::string turnsAnswer(const std::string& turns) {
  return "{\"id\":2,\"result\":{\"data\":[" + turns + "],\"nextCursor\":null}}";
}
std::string turnWith(const std::string& clientID, const std::string& status = "completed") {
  return "{\"id\":\"01a27955-85b8-7052-ab5c-308675316d42\",\"items\":[{\"type\":\"userMessage\",\"id\":\"u1\","
         "\"clientId\":\"" + clientID + "\",\"content\":[]},{\"type\":\"agentMessage\",\"id\":\"msg_1\","
         "\"text\":\"Hecho.\"}],\"itemsView\":\"summary\",\"status\":\"" + status + "\"}";
}

// Every combination that matters: no message completes before a turn took it, nor while that turn
// still runs; the worker gets it only where no turn can take it any more; an input waiting behind a
// turn of the person's is taken back to be held; a turn waiting for an approval no screen shows is
// told to the person.
TEST(CodexQueuedInputDecisionTest, WhatCodexTellsDecidesTheStep) {
  const Look takenLast{.taken = true, .newest = true};
  const Look takenBefore{.taken = true, .newest = false};
  const Look waiting{.queuedSubmissionID = std::string(kItemID)};
  const Look nowhere{};
  const CodexThreadSight idleShown{.shown = true, .idle = true};
  const CodexThreadSight busyShown{.shown = true, .active = true};
  const CodexThreadSight approvalShown{.shown = true, .active = true, .waitingOnApproval = true};
  const CodexThreadSight approvalUnseen{.active = true, .waitingOnApproval = true};
  const CodexThreadSight runsUnseen{.active = true};
  const CodexThreadSight idleUnseen{.idle = true};
  const CodexThreadSight unknown{};
  struct Row {
    const char* name;
    std::optional<Look> look;
    CodexThreadSight sight;
    bool loaded;
    Step step;
  };
  const Row rows[] = {
      {"taken, its turn ended, its terminal open", takenLast, idleShown, true, Step::taken},
      {"taken, a later turn runs", takenBefore, busyShown, true, Step::taken},
      {"taken, its turn runs on the screen", takenLast, busyShown, true, Step::waits},
      {"taken, its turn asks for an approval on the screen", takenLast, approvalShown, true, Step::waits},
      {"taken, its turn waits for an approval no screen shows", takenLast, approvalUnseen, true,
       Step::awaitsApproval},
      {"taken, its turn runs with no screen (not waiting yet)", takenLast, runsUnseen, true, Step::waits},
      {"taken, then its terminal closed and its daemon killed", takenLast, unknown, false, Step::taken},
      {"waiting in an idle shown thread (being taken now)", waiting, idleShown, true, Step::waits},
      {"waiting behind the person's own turn", waiting, busyShown, true, Step::holdBack},
      {"waiting behind a turn that asks the person for an approval", waiting, approvalShown, true, Step::holdBack},
      {"waiting, its terminal closed while the daemon holds the thread", waiting, idleUnseen, true, Step::withdraw},
      {"waiting behind a turn, its terminal closed", waiting, runsUnseen, true, Step::withdraw},
      {"waiting, its daemon killed", waiting, unknown, false, Step::withdraw},
      {"in no queue and no turn while a Codex holds the thread (being taken now)", nowhere, idleUnseen, true,
       Step::waits},
      {"in no queue and no turn, nothing holds the thread", nowhere, unknown, false, Step::toWorker},
      {"the app server cannot be asked, its terminal open", std::nullopt, idleShown, true, Step::waits},
      {"the app server cannot be asked, nothing holds the thread", std::nullopt, unknown, false, Step::waits},
  };
  for (const Row& row : rows) {
    int sightAsked = 0;
    int loadedAsked = 0;
    const auto sight = [&] { return ++sightAsked, row.sight; };
    const auto loaded = [&] { return ++loadedAsked, row.loaded; };
    EXPECT_EQ(CodexQueuedInputDecision::decide(row.look, sight, loaded), row.step) << row.name;
    // At most one of the two is asked, once, and neither where the look alone decides.
    const bool lookDecides = !row.look || (row.look->taken && !row.look->newest);
    EXPECT_LE(sightAsked + loadedAsked, lookDecides ? 0 : 1) << row.name;
    EXPECT_EQ(sightAsked + loadedAsked, lookDecides ? 0 : 1) << row.name;
  }
}

TEST(CodexQueuedInputTest, TheQueueListingFindsTheItemByItsClientIDOnly) {
  using Found = std::optional<std::optional<std::string>>;
  const std::string other = queueItem("01a27955-014c-7833-8141-d14796dbd4cd", "44444444-4444-4444-8444-444444444444");
  struct Row {
    const char* name;
    std::string output;
    Found found;
  };
  const Row rows[] = {
      {"held, after another item", "{\"id\":1,\"result\":{}}\n" + queueAnswer(other + "," + queueItem(kItemID, kClientID)),
       std::optional<std::string>(kItemID)},
      {"not held", queueAnswer(other), std::optional<std::string>()},
      {"an empty queue", queueAnswer(""), std::optional<std::string>()},
      {"a later page may hold it", queueAnswer(other, "\"cursor-2\""), std::nullopt},
      {"held on this page of several", queueAnswer(queueItem(kItemID, kClientID), "\"cursor-2\""),
       std::optional<std::string>(kItemID)},
      {"the client id in upper case is another", queueAnswer(queueItem(kItemID, "3F1E9A52-7C4B-4D2E-8A61-0B9C5D7E2F14")),
       std::optional<std::string>()},
      {"an error", "{\"id\":2,\"error\":{\"code\":-32603,\"message\":\"no rollout found\"}}", std::nullopt},
      {"no data", "{\"id\":2,\"result\":{}}", std::nullopt},
      {"an item without an id", queueAnswer("{\"clientUserMessageId\":\"" + std::string(kClientID) + "\"}"),
       std::nullopt},
      {"no answer to request 2", "{\"id\":1,\"result\":{}}", std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(CodexQueuedInput::parseQueued(row.output, kClientID), row.found) << row.name;
  }
}

// Whether the turn that took it is the newest tells whether that turn may still run: the node's own
// app server reads a running turn from the rollout as "interrupted", so the status tells nothing.
TEST(CodexQueuedInputTest, AnyListedTurnThatCarriesTheInputTookIt) {
  struct Row {
    const char* name;
    std::string output;
    std::optional<bool> taken;
    bool newest;
  };
  const std::string other = "84d1945d-5cd7-44ef-a187-d6424dcc5f00";
  const Row rows[] = {
      {"the newest turn", turnsAnswer(turnWith(kClientID, "inProgress")), true, true},
      {"an older turn", turnsAnswer(turnWith(other) + "," + turnWith(kClientID)), true, false},
      {"the newest of two", turnsAnswer(turnWith(kClientID) + "," + turnWith(other)), true, true},
      {"an interrupted turn took it too", turnsAnswer(turnWith(kClientID, "interrupted")), true, true},
      {"only other inputs", turnsAnswer(turnWith(other)), false, false},
      {"no turns", turnsAnswer(""), false, false},
      {"the id on an item that is no user message",
       turnsAnswer("{\"items\":[{\"type\":\"agentMessage\",\"clientId\":\"" + std::string(kClientID) + "\"}]}"),
       false, false},
      {"an error", "{\"id\":2,\"error\":{\"code\":-32600,\"message\":\"bad\"}}", std::nullopt, false},
      {"no data list", "{\"id\":2,\"result\":{\"data\":{}}}", std::nullopt, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(CodexQueuedInput::parseTaken(row.output, kClientID), row.taken) << row.name;
    EXPECT_EQ(CodexQueuedInput::parseNewestTaken(row.output, kClientID), row.newest) << row.name;
  }

  EXPECT_EQ(CodexQueuedInput::parseDeleted("{\"id\":2,\"result\":{\"deleted\":true}}"), true);
  EXPECT_EQ(CodexQueuedInput::parseDeleted("{\"id\":2,\"result\":{\"deleted\":false}}"), false);
  EXPECT_EQ(CodexQueuedInput::parseDeleted("{\"id\":2,\"result\":{}}"), std::nullopt);
  EXPECT_EQ(CodexQueuedInput::parseDeleted("{\"id\":2,\"error\":{}}"), std::nullopt);
}

class CodexQueuedInputExchangeTest : public ::testing::Test {
 protected:
  std::optional<Look> look() {
    return CodexQueuedInput::look(runner_, "/opt/codex/bin/codex", kQueueCodexIdentity, kQueuedThread, kClientID);
  }
  ProcessRequest expected(std::optional<std::string> input) const {
    return {.argv = {"/opt/codex/bin/codex", "app-server", "--stdio"},
            .timeout = 15,
            .standardInput = std::move(input).value(),
            .closeStandardInputAfterOutputContains = "\"id\":2",
            .expectedCodeIdentity = kQueueCodexIdentity};
  }

  RecordingProcessRunner runner_;
};

TEST_F(CodexQueuedInputExchangeTest, AnInputStillQueuedIsFoundWithoutListingTheTurns) {
  runner_.script(exited(0, queueAnswer(queueItem(kItemID, kClientID))));
  EXPECT_EQ(look(), (Look{.taken = false, .queuedSubmissionID = std::string(kItemID)}));
  ASSERT_EQ(runner_.requests.size(), 1u);
  EXPECT_EQ(runner_.requests[0], expected(CodexQueuedInput::queueListInput(kQueuedThread)));
  EXPECT_NE(runner_.requests[0].standardInput->find(
                "{\"id\":2,\"method\":\"thread/queue/list\",\"params\":{\"limit\":100,\"threadId\":\"" +
                std::string(kQueuedThread) + "\"}}\n"),
            std::string::npos);
}

TEST_F(CodexQueuedInputExchangeTest, AnInputThatLeftTheQueueIsLookedForInTheTurns) {
  runner_.script(exited(0, queueAnswer("")));
  runner_.script(exited(0, turnsAnswer(turnWith(kClientID))));
  EXPECT_EQ(look(), (Look{.taken = true, .newest = true}));
  ASSERT_EQ(runner_.requests.size(), 2u);
  EXPECT_EQ(runner_.requests[1], expected(CodexQueuedInput::turnsInput(kQueuedThread)));
  EXPECT_NE(runner_.requests[1].standardInput->find(
                "{\"id\":2,\"method\":\"thread/turns/list\",\"params\":{\"itemsView\":\"summary\",\"limit\":50,"
                "\"sortDirection\":\"desc\",\"threadId\":\"" +
                std::string(kQueuedThread) + "\"}}\n"),
            std::string::npos);

  runner_.script(exited(0, queueAnswer("")));
  runner_.script(exited(0, turnsAnswer("")));
  EXPECT_EQ(look(), (Look{}));
}

TEST_F(CodexQueuedInputExchangeTest, AnyFailedExchangeTellsNothing) {
  runner_.script(failure(ProcessRunnerFailure::executableNotFound("codex")));
  EXPECT_EQ(look(), std::nullopt);
  runner_.script(exited(1, queueAnswer("")));
  EXPECT_EQ(look(), std::nullopt);
  runner_.script(exited(0, queueAnswer("")));
  runner_.script(exited(0, turnsAnswer(turnWith(kClientID)), /*validUTF8=*/false));
  EXPECT_EQ(look(), std::nullopt);
  EXPECT_EQ(runner_.requests.size(), 4u);
}

TEST_F(CodexQueuedInputExchangeTest, AWithdrawalDeletesTheQueueItem) {
  runner_.script(exited(0, "{\"id\":2,\"result\":{\"deleted\":true}}"));
  runner_.script(exited(0, "{\"id\":2,\"result\":{\"deleted\":false}}"));
  runner_.script(failure(ProcessRunnerFailure::executableNotFound("codex")));
  for (const std::optional<bool> deleted : {std::optional<bool>(true), std::optional<bool>(false),
                                            std::optional<bool>()}) {
    EXPECT_EQ(CodexQueuedInput::withdraw(runner_, "/opt/codex/bin/codex", kQueueCodexIdentity, kQueuedThread, kItemID),
              deleted);
  }
  EXPECT_EQ(runner_.requests[0], expected(CodexQueuedInput::deleteInput(kQueuedThread, kItemID)));
  EXPECT_NE(runner_.requests[0].standardInput->find(
                "{\"id\":2,\"method\":\"thread/queue/delete\",\"params\":{\"queuedSubmissionId\":\"" +
                std::string(kItemID) + "\",\"threadId\":\"" + kQueuedThread + "\"}}\n"),
            std::string::npos);
}

}  // namespace
}  // namespace RadedazAvu
