#include "pipeline/stop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

namespace quorvand::pipeline {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

TEST(StopTest, TheBoundIsTheConfiguredTimeoutOrTenSeconds) {
  EXPECT_EQ(StopBound(60s), core::Duration(60s));
  EXPECT_EQ(StopBound(core::Duration::zero()), kStopBound);
  EXPECT_EQ(StopBound(-5s), kStopBound);
}

// At a stop the daemon cuts, every save still registered runs once, in the
// order of registration; one withdrawn does not, and none runs twice.
TEST(StopTest, ACutRunsEverySaveStillRegisteredOnce) {
  std::vector<std::string> ran;
  const uint64_t a = OnStopCut([&] { ran.push_back("a"); });
  const uint64_t b = OnStopCut([&] { ran.push_back("b"); });
  const uint64_t c = OnStopCut([&] { ran.push_back("c"); });
  EXPECT_NE(a, 0u);
  ForgetStopCut(b);
  EXPECT_EQ(SaveAtStopCut(), 2u);
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(SaveAtStopCut(), 0u);
  ForgetStopCut(a);  // withdrawn by the cut already: harmless
  ForgetStopCut(c);
  ForgetStopCut(0);
  EXPECT_EQ(ran.size(), 2u);
}

TEST(StopTest, SumsRegisteredForTheStopsEndRunAtEveryEnd) {
  // Registered for the rest of the process: what it counts lives as long.
  static std::atomic<int> sums{0};
  AtStopEnd([] { ++sums; });
  const int before = sums.load();
  BeginStop(core::RealClock().Now() + 10s);
  EXPECT_TRUE(StopDeadline().has_value());
  EXPECT_EQ(sums.load(), before);
  EndStop();
  EXPECT_FALSE(StopDeadline().has_value());
  EXPECT_EQ(sums.load(), before + 1);
  EndStop();
  EXPECT_EQ(sums.load(), before + 2);
}

}}  // namespace
}  // namespace quorvand::pipeline
