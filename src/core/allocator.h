// The allocator's controls: jemalloc's mallctl, which the executable
// exports. Test programs and builds with glibc's allocator have none; the
// calls here then do nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>

namespace quorvand::core {

using MallctlFn = int (*)(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen);

// jemalloc's mallctl, or null without jemalloc.
MallctlFn Mallctl();

// For a pool's worker that ran much work and found its queue empty. Its
// thread cache holds blocks its work freed (up to a few hundred per size
// class), and each keeps the whole slab it was cut from in use: after a
// burst of pods that a few long-lived objects outlive, the slabs the read
// pool's and the watcher's workers had freed stayed resident (21 and 10 MB
// of a 2,000-pod burst's +52 MB, 30 s after). The cache's blocks go back
// to the allocator, and the pages left empty go back to the system, at
// most once a second for the whole process (the allocator otherwise
// returns them only as it is used, which an idle daemon hardly does).
// Costs a few lock round trips and the page faults of the next work.
void ReleaseThreadCache();

// A worker's count of the work it ran since it last gave its thread cache
// back. Where it finds nothing to do it calls WhenIdle: after `after` pieces
// of work, at most once per `every`, the cache goes back. Counting
// from the last release rather than waiting for long idleness: the burst's
// last work and a trickle after it (a few pods that go on writing) still
// give back what the burst left, once.
class IdleCacheRelease {
 public:
  using Clock = std::chrono::steady_clock;
  explicit IdleCacheRelease(int64_t after, Clock::duration every = std::chrono::seconds(10))
      : after_(after), every_(every), last_(Clock::now()) {}
  void Worked(int64_t n = 1) noexcept { work_ += n; }
  // ReleaseThreadCache when due, and the count starts again: whether it
  // released.
  bool WhenIdle() {
    if (!due()) return false;
    release();
    return true;
  }
  // The same for a loop that holds `held` while it looks for work: the
  // release runs outside it, and the loop looks again after.
  template <class Lock>
  bool WhenIdle(Lock& held) {
    if (!due()) return false;
    held.unlock();
    release();
    held.lock();
    return true;
  }

 private:
  bool due() const noexcept { return work_ >= after_ && Clock::now() - last_ >= every_; }
  void release() {
    ReleaseThreadCache();
    work_ = 0;
    last_ = Clock::now();
  }

  const int64_t after_;
  const Clock::duration every_;
  int64_t work_ = 0;
  Clock::time_point last_;
};

// Memory for records that outlive the burst of work that made them: the
// books of files and pods a burst of pods leaves behind (acknowledgement
// watermarks, refresh times, the names of closed units' files, the uids of
// departed pods). Made one at a time
// between the burst's short-lived allocations, a few thousand of them each
// kept a slab of those resident once the burst was over: after 5,000 pods
// came and went, 12 MB allocated held 52 MB of pages, nearly all of it in
// the 32- to 224-byte classes these records fall in. With jemalloc they come
// from an arena of their own, past the threads' caches, whose slabs hold
// nothing else; without it from operator new. Throws std::bad_alloc.
void* AllocateKept(size_t bytes);
void FreeKept(void* p, size_t bytes) noexcept;
// The arena AllocateKept draws from, or -1 without jemalloc (tests).
int KeptArena();

// An allocator for containers of such records.
template <class T>
struct KeptAllocator {
  static_assert(alignof(T) <= alignof(std::max_align_t));
  using value_type = T;
  KeptAllocator() noexcept = default;
  template <class U>
  KeptAllocator(const KeptAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)
  T* allocate(size_t n) {
    if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(AllocateKept(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept { FreeKept(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const KeptAllocator<U>&) const noexcept {
    return true;
  }
};

// A string of such a record.
using KeptString = std::basic_string<char, std::char_traits<char>, KeptAllocator<char>>;

}  // namespace quorvand::core
