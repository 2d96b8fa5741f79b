#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace CorvaneProcessRunner {

// When a process started, counted from the machine's boot.
struct ProcessStartTime {
  std::int64_t seconds = 0;
  std::int32_t microseconds = 0;

  bool operator==(const ProcessStartTime&) const = default;
};

// Tells whether a process id still belongs to the process that someone recorded, so that a
// reused process id is not taken for it.
namespace RunningProcessStartIdentity {

// The one reading of a process's start time: its start in clock ticks after boot
// (/proc/<pid>/stat, field 22) as seconds and microseconds. Every writer and reader of a recorded
// start time uses this function, so their values agree exactly. It is not turned into a time of
// day: the boot time that would take ("btime" of /proc/stat) moves whenever the wall clock is set
// or slewed, so a start recorded before that would no longer match the same process after it.
std::optional<ProcessStartTime> startTime(std::int32_t pid);

// The start as a time of day, in whole seconds since 1970 in UTC, as `ps -o lstart` shows it: the
// boot time of /proc/stat plus the start ticks. Only for texts that record a time of day; it moves
// whenever the wall clock is set.
std::optional<std::int64_t> startUTCSeconds(std::int32_t pid);

// Whether a start recorded in the form an earlier version of this system wrote (the boot time of
// /proc/stat plus the start ticks, as seconds and microseconds) is the start of the live process
// `pid`: the microseconds agree exactly, and the seconds within 2 s of the boot time read now plus
// the ticks (the boot time moves a little as the wall clock is slewed). A record of a node that ran
// through an upgrade is still recognised by the new copy's readers. Process ids below 2 never match.
bool matchesEarlierForm(std::int32_t pid, std::int64_t seconds, std::int32_t microseconds);

// The parent process id (/proc/<pid>/stat, field 4).
std::optional<std::int32_t> parentProcessID(std::int32_t pid);

// The process's start in clock ticks after boot, exactly as /proc/<pid>/stat field 22 gives it.
std::optional<std::uint64_t> startTicks(std::int32_t pid);

// Whether the process started at the time the text records, in either form a session registry
// writes: the second in UTC (pattern "EEE MMM d HH:mm:ss yyyy", e.g. "Mon Jan 5 09:07:03 2026"), or,
// as Claude Code writes it on Linux, the decimal clock ticks after boot, equal to field 22 of
// /proc/<pid>/stat digit for digit. Process ids below 2 never match.
bool matches(std::int32_t pid, std::string_view registryUTCStart);

// The whole seconds since 1970 that a registry start text names; runs of white space count as
// one space. Nothing for a text that the pattern would not write exactly that way, or before 1970.
std::optional<std::uint64_t> registryEpochSeconds(std::string_view text);

}  // namespace RunningProcessStartIdentity

}  // namespace CorvaneProcessRunner
