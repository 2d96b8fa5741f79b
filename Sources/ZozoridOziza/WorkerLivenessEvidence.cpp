/*
 * Keeps one small JSON record per AI that says when a worker pass last succeeded, and judges later
 * whether that record still counts. Writing goes from the id check through the encoder to an
 * atomic write. Reading checks the id, tests and reads the file, decodes the JSON, then compares
 * identity, version length and age. Both public queries share that one reading path and differ
 * only in what they return. No state is held in memory: the file is all that processes share.
 */
#include "ZozoridOziza/WorkerLivenessEvidence.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>

#include "CorvaneRaveded/UnicodeText.hpp"
#include "DevavuzIdevadid/AtomicFile.hpp"

namespace ZozoridOziza::WorkerLivenessEvidence {

namespace {

constexpr std::size_t kMaximumEvidenceFileSize = 16384;
constexpr std::size_t kMaximumVersionCharacters = 64;

// The id becomes part of a file name, so a fixed length and this small alphabet keep separators
// and dots out of the path. Upper-case digits are refused, which leaves one spelling, and so one
// file, per id.
bool isLowerHexID(std::string_view aiID) {
  if (aiID.size() != 32) return false;
  for (char c : aiID) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A compact object with members in declaration order, escaping "/" as the platform's encoder does.
std::string encodeRecord(std::string_view aiID, CorvaneRaveded::AIProvider provider, std::string_view workerVersion,
                         std::uint64_t provenAt) {
  // Bytes that are not valid UTF-8 become the replacement character instead of making the dump
  // throw. The dump leaves "/" plain, so the loop turns 1/2 into 1\/2, which a JSON parser reads
  // back as the same text.
  const auto quoted = [](std::string_view text) {
    std::string out = nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string escaped;
    escaped.reserve(out.size());
    for (char c : out) {
      if (c == '/') escaped += "\\/";
      else escaped += c;
    }
    return escaped;
  };
  return "{\"version\":1,\"aiID\":" + quoted(aiID) + ",\"provider\":" + quoted(CorvaneRaveded::rawValue(provider)) +
         ",\"workerVersion\":" + quoted(workerVersion) + ",\"provenAt\":" + std::to_string(provenAt) + "}";
}

// The file's bytes when it is a private regular file of ours of 1 to 16384 bytes; otherwise nothing.
std::optional<std::string> readPrivateEvidence(const std::filesystem::path& file) {
  // A symbolic link as the last path component fails to open. The tests below ask the open
  // descriptor, not the path, so the file tested is the file read.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> result;
  struct stat info {};
  // One group or other permission bit is enough to refuse the file: 0600 & 077 is 0, while 0640 &
  // 077 is 040.
  if (::fstat(fd, &info) == 0 && info.st_uid == ::geteuid() && S_ISREG(info.st_mode) && (info.st_mode & 077) == 0 &&
      info.st_size >= 1 && static_cast<std::size_t>(info.st_size) <= kMaximumEvidenceFileSize) {
    std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t offset = 0;
    bool ok = true;
    while (offset < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + offset, bytes.size() - offset);
      if (n < 0 && errno == EINTR) continue;
      // End of file before the measured size means the file shrank after fstat; a partial record
      // is dropped, not returned.
      if (n <= 0) {
        ok = false;
        break;
      }
      offset += static_cast<std::size_t>(n);
    }
    if (ok) result = std::move(bytes);
  }
  ::close(fd);
  return result;
}

struct Record {
  std::string aiID;
  std::string provider;
  std::string workerVersion;
  std::uint64_t provenAt = 0;
};

std::optional<Record> decodeEvidenceRecord(const std::string& bytes) {
  // With exceptions off, malformed text gives a discarded value, which is not an object and so
  // leaves at the next line.
  const nlohmann::json value = nlohmann::json::parse(bytes, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  const auto version = value.find("version");
  const auto aiID = value.find("aiID");
  const auto provider = value.find("provider");
  const auto workerVersion = value.find("workerVersion");
  const auto provenAt = value.find("provenAt");
  if (version == value.end() || aiID == value.end() || provider == value.end() || workerVersion == value.end() ||
      provenAt == value.end()) {
    return std::nullopt;
  }
  // Types are settled before the get calls, as asking a number for a string would throw. A
  // negative or fractional provenAt is not an unsigned number and is refused too.
  if (!version->is_number_integer() || !aiID->is_string() || !provider->is_string() || !workerVersion->is_string() ||
      !provenAt->is_number_unsigned()) {
    return std::nullopt;
  }
  if (version->get<std::int64_t>() != 1) return std::nullopt;
  return Record{aiID->get<std::string>(), provider->get<std::string>(), workerVersion->get<std::string>(),
                provenAt->get<std::uint64_t>()};
}

std::optional<Record> freshRecord(const std::filesystem::path& root, std::string_view aiID,
                                  CorvaneRaveded::AIProvider provider, std::uint64_t now, std::uint64_t maximumAge) {
  // Tested before url(), which throws for a bad id where this path has to answer with nothing.
  if (!isLowerHexID(aiID)) return std::nullopt;
  const auto bytes = readPrivateEvidence(url(root, aiID));
  if (!bytes) return std::nullopt;
  auto record = decodeEvidenceRecord(*bytes);
  // A file copied under another AI's name still carries its old id and fails here.
  if (!record || record->aiID != aiID || record->provider != CorvaneRaveded::rawValue(provider)) return std::nullopt;
  const auto characters = CorvaneRaveded::UnicodeText::characterCount(record->workerVersion);
  if (!characters || *characters == 0 || *characters > kMaximumVersionCharacters) return std::nullopt;
  // The first comparison also keeps the unsigned subtraction from wrapping. With now 1000 and
  // maximumAge 100, a provenAt of 900 passes, 899 is too old and 1001 lies in the future.
  if (now < record->provenAt || now - record->provenAt > maximumAge) return std::nullopt;
  return record;
}

}  // namespace

std::uint64_t currentTime() {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::filesystem::path url(const std::filesystem::path& root, std::string_view aiID) {
  if (!isLowerHexID(aiID)) throw DevavuzIdevadid::POSIXError(EINVAL);
  return root / ("worker-liveness-" + std::string(aiID) + ".json");
}

void recordSuccess(const std::filesystem::path& root, std::string_view aiID, CorvaneRaveded::AIProvider provider,
                   std::string_view workerVersion, std::uint64_t now) {
  const std::filesystem::path file = url(root, aiID);
  DevavuzIdevadid::AtomicFile::write(encodeRecord(aiID, provider, workerVersion, now), file);
}

void clear(const std::filesystem::path& root, std::string_view aiID) {
  const std::filesystem::path file = url(root, aiID);
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) throw DevavuzIdevadid::POSIXError(errno);
}

std::optional<std::string> freshWorkerVersion(const std::filesystem::path& root, std::string_view aiID,
                                              CorvaneRaveded::AIProvider provider, std::uint64_t now,
                                              std::uint64_t maximumAge) {
  auto record = freshRecord(root, aiID, provider, now, maximumAge);
  if (!record) return std::nullopt;
  return record->workerVersion;
}

bool isFresh(const std::filesystem::path& root, std::string_view aiID, CorvaneRaveded::AIProvider provider,
             std::string_view workerVersion, std::uint64_t now, std::uint64_t maximumAge) {
  auto record = freshRecord(root, aiID, provider, now, maximumAge);
  // The match is on the exact text, so evidence from one worker version does not vouch for
  // another.
  return record && record->workerVersion == workerVersion;
}

}  // namespace ZozoridOziza::WorkerLivenessEvidence
