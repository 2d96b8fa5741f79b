/*
 * Keeps one JSON record per Claude Code tool use on disk, so that a later call can look the tool
 * use up by its id. keep() takes the hook's input, clears out expired files and writes the record;
 * read() finds it again by id and returns its fields. The two share no memory, only the folder and
 * the file name, which is the id plus ".json". Failures surface as false or nullopt.
 */
#include "CorvaneProcessRunner/ClaudePreToolUseStore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <system_error>

#include "CorvaneProcessRunner/OwnerFileChecks.hpp"
#include "CorvaneProcessRunner/UniqueFd.hpp"
#include "DevavuzIdevadid/AtomicFile.hpp"

namespace CorvaneProcessRunner::ClaudePreToolUseStore {

namespace {

using nlohmann::json;

constexpr std::size_t maximumRecordBytes = 1048576;

// Claude Code's tool use ids ("toolu_…"): the only names a record's file may have.
bool validToolUseID(std::string_view id) {
  // The id becomes part of a path in both keep() and read(). With no "/" or "." allowed, it cannot
  // name anything outside the folder.
  if (id.empty() || id.size() > 128) return false;
  for (const char c : id) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

// A missing member and one that is not a string both give nullopt, so callers refuse them alike.
std::optional<std::string> text(const json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Age is counted from the last write. A file whose time cannot be read stays, and a failed removal
// does not stop the sweep.
void removeOld(const std::filesystem::path& folder) {
  const auto names = OwnerFileChecks::sortedNames(folder);
  if (!names) return;
  const auto now = std::filesystem::file_time_type::clock::now();
  for (const auto& name : *names) {
    std::error_code error;
    const auto path = folder / name;
    const auto changed = std::filesystem::last_write_time(path, error);
    if (!error && now - changed > keptFor) std::filesystem::remove(path, error);
  }
}

}  // namespace

std::filesystem::path folder(const std::filesystem::path& stateRoot) {
  return stateRoot / "conversations" / "claude-tool-uses";
}

bool keep(std::string_view hookInput, const std::filesystem::path& folder) {
  const json input = json::parse(hookInput, nullptr, false);
  if (input.is_discarded() || !input.is_object() || text(input, "hook_event_name") != "PreToolUse") return false;
  const auto session = text(input, "session_id");
  const auto prompt = text(input, "prompt_id");
  const auto tool = text(input, "tool_name");
  const auto id = text(input, "tool_use_id");
  const auto given = input.find("tool_input");
  // tool_input may be any JSON value, even null; only its absence refuses the input.
  if (!session || !prompt || !tool || !id || !validToolUseID(*id) || given == input.end()) return false;
  const json record = {{"session_id", *session}, {"prompt_id", *prompt}, {"tool_name", *tool}, {"tool_input", *given}};
  try {
    removeOld(folder);
    DevavuzIdevadid::AtomicFile::write(record.dump(), folder / (*id + ".json"));
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

std::optional<ClaudeVisibleReplyContext::PreToolUse> read(const std::filesystem::path& folder, std::string_view toolUseID) {
  if (!validToolUseID(toolUseID)) return std::nullopt;
  const auto path = folder / (std::string(toolUseID) + ".json");
  // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps a FIFO
  // under this name from blocking the open.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return std::nullopt;
  struct stat info {};
  // Checking the descriptor rather than the path ties the result to the very file read below.
  if (::fstat(fd.get(), &info) != 0 || !OwnerFileChecks::ownerPrivateRegular(info) || info.st_size < 1 ||
      static_cast<std::uint64_t>(info.st_size) > maximumRecordBytes) {
    return std::nullopt;
  }
  std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t done = 0;
  // A read may return fewer bytes than asked, so it repeats until the size is reached; an early
  // end leaves just the bytes received.
  while (done < bytes.size()) {
    const ssize_t count = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    done += static_cast<std::size_t>(count);
  }
  bytes.resize(done);
  const json record = json::parse(bytes, nullptr, false);
  if (record.is_discarded() || !record.is_object()) return std::nullopt;
  const auto session = text(record, "session_id");
  const auto prompt = text(record, "prompt_id");
  const auto tool = text(record, "tool_name");
  const auto given = record.find("tool_input");
  if (!session || !prompt || !tool || given == record.end()) return std::nullopt;
  // The id comes from the argument, as the record does not hold it. tool_input is serialised anew,
  // so its spacing may differ from the hook's text.
  return ClaudeVisibleReplyContext::PreToolUse{*session, std::string(toolUseID), *prompt, *tool, given->dump()};
}

}  // namespace CorvaneProcessRunner::ClaudePreToolUseStore
