#pragma once

// The device's trust gate between the relay's directory listings, which it does not trust, and the
// code that seals and opens dizevu messages. Every call pages through a dizevu's roster listing,
// verifies the whole chain from epoch 1 with each signer pinned from that device's verified
// identity history, offers the newest epoch to the roster floor, and only then answers: to which
// devices and keys a message must be sealed, what the current roster is, or whether a received
// package is genuine. Nothing verified survives a call; only the floor does.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CorvaneRaveded/Bytes.hpp"
#include "CorvaneRaveded/EnvelopeSealer.hpp"
#include "CorvaneRaveded/LocalWireIdentity.hpp"
#include "CorvaneRaveded/PackageOpening.hpp"
#include "CorvaneRaveded/WireIdentityRecord.hpp"
#include "CorvaneRaveded/WireRoster.hpp"

namespace CorvaneRaveded {

class RavededClient;
class WireRosterFloorStoring;

class WireDirectoryError : public std::exception {
 public:
  enum class Case {
    identityUnavailable,
    memberKeyMismatch,
    recipientNotInRoster,
    emptyRoster,
    incompleteRosterHistory,
    identityHashMismatch,
    localDeviceNotInRoster,
    ambiguousLocalAI,
    rosterRollback,
    rosterEquivocation,
  };

  // A device id in lower-case hex.
  static WireDirectoryError identityUnavailable(std::string deviceID) {
    return {Case::identityUnavailable, std::move(deviceID)};
  }
  // A device id in lower-case hex.
  static WireDirectoryError memberKeyMismatch(std::string deviceID) {
    return {Case::memberKeyMismatch, std::move(deviceID)};
  }
  // The requested AI id exactly as given.
  static WireDirectoryError recipientNotInRoster(std::string aiID) {
    return {Case::recipientNotInRoster, std::move(aiID)};
  }
  static WireDirectoryError emptyRoster() { return {Case::emptyRoster, {}}; }
  static WireDirectoryError incompleteRosterHistory() { return {Case::incompleteRosterHistory, {}}; }
  static WireDirectoryError identityHashMismatch() { return {Case::identityHashMismatch, {}}; }
  static WireDirectoryError localDeviceNotInRoster() { return {Case::localDeviceNotInRoster, {}}; }
  static WireDirectoryError ambiguousLocalAI() { return {Case::ambiguousLocalAI, {}}; }
  static WireDirectoryError rosterRollback() { return {Case::rosterRollback, {}}; }
  static WireDirectoryError rosterEquivocation() { return {Case::rosterEquivocation, {}}; }

  Case errorCase() const noexcept { return case_; }
  // Empty for the cases that carry nothing.
  const std::string& text() const noexcept { return text_; }
  const char* caseName() const noexcept;
  const char* what() const noexcept override { return what_.c_str(); }
  bool operator==(const WireDirectoryError& other) const noexcept {
    return case_ == other.case_ && text_ == other.text_;
  }

 private:
  WireDirectoryError(Case errorCase, std::string text);
  Case case_;
  std::string text_;
  std::string what_;
};

// One sealing target of an outbound message.
struct WireSendRecipient {
  std::string aiID;           // exactly as the caller gave it
  Bytes deviceID;             // 16 bytes, a device that carries that AI in the roster
  Bytes encryptionPublicKey;  // 32 bytes, that device's X25519 key at the generation the roster names

  bool operator==(const WireSendRecipient&) const = default;
};

// What an outbound message is sealed against.
struct WireSendSnapshot {
  WireRoster::Snapshot roster;  // the newest verified roster
  std::string senderAIID;
  std::vector<WireSendRecipient> recipients;  // per requested AI, one per device row, in roster order

  // The recipients as the sealer takes them, one package per entry, in the same order.
  std::vector<WireCrypto::Recipient> sealingRecipients() const;

  bool operator==(const WireSendSnapshot&) const = default;
};

// A received package that opened under the roster it names.
struct WireOpenedEnvelope {
  WireCrypto::OpenResult package;
  WireRoster::Snapshot roster;  // the verified roster whose epoch and hash the package names
  // The newest verified roster of the same call: a package that names an older epoch is accepted
  // only from a sender that is still a member there, so the message reader checks its sender AI
  // against this roster as well.
  WireRoster::Snapshot newestRoster;

  bool operator==(const WireOpenedEnvelope&) const = default;
};

// Calls block the calling thread; several threads may call at once, since the directory holds no
// state of its own (floor updates meet in the floor store, relay calls in the client's turn).
class RavededWireDirectory {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Stores the values; no other work. Without a clock the system clock stamps each listing's proof.
  RavededWireDirectory(std::shared_ptr<RavededClient> client, Bytes localDeviceID, LocalWireIdentity localWire,
                       std::shared_ptr<WireRosterFloorStoring> rosterFloors, Clock clock = {});

  // Relay listings are accepted up to this many records per dizevu, and entries per device.
  static constexpr std::size_t maxListedRecords = 4096;

  const Bytes& localDeviceID() const noexcept { return localDeviceID_; }

  // The devices and keys to seal one outbound message to, against the newest verified roster.
  // Every row of that roster must match its device's identity history, this device's own keys must
  // be the ones the roster names, and without `senderAIID` this device must carry exactly one AI.
  WireSendSnapshot resolve(ByteView dizevuID, const std::vector<std::string>& recipientAIIDs,
                           const std::optional<std::string>& senderAIID);

  // The newest verified roster of the dizevu.
  WireRoster::Snapshot latestRoster(ByteView dizevuID);

  // Opens a package delivered to this device through `dizevuID`, at `now` (whole seconds since
  // 1970). The package may name an older epoch of the chain, but only a sender whose device, with
  // the same signing key, is still a row of the newest roster is accepted.
  WireOpenedEnvelope open(ByteView package, ByteView dizevuID, std::uint64_t now);

 private:
  using IdentityHistory = std::vector<WireIdentityRecord::Validated>;
  using IdentityCache = std::map<Bytes, IdentityHistory, BytesOrder>;

  struct VerifiedRosterHistory {
    std::vector<WireRoster::Snapshot> snapshots;  // epoch order, the first at epoch 1
    IdentityCache cache;
  };

  VerifiedRosterHistory verifiedRosterHistory(ByteView dizevuID);
  const IdentityHistory& identityHistory(const std::string& dizevuIDHex, ByteView deviceID, IdentityCache& cache);
  static void require(const WireRoster::Member& member, const IdentityHistory& history);

  std::chrono::system_clock::time_point now() const;

  const std::shared_ptr<RavededClient> client_;
  const Bytes localDeviceID_;
  const LocalWireIdentity localWire_;
  const std::shared_ptr<WireRosterFloorStoring> rosterFloors_;
  const Clock clock_;
};

}  // namespace CorvaneRaveded
