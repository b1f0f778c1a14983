/*
 * Checks one-shot and periodic timers on a fake clock and on the real one. FakeClock runs due
 * functions inside Advance on the calling thread, so plain counters suffice and firing times can
 * be compared exactly. On the real clock functions run on another thread, so those tests rely on
 * Signals, atomics or contexts, with time limits that only a failure reaches.
 */
#include "core/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/signal.h"

namespace quorvand::core {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

class TimerTest : public ::testing::Test {
 protected:
  FakeClock clock_;
};

TEST_F(TimerTest, FiresOnceWhenTheClockGetsThere) {
  int fired = 0;
  Timer t = AfterFunc(5s, [&] { ++fired; }, clock_);
  EXPECT_TRUE(t.Pending());
  clock_.Advance(4s);
  EXPECT_EQ(fired, 0);
  clock_.Advance(1s);
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(t.Pending());
  clock_.Advance(1h);
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(t.Stop());
}

TEST_F(TimerTest, StopBeforeFiringPreventsIt) {
  int fired = 0;
  Timer t = AfterFunc(5s, [&] { ++fired; }, clock_);
  EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(t.Stop());
  clock_.Advance(10s);
  EXPECT_EQ(fired, 0);
  // Stop must take the firing out of the clock, not merely leave it to be ignored when due.
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

struct ResetCase {
  const char* name;
  Duration first_advance;  // before the Reset
  Duration reset_to;
  bool was_pending;
  Duration fires_after;  // after the Reset
};

class TimerResetTest : public ::testing::TestWithParam<ResetCase> {};

TEST_P(TimerResetTest, ResetArmsAgainFromNow) {
  const ResetCase& c = GetParam();
  FakeClock clock;
  std::vector<SteadyTime> fired;
  Timer t = AfterFunc(5s, [&] { fired.push_back(clock.Steady()); }, clock);
  clock.Advance(c.first_advance);
  // Already 1 in the rearm case, where 6 s passes the first firing at 5 s. When pushed back at 3
  // s, the timer must stay silent at 5 s and fire at 8 s.
  const size_t before = fired.size();
  const SteadyTime reset_at = clock.Steady();
  EXPECT_EQ(t.Reset(c.reset_to), c.was_pending);
  clock.Advance(c.fires_after - 1ms);
  EXPECT_EQ(fired.size(), before);
  clock.Advance(1ms);
  ASSERT_EQ(fired.size(), before + 1);
  EXPECT_EQ(fired.back() - reset_at, c.fires_after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TimerResetTest,
    ::testing::Values(ResetCase{"push_back_while_pending", 3s, 5s, true, 5s},
                      ResetCase{"shorten_while_pending", 1s, 1s, true, 1s},
                      ResetCase{"rearm_after_firing", 6s, 2s, false, 2s}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TimerTest, DestroyingTheTimerStopsIt) {
  int fired = 0;
  { Timer t = AfterFunc(1s, [&] { ++fired; }, clock_); }
  clock_.Advance(2s);
  EXPECT_EQ(fired, 0);
}

TEST_F(TimerTest, MoveAssigningOverATimerStopsTheOldOne) {
  int a = 0, b = 0;
  Timer t = AfterFunc(1s, [&] { ++a; }, clock_);
  t = AfterFunc(2s, [&] { ++b; }, clock_);
  clock_.Advance(3s);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 1);
  Timer inert;
  EXPECT_FALSE(inert.Stop());
  EXPECT_FALSE(inert.Reset(1s));
  EXPECT_FALSE(inert.Pending());
}

TEST_F(TimerTest, FunctionMayResetItsOwnTimer) {
  int fired = 0;
  Timer t;
  // The lambda refers to t, so t is declared first and assigned before the clock moves. One
  // Advance covers the firings at 1, 2 and 3 s, so it must pick up timers armed while it runs.
  t = AfterFunc(1s, [&] {
        if (++fired < 3) t.Reset(1s);
      }, clock_);
  clock_.Advance(10s);
  EXPECT_EQ(fired, 3);
}

TEST_F(TimerTest, NonPositiveDelayFiresAtTheNextAdvance) {
  int fired = 0;
  Timer t = AfterFunc(0s, [&] { ++fired; }, clock_);
  EXPECT_EQ(fired, 0);
  clock_.Advance(0s);
  EXPECT_EQ(fired, 1);
}

TEST(TimerRealClockTest, FiresOnTheTimerThread) {
  Signal fired;
  Timer t = AfterFunc(1ms, [fired]() mutable { fired.Close(); });
  EXPECT_TRUE(fired.WaitFor(10s));
}

TEST(TimerRealClockTest, DestructionWaitsForARunningFunction) {
  Signal started, release;
  std::atomic<bool> finished{false};
  std::thread releaser;
  {
    Timer t = AfterFunc(0s, [started, release, &finished]() mutable {
      started.Close();
      release.Wait();
      finished = true;
    });
    // Without this wait the destructor might disarm the timer before its function starts, and
    // finished would stay false.
    started.Wait();
    releaser = std::thread([release]() mutable {
      // Give a wrong destructor the chance to return early.
      std::this_thread::sleep_for(10ms);
      release.Close();
    });
  }
  EXPECT_TRUE(finished.load());
  releaser.join();
}

TEST(TimerRealClockTest, StopRacingWithFiringRunsAtMostOnceAndAgreesWithStop) {
  for (int round = 0; round < 300; ++round) {
    std::atomic<int> runs{0};
    // The delay takes 50 values and the sleep 40, so their pairing repeats only after 200 rounds
    // and Stop arrives at varied moments.
    Timer t = AfterFunc(Duration(round % 50 * 1000), [&] { runs.fetch_add(1); });
    std::this_thread::sleep_for(std::chrono::microseconds(round % 40));
    const bool stopped = t.Stop();
    t = Timer();  // waits for a run in progress
    // Nothing else stops the timer before this Stop, so a false from it means the function was
    // taken up and must have run exactly once by now.
    ASSERT_EQ(runs.load(), stopped ? 0 : 1) << "round " << round;
  }
}

// ---- Ticker ----

TEST_F(TimerTest, TickerSendsTheWallTimeEveryPeriod) {
  Ticker tick(1s, clock_);
  const WallTime t0 = clock_.Now();
  EXPECT_FALSE(tick.C().TryReceive().has_value());
  clock_.Advance(1s);
  EXPECT_EQ(tick.C().TryReceive(), t0 + 1s);
  clock_.Advance(1s);
  EXPECT_EQ(tick.C().TryReceive(), t0 + 2s);
}

TEST_F(TimerTest, TickerDropsTicksNobodyTakes) {
  Ticker tick(1s, clock_);
  const WallTime t0 = clock_.Now();
  clock_.Advance(10s);
  EXPECT_EQ(tick.C().Size(), 1u);
  // The first tick fills the one slot and the nine after it are dropped, so the oldest time is the
  // one received. Dropping does not shift the grid: the next tick is still at 11 s.
  EXPECT_EQ(tick.C().TryReceive(), t0 + 1s);
  EXPECT_FALSE(tick.C().TryReceive().has_value());
  clock_.Advance(1s);
  EXPECT_EQ(tick.C().TryReceive(), t0 + 11s);
}

TEST_F(TimerTest, TickerStopAndReset) {
  Ticker tick(1s, clock_);
  tick.Stop();
  clock_.Advance(5s);
  EXPECT_FALSE(tick.C().TryReceive().has_value());
  const WallTime t0 = clock_.Now();
  tick.Reset(3s);
  clock_.Advance(2s);
  EXPECT_FALSE(tick.C().TryReceive().has_value());
  clock_.Advance(1s);
  EXPECT_EQ(tick.C().TryReceive(), t0 + 3s);
  clock_.Advance(3s);
  EXPECT_EQ(tick.C().TryReceive(), t0 + 6s);
}

TEST_F(TimerTest, TickerDrivesAReceiveLoopUntilItsContextEnds) {
  Ticker tick(10s, clock_);
  Context ctx = WithCancel(WithClock(Background(), clock_));
  std::atomic<int> ticks{0};
  std::thread loop([&] {
    while (tick.C().Receive(ctx)) ticks.fetch_add(1);
  });
  for (int i = 1; i <= 5; ++i) {
    clock_.Advance(10s);
    // Advance may return before the receiver thread has taken the tick, and a further tick would
    // be dropped while the slot is full. So each round waits in real time, up to 30 s, for the
    // count.
    const auto bound = std::chrono::steady_clock::now() + 30s;
    while (ticks.load() < i && std::chrono::steady_clock::now() < bound) std::this_thread::sleep_for(100us);
    ASSERT_EQ(ticks.load(), i);
  }
  // Cancelling makes Receive return empty, which ends the loop and lets join return.
  ctx.Cancel();
  loop.join();
}

TEST(TickerRealClockTest, Ticks) {
  Ticker tick(1ms);
  Context ctx = WithTimeout(Background(), 10s);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tick.C().Receive(ctx).has_value());
}

}}  // namespace
}  // namespace quorvand::core
