#include "RadedazAvu/CodexThreadLock.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <charconv>
#include <sstream>
#include <vector>

#include "CorvaneProcessRunner/ProcFile.hpp"
#include "CorvaneRaveded/PlatformPaths.hpp"

namespace RadedazAvu::CodexThreadLock {

namespace {

std::optional<std::string> environmentValue(std::string_view environment, std::string_view name) {
  std::size_t start = 0;
  while (start < environment.size()) {
    std::size_t end = environment.find('\0', start);
    if (end == std::string_view::npos) end = environment.size();
    const std::string_view entry = environment.substr(start, end - start);
    if (entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=') {
      return std::string(entry.substr(name.size() + 1));
    }
    start = end + 1;
  }
  return std::nullopt;
}

template <typename Number>
bool parsedNumber(std::string_view text, Number& value, int base = 10) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return error == std::errc() && end == text.data() + text.size();
}

// "MAJ:MIN:INODE", the two device numbers in hexadecimal.
bool namesFile(std::string_view field, const struct stat& file) {
  const auto first = field.find(':');
  const auto second = first == std::string_view::npos ? first : field.find(':', first + 1);
  if (second == std::string_view::npos) return false;
  unsigned int major = 0;
  unsigned int minor = 0;
  unsigned long long inode = 0;
  if (!parsedNumber(field.substr(0, first), major, 16) ||
      !parsedNumber(field.substr(first + 1, second - first - 1), minor, 16) ||
      !parsedNumber(field.substr(second + 1), inode)) {
    return false;
  }
  return major == ::major(file.st_dev) && minor == ::minor(file.st_dev) && inode == file.st_ino;
}

}  // namespace

std::optional<std::filesystem::path> codexHomeOf(std::string_view environment) {
  if (const auto home = environmentValue(environment, "CODEX_HOME"); home && !home->empty() && home->front() == '/') {
    return std::filesystem::path(*home);
  }
  const auto home = environmentValue(environment, "HOME");
  try {
    return CorvaneRaveded::PlatformPaths::homeDirectory(home ? home->c_str() : nullptr) / ".codex";
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::filesystem::path> codexHome(std::int32_t pid) {
  if (pid < 2) return std::nullopt;
  const std::string path = "/proc/" + std::to_string(pid) + "/environ";
  struct stat entry {};
  // An environment that cannot be read (another user's process) must not read as an empty one.
  if (::stat(path.c_str(), &entry) != 0 || entry.st_uid != ::geteuid()) return std::nullopt;
  return codexHomeOf(CorvaneProcessRunner::readProcFile(path));
}

std::filesystem::path lockFile(const std::filesystem::path& codexHome, std::string_view threadID) {
  return codexHome / "thread-writer-locks" / (std::string(threadID) + ".lock");
}

bool heldBy(std::int32_t pid, const std::filesystem::path& file, std::string_view locks) {
  struct stat entry {};
  if (pid < 2 || ::lstat(file.c_str(), &entry) != 0 || !S_ISREG(entry.st_mode)) return false;
  std::istringstream lines{std::string(locks)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string word; fields >> word;) words.push_back(word);
    // "1: FLOCK  ADVISORY  WRITE 1234 fd:01:5678 0 EOF"; a waiting request has "->" after the number.
    if (words.size() < 6 || words[1] == "->") continue;
    std::int32_t holder = 0;
    if (words[1] == "FLOCK" && words[3] == "WRITE" && parsedNumber(words[4], holder) && holder == pid &&
        namesFile(words[5], entry)) {
      return true;
    }
  }
  return false;
}

bool threadHeldBy(std::int32_t pid, std::string_view threadID) {
  const auto home = codexHome(pid);
  if (!home) return false;
  return heldBy(pid, lockFile(*home, threadID), CorvaneProcessRunner::readProcFile("/proc/locks"));
}

}  // namespace RadedazAvu::CodexThreadLock
