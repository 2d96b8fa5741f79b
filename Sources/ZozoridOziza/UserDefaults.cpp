#include "ZozoridOziza/UserDefaults.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "CorvaneRaveded/PlatformPaths.hpp"

namespace ZozoridOziza {

namespace {

constexpr off_t kMaximumFileSize = 1048576;

std::optional<std::string> readOwnFile(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> result;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
      info.st_size <= kMaximumFileSize) {
    std::string bytes;
    char buffer[8192];
    bool ok = true;
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      bytes.append(buffer, static_cast<std::size_t>(n));
      if (bytes.size() > static_cast<std::size_t>(kMaximumFileSize)) {
        ok = false;
        break;
      }
    }
    if (ok) result = std::move(bytes);
  }
  ::close(fd);
  return result;
}

}  // namespace

UserDefaults::UserDefaults(std::optional<std::filesystem::path> file)
    : file_(file ? std::move(*file) : defaultFile()) {}

std::filesystem::path UserDefaults::defaultFile() {
  return CorvaneRaveded::PlatformPaths::configurationDirectory() / "CorvaneZedi" / "preferences.json";
}

std::optional<nlohmann::json> UserDefaults::value(std::string_view key) const {
  const auto bytes = readOwnFile(file_);
  if (!bytes) return std::nullopt;
  nlohmann::json object = nlohmann::json::parse(*bytes, nullptr, false);
  if (!object.is_object()) return std::nullopt;
  auto found = object.find(std::string(key));
  if (found == object.end()) return std::nullopt;
  return std::move(*found);
}

std::vector<std::string> UserDefaults::stringArray(std::string_view key) const {
  const auto stored = value(key);
  if (!stored || !stored->is_array()) return {};
  std::vector<std::string> texts;
  texts.reserve(stored->size());
  for (const auto& item : *stored) {
    if (!item.is_string()) return {};
    texts.push_back(item.get<std::string>());
  }
  return texts;
}

}  // namespace ZozoridOziza
