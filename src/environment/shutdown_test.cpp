/*
 * Checks the ordered drain with closers that write their start and end into a journal, and with
 * the captured log. Where time matters, the drain runs on a thread of its own over a fake clock,
 * and the test moves that clock. Before such a move it waits until the expected number of waiters
 * is on the clock, because a sleep begun after the move would count from the later time and not
 * end when expected. Tests without sleeps drain on the test's own thread.
 */
#include "environment/shutdown.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/clock.h"
#include "core/timer.h"
#include "environment/context.h"
#include "tests/support/log_capture.h"

namespace quorvand::environment {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testsupport::LogCapture;

// Records the order in which closers start and finish.
struct journal {
  // Guards events, since the closers of one order write from tasks of their own while the test
  // reads.
  std::mutex mu;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  // Returns a copy, so the test can walk through it while closers still add entries.
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return events;
  }
};

// A closer whose Close sleeps `d` on the fake clock.
class sleepyCloser : public pipeline::Closer {
 public:
  sleepyCloser(std::string name, core::Clock& clock, core::Duration d, journal& j,
               std::optional<core::Error> err = std::nullopt)
      : name_(std::move(name)), clock_(clock), d_(d), j_(j), err_(std::move(err)) {}
  // The error is returned after the "end" entry, so a failing closer leaves the same two entries
  // as a good one.
  core::Result<void> Close() override {
    j_.add("start " + name_);
    // A zero duration never touches the clock, so such a closer ends without an Advance. The sleep
    // runs under Background, so ending the drain's context does not wake it.
    if (d_ > core::Duration::zero()) clock_.SleepFor(d_, core::Background());
    j_.add("end " + name_);
    if (err_) return std::unexpected(*err_);
    return core::Ok();
  }

 private:
  std::string name_;
  // The clock and the journal are held by reference and must outlive the closer's task, even one
  // that a cut drain has left behind.
  core::Clock& clock_;
  core::Duration d_;
  journal& j_;
  std::optional<core::Error> err_;
};

// A closer whose work goes on after Close: Done closes `after` later on the
// fake clock.
class runOnCloser final : public pipeline::Closer, public RunsOn {
 public:
  runOnCloser(core::FakeClock& clock, core::Duration after) : clock_(clock), after_(after) {}
  core::Result<void> Close() override {
    // Close returns at once and leaves the work to the timer. The callback closes a copy of the
    // signal, which also closes the one that Done hands out.
    timer_ = core::AfterFunc(after_, [done = done_]() mutable { done.Close(); }, clock_);
    return core::Ok();
  }
  core::Signal Done() override { return done_; }

 private:
  core::FakeClock& clock_;
  core::Duration after_;
  core::Signal done_;
  core::Timer timer_;
};

// Polls cond for up to 10 s of real time.
template <typename Cond>
bool waitFor(Cond cond) {
  for (int i = 0; i < 10000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // Looks once more, for a condition that came true during the last sleep.
  return cond();
}

TEST(ShutdownGroupTest, EmptyGroupDrainsWithoutLogLines) {
  // The lowest level is captured, so a debug line would show too. An empty group has no order to
  // cut, so the drain returns before its warning.
  LogCapture logs(std::map<std::string, std::string>{{"", "trace"}});
  ShutdownGroup g;
  g.drain(core::Background());
  EXPECT_EQ(logs.Text(), "");
}

TEST(ShutdownGroupTest, OrdersCloseAscendingAndOneOrdersClosersTogether) {
  core::FakeClock clock;
  journal j;
  ShutdownGroup g;
  // The closers are filed out of order, 5000 first and 50 last, so the journal shows that the
  // drain sorts them.
  g.add(5000, "output", std::make_shared<sleepyCloser>("output", clock, 0s, j));
  g.add(100, "a", std::make_shared<sleepyCloser>("a", clock, 1s, j));
  g.add(100, "b", std::make_shared<sleepyCloser>("b", clock, 1s, j));
  g.add(50, "procstats", std::make_shared<sleepyCloser>("procstats", clock, 0s, j));

  core::Context ctx = core::WithClock(core::Background(), clock);
  std::atomic<bool> finished{false};
  std::thread drain([&] {
    g.drain(ctx);
    finished = true;
  });
  // Both closers of order 100 sleep at once (with the drain's own wait):
  // they run in parallel.
  ASSERT_TRUE(clock.BlockUntilWaiters(3, 10s));
  clock.Advance(1s);
  drain.join();
  auto ev = j.get();
  // Four closers write two entries each.
  ASSERT_EQ(ev.size(), 8u);
  EXPECT_EQ(ev[0], "start procstats");
  EXPECT_EQ(ev[1], "end procstats");
  // Either may start first, but both starts must come before any end; closed one after the other,
  // the fourth entry would be an end.
  EXPECT_TRUE((ev[2] == "start a" && ev[3] == "start b") || (ev[2] == "start b" && ev[3] == "start a"));
  EXPECT_EQ(ev[6], "start output");
  EXPECT_EQ(ev[7], "end output");
}

TEST(ShutdownGroupTest, SlowCloserLogsStillWaitingEverySecondBeforeTheNextOrder) {
  LogCapture logs(std::map<std::string, std::string>{{"", "debug"}});
  core::FakeClock clock;
  journal j;
  ShutdownGroup g;
  // With 3.5 s of sleep, reports fall at 1, 2 and 3 s, and the close ends before a fourth at 4 s.
  g.add(100, "slow", std::make_shared<sleepyCloser>("slow", clock, 3500ms, j));
  g.add(1000, "next", std::make_shared<sleepyCloser>("next", clock, 0s, j));
  core::Context ctx = core::WithClock(core::Background(), clock);
  std::thread drain([&] { g.drain(ctx); });
  const std::string line = "still waiting for slow (order = 100)";
  for (int second = 1; second <= 3; ++second) {
    // The closer and the drain both wait on the clock.
    ASSERT_TRUE(clock.BlockUntilWaiters(2, 10s));
    // The clock moves one second at a time because the next report is set from the time of the
    // last; a single jump of 3 s would give one report.
    clock.Advance(1s);
    ASSERT_TRUE(waitFor([&] { return logs.Count("INFO", line) == second; })) << logs.Text();
    // The single entry is "start slow": neither its end nor the next order has come.
    EXPECT_TRUE(j.get().size() == 1) << "closed early at " << second << " s";
  }
  ASSERT_TRUE(clock.BlockUntilWaiters(2, 10s));
  // This brings the clock to 3.5 s, which ends the sleep but not the wait for the next report.
  clock.Advance(500ms);
  drain.join();
  EXPECT_EQ(logs.Count("INFO", line), 3) << logs.Text();
  std::string text = logs.Text();
  size_t closed = text.find("(order 100) closed slow");
  size_t next = text.find("(order 1000) closing next");
  size_t lastWait = text.rfind("still waiting for slow");
  ASSERT_NE(closed, std::string::npos) << text;
  ASSERT_NE(next, std::string::npos) << text;
  EXPECT_LT(lastWait, closed);
  EXPECT_LT(closed, next);
  EXPECT_EQ(j.get().back(), "end next");
}

TEST(ShutdownGroupTest, FailingCloserIsLoggedAndTheDrainGoesOn) {
  LogCapture logs;
  journal j;
  ShutdownGroup g;
  g.add(100, "broken", std::make_shared<sleepyCloser>("broken", core::RealClock(), 0s, j, core::Error("disk gone")));
  g.add(200, "after", std::make_shared<sleepyCloser>("after", core::RealClock(), 0s, j));
  g.drain(core::Background());
  // A failed Close still counts as returned, so the drain warns with the error's message and goes
  // on to order 200.
  EXPECT_EQ(logs.Count("WARN", "(order 100) failed to close broken correctly. disk gone"), 1) << logs.Text();
  EXPECT_EQ(j.get().back(), "end after");
}

TEST(ShutdownGroupTest, WorkRunningOnAfterCloseHoldsTheNextOrder) {
  LogCapture logs(std::map<std::string, std::string>{{"", "debug"}});
  core::FakeClock clock;
  journal j;
  ShutdownGroup g;
  g.add(100, "journald", std::make_shared<runOnCloser>(clock, 2s));
  g.add(5000, "output", std::make_shared<sleepyCloser>("output", clock, 0s, j));
  core::Context ctx = core::WithClock(core::Background(), clock);
  std::thread drain([&] { g.drain(ctx); });
  const std::string line = "still waiting for journald to finish what runs on (order = 100)";
  // Once this line is logged, Close has returned and its 2 s timer is set, so the clock may be
  // moved.
  ASSERT_TRUE(waitFor([&] { return logs.Count("(order 100) closed journald") == 1; }));
  // 1.5 s: one report (at 1 s), whether the drain was still leaving its
  // close phase or already waiting for the work.
  ASSERT_TRUE(clock.BlockUntilWaiters(1, 10s));
  clock.Advance(1500ms);
  ASSERT_TRUE(waitFor([&] { return logs.Count("INFO", line) == 1; })) << logs.Text();
  ASSERT_TRUE(clock.BlockUntilWaiters(1, 10s));
  EXPECT_TRUE(j.get().empty()) << "the next order started before the work ran out";
  // The report at 1.5 s put the next one at 2.5 s. The work ends at 2 s, so the count stays at
  // one.
  clock.Advance(500ms);
  drain.join();
  EXPECT_EQ(logs.Count("INFO", line), 1) << logs.Text();
  EXPECT_EQ(j.get().back(), "end output");
}

TEST(ShutdownGroupTest, EndedContextStopsTheDrainSkipsLaterOrdersButClosesTheStores) {
  LogCapture logs;
  core::FakeClock clock;
  journal j;
  ShutdownGroup g;
  // Nothing moves the clock before the cancel, so this closer is sure to be still open at the cut.
  g.add(100, "stuck", std::make_shared<sleepyCloser>("stuck", clock, 1h, j));
  g.add(100, "quick", std::make_shared<sleepyCloser>("quick", clock, 0s, j));
  g.add(5000, "output", std::make_shared<sleepyCloser>("output", clock, 0s, j));
  g.add(6000, "db", std::make_shared<sleepyCloser>("db", clock, 0s, j));
  core::Context ctx = core::WithCancel(core::WithClock(core::Background(), clock));
  std::thread drain([&] { g.drain(ctx); });
  ASSERT_TRUE(clock.BlockUntilWaiters(2, 10s));
  // "quick" has to end before the cancel, or the warning could name it beside "stuck".
  ASSERT_TRUE(waitFor([&] {
    auto ev = j.get();
    return std::find(ev.begin(), ev.end(), "end quick") != ev.end();
  }));
  // The error given here is the cause that the warning quotes.
  ctx.Cancel(core::Error("second shutdown signal"));
  drain.join();
  // One line tells what the stop still waited for and what it skipped;
  // the stores are closed all the same.
  EXPECT_EQ(logs.CountLevel("WARN"), 1) << logs.Text();
  // The expected text stops before the number of pipelines, which this test does not fix.
  EXPECT_EQ(logs.Count("shutdown drain stopped (second shutdown signal) while still waiting for stuck (did not "
                       "close, order 100); skipped orders 5000; saved the positions acknowledged so far (pipelines: "),
            1)
      << logs.Text();
  auto ev = j.get();
  // Order 5000 lies below kClosedAfterCut (5999) and is skipped, while 6000 lies above it and is
  // closed.
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "start output"), 0);
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "end db"), 1);
  // The abandoned closer finishes on its own once its sleep ends.
  clock.Advance(1h);
  // Waiting for the last entry also keeps the local clock and journal alive while the abandoned
  // task uses them.
  ASSERT_TRUE(waitFor([&] {
    auto ev = j.get();
    return std::find(ev.begin(), ev.end(), "end stuck") != ev.end();
  }));
}

TEST(ShutdownGroupTest, SecondDrainClosesAgainAndNamesRepeat) {
  journal j;
  ShutdownGroup g;
  auto c = std::make_shared<sleepyCloser>("x", core::RealClock(), 0s, j);
  g.add(100, "x", c);
  g.add(100, "x", c);
  g.drain(core::Background());
  g.drain(core::Background());
  // Two filings, closed by two drains with two entries each, make 8.
  EXPECT_EQ(j.get().size(), 8u);
  // The drain works on a copy of the filed closers, so both are still there afterwards.
  EXPECT_EQ(g.names().at(100).size(), 2u);
}

}}  // namespace
}  // namespace quorvand::environment
