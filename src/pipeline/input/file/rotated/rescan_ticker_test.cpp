// The shared rescan ticker: every tick of a clock on one task, driven by
// that clock; a removal waits for its tick under way.
#include "pipeline/input/file/rotated/rescan_ticker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/signal.h"

namespace quorvand::pipeline::input::file::rotated {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& pred) {
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(1ms)) {
    if (pred()) return true;
  }
  return pred();
}

TEST(RescanTickerTest, EveryTickOfAClockRunsOncePerPeriodOnOneTask) {
  core::FakeClock clock;
  std::atomic<int> a{0}, b{0};
  std::atomic<std::thread::id> ta{}, tb{};
  const uint64_t x = rescanTicker::add(clock, 2s, [&] {
    ta = std::this_thread::get_id();
    a++;
  });
  const uint64_t y = rescanTicker::add(clock, 2s, [&] {
    tb = std::this_thread::get_id();
    b++;
  });
  for (int i = 1; i <= 3; i++) {
    clock.BlockUntilWaiters(1, 30s);
    clock.Advance(2s);
    ASSERT_TRUE(eventually([&] { return a == i && b == i; })) << i;
  }
  EXPECT_EQ(ta.load(), tb.load());
  rescanTicker::remove(clock, x);
  clock.BlockUntilWaiters(1, 30s);
  clock.Advance(2s);
  ASSERT_TRUE(eventually([&] { return b == 4; }));
  EXPECT_EQ(a, 3);
  rescanTicker::remove(clock, y);
  // The clock's task ended with its last tick: nothing waits on it now.
  rescanTicker::remove(clock, y);
}

TEST(RescanTickerTest, RemoveReturnsOnlyOnceItsTickUnderWayEnded) {
  core::FakeClock clock;
  core::Signal entered, release;
  std::atomic<bool> done{false};
  const uint64_t x = rescanTicker::add(clock, 2s, [&] {
    entered.Close();
    release.Wait();
    done = true;
  });
  clock.BlockUntilWaiters(1, 30s);
  clock.Advance(2s);
  ASSERT_TRUE(entered.WaitFor(30s));
  auto removed = std::async(std::launch::async, [&] { rescanTicker::remove(clock, x); });
  EXPECT_EQ(removed.wait_for(50ms), std::future_status::timeout);
  release.Close();
  removed.get();
  EXPECT_TRUE(done);
}

}}  // namespace
}  // namespace quorvand::pipeline::input::file::rotated
