#pragma once

#include <cstddef>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneRaveded/AIProvider.hpp"
#include "ZozoridOziza/AccountRecords.hpp"

namespace ZozoridOziza {

// A new dizevu that a connection of this device began to create for one of its local AIs and has not
// registered yet. The AI id, drawn once, is what every key of the creation at the relay derives from
// (the agent, the dizevu, the request): the next connection of that name and provider takes the same
// AI again, so that the relay answers the first creation again and that very dizevu is finished,
// never a second one of the name made beside it. A creation is the account's and device's that
// began it: another account's connection of the same name never takes it up.
struct PendingDizevuCreation {
  std::string aiID;  // 32 lower-case hex digits
  std::string dizevuName;
  CorvaneRaveded::AIProvider provider = CorvaneRaveded::AIProvider::codex;
  // Empty in a record kept before creations named their owner: no account takes that one up.
  AccountRecordsOwner owner;

  bool operator==(const PendingDizevuCreation&) const = default;
};

class DizevuCreationStoreError : public std::exception {
 public:
  enum class Case { storage, malformed };
  static DizevuCreationStoreError storage(int code) { return {Case::storage, code}; }
  static DizevuCreationStoreError malformed() { return {Case::malformed, 0}; }
  Case kind() const { return kind_; }
  int code() const { return code_; }
  const char* what() const noexcept override { return kind_ == Case::storage ? "storage" : "malformed"; }

 private:
  DizevuCreationStoreError(Case kind, int code) : kind_(kind), code_(code) {}
  Case kind_;
  int code_;
};

// The creations under way between two runs of a connection. Every change is durable when it returns.
class DizevuCreationStoring {
 public:
  virtual ~DizevuCreationStoring() = default;
  // The creation of that dizevu name (canonically equal) and provider that `owner` began; none when
  // none is kept.
  virtual std::optional<PendingDizevuCreation> pending(const std::string& dizevuName,
                                                       CorvaneRaveded::AIProvider provider,
                                                       const AccountRecordsOwner& owner) = 0;
  // Keeps the creation, replacing one of the same name (canonically equal), provider and owner. A
  // creation without a valid owner is refused as malformed.
  virtual void keep(const PendingDizevuCreation& creation) = 0;
  // Takes the creation of that AI off (nothing changes when it is not kept).
  virtual void drop(const std::string& aiID) = 0;
};

// At most this many creations are kept; the oldest goes first.
inline constexpr std::size_t maximumPendingDizevuCreations = 64;

// One owner-only file, "dizevu-creations.json", in a private folder; every change rewrites it whole
// through a renamed temporary sibling under an exclusive lock on ".dizevu-creations.lock". What it
// holds only helps a later connection: a file that is not the owner's private regular file, or that
// breaks the layout, is set aside beside it ("dizevu-creations.json.damaged-<UUID>", kept to be looked
// at) and read as holding nothing, so that it never stands in the way of a connection.
class FileDizevuCreationStore final : public DizevuCreationStoring {
 public:
  explicit FileDizevuCreationStore(std::filesystem::path root);

  std::optional<PendingDizevuCreation> pending(const std::string& dizevuName, CorvaneRaveded::AIProvider provider,
                                               const AccountRecordsOwner& owner) override;
  void keep(const PendingDizevuCreation& creation) override;
  void drop(const std::string& aiID) override;

  std::filesystem::path path() const { return root_ / "dizevu-creations.json"; }

 private:
  // The kept creations; a damaged file is set aside first (under the lock when `locked`).
  std::vector<PendingDizevuCreation> read(bool locked) const;
  template <typename Change>
  void update(Change&& change);

  std::filesystem::path root_;
};

// The in-memory twin: the same rules, without files.
class InMemoryDizevuCreationStore final : public DizevuCreationStoring {
 public:
  std::optional<PendingDizevuCreation> pending(const std::string& dizevuName, CorvaneRaveded::AIProvider provider,
                                               const AccountRecordsOwner& owner) override;
  void keep(const PendingDizevuCreation& creation) override;
  void drop(const std::string& aiID) override;

 private:
  std::mutex mutex_;
  std::vector<PendingDizevuCreation> creations_;
};

}  // namespace ZozoridOziza
