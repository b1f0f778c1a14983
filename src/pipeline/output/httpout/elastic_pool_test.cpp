#include "pipeline/output/httpout/elastic_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/thread_start.h"

namespace quorvand::pipeline::output::httpout {
namespace {

using namespace std::chrono_literals;

// A gate the jobs wait at until it opens (or a generous bound passes, so
// that a fault fails the test instead of hanging it).
class gate {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool pass() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    return cv_.wait_for(lock, 30s, [&] { return open_; });
  }
  // Waits until n jobs stand at the gate.
  bool waitFor(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

// Polls until pred holds or 30 s passed.
template <class Pred>
bool eventually(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(ElasticPoolTest, GrowsWithBlockedWorkButNeverPastItsCap) {
  struct row {
    size_t cap;
    int jobs;
  };
  for (const row& r : {row{1, 5}, row{3, 3}, row{3, 10}, row{8, 40}}) {
    SCOPED_TRACE(testing::Message() << "cap " << r.cap << ", jobs " << r.jobs);
    gate g;
    std::atomic<int> running{0}, most{0}, done{0};
    elasticPool<int> pool({.name = "test-pool", .maxThreads = r.cap}, [&](int&) {
      const int now = running.fetch_add(1) + 1;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      EXPECT_TRUE(g.pass());
      running.fetch_sub(1);
      done.fetch_add(1);
    });
    for (int i = 0; i < r.jobs; ++i) ASSERT_TRUE(pool.push(i));
    // As many workers as jobs, up to the cap, all blocked at once.
    const int parallel = std::min<int>(static_cast<int>(r.cap), r.jobs);
    ASSERT_TRUE(g.waitFor(parallel));
    EXPECT_EQ(pool.threads(), static_cast<size_t>(parallel));
    g.open();
    ASSERT_TRUE(eventually([&] { return done.load() == r.jobs; }));
    EXPECT_EQ(most.load(), parallel);
    EXPECT_LE(pool.threads(), r.cap);
  }
}

TEST(ElasticPoolTest, IdleWorkersEndAndNewWorkStartsThemAgain) {
  std::atomic<int> done{0};
  elasticPool<int> pool({.name = "test-pool", .maxThreads = 4, .linger = 20ms}, [&](int&) { done.fetch_add(1); });
  for (int round = 1; round <= 3; ++round) {
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.push(i, 4));
    ASSERT_TRUE(eventually([&] { return done.load() == 4 * round; }));
    // Nothing left to do: every worker ends after its linger.
    ASSERT_TRUE(eventually([&] { return pool.threads() == 0; })) << "round " << round;
  }
}

TEST(ElasticPoolTest, AFullQueueRefusesTheJobAndRunsNoneTwice) {
  gate g;
  std::mutex mu;
  std::vector<int> ran;
  elasticPool<int> pool({.name = "test-pool", .maxThreads = 1, .capacity = 2}, [&](int& j) {
    if (j == 0) {
      EXPECT_TRUE(g.pass());
    }
    std::lock_guard lock(mu);
    ran.push_back(j);
  });
  ASSERT_TRUE(pool.push(0));
  ASSERT_TRUE(g.waitFor(1));  // the one worker is held by job 0
  EXPECT_TRUE(pool.push(1));
  EXPECT_TRUE(pool.push(2));
  EXPECT_FALSE(pool.push(3));
  g.open();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return ran.size() == 3;
  }));
  std::lock_guard lock(mu);
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
}

// A job whose tasks several workers share stays queued until each is
// claimed, as the parallel compressor's jobs do.
TEST(ElasticPoolTest, ASharedJobGetsTheWorkersItAskedFor) {
  struct job {
    int tasks = 0;
    std::atomic<int> next{0};
  };
  gate g;
  std::atomic<int> ran{0};
  auto take = [](std::deque<std::shared_ptr<job>>& q, std::shared_ptr<job>& out) {
    while (!q.empty() && q.front()->next.load() >= q.front()->tasks) q.pop_front();
    if (q.empty()) return false;
    out = q.front();
    return true;
  };
  elasticPool<std::shared_ptr<job>> pool(
      {.name = "test-pool", .maxThreads = 3},
      [&](std::shared_ptr<job>& j) {
        while (j->next.fetch_add(1) < j->tasks) {
          EXPECT_TRUE(g.pass());
          ran.fetch_add(1);
        }
      },
      take);
  auto j = std::make_shared<job>();
  j->tasks = 3;
  ASSERT_TRUE(pool.push(j, 3));
  // Three tasks held at once: three workers took the one job.
  ASSERT_TRUE(g.waitFor(3));
  g.open();
  ASSERT_TRUE(eventually([&] { return ran.load() == 3; }));
}

// Pushes from several threads while workers come and go: each job runs
// once, and the pool is torn down cleanly with sleepers, leavers and busy
// workers in it.
TEST(ElasticPoolTest, ManyPushersWhileWorkersComeAndGo) {
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> done{0};
    constexpr int kPushers = 4, kEach = 200;
    {
      elasticPool<int> pool({.name = "test-pool", .maxThreads = 3, .linger = std::chrono::microseconds(200)},
                            [&](int&) { done.fetch_add(1); });
      std::vector<std::jthread> pushers;
      for (int p = 0; p < kPushers; ++p)
        pushers.emplace_back([&pool, p] {
          for (int i = 0; i < kEach; ++i) {
            EXPECT_TRUE(pool.push(i, 1 + static_cast<size_t>(i + p) % 3));
            if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
          }
        });
      pushers.clear();
      ASSERT_TRUE(eventually([&] { return done.load() == kPushers * kEach; })) << "round " << round;
      EXPECT_LE(pool.threads(), 3U);
    }
    EXPECT_EQ(done.load(), kPushers * kEach);
  }
}

TEST(ElasticPoolTest, DestroyedWithWorkQueuedDropsItAndJoins) {
  gate g;
  std::atomic<int> ran{0};
  {
    // Destroyed after the pool: the gate opens while the pool's destructor
    // waits for the held job.
    std::jthread opener;
    elasticPool<int> pool({.name = "test-pool", .maxThreads = 1}, [&](int& j) {
      if (j == 0) {
      EXPECT_TRUE(g.pass());
    }
      ran.fetch_add(1);
    });
    ASSERT_TRUE(pool.push(0));
    ASSERT_TRUE(g.waitFor(1));
    for (int i = 1; i < 10; ++i) ASSERT_TRUE(pool.push(i));
    opener = std::jthread([&] {
      std::this_thread::sleep_for(20ms);
      g.open();
    });
  }
  // The worker stopped after the job it held instead of taking the rest.
  EXPECT_EQ(ran.load(), 1);
}

// A pool the system gives fewer threads than it asks for runs its jobs on
// the workers it got; one that gets none refuses the job, so that its
// caller runs it, rather than queueing it where no worker will ever look.
TEST(ElasticPoolTest, NoThreadForANewWorkerRunsOnWithTheWorkersItHas) {
  struct row {
    int64_t starts;  // thread starts the system gives
    size_t workers;  // workers the pool ends up with
  };
  for (const row r : {row{0, 0}, row{1, 1}, row{2, 2}}) {
    SCOPED_TRACE(r.starts);
    gate g;
    std::atomic<int> ran{0};
    elasticPool<int> pool({.name = "test-pool", .maxThreads = 4}, [&](int&) {
      EXPECT_TRUE(g.pass());
      ran.fetch_add(1);
    });
    int queued = 0;
    {
      core::FailThreadStartsAfter limit(r.starts);
      for (int i = 0; i < 8; ++i) queued += pool.push(i) ? 1 : 0;
      EXPECT_EQ(pool.threads(), r.workers);
      EXPECT_EQ(limit.Refused(), 8 - static_cast<int64_t>(r.workers));
    }
    EXPECT_EQ(queued, r.workers == 0 ? 0 : 8);
    ASSERT_TRUE(g.waitFor(static_cast<int>(r.workers)));
    g.open();
    ASSERT_TRUE(eventually([&] { return ran.load() == queued; }));
  }
}

}  // namespace
}  // namespace quorvand::pipeline::output::httpout
