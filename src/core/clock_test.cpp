/*
 * Tests move a fake clock by hand and check its two times, its timer queue and its sleepers, then
 * run the real clock with waits of a few milliseconds. Where a thread sleeps on the fake clock,
 * the test first blocks until that sleeper is counted and only then advances. The order matters
 * because SleepFor computes its deadline from the time it reads on entry: a thread arriving after
 * the advance would wait for a later time that nothing brings. Results cross threads through
 * atomics, and threads are joined before the clock they use is destroyed.
 */
#include "core/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/coarse_clock.h"
#include "core/context.h"
#include "core/signal.h"

namespace quorvand::core {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

TEST(CoarseNowTest, IsTheFakeClocksTimeAndTheRealWallTimeWithinItsResolution) {
  FakeClock fake;
  EXPECT_EQ(CoarseNow(fake), fake.Now());
  // A step of 3 µs is far finer than a tick, so equality holds only if the fake's exact time is
  // passed through.
  fake.Advance(std::chrono::microseconds(3));
  EXPECT_EQ(CoarseNow(fake), fake.Now());

  const WallTime before = RealClock().Now();
  const WallTime coarse = CoarseNow(RealClock());
  const WallTime after = RealClock().Now();
  // The coarse clock trails by at most a tick (a few ms); a second is far
  // beyond any tick and far below any other clock.
  EXPECT_GT(coarse, before - std::chrono::seconds(1));
  EXPECT_LE(coarse, after);
}

TEST(FakeClockTest, StartsAtFixedTimeAndAdvancesBothTimes) {
  FakeClock clock;
  const WallTime wall = clock.Now();
  const SteadyTime steady = clock.Steady();
  EXPECT_EQ(wall.time_since_epoch(), std::chrono::seconds(1704164645));
  clock.Advance(1500ms);
  EXPECT_EQ(clock.Now() - wall, 1500ms);
  EXPECT_EQ(clock.Steady() - steady, 1500ms);
  clock.Advance(-5s);  // never backwards
  EXPECT_EQ(clock.Steady() - steady, 1500ms);
}

TEST(FakeClockTest, SetForwardMovesSteadyTimeSetBackwardOnlyWallTime) {
  FakeClock clock(WallTime(std::chrono::seconds(1000)));
  const SteadyTime steady = clock.Steady();
  clock.Set(WallTime(std::chrono::seconds(1010)));
  EXPECT_EQ(clock.Now(), WallTime(std::chrono::seconds(1010)));
  EXPECT_EQ(clock.Steady() - steady, 10s);
  // 900 is not later than 1010, so Set returns early: the wall time drops by 110 s while the
  // steady time stays 10 s past its start.
  clock.Set(WallTime(std::chrono::seconds(900)));
  EXPECT_EQ(clock.Now(), WallTime(std::chrono::seconds(900)));
  EXPECT_EQ(clock.Steady() - steady, 10s);
}

TEST(FakeClockTest, AdvanceFiresDueTimersInTimeOrderAtTheirOwnTime) {
  FakeClock clock;
  const SteadyTime t0 = clock.Steady();
  std::vector<std::pair<int, Duration>> fired;
  // Scheduled out of order on purpose. The callbacks may read the clock because AdvanceTo releases
  // its mutex before it calls them.
  clock.Schedule(t0 + 3s, [&] { fired.emplace_back(3, clock.Steady() - t0); });
  clock.Schedule(t0 + 1s, [&] { fired.emplace_back(1, clock.Steady() - t0); });
  clock.Schedule(t0 + 2s, [&] { fired.emplace_back(2, clock.Steady() - t0); });
  clock.Schedule(t0 + 10s, [&] { fired.emplace_back(10, clock.Steady() - t0); });
  EXPECT_EQ(clock.PendingTimers(), 4u);
  clock.Advance(5s);
  ASSERT_EQ(fired.size(), 3u);
  EXPECT_EQ(fired[0], std::make_pair(1, Duration(1s)));
  EXPECT_EQ(fired[1], std::make_pair(2, Duration(2s)));
  EXPECT_EQ(fired[2], std::make_pair(3, Duration(3s)));
  EXPECT_EQ(clock.Steady() - t0, 5s);
  EXPECT_EQ(clock.PendingTimers(), 1u);
}

TEST(FakeClockTest, TimerScheduledByATimerFiresInTheSameAdvance) {
  FakeClock clock;
  int fired = 0;
  std::function<void()> again = [&] {
    ++fired;
    clock.Schedule(clock.Steady() + 1s, again);
  };
  // The queue gets a copy of the function, and each run schedules the next from its own due time.
  // Runs fall at 1 s to 10 s, the last exactly on the target and still due; the eleventh, at 11 s,
  // stays pending.
  clock.Schedule(clock.Steady() + 1s, again);
  clock.Advance(10s);
  EXPECT_EQ(fired, 10);
}

TEST(FakeClockTest, UnscheduledTimerNeverFiresAndPastDueFiresOnAdvanceZero) {
  FakeClock clock;
  bool a = false, b = false;
  const uint64_t id = clock.Schedule(clock.Steady() + 1s, [&] { a = true; });
  clock.Schedule(clock.Steady() - 1s, [&] { b = true; });
  EXPECT_FALSE(b);  // never inline
  EXPECT_TRUE(clock.Unschedule(id));
  EXPECT_FALSE(clock.Unschedule(id));
  // The target equals the current time, and the timer due 1 s earlier is not beyond it, so it
  // fires without moving the clock back.
  clock.Advance(0s);
  EXPECT_TRUE(b);
  clock.Advance(5s);
  EXPECT_FALSE(a);
}

TEST(FakeClockTest, SleeperWakesOnlyWhenAdvancedPastItsDeadline) {
  FakeClock clock;
  std::atomic<int> result{-1};
  std::thread t([&] { result = clock.SleepFor(10s, Background()) ? 1 : 0; });
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  EXPECT_EQ(clock.Waiters(), 1u);
  clock.Advance(9s);
  EXPECT_EQ(result.load(), -1);
  clock.Advance(1s);
  t.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_EQ(clock.Waiters(), 0u);
}

TEST(FakeClockTest, SleeperWakesWhenItsContextIsCancelled) {
  FakeClock clock;
  Context ctx = WithCancel(Background());
  std::atomic<int> result{-1};
  std::thread t([&] { result = clock.SleepFor(1h, ctx) ? 1 : 0; });
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  ctx.Cancel();
  t.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_FALSE(clock.SleepFor(1s, ctx));  // ended: at once
}

TEST(FakeClockTest, BlockUntilWaitersGivesUpAfterItsBound) {
  FakeClock clock;
  // The bound is real time; the fake clock stands still here and could never end the wait.
  EXPECT_FALSE(clock.BlockUntilWaiters(1, 5ms));
  EXPECT_FALSE(clock.BlockUntilTimers(1, 5ms));
  clock.Schedule(clock.Steady() + 1s, [] {});
  EXPECT_TRUE(clock.BlockUntilTimers(1, 5ms));
}

TEST(FakeClockTest, ManySleepersWithDifferentDeadlinesWakeInTurn) {
  FakeClock clock;
  constexpr int kSleepers = 16;
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  for (int i = 1; i <= kSleepers; ++i) {
    threads.emplace_back([&, i] {
      EXPECT_TRUE(clock.SleepFor(std::chrono::seconds(i), Background()));
      ++woken;
    });
  }
  ASSERT_TRUE(clock.BlockUntilWaiters(kSleepers));
  // Advances 8 s: sleepers 1 to 8 are due, 9 to 16 are not. Advance only notifies them, so the
  // test must poll until they have run.
  clock.Advance(std::chrono::seconds(kSleepers / 2));
  // The first half wakes; the rest stay asleep.
  const auto bound = std::chrono::steady_clock::now() + 30s;
  while (woken.load() < kSleepers / 2 && std::chrono::steady_clock::now() < bound) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(woken.load(), kSleepers / 2);
  // Exact without another wait, since a sleeper leaves the waiter count before it adds to woken.
  EXPECT_EQ(clock.Waiters(), static_cast<size_t>(kSleepers / 2));
  clock.Advance(1h);
  for (auto& t : threads) t.join();
  EXPECT_EQ(woken.load(), kSleepers);
}

TEST(RealClockTest, ScheduledFunctionRunsAndUnscheduledOneDoesNot) {
  Clock& clock = RealClock();
  Signal ran;
  std::atomic<bool> other{false};
  const uint64_t late = clock.Schedule(clock.Steady() + 1h, [&] { other = true; });
  clock.Schedule(clock.Steady() + 1ms, [ran]() mutable { ran.Close(); });
  EXPECT_TRUE(ran.WaitFor(10s));
  // Also keeps the pending function from outliving the local it refers to.
  EXPECT_TRUE(clock.Unschedule(late));
  EXPECT_FALSE(other.load());
}

TEST(RealClockTest, SleepReturnsTrueAfterTheTimeAndFalseForAnEndedContext) {
  Clock& clock = RealClock();
  const SteadyTime before = clock.Steady();
  EXPECT_TRUE(clock.SleepFor(2ms, Background()));
  EXPECT_GE(clock.Steady() - before, 2ms);
  Context ctx = WithCancel(Background());
  ctx.Cancel();
  EXPECT_FALSE(clock.SleepFor(1h, ctx));
  EXPECT_TRUE(clock.SleepFor(0s, Background()));
}

TEST(SteadyAfterTest, SaturatesInsteadOfOverflowing) {
  const SteadyTime t{std::chrono::hours(1)};
  // One hour exceeds max - max = 0, so the guard answers before the addition could overflow.
  EXPECT_EQ(SteadyAfter(t, Duration::max()), kForever);
  EXPECT_EQ(SteadyAfter(t, 1s), t + 1s);
  // Likewise -1 h lies below min - min = 0, which gives the earliest time.
  EXPECT_EQ(SteadyAfter(SteadyTime{} - 1h, Duration::min()), SteadyTime::min());
}

}}  // namespace
}  // namespace quorvand::core
