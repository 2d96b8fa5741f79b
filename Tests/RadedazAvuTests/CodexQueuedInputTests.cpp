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

// Every combination that matters: no message completes before a turn took it, and the worker gets it
// only where no turn can take it any more.
TEST(CodexQueuedInputDecisionTest, WhatCodexTellsDecidesTheStep) {
  const Look taken{.taken = true};
  const Look waiting{.queuedSubmissionID = std::string(kItemID)};
  const Look nowhere{};
  struct Row {
    const char* name;
    std::optional<Look> look;
    bool shown;
    bool loaded;
    Step step;
  };
  const Row rows[] = {
      {"taken, its terminal open", taken, true, true, Step::taken},
      {"taken, then its terminal closed and its daemon killed", taken, false, false, Step::taken},
      {"waiting behind the person's own turn", waiting, true, true, Step::waits},
      {"waiting, its terminal closed while the daemon holds the thread", waiting, false, true, Step::withdraw},
      {"waiting, its daemon killed", waiting, false, false, Step::withdraw},
      {"in no queue and no turn while a Codex holds the thread (being taken now)", nowhere, false, true, Step::waits},
      {"in no queue and no turn, the thread shown", nowhere, true, true, Step::waits},
      {"in no queue and no turn, nothing holds the thread", nowhere, false, false, Step::toWorker},
      {"the app server cannot be asked, its terminal open", std::nullopt, true, true, Step::waits},
      {"the app server cannot be asked, nothing holds the thread", std::nullopt, false, false, Step::waits},
  };
  for (const Row& row : rows) {
    int shownAsked = 0;
    int loadedAsked = 0;
    const auto shown = [&] { return ++shownAsked, row.shown; };
    const auto loaded = [&] { return ++loadedAsked, row.loaded; };
    EXPECT_EQ(CodexQueuedInputDecision::decide(row.look, shown, loaded), row.step) << row.name;
    // Each is asked at most once, and neither where the look alone decides.
    const bool lookDecides = !row.look || row.look->taken;
    EXPECT_EQ(shownAsked, lookDecides ? 0 : 1) << row.name;
    EXPECT_LE(loadedAsked, lookDecides || row.look->queuedSubmissionID ? 0 : 1) << row.name;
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

TEST(CodexQueuedInputTest, AnyListedTurnThatCarriesTheInputTookIt) {
  struct Row {
    const char* name;
    std::string output;
    std::optional<bool> taken;
  };
  const Row rows[] = {
      {"the newest turn", turnsAnswer(turnWith(kClientID, "inProgress")), true},
      {"an older turn", turnsAnswer(turnWith("84d1945d-5cd7-44ef-a187-d6424dcc5f00") + "," + turnWith(kClientID)),
       true},
      {"an interrupted turn took it too", turnsAnswer(turnWith(kClientID, "interrupted")), true},
      {"only other inputs", turnsAnswer(turnWith("84d1945d-5cd7-44ef-a187-d6424dcc5f00")), false},
      {"no turns", turnsAnswer(""), false},
      {"the id on an item that is no user message",
       turnsAnswer("{\"items\":[{\"type\":\"agentMessage\",\"clientId\":\"" + std::string(kClientID) + "\"}]}"),
       false},
      {"an error", "{\"id\":2,\"error\":{\"code\":-32600,\"message\":\"bad\"}}", std::nullopt},
      {"no data list", "{\"id\":2,\"result\":{\"data\":{}}}", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(CodexQueuedInput::parseTaken(row.output, kClientID), row.taken) << row.name;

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
  EXPECT_EQ(look(), (Look{.taken = true}));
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
