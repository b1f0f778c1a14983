#include "core/childproc/childproc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/syserr.h"
#include "core/thread_start.h"

extern char** environ;

namespace quorvand::core::childproc {
namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

Result<std::string> Executable() {
  static const Result<std::string> exe = []() -> Result<std::string> {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n < 0) return Fail(SysError("readlink", "/proc/self/exe", errno));
    return std::string(buf, static_cast<size_t>(n));
  }();
  return exe;
}

std::string ExitStatus::String() const {
  if (signal == 0) return "exit status " + std::to_string(code);
  std::string s = ::strsignal(signal);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return "signal: " + s;
}

// What the supervisor and copy tasks share with the owning thread.
struct Child::State {
  Options opts;
  Context ctx;
  std::mutex mu;  // guards exited, and wakes the supervisor
  std::condition_variable cv;
  bool exited = false;
  int abortPipe[2] = {-1, -1};  // written to cut the copy tasks short
  std::vector<std::jthread> copies;
  std::jthread writer;
  std::jthread supervisor;
  std::optional<Registration> reg;
  bool waited = false;
};

Child::Child() : st_(std::make_unique<State>()) {}

void Child::CloseStdin() { closeFd(stdin_); }

void Child::Signal(int sig) {
  if (!st_ || pid_ <= 0) return;
  // Wait marks the child exited under mu before it reaps it, so while we
  // hold mu and see it running the pid is still the child's (a zombie at
  // worst).
  std::lock_guard lk(st_->mu);
  if (!st_->exited) ::kill(pid_, sig);
}

Result<std::string> LookPath(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  const char* env = std::getenv("PATH");
  if (!name.empty() && env != nullptr && *env != '\0') {
    std::string_view path(env);
    for (;;) {
      const size_t colon = path.find(':');
      std::string dir(path.substr(0, colon));
      if (dir.empty()) dir = ".";
      std::string candidate = dir + "/" + std::string(name);
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) return candidate;
      if (colon == std::string_view::npos) break;
      path.remove_prefix(colon + 1);
    }
  }
  return Fail(Error::Wrap("exec: \"" + std::string(name) + "\": " + ErrNotFound.Message(), ErrNotFound));
}

Result<std::unique_ptr<Child>> Start(const Context& ctx, Options opts) {
  std::string path = opts.Path;
  if (path.empty()) {
    auto exe = Executable();
    if (!exe) return Fail(exe.error());
    path = *exe;
  }
  // Everything the child needs is prepared here: after fork it may not
  // allocate.
  std::vector<std::string> argvS;
  argvS.push_back(path);
  for (auto& a : opts.Args) argvS.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argvS) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** env = environ;
  if (opts.Env) {
    for (auto& e : *opts.Env) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  std::unique_ptr<Child> c(new Child());
  auto& st = *c->st_;
  // Descriptors the child gets as 0, 1, 2 and the parent's ends.
  int childFd[3] = {-1, -1, -1};
  int parentFd[3] = {-1, -1, -1};
  auto cleanup = [&] {
    for (int i = 0; i < 3; i++) {
      closeFd(childFd[i]);
      closeFd(parentFd[i]);
    }
  };
  const Stdio* io[3] = {&opts.Stdin, &opts.Stdout, &opts.Stderr};
  for (int i = 0; i < 3; i++) {
    switch (io[i]->kind) {
      case Stdio::Kind::kInherit:
        childFd[i] = ::fcntl(i, F_DUPFD_CLOEXEC, 3);
        break;
      case Stdio::Kind::kNull:
        childFd[i] = ::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
        if (childFd[i] < 0) {
          int e = errno;
          cleanup();
          return Fail(SysError("open", "/dev/null", e));
        }
        break;
      default: {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) < 0) {
          int e = errno;
          cleanup();
          return Fail(SysError("pipe", "", e));
        }
        childFd[i] = i == 0 ? p[0] : p[1];
        parentFd[i] = i == 0 ? p[1] : p[0];
      }
    }
  }
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) < 0) {
    int e = errno;
    cleanup();
    return Fail(SysError("pipe", "", e));
  }
  const int nExtra = static_cast<int>(opts.ExtraFds.size());
  const pid_t parent = ::getpid();
  const int pdeath = opts.ParentDeathSignal;
  const bool newGroup = opts.NewProcessGroup;
  const int* extras = opts.ExtraFds.data();

  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    cleanup();
    ::close(errPipe[0]);
    ::close(errPipe[1]);
    return Fail(SysError("fork", path, e));
  }
  if (pid == 0) {
    // Child: async-signal-safe calls only.
    auto die = [&](int e) {
      ssize_t w = ::write(errPipe[1], &e, sizeof e);
      (void)w;
      ::_exit(127);
    };
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; s++) {
      if (s == SIGKILL || s == SIGSTOP) continue;
      ::sigaction(s, &dfl, nullptr);
    }
    if (newGroup && ::setpgid(0, 0) < 0) die(errno);
    if (pdeath != 0) {
      if (::prctl(PR_SET_PDEATHSIG, pdeath) < 0) die(errno);
      if (::getppid() != parent) ::_exit(127);  // the parent is already gone
    }
    // Move the extras above every number they will land on, so that
    // placing one cannot overwrite another still to be placed.
    int moved[64];
    if (nExtra > 64) die(EMFILE);
    int errHigh = ::fcntl(errPipe[1], F_DUPFD_CLOEXEC, 3 + nExtra);
    if (errHigh < 0) die(errno);
    errPipe[1] = errHigh;
    for (int i = 0; i < 3; i++) {
      int h = ::fcntl(childFd[i], F_DUPFD_CLOEXEC, 3 + nExtra);
      if (h < 0) die(errno);
      childFd[i] = h;
    }
    for (int i = 0; i < nExtra; i++) {
      moved[i] = ::fcntl(extras[i], F_DUPFD_CLOEXEC, 3 + nExtra);
      if (moved[i] < 0) die(errno);
    }
    for (int i = 0; i < 3; i++)
      if (::dup2(childFd[i], i) < 0) die(errno);
    for (int i = 0; i < nExtra; i++)
      if (::dup2(moved[i], 3 + i) < 0) die(errno);
    // Everything from 3 + nExtra up is closed, except the error pipe, which
    // closes itself at exec.
    unsigned first = static_cast<unsigned>(3 + nExtra);
    unsigned ep = static_cast<unsigned>(errPipe[1]);
    if (ep > first) ::syscall(SYS_close_range, first, ep - 1, 0);
    ::syscall(SYS_close_range, ep + 1, ~0U, 0);
    ::execve(argv[0], argv.data(), env);
    die(errno);
  }

  // Parent.
  ::close(errPipe[1]);
  for (int i = 0; i < 3; i++) closeFd(childFd[i]);
  int childErr = 0;
  ssize_t n;
  do n = ::read(errPipe[0], &childErr, sizeof childErr);
  while (n < 0 && errno == EINTR);
  ::close(errPipe[0]);
  if (n == sizeof childErr) {
    int ws;
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    cleanup();
    return Fail(Error::Sentinel(path + ": " + ErrnoText(childErr)));
  }

  c->pid_ = pid;
  st.opts = std::move(opts);
  st.ctx = ctx;
  if (::pipe2(st.abortPipe, O_CLOEXEC) < 0) st.abortPipe[0] = st.abortPipe[1] = -1;

  bool noThread = false;
  // Standard input given as bytes is written by a task of its own so that a
  // child that does not read cannot block the caller.
  if (st.opts.Stdin.kind == Stdio::Kind::kBytes) {
    int fd = parentFd[0];
    parentFd[0] = -1;
    auto writer = StartThread("a child's standard input", [fd, bytes = std::move(st.opts.Stdin.bytes)] {
      // A child that exits before reading everything closes the pipe: the
      // write must fail with EPIPE on this thread, not raise SIGPIPE, which
      // ends the whole daemon. The signal stays blocked (and any pending
      // one dies with the thread).
      sigset_t pipeSet;
      sigemptyset(&pipeSet);
      sigaddset(&pipeSet, SIGPIPE);
      ::pthread_sigmask(SIG_BLOCK, &pipeSet, nullptr);
      writeAll(fd, bytes.data(), bytes.size());
      ::close(fd);
    });
    if (writer) {
      st.writer = std::move(*writer);
    } else {
      ::close(fd);
      noThread = true;
    }
  } else if (st.opts.Stdin.kind == Stdio::Kind::kPipe) {
    c->stdin_ = parentFd[0];
    parentFd[0] = -1;
  }
  for (int i = 1; i < 3; i++) {
    const Stdio& s = i == 1 ? st.opts.Stdout : st.opts.Stderr;
    if (s.kind == Stdio::Kind::kPipe) {
      (i == 1 ? c->stdout_ : c->stderr_) = parentFd[i];
      parentFd[i] = -1;
    } else if (s.kind == Stdio::Kind::kSink) {
      int fd = parentFd[i];
      parentFd[i] = -1;
      int abortFd = st.abortPipe[0];
      auto copy = StartThread("a child's output", [fd, abortFd, sink = s.sink] {
        char buf[65536];
        pollfd pf[2] = {{fd, POLLIN, 0}, {abortFd, POLLIN, 0}};
        for (;;) {
          int r = ::poll(pf, abortFd >= 0 ? 2 : 1, -1);
          if (r < 0) {
            if (errno == EINTR) continue;
            break;
          }
          if (abortFd >= 0 && pf[1].revents) break;
          ssize_t got = ::read(fd, buf, sizeof buf);
          if (got < 0 && errno == EINTR) continue;
          if (got <= 0) break;
          if (sink) sink(std::string_view(buf, static_cast<size_t>(got)));
        }
        ::close(fd);
      });
      if (copy) {
        st.copies.push_back(std::move(*copy));
      } else {
        ::close(fd);
        noThread = true;
      }
    }
  }
  cleanup();

  // The supervisor stops the child when the context ends: the stop signal,
  // then SIGKILL after the wait delay.
  auto* sp = &st;
  st.reg.emplace(ctx.OnCancel([sp] {
    std::lock_guard lk(sp->mu);
    sp->cv.notify_all();
  }));
  auto supervisor = StartThread("a child's supervisor", [sp, pid](std::stop_token stop) {
    std::unique_lock lk(sp->mu);
    sp->cv.wait(lk, [&] { return sp->exited || sp->ctx.Done() || stop.stop_requested(); });
    if (sp->exited || stop.stop_requested()) return;
    ::kill(pid, sp->opts.StopSignal);
    auto until = std::chrono::steady_clock::now() + sp->opts.WaitDelay;
    if (sp->cv.wait_until(lk, until, [&] { return sp->exited || stop.stop_requested(); })) return;
    ::kill(pid, SIGKILL);
  });
  if (supervisor) {
    st.supervisor = std::move(*supervisor);
  } else {
    noThread = true;
  }
  // A child that cannot be fed, read or stopped as asked is not left to run
  // half-served: it is killed, and its Wait tells so.
  if (noThread) ::kill(pid, SIGKILL);
  return c;
}

Result<ExitStatus> Child::Wait() {
  auto& st = *st_;
  st.waited = true;
  ExitStatus es;
  int ws = 0;
  // Wait for the exit without reaping, then mark it exited and reap under
  // mu: Signal and the supervisor kill under mu only while not exited, so
  // they never reach a pid that was reaped and handed to another process.
  siginfo_t info{};
  int wr;
  do wr = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  while (wr < 0 && errno == EINTR);
  pid_t r;
  {
    std::lock_guard lk(st.mu);
    st.exited = true;
    do r = ::waitpid(pid_, &ws, 0);
    while (r < 0 && errno == EINTR);
  }
  int waitErr = r < 0 ? errno : 0;
  st.cv.notify_all();
  if (waitErr == 0) {
    if (WIFEXITED(ws)) {
      es.code = WEXITSTATUS(ws);
    } else if (WIFSIGNALED(ws)) {
      es.signal = WTERMSIG(ws);
    }
  }
  // The outputs: a grandchild that inherited them can keep them open; give
  // it the wait delay, then cut the copies short.
  auto until = std::chrono::steady_clock::now() + st.opts.WaitDelay;
  auto pipeOpen = [&](int fd) {
    if (fd < 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd pf{fd, POLLHUP, 0};
    for (;;) {
      int pr = ::poll(&pf, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
      if (pr < 0 && errno == EINTR) continue;
      return pr == 0;
    }
  };
  bool held = false;
  // The sink copies end on their own at end of file; poll for that by
  // joining with a bound through the abort pipe.
  if (!st.copies.empty()) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::jthread joiner = RunOnThreadOrHere("a child's output", [&] {
      for (auto& t : st.copies) t.join();
      std::lock_guard lk(m);
      done = true;
      cv.notify_all();
    });
    std::unique_lock lk(m);
    if (!cv.wait_until(lk, until, [&] { return done; })) {
      held = true;
      if (st.abortPipe[1] >= 0) writeAll(st.abortPipe[1], "x", 1);
      cv.wait(lk, [&] { return done; });
    }
  }
  // kPipe outputs the caller left open: wait for their other end to close.
  if (pipeOpen(stdout_)) held = true;
  if (pipeOpen(stderr_)) held = true;
  closeFd(stdout_);
  closeFd(stderr_);
  closeFd(stdin_);
  es.heldOpen = held;
  if (st.writer.joinable()) st.writer.join();
  st.supervisor.request_stop();
  {
    std::lock_guard lk(st.mu);
  }
  st.cv.notify_all();
  if (st.supervisor.joinable()) st.supervisor.join();
  st.reg.reset();
  closeFd(st.abortPipe[0]);
  closeFd(st.abortPipe[1]);
  if (waitErr != 0) return Fail(SysError("wait", "", waitErr));
  return es;
}

Child::~Child() {
  if (st_ && !st_->waited && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    (void)Wait();
  }
  closeFd(stdin_);
  closeFd(stdout_);
  closeFd(stderr_);
}

namespace {

// Whether fd turns readable (or ends, or fails) within spin, looked at
// without sleeping; the steady clock is read only every few looks.
bool readableWithin(int fd, Duration spin) {
  auto until = std::chrono::steady_clock::now() + spin;
  pollfd p{fd, POLLIN, 0};
  for (int look = 1;; ++look) {
    if (::poll(&p, 1, 0) != 0) return true;  // readable, at its end, or an error that read reports
    if (look % 16 == 0 && std::chrono::steady_clock::now() >= until) return false;
  }
}

Result<size_t> readRetrying(int fd, char* buf, size_t n, std::string_view name) {
  for (;;) {
    ssize_t got = ::read(fd, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return Fail(SysError("read", std::string(name), errno));
  }
}

}  // namespace

Result<size_t> ReadAfterSpin(int fd, char* buf, size_t n, Duration spin, std::string_view name) {
  if (spin > Duration::zero()) readableWithin(fd, spin);
  return readRetrying(fd, buf, n, name);
}

Result<size_t> SpinReader::Read(int fd, char* buf, size_t n, std::string_view name) {
  if (spin_ > Duration::zero()) {
    if (skip_ > 0) {
      --skip_;
    } else if (readableWithin(fd, spin_)) {
      penalty_ = 0;
    } else {
      penalty_ = penalty_ == 0 ? 1 : std::min(penalty_ * 2, 64);
      skip_ = penalty_;
    }
  }
  return readRetrying(fd, buf, n, name);
}

Result<std::string> Output(const Context& ctx, Options opts) {
  // The sinks run on the runner's copy tasks; Wait returns after they end.
  std::mutex mu;
  std::string out, err;
  opts.Stdout = Stdio::Sink([&](std::string_view chunk) {
    std::lock_guard lock(mu);
    out.append(chunk);
  });
  opts.Stderr = Stdio::Sink([&](std::string_view chunk) {
    std::lock_guard lock(mu);
    err.append(chunk);
  });
  auto child = Start(ctx, std::move(opts));
  if (!child) return std::unexpected(child.error());
  auto st = (*child)->Wait();
  std::lock_guard lock(mu);
  std::optional<Error> failure;
  if (!st) {
    failure = st.error();
  } else if (!st->Success()) {
    failure = Error::Sentinel(st->String());
  }
  if (!failure) return out;
  std::string_view errText = err;
  const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!errText.empty() && blank(errText.front())) errText.remove_prefix(1);
  while (!errText.empty() && blank(errText.back())) errText.remove_suffix(1);
  if (errText.empty()) return std::unexpected(*failure);
  return std::unexpected(Error::Wrap(failure->Message() + "\n" + std::string(errText), *failure));
}

}  // namespace quorvand::core::childproc
