#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DevavuzIdevadid/InvocationLedger.hpp"
#include "DevavuzIdevadid/ModelEngine.hpp"

namespace ZozoridOziza {

enum class ReplyCustodyStatus { preparing, prepared, published, quarantined };

std::string_view rawValue(ReplyCustodyStatus status);  // the case name
std::optional<ReplyCustodyStatus> replyCustodyStatusFromRaw(std::string_view text);

// The hand-over record of a background reply; only `status` changes after creation.
struct ReplyCustodyRecord {
  std::int64_t version = 1;
  std::string invocationKey;  // 64 lower-case hex digits
  std::string requestID;      // 32 lower-case hex digits
  std::string dizevuID;       // 32 lower-case hex digits
  std::string resultDigest;   // 64 lower-case hex digits
  std::int64_t resultByteCount = 0;
  ReplyCustodyStatus status = ReplyCustodyStatus::preparing;

  bool operator==(const ReplyCustodyRecord&) const = default;
};

class ReplyCustodyError : public std::exception {
 public:
  enum class Case { malformed, conflicting, insecure };

  explicit ReplyCustodyError(Case kind) : kind_(kind) {}
  static ReplyCustodyError malformed() { return ReplyCustodyError(Case::malformed); }
  static ReplyCustodyError conflicting() { return ReplyCustodyError(Case::conflicting); }
  static ReplyCustodyError insecure() { return ReplyCustodyError(Case::insecure); }

  Case kind() const { return kind_; }
  const char* caseName() const;
  const char* what() const noexcept override { return caseName(); }
  bool operator==(const ReplyCustodyError& other) const { return kind_ == other.kind_; }

 private:
  Case kind_;
};

// One owner-only JSON record per invocation key. Every change (prepare and the three status changes)
// is one read-modify-write under an exclusive lock on `lockFileName` in the root, across store objects
// and processes, so that a "published" record is never overwritten by a slower writer that read it
// before it was published.
//
// While a record is "preparing", the reply text itself is kept beside it, owner-only, in the file of
// the key with `keptReplyExtension`: the record holds only the text's digest, and a preparation that
// failed (the relay out of reach while the reply was sealed) must still be finished later without
// running the worker again. The text goes once the record is prepared (or further); records without
// a kept text (older ones) behave as before.
class ReplyCustodyStore {
 public:
  static constexpr std::string_view lockFileName = ".custody.lock";
  static constexpr std::string_view keptReplyExtension = ".reply";
  static constexpr std::int64_t maximumResultBytes = 1048576;
  static constexpr std::int64_t maximumFileBytes = 16384;

  explicit ReplyCustodyStore(std::filesystem::path root) : root_(std::move(root)) {}
  ReplyCustodyStore(const ReplyCustodyStore&) = delete;
  ReplyCustodyStore& operator=(const ReplyCustodyStore&) = delete;

  // Takes custody of a reply, its text kept until the record is prepared; a repeated call for the same
  // reply returns the stored record whatever its status (keeping the text again when a "preparing"
  // record lost it); another reply under the key is `conflicting`.
  ReplyCustodyRecord prepare(std::string_view invocationKey, std::string_view requestID, std::string_view dizevuID,
                             const DevavuzIdevadid::EngineResult& result);
  void markPrepared(std::string_view invocationKey);
  void markPublished(std::string_view invocationKey);
  void markQuarantined(std::string_view invocationKey);
  std::optional<ReplyCustodyRecord> load(std::string_view invocationKey);
  // The kept text of a "preparing" record; no value without a record, for another status, without a
  // kept file, or when the file does not hold exactly the recorded reply. A kept file that is not a
  // private regular file of the user is `insecure`.
  std::optional<std::string> keptReply(std::string_view invocationKey);
  // Drops the kept text of a reply that the dizevu refused for good: nothing can ever prepare it, and
  // the record alone still tells the reply's digest.
  void discardKeptReply(std::string_view invocationKey);
  // Removes the kept texts that nothing will prepare any more: the text beside a record past
  // "preparing" (its removal failed then), and a text without any record once it is older than
  // `maximumAge` (a stop between writing the text and writing its record). The text of a "preparing"
  // record, and a file whose record cannot be read, stay. Returns the keys whose text was removed.
  std::vector<std::string> removeEndedKeptReplies(std::chrono::system_clock::time_point now,
                                                  std::chrono::seconds maximumAge);

  const std::filesystem::path& root() const { return root_; }

  // The stored document: compact, members sorted by name.
  static std::string encode(const ReplyCustodyRecord& record);

 private:
  std::optional<ReplyCustodyRecord> loadUnlocked(std::string_view invocationKey) const;
  std::optional<std::string> keptReplyUnlocked(const ReplyCustodyRecord& record) const;
  std::filesystem::path keptReplyPath(std::string_view invocationKey) const;
  void persist(const ReplyCustodyRecord& record) const;
  void changeStatus(std::string_view invocationKey, ReplyCustodyStatus status, bool overPublished);
  template <class Body>
  auto withCustodyLock(Body body) const;

  std::filesystem::path root_;
  std::mutex operation_;
};

// The relay's answer to a publication, as the reconciler tells it apart.
enum class PreparedReplyPublishResult { completed, accepted, missingOutbox, quarantined };

// ("COMPLETED","NONE"), ("WAITING","NONE"), ("REJECTED","INVALID_STATE"), ("REJECTED","UNSUPPORTED_VERSION");
// every other pair, or a missing text, gives nothing.
std::optional<PreparedReplyPublishResult> preparedReplyPublishResultFromWire(const std::optional<std::string>& status,
                                                                             const std::optional<std::string>& reason);

enum class ReplyReconciliationOutcome { noCustody, published, missingOutbox, quarantined };

// Settles the publication of one invocation's reply after a crash or restart, and records the turn's
// result in the ledger when the entry still shows the turn as running. A "preparing" record whose
// reply text is kept is first prepared again through `prepare` (when given) and marked prepared.
struct ReplyPublicationReconciler {
  using Publish = std::function<PreparedReplyPublishResult(const std::string& requestID, const std::string& dizevuID)>;
  // Seals the kept reply text of the record under its request id, as the first preparation would
  // have; throws when the sealed envelopes are not confirmed.
  using Prepare = std::function<void(const ReplyCustodyRecord& record, std::string_view replyText)>;

  DevavuzIdevadid::InvocationLedger& ledger;
  ReplyCustodyStore& custody;
  Publish publish;
  Prepare prepare;

  ReplyReconciliationOutcome reconcile(std::string_view invocationKey) const;
};

}  // namespace ZozoridOziza
