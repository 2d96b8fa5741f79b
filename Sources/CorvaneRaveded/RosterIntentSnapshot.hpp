#pragma once

#include <cstdint>
#include <vector>

#include "CorvaneRaveded/Bytes.hpp"
#include "CorvaneRaveded/WireRoster.hpp"

namespace CorvaneRaveded {

// The proposal a roster intent carries: the complete member list of the next epoch, the epoch and
// hash it builds on and the acceptance hashes it admits. Only ever read, never written here.
struct RosterIntentSnapshotV1 {
  Bytes dizevuID;                        // 16 bytes
  std::uint64_t intentVersion = 0;       // at least 1
  std::uint64_t predecessorEpoch = 0;    // at least 1
  Bytes predecessorHash;                 // 32 bytes
  std::vector<Bytes> acceptanceHashes;   // 1 to 32 of 32 bytes, strictly ascending
  std::vector<WireRoster::Member> proposedMembers;  // 1 to 256, canonical order
  std::uint64_t createdAt = 0;           // at least 1

  bool operator==(const RosterIntentSnapshotV1&) const = default;

  // Checks the labelled record hash before parsing anything, then the canonical form, the shape
  // and the proposed roster. Throws InvitationError, or RosterError for a member row the roster
  // decoder refuses.
  static RosterIntentSnapshotV1 decode(ByteView record, ByteView expectedHash);

  // SHA-256 over "CORVANE-ROSTER-INTENT-SNAPSHOT-HASH-V1", a zero byte and the record bytes.
  static Bytes recordHash(ByteView record);
};

}  // namespace CorvaneRaveded
