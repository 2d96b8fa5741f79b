#include "RadedazAvu/ToldNotices.hpp"

#include <fcntl.h>
#include <cerrno>
#include <unistd.h>

#include <algorithm>

#include "DevavuzIdevadid/AtomicFile.hpp"
#include "ZozoridOziza/StoreFileIO.hpp"

namespace RadedazAvu {

namespace {

// Ids and condition names are lower-case hex or words with dashes: nothing that could leave the folder.
bool plainName(std::string_view name) {
  return !name.empty() && name.size() <= 100 && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

}  // namespace

ToldNotices::ToldNotices(std::filesystem::path stateRoot) : folder_(std::move(stateRoot) / "notices") {}

std::filesystem::path ToldNotices::fileOf(std::string_view aiID, std::string_view subject) const {
  if (!plainName(aiID) || !plainName(subject)) return {};
  return folder_ / (std::string(aiID) + "." + std::string(subject));
}

bool ToldNotices::firstAbout(std::string_view aiID, std::string_view messageID) const {
  const auto file = fileOf(aiID, messageID);
  if (file.empty()) return true;
  try {
    DevavuzIdevadid::AtomicFile::preparePrivateDirectory(folder_);
  } catch (...) {
    return true;
  }
  // Made exclusively: of two loops (or processes) about to tell, one does.
  const int descriptor = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (descriptor >= 0) {
    ::close(descriptor);
    return true;
  }
  return errno != EEXIST;
}

void ToldNotices::forgetAbout(std::string_view aiID, std::string_view messageID) const {
  const auto file = fileOf(aiID, messageID);
  if (!file.empty()) ::unlink(file.c_str());
}

bool ToldNotices::changedCondition(std::string_view aiID, std::string_view condition, std::string_view text) const {
  const auto file = fileOf(aiID, condition);
  if (file.empty()) return true;
  // Read as every record of the profile is: no link followed, no FIFO waited on, nothing larger than
  // a notice. A record that cannot be read so tells nothing, and is written again.
  const auto told = ZozoridOziza::StoreFileIO::readPrivateFile(file, maximumRecordBytes);
  if (told.kind == ZozoridOziza::StoreFileIO::PrivateFileRead::Kind::content && told.bytes == text) return false;
  // Whatever stands in the record's place and is no record of ours (a link, a FIFO) goes, the link
  // itself and never what it points to, so that the record can be written.
  if (told.kind == ZozoridOziza::StoreFileIO::PrivateFileRead::Kind::refused) ::unlink(file.c_str());
  try {
    DevavuzIdevadid::AtomicFile::write(text, file);
  } catch (...) {
    // Told now all the same; without the record a later loop tells it again.
  }
  return true;
}

void ToldNotices::conditionCleared(std::string_view aiID, std::string_view condition) const {
  const auto file = fileOf(aiID, condition);
  if (!file.empty()) ::unlink(file.c_str());
}

}  // namespace RadedazAvu
