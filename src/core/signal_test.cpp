/*
 * Tests the one-time event, its callbacks and waits over several signals. The plain cases run on
 * one thread or with real waits, while the timed WaitAny cases use a fake clock, so hours or
 * seconds pass without real waiting. The last tests repeat a race over many rounds, shifting the
 * timing by round number, and check a result that must hold whichever thread gets there first.
 */
#include "core/signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/context.h"

namespace quorvand::core {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

TEST(SignalTest, ClosesOnceAndCopiesShareIt) {
  Signal s;
  Signal copy = s;
  EXPECT_TRUE(copy.SameAs(s));
  EXPECT_FALSE(Signal().SameAs(s));
  EXPECT_FALSE(s.Closed());
  EXPECT_TRUE(copy.Close());
  EXPECT_FALSE(s.Close());
  EXPECT_TRUE(s.Closed());
  s.Wait();  // returns at once
  EXPECT_TRUE(s.WaitFor(0s));
}

TEST(SignalTest, WaitForTimesOutOnAnOpenSignal) {
  Signal s;
  EXPECT_FALSE(s.WaitFor(2ms));
  // The deadline has already been reached, so this checks that an open signal answers false
  // without a further wait.
  EXPECT_FALSE(s.WaitUntil(std::chrono::steady_clock::now()));
}

TEST(SignalTest, CloseWakesEveryWaiter) {
  Signal s;
  constexpr int kWaiters = 16;
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&, i] {
      // Odd threads use the untimed wait and even ones the timed wait. A thread that starts only
      // after Close still counts, since a closed signal returns at once.
      if (i % 2) {
        s.Wait();
        woken.fetch_add(1);
      } else if (s.WaitFor(1h)) {
        woken.fetch_add(1);
      }
    });
  }
  s.Close();
  for (auto& t : threads) t.join();
  EXPECT_EQ(woken.load(), kWaiters);
}

TEST(SignalTest, OnCloseRunsInOrderOnceAndAtOnceAfterClose) {
  Signal s;
  std::vector<int> order;
  Registration a = s.OnClose([&] { order.push_back(1); });
  Registration b = s.OnClose([&] { order.push_back(2); });
  Registration gone = s.OnClose([&] { order.push_back(99); });
  EXPECT_TRUE(gone.Stop());
  s.Close();
  s.Close();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  // The signal is already closed, so the callback runs inside OnClose and 3 is in the list before
  // the next line.
  Registration late = s.OnClose([&] { order.push_back(3); });
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(SignalTest, RegistrationOutlivingTheSignalIsHarmless) {
  Registration r;
  {
    Signal s;
    // The Registration holds the state weakly: leaving this block frees the state together with
    // its callback, without running it.
    r = s.OnClose([] { FAIL() << "must not run"; });
  }
  EXPECT_FALSE(r.Pending());
  EXPECT_FALSE(r.Stop());
}

// ---- WaitAny ----

struct WaitAnyCase {
  const char* name;
  // The signals are closed in the order listed, so {2, 0} closes the last one first and still
  // expects index 0.
  std::vector<int> closed;  // indexes of the three signals closed beforehand
  bool cancel;
  std::optional<Duration> timeout;
  int want;
};

class WaitAnyImmediateTest : public ::testing::TestWithParam<WaitAnyCase> {};

TEST_P(WaitAnyImmediateTest, ReturnsAtOnceWhenSomethingAlreadyHappened) {
  const WaitAnyCase& c = GetParam();
  std::vector<Signal> signals(3);
  for (int i : c.closed) signals[i].Close();
  Context ctx = WithCancel(Background());
  if (c.cancel) ctx.Cancel();
  // Each case is decided by the checks on entry, so no thread or clock is needed; the rows without
  // a timeout would hang if those checks missed their signal or cancel.
  EXPECT_EQ(WaitAny(signals, ctx, c.timeout), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WaitAnyImmediateTest,
    ::testing::Values(WaitAnyCase{"second_closed", {1}, false, std::nullopt, 1},
                      WaitAnyCase{"lowest_index_wins", {2, 0}, false, std::nullopt, 0},
                      WaitAnyCase{"signal_before_cancel", {2}, true, std::nullopt, 2},
                      WaitAnyCase{"cancelled", {}, true, std::nullopt, kWaitCanceled},
                      WaitAnyCase{"cancel_before_timeout", {}, true, Duration(0), kWaitCanceled},
                      WaitAnyCase{"zero_timeout", {}, false, Duration(0), kWaitTimedOut},
                      WaitAnyCase{"negative_timeout", {}, false, Duration(-1), kWaitTimedOut}),
    [](const auto& info) { return std::string(info.param.name); });

// Gives each test its own fake clock and a context that reads it. clock_ is declared first because
// ctx_ is built from it.
class WaitAnyTest : public ::testing::Test {
 protected:
  FakeClock clock_;
  Context ctx_ = WithClock(Background(), clock_);
};

TEST_F(WaitAnyTest, TimesOutOnTheContextsClock) {
  Signal wake;
  std::atomic<int> result{100};
  std::thread t([&] { result = WaitAny({wake}, ctx_, 2s); });
  // The wait must be asleep before the clock moves: its deadline is the clock's time at the call
  // plus 2s, so an earlier Advance would push the deadline back and the wait would not end.
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  clock_.Advance(1999ms);
  // At 1999 ms the 2000 ms deadline is still 1 ms away, so the result keeps its starting value of
  // 100.
  EXPECT_EQ(result.load(), 100);
  clock_.Advance(1ms);
  t.join();
  EXPECT_EQ(result.load(), kWaitTimedOut);
}

TEST_F(WaitAnyTest, WakesWhenASignalCloses) {
  Signal a, b;
  std::atomic<int> result{100};
  std::thread t([&] { result = WaitAny({a, b}, ctx_, 1h); });
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  // The clock is not advanced, so the 1h timeout cannot end the wait; the result 1 comes from b's
  // place in the list.
  b.Close();
  t.join();
  EXPECT_EQ(result.load(), 1);
}

TEST_F(WaitAnyTest, WakesWhenTheContextEnds) {
  Context ctx = WithCancel(ctx_);
  Signal a;
  std::atomic<int> result{100};
  std::thread t([&] { result = WaitAny({a}, ctx); });
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  ctx.Cancel();
  t.join();
  EXPECT_EQ(result.load(), kWaitCanceled);
}

TEST_F(WaitAnyTest, ContextDeadlineEndsAWaitWithoutTimeout) {
  Context ctx = WithTimeout(ctx_, 5s);
  std::atomic<int> result{100};
  // Nothing else holds this signal, so it stays open, and no timeout is passed. The context's own
  // 5s deadline has to end the wait, which therefore reports a cancel and not a timeout.
  std::thread t([&] { result = WaitAny({Signal()}, ctx); });
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  clock_.Advance(5s);
  t.join();
  EXPECT_EQ(result.load(), kWaitCanceled);
}

TEST(WaitAnyConcurrencyTest, CloseRacingWithTheWaitIsNeverMissed) {
  for (int round = 0; round < 1000; ++round) {
    Signal a, b;
    std::thread closer([&] { (round % 2 ? a : b).Close(); });
    // The close may come before the entry check, during registration or during the sleep. With no
    // timeout, a missed close would hang the test here.
    const int got = WaitAny({a, b}, Background());
    closer.join();
    ASSERT_EQ(got, round % 2 ? 0 : 1);
  }
}

// ---- registrations racing the close ----

// Instrumented, each round's threads cost some forty times as much.
#if defined(__SANITIZE_THREAD__)
constexpr int kRaceRounds = 100;
#else
constexpr int kRaceRounds = 2000;
#endif

// A callback registered while another task closes the signal runs exactly
// once: on the closing task, or at once on the registering one. None is
// lost between the two.
TEST(SignalConcurrencyTest, EveryCallbackRegisteredWhileItClosesRunsOnce) {
  constexpr int kRegistrars = 4, kEach = 8;
  for (int round = 0; round < kRaceRounds; ++round) {
    Signal s;
    std::atomic<int> ran{0};
    std::atomic<bool> go{false};
    // Each thread fills its own inner vector, so no lock is needed. The handles are kept until the
    // round ends because destroying one would unregister its callback before it ran.
    std::vector<std::vector<Registration>> regs(kRegistrars);
    std::vector<std::thread> registrars;
    for (int r = 0; r < kRegistrars; ++r) {
      registrars.emplace_back([&, r] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < kEach; ++i) regs[static_cast<size_t>(r)].push_back(s.OnClose([&] { ran.fetch_add(1); }));
      });
    }
    go.store(true);
    // Even rounds give the registrars a chance to start first, so the close lands at different
    // points among their registrations.
    if (round % 2 == 0) std::this_thread::yield();
    s.Close();
    for (auto& t : registrars) t.join();
    // By now Close has returned and the registrars are joined, so no callback is still running: 4
    // threads with 8 callbacks each must give exactly 32.
    ASSERT_EQ(ran.load(), kRegistrars * kEach) << "round " << round;
  }
}

// Stop racing the close: true means the callback never runs; false means it
// has run, and has returned by the time Stop does.
TEST(SignalConcurrencyTest, StopRacingACloseEitherPreventsTheCallbackOrReturnsAfterIt) {
  for (int round = 0; round < 2 * kRaceRounds; ++round) {
    Signal s;
    std::atomic<int> state{0};  // 1 running, 2 returned
    // Runs before reg's callback, being registered first, so Stop can also meet a close that has
    // begun but has not reached reg yet.
    Registration early = s.OnClose([] {});
    Registration reg = s.OnClose([&] {
      state.store(1);
      // Yields 0 to 63 times depending on the round, so that Stop sometimes arrives while the
      // callback is between its two stores.
      for (int i = 0; i < round % 64; ++i) std::this_thread::yield();
      state.store(2);
    });
    std::thread closer([&] { s.Close(); });
    if (round % 3 == 0) std::this_thread::yield();
    const bool stopped = reg.Stop();
    // Read before the join: afterwards the callback has finished in either case, and a Stop that
    // returned too early would go unnoticed.
    const int seen = state.load();
    closer.join();
    if (stopped) {
      ASSERT_EQ(state.load(), 0) << "round " << round << ": stopped, yet it ran";
    } else {
      ASSERT_EQ(seen, 2) << "round " << round << ": Stop returned while the callback ran or before it";
    }
  }
}

}}  // namespace
}  // namespace quorvand::core
