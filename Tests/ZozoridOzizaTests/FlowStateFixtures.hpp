/*
 * Builds nested ShellState values from short calls, so that a test spells out only what it checks.
 * Values go from the inside out: ai feeds device, device feeds person, person feeds dizevu, and
 * dizevu feeds state. Arguments are taken by value and moved on.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ZozoridOziza/ShellState.hpp"

namespace ZozoridOziza::Testing {

using Dizevu = ShellState::DizevuSummary;
using Participant = Dizevu::ParticipantSummary;
using Device = Dizevu::DeviceSummary;
using Person = Dizevu::PersonSummary;
using Role = Dizevu::Role;

inline Participant ai(std::string name, bool live = true, std::optional<std::string> id = std::nullopt) {
  return Participant(std::move(id), std::move(name), live, std::nullopt, false, true);
}

// No id is passed on, only an empty optional; person does the same.
inline Device device(std::string name, bool isLocal, std::vector<Participant> assistants) {
  return Device(std::nullopt, std::move(name), isLocal, std::move(assistants));
}

inline Person person(std::string name, Role role, bool current, std::vector<Device> devices) {
  return Person(std::nullopt, std::move(name), role, current, std::move(devices));
}

// A dizevu with only what a test names.
inline Dizevu dizevu(std::string name, std::int64_t assistants = 0, bool live = false,
                     std::vector<std::string> participants = {}, std::vector<Participant> details = {},
                     std::vector<Person> people = {}) {
  // The assistant count is taken as given and not derived from the lists: dizevu("A", 2) has a
  // count of 2 and no participants. The flag after live is fixed to false.
  return Dizevu(std::nullopt, std::move(name), assistants, live, false, std::move(participants), std::move(details),
                std::move(people));
}

inline ShellState state(bool on, ShellState::Phase phase, std::vector<Dizevu> dizevus,
                        std::string product = "Corvane Zedi", std::string device = "This computer") {
  return ShellState(on, phase, std::move(dizevus), std::move(product), std::move(device));
}

}  // namespace ZozoridOziza::Testing
