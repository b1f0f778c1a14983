#include "pipeline/stop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/context.h"
#include "core/signal.h"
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
  EXPECT_EQ(SaveAtStopCut(core::Background()), 2u);
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(SaveAtStopCut(core::Background()), 0u);
  ForgetStopCut(a);  // withdrawn by the cut already: harmless
  ForgetStopCut(c);
  ForgetStopCut(0);
  EXPECT_EQ(ran.size(), 2u);
}

// A save that hangs (a store on a dead mount) holds the cut no longer than
// its grace; it still finishes on its own afterwards.
TEST(StopTest, ACutEndsByItsGraceWithASaveBlocked) {
  core::FakeClock clock;
  core::Signal started, release;
  std::atomic<bool> finished{false};
  const uint64_t id = OnStopCut([started, release, &finished]() mutable {
    started.Close();
    release.Wait();
    finished.store(true);
  });
  std::atomic<size_t> saved{99};
  core::Context grace = core::WithTimeout(core::WithClock(core::Background(), clock), kStopGrace,
                                          core::Error("the grace ended"));
  std::thread cut([&] { saved.store(SaveAtStopCut(grace)); });
  // The cut waits on the blocked save until the grace ends, not longer.
  ASSERT_TRUE(started.WaitFor(std::chrono::seconds(30)));
  clock.Advance(kStopGrace);
  cut.join();
  EXPECT_EQ(saved.load(), 0u);
  EXPECT_FALSE(finished.load());
  release.Close();
  ForgetStopCut(id);  // returns once the save under way ended
  EXPECT_TRUE(finished.load());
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
