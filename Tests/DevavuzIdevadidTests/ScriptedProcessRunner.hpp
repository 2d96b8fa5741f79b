/*
 * Stands in for a real process runner: a test queues results or errors, and each run takes the
 * oldest one and leaves its request behind for inspection. Only run takes the lock, so answers are
 * to be queued before concurrent runs begin and requests() read after they end.
 */
#pragma once

#include <deque>
#include <exception>
#include <mutex>
#include <variant>
#include <vector>

#include "DevavuzIdevadid/ProcessContract.hpp"

namespace EngineTestSupport {

// Answers each run with the next scripted result or error and records every request.
class ScriptedProcessRunner final : public DevavuzIdevadid::ProcessRunning {
public:
  using Answer = std::variant<DevavuzIdevadid::ProcessResult, std::exception_ptr>;

  void answer(DevavuzIdevadid::ProcessResult result) { answers_.push_back(std::move(result)); }
  template <typename Error>
  void fail(Error error) {
    answers_.push_back(std::make_exception_ptr(std::move(error)));
  }
  // Overload resolution prefers this to the template for an exception_ptr, which is therefore
  // queued as it is and not wrapped in another exception.
  void fail(std::exception_ptr error) { answers_.push_back(std::move(error)); }
  // Either kind of answer, as the rows of a table of cases hold them.
  void script(Answer next) { answers_.push_back(std::move(next)); }

  DevavuzIdevadid::ProcessResult run(const DevavuzIdevadid::ProcessRequest& request, std::stop_token) override {
    std::lock_guard lock(mutex_);
    // Recorded before the queue is checked, so a run without an answer still shows in requests().
    requests_.push_back(request);
    if (answers_.empty()) throw std::logic_error("no scripted answer for " + request.description());
    // Taken off the queue before anything is thrown, so an error uses up its place just as a
    // result does.
    Answer next = std::move(answers_.front());
    answers_.pop_front();
    if (auto* error = std::get_if<std::exception_ptr>(&next)) std::rethrow_exception(*error);
    return std::get<DevavuzIdevadid::ProcessResult>(next);
  }

  const std::vector<DevavuzIdevadid::ProcessRequest>& requests() const { return requests_; }

private:
  std::mutex mutex_;
  std::deque<Answer> answers_;
  std::vector<DevavuzIdevadid::ProcessRequest> requests_;
};

inline DevavuzIdevadid::ProcessResult exited(int code, std::string out = "", std::string err = "", bool validUTF8 = true) {
  return {code, std::move(out), std::move(err), validUTF8};
}

}  // namespace EngineTestSupport
