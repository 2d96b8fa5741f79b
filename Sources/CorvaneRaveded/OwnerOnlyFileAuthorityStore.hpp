#pragma once

#include <filesystem>
#include <string>

#include "CorvaneRaveded/DeviceIdentityStore.hpp"

namespace CorvaneRaveded {

// Owner-only credential files: each record in a small file that only the user running the program
// owns and can read, in a directory of mode 0700.
namespace OwnerOnlyAuthorityFile {

inline constexpr std::size_t maximumFileSize = 1048576;

// A fully written and flushed temporary sibling of a target, not yet in place. Its destructor
// removes the temporary unless it was committed.
class StagedFile {
 public:
  StagedFile(std::filesystem::path temporary, std::filesystem::path target)
      : temporary_(std::move(temporary)), target_(std::move(target)) {}
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  ~StagedFile();

  // Renames the temporary over the target and flushes the directory (its failures are ignored).
  void commit();

 private:
  std::filesystem::path temporary_;
  std::filesystem::path target_;
  bool done_ = false;
};

// Creates the directory (and missing parents) with mode 0700, then, on the directory itself (never
// through a link), verifies that the user owns it before setting its mode to 0700.
void ensureDirectory(const std::filesystem::path& directory);

// Writes the bytes into a fresh 0600 temporary sibling ("." + UUID + ".tmp"), flushed and closed.
StagedFile stage(ByteView data, const std::filesystem::path& target);

// stage + commit.
void write(ByteView data, const std::filesystem::path& target);

// The file's bytes: opened without following links and checked on the open descriptor (regular,
// ours, no group or other bits, at most 1 MiB). A missing file is notFound.
Bytes read(const std::filesystem::path& path);

// Removes a regular file of ours whatever its mode; a missing file is success.
void clear(const std::filesystem::path& path);

}  // namespace OwnerOnlyAuthorityFile

class OwnerOnlyFileDeviceIdentityStore final : public DeviceIdentityStoring {
 public:
  explicit OwnerOnlyFileDeviceIdentityStore(const std::filesystem::path& root) : url_(root / "device-identity.json") {}
  void save(const StoredDeviceIdentity& identity, const DeviceAuthKeyPair& key) override;
  LoadedDeviceIdentity load() override;
  void clear() override;
  const std::filesystem::path& url() const { return url_; }

 private:
  std::filesystem::path url_;
};

class OwnerOnlyFileWireIdentityStore final : public WireIdentityStoring {
 public:
  explicit OwnerOnlyFileWireIdentityStore(const std::filesystem::path& root)
      : encryptionURL_(root / "wire-encryption.json"), signingURL_(root / "wire-signing.json") {}
  // Both files are written in full before either is put in place, so a failure before the renames
  // leaves the previous pair as it was.
  void save(const StoredDeviceIdentity& identity, std::uint64_t generation, const LocalWireIdentity& wire) override;
  StoredWireIdentity load(const StoredDeviceIdentity& identity) override;
  void clear() override;
  const std::filesystem::path& encryptionURL() const { return encryptionURL_; }
  const std::filesystem::path& signingURL() const { return signingURL_; }

 private:
  std::filesystem::path encryptionURL_;
  std::filesystem::path signingURL_;
};

class OwnerOnlyFileDeviceSessionStateStore final : public DeviceSessionStateStoring {
 public:
  explicit OwnerOnlyFileDeviceSessionStateStore(const std::filesystem::path& root) : url_(root / "device-session.json") {}
  void save(const StoredDeviceIdentity& identity, const DeviceSession& session, ByteView currentNonce) override;
  StoredDeviceSessionState load(const StoredDeviceIdentity& identity) override;
  void rotateNonce(const StoredDeviceIdentity& identity, ByteView expected, ByteView replacement) override;
  void clear() override;
  void importPersisted(const StoredDeviceSessionState& state, const StoredDeviceIdentity& identity);
  const std::filesystem::path& url() const { return url_; }

 private:
  std::filesystem::path url_;
};

}  // namespace CorvaneRaveded
