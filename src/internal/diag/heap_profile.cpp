/*
 * Drives jemalloc's sampling profiler through mallctl calls made by name. Both public functions
 * first pass through heapProfiler, which yields the call or an error. StartHeapProfile then
 * switches prof.active on; HeapProfile purges, dumps to a temporary file, reads it back and
 * switches sampling off. The two calls share only jemalloc's own switch.
 */
#include "internal/diag/heap_profile.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "core/allocator.h"
#include "core/readfile.h"
#include "core/syserr.h"

namespace quorvand::internal::diag {
namespace {

using mallctlFn = core::MallctlFn;

// A name jemalloc rejects and a flag that is off both give false, so heapProfiler needs no
// separate error path.
bool jemallocFlag(mallctlFn fn, const char* name) {
  bool v = false;
  size_t size = sizeof v;
  return fn(name, &v, &size, nullptr, 0) == 0 && v;
}

core::Result<mallctlFn> heapProfiler() {
  mallctlFn fn = core::Mallctl();
  if (fn == nullptr) return core::Fail("this build's allocator has no heap profiler (no jemalloc)");
  if (!jemallocFlag(fn, "config.prof")) return core::Fail("this build's jemalloc has no heap profiler (config.prof)");
  if (!jemallocFlag(fn, "opt.prof"))
    return core::Fail("jemalloc was started without its heap profiler (prof:false in MALLOC_CONF)");
  return fn;
}

core::Result<void> setHeapSampling(mallctlFn fn, bool on) {
  if (int e = fn("prof.active", nullptr, nullptr, &on, sizeof on); e != 0) {
    return core::Fail(core::SysError("mallctl", "prof.active", e));
  }
  return core::Ok();
}

}  // namespace

core::Result<void> StartHeapProfile() {
  auto fn = heapProfiler();
  if (!fn) return std::unexpected(fn.error());
  return setHeapSampling(*fn, true);
}

core::Result<std::string> HeapProfile() {
  auto fn = heapProfiler();
  if (!fn) return std::unexpected(fn.error());
  // Declared before the purge and dump, so sampling goes off on each later return, a failed
  // mkdtemp included.
  struct off {
    mallctlFn fn;
    ~off() { (void)setHeapSampling(fn, false); }
  } stop{*fn};
  // "arena.4096" names all arenas (MALLCTL_ARENAS_ALL).
  (*fn)("arena.4096.purge", nullptr, nullptr, nullptr, 0);
  // jemalloc writes the dump to a file name: a folder of our own, so that
  // nobody else can put a link or a file in its way.
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/quorvand-heap-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) return core::Fail(core::SysError("mkdtemp", dir, errno));
  const std::string file = dir + "/heap";
  const char* name = file.c_str();
  // prof.dump takes the address of the name pointer, not the characters, hence sizeof name.
  int e = (*fn)("prof.dump", nullptr, nullptr, &name, sizeof name);
  core::Result<std::string> out = e == 0 ? core::ReadFile(file)
                                         : core::Result<std::string>(core::Fail(core::SysError("mallctl", "prof.dump", e)));
  std::error_code ec;
  // Runs after a failed dump too; the error_code form keeps a cleanup error from throwing or
  // replacing the result.
  std::filesystem::remove_all(dir, ec);
  return out;
}

}  // namespace quorvand::internal::diag
