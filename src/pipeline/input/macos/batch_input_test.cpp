/*
 * Runs the batch input against a fake clock and a scripted reader, then checks the time, rounding
 * and text-cutting helpers. The fixture's reader returns `pass` and counts its calls, so a test
 * can tell a call that found nothing due from one that read and got nothing usable. Tests
 * initialize first, which costs one read, and then move the clock before asking for events.
 */
#include "pipeline/input/macos/batch_input.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/clock.h"
#include "pipeline/errors.h"
#include "pipeline/input/macos/helpers.h"
#include "pipeline/input/macos/test_fixtures.h"

namespace quorvand::pipeline::input::macos {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Makes a record with one metric named after it: "a" gives "macos.a.v". With NaN as the value the
// record counts as empty and yields no event.
record rec(std::string name, double v) {
  record r{std::move(name), {}, {}};
  r.add("macos." + r.name + ".v", v);
  return r;
}

// Checks which error came back, so a failure of another kind does not pass as no data.
bool noData(const core::Result<std::unique_ptr<Event>>& r) { return !r && core::Is(r.error(), ErrNoData); }

class BatchInputTest : public ::testing::Test {
 protected:
  // The callbacks capture the fixture and read its members when called, so a test may change
  // `pass` or `cancelDuringRead` after the input is built. Null fields take the constructor's
  // default.
  std::unique_ptr<batchInput> make(core::Duration interval = 60s) {
    EventAnnotations a;
    a.Type = "macos_stats";
    return std::make_unique<batchInput>(
        "macos-stats", a, interval, nullptr,
        [this](const core::Context& ctx, const Instant& at) {
          reads++;
          times.push_back(at);
          // Ends the context in the middle of the read, after Next has begun. The check on ctx
          // below then also shows that the reader gets the caller's own context, as cancelling one
          // is seen through the other.
          if (cancelDuringRead) cancel.Cancel();
          EXPECT_EQ(ctx.Done(), cancelDuringRead);
          return pass;
        },
        [this] { releases++; }, &clock);
  }

  core::FakeClock clock;
  // The empty record sits between usable ones: four records must give three events with no gap.
  std::vector<record> pass{rec("a", 1), rec("empty", kNaN), rec("b", 2), rec("c", 3)};
  int reads = 0;
  int releases = 0;
  bool cancelDuringRead = false;
  core::Context cancel = core::WithCancel(core::Background());
  std::vector<Instant> times;
};

TEST_F(BatchInputTest, APassIsHandedOutOneEventPerCallWithOneTimeAndTheNextWaitsForTheInterval) {
  auto in = make();
  auto conf = in->Initialize(Context());
  ASSERT_TRUE(conf);
  EXPECT_EQ((*conf)->Polling, 60s);
  EXPECT_EQ((*conf)->MaxPolling, 60s);
  EXPECT_EQ((*conf)->Streaming, StreamingContinues);
  EXPECT_EQ((*conf)->Annotations->Type, "macos_stats");
  EXPECT_FALSE((*conf)->ThruputExempt);
  EXPECT_EQ(reads, 1);  // the priming pass, thrown away

  EXPECT_TRUE(noData(in->Next(Context())));  // within half an interval
  EXPECT_EQ(reads, 1);

  // 30s is exactly half of the 60s interval, the earliest moment a pass is due. The clock then
  // stands still, so the three calls share one pass.
  clock.Advance(30s);
  std::vector<std::string> got;
  pipeline::Time first{};
  for (int i = 0; i < 3; i++) {
    auto ev = in->Next(Context());
    ASSERT_TRUE(ev && *ev) << i;
    got.push_back((*ev)->Metrics.at(0).Name);
    if (i == 0) first = (*ev)->Time;
    EXPECT_EQ((*ev)->Time, first);
    EXPECT_EQ((*ev)->Annotations.Type, "macos_stats");
  }
  EXPECT_EQ(got, (std::vector<std::string>{"macos.a.v", "macos.b.v", "macos.c.v"}));
  // The events carry the time handed to the reader, not the time of the Next call that returned
  // them.
  EXPECT_EQ(first, times.back().Time());
  EXPECT_EQ(reads, 2);

  // 29s after the last pass is one second short of half an interval; the extra second below makes
  // the pass due.
  clock.Advance(29s);
  EXPECT_TRUE(noData(in->Next(Context())));
  EXPECT_EQ(reads, 2);  // read not called within the interval
  clock.Advance(1s);
  EXPECT_TRUE(in->Next(Context()));
  EXPECT_EQ(reads, 3);
}

TEST_F(BatchInputTest, CloseDropsTheQueueAndReleasesOnce) {
  auto in = make();
  ASSERT_TRUE(in->Initialize(Context()));
  clock.Advance(60s);
  ASSERT_TRUE(in->Next(Context()));
  ASSERT_TRUE(in->Close());
  EXPECT_EQ(releases, 1);
  EXPECT_TRUE(noData(in->Next(Context())));  // two events were still queued
  clock.Advance(10min);
  EXPECT_TRUE(noData(in->Next(Context())));
  // One priming read and one pass. Ten more minutes would have made another pass due, so it is
  // closing that stops it.
  EXPECT_EQ(reads, 2);
  ASSERT_TRUE(in->Close());
  EXPECT_EQ(releases, 1);
}

TEST_F(BatchInputTest, APassReadUnderAnEndedContextIsDroppedAndTheNextWaitsAgain) {
  auto in = make();
  ASSERT_TRUE(in->Initialize(Context()));
  clock.Advance(60s);
  cancelDuringRead = true;
  EXPECT_TRUE(noData(in->Next(Context(cancel))));
  EXPECT_EQ(reads, 2);
  cancelDuringRead = false;
  // The clock has not moved since the dropped pass, so no time has gone by and the reader is not
  // called again.
  EXPECT_TRUE(noData(in->Next(Context())));  // last moved with the dropped pass
  EXPECT_EQ(reads, 2);
  clock.Advance(30s);
  EXPECT_TRUE(in->Next(Context()));
}

TEST_F(BatchInputTest, APassWithoutUsableRecordsIsNoData) {
  pass = {rec("x", kNaN)};
  auto in = make();
  ASSERT_TRUE(in->Initialize(Context()));
  clock.Advance(60s);
  EXPECT_TRUE(noData(in->Next(Context())));
  // The second read shows that the pass did run and its only record was skipped, rather than the
  // call being too early.
  EXPECT_EQ(reads, 2);
}

TEST(ElapsedTest, TakesTheLongerOfTheSteadyAndTheWallDifference) {
  testing::sleepingClock clock;
  const Instant from = Instant::Now(clock);
  // A Mac asleep: ten minutes of wall time, five seconds of steady time.
  clock.Advance(5s);
  // Moves only the wall clock: wall time has then advanced 5s + 9min55s = 10min, steady time 5s,
  // and the longer one wins.
  clock.StepWall(10min - 5s);
  EXPECT_EQ(elapsed(from, Instant::Now(clock)), 10min);
  EXPECT_GE(elapsed(from, Instant::Now(clock)), 60s);

  // The wall clock set back an hour: the steady difference counts.
  const Instant before = Instant::Now(clock);
  clock.Advance(7s);
  // The wall difference is now 7s - 1h, which is negative, so the steady 7s is the longer one.
  clock.Set(clock.Now() - 1h);
  EXPECT_EQ(elapsed(before, Instant::Now(clock)), 7s);

  // Times without steady readings compare by their wall readings.
  EXPECT_EQ(elapsed(before.Wall(), Instant::FromWall(before.wall + 3s)), 3s);
  EXPECT_EQ(longer(1s, 2s), 2s);
}

TEST(HelpersTest, RoundingsValuesAndCuts) {
  // Halves round away from zero on both sides; rounding to even would give 2.0 here.
  EXPECT_EQ(round3(2.0005), 2.001);
  EXPECT_EQ(round3(-2.0005), -2.001);
  EXPECT_EQ(round5(1.2345678), 1.23457);
  EXPECT_EQ(round5(0.5e-5 + 1), 1.00001);
  EXPECT_EQ(round5(-0.000005), -0.00001);
  // NaN and infinity pass through the rounding unchanged.
  EXPECT_TRUE(std::isnan(round5(kNaN)));
  EXPECT_EQ(round5(std::numeric_limits<double>::infinity()), std::numeric_limits<double>::infinity());
  EXPECT_EQ(boolValue(true), 1);
  EXPECT_EQ(boolValue(false), 0);
  EXPECT_EQ(positiveOrNaN(2), 2);
  // Zero counts as not positive, so it becomes NaN just as a negative value does.
  EXPECT_TRUE(std::isnan(positiveOrNaN(0)));
  EXPECT_TRUE(std::isnan(positiveOrNaN(-1)));

  struct Case {
    std::string in;
    size_t max;
    std::string out;
  };
  // The limit counts bytes, not characters: two euro signs take 6 bytes, so a limit of 5 leaves
  // one, 3 bytes long. Invalid bytes matter only when the text is too long. The literal with \xFF
  // is split in two because the c and d after it would otherwise be read as part of the hex
  // escape.
  const Case cases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc"},
      {"a\xC3\xA9", 2, "a"},               // é would be cut in half
      {"\xE2\x82\xAC\xE2\x82\xAC", 5, "\xE2\x82\xAC"},  // €€
      {"ab\xFF" "cd", 4, "ab"},            // an invalid byte ends the valid prefix
      {"\xEF\xBF\xBDxy", 4, "\xEF\xBF\xBDx"},  // a real U+FFFD is kept
      {"a\xFF", 2, "a\xFF"},               // short enough: unchanged
      {"abc", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cutUTF8(c.in, c.max), c.out) << ::testing::PrintToString(c.in);
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::pipeline::input::macos
