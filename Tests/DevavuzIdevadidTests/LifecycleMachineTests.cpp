#include "DevavuzIdevadid/LifecycleMachine.hpp"

#include <gtest/gtest.h>

namespace DevavuzIdevadid {
namespace {

using Decision = LifecycleMachine::Decision;
using Reason = LifecycleMachine::RejectReason;
using Guards = std::set<std::string, std::less<>>;

struct Row {
  const char* from;
  const char* event;
  Guards guards;
  Decision decision;
  Reason reason;
  const char* state;
  std::optional<std::string> transitionID;
};

void expectRows(const LifecycleMachine& machine, const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    const auto outcome = machine.transition(row.from, row.event, row.guards);
    const LifecycleMachine::Outcome expected{row.decision, row.reason, row.state, row.transitionID};
    EXPECT_EQ(outcome, expected) << machine.machine << ": " << row.from << " + " << row.event << " gave "
                                 << text(outcome.decision) << "/" << text(outcome.reason) << "/" << outcome.state;
  }
}

TEST(LifecycleMachineTest, ModelInvocationTable) {
  const auto& m = LifecycleMachine::modelInvocation();
  EXPECT_EQ(m.machine, "model-invocation");
  EXPECT_EQ(m.initial, "PRE_INVOKE");
  EXPECT_EQ(m.states, (std::vector<std::string>{"PRE_INVOKE", "INVOKING", "AMBIGUOUS", "COMPLETED", "DECLINED"}));
  EXPECT_EQ(m.events, (std::vector<std::string>{"START", "PRE_START_FAILURE", "POSSIBLE_START_FAILURE", "RESULT",
                                                "HUMAN_DECLINE", "WITHDRAWN", "INTERRUPTED"}));
  expectRows(m, {
      // Every row with its guard.
      {"PRE_INVOKE", "START", {"WORKER_AVAILABLE"}, Decision::apply, Reason::none, "INVOKING", "INVOKE-START"},
      {"PRE_INVOKE", "PRE_START_FAILURE", {"UNAMBIGUOUS_PRE_INVOKE"}, Decision::hold, Reason::none, "PRE_INVOKE",
       "INVOKE-PRE-FAIL-RETRY"},
      {"INVOKING", "POSSIBLE_START_FAILURE", {"MODEL_MAY_HAVE_STARTED"}, Decision::apply, Reason::none, "AMBIGUOUS",
       "INVOKE-POSSIBLE-FAIL"},
      {"INVOKING", "RESULT", {}, Decision::apply, Reason::none, "COMPLETED", "INVOKE-RESULT"},
      {"PRE_INVOKE", "HUMAN_DECLINE", {}, Decision::apply, Reason::none, "DECLINED", "INVOKE-DECLINE"},
      {"INVOKING", "WITHDRAWN", {"NOT_TAKEN"}, Decision::apply, Reason::none, "PRE_INVOKE", "INVOKE-WITHDRAWN"},
      {"INVOKING", "WITHDRAWN", {}, Decision::reject, Reason::guardFailed, "INVOKING", std::nullopt},
      {"PRE_INVOKE", "WITHDRAWN", {"NOT_TAKEN"}, Decision::reject, Reason::unknownTransition, "PRE_INVOKE",
       std::nullopt},
      {"COMPLETED", "WITHDRAWN", {"NOT_TAKEN"}, Decision::reject, Reason::unknownTransition, "COMPLETED",
       std::nullopt},
      {"INVOKING", "INTERRUPTED", {"MODEL_MAY_HAVE_STARTED"}, Decision::apply, Reason::none, "AMBIGUOUS",
       "INVOKE-INTERRUPTED"},
      {"INVOKING", "INTERRUPTED", {}, Decision::reject, Reason::guardFailed, "INVOKING", std::nullopt},
      {"PRE_INVOKE", "INTERRUPTED", {"MODEL_MAY_HAVE_STARTED"}, Decision::reject, Reason::unknownTransition,
       "PRE_INVOKE", std::nullopt},
      {"AMBIGUOUS", "INTERRUPTED", {"MODEL_MAY_HAVE_STARTED"}, Decision::reject, Reason::unknownTransition,
       "AMBIGUOUS", std::nullopt},
      // Missing guards.
      {"PRE_INVOKE", "START", {}, Decision::reject, Reason::guardFailed, "PRE_INVOKE", std::nullopt},
      {"PRE_INVOKE", "PRE_START_FAILURE", {}, Decision::reject, Reason::guardFailed, "PRE_INVOKE", std::nullopt},
      {"INVOKING", "POSSIBLE_START_FAILURE", {"WORKER_AVAILABLE"}, Decision::reject, Reason::guardFailed, "INVOKING",
       std::nullopt},
      // Extra guards change nothing.
      {"PRE_INVOKE", "START", {"WORKER_AVAILABLE", "OWNED_AI", "X"}, Decision::apply, Reason::none, "INVOKING",
       "INVOKE-START"},
      // START only once; RESULT only from INVOKING; decline only before the start.
      {"INVOKING", "START", {"WORKER_AVAILABLE"}, Decision::reject, Reason::unknownTransition, "INVOKING",
       std::nullopt},
      {"PRE_INVOKE", "RESULT", {}, Decision::reject, Reason::unknownTransition, "PRE_INVOKE", std::nullopt},
      {"INVOKING", "HUMAN_DECLINE", {}, Decision::reject, Reason::unknownTransition, "INVOKING", std::nullopt},
      // Final states refuse everything.
      {"COMPLETED", "RESULT", {}, Decision::reject, Reason::unknownTransition, "COMPLETED", std::nullopt},
      {"AMBIGUOUS", "START", {"WORKER_AVAILABLE"}, Decision::reject, Reason::unknownTransition, "AMBIGUOUS",
       std::nullopt},
      {"DECLINED", "START", {"WORKER_AVAILABLE"}, Decision::reject, Reason::unknownTransition, "DECLINED",
       std::nullopt},
      {"AMBIGUOUS", "POSSIBLE_START_FAILURE", {"MODEL_MAY_HAVE_STARTED"}, Decision::reject,
       Reason::unknownTransition, "AMBIGUOUS", std::nullopt},
      // Unknown names echo the given state; case matters.
      {"NOWHERE", "START", {"WORKER_AVAILABLE"}, Decision::reject, Reason::unknownTransition, "NOWHERE",
       std::nullopt},
      {"PRE_INVOKE", "BOGUS", {}, Decision::reject, Reason::unknownTransition, "PRE_INVOKE", std::nullopt},
      {"pre_invoke", "START", {"WORKER_AVAILABLE"}, Decision::reject, Reason::unknownTransition, "pre_invoke",
       std::nullopt},
  });
}

TEST(LifecycleMachineTest, AILivenessTable) {
  const auto& m = LifecycleMachine::aiLiveness();
  EXPECT_EQ(m.machine, "ai-liveness");
  EXPECT_EQ(m.initial, "UNAVAILABLE");
  EXPECT_EQ(m.states, (std::vector<std::string>{"READY", "PAUSED", "UNAVAILABLE", "NEEDS_RECONNECT"}));
  EXPECT_EQ(m.events.size(), 7u);
  expectRows(m, {
      {"UNAVAILABLE", "WORKER_PROBE_OK", {"WORKER_AVAILABLE"}, Decision::apply, Reason::none, "READY",
       "AI-PROBE-READY"},
      {"READY", "PAUSE", {"OWNED_AI"}, Decision::apply, Reason::none, "PAUSED", "AI-PAUSE"},
      {"PAUSED", "RESUME", {"WORKER_AVAILABLE"}, Decision::apply, Reason::none, "READY", "AI-RESUME"},
      {"READY", "WORKER_EXIT", {}, Decision::apply, Reason::none, "UNAVAILABLE", "AI-WORKER-EXIT"},
      {"READY", "CONFIG_MISSING", {}, Decision::apply, Reason::none, "NEEDS_RECONNECT", "AI-CONFIG-MISSING"},
      {"NEEDS_RECONNECT", "CONFIG_RESTORED", {}, Decision::apply, Reason::none, "UNAVAILABLE",
       "AI-CONFIG-RESTORED"},
      {"UNAVAILABLE", "DEVICE_HEARTBEAT", {}, Decision::noop, Reason::none, "UNAVAILABLE",
       "AI-DEVICE-HEARTBEAT-NOOP"},
      {"UNAVAILABLE", "WORKER_PROBE_OK", {}, Decision::reject, Reason::guardFailed, "UNAVAILABLE", std::nullopt},
      {"READY", "PAUSE", {}, Decision::reject, Reason::guardFailed, "READY", std::nullopt},
      {"PAUSED", "RESUME", {}, Decision::reject, Reason::guardFailed, "PAUSED", std::nullopt},
      {"READY", "WORKER_PROBE_OK", {"WORKER_AVAILABLE"}, Decision::reject, Reason::unknownTransition, "READY",
       std::nullopt},
      {"READY", "DEVICE_HEARTBEAT", {}, Decision::reject, Reason::unknownTransition, "READY", std::nullopt},
  });
}

TEST(LifecycleMachineTest, HoldNoopAndRejectRowsKeepTheGivenStateAndTheFirstRowWins) {
  const LifecycleMachine machine{"test-machine",
                                 "A",
                                 {"A", "B"},
                                 {"GO", "WAIT", "IDLE", "STOP"},
                                 {
                                     {"R-GO", "A", "GO", "ALWAYS", "B", Decision::apply},
                                     {"R-GO-SHADOW", "A", "GO", "NEVER_SATISFIED", "A", Decision::reject},
                                     {"R-WAIT", "A", "WAIT", "ALWAYS", "B", Decision::hold},
                                     {"R-IDLE", "A", "IDLE", "ALWAYS", "B", Decision::noop},
                                     {"R-STOP", "A", "STOP", "ALWAYS", "B", Decision::reject},
                                     {"R-FIRST", "B", "GO", "G1", "A", Decision::apply},
                                     {"R-SECOND", "B", "GO", "ALWAYS", "A", Decision::apply},
                                 }};
  expectRows(machine, {
      {"A", "GO", {}, Decision::apply, Reason::none, "B", "R-GO"},
      {"A", "WAIT", {}, Decision::hold, Reason::none, "A", "R-WAIT"},
      {"A", "IDLE", {}, Decision::noop, Reason::none, "A", "R-IDLE"},
      {"A", "STOP", {}, Decision::reject, Reason::none, "A", "R-STOP"},
      // Only the first row for (B, GO) counts: its guard fails, the later ALWAYS row is never consulted.
      {"B", "GO", {}, Decision::reject, Reason::guardFailed, "B", std::nullopt},
      {"B", "GO", {"G1"}, Decision::apply, Reason::none, "A", "R-FIRST"},
  });
}

TEST(LifecycleMachineTest, DecisionAndReasonTextsConvertBothWays) {
  const std::pair<Decision, const char*> decisions[] = {
      {Decision::apply, "APPLY"}, {Decision::hold, "HOLD"}, {Decision::noop, "NOOP"}, {Decision::reject, "REJECT"}};
  for (const auto& [value, name] : decisions) {
    EXPECT_EQ(text(value), name);
    EXPECT_EQ(decisionFromText(name), value);
  }
  const std::pair<Reason, const char*> reasons[] = {{Reason::none, "NONE"},
                                                     {Reason::guardFailed, "GUARD_FAILED"},
                                                     {Reason::unknownTransition, "UNKNOWN_TRANSITION"}};
  for (const auto& [value, name] : reasons) {
    EXPECT_EQ(text(value), name);
    EXPECT_EQ(rejectReasonFromText(name), value);
  }
  for (const char* bad : {"apply", "Apply", "", "APPLIED"}) EXPECT_FALSE(decisionFromText(bad).has_value()) << bad;
  for (const char* bad : {"none", "GUARD FAILED", ""}) EXPECT_FALSE(rejectReasonFromText(bad).has_value()) << bad;
}

}  // namespace
}  // namespace DevavuzIdevadid
