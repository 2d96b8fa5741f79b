#include "ZozoridOziza/AccountRecords.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <system_error>

#include "ZozoridOziza/StoreFileIO.hpp"

namespace ZozoridOziza {

namespace IO = StoreFileIO;

namespace {

constexpr std::int64_t kOwnerFileMaximumBytes = 4096;

std::string ownerDocument(const std::optional<AccountRecordsOwner>& owner) {
  nlohmann::json document{{"version", 1}};
  if (owner) {
    document["account_id"] = owner->accountID;
    document["device_id"] = owner->deviceID;
  }
  return document.dump();
}

std::optional<AccountRecordsOwner> ownerInDocument(const std::string& bytes) {
  const nlohmann::json document = nlohmann::json::parse(bytes, nullptr, false);
  if (!document.is_object()) return std::nullopt;
  const auto account = document.find("account_id");
  const auto device = document.find("device_id");
  if (account == document.end() || device == document.end() || !account->is_string() || !device->is_string()) {
    return std::nullopt;
  }
  AccountRecordsOwner owner{account->get<std::string>(), device->get<std::string>()};
  if (!owner.valid()) return std::nullopt;
  return owner;
}

[[noreturn]] void failWith(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// Writes `bytes` as S/name whole: a temporary sibling renamed over it, the folder synced.
void writeStateFile(const std::filesystem::path& stateRoot, const std::string& name, const std::string& bytes) {
  if (const int error = IO::createPrivateDirectories(stateRoot)) failWith(error, "state root");
  IO::TemporaryFile temporary(stateRoot / ("." + name + "-" + IO::uuidText() + ".tmp"));
  if (const int error = temporary.write(bytes)) failWith(error, name);
  if (::rename(temporary.path().c_str(), (stateRoot / name).c_str()) != 0) failWith(errno, name);
  if (const int error = IO::syncDirectory(stateRoot)) failWith(error, name);
}

void removeStateFile(const std::filesystem::path& file) {
  if (::unlink(file.c_str()) != 0) {
    if (errno == ENOENT) return;
    failWith(errno, file.filename().string());
  }
  IO::syncDirectory(file.parent_path());
}

bool pathExists(const std::filesystem::path& path) {
  struct stat info {};
  return IO::lstatPath(path, info) == 0;
}

// What is wrong with an owner file that the reader refused, in the person's words, with an error
// number for the log: a file the person can mend once told what it is.
struct OwnerFileDamage {
  int error = 0;
  std::string reason;  // Spanish, for the person
  std::string detail;  // English, for the log
};
OwnerFileDamage refusedOwnerFile(const std::filesystem::path& file) {
  struct stat info {};
  if (const int error = IO::lstatPath(file, info)) return {error, "", ""};
  if (S_ISLNK(info.st_mode)) return {ELOOP, "es un enlace, no un archivo", "is a symbolic link"};
  if (S_ISDIR(info.st_mode)) return {EISDIR, "es una carpeta, no un archivo", "is a folder"};
  if (S_ISFIFO(info.st_mode)) return {EINVAL, "es una tubería con nombre (FIFO), no un archivo", "is a FIFO"};
  if (!S_ISREG(info.st_mode)) return {EINVAL, "no es un archivo normal", "is not a regular file"};
  if (info.st_uid != ::geteuid()) return {EACCES, "es de otro usuario", "belongs to another user"};
  if ((info.st_mode & 0077) != 0) {
    return {EACCES, "otros usuarios pueden leerlo o escribirlo", "is open to other users"};
  }
  if (info.st_size > kOwnerFileMaximumBytes) {
    const std::string size = std::to_string(info.st_size);
    return {EFBIG, "es demasiado grande (" + size + " bytes)", "is too large (" + size + " bytes)"};
  }
  // Changed since it was read: read again at the next attempt.
  return {EAGAIN, "ha cambiado mientras se leía", "changed while it was read"};
}

// A set-aside folder's files may have been written under a wider umask by an older build: what
// stays of an account is the owner's alone.
void makeOwnerOnly(const std::filesystem::path& folder) {
  std::error_code ignored;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ignored);
       !ignored && it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->is_symlink(ignored)) continue;
    const bool directory = it->is_directory(ignored);
    ::chmod(it->path().c_str(), directory ? 0700 : 0600);
  }
}

}  // namespace

bool AccountRecordsOwner::valid() const { return IO::lowerHex(accountID, 32) && IO::lowerHex(deviceID, 32); }

namespace AccountRecords {

const std::vector<std::string>& accountFolders() {
  static const std::vector<std::string> folders{
      "messages",         "invocations",    "delivery-updates", "reply-custody", "deliveries",   "outbound-requests",
      "dizevu-creations", "local-ai-joins", "removed-ais",      "rosters",       "conversations",
      // What the person was told of a message, and which message went into which Claude session.
      "notices",          "claude-pushes",
      // Envelopes this device could not open, waiting for the relay's deletion: the relay is asked
      // to delete them by this account's device alone.
      "rejected-envelopes",
      // What the calls of each conversation left behind, named by the account's request ids.
      "unanswered-calls"};
  return folders;
}

const std::vector<std::string>& claudeNodeFolders() {
  static const std::vector<std::string> folders{"invocations", "reply-custody", "notices", "claude-pushes",
                                                "conversations", "unanswered-calls"};
  return folders;
}

std::filesystem::path setAsideRoot(const std::filesystem::path& stateRoot) { return stateRoot / "signed-out"; }

std::filesystem::path ownerFile(const std::filesystem::path& stateRoot) {
  return stateRoot / "account-records-owner.json";
}

std::string ownerFolderName(const AccountRecordsOwner& owner) { return owner.accountID + "-" + owner.deviceID; }

std::vector<SetAsideFailure> setAside(const std::filesystem::path& stateRoot,
                                      const std::optional<AccountRecordsOwner>& owner,
                                      const std::vector<std::string>& folders,
                                      const std::vector<OutsideFolder>& outside) {
  std::vector<SetAsideFailure> failures;
  // Each folder there, by the name it takes in the set-aside folder.
  std::vector<std::pair<std::string, std::filesystem::path>> present;
  for (const std::string& folder : folders) {
    if (pathExists(stateRoot / folder)) present.emplace_back(folder, stateRoot / folder);
  }
  for (const OutsideFolder& folder : outside) {
    if (pathExists(folder.path)) present.emplace_back(folder.name, folder.path);
  }
  if (!present.empty()) {
    const std::filesystem::path root = setAsideRoot(stateRoot);
    const std::string name =
        owner && owner->valid() ? ownerFolderName(*owner) : "unknown-" + IO::uuidText();
    // The set-aside folder must be a real folder of the person's own: a link (or anything else)
    // there would send the records wherever it points. Nothing is moved then.
    struct stat rootInfo {};
    if (IO::lstatPath(root, rootInfo) == 0 && !IO::isOwnedDirectory(rootInfo)) {
      const int error = S_ISDIR(rootInfo.st_mode) ? EACCES : ENOTDIR;
      for (const auto& folder : present) failures.push_back({folder.first, error, root});
      return failures;
    }
    std::filesystem::path target = root / name;
    // The same account and device signed out twice (a sign-out finished at the next launch after a
    // part was set aside): the second part goes beside the first, never over it.
    if (pathExists(target)) target = root / (name + "-" + IO::uuidText());
    if (const int error = IO::createPrivateDirectories(target)) {
      for (const auto& folder : present) failures.push_back({folder.first, error, target});
      return failures;
    }
    ::chmod(root.c_str(), 0700);
    for (const auto& [name, source] : present) {
      if (::rename(source.c_str(), (target / name).c_str()) != 0) {
        failures.push_back({name, errno, source});
        continue;
      }
      IO::syncDirectory(source.parent_path());
    }
    makeOwnerOnly(target);
    IO::syncDirectory(target);
  }
  return failures;
}

std::optional<AccountRecordsOwner> recordedOwner(const std::filesystem::path& stateRoot) {
  const IO::PrivateFileRead file = IO::readPrivateFile(ownerFile(stateRoot), kOwnerFileMaximumBytes);
  if (file.kind != IO::PrivateFileRead::Kind::content) return std::nullopt;
  return ownerInDocument(file.bytes);
}

namespace {

std::string causeText(RecordsNotClaimed::Cause cause) {
  switch (cause) {
    case RecordsNotClaimed::Cause::folderNotSetAside: return "account records not set aside ";
    case RecordsNotClaimed::Cause::ownerFileUnreadable: return "account records owner ";
    case RecordsNotClaimed::Cause::folderNotWritable: return "account records folder not writable ";
  }
  return "account records ";
}

}  // namespace

RecordsNotClaimed::RecordsNotClaimed(Cause cause, std::filesystem::path path, int error)
    : std::system_error(error, std::generic_category(), causeText(cause) + path.string()),
      cause_(cause),
      path_(std::move(path)) {}

RecordsNotClaimed::RecordsNotClaimed(Cause cause, std::filesystem::path path, int error, std::string reason,
                                     std::string detail)
    : RecordsNotClaimed(cause, std::move(path), error) {
  reason_ = std::move(reason);
  detail_ = std::move(detail);
}

std::string RecordsNotClaimed::sentence() const {
  const std::string reason = reason_.empty() ? reasonText(code().value()) : reason_;
  if (cause_ == Cause::folderNotSetAside) {
    return "Corvane no puede arrancar en este equipo: no puede apartar la carpeta " + path_.string() + " (" + reason +
           "). Revisa sus permisos y vuelve a intentarlo.";
  }
  if (cause_ == Cause::folderNotWritable) {
    return "Corvane no puede arrancar en este equipo: no puede escribir en la carpeta " + path_.string() + " (" +
           reason + "). Libera espacio o revisa sus permisos y vuelve a intentarlo.";
  }
  return "Corvane no puede arrancar en este equipo: no puede leer el archivo " + path_.string() + " (" + reason +
         "). Revisa el archivo y vuelve a intentarlo.";
}

std::string reasonText(int error) {
  switch (error) {
    case ENOSPC: return "no queda espacio en el disco";
    case EDQUOT: return "se ha agotado la cuota de disco";
    case EROFS: return "el disco es de solo lectura";
    case EFBIG: return "el archivo supera el tamaño permitido";
    case EACCES:
    case EPERM: return "no tiene permiso";
    case ENOTDIR: return "no es una carpeta";
    case EISDIR: return "es una carpeta";
    case ELOOP: return "es un enlace";
    case ENOENT: return "no existe";
    case EIO: return "error de lectura o escritura en el disco";
    case EBADMSG: return "su contenido no es válido";
    case EBUSY: return "está en uso";
    case EXDEV: return "está en otro disco";
    case ENOTEMPTY:
    case EEXIST: return "ya existe otra con ese nombre";
    default: break;
  }
  const char* name = strerrorname_np(error);
  return "error " + (name != nullptr ? std::string(name) : std::to_string(error));
}

void proveWritable(const std::filesystem::path& folder, const std::string& ownerFileName) {
  using Cause = RecordsNotClaimed::Cause;
  if (!ownerFileName.empty()) {
    struct stat info {};
    if (IO::lstatPath(folder / ownerFileName, info) == 0 && S_ISDIR(info.st_mode)) {
      const OwnerFileDamage damage = refusedOwnerFile(folder / ownerFileName);
      throw RecordsNotClaimed(Cause::ownerFileUnreadable, folder / ownerFileName, damage.error, damage.reason,
                              damage.detail);
    }
  }
  if (const int error = IO::createPrivateDirectories(folder)) throw RecordsNotClaimed(Cause::folderNotWritable, folder, error);
  // As large as the owner file the claim writes, and synced, so that a disk with no room left
  // for it fails here: a rename or a folder may still succeed on a full disk.
  IO::TemporaryFile probe(folder / (".writable-" + IO::uuidText() + ".tmp"));
  if (const int error = probe.write(ownerDocument(AccountRecordsOwner{std::string(32, '0'), std::string(32, '0')}))) {
    throw RecordsNotClaimed(Cause::folderNotWritable, folder, error);
  }
}

std::string claudeNodeOwnerFileName() { return "claude-node-records-owner.json"; }

std::vector<SetAsideFailure> claim(const std::filesystem::path& stateRoot, const AccountRecordsOwner& owner,
                                   ClaimRoad road) {
  return claim(stateRoot, owner, road, accountFolders(), ownerFile(stateRoot).filename().string());
}

std::vector<SetAsideFailure> claim(const std::filesystem::path& stateRoot, const AccountRecordsOwner& owner,
                                   ClaimRoad road, const std::vector<std::string>& folders,
                                   const std::string& ownerFileName, const std::vector<OutsideFolder>& outside) {
  const std::filesystem::path file = stateRoot / ownerFileName;
  const IO::PrivateFileRead read = IO::readPrivateFile(file, kOwnerFileMaximumBytes);
  if (read.kind == IO::PrivateFileRead::Kind::failed) {
    throw RecordsNotClaimed(RecordsNotClaimed::Cause::ownerFileUnreadable, file, read.error);
  }
  const std::optional<AccountRecordsOwner> recorded =
      read.kind == IO::PrivateFileRead::Kind::content ? ownerInDocument(read.bytes) : std::nullopt;
  if (recorded == owner) return {};
  if (!recorded && road == ClaimRoad::resumingDevice) {
    // No owner file: the records were written before owners were kept, by the device whose stored
    // identity resumes now (a sign-out of that time took the identity with it). An owner file that
    // cannot be read names nobody: these may be this very device's records (parked messages whose
    // relay copies are gone), which are neither taken nor set aside on a guess.
    if (read.kind == IO::PrivateFileRead::Kind::refused) {
      const OwnerFileDamage damage = refusedOwnerFile(file);
      throw RecordsNotClaimed(RecordsNotClaimed::Cause::ownerFileUnreadable, file, damage.error, damage.reason,
                              damage.detail);
    }
    if (read.kind != IO::PrivateFileRead::Kind::absent) {
      throw RecordsNotClaimed(RecordsNotClaimed::Cause::ownerFileUnreadable, file, EBADMSG);
    }
  } else {
    // Another account's or device's records, or records of no known owner that a new device finds:
    // none of them is this owner's.
    std::vector<SetAsideFailure> failures = setAside(stateRoot, recorded, folders, outside);
    if (!failures.empty()) return failures;
  }
  writeStateFile(stateRoot, ownerFileName, ownerDocument(owner));
  return {};
}

std::vector<SetAsideFailure> setAsideBeforeNewDevice(const std::filesystem::path& stateRoot,
                                                     const std::vector<std::string>& folders,
                                                     const std::string& ownerFileName,
                                                     const std::vector<OutsideFolder>& outside) {
  const IO::PrivateFileRead read = IO::readPrivateFile(stateRoot / ownerFileName, kOwnerFileMaximumBytes);
  const std::optional<AccountRecordsOwner> recorded =
      read.kind == IO::PrivateFileRead::Kind::content ? ownerInDocument(read.bytes) : std::nullopt;
  return setAside(stateRoot, recorded, folders, outside);
}

}  // namespace AccountRecords

namespace PendingSignOut {

std::filesystem::path markFile(const std::filesystem::path& stateRoot) { return stateRoot / "sign-out-pending.json"; }

void mark(const std::filesystem::path& stateRoot, const std::optional<AccountRecordsOwner>& owner) {
  writeStateFile(stateRoot, markFile(stateRoot).filename().string(), ownerDocument(owner));
}

std::optional<Mark> pending(const std::filesystem::path& stateRoot) {
  const IO::PrivateFileRead file = IO::readPrivateFile(markFile(stateRoot), kOwnerFileMaximumBytes);
  switch (file.kind) {
    case IO::PrivateFileRead::Kind::absent: return std::nullopt;
    case IO::PrivateFileRead::Kind::content: return Mark{ownerInDocument(file.bytes)};
    case IO::PrivateFileRead::Kind::refused:
    case IO::PrivateFileRead::Kind::failed: break;
  }
  // A mark that cannot be read still says that a sign-out was asked for.
  return Mark{};
}

void clear(const std::filesystem::path& stateRoot) { removeStateFile(markFile(stateRoot)); }

}  // namespace PendingSignOut

}  // namespace ZozoridOziza
