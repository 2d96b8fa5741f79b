/*
 * Holds the state behind a management window and works out from it what the panes show. The
 * model's setters announce a change, then store it; preference changes all pass through
 * writePreferences, which also reports the stored value outward. The presentation functions keep
 * nothing of their own: they read a dizevu or the shell state, falling back to coarser data where
 * people or details are absent. Removal takes two steps, an offer from removal() and then
 * performRemoval(), which checks the name again because the state may have changed in between.
 */
#include "ZozoridOziza/ManagementWindow.hpp"

#include <algorithm>

#include "CorvaneRaveded/UnicodeText.hpp"

namespace ZozoridOziza {

namespace {

// Compares by Unicode canonical equivalence, not bytes: "é" as one code point equals "e" followed
// by a combining accent. Name lookups here go through this function so that they agree on what
// counts as the same name.
bool windowSameText(const std::string& a, const std::string& b) {
  return CorvaneRaveded::UnicodeText::canonicallyEqual(a, b);
}

AutonomyLevel lower(AutonomyLevel a, AutonomyLevel b) { return rawValue(a) <= rawValue(b) ? a : b; }

}  // namespace

bool ManagementDestination::operator==(const ManagementDestination& other) const {
  // The name takes part only for Kind::dizevu, so two settings destinations are equal whatever
  // their dizevuName holds.
  if (kind != other.kind) return false;
  return kind != Kind::dizevu || windowSameText(dizevuName, other.dizevuName);
}

std::string_view label(AutonomyLevel level) {
  switch (level) {
    case AutonomyLevel::ask: return "Ask every time";
    case AutonomyLevel::suggest: return "Suggest, then ask";
    case AutonomyLevel::actWithinLimits: return "Act within limits";
  }
  // Reached only by a value outside the three enumerators, which a cast can produce; the label is
  // then empty.
  return {};
}

int rawValue(AutonomyLevel level) { return static_cast<int>(level); }

std::optional<AutonomyLevel> autonomyLevelFromRawValue(int raw) {
  // The range is tested before the cast, so -1 or 3 gives nothing instead of a level without a
  // name. A further level would need this bound, label() and allAutonomyLevels() extended
  // together.
  if (raw < 0 || raw > 2) return std::nullopt;
  return static_cast<AutonomyLevel>(raw);
}

const std::vector<AutonomyLevel>& allAutonomyLevels() {
  static const std::vector<AutonomyLevel> all{AutonomyLevel::ask, AutonomyLevel::suggest,
                                              AutonomyLevel::actWithinLimits};
  return all;
}

// The default is clamped while it is initialised: a ceiling of suggest (1) with a default of
// actWithinLimits (2) stores suggest for both. Inside the initialisers the bare names mean the
// parameters, so the clamp does not depend on the order of the members.
DizevuLocalPreferences::DizevuLocalPreferences(bool paused, bool notificationsMuted, AutonomyLevel autonomyCeiling,
                                               AutonomyLevel autonomyDefault)
    : paused(paused),
      notificationsMuted(notificationsMuted),
      autonomyCeiling(autonomyCeiling),
      autonomyDefault(lower(autonomyDefault, autonomyCeiling)) {}

// The clamp works downwards only. With both at 2, a ceiling of 0 takes the default to 0, and
// raising the ceiling to 2 again leaves the default at 0.
void DizevuLocalPreferences::setCeiling(AutonomyLevel level) {
  autonomyCeiling = level;
  autonomyDefault = lower(autonomyDefault, level);
}

ManagementWindowModel::ManagementWindowModel(ShellState state, ManagementDestination destination,
                                             DizevuLocalPreferences preferences,
                                             PreferencesChanged onPreferencesChanged, Action onInvite,
                                             NamedAction onConnectAI, NamedAction onSelectAI,
                                             NamedAction onDeleteDizevu, NamedAction onLeaveDizevu)
    : state_(std::move(state)),
      destination_(std::move(destination)),
      preferences_(preferences),
      onPreferencesChanged_(std::move(onPreferencesChanged)),
      onInvite_(std::move(onInvite)),
      onConnectAI_(std::move(onConnectAI)),
      onSelectAI_(std::move(onSelectAI)),
      onDeleteDizevu_(std::move(onDeleteDizevu)),
      onLeaveDizevu_(std::move(onLeaveDizevu)) {}

// The announcement comes first, so state() still returns the old value while it is being sent.
void ManagementWindowModel::setState(ShellState state) {
  willChange_.send();
  state_ = std::move(state);
}

void ManagementWindowModel::setDestination(ManagementDestination destination) {
  willChange_.send();
  destination_ = std::move(destination);
}

// The callback comes last, so a listener that reads preferences() from it finds the same value it
// was handed.
void ManagementWindowModel::writePreferences(DizevuLocalPreferences preferences) {
  willChange_.send();
  preferences_ = preferences;
  if (onPreferencesChanged_) onPreferencesChanged_(preferences_);
}

void ManagementWindowModel::setPaused(bool paused) {
  DizevuLocalPreferences next = preferences_;
  next.paused = paused;
  writePreferences(next);
}

void ManagementWindowModel::setNotificationsMuted(bool muted) {
  DizevuLocalPreferences next = preferences_;
  next.notificationsMuted = muted;
  writePreferences(next);
}

void ManagementWindowModel::setAutonomyCeiling(AutonomyLevel level) {
  DizevuLocalPreferences next = preferences_;
  // Goes through setCeiling rather than assigning the field, as a plain assignment could leave the
  // default above the new ceiling.
  next.setCeiling(level);
  writePreferences(next);
}

void ManagementWindowModel::setAutonomyDefault(AutonomyLevel level) {
  // A level equal to the ceiling is accepted: with a ceiling of 1, levels 0 and 1 are written and
  // 2 returns before any announcement.
  if (rawValue(level) > rawValue(preferences_.autonomyCeiling)) return;
  DizevuLocalPreferences next = preferences_;
  next.autonomyDefault = level;
  writePreferences(next);
}

namespace ManagementPresentation {

const std::vector<std::string>& clientLabels() {
  static const std::vector<std::string> labels{"Codex", "Claude"};
  return labels;
}

namespace {
// A bare name carries no status of its own, so the entry takes the live flag of the whole dizevu.
std::vector<Participant> fromParticipantNames(const Dizevu& dizevu) {
  std::vector<Participant> result;
  for (const auto& name : dizevu.participants) result.emplace_back(name, name, dizevu.live, std::nullopt, false, true);
  return result;
}
}  // namespace

std::vector<Person> displayPeople(const Dizevu& dizevu, const std::string& deviceName) {
  // People win even when none of them has an assistant; the participant lists are then not
  // consulted here, but displayAssistants() still falls back to them.
  if (!dizevu.people.empty()) return dizevu.people;
  std::vector<Participant> assistants =
      dizevu.participantDetails.empty() ? fromParticipantNames(dizevu) : dizevu.participantDetails;
  if (assistants.empty()) return {};
  return {Person("You", "You", Dizevu::Role::owner, true,
                 {Dizevu::DeviceSummary(deviceName, deviceName, true, std::move(assistants))})};
}

std::vector<Participant> displayAssistants(const Dizevu& dizevu, const std::string& deviceName) {
  std::vector<Participant> result;
  for (const auto& person : displayPeople(dizevu, deviceName)) {
    for (const auto& device : person.devices()) {
      result.insert(result.end(), device.assistants().begin(), device.assistants().end());
    }
  }
  // The fallbacks below matter when people are listed but their devices hold no assistants. With
  // no people, displayPeople() has already folded the participants in.
  if (!result.empty()) return result;
  if (!dizevu.participantDetails.empty()) return dizevu.participantDetails;
  return fromParticipantNames(dizevu);
}

Dizevu::Role currentRole(const Dizevu& dizevu, const std::string& deviceName) {
  for (const auto& person : displayPeople(dizevu, deviceName)) {
    if (person.isCurrentUser()) return person.role();
  }
  // With nobody marked as the current user the lesser role is assumed, so removal() does not offer
  // deletion.
  return Dizevu::Role::member;
}

bool isClientConnected(const ShellState& state, const std::string& label) {
  const auto local = state.localAssistants();
  return std::any_of(local.begin(), local.end(), [&](const Participant& ai) { return windowSameText(ai.name(), label); });
}

// The pointer leads into state.dizevus, so it must not be kept once that state is replaced or its
// list changes. Where names repeat the first match wins; namesOneDizevu() tells whether that is
// the only one.
const Dizevu* shownDizevu(const ShellState& state, const std::string& name) {
  for (const auto& dizevu : state.dizevus) {
    if (windowSameText(dizevu.name, name)) return &dizevu;
  }
  return nullptr;
}

bool namesOneDizevu(const ShellState& state, const std::string& name) {
  return std::count_if(state.dizevus.begin(), state.dizevus.end(),
                       [&](const Dizevu& dizevu) { return windowSameText(dizevu.name, name); }) == 1;
}

std::string aiCountLine(const Dizevu& dizevu) {
  const std::int64_t count = dizevu.assistantCount();
  return std::to_string(count) + (count == 1 ? " AI" : " AIs");
}

Removal removal(const ManagementWindowModel& model, const Dizevu& dizevu) {
  const bool unique = namesOneDizevu(model.state(), dizevu.name);
  // An owner without a delete callback falls through to leaving, if that callback exists. A shared
  // name still yields a title, but a disabled one.
  if (currentRole(dizevu, model.state().deviceName) == Dizevu::Role::owner && model.onDeleteDizevu()) {
    return {Removal::Kind::deleteDizevu, "Delete " + dizevu.name + "\u2026", unique};
  }
  if (model.onLeaveDizevu()) return {Removal::Kind::leaveDizevu, "Leave " + dizevu.name + "\u2026", unique};
  return {};
}

bool performRemoval(const ManagementWindowModel& model, Removal::Kind kind, const std::string& dizevuName) {
  // A name two dizevus share does not say which one to remove: acting on the first could delete or
  // leave the wrong one.
  if (!namesOneDizevu(model.state(), dizevuName)) return false;
  // Since one branch is a temporary, the whole conditional yields a copy, which the reference
  // keeps alive until the function returns. Kind::none gives an empty function and so ends in
  // false below.
  const ManagementWindowModel::NamedAction& action =
      kind == Removal::Kind::deleteDizevu ? model.onDeleteDizevu()
      : kind == Removal::Kind::leaveDizevu ? model.onLeaveDizevu()
                                           : ManagementWindowModel::NamedAction{};
  if (!action) return false;
  action(dizevuName);
  return true;
}

}  // namespace ManagementPresentation

}  // namespace ZozoridOziza
