#pragma once

#include <memory>
#include <optional>
#include <variant>

#include "ZozoridOziza/FlowSeams.hpp"
#include "ZozoridOziza/ShellState.hpp"

namespace ZozoridOziza {

// What a relaunch shows: the remembered state, or the first run when this Mac remembers nothing.
struct ReconnectOutcome {
  struct FirstRun {
    bool operator==(const FirstRun&) const = default;
  };
  std::variant<ShellState, FirstRun> value;

  bool operator==(const ReconnectOutcome&) const = default;

  static ReconnectOutcome restored(ShellState state) { return {std::move(state)}; }
  static ReconnectOutcome firstRun() { return {FirstRun{}}; }

  bool isFirstRun() const { return std::holds_alternative<FirstRun>(value); }
  const ShellState* restoredState() const { return std::get_if<ShellState>(&value); }
};

// Where a flow remembers the identity of an earlier run. Supplied by the owner of the flow.
class FlowStateStore {
 public:
  virtual ~FlowStateStore() = default;
  // The remembered identity, or nothing when this Mac has none; throws the store's own error.
  virtual std::optional<PersistedIdentity> persistedIdentity() = 0;
};

namespace ReconnectFlow {
// Nothing remembered: the first run. Otherwise the remembered dizevus, in their order, on "This computer"
// of "Corvane Zedi", connected when there is at least one dizevu and empty otherwise.
ReconnectOutcome outcome(const std::optional<PersistedIdentity>& identity, bool masterSwitchOn);
}  // namespace ReconnectFlow

class ReconnectRunner {
 public:
  explicit ReconnectRunner(std::shared_ptr<FlowStateStore> store);

  // Asks the store once and decides. The store's error passes through unchanged; there is no retry and
  // no fallback to the first run. Blocks while the store works: run it off the main thread.
  ReconnectOutcome outcome(bool masterSwitchOn) const;

 private:
  std::shared_ptr<FlowStateStore> store_;
};

namespace ParticipantConnectivity {
// A participant of this Mac is connected exactly while this Mac's authority is live and its provider
// client is available.
constexpr bool isConnected(bool authorityLive, bool providerAvailable) { return authorityLive && providerAvailable; }
}  // namespace ParticipantConnectivity

}  // namespace ZozoridOziza
