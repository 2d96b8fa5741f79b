#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace ZozoridOziza {

// The names this device gives the AIs of other devices, which it cannot see ("IA externa 3"), kept
// per dizevu so that a name a person has seen stays with its AI: another AI that leaves or joins
// the dizevu renames none of the others, nor does a restart. An AI met for the first time takes its
// 1-based position among the dizevu's members sorted by AI id, as long as no AI of the dizevu had
// that number; otherwise the number after the highest one given there. Numbers of AIs that left
// stay taken, so that no newcomer is read as one of them. Stored in the person's preferences under
// `UserDefaults::externalAINamesKey`.
class ExternalAINames {
 public:
  // Per dizevu at most this many numbers are kept: beyond it, those of AIs no longer in the dizevu go.
  static constexpr std::size_t keptPerDizevu = 256;

  // From the stored value: an object of dizevu ids, each an object of AI ids and positive numbers.
  // Entries of another shape are left out; anything else reads as no names given.
  static ExternalAINames fromJSON(const nlohmann::json& value);
  nlohmann::json toJSON() const;

  // "IA externa " and the number of each member of the dizevu that is not in `local`, by AI id;
  // `sortedAIIDs` are the ids of the dizevu's members, sorted by id (duplicates count once).
  std::map<std::string, std::string> name(const std::string& dizevuID, const std::vector<std::string>& sortedAIIDs,
                                          const std::set<std::string>& local);
  // Forgets the dizevus not among these ids (this device left them).
  void keepOnly(const std::set<std::string>& dizevuIDs);

  bool operator==(const ExternalAINames&) const = default;

 private:
  std::map<std::string, std::map<std::string, std::uint64_t>> numbers_;
};

}  // namespace ZozoridOziza
