/*
 * Runs real threads through the life of a task: start, cancel, join, restart, move and
 * destruction. Most functions block on their context and then set an atomic flag, so a flag seen
 * after the join proves that the cancel arrived and that the owner waited.
 */
#include "core/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "core/channel.h"

namespace quorvand::core {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

TEST(TaskTest, StopCancelsTheTaskContextAndJoins) {
  std::atomic<bool> saw_cancel{false};
  Task task;
  task.Start(Background(), [&](const Context& ctx) {
    ctx.Wait();
    saw_cancel = Is(*ctx.Err(), ErrCanceled);
  });
  // The function is still held by its context, which nothing has cancelled yet.
  EXPECT_FALSE(task.Finished().Closed());
  task.Stop();
  EXPECT_TRUE(saw_cancel.load());
  EXPECT_TRUE(task.Finished().Closed());
  task.Stop();  // again: nothing to do
}

TEST(TaskTest, ParentEndReachesTheTask) {
  Context parent = WithCancel(Background());
  Task task;
  std::atomic<bool> ended{false};
  task.Start(parent, [&](const Context& ctx) {
    ctx.Wait();
    ended = true;
  });
  parent.Cancel();
  EXPECT_TRUE(task.Finished().WaitFor(10s));
  EXPECT_TRUE(ended.load());
  // A child made from an ended parent has its error from the start.
  EXPECT_FALSE(WithCancel(parent).Err()->Message().empty());
}

TEST(TaskTest, JoinWaitsWithoutCancelling) {
  Channel<int> ch(1);
  Task task;
  // Starts as true so that the final check also fails if the function never ran.
  std::atomic<bool> cancelled{true};
  task.Start(Background(), [&](const Context& ctx) {
    ch.Receive();
    cancelled = ctx.Done();
  });
  ch.Send(1);
  task.Join();
  EXPECT_FALSE(cancelled.load());
}

// Nothing else cancels the context, so the function can return only through the destructor, whose
// join comes before the check.
TEST(TaskTest, DestructionStopsTheTask) {
  std::atomic<bool> returned{false};
  {
    Task task;
    task.Start(Background(), [&](const Context& ctx) {
      ctx.Wait();
      returned = true;
    });
  }
  EXPECT_TRUE(returned.load());
}

TEST(TaskTest, StartAgainStopsTheFirstRun) {
  std::atomic<int> first_done{0}, second_started{0};
  Task task;
  task.Start(Background(), [&](const Context& ctx) {
    ctx.Wait();
    first_done = 1;
  });
  // Start() joins the first run before it makes the new thread, so first_done is already 1 and the
  // sum is 2; overlapping runs could give 1.
  task.Start(Background(), [&](const Context&) { second_started = first_done.load() + 1; });
  task.Join();
  EXPECT_EQ(second_started.load(), 2);
}

TEST(TaskTest, NeverStartedTaskIsFinished) {
  Task task;
  // The constructor closes the signal, so waiting on an unstarted task returns at once.
  EXPECT_TRUE(task.Finished().Closed());
  EXPECT_FALSE(task.context().Cancellable());
  task.Stop();
  task.Join();
}

TEST(TaskTest, MovedTaskIsOwnedByItsNewOwner) {
  std::atomic<bool> returned{false};
  Task a;
  a.Start(Background(), [&](const Context& ctx) {
    ctx.Wait();
    returned = true;
  });
  Task b = std::move(a);
  a.Stop();  // owns nothing now
  // Stopping the moved-from task must not reach the run that b now owns.
  EXPECT_FALSE(returned.load());
  Task c;
  c = std::move(b);
  c.Stop();
  EXPECT_TRUE(returned.load());
}

TEST(TaskConcurrencyTest, ManyTasksStopTogether) {
  Context root = WithCancel(Background());
  std::vector<Task> tasks(32);
  std::atomic<int> ended{0};
  for (auto& t : tasks) {
    t.Start(root, [&](const Context& ctx) {
      // With waits of an hour, the test ends in reasonable time only if the cancel cuts them
      // short.
      while (ctx.WaitFor(1h)) {
      }
      ended.fetch_add(1);
    });
  }
  // Cancelling the shared parent first lets the threads wind down side by side; clear() then joins
  // each one, which makes the count final.
  root.Cancel();
  tasks.clear();
  EXPECT_EQ(ended.load(), 32);
}

}}  // namespace
}  // namespace quorvand::core
