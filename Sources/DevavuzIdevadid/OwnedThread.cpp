#include "DevavuzIdevadid/OwnedThread.hpp"

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

namespace DevavuzIdevadid {

// Set by the registry's lock once the body and its state are gone.
struct OwnedThread::Ended {
  bool value = false;
};

namespace {

// Every body started in the process, and the threads whose owners were released on them. Never
// destroyed: a thread may still end while the process itself ends.
class OwnedThreads {
 public:
  static OwnedThreads& process() {
    static auto* threads = new OwnedThreads;
    return *threads;
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::size_t running = 0;
  struct Released {
    std::jthread thread;
    std::shared_ptr<void> ended;
    const bool* endedValue;
  };
  std::vector<Released> released;
};

// Whether the calling thread runs a body started here (it never waits for itself).
thread_local bool insideOwnedThread = false;

}  // namespace

OwnedThread::OwnedThread(Start, std::function<void(std::stop_token)> body) : ended_(std::make_shared<Ended>()) {
  OwnedThreads& threads = OwnedThreads::process();
  {
    std::lock_guard lock(threads.mutex);
    ++threads.running;
  }
  try {
    thread_ = std::jthread([body = std::move(body), ended = ended_](std::stop_token stop) mutable {
      insideOwnedThread = true;
      {
        // The state goes with this block, on this thread, before the end is told: whatever its
        // release runs (an owner released on its own thread) counts as the body's.
        auto run = std::move(body);
        run(std::move(stop));
      }
      OwnedThreads& threads = OwnedThreads::process();
      {
        std::lock_guard lock(threads.mutex);
        ended->value = true;
        --threads.running;
      }
      threads.changed.notify_all();
    });
  } catch (...) {
    std::lock_guard lock(threads.mutex);
    --threads.running;
    throw;
  }
}

OwnedThread& OwnedThread::operator=(OwnedThread&& other) noexcept {
  if (this != &other) {
    release();
    ended_ = std::move(other.ended_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

void OwnedThread::release() noexcept {
  if (!thread_.joinable()) {
    ended_.reset();
    return;
  }
  thread_.request_stop();
  if (thread_.get_id() != std::this_thread::get_id()) {
    thread_.join();
    ended_.reset();
    return;
  }
  // Released by its own work: the process joins it once it has ended. OwnedThreads handed over earlier
  // that have ended meanwhile are joined now, so that a long-running process keeps none.
  OwnedThreads& threads = OwnedThreads::process();
  std::vector<OwnedThreads::Released> ended;
  {
    std::lock_guard lock(threads.mutex);
    try {
      const bool* value = &ended_->value;
      threads.released.push_back({std::move(thread_), std::move(ended_), value});
    } catch (...) {
      // No room to keep it: the thread is let go, and ends by itself.
      if (thread_.joinable()) thread_.detach();
      ended_.reset();
    }
    for (auto it = threads.released.begin(); it != threads.released.end();) {
      if (*it->endedValue && it->thread.get_id() != std::this_thread::get_id()) {
        ended.push_back(std::move(*it));
        it = threads.released.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& thread : ended) thread.thread.join();
}

void OwnedThread::awaitEveryOtherThread(std::initializer_list<const OwnedThread*> besides) {
  OwnedThreads& threads = OwnedThreads::process();
  std::vector<OwnedThreads::Released> released;
  {
    std::unique_lock lock(threads.mutex);
    threads.changed.wait(lock, [&] {
      std::size_t kept = insideOwnedThread ? 1 : 0;
      for (const OwnedThread* thread : besides) {
        if (thread != nullptr && thread->ended_ && !thread->ended_->value) ++kept;
      }
      return threads.running <= kept;
    });
    for (auto it = threads.released.begin(); it != threads.released.end();) {
      if (it->thread.get_id() != std::this_thread::get_id()) {
        released.push_back(std::move(*it));
        it = threads.released.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& thread : released) thread.thread.join();
}

std::size_t OwnedThread::running() {
  OwnedThreads& threads = OwnedThreads::process();
  std::lock_guard lock(threads.mutex);
  return threads.running;
}

}  // namespace DevavuzIdevadid
