/*
 * Keeps the application's state in a small JSON file that other processes can judge for
 * themselves. The writer stores its process identity and the clock time beside the state. The
 * reader first checks that this very process still runs, and only then looks at the state, with an
 * age limit on one of the three.
 */
#include "RadedazAvu/NodeServiceMark.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>
#include <system_error>

#include "DevavuzIdevadid/AtomicFile.hpp"
#include "ZozoridOziza/LocalMCPRPCRecords.hpp"
#include "ZozoridOziza/LocalMCPRPCSocket.hpp"

namespace RadedazAvu::NodeServiceMark {

namespace {

using nlohmann::json;

std::string_view stateName(State state) {
  switch (state) {
    case State::serving:
      return "serving";
    case State::signedOut:
      return "signed-out";
    case State::closing:
      return "closing";
  }
  return "serving";
}

// The steady clock is the kernel's monotonic clock, one for every process since boot: a time written
// by one process is read against `now` in another.
std::int64_t steadyMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void write(const std::filesystem::path& folder, State state) {
  try {
    const auto own = ZozoridOziza::LocalMCPProcessIdentity::current(static_cast<std::int32_t>(::getpid()));
    // Without its own identity a mark could not be matched to a live process by the reader, so
    // none is written.
    if (!own) return;
    const json mark = {{"state", stateName(state)},
                       {"pid", own->pid},
                       {"startSeconds", own->startSeconds},
                       {"startMicroseconds", own->startMicroseconds},
                       {"steadyMilliseconds", steadyMilliseconds()}};
    DevavuzIdevadid::AtomicFile::write(mark.dump(), folder / fileName);
  } catch (...) {
  }
}

void clear(const std::filesystem::path& folder) {
  // The error_code overload reports a failed removal here instead of throwing.
  std::error_code ignored;
  std::filesystem::remove(folder / fileName, ignored);
}

std::optional<State> read(const std::filesystem::path& folder) {
  try {
    // A missing file, broken JSON or a member of the wrong type throws and ends in the catch below
    // as no mark.
    const json mark = json::parse(ZozoridOziza::LocalMCPRPCSocket::readPrivate(folder / fileName));
    const std::string name = mark.at("state").get<std::string>();
    const ZozoridOziza::LocalMCPProcessIdentity writer{mark.at("pid").get<std::int32_t>(),
                                                       mark.at("startSeconds").get<std::uint64_t>(),
                                                       mark.at("startMicroseconds").get<std::uint64_t>()};
    // The start time guards against a reused pid: a new process with the writer's old number has
    // another start, so the mark no longer counts.
    if (ZozoridOziza::LocalMCPProcessIdentity::current(writer.pid) != writer) return std::nullopt;
    // These two states return before the age check, so they hold for as long as the writer runs.
    if (name == stateName(State::signedOut)) return State::signedOut;
    if (name == stateName(State::closing)) return State::closing;
    if (name != stateName(State::serving)) return std::nullopt;
    const std::int64_t age = steadyMilliseconds() - mark.at("steadyMilliseconds").get<std::int64_t>();
    // The span is 20000 ms: an age of 20000 still holds, 20001 does not. A negative age means the
    // stored time lies ahead of this clock, so it cannot be trusted as recent.
    if (age < 0 || age > std::chrono::duration_cast<std::chrono::milliseconds>(servingSpan).count()) {
      return std::nullopt;
    }
    return State::serving;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace RadedazAvu::NodeServiceMark
