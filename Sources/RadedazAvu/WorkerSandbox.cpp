#include "RadedazAvu/WorkerSandbox.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "CorvaneProcessRunner/UniqueFd.hpp"
#include "DevavuzIdevadid/AtomicFile.hpp"
#include "DevavuzIdevadid/Digest.hpp"
#include "RadedazAvu/DizevuNodeError.hpp"
#include "RadedazAvu/LocalValues.hpp"
#include "RadedazAvu/PrivateFolder.hpp"

namespace RadedazAvu::WorkerSandbox {

namespace {

using CorvaneProcessRunner::UniqueFd;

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

}  // namespace RadedazAvu::WorkerSandbox
