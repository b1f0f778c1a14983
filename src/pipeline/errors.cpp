#include "pipeline/errors.h"

#include "pipeline/context.h"

namespace quorvand::pipeline {

bool ReleaseHeld(const Context& ctx, const core::Error& err) {
  if (core::Is(err, ErrExhausted)) return true;
  // ErrOtherStream wraps ErrNoData, so it has to be told apart first.
  if (core::Is(err, ErrOtherStream)) return false;
  if (core::Is(err, ErrNoData) || core::Is(err, ErrWaiting)) return ctx.Closing;
  return false;
}

bool ReleaseHeld(const Context& ctx, const std::optional<core::Error>& err) {
  return err.has_value() && ReleaseHeld(ctx, *err);
}

}  // namespace quorvand::pipeline
