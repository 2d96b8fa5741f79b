#pragma once

// Replay receipts: at most one receipt for each combination of dizevu, sender device, event and
// recipient device, holding the package's SHA-256 digest and the package. Claiming the same
// package again is a replay; claiming another package under the same combination is an
// equivocation. WirePackageOpener opens a package under a context and then claims its receipt.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "CorvaneRaveded/Bytes.hpp"
#include "CorvaneRaveded/PackageOpening.hpp"
#include "CorvaneRaveded/WireOpenContext.hpp"

namespace CorvaneRaveded {

class WireReplayError : public std::exception {
 public:
  enum class Case { storage, replay, equivocation };

  // A receipt could not be checked or recorded; carries the POSIX error number.
  static WireReplayError storage(std::int32_t errorNumber) { return WireReplayError(Case::storage, errorNumber); }
  // The same package was claimed before.
  static WireReplayError replay() { return WireReplayError(Case::replay, 0); }
  // Another package was claimed before under the same dizevu, sender, event and recipient.
  static WireReplayError equivocation() { return WireReplayError(Case::equivocation, 0); }

  Case errorCase() const noexcept { return case_; }
  std::int32_t errorNumber() const noexcept { return errorNumber_; }  // 0 but for storage
  const char* caseName() const noexcept;
  const char* what() const noexcept override { return what_.c_str(); }
  bool operator==(const WireReplayError& other) const noexcept {
    return case_ == other.case_ && errorNumber_ == other.errorNumber_;
  }

 private:
  WireReplayError(Case errorCase, std::int32_t errorNumber);
  Case case_;
  std::int32_t errorNumber_;
  std::string what_;
};

class WireReplayStoring {
 public:
  virtual ~WireReplayStoring() = default;
  // Records the receipt, or throws WireReplayError.
  virtual void claim(ByteView dizevuID, ByteView senderDeviceID, ByteView eventID,
                     ByteView recipientDeviceID, ByteView package, ByteView packageSHA256) = 0;
};

// One file per receipt in `root`, named by the four ids in lower-case hex joined by "-", holding
// the digest followed by the package; directory 0700, files 0600. A receipt is written whole to a
// temporary file, flushed, and only then linked under its name, so a concurrent claimer or a
// crash never leaves a partial receipt under the name.
class FileWireReplayStore : public WireReplayStoring {
 public:
  // Does no file work. Without a root, the default directory under the user's application data
  // root ($XDG_DATA_HOME, else ~/.local/share).
  explicit FileWireReplayStore(std::optional<std::filesystem::path> root = std::nullopt);

  // "Corvane/wire-receipts" inside the application data root.
  static std::filesystem::path defaultDirectory(const std::filesystem::path& applicationDataRoot);

  const std::filesystem::path& root() const noexcept { return root_; }

  void claim(ByteView dizevuID, ByteView senderDeviceID, ByteView eventID,
             ByteView recipientDeviceID, ByteView package, ByteView packageSHA256) override;

  // The file name of a receipt (131 characters for 16-byte ids).
  static std::string receiptName(ByteView dizevuID, ByteView senderDeviceID, ByteView eventID,
                                 ByteView recipientDeviceID);

 private:
  std::filesystem::path root_;
};

// The in-memory twin, for tests and callers that need no lasting receipts.
class InMemoryWireReplayStore : public WireReplayStoring {
 public:
  void claim(ByteView dizevuID, ByteView senderDeviceID, ByteView eventID,
             ByteView recipientDeviceID, ByteView package, ByteView packageSHA256) override;
  std::size_t count() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Bytes> receipts_;
};

// Opens a package under a context, then claims its receipt; a refused claim discards the opened
// result. It holds no mutable state of its own: concurrent opens of one package are decided by
// the receipt store, where exactly one claim succeeds.
class WirePackageOpener {
 public:
  explicit WirePackageOpener(std::shared_ptr<WireReplayStoring> receipts)
      : receipts_(std::move(receipts)) {}

  WireCrypto::OpenResult open(ByteView package, ByteView recipientEncPrivate,
                              ByteView senderSignPublic, const WireOpenContext& context) const;

 private:
  std::shared_ptr<WireReplayStoring> receipts_;
};

}  // namespace CorvaneRaveded
