#include "core/childproc/descendants.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <unordered_map>

namespace quorvand::core::childproc {
namespace {

// The state and parent of a process, from /proc/<pid>/stat; false when it
// is gone.
bool procStat(pid_t pid, char& state, pid_t& ppid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  // "pid (comm) state ppid ...": the name may hold anything, so the fields
  // are found after its last closing parenthesis.
  const char* rp = std::strrchr(buf, ')');
  long pp = 0;
  if (!rp || std::sscanf(rp + 1, " %c %ld", &state, &pp) != 2) return false;
  ppid = static_cast<pid_t>(pp);
  return true;
}

// Whether the chain of parents from p, as parentOf tells them, reaches
// self. Chains are short; a loop in them (a pid reused while they were
// read) ends at the bound.
template <typename F>
bool leadsTo(pid_t p, pid_t self, F parentOf) {
  for (int depth = 0; depth < 4096 && p > 1; ++depth) {
    std::optional<pid_t> q = parentOf(p);
    if (!q) return false;
    p = *q;
    if (p == self) return true;
  }
  return false;
}

}  // namespace

std::vector<pid_t> Descendants() {
  const pid_t self = ::getpid();
  std::unordered_map<pid_t, pid_t> parentOf;
  DIR* d = ::opendir("/proc");
  if (!d) return {};
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    char state = 0;
    pid_t ppid = 0;
    if (pid <= 0 || *end != '\0' || pid == self || !procStat(static_cast<pid_t>(pid), state, ppid) || state == 'Z')
      continue;
    parentOf[static_cast<pid_t>(pid)] = ppid;
  }
  ::closedir(d);
  std::vector<pid_t> out;
  for (auto& [p, pp] : parentOf) {
    if (leadsTo(p, self, [&](pid_t q) -> std::optional<pid_t> {
          auto it = parentOf.find(q);
          if (it == parentOf.end()) return std::nullopt;
          return it->second;
        }))
      out.push_back(p);
  }
  return out;
}

size_t SignalDescendants(int sig, std::unordered_set<pid_t>* skip) {
  const pid_t self = ::getpid();
  auto ds = Descendants();
  for (pid_t p : ds) {
    if (skip && !skip->insert(p).second) continue;
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, p, 0));
    if (fd < 0 && errno == ESRCH) continue;
    const bool below = leadsTo(p, self, [](pid_t q) -> std::optional<pid_t> {
      char state = 0;
      pid_t ppid = 0;
      if (!procStat(q, state, ppid)) return std::nullopt;
      return ppid;
    });
    if (fd < 0) {
      if (below) ::kill(p, sig);
      continue;
    }
    if (below && ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0) < 0 && errno != ESRCH) ::kill(p, sig);
    ::close(fd);
  }
  return ds.size();
}

}  // namespace quorvand::core::childproc
