#pragma once

#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ZozoridOziza {

// An AI of this device that this device took out of a dizevu's roster.
struct RemovedLocalAI {
  std::string dizevuID;  // 32 lower-case hex digits
  std::string aiID;      // 32 lower-case hex digits

  bool operator==(const RemovedLocalAI&) const = default;
};

class RemovedLocalAIStoreError : public std::exception {
 public:
  enum class Case { storage, malformed };

  static RemovedLocalAIStoreError storage(int code) { return {Case::storage, code}; }
  static RemovedLocalAIStoreError malformed() { return {Case::malformed, 0}; }

  // The same failure, naming the list's file.
  RemovedLocalAIStoreError naming(std::filesystem::path file) const {
    RemovedLocalAIStoreError named = *this;
    named.file_ = std::move(file);
    return named;
  }

  Case kind() const { return kind_; }
  int code() const { return code_; }  // the POSIX error number of `storage`
  // The file of a file store's list; empty for a store without files. A person told that a removal
  // was refused is told which local file to look at.
  const std::filesystem::path& file() const { return file_; }
  const char* caseName() const { return kind_ == Case::storage ? "storage" : "malformed"; }
  const char* what() const noexcept override { return caseName(); }
  // The failure, wherever it happened.
  bool operator==(const RemovedLocalAIStoreError& other) const {
    return kind_ == other.kind_ && code_ == other.code_;
  }

 private:
  RemovedLocalAIStoreError(Case kind, int code) : kind_(kind), code_(code) {}
  Case kind_;
  int code_;
  std::filesystem::path file_;
};

// The AIs this device removed from its dizevus. An envelope that waits at the relay for such an AI
// will never be taken by anyone here; without this record the device cannot tell it from an envelope
// for an AI still being connected, whose registration is not written yet. A removal is recorded
// before the roster that takes the AI out is published, and a connection takes its AI off the list
// before the AI can be admitted again, so an AI is never both connecting and listed.
class RemovedLocalAIStoring {
 public:
  virtual ~RemovedLocalAIStoring() = default;
  // Oldest first.
  virtual std::vector<RemovedLocalAI> removed() = 0;
  // Adds the AI (nothing changes when it is listed already); the oldest entry goes once the list is
  // full. Durable when it returns.
  virtual void record(const RemovedLocalAI& ai) = 0;
  // Takes the AI off the list (nothing changes when it is not listed). Durable when it returns. A
  // list that cannot be read names no AI to its readers, so there is nothing to take off it: that
  // refuses nothing.
  virtual void forget(const RemovedLocalAI& ai) = 0;
};

// The list never grows past this many entries: a device removes few AIs, and an entry dropped this
// way only leaves that AI's late envelopes waiting at the relay, as before the list existed.
inline constexpr std::size_t maximumRemovedLocalAIs = 256;

// One owner-only file, "removed-ais.json", in a private folder; every change rewrites it whole
// through a renamed temporary sibling, under an exclusive lock on ".removed-ais.lock", so a reader
// in any process sees the old list or the new one. A file that is not the owner's private regular
// file, or not a list of id pairs, is `malformed` and never rewritten. Its failures name the file.
class FileRemovedLocalAIStore final : public RemovedLocalAIStoring {
 public:
  // `beforeCommit` runs when a new list is complete and before it replaces the old one: nothing in
  // the running system, a stand-in for a crash at that moment in tests.
  explicit FileRemovedLocalAIStore(std::filesystem::path root, std::function<void()> beforeCommit = {});

  std::vector<RemovedLocalAI> removed() override;
  void record(const RemovedLocalAI& ai) override;
  void forget(const RemovedLocalAI& ai) override;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path path() const { return root_ / "removed-ais.json"; }

 private:
  std::vector<RemovedLocalAI> read() const;
  // The list; nothing when it cannot be read.
  std::optional<std::vector<RemovedLocalAI>> readable() const;
  void write(const std::vector<RemovedLocalAI>& entries) const;

  std::filesystem::path root_;
  std::function<void()> beforeCommit_;
};

// The in-memory twin: the same rules, without files.
class InMemoryRemovedLocalAIStore final : public RemovedLocalAIStoring {
 public:
  std::vector<RemovedLocalAI> removed() override;
  void record(const RemovedLocalAI& ai) override;
  void forget(const RemovedLocalAI& ai) override;

 private:
  std::mutex mutex_;
  std::vector<RemovedLocalAI> entries_;
};

}  // namespace ZozoridOziza
