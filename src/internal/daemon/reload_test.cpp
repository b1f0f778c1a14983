/*
 * Checks the managed-preferences warner, the shutdown context and the running reloader against
 * real files in a temporary directory, captured log lines and a fake clock. The warner tests load
 * configurations and hand them over directly. The context tests step the clock to one millisecond
 * before an end and then onto it. The reloader tests start both background tasks, rewrite a
 * watched file and observe the result through a logger's level or a warning. Because those tasks
 * run on real threads, a test lets them wait on the clock before it advances time, and then gives
 * them some real time to act.
 */
#include "internal/daemon/reload.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "configuration/managed.h"
#include "core/log/logger.h"
#include "environment/shutdown.h"
#include "pipeline/stop.h"
#include "tests/support/driven_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace quorvand::internal::daemon {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testsupport::LogCapture;
using testsupport::TempDir;

// Only the level varies, so two levels of equal length give files of equal size; the periodic
// reload test depends on that.
std::string generalSection(const TempDir& dir, const std::string& level) {
  return "[general]\nenvironment = linux\ndataPath = " + (dir.path() / "data").string() +
         "\ndefaultOutput = devnull\nlogLevel = " + level + "\n";
}

TEST(ManagedPreferencesWarnerTest, WarnsOnlyWhenTheProblemsChange) {
  TempDir dir;
  dir.Write("conf/q.conf", generalSection(dir, "info"));
  auto plist = dir.Write("managed.plist", "not a property list");
  configuration::Options opts{
      .ConfFile = (dir.path() / "conf").string(), .Environment = "macos", .ManagedPreferences = plist.string()};
  auto first = configuration::Load(opts);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE((*first)->ManagedPreferences());
  auto problems = (*first)->ManagedPreferences()->Problems();
  // With exactly one problem, each report by the warner is exactly one WARN line, so the counts
  // below equal the number of reports.
  ASSERT_EQ(problems.size(), 1u);

  LogCapture logs;
  ManagedPreferencesWarner warner;
  warner(**first);
  const std::string line = "managed preferences " + plist.string() + ": " + problems[0];
  EXPECT_EQ(logs.Count("WARN", line), 1) << logs.Text();
  warner(**first);  // the same problems again: nothing new
  EXPECT_EQ(logs.Count("WARN", line), 1);

  // Fixed: no problem left, nothing to say.
  dir.Write("managed.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict></dict></plist>\n");
  auto fixed = configuration::Load(opts);
  ASSERT_TRUE(fixed) << fixed.error().Message();
  // The empty problem text differs from the remembered one, so it replaces it without printing a
  // line. That is why the same problem counts as a change when it returns below.
  warner(**fixed);
  EXPECT_EQ(logs.Count("managed preferences "), 1);

  // Broken again: the earlier problem is reported anew.
  dir.Write("managed.plist", "not a property list");
  auto broken = configuration::Load(opts);
  ASSERT_TRUE(broken);
  warner(**broken);
  EXPECT_EQ(logs.Count("WARN", line), 2);
  EXPECT_EQ(logs.Count("managed preferences "), 2);
}

TEST(ManagedPreferencesWarnerTest, ConfigurationWithoutReportSaysNothing) {
  configuration::Configuration c;
  LogCapture logs;
  ManagedPreferencesWarner warner;
  // With no problems the joined text is empty, which equals the warner's initial state, so it
  // returns before logging.
  warner(c);
  EXPECT_EQ(logs.CountLevel("WARN"), 0);
}

// Without a configured timeout the stop still ends: at its own deadline
// (10 s) plus the grace, unless a second signal ends it first.
TEST(ShutdownContextTest, WithoutTimeoutTheStopsOwnDeadlineAndGraceEndIt) {
  core::FakeClock clock;
  auto base = core::WithClock(core::Background(), clock);
  // Zero and negative values both count as no timeout and take the message that names the stop's
  // own deadline.
  for (core::Duration timeout : {core::Duration(0), core::Duration(-5s)}) {
    auto [ctx, cancel] = newShutdownContext(base, timeout);
    // The clock keeps its time between rounds, so the second round also shows that the deadline
    // counts from the moment the context is made.
    clock.Advance(pipeline::kStopBound + pipeline::kLayersGrace - 1ms);
    EXPECT_FALSE(ctx.Done());
    clock.Advance(1ms);
    ASSERT_TRUE(ctx.Done());
    EXPECT_EQ(ctx.Err()->Message(), "the stop's deadline (10s) passed");
    cancel(std::nullopt);
  }
  for (core::Duration timeout : {core::Duration(0), core::Duration(-5s)}) {
    auto [ctx, cancel] = newShutdownContext(base, timeout);
    // The cause is set on the parent context first and reaches the returned one from there, so it
    // is reported instead of a plain cancellation.
    cancel(core::Error("second interrupt received"));
    ASSERT_TRUE(ctx.Done());
    EXPECT_EQ(ctx.Err()->Message(), "second interrupt received");
    cancel(std::nullopt);  // again, harmless
    EXPECT_EQ(ctx.Err()->Message(), "second interrupt received");
  }
}

// A close whose callback never comes (a read hung on a dead network file
// system) does not hold the stop: the daemon's shutdown context ends it at
// the deadline plus the grace, the positions acknowledged so far are
// written, the stores are closed, and one WARN names what still waited.
TEST(ShutdownContextTest, AStopWhoseCloseNeverEndsEndsByTheDaemonsDeadline) {
  LogCapture logs;
  core::FakeClock clock;
  auto base = core::WithClock(core::Background(), clock);
  core::Signal hung;
  // Turns a lambda into a closer that reports success once the lambda returns; a lambda that
  // blocks therefore makes a close that never ends.
  struct closer final : pipeline::Closer {
    closer(std::function<void()> f) : f_(std::move(f)) {}
    core::Result<void> Close() override {
      f_();
      return core::Ok();
    }
    std::function<void()> f_;
  };
  std::atomic<int> storesClosed{0}, outputsClosed{0}, saves{0};
  environment::ShutdownGroup g;
  // This close blocks first, so order 5000 is never reached when the drain is cut. The two stores
  // below are closed even then, which is why the test expects two closed stores and no closed
  // output.
  g.add(100, "watcher::pods", std::make_shared<closer>([hung] { hung.Wait(); }));
  g.add(5000, "output::splunk", std::make_shared<closer>([&] { ++outputsClosed; }));
  g.add(environment::kClosedAfterCut, "ackDB", std::make_shared<closer>([&] { ++storesClosed; }));
  g.add(6000, "db", std::make_shared<closer>([&] { ++storesClosed; }));
  // The callback refers to a local counter, so the returned handle is used to remove it before the
  // test ends.
  const uint64_t save = pipeline::OnStopCut([&] { ++saves; });
  auto [ctx, cancel] = newShutdownContext(base, core::Duration(0));
  const core::SteadyTime start = clock.Steady();
  std::atomic<bool> drained{false};
  // The thread takes its own copy of the context but uses the group and the flag by reference, so
  // it must be joined before they go out of scope.
  std::jthread drain([&, c = ctx] {
    g.drain(c);
    drained = true;
  });
  // The limit lies 100 ms of fake time after the deadline plus the grace, counted from a start
  // read before the drain begins.
  const bool inTime = testsupport::EndsWithoutMoreClock(clock, [&] { return drained.load(); },
                                                        start + pipeline::kStopBound + pipeline::kLayersGrace + 100ms,
                                                        20ms);
  cancel(core::Error("test over"));  // ends a drain that had no bound
  drain.join();
  pipeline::ForgetStopCut(save);
  // Releases the blocked close only after the join, so the drain has to return while that close is
  // still waiting.
  hung.Close();
  EXPECT_TRUE(inTime) << logs.Text();
  EXPECT_EQ(saves.load(), 1);
  EXPECT_EQ(storesClosed.load(), 2);
  EXPECT_EQ(outputsClosed.load(), 0);
  EXPECT_EQ(logs.CountLevel("WARN"), 1) << logs.Text();
  EXPECT_EQ(logs.Count("shutdown drain stopped (the stop's deadline (10s) passed) while still waiting for "
                       "watcher::pods (did not close, order 100); skipped orders 5000; saved the positions "
                       "acknowledged so far (pipelines: "),
            1)
      << logs.Text();
}

TEST(ShutdownContextTest, TimeoutEndsItWithItsCause) {
  core::FakeClock clock;
  auto base = core::WithClock(core::Background(), clock);
  struct Case {
    core::Duration timeout;
    std::string cause;
  };
  // The 90 s case also fixes how the message writes a duration above a minute: 1m30s.
  for (const Case& c : {Case{30s, "shutdown timeout (30s) reached"}, Case{90s, "shutdown timeout (1m30s) reached"}}) {
    auto [ctx, cancel] = newShutdownContext(base, c.timeout);
    clock.Advance(c.timeout + pipeline::kLayersGrace - 1ms);
    EXPECT_FALSE(ctx.Done());
    clock.Advance(1ms);
    ASSERT_TRUE(ctx.Done());
    EXPECT_EQ(ctx.Err()->Message(), c.cause);
    cancel(std::nullopt);
  }
}

TEST(ShutdownContextTest, CancelBeforeTheTimeoutKeepsTheGivenCause) {
  core::FakeClock clock;
  auto base = core::WithClock(core::Background(), clock);
  auto [ctx, cancel] = newShutdownContext(base, 30s);
  cancel(core::Error("second terminated received"));
  ASSERT_TRUE(ctx.Done());
  EXPECT_EQ(ctx.Err()->Message(), "second terminated received");
  // Moves past the 30 s timeout to show that a context that has already ended keeps its first
  // cause.
  clock.Advance(1min);
  EXPECT_EQ(ctx.Err()->Message(), "second terminated received");
}

// Gives each reloader test its own directory and a named logger whose enabled levels show which
// configuration was applied last.
class ReloaderTest : public ::testing::Test {
 protected:
  // Advances the fake clock a second at a time until probe() holds; false
  // when it still does not after a minute of fake time.
  template <typename P>
  bool advanceUntil(core::FakeClock& clock, P probe) {
    for (int i = 0; i < 60 && !probe(); ++i) {
      // Two waiters are the fast watch and the periodic task. Advancing before both wait could
      // move the clock past a timer that is not yet set.
      clock.BlockUntilWaiters(2, 1s);
      clock.Advance(1s);
      // The woken task reloads on its own thread, so this allows about 200 ms of real time per
      // step and stops as soon as the probe holds.
      for (int spin = 0; spin < 200 && !probe(); ++spin) std::this_thread::sleep_for(1ms);
    }
    return probe();
  }

  TempDir dir_;
  core::log::Logger& probe_ = core::log::ForName("reload-test/probe");
};

TEST_F(ReloaderTest, ChangedFileReappliesTheLevelsWithinASecond) {
  LogCapture logs;  // resets the levels afterwards
  auto conf = dir_.Write("conf/q.conf", generalSection(dir_, "info"));
  core::FakeClock clock;
  auto base = core::WithClock(core::Background(), clock);
  auto ctx = core::WithCancel(base);
  ManagedPreferencesWarner warner;
  auto running = startReloader(ctx, {.ConfFile = conf.parent_path().string()}, "", "linux", warner);
  ASSERT_TRUE(clock.BlockUntilWaiters(2));
  EXPECT_FALSE(probe_.DebugEnabled());

  // The added text changes the file's size as well, so the change shows even if the modification
  // time happens to stay the same.
  dir_.Write("conf/q.conf", generalSection(dir_, "debug") + "; a longer file\n");
  // The helper advances at most 60 s, far below the 300 s period, so only the fast watch can have
  // applied the new level.
  EXPECT_TRUE(advanceUntil(clock, [&] { return probe_.DebugEnabled(); }));
  ctx.Cancel();
  running.fastWatch.Join();
  running.periodic.Join();
}

TEST_F(ReloaderTest, OverrideWinsAtEveryReloadAndFailuresKeepTheLevels) {
  LogCapture logs;
  auto conf = dir_.Write("conf/q.conf", generalSection(dir_, "debug"));
  core::FakeClock clock;
  auto ctx = core::WithCancel(core::WithClock(core::Background(), clock));
  ManagedPreferencesWarner warner;
  auto running = startReloader(ctx, {.ConfFile = conf.parent_path().string()}, "error", "linux", warner);
  // Reloading directly runs the callbacks without moving the clock. The file asks for debug, so
  // warnings being off and errors on proves that the override was applied.
  ASSERT_TRUE(running.reloader->Reload());
  EXPECT_FALSE(probe_.DebugEnabled());
  EXPECT_FALSE(probe_.Warn().Enabled());
  EXPECT_TRUE(probe_.ErrorEnabled());

  // The unclosed section header makes the load fail, and the levels set by the previous reload
  // must stay.
  dir_.Write("conf/q.conf", "[general\nbroken");
  EXPECT_FALSE(running.reloader->Reload());
  EXPECT_TRUE(probe_.ErrorEnabled());
  EXPECT_FALSE(probe_.Warn().Enabled());
  ctx.Cancel();
}

TEST_F(ReloaderTest, PeriodicReloadEveryFiveMinutes) {
  LogCapture logs;
  auto conf = dir_.Write("conf/q.conf", generalSection(dir_, "info"));
  core::FakeClock clock;
  auto ctx = core::WithCancel(core::WithClock(core::Background(), clock));
  ManagedPreferencesWarner warner;
  auto running = startReloader(ctx, {.ConfFile = conf.parent_path().string()}, "", "linux", warner);
  ASSERT_TRUE(clock.BlockUntilWaiters(2));
  // Same size and modification time: only the periodic reload notices.
  auto mtime = std::filesystem::last_write_time(conf);
  // "info" and "warn" have the same length, and the old modification time is put back below, so
  // the fast watch sees no difference.
  dir_.Write("conf/q.conf", generalSection(dir_, "warn"));
  std::filesystem::last_write_time(conf, mtime);
  // One second short of the 300 s period: the level must still be the old one, and the next step
  // brings the reload.
  clock.Advance(299s);
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(probe_.Info().Enabled());
  EXPECT_TRUE(advanceUntil(clock, [&] { return !probe_.Info().Enabled(); }));
  EXPECT_TRUE(probe_.Warn().Enabled());
  ctx.Cancel();
}

TEST_F(ReloaderTest, OnMacOSTheManagedPreferencesAreWatchedEveryTenSeconds) {
  LogCapture logs;
  auto conf = dir_.Write("conf/q.conf", generalSection(dir_, "info"));
  auto plist = dir_.Write("managed.plist",
                          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict></dict></plist>\n");
  core::FakeClock clock;
  auto ctx = core::WithCancel(core::WithClock(core::Background(), clock));
  ManagedPreferencesWarner warner;
  configuration::Options opts{
      .ConfFile = conf.parent_path().string(), .Environment = "macos", .ManagedPreferences = plist.string()};
  auto running = startReloader(ctx, opts, "", "macos", warner);
  ASSERT_TRUE(clock.BlockUntilWaiters(2));

  dir_.Write("managed.plist", "broken");
  const std::string warning = "managed preferences " + plist.string() + ": ";
  // Nine single steps stop one second before the 10 s watch is due, letting both tasks wait again
  // after each.
  for (int i = 0; i < 9; ++i) {
    clock.Advance(1s);
    clock.BlockUntilWaiters(2, 1s);
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(logs.Count(warning), 0) << logs.Text();  // not yet: the watch looks every 10 s
  // At most 69 s have passed by the end, so the periodic reload cannot be the source of the
  // warning.
  EXPECT_TRUE(advanceUntil(clock, [&] { return logs.Count(warning) == 1; })) << logs.Text();
  ctx.Cancel();
}

}}  // namespace
}  // namespace quorvand::internal::daemon
