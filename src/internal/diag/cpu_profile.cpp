#include "internal/diag/cpu_profile.h"

#include <dlfcn.h>
#include <gperftools/profiler.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <string>
#include <mutex>

#include "core/syserr.h"

namespace quorvand::internal::diag {
namespace {

// The profiler's own state is process-wide; this lock makes the check of
// whether it runs and its start one step.
std::mutex profilerMu;  // guards starting and stopping the profiler

// The profiler library is loaded on the first profile, not linked: loaded
// with the program it would run its set-up (which leaves a pipe of
// libunwind's open) in every process started from this executable, the
// child commands included, and cost every start for a rare request.
struct profilerLib {
  int (*start)(const char*, const ProfilerOptions*) = nullptr;
  void (*stop)() = nullptr;
  void (*state)(ProfilerState*) = nullptr;
  std::string error;
};

const profilerLib& profiler() {
  static const profilerLib lib = [] {
    profilerLib l;
    void* h = ::dlopen("libprofiler.so.0", RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
      const char* e = ::dlerror();
      l.error = std::string("cpu profiler not available: ") + (e ? e : "libprofiler.so.0 not found");
      return l;
    }
    l.start = reinterpret_cast<int (*)(const char*, const ProfilerOptions*)>(::dlsym(h, "ProfilerStartWithOptions"));
    l.stop = reinterpret_cast<void (*)()>(::dlsym(h, "ProfilerStop"));
    l.state = reinterpret_cast<void (*)(ProfilerState*)>(::dlsym(h, "ProfilerGetCurrentState"));
    if (!l.start || !l.stop || !l.state) {
      l.start = nullptr;
      l.error = "cpu profiler not available: libprofiler.so.0 lacks the profiler calls";
    }
    return l;
  }();
  return lib;
}

}  // namespace

bool CPUProfileRunning() {
  const profilerLib& p = profiler();
  if (!p.start) return false;
  std::lock_guard lock(profilerMu);
  ProfilerState state{};
  p.state(&state);
  return state.enabled != 0;
}

core::Result<std::string> CPUProfile(core::Duration d, std::stop_token stop) {
  // The profiler writes to a path: an anonymous memory file, reached through
  // the process's own descriptor link, keeps the profile off the disk.
  int fd = ::memfd_create("cpu-profile", MFD_CLOEXEC);
  if (fd < 0) return core::Fail(core::SysError("memfd_create", "cpu-profile", errno));
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } closeFD{fd};
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const profilerLib& p = profiler();
  if (!p.start) return core::Fail(p.error);
  {
    std::lock_guard lock(profilerMu);
    ProfilerState state{};
    p.state(&state);
    if (state.enabled) return core::Fail("cpu profiling already in use");
    ProfilerOptions opts{};
    if (!p.start(path.c_str(), &opts)) return core::Fail("cpu profiler did not start");
  }
  std::mutex mu;
  std::condition_variable_any cv;
  {
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, d, [] { return false; });
  }
  {
    std::lock_guard lock(profilerMu);
    p.stop();
  }
  if (stop.stop_requested()) return core::Fail("canceled");
  std::string out;
  char buf[65536];
  off_t off = 0;
  for (;;) {
    ssize_t r = ::pread(fd, buf, sizeof buf, off);
    if (r < 0) {
      if (errno == EINTR) continue;
      return core::Fail(core::SysError("read", path, errno));
    }
    if (r == 0) break;
    out.append(buf, static_cast<size_t>(r));
    off += r;
  }
  return out;
}

}  // namespace quorvand::internal::diag
