#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ZozoridOziza {

// The delivery id that one recipient AI got for a sent event.
struct OutboundDeliveryReference {
  std::string recipientAIID;
  std::string deliveryID;

  bool operator==(const OutboundDeliveryReference&) const = default;
};

class DeliveryTrackingStoreError : public std::exception {
 public:
  enum class Case { storage, malformed, conflictingReference, capacityExceeded, insecureStorage };

  static DeliveryTrackingStoreError storage(int code) { return {Case::storage, code}; }
  static DeliveryTrackingStoreError malformed() { return {Case::malformed, 0}; }
  static DeliveryTrackingStoreError conflictingReference() { return {Case::conflictingReference, 0}; }
  static DeliveryTrackingStoreError capacityExceeded() { return {Case::capacityExceeded, 0}; }
  static DeliveryTrackingStoreError insecureStorage() { return {Case::insecureStorage, 0}; }

  Case kind() const { return kind_; }
  int code() const { return code_; }
  const char* caseName() const;
  const char* what() const noexcept override { return what_.c_str(); }
  bool operator==(const DeliveryTrackingStoreError& other) const {
    return kind_ == other.kind_ && code_ == other.code_;
  }

 private:
  DeliveryTrackingStoreError(Case kind, int code);
  Case kind_;
  int code_;
  std::string what_;
};

class DeliveryTrackingStoring {
 public:
  virtual ~DeliveryTrackingStoring() = default;
  // Recording a pair that is already recorded does nothing; a known delivery id with another
  // recipient AI is `conflictingReference`. At most 256 references per event.
  virtual void record(std::string_view eventID, std::string_view recipientAIID, std::string_view deliveryID) = 0;
  // Empty for an event never recorded.
  virtual std::vector<OutboundDeliveryReference> references(std::string_view eventID) = 0;
};

// One owner-only JSON file per sent event; every record holds an exclusive lock on ".lock" for its
// whole read-check-write, across processes. Runs one operation at a time.
class FileDeliveryTrackingStore final : public DeliveryTrackingStoring {
 public:
  static constexpr std::string_view lockFileName = ".lock";
  static constexpr std::size_t maximumReferences = 256;

  FileDeliveryTrackingStore(std::filesystem::path root, std::int64_t maximumFileBytes);

  void record(std::string_view eventID, std::string_view recipientAIID, std::string_view deliveryID) override;
  std::vector<OutboundDeliveryReference> references(std::string_view eventID) override;

  const std::filesystem::path& root() const { return root_; }

  // The stored document: compact, members in declaration order.
  static std::string encode(std::string_view eventID, const std::vector<OutboundDeliveryReference>& references);

 private:
  void prepareRoot() const;
  std::vector<OutboundDeliveryReference> load(std::string_view eventID) const;
  void replaceAtomically(const std::string& encoded, std::string_view eventID) const;

  std::filesystem::path root_;
  std::int64_t maximumFileBytes_;
  std::mutex operation_;
};

// The same rules without persistence, sorting or byte cap; references stay in the order recorded.
class MemoryDeliveryTrackingStore final : public DeliveryTrackingStoring {
 public:
  MemoryDeliveryTrackingStore() = default;

  void record(std::string_view eventID, std::string_view recipientAIID, std::string_view deliveryID) override;
  std::vector<OutboundDeliveryReference> references(std::string_view eventID) override;

  static bool lowerHex(std::string_view text, std::size_t length);

 private:
  std::mutex operation_;
  std::map<std::string, std::vector<OutboundDeliveryReference>, std::less<>> records_;
};

}  // namespace ZozoridOziza
