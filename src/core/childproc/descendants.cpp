#include "core/childproc/descendants.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <unordered_map>

namespace quorvand::core::childproc {
namespace {

// The state and parent in a stat file of /proc; false when it is gone.
bool statOf(const char* path, char& state, pid_t& ppid) {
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

// The state and parent of a process, from /proc/<pid>/stat; false when it
// is gone.
bool procStat(pid_t pid, char& state, pid_t& ppid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  return statOf(path, state, ppid);
}

// Whether a process whose /proc/<pid>/stat says Z is only waiting to be
// collected: the Z is its main thread's, and a process whose main thread
// called pthread_exit shows it too while its other threads run on (and
// fork, and ignore signals). Gone only when none of its tasks is alive.
bool collectable(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
  DIR* d = ::opendir(path);
  if (!d) return true;  // gone meanwhile
  bool live = false;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long tid = std::strtol(e->d_name, &end, 10);
    if (tid <= 0 || *end != '\0') continue;
    char task[96];
    std::snprintf(task, sizeof task, "/proc/%d/task/%ld/stat", static_cast<int>(pid), tid);
    char state = 0;
    pid_t ppid = 0;
    if (statOf(task, state, ppid) && state != 'Z' && state != 'X') {
      live = true;
      break;
    }
  }
  ::closedir(d);
  return !live;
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

// Whether p is below self now, its chain of parents read from /proc.
bool below(pid_t p, pid_t self) {
  return leadsTo(p, self, [](pid_t q) -> std::optional<pid_t> {
    char state = 0;
    pid_t ppid = 0;
    if (!procStat(q, state, ppid)) return std::nullopt;
    return ppid;
  });
}

int pidfdOpen(pid_t p) { return static_cast<int>(::syscall(SYS_pidfd_open, p, 0)); }

bool pidfdSignal(int fd, int sig) { return ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0) == 0; }

// What opening p found.
enum class opened { kBelow, kNot, kNoPidfd };

// Opens p as a pidfd and checks that it is below self. The check reads
// /proc by pid, so it holds for the pidfd's process only when that process
// is still alive after it (until then its pid could not be handed to
// another). kNoPidfd when pidfds are not to be had; fd is then -1.
opened openBelow(pid_t p, pid_t self, int& fd) {
  fd = pidfdOpen(p);
  if (fd < 0) {
    if (errno == ESRCH) return opened::kNot;
    return opened::kNoPidfd;
  }
  if (below(p, self) && pidfdSignal(fd, 0)) return opened::kBelow;
  ::close(fd);
  fd = -1;
  return opened::kNot;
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
    if (pid <= 0 || *end != '\0' || pid == self || !procStat(static_cast<pid_t>(pid), state, ppid) ||
        ((state == 'Z' || state == 'X') && collectable(static_cast<pid_t>(pid))))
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
    int fd = -1;
    switch (openBelow(p, self, fd)) {
      case opened::kBelow:
        if (!pidfdSignal(fd, sig) && errno != ESRCH && errno != EPERM) ::kill(p, sig);
        ::close(fd);
        break;
      case opened::kNoPidfd:
        if (below(p, self)) ::kill(p, sig);
        break;
      case opened::kNot:
        break;
    }
  }
  return ds.size();
}

bool KillDescendants(std::chrono::steady_clock::time_point until) {
  using clock = std::chrono::steady_clock;
  const pid_t self = ::getpid();
  // The stopped ones, by the pidfd that was checked when each was stopped:
  // killing one (the script runner, say) hands what it adopted to init, out
  // of the tree, but the pidfd still names each of them.
  std::unordered_map<pid_t, int> held;
  // Stopped by pid where pidfds are not to be had; checked again before the
  // kill, as before any signal by pid.
  std::unordered_set<pid_t> byPid;
  struct closer {
    std::unordered_map<pid_t, int>& held;
    ~closer() {
      for (auto& [p, fd] : held) ::close(fd);
    }
  } closeHeld{held};
  for (;;) {
    // Stop every one, again and again until no newcomer shows: a stopped
    // process can neither fork nor exit, so once none is new the tree holds
    // still.
    bool fresh;
    do {
      fresh = false;
      for (pid_t p : Descendants()) {
        if (auto it = held.find(p); it != held.end()) {
          if (pidfdSignal(it->second, 0)) continue;
          // Ended meanwhile and its pid handed to a newcomer.
          ::close(it->second);
          held.erase(it);
        }
        if (byPid.contains(p)) continue;
        int fd = -1;
        switch (openBelow(p, self, fd)) {
          case opened::kBelow:
            pidfdSignal(fd, SIGSTOP);
            held.emplace(p, fd);
            fresh = true;
            break;
          case opened::kNoPidfd:
            if (below(p, self)) {
              ::kill(p, SIGSTOP);
              byPid.insert(p);
              fresh = true;
            }
            break;
          case opened::kNot:
            break;
        }
      }
    } while (fresh && clock::now() < until);
    for (auto& [p, fd] : held) pidfdSignal(fd, SIGKILL);
    for (pid_t p : byPid)
      if (below(p, self)) ::kill(p, SIGKILL);
    byPid.clear();
    // Wait for the held ones to end (a pidfd turns readable then), and for
    // the tree to empty.
    const auto look = std::min(until, clock::now() + std::chrono::milliseconds(200));
    for (;;) {
      for (auto it = held.begin(); it != held.end();) {
        pollfd pf{it->second, POLLIN, 0};
        if (::poll(&pf, 1, 0) != 0) {
          ::close(it->second);
          it = held.erase(it);
        } else {
          ++it;
        }
      }
      const bool empty = held.empty() && Descendants().empty();
      if (empty) return true;
      if (clock::now() >= look) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (clock::now() >= until) return false;
  }
}

}  // namespace quorvand::core::childproc
