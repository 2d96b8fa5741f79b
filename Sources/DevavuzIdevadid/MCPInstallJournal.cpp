/*
 * Keeps one JSON record per configuration target in the journal folder, as the evidence of what an
 * install wrote and what it replaced. write turns a record into JSON and replaces the target's
 * file; record reads it back through readOwnerOnly and MCPInstallRecord::parse; forget deletes it.
 * Content that is no valid record counts as no record, while a file that cannot be read or fails
 * the ownership checks throws POSIXError.
 */
#include "DevavuzIdevadid/MCPInstallJournal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "DevavuzIdevadid/AtomicFile.hpp"
#include "DevavuzIdevadid/MCPInstallError.hpp"

namespace DevavuzIdevadid {

namespace {

// An unknown phase gives nothing, which makes parse refuse the whole record.
std::optional<MCPInstallPhase> installPhase(std::string_view text) {
  if (text == "prepared") return MCPInstallPhase::prepared;
  if (text == "committed") return MCPInstallPhase::committed;
  return std::nullopt;
}

// Closes the descriptor on every way out of readOwnerOnly, including the throws. Copying is
// deleted because two owners would close the same number twice.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { ::close(fd_); }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The whole journal file, or nothing when there is none. Refuses a link, another user's file, a file
// others may read or write, and an oversized file before reading a byte of it.
std::optional<std::string> readOwnerOnly(const std::filesystem::path& file) {
  // O_NOFOLLOW makes the open fail on a link, and O_NONBLOCK keeps it from waiting on a FIFO
  // before the type check can refuse it.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw POSIXError(errno);
  }
  Descriptor descriptor(fd);
  struct stat info {};
  // Asks the open descriptor, not the path, so the file checked is the one read even if the path
  // is replaced meanwhile.
  if (::fstat(fd, &info) != 0) throw POSIXError(errno);
  // The mask 0077 covers all group and other bits: mode 0600 passes, 0644 leaves 0044 and is
  // refused.
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 0077) != 0) throw POSIXError(EACCES);
  if (static_cast<std::size_t>(info.st_size) > MCPInstallJournal::maximumRecordSize) throw POSIXError(EFBIG);
  std::string content;
  char buffer[16384];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0) {
      // A signal interrupted the read before any data arrived; try again.
      if (errno == EINTR) continue;
      throw POSIXError(errno);
    }
    if (count == 0) break;
    content.append(buffer, static_cast<std::size_t>(count));
    // Checked again because the file can grow after fstat reported its size.
    if (content.size() > MCPInstallJournal::maximumRecordSize) throw POSIXError(EFBIG);
  }
  return content;
}

}  // namespace

std::string_view rawValue(MCPInstallPhase phase) {
  return phase == MCPInstallPhase::prepared ? "prepared" : "committed";
}

JSONValue MCPInstallRecord::serialisable() const {
  // The "kind" tag keeps "there was no entry" distinct from an entry whose value is JSON null.
  JSONValue::Object prior;
  if (priorEntry) {
    prior.emplace("kind", JSONValue::string("entry"));
    prior.emplace("value", *priorEntry);
  } else {
    prior.emplace("kind", JSONValue::string("absent"));
  }
  return JSONValue::object({
      {"schema", JSONValue::string(std::string(schema))},
      {"target", JSONValue::string(std::string(rawValue(target)))},
      {"config_file", JSONValue::string(configFile)},
      {"entry_name", JSONValue::string(entryName)},
      {"phase", JSONValue::string(std::string(rawValue(phase)))},
      {"installed_entry", installedEntry},
      {"prior", JSONValue::object(std::move(prior))},
  });
}

// All or nothing: a missing member, a wrong type or an unknown word gives no record, so callers
// never see a half-filled one.
std::optional<MCPInstallRecord> MCPInstallRecord::parse(const JSONValue& value) {
  const auto* members = value.objectValue();
  if (members == nullptr || members->empty()) return std::nullopt;
  const auto text = [&](const char* name) -> const std::string* {
    const JSONValue* member = value.member(name);
    return member == nullptr ? nullptr : member->stringValue();
  };
  const std::string* schemaText = text("schema");
  // Any other schema text is refused before the remaining members are interpreted.
  if (schemaText == nullptr || *schemaText != schema) return std::nullopt;
  const std::string* targetText = text("target");
  const auto parsedTarget = targetText == nullptr ? std::nullopt : mcpConfigTarget(*targetText);
  if (!parsedTarget) return std::nullopt;
  const std::string* configFileText = text("config_file");
  if (configFileText == nullptr) return std::nullopt;
  const std::string* entryNameText = text("entry_name");
  if (entryNameText == nullptr) return std::nullopt;
  const std::string* phaseText = text("phase");
  const auto parsedPhase = phaseText == nullptr ? std::nullopt : installPhase(*phaseText);
  if (!parsedPhase) return std::nullopt;
  const JSONValue* installed = value.member("installed_entry");
  if (installed == nullptr) return std::nullopt;
  const JSONValue* prior = value.member("prior");
  if (prior == nullptr || prior->objectValue() == nullptr) return std::nullopt;
  const JSONValue* kind = prior->member("kind");
  if (kind == nullptr || kind->stringValue() == nullptr) return std::nullopt;

  MCPInstallRecord record;
  if (*kind->stringValue() == "entry") {
    const JSONValue* priorValue = prior->member("value");
    // "entry" promises a value; without it the record could not say what to give back.
    if (priorValue == nullptr) return std::nullopt;
    record.priorEntry = *priorValue;
  } else if (*kind->stringValue() != "absent") {
    return std::nullopt;
  }
  record.target = *parsedTarget;
  record.configFile = *configFileText;
  record.entryName = *entryNameText;
  record.phase = *parsedPhase;
  record.installedEntry = *installed;
  return record;
}

std::filesystem::path MCPInstallJournal::fileFor(MCPConfigTarget target) const {
  return root_ / (std::string(rawValue(target)) + ".json");
}

std::optional<MCPInstallRecord> MCPInstallJournal::record(MCPConfigTarget target) const {
  // Outside the try, so an unreadable or refused file reaches the caller as an error instead of
  // passing for an absent record.
  const auto content = readOwnerOnly(fileFor(target));
  if (!content) return std::nullopt;
  try {
    return MCPInstallRecord::parse(JSONValue::parse(*content));
  } catch (const JSONSerializationError&) {
    return std::nullopt;
  } catch (const MCPInstallError&) {
    return std::nullopt;
  }
}

void MCPInstallJournal::write(const MCPInstallRecord& record) const {
  AtomicFile::write(record.serialisable().serialized(), fileFor(record.target));
}

void MCPInstallJournal::forget(MCPConfigTarget target) const {
  // A file that is already gone is the wanted result, so forgetting twice is no error.
  if (::unlink(fileFor(target).c_str()) != 0 && errno != ENOENT) throw POSIXError(errno);
}

}  // namespace DevavuzIdevadid
