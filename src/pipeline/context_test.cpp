/*
 * Checks that a pipeline Context reflects the cancellation state it wraps, and that
 * WithFlushBudget adds a limit only where none exists. A fake clock lets the deadline be tested to
 * the millisecond without real waiting.
 */
#include "pipeline/context.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/clock.h"

namespace quorvand::pipeline {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

TEST(PipelineContextTest, IsOutputDevnullLooksAtTheOutputName) {
  EXPECT_TRUE(Context(core::Background(), "devnull").IsOutputDevnull());
  EXPECT_FALSE(Context(core::Background(), "splunk").IsOutputDevnull());
  EXPECT_FALSE(Context().IsOutputDevnull());
}

TEST(PipelineContextTest, ForwardsCancellationOfItsEmbeddedContext) {
  core::Context parent = core::WithCancel(core::Background());
  Context ctx(parent, "out");
  EXPECT_FALSE(ctx.Done());
  parent.Cancel();
  EXPECT_TRUE(ctx.Done());
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_TRUE(core::Is(*ctx.Err(), core::ErrCanceled));
}

TEST(WithFlushBudgetTest, KeepsAContextThatAlreadyHasADeadline) {
  core::FakeClock clock;
  core::Context base = core::WithTimeout(core::WithClock(core::Background(), clock), 30s);
  Context ctx(base, "out");
  // Set to a value other than its default, so a result rebuilt without the flags would be noticed.
  ctx.Closing = true;
  auto [budget, cancel] = WithFlushBudget(ctx);
  // The 30 s deadline stays although it is longer than the flush budget.
  EXPECT_EQ(budget.Deadline(), ctx.Deadline());
  cancel();  // does nothing
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(budget.Done());
  EXPECT_TRUE(budget.Closing);
}

TEST(WithFlushBudgetTest, GivesABackgroundContextTwoSecondsAndKeepsNameAndFlags) {
  core::FakeClock clock;
  Context ctx(core::WithClock(core::Background(), clock), "out");
  ctx.Closing = true;
  ctx.Draining = true;
  auto [budget, cancel] = WithFlushBudget(ctx);
  EXPECT_EQ(budget.OutputName, "out");
  EXPECT_TRUE(budget.Closing);
  EXPECT_TRUE(budget.Draining);
  EXPECT_FALSE(budget.Stopping);
  ASSERT_TRUE(budget.Deadline().has_value());
  EXPECT_EQ(*budget.Deadline(), clock.Now() + 2s);
  // Stops 1 ms short of the 2 s budget; the next advance lands exactly on the deadline, which
  // already counts as expired.
  clock.Advance(1999ms);
  EXPECT_FALSE(budget.Done());
  clock.Advance(1ms);
  EXPECT_TRUE(budget.Done());
  EXPECT_TRUE(core::Is(*budget.Err(), core::ErrDeadlineExceeded));
  // Expiry stays in the child context and does not reach the caller's.
  EXPECT_FALSE(ctx.Done());
  cancel();
}

// Without a deadline the cancel operation is a real one, but it ends only the child.
TEST(WithFlushBudgetTest, CancelEndsTheBudgetButNotTheCaller) {
  Context ctx;
  auto [budget, cancel] = WithFlushBudget(ctx);
  EXPECT_FALSE(budget.Done());
  cancel();
  EXPECT_TRUE(budget.Done());
  EXPECT_FALSE(ctx.Done());
}

}}  // namespace
}  // namespace quorvand::pipeline
