// Starts this program's own executable as a child process (for the helper
// commands journald-reader, log-reader and script-runner), or another
// program found with LookPath, and waits for it.
//
//   childproc::Options o;
//   o.Args = {"journald-reader", "--path", dir};
//   o.Stdin = childproc::Stdio::Pipe();
//   o.Stdout = childproc::Stdio::Pipe();
//   auto child = childproc::Start(ctx, std::move(o));   // Result<unique_ptr<Child>>
//   write((*child)->StdinFd(), ...); read((*child)->StdoutFd(), ...);
//   (*child)->CloseStdin();
//   auto st = (*child)->Wait();                          // Result<ExitStatus>
//
// Which thread starts children: the parent-death signal (Options::
// ParentDeathSignal) is delivered when the *thread* that called Start ends,
// not the process. Call Start from a task that lives until Wait returns (the
// task that runs the reader or the script run owns its child and waits for
// it itself); never start a child from a short-lived helper thread.
//
// Between fork and exec the child only makes async-signal-safe calls: it
// clears the signal mask (the daemon's dispatcher blocks SIGINT, SIGTERM,
// SIGHUP, SIGUSR1 and SIGUSR2 in every thread, and a blocked mask survives
// exec), resets every signal disposition to the default, sets up its
// standard descriptors and extras and closes every other descriptor.
//
// A Child is owned by one thread: Start, the descriptor accessors, Wait and
// the destructor are called from the starting thread. The context may be
// cancelled from any thread.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"

namespace quorvand::core::childproc {

// The path of this program's own executable (/proc/self/exe resolved once,
// at the first call, so that a later replacement of the file on disk does
// not change which program the children run). Error when it cannot be read.
Result<std::string> Executable();

// Where one standard descriptor of the child goes.
struct Stdio {
  enum class Kind { kNull, kPipe, kBytes, kSink, kInherit };
  Kind kind = Kind::kNull;
  std::string bytes;                             // kBytes: written to the child's standard input, then closed
  std::function<void(std::string_view)> sink;    // kSink: called with every chunk the child writes, on a copy task

  static Stdio Null() { return {}; }             // the null device
  static Stdio Pipe() { return {Kind::kPipe, {}, {}}; }  // a pipe whose other end the caller reads or writes
  static Stdio Bytes(std::string b) { return {Kind::kBytes, std::move(b), {}}; }
  static Stdio Sink(std::function<void(std::string_view)> s) { return {Kind::kSink, {}, std::move(s)}; }
  static Stdio Inherit() { return {Kind::kInherit, {}, {}}; }  // the parent's own descriptor
};

struct Options {
  // Arguments after the program name (argv[0] is the executable's path).
  std::vector<std::string> Args;
  // nullopt: the parent's environment; otherwise exactly these "NAME=value"
  // strings (an empty list gives an empty environment).
  std::optional<std::vector<std::string>> Env;
  Stdio Stdin = Stdio::Null();
  Stdio Stdout = Stdio::Null();
  Stdio Stderr = Stdio::Null();
  // Descriptors of the parent that become 3, 4, ... in the child. The
  // caller keeps ownership and closes its copies after Start.
  std::vector<int> ExtraFds;
  // The child leads a new process group (its pid is the group id).
  bool NewProcessGroup = false;
  // Signal the child gets when the starting thread ends; 0 for none.
  int ParentDeathSignal = 0;
  // Sent when the context ends while the child runs; SIGKILL follows after
  // WaitDelay. After the child exited, WaitDelay is also how long Wait
  // waits for the output pipes to close.
  int StopSignal = SIGTERM;
  Duration WaitDelay = std::chrono::seconds(10);
  // The program to run; empty means Executable(). Tests may point it at
  // another program.
  std::string Path;

};

struct ExitStatus {
  int code = -1;          // exit status, -1 when a signal ended the child
  int signal = 0;         // the signal that ended it, 0 when it exited
  bool heldOpen = false;  // the output pipes were still open WaitDelay after the exit (closed by Wait)
  bool Success() const { return code == 0; }
  // "exit status 1" or "signal: killed" (strsignal's wording, lower-cased).
  std::string String() const;
};

class Child {
 public:
  ~Child();  // kills the child with SIGKILL and waits for it if Wait was not called
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }
  // The parent's ends of the kPipe descriptors, -1 otherwise. Owned by the
  // Child until closed with CloseStdin / closed by Wait.
  int StdinFd() const { return stdin_; }
  int StdoutFd() const { return stdout_; }
  int StderrFd() const { return stderr_; }
  void CloseStdin();
  // Sends sig to the child unless it has been reaped (a reaped pid may
  // already name another process); failures are ignored. Safe from any
  // thread, also while another thread is in Wait.
  void Signal(int sig);

  // Waits until the child has exited and every kSink / kPipe output has
  // reached its end (for kPipe outputs the caller must read them to the end
  // or close them), or until WaitDelay after the exit passed, which closes
  // the outputs and sets heldOpen. When the context ends first, the child
  // gets StopSignal and, still running WaitDelay later, SIGKILL. Returns the
  // exit status; an error only when waiting itself failed. Call once.
  Result<ExitStatus> Wait();

 private:
  friend Result<std::unique_ptr<Child>> Start(const Context& ctx, Options opts);
  struct State;
  Child();
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1, stderr_ = -1;
  std::unique_ptr<State> st_;
};

// The error that LookPath's failure wraps.
inline const Error ErrNotFound = Error::Sentinel("executable file not found in $PATH");

// The program that a command name runs, for Options::Path: a name that
// holds a "/" as it is (a missing file is Start's error); otherwise the
// first directory of PATH (an empty entry is the current directory) that
// holds an executable regular file of that name, joined with the name.
// Error `exec: "<name>": executable file not found in $PATH`, for which
// Is(err, ErrNotFound) holds, when none does. Safe from any thread.
Result<std::string> LookPath(std::string_view name);

// Reads up to n bytes from fd like read(2) (EINTR retried): the count, 0 at
// the end, or the errno as a system error "read <name>: ...". A request and
// reply protocol over pipes waits on its peer once per message; when the
// peer answers within microseconds, sleeping in read costs two scheduler
// wake-ups per round trip, so this first looks for data without sleeping
// for up to spin, then blocks. A spin of zero is a plain blocking read.
// Safe from any thread.
Result<size_t> ReadAfterSpin(int fd, char* buf, size_t n, Duration spin, std::string_view name);

// ReadAfterSpin for one stream, spinning only while spinning pays: after a
// spin that found nothing (the peer is slow, idle, or starved of CPU on a
// busy host, where looking would starve it further) the next reads block at
// once, 1, 2, 4 ... up to 64 of them, until a spin finds data again. One
// reader per stream, used by one task at a time.
class SpinReader {
 public:
  explicit SpinReader(Duration spin) : spin_(spin) {}
  Result<size_t> Read(int fd, char* buf, size_t n, std::string_view name);
  // Whether the next Read looks before it blocks.
  bool WillSpin() const { return spin_ > Duration::zero() && skip_ == 0; }

 private:
  Duration spin_;
  int skip_ = 0;
  int penalty_ = 0;
};

// Starts the child. Errors: "<path>: <reason>" when the program cannot be
// executed, pipe or fork failures as system errors.
Result<std::unique_ptr<Child>> Start(const Context& ctx, Options opts);

// Runs the child to its end and returns its standard output. opts' Stdout
// and Stderr are replaced by collectors. A child that fails (a start or
// wait error, an exit status other than 0, a signal) gives that error (the
// status's String() for a status), followed by a line feed and its
// standard error without surrounding white space when it wrote any. Call
// it from the task that owns the child, as Start.
Result<std::string> Output(const Context& ctx, Options opts);

}  // namespace quorvand::core::childproc
