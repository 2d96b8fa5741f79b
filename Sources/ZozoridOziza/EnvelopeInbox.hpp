#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "CorvaneRaveded/Bytes.hpp"
#include "CorvaneRaveded/ContractV1.hpp"

namespace ZozoridOziza {

// The envelopes this runtime claimed at the relay and has not finished settling, by relay id.
// Nothing is persisted: a restarted runtime claims them again. Safe from any thread.
class EnvelopeInbox {
 public:
  // Stores each envelope in order under its id, replacing an entry with the same id.
  void absorb(const std::vector<CorvaneRaveded::RavededEnvelope>& envelopes);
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
  struct ParkedEnvelope {
    std::string dizevuID;
    std::string messageID;
    std::string envelopeID;
    std::optional<std::string> aiID;  // the AI its package names or it is bound to; none for a free one
    bool operator==(const ParkedEnvelope&) const = default;
  };
  void rememberParked(ParkedEnvelope envelope);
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
  std::map<std::string, ParkedEnvelope, std::less<>> parked_;
  std::optional<std::set<std::string>> registeredAtLastLook_;
};

}  // namespace ZozoridOziza
