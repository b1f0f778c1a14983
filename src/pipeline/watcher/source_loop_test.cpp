/*
 * Drives the source loop on a fake clock with a source that returns scripted results, and checks
 * the pauses, run counts, restart counters and log levels. Each test runs the loop on its own
 * thread, and cancels the context before joining it. Where a pause is involved the order matters:
 * wait until the run has begun, then until the loop sleeps on the clock, and only then advance or
 * cancel.
 */
#include "pipeline/watcher/source_loop.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/text/text.h"
#include "pipeline/watcher/metrics.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::watcher {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

// The loop only hands the sink on to the source, and the scripted source ignores it, so these
// calls have nothing to do.
class nullSink : public Sink {
 public:
  void BeginEnumeration() override {}
  void Delete(const std::string&) override {}
  void DeleteFinal(std::shared_ptr<const Object>) override {}
  void EndEnumeration() override {}
  void Upsert(std::shared_ptr<const Object>) override {}
};

// Returns its scripted results one per Run; once they are used up, Run
// blocks until its context ends.
class scriptedSource : public Source {
 public:
  explicit scriptedSource(std::deque<core::Result<void>> script) : script_(std::move(script)) {}

  // The result is picked under the lock but the wait for the context happens outside it; otherwise
  // a blocked run would also block runs() and waitRuns().
  core::Result<void> Run(const core::Context& ctx, Sink&) override {
    std::optional<core::Result<void>> r;
    {
      std::lock_guard lock(mu_);
      // Counted on entry, so the count tells how many runs have begun, not how many have returned.
      ++runs_;
      if (!script_.empty()) {
        r = script_.front();
        script_.pop_front();
      }
      cv_.notify_all();
    }
    if (r) return *r;
    ctx.Wait();
    // The loop finds its context done and returns before it looks at this error.
    return core::Fail("stopped");
  }

  // False if the n-th run has not begun within 30 seconds of real time; the fake clock plays no
  // part here.
  bool waitRuns(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return runs_ >= n; });
  }
  int runs() {
    std::lock_guard lock(mu_);
    return runs_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int runs_ = 0;
  std::deque<core::Result<void>> script_;
};

Config defaults() {
  Config c;
  c.ApplyDefaults();
  return c;
}

// The metrics registry is process-wide, so a repeated test reads differences.
int64_t restartsOf(const watcherMetrics& m, const char* reason) {
  return m.sourceRestarts.WithLabels({reason})->Get().Value;
}

TEST(WatcherSourceLoopTest, FailuresBackOffOnTheDrivenClockAndAnEndRestartsSoon) {
  testsupport::LogCapture logs("quorvand/pipeline/watcher", "debug");
  core::FakeClock clock;
  core::Context ctx = core::WithCancel(core::WithClock(core::Background(), clock));
  auto m = newMetrics("srcloop_backoff_watcher", {"x"});
  const int64_t errorsBefore = restartsOf(m, "error"), endsBefore = restartsOf(m, "end");
  std::deque<core::Result<void>> script;
  for (int i = 0; i < 9; ++i) script.push_back(core::Fail("boom"));
  script.push_back(core::Ok());
  scriptedSource source(script);
  nullSink sink;
  Config conf = defaults();
  std::jthread loop([&] { runSourceLoop(ctx, source, sink, "w", conf, m.sourceRestarts); });

  // One pause per scripted result. Nine failures double from 100ms; the eighth would reach 12.8s
  // and is held at 10s, like the ninth. The last 100ms follows the clean end.
  const core::Duration pauses[] = {100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms, 6400ms, 10s, 10s, 100ms};
  int run = 1;
  for (core::Duration pause : pauses) {
    SCOPED_TRACE(core::text::FormatDuration(pause));
    ASSERT_TRUE(source.waitRuns(run));
    // Without this wait the clock could move before the loop sleeps, and the pause would then
    // count from the later time.
    ASSERT_TRUE(clock.BlockUntilWaiters(1));
    // Stops one nanosecond short, where no new run may have begun; the second step completes the
    // pause.
    clock.Advance(pause - 1ns);
    EXPECT_EQ(source.runs(), run) << "restarted before its pause";
    clock.Advance(1ns);
    ++run;
  }
  // run is 11 here: ten scripted results, then the run that blocks until the cancel. That last run
  // is logged as started but adds nothing to the counters.
  ASSERT_TRUE(source.waitRuns(run));
  ctx.Cancel();
  loop.join();

  EXPECT_EQ(restartsOf(m, "error") - errorsBefore, 9);
  EXPECT_EQ(restartsOf(m, "end") - endsBefore, 1);
  EXPECT_EQ(logs.Count("DEBUG", "w - starting the source"), 11);
  for (const char* quiet : {"100ms", "200ms", "400ms", "800ms"}) {
    EXPECT_EQ(logs.Count("DEBUG", std::string("w - source failed, restarting in ") + quiet + ". boom"), 1) << quiet;
  }
  for (core::Duration loud : {1600ms, 3200ms, 6400ms}) {
    EXPECT_EQ(logs.Count("WARN", "w - source failed, restarting in " + core::text::FormatDuration(loud) + ". boom"), 1)
        << logs.Text();
  }
  EXPECT_EQ(logs.Count("WARN", "w - source failed, restarting in " + core::text::FormatDuration(10s) + ". boom"), 2);
  // Three doubled pauses from 1.6s to 6.4s and two of 10s; the other four failures were logged at
  // debug.
  EXPECT_EQ(logs.CountLevel("WARN"), 5);
  EXPECT_EQ(logs.Count("DEBUG", "w - source ended, restarting in 100ms"), 1);
}

TEST(WatcherSourceLoopTest, AnEndResetsTheBackoff) {
  core::FakeClock clock;
  core::Context ctx = core::WithCancel(core::WithClock(core::Background(), clock));
  auto m = newMetrics("srcloop_reset_watcher", {"x"});
  scriptedSource source({core::Fail("a"), core::Fail("b"), core::Ok(), core::Fail("c")});
  nullSink sink;
  Config conf = defaults();
  std::jthread loop([&] { runSourceLoop(ctx, source, sink, "w", conf, m.sourceRestarts); });
  // The end after b puts the back-off at its start, so c waits 100ms; as a third failure in a row
  // it would wait 400ms.
  const core::Duration pauses[] = {100ms, 200ms, 100ms, 100ms};
  int run = 1;
  for (core::Duration pause : pauses) {
    ASSERT_TRUE(source.waitRuns(run));
    ASSERT_TRUE(clock.BlockUntilWaiters(1));
    clock.Advance(pause - 1ns);
    EXPECT_EQ(source.runs(), run);
    clock.Advance(1ns);
    ++run;
  }
  ASSERT_TRUE(source.waitRuns(run));
  ctx.Cancel();
  loop.join();
}

TEST(WatcherSourceLoopTest, CancelledRunIsNotCountedAndAPauseEndsWithTheContext) {
  core::FakeClock clock;
  auto m = newMetrics("srcloop_cancel_watcher", {"x"});
  const int64_t errorsBefore = restartsOf(m, "error");
  nullSink sink;
  Config conf = defaults();
  {
    core::Context ctx = core::WithCancel(core::WithClock(core::Background(), clock));
    // With an empty script the first run blocks at once, so the cancel reaches the loop inside Run
    // and not in a pause.
    scriptedSource blocking({});
    std::jthread loop([&] { runSourceLoop(ctx, blocking, sink, "w", conf, m.sourceRestarts); });
    ASSERT_TRUE(blocking.waitRuns(1));
    ctx.Cancel();
    loop.join();
    EXPECT_EQ(blocking.runs(), 1);
    EXPECT_EQ(restartsOf(m, "error"), errorsBefore) << "a source stopped by the close is not a restart";
  }
  {
    core::Context ctx = core::WithCancel(core::WithClock(core::Background(), clock));
    scriptedSource failing({core::Fail("x")});
    std::jthread loop([&] { runSourceLoop(ctx, failing, sink, "w", conf, m.sourceRestarts); });
    ASSERT_TRUE(failing.waitRuns(1));
    // Makes sure the cancel lands in the pause, after the failure was counted: one restart is
    // recorded although no second run begins.
    ASSERT_TRUE(clock.BlockUntilWaiters(1));
    ctx.Cancel();
    loop.join();
    EXPECT_EQ(failing.runs(), 1) << "the pause ended with the context";
    EXPECT_EQ(restartsOf(m, "error") - errorsBefore, 1);
  }
}

}}  // namespace
}  // namespace quorvand::pipeline::watcher
