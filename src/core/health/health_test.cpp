/*
 * Drives a registry on a fake clock that the tests advance by hand, and compares the verdict and
 * the exact report lines after every step, so the rounding and wording of ages are pinned along
 * with the limits. The fixture gives each of its tests an empty registry. One test goes through
 * the process-wide registry instead, which keeps its checks between repeated runs, and the last
 * one runs a writer thread against evaluations.
 */
#include "core/health/health.h"

#include <gtest/gtest.h>

#include <thread>

namespace quorvand::core::health {
namespace { inline namespace QUORVAND_UNITY_ID {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Lines = std::vector<std::string>;

class HealthTest : public ::testing::Test {
 protected:
  // Must stay above registry_, which keeps a reference to it: members are destroyed in reverse
  // order, so the clock outlives the registry.
  FakeClock clock_;
  Registry registry_{clock_};
};

TEST_F(HealthTest, ReadinessIsNotReadyUntilMarked) {
  Check* startup = registry_.Register("startup", kReadiness, Duration(0));
  clock_.Advance(std::chrono::hours(1));
  Evaluation e = registry_.Evaluate(kReadiness);
  EXPECT_FALSE(e.healthy);
  EXPECT_EQ(e.lines, Lines{"startup: not ready"});
  startup->Ready();
  e = registry_.Evaluate(kReadiness);
  EXPECT_TRUE(e.healthy);
  EXPECT_EQ(e.lines, Lines{"startup: ready"});
}

TEST_F(HealthTest, IdleWatchdogStaysHealthyHoweverOld) {
  registry_.RegisterWatchdog("watcher", seconds(90));
  clock_.Advance(std::chrono::hours(48));
  Evaluation e = registry_.Evaluate(kLiveness);
  EXPECT_TRUE(e.healthy);
  EXPECT_EQ(e.lines, Lines{"watcher: idle"});
}

TEST_F(HealthTest, WatchdogWorkingThenWedged) {
  Check* w = registry_.RegisterWatchdog("watcher", seconds(90));
  w->Begin();
  // Exactly at the limit still counts as working; only a longer operation is wedged, as the
  // further 5 s show (95 s, printed 1m35s).
  clock_.Advance(seconds(90));
  Evaluation e = registry_.Evaluate(kLiveness);
  EXPECT_TRUE(e.healthy);
  EXPECT_EQ(e.lines, Lines{"watcher: working 1m30s"});
  clock_.Advance(seconds(5));
  e = registry_.Evaluate(kLiveness);
  EXPECT_FALSE(e.healthy);
  EXPECT_EQ(e.lines, Lines{"watcher: wedged 1m35s in one operation (> 1m30s)"});
  w->Done();
  e = registry_.Evaluate(kLiveness);
  EXPECT_TRUE(e.healthy);
  EXPECT_EQ(e.lines, Lines{"watcher: idle"});
}

TEST_F(HealthTest, BeginAtTakesTheOldestOperationAndZeroMeansNone) {
  Check* w = registry_.RegisterWatchdog("w", milliseconds(1500));
  // The judgement uses the exact age, 1600 ms against 1500 ms, while the line rounds the age to 2s
  // and prints the limit unrounded.
  w->BeginAt(clock_.Now() - milliseconds(1600));
  Evaluation e = registry_.Evaluate(kLiveness);
  EXPECT_EQ(e.lines, Lines{"w: wedged 2s in one operation (> 1.5s)"});
  w->BeginAt(WallTime{});
  EXPECT_EQ(registry_.Evaluate(kLiveness).lines, Lines{"w: idle"});
}

TEST_F(HealthTest, HeartbeatOkThenStale) {
  Check* c = registry_.Register("beat", kLiveness, seconds(60));
  EXPECT_EQ(registry_.Evaluate(kLiveness).lines, Lines{"beat: ok (0s ago)"});
  clock_.Advance(milliseconds(1499));
  EXPECT_EQ(registry_.Evaluate(kLiveness).lines, Lines{"beat: ok (1s ago)"});
  clock_.Advance(milliseconds(1));
  EXPECT_EQ(registry_.Evaluate(kLiveness).lines, Lines{"beat: ok (2s ago)"});  // halves round up
  // 1499 + 1 + 58500 ms make 60000 ms, the whole stale-after duration.
  clock_.Advance(milliseconds(58500));
  EXPECT_TRUE(registry_.Evaluate(kLiveness).healthy);  // exactly at the limit
  clock_.Advance(seconds(60));
  Evaluation e = registry_.Evaluate(kLiveness);
  EXPECT_FALSE(e.healthy);
  EXPECT_EQ(e.lines, Lines{"beat: stale 2m0s (> 1m0s)"});
  c->Beat();
  EXPECT_EQ(registry_.Evaluate(kLiveness).lines, Lines{"beat: ok (0s ago)"});
}

TEST_F(HealthTest, LinesAreSortedAndKindsKeptApart) {
  Check* ready = registry_.Register("zeta", kReadiness, Duration(0));
  // Names are registered out of order, so the expected lines hold only if Evaluate sorts them.
  registry_.RegisterWatchdog("beta", seconds(10))->Begin();
  registry_.Register("alpha", kLiveness, seconds(10));
  registry_.Register("gamma", kReadiness, Duration(0))->Ready();
  clock_.Advance(seconds(11));

  Evaluation live = registry_.Evaluate(kLiveness);
  EXPECT_FALSE(live.healthy);
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(live.lines, (Lines{"alpha: stale 11s (> 10s)", "beta: wedged 11s in one operation (> 10s)"}));

  Evaluation readiness = registry_.Evaluate(kReadiness);
  EXPECT_FALSE(readiness.healthy);
  EXPECT_EQ(readiness.lines, (Lines{"gamma: ready", "zeta: not ready"}));
  ready->Ready();
  EXPECT_TRUE(registry_.Evaluate(kReadiness).healthy);
}

TEST_F(HealthTest, MaskMatchingNothingIsHealthyAndEmpty) {
  registry_.Register("r", kReadiness, Duration(0));
  Evaluation e = registry_.Evaluate(kLiveness);
  EXPECT_TRUE(e.healthy);
  EXPECT_TRUE(e.lines.empty());
  Registry empty(clock_);
  EXPECT_TRUE(empty.Evaluate(kLiveness | kReadiness).healthy);
}

// The lines of the checks whose name is `name`.
Lines linesOf(const Evaluation& e, const std::string& name) {
  // The ": " after the name matters: without it the suffix -1 would also match the lines of -10.
  Lines out;
  for (const std::string& line : e.lines)
    if (line.starts_with(name + ": ")) out.push_back(line);
  return out;
}

TEST(HealthDefaultTest, ProcessRegistryServesThePackageFunctions) {
  // Names of their own on every run: the process registry keeps the checks
  // that an earlier --gtest_repeat run registered.
  static int runs = 0;
  const std::string suffix = "-" + std::to_string(++runs);
  Check* startup = RegisterReadiness("default-startup" + suffix);
  Check* w = RegisterWatchdog("default-watchdog" + suffix, seconds(90));
  Evaluation e = Default().Evaluate(kReadiness);
  EXPECT_EQ(linesOf(e, "default-startup" + suffix), Lines{"default-startup" + suffix + ": not ready"});
  // One readiness check is added per run and none is removed, so the count equals runs as long as
  // no other test in the process registers one there.
  EXPECT_EQ(e.lines.size(), static_cast<size_t>(runs));
  startup->Ready();
  EXPECT_TRUE(Default().Evaluate(kReadiness).healthy);
  EXPECT_EQ(linesOf(Default().Evaluate(kLiveness), "default-watchdog" + suffix),
            Lines{"default-watchdog" + suffix + ": idle"});
  w->Begin();
  EXPECT_TRUE(Default().Evaluate(kLiveness).healthy);
}

TEST_F(HealthTest, ChecksUpdateWhileEvaluating) {
  Check* w = registry_.RegisterWatchdog("w", seconds(90));
  Check* b = registry_.Register("b", kLiveness, seconds(90));
  // Declared before writer, whose destructor joins the thread, so the flag outlives its last
  // reader.
  std::atomic<bool> stop{false};
  std::jthread writer([&] {
    while (!stop) {
      w->Begin();
      b->Beat();
      w->Done();
    }
  });
  for (int i = 0; i < 1000; ++i) {
    Evaluation e = registry_.Evaluate(kLiveness);
    ASSERT_TRUE(e.healthy);
    ASSERT_EQ(e.lines.size(), 2u);
    // Ten registrations grow the list while the writer keeps using w and b, whose addresses must
    // not move. They are readiness checks, so the liveness report stays at two lines.
    if (i % 100 == 0) registry_.Register("late" + std::to_string(i), kReadiness, Duration(0));
  }
  // The loop tests this flag and not the jthread's own stop token; without the store the join
  // would never return.
  stop = true;
}

}}  // namespace
}  // namespace quorvand::core::health
