#pragma once

#include <chrono>
#include <ctime>
#include <string>

#include "DevavuzIdevadid/InvocationLedger.hpp"
#include "DevavuzIdevadid/ModelEngine.hpp"

namespace DevavuzIdevadidTesting {

// The engine the ledger tests run their turns with.
inline const DevavuzIdevadid::EngineIdentity codexWorker{"codex-dizevu-worker", "1"};

// A payload hash made of one repeated hex digit, e.g. keyOf('a').
inline std::string keyOf(char digit) { return std::string(64, digit); }

inline DevavuzIdevadid::ImportedEventRecord eventOf(char digit, std::string eventID = "event-1",
                                                    std::string dizevuID = "dizevu-1") {
  return {std::move(eventID), keyOf(digit), std::move(dizevuID)};
}

inline DevavuzIdevadid::DizevuSessionIdentity sessionOf(std::string id = "session-1") {
  return {std::move(id), "ai-1", "device-1"};
}

inline std::chrono::system_clock::time_point utc(int year, int month, int day, int hour, int minute, int second) {
  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  return std::chrono::system_clock::from_time_t(::timegm(&parts));
}

// A hand-driven clock; copies share the same time.
class ManualClock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point start) : time_(std::make_shared<Time>(start)) {}
  std::chrono::system_clock::time_point operator()() const { return *time_; }
  void advance(std::chrono::milliseconds by) { *time_ += by; }

 private:
  using Time = std::chrono::system_clock::time_point;
  std::shared_ptr<Time> time_;
};

}  // namespace DevavuzIdevadidTesting
