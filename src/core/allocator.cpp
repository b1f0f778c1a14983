#include "core/allocator.h"

#include <dlfcn.h>

#include <atomic>
#include <chrono>

namespace quorvand::core {

namespace {

using MallocxFn = void* (*)(size_t size, int flags);
using DallocxFn = void (*)(void* p, int flags);

// jemalloc's MALLOCX_ARENA(a) and MALLOCX_TCACHE_NONE: its header is not
// included, the functions being looked up at run time like mallctl.
constexpr int arenaFlag(unsigned arena) { return static_cast<int>((arena + 1) << 20); }
constexpr int kNoThreadCache = 1 << 8;

struct keptArena {
  MallocxFn allocate = nullptr;
  DallocxFn free = nullptr;
  int flags = 0;
  int index = -1;
};

// Decided once for the process, so that every block goes back the way it came.
const keptArena& kept() {
  static const keptArena arena = [] {
    keptArena k;
    MallctlFn ctl = Mallctl();
    auto allocate = reinterpret_cast<MallocxFn>(::dlsym(RTLD_DEFAULT, "mallocx"));
    auto free = reinterpret_cast<DallocxFn>(::dlsym(RTLD_DEFAULT, "dallocx"));
    if (ctl == nullptr || allocate == nullptr || free == nullptr) return k;
    unsigned index = 0;
    size_t len = sizeof(index);
    if (ctl("arenas.create", &index, &len, nullptr, 0) != 0) return k;
    k.allocate = allocate;
    k.free = free;
    k.flags = arenaFlag(index) | kNoThreadCache;
    k.index = static_cast<int>(index);
    return k;
  }();
  return arena;
}

}  // namespace

MallctlFn Mallctl() {
  static const MallctlFn fn = reinterpret_cast<MallctlFn>(::dlsym(RTLD_DEFAULT, "mallctl"));
  return fn;
}

void* AllocateKept(size_t bytes) {
  const keptArena& k = kept();
  if (k.allocate == nullptr) return ::operator new(bytes);
  // mallocx takes no request of 0 bytes.
  void* p = k.allocate(bytes == 0 ? 1 : bytes, k.flags);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void FreeKept(void* p, size_t bytes) noexcept {
  if (p == nullptr) return;
  const keptArena& k = kept();
  if (k.free == nullptr) {
    ::operator delete(p, bytes);
    return;
  }
  k.free(p, kNoThreadCache);
}

int KeptArena() { return kept().index; }

void ReleaseThreadCache() {
  MallctlFn fn = Mallctl();
  if (fn == nullptr) return;
  (void)fn("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
  static std::atomic<int64_t> lastPurge{0};
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  int64_t last = lastPurge.load(std::memory_order_relaxed);
  if (now - last < 1 || !lastPurge.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  // "arena.4096" names all arenas (MALLCTL_ARENAS_ALL).
  (void)fn("arena.4096.purge", nullptr, nullptr, nullptr, 0);
}

}  // namespace quorvand::core
