/*
 * Implements a one-time event as shared state that Signal handles own and Registrations refer to
 * weakly. Closing sets the flag under the mutex, wakes the blocked waiters and then runs the
 * callbacks one by one without the lock. Stop and Register take the same mutex, so a callback is
 * either removed before it starts, run by the closing thread, or run at once by the registering
 * one. WaitAny builds on these callbacks to turn several signals, a Context and a timeout into a
 * single sleep.
 */
#include "core/signal.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/signal_state.h"

namespace quorvand::core {

// ---- Registration ----

Registration::Registration(std::weak_ptr<detail::SignalState> state, uint64_t id)
    : state_(std::move(state)), id_(id) {}

Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

Registration& Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    // Without this the overwritten callback would stay registered with no handle left to remove
    // it.
    Stop();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Registration::~Registration() { Stop(); }

bool Registration::Stop() {
  if (id_ == 0) return false;
  const uint64_t id = std::exchange(id_, 0);
  std::shared_ptr<detail::SignalState> s = state_.lock();
  state_.reset();
  if (!s) return false;
  std::function<void()> removed;  // destroyed after the lock is released
  {
    std::unique_lock lock(s->mu);
    // Close takes a callback out of the map before running it, so one found here has not started
    // and, once erased, never will.
    auto it = s->callbacks.find(id);
    if (it != s->callbacks.end()) {
      removed = std::move(it->second);
      s->callbacks.erase(it);
    } else {
      // Wait out a run of this very callback on another thread, so the
      // caller can free what the callback touches once Stop() returns.
      s->callbacks_cv.wait(lock, [&] {
        // The thread check lets a callback stop its own registration; waiting there would be
        // waiting for itself.
        return s->running_id != id || s->running_thread == std::this_thread::get_id();
      });
      return false;
    }
  }
  return true;
}

bool Registration::Pending() const {
  if (id_ == 0) return false;
  std::shared_ptr<detail::SignalState> s = state_.lock();
  if (!s) return false;
  std::lock_guard lock(s->mu);
  return s->callbacks.contains(id_);
}

// ---- Signal ----

Signal::Signal() : state_(std::make_shared<detail::SignalState>()) {}

bool Signal::Close() { return state_->Close(); }

Signal ClosedSignal() {
  Signal s;
  s.Close();
  return s;
}

bool Signal::Closed() const { return state_->closed.load(std::memory_order_acquire); }

void Signal::Wait() const { state_->Wait(); }

bool Signal::WaitFor(Duration d) const {
  return state_->WaitUntil(SteadyAfter(std::chrono::steady_clock::now(), d));
}

bool Signal::WaitUntil(SteadyTime t) const { return state_->WaitUntil(t); }

Registration Signal::OnClose(std::function<void()> fn) const {
  uint64_t id = state_->Register(fn);
  if (id == 0) return {};
  return Registration(state_, id);
}

namespace detail {

bool SignalState::Close() {
  {
    std::lock_guard lock(mu);
    if (closed.load(std::memory_order_relaxed)) return false;
    closed.store(true, std::memory_order_release);
  }
  cv.notify_all();
  const std::thread::id self = std::this_thread::get_id();
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu);
      // Clears the id of the callback that has just returned, on the pass after it ran, and wakes
      // a Stop() waiting for it.
      if (running_id != 0) {
        running_id = 0;
        callbacks_cv.notify_all();
      }
      // The loop ends because Register adds nothing to the map once closed is set.
      if (callbacks.empty()) break;
      auto it = callbacks.begin();
      running_id = it->first;
      running_thread = self;
      fn = std::move(it->second);
      callbacks.erase(it);
    }
    // Runs without mu, so the callback may itself use this signal, for example to stop another
    // registration.
    fn();
  }
  return true;
}

void SignalState::Wait() {
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return closed.load(std::memory_order_relaxed); });
}

bool SignalState::WaitUntil(SteadyTime t) {
  std::unique_lock lock(mu);
  if (t == kForever) {
    cv.wait(lock, [&] { return closed.load(std::memory_order_relaxed); });
    return true;
  }
  return cv.wait_until(lock, t, [&] { return closed.load(std::memory_order_relaxed); });
}

uint64_t SignalState::Register(std::function<void()>& fn) {
  {
    std::lock_guard lock(mu);
    if (!closed.load(std::memory_order_relaxed)) {
      // Ids start at 1, which leaves 0 to mean "no callback" in Registration and running_id.
      const uint64_t id = ++next_id;
      callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

}  // namespace detail

// ---- WaitAny ----

int WaitAny(std::span<const Signal> signals, const Context& ctx, std::optional<Duration> timeout) {
  auto first_closed = [&]() -> int {
    for (size_t i = 0; i < signals.size(); ++i) {
      if (signals[i].Closed()) return static_cast<int>(i);
    }
    return -1;
  };
  if (int i = first_closed(); i >= 0) return i;
  if (ctx.Done()) return kWaitCanceled;
  if (timeout && *timeout <= Duration::zero()) return kWaitTimedOut;

  // One child context ends on any of the signals; the clock then sleeps on
  // it, so a FakeClock sees (and drives) this wait like any other.
  Context waiter = WithCancel(ctx);
  std::vector<Registration> regs;
  regs.reserve(signals.size());
  for (const Signal& s : signals) {
    // A signal that closed after the check above runs this at once, so waiter has ended before the
    // sleep begins and the close is not missed.
    regs.push_back(s.OnClose([waiter]() mutable { waiter.Cancel(); }));
  }
  Clock& clock = ctx.GetClock();
  const SteadyTime until = timeout ? clock.Steady() + *timeout : kForever;
  clock.SleepUntil(until, waiter);
  regs.clear();
  waiter.Cancel();

  // The sleep ends alike for a signal, ctx and the timeout, so the cause is read again here,
  // signals first: one that closed just as the time ran out still gives its index.
  if (int i = first_closed(); i >= 0) return i;
  if (ctx.Done()) return kWaitCanceled;
  return kWaitTimedOut;
}

int WaitAny(std::initializer_list<Signal> signals, const Context& ctx, std::optional<Duration> timeout) {
  return WaitAny(std::span<const Signal>(signals.begin(), signals.size()), ctx, timeout);
}

}  // namespace quorvand::core
