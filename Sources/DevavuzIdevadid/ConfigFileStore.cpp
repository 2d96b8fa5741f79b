#include "DevavuzIdevadid/ConfigFileStore.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "DevavuzIdevadid/AtomicFile.hpp"
#include "DevavuzIdevadid/DescriptorRead.hpp"
#include "DevavuzIdevadid/OutsideFile.hpp"

namespace DevavuzIdevadid {

std::optional<std::string> RealConfigFileStore::read(const std::filesystem::path& file) {
  // Non-blocking and regular files only, so that a pipe or a device put in a file's place cannot hold
  // the installer forever.
  const int fd = OutsideFile::openRegular(file, OutsideFile::Links::follow);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw POSIXError(errno);
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || info.st_size < 0 || static_cast<std::size_t>(info.st_size) > maximumFileSize) {
    ::close(fd);
    throw POSIXError(EFBIG);
  }
  auto content = readToEndAndClose(fd, maximumFileSize);
  if (!content) throw POSIXError(EFBIG);
  return content;
}

void RealConfigFileStore::replaceContents(std::string_view bytes, const std::filesystem::path& file) {
  AtomicFile::write(bytes, file, AtomicFile::DirectoryMode::keepExisting);
}

}  // namespace DevavuzIdevadid
