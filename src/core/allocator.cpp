#include "core/allocator.h"

#include <dlfcn.h>

#include <atomic>
#include <chrono>

namespace quorvand::core {

MallctlFn Mallctl() {
  static const MallctlFn fn = reinterpret_cast<MallctlFn>(::dlsym(RTLD_DEFAULT, "mallctl"));
  return fn;
}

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
