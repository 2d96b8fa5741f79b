#pragma once

// The long-running work of the application shell's controller, shared by its source files. Each is
// driven on the main thread: a flag says it was cancelled, timers and background results look at it
// when they come back.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "RadedazAvu/ApplicationShellController.hpp"

namespace RadedazAvu {

// One supervised profile node: runs the node, and after each failure waits 1, 2, 4, 8, 16 and then
// 30 seconds before the next run, for the life of the task.
struct ApplicationShellController::NodeTask {
  ZozoridOziza::DizevuProfile profile;
  // Only the node of the application's own profile shows its failures in the popover.
  bool changesPopover = false;
  std::shared_ptr<ShellRuntime> runtime;
  std::vector<CorvaneRaveded::StoredMCPRegistration> registrations;

  double delay = 1.0;
  bool cancelled = false;
  bool waiting = false;
  bool ended = false;
  std::unique_ptr<ProviderNodeLaunching::Run> run;
  std::vector<std::function<void()>> onEnd;

  void end() {
    if (ended) return;
    ended = true;
    waiting = false;
    auto callbacks = std::move(onEnd);
    onEnd.clear();
    for (auto& callback : callbacks) callback();
  }
};

// The participant refresh loop.
struct ApplicationShellController::LoopTask {
  std::vector<CorvaneRaveded::StoredMCPRegistration> registrations;
  bool cancelled = false;
};

// The registration monitor: the runtime it watches, the last key set and the pass counter.
struct ApplicationShellController::MonitorTask {
  std::shared_ptr<ShellRuntime> runtime;
  std::set<std::string> lastKeys;
  // What the last read found (or activation read), for the quit's clean-up on the main thread.
  std::vector<CorvaneRaveded::StoredMCPRegistration> lastRegistrations;
  int counter = 0;
  bool cancelled = false;
};

// A sign-out under way: the nodes it waits for, then its clearing.
struct ApplicationShellController::SignOutTask {
  std::vector<std::shared_ptr<NodeTask>> nodes;
  // The account and device signed out, read from the credentials at the first step; none when they
  // could not be read.
  std::optional<ZozoridOziza::AccountRecordsOwner> owner;
  // Whose worker liveness evidence goes: the registrations the monitor read last.
  std::vector<CorvaneRaveded::StoredMCPRegistration> registrations;
  bool clearing = false;
  bool done = false;
};

// What a sign-out clears, by path alone, so that it runs on any thread: first what takes no lock
// (the credentials, then the account's records set aside), then the catalogs, whose lock another
// process may hold, and last the pending mark. Each step goes on after a failure and logs it.
struct SignOutClearing {
  std::optional<ZozoridOziza::AccountRecordsOwner> owner;
  std::filesystem::path stateRoot;
  std::filesystem::path registrationRoot;
  std::filesystem::path credentialsRoot;
  // Folders outside the state root that go aside with the account's records.
  std::vector<ZozoridOziza::AccountRecords::OutsideFolder> outside;
  // The profile "claude" when it is not the application's own.
  std::optional<std::filesystem::path> claudeStateRoot;
  std::optional<std::filesystem::path> claudeRegistrationRoot;
  std::function<void(const std::string&)> log;

  void step(std::string_view name, const std::function<void()>& clear) const;
  void clearCredentialsAndSetAside() const;
  void clearCatalogs() const;
  // Whether no other process holds a catalog's lock, looked at until `wait` has passed: false when
  // one still holds it then (its clearing would wait for it without a limit).
  bool catalogLocksFreeWithin(std::chrono::milliseconds wait) const;
};

// One participant refresh pass under way.
struct ApplicationShellController::RefreshPass {
  std::shared_ptr<ShellRuntime> runtime;
  std::vector<CorvaneRaveded::StoredMCPRegistration> registrations;
  // The loop the pass belongs to; a pass of a cancelled loop is abandoned without changing anything.
  std::shared_ptr<LoopTask> loop;
  bool active = false;
  std::map<std::string, std::vector<CorvaneRaveded::WireRoster::Member>> rosters;
  // The providers whose MCP entry starts another file than this executable (a moved or removed copy).
  std::set<CorvaneRaveded::AIProvider> foreignEntries;
  std::map<std::string, ZozoridOziza::ShellState::DizevuSummary::ParticipantSummary> localRows;
  std::size_t next = 0;
  std::function<void()> done;

  bool abandoned() const { return loop && loop->cancelled; }
};

template <class Value>
void ApplicationShellController::inBackground(std::function<Value()> work,
                                              std::function<void(std::optional<Value>, std::exception_ptr)> then) {
  std::weak_ptr<int> alive = alive_;
  // Background work runs on the tasks' own workers, which the tasks object joins before it goes, so
  // the plain pointer stays valid for as long as the work runs.
  ZozoridOziza::MainActorTasks* tasks = deps_.tasks.get();
  tasks->inBackground([work = std::move(work), then = std::move(then), alive, tasks]() mutable {
    std::optional<Value> value;
    std::exception_ptr error;
    try {
      value.emplace(work());
    } catch (...) {
      error = std::current_exception();
    }
    tasks->onMain([then = std::move(then), value = std::move(value), error, alive]() mutable {
      if (alive.expired()) return;
      then(std::move(value), error);
    });
  });
}

// The registrations grouped by dizevu, dizevus in the order their first registration comes.
inline std::vector<std::pair<std::string, std::vector<const CorvaneRaveded::StoredMCPRegistration*>>>
registrationsByDizevu(const std::vector<CorvaneRaveded::StoredMCPRegistration>& registrations) {
  std::vector<std::pair<std::string, std::vector<const CorvaneRaveded::StoredMCPRegistration*>>> groups;
  std::map<std::string, std::size_t> positions;
  for (const auto& registration : registrations) {
    const auto [at, added] = positions.emplace(registration.dizevuID, groups.size());
    if (added) groups.emplace_back(registration.dizevuID, std::vector<const CorvaneRaveded::StoredMCPRegistration*>{});
    groups[at->second].second.push_back(&registration);
  }
  return groups;
}

}  // namespace RadedazAvu
