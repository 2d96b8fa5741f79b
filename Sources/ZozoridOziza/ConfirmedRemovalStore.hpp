#pragma once

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace ZozoridOziza {

// A removal of an AI from a dizevu that the person confirmed and that has not ended yet: written at
// the confirmation, taken away once the removal has ended (the AI is out, or its failure was told).
// One left at a launch was cut short by the application's end (a quit, a logout, a crash) with the
// relay perhaps holding its half-done roster change: the next launch of the same account and device
// carries it on. It belongs to the account and device that confirmed it, and is never acted on by
// another.
struct ConfirmedRemoval {
  std::string accountID;  // 32 lower-case hex digits
  std::string deviceID;   // 32 lower-case hex digits
  std::string dizevuID;   // 32 lower-case hex digits
  std::string aiID;       // 32 lower-case hex digits
  // What the person saw when they confirmed it: the dizevu's name and the AI's.
  std::string dizevuName;
  std::string aiName;

  bool operator==(const ConfirmedRemoval&) const = default;
};

class ConfirmedRemovalStoreError : public std::runtime_error {
 public:
  enum class Case { storage, malformed };
  ConfirmedRemovalStoreError(Case kind, int code)
      : std::runtime_error(kind == Case::storage ? "storage" : "malformed"), kind_(kind), code_(code) {}
  Case kind() const { return kind_; }
  int code() const { return code_; }  // the POSIX error number of `storage`
  const char* caseName() const { return kind_ == Case::storage ? "storage" : "malformed"; }

 private:
  Case kind_;
  int code_;
};

class ConfirmedRemovalStoring {
 public:
  virtual ~ConfirmedRemovalStoring() = default;
  // The account and device's removals, in the order confirmed; another owner's are never returned.
  virtual std::vector<ConfirmedRemoval> confirmed(const std::string& accountID,
                                                  const std::string& deviceID) = 0;
  // Adds the removal after the others (one of the same owner, dizevu and AI is replaced in its
  // place). Durable when it returns.
  virtual void record(const ConfirmedRemoval& removal) = 0;
  // Takes away that owner's removal of the AI from the dizevu, if there is one. Durable when it
  // returns.
  virtual void forget(const std::string& accountID, const std::string& deviceID, const std::string& dizevuID,
                      const std::string& aiID) = 0;
};

// A person confirms few removals at a time; past this many the oldest goes.
inline constexpr std::size_t maximumConfirmedRemovals = 64;

// One owner-only file, "confirmed-removals.json", in a private folder, rewritten whole through a
// renamed temporary sibling, so that a crash leaves the old list or the new one. Only the tray
// application, which holds the profile's runtime lease, writes it: no lock is taken. A file that is
// not the owner's private regular file, or not such a list, is `malformed` and never rewritten.
class FileConfirmedRemovalStore final : public ConfirmedRemovalStoring {
 public:
  explicit FileConfirmedRemovalStore(std::filesystem::path root);

  std::vector<ConfirmedRemoval> confirmed(const std::string& accountID, const std::string& deviceID) override;
  void record(const ConfirmedRemoval& removal) override;
  void forget(const std::string& accountID, const std::string& deviceID, const std::string& dizevuID,
              const std::string& aiID) override;

  std::filesystem::path path() const { return root_ / "confirmed-removals.json"; }

 private:
  std::vector<ConfirmedRemoval> read() const;
  void write(const std::vector<ConfirmedRemoval>& entries) const;

  std::filesystem::path root_;
};

// The in-memory twin: the same rules, without files.
class InMemoryConfirmedRemovalStore final : public ConfirmedRemovalStoring {
 public:
  std::vector<ConfirmedRemoval> confirmed(const std::string& accountID, const std::string& deviceID) override;
  void record(const ConfirmedRemoval& removal) override;
  void forget(const std::string& accountID, const std::string& deviceID, const std::string& dizevuID,
              const std::string& aiID) override;

 private:
  std::mutex mutex_;
  std::vector<ConfirmedRemoval> entries_;
};

}  // namespace ZozoridOziza
