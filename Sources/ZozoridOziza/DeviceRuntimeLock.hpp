#pragma once

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace ZozoridOziza {

class DeviceRuntimeLockError : public std::exception {
 public:
  enum class Case { alreadyActive, unavailable };

  explicit DeviceRuntimeLockError(Case kind) : kind_(kind) {}
  // The lock's folder or file could not be made or written (a read-only or full disk): the folder
  // and the error number, so that the person is told which folder and why.
  DeviceRuntimeLockError(Case kind, int error, std::filesystem::path folder)
      : kind_(kind), error_(error), folder_(std::move(folder)) {}
  Case kind() const { return kind_; }
  // 0 when the failure has no error number of a folder.
  int errorNumber() const { return error_; }
  const std::filesystem::path& folder() const { return folder_; }
  const char* caseName() const { return kind_ == Case::alreadyActive ? "alreadyActive" : "unavailable"; }
  const char* what() const noexcept override { return caseName(); }
  bool operator==(const DeviceRuntimeLockError& other) const { return kind_ == other.kind_; }

 private:
  Case kind_;
  int error_ = 0;
  std::filesystem::path folder_;
};

// The held one-runtime-per-profile lock: the locked descriptor of the lock file and the registered
// runtime port. Shared by every copy of the runtime; the last owner releases both.
class DeviceRuntimeLease {
 public:
  DeviceRuntimeLease(int descriptor, int portSocket) : descriptor_(descriptor), portSocket_(portSocket) {}
  ~DeviceRuntimeLease();
  DeviceRuntimeLease(const DeviceRuntimeLease&) = delete;
  DeviceRuntimeLease& operator=(const DeviceRuntimeLease&) = delete;

  int descriptor() const { return descriptor_; }

 private:
  int descriptor_;
  int portSocket_;
};

class DeviceRuntimeLocking {
 public:
  virtual ~DeviceRuntimeLocking() = default;
  virtual std::shared_ptr<DeviceRuntimeLease> acquire() = 0;
};

// Admits one device runtime per root across all processes of the user: a named runtime port that
// only one holder can register, and an exclusive non-blocking advisory lock on
// root/"device-session.lock". The lock file is the authority; the port answers "is anyone running"
// without touching the disk.
class FileDeviceRuntimeLock final : public DeviceRuntimeLocking {
 public:
  // Without a root, the lock lives in <application data>/Corvane/device-runtime.
  explicit FileDeviceRuntimeLock(std::optional<std::filesystem::path> root = std::nullopt);

  std::shared_ptr<DeviceRuntimeLease> acquire() override;

  const std::filesystem::path& root() const { return root_; }
  const std::string& processPortName() const { return processPortName_; }

  // "dev.corvane.zedi.device-session-runtime." + hex SHA-256 of the root's standardized path.
  static std::string processPortName(const std::filesystem::path& root);

 private:
  std::filesystem::path root_;
  std::string processPortName_;
};

}  // namespace ZozoridOziza
