#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CorvaneRaveded/ContractV1.hpp"

namespace ZozoridOziza {

// One queued delivery-state report of an inbound message.
struct PendingDeliveryUpdate {
  std::string messageID;   // 32 lower-case hex digits
  std::string deliveryID;  // 32 lower-case hex digits
  CorvaneRaveded::DeliveryResult::State state = CorvaneRaveded::DeliveryResult::State::delivered;
  std::optional<std::string> outcomeHash;  // 64 lower-case hex digits
  std::uint64_t sequence = 0;              // from 1, per message
  std::string idempotencyKey;              // 64 lower-case hex digits

  bool operator==(const PendingDeliveryUpdate&) const = default;

  // SHA-256 of "corvane-delivery-update-v2", the message id, the delivery id, the sequence in
  // decimal, the state's text and the outcome hash (or nothing), joined by single zero bytes; as hex.
  static std::string idempotencyKeyFor(std::string_view messageID, std::string_view deliveryID,
                                       std::uint64_t sequence, CorvaneRaveded::DeliveryResult::State state,
                                       const std::optional<std::string>& outcomeHash);
};

class DeliveryUpdateOutboxError : public std::exception {
 public:
  enum class Case { storage, malformed, outOfOrder, capacityExceeded, insecureStorage };

  static DeliveryUpdateOutboxError storage(int code) { return {Case::storage, code}; }
  static DeliveryUpdateOutboxError malformed() { return {Case::malformed, 0}; }
  static DeliveryUpdateOutboxError outOfOrder() { return {Case::outOfOrder, 0}; }
  static DeliveryUpdateOutboxError capacityExceeded() { return {Case::capacityExceeded, 0}; }
  static DeliveryUpdateOutboxError insecureStorage() { return {Case::insecureStorage, 0}; }

  Case kind() const { return kind_; }
  int code() const { return code_; }
  const char* caseName() const;
  const char* what() const noexcept override { return what_.c_str(); }
  bool operator==(const DeliveryUpdateOutboxError& other) const {
    return kind_ == other.kind_ && code_ == other.code_;
  }

 private:
  DeliveryUpdateOutboxError(Case kind, int code);
  Case kind_;
  int code_;
  std::string what_;
};

// The queue of reports one message still owes the relay, with the counter and the last report
// accepted. Entries are never removed, so a message's sequence numbers never repeat.
struct DeliveryUpdateOutboxEntry {
  static constexpr std::size_t maximumQueued = 32;

  std::uint64_t zediSequence = 1;
  std::optional<PendingDeliveryUpdate> lastAccepted;
  std::vector<PendingDeliveryUpdate> queue;

  bool operator==(const DeliveryUpdateOutboxEntry&) const = default;

  // The staging and completion rules; each returns whether the entry changed (and must be stored).
  // Arguments are checked by the caller.
  bool stage(std::string_view messageID, std::string_view deliveryID, CorvaneRaveded::DeliveryResult::State state,
             const std::optional<std::string>& outcomeHash, PendingDeliveryUpdate& result);
  bool complete(std::string_view idempotencyKey);
};

class DeliveryUpdateOutboxStoring {
 public:
  virtual ~DeliveryUpdateOutboxStoring() = default;
  // The report that stands for these arguments in the queue: a repeat of the last accepted report
  // returns it (queued again, with its old sequence and key, after it was completed); a DELIVERED or
  // NEEDS_APPROVAL for the delivery whose last accepted report is COMPLETED returns that COMPLETED
  // report as it is (queued or not) and changes nothing.
  virtual PendingDeliveryUpdate stage(std::string_view messageID, std::string_view deliveryID,
                                      CorvaneRaveded::DeliveryResult::State state,
                                      const std::optional<std::string>& outcomeHash) = 0;
  // The oldest queued report of every message with a non-empty queue, by message id.
  virtual std::vector<PendingDeliveryUpdate> heads() = 0;
  // Removes the head when it carries the key; a key that is not queued is done already; a key queued
  // behind the head is `outOfOrder`.
  virtual void complete(std::string_view messageID, std::string_view idempotencyKey) = 0;
  virtual std::int64_t pendingCount() = 0;
  // The report staged last for the message, queued or already completed; nothing when none was
  // staged. An outbox that keeps no history has none.
  virtual std::optional<PendingDeliveryUpdate> latest(std::string_view /*messageID*/) { return std::nullopt; }
};

class MemoryDeliveryUpdateOutbox final : public DeliveryUpdateOutboxStoring {
 public:
  MemoryDeliveryUpdateOutbox() = default;

  PendingDeliveryUpdate stage(std::string_view messageID, std::string_view deliveryID,
                              CorvaneRaveded::DeliveryResult::State state,
                              const std::optional<std::string>& outcomeHash) override;
  std::vector<PendingDeliveryUpdate> heads() override;
  void complete(std::string_view messageID, std::string_view idempotencyKey) override;
  std::int64_t pendingCount() override;
  std::optional<PendingDeliveryUpdate> latest(std::string_view messageID) override;

  static bool lowerHex(std::string_view text, std::size_t length);
  // The record rules of a stored report, its key recomputed included; raises `malformed`.
  static void validate(const PendingDeliveryUpdate& update);
  // The argument rules; raise `malformed`.
  static void validateStage(std::string_view messageID, std::string_view deliveryID,
                            CorvaneRaveded::DeliveryResult::State state, const std::optional<std::string>& outcomeHash);
  static void validateComplete(std::string_view messageID, std::string_view idempotencyKey);
  // Heads sorted by message id, then key.
  static void sortHeads(std::vector<PendingDeliveryUpdate>& heads);

 private:
  std::mutex operation_;
  std::map<std::string, DeliveryUpdateOutboxEntry, std::less<>> entries_;
};

}  // namespace ZozoridOziza
