#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CorvaneRaveded/WireSemanticMessage.hpp"

namespace ZozoridOziza {

// A received, opened message as the profile keeps it.
struct ImportedRavededMessage {
  CorvaneRaveded::WireSemanticMessage message;
  std::string ravededEnvelopeID;  // 32 lower-case hex digits
  std::string payloadHash;        // 64 lower-case hex digits
  std::string packageHash;        // the same text as payloadHash
  bool acknowledged = false;
  // The recipient AI whose package this envelope carries, when the package's delivery id names one
  // (WireCrypto::recipientAIDeliveryID); none for a sender that does not bind them, and in records
  // stored before the binding was kept. Not part of the content: two openings of one envelope are
  // the same message whether or not one of them knew it.
  std::optional<std::string> sealedForAIID;
  // For a package that names no AI: the recipient AI of this device it was bound to when an AI first
  // read it (`bind`); it never moves. Not part of the content either.
  std::optional<std::string> boundToAIID;

  bool operator==(const ImportedRavededMessage&) const = default;
};

// Among an event's envelopes (its own first, then its copies), the one an AI without an envelope of
// its own takes: the first that names no AI and is bound to none, one still waiting before one
// already acknowledged (a record kept from before bindings, acknowledged for the one AI it then
// served); nothing when none is free.
std::optional<std::size_t> firstFreeEnvelope(const std::vector<ImportedRavededMessage>& envelopes);

// Bindings to write for one event: the position of a free envelope among the event's envelopes (its
// own first, then its copies) and the recipient AI it is bound to.
using EnvelopeBindings = std::vector<std::pair<std::size_t, std::string>>;
// Decides the bindings from the event's envelopes as they are stored while the store holds its lock.
using EnvelopeBindingPlan =
    std::function<EnvelopeBindings(const std::vector<ImportedRavededMessage>& envelopes)>;

class ImportedMessageStoreError : public std::exception {
 public:
  enum class Case { storage, malformed, equivocation };

  static ImportedMessageStoreError storage(int code) { return {Case::storage, code}; }
  static ImportedMessageStoreError malformed() { return {Case::malformed, 0}; }
  static ImportedMessageStoreError equivocation() { return {Case::equivocation, 0}; }

  Case kind() const { return kind_; }
  int code() const { return code_; }  // the POSIX error number of `storage`
  const char* caseName() const;
  const char* what() const noexcept override { return what_.c_str(); }
  bool operator==(const ImportedMessageStoreError& other) const {
    return kind_ == other.kind_ && code_ == other.code_;
  }

 private:
  ImportedMessageStoreError(Case kind, int code);
  Case kind_;
  int code_;
  std::string what_;
};

class ImportedMessageStoring {
 public:
  virtual ~ImportedMessageStoring() = default;
  // The message stored afterwards: the given one, or an equal one stored earlier (with its own
  // acknowledged flag). A different message under the same id is `equivocation`.
  virtual ImportedRavededMessage insert(const ImportedRavededMessage& message) = 0;
  virtual std::optional<ImportedRavededMessage> message(std::string_view id) = 0;
  // Messages of the dizevu that are unacknowledged, or hold an unacknowledged copy (`copies`), oldest
  // first; with more pending than `limit`, successive calls page through all of them in a ring.
  virtual std::vector<ImportedRavededMessage> list(std::string_view dizevuID, int limit) = 0;
  virtual void markAcknowledged(std::string_view id) = 0;
  // The dizevus that hold a message `list` gives, each once, in no particular order. A store that
  // cannot tell names none.
  virtual std::vector<std::string> pendingDizevuIDs() { return {}; }

  // The further envelopes of one event that reached this device: a sender seals one envelope per
  // recipient AI, so two AIs on this device receive the same message twice, under two envelope ids.
  // `insert` keeps each such copy beside the message instead of calling it an equivocation; these
  // read and acknowledge them. A store without copies has none.
  virtual std::vector<ImportedRavededMessage> copies(std::string_view /*id*/) { return {}; }
  virtual void markCopyAcknowledged(std::string_view /*id*/, std::string_view /*envelopeID*/) {}

  // The envelope of the event (its own or a copy) that names `aiID` or is bound to it; else the first
  // envelope that names no AI and is bound to none (one still waiting first), now bound to `aiID` for
  // good; nothing when no envelope is free. One step, so that one envelope never serves two AIs and
  // one AI never takes two. A store without copies binds nothing.
  std::optional<ImportedRavededMessage> bind(std::string_view id, std::string_view aiID);
  // The same, with the bindings written when `aiID` holds no envelope yet decided by `plan`, all in the
  // one step: a binding of an envelope that is no longer free, or to an AI that already holds one, is
  // left out. The envelope then bound to `aiID`, if any.
  virtual std::optional<ImportedRavededMessage> bind(std::string_view /*id*/, std::string_view /*aiID*/,
                                                     const EnvelopeBindingPlan& /*plan*/) {
    return std::nullopt;
  }
};

// One owner-only file per message, written once through a hard link (the first writer of an id wins)
// and changed afterwards only to acknowledged and, for a package that names no AI, to bound; each
// change is one read-modify-write under an exclusive lock on ".records.lock" in the root. Holds no
// state: safe from any thread and any process.
class FileImportedMessageStore final : public ImportedMessageStoring {
 public:
  // Without a root: <application data>/Corvane/imported-messages. `beforeCommit` runs after each
  // new file is complete and before it is linked or renamed into place: nothing in the running
  // system, a stand-in for a crash or failure at that moment in tests.
  explicit FileImportedMessageStore(std::optional<std::filesystem::path> root = std::nullopt,
                                    std::function<void()> beforeCommit = {});

  ImportedRavededMessage insert(const ImportedRavededMessage& message) override;
  std::optional<ImportedRavededMessage> message(std::string_view id) override;
  std::vector<ImportedRavededMessage> list(std::string_view dizevuID, int limit) override;
  void markAcknowledged(std::string_view id) override;
  std::vector<std::string> pendingDizevuIDs() override;
  std::vector<ImportedRavededMessage> copies(std::string_view id) override;
  void markCopyAcknowledged(std::string_view id, std::string_view envelopeID) override;
  using ImportedMessageStoring::bind;
  std::optional<ImportedRavededMessage> bind(std::string_view id, std::string_view aiID,
                                             const EnvelopeBindingPlan& plan) override;

  const std::filesystem::path& root() const { return root_; }

  // The stored document of a message: compact, members sorted by name.
  static std::string encode(const ImportedRavededMessage& message);

 private:
  // The pending messages (see `list`) of the dizevu, or of every dizevu, in the folder's order.
  std::vector<ImportedRavededMessage> pending(std::optional<std::string_view> dizevuID) const;
  void prepareRoot() const;
  void syncRoot() const;
  std::optional<ImportedRavededMessage> read(const std::filesystem::path& path) const;
  ImportedRavededMessage link(const ImportedRavededMessage& message, const std::filesystem::path& target);
  void rewriteAcknowledged(const std::filesystem::path& target, const std::string& temporaryStem);
  void replaceRecord(const ImportedRavededMessage& stored, const std::filesystem::path& target,
                     const std::string& temporaryStem);
  std::optional<std::string> readListCursor(std::string_view dizevuID) const;
  void writeListCursor(const std::string& messageID, std::string_view dizevuID) const;

  std::filesystem::path root_;
  std::function<void()> beforeCommit_;
};

}  // namespace ZozoridOziza
