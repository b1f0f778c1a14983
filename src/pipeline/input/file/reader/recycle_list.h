// recycleList: the free list of objects a reader recycles (acknowledgement
// payloads, events). Any task gives objects back (push); the read task
// takes them all at once (takeAll); once the reader is detached the list is
// closed and push refuses, so the giver frees the object itself.
//
// A lock-free stack: push is a compare-and-swap, takeAll a compare-and-swap, close an
// exchange. As objects are only ever taken all at once, a pushed head
// is never popped alone and the stack has no ABA hazard. `Next` is the
// object's link, which the list owns while the object is in it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace quorvand::pipeline::input::file::reader {

template <typename T, T*& (*Next)(T*) noexcept>
class recycleList {
 public:
  // Puts `p` on the list; false, leaving it to the caller, once closed.
  bool push(T* p) noexcept {
    T* head = head_.load(std::memory_order_acquire);
    do {
      if (head == closed()) return false;
      Next(p) = head;
    } while (!head_.compare_exchange_weak(head, p, std::memory_order_acq_rel, std::memory_order_acquire));
    return true;
  }
  // Everything on the list (linked through Next), or nullptr; nullptr once
  // closed.
  T* takeAll() noexcept {
    T* all = head_.load(std::memory_order_acquire);
    do {
      if (all == nullptr || all == closed()) return nullptr;
    } while (!head_.compare_exchange_weak(all, nullptr, std::memory_order_acquire, std::memory_order_acquire));
    return all;
  }
  // Closes the list and returns what it held (nullptr when nothing).
  T* close() noexcept {
    T* all = head_.exchange(closed(), std::memory_order_acq_rel);
    return all == closed() ? nullptr : all;
  }

 private:
  static T* closed() noexcept { return reinterpret_cast<T*>(uintptr_t{1}); }
  std::atomic<T*> head_{nullptr};
};

// Keeps at most `keep` of the objects free for reuse: those on the owner's
// own list `local` (linked through Next) and those given back to `list`;
// each of the others goes to `drop`, which frees it. Returns how many were
// dropped. Called by the task that takes from `list`.
template <typename T, T*& (*Next)(T*) noexcept, typename Drop>
size_t keepFree(T*& local, recycleList<T, Next>& list, size_t keep, Drop drop) {
  T* all = local;
  if (T* given = list.takeAll()) {
    T* last = given;
    while (Next(last) != nullptr) last = Next(last);
    Next(last) = all;
    all = given;
  }
  local = nullptr;
  size_t kept = 0;
  size_t dropped = 0;
  while (all != nullptr) {
    T* next = Next(all);
    if (kept < keep) {
      Next(all) = local;
      local = all;
      ++kept;
    } else {
      drop(all);
      ++dropped;
    }
    all = next;
  }
  return dropped;
}

}  // namespace quorvand::pipeline::input::file::reader
