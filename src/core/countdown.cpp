#include "core/countdown.h"

#include <cstdio>
#include <cstdlib>

namespace quorvand::core {

bool Countdown::Done() {
  const size_t before = left_.fetch_sub(1, std::memory_order_acq_rel);
  if (before == 0) {
    // The logger lives above this package; a broken count cannot go on.
    std::fputs("internal: countdown ended more parts than it had\n", stderr);
    std::abort();
  }
  if (before != 1) return false;
  // Moved out: `then` may let the countdown go.
  std::function<void()> fn = std::move(then_);
  then_ = nullptr;
  if (fn) fn();
  return true;
}

}  // namespace quorvand::core
