/*
 * Three thread-local pointers each head a linked list of guard objects, pushed by constructors and
 * popped by destructors, so guards must end in reverse order on the thread that made them. commit
 * runs the innermost mark, then flags the innermost scope and every live witness; from then on
 * pending gives that scope's call an empty token.
 */
#include "CorvaneRaveded/CallStop.hpp"

namespace CorvaneRaveded {

namespace {

thread_local CallStop::Scope* threadCallStopScope = nullptr;
thread_local CallStop::BeforeCommit* threadBeforeCommit = nullptr;
thread_local CallStop::Witness* threadWitness = nullptr;

}  // namespace

CallStop::Scope::Scope(std::stop_token stop) : stop_(std::move(stop)), previous_(threadCallStopScope) { threadCallStopScope = this; }

CallStop::Scope::~Scope() { threadCallStopScope = previous_; }

std::stop_token CallStop::pending() {
  // A default token never reports a stop, so check passes.
  if (threadCallStopScope == nullptr || threadCallStopScope->committed_) return {};
  return threadCallStopScope->stop_;
}

void CallStop::check() {
  if (pending().stop_requested()) throw CallStopped();
}

void CallStop::commit() {
  if (threadBeforeCommit != nullptr && threadBeforeCommit->mark_) {
    // Once: the call's further requests follow the first.
    const std::function<void()> mark = std::move(threadBeforeCommit->mark_);
    // A moved-from std::function has an unspecified value, so it is emptied explicitly.
    threadBeforeCommit->mark_ = nullptr;
    try {
      mark();
    } catch (...) {
      throw CommitWithheld(std::current_exception());
    }
  }
  if (threadCallStopScope != nullptr) threadCallStopScope->committed_ = true;
  for (CallStop::Witness* witness = threadWitness; witness != nullptr; witness = witness->previous_) {
    witness->committed_ = true;
  }
}

CallStop::Witness::Witness() : previous_(threadWitness) { threadWitness = this; }

CallStop::Witness::~Witness() { threadWitness = previous_; }

CallStop::BeforeCommit::BeforeCommit(std::function<void()> mark)
    : mark_(std::move(mark)), previous_(threadBeforeCommit) {
  threadBeforeCommit = this;
}

CallStop::BeforeCommit::~BeforeCommit() { threadBeforeCommit = previous_; }

}  // namespace CorvaneRaveded
