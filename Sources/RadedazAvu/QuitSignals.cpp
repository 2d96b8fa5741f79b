/*
 * Turns readability of the quit-signal pipe into a call of the given callback, on the thread whose
 * event loop serves the notifier.
 */
#include "RadedazAvu/QuitSignals.hpp"

#include <QSocketNotifier>

#include "RadedazAvu/QuitSignalPipe.hpp"

namespace RadedazAvu {

struct QuitSignals::State {
  QuitSignalPipe pipe;
  std::unique_ptr<QSocketNotifier> notifier;
};

QuitSignals::QuitSignals(std::function<void()> onQuit) : state_(std::make_unique<State>()) {
  state_->notifier = std::make_unique<QSocketNotifier>(state_->pipe.readEnd(), QSocketNotifier::Read);
  QObject::connect(state_->notifier.get(), &QSocketNotifier::activated,
                   [pipe = &state_->pipe, onQuit = std::move(onQuit)] {
                     // Emptied first: an unread byte keeps the descriptor readable, so the
                     // notifier would fire again.
                     pipe->drain();
                     if (onQuit) onQuit();
                   });
}

QuitSignals::~QuitSignals() {
  // The notifier goes first: the pipe it watches closes with the handling.
  state_->notifier.reset();
}

}  // namespace RadedazAvu
