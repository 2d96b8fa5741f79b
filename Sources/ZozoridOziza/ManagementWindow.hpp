#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ZozoridOziza/ObjectWillChange.hpp"
#include "ZozoridOziza/ShellState.hpp"

namespace ZozoridOziza {

// The pane the management window shows. A dizevu is addressed by its name, as the sidebar lists it.
struct ManagementDestination {
  enum class Kind { dizevu, settings, connectAI };

  Kind kind = Kind::settings;
  std::string dizevuName;  // dizevu only

  static ManagementDestination dizevu(std::string name) { return {Kind::dizevu, std::move(name)}; }
  static ManagementDestination settings() { return {Kind::settings, {}}; }
  static ManagementDestination connectAI() { return {Kind::connectAI, {}}; }

  // Same case and, for a dizevu, names equal as people read them (letter case counts).
  bool operator==(const ManagementDestination& other) const;
};

// Three increasing levels of autonomy.
enum class AutonomyLevel { ask = 0, suggest = 1, actWithinLimits = 2 };

std::string_view label(AutonomyLevel level);  // "Ask every time", "Suggest, then ask", "Act within limits"
int rawValue(AutonomyLevel level);
std::optional<AutonomyLevel> autonomyLevelFromRawValue(int raw);  // 0, 1 or 2
const std::vector<AutonomyLevel>& allAutonomyLevels();

// The per-Mac preferences of a dizevu. The default autonomy stays at or below the ceiling.
struct DizevuLocalPreferences {
  bool paused = false;
  bool notificationsMuted = false;
  AutonomyLevel autonomyCeiling = AutonomyLevel::ask;
  AutonomyLevel autonomyDefault = AutonomyLevel::ask;

  // Stores the default as the lower of the default and the ceiling.
  DizevuLocalPreferences(bool paused, bool notificationsMuted, AutonomyLevel autonomyCeiling,
                         AutonomyLevel autonomyDefault);

  // Sets the ceiling and lowers the default to it when it was above.
  void setCeiling(AutonomyLevel level);

  bool operator==(const DizevuLocalPreferences&) const = default;
};

// The model of the management window: the shown state, the current pane and the preferences, and
// the callbacks through which every action of the window leaves. An empty callback is absent: the
// window switches its control off or hides it. Main thread only; it does no input or output.
class ManagementWindowModel {
 public:
  using PreferencesChanged = std::function<void(const DizevuLocalPreferences&)>;
  using Action = std::function<void()>;
  using NamedAction = std::function<void(const std::string&)>;

  ManagementWindowModel(ShellState state, ManagementDestination destination, DizevuLocalPreferences preferences,
                        PreferencesChanged onPreferencesChanged, Action onInvite, NamedAction onConnectAI,
                        NamedAction onSelectAI, NamedAction onDeleteDizevu, NamedAction onLeaveDizevu);

  ManagementWindowModel(const ManagementWindowModel&) = delete;
  ManagementWindowModel& operator=(const ManagementWindowModel&) = delete;

  const ShellState& state() const { return state_; }
  void setState(ShellState state);
  const ManagementDestination& destination() const { return destination_; }
  void setDestination(ManagementDestination destination);
  const DizevuLocalPreferences& preferences() const { return preferences_; }

  // Each accepted change is one write of the preferences, then one call of onPreferencesChanged with
  // the stored value, also when nothing differs.
  void setPaused(bool paused);
  void setNotificationsMuted(bool muted);
  // Raising the ceiling never raises the default; lowering it pulls the default down with it.
  void setAutonomyCeiling(AutonomyLevel level);
  // A default above the ceiling is refused silently: nothing changes, nothing is called.
  void setAutonomyDefault(AutonomyLevel level);

  const Action& onInvite() const { return onInvite_; }
  const NamedAction& onConnectAI() const { return onConnectAI_; }
  const NamedAction& onSelectAI() const { return onSelectAI_; }
  const NamedAction& onDeleteDizevu() const { return onDeleteDizevu_; }
  const NamedAction& onLeaveDizevu() const { return onLeaveDizevu_; }

  // Published fields announce each change here before it is made.
  ObjectWillChange& objectWillChange() { return willChange_; }

 private:
  void writePreferences(DizevuLocalPreferences preferences);

  ShellState state_;
  ManagementDestination destination_;
  DizevuLocalPreferences preferences_;
  PreferencesChanged onPreferencesChanged_;
  Action onInvite_;
  NamedAction onConnectAI_;
  NamedAction onSelectAI_;
  NamedAction onDeleteDizevu_;
  NamedAction onLeaveDizevu_;
  ObjectWillChange willChange_;
};

// What the management window shows, computed afresh from its model.
namespace ManagementPresentation {

using Dizevu = ShellState::DizevuSummary;
using Person = Dizevu::PersonSummary;
using Participant = Dizevu::ParticipantSummary;

// The AI clients the connect pane offers, in order.
const std::vector<std::string>& clientLabels();

// The dizevu's people; without people, one "You" (owner, this device) holding the participant details
// or, without details, one entry per participant name; nobody when there is neither.
std::vector<Person> displayPeople(const Dizevu& dizevu, const std::string& deviceName);
// Every assistant of displayPeople; else the participant details; else the participant names.
std::vector<Participant> displayAssistants(const Dizevu& dizevu, const std::string& deviceName);
// The role of the first current user of displayPeople; member when there is none.
Dizevu::Role currentRole(const Dizevu& dizevu, const std::string& deviceName);

// A client counts as connected while a local AI carries its label as name (letter case counts).
bool isClientConnected(const ShellState& state, const std::string& label);
// The first dizevu of the state with that name, or nothing.
const Dizevu* shownDizevu(const ShellState& state, const std::string& name);
// True when exactly one dizevu of the state has that name: a removal may only be addressed by a name
// that says which dizevu it means.
bool namesOneDizevu(const ShellState& state, const std::string& name);
// "1 AI", "0 AIs", "2 AIs".
std::string aiCountLine(const Dizevu& dizevu);

// The removal a dizevu pane offers.
struct Removal {
  enum class Kind { none, deleteDizevu, leaveDizevu };
  Kind kind = Kind::none;
  std::string title;     // "Delete Atlas…" or "Leave Atlas…"
  bool enabled = false;  // false while another dizevu shares the name
  bool operator==(const Removal&) const = default;
};
Removal removal(const ManagementWindowModel& model, const Dizevu& dizevu);
// Fires the removal's callback with the dizevu's name, unless the name is shared by another dizevu of
// the model's current state; true when it fired.
bool performRemoval(const ManagementWindowModel& model, Removal::Kind kind, const std::string& dizevuName);

}  // namespace ManagementPresentation

}  // namespace ZozoridOziza
