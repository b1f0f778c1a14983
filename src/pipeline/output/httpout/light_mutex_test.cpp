#include "pipeline/output/httpout/light_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvand::pipeline::output::httpout {
namespace { inline namespace QUORVAND_UNITY_ID {

// Threads that keep taking the lock (most of them waiting asleep, since the
// holder yields its core inside) each see the critical section alone, and
// every one of them gets through: a lost wake-up would hang the test, a
// broken exclusion would lose increments or show two holders at once.
TEST(LightMutexTest, ContendedHoldersAreAloneAndEveryWaiterWakes) {
  lightMutex mu;
  int64_t counter = 0;  // guarded by mu, deliberately not atomic
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
          std::lock_guard lock(mu);
          if (inside.fetch_add(1) != 0) overlap = true;
          const int64_t seen = counter;
          if (i % 64 == 0) std::this_thread::yield();
          counter = seen + 1;
          inside.fetch_sub(1);
        }
      });
    }
  }
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(counter, int64_t{kThreads} * kRounds);
}

TEST(LightMutexTest, TryLockFailsWhileHeldAndSucceedsOnceFree) {
  lightMutex mu;
  ASSERT_TRUE(mu.try_lock());
  bool other = true;
  std::jthread([&] { other = mu.try_lock(); }).join();
  EXPECT_FALSE(other);
  mu.unlock();
  std::jthread([&] {
    other = mu.try_lock();
    if (other) mu.unlock();
  }).join();
  EXPECT_TRUE(other);
}

}}  // namespace
}  // namespace quorvand::pipeline::output::httpout
