/*
 * Starts real programs by fork and execve and gathers their output and end status, in two ways.
 * Run feeds and drains pipes itself and returns once the child is collected, while Process sends
 * output to files in its own temporary directory and leaves the child running. Both build the
 * environment with buildEnv before the fork, enter the program through execChild and translate the
 * wait status with decodeStatus. The remaining helpers read /proc to tell whether a process still
 * lives and which flock locks it holds.
 */
#include "tests/support/process.h"

#include "tests/support/paths.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/sigpipe.h"

extern char** environ;

namespace quorvand::testsupport {
namespace {

// Starts from this process's own environment, then removes, then adds, so a name in both unset_env
// and env ends up set. The map keeps one value per name.
std::vector<std::string> buildEnv(const RunOptions& opts) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    // Splits at the first '=', so a value may hold more of them: "A=b=c" gives name "A" and value
    // "b=c".
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& u : opts.unset_env) env.erase(u);
  for (const auto& [k, v] : opts.env) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// Runs in the child after fork: only async-signal-safe calls until exec.
[[noreturn]] void execChild(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  // execve does no PATH search, so argv[0] has to be a path.
  execve(a[0], a.data(), e.data());
  // Reached only when execve fails. _exit skips the exit handlers and stdio buffers copied from
  // the parent, which would otherwise run or be flushed twice.
  _exit(127);
}

// Folds both kinds of end into one number as a shell does: exit(3) gives 3, death by SIGKILL (9)
// gives 137. A program that itself exits with 137 looks the same.
int decodeStatus(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/quorvand-test-XXXXXX";
  // mkdtemp replaces the X's inside tmpl, so tmpl holds the real name afterwards.
  if (!mkdtemp(tmpl.data())) std::abort();
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::Write(const std::string& rel, const std::string& content) const {
  auto p = path_ / rel;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  return p;
}

namespace {
// Whether the stat file at `path` tells a task that is neither a zombie
// nor dead.
bool liveStat(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  if (!std::getline(in, text)) return false;
  // "pid (comm) state ...": the name may hold anything.
  const size_t rp = text.rfind(')');
  // The state letter is two places after the last ')': in "12 (a) b) S 1" the search from the end
  // skips the ')' within the name and finds 'S'.
  return rp != std::string::npos && rp + 2 < text.size() && text[rp + 2] != 'Z' && text[rp + 2] != 'X';
}
}  // namespace

bool MainThreadEnded(pid_t pid) {
  // The process-level stat file carries the main thread's state. For a pid that is gone it cannot
  // be opened, which also counts as ended.
  return !liveStat("/proc/" + std::to_string(pid) + "/stat");
}

bool Running(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  if (liveStat(dir + "/stat")) return true;
  // A process whose main thread has ended shows as a zombie while its
  // other threads run on.
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator(dir + "/task", ec))
    if (liveStat((t.path() / "stat").string())) return true;
  return false;
}

RunResult Run(const std::vector<std::string>& argv, const RunOptions& opts) {
  int outp[2], errp[2], inp[2];
  // Close-on-exec drops the original pipe ends in the child, while the dup2 copies on 0, 1 and 2
  // survive. Without it the child would keep a write end of its own standard input and never see
  // its end.
  if (pipe2(outp, O_CLOEXEC) || pipe2(errp, O_CLOEXEC) || pipe2(inp, O_CLOEXEC)) std::abort();
  auto env = buildEnv(opts);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(inp[0], 0);
    dup2(outp[1], 1);
    dup2(errp[1], 2);
    execChild(argv, env);
  }
  // The parent gives up its copies of the child's ends; while it held a write end, the reads below
  // would never report end of file.
  close(outp[1]);
  close(errp[1]);
  close(inp[0]);
  if (opts.input) {
    // The input is written while the child reads it (an input larger than
    // the pipe buffer, such as what gzip compresses, fills it otherwise). A
    // child that exits without reading, as a command refusing at once does,
    // makes the write fail: SIGPIPE is blocked meanwhile so that it does not
    // end the test program, and one the write raised is taken.
    quorvand::core::SigpipeBlock no_sigpipe;
    for (size_t done = 0; done < opts.input->size();) {
      ssize_t n = write(inp[1], opts.input->data() + done, opts.input->size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }
  // Closing the write end is what tells the child its input is over; with no input given, it reads
  // end of file at once.
  close(inp[1]);
  RunResult r;
  auto deadline = std::chrono::steady_clock::now() + opts.timeout;
  pollfd fds[2] = {{outp[0], POLLIN, 0}, {errp[0], POLLIN, 0}};
  int open = 2;
  bool killed = false;
  // Runs until both pipes reach end of file, not until the child exits, so output written just
  // before a kill is still collected.
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 && !killed) {
      kill(pid, SIGKILL);
      killed = true;
    }
    // Sleeps at most a second, or less when the deadline is nearer: 250 ms left gives 250. After
    // the kill the time left is negative, which poll would take as "wait forever", hence the fixed
    // 1000.
    int n = poll(fds, 2, killed ? 1000 : static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got <= 0) {
        close(fds[i].fd);
        // poll skips negative descriptors, so a finished stream drops out while the other is still
        // read.
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(got));
      }
    }
  }
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = decodeStatus(st);
  return r;
}

// Files instead of pipes mean the child never blocks on output nobody reads. Of opts only the
// environment fields are used here; standard input is /dev/null.
Process::Process(const std::vector<std::string>& argv, const RunOptions& opts) {
  auto env = buildEnv(opts);
  std::string out = (dir_.path() / "out").string(), err = (dir_.path() / "err").string();
  int ofd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int efd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int nfd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(nfd, 0);
    dup2(ofd, 1);
    dup2(efd, 2);
    execChild(argv, env);
  }
  close(ofd);
  close(efd);
  close(nfd);
}

Process::~Process() {
  // A set status_ means the child was already collected and its pid may belong to another process,
  // so nothing is killed then. dir_ is destroyed after this body, when the child can no longer
  // write there.
  if (!status_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
  }
}

void Process::Signal(int sig) const { kill(pid_, sig); }

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  // A child can be collected only once, so later calls answer from the stored status.
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = decodeStatus(st);
      return status_;
    }
    // Checked after waitpid, so a timeout of zero still looks once and returns without sleeping.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string Process::Out() const { return readFile(dir_.path() / "out"); }
std::string Process::Err() const { return readFile(dir_.path() / "err"); }

// Rereads both files from the start each time, so text written before the call counts too. The
// child's end does not cut the wait short.
bool Process::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (Out().find(text) != std::string::npos || Err().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<std::string> FlockLocks(pid_t pid, dev_t dev, ino_t ino) {
  char file[64];
  // Same form as the kernel's lock lines: device numbers in hex, inode in decimal. Major 8, minor
  // 17, inode 42 gives "08:11:42".
  std::snprintf(file, sizeof file, "%02x:%02x:%llu", major(dev), minor(dev), static_cast<unsigned long long>(ino));
  const std::string want_pid = std::to_string(pid);
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + want_pid + "/fdinfo", ec)) {
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("lock:", 0) != 0) continue;
      std::istringstream fields(line.substr(5));
      std::string ordinal, kind, mode, access, owner, where;
      fields >> ordinal >> kind >> mode >> access >> owner >> where;
      // The owner test leaves out a lock another process took on a descriptor this one inherited.
      // The returned text starts past "lock:" (5 characters) and the blanks after it.
      if (kind == "FLOCK" && owner == want_pid && where == file) found.push_back(line.substr(line.find_first_not_of(" \t", 5)));
    }
  }
  return found;
}

std::string Binary() { return BinaryPath(); }

}  // namespace quorvand::testsupport
