#include "core/context.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>


namespace quorvand::core {

namespace {

// Marks a cause so that Is(err, kind) holds for it as well: the cause keeps
// its message, and both the cause and the kind are found by Is().
struct CanceledBy {};

Error MarkAs(Error cause, const Error& kind) {
  if (Is(cause, ErrCanceled) || Is(cause, ErrDeadlineExceeded)) return cause;
  std::string message = cause.Message();
  return Error::WithDetail(std::move(message), CanceledBy{}, {std::move(cause), kind});
}

}  // namespace

namespace detail {

struct ContextState {
  ContextState(Clock* c, std::shared_ptr<ContextState> p) : clock(c), parent(std::move(p)) {}

  // Ends the context with err (already marked); only the first call acts.
  void End(const Error& e) {
    Registration from_parent;
    uint64_t timer = 0;
    {
      std::lock_guard lock(mu);
      if (ended.load(std::memory_order_relaxed)) return;
      err = e;
      ended.store(true, std::memory_order_release);
      from_parent = std::move(parent_registration);
      timer = std::exchange(deadline_timer, 0);
    }
    // Outside mu: the parent may be running our own propagation callback,
    // which takes mu (and returns at once, seeing ended).
    from_parent.Stop();
    if (timer != 0) clock->Unschedule(timer);
    done.Close();
  }

  std::optional<Error> Err() const {
    if (!ended.load(std::memory_order_acquire)) return std::nullopt;
    std::lock_guard lock(mu);
    return err;
  }

  Clock* const clock;
  // Keeps the ancestors alive: their ends must still reach this context.
  const std::shared_ptr<ContextState> parent;
  std::optional<WallTime> deadline;  // set before the context is shared
  Signal done;                       // closed when the context ends

  std::atomic<bool> ended{false};  // written under mu
  mutable std::mutex mu;           // guards the fields below
  std::optional<Error> err;
  Registration parent_registration;
  uint64_t deadline_timer = 0;
};

}  // namespace detail

using detail::ContextState;

namespace {

// A child of parent (null: the background context), linked so that the
// parent's end ends the child.
std::shared_ptr<ContextState> NewChild(const std::shared_ptr<ContextState>& parent, Clock* clock) {
  auto child = std::make_shared<ContextState>(clock, parent);
  if (!parent) return child;
  child->deadline = parent->deadline;
  std::weak_ptr<ContextState> weak = child;
  ContextState* p = parent.get();
  // Runs at once when the parent has already ended.
  Registration reg = parent->done.OnClose([weak, p] {
    if (auto c = weak.lock()) c->End(*p->Err());
  });
  std::lock_guard lock(child->mu);
  if (!child->ended.load(std::memory_order_relaxed)) child->parent_registration = std::move(reg);
  return child;
}

}  // namespace

// ---- Context ----

bool Context::Done() const { return state_ && state_->ended.load(std::memory_order_acquire); }

std::optional<Error> Context::Err() const {
  if (!state_) return std::nullopt;
  return state_->Err();
}

void Context::Cancel() {
  if (state_) state_->End(ErrCanceled);
}

void Context::Cancel(Error cause) {
  if (state_) state_->End(MarkAs(std::move(cause), ErrCanceled));
}

std::optional<WallTime> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

bool Context::Cancellable() const { return state_ != nullptr; }

Clock& Context::GetClock() const { return state_ ? *state_->clock : RealClock(); }

Registration Context::OnCancel(std::function<void()> fn) const {
  if (!state_) return {};
  return state_->done.OnClose(std::move(fn));
}

void Context::Wait() const {
  if (!state_) {
    // The background context never ends.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  state_->done.Wait();
}

bool Context::WaitFor(Duration d) const { return GetClock().SleepFor(d, *this); }

bool Context::WaitUntil(WallTime t) const {
  Clock& clock = GetClock();
  return clock.SleepFor(std::chrono::duration_cast<Duration>(t - clock.Now()), *this);
}

bool Context::WaitDoneUntil(SteadyTime t) const {
  if (!state_) {
    if (t == kForever) Wait();
    std::this_thread::sleep_until(t);
    return false;
  }
  return state_->done.WaitUntil(t);
}

// ---- constructors ----

Context Background() { return Context(); }

Context WithCancel(const Context& parent) {
  Clock* clock = &parent.GetClock();
  return Context(NewChild(parent.state_, clock));
}

Context WithClock(const Context& parent, Clock& clock) { return Context(NewChild(parent.state_, &clock)); }

namespace {

// The child of parent that ends at wall time `deadline`, which is `timeout`
// from now; the wait itself runs on steady time.
std::shared_ptr<ContextState> NewDeadlineChild(const std::shared_ptr<ContextState>& parent_state, Clock* clock,
                                               WallTime deadline, Duration timeout, std::optional<Error> cause) {
  const SteadyTime steady_deadline = SteadyAfter(clock->Steady(), timeout);
  std::shared_ptr<ContextState> child = NewChild(parent_state, clock);
  if (child->deadline && *child->deadline <= deadline) {
    // An ancestor ends it first; its end reaches the child anyway.
    return child;
  }
  child->deadline = deadline;
  const Error err = cause ? MarkAs(std::move(*cause), ErrDeadlineExceeded) : ErrDeadlineExceeded;
  if (timeout <= Duration::zero()) {
    child->End(err);
    return child;
  }
  std::weak_ptr<ContextState> weak = child;
  const uint64_t timer = clock->Schedule(steady_deadline, [weak, err] {
    if (auto c = weak.lock()) c->End(err);
  });
  bool keep;
  {
    std::lock_guard lock(child->mu);
    keep = !child->ended.load(std::memory_order_relaxed);
    if (keep) child->deadline_timer = timer;
  }
  if (!keep) clock->Unschedule(timer);
  return child;
}

}  // namespace

Context WithDeadline(const Context& parent, WallTime deadline, std::optional<Error> cause) {
  Clock* clock = &parent.GetClock();
  const WallTime now = clock->Now();
  const Duration timeout = std::chrono::duration_cast<Duration>(deadline - now);
  return Context(NewDeadlineChild(parent.state_, clock, deadline, timeout, std::move(cause)));
}

Context WithTimeout(const Context& parent, Duration timeout, std::optional<Error> cause) {
  Clock* clock = &parent.GetClock();
  const WallTime now = clock->Now();
  WallTime deadline;
  if (timeout > Duration::zero() && timeout > WallTime::max() - now) {
    deadline = WallTime::max();
  } else {
    deadline = now + std::chrono::duration_cast<WallTime::duration>(timeout);
  }
  return Context(NewDeadlineChild(parent.state_, clock, deadline, timeout, std::move(cause)));
}

}  // namespace quorvand::core
