#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ZozoridOziza/DeliveryUpdateOutbox.hpp"

namespace ZozoridOziza {

// The outbox the running system uses: one JSON queue file per inbound message in an owner-only
// directory. Every operation, reads included, runs under an exclusive lock on ".lock", so that the
// processes of a profile share the outbox: the load, change and write of an entry are one step.
class FileDeliveryUpdateOutbox final : public DeliveryUpdateOutboxStoring {
 public:
  static constexpr std::string_view lockFileName = ".lock";

  // `beforeCommit` runs after a new queue file is complete and before it is renamed into place:
  // nothing in the running system, a stand-in for a crash or failure at that moment in tests.
  FileDeliveryUpdateOutbox(std::filesystem::path root, std::int64_t maximumFileBytes,
                           std::function<void()> beforeCommit = {});

  PendingDeliveryUpdate stage(std::string_view messageID, std::string_view deliveryID,
                              CorvaneRaveded::DeliveryResult::State state,
                              const std::optional<std::string>& outcomeHash) override;
  std::vector<PendingDeliveryUpdate> heads() override;
  void complete(std::string_view messageID, std::string_view idempotencyKey) override;
  std::int64_t pendingCount() override;
  std::optional<PendingDeliveryUpdate> latest(std::string_view messageID) override;

  const std::filesystem::path& root() const { return root_; }

  // The queue file of a message: compact, members in declaration order, "version" 2.
  static std::string encode(std::string_view messageID, const DeliveryUpdateOutboxEntry& entry);

 private:
  void prepareRoot() const;
  DeliveryUpdateOutboxEntry load(std::string_view messageID) const;
  void persist(std::string_view messageID, const DeliveryUpdateOutboxEntry& entry) const;
  std::vector<std::string> listMessageIDs() const;

  std::filesystem::path root_;
  std::int64_t maximumFileBytes_;
  std::function<void()> beforeCommit_;
  std::mutex operation_;
};

}  // namespace ZozoridOziza
