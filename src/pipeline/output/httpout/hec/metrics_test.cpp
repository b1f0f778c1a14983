// The connection-cap watch on a driven clock.
#include "pipeline/output/httpout/hec/metrics.h"

#include <gtest/gtest.h>

#include "core/clock.h"

namespace quorvand::pipeline::output::httpout::hec {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

struct capCase {
  std::string name;
  int requests;         // in the minute, the last one closing it
  int waited;           // of them, reused connections that waited `wait`
  core::Duration wait;
  bool warns;
};

// Runs one minute of requests (spaced evenly, the last one at 60 s) and
// answers the warning the last one gave.
std::string minute(CapWatch& w, core::FakeClock& clock, int requests, int waited, core::Duration wait) {
  std::string warning;
  const core::Duration step = 60s / (requests - 1);
  for (int i = 0; i < requests; ++i) {
    if (i == requests - 1) {
      clock.Advance(60s - step * (requests - 2));
    } else if (i > 0) {
      clock.Advance(step);
    }
    std::string w1 = w.observe(true, true, true, i < waited ? wait : 1ms, clock.Steady());
    if (!w1.empty()) warning = w1;
  }
  return warning;
}

class CapWatchTest : public ::testing::TestWithParam<capCase> {};

TEST_P(CapWatchTest, WarnsWhenHalfTheRequestsOfAMinuteWaited) {
  const capCase& tc = GetParam();
  core::FakeClock clock;
  CapWatch w(4, clock);
  std::string warning = minute(w, clock, tc.requests, tc.waited, tc.wait);
  EXPECT_EQ(!warning.empty(), tc.warns) << warning;
}

INSTANTIATE_TEST_SUITE_P(Minutes, CapWatchTest,
                         ::testing::Values(capCase{"HalfOfThirty", 30, 15, 20ms, true},
                                           capCase{"FourteenOfThirty", 30, 14, 20ms, false},
                                           capCase{"NineteenRequestsAllWaiting", 19, 19, 20ms, false},
                                           capCase{"TwentyAllWaiting", 20, 20, 20ms, true},
                                           capCase{"FiveMillisecondsIsNoWait", 30, 30, 5ms, false},
                                           capCase{"TenMillisecondsIsAWait", 30, 15, 10ms, true}),
                         [](const auto& info) { return info.param.name; });

TEST(CapWatchText, NamesTheCountsTheWindowTheLongestWaitAndTheCap) {
  core::FakeClock clock;
  CapWatch w(4, clock);
  EXPECT_EQ(minute(w, clock, 30, 15, 250ms),
            "15 of 30 requests to the HEC in the last 1m0s waited for a connection (up to 250ms): the output is at its "
            "connection cap, maxConnsPerHost = 4. If events fall behind and the HEC can take more connections, raise "
            "maxConnsPerHost");
}

TEST(CapWatchText, WarnsAtMostOncePerTenMinutes) {
  core::FakeClock clock;
  CapWatch w(4, clock);
  EXPECT_FALSE(minute(w, clock, 30, 30, 20ms).empty());
  // The next qualifying minutes within ten minutes stay quiet.
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(minute(w, clock, 30, 30, 20ms).empty()) << i;
  clock.Advance(61s);
  EXPECT_FALSE(minute(w, clock, 30, 30, 20ms).empty());
}

TEST(CapWatchText, RequestsWithoutAConnectionAreNotCounted) {
  core::FakeClock clock;
  CapWatch w(4, clock);
  // Counted, these would make 24 requests of which 19 waited.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(w.observe(true, false, false, 20ms, clock.Steady()).empty());
  EXPECT_TRUE(w.observe(false, false, false, 20ms, clock.Steady()).empty());
  EXPECT_EQ(minute(w, clock, 19, 19, 20ms), "");
}

}}  // namespace
}  // namespace quorvand::pipeline::output::httpout::hec
