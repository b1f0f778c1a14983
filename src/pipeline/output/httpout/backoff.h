// Back-off of the delivery engine: exponential delays from a base up to a
// cap with full jitter, and a sleep that ends early when the engine closes
// or the context ends. The engine's partitions use it between delivery
// attempts; the Elasticsearch output uses it for requests of its own.
//
//   httpout::Backoff b = httpout::NewBackoff(5s, 30s);
//   for (int attempt = 0; ; ++attempt) {
//     if (try_once()) break;
//     if (!httpout::Sleep(ctx, &closing, b.Delay(attempt))) return;  // closing
//   }
//
// Copies of a Backoff share one generator and its mutex, so Delay is safe
// from several threads.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "core/clock.h"
#include "core/context.h"
#include "core/signal.h"

namespace quorvand::pipeline::output::httpout {

// A small PCG generator (XSH-RR output on a 64-bit LCG). Not thread-safe.
class pcgSource {
 public:
  pcgSource(uint64_t seed, uint64_t seq);
  // Seeded with two draws from the process-wide random source.
  static pcgSource Seeded();
  uint32_t Uint32();
  uint64_t Uint64();

 private:
  uint64_t state_ = 0;
  uint64_t inc_ = 1;
};

// Doubling delays from base up to cap; full jitter when rand is set.
struct backoffPolicy {
  core::Duration base{};
  core::Duration cap{};
  pcgSource* rand = nullptr;

  // base doubled `attempt` times while below cap, cut to cap; then, when
  // positive and a generator is present, uniform from 1 ns to that value.
  core::Duration delay(int64_t attempt) const;
};

// Waits d on ctx's clock. True when all of d passed; false as soon as
// `closing` (may be null: never fires) closes or ctx ends.
bool sleepBackoff(const core::Context& ctx, const core::Signal* closing, core::Duration d);

class Backoff {
 public:
  // Delay of an attempt (see backoffPolicy::delay), under the shared mutex.
  core::Duration Delay(int64_t attempt) const;

 private:
  friend Backoff NewBackoff(core::Duration base, core::Duration cap);
  struct shared {
    std::mutex mu;  // guards rng
    pcgSource rng;
  };
  backoffPolicy p;
  std::shared_ptr<shared> s;
};

// A back-off with its own generator and mutex.
Backoff NewBackoff(core::Duration base, core::Duration cap);

// As sleepBackoff.
bool Sleep(const core::Context& ctx, const core::Signal* closing, core::Duration d);

}  // namespace quorvand::pipeline::output::httpout
