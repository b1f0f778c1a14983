// Test support: real child processes and temporary directories.
//
// Run() starts a program, waits for it and hands back its exit status and
// what it wrote; Start() leaves it running so a test can signal it, watch
// its output files grow, and wait for its end with a bound.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvand::testsupport {

// A directory under $TMPDIR removed (recursively) on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to path()/rel (creating parent folders); returns the path.
  std::filesystem::path Write(const std::string& rel, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

struct RunResult {
  int status = -1;      // exit status, or 128 + signal number
  std::string out;      // standard output
  std::string err;      // standard error
};

struct RunOptions {
  std::map<std::string, std::string> env;  // added to (or replacing in) the environment
  std::vector<std::string> unset_env;      // removed from the environment
  std::optional<std::string> input;        // standard input (empty when not given)
  std::chrono::milliseconds timeout{60000};
};

// Options with `t` as the time-out and nothing else set.
inline RunOptions WithTimeout(std::chrono::milliseconds t) {
  RunOptions o;
  o.timeout = t;
  return o;
}

// Runs argv[0] with argv; kills it after the timeout (status 128+9).
RunResult Run(const std::vector<std::string>& argv, const RunOptions& opts = {});

// Whether process `pid` exists and has not ended: false for a pid that is
// gone and for a zombie waiting to be collected, true for one whose main
// thread has ended while another runs on.
bool Running(pid_t pid);

// Whether the main thread of process `pid` has ended (or the process is
// gone), whatever other thread still runs or waits on a file system.
bool MainThreadEnded(pid_t pid);

// A running child whose output goes to files in a temp directory.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const RunOptions& opts = {});
  ~Process();  // kills the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig) const;
  // Waits for the child's end; nullopt when it still runs after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  std::string Out() const;
  std::string Err() const;
  // Waits until standard output or error holds `text`; false after timeout.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The flock(2) locks process `pid` holds on the file (dev, ino), one lock-table
// line each ("1: FLOCK  ADVISORY  WRITE <pid> <maj>:<min>:<ino> 0 EOF").
// Read from the process's own descriptors rather than /proc/locks: that table
// is produced a page at a time, so while other processes take and drop locks
// a long read can show one lock twice or miss it.
std::vector<std::string> FlockLocks(pid_t pid, dev_t dev, ino_t ino);

// The path of the built quorvand executable.
std::string Binary();

}  // namespace quorvand::testsupport
