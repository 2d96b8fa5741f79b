#include "DevavuzIdevadid/ConfigFileStore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "DevavuzIdevadid/AtomicFile.hpp"
#include "DevavuzIdevadid/DescriptorRead.hpp"

namespace DevavuzIdevadid {

std::optional<std::string> RealConfigFileStore::read(const std::filesystem::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw POSIXError(errno);
  }
  // Non-blocking, so that a pipe put in a file's place cannot hold the installer forever.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw POSIXError(errno);
  return readToEndAndClose(fd);
}

void RealConfigFileStore::replaceContents(std::string_view bytes, const std::filesystem::path& file) {
  AtomicFile::write(bytes, file, AtomicFile::DirectoryMode::keepExisting);
}

}  // namespace DevavuzIdevadid
