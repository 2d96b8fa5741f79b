/*
 * Turns remembered numbers into display names and reads and writes them as JSON. `name` is the
 * step that hands out numbers; `fromJSON` and `toJSON` carry the table across restarts, and
 * `keepOnly` trims it by dizevu.
 */
#include "ZozoridOziza/ExternalAINames.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace ZozoridOziza {

ExternalAINames ExternalAINames::fromJSON(const nlohmann::json& value) {
  ExternalAINames names;
  if (!value.is_object()) return names;
  for (const auto& [dizevuID, numbers] : value.items()) {
    if (!numbers.is_object()) continue;
    for (const auto& [aiID, number] : numbers.items()) {
      // A zero, negative, fractional or textual number is skipped, and the dizevu's own entry is
      // created only with its first good number.
      if (number.is_number_unsigned() && number.get<std::uint64_t>() > 0) {
        names.numbers_[dizevuID][aiID] = number.get<std::uint64_t>();
      }
    }
  }
  return names;
}

nlohmann::json ExternalAINames::toJSON() const {
  nlohmann::json value = nlohmann::json::object();
  for (const auto& [dizevuID, numbers] : numbers_) {
    nlohmann::json entries = nlohmann::json::object();
    for (const auto& [aiID, number] : numbers) entries[aiID] = number;
    value[dizevuID] = std::move(entries);
  }
  return value;
}

std::map<std::string, std::string> ExternalAINames::name(const std::string& dizevuID,
                                                         const std::vector<std::string>& sortedAIIDs,
                                                         const std::set<std::string>& local) {
  auto& given = numbers_[dizevuID];
  std::set<std::uint64_t> taken;
  for (const auto& [aiID, number] : given) taken.insert(number);
  std::map<std::string, std::string> names;
  for (std::size_t index = 0; index < sortedAIIDs.size(); ++index) {
    const std::string& aiID = sortedAIIDs[index];
    if (local.contains(aiID) || names.contains(aiID)) continue;
    auto found = given.find(aiID);
    if (found == given.end()) {
      // The index also counts local AIs: with a local, b and c new, b gets 2 and c gets 3. If aa
      // then joins between a and b, its position 2 is taken, so it gets 3 + 1 = 4.
      std::uint64_t number = index + 1;
      if (taken.contains(number)) number = *taken.rbegin() + 1;
      found = given.emplace(aiID, number).first;
      taken.insert(number);
    }
    names[aiID] = "IA externa " + std::to_string(found->second);
  }
  // Trimming waits until the names are made, and members still present keep their numbers even
  // beyond the limit.
  if (given.size() > keptPerDizevu) {
    std::erase_if(given, [&](const auto& entry) {
      return std::find(sortedAIIDs.begin(), sortedAIIDs.end(), entry.first) == sortedAIIDs.end();
    });
  }
  // The lookup above creates an entry even when nobody is named; an empty one must not reach the
  // stored value or the comparison.
  if (given.empty()) numbers_.erase(dizevuID);
  return names;
}

void ExternalAINames::keepOnly(const std::set<std::string>& dizevuIDs) {
  std::erase_if(numbers_, [&](const auto& entry) { return !dizevuIDs.contains(entry.first); });
}

}  // namespace ZozoridOziza
