/*
 * Reads process start times and parent ids from /proc and compares them with recorded starts, to
 * tell a live process from another one that got the same id later. The ticks come from the
 * process's stat line, and startTime turns them into seconds and microseconds after boot. Where a
 * time of day is needed, the btime line of /proc/stat is added. A registry text is compared digit
 * for digit with the ticks or, once parsed as a UTC date, by the second. A failed read or parse
 * gives nothing or false, and no reading is kept between calls.
 */
#include "CorvaneProcessRunner/RunningProcessStartIdentity.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "CorvaneProcessRunner/ProcFile.hpp"
#include "DevavuzIdevadid/UTF8Text.hpp"

namespace CorvaneProcessRunner::RunningProcessStartIdentity {

namespace {

// Nothing when the file cannot be opened (the process is gone), else what could be read of it.
std::optional<std::string> readWhole(const std::string& path) {
  std::ifstream stream(path, std::ios::binary);
  if (!stream) return std::nullopt;
  return readRest(stream);
}

// The fields of /proc/<pid>/stat after the command name, which may itself hold spaces and
// parentheses; element 0 is field 3 (the state).
std::optional<std::vector<std::string>> statFields(std::int32_t pid) {
  if (pid < 1) return std::nullopt;
  const auto text = readWhole("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  // The last ")" ends the command name, since the fields after it hold none. In "7 (a) b) S 1" the
  // first one would cut inside the name, while the last leaves "S 1".
  const auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text->substr(close + 1));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

// The text must be a number from its first to its last character: empty text, a leading space or
// plus sign, trailing characters and a value too large for Integer all give nothing.
template <typename Integer>
std::optional<Integer> parseInteger(std::string_view text) {
  Integer value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> bootTime() {
  const auto text = readWhole("/proc/stat");
  if (!text) return std::nullopt;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("btime ", 0) == 0) return parseInteger<std::int64_t>(line.substr(6));
  }
  return std::nullopt;
}

constexpr std::array<std::string_view, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  // January and February count as the last months of the year before, so a leap day falls at the
  // end of the counted year. For 2026-01-05 this gives year 2025, era 5, yearOfEra 25, dayOfYear
  // 306 + 4 = 310 and dayOfEra 9441, so the result is 730485 + 9441 - 719468 = 20458.
  year -= month <= 2;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yearOfEra = static_cast<unsigned>(year - era * 400);
  // The -3 wraps as an unsigned number and the sum wraps back, so March becomes month 0.
  const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

// The month must be 1 to 12, as it indexes the table. 2000 is a leap year, 1900 is not.
unsigned daysInMonth(std::int64_t year, unsigned month) {
  static constexpr std::array<unsigned, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

bool allDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A two-digit field 00 to `maximum`.
std::optional<unsigned> twoDigits(std::string_view text, unsigned maximum) {
  if (text.size() != 2 || !allDigits(text)) return std::nullopt;
  const unsigned value = static_cast<unsigned>((text[0] - '0') * 10 + (text[1] - '0'));
  if (value > maximum) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::uint64_t> startTicks(std::int32_t pid) {
  const auto fields = statFields(pid);
  // Field 22 (start time) is element 19 once the pid and the command name are gone.
  if (!fields || fields->size() < 20) return std::nullopt;
  return parseInteger<std::uint64_t>((*fields)[19]);
}

std::optional<ProcessStartTime> startTime(std::int32_t pid) {
  const auto ticks = startTicks(pid);
  const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
  if (!ticks || ticksPerSecond <= 0) return std::nullopt;
  const auto perSecond = static_cast<std::uint64_t>(ticksPerSecond);
  // The remainder is scaled up before the division so that the fraction survives: 12345 ticks at
  // 100 per second give 123 s and 45 * 1000000 / 100 = 450000 microseconds.
  return ProcessStartTime{static_cast<std::int64_t>(*ticks / perSecond),
                          static_cast<std::int32_t>((*ticks % perSecond) * 1'000'000 / perSecond)};
}

std::optional<std::int64_t> startUTCSeconds(std::int32_t pid) {
  const auto started = startTime(pid);
  const auto boot = bootTime();
  if (!started || !boot) return std::nullopt;
  return *boot + started->seconds;
}

bool matchesEarlierForm(std::int32_t pid, std::int64_t seconds, std::int32_t microseconds) {
  if (pid < 2) return false;
  const auto started = startTime(pid);
  const auto boot = bootTime();
  // The microseconds come from the ticks alone and btime is read as whole seconds, so a shifted
  // boot time leaves them unchanged and they can be compared exactly.
  if (!started || !boot || started->microseconds != microseconds) return false;
  const std::int64_t difference = seconds - (*boot + started->seconds);
  return difference >= -2 && difference <= 2;
}

std::optional<std::int32_t> parentProcessID(std::int32_t pid) {
  const auto fields = statFields(pid);
  if (!fields || fields->size() < 2) return std::nullopt;
  return parseInteger<std::int32_t>((*fields)[1]);
}

std::optional<std::uint64_t> registryEpochSeconds(std::string_view text) {
  const auto pieces = DevavuzIdevadid::splitAtWhitespace(text);
  if (pieces.size() != 5) return std::nullopt;
  const auto weekday = std::find(kWeekdays.begin(), kWeekdays.end(), pieces[0]);
  const auto month = std::find(kMonths.begin(), kMonths.end(), pieces[1]);
  if (weekday == kWeekdays.end() || month == kMonths.end()) return std::nullopt;

  // Day of month without a leading zero.
  const std::string_view dayText = pieces[2];
  if (!allDigits(dayText) || dayText.size() > 2 || dayText[0] == '0') return std::nullopt;
  const auto day = parseInteger<unsigned>(dayText);

  const std::string_view clock = pieces[3];
  if (clock.size() != 8 || clock[2] != ':' || clock[5] != ':') return std::nullopt;
  const auto hours = twoDigits(clock.substr(0, 2), 23);
  const auto minutes = twoDigits(clock.substr(3, 2), 59);
  const auto seconds = twoDigits(clock.substr(6, 2), 59);

  // "yyyy" writes at least four digits, with leading zeros only to reach four.
  const std::string_view yearText = pieces[4];
  // At most nine digits keep days * 86400 well inside 64 bits.
  if (!allDigits(yearText) || yearText.size() < 4 || yearText.size() > 9) return std::nullopt;
  if (yearText.size() > 4 && yearText[0] == '0') return std::nullopt;
  const auto year = parseInteger<std::int64_t>(yearText);

  if (!day || !hours || !minutes || !seconds || !year || *year < 1970) return std::nullopt;
  const auto monthNumber = static_cast<unsigned>(month - kMonths.begin()) + 1;
  if (*day < 1 || *day > daysInMonth(*year, monthNumber)) return std::nullopt;
  // The weekday must fit the date. For 2026-01-05, 20458 % 7 is 4 and (4 + 11) % 7 is 1, which is
  // "Mon" when counting from "Sun" as 0.
  const std::int64_t days = daysFromCivil(*year, monthNumber, *day);
  // 1970-01-01 was a Thursday.
  if (static_cast<std::int64_t>(weekday - kWeekdays.begin()) != ((days % 7) + 11) % 7) return std::nullopt;
  // "Mon Jan 5 09:07:03 2026" gives 20458 * 86400 + 32823 = 1767604023.
  return static_cast<std::uint64_t>(days * 86400 + *hours * 3600 + *minutes * 60 + *seconds);
}

bool matches(std::int32_t pid, std::string_view registryUTCStart) {
  if (allDigits(registryUTCStart)) {
    if (pid < 2) return false;
    const auto ticks = startTicks(pid);
    // Compared as text, so "0123" does not match 123 ticks.
    return ticks && std::to_string(*ticks) == registryUTCStart;
  }
  const auto expected = registryEpochSeconds(registryUTCStart);
  if (!expected || pid < 2) return false;
  // A text in UTC can only be compared as a time of day, to the second, as ps shows it.
  const auto started = startUTCSeconds(pid);
  return started && *started >= 0 && static_cast<std::uint64_t>(*started) == *expected;
}

}  // namespace CorvaneProcessRunner::RunningProcessStartIdentity
