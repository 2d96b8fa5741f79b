/*
 * Holds the value types behind the shell's view: a state owns dizevus, which own people, their
 * devices and their assistants. Equality runs down that tree and compares texts through sameText,
 * while sets of ids use the NFC key from idKey, so that differently composed spellings of an id
 * count as one. A dizevu also carries a flat count and flat participant lists, which the queries
 * fall back on when the people tree has nothing to offer. Removing assistants builds a new summary
 * from both representations and leaves the original untouched.
 */
#include "ZozoridOziza/ShellState.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "CorvaneRaveded/UnicodeText.hpp"
#include "ZozoridOziza/TextMatching.hpp"

namespace ZozoridOziza {

namespace {

using TextMatching::sameText;
using Dizevu = ShellState::DizevuSummary;
using Participant = Dizevu::ParticipantSummary;

// Two absent texts are equal, but an absent one differs from an empty one.
bool sameOptionalText(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || sameText(*a, *b);
}

bool sameTexts(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // Passing both end iterators makes lists of different length unequal, instead of reading past
  // the shorter one.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const std::string& x, const std::string& y) { return sameText(x, y); });
}

// Distinct ids compare by canonical equivalence too, so they are keyed by their NFC form.
std::string idKey(const std::string& id) { return CorvaneRaveded::UnicodeText::toNFC(id).value_or(id); }

}  // namespace

Participant::ParticipantSummary(std::optional<std::string> id, std::string name, bool live,
                                std::optional<std::string> conversation, bool removable, bool reconnectable)
    : id_(id ? std::move(*id) : name),
      name_(std::move(name)),
      live_(live),
      conversation_(std::move(conversation)),
      removable_(removable),
      reconnectable_(reconnectable) {}

bool Participant::operator==(const ParticipantSummary& other) const {
  // `attention_` takes part although no constructor argument sets it, so two rows built alike can
  // still differ.
  return sameText(id_, other.id_) && sameText(name_, other.name_) && live_ == other.live_ &&
         sameOptionalText(conversation_, other.conversation_) && removable_ == other.removable_ &&
         reconnectable_ == other.reconnectable_ && attention_ == other.attention_;
}

Dizevu::DeviceSummary::DeviceSummary(std::optional<std::string> id, std::string name, bool isLocal,
                                     std::vector<ParticipantSummary> assistants)
    : id_(id ? std::move(*id) : name), name_(std::move(name)), isLocal_(isLocal), assistants_(std::move(assistants)) {}

bool Dizevu::DeviceSummary::operator==(const DeviceSummary& other) const {
  return sameText(id_, other.id_) && sameText(name_, other.name_) && isLocal_ == other.isLocal_ &&
         assistants_ == other.assistants_;
}

Dizevu::PersonSummary::PersonSummary(std::optional<std::string> id, std::string name, Role role, bool isCurrentUser,
                                     std::vector<DeviceSummary> devices)
    : id_(id ? std::move(*id) : name),
      name_(std::move(name)),
      role_(role),
      isCurrentUser_(isCurrentUser),
      devices_(std::move(devices)) {}

bool Dizevu::PersonSummary::operator==(const PersonSummary& other) const {
  return sameText(id_, other.id_) && sameText(name_, other.name_) && role_ == other.role_ &&
         isCurrentUser_ == other.isCurrentUser_ && devices_ == other.devices_;
}

Dizevu::DizevuSummary(std::optional<std::string> id, std::string name, std::int64_t assistants, bool live,
                      bool muted, std::vector<std::string> participants,
                      std::vector<ParticipantSummary> participantDetails, std::vector<PersonSummary> people)
    : id(id ? std::move(*id) : name),
      name(std::move(name)),
      assistants(assistants),
      live(live),
      muted(muted),
      participants(std::move(participants)),
      participantDetails(std::move(participantDetails)),
      people(std::move(people)) {}

std::int64_t Dizevu::assistantCount() const {
  // An AI listed under several devices counts once. The stored number is used only when the tree
  // lists no assistant at all, even if it does list people.
  std::set<std::string> ids;
  for (const auto& person : people) {
    for (const auto& device : person.devices()) {
      for (const auto& assistant : device.assistants()) ids.insert(idKey(assistant.id()));
    }
  }
  return ids.empty() ? assistants : static_cast<std::int64_t>(ids.size());
}

std::int64_t Dizevu::peopleCount() const {
  if (!people.empty()) return static_cast<std::int64_t>(people.size());
  // Without a people tree, having any assistants implies at least one person; with none the answer
  // is zero.
  return assistants > 0 ? 1 : 0;
}

std::vector<Participant> Dizevu::localAssistants() const {
  std::vector<Participant> result;
  for (const auto& person : people) {
    for (const auto& device : person.devices()) {
      if (!device.isLocal()) continue;
      result.insert(result.end(), device.assistants().begin(), device.assistants().end());
    }
  }
  // The flat details stand in when no local device has an assistant, which also covers a tree
  // whose assistants are all on other devices.
  return result.empty() ? participantDetails : result;
}

Dizevu Dizevu::without(const std::vector<std::string>& aiIDs) const {
  std::set<std::string> gone;
  for (const auto& id : aiIDs) gone.insert(idKey(id));
  // Collects which requested ids really occurred, in either representation. An id seen in both the
  // flat rows and the tree is one entry, so it lowers the count once.
  std::set<std::string> found;
  // Testing a row also records it, so every row of both lists must pass through here before the
  // count and the live flag are worked out.
  const auto goes = [&](const Participant& row) {
    if (!gone.contains(idKey(row.id()))) return false;
    found.insert(idKey(row.id()));
    return true;
  };
  std::vector<std::string> keptNames;
  std::vector<Participant> keptDetails;
  // The names run beside the rows where the refresh made both; otherwise they stand on their own.
  const bool namesBesideRows = participants.size() == participantDetails.size();
  for (std::size_t i = 0; i < participantDetails.size(); ++i) {
    if (goes(participantDetails[i])) continue;
    keptDetails.push_back(participantDetails[i]);
    if (namesBesideRows) keptNames.push_back(participants[i]);
  }
  if (!namesBesideRows) keptNames = participants;
  std::vector<PersonSummary> keptPeople;
  // Starts from the flat rows that stay; the loop below adds the assistants that stay in the tree,
  // so a live row in either place is enough.
  bool anyLive = std::any_of(keptDetails.begin(), keptDetails.end(), [](const Participant& row) { return row.live(); });
  for (const auto& person : people) {
    std::vector<DeviceSummary> devices;
    for (const auto& device : person.devices()) {
      std::vector<Participant> assistants;
      for (const auto& assistant : device.assistants()) {
        if (goes(assistant)) continue;
        anyLive = anyLive || assistant.live();
        assistants.push_back(assistant);
      }
      // Devices and people stay even when their last assistant goes, so peopleCount does not
      // change through a removal.
      devices.emplace_back(device.id(), device.name(), device.isLocal(), std::move(assistants));
    }
    keptPeople.emplace_back(person.id(), person.name(), person.role(), person.isCurrentUser(), std::move(devices));
  }
  // Ids that matched nothing do not lower the count: with 5 assistants and a request for A and B
  // where only A occurs, 4 remain. The floor at zero covers a stored count smaller than the rows
  // found.
  const auto count = std::max<std::int64_t>(0, assistants - static_cast<std::int64_t>(found.size()));
  // A removal can end `live` but never start it: the old flag stays if nothing was found, and
  // otherwise needs a live row left.
  return DizevuSummary(id, name, count, live && (found.empty() || anyLive), muted, std::move(keptNames), std::move(keptDetails),
                       std::move(keptPeople));
}

bool Dizevu::operator==(const DizevuSummary& other) const {
  return sameText(id, other.id) && sameText(name, other.name) && assistants == other.assistants &&
         live == other.live && muted == other.muted && sameTexts(participants, other.participants) &&
         participantDetails == other.participantDetails && people == other.people;
}

ShellState::ShellState(bool masterSwitchOn, Phase phase, std::vector<DizevuSummary> dizevus, std::string productName,
                       std::string deviceName)
    : productName(std::move(productName)),
      deviceName(std::move(deviceName)),
      masterSwitchOn(masterSwitchOn),
      phase(phase),
      dizevus(std::move(dizevus)) {}

std::vector<Participant> ShellState::localAssistants() const {
  std::vector<Participant> result;
  std::set<std::string> seen;
  for (const auto& dizevu : dizevus) {
    for (auto& assistant : dizevu.localAssistants()) {
      // The first dizevu that lists an AI supplies its row; later rows with the same id are
      // dropped, even if their name or live flag differs. Moving is fine because localAssistants
      // returns a fresh vector.
      if (seen.insert(idKey(assistant.id())).second) result.push_back(std::move(assistant));
    }
  }
  return result;
}

bool ShellState::operator==(const ShellState& other) const {
  return sameText(productName, other.productName) && sameText(deviceName, other.deviceName) &&
         masterSwitchOn == other.masterSwitchOn && phase == other.phase && dizevus == other.dizevus;
}

std::string_view rawValue(ShellState::DizevuSummary::Role role) {
  switch (role) {
    case Dizevu::Role::owner: return "Owner";
    case Dizevu::Role::admin: return "Admin";
    case Dizevu::Role::member: return "Member";
  }
  // Reached only by a value outside the enumerators; it reads as the lowest role.
  return "Member";
}

std::optional<ShellState::DizevuSummary::Role> roleFromRawValue(std::string_view text) {
  for (const auto role : allRoles()) {
    // The match is exact, including case: "Owner" is found, "owner" gives no value.
    if (rawValue(role) == text) return role;
  }
  return std::nullopt;
}

const std::vector<ShellState::DizevuSummary::Role>& allRoles() {
  // Built once on first use and kept until the program ends, so the returned reference stays valid
  // for callers.
  static const std::vector<Dizevu::Role> roles{Dizevu::Role::owner, Dizevu::Role::admin, Dizevu::Role::member};
  return roles;
}

std::string_view caseName(ShellState::Phase phase) {
  switch (phase) {
    case ShellState::Phase::empty: return "empty";
    case ShellState::Phase::loading: return "loading";
    case ShellState::Phase::connected: return "connected";
    case ShellState::Phase::paused: return "paused";
  }
  return "empty";
}

}  // namespace ZozoridOziza
