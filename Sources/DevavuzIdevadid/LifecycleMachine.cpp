/*
 * Interprets lifecycle tables and defines two fixed ones. A machine keeps no current state: the
 * caller passes the state in, receives the resulting state in the outcome, and has to carry it to
 * the next event itself. A step finds its row, checks the row's guard, and only then reports the
 * row's decision. Small lookup tables translate decisions and reasons to text and back.
 */
#include "DevavuzIdevadid/LifecycleMachine.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace DevavuzIdevadid {

namespace {

using Decision = LifecycleMachine::Decision;
using RejectReason = LifecycleMachine::RejectReason;

// Read in both directions by text() and decisionFromText(). A new enumerator needs an entry here
// and a larger array size, or text() falls back to REJECT for it.
constexpr std::array<std::pair<Decision, std::string_view>, 4> decisionTexts{{
    {Decision::apply, "APPLY"},
    {Decision::hold, "HOLD"},
    {Decision::noop, "NOOP"},
    {Decision::reject, "REJECT"},
}};

constexpr std::array<std::pair<RejectReason, std::string_view>, 3> reasonTexts{{
    {RejectReason::none, "NONE"},
    {RejectReason::guardFailed, "GUARD_FAILED"},
    {RejectReason::unknownTransition, "UNKNOWN_TRANSITION"},
}};

}  // namespace

LifecycleMachine::Outcome LifecycleMachine::transition(
    std::string_view from, std::string_view event, const std::set<std::string, std::less<>>& satisfiedGuards) const {
  // Only the first row for a state and event is looked at, so a second row for the same pair with
  // another guard would never be reached. Within each fixed table the pairs are unique.
  const auto row = std::find_if(transitions.begin(), transitions.end(),
                                [&](const Transition& t) { return t.from == from && t.event == event; });
  if (row == transitions.end()) {
    // The given state is handed back even when the table does not list it; hasState() can tell an
    // unknown state from an unlisted event.
    return {Decision::reject, RejectReason::unknownTransition, std::string(from), std::nullopt};
  }
  if (row->guardName != alwaysGuard && !satisfiedGuards.contains(row->guardName)) {
    // The outcome carries no row ID here, although a row was found.
    return {Decision::reject, RejectReason::guardFailed, std::string(from), std::nullopt};
  }
  // Only apply moves to the row's target; a hold or noop row's target is not used.
  // INVOKE-PRE-FAIL-RETRY with its guard asserted gives hold, the unchanged state PRE_INVOKE and
  // that row's ID.
  if (row->result == Decision::apply) return {Decision::apply, RejectReason::none, row->to, row->id};
  return {row->result, RejectReason::none, std::string(from), row->id};
}

bool LifecycleMachine::hasState(std::string_view state) const {
  return std::find(states.begin(), states.end(), state) != states.end();
}

const LifecycleMachine& LifecycleMachine::modelInvocation() {
  // AMBIGUOUS, COMPLETED and DECLINED have no outgoing rows, so any event there is rejected as an
  // unknown transition. From PRE_INVOKE, START with WORKER_AVAILABLE asserted gives INVOKING, and
  // RESULT then gives COMPLETED with no guard asserted.
  static const LifecycleMachine table{
      "model-invocation",
      "PRE_INVOKE",
      {"PRE_INVOKE", "INVOKING", "AMBIGUOUS", "COMPLETED", "DECLINED"},
      {"START", "PRE_START_FAILURE", "POSSIBLE_START_FAILURE", "RESULT", "HUMAN_DECLINE", "WITHDRAWN", "INTERRUPTED"},
      {
          {"INVOKE-START", "PRE_INVOKE", "START", "WORKER_AVAILABLE", "INVOKING", Decision::apply},
          {"INVOKE-PRE-FAIL-RETRY", "PRE_INVOKE", "PRE_START_FAILURE", "UNAMBIGUOUS_PRE_INVOKE", "PRE_INVOKE",
           Decision::hold},
          {"INVOKE-POSSIBLE-FAIL", "INVOKING", "POSSIBLE_START_FAILURE", "MODEL_MAY_HAVE_STARTED", "AMBIGUOUS",
           Decision::apply},
          {"INVOKE-RESULT", "INVOKING", "RESULT", "ALWAYS", "COMPLETED", Decision::apply},
          {"INVOKE-DECLINE", "PRE_INVOKE", "HUMAN_DECLINE", "ALWAYS", "DECLINED", Decision::apply},
          // A message handed to an assistant's own queue that no model took, and that the assistant no
          // longer holds (taken back, or never kept): it may start again, under any compatible engine.
          {"INVOKE-WITHDRAWN", "INVOKING", "WITHDRAWN", "NOT_TAKEN", "PRE_INVOKE", Decision::apply},
          // A turn that its starter had to stop (the application closing) before it ended: parked as a
          // possible start is, and told apart from one whose outcome is unknown for another reason.
          {"INVOKE-INTERRUPTED", "INVOKING", "INTERRUPTED", "MODEL_MAY_HAVE_STARTED", "AMBIGUOUS", Decision::apply},
      }};
  return table;
}

const LifecycleMachine& LifecycleMachine::aiLiveness() {
  // Restored configuration leads to UNAVAILABLE, not READY; WORKER_PROBE_OK with WORKER_AVAILABLE
  // asserted must follow. PAUSED is left only through RESUME, so a WORKER_EXIT there is rejected
  // and the state stays PAUSED.
  static const LifecycleMachine table{
      "ai-liveness",
      "UNAVAILABLE",
      {"READY", "PAUSED", "UNAVAILABLE", "NEEDS_RECONNECT"},
      {"WORKER_PROBE_OK", "PAUSE", "RESUME", "WORKER_EXIT", "CONFIG_MISSING", "CONFIG_RESTORED", "DEVICE_HEARTBEAT"},
      {
          {"AI-PROBE-READY", "UNAVAILABLE", "WORKER_PROBE_OK", "WORKER_AVAILABLE", "READY", Decision::apply},
          {"AI-PAUSE", "READY", "PAUSE", "OWNED_AI", "PAUSED", Decision::apply},
          {"AI-RESUME", "PAUSED", "RESUME", "WORKER_AVAILABLE", "READY", Decision::apply},
          {"AI-WORKER-EXIT", "READY", "WORKER_EXIT", "ALWAYS", "UNAVAILABLE", Decision::apply},
          {"AI-CONFIG-MISSING", "READY", "CONFIG_MISSING", "ALWAYS", "NEEDS_RECONNECT", Decision::apply},
          {"AI-CONFIG-RESTORED", "NEEDS_RECONNECT", "CONFIG_RESTORED", "ALWAYS", "UNAVAILABLE", Decision::apply},
          {"AI-DEVICE-HEARTBEAT-NOOP", "UNAVAILABLE", "DEVICE_HEARTBEAT", "ALWAYS", "UNAVAILABLE", Decision::noop},
      }};
  return table;
}

std::string_view text(Decision decision) {
  for (const auto& [value, name] : decisionTexts) {
    if (value == decision) return name;
  }
  return "REJECT";
}

std::optional<Decision> decisionFromText(std::string_view name) {
  for (const auto& [value, candidate] : decisionTexts) {
    if (candidate == name) return value;
  }
  return std::nullopt;
}

std::string_view text(RejectReason reason) {
  for (const auto& [value, name] : reasonTexts) {
    if (value == reason) return name;
  }
  // Reached only for a value that has no entry in reasonTexts.
  return "NONE";
}

std::optional<RejectReason> rejectReasonFromText(std::string_view name) {
  for (const auto& [value, candidate] : reasonTexts) {
    if (candidate == name) return value;
  }
  return std::nullopt;
}

}  // namespace DevavuzIdevadid
