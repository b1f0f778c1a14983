/*
 * Divides a fixed number of bytes between rooms, one step at a time, under a single mutex. Grow
 * asks fits whether a step may go to its room, queues the room when it may not, and sleeps on a
 * condition variable that giving room back signals. The order of the holder list decides which
 * arriving body counts as the oldest, and the order of the waiter list decides who goes first. A
 * waiting Grow drops the mutex before it asks other owners for stalled room, since their Release
 * takes it too.
 */
#include "pipeline/input/prometheus/body_budget.h"

#include <algorithm>
#include <vector>

#include "core/signal.h"

namespace quorvand::pipeline::input::prometheus {

namespace {
// How often a waiter looks again besides the wake-ups of releases: an
// owner's stall and a waiter's own time pass without one.
constexpr std::chrono::milliseconds kWaitPoll{50};
}  // namespace

BodyBudget& ScrapeBodyBudget() {
  static BodyBudget budget;
  return budget;
}

BodyBudget::BodyBudget(Limits limits) : limits_(limits) {}

int64_t BodyBudget::Held() const {
  std::lock_guard lock(mu_);
  return held_;
}

size_t BodyBudget::Holders() const {
  std::lock_guard lock(mu_);
  return holders_.size();
}

size_t BodyBudget::Waiting() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

bool BodyBudget::fits(const Room& r) const {
  // With the default limits and 200 MiB held, 55 MiB stay free after a step. An oldest body
  // holding 10 MiB may still need 54, so a room within its share gets the step, while one already
  // at 16 MiB needs 54 + 64 = 118 and waits.
  const int64_t freeAfter = limits_.total - held_ - limits_.step;
  if (freeAfter < 0) return false;
  const Room* oldest = nullptr;
  for (const Room* h : holders_) {
    if (!h->filled_) {
      oldest = h;
      break;
    }
  }
  if (oldest == nullptr || oldest == &r) return true;
  const int64_t forOldest = std::max<int64_t>(0, limits_.body - oldest->held_);
  if (r.held_ + limits_.step <= limits_.share) return freeAfter >= forOldest;
  return freeAfter >= forOldest + limits_.reserve;
}

void BodyBudget::reclaimStalled(const Room* asking) {
  // Owners are collected under the lock but called after it, because GiveBackStalled may release a
  // room, and that locks mu_ again.
  std::vector<std::weak_ptr<Stallable>> owners;
  {
    std::lock_guard lock(mu_);
    owners.reserve(holders_.size());
    for (const Room* r : holders_) {
      if (r != asking && !r->owner_.expired()) owners.push_back(r->owner_);
    }
  }
  for (auto& w : owners) {
    if (auto owner = w.lock()) owner->GiveBackStalled();
  }
}

BodyBudget::Room::Room(BodyBudget& budget, std::weak_ptr<Stallable> owner)
    : budget_(budget), owner_(std::move(owner)) {}

BodyBudget::Room::~Room() { Release(); }

int64_t BodyBudget::Room::Held() const {
  std::lock_guard lock(budget_.mu_);
  return held_;
}

void BodyBudget::Room::Keep(int64_t bytes) {
  const int64_t step = budget_.limits_.step;
  // Rounds up to whole steps: with a step of 1024, 1025 bytes keep 2048. Zero goes through
  // Release, which also takes the room off holders_.
  const int64_t keep = (std::max<int64_t>(bytes, 0) + step - 1) / step * step;
  if (keep == 0) {
    Release();
    return;
  }
  {
    std::lock_guard lock(budget_.mu_);
    if (keep >= held_) return;
    budget_.held_ -= held_ - keep;
    held_ = keep;
  }
  budget_.freed_.notify_all();
}

void BodyBudget::Room::Filled(int64_t bytes) {
  {
    std::lock_guard lock(budget_.mu_);
    filled_ = true;
  }
  Keep(bytes);
  // Another body may now be the oldest arriving.
  budget_.freed_.notify_all();
}

void BodyBudget::Room::Release() {
  {
    std::lock_guard lock(budget_.mu_);
    if (held_ == 0 && !listed_) return;
    budget_.held_ -= held_;
    held_ = 0;
    filled_ = false;
    // at_ is a valid iterator only while listed_ is true, so the two change together under the
    // lock.
    if (listed_) budget_.holders_.erase(at_);
    listed_ = false;
  }
  budget_.freed_.notify_all();
}

bool BodyBudget::Room::Grow(const core::Context& ctx, int64_t bytes, const std::function<void()>& whileWaiting) {
  BodyBudget& b = budget_;
  const int64_t step = b.limits_.step;
  core::Registration wake;
  std::unique_lock lock(b.mu_);
  if (held_ >= bytes) return true;
  if (ctx.Done()) return false;
  std::list<std::pair<uint64_t, const Room*>>::iterator waiting;
  bool queued = false;
  // Whether this room may take a step now: it fits, and no waiter before it
  // could take one.
  auto mayTake = [&] {
    if (!b.fits(*this)) return false;
    if (!queued) {
      return std::none_of(b.waiters_.begin(), b.waiters_.end(), [&](const auto& w) { return b.fits(*w.second); });
    }
    for (auto it = b.waiters_.begin(); it != waiting; ++it) {
      if (b.fits(*it->second)) return false;
    }
    return true;
  };
  bool ok = true;
  while (held_ < bytes) {
    if (mayTake()) {
      held_ += step;
      b.held_ += step;
      if (!listed_) {
        at_ = b.holders_.insert(b.holders_.end(), this);
        listed_ = true;
      }
      continue;
    }
    if (!queued) {
      waiting = b.waiters_.insert(b.waiters_.end(), {b.nextTicket_++, this});
      queued = true;
      if (ctx.Cancellable()) {
        // The callback locks mu_ itself, so it is registered with the lock dropped. The loop then
        // starts over, as room may have come free meanwhile.
        lock.unlock();
        wake = ctx.OnCancel([&b] {
          std::lock_guard l(b.mu_);
          b.freed_.notify_all();
        });
        lock.lock();
        continue;
      }
    }
    // Checked only after mayTake said no. Steps taken earlier in this call stay with the room
    // until Keep or Release.
    if (ctx.Done()) {
      ok = false;
      break;
    }
    lock.unlock();
    if (whileWaiting) whileWaiting();
    b.reclaimStalled(this);
    lock.lock();
    // A release made while the lock was dropped has already sent its signal, so sleeping without
    // this second look could waste a whole poll.
    if (mayTake() || ctx.Done()) continue;
    b.freed_.wait_for(lock, kWaitPoll);
  }
  if (queued) {
    b.waiters_.erase(waiting);
    // A waiter before others leaving may let them take a step.
    lock.unlock();
    b.freed_.notify_all();
  } else {
    lock.unlock();
  }
  wake.Stop();
  return ok;
}

}  // namespace quorvand::pipeline::input::prometheus
