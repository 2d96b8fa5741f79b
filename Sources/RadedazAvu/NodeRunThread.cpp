#include "RadedazAvu/NodeRunThread.hpp"

namespace RadedazAvu {

NodeRunThread::NodeRunThread(std::function<void(std::stop_token)> body) : thread_(std::move(body)) {}

NodeRunThread::~NodeRunThread() {
  if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) {
    // The thread is unwinding its own body: it ends by itself right after, and nothing of it refers
    // to this object any more.
    thread_.request_stop();
    thread_.detach();
  }
}

}  // namespace RadedazAvu
