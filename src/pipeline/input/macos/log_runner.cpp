// The runner of the `log` command: `log show` read to its end on the
// caller's task, `log stream` read by a task of its own into a line queue.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <mutex>
#include <string>

#include "core/childproc/childproc.h"
#include "core/task.h"
#include "pipeline/input/macos/unified_log.h"

// Files of this package are compiled together; see tests/support/paths.h.
#ifndef QUORVAND_UNITY_ID
#define QUORVAND_UNITY_ID
#endif

namespace quorvand::pipeline::input::macos {
namespace {
inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

// Lines a stream queues before its reader must take them; the command's
// pipe then fills and the command waits.
constexpr size_t kStreamQueue = 4096;
// Bytes of the command's standard error kept for its failure message.
constexpr size_t kStderrKept = 4096;
// How long the output pipes may stay open after the command exited.
constexpr core::Duration kRunnerWaitDelay = 1s;

// The command's standard error, bounded, gathered by the copy task.
struct stderrTail {
  std::mutex mu;
  std::string text;
  void add(std::string_view chunk) {
    std::lock_guard lk(mu);
    if (text.size() < kStderrKept) text.append(chunk.substr(0, kStderrKept - text.size()));
  }
  std::string take() {
    std::lock_guard lk(mu);
    auto b = text.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    return text.substr(b, text.find_last_not_of(" \t\r\n") - b + 1);
  }
};

// Kills the command's whole process group when the context ends while it
// runs: a `log` that forked keeps the output pipe open through its
// children. The group is only signalled before the leader is reaped, so the
// id cannot have been reused.
class groupKiller {
 public:
  groupKiller(const core::Context& ctx, pid_t pid)
      : reg_(ctx.OnCancel([this, pid] {
          std::lock_guard lk(mu_);
          if (!reaped_) ::kill(-pid, SIGKILL);
        })) {}
  ~groupKiller() { reaped(); }
  void reaped() {
    std::lock_guard lk(mu_);
    reaped_ = true;
  }

 private:
  std::mutex mu_;
  bool reaped_ = false;
  core::Registration reg_;
};

core::childproc::Options runnerOptions(const std::string& path, const std::vector<std::string>& env,
                                       const std::vector<std::string>& args,
                                       const std::shared_ptr<stderrTail>& errs) {
  core::childproc::Options o;
  o.Path = path;
  o.Args = args;
  o.Env = env;
  o.Stdout = core::childproc::Stdio::Pipe();
  o.Stderr = core::childproc::Stdio::Sink([errs](std::string_view chunk) { errs->add(chunk); });
  o.NewProcessGroup = true;
  o.ParentDeathSignal = SIGKILL;
  o.StopSignal = SIGKILL;
  o.WaitDelay = kRunnerWaitDelay;
  return o;
}

// Reads fd to its end, calling line for every line without its line feed
// (a last line without one included). Returns false when line asked to
// stop.
bool readLines(int fd, const std::function<bool(std::string_view)>& line) {
  std::string pending;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        pending.append(chunk);
        break;
      }
      bool go;
      if (pending.empty()) {
        go = line(chunk.substr(0, nl));
      } else {
        pending.append(chunk.substr(0, nl));
        go = line(pending);
        pending.clear();
      }
      if (!go) return false;
      chunk.remove_prefix(nl + 1);
    }
  }
  if (!pending.empty()) return line(pending);
  return true;
}

core::Error commandFailure(const std::string& path, const std::vector<std::string>& args,
                           const core::childproc::ExitStatus& st, stderrTail& errs) {
  std::string msg = path;
  if (!args.empty()) msg += " " + args.front();
  msg += ": " + st.String();
  if (auto e = errs.take(); !e.empty()) msg += "\n" + e;
  return core::Error(msg);
}

// The task of one stream; dropping it stops the command and joins.
struct streamOwner {
  core::Task task;
  ~streamOwner() { task.Stop(); }
};

}  // namespace QUORVAND_UNITY_ID
}  // namespace

std::vector<std::string> logRunner::defaultEnv() { return {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LC_ALL=C"}; }

logRunner::logRunner(std::string path, std::vector<std::string> env) : path_(std::move(path)), env_(std::move(env)) {}

core::Result<void> logRunner::show(const core::Context& ctx, const std::vector<std::string>& args,
                                   const std::function<void(std::string_view)>& line) {
  if (path_.empty() || path_.front() != '/') return core::Fail("log: " + path_ + " is not an absolute path");
  if (ctx.Done()) return core::Fail(*ctx.Err());
  auto errs = std::make_shared<stderrTail>();
  auto child = core::childproc::Start(ctx, runnerOptions(path_, env_, args, errs));
  if (!child) return core::Fail(child.error());
  core::Result<core::childproc::ExitStatus> st;
  {
    groupKiller killer(ctx, (*child)->Pid());
    readLines((*child)->StdoutFd(), [&](std::string_view l) {
      if (ctx.Done()) return false;
      line(l);
      return true;
    });
    if (ctx.Done()) ::kill(-(*child)->Pid(), SIGKILL);
    st = (*child)->Wait();
    killer.reaped();
  }
  if (ctx.Done()) return core::Fail(*ctx.Err());
  if (!st) return core::Fail(st.error());
  if (!st->Success()) return core::Fail(commandFailure(path_, args, *st, *errs));
  return core::Ok();
}

core::Result<logStream> logRunner::stream(const core::Context& ctx, const std::vector<std::string>& args) {
  if (path_.empty() || path_.front() != '/') return core::Fail("log: " + path_ + " is not an absolute path");
  if (ctx.Done()) return core::Fail(*ctx.Err());
  logStream s;
  s.lines = std::make_shared<core::Channel<std::string>>(kStreamQueue);
  auto owner = std::make_shared<streamOwner>();
  // The child is started on the task that waits for it (its parent-death
  // signal follows the starting thread); the start's result comes back here.
  auto started = std::make_shared<std::promise<core::Result<void>>>();
  auto result = started->get_future();
  owner->task.Start(ctx, [path = path_, env = env_, args, lines = s.lines, done = s.done,
                          started](const core::Context& tctx) mutable {
    auto errs = std::make_shared<stderrTail>();
    auto child = core::childproc::Start(tctx, runnerOptions(path, env, args, errs));
    if (!child) {
      started->set_value(core::Fail(child.error()));
      lines->Close();
      done.Close();
      return;
    }
    started->set_value(core::Ok());
    {
      groupKiller killer(tctx, (*child)->Pid());
      readLines((*child)->StdoutFd(), [&](std::string_view l) { return lines->Send(tctx, std::string(l)); });
      lines->Close();
      if (tctx.Done()) ::kill(-(*child)->Pid(), SIGKILL);
      (void)(*child)->Wait();
      killer.reaped();
    }
    done.Close();
  });
  auto r = result.get();
  if (!r) return core::Fail(r.error());
  s.owner = std::move(owner);
  return s;
}

}  // namespace quorvand::pipeline::input::macos
