#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneRaveded/AIProvider.hpp"

namespace ZozoridOziza {

// A join of a local AI that published its agent and accepted an invitation, and whose admission by
// the inviter this device has not seen yet. It names the invitation by the SHA-256 of its token,
// never by the token: the token comes again with the prompt that resumes the join, and the record
// alone opens nothing at the relay.
struct PendingLocalAIJoin {
  std::string tokenDigest;  // 64 lower-case hex digits: SHA-256 of the invitation token's text
  std::string aiID;         // 32 lower-case hex digits
  std::string dizevuID;     // 32 lower-case hex digits
  std::string dizevuName;
  CorvaneRaveded::AIProvider provider = CorvaneRaveded::AIProvider::codex;
  std::uint64_t expiresAt = 0;  // the invitation's expiry, whole Unix seconds
  // The epoch of the roster its acceptance was signed on: an admission follows that roster, so once
  // the dizevu's roster is past it without the AI, that admission can no longer come. None before the
  // acceptance went out, and in records kept before it was written.
  std::optional<std::uint64_t> acceptedOnEpoch;
  // The roster moved on past its acceptance without its AI: its admission can no longer come. It
  // waits for nothing and holds nothing; it is kept only so that the same prompt run again can still
  // say so (the relay leaves the acceptance pending until the invitation's expiry), and goes with
  // the other joins a day after that expiry.
  bool overtaken = false;

  bool operator==(const PendingLocalAIJoin&) const = default;
};

// A local AI of this device that another device took out of a dizevu, learnt from the dizevu's
// roster after this device had registered the AI. Its registration is gone; this is what lets the
// next connection of that name tell the person why, once.
struct LocalAIRemovedElsewhere {
  std::string aiID;
  std::string dizevuID;
  std::string dizevuName;
  CorvaneRaveded::AIProvider provider = CorvaneRaveded::AIProvider::codex;

  bool operator==(const LocalAIRemovedElsewhere&) const = default;
};

class LocalAIJoinStoreError : public std::exception {
 public:
  enum class Case { storage, malformed };
  static LocalAIJoinStoreError storage(int code) { return {Case::storage, code}; }
  static LocalAIJoinStoreError malformed() { return {Case::malformed, 0}; }
  Case kind() const { return kind_; }
  int code() const { return code_; }
  const char* what() const noexcept override { return kind_ == Case::storage ? "storage" : "malformed"; }
  bool operator==(const LocalAIJoinStoreError& other) const { return kind_ == other.kind_ && code_ == other.code_; }

 private:
  LocalAIJoinStoreError(Case kind, int code) : kind_(kind), code_(code) {}
  Case kind_;
  int code_;
};

// What this device keeps of its local AIs' joins between two runs of a connection: the joins still
// waiting for their admission, and the AIs learnt as removed by another device. Every change is
// durable when it returns.
class LocalAIJoinStoring {
 public:
  virtual ~LocalAIJoinStoring() = default;
  // Oldest first.
  virtual std::vector<PendingLocalAIJoin> pending() = 0;
  // Keeps the join, replacing one of the same token digest and provider.
  virtual void keep(const PendingLocalAIJoin& join) = 0;
  // Takes the join of that AI off (nothing changes when it is not kept).
  virtual void drop(const std::string& aiID) = 0;

  virtual std::vector<LocalAIRemovedElsewhere> removedElsewhere() = 0;
  // Keeps the removal, replacing one of the same dizevu name (canonically equal) and provider.
  virtual void noteRemoval(const LocalAIRemovedElsewhere& removal) = 0;
  // Takes the removal of that dizevu name and provider off and returns it; nothing when none is kept.
  virtual std::optional<LocalAIRemovedElsewhere> takeRemoval(const std::string& dizevuName,
                                                            CorvaneRaveded::AIProvider provider) = 0;
  // Where each damaged record this store set aside since the last call now lies, oldest first; each
  // is given once. A store that never sets anything aside has none.
  virtual std::vector<std::filesystem::path> takeSetAside() { return {}; }
};

// Each list keeps at most this many entries; the oldest goes first.
inline constexpr std::size_t maximumLocalAIJoinEntries = 64;

// One owner-only file, "local-ai-joins.json", in a private folder; every change rewrites it whole
// through a renamed temporary sibling under an exclusive lock on ".local-ai-joins.lock". What it
// holds helps a join along and never stands in its way: a file that is not the owner's private
// regular file (a FIFO, a link, another owner's, one others may read), or that breaks the layout, is
// renamed under the lock to "local-ai-joins.json.damaged-<UUID>" beside it, kept as it was for
// inspection, and the store goes on empty. `malformed` is left for a join or removal given to keep
// that breaks the layout; a storage error of the folder or of a read still passes through.
class FileLocalAIJoinStore final : public LocalAIJoinStoring {
 public:
  explicit FileLocalAIJoinStore(std::filesystem::path root);

  std::vector<PendingLocalAIJoin> pending() override;
  void keep(const PendingLocalAIJoin& join) override;
  void drop(const std::string& aiID) override;
  std::vector<LocalAIRemovedElsewhere> removedElsewhere() override;
  void noteRemoval(const LocalAIRemovedElsewhere& removal) override;
  std::optional<LocalAIRemovedElsewhere> takeRemoval(const std::string& dizevuName,
                                                    CorvaneRaveded::AIProvider provider) override;

  std::vector<std::filesystem::path> takeSetAside() override;

  std::filesystem::path path() const { return root_ / "local-ai-joins.json"; }

  struct Contents {
    std::vector<PendingLocalAIJoin> pending;
    std::vector<LocalAIRemovedElsewhere> removed;
  };

 private:
  // The file's contents; nothing when it is damaged.
  std::optional<Contents> readIntact() const;
  // The contents, a damaged file set aside first (under the lock).
  Contents read();
  // Under the lock: the contents, a damaged file set aside.
  Contents readLocked();
  // Reads, changes and writes the file under its lock; nothing is written when `change` says so.
  template <typename Change>
  auto update(Change&& change);

  std::filesystem::path root_;
  std::mutex setAsideMutex_;
  std::vector<std::filesystem::path> setAside_;
};

// The in-memory twin: the same rules, without files.
class InMemoryLocalAIJoinStore final : public LocalAIJoinStoring {
 public:
  std::vector<PendingLocalAIJoin> pending() override;
  void keep(const PendingLocalAIJoin& join) override;
  void drop(const std::string& aiID) override;
  std::vector<LocalAIRemovedElsewhere> removedElsewhere() override;
  void noteRemoval(const LocalAIRemovedElsewhere& removal) override;
  std::optional<LocalAIRemovedElsewhere> takeRemoval(const std::string& dizevuName,
                                                    CorvaneRaveded::AIProvider provider) override;

 private:
  std::mutex mutex_;
  FileLocalAIJoinStore::Contents contents_;
};

}  // namespace ZozoridOziza
