#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace DevavuzIdevadid {

// A lifecycle written down as data: callers name an event, assert the guards they know to hold, and act
// on the returned decision; one function interprets every table.
struct LifecycleMachine {
  enum class Decision { apply, hold, noop, reject };
  enum class RejectReason { none, guardFailed, unknownTransition };

  struct Transition {
    std::string id;
    std::string from;
    std::string event;
    std::string guardName;
    std::string to;
    Decision result = Decision::apply;

    bool operator==(const Transition&) const = default;
  };

  struct Outcome {
    Decision decision = Decision::reject;
    RejectReason reason = RejectReason::none;
    std::string state;                        // the state after the step
    std::optional<std::string> transitionID;  // the row that decided, if any

    bool operator==(const Outcome&) const = default;
  };

  std::string machine;
  std::string initial;
  std::vector<std::string> states;
  std::vector<std::string> events;
  std::vector<Transition> transitions;

  // The guard that holds without being asserted.
  static constexpr std::string_view alwaysGuard = "ALWAYS";

  // Pure: the first row for (state, event) decides; an unlisted state or event simply finds no row.
  Outcome transition(std::string_view from, std::string_view event,
                     const std::set<std::string, std::less<>>& satisfiedGuards) const;

  bool hasState(std::string_view state) const;

  // The two fixed tables, built once.
  static const LifecycleMachine& modelInvocation();
  static const LifecycleMachine& aiLiveness();

  bool operator==(const LifecycleMachine&) const = default;
};

// "APPLY", "HOLD", "NOOP", "REJECT"; parsing is exact (case matters).
std::string_view text(LifecycleMachine::Decision decision);
std::optional<LifecycleMachine::Decision> decisionFromText(std::string_view text);

// "NONE", "GUARD_FAILED", "UNKNOWN_TRANSITION".
std::string_view text(LifecycleMachine::RejectReason reason);
std::optional<LifecycleMachine::RejectReason> rejectReasonFromText(std::string_view text);

}  // namespace DevavuzIdevadid
