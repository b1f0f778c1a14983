/*
 * Pins down the planning rules with hand-built units, without running a handler or waiting for a
 * clock. A helper builds a complete unit, and each test changes just the fields its rule looks at.
 * The operation choice and the retry delay are checked from tables, where one entry is one
 * situation and its expected result. Plan validation is checked through both the surviving units
 * and the captured warnings, so a change to a message's wording fails here too.
 */
#include "pipeline/watcher/plan.h"

#include <gtest/gtest.h>

#include <set>

#include "tests/support/log_capture.h"

namespace quorvand::pipeline::watcher {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

// Source and Started are the same for every unit, so two units differ only by what a test passes
// or changes. Build is set but yields a null handler: validation only asks whether it is there.
Unit unit(std::string key, std::string fp, std::string reads = "run1") {
  Unit u;
  u.Key = std::move(key);
  u.Fingerprint = std::move(fp);
  u.Source = "/logs/c1";
  u.Reads = std::move(reads);
  u.Started = "t1";
  u.Build = []() -> core::Result<std::shared_ptr<Handler>> { return std::shared_ptr<Handler>(); };
  return u;
}

struct rowCase {
  const char* name;
  bool hasState;
  stateView flags;  // unit filled in by the test
  Unit current;
  Unit planned;
  planRow row;
  bool flag;
};

// Takes the unit by value, so the shared base units stay as they were and a variant can be built
// from another variant.
Unit with(Unit u, const std::function<void(Unit&)>& f) {
  f(u);
  return u;
}

// Several entries set more than one condition, to prove the order and not just the single rules:
// the owed one also runs, is idle, awaits its turn and has a changed fingerprint, yet must be
// repaid.
TEST(WatcherPlanTest, FirstMatchingRowChoosesTheOperation) {
  const Unit base = unit("logs", "fp1");
  const Unit changed = unit("logs", "fp2");
  const Unit otherRun = unit("logs", "fp2", "run2");
  const Unit finite = with(base, [](Unit& u) { u.Finite = true; });
  const Unit finiteRestarted = with(finite, [](Unit& u) { u.Started = "t2"; });
  // Differs from base in both fingerprint and run, but being ephemeral it must never raise the
  // flag for another run.
  const Unit ephemeralOtherRun = with(otherRun, [](Unit& u) { u.Ephemeral = true; });
  const rowCase cases[] = {
      {"no state: new unit", false, {}, base, base, planRow::build, false},
      {"owed wins over everything", true, {.runs = true, .owed = true, .idle = true, .awaiting = true}, base, changed,
       planRow::repay, false},
      {"idle, same fingerprint: left alone", true, {.idle = true}, base, base, planRow::refresh, false},
      {"idle, changed fingerprint, same run", true, {.idle = true}, base, changed, planRow::rebuildIdle, false},
      {"idle, another run", true, {.idle = true}, base, otherRun, planRow::rebuildIdle, true},
      {"awaiting, same run", true, {.awaiting = true}, base, base, planRow::tryAwaiting, false},
      {"awaiting, another run", true, {.awaiting = true}, base, otherRun, planRow::tryAwaiting, true},
      {"awaiting, ephemeral never reads another run", true, {.awaiting = true}, base, ephemeralOtherRun,
       planRow::tryAwaiting, false},
      {"running, finite now: finish", true, {.runs = true}, base, finite, planRow::finish, false},
      {"running, finite for another run: replace", true, {.runs = true}, base,
       with(otherRun, [](Unit& u) { u.Finite = true; }), planRow::replace, true},
      {"drained, planned again as finite unchanged: left alone", true, {.drained = true}, finite, finite,
       planRow::refresh, false},
      {"drained, planned as not finite", true, {.drained = true}, finite, base, planRow::rebuildDrained, false},
      {"drained, started again", true, {.drained = true}, finite, finiteRestarted, planRow::rebuildDrained, true},
      {"drained, another run", true, {.drained = true}, finite, with(otherRun, [](Unit& u) { u.Finite = true; }),
       planRow::rebuildDrained, true},
      {"running, same fingerprint: left running", true, {.runs = true}, base, base, planRow::refresh, false},
      {"running, changed fingerprint, same run", true, {.runs = true}, base, changed, planRow::replace, false},
      {"running, changed fingerprint, another run", true, {.runs = true}, base, otherRun, planRow::replace, true},
      {"running, ephemeral replacement", true, {.runs = true}, base, ephemeralOtherRun, planRow::replace, false},
      {"not running, changed fingerprint, no flag: left alone", true, {}, base, changed, planRow::refresh, false},
  };
  for (const auto& tc : cases) {
    // Names the failing entry in the output, since all of them share the same two expectations.
    SCOPED_TRACE(tc.name);
    stateView s = tc.flags;
    // The pointer is set here because it must point at this entry's own unit, which stays alive in
    // the array through the call.
    s.unit = tc.hasState ? &tc.current : nullptr;
    planChoice got = choosePlanRow(s, tc.planned);
    EXPECT_EQ(got.row, tc.row);
    EXPECT_EQ(got.flag, tc.flag);
  }
}

TEST(WatcherPlanTest, AnotherRunAndStartedAgain) {
  Unit a = unit("k", "f", "run1");
  Unit b = unit("k", "f", "run2");
  EXPECT_TRUE(anotherRun(a, b));
  EXPECT_FALSE(anotherRun(a, a));
  Unit viaSource = unit("k", "f", "");
  viaSource.Source = "run1";
  EXPECT_FALSE(anotherRun(a, viaSource)) << "empty Reads reads the Source";
  // One ephemeral unit is enough to rule out another run, whichever side it is on, hence both
  // argument orders below.
  b.Ephemeral = true;
  EXPECT_FALSE(anotherRun(a, b));
  EXPECT_FALSE(anotherRun(b, a));
  Unit c = a;
  c.Started = "t9";
  EXPECT_TRUE(startedAgain(a, c));
  EXPECT_FALSE(startedAgain(a, a));
}

TEST(WatcherPlanTest, ValidPlanWarnsAndSkipsBadUnits) {
  testsupport::LogCapture logs("quorvand/pipeline/watcher", "debug");
  Unit noKey = unit("", "f");
  Unit noBuild = unit("nobuild", "f");
  noBuild.Build = nullptr;
  Unit first = unit("twice", "first");
  Unit second = unit("twice", "second");
  Unit withBadBefore = unit("before", "f");
  // The earlier run is a unit of its own with its own Build; clearing that one must not cost the
  // outer unit its place.
  auto before = std::make_shared<Unit>(unit("before", "old", "run0"));
  before->Build = nullptr;
  withBadBefore.Before = before;
  Unit withGoodBefore = unit("good", "f");
  withGoodBefore.Before = std::make_shared<Unit>(unit("good", "old", "run0"));

  auto plan = validPlan("w", "logs", "c1", {noKey, noBuild, first, second, withBadBefore, withGoodBefore});

  // Six units go in and three come out: the ones without key or build and the second "twice" are
  // dropped.
  ASSERT_EQ(plan.size(), 3u);
  EXPECT_EQ(plan.at("twice").Fingerprint, "first");
  EXPECT_EQ(plan.at("before").Before, nullptr) << "the run before is dropped, the unit kept";
  EXPECT_NE(plan.at("good").Before, nullptr);
  EXPECT_EQ(logs.Count("WARN", "w - logs planned a unit without a key for c1, ignoring it"), 1) << logs.Text();
  EXPECT_EQ(logs.Count("WARN", "w - logs planned unit nobuild without a build for c1, ignoring it"), 1);
  EXPECT_EQ(logs.Count("WARN", "w - logs planned unit twice twice for c1, keeping the first"), 1);
  EXPECT_EQ(logs.Count("WARN",
                       "w - logs planned unit before for c1 with a run before it and no build for that run, "
                       "ignoring the run before"),
            1);
  // The total shows that nothing else was warned about, in particular not the unit whose earlier
  // run is complete.
  EXPECT_EQ(logs.CountLevel("WARN"), 4);
}

TEST(WatcherPlanTest, SetAsideNamesQuoteTheReadsAndCount) {
  std::set<std::string> taken;
  auto isTaken = [&](const std::string& n) { return taken.contains(n); };
  // Quotes inside the reads are escaped with a backslash, so the name still shows where the quoted
  // part ends.
  EXPECT_EQ(setAsideName("logs", "/var/log/c1/run \"1\".log", isTaken), "logs (\"/var/log/c1/run \\\"1\\\".log\")");
  taken.insert("logs (\"run1\")");
  EXPECT_EQ(setAsideName("logs", "run1", isTaken), "logs (\"run1\", 2)");
  // With both the plain name and number 2 taken, the search moves on to 3.
  taken.insert("logs (\"run1\", 2)");
  EXPECT_EQ(setAsideName("logs", "run1", isTaken), "logs (\"run1\", 3)");
}

TEST(WatcherPlanTest, FailingSourceBacksOffToTheCapAndAnEndResetsIt) {
  restartBackoff b(100ms, 100ms, 10s);
  // The eighth pause would be 12.8 s by doubling and is cut to the 10 s cap, where it stays.
  const core::Duration want[] = {100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms, 6400ms, 10s, 10s};
  int quiet = 0;
  for (core::Duration w : want) {
    core::Duration got = b.afterError();
    EXPECT_EQ(got, w);
    // Counts the pauses of 100, 200, 400 and 800 ms; the fifth, 1600 ms, is already over the
    // one-second limit.
    if (got <= quietRestartPause) ++quiet;
  }
  EXPECT_EQ(quiet, 4) << "the first four restarts are logged at Debug";
  EXPECT_EQ(b.afterEnd(), 100ms);
  EXPECT_EQ(b.afterError(), 100ms) << "a clean end resets the back-off";

  // Three different values show which one each call uses: the first failure gives the minimum, the
  // second 5 s and not 6 s, and a clean end the restart pause.
  restartBackoff custom(1s, 3s, 5s);
  EXPECT_EQ(custom.afterError(), 3s);
  EXPECT_EQ(custom.afterError(), 5s);
  EXPECT_EQ(custom.afterEnd(), 1s);
}

// One failure doubles 60 s once. Five give 60 s * 32 = 1920 s, while six would give 3840 s and are
// held at 3600 s. With several owed states the longest delay counts, and with none the plain
// interval.
TEST(WatcherPlanTest, RetryDelayGrowsWithFailedRepaysUpToTheCap) {
  struct {
    std::vector<int> failed;
    core::Duration want;
  } cases[] = {
      {{}, 60s},          {{0}, 60s},         {{1}, 120s},     {{2}, 240s},     {{5}, 1920s},
      {{6}, 3600s},       {{100}, 3600s},     {{0, 3, 1}, 480s},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(retryDelay(tc.failed, 60s, 3600s), tc.want) << ::testing::PrintToString(tc.failed);
  }
  // 1024 s lies below the 3600 s cap, so it is the limit on doublings that decides here; twenty of
  // them would have reached the cap.
  EXPECT_EQ(retryDelay({20}, 1s, 1h), 1024s) << "at most ten doublings";
  EXPECT_EQ(retryDelay({0}, 60s, 60s), 60s);
}

}}  // namespace
}  // namespace quorvand::pipeline::watcher
