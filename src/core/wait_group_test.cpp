/*
 * Checks when waiting blocks, times out, gives up or aborts, using real threads and, for the
 * context deadline, a fake clock.
 */
#include "core/wait_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace quorvand::core {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

TEST(WaitGroupTest, ZeroCounterDoesNotBlock) {
  WaitGroup wg;
  wg.Wait();
  EXPECT_TRUE(wg.WaitFor(0s));
  Context ended = WithCancel(Background());
  ended.Cancel();
  EXPECT_TRUE(wg.Wait(ended));
}

TEST(WaitGroupTest, WaitsForEveryDone) {
  constexpr int kWorkers = 16;
  WaitGroup wg;
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  // The full count goes in before the first thread starts, so an early Done cannot bring it to
  // zero while others have yet to run.
  wg.Add(kWorkers);
  for (int i = 0; i < kWorkers; ++i) {
    threads.emplace_back([&] {
      // Raised before Done, so the waiter that the last Done releases sees all 16.
      finished.fetch_add(1);
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(finished.load(), kWorkers);
  EXPECT_EQ(wg.Count(), 0);
  for (auto& t : threads) t.join();
}

TEST(WaitGroupTest, WaitForTimesOut) {
  WaitGroup wg;
  wg.Add(1);
  EXPECT_FALSE(wg.WaitFor(2ms));
  wg.Done();
  EXPECT_TRUE(wg.WaitFor(2ms));
}

TEST(WaitGroupTest, WaitWithContextGivesUpOnTheContextsDeadline) {
  FakeClock clock;
  WaitGroup wg;
  wg.Add(2);
  Context ctx = WithTimeout(WithClock(Background(), clock), 1s);
  std::atomic<int> result{-1};
  std::thread t([&] { result = wg.Wait(ctx) ? 1 : 0; });
  // The count stays at 1, so only the deadline can end the wait; the result is 0 whether the
  // thread gets there before or after the clock moves.
  wg.Done();
  clock.Advance(1s);
  t.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(wg.Count(), 1);
}

TEST(WaitGroupTest, WaitWithContextReturnsTrueWhenTheCountReachesZero) {
  WaitGroup wg;
  wg.Add(1);
  Context ctx = WithCancel(Background());
  std::atomic<int> result{-1};
  std::thread t([&] { result = wg.Wait(ctx) ? 1 : 0; });
  wg.Done();
  t.join();
  EXPECT_EQ(result.load(), 1);
}

TEST(WaitGroupDeathTest, CounterBelowZeroIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  WaitGroup wg;
  // The count goes from 0 to -1 in a child process, so the abort does not end the test program.
  EXPECT_DEATH(wg.Done(), "internal: wait group counter below zero");
}

}}  // namespace
}  // namespace quorvand::core
