#include "pipeline/input/file/reader/saver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvand::pipeline::input::file::reader {
namespace {
namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

// What the saves of a store did, in the order they ran. Shared with the
// saves, which may outlive a test that failed.
struct ran : std::enable_shared_from_this<ran> {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<int> order;
  std::mutex gate;  // a save that holds the saver task waits on it
  std::atomic<bool> started{false};

  std::function<void()> save(int id) {
    return [self = shared_from_this(), id] {
      std::lock_guard lock(self->mu);
      self->order.push_back(id);
      self->changed.notify_all();
    };
  }
  std::function<void()> held() {
    return [self = shared_from_this()] {
      self->started = true;
      std::lock_guard wait(self->gate);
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
  const auto shared = std::make_shared<ran>();
  ran& r = *shared;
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
  const auto shared = std::make_shared<ran>();
  ran& r = *shared;
  const int store = 0;
  std::unique_lock held(r.gate);
  std::function<void()> first = r.held();
  ASSERT_TRUE(saver::Post(&store, first, /*leisurely=*/false));
  for (int i = 0; i < 3; ++i) {
    std::function<void()> s = r.save(i);
    ASSERT_TRUE(saver::Post(&store, s, /*leisurely=*/true));
  }
  while (!r.started) std::this_thread::sleep_for(1ms);
  saver::Hurry(&store);
  held.unlock();
  ASSERT_TRUE(r.waitFor(3, 60s));
  ASSERT_TRUE(saver::Flush(60s));
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::pipeline::input::file::reader
