/*
 * Checks the rules by which claims on a named source are granted, shared, retired and released,
 * through the blocking acquire and the immediate tryAcquire. Blocking calls run on a helper
 * thread, which publishes the claim and whether it waited and then closes a signal; the test joins
 * that thread before it reads them. The tests end with a size of zero where they check that a
 * source nobody claims leaves no record behind. The last two tests run many threads against one
 * source, one for leftovers and one for exclusion.
 */
#include "pipeline/watcher/ownership.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/task.h"

namespace quorvand::pipeline::watcher {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

// Runs acquire on its own thread so that the test can see it wait.
struct Acquirer {
  Acquirer(ownership& o, std::string holder, std::optional<core::Signal> cancel = std::nullopt) {
    thread = std::jthread([&o, holder, cancel, this] {
      auto [c, w] = o.acquire("src", holder, cancel);
      claim = c;
      waited = w;
      done.Close();
    });
  }
  std::shared_ptr<ownerToken> claim;
  bool waited = false;
  core::Signal done;
  // Declared last so that it is destroyed first: the jthread joins before the claim, flag and
  // signal its lambda writes go away.
  std::jthread thread;
};

// True once `n` calls of acquire wait for "src": a thread not yet running
// when the holder releases would take the source without waiting.
bool waitersArrive(const ownership& o, int n) {
  // Gives up after 30000 sleeps of 1 ms, so at least 30 s. The final comparison is for equality,
  // so more waiters than expected fail too.
  for (int i = 0; i < 30000 && o.waiting("src") < n; ++i) std::this_thread::sleep_for(1ms);
  return o.waiting("src") == n;
}

TEST(OwnershipTest, AnotherHolderWaitsUntilRelease) {
  ownership o;
  auto [a, waitedA] = o.acquire("src", "A", std::nullopt);
  ASSERT_TRUE(a);
  EXPECT_FALSE(waitedA);
  Acquirer b(o, "B");
  EXPECT_TRUE(waitersArrive(o, 1));
  EXPECT_FALSE(b.done.WaitFor(50ms));
  a->release();
  ASSERT_TRUE(b.done.WaitFor(30s));
  b.thread.join();
  ASSERT_TRUE(b.claim);
  EXPECT_TRUE(b.waited);
  b.claim->release();
  EXPECT_EQ(o.size(), 0u);
}

TEST(OwnershipTest, SameHolderSharesUntilAClaimIsRetired) {
  ownership o;
  auto a1 = o.tryAcquire("src", "A");
  ASSERT_TRUE(a1);
  auto a2 = o.tryAcquire("src", "A");
  ASSERT_TRUE(a2);
  EXPECT_FALSE(o.tryAcquire("src", "B"));
  // Retiring keeps a1's hold but ends sharing: even holder A is refused from here on, until both
  // a1 and a2 are released.
  a1->retire();
  EXPECT_FALSE(o.tryAcquire("src", "A"));
  a2->release();
  // a1 still reads on: A waits on it too.
  Acquirer a3(o, "A");
  EXPECT_TRUE(waitersArrive(o, 1));
  EXPECT_FALSE(a3.done.WaitFor(50ms));
  a1->release();
  ASSERT_TRUE(a3.done.WaitFor(30s));
  a3.thread.join();
  ASSERT_TRUE(a3.claim);
  EXPECT_TRUE(a3.waited);
  a3.claim->release();
  EXPECT_EQ(o.size(), 0u);
}

TEST(OwnershipTest, RetireThenReleaseOrPlainReleaseFreesTheSource) {
  ownership o;
  auto a = o.tryAcquire("src", "A");
  a->retire();
  a->retire();  // once only
  a->release();
  EXPECT_EQ(o.size(), 0u);
  auto b = o.tryAcquire("src", "B");
  ASSERT_TRUE(b);
  b->release();
  b->release();  // no effect
  release(nullptr);
  retire(nullptr);
  EXPECT_EQ(o.size(), 0u);
  EXPECT_TRUE(o.tryAcquire("src", "C"));
}

TEST(OwnershipTest, CancelledAcquireLeavesNoTrace) {
  ownership o;
  auto a = o.tryAcquire("src", "A");
  core::Signal cancel;
  Acquirer b(o, "B", cancel);
  EXPECT_FALSE(b.done.WaitFor(50ms));
  a->release();  // b is woken, takes it: then cancel has no effect
  ASSERT_TRUE(b.done.WaitFor(30s));
  b.thread.join();
  ASSERT_TRUE(b.claim);
  b.claim->release();

  auto c = o.tryAcquire("src", "C");
  core::Signal cancel2;
  Acquirer d(o, "D", cancel2);
  EXPECT_FALSE(d.done.WaitFor(50ms));
  // C still holds the source here, so only the cancel can end D's wait: it returns a null claim
  // and still reports that it waited.
  cancel2.Close();
  ASSERT_TRUE(d.done.WaitFor(30s));
  d.thread.join();
  EXPECT_FALSE(d.claim);
  EXPECT_TRUE(d.waited);
  c->release();
  EXPECT_EQ(o.size(), 0u);
}

TEST(OwnershipTest, TryAcquireThatFailsOnAFreshRecordLeavesNone) {
  ownership o;
  auto a = o.tryAcquire("x", "A");
  EXPECT_FALSE(o.tryAcquire("x", "B"));
  a->release();
  EXPECT_EQ(o.size(), 0u);
}

TEST(OwnershipTest, ManyHoldersTakingAndReleasingEndWithAnEmptyTable) {
  ownership o;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Eight threads share four names, so t = 1 and t = 5 are both H1: claims are both shared and
      // fought over.
      std::string holder = "H" + std::to_string(t % 4);
      for (int i = 0; i < 200; ++i) {
        auto [c, waited] = o.acquire("src", holder, std::nullopt);
        if (!c) continue;
        if (i % 3 == 0) c->retire();
        c->release();
        if (auto d = o.tryAcquire("src", holder)) d->release();
      }
    });
  }
  // Clearing the vector joins every thread, so the size is read only after the last release.
  threads.clear();
  EXPECT_EQ(o.size(), 0u);
}

TEST(OwnershipTest, DifferentHoldersNeverHoldTogether) {
  ownership o;
  std::mutex mu;
  std::map<std::string, int> holders;  // holder -> claims held now
  std::atomic<bool> overlap{false};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      std::string holder = "H" + std::to_string(t % 3);
      for (int i = 0; i < 150; ++i) {
        auto [c, waited] = o.acquire("src", holder, std::nullopt);
        // A failed assertion returns from this thread's lambda only; the other threads run on.
        ASSERT_TRUE(c);
        {
          std::lock_guard lock(mu);
          // A count and not a flag, because two threads use each name (t = 0 and t = 3 are both
          // H0) and may hold at once.
          holders[holder]++;
          for (const auto& [h, n] : holders)
            if (h != holder && n > 0) overlap = true;
        }
        {
          // The count drops before the release. The other way round, the next holder could get in
          // while this count is still above zero and report a false overlap.
          std::lock_guard lock(mu);
          holders[holder]--;
        }
        c->release();
      }
    });
  }
  threads.clear();
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(o.size(), 0u);
}

}}  // namespace
}  // namespace quorvand::pipeline::watcher
