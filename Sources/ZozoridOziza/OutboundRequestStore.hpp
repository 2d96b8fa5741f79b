#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ZozoridOziza/SealedRavededEnvelope.hpp"

namespace ZozoridOziza {

class OutboundRequestStoreError : public std::exception {
 public:
  enum class Case { storage, malformed, conflictingRequest, capacityExceeded, expiredRequest, insecureStorage };

  static OutboundRequestStoreError storage(int code) { return {Case::storage, code}; }
  static OutboundRequestStoreError malformed() { return {Case::malformed, 0}; }
  static OutboundRequestStoreError conflictingRequest() { return {Case::conflictingRequest, 0}; }
  static OutboundRequestStoreError capacityExceeded() { return {Case::capacityExceeded, 0}; }
  static OutboundRequestStoreError expiredRequest() { return {Case::expiredRequest, 0}; }
  static OutboundRequestStoreError insecureStorage() { return {Case::insecureStorage, 0}; }

  Case kind() const { return kind_; }
  int code() const { return code_; }
  const char* caseName() const;
  const char* what() const noexcept override { return what_.c_str(); }
  bool operator==(const OutboundRequestStoreError& other) const {
    return kind_ == other.kind_ && code_ == other.code_;
  }

 private:
  OutboundRequestStoreError(Case kind, int code);
  Case kind_;
  int code_;
  std::string what_;
};

// The sealed envelopes of each client request, kept under its request id with a fingerprint of what
// was asked, so that a repeated request publishes exactly what the first attempt prepared.
class OutboundRequestStoring {
 public:
  virtual ~OutboundRequestStoring() = default;
  virtual std::optional<std::vector<SealedRavededEnvelope>> load(std::string_view requestID) = 0;
  // `conflictingRequest` when the id is stored with another fingerprint.
  virtual std::optional<std::vector<SealedRavededEnvelope>> load(std::string_view requestID,
                                                                 std::string_view fingerprint) = 0;
  // The envelopes stored under the id when the call ends: the given ones after a first save, the
  // earlier ones when the same fingerprint was already stored. A first save is kept as unpublished.
  virtual std::vector<SealedRavededEnvelope> saveIfAbsent(std::string_view requestID, std::string_view fingerprint,
                                                          const std::vector<SealedRavededEnvelope>& envelopes) = 0;
  // True when this call turned the request into an expired marker because an envelope is not bound
  // to a recipient AI.
  virtual bool quarantineLegacyUnbound(std::string_view requestID) = 0;

  // Said right before any envelope of the request goes to the relay: the request is published from
  // then on, and can no longer be let go. False when the id no longer holds the envelopes of that
  // event (let go meanwhile): then none of them may be sent. A store that keeps no such state
  // answers true, and never lets a request go.
  virtual bool markPublishing(std::string_view /*requestID*/, std::string_view /*eventID*/) { return true; }
  // Takes the request off when it still holds the envelopes of that event and no publication of it
  // ever began: the next preparation under the id starts afresh. False, changing nothing, otherwise
  // (a record kept before publications were marked counts as published).
  virtual bool releaseUnpublished(std::string_view /*requestID*/, std::string_view /*eventID*/) { return false; }
  // Said by a node as it starts, before it takes any call: every request still marked unpublished was
  // left by a call that ended (a node killed between storing it and marking it) before any of it
  // left the device, and goes, so that the next preparation under its id starts afresh. Returns how
  // many went.
  virtual std::size_t releaseAbandonedPreparations() { return 0; }
};

// One owner-only JSON file per request. First saves, quarantines, publication marks and releases hold
// an exclusive lock on "outbound.lock", so that a release and a mark of one request (two processes
// of this device may hold it) never both succeed; a first save also lands through a hard link, so it
// happens once even against a writer that ignores the lock. Runs one operation at a time.
class FileOutboundRequestStore final : public OutboundRequestStoring {
 public:
  using Clock = std::function<std::int64_t()>;  // whole Unix seconds

  static constexpr std::string_view lockFileName = "outbound.lock";

  FileOutboundRequestStore(std::filesystem::path root, std::int64_t maximumFileBytes, std::int64_t maximumTotalBytes,
                           std::uint64_t retentionSeconds, Clock now = {});

  std::optional<std::vector<SealedRavededEnvelope>> load(std::string_view requestID) override;
  std::optional<std::vector<SealedRavededEnvelope>> load(std::string_view requestID,
                                                         std::string_view fingerprint) override;
  std::vector<SealedRavededEnvelope> saveIfAbsent(std::string_view requestID, std::string_view fingerprint,
                                                  const std::vector<SealedRavededEnvelope>& envelopes) override;
  bool quarantineLegacyUnbound(std::string_view requestID) override;
  bool markPublishing(std::string_view requestID, std::string_view eventID) override;
  bool releaseUnpublished(std::string_view requestID, std::string_view eventID) override;
  // Also removes the temporary files a writer killed mid-write left behind.
  std::size_t releaseAbandonedPreparations() override;

  const std::filesystem::path& root() const { return root_; }

  // The stored document: compact, members in declaration order; "unpublished" only while true.
  static std::string encode(std::string_view requestID, std::string_view fingerprint, std::uint64_t createdAt,
                            const std::vector<SealedRavededEnvelope>& envelopes, bool expired,
                            bool unpublished = false);

 private:
  struct Record {
    std::string fingerprint;
    std::vector<SealedRavededEnvelope> envelopes;
    std::uint64_t createdAt = 0;
    bool unpublished = false;
  };
  struct Decoded;

  std::uint64_t currentTime() const;
  void prepareRoot() const;
  std::optional<Record> loadRecord(std::string_view requestID) const;
  template <class Body>
  auto withExclusiveLock(Body body) const;
  void pruneExpired() const;
  std::int64_t storedByteCount() const;
  std::vector<SealedRavededEnvelope> saveLocked(const std::string& encoded, std::string_view requestID,
                                                std::string_view fingerprint,
                                                const std::vector<SealedRavededEnvelope>& envelopes) const;
  void replaceLocked(const std::string& encoded, const std::filesystem::path& target) const;

  std::filesystem::path root_;
  std::int64_t maximumFileBytes_;
  std::int64_t maximumTotalBytes_;
  std::uint64_t retentionSeconds_;
  Clock now_;
  std::mutex operation_;  // held for a whole operation: the store runs one at a time
};

// The same contract without a disk, caps or ages.
class MemoryOutboundRequestStore final : public OutboundRequestStoring {
 public:
  MemoryOutboundRequestStore() = default;

  std::optional<std::vector<SealedRavededEnvelope>> load(std::string_view requestID) override;
  std::optional<std::vector<SealedRavededEnvelope>> load(std::string_view requestID,
                                                         std::string_view fingerprint) override;
  std::vector<SealedRavededEnvelope> saveIfAbsent(std::string_view requestID, std::string_view fingerprint,
                                                  const std::vector<SealedRavededEnvelope>& envelopes) override;
  bool quarantineLegacyUnbound(std::string_view requestID) override;
  bool markPublishing(std::string_view requestID, std::string_view eventID) override;
  bool releaseUnpublished(std::string_view requestID, std::string_view eventID) override;
  std::size_t releaseAbandonedPreparations() override;

  // Exactly `length` characters of "0"-"9" and "a"-"f".
  static bool lowerHex(std::string_view text, std::size_t length);
  // The request rules shared by both stores; raises `malformed`.
  static void validate(std::string_view requestID, std::string_view fingerprint,
                       const std::vector<SealedRavededEnvelope>& envelopes);

 private:
  struct Entry {
    std::string fingerprint;
    std::vector<SealedRavededEnvelope> envelopes;
    bool unpublished = true;
  };
  std::mutex operation_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace ZozoridOziza
