#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "CorvaneRaveded/Bytes.hpp"

namespace CorvaneRaveded {

// A failure of the roster floor store. `storage` carries the POSIX error number of the file-system
// failure; `rollback` and `equivocation` are the two refusals that the floor exists to make.
class WireRosterFloorError : public std::exception {
 public:
  enum class Case { storage, rollback, equivocation };

  static WireRosterFloorError storage(std::int32_t errnoValue) {
    return {Case::storage, errnoValue};
  }
  static WireRosterFloorError rollback() { return {Case::rollback, 0}; }
  static WireRosterFloorError equivocation() { return {Case::equivocation, 0}; }

  Case errorCase() const noexcept { return case_; }
  // The POSIX error number of a `storage` failure; 0 for the other cases.
  std::int32_t errnoValue() const noexcept { return errno_; }

  const char* caseName() const noexcept;
  const char* what() const noexcept override { return what_.c_str(); }

  bool operator==(const WireRosterFloorError& other) const noexcept {
    return case_ == other.case_ && errno_ == other.errno_;
  }

 private:
  WireRosterFloorError(Case errorCase, std::int32_t errnoValue);

  Case case_;
  std::int32_t errno_;
  std::string what_;
};

// The highest roster epoch of a dizevu that this device has accepted, with its roster hash. Once a
// floor exists no verification may go below it, and its epoch must always come with its hash.
class WireRosterFloorStoring {
 public:
  virtual ~WireRosterFloorStoring() = default;

  // Raises the floor of `dizevuID` (16 bytes) to `epoch` (at least 1) with `rosterHash` (32 bytes),
  // or confirms it when it is already there. Throws `WireRosterFloorError`.
  virtual void accept(ByteView dizevuID, std::uint64_t epoch, ByteView rosterHash) = 0;
};

// One 40-byte file per dizevu (big-endian epoch, then the roster hash), named by the dizevu id's
// lower-case hex, updated under an exclusive flock on a sibling ".lock" file so that every process
// of the user shares one floor per dizevu.
class FileWireRosterFloorStore final : public WireRosterFloorStoring {
 public:
  // Without a root the floors live in "Corvane/wire-roster-floors" under the application data
  // directory; profiles always pass a directory of their own.
  explicit FileWireRosterFloorStore(std::optional<std::filesystem::path> root = std::nullopt);

  const std::filesystem::path& root() const noexcept { return root_; }

  void accept(ByteView dizevuID, std::uint64_t epoch, ByteView rosterHash) override;

 private:
  std::filesystem::path root_;
};

// The same rules kept in memory, for tests and for callers that need no persistence.
class InMemoryWireRosterFloorStore final : public WireRosterFloorStoring {
 public:
  struct Floor {
    std::uint64_t epoch = 0;
    Bytes rosterHash;
    bool operator==(const Floor&) const = default;
  };

  void accept(ByteView dizevuID, std::uint64_t epoch, ByteView rosterHash) override;

  std::optional<Floor> floor(ByteView dizevuID) const;

 private:
  mutable std::mutex mutex_;
  std::map<Bytes, Floor, BytesOrder> floors_;
};

}  // namespace CorvaneRaveded
