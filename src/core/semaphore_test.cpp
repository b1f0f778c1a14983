#include "core/semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/parking_race.h"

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

TEST(SemaphoreTest, ManyPermitsAreTakenTogetherOrNotAtAll) {
  Semaphore sem(2);
  std::atomic<int> result{-1};
  // Two waiters for one permit each take theirs while the one for three
  // waits, and a single release of one wakes the waiter for many.
  std::thread many([&] { result = sem.Acquire(Background(), 3) ? 1 : 0; });
  EXPECT_TRUE(sem.Acquire(Background()));
  EXPECT_TRUE(sem.Acquire(Background()));
  sem.Release();
  sem.Release();
  EXPECT_EQ(result.load(), -1);
  sem.Release();
  many.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_EQ(sem.Available(), 0);
  sem.Release(3);

  // A waiter for many that gives up holds nothing.
  Context ctx = WithCancel(Background());
  std::thread gives([&] { result = sem.Acquire(ctx, 4) ? 1 : 0; });
  ctx.Cancel();
  gives.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(sem.Available(), 3);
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
  std::vector<int> done(kTasks, 0);
  // A step takes and gives back a permit, or parks on the room signal when
  // none is free.
  const bool all = testsupport::RunParkingTasks(
      kTasks, kWorkers,
      [&](int t, Signal& room) {
        int& k = done[static_cast<size_t>(t)];
        if (k == kRounds) return testsupport::Step::kDone;
        if (!sem.TryAcquire(room)) return testsupport::Step::kPark;
        ++k;
        sem.Release();
        // Gives its worker up now and then, as a turn does.
        return k % 16 == 0 ? testsupport::Step::kYield : testsupport::Step::kAgain;
      },
      30s);
  EXPECT_TRUE(all) << "a parked task missed its release";
  EXPECT_EQ(sem.Available(), 2);
}

}}  // namespace
}  // namespace quorvand::core
