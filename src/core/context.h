// Context: cancellation with a cause, deadlines, and waits that end early.
//
// Every task runs under a Context. Whoever starts work derives a context for
// it (WithCancel, WithTimeout, WithDeadline) and cancels it to stop the work;
// the work checks Done(), waits with WaitFor()/WaitUntil(), or registers
// OnCancel() to cut a blocking call short (close a socket, interrupt a SQLite
// statement). Cancelling a context cancels all contexts derived from it, with
// the same error; it never affects the parent.
//
//   Context ctx = WithTimeout(parent, 30s);
//   Registration r = ctx.OnCancel([&] { ::shutdown(fd, SHUT_RDWR); });
//   while (!ctx.Done()) {
//     ...
//     if (!ctx.WaitFor(backoff)) break;   // cancelled while waiting
//   }
//   if (auto err = ctx.Err()) return Fail(*err);
//
// Errors: Err() is empty until the context ends. Then it is the cause given to
// Cancel(cause) (same message, Is(err, cause) holds), and it is also
// recognisable as ErrCanceled, or as ErrDeadlineExceeded when the deadline
// ended it: Is(*ctx.Err(), ErrCanceled). Cancel() without a cause gives
// ErrCanceled itself; an expired deadline without a cause gives
// ErrDeadlineExceeded itself.
//
// Time: a context's deadline and waits use its clock, which a child takes
// from its parent; Background() uses RealClock(), WithClock() substitutes
// another (a FakeClock in tests).
//
// Context is a cheap handle (one shared pointer): copies share one
// cancellation state. All methods are safe to call from any thread. Cancel()
// is for the owner that derived the context; code handed a context derives
// its own to cancel.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "core/clock.h"
#include "core/error.h"
#include "core/signal.h"

namespace quorvand::core {

// The error of a context ended by Cancel() (and part of every cancelled
// context's error).
inline const Error ErrCanceled = Error::Sentinel("context canceled");
// The error of a context ended by its deadline.
inline const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

namespace detail {
struct ContextState;
class RealClockImpl;
}  // namespace detail

class Context {
 public:
  // The background context (see Background()).
  Context() = default;

  // True once the context has ended (cancelled, deadline passed, or a parent
  // ended).
  bool Done() const;

  // Empty while running; the error that ended the context after (see above).
  std::optional<Error> Err() const;

  // Ends the context and its descendants with ErrCanceled, or with `cause`
  // (marked as ErrCanceled unless it already is one or ErrDeadlineExceeded).
  // Wakes every wait on it, then runs the OnCancel callbacks on this thread.
  // Only the first end counts; later calls do nothing. Does nothing on the
  // background context.
  void Cancel();
  void Cancel(Error cause);

  // The wall time by which the context ends, its own or an ancestor's,
  // whichever is earlier; empty when it has none.
  std::optional<WallTime> Deadline() const;

  // False for a context that can never end (the background context), so a
  // caller can skip setting up a watch for its end.
  bool Cancellable() const;

  // The clock of the context's deadline and waits.
  Clock& GetClock() const;

  // Registers fn to run once when the context ends, on the thread that ends
  // it (a Cancel() caller, the clock's timer thread for a deadline). When it
  // has already ended, fn runs at once on this thread. On a context that can
  // never end, fn is dropped and the Registration is empty. fn must be
  // short and must not block; destroying or stopping the Registration
  // unregisters it and waits for it if it is running (see Registration).
  [[nodiscard]] Registration OnCancel(std::function<void()> fn) const;

  // Blocks until the context ends.
  void Wait() const;

  // Blocks until d has passed on the context's clock (returns true) or the
  // context ends first (returns false; at once when already ended).
  bool WaitFor(Duration d) const;

  // Blocks until the context's clock reads wall time t (returns true) or the
  // context ends first (returns false). The wait is measured in steady time:
  // t - Now() when the wait begins.
  bool WaitUntil(WallTime t) const;

  // Whether both are the same context (not a copy of one made apart).
  bool SameAs(const Context& other) const noexcept { return state_ == other.state_; }

 private:
  friend class detail::RealClockImpl;
  friend Context WithCancel(const Context& parent);
  friend Context WithDeadline(const Context& parent, WallTime deadline, std::optional<Error> cause);
  friend Context WithTimeout(const Context& parent, Duration timeout, std::optional<Error> cause);
  friend Context WithClock(const Context& parent, Clock& clock);

  explicit Context(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}
  // Blocks until the context ends or the real steady time reaches t.
  // Returns true when it ended.
  bool WaitDoneUntil(SteadyTime t) const;

  // Null for the background context.
  std::shared_ptr<detail::ContextState> state_;
};

// The root context: never ends, has no deadline, uses RealClock().
Context Background();

// A child of parent that ends when Cancel() is called on it or parent ends.
Context WithCancel(const Context& parent);

// A child of parent that also ends when its clock reaches wall time
// `deadline` (converted to a steady wait when made), with `cause` or else
// ErrDeadlineExceeded as its error. A deadline already past ends it at once.
Context WithDeadline(const Context& parent, WallTime deadline,
                     std::optional<Error> cause = std::nullopt);

// WithDeadline at the parent's clock's Now() + timeout (measured in steady
// time).
Context WithTimeout(const Context& parent, Duration timeout,
                    std::optional<Error> cause = std::nullopt);

// A child of parent (as WithCancel) whose deadlines and waits, and those of
// its descendants, use `clock`. The clock must outlive the context.
Context WithClock(const Context& parent, Clock& clock);

}  // namespace quorvand::core
