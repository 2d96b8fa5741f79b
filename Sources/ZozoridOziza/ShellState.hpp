#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ZozoridOziza {

// Everything the person-facing screens show: product and device names, the master switch, the overall
// phase and the dizevus, each with its participants and, where the roster is known, its people, their
// devices and the AIs on each device. A plain value: the application shell builds a new one when the
// registrations or rosters change, compares it with the one it holds to decide whether to redraw,
// and hands it to the popover and the windows. Equality compares every field; texts compare by
// Unicode canonical equivalence, as people read them.
struct ShellState {
  enum class Phase { empty, loading, connected, paused };

  struct DizevuSummary {
    enum class Role { owner, admin, member };

    // One AI participant as a screen shows it.
    struct ParticipantSummary {
      // Without an id, the name stands for it.
      ParticipantSummary(std::optional<std::string> id, std::string name, bool live,
                         std::optional<std::string> conversation, bool removable, bool reconnectable);

      const std::string& id() const { return id_; }
      const std::string& name() const { return name_; }
      bool live() const { return live_; }
      const std::optional<std::string>& conversation() const { return conversation_; }
      bool removable() const { return removable_; }
      bool reconnectable() const { return reconnectable_; }
      // What the person must do before this AI can receive (log its assistant's tool in), when that
      // is known; none otherwise.
      const std::optional<std::string>& attention() const { return attention_; }
      // The same row, with what the person must do.
      ParticipantSummary withAttention(std::optional<std::string> attention) const {
        ParticipantSummary row = *this;
        row.attention_ = std::move(attention);
        return row;
      }

      bool operator==(const ParticipantSummary& other) const;

     private:
      std::string id_;
      std::string name_;
      bool live_;
      std::optional<std::string> conversation_;
      bool removable_;
      bool reconnectable_;
      std::optional<std::string> attention_;
    };

    // One device of a person, with the AIs on it in display order.
    struct DeviceSummary {
      DeviceSummary(std::optional<std::string> id, std::string name, bool isLocal,
                    std::vector<ParticipantSummary> assistants);

      const std::string& id() const { return id_; }
      const std::string& name() const { return name_; }
      bool isLocal() const { return isLocal_; }
      const std::vector<ParticipantSummary>& assistants() const { return assistants_; }

      bool operator==(const DeviceSummary& other) const;

     private:
      std::string id_;
      std::string name_;
      bool isLocal_;
      std::vector<ParticipantSummary> assistants_;
    };

    // One person of a dizevu with their devices.
    struct PersonSummary {
      PersonSummary(std::optional<std::string> id, std::string name, Role role, bool isCurrentUser,
                    std::vector<DeviceSummary> devices);

      const std::string& id() const { return id_; }
      const std::string& name() const { return name_; }
      Role role() const { return role_; }
      bool isCurrentUser() const { return isCurrentUser_; }
      const std::vector<DeviceSummary>& devices() const { return devices_; }

      bool operator==(const PersonSummary& other) const;

     private:
      std::string id_;
      std::string name_;
      Role role_;
      bool isCurrentUser_;
      std::vector<DeviceSummary> devices_;
    };

    // Without an id, the name stands for it.
    DizevuSummary(std::optional<std::string> id, std::string name, std::int64_t assistants, bool live, bool muted,
                  std::vector<std::string> participants, std::vector<ParticipantSummary> participantDetails,
                  std::vector<PersonSummary> people);

    std::string id;
    std::string name;
    std::int64_t assistants;
    bool live;
    bool muted;
    std::vector<std::string> participants;
    std::vector<ParticipantSummary> participantDetails;
    std::vector<PersonSummary> people;

    // The number of distinct assistant ids over people → devices → assistants; the stored
    // `assistants` when there is none.
    std::int64_t assistantCount() const;
    // The number of people; without people 1 when `assistants` is above 0, else 0.
    std::int64_t peopleCount() const;
    // The assistants of the local devices in order (duplicates kept); `participantDetails` unchanged
    // when there is none.
    std::vector<ParticipantSummary> localAssistants() const;
    // The same dizevu without the rows of these AIs, wherever it lists them: its count, names and
    // liveness follow; everything else stays as it was read.
    DizevuSummary without(const std::vector<std::string>& aiIDs) const;

    bool operator==(const DizevuSummary& other) const;
  };

  ShellState(bool masterSwitchOn, Phase phase, std::vector<DizevuSummary> dizevus, std::string productName,
             std::string deviceName);

  std::string productName;
  std::string deviceName;
  bool masterSwitchOn;
  Phase phase;
  std::vector<DizevuSummary> dizevus;

  // The local assistants of every dizevu in order, each id once (the first occurrence wins).
  std::vector<DizevuSummary::ParticipantSummary> localAssistants() const;

  bool operator==(const ShellState& other) const;
};

// Raw texts of a role: "Owner", "Admin", "Member"; an exact, case-sensitive match or nothing.
std::string_view rawValue(ShellState::DizevuSummary::Role role);
std::optional<ShellState::DizevuSummary::Role> roleFromRawValue(std::string_view text);
// owner, admin, member.
const std::vector<ShellState::DizevuSummary::Role>& allRoles();

// The case names of a phase for logs and manifests: "empty", "loading", "connected", "paused".
std::string_view caseName(ShellState::Phase phase);

}  // namespace ZozoridOziza
