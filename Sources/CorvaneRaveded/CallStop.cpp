#include "CorvaneRaveded/CallStop.hpp"

namespace CorvaneRaveded {

namespace {

thread_local CallStop::Scope* threadCallStopScope = nullptr;

}  // namespace

CallStop::Scope::Scope(std::stop_token stop) : stop_(std::move(stop)), previous_(threadCallStopScope) { threadCallStopScope = this; }

CallStop::Scope::~Scope() { threadCallStopScope = previous_; }

std::stop_token CallStop::pending() {
  if (threadCallStopScope == nullptr || threadCallStopScope->committed_) return {};
  return threadCallStopScope->stop_;
}

void CallStop::check() {
  if (pending().stop_requested()) throw CallStopped();
}

void CallStop::commit() {
  if (threadCallStopScope != nullptr) threadCallStopScope->committed_ = true;
}

}  // namespace CorvaneRaveded
