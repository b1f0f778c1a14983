/*
 * Computes jittered exponential delays and waits them out. NewBackoff seeds one generator for a
 * Backoff and its copies; Delay locks around it because a draw advances its state, and Sleep waits
 * without that lock.
 */
#include "pipeline/output/httpout/backoff.h"

#include <random>

namespace quorvand::pipeline::output::httpout {

// The low bit keeps inc_ odd, as the generator's full period requires; the second step mixes in
// the seed before any draw.
pcgSource::pcgSource(uint64_t seed, uint64_t seq) : inc_((seq << 1U) | 1U) {
  Uint32();
  state_ += seed;
  Uint32();
}

pcgSource pcgSource::Seeded() {
  static std::mutex mu;
  static std::random_device dev;
  std::lock_guard lock(mu);
  auto draw = [] { return (static_cast<uint64_t>(dev()) << 32U) | dev(); };
  const uint64_t a = draw();
  const uint64_t b = draw();
  return pcgSource(a, b);
}

uint32_t pcgSource::Uint32() {
  const uint64_t old = state_;
  state_ = old * 6364136223846793005ULL + inc_;
  const auto xorshifted = static_cast<uint32_t>(((old >> 18U) ^ old) >> 27U);
  const auto rot = static_cast<uint32_t>(old >> 59U);
  // The mask turns a left shift of 32, undefined when rot is 0, into 0.
  return (xorshifted >> rot) | (xorshifted << ((-rot) & 31U));
}

uint64_t pcgSource::Uint64() { return (static_cast<uint64_t>(Uint32()) << 32U) | Uint32(); }

core::Duration backoffPolicy::delay(int64_t attempt) const {
  core::Duration d = base;
  // With base 5 s and cap 30 s, attempt 3 gives 10, 20, 40, then 30.
  while (attempt > 0 && d < cap) {
    d *= 2;
    --attempt;
  }
  if (d > cap) d = cap;
  if (d.count() > 0 && rand != nullptr) {
    return core::Duration(1 + static_cast<int64_t>(rand->Uint64() % static_cast<uint64_t>(d.count())));
  }
  return d;
}

bool sleepBackoff(const core::Context& ctx, const core::Signal* closing, core::Duration d) {
  const int r = closing != nullptr ? core::WaitAny({*closing}, ctx, d) : core::WaitAny({}, ctx, d);
  return r == core::kWaitTimedOut;
}

core::Duration Backoff::Delay(int64_t attempt) const {
  // A default-constructed Backoff has no generator to guard.
  if (!s) return p.delay(attempt);
  std::lock_guard lock(s->mu);
  return p.delay(attempt);
}

Backoff NewBackoff(core::Duration base, core::Duration cap) {
  Backoff b;
  b.s = std::shared_ptr<Backoff::shared>(new Backoff::shared{{}, pcgSource::Seeded()});
  // The raw pointer stays valid because each copy also holds s.
  b.p = backoffPolicy{base, cap, &b.s->rng};
  return b;
}

bool Sleep(const core::Context& ctx, const core::Signal* closing, core::Duration d) {
  return sleepBackoff(ctx, closing, d);
}

}  // namespace quorvand::pipeline::output::httpout
