/*
 * Checks the published metric series, the watchdog line driven by activity, and LogLimiter's
 * period and capacity rules. The metrics test writes out the exposition text, searches it for
 * expected series and pipes it through promtool, which must be installed. The other tests run on a
 * fake clock, so ages and expiry are exact and nothing sleeps. ActivityTest reads the state back
 * through the health registry, as the liveness report shows it.
 */
#include "pipeline/watcher/metrics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/metrics/exposition.h"

namespace quorvand::pipeline::watcher {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

std::string exposition() {
  std::ostringstream out;
  EXPECT_TRUE(core::metrics::WritePrometheus(out).has_value());
  return out.str();
}

TEST(WatcherMetricsTest, EveryFactorySeriesExistsAtZeroAndPromtoolAcceptsThem) {
  auto m = newMetrics("metricstest_watcher", {"x", "y"});
  // newMetrics creates no series for any kind, so one observation is needed before the build
  // buckets can appear.
  m.transitions.WithLabels({"build"})->Observe(2ms);
  std::string text = exposition();
  for (const char* series : {"metricstest_watcher_units_owed{name=\"x\"} 0", "metricstest_watcher_units_owed{name=\"y\"} 0",
                             "metricstest_watcher_factory{name=\"x\"} 0", "metricstest_watcher_units_unread{name=\"y\"} 0",
                             "metricstest_watcher_drains_cut{name=\"x\"} 0", "metricstest_watcher_containers 0",
                             "metricstest_watcher_handoff_waits 0"}) {
    EXPECT_NE(text.find(series), std::string::npos) << series;
  }
  // These are the bounds of transitionBuckets as text, plus the +Inf bucket; a change there has to
  // be made here too.
  for (const char* le : {"0.001", "0.01", "0.1", "0.5", "1", "5", "30", "120", "+Inf"}) {
    std::string bucket = std::string("metricstest_watcher_transition_seconds_bucket{kind=\"build\",le=\"") + le + "\"}";
    EXPECT_NE(text.find(bucket), std::string::npos) << bucket;
  }
  // The process id keeps test processes running at the same time from sharing the file.
  auto path = std::filesystem::temp_directory_path() / ("watcher_metrics_" + std::to_string(::getpid()) + ".prom");
  {
    // The inner scope closes the stream, which flushes the text to disk before promtool reads it.
    std::ofstream f(path);
    f << text;
  }
  // popen captures standard output only, so errors are redirected into it to appear in the failure
  // message.
  std::string cmd = "promtool check metrics < " + path.string() + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (size_t n = ::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int rc = ::pclose(p);
  std::filesystem::remove(path);
  // Exit status 3 is lint findings only (the fixed names lack "_total").
  ASSERT_TRUE(WIFEXITED(rc)) << out;
  // A shell that cannot find promtool exits with 127, so a machine without the tool fails here.
  EXPECT_TRUE(WEXITSTATUS(rc) == 0 || WEXITSTATUS(rc) == 3) << out;
  EXPECT_EQ(out.find("parsing error"), std::string::npos) << out;
  EXPECT_EQ(out.find("error while linting"), std::string::npos) << out;
}

class ActivityTest : public ::testing::Test {
 protected:
  std::string line() {
    auto e = registry.Evaluate(core::health::kLiveness);
    return e.lines.empty() ? "" : e.lines.front();
  }
  // Members are initialized in declaration order: the registry needs the clock, the check needs
  // the registry, and act needs both check and clock.
  core::FakeClock clock;
  core::health::Registry registry{clock};
  core::health::Check* check = registry.RegisterWatchdog("w_watcher", 300s);
  activity act{check, clock};
};

TEST_F(ActivityTest, WatchdogGoesFromIdleToWorkingToWedged) {
  EXPECT_EQ(line(), "w_watcher: idle");
  auto op = act.begin();
  clock.Advance(3s);
  EXPECT_EQ(line(), "w_watcher: working 3s");
  // 3 s plus 4 min 58 s makes 5 min 1 s, one second past the 300 s limit of the watchdog.
  clock.Advance(4min + 58s);
  EXPECT_EQ(line(), "w_watcher: wedged 5m1s in one operation (> 5m0s)");
  EXPECT_FALSE(registry.Evaluate(core::health::kLiveness).healthy);
  act.end(op);
  EXPECT_EQ(line(), "w_watcher: idle");
  EXPECT_EQ(act.inFlight(), 0u);
}

TEST_F(ActivityTest, OlderOperationEndingLeavesTheYoungerOnesStart) {
  auto older = act.begin();
  clock.Advance(10s);
  auto younger = act.begin();
  clock.Advance(5s);
  EXPECT_EQ(act.inFlight(), 2u);
  // The operations started at 0 s and 10 s and the clock shows 15 s, so the older one gives 15 s;
  // once it ends, the younger gives 5 s.
  EXPECT_EQ(line(), "w_watcher: working 15s");
  act.end(older);
  EXPECT_EQ(line(), "w_watcher: working 5s");
  act.end(younger);
  EXPECT_EQ(line(), "w_watcher: idle");
}

TEST_F(ActivityTest, OperationsStartedAtTheSameTimeAreKeptApart) {
  auto a = act.begin();
  // The clock has not moved, so a and b have the same start and differ only in id.
  auto b = act.begin();
  act.end(a);
  EXPECT_EQ(act.inFlight(), 1u);
  clock.Advance(2s);
  EXPECT_EQ(line(), "w_watcher: working 2s");
  act.end(b);
  EXPECT_EQ(act.inFlight(), 0u);
}

TEST(LogLimiterTest, OncePerPeriodPerKey) {
  core::FakeClock clock;
  LogLimiter l(LogLimiter::kPeriod, LogLimiter::kCapacity, clock);
  EXPECT_TRUE(l.Allow("k"));
  clock.Advance(59min);
  EXPECT_FALSE(l.Allow("k"));
  EXPECT_TRUE(l.Allow("other"));
  // Exactly one hour has now passed since the first message; the refusal at 59 min did not restart
  // the period.
  clock.Advance(1min);
  EXPECT_TRUE(l.Allow("k"));
}

TEST(LogLimiterTest, CapacityTwoPrunesExpiredKeysOrClears) {
  core::FakeClock clock;
  LogLimiter l(1h, 2, clock);
  EXPECT_TRUE(l.Allow("a"));
  EXPECT_TRUE(l.Allow("b"));
  clock.Advance(1h);
  EXPECT_TRUE(l.Allow("c"));  // a and b expired: pruned
  EXPECT_TRUE(l.Allow("a"));
  // c and a are fresh and fill the table: d clears it.
  EXPECT_TRUE(l.Allow("d"));
  EXPECT_TRUE(l.Allow("c"));  // forgotten by the clearing
  // Clearing left only d in the table, so c was added without another clearing and d is still
  // remembered.
  EXPECT_FALSE(l.Allow("d"));
}

TEST(LogLimiterTest, ClearingWhenFreshLetsEarlierKeysThroughAgain) {
  core::FakeClock clock;
  LogLimiter l(1h, 2, clock);
  EXPECT_TRUE(l.Allow("a"));
  EXPECT_TRUE(l.Allow("b"));
  // Both stored keys are fresh, so nothing can be pruned and the table is cleared; a then passes
  // again although no time has gone by.
  EXPECT_TRUE(l.Allow("c"));
  EXPECT_TRUE(l.Allow("a"));
}

}}  // namespace
}  // namespace quorvand::pipeline::watcher
