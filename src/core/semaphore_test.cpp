#include "core/semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvand::core {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

TEST(SemaphoreTest, CountsPermits) {
  Semaphore sem(2);
  EXPECT_EQ(sem.Available(), 2);
  EXPECT_TRUE(sem.TryAcquire());
  EXPECT_TRUE(sem.Acquire(Background()));
  EXPECT_FALSE(sem.TryAcquire());
  sem.Release();
  EXPECT_EQ(sem.Available(), 1);
  sem.Release(3);
  EXPECT_EQ(sem.Available(), 4);
  EXPECT_EQ(Semaphore(-3).Available(), 0);
}

TEST(SemaphoreTest, EndedContextFailsAtOnceEvenWithAFreePermit) {
  Semaphore sem(1);
  Context ctx = WithCancel(Background());
  ctx.Cancel();
  EXPECT_FALSE(sem.Acquire(ctx));
  EXPECT_EQ(sem.Available(), 1);
}

TEST(SemaphoreTest, BlockedAcquireGivesUpWhenItsDeadlinePasses) {
  FakeClock clock;
  Semaphore sem(0);
  Context ctx = WithTimeout(WithClock(Background(), clock), 10s);
  std::atomic<int> result{-1};
  std::thread t([&] { result = sem.Acquire(ctx) ? 1 : 0; });
  clock.Advance(10s);
  t.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(sem.Available(), 0);
}

TEST(SemaphoreTest, ReleaseWakesABlockedAcquire) {
  Semaphore sem(0);
  std::atomic<int> result{-1};
  std::thread t([&] { result = sem.Acquire(Background()) ? 1 : 0; });
  sem.Release();
  t.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_EQ(sem.Available(), 0);
}

TEST(SemaphoreTest, AFailedTakeAnswersASignalThatTheNextReleaseCloses) {
  Semaphore sem(1);
  Signal room;
  EXPECT_TRUE(sem.TryAcquire(room));
  EXPECT_FALSE(sem.TryAcquire(room));
  EXPECT_FALSE(room.Closed());
  Signal again;
  EXPECT_FALSE(sem.TryAcquire(again));
  EXPECT_TRUE(again.SameAs(room)) << "one signal for every take that failed since the last release";
  sem.Release();
  EXPECT_TRUE(room.Closed());
  EXPECT_TRUE(sem.TryAcquire(again));
  EXPECT_FALSE(sem.TryAcquire(again));
  EXPECT_FALSE(again.Closed()) << "a take failing after the release waits for the next one";
  sem.Release();
  EXPECT_TRUE(again.Closed());
}

// A task that failed to take a permit and waits for its signal is always
// woken by the release of the permit it missed, however the two interleave.
TEST(SemaphoreConcurrencyTest, NoReleaseIsMissedByATakeThatFailedJustBefore) {
  constexpr int kWorkers = 8, kRounds = 2000;
  Semaphore sem(1);
  std::atomic<int> missed{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&] {
      for (int i = 0; i < kRounds;) {
        Signal room;
        if (sem.TryAcquire(room)) {
          ++i;
          sem.Release();
        } else if (!room.WaitFor(10s)) {
          missed++;
          return;
        }
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(missed.load(), 0);
  EXPECT_EQ(sem.Available(), 1);
}

// Never more holders than permits, and waiters that give up (their context
// is cancelled) do not swallow a release meant for the others.
TEST(SemaphoreConcurrencyTest, LimitsHoldersUnderContentionWithCancellations) {
  constexpr int kPermits = 4, kWorkers = 16, kRounds = 500;
  Semaphore sem(kPermits);
  std::atomic<int> holders{0}, max_holders{0}, acquired{0};
  Context quitters = WithCancel(Background());
  std::vector<std::thread> threads;
  for (int w = 0; w < kWorkers; ++w) {
    threads.emplace_back([&, w] {
      const Context ctx = w % 4 == 0 ? quitters : Background();
      for (int i = 0; i < kRounds; ++i) {
        if (!sem.Acquire(ctx)) return;
        const int now = holders.fetch_add(1) + 1;
        int seen = max_holders.load();
        while (now > seen && !max_holders.compare_exchange_weak(seen, now)) {
        }
        acquired.fetch_add(1);
        std::this_thread::yield();
        holders.fetch_sub(1);
        sem.Release();
      }
    });
  }
  std::this_thread::sleep_for(1ms);
  quitters.Cancel();
  for (auto& t : threads) t.join();
  EXPECT_LE(max_holders.load(), kPermits);
  EXPECT_GE(acquired.load(), (kWorkers - kWorkers / 4) * kRounds);
  EXPECT_EQ(sem.Available(), kPermits);
}

// Tasks that must not wait (a pooled read turn) take a permit with
// TryAcquire(room), and when none is free register on room and give their
// thread back; the registration posts the task to a small worker pool
// again. Every task gets all its permits: no release is lost between a
// failed take and the registration that follows it.
TEST(SemaphoreConcurrencyTest, TasksParkedOnTheRoomSignalAllResumeWithoutWaiting) {
  constexpr int kTasks = 64, kRounds = 200, kWorkers = 4;
  Semaphore sem(2);
  struct task {
    int done = 0;
    // Kept to the end: a registration may be stored after the turn it
    // posts has begun on another worker.
    std::mutex regsMu;
    std::vector<Registration> regs;
  };
  std::vector<task> tasks(kTasks);
  std::mutex mu;  // guards queue
  std::condition_variable cv;
  std::deque<int> queue;
  std::atomic<int> finished{0};
  auto post = [&](int t) {
    {
      std::lock_guard lock(mu);
      queue.push_back(t);
    }
    cv.notify_one();
  };
  // One turn of task t: takes and gives back permits until one is missing,
  // then parks on the room signal.
  auto turn = [&](int t) {
    task& k = tasks[static_cast<size_t>(t)];
    while (k.done < kRounds) {
      Signal room;
      if (!sem.TryAcquire(room)) {
        Registration reg = room.OnClose([&, t] { post(t); });
        std::lock_guard lock(k.regsMu);
        k.regs.push_back(std::move(reg));
        return;
      }
      ++k.done;
      sem.Release();
      if (k.done % 16 == 0) {
        post(t);  // gives its worker up now and then, as a turn does
        return;
      }
    }
    finished.fetch_add(1);
  };
  std::vector<std::jthread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&](std::stop_token st) {
      for (;;) {
        int t = 0;
        {
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return st.stop_requested() || !queue.empty(); });
          if (queue.empty()) return;
          t = queue.front();
          queue.pop_front();
        }
        turn(t);
      }
    });
  }
  for (int t = 0; t < kTasks; ++t) post(t);
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (finished.load() < kTasks && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(finished.load(), kTasks) << "a parked task missed its release";
  for (auto& w : workers) w.request_stop();
  { std::lock_guard lock(mu); }  // each worker waits, or sees the stop before it does
  cv.notify_all();
  workers.clear();
  for (auto& k : tasks) k.regs.clear();
  EXPECT_EQ(sem.Available(), 2);
}

}}  // namespace
}  // namespace quorvand::core
