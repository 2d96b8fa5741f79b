#include "RadedazAvu/WorkerSandbox.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <system_error>

#include "CorvaneProcessRunner/UniqueFd.hpp"
#include "DevavuzIdevadid/AtomicFile.hpp"
#include "DevavuzIdevadid/Digest.hpp"
#include "RadedazAvu/DizevuNodeError.hpp"
#include "RadedazAvu/LocalValues.hpp"
#include "RadedazAvu/PrivateFolder.hpp"
#include "ZozoridOziza/LocalConversationEndpoint.hpp"

namespace RadedazAvu::WorkerSandbox {

namespace {

using CorvaneProcessRunner::UniqueFd;

// A turn in these states never runs again; one in any other (before its start, or started and
// perhaps still running in another process) may.
bool turnEnded(std::string_view state) { return state == "COMPLETED" || state == "AMBIGUOUS" || state == "DECLINED"; }

}  // namespace

std::filesystem::path prepare(const std::filesystem::path& stateRoot, std::string_view messageID) {
  if (!isLowercaseHexID(messageID)) throw DizevuNodeError::malformedLocalMessage();
  const std::filesystem::path parent = stateRoot / parentName;
  const UniqueFd directory = openPrivateFolder(parent);
  const std::string name = std::string(messageID) + "-" + DevavuzIdevadid::UUID::random().lowercaseString();
  if (::mkdirat(directory.get(), name.c_str(), 0700) != 0) throw DevavuzIdevadid::POSIXError(errno);
  // The creation mode passes through the umask; the sandbox is made exactly 0700 on the folder just made.
  const UniqueFd sandbox(::openat(directory.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!sandbox.valid() || ::fchmod(sandbox.get(), 0700) != 0) {
    const int code = errno;
    ::unlinkat(directory.get(), name.c_str(), AT_REMOVEDIR);
    throw DevavuzIdevadid::POSIXError(code);
  }
  return parent / name;
}

void remove(const std::filesystem::path& sandbox) noexcept {
  std::error_code ignored;
  std::filesystem::remove_all(sandbox, ignored);
}

std::vector<std::string> removeEnded(const std::filesystem::path& stateRoot,
                                     const std::vector<DevavuzIdevadid::DeliveryTruthRow>& entries,
                                     const std::function<bool(std::string_view key)>& turnRunning) noexcept {
  std::vector<std::string> removed;
  try {
    // Per message id: whether every entry of it has ended. One message has an entry per AI of this
    // profile it reached, and their sandboxes share its id.
    std::map<std::string, bool, std::less<>> ended;
    for (const auto& entry : entries) {
      const auto [found, inserted] = ended.try_emplace(entry.eventID, true);
      const bool starterGone = entry.state == "INVOKING" && turnRunning && !turnRunning(entry.key);
      found->second = found->second && (turnEnded(entry.state) || starterGone);
    }
    const std::filesystem::path parent = stateRoot / parentName;
    std::error_code error;
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(parent, error))) return removed;
    for (const auto& item : std::filesystem::directory_iterator(parent, error)) {
      const std::string name = item.path().filename().string();
      if (name.size() != 32 + 1 + 36 || name[32] != '-') continue;
      const std::string_view messageID = std::string_view(name).substr(0, 32);
      if (!isLowercaseHexID(messageID) || !ZozoridOziza::isCanonicalLowercaseUUID(std::string_view(name).substr(33))) {
        continue;
      }
      const auto found = ended.find(messageID);
      if (found == ended.end() || !found->second) continue;
      std::error_code statusError;
      if (!std::filesystem::is_directory(item.symlink_status(statusError))) continue;
      std::error_code removalError;
      if (std::filesystem::remove_all(item.path(), removalError) != static_cast<std::uintmax_t>(-1) && !removalError) {
        removed.push_back(name);
      }
    }
  } catch (...) {
    // What could not be looked at stays for the next start.
  }
  return removed;
}

}  // namespace RadedazAvu::WorkerSandbox
