#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CorvaneRaveded/ContractV1.hpp"

namespace ZozoridOziza {

enum class RejectedEnvelopeReason { invalidEnvelope };
enum class RejectedEnvelopeState { pendingCoreAcknowledgement, acknowledged };

std::string_view rawValue(RejectedEnvelopeReason reason);  // "INVALID_ENVELOPE"
std::string_view rawValue(RejectedEnvelopeState state);    // "PENDING_CORE_ACK", "ACKNOWLEDGED"

// A quarantined inbound envelope that can never be opened, kept until the relay has deleted it.
struct RejectedEnvelopeRecord {
  std::string envelopeID;
  std::string dizevuID;
  std::string senderDeviceID;
  std::string payloadHash;
  RejectedEnvelopeReason reason = RejectedEnvelopeReason::invalidEnvelope;
  std::int64_t observedAt = 0;
  RejectedEnvelopeState state = RejectedEnvelopeState::pendingCoreAcknowledgement;

  bool operator==(const RejectedEnvelopeRecord&) const = default;
};

class RejectedEnvelopeStoreError : public std::exception {
 public:
  enum class Case { storage, malformed, equivocation, quota };

  static RejectedEnvelopeStoreError storage(int code) { return {Case::storage, code}; }
  static RejectedEnvelopeStoreError malformed() { return {Case::malformed, 0}; }
  static RejectedEnvelopeStoreError equivocation() { return {Case::equivocation, 0}; }
  static RejectedEnvelopeStoreError quota() { return {Case::quota, 0}; }

  Case kind() const { return kind_; }
  int code() const { return code_; }
  const char* caseName() const;
  const char* what() const noexcept override { return what_.c_str(); }
  bool operator==(const RejectedEnvelopeStoreError& other) const {
    return kind_ == other.kind_ && code_ == other.code_;
  }

 private:
  RejectedEnvelopeStoreError(Case kind, int code);
  Case kind_;
  int code_;
  std::string what_;
};

class RejectedEnvelopeStoring {
 public:
  virtual ~RejectedEnvelopeStoring() = default;
  virtual std::optional<RejectedEnvelopeRecord> record(std::string_view id) = 0;
  // Records still waiting for the relay's deletion, oldest first, at most `limit` (1 to 100).
  virtual std::vector<RejectedEnvelopeRecord> pending(int limit) = 0;
  // Idempotent: the record already stored for the envelope comes back as it is.
  virtual RejectedEnvelopeRecord quarantine(const CorvaneRaveded::RavededEnvelope& envelope,
                                            RejectedEnvelopeReason reason, std::int64_t observedAt) = 0;
  virtual void markAcknowledged(std::string_view id, std::string_view payloadHash) = 0;
};

// One record file per envelope in a directory that every profile and process of the user shares;
// changes hold an exclusive lock on ".store.lock" for their whole read-check-write. When the store
// is full, a new record evicts the oldest acknowledged one; pending records are never evicted.
class FileRejectedEnvelopeStore final : public RejectedEnvelopeStoring {
 public:
  static constexpr std::string_view lockFileName = ".store.lock";

  // Without a root: <application data>/Corvane/rejected-envelopes.
  explicit FileRejectedEnvelopeStore(std::optional<std::filesystem::path> root = std::nullopt,
                                     int maximumEntries = 4096);

  std::optional<RejectedEnvelopeRecord> record(std::string_view id) override;
  std::vector<RejectedEnvelopeRecord> pending(int limit) override;
  RejectedEnvelopeRecord quarantine(const CorvaneRaveded::RavededEnvelope& envelope, RejectedEnvelopeReason reason,
                                    std::int64_t observedAt) override;
  void markAcknowledged(std::string_view id, std::string_view payloadHash) override;

  const std::filesystem::path& root() const { return root_; }
  int maximumEntries() const { return maximumEntries_; }

  // The stored document: compact, members sorted by name.
  static std::string encode(const RejectedEnvelopeRecord& record);

 private:
  void prepareRoot() const;
  void syncRoot() const;
  std::optional<RejectedEnvelopeRecord> read(const std::filesystem::path& path) const;
  std::vector<RejectedEnvelopeRecord> readAll() const;
  template <class Body>
  auto withStoreLock(Body body) const;
  void makeRoomForNewRecord() const;
  void replace(const RejectedEnvelopeRecord& record, const std::filesystem::path& path) const;

  std::filesystem::path root_;
  int maximumEntries_;
};

}  // namespace ZozoridOziza
