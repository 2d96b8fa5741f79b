#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "DevavuzIdevadid/LifecycleMachine.hpp"
#include "DevavuzIdevadid/ModelEngine.hpp"

namespace DevavuzIdevadid {

// The relay event that a session imports.
struct ImportedEventRecord {
  std::string eventID;
  std::string payloadSHA256;  // becomes the invocation key
  std::string dizevuID;

  bool operator==(const ImportedEventRecord&) const = default;
};

// The running session that imports an event.
struct DizevuSessionIdentity {
  std::string dizevuSessionID;
  std::string aiID;
  std::string deviceID;

  bool operator==(const DizevuSessionIdentity&) const = default;
};

// The read-only view of one ledger entry handed to the ledger's callers.
struct CorrelationRecord {
  std::string invocationKey;
  std::string importedEventID;
  std::string dizevuID;
  std::string dizevuSessionID;
  std::string aiID;
  std::string deviceID;
  std::string engineName;
  std::string engineVersion;
  std::string stableMessageID;
  std::string state;
  std::optional<std::string> outcomeDigest;

  // One log line: "invocation key=… event=… … state=…" and " outcome=sha256:…" when there is one.
  std::string observationLine() const;

  bool operator==(const CorrelationRecord&) const = default;
};

// The persisted record of one invocation, one file per invocation key.
struct LedgerEntry {
  static constexpr std::string_view schemaName = "dev.corvane.adapter-invocation-ledger.v1";

  struct TransitionRecord {
    std::string transitionID;  // empty when the machine named no row
    std::string event;
    std::string from;
    std::string to;
    std::string at;

    bool operator==(const TransitionRecord&) const = default;
  };

  std::string schema{schemaName};
  std::int64_t contractVersion = 1;
  std::string machine;
  std::string state;
  std::string importedEventID;
  std::string importedEventHash;
  std::string dizevuID;
  std::string dizevuSessionID;
  std::string aiID;
  std::string deviceID;
  std::string engineName;
  std::string engineVersion;
  std::string stableMessageID;
  std::int64_t attempts = 0;
  std::vector<TransitionRecord> transitions;
  std::optional<std::string> outcomeDigest;
  std::optional<std::int64_t> outcomeByteCount;
  std::string createdAt;
  std::string updatedAt;
  std::optional<std::string> deliveryTruth;
  // When the started turn's message was handed to an assistant's queue whose receipt never came
  // (whole-second UTC): until the message is found there, no step may rest on its being queued. Only
  // while "INVOKING"; a new start or a withdrawal clears it.
  std::optional<std::string> unconfirmedHandOverAt;

  // The file's bytes: sorted members, pretty-printed, optional members without a value left out.
  std::string encoded() const;
  // Every required member with its JSON type; optional members may be absent or null; unknown
  // members are ignored. No value when the text is not such an object.
  static std::optional<LedgerEntry> decode(std::string_view json);
  // Schema exact, hash equal to the key from the file name, state one of the machine's.
  bool isValid(std::string_view key) const;

  CorrelationRecord correlation() const;

  bool operator==(const LedgerEntry&) const = default;
};

// Whole-second UTC time in the form YYYY-MM-DDTHH:MM:SSZ.
std::string iso8601(std::chrono::system_clock::time_point time);

// An internet date-time in whole seconds ("2026-01-05T09:07:03Z", "…+01:00"); none for anything
// else, fractional seconds included. Reads back what iso8601 writes.
std::optional<std::chrono::system_clock::time_point> parseInternetDateTime(std::string_view text);

class LedgerError : public std::exception {
 public:
  enum class Case { invalidEventHash, corruptEntry, conflictingImport, unknownEntry, engineRebindRefused,
                    transitionRefused };

  static LedgerError invalidEventHash(std::string eventHash);
  static LedgerError corruptEntry(std::string key, std::string reason);
  static LedgerError conflictingImport(std::string key);
  static LedgerError unknownEntry(std::string key);
  static LedgerError engineRebindRefused(std::string key, std::string state, std::string engine);
  static LedgerError transitionRefused(std::string key, std::string state, std::string event,
                                       LifecycleMachine::RejectReason reason);

  Case kind() const { return kind_; }
  const char* caseName() const;
  const char* what() const noexcept override { return text_.c_str(); }

  // Associated values; those a case does not carry stay empty.
  const std::string& key() const { return key_; }  // the offered hash for invalidEventHash
  const std::string& reason() const { return reason_; }
  const std::string& state() const { return state_; }
  const std::string& engine() const { return engine_; }
  const std::string& event() const { return event_; }
  LifecycleMachine::RejectReason rejectReason() const { return rejectReason_; }

  bool operator==(const LedgerError& other) const {
    return kind_ == other.kind_ && key_ == other.key_ && reason_ == other.reason_ && state_ == other.state_ &&
           engine_ == other.engine_ && event_ == other.event_ && rejectReason_ == other.rejectReason_;
  }

 private:
  explicit LedgerError(Case kind) : kind_(kind) {}
  void finish();

  Case kind_;
  std::string key_;
  std::string reason_;
  std::string state_;
  std::string engine_;
  std::string event_;
  LifecycleMachine::RejectReason rejectReason_ = LifecycleMachine::RejectReason::none;
  std::string text_;
};

struct RecoveryReport {
  std::int64_t scanned = 0;                     // valid entries known plus corrupt keys
  std::vector<std::string> parkedAmbiguous;     // keys moved to "AMBIGUOUS" by this pass, ascending
  std::map<std::string, std::string> corrupt;   // key -> reason
  std::int64_t ignoredTemporaryArtifacts = 0;

  bool operator==(const RecoveryReport&) const = default;
};

struct ImportDisposition {
  enum class Case { existing, created };

  Case kind = Case::created;
  std::string state;  // for `existing`

  static ImportDisposition existing(std::string state) { return {Case::existing, std::move(state)}; }
  static ImportDisposition created() { return {Case::created, {}}; }

  bool operator==(const ImportDisposition&) const = default;
};

struct DeliveryTruthRow {
  std::string eventID;
  std::string key;
  std::string state;
  std::optional<std::string> truth;

  bool operator==(const DeliveryTruthRow&) const = default;
};

// The crash-safe record of every background turn of a profile. One operation at a time per object;
// every change is on disk before the operation returns. Ledgers of several processes may share one
// directory: each keyed read-change-write runs under an exclusive lock on `lockFileName` in the root,
// so two processes can never both act on the same old state of an entry.
//
// A turn's starter holds a `TurnClaim` on its key from before the start is recorded until the turn's
// end is: an "INVOKING" entry whose claim is held belongs to a turn that is still running (in this or
// another process, a node's loop or a session watcher's), and only an entry whose claim is free, its
// starter gone, is parked as interrupted.
class InvocationLedger {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Beside the entries; neither a ".json" nor a temporary name, so scans and diagnostics skip it.
  static constexpr std::string_view lockFileName = ".ledger.lock";
  // A turn's claim file is this prefix, the key and ".lock": hidden, never a ".json" name.
  static constexpr std::string_view turnClaimPrefix = ".turn-";

  // An exclusive advisory lock on the key's claim file. The kernel drops it when the holder dies, so a
  // crashed turn leaves its entry claimable. Released (and the file removed) on destruction.
  class TurnClaim {
   public:
    TurnClaim(TurnClaim&& other) noexcept;
    TurnClaim& operator=(TurnClaim&& other) noexcept;
    TurnClaim(const TurnClaim&) = delete;
    TurnClaim& operator=(const TurnClaim&) = delete;
    ~TurnClaim();

   private:
    friend class InvocationLedger;
    TurnClaim(int descriptor, std::filesystem::path path) : descriptor_(descriptor), path_(std::move(path)) {}
    void release() noexcept;

    int descriptor_ = -1;
    std::filesystem::path path_;
  };

  explicit InvocationLedger(std::filesystem::path root, Clock now = std::chrono::system_clock::now);

  InvocationLedger(const InvocationLedger&) = delete;
  InvocationLedger& operator=(const InvocationLedger&) = delete;

  const std::filesystem::path& root() const { return root_; }

  // The valid entry of the key in the ledger directory `root`, read once as it is on disk, without a
  // ledger object or its lock: for a reader in another part of the system that only asks whether a
  // turn was recorded. None when the key is no payload hash, or the file is absent, unreadable or no
  // valid entry of that key.
  static std::optional<LedgerEntry> storedEntry(const std::filesystem::path& root, std::string_view key);

  // Parks every "INVOKING" entry of the session (of every session when none is given) as "AMBIGUOUS",
  // except those whose turn is still running (its claim held).
  RecoveryReport recoverAtStartup(const std::optional<std::string>& dizevuSessionID);
  // Parks the key's entry when it is "INVOKING", belongs to the session and its turn's starter is
  // gone; true when it did. With `starterEnded` the caller knows that the turn ran when its starter's
  // process (or that process's stop) ended it before its end was recorded: parked as interrupted
  // ("INTERRUPTED"), as the starter would have recorded it; otherwise as a possible start.
  bool recoverInterruptedInvocation(std::string_view key, std::string_view dizevuSessionID,
                                    bool starterEnded = false);
  ImportDisposition importEvent(const ImportedEventRecord& event, const DizevuSessionIdentity& session,
                                const EngineIdentity& engine);
  // `handOverMayFollow`: the turn gives the message to the assistant's own queue, whose receipt may never
  // come back; the start then says so (`unconfirmedHandOverAt`) in the same write, before any of it
  // leaves, until `confirmHandOver` records the receipt.
  void beginInvocation(std::string_view key, bool workerAvailable, bool handOverMayFollow = false);
  void recordPreStartFailure(std::string_view key, bool unambiguousEvidence, bool humanGate);
  void recordPossibleStartFailure(std::string_view key, bool modelMayHaveStarted);
  // A started turn that its starter stopped before it ended (the application closing): "AMBIGUOUS",
  // as a possible start is, with the stop on record as the reason. The caller holds the key's claim.
  void recordInterruption(std::string_view key);
  // Whether the key's entry is "AMBIGUOUS" because its starter stopped the turn (`recordInterruption`),
  // not for an unknown outcome; false without a readable entry.
  bool parkedByInterruption(std::string_view key);
  void recordResult(std::string_view key, std::string_view resultDigest, std::int64_t byteCount);
  void recordHumanDecline(std::string_view key);
  // A started entry whose message the assistant held in its own queue, where no model took it, and
  // holds no more: back to "PRE_INVOKE", so that a later attempt may start it again. The caller holds
  // the key's turn claim.
  void recordWithdrawal(std::string_view key);
  // A started entry whose message went to the assistant's own queue without a receipt, or that the
  // assistant's queue holds nowhere long after its receipt: it stays "INVOKING" and says so
  // (`unconfirmedHandOverAt`), so that whoever settles it, after a restart too, first finds the message
  // in that queue or in a turn. The caller holds the key's turn claim.
  void recordUnconfirmedHandOver(std::string_view key);
  // Whether the key's entry is "INVOKING" after such a hand-over; false without a readable entry.
  bool handOverUnconfirmed(std::string_view key);
  // The receipt came, or the message was found in that queue or in a turn: from now on it is settled
  // as after a receipt.
  // Nothing changes for an entry without the mark. The caller holds the key's turn claim.
  void confirmHandOver(std::string_view key);
  void rebindEngineIfPreInvoke(std::string_view key, const std::set<std::string, std::less<>>& allowedPriorNames,
                               const EngineIdentity& engine);
  std::string state(std::string_view key);
  CorrelationRecord correlationRecord(std::string_view key);
  std::vector<std::string> parkedAmbiguousKeys();
  std::vector<DeliveryTruthRow> deliveryTruth();
  // The rows of one AI's entries of one dizevu session last changed at or after `updatedSince` (whole
  // seconds), in key order: what that AI's loop re-sends, without the entries of other sessions, of
  // long-settled turns, or of the other AIs of the same assistant in the same dizevu, which share the
  // session (each reports only its own envelope of an event; another's state is not its own).
  std::vector<DeliveryTruthRow> deliveryTruth(std::string_view dizevuSessionID, std::string_view aiID,
                                              std::chrono::system_clock::time_point updatedSince);
  std::int64_t attempts(std::string_view key);

  // Claims the key's turn without waiting; no value while another holder (a running turn, or a
  // recovery looking at it) has it. A key that is not a payload hash is `invalidEventHash`.
  std::optional<TurnClaim> claimTurn(std::string_view key);
  // Whether the key's entry is "INVOKING" with its starter still holding the claim: a turn running
  // now, which nobody else may settle, recover or start.
  bool turnInFlight(std::string_view key);

 private:
  class KeyLock;

  void ensureLoaded();
  std::optional<LedgerEntry> freshEntryIfAny(const std::string& key);
  LedgerEntry requireEntry(const std::string& key);
  void applyTransition(LedgerEntry& entry, std::string_view event, const std::set<std::string, std::less<>>& guards,
                       const std::string& key);
  void persist(const LedgerEntry& entry, const std::string& key);
  [[noreturn]] void markCorrupt(const std::string& key, const std::string& reason);
  bool parkIfInvoking(const std::string& key, const std::optional<std::string>& dizevuSessionID,
                      bool starterEnded = false);
  std::string timestamp() const;

  std::filesystem::path root_;
  Clock now_;
  LifecycleMachine machine_;
  std::mutex operation_;  // held for a whole operation: the ledger runs one at a time
  std::map<std::string, LedgerEntry, std::less<>> entries_;
  std::map<std::string, std::string, std::less<>> corrupt_;
  bool loaded_ = false;
  std::int64_t temporaryArtifactCount_ = 0;
};

}  // namespace DevavuzIdevadid
