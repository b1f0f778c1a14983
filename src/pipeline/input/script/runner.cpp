#include "pipeline/input/script/runner.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/childproc/descendants.h"
#include "core/jsonx/parse.h"
#include "core/jsonx/string.h"
#include "core/jsonx/writer.h"
#include "core/syserr.h"
#include "core/thread_start.h"
#include "pipeline/input/script/run.h"

namespace quorvand::pipeline::input::script {
namespace {

constexpr int kStatusFd = 3;
// Longest error text in a status: even escaped at six bytes a character it
// stays well below the 65536 bytes the daemon reads.
constexpr size_t kMaxErrorText = 4096;

// The records of the protocol, shared with the daemon side.
using spec = Spec;
using status = Status;

std::string encodeStatus(const status& s) {
  std::string out = "{\"started\":";
  out += s.started ? "true" : "false";
  out += ",\"exit\":";
  core::jsonx::AppendInt(out, s.exit);
  if (!s.signal.empty()) {
    out += ",\"signal\":";
    core::jsonx::AppendQuoted(out, s.signal, core::jsonx::Escaping::kHTMLSafe);
  }
  if (s.terminated) out += ",\"terminated\":true";
  if (!s.error.empty()) {
    // The daemon reads at most 65536 bytes of status: a longer record (a
    // decoder message quoting a huge token) would leave this process
    // blocked on a pipe nobody reads. Cut the text on a character boundary.
    std::string_view text = s.error;
    if (text.size() > kMaxErrorText) {
      size_t cut = kMaxErrorText;
      while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut--;
      text = text.substr(0, cut);
    }
    out += ",\"error\":";
    core::jsonx::AppendQuoted(out, text, core::jsonx::Escaping::kHTMLSafe);
  }
  out += "}\n";
  return out;
}

std::string signalText(int sig) {
  std::string s = ::strsignal(sig);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Reads up to kMaxSpecSize bytes and decodes the first JSON value. The
// daemon ends the spec with a line feed; a complete value there ends the
// reading without waiting for the end of the input.
core::Result<spec> readSpec(int fd) {
  std::string buf;
  char chunk[65536];
  auto tryParse = [&](bool final) -> std::optional<core::Result<nlohmann::json>> {
    std::istringstream in(buf);
    nlohmann::json j;
    if (auto r = core::jsonx::ReadValue(in, j); !r) {
      if (!final) return std::nullopt;
      return core::Result<nlohmann::json>(core::Fail(r.error()));
    }
    return core::Result<nlohmann::json>(std::move(j));
  };
  std::optional<core::Result<nlohmann::json>> parsed;
  for (;;) {
    // One byte beyond the limit tells an oversized spec from one that fills
    // the limit exactly.
    size_t room = kMaxSpecSize + 1 - buf.size();
    if (room == 0) break;
    ssize_t n = ::read(fd, chunk, std::min(room, sizeof chunk));
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(core::SysError("read", "/dev/stdin", errno));
    }
    if (n == 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    if (buf.back() == '\n' && (parsed = tryParse(false))) break;
  }
  if (!parsed && buf.size() > kMaxSpecSize)
    return core::Fail(core::Error::Sentinel("the spec is larger than " + std::to_string(kMaxSpecSize) + " bytes"));
  if (!parsed) parsed = tryParse(true);
  if (!*parsed) return core::Fail(parsed->error());
  const nlohmann::json& j = **parsed;
  spec s;
  try {
    if (!j.is_object()) throw nlohmann::json::type_error::create(302, "the spec is not an object", nullptr);
    if (j.contains("path") && !j["path"].is_null()) s.path = j["path"].get<std::string>();
    if (j.contains("args") && !j["args"].is_null()) s.args = j["args"].get<std::vector<std::string>>();
    if (j.contains("env") && !j["env"].is_null()) s.env = j["env"].get<std::vector<std::string>>();
    if (j.contains("dir") && !j["dir"].is_null()) s.dir = j["dir"].get<std::string>();
    if (j.contains("uid") && !j["uid"].is_null()) s.uid = j["uid"].get<uint32_t>();
    if (j.contains("gid") && !j["gid"].is_null()) s.gid = j["gid"].get<uint32_t>();
    if (j.contains("root") && !j["root"].is_null()) s.root = j["root"].get<std::string>();
    if (j.contains("grace") && !j["grace"].is_null()) s.grace = j["grace"].get<int64_t>();
  } catch (const nlohmann::json::exception& e) {
    return core::Fail(core::Error::Sentinel(e.what()));
  }
  return s;
}

// The script's process group. The lock orders signals against the reaper's
// collection of the leader: once the leader is collected its group id could
// be reused, so nothing is sent after that.
struct group {
  pid_t id = -1;
  std::mutex mu;
  bool exited = false;
  bool reaped = false;

  bool signal(int sig) {
    std::lock_guard lk(mu);
    if (exited || reaped) return false;
    ::kill(-id, sig);
    return true;
  }
};

// Ends every process still below this one once the script is gone: the
// ones that left the script's group (setsid, a daemon's double fork) were
// adopted here, and would otherwise outlive the run and the agent. They
// get SIGTERM, and SIGKILL when the grace has passed; what they start in
// the meantime is treated alike. Collects them as they end.
constexpr auto kUnkillableWait = std::chrono::seconds(10);

void endDescendants(int64_t grace) {
  using clock = std::chrono::steady_clock;
  const auto killAt = clock::now() + std::chrono::nanoseconds(grace > 0 ? grace : 1);
  std::unordered_set<pid_t> termed;
  for (;;) {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    // Until the grace has passed a pass sends SIGTERM only to newcomers;
    // then SIGKILL is repeated until nothing is left.
    const auto now = clock::now();
    const bool kill = now >= killAt;
    if (core::childproc::SignalDescendants(kill ? SIGKILL : SIGTERM, kill ? nullptr : &termed) == 0) break;
    // A process that SIGKILL does not end (stuck in the kernel) is left
    // rather than holding the run for ever.
    if (now >= killAt + kUnkillableWait) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

struct exitReport {
  int ws = 0;
  int err = 0;  // errno of a failed wait
};

// Collects children until the script's group is gone; reports the
// script's exit on reportFd and closes it when done.
void reap(group& g, int reportFd, int64_t grace) {
  exitReport rep;
  bool sent = false;
  for (;;) {
    siginfo_t si{};
    int r = ::waitid(P_ALL, 0, &si, WEXITED | WNOWAIT);
    if (r < 0) {
      if (errno == EINTR) continue;
      rep.err = errno;
      break;
    }
    if (si.si_pid != g.id) {
      while (::waitpid(si.si_pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      continue;
    }
    std::lock_guard lk(g.mu);
    g.exited = true;
    // The leader is still an uncollected zombie: its group id is ours.
    ::kill(-g.id, SIGKILL);
    pid_t w;
    do w = ::waitpid(g.id, &rep.ws, 0);
    while (w < 0 && errno == EINTR);
    if (w < 0) rep.err = errno;
    g.reaped = true;
    break;
  }
  ssize_t n = ::write(reportFd, &rep, sizeof rep);
  (void)n;
  sent = true;
  if (rep.err == 0) {
    for (;;) {
      pid_t w = ::waitpid(-g.id, nullptr, 0);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) break;
    }
  }
  endDescendants(grace);
  (void)sent;
  ::close(reportFd);
}

void record(status& st, const exitReport& rep) {
  if (rep.err != 0) {
    st.exit = -1;
    st.error = "wait for the script: " + core::ErrnoText(rep.err);
    return;
  }
  st.exit = WIFEXITED(rep.ws) ? WEXITSTATUS(rep.ws) : -1;
  if (WIFSIGNALED(rep.ws)) st.signal = signalText(WTERMSIG(rep.ws));
}

status supervise(group& g, int64_t grace, int sigFd) {
  status st;
  st.started = true;
  int rp[2];
  if (::pipe2(rp, O_CLOEXEC) < 0) {
    st.exit = -1;
    st.error = "wait for the script: " + core::ErrnoText(errno);
    return st;
  }
  auto started = core::StartThread("the script's reaper", [&g, fd = rp[1], grace] { reap(g, fd, grace); });
  if (!started) {
    // Unwatched, the script is not left to run on.
    g.signal(SIGKILL);
    ::close(rp[0]);
    ::close(rp[1]);
    st.exit = -1;
    st.error = "wait for the script: " + started.error().Message();
    return st;
  }
  std::jthread reaper = std::move(*started);
  int timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  bool stopHandled = false;
  bool gotExit = false;
  for (;;) {
    pollfd pf[3] = {{rp[0], POLLIN, 0}, {sigFd, POLLIN, 0}, {timer, POLLIN, 0}};
    int r = ::poll(pf, 3, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (pf[0].revents) {
      exitReport rep;
      ssize_t n = ::read(rp[0], &rep, sizeof rep);
      if (n == static_cast<ssize_t>(sizeof rep) && !gotExit) {
        gotExit = true;
        record(st, rep);
        continue;
      }
      if (n <= 0) break;  // the reaper is done
    }
    if (pf[1].revents) {
      signalfd_siginfo si;
      if (::read(sigFd, &si, sizeof si) > 0 && !stopHandled) {
        stopHandled = true;
        if (g.signal(SIGTERM)) {
          // What left the script's group is stopped along with it.
          core::childproc::SignalDescendants(SIGTERM);
          st.terminated = true;
          itimerspec its{};
          if (grace <= 0) grace = 1;
          its.it_value.tv_sec = grace / 1000000000;
          its.it_value.tv_nsec = grace % 1000000000;
          ::timerfd_settime(timer, 0, &its, nullptr);
        }
      }
    }
    if (pf[2].revents) {
      uint64_t ticks;
      if (::read(timer, &ticks, sizeof ticks) > 0) {
        g.signal(SIGKILL);
        core::childproc::SignalDescendants(SIGKILL);
      }
    }
  }
  reaper.join();
  ::close(timer);
  ::close(rp[0]);
  return st;
}

// Starts the script; only async-signal-safe calls after the fork.
core::Result<pid_t> start(const spec& s, int nullFd) {
  std::vector<std::string> argvS;
  argvS.push_back(s.path);
  for (auto& a : s.args) argvS.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argvS) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : s.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const bool ident = s.uid && s.gid;
  const uid_t uid = s.uid.value_or(0);
  const gid_t gid = s.gid.value_or(0);
  const char* root = s.root.empty() ? nullptr : s.root.c_str();
  const char* dir = s.dir.empty() ? nullptr : s.dir.c_str();
  const pid_t parent = ::getpid();
  int ep[2];
  if (::pipe2(ep, O_CLOEXEC) < 0) return core::Fail(core::Error::Sentinel("pipe: " + core::ErrnoText(errno)));
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(ep[0]);
    ::close(ep[1]);
    return core::Fail(core::Error::Sentinel("fork/exec " + s.path + ": " + core::ErrnoText(e)));
  }
  if (pid == 0) {
    auto die = [&](int e) {
      ssize_t n = ::write(ep[1], &e, sizeof e);
      (void)n;
      ::_exit(127);
    };
    if (::setpgid(0, 0) < 0) die(errno);
    if (root && ::chroot(root) < 0) die(errno);
    if (ident) {
      if (::setgroups(0, nullptr) < 0) die(errno);
      if (::setgid(gid) < 0) die(errno);
      if (::setuid(uid) < 0) die(errno);
    }
    if (dir && ::chdir(dir) < 0) die(errno);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) < 0) die(errno);
    if (::getppid() != parent) ::_exit(127);
    if (::dup2(nullFd, 0) < 0) die(errno);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    die(errno);
  }
  ::setpgid(pid, pid);  // also from here, so the group exists before we signal it
  ::close(ep[1]);
  int childErr = 0;
  ssize_t n;
  do n = ::read(ep[0], &childErr, sizeof childErr);
  while (n < 0 && errno == EINTR);
  ::close(ep[0]);
  if (n == sizeof childErr) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return core::Fail(core::Error::Sentinel("fork/exec " + s.path + ": " + core::ErrnoText(childErr)));
  }
  return pid;
}

status runSpec(int specFd) {
  status st;
  auto sp = readSpec(specFd);
  if (!sp) {
    st.error = "read the spec: " + sp.error().Message();
    return st;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigset_t old;
  ::pthread_sigmask(SIG_BLOCK, &stop, &old);
  int sigFd = ::signalfd(-1, &stop, SFD_CLOEXEC);
  struct restore {
    int fd;
    sigset_t old;
    ~restore() {
      if (fd >= 0) ::close(fd);
      ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
  } restorer{sigFd, old};
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) < 0) {
    st.error = "become the subreaper of the script's processes: " + core::ErrnoText(errno);
    return st;
  }
  int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (nullFd < 0) {
    st.error = core::SysError("open", "/dev/null", errno).Message();
    return st;
  }
  auto pid = start(*sp, nullFd);
  ::close(nullFd);
  if (!pid) {
    st.error = "start " + sp->path + ": " + pid.error().Message();
    return st;
  }
  group g;
  g.id = *pid;
  return supervise(g, sp->grace, sigFd);
}

}  // namespace

core::Result<void> Runner(int specFd) {
  int flags = ::fcntl(kStatusFd, F_GETFD);
  if (flags < 0) return core::Fail("script-runner: no status descriptor");
  ::fcntl(kStatusFd, F_SETFD, flags | FD_CLOEXEC);
  std::string out = encodeStatus(runSpec(specFd));
  const char* p = out.data();
  size_t n = out.size();
  while (n > 0) {
    ssize_t w = ::write(kStatusFd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return core::Fail(core::SysError("write", "status", errno));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return core::Ok();
}

}  // namespace quorvand::pipeline::input::script
