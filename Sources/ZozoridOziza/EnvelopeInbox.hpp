#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CorvaneRaveded/Bytes.hpp"
#include "CorvaneRaveded/ContractV1.hpp"

namespace ZozoridOziza {

// The envelopes this runtime claimed at the relay and has not finished settling, by relay id.
// Nothing is persisted: a restarted runtime claims them again. Safe from any thread.
class EnvelopeInbox {
 public:
  // Stores each envelope in order under its id, replacing an entry with the same id. An envelope this
  // runtime had not claimed before is numbered in the claim's order (`claimOrder`).
  void absorb(const std::vector<CorvaneRaveded::RavededEnvelope>& envelopes);
  // Where the envelope came in this runtime's claims: the relay hands out a device's oldest envelopes
  // first, so a later number reached the relay later. Nothing for an envelope this runtime never
  // claimed: one stored by an earlier run (or another runtime), which reached the relay before any
  // this runtime met. Kept while its message waits here, parked or not, so that an envelope put
  // back in line keeps its place in it.
  std::optional<std::uint64_t> claimOrder(std::string_view envelopeID) const;
  // Once the envelope is settled here for good (acknowledged).
  void forgetClaimOrder(std::string_view envelopeID);
  // Nothing happens for an absent id.
  void remove(std::string_view envelopeID);
  std::size_t count() const;

  // The envelopes this runtime opened and stored, kept apart from the entries above: the same bytes
  // under the same id open to the same message, so a later claim of them need not be opened again.
  // Records that the envelope's very payload was stored as the message `messageID`.
  void rememberImported(const CorvaneRaveded::RavededEnvelope& envelope, std::string messageID);
  // The id of the message stored from this envelope, when this runtime stored it from the same id,
  // the same stated payload hash and the same payload.
  std::optional<std::string> importedMessageID(const CorvaneRaveded::RavededEnvelope& envelope) const;
  // An envelope deleted at the relay is claimed no more: its record would only grow with every
  // message the runtime lives through.
  void forgetImported(std::string_view envelopeID);

  // The envelopes of stored messages whose relay copies this runtime deleted while the messages stay
  // unacknowledged (a turn parked for good): their AIs are done with them as far as the relay is
  // concerned. Kept in memory only; a restarted node releases its parked messages again.
  void rememberReleased(std::string_view envelopeID);
  bool released(std::string_view envelopeID) const;

  // The envelopes of stored messages that no AI of this device can take now (the AI they are for is
  // neither registered nor removed here: one still being connected, or one whose join this device
  // lost the record of), whose relay copies were deleted so that they never fill the relay's claim
  // page. The messages stay stored, unacknowledged, for that AI. Kept in memory only: a restarted
  // runtime parks them again as it meets them.
  // The order in which envelopes reached this device, earliest first: those no claim of this runtime
  // numbered (an earlier run stored them), by their message's creation time and id as the store lists
  // them, then those this runtime claimed, by `claimOrder`.
  struct Arrival {
    std::uint64_t claimOrder = 0;  // 0: never claimed by this runtime
    std::uint64_t createdAt = 0;
    std::string messageID;
    auto operator<=>(const Arrival&) const = default;
  };
  struct ParkedEnvelope {
    std::string dizevuID;
    std::string messageID;
    std::string envelopeID;
    std::optional<std::string> aiID;  // the AI its package names or it is bound to; none for a free one
    std::size_t bytes = 0;            // its message's body, UTF-8
    Arrival arrival;
    bool operator==(const ParkedEnvelope&) const = default;
  };
  // What one AI may have parked here at once: the envelopes of one dizevu that name it or are bound
  // to it (those naming no AI count as one AI's). Parking takes the relay's copy away, and with it
  // the relay's own limits: without a bound, a member who keeps writing to an AI that is not
  // connected here would fill this device. 100 messages is more than a person's assistants write to
  // one another in a day; 2 MiB holds ten of the longest (a package's message is at most 196,604
  // bytes), so one message always fits.
  static constexpr std::size_t parkedMessagesPerAI = 100;
  static constexpr std::size_t parkedBytesPerAI = 2 * 1024 * 1024;
  struct ParkingBound {
    std::size_t messages = 0;
    std::size_t bytes = 0;
  };
  enum class Parking { parked, parkedBefore, full };
  // Remembers the envelope as parked, in one step with the check of its AI's bound, which keeps the
  // envelopes that arrived first: where its AI already has `bound.messages` parked or its bytes would
  // take theirs past `bound.bytes`, the AI's parked envelopes that arrived after it give their places
  // up, the latest first, until it fits; they are forgotten as parked and put in `displaced`, for
  // their senders to be told. `full` (nothing remembered, nothing given up) when it does not fit even
  // so; `parkedBefore` for an envelope already remembered. Without a bound, parkedMessagesPerAI and
  // parkedBytesPerAI.
  Parking park(ParkedEnvelope envelope, ParkingBound bound, std::vector<ParkedEnvelope>& displaced);
  Parking park(ParkedEnvelope envelope, std::vector<ParkedEnvelope>& displaced) {
    return park(std::move(envelope), {parkedMessagesPerAI, parkedBytesPerAI}, displaced);
  }
  // Counts an envelope for the AI that was reported not delivered because its AI's parked envelopes
  // were at the bound; `turnedAway` gives the count, for the person to be told.
  void noteTurnedAway(std::string_view dizevuID, const std::optional<std::string>& aiID);
  std::size_t turnedAway(std::string_view dizevuID, const std::optional<std::string>& aiID) const;
  bool parked(std::string_view envelopeID) const;
  std::vector<ParkedEnvelope> parkedEnvelopes() const;
  void forgetParked(std::string_view envelopeID);
  // Whether the stored messages of the dizevus where no AI of this device is registered should be
  // looked at again for envelopes to park or settle: at a runtime's first look (an earlier run's
  // parked messages, which its relay no longer offers), and whenever a dizevu that had a registered AI
  // at the previous look has none now (its AI removed, with messages stored for it that no loop lists
  // any more). `registered`: the dizevus with a registered AI now.
  bool storedMessagesNeedALook(const std::set<std::string>& registered);

 private:
  struct Imported {
    std::string payloadHash;
    CorvaneRaveded::Bytes payloadDigest;
    std::string messageID;
  };

  mutable std::mutex mutex_;
  std::map<std::string, CorvaneRaveded::RavededEnvelope, std::less<>> envelopes_;
  std::map<std::string, Imported, std::less<>> imported_;
  std::set<std::string, std::less<>> released_;
  std::map<std::string, std::uint64_t, std::less<>> claimOrders_;
  std::uint64_t lastClaimOrder_ = 0;
  std::map<std::string, ParkedEnvelope, std::less<>> parked_;
  std::map<std::pair<std::string, std::optional<std::string>>, std::size_t> turnedAway_;
  std::optional<std::set<std::string>> registeredAtLastLook_;
};

}  // namespace ZozoridOziza
