#include <gtest/gtest.h>

#include "RadedazAvu/CodexRecoveredThreads.hpp"

namespace {

using RadedazAvu::CodexRecoveredThreads;
using RadedazAvu::CodexThreadSight;
using Record = CodexRecoveredThreads::Record;

TEST(CodexRecoveredThreads, OnlyAWriteAfterTheRecoveryEndedProvesAScreen) {
  struct Row {
    const char* name;
    Record previous;
    bool idle;
    std::optional<std::int64_t> updatedAt;
    Record expected;
  };
  const std::vector<Row> rows{
      {"first seen idle: the recovery is over, its last write is the mark", {}, true, 100, {100, false}},
      {"first seen running: it may be the recovery, no mark", {}, false, 100, {}},
      {"first seen idle with no date: no mark", {}, true, std::nullopt, {}},
      {"idle, nothing written since the mark", {100, false}, true, 100, {100, false}},
      {"her turn ended since the mark", {100, false}, true, 130, {100, true}},
      {"her turn runs", {100, false}, false, 130, {100, true}},
      {"a look with no date", {100, false}, false, std::nullopt, {100, false}},
      {"proved stays proved", {100, true}, true, 100, {100, true}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(CodexRecoveredThreads::next(row.previous, row.idle, row.updatedAt), row.expected) << row.name;
  }
}

// The daemon restarted while her turn ran and took the thread up: it names no terminal from then on.
// Messages are the worker's (screen unknown) until she writes in that thread; then they go into it.
TEST(CodexRecoveredThreads, HerTurnAfterTheRecoveryPutsTheThreadOnAScreen) {
  const std::string thread = "019a0000-0000-7000-8000-000000000001";
  const auto takenUp = [](bool idle, std::int64_t updatedAt) {
    return CodexThreadSight{.idle = idle, .active = !idle, .screenUnknown = true, .takenUp = true, .updatedAt = updatedAt};
  };
  CodexRecoveredThreads recovered;
  EXPECT_FALSE(recovered.apply(thread, takenUp(false, 90)).shown) << "the recovery turn runs";
  EXPECT_TRUE(recovered.apply(thread, takenUp(true, 100)).screenUnknown) << "M3: the worker's";
  EXPECT_TRUE(recovered.apply(thread, takenUp(true, 100)).screenUnknown) << "nothing written since";
  const auto running = recovered.apply(thread, takenUp(false, 130));
  EXPECT_TRUE(running.shown && !running.screenUnknown && !running.takesInput()) << "her turn runs: held";
  EXPECT_TRUE(recovered.apply(thread, takenUp(true, 131)).takesInput()) << "M4 goes into her thread";

  // A node started again knows nothing of it: the next turn of hers proves it again.
  CodexRecoveredThreads restarted;
  EXPECT_TRUE(restarted.apply(thread, takenUp(true, 131)).screenUnknown);
  EXPECT_TRUE(restarted.apply(thread, takenUp(true, 160)).takesInput());

  // Named by a terminal again, then taken up by another restart: proved anew.
  EXPECT_TRUE(restarted.apply(thread, CodexThreadSight{.shown = true, .idle = true}).takesInput());
  EXPECT_TRUE(restarted.apply(thread, takenUp(true, 200)).screenUnknown);
  // A look that could not ask the daemon keeps what was proved.
  EXPECT_TRUE(restarted.apply(thread, takenUp(true, 210)).takesInput());
  EXPECT_TRUE(restarted.apply(thread, CodexThreadSight{.unanswered = true}).unanswered);
  EXPECT_TRUE(restarted.apply(thread, takenUp(true, 210)).takesInput());

  // A proved thread whose settings refuse the reply tool's call takes nothing: it is the worker's.
  int asked = 0;
  const auto never = [&]() -> std::optional<RadedazAvu::CodexThreadApprovals> {
    ++asked;
    return RadedazAvu::CodexThreadApprovals{.approvalPolicy = "never"};
  };
  const auto refused = restarted.apply(thread, takenUp(true, 210), never);
  EXPECT_TRUE(refused.shown && refused.replyRefused && !refused.takesInput());
  CodexRecoveredThreads unproved;
  EXPECT_FALSE(unproved.apply(thread, takenUp(true, 210), never).replyRefused);
  EXPECT_EQ(asked, 1) << "asking attaches to the thread: only a proved one is asked";
}

}  // namespace
