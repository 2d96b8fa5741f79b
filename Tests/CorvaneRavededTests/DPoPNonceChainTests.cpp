#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stop_token>
#include <stdexcept>
#include <thread>
#include <vector>

#include "CorvaneRaveded/DPoPNonceChain.hpp"

using namespace CorvaneRaveded;

namespace {

Bytes nonceOf(std::uint8_t fill, std::size_t size = 32) { return Bytes(size, fill); }

// The nonce the chain holds now, read the only way a caller can: by spending it.
std::optional<Bytes> spend(DPoPNonceChain& chain) {
  try {
    return chain.withNonce([](const Bytes& n) { return NonceOutcome<Bytes>{n, std::nullopt}; });
  } catch (const DPoPNonceError& error) {
    EXPECT_EQ(error.kind(), DPoPNonceError::Case::unavailable);
    return std::nullopt;
  }
}

template <class F>
std::optional<DPoPNonceError::Case> nonceErrorOf(F&& call) {
  try {
    call();
  } catch (const DPoPNonceError& error) {
    return error.kind();
  }
  return std::nullopt;
}

void waitUntil(const std::function<bool()>& condition) {
  while (!condition()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(DPoPNonceChainTest, EmptyChainRefusesWithoutRunningTheBodyAndFreesTheTurn) {
  DPoPNonceChain chain;
  bool ran = false;
  EXPECT_EQ(nonceErrorOf([&] {
              chain.withNonce([&](const Bytes&) {
                ran = true;
                return NonceOutcome<int>{0, std::nullopt};
              });
            }),
            DPoPNonceError::Case::unavailable);
  EXPECT_FALSE(ran);
  EXPECT_FALSE(chain.isTurnTaken());
}

TEST(DPoPNonceChainTest, InitialNonceIsHeldOnlyWhenItHas32Bytes) {
  DPoPNonceChain good(nonceOf(7));
  EXPECT_EQ(spend(good), nonceOf(7));
  DPoPNonceChain shortOne(nonceOf(7, 31));
  EXPECT_EQ(spend(shortOne), std::nullopt);
}

TEST(DPoPNonceChainTest, SeedChecksTheLengthAndReplaces) {
  DPoPNonceChain chain(nonceOf(1));
  for (std::size_t size : {0u, 31u, 33u}) {
    EXPECT_EQ(nonceErrorOf([&] { chain.seed(nonceOf(9, size)); }), DPoPNonceError::Case::malformed);
  }
  chain.seed(nonceOf(2));
  EXPECT_EQ(spend(chain), nonceOf(2));
}

TEST(DPoPNonceChainTest, ReplacementIsHandedToTheNextCall) {
  DPoPNonceChain chain(nonceOf(1));
  const int result = chain.withNonce([](const Bytes& n) {
    EXPECT_EQ(n, nonceOf(1));
    return NonceOutcome<int>{42, nonceOf(2)};
  });
  EXPECT_EQ(result, 42);
  EXPECT_EQ(spend(chain), nonceOf(2));
  // A call without a replacement leaves the chain empty.
  EXPECT_EQ(spend(chain), std::nullopt);
}

TEST(DPoPNonceChainTest, ReplacementOfAnotherLengthIsRefusedAndNotStored) {
  DPoPNonceChain chain(nonceOf(1));
  EXPECT_EQ(nonceErrorOf([&] { chain.withNonce([](const Bytes&) { return NonceOutcome<int>{1, nonceOf(2, 16)}; }); }),
            DPoPNonceError::Case::malformed);
  EXPECT_FALSE(chain.isTurnTaken());
  EXPECT_EQ(nonceErrorOf([&] { chain.withNonce([](const Bytes&) { return NonceOutcome<int>{1, std::nullopt}; }); }),
            DPoPNonceError::Case::unavailable);
}

TEST(DPoPNonceChainTest, BodyErrorPassesUnchangedAndLeavesTheChainEmpty) {
  DPoPNonceChain chain(nonceOf(1));
  EXPECT_THROW(chain.withNonce([](const Bytes&) -> NonceOutcome<int> { throw std::runtime_error("relay down"); }),
               std::runtime_error);
  EXPECT_FALSE(chain.isTurnTaken());
  EXPECT_EQ(spend(chain), std::nullopt);
}

TEST(DPoPNonceChainTest, SeedDuringABodyIsKeptWhenTheCallReturnsNoReplacement) {
  DPoPNonceChain chain(nonceOf(1));
  chain.withNonce([&](const Bytes&) {
    chain.seed(nonceOf(5));  // takes no turn, so it does not wait for this call
    return NonceOutcome<int>{0, std::nullopt};
  });
  EXPECT_EQ(spend(chain), nonceOf(5));

  chain.seed(nonceOf(1));
  chain.withNonce([&](const Bytes&) {
    chain.seed(nonceOf(5));
    return NonceOutcome<int>{0, nonceOf(6)};
  });
  EXPECT_EQ(spend(chain), nonceOf(6));
}

TEST(DPoPNonceChainTest, RecoveryRunsOnlyOnAnEmptyChain) {
  DPoPNonceChain chain(nonceOf(1));
  bool ran = false;
  EXPECT_EQ(nonceErrorOf([&] {
              chain.withRecoveryNonce(nonceOf(3), [&](const Bytes&) {
                ran = true;
                return NonceOutcome<int>{0, nonceOf(4)};
              });
            }),
            DPoPNonceError::Case::alreadyAvailable);
  EXPECT_FALSE(ran);
  EXPECT_EQ(spend(chain), nonceOf(1));  // the held nonce stays

  const int result = chain.withRecoveryNonce(nonceOf(3), [](const Bytes& n) {
    EXPECT_EQ(n, nonceOf(3));
    return NonceOutcome<int>{7, nonceOf(4)};
  });
  EXPECT_EQ(result, 7);
  EXPECT_EQ(spend(chain), nonceOf(4));
}

TEST(DPoPNonceChainTest, RecoveryRefusesAMalformedNonceBeforeTakingTheTurn) {
  DPoPNonceChain chain;
  chain.acquire();  // were the turn taken, this call would block forever
  EXPECT_EQ(nonceErrorOf([&] {
              chain.withRecoveryNonce(nonceOf(3, 33), [](const Bytes&) { return NonceOutcome<int>{0, std::nullopt}; });
            }),
            DPoPNonceError::Case::malformed);
  chain.release();
}

TEST(DPoPNonceChainTest, RecoveryBodyErrorAndBadReplacementStoreNothing) {
  DPoPNonceChain chain;
  EXPECT_THROW(chain.withRecoveryNonce(nonceOf(3), [](const Bytes&) -> NonceOutcome<int> { throw std::logic_error("x"); }),
               std::logic_error);
  EXPECT_EQ(nonceErrorOf([&] {
              chain.withRecoveryNonce(nonceOf(3), [](const Bytes&) { return NonceOutcome<int>{0, nonceOf(4, 31)}; });
            }),
            DPoPNonceError::Case::malformed);
  chain.withRecoveryNonce(nonceOf(3), [](const Bytes&) { return NonceOutcome<int>{0, std::nullopt}; });
  EXPECT_FALSE(chain.isTurnTaken());
  EXPECT_EQ(spend(chain), std::nullopt);
}

TEST(DPoPNonceErrorTest, CaseNamesForLogLines) {
  EXPECT_STREQ(DPoPNonceError::unavailable().what(), "unavailable");
  EXPECT_STREQ(DPoPNonceError::malformed().caseName(), "malformed");
  EXPECT_STREQ(DPoPNonceError::alreadyAvailable().caseName(), "alreadyAvailable");
  EXPECT_EQ(DPoPNonceError::malformed(), DPoPNonceError::malformed());
  EXPECT_NE(DPoPNonceError::malformed(), DPoPNonceError::unavailable());
}

// MARK: Contention

// Three calls in order: the second body starts only after the first ended, the third after the second,
// and each is handed the replacement of the call before it.
TEST(DPoPNonceChainConcurrencyTest, CallsRunOneAtATimeAndHandOnTheirReplacements) {
  DPoPNonceChain chain(nonceOf(0));
  std::promise<void> releaseFirst;
  std::shared_future<void> firstMayEnd = releaseFirst.get_future().share();
  std::mutex logMutex;
  std::vector<std::string> log;
  auto note = [&](std::string line) {
    std::lock_guard lock(logMutex);
    log.push_back(std::move(line));
  };
  auto call = [&](int index, bool holdOpen) {
    return chain.withNonce([&, index, holdOpen](const Bytes& n) {
      note("start " + std::to_string(index) + " nonce " + std::to_string(n.front()));
      if (holdOpen) firstMayEnd.wait();
      note("end " + std::to_string(index));
      return NonceOutcome<int>{index, nonceOf(static_cast<std::uint8_t>(index + 1))};
    });
  };

  std::thread first([&] { EXPECT_EQ(call(0, true), 0); });
  waitUntil([&] { return chain.isTurnTaken(); });
  std::thread second([&] { EXPECT_EQ(call(1, false), 1); });
  waitUntil([&] { return chain.waitingCount() == 1; });
  std::thread third([&] { EXPECT_EQ(call(2, false), 2); });
  waitUntil([&] { return chain.waitingCount() == 2; });
  releaseFirst.set_value();
  first.join();
  second.join();
  third.join();

  EXPECT_EQ(log, (std::vector<std::string>{"start 0 nonce 0", "end 0", "start 1 nonce 1", "end 1", "start 2 nonce 2",
                                           "end 2"}));
  EXPECT_EQ(spend(chain), nonceOf(3));
}

// Many threads queue up behind a held turn; they must be admitted exactly in arrival order, never two
// bodies at once, and every replacement must reach the next caller.
TEST(DPoPNonceChainConcurrencyTest, ManyWaitersAreAdmittedInArrivalOrder) {
  constexpr int waiters = 24;
  DPoPNonceChain chain(nonceOf(0));
  chain.acquire();  // hold the turn while the queue forms

  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::mutex orderMutex;
  std::vector<int> order;
  std::vector<std::thread> threads;
  for (int i = 0; i < waiters; ++i) {
    threads.emplace_back([&, i] {
      chain.withNonce([&, i](const Bytes& n) {
        if (inside.fetch_add(1) != 0) overlapped = true;
        {
          std::lock_guard lock(orderMutex);
          EXPECT_EQ(n.front(), static_cast<std::uint8_t>(order.size()));
          order.push_back(i);
        }
        std::this_thread::yield();
        inside.fetch_sub(1);
        return NonceOutcome<int>{i, nonceOf(static_cast<std::uint8_t>(order.size()))};
      });
    });
    // Each thread is queued before the next one starts, so arrival order is i.
    waitUntil([&] { return chain.waitingCount() == static_cast<std::size_t>(i + 1); });
  }
  chain.release();
  for (auto& t : threads) t.join();

  std::vector<int> expected(waiters);
  for (int i = 0; i < waiters; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(chain.isTurnTaken());
  EXPECT_EQ(chain.waitingCount(), 0u);
}

// A caller that arrives between a release and the woken waiter's turn must queue behind it.
TEST(DPoPNonceChainConcurrencyTest, ALateCallerNeverOvertakesAWaiter) {
  for (int round = 0; round < 50; ++round) {
    DPoPNonceChain chain;
    chain.acquire();
    std::atomic<int> next{0};
    int waiterSlot = -1;
    int lateSlot = -1;
    std::thread waiter([&] {
      chain.acquire();
      waiterSlot = next.fetch_add(1);
      chain.release();
    });
    waitUntil([&] { return chain.waitingCount() == 1; });
    chain.release();
    std::thread late([&] {
      chain.acquire();
      lateSlot = next.fetch_add(1);
      chain.release();
    });
    waiter.join();
    late.join();
    EXPECT_EQ(waiterSlot, 0);
    EXPECT_EQ(lateSlot, 1);
  }
}

// A caller whose stop comes while it waits its turn leaves the line at once, its body never run; the
// callers before and behind it run in their order, and the one behind takes the nonce the holder
// handed on. A stop that is there when the turn comes leaves the held nonce for the next call.
TEST(DPoPNonceChainConcurrencyTest, AStoppedWaiterLeavesTheLineAndSendsNothing) {
  DPoPNonceChain chain(nonceOf(0));
  chain.acquire();  // the relay holds an earlier call
  std::mutex logMutex;
  std::vector<std::string> log;
  const auto call = [&](const std::string& name, std::stop_token stop) {
    return chain.withNonce(
        [&, name](const Bytes& n) {
          std::lock_guard lock(logMutex);
          log.push_back(name + " nonce " + std::to_string(n.front()));
          return NonceOutcome<int>{0, nonceOf(static_cast<std::uint8_t>(n.front() + 1))};
        },
        stop);
  };
  std::thread first([&] { call("first", {}); });
  waitUntil([&] { return chain.waitingCount() == 1; });
  std::stop_source cancelled;
  std::promise<bool> stopped;
  std::thread second([&] {
    try {
      call("second", cancelled.get_token());
      stopped.set_value(false);
    } catch (const CallStopped&) {
      stopped.set_value(true);
    }
  });
  waitUntil([&] { return chain.waitingCount() == 2; });
  std::thread third([&] { call("third", {}); });
  waitUntil([&] { return chain.waitingCount() == 3; });

  cancelled.request_stop();
  auto leaving = stopped.get_future();
  // While the turn is still held: were the stop not seen, the caller would wait for it.
  ASSERT_EQ(leaving.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(leaving.get());
  EXPECT_EQ(chain.waitingCount(), 2u);
  chain.release();
  first.join();
  second.join();
  third.join();
  EXPECT_EQ(log, (std::vector<std::string>{"first nonce 0", "third nonce 1"}));

  std::stop_source already;
  already.request_stop();
  EXPECT_THROW(call("late", already.get_token()), CallStopped);
  EXPECT_FALSE(chain.isTurnTaken());
  EXPECT_EQ(spend(chain), nonceOf(2));
}

// seed writes while a call is on the network and never waits for the turn.
TEST(DPoPNonceChainConcurrencyTest, SeedDoesNotWaitForTheCallInFlight) {
  DPoPNonceChain chain(nonceOf(1));
  std::promise<void> seeded;
  std::future<void> seededDone = seeded.get_future();
  // The seed must come while the body runs: between taking the turn and taking the nonce, the call
  // would take the seeded nonce itself.
  std::promise<void> inBody;
  std::thread caller([&] {
    chain.withNonce([&](const Bytes&) {
      inBody.set_value();
      seededDone.wait();
      return NonceOutcome<int>{0, std::nullopt};
    });
  });
  inBody.get_future().wait();
  EXPECT_TRUE(chain.isTurnTaken());
  chain.seed(nonceOf(9));  // would deadlock if seed took the turn
  seeded.set_value();
  caller.join();
  EXPECT_EQ(spend(chain), nonceOf(9));
}

// Concurrent seeds and calls under load: the turn is never shared and the chain ends consistent.
TEST(DPoPNonceChainConcurrencyTest, SeedsAndCallsInterleaveSafely) {
  DPoPNonceChain chain(nonceOf(1));
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> stop{false};
  std::thread seeder([&] {
    std::uint8_t fill = 100;
    while (!stop) chain.seed(nonceOf(fill++));
  });
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        try {
          chain.withNonce([&](const Bytes& n) {
            EXPECT_EQ(n.size(), 32u);
            if (inside.fetch_add(1) != 0) overlapped = true;
            inside.fetch_sub(1);
            return NonceOutcome<int>{0, nonceOf(7)};
          });
        } catch (const DPoPNonceError& error) {
          EXPECT_EQ(error.kind(), DPoPNonceError::Case::unavailable);
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  stop = true;
  seeder.join();
  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(chain.isTurnTaken());
  EXPECT_EQ(chain.waitingCount(), 0u);
}

}  // namespace
