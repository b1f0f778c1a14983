// Preloaded into a process (LD_PRELOAD), makes pthread_create fail with
// EAGAIN, as the kernel answers a process whose pids or tasks limit is
// reached:
//   QUORVAND_NOTHREAD_AFTER=N    every start after the first N fails;
//   QUORVAND_NOTHREAD_WHILE=path every start fails while `path` exists.
// Either or both may be set; without them the process runs as usual.
// Starts refused so far are counted into the file named by
// QUORVAND_NOTHREAD_COUNT (rewritten at each refusal), so that a test can
// tell that the limit was met.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using createFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

std::atomic<long> started{0};
std::atomic<long> refused{0};

long after() {
  static const long n = [] {
    const char* v = std::getenv("QUORVAND_NOTHREAD_AFTER");
    return v && *v ? std::strtol(v, nullptr, 10) : -1L;
  }();
  return n;
}

const char* whilePath() {
  static const char* p = [] {
    const char* v = std::getenv("QUORVAND_NOTHREAD_WHILE");
    return v && *v ? v : nullptr;
  }();
  return p;
}

void count() {
  const long n = refused.fetch_add(1) + 1;
  const char* path = std::getenv("QUORVAND_NOTHREAD_COUNT");
  if (!path || !*path) return;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char buf[32];
  const int len = std::snprintf(buf, sizeof buf, "%ld\n", n);
  (void)!::write(fd, buf, static_cast<size_t>(len));
  ::close(fd);
}

}  // namespace

extern "C" int pthread_create(pthread_t* t, const pthread_attr_t* attr, void* (*fn)(void*), void* arg) {
  static const auto real = reinterpret_cast<createFn>(dlsym(RTLD_NEXT, "pthread_create"));
  bool refuse = false;
  if (const char* p = whilePath(); p && ::access(p, F_OK) == 0) refuse = true;
  if (!refuse && after() >= 0 && started.fetch_add(1) >= after()) refuse = true;
  if (refuse) {
    count();
    return EAGAIN;
  }
  return real(t, attr, fn, arg);
}
