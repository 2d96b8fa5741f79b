#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <stop_token>
#include <thread>
#include <type_traits>

namespace DevavuzIdevadid {

// The one way this system starts a thread. The thread runs `body` over a state that it shares with
// its owner: the body is a plain function (a lambda without captures), so everything it can reach is
// in that state or passed to it, never the owner, and the thread keeps the state for as long as the
// body runs.
//
// Destroying (or joining) the owner asks the body to stop and waits for its end. Work that a thread
// runs may hold the last reference to that thread's own owner (an executor's item holding the model
// that owns the executor): waiting for itself can never succeed, and would end the process with
// "Resource deadlock avoided". Released on its own thread, the owner asks the body to stop and hands
// the thread to the process, which joins it once it has ended; the body goes on to its end over the
// state that it still holds, which is why it may hold nothing else of the owner.
//
// `awaitEveryOtherThread` is how the process leaves no thread of its own running while it ends: it
// waits for every body started here, also those whose owners are gone.
class OwnedThread {
 public:
  OwnedThread() noexcept = default;

  // `body` is a plain function: a lambda that captures anything does not convert to it.
  template <class Shared>
  OwnedThread(std::shared_ptr<Shared> shared, std::type_identity_t<void (*)(Shared&, std::stop_token)> body)
      : OwnedThread(Start{}, [shared = std::move(shared), body](std::stop_token stop) { body(*shared, std::move(stop)); }) {}

  ~OwnedThread() { release(); }
  OwnedThread(OwnedThread&&) noexcept = default;
  // Releases the thread held before (as the destructor does) and takes the other one's.
  OwnedThread& operator=(OwnedThread&& other) noexcept;
  OwnedThread(const OwnedThread&) = delete;
  OwnedThread& operator=(const OwnedThread&) = delete;

  // Whether a thread is held: started and not yet released.
  bool holdsThread() const noexcept { return thread_.joinable(); }
  void requestStop() noexcept { thread_.request_stop(); }
  std::stop_token stopToken() const noexcept { return thread_.get_stop_token(); }
  // Asks the body to stop and waits for its end; on the thread itself, hands it to the process
  // instead. Afterwards no thread is held.
  void release() noexcept;

  // Waits until every body started through this type has ended (its state released too), except
  // those of `besides` that are still held; then joins the threads whose owners were released on
  // them. Called by the process once its objects are gone.
  static void awaitEveryOtherThread(std::initializer_list<const OwnedThread*> besides = {});
  // How many bodies run now, for tests.
  static std::size_t running();

 private:
  struct Start {};
  struct Ended;
  OwnedThread(Start, std::function<void(std::stop_token)> body);

  std::shared_ptr<Ended> ended_;
  std::jthread thread_;
};

}  // namespace DevavuzIdevadid
