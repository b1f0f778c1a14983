/*
 * Tests the gate on a clock advanced by hand, so that periods go by without sleeping, and once on
 * the real clock.
 */
#include "pipeline/once_per.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace quorvand::pipeline {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

TEST(OncePerTest, FirstCallPassesThenOncePerPeriod) {
  core::FakeClock clock;
  OncePer gate(clock);
  EXPECT_TRUE(gate.Allow(60s));
  EXPECT_FALSE(gate.Allow(60s));
  clock.Advance(59s);
  EXPECT_FALSE(gate.Allow(60s));
  // 59 s + 1 s is exactly the period: the gate refuses only while less has gone by, so this call
  // passes.
  clock.Advance(1s);
  EXPECT_TRUE(gate.Allow(60s));
  // The period counts from the last call that passed.
  clock.Advance(30s);
  EXPECT_FALSE(gate.Allow(60s));
  clock.Advance(30s);
  EXPECT_TRUE(gate.Allow(60s));
}

TEST(OncePerTest, RefusedCallsDoNotPushThePeriodBack) {
  core::FakeClock clock;
  OncePer gate(clock);
  ASSERT_TRUE(gate.Allow(10s));
  // Refusals at 1 s to 9 s leave the stored time alone, so the call at 10 s still passes.
  for (int i = 0; i < 9; ++i) {
    clock.Advance(1s);
    EXPECT_FALSE(gate.Allow(10s));
  }
  clock.Advance(1s);
  EXPECT_TRUE(gate.Allow(10s));
}

TEST(OncePerTest, ExactlyOneOfManyRacingCallersPasses) {
  core::FakeClock clock;
  OncePer gate(clock);
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> passed{0};
    // Holds the early threads back so that the calls of all eight overlap.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 100; ++i)
          if (gate.Allow(1min)) passed.fetch_add(1);
      });
    }
    go.store(true);
    for (auto& th : threads) th.join();
    EXPECT_EQ(passed.load(), 1) << "round " << round;
    // A full period later the gate can pass one caller again in the next round.
    clock.Advance(1min);
  }
}

TEST(OncePerTest, RealClockGatePassesFirstCall) {
  OncePer gate;
  EXPECT_TRUE(gate.Allow(1h));
  EXPECT_FALSE(gate.Allow(1h));
}

}}  // namespace
}  // namespace quorvand::pipeline
