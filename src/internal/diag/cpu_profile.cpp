#include "internal/diag/cpu_profile.h"

#include <gperftools/profiler.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "core/syserr.h"

namespace quorvand::internal::diag {
namespace {

// The profiler's own state is process-wide; this lock makes the check of
// whether it runs and its start one step.
std::mutex profilerMu;  // guards starting and stopping the profiler

}  // namespace

bool CPUProfileRunning() {
  std::lock_guard lock(profilerMu);
  ProfilerState state{};
  ProfilerGetCurrentState(&state);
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
  {
    std::lock_guard lock(profilerMu);
    ProfilerState state{};
    ProfilerGetCurrentState(&state);
    if (state.enabled) return core::Fail("cpu profiling already in use");
    ProfilerOptions opts{};
    if (!ProfilerStartWithOptions(path.c_str(), &opts)) return core::Fail("cpu profiler did not start");
  }
  std::mutex mu;
  std::condition_variable_any cv;
  {
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, d, [] { return false; });
  }
  {
    std::lock_guard lock(profilerMu);
    ProfilerStop();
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
