/*
 * Keeps preferences as one JSON object on disk and goes back to the file on each read or change.
 * The typed getters all go through value, where a file that cannot be used and a missing key both
 * come out as nothing, and then apply their own type rule. Changes load the object, alter one key
 * and replace the whole file through AtomicFile.
 */
#include "ZozoridOziza/UserDefaults.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "CorvaneRaveded/PlatformPaths.hpp"
#include "DevavuzIdevadid/AtomicFile.hpp"

namespace ZozoridOziza {

namespace {

// Inclusive: a file of exactly 1048576 bytes is still read, one byte more is not.
constexpr off_t kMaximumDefaultsFileSize = 1048576;

std::optional<std::string> readOwnFile(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> result;
  struct stat info {};
  // Checked on the open descriptor rather than the path, so the answers hold for the very file
  // read below even if the path is replaced meanwhile.
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
      info.st_size <= kMaximumDefaultsFileSize) {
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
      // The file may grow after fstat, so the limit is applied again to what was actually read.
      if (bytes.size() > static_cast<std::size_t>(kMaximumDefaultsFileSize)) {
        ok = false;
        break;
      }
    }
    // All or nothing: after a read error the partial text is dropped.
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

namespace {

// The stored object, or nothing when the file is missing, unsafe or holds anything but an object.
std::optional<nlohmann::json> readObject(const std::filesystem::path& file) {
  const auto bytes = readOwnFile(file);
  if (!bytes) return std::nullopt;
  // With exceptions off, malformed text parses to a discarded value, which is not an object
  // either, so the next check covers both cases.
  nlohmann::json object = nlohmann::json::parse(*bytes, nullptr, false);
  if (!object.is_object()) return std::nullopt;
  return object;
}

}  // namespace

std::optional<nlohmann::json> UserDefaults::value(std::string_view key) const {
  auto object = readObject(file_);
  if (!object) return std::nullopt;
  auto found = object->find(std::string(key));
  if (found == object->end()) return std::nullopt;
  return std::move(*found);
}

// Strict, unlike flag: a stored number 1 gives nothing here but true there.
std::optional<bool> UserDefaults::boolean(std::string_view key) const {
  const auto stored = value(key);
  if (!stored || !stored->is_boolean()) return std::nullopt;
  return stored->get<bool>();
}

std::optional<std::string> UserDefaults::string(std::string_view key) const {
  const auto stored = value(key);
  if (!stored || !stored->is_string()) return std::nullopt;
  return stored->get<std::string>();
}

bool UserDefaults::flag(std::string_view key, bool whenAbsent) const {
  const auto stored = value(key);
  // The default covers only a missing key or unusable file; a stored null, array or object falls
  // through to false.
  if (!stored) return whenAbsent;
  if (stored->is_boolean()) return stored->get<bool>();
  if (stored->is_number()) return stored->get<double>() != 0;
  if (stored->is_string()) {
    const auto& text = stored->get_ref<const std::string&>();
    const auto first = text.find_first_not_of(" \t\n\r");
    if (first == std::string::npos) return false;
    const char c = text[first];
    // So " yes" and "1" are true, while "no", "01" and "-1" are false.
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
  }
  return false;
}

namespace {

void replaceObject(const std::filesystem::path& file, const nlohmann::json& object) {
  // The replace handler substitutes invalid UTF-8 instead of letting dump throw.
  const std::string text = object.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  DevavuzIdevadid::AtomicFile::write(std::string_view(text), file);
}

}  // namespace

void UserDefaults::set(std::string_view key, const nlohmann::json& value) const {
  nlohmann::json object = readObject(file_).value_or(nlohmann::json::object());
  object[std::string(key)] = value;
  replaceObject(file_, object);
}

void UserDefaults::remove(std::string_view key) const {
  auto object = readObject(file_);
  // Returns without writing, so removing an absent key neither creates a file nor replaces one
  // that holds no object.
  if (!object || !object->contains(std::string(key))) return;
  object->erase(std::string(key));
  replaceObject(file_, *object);
}

std::vector<std::string> UserDefaults::stringArray(std::string_view key) const {
  const auto stored = value(key);
  if (!stored || !stored->is_array()) return {};
  std::vector<std::string> texts;
  texts.reserve(stored->size());
  for (const auto& item : *stored) {
    // One item of another kind empties the whole result: ["a", 1] gives no texts, not "a".
    if (!item.is_string()) return {};
    texts.push_back(item.get<std::string>());
  }
  return texts;
}

}  // namespace ZozoridOziza
