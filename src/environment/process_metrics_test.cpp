/*
 * Drives the collector with a fake clock, and the sampling function with a small made-up proc
 * directory. Gauges and memory hooks are shared by the whole process and outlast a test, so each
 * test sets what it depends on. Advancing the clock releases a tick, but the sample is taken on
 * the collector's thread, which is why the tests poll in real time for its effect.
 */
#include "environment/process_metrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/clock.h"
#include "tests/support/process.h"

namespace quorvand::environment {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

// Finds the gauge by name in the shared registry, so it reads the same object the collector stores
// into.
int64_t value(std::string_view name) { return core::metrics::GetGauge(name, "")->Get().Value; }

const char* kNames[9] = {"mem_usage",        "gc_pause_total_ns",
                         "uptime_seconds",   "num_tasks",
                         "num_threads",      "mem_limit",
                         "gc_limiter_last_enabled_cycle", "num_threads_live",
                         "num_tasks_runnable"};

TEST(ProcessMetricsTest, GaugesStayZeroUntilTheFirstTickThenCountFromTheStart) {
  SetProcessMemoryHooks(nullptr, nullptr);
  core::FakeClock clock;
  for (const char* n : kNames) core::metrics::GetGauge(n, "")->Store(0);
  // The instance was made 5.7 s before the collector started.
  const core::WallTime startedAt = clock.Now() - 5700ms;
  auto c = newProcessMetricsCollector(startedAt, clock);
  // The ticker must exist before the clock moves. Advancing earlier would start its 10 s from a
  // later time, and the first tick would not fall where the test expects it.
  ASSERT_TRUE(clock.BlockUntilTimers(1, 10s));
  for (const char* n : kNames) EXPECT_EQ(value(n), 0) << n;
  clock.Advance(9s);
  for (const char* n : kNames) EXPECT_EQ(value(n), 0) << n;
  clock.Advance(1s);
  // The tick is taken on the collector's task.
  for (int i = 0; i < 1000 && value("uptime_seconds") == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(value("uptime_seconds"), 15);  // 15.7 s, truncated
  EXPECT_GT(value("mem_usage"), 0);
  EXPECT_GE(value("num_tasks"), 2);  // this thread and the collector's
  EXPECT_EQ(value("num_tasks"), value("num_threads_live"));
  EXPECT_GE(value("num_threads"), value("num_threads_live"));
  EXPECT_EQ(value("mem_limit"), 0);  // no soft limit set
  EXPECT_EQ(value("gc_pause_total_ns"), 0);
  EXPECT_EQ(value("gc_limiter_last_enabled_cycle"), 0);
  ASSERT_TRUE(c->Close().has_value());
  // Nothing changes after Close.
  core::metrics::GetGauge("uptime_seconds", "")->Store(-1);
  // These 30 s would be three ticks for a running task. A sample could not leave -1 in place,
  // because uptime is never reported below 0.
  clock.Advance(30s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(value("uptime_seconds"), -1);
}

TEST(ProcessMetricsTest, MemoryLimitAndHookComeFromTheDaemon) {
  std::atomic<int> calls{0};
  SetProcessMemoryHooks([] { return int64_t{512} << 20; }, [&] { ++calls; });
  core::FakeClock clock;
  auto c = newProcessMetricsCollector(clock.Now(), clock);
  ASSERT_TRUE(clock.BlockUntilTimers(1, 10s));
  // Exactly one interval passes, so one sample is taken and the hook runs once.
  clock.Advance(10s);
  for (int i = 0; i < 1000 && calls == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(c->Close().has_value());
  EXPECT_EQ(value("mem_limit"), int64_t{512} << 20);
  EXPECT_EQ(calls, 1);
  // The hook refers to the local `calls`, so it must be removed before that goes out of scope.
  SetProcessMemoryHooks(nullptr, nullptr);
}

TEST(ProcessMetricsTest, SampleReadsAProcDirectory) {
  testsupport::TempDir dir;
  dir.Write("status", "Name:\tq\nThreads:\t7\nRssAnon:\t    2048 kB\n");
  dir.Write("task/1/stat", "1 (main) R 0\n");
  // The space inside the parentheses checks that the state is looked for after the closing one,
  // not by counting words.
  dir.Write("task/2/stat", "2 (worker one) R 0\n");
  dir.Write("task/3/stat", "3 (idle) S 0\n");
  auto now = core::WallTime(std::chrono::seconds(1000));
  ProcessSample s = readProcessSample(now - 90500ms, now, dir.path().string());
  EXPECT_EQ(s.memUsage, 2048 * 1024);
  // 90.5 s are truncated to whole seconds, not rounded.
  EXPECT_EQ(s.uptimeSeconds, 90);
  EXPECT_EQ(s.numTasks, 7);
  EXPECT_EQ(s.numThreadsLive, 7);
  // The peak is kept for the whole process, so an earlier sample with more than 7 threads may have
  // raised it.
  EXPECT_GE(s.numThreads, 7);
  EXPECT_EQ(s.numTasksRunnable, 2);
}

}}  // namespace
}  // namespace quorvand::environment
