// Timers: run a function after a while (AfterFunc), or receive ticks at a
// fixed period (Ticker), on a Clock, so that a FakeClock fires them when a
// test advances it.
//
//   Timer flush = AfterFunc(5s, [this] { Flush(); }, clock);
//   flush.Reset(5s);   // push it back
//   flush.Stop();      // never mind
//
//   Ticker tick(10s, clock);
//   while (tick.C().Receive(ctx)) Collect();  // ends when ctx ends
//
// Functions run on the clock's timer thread (RealClock) or inside
// FakeClock::Advance; they must be short and must not block. For waiting
// with a deadline, Context (WithTimeout, WaitFor) is usually simpler.
//
// Thread-safety: Stop(), Reset(), Pending() and C() may be called from any
// thread, also from inside the timer's own function; moving or destroying a
// Timer or Ticker must not race with other calls on it.
#pragma once

#include <functional>
#include <memory>

#include "core/channel.h"
#include "core/clock.h"

namespace quorvand::core {

namespace detail {
struct TimerState;
struct TickerState;
}  // namespace detail

// A one-shot timer made by AfterFunc. Destroying it stops it and, when its
// function is running on another thread, waits for it to return.
class Timer {
 public:
  // A timer that is not armed: Stop() and Pending() answer false.
  Timer() = default;
  Timer(Timer&&) noexcept;
  Timer& operator=(Timer&&) noexcept;
  ~Timer();

  // Disarms the timer. Returns true when it was armed (its function will now
  // not run), false when it had already fired or been stopped. Does not wait
  // for a function already running.
  bool Stop();

  // Arms the timer again to fire d from now (replacing a pending firing),
  // also after it fired or was stopped. Returns true when it was armed.
  // Does nothing and returns false on a default-constructed Timer.
  bool Reset(Duration d);

  // True while armed (not yet fired, not stopped).
  bool Pending() const;

 private:
  friend Timer AfterFunc(Duration d, std::function<void()> fn, Clock& clock);
  explicit Timer(std::shared_ptr<detail::TimerState> state);
  std::shared_ptr<detail::TimerState> state_;
};

// Runs fn once after d on clock (d <= 0: as soon as the clock runs timers).
// Returns the timer, which must be kept: destroying it stops it.
[[nodiscard]] Timer AfterFunc(Duration d, std::function<void()> fn, Clock& clock = RealClock());

// Sends the clock's wall time into C() every period, from one period after
// it is made. C() holds one tick: a tick that finds the previous one not yet
// received is dropped, so a slow receiver sees fewer ticks, never a
// backlog. Destroying the Ticker stops it; C() is never closed.
class Ticker {
 public:
  // period must be positive; a non-positive period is a programming error
  // and aborts with "internal: non-positive ticker period".
  explicit Ticker(Duration period, Clock& clock = RealClock());
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // The ticks. Valid as long as the Ticker.
  Channel<WallTime>& C();

  // No more ticks are sent (one already queued stays in C()).
  void Stop();

  // Restarts the ticks with a new period, the first one period from now.
  void Reset(Duration period);

 private:
  std::shared_ptr<detail::TickerState> state_;
};

}  // namespace quorvand::core
