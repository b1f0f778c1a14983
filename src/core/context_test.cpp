/*
 * Exercises contexts through their public handle: how an end and its error spread, how deadlines
 * fire, and how OnCancel callbacks run or are stopped. The deadline tests derive from a base
 * context on a FakeClock, so time there moves only when a test calls Advance(). Tests with a
 * waiting thread first block until the clock counts a waiter, since a wait begun after Advance()
 * would miss that step. The race tests repeat many rounds and assert only what must hold under
 * every interleaving.
 */
#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace quorvand::core {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  Context ctx = Background();
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(ctx.Err().has_value());
  EXPECT_FALSE(ctx.Cancellable());
  EXPECT_FALSE(ctx.Deadline().has_value());
  // The background context has no shared state, so there is nothing for Cancel() to end, and
  // OnCancel() below drops its callback and returns an empty Registration.
  ctx.Cancel();
  EXPECT_FALSE(ctx.Done());
  bool ran = false;
  Registration r = ctx.OnCancel([&] { ran = true; });
  EXPECT_FALSE(r.Pending());
  EXPECT_FALSE(ran);
  EXPECT_EQ(&ctx.GetClock(), &RealClock());
  EXPECT_FALSE(Context().Done());
}

TEST(ContextTest, CancelEndsWithErrCanceled) {
  Context ctx = WithCancel(Background());
  EXPECT_TRUE(ctx.Cancellable());
  EXPECT_FALSE(ctx.Done());
  ctx.Cancel();
  EXPECT_TRUE(ctx.Done());
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_EQ(ctx.Err()->Message(), "context canceled");
  EXPECT_TRUE(Is(*ctx.Err(), ErrCanceled));
  EXPECT_FALSE(Is(*ctx.Err(), ErrDeadlineExceeded));
}

// One way to cancel a context and the error expected from it. The two flags are the kinds of the
// resulting error, not of the cause: ErrTestSignal is neither kind by itself, but the context's
// error must also be ErrCanceled.
struct CauseCase {
  // Becomes part of the generated test's name, so it must be unique and hold only letters, digits
  // and underscores.
  const char* name;
  std::optional<Error> cause;  // nullopt: Cancel() without a cause
  std::string message;
  bool is_canceled;
  bool is_deadline;
};

class CancelCauseTest : public ::testing::TestWithParam<CauseCase> {};

const Error ErrTestSignal = Error::Sentinel("interrupt signal received");

TEST_P(CancelCauseTest, ErrKeepsTheCauseAndItsKind) {
  const CauseCase& c = GetParam();
  Context ctx = WithCancel(Background());
  if (c.cause) {
    ctx.Cancel(*c.cause);
  } else {
    ctx.Cancel();
  }
  ASSERT_TRUE(ctx.Err().has_value());
  const Error err = *ctx.Err();
  EXPECT_EQ(err.Message(), c.message);
  EXPECT_EQ(Is(err, ErrCanceled), c.is_canceled);
  EXPECT_EQ(Is(err, ErrDeadlineExceeded), c.is_deadline);
  // The message alone does not show that the cause survived being marked; Is() must still find it
  // beside the added kind.
  if (c.cause) {
    EXPECT_TRUE(Is(err, *c.cause));
  }
}

// The last two causes already carry a kind and are kept as they are. Cancelling with
// ErrDeadlineExceeded therefore gives an error that is a deadline and not ErrCanceled, although
// Cancel() ended the context.
INSTANTIATE_TEST_SUITE_P(
    Causes, CancelCauseTest,
    ::testing::Values(
        CauseCase{"none", std::nullopt, "context canceled", true, false},
        CauseCase{"sentinel", ErrTestSignal, "interrupt signal received", true, false},
        CauseCase{"wrapped", Error::WrapPrefix("shutdown: ", ErrTestSignal), "shutdown: interrupt signal received",
                  true, false},
        CauseCase{"already_canceled", Error::WrapPrefix("x: ", ErrCanceled), "x: context canceled", true, false},
        CauseCase{"deadline_kind", ErrDeadlineExceeded, "context deadline exceeded", false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ContextTest, OnlyTheFirstCancelCounts) {
  Context ctx = WithCancel(Background());
  ctx.Cancel(Error("first"));
  ctx.Cancel(Error("second"));
  ctx.Cancel();
  EXPECT_EQ(ctx.Err()->Message(), "first");
}

TEST(ContextTest, ParentEndReachesDescendantsWithTheSameErrorButNotTheOtherWay) {
  Context root = WithCancel(Background());
  Context child = WithCancel(root);
  Context grandchild = WithCancel(child);
  Context sibling = WithCancel(root);

  child.Cancel(Error("child done"));
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_EQ(grandchild.Err()->Message(), "child done");
  EXPECT_FALSE(root.Done());
  EXPECT_FALSE(sibling.Done());

  // This reaches sibling, but child ended earlier and stopped its registration with root then, so
  // its first error stays.
  root.Cancel(ErrTestSignal);
  EXPECT_TRUE(sibling.Done());
  EXPECT_TRUE(Is(*sibling.Err(), ErrTestSignal));
  EXPECT_EQ(child.Err()->Message(), "child done");  // ended before
}

TEST(ContextTest, ChildOfEndedParentIsEndedAtOnce) {
  Context parent = WithCancel(Background());
  parent.Cancel(Error("gone"));
  // Registering with a parent that has ended runs the callback at once, so the child is ended
  // before WithCancel() returns.
  Context child = WithCancel(parent);
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Err()->Message(), "gone");
  // A one-hour timer is still scheduled for this child, then taken back when NewDeadlineChild
  // finds it already ended.
  Context timed = WithTimeout(parent, 1h);
  EXPECT_TRUE(timed.Done());
  EXPECT_EQ(timed.Err()->Message(), "gone");
}

// Each child's end runs inside its parent's, so the cancelling thread's stack must hold 2000
// nested ends. Only root and leaf are held here; the contexts between live through each child's
// pointer to its parent.
TEST(ContextTest, DeepChainEndsFromTheRoot) {
  Context root = WithCancel(Background());
  Context leaf = root;
  for (int i = 0; i < 2000; ++i) leaf = WithCancel(leaf);
  root.Cancel();
  EXPECT_TRUE(leaf.Done());
}

// The callback registered with root holds middle only weakly. Without leaf's own pointer to its
// parent, middle would be gone after the block and root's end would never reach leaf.
TEST(ContextTest, ChildKeepsDroppedAncestorsAlive) {
  Context leaf;
  Context root = WithCancel(Background());
  {
    Context middle = WithCancel(root);
    leaf = WithCancel(middle);
  }
  root.Cancel();
  EXPECT_TRUE(leaf.Done());
}

// ---- deadlines on a fake clock ----

class DeadlineTest : public ::testing::Test {
 protected:
  // Declared before base_, which takes the clock when it is built and is destroyed first, since a
  // clock must outlive its contexts.
  FakeClock clock_;
  Context base_ = WithClock(Background(), clock_);
};

TEST_F(DeadlineTest, TimeoutEndsWhenTheClockGetsThere) {
  Context ctx = WithTimeout(base_, 5s);
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_EQ(*ctx.Deadline(), clock_.Now() + 5s);
  // Stops 1ms short of the 5s deadline; the next step lands exactly on it, which must already
  // count as reached.
  clock_.Advance(4999ms);
  EXPECT_FALSE(ctx.Done());
  clock_.Advance(1ms);
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(ctx.Err()->Message(), "context deadline exceeded");
  EXPECT_TRUE(Is(*ctx.Err(), ErrDeadlineExceeded));
  EXPECT_FALSE(Is(*ctx.Err(), ErrCanceled));
}

TEST_F(DeadlineTest, DeadlineWithCauseReportsTheCause) {
  const Error cause("shutdown timeout (30s) reached");
  Context ctx = WithDeadline(base_, clock_.Now() + 30s, cause);
  clock_.Advance(30s);
  ASSERT_TRUE(ctx.Done());
  EXPECT_EQ(ctx.Err()->Message(), "shutdown timeout (30s) reached");
  EXPECT_TRUE(Is(*ctx.Err(), cause));
  EXPECT_TRUE(Is(*ctx.Err(), ErrDeadlineExceeded));
}

TEST_F(DeadlineTest, DeadlineIsExactlyTheOneAsked) {
  // Not a whole number of microseconds, so rounding to a coarser unit on the way would show.
  const WallTime t = clock_.Now() + 1234567ns;
  EXPECT_EQ(*WithDeadline(base_, t).Deadline(), t);
  const WallTime far = WallTime::max();
  Context forever = WithDeadline(base_, far);
  EXPECT_EQ(*forever.Deadline(), far);
  // Adding the largest Duration to the present time would overflow, so the deadline is capped at
  // the largest wall time.
  EXPECT_EQ(*WithTimeout(base_, Duration::max()).Deadline(), WallTime::max());
  clock_.Advance(1000h);
  EXPECT_FALSE(forever.Done());
}

TEST_F(DeadlineTest, PastOrZeroDeadlineEndsAtOnce) {
  // A timeout of zero or less ends the child directly, without a timer, so no Advance() is needed.
  EXPECT_TRUE(WithTimeout(base_, 0s).Done());
  EXPECT_TRUE(WithTimeout(base_, -1s).Done());
  Context past = WithDeadline(base_, clock_.Now() - 1s);
  EXPECT_TRUE(past.Done());
  EXPECT_TRUE(Is(*past.Err(), ErrDeadlineExceeded));
}

TEST_F(DeadlineTest, EarlierAncestorDeadlineWins) {
  Context parent = WithTimeout(base_, 2s);
  // The parent's 2s come before the child's 10s, so the child takes over the parent's deadline,
  // gets no timer of its own and is ended by the parent. The 1s child below has its own timer and
  // ends without touching the parent.
  Context child = WithTimeout(parent, 10s);
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  Context shorter = WithTimeout(parent, 1s);
  EXPECT_EQ(*shorter.Deadline(), clock_.Now() + 1s);
  clock_.Advance(1s);
  EXPECT_TRUE(shorter.Done());
  EXPECT_FALSE(parent.Done());
  clock_.Advance(1s);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Is(*child.Err(), ErrDeadlineExceeded));
}

TEST_F(DeadlineTest, CancelBeforeDeadlineRemovesItsTimer) {
  Context ctx = WithTimeout(base_, 5s);
  EXPECT_EQ(clock_.PendingTimers(), 1u);
  ctx.Cancel();
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  clock_.Advance(10s);
  EXPECT_TRUE(Is(*ctx.Err(), ErrCanceled));
}

// Dropping the last handle does not unschedule the timer. Its callback holds the state only
// weakly, so the state is freed at once and the timer later finds no context to end.
TEST_F(DeadlineTest, DroppedContextDoesNotKeepItsTimerAlive) {
  { Context ctx = WithTimeout(base_, 5s); }
  clock_.Advance(10s);  // fires into nothing
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

TEST_F(DeadlineTest, WaitForReturnsTrueWhenTimePassesFalseWhenCancelled) {
  Context ctx = WithCancel(base_);
  // -1 means the wait has not returned yet; the loop below relies on it to tell that from a result
  // of 0.
  std::atomic<int> first{-1}, second{-1};
  std::thread t([&] {
    first = ctx.WaitFor(10s) ? 1 : 0;
    second = ctx.WaitFor(10s) ? 1 : 0;
  });
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  clock_.Advance(10s);
  while (first.load() == -1) std::this_thread::yield();
  EXPECT_EQ(first.load(), 1);
  // The first wait has returned by now, so the waiter counted here is the second one, and Cancel()
  // is sure to interrupt it.
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  ctx.Cancel();
  t.join();
  EXPECT_EQ(second.load(), 0);
  EXPECT_FALSE(ctx.WaitFor(1s));
}

TEST_F(DeadlineTest, WaitUntilWallTimeAndWaitEndsWithTheDeadline) {
  Context ctx = WithTimeout(base_, 1h);
  std::atomic<int> result{-1};
  std::thread t([&] {
    result = ctx.WaitUntil(clock_.Now() + 30s) ? 1 : 0;
    ctx.Wait();
  });
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  clock_.Advance(30s);
  while (result.load() == -1) std::this_thread::yield();
  // No waiter is awaited before this step: should the thread reach Wait() only after the deadline
  // has passed, Wait() returns at once.
  clock_.Advance(1h);
  t.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_TRUE(Is(*ctx.Err(), ErrDeadlineExceeded));
}

TEST_F(DeadlineTest, WaitForEndsAtTheContextsOwnDeadline) {
  Context ctx = WithTimeout(base_, 3s);
  std::atomic<int> result{-1};
  std::thread t([&] { result = ctx.WaitFor(1h) ? 1 : 0; });
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  clock_.Advance(3s);
  t.join();
  EXPECT_EQ(result.load(), 0);
}

// Runs on RealClock, where the 2ms timer has to end the context with nobody advancing the time.
TEST(ContextRealClockTest, RealDeadlineEnds) {
  Context ctx = WithTimeout(Background(), 2ms);
  ctx.Wait();
  EXPECT_TRUE(Is(*ctx.Err(), ErrDeadlineExceeded));
}

// ---- OnCancel ----

TEST(OnCancelTest, RunsOnceOnCancelAndAtOnceWhenAlreadyEnded) {
  Context ctx = WithCancel(Background());
  int runs = 0;
  Registration r = ctx.OnCancel([&] { ++runs; });
  EXPECT_TRUE(r.Pending());
  ctx.Cancel();
  ctx.Cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(r.Pending());
  // Stop() returns true only when it kept the callback from running; here it has already run.
  EXPECT_FALSE(r.Stop());
  int late = 0;
  Registration r2 = ctx.OnCancel([&] { ++late; });
  EXPECT_EQ(late, 1);
  EXPECT_FALSE(r2.Pending());
}

TEST(OnCancelTest, RunsInRegistrationOrderAfterDoneIsVisible) {
  Context ctx = WithCancel(Background());
  std::vector<int> order;
  bool saw_done = false;
  Registration a = ctx.OnCancel([&] {
    order.push_back(1);
    // The error and the ended flag are set, and the state's lock released, before callbacks run,
    // so a callback may query its own context without deadlocking.
    saw_done = ctx.Done() && ctx.Err().has_value();
  });
  Registration b = ctx.OnCancel([&] { order.push_back(2); });
  Registration c = ctx.OnCancel([&] { order.push_back(3); });
  ctx.Cancel();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(saw_done);
}

TEST(OnCancelTest, StoppedOrDestroyedRegistrationNeverRuns) {
  Context ctx = WithCancel(Background());
  int runs = 0;
  Registration r = ctx.OnCancel([&] { ++runs; });
  EXPECT_TRUE(r.Stop());
  EXPECT_FALSE(r.Stop());
  { Registration scoped = ctx.OnCancel([&] { ++runs; }); }
  // Moving hands the registration to its new holder, so assigning an empty one over that holder is
  // what unregisters the callback.
  Registration moved_from = ctx.OnCancel([&] { ++runs; });
  Registration moved_to = std::move(moved_from);
  moved_to = Registration();  // assigning over stops it
  ctx.Cancel();
  EXPECT_EQ(runs, 0);
}

TEST(OnCancelTest, ParentEndRunsChildCallbacks) {
  Context parent = WithCancel(Background());
  Context child = WithTimeout(parent, 1h);
  bool ran = false;
  Registration r = child.OnCancel([&] { ran = true; });
  parent.Cancel();
  EXPECT_TRUE(ran);
}

TEST(OnCancelTest, StopFromInsideTheCallbackDoesNotDeadlock) {
  Context ctx = WithCancel(Background());
  Registration r;
  // Starts as true so that the false expected below also proves the callback ran. Stop() normally
  // waits for a running callback, which from inside it would mean waiting for itself.
  bool stop_result = true;
  r = ctx.OnCancel([&] { stop_result = r.Stop(); });
  ctx.Cancel();
  EXPECT_FALSE(stop_result);
}

TEST(OnCancelTest, StopWaitsForACallbackRunningOnAnotherThread) {
  Context ctx = WithCancel(Background());
  // started shows that the callback is running, and release keeps it there until the test has
  // checked that Stop() has not returned.
  Signal started, release;
  std::atomic<bool> finished{false};
  Registration r = ctx.OnCancel([&] {
    started.Close();
    release.Wait();
    finished = true;
  });
  std::thread canceller([&] { ctx.Cancel(); });
  started.Wait();
  std::atomic<bool> seen_finished{false};
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    r.Stop();
    // Read right after Stop() returns, so it is true only if Stop() waited for the callback to
    // finish.
    seen_finished = finished.load();
    stopped = true;
  });
  // Give a wrong Stop() the chance to return early.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(stopped.load());
  release.Close();
  stopper.join();
  canceller.join();
  EXPECT_TRUE(seen_finished.load());
}

TEST(OnCancelTest, RacingWithCancelRunsExactlyWhenStopSaysSo) {
  for (int round = 0; round < 2000; ++round) {
    Context ctx = WithCancel(Background());
    std::atomic<int> runs{0};
    Registration r = ctx.OnCancel([&] { runs.fetch_add(1); });
    std::thread canceller([&] { ctx.Cancel(); });
    const bool stopped = r.Stop();
    // After Stop() the callback is not running: it ran fully or never.
    const int seen = runs.load();
    canceller.join();
    ASSERT_EQ(seen, stopped ? 0 : 1) << "round " << round;
    // Checked again after the cancelling thread is done, to catch a callback that runs after
    // Stop() has returned.
    ASSERT_EQ(runs.load(), seen);
  }
}

TEST(OnCancelTest, RegisteringRacingWithCancelRunsEveryCallbackOnce) {
  for (int round = 0; round < 500; ++round) {
    Context ctx = WithCancel(Background());
    constexpr int kThreads = 4;
    constexpr int kPerThread = 25;
    std::atomic<int> runs{0};
    std::vector<std::vector<Registration>> regs(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Callbacks registered before the end run through Cancel(), later ones at once on their
        // own thread; together they must make 4 * 25 = 100. Each thread fills only its own vector,
        // which needs no lock and keeps the registrations alive, as destroying one would
        // unregister it.
        for (int i = 0; i < kPerThread; ++i) regs[t].push_back(ctx.OnCancel([&] { runs.fetch_add(1); }));
      });
    }
    ctx.Cancel();
    for (auto& t : threads) t.join();
    ASSERT_EQ(runs.load(), kThreads * kPerThread) << "round " << round;
  }
}

TEST(ContextConcurrencyTest, CancelWakesManyWaitersAtOnce) {
  Context ctx = WithCancel(Background());
  constexpr int kWaiters = 16;
  std::atomic<int> cancelled{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&, i] {
      // Mixes children with and without a deadline of their own. A thread that gets here after
      // Cancel() makes a child that has already ended, whose wait returns false at once, so the
      // total is 16 however the threads are timed.
      Context mine = i % 2 ? WithCancel(ctx) : WithTimeout(ctx, 1h);
      if (!mine.WaitFor(1h)) cancelled.fetch_add(1);
    });
  }
  ctx.Cancel();
  for (auto& t : threads) t.join();
  EXPECT_EQ(cancelled.load(), kWaiters);
}

TEST(ContextConcurrencyTest, ConcurrentCancelsAgreeOnOneError) {
  for (int round = 0; round < 500; ++round) {
    Context root = WithCancel(Background());
    Context child = WithCancel(root);
    std::vector<std::thread> threads;
    threads.emplace_back([&] { root.Cancel(Error("root")); });
    threads.emplace_back([&] { child.Cancel(Error("child")); });
    for (auto& t : threads) t.join();
    // Either cancel may reach child first, so both messages are right for it. Root has only one
    // possible error, because a child's end never travels upwards.
    const std::string m = child.Err()->Message();
    ASSERT_TRUE(m == "root" || m == "child") << m;
    ASSERT_EQ(root.Err()->Message(), "root");
  }
}

TEST(ContextConcurrencyTest, ChildrenMadeWhileParentEndsAllEnd) {
  for (int round = 0; round < 200; ++round) {
    Context root = WithCancel(Background());
    std::vector<Context> children(64);
    std::thread maker([&] {
      // Children linked before root ends are reached through their callback, later ones end while
      // being made. One left out of both would still be running after the join and fail the check
      // below.
      for (auto& c : children) c = WithCancel(root);
    });
    root.Cancel();
    maker.join();
    for (auto& c : children) ASSERT_TRUE(c.Done());
  }
}

}}  // namespace
}  // namespace quorvand::core
