#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CorvaneRaveded/AIProvider.hpp"
#include "CorvaneRaveded/Bytes.hpp"
#include "CorvaneRaveded/RosterIntentSnapshot.hpp"

namespace CorvaneRaveded {

// Strict readers of the relay's directory bodies. They check everything that needs no key (member
// sets, types, sizes, canonical Base64, order, the hash stated for each record) and refuse the whole
// body on the first fault: StrictJSONError for JSON-level faults, RavededError::malformedResponse
// with a short noun phrase for the rest. Signatures are checked later, by the roster chain and the
// identity validator.

// One roster record as the relay lists it.
struct WireRosterEntry {
  std::uint64_t epoch = 0;  // at least 1
  Bytes rosterHash;         // 32 bytes, checked against the record
  Bytes record;             // not yet verified

  bool operator==(const WireRosterEntry&) const = default;
};

// One page of a dizevu's roster listing.
struct WireRosterPage {
  std::vector<WireRosterEntry> records;  // at most 64, epochs strictly ascending
  std::uint64_t zediAfterEpoch = 0;      // the cursor of the next request

  bool operator==(const WireRosterPage&) const = default;

  static WireRosterPage decode(ByteView body);
};

// One wire identity record of a device as the relay lists it.
struct WireIdentityEntry {
  std::uint64_t generation = 0;  // at least 1
  Bytes identityHash;            // 32 bytes, SHA-256 of the record
  Bytes record;                  // not yet validated

  bool operator==(const WireIdentityEntry&) const = default;

  // The device's list, generations strictly ascending (gaps are refused later, by the validator).
  static std::vector<WireIdentityEntry> decodeList(ByteView body);
};

// The relay's roster intent of one dizevu: what its next roster is to be.
struct RosterIntent {
  enum class State { pending, fulfilled, cancelled };
  enum class RecordFormat { dizevuBootstrap, rosterIntentSnapshot, rosterRemovalIntent };

  std::string dizevuID;  // exactly as received: 32 lower-case hex digits
  std::uint64_t intentVersion = 0;
  State state = State::pending;
  std::uint64_t predecessorEpoch = 0;  // 0 for a dizevu's bootstrap
  Bytes predecessorHash;               // 32 bytes
  RecordFormat recordFormat = RecordFormat::dizevuBootstrap;
  Bytes record;                        // never empty
  Bytes recordHash;                    // 32 bytes, checked against the record
  std::optional<RosterIntentSnapshotV1> snapshot;  // present for the two snapshot formats

  bool operator==(const RosterIntent&) const = default;

  // Also throws the errors of RosterIntentSnapshotV1::decode unchanged.
  static RosterIntent decode(ByteView body);

  // Exact, case-sensitive raw texts; nothing for any other text.
  static std::optional<State> stateFromRaw(std::string_view raw);
  static std::optional<RecordFormat> recordFormatFromRaw(std::string_view raw);
};

std::string_view rawValue(RosterIntent::State state);
std::string_view rawValue(RosterIntent::RecordFormat format);

}  // namespace CorvaneRaveded
