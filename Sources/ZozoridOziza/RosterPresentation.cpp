/*
 * Builds the people, devices and AIs of one dizevu from flat roster rows in two groupings, first
 * by user and then by device within each user. Ids are held as raw byte strings while they are
 * grouped, matched and sorted, and become canonical base64 only on output. The evidence about this
 * computer's own AIs is decoded from hex first, so that both sides compare as the same bytes.
 * Sorting happens before numbering, which makes names such as "Person 2" independent of the order
 * of the roster rows.
 */
#include "ZozoridOziza/RosterPresentation.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "CorvaneRaveded/DeviceCredential.hpp"

namespace ZozoridOziza::RosterPresentation {

namespace {

using CorvaneRaveded::Bytes;
using CorvaneRaveded::WireRoster::Member;
using Dizevu = ShellState::DizevuSummary;

// A string serves as a map key and may hold zero bytes, so the id survives the round trip back to
// Bytes unchanged.
std::string bytesKey(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The evidence index key: the decoded device id and the AI id.
struct EvidenceKey {
  std::string device;
  std::string aiID;
  bool operator==(const EvidenceKey&) const = default;
};

struct EvidenceKeyHash {
  std::size_t operator()(const EvidenceKey& key) const {
    const std::size_t device = std::hash<std::string>{}(key.device);
    // The sum and shifts keep the mix from being symmetric, so exchanging the two texts normally
    // gives another hash; a collision costs only time, since equality decides the match.
    return device ^ (std::hash<std::string>{}(key.aiID) + 0x9e3779b97f4a7c15ULL + (device << 6) + (device >> 2));
  }
};

// Local ids first, then ascending unsigned byte order (a proper prefix first), for people and devices.
std::vector<std::string> ordered(std::vector<std::string> ids, const std::unordered_set<std::string>& local) {
  // The sort is not stable, which is harmless here because groupBy hands over distinct ids.
  std::sort(ids.begin(), ids.end(), [&](const std::string& a, const std::string& b) {
    const bool aLocal = local.contains(a);
    const bool bLocal = local.contains(b);
    if (aLocal != bLocal) return aLocal;
    // The cast matters where char is signed: byte 0x80 would read as -128 and sort before 0x7f
    // instead of after it.
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
  });
  return ids;
}

// Groups rows by a key, each group keeping roster order; returns the distinct keys too.
template <class KeyOf>
std::map<std::string, std::vector<const Member*>> groupBy(const std::vector<const Member*>& rows, KeyOf keyOf,
                                                           std::vector<std::string>& keys) {
  // The groups hold pointers into the caller's members, so they must not outlive that vector.
  std::map<std::string, std::vector<const Member*>> groups;
  for (const Member* row : rows) {
    auto [it, inserted] = groups.try_emplace(keyOf(*row));
    // A key is listed only when its group is created, so each appears once, in the order of first
    // sight.
    if (inserted) keys.push_back(it->first);
    it->second.push_back(row);
  }
  return groups;
}

Dizevu::Role role(const std::vector<const Member*>& rows) {
  // The highest rank among a person's rows wins, so one admin row among member rows makes the
  // person an admin. This relies on the raw values growing with authority.
  std::uint64_t rank = 0;
  for (const Member* row : rows) rank = std::max(rank, CorvaneRaveded::WireRoster::rawValue(row->role));
  if (rank >= CorvaneRaveded::WireRoster::rawValue(CorvaneRaveded::WireRoster::Role::owner)) return Dizevu::Role::owner;
  if (rank == CorvaneRaveded::WireRoster::rawValue(CorvaneRaveded::WireRoster::Role::admin)) return Dizevu::Role::admin;
  return Dizevu::Role::member;
}

// Agent ids ordered by Unicode scalar values: for well-formed UTF-8 that is the order of the bytes
// as unsigned values.
bool agentBefore(const Member* a, const Member* b) {
  return std::lexicographical_compare(a->agentID.begin(), a->agentID.end(), b->agentID.begin(), b->agentID.end(),
                                      [](char x, char y) {
                                        return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
                                      });
}

}  // namespace

std::vector<Dizevu::PersonSummary> people(const std::vector<Member>& members,
                                          const std::vector<LocalAIPresentationEvidence>& local,
                                          const std::string& localDeviceName) {
  std::unordered_set<std::string> localAccounts;
  std::unordered_set<std::string> localDevices;
  std::unordered_map<EvidenceKey, const LocalAIPresentationEvidence*, EvidenceKeyHash> evidence;
  for (const auto& entry : local) {
    if (auto account = CorvaneRaveded::Hex::decode(entry.accountID)) localAccounts.insert(bytesKey(*account));
    const auto device = CorvaneRaveded::Hex::decode(entry.deviceID);
    if (device) localDevices.insert(bytesKey(*device));
    // An id that does not decode keys as no bytes, which no roster row carries.
    evidence[EvidenceKey{device ? bytesKey(*device) : std::string(), entry.aiID}] = &entry;
  }

  std::vector<const Member*> rows;
  rows.reserve(members.size());
  for (const auto& member : members) rows.push_back(&member);

  std::vector<std::string> userIDs;
  auto byUser = groupBy(rows, [](const Member& row) { return bytesKey(row.userID); }, userIDs);

  std::vector<Dizevu::PersonSummary> result;
  std::size_t personPosition = 0;
  for (const auto& userID : ordered(std::move(userIDs), localAccounts)) {
    // Everyone takes a number, named or not: after one "You" the next person is "Person 2", not
    // "Person 1".
    ++personPosition;
    const auto& personRows = byUser.at(userID);
    const bool isCurrentUser = localAccounts.contains(userID);

    std::vector<std::string> deviceIDs;
    auto byDevice = groupBy(personRows, [](const Member& row) { return bytesKey(row.deviceID); }, deviceIDs);
    std::vector<Dizevu::DeviceSummary> devices;
    std::size_t devicePosition = 0;
    for (const auto& deviceID : ordered(std::move(deviceIDs), localDevices)) {
      ++devicePosition;
      auto deviceRows = byDevice.at(deviceID);
      // Rows with equal agent ids keep their roster order, which a plain sort would not promise.
      std::stable_sort(deviceRows.begin(), deviceRows.end(), agentBefore);
      std::vector<Dizevu::ParticipantSummary> assistants;
      std::size_t aiPosition = 0;
      for (const Member* row : deviceRows) {
        // AIs with a known name use up a number too, so an unnamed one in second place is "AI 2".
        ++aiPosition;
        const auto found = evidence.find(EvidenceKey{deviceID, row->agentID});
        const auto* match = found == evidence.end() ? nullptr : found->second;
        // Without evidence the AI gets its positional name and counts as not live. The trailing
        // values mean no conversation, not removable, reconnectable.
        assistants.emplace_back(row->agentID, match ? match->name : "AI " + std::to_string(aiPosition),
                                match ? match->live : false, std::nullopt, false, true);
      }
      const bool isLocal = localDevices.contains(deviceID);
      const Bytes deviceBytes(deviceID.begin(), deviceID.end());
      devices.emplace_back(CorvaneRaveded::CanonicalBase64::encode(deviceBytes),
                           isLocal ? localDeviceName : "Device " + std::to_string(devicePosition), isLocal,
                           std::move(assistants));
    }
    const Bytes userBytes(userID.begin(), userID.end());
    result.emplace_back(CorvaneRaveded::CanonicalBase64::encode(userBytes),
                        isCurrentUser ? std::string("You") : "Person " + std::to_string(personPosition),
                        role(personRows), isCurrentUser, std::move(devices));
  }
  return result;
}

}  // namespace ZozoridOziza::RosterPresentation
