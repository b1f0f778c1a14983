// Clocks: where production code reads the time and waits, and where tests
// drive it.
//
// Code that reads the time, sleeps, sets deadlines or fires timers takes a
// Clock& (or uses the clock of its Context, see core/context.h) instead of
// calling std::chrono directly, so that a test can hand it a FakeClock and
// move time forward by hand: back-off, settle windows, expiries and
// watchdogs are then tested without sleeping for real.
//
//   Clock& clock = RealClock();                     // production
//   WallTime t = clock.Now();                       // wall time, ns
//   if (!clock.SleepFor(250ms, ctx)) return;        // false: ctx ended first
//
//   FakeClock fake;                                 // tests
//   std::jthread t([&] { fake.SleepFor(1s, ctx); });
//   ASSERT_TRUE(fake.BlockUntilWaiters(1));         // the thread is asleep
//   fake.Advance(1s);                               // ... and wakes up
//
// A Clock has two times: wall time (Now(), std::chrono::system_clock, with
// nanoseconds), for time stamps and for what is shown to people, and steady
// time (Steady(), never goes back), for every measured interval, deadline
// and wait. Both are safe to read from any thread.
//
// Schedule()/Unschedule() are the low-level timer hook that Context deadlines
// and core/timer.h are built on; other code uses core/timer.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace quorvand::core {

class Context;

using Duration = std::chrono::nanoseconds;
using WallTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

// The steady time that never comes: a wait until kForever waits only for its
// context.
inline constexpr SteadyTime kForever = SteadyTime::max();

// t + d, saturating at kForever (and at the earliest time for a negative d),
// so that "no limit" durations need no special case.
SteadyTime SteadyAfter(SteadyTime t, Duration d);

// A source of time and of waits. Implementations are safe to use from any
// number of threads at once.
class Clock {
 public:
  virtual ~Clock() = default;

  // Wall time, with nanoseconds.
  virtual WallTime Now() const = 0;

  // Monotonic time: only ever moves forward. Its epoch means nothing; use
  // it for intervals and deadlines.
  virtual SteadyTime Steady() const = 0;

  // Blocks until Steady() >= deadline or ctx ends, whichever is first.
  // Returns true when the deadline was reached, false when ctx ended first
  // (also when it had already ended on entry; then it returns at once).
  // A deadline of kForever waits only for ctx.
  virtual bool SleepUntil(SteadyTime deadline, const Context& ctx) = 0;

  // SleepUntil(Steady() + d, ctx). A d <= 0 returns at once (true unless
  // ctx has ended).
  bool SleepFor(Duration d, const Context& ctx);

  // Runs fn once, on a thread of the clock's choosing, when the steady time
  // reaches `when`. Returns an id (never 0) for Unschedule(). fn must not
  // block for long: timers of the clock run one after another.
  // RealClock runs fn on its timer thread; FakeClock runs it inside the
  // Advance()/Set() call that reaches `when` (a `when` already past fires at
  // the next Advance, even Advance(0)).
  virtual uint64_t Schedule(SteadyTime when, std::function<void()> fn) = 0;

  // Removes a scheduled fn that has not started. Returns true when it was
  // removed (it will never run), false when it already ran, is running, or
  // the id is unknown. Does not wait for a running fn.
  virtual bool Unschedule(uint64_t id) = 0;
};

// The process-wide clock of the real system. Never destroyed; its timer
// thread starts with the first Schedule().
Clock& RealClock();

// A clock that moves only when a test moves it. Starts at a fixed wall time
// (2024-01-02T03:04:05Z unless given) and a fixed steady time.
//
// Advance() and Set() run the timers that come due, in time order, on the
// calling thread, with the clock standing at each timer's time while it
// runs (so a 1 s ticker advanced by 10 s fires ten times), then wake the
// sleepers whose deadline has passed. Do not call Advance() or Set() from
// inside a timer function.
//
// Thread-safe. The FakeClock must outlive every context, timer and sleeper
// that uses it.
class FakeClock final : public Clock {
 public:
  FakeClock();
  explicit FakeClock(WallTime start);
  ~FakeClock() override;

  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  WallTime Now() const override;
  SteadyTime Steady() const override;
  bool SleepUntil(SteadyTime deadline, const Context& ctx) override;
  uint64_t Schedule(SteadyTime when, std::function<void()> fn) override;
  bool Unschedule(uint64_t id) override;

  // Moves wall and steady time forward by d (d < 0 is treated as 0), firing
  // due timers and waking due sleepers.
  void Advance(Duration d);

  // Sets the wall time to t. When t is later than Now(), steady time moves
  // forward by the same amount (as Advance). When it is earlier, only the
  // wall time goes back (a wall-clock step); steady time stays.
  void Set(WallTime t);

  // Threads blocked in SleepUntil/SleepFor on this clock right now
  // (including context waits of contexts that use this clock).
  size_t Waiters() const;

  // Scheduled timer functions not yet run (context deadlines and timers).
  size_t PendingTimers() const;

  // Blocks (in real time, at most `bound`) until at least n threads are
  // blocked in a sleep on this clock. Returns false when the bound passed
  // first. Lets a test wait until the code under test is asleep before it
  // advances the clock, instead of sleeping itself.
  bool BlockUntilWaiters(size_t n, std::chrono::milliseconds bound = std::chrono::seconds(30)) const;

  // Same for scheduled timers: blocks until at least n are pending.
  bool BlockUntilTimers(size_t n, std::chrono::milliseconds bound = std::chrono::seconds(30)) const;

 private:
  struct Impl;
  void AdvanceTo(SteadyTime target);
  Impl* impl_;
};

}  // namespace quorvand::core
