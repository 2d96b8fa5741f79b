#pragma once

#include <pthread.h>
#include <signal.h>

#include <stop_token>
#include <thread>

// Blocks SIGTERM and SIGINT in the calling thread (and so in every thread it starts afterwards), then
// waits for either on a thread of its own and turns it into a stop request. Call it before starting
// any other thread.
inline std::jthread signalWaiter(std::stop_source& source) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return std::jthread([&source, signals] {
    int received = 0;
    sigwait(&signals, &received);
    source.request_stop();
  });
}
