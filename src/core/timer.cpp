/*
 * Runs one-shot and periodic timers as reference-counted state registered with a Clock. Each
 * arming hands the clock a closure with a weak pointer and a generation number, and a closure that
 * comes too late finds the number changed and does nothing. The handle classes lock the state's
 * mutex before calling its Locked methods, which call the clock under it; a clock that ran the
 * closure inside Schedule would deadlock.
 */
#include "core/timer.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace quorvand::core {

namespace detail {

struct TimerState : std::enable_shared_from_this<TimerState> {
  TimerState(Clock* c, std::function<void()> f) : clock(c), fn(std::move(f)) {}

  // Arms for a firing at `when`; the caller holds mu. Returns whether it was
  // armed before.
  bool ArmLocked(Duration d) {
    const bool was = armed;
    DisarmLocked();
    armed = true;
    const uint64_t g = ++generation;
    // A weak pointer keeps a pending firing from holding a discarded timer alive. The state must
    // already belong to a shared_ptr, or this would be empty and the firing lost.
    std::weak_ptr<TimerState> weak = weak_from_this();
    scheduled = clock->Schedule(SteadyAfter(clock->Steady(), d), [weak, g] {
      if (auto s = weak.lock()) s->Fire(g);
    });
    return was;
  }

  bool DisarmLocked() {
    const bool was = armed;
    armed = false;
    ++generation;
    // 0 means nothing is registered. A firing may already have left the clock and be waiting for
    // mu, which is why the generation moves as well.
    if (scheduled != 0) clock->Unschedule(std::exchange(scheduled, 0));
    return was;
  }

  void Fire(uint64_t g) {
    {
      std::lock_guard lock(mu);
      if (!armed || generation != g) return;
      armed = false;
      scheduled = 0;
      // Raised under the same lock that clears armed, so the destructor sees the timer either
      // armed or running, with no gap between.
      ++running;
      running_thread = std::this_thread::get_id();
    }
    // Called without mu so that it can use Stop or Reset on its own timer, which lock mu.
    fn();
    {
      std::lock_guard lock(mu);
      --running;
    }
    finished.notify_all();
  }

  Clock* const clock;
  const std::function<void()> fn;  // never changes: called without mu
  std::mutex mu;                   // guards the fields below
  std::condition_variable finished;
  bool armed = false;
  uint64_t generation = 0;  // a firing of an older arming is ignored
  uint64_t scheduled = 0;   // the clock's id of the pending firing
  int running = 0;
  std::thread::id running_thread;
};

struct TickerState : std::enable_shared_from_this<TickerState> {
  TickerState(Clock* c, Duration p) : clock(c), period(p) {}

  void StartLocked() {
    StopLocked();
    stopped = false;
    ScheduleLocked(SteadyAfter(clock->Steady(), period));
  }

  void StopLocked() {
    stopped = true;
    ++generation;
    if (scheduled != 0) clock->Unschedule(std::exchange(scheduled, 0));
  }

  void ScheduleLocked(SteadyTime when) {
    next = when;
    const uint64_t g = generation;
    std::weak_ptr<TickerState> weak = weak_from_this();
    scheduled = clock->Schedule(when, [weak, g] {
      if (auto s = weak.lock()) s->Tick(g);
    });
  }

  void Tick(uint64_t g) {
    std::lock_guard lock(mu);
    if (stopped || generation != g) return;
    ticks.TrySend(clock->Now());
    // Keep to the period's grid; periods the clock has already passed (a
    // late timer thread) are skipped rather than fired in a burst.
    SteadyTime when = SteadyAfter(next, period);
    const SteadyTime now = clock->Steady();
    // Lands strictly after now: with a period of 10 s, when at 20 and now at 45, 25 / 10 + 1 is 3
    // and the next tick is at 50.
    if (when <= now) when = SteadyAfter(when, period * ((now - when) / period + 1));
    ScheduleLocked(when);
  }

  Clock* const clock;
  Channel<WallTime> ticks{1};
  std::mutex mu;  // guards the fields below
  Duration period;
  bool stopped = true;
  uint64_t generation = 0;
  uint64_t scheduled = 0;
  SteadyTime next;
};

}  // namespace detail

// ---- Timer ----

Timer::Timer(std::shared_ptr<detail::TimerState> state) : state_(std::move(state)) {}

Timer::Timer(Timer&& other) noexcept = default;

Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    // The old state moves to a local whose destructor stops it and waits, after state_ already
    // holds the new one. Without the self check the timer would end up empty.
    Timer old(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

Timer::~Timer() {
  if (!state_) return;
  std::unique_lock lock(state_->mu);
  state_->DisarmLocked();
  // Waiting releases mu, which Fire needs to lower running. The thread test lets a function
  // destroy its own timer; it would otherwise wait for itself.
  state_->finished.wait(lock, [&] {
    return state_->running == 0 || state_->running_thread == std::this_thread::get_id();
  });
}

bool Timer::Stop() {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return state_->DisarmLocked();
}

bool Timer::Reset(Duration d) {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return state_->ArmLocked(d);
}

bool Timer::Pending() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return state_->armed;
}

Timer AfterFunc(Duration d, std::function<void()> fn, Clock& clock) {
  auto state = std::make_shared<detail::TimerState>(&clock, std::move(fn));
  {
    // A firing on another thread can come before ArmLocked has stored the clock's id; it then
    // waits for mu until that is done.
    std::lock_guard lock(state->mu);
    state->ArmLocked(d);
  }
  return Timer(std::move(state));
}

// ---- Ticker ----

namespace {
void CheckPeriod(Duration period) {
  if (period <= Duration::zero()) {
    // The logger lives above this package; this is a programming error.
    std::fputs("internal: non-positive ticker period\n", stderr);
    std::abort();
  }
}
}  // namespace

Ticker::Ticker(Duration period, Clock& clock) {
  CheckPeriod(period);
  state_ = std::make_shared<detail::TickerState>(&clock, period);
  std::lock_guard lock(state_->mu);
  state_->StartLocked();
}

Ticker::~Ticker() { Stop(); }

Channel<WallTime>& Ticker::C() { return state_->ticks; }

void Ticker::Stop() {
  std::lock_guard lock(state_->mu);
  state_->StopLocked();
}

void Ticker::Reset(Duration period) {
  CheckPeriod(period);
  std::lock_guard lock(state_->mu);
  state_->period = period;
  state_->StartLocked();
}

}  // namespace quorvand::core
