// Channel<T>: a bounded queue between tasks, with close.
//
// Producers Send() into it and block while it is full; consumers Receive()
// and block while it is empty. Close() says no more values will come:
// sends fail from then on, and receivers first take what is still queued,
// then get "closed" (an empty optional). Waits can be cut short by a
// Context.
//
//   Channel<Item> queue(4096);
//   // producer task
//   if (!queue.Send(ctx, std::move(item))) return;  // ctx ended or closed
//   // consumer task
//   while (std::optional<Item> item = queue.Receive(ctx)) { ... }
//   // or, everything queued under one lock
//   std::deque<Item> taken;
//   while (queue.ReceiveAll(taken)) { for (Item& i : taken) ...; taken.clear(); }
//
// Capacity: values are queued up to Capacity(); a capacity of 0 is treated as
// 1 (there is no rendezvous mode: a send completes once the value is queued).
//
// Sender wake-ups: by default a sender blocked on a full channel is woken by
// the first value taken. A channel made with a resume mark below that wakes
// its blocked senders only once the queue has drained to the mark, so that a
// fast producer feeding a slower consumer refills the freed room in one go
// instead of sleeping and waking for every value (each wake-up is a context
// switch on both sides). Only for a consumer that never waits on the
// producer while values are still queued: a sender may stay blocked while
// there is room above the mark. Sends that find room never wait either way.
//
// A task that must not wait (a read turn on a shared worker) sends with
// TrySend(v, room): a full channel hands back a signal that closes once a
// sender blocked now would be woken (room freed down to the resume mark) or
// the channel closes, and the task tries again then:
//
//   Signal room;
//   if (!queue.TrySend(std::move(item), room)) { ... keep item, retry once room closes ... }
//
// A value passed to a send that fails (closed, full for TrySend, context
// ended) is left untouched in the caller's variable, so nothing is lost.
// T may be move-only.
//
// Thread-safe: any number of producers and consumers. The Channel must
// outlive every call on it; share it by reference or shared_ptr.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "core/context.h"
#include "core/signal.h"

namespace quorvand::core {

template <typename T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity), resumeAt_(capacity_ - 1) {}
  // Blocked senders are woken once at most `resumeAt` values are queued
  // (values of capacity - 1 and above: at the first value taken).
  Channel(size_t capacity, size_t resumeAt)
      : capacity_(capacity == 0 ? 1 : capacity), resumeAt_(std::min(resumeAt, capacity_ - 1)) {}

  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks until there is room, then queues v. Returns false (v untouched)
  // when the channel is or becomes closed.
  bool Send(T&& v) { return SendImpl(nullptr, v); }
  bool Send(const T& v) {
    T copy(v);
    return SendImpl(nullptr, copy);
  }

  // As Send, but also gives up (returns false, v untouched) when ctx ends
  // first. An ended ctx fails at once, even when there is room.
  bool Send(const Context& ctx, T&& v) { return SendImpl(&ctx, v); }
  bool Send(const Context& ctx, const T& v) {
    T copy(v);
    return SendImpl(&ctx, copy);
  }

  // Queues v when there is room right now. Returns false (v untouched) when
  // full or closed.
  bool TrySend(T&& v) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(v));
    }
    not_empty_.notify_one();
    return true;
  }
  bool TrySend(const T& v) {
    T copy(v);
    return TrySend(std::move(copy));
  }

  // As TrySend, for a task that must not wait: when it returns false (v
  // untouched), `room` is set to a signal that closes once a sender blocked
  // now would be woken (a take leaves the queue at or below the resume
  // mark; without a mark, the first value taken) or the channel closes. On
  // a closed channel the signal is closed already. The signal is taken
  // under the lock that every take holds, so a take that frees room after
  // the failed send always closes it. The senders turned away until then
  // share one signal; a retry that finds the channel full again gets a new
  // one, and may: room that frees is not kept for anyone.
  bool TrySend(T&& v, Signal& room) {
    {
      std::lock_guard lock(mu_);
      if (closed_) {
        room = ClosedSignal();
        return false;
      }
      if (items_.size() >= capacity_) {
        if (!room_) room_.emplace();
        room = *room_;
        return false;
      }
      items_.push_back(std::move(v));
    }
    not_empty_.notify_one();
    return true;
  }

  // Blocks until a value is queued and takes it. Returns empty once the
  // channel is closed and drained.
  std::optional<T> Receive() { return ReceiveImpl(nullptr); }

  // As Receive, but returns empty as well when ctx ends first (an ended ctx
  // returns empty at once, even when values are queued; check ctx.Done() to
  // tell this from a closed channel).
  std::optional<T> Receive(const Context& ctx) { return ReceiveImpl(&ctx); }

  // Takes a value when one is queued right now; else empty (closed or not).
  std::optional<T> TryReceive() {
    std::optional<T> v;
    bool wake = false;
    std::optional<Signal> room;
    {
      std::lock_guard lock(mu_);
      if (items_.empty()) return std::nullopt;
      v.emplace(std::move(items_.front()));
      items_.pop_front();
      wake = WakeSender();
      room = TakeRoom();
    }
    if (wake) not_full_.notify_one();
    if (room) room->Close();
    return v;
  }

  // Blocks until a value is queued, then takes every queued value at once,
  // in order, appending them to `out` (a swap when `out` is empty, so its
  // storage is reused from call to call). Returns false, `out` untouched,
  // once the channel is closed and drained. One lock for the lot, for a
  // consumer that takes values faster one by one than it can afford a lock
  // each; blocked senders are woken, since the queue is then empty.
  bool ReceiveAll(std::deque<T>& out) {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return false;
    if (out.empty()) {
      out.swap(items_);
    } else {
      for (T& v : items_) out.push_back(std::move(v));
      items_.clear();
    }
    const bool wake = sendersWaiting_ > 0;
    std::optional<Signal> room = std::exchange(room_, std::nullopt);
    lock.unlock();
    if (wake) not_full_.notify_all();
    if (room) room->Close();
    return true;
  }

  // Closes the channel: later sends fail, blocked senders give up, and
  // blocked receivers wake once the queue is empty. Returns true for the call
  // that closed it (idempotent).
  bool Close() {
    std::optional<Signal> room;
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      closed_ = true;
      room = std::exchange(room_, std::nullopt);
    }
    not_empty_.notify_all();
    not_full_.notify_all();
    if (room) room->Close();
    return true;
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Values queued right now.
  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  // Senders blocked on a full channel right now.
  size_t BlockedSenders() const {
    std::lock_guard lock(mu_);
    return sendersWaiting_;
  }

  // The most values the channel queues (at least 1).
  size_t Capacity() const { return capacity_; }

 private:
  // After a value was taken, under mu_: whether a blocked sender is woken.
  bool WakeSender() const {
    if (resumeAt_ + 1 >= capacity_) return true;
    return sendersWaiting_ > 0 && items_.size() <= resumeAt_;
  }

  // After a value was taken, under mu_: the signal of the senders TrySend
  // turned away, when it is to close now (outside the lock: its callbacks
  // run on the closing thread).
  std::optional<Signal> TakeRoom() {
    if (!room_ || items_.size() > resumeAt_) return std::nullopt;
    return std::exchange(room_, std::nullopt);
  }


  // Wakes every waiter of cv when ctx ends, so it can notice. Registered only
  // when a call is about to block.
  Registration WakeOnCancel(const Context* ctx, std::condition_variable& cv) {
    if (ctx == nullptr || !ctx->Cancellable()) return {};
    return ctx->OnCancel([this, &cv] {
      std::lock_guard lock(mu_);
      cv.notify_all();
    });
  }

  bool SendImpl(const Context* ctx, T& v) {
    std::unique_lock lock(mu_);
    if (closed_ || (ctx && ctx->Done())) return false;
    if (items_.size() < capacity_) {
      items_.push_back(std::move(v));
      lock.unlock();
      not_empty_.notify_one();
      return true;
    }
    lock.unlock();
    Registration wake = WakeOnCancel(ctx, not_full_);
    lock.lock();
    ++sendersWaiting_;
    not_full_.wait(lock, [&] { return closed_ || (ctx && ctx->Done()) || items_.size() < capacity_; });
    --sendersWaiting_;
    const bool ok = !closed_ && !(ctx && ctx->Done());
    if (ok) items_.push_back(std::move(v));
    // A sender leaving without its slot passes the wake-up on.
    const bool pass_on = !ok && !closed_ && items_.size() < capacity_;
    lock.unlock();
    if (ok) not_empty_.notify_one();
    if (pass_on) not_full_.notify_one();
    wake.Stop();
    return ok;
  }

  std::optional<T> ReceiveImpl(const Context* ctx) {
    Registration wake;
    std::unique_lock lock(mu_);
    if (ctx && ctx->Done()) return std::nullopt;
    if (items_.empty() && !closed_) {
      lock.unlock();
      wake = WakeOnCancel(ctx, not_empty_);
      lock.lock();
      not_empty_.wait(lock, [&] { return closed_ || (ctx && ctx->Done()) || !items_.empty(); });
    }
    std::optional<T> v;
    bool pass_on = false;
    bool wake_sender = false;
    std::optional<Signal> room;
    if (ctx && ctx->Done()) {
      // A receiver leaving without a value passes the wake-up on.
      pass_on = !items_.empty();
    } else if (!items_.empty()) {
      v.emplace(std::move(items_.front()));
      items_.pop_front();
      wake_sender = WakeSender();
      room = TakeRoom();
    }
    lock.unlock();
    if (wake_sender) not_full_.notify_one();
    if (pass_on) not_empty_.notify_one();
    if (room) room->Close();
    wake.Stop();
    return v;
  }

  const size_t capacity_;
  const size_t resumeAt_;
  mutable std::mutex mu_;  // guards items_, closed_, sendersWaiting_ and room_
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  bool closed_ = false;
  size_t sendersWaiting_ = 0;
  // Closed and dropped once room frees or the channel closes; made only when
  // TrySend(v, room) found the channel full (a signal is an allocation).
  std::optional<Signal> room_;
};

}  // namespace quorvand::core
