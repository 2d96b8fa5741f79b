#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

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
class ReplyCustodyStore {
 public:
  static constexpr std::string_view lockFileName = ".custody.lock";
  static constexpr std::int64_t maximumResultBytes = 1048576;
  static constexpr std::int64_t maximumFileBytes = 16384;

  explicit ReplyCustodyStore(std::filesystem::path root) : root_(std::move(root)) {}
  ReplyCustodyStore(const ReplyCustodyStore&) = delete;
  ReplyCustodyStore& operator=(const ReplyCustodyStore&) = delete;

  // Takes custody of a reply; a repeated call for the same reply returns the stored record whatever
  // its status; another reply under the key is `conflicting`.
  ReplyCustodyRecord prepare(std::string_view invocationKey, std::string_view requestID, std::string_view dizevuID,
                             const DevavuzIdevadid::EngineResult& result);
  void markPrepared(std::string_view invocationKey);
  void markPublished(std::string_view invocationKey);
  void markQuarantined(std::string_view invocationKey);
  std::optional<ReplyCustodyRecord> load(std::string_view invocationKey);

  const std::filesystem::path& root() const { return root_; }

  // The stored document: compact, members sorted by name.
  static std::string encode(const ReplyCustodyRecord& record);

 private:
  std::optional<ReplyCustodyRecord> loadUnlocked(std::string_view invocationKey) const;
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
// result in the ledger when the entry still shows the turn as running.
struct ReplyPublicationReconciler {
  using Publish = std::function<PreparedReplyPublishResult(const std::string& requestID, const std::string& dizevuID)>;

  DevavuzIdevadid::InvocationLedger& ledger;
  ReplyCustodyStore& custody;
  Publish publish;

  ReplyReconciliationOutcome reconcile(std::string_view invocationKey) const;
};

}  // namespace ZozoridOziza
