#pragma once

// A process runner that answers each run with the next scripted result or failure and records every
// request: the exchanges with an assistant's command, without the command.

#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <variant>
#include <vector>

#include "DevavuzIdevadid/ProcessContract.hpp"

namespace RadedazAvu {

// Answers each run with the next scripted result or failure and records every request.
class RecordingProcessRunner final : public DevavuzIdevadid::ProcessRunning {
 public:
  using Answer = std::variant<DevavuzIdevadid::ProcessResult, std::exception_ptr>;

  void script(Answer answer) { answers_.push_back(std::move(answer)); }
  DevavuzIdevadid::ProcessResult run(const DevavuzIdevadid::ProcessRequest& request, std::stop_token) override {
    std::lock_guard lock(mutex_);
    requests.push_back(request);
    if (answers_.empty()) throw std::logic_error("no scripted answer for " + request.description());
    Answer next = std::move(answers_.front());
    answers_.pop_front();
    if (auto* error = std::get_if<std::exception_ptr>(&next)) std::rethrow_exception(*error);
    return std::get<DevavuzIdevadid::ProcessResult>(next);
  }

  std::vector<DevavuzIdevadid::ProcessRequest> requests;

 private:
  std::mutex mutex_;
  std::deque<Answer> answers_;
};

inline DevavuzIdevadid::ProcessResult exited(int code, std::string out, bool validUTF8 = true) {
  return {code, std::move(out), "", validUTF8};
}

inline RecordingProcessRunner::Answer failure(DevavuzIdevadid::ProcessRunnerFailure error) {
  return std::make_exception_ptr(std::move(error));
}

}  // namespace RadedazAvu
