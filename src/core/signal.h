// Signal: an event that happens once ("closed"), and waits on it.
//
// A Signal starts open and is closed at most once; everything waiting for it
// then wakes, and stays woken: it is the "close a channel to tell everyone"
// idiom without a payload (a reader is done, a close began, a drain was
// lifted).
//
//   Signal reader_done;                       // shared handle
//   ... in the reader:  reader_done.Close();
//   ... elsewhere:      if (!reader_done.WaitFor(5s)) { ... }
//
//   // Wake at the first of: wake closed, ctx ended, 2 s passed (ctx's clock).
//   int r = WaitAny({wake}, ctx, 2s);
//
// Signal is a cheap handle: copies share the same event. All methods are
// safe to call from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>

#include "core/clock.h"

namespace quorvand::core {

class Context;

namespace detail {
struct SignalState;
}  // namespace detail

// A registered callback of a Signal (Signal::OnClose) or a Context
// (Context::OnCancel). Destroying the Registration unregisters the callback
// (as Stop() does), so keep it for as long as the callback may run.
// Move-only; not safe for concurrent use of the same Registration object.
class Registration {
 public:
  Registration() = default;
  Registration(Registration&& other) noexcept;
  Registration& operator=(Registration&& other) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration();

  // Unregisters the callback. Returns true when it had not started and now
  // never will; false when it has run, is running, or there is nothing
  // registered. When it is running on another thread, Stop() waits until it
  // has returned, so after Stop() the callback is never running (called from
  // inside the callback itself, it returns at once). Do not hold a lock that
  // the callback takes while calling Stop().
  bool Stop();

  // True while a callback is registered and has not run.
  bool Pending() const;

 private:
  friend class Signal;
  Registration(std::weak_ptr<detail::SignalState> state, uint64_t id);
  std::weak_ptr<detail::SignalState> state_;
  uint64_t id_ = 0;
};

class Signal {
 public:
  // A new, open signal.
  Signal();
  // Copies share the event; there is no separate move, so a handle never
  // goes empty.
  Signal(const Signal&) = default;
  Signal& operator=(const Signal&) = default;

  // Closes the signal: wakes every waiter, then runs the OnClose callbacks on
  // this thread, in registration order. Returns true for the call that
  // closed it, false when it was already closed (idempotent).
  bool Close();

  // True once closed.
  bool Closed() const;

  // Blocks until closed.
  void Wait() const;

  // Blocks until closed or d has passed (real time). Returns Closed().
  bool WaitFor(Duration d) const;

  // Blocks until closed or the real steady time reaches t. Returns Closed().
  bool WaitUntil(SteadyTime t) const;

  // Registers fn to run once when the signal closes. When it is already
  // closed, fn runs at once on this thread and the Registration returned is
  // empty. fn must be short and must not block (it runs on the closing
  // thread).
  [[nodiscard]] Registration OnClose(std::function<void()> fn) const;

  // True when both handles share one event.
  bool SameAs(const Signal& other) const { return state_ == other.state_; }

 private:
  std::shared_ptr<detail::SignalState> state_;
};

// A new signal closed from the start: "try again at once" for whoever
// waits on it.
Signal ClosedSignal();

// Results of WaitAny besides a signal's index.
inline constexpr int kWaitTimedOut = -1;
inline constexpr int kWaitCanceled = -2;

// Blocks until one of `signals` is closed, ctx ends, or `timeout` (measured on
// ctx's clock, so a FakeClock drives it) has passed; no timeout waits without
// a time limit. Returns the index of the first closed signal (lowest index
// when several are closed), else kWaitCanceled when ctx ended, else
// kWaitTimedOut. Checks in that order on entry, so an already closed signal
// returns at once.
int WaitAny(std::span<const Signal> signals, const Context& ctx,
            std::optional<Duration> timeout = std::nullopt);
int WaitAny(std::initializer_list<Signal> signals, const Context& ctx,
            std::optional<Duration> timeout = std::nullopt);

}  // namespace quorvand::core
