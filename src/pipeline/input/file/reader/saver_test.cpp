#include "pipeline/input/file/reader/saver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace quorvand::pipeline::input::file::reader {
namespace {
namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

// What the saves of a store did, in the order they ran.
struct ran {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<int> order;

  std::function<void()> save(int id) {
    return [this, id] {
      std::lock_guard lock(mu);
      order.push_back(id);
      changed.notify_all();
    };
  }
  bool waitFor(size_t n, std::chrono::seconds bound) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, bound, [&] { return order.size() >= n; });
  }
};

// Saves nobody waits for run by themselves once gathered, mixed with saves
// that are waited for, in the order they were handed over; a Flush writes
// whatever is gathered.
TEST(SaverTest, GatheredSavesRunByThemselvesInTheOrderHandedOver) {
  ran r;
  const int store = 0;
  for (int i = 0; i < 3; ++i) {
    std::function<void()> s = r.save(i);
    ASSERT_TRUE(saver::Post(&store, s, /*leisurely=*/true));
  }
  ASSERT_TRUE(r.waitFor(3, 60s)) << "gathered saves were never run";
  for (int i = 3; i < 6; ++i) {
    std::function<void()> s = r.save(i);
    ASSERT_TRUE(saver::Post(&store, s, /*leisurely=*/i != 4));
  }
  ASSERT_TRUE(r.waitFor(6, 60s));
  {
    std::lock_guard lock(r.mu);
    EXPECT_EQ(r.order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  }
  // Nothing hurries these but the flush.
  for (int i = 6; i < 9; ++i) {
    std::function<void()> s = r.save(i);
    ASSERT_TRUE(saver::Post(&store, s, /*leisurely=*/true));
  }
  ASSERT_TRUE(saver::Flush(60s));
  std::lock_guard lock(r.mu);
  EXPECT_EQ(r.order.size(), 9U);
}

// A store that was never handed a save can be hurried; a store's saves
// hurried while one of them runs all run.
TEST(SaverTest, HurryingIsHarmlessAnytime) {
  const int never = 0;
  saver::Hurry(&never);
  ran r;
  const int store = 0;
  std::mutex gate;
  std::unique_lock held(gate);
  std::atomic<bool> started{false};
  std::function<void()> first = [&] {
    started = true;
    std::lock_guard wait(gate);
  };
  ASSERT_TRUE(saver::Post(&store, first, /*leisurely=*/false));
  for (int i = 0; i < 3; ++i) {
    std::function<void()> s = r.save(i);
    ASSERT_TRUE(saver::Post(&store, s, /*leisurely=*/true));
  }
  while (!started) std::this_thread::sleep_for(1ms);
  saver::Hurry(&store);
  held.unlock();
  ASSERT_TRUE(r.waitFor(3, 60s));
  ASSERT_TRUE(saver::Flush(60s));
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::pipeline::input::file::reader
