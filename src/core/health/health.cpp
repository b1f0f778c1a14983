/*
 * Keeps checks that components update and turns them into a verdict with one text line per check.
 * A component gets a Check pointer from a Registry and reports through atomic fields without
 * taking the registry's lock; Evaluate compares those fields with the clock. The verdict rests on
 * a ready flag, on the age of the last beat or, for a watchdog, on the age of the operation in
 * progress.
 */
#include "core/health/health.h"

#include <algorithm>

#include "core/text/text.h"

namespace quorvand::core::health {
namespace {

int64_t unixNanos(WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// To whole seconds, halves away from zero.
Duration roundToSecond(Duration d) {
  constexpr int64_t kSecond = 1'000'000'000;
  int64_t n = d.count();
  // The remainder is made positive so that one comparison serves both signs: 1.5 s leaves r = 0.5
  // s and becomes 2 s, and -1.5 s becomes -2 s.
  int64_t r = n % kSecond;
  if (r < 0) r = -r;
  int64_t down = n < 0 ? n + r : n - r;  // toward zero
  if (r + r < kSecond) return Duration(down);
  return Duration(n < 0 ? down - kSecond : down + kSecond);
}

struct Status {
  bool healthy;
  std::string detail;
};

}  // namespace

Check::Check(std::string name, Kind kind, Duration staleAfter, bool watchdog, Clock& clock)
    : name_(std::move(name)), kind_(kind), staleAfter_(staleAfter), watchdog_(watchdog), clock_(clock) {}

void Check::Beat() { lastBeat_.store(unixNanos(clock_.Now()), std::memory_order_relaxed); }
void Check::Begin() { BeginAt(clock_.Now()); }
// A stored 0 means that no operation is running, so a default WallTime marks the check as idle.
void Check::BeginAt(WallTime t) { opStart_.store(t == WallTime{} ? 0 : unixNanos(t), std::memory_order_relaxed); }
void Check::Done() { opStart_.store(0, std::memory_order_relaxed); }
void Check::Ready() { ready_.store(1, std::memory_order_relaxed); }

Registry::Registry(Clock& clock) : clock_(clock) {}

Check* Registry::Register(std::string name, Kind kind, Duration staleAfter) {
  auto c = std::unique_ptr<Check>(new Check(std::move(name), kind, staleAfter, false, clock_));
  // Registration counts as the first beat, which gives the component the full staleAfter before it
  // can be called stale.
  c->lastBeat_.store(unixNanos(clock_.Now()));
  std::lock_guard lock(mu_);
  checks_.push_back(std::move(c));
  return checks_.back().get();
}

Check* Registry::RegisterWatchdog(std::string name, Duration staleAfter) {
  auto c = std::unique_ptr<Check>(new Check(std::move(name), kLiveness, staleAfter, true, clock_));
  std::lock_guard lock(mu_);
  checks_.push_back(std::move(c));
  return checks_.back().get();
}

Evaluation Registry::Evaluate(Kind mask) const {
  const int64_t now = unixNanos(clock_.Now());
  std::vector<const Check*> checks;
  {
    std::lock_guard lock(mu_);
    checks.reserve(checks_.size());
    // Only pointers are copied under the lock. Each Check is its own heap object, so its address
    // holds when a concurrent Register grows the vector.
    for (const auto& c : checks_) checks.push_back(c.get());
  }
  auto status = [&](const Check& c) -> Status {
    if (mask == kReadiness) {
      if (c.ready_.load(std::memory_order_relaxed) == 1) return {true, "ready"};
      return {false, "not ready"};
    }
    if (c.watchdog_) {
      int64_t start = c.opStart_.load(std::memory_order_relaxed);
      if (start == 0) return {true, "idle"};
      Duration elapsed(now - start);
      std::string shown = text::FormatDuration(roundToSecond(elapsed));
      // The limit is compared with the unrounded time: 30.2 s against 30 s counts as wedged,
      // though both are shown as the same length.
      if (elapsed > c.staleAfter_) {
        return {false, "wedged " + shown + " in one operation (> " + text::FormatDuration(c.staleAfter_) + ")"};
      }
      return {true, "working " + shown};
    }
    Duration elapsed(now - c.lastBeat_.load(std::memory_order_relaxed));
    std::string shown = text::FormatDuration(roundToSecond(elapsed));
    if (elapsed > c.staleAfter_) return {false, "stale " + shown + " (> " + text::FormatDuration(c.staleAfter_) + ")"};
    return {true, "ok (" + shown + " ago)"};
  };
  Evaluation e;
  for (const Check* c : checks) {
    if ((c->kind_ & mask) == 0) continue;
    Status s = status(*c);
    e.lines.push_back(c->name_ + ": " + s.detail);
    // One unhealthy check settles the verdict, but the loop goes on so that the remaining lines
    // are still listed.
    e.healthy = e.healthy && s.healthy;
  }
  std::sort(e.lines.begin(), e.lines.end());
  return e;
}

Registry& Default() {
  static Registry* def = new Registry();  // used until the process ends
  return *def;
}

Check* RegisterReadiness(std::string name) { return Default().Register(std::move(name), kReadiness, Duration(0)); }

Check* RegisterWatchdog(std::string name, Duration staleAfter) {
  return Default().RegisterWatchdog(std::move(name), staleAfter);
}

}  // namespace quorvand::core::health
