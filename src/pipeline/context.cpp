/*
 * Gives a flush a time limit of its own only when the caller's context carries none.
 */
#include "pipeline/context.h"

namespace quorvand::pipeline {

std::pair<Context, std::function<void()>> WithFlushBudget(const Context& ctx) {
  if (ctx.Deadline().has_value()) return {ctx, [] {}};
  core::Context child = core::WithTimeout(ctx.Cancellation(), FlushSubmitBudget);
  Context out = ctx;
  // Only the copy's cancellation part changes.
  out.SetCancellation(child);
  return {std::move(out), [child]() mutable { child.Cancel(); }};
}

}  // namespace quorvand::pipeline
