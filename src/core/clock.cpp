#include "core/clock.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "core/context.h"
#include "core/thread_name.h"
#include "core/thread_start.h"

namespace quorvand::core {

SteadyTime SteadyAfter(SteadyTime t, Duration d) {
  const Duration since_epoch = t.time_since_epoch();
  if (d > Duration::zero() && since_epoch > Duration::max() - d) return kForever;
  if (d < Duration::zero() && since_epoch < Duration::min() - d) return SteadyTime::min();
  return t + d;
}

bool Clock::SleepFor(Duration d, const Context& ctx) {
  if (d <= Duration::zero()) return !ctx.Done();
  return SleepUntil(SteadyAfter(Steady(), d), ctx);
}

namespace {

// Functions waiting for a steady time, earliest first; ties run in the order
// they were scheduled.
class TimerQueue {
 public:
  uint64_t Add(SteadyTime when, std::function<void()> fn) {
    const uint64_t id = ++next_id_;
    queue_.emplace(std::make_pair(when, id), std::move(fn));
    index_.emplace(id, when);
    return id;
  }

  // Removes id; its function is moved to *out so the caller can destroy it
  // outside its lock.
  bool Remove(uint64_t id, std::function<void()>* out) {
    auto it = index_.find(id);
    if (it == index_.end()) return false;
    auto q = queue_.find(std::make_pair(it->second, id));
    *out = std::move(q->second);
    queue_.erase(q);
    index_.erase(it);
    return true;
  }

  bool Empty() const { return queue_.empty(); }
  size_t Size() const { return queue_.size(); }
  SteadyTime Earliest() const { return queue_.begin()->first.first; }

  std::function<void()> PopEarliest() {
    auto q = queue_.begin();
    std::function<void()> fn = std::move(q->second);
    index_.erase(q->first.second);
    queue_.erase(q);
    return fn;
  }

 private:
  std::map<std::pair<SteadyTime, uint64_t>, std::function<void()>> queue_;
  std::unordered_map<uint64_t, SteadyTime> index_;
  uint64_t next_id_ = 0;
};

}  // namespace

namespace detail {

class RealClockImpl final : public Clock {
 public:
  WallTime Now() const override { return std::chrono::system_clock::now(); }
  SteadyTime Steady() const override { return std::chrono::steady_clock::now(); }

  bool SleepUntil(SteadyTime deadline, const Context& ctx) override {
    if (ctx.Done()) return false;
    return !ctx.WaitDoneUntil(deadline);
  }

  uint64_t Schedule(SteadyTime when, std::function<void()> fn) override {
    if (!started_.load(std::memory_order_acquire)) (void)start();
    bool wake;
    uint64_t id;
    {
      std::lock_guard lock(mu_);
      id = timers_.Add(when, std::move(fn));
      // Wake the thread only when it sleeps past the new time; most timers
      // (deadlines that get cancelled) are later than what it waits for.
      wake = when < wake_at_;
      if (wake) wake_at_ = when;
    }
    if (wake) cv_.notify_one();
    return id;
  }

  bool Unschedule(uint64_t id) override {
    std::function<void()> removed;
    std::lock_guard lock(mu_);
    return timers_.Remove(id, &removed);
  }

  Result<void> start() {
    std::lock_guard lock(startMu_);
    if (started_.load()) return Ok();
    auto r = StartDetached("the clock's timers", [this] { Run(); });
    if (r) started_.store(true, std::memory_order_release);
    return r;
  }

 private:

  // The timer thread; it lives as long as the process (the clock is never
  // destroyed).
  void Run() {
    NameThread("clock-timer");
    std::unique_lock lock(mu_);
    for (;;) {
      if (timers_.Empty()) {
        wake_at_ = kForever;
        cv_.wait(lock);
        continue;
      }
      const SteadyTime when = timers_.Earliest();
      if (when > std::chrono::steady_clock::now()) {
        wake_at_ = when;
        cv_.wait_until(lock, when);
        continue;
      }
      // Awake: a timer added now is seen at the next pass without a wake-up.
      wake_at_ = SteadyTime::min();
      std::function<void()> fn = timers_.PopEarliest();
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
    }
  }

  // Whether the timer thread runs; starts are tried (under startMu_) at each
  // Schedule until one is given a thread, the timers waiting meanwhile.
  std::atomic<bool> started_{false};
  std::mutex startMu_;
  std::mutex mu_;  // guards timers_ and wake_at_
  std::condition_variable cv_;
  TimerQueue timers_;
  // When the timer thread will wake on its own (kForever: only when
  // notified; min: it is awake).
  SteadyTime wake_at_ = SteadyTime::min();
};

}  // namespace detail

Clock& RealClock() {
  // Leaked on purpose: its detached timer thread may run until the process
  // ends, after static destructors.
  static detail::RealClockImpl* clock = new detail::RealClockImpl();
  return *clock;
}

Result<void> StartRealClockTimers() { return static_cast<detail::RealClockImpl&>(RealClock()).start(); }

// ---- FakeClock ----

struct FakeClock::Impl {
  mutable std::mutex mu;  // guards everything below but advance_mu
  // Notified whenever time moves, the set of waiters changes or timers are
  // added: sleepers and BlockUntil* share it.
  mutable std::condition_variable cv;
  WallTime wall;
  SteadyTime steady;
  TimerQueue timers;
  size_t waiters = 0;
  // Serializes Advance/Set, which run timer functions outside mu.
  std::mutex advance_mu;
};

namespace {
// 2024-01-02T03:04:05Z
constexpr WallTime kFakeStart{std::chrono::seconds(1704164645)};
constexpr SteadyTime kFakeSteadyStart{std::chrono::hours(24)};
}  // namespace

FakeClock::FakeClock() : FakeClock(kFakeStart) {}

FakeClock::FakeClock(WallTime start) : impl_(new Impl) {
  impl_->wall = start;
  impl_->steady = kFakeSteadyStart;
}

FakeClock::~FakeClock() { delete impl_; }

WallTime FakeClock::Now() const {
  std::lock_guard lock(impl_->mu);
  return impl_->wall;
}

SteadyTime FakeClock::Steady() const {
  std::lock_guard lock(impl_->mu);
  return impl_->steady;
}

bool FakeClock::SleepUntil(SteadyTime deadline, const Context& ctx) {
  if (ctx.Done()) return false;
  Impl* impl = impl_;
  Registration reg = ctx.OnCancel([impl] {
    std::lock_guard lock(impl->mu);
    impl->cv.notify_all();
  });
  bool ended;
  {
    std::unique_lock lock(impl->mu);
    ++impl->waiters;
    impl->cv.notify_all();
    impl->cv.wait(lock, [&] { return impl->steady >= deadline || ctx.Done(); });
    --impl->waiters;
    impl->cv.notify_all();
    ended = ctx.Done();
  }
  reg.Stop();
  return !ended;
}

uint64_t FakeClock::Schedule(SteadyTime when, std::function<void()> fn) {
  std::lock_guard lock(impl_->mu);
  const uint64_t id = impl_->timers.Add(when, std::move(fn));
  impl_->cv.notify_all();
  return id;
}

bool FakeClock::Unschedule(uint64_t id) {
  std::function<void()> removed;
  std::lock_guard lock(impl_->mu);
  const bool ok = impl_->timers.Remove(id, &removed);
  if (ok) impl_->cv.notify_all();
  return ok;
}

void FakeClock::Advance(Duration d) {
  std::lock_guard advancing(impl_->advance_mu);
  SteadyTime target;
  {
    std::lock_guard lock(impl_->mu);
    target = SteadyAfter(impl_->steady, std::max(d, Duration::zero()));
  }
  AdvanceTo(target);
}

void FakeClock::Set(WallTime t) {
  std::lock_guard advancing(impl_->advance_mu);
  SteadyTime target;
  {
    std::lock_guard lock(impl_->mu);
    if (t <= impl_->wall) {
      impl_->wall = t;
      impl_->cv.notify_all();
      return;
    }
    target = SteadyAfter(impl_->steady, std::chrono::duration_cast<Duration>(t - impl_->wall));
  }
  AdvanceTo(target);
}

void FakeClock::AdvanceTo(SteadyTime target) {
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(impl_->mu);
      auto step_to = [&](SteadyTime t) {
        if (t > impl_->steady) {
          impl_->wall += std::chrono::duration_cast<WallTime::duration>(t - impl_->steady);
          impl_->steady = t;
        }
        impl_->cv.notify_all();
      };
      if (impl_->timers.Empty() || impl_->timers.Earliest() > target) {
        step_to(target);
        return;
      }
      step_to(impl_->timers.Earliest());
      fn = impl_->timers.PopEarliest();
    }
    fn();
  }
}

size_t FakeClock::Waiters() const {
  std::lock_guard lock(impl_->mu);
  return impl_->waiters;
}

size_t FakeClock::PendingTimers() const {
  std::lock_guard lock(impl_->mu);
  return impl_->timers.Size();
}

bool FakeClock::BlockUntilWaiters(size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, bound, [&] { return impl_->waiters >= n; });
}

bool FakeClock::BlockUntilTimers(size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, bound, [&] { return impl_->timers.Size() >= n; });
}

}  // namespace quorvand::core
