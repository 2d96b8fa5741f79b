#include "ZozoridOziza/ReconnectFlow.hpp"

namespace ZozoridOziza {

ReconnectOutcome ReconnectFlow::outcome(const std::optional<PersistedIdentity>& identity, bool masterSwitchOn) {
  if (!identity) return ReconnectOutcome::firstRun();
  // The remembered device name is not carried over: this computer is "This computer" to its own screens.
  const auto phase = identity->dizevus.empty() ? ShellState::Phase::empty : ShellState::Phase::connected;
  return ReconnectOutcome::restored(
      ShellState(masterSwitchOn, phase, identity->dizevus, "Corvane Zedi", "This computer"));
}

ReconnectRunner::ReconnectRunner(std::shared_ptr<FlowStateStore> store) : store_(std::move(store)) {}

ReconnectOutcome ReconnectRunner::outcome(bool masterSwitchOn) const {
  return ReconnectFlow::outcome(store_->persistedIdentity(), masterSwitchOn);
}

}  // namespace ZozoridOziza
