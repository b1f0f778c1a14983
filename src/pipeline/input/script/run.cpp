/*
 * Runs one script through a script-runner child and sorts the way it ended into an Outcome. Run
 * sends the spec as JSON on the child's standard input, collects both output streams through
 * size-bounded sinks, and reads the runner's status from a separate pipe on its own thread. The
 * deadline and a full output buffer both act through one derived context, so the result is worked
 * out afterwards from the buffer, the status and the two contexts. The order matters: the reader
 * starts before the child, and our write end is closed before the reader is joined.
 */
#include "pipeline/input/script/run.h"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "core/childproc/childproc.h"
#include "core/jsonx/dump.h"
#include "core/jsonx/parse.h"
#include "core/syserr.h"
#include "core/thread_start.h"

namespace quorvand::pipeline::input::script {
namespace {

using namespace std::chrono_literals;

std::string Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  // Text of white space alone has to leave here, as substr would throw on npos.
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// Standard output up to its limit: the first write past it keeps what fits,
// stops the run once and drops everything after.
struct Capture {
  int64_t max = 0;
  std::string buf;
  bool over = false;
  core::Context* stop = nullptr;

  void Write(std::string_view b) {
    if (over) return;
    // The buffer never grows past max, so this cannot wrap. With max 10 and 8 bytes held, a write
    // of 2 fits and is not over; a write of 5 keeps 2 bytes and stops the run.
    size_t room = static_cast<size_t>(max) - buf.size();
    if (b.size() <= room) {
      buf.append(b);
      return;
    }
    buf.append(b.substr(0, room));
    over = true;
    stop->Cancel();
  }
};

// The last kStderrTail bytes of standard error.
struct Tail {
  std::string buf;
  void Write(std::string_view b) {
    buf.append(b);
    if (buf.size() > kStderrTail) buf.erase(0, buf.size() - kStderrTail);
  }
};

// A field that is absent or null keeps its default. Bad JSON, a non-object or a field of the wrong
// type gives nullopt, which Run treats like a missing status.
std::optional<Status> DecodeStatus(const std::string& text) {
  auto parsed = core::jsonx::Parse(text);
  if (!parsed) return std::nullopt;
  try {
    const nlohmann::json& j = *parsed;
    if (!j.is_object()) return std::nullopt;
    Status s;
    // The contains test must come first: j is const, and operator[] on a const object requires the
    // key to exist.
    if (j.contains("started") && !j["started"].is_null()) s.started = j["started"].get<bool>();
    if (j.contains("exit") && !j["exit"].is_null()) s.exit = j["exit"].get<int64_t>();
    if (j.contains("signal") && !j["signal"].is_null()) s.signal = j["signal"].get<std::string>();
    if (j.contains("terminated") && !j["terminated"].is_null()) s.terminated = j["terminated"].get<bool>();
    if (j.contains("error") && !j["error"].is_null()) s.error = j["error"].get<std::string>();
    return s;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::string EncodeSpec(const Spec& s) {
  nlohmann::ordered_json j;
  j["path"] = s.path;
  if (!s.args.empty()) j["args"] = s.args;
  j["env"] = s.env;
  j["dir"] = s.dir;
  // Tests for presence, not for value, so uid 0 is still written.
  if (s.uid) j["uid"] = *s.uid;
  if (s.gid) j["gid"] = *s.gid;
  if (!s.root.empty()) j["root"] = s.root;
  j["grace"] = s.grace;
  // Replace invalid UTF-8 rather than fail: a configured path or variable
  // is passed on as near as JSON allows.
  return core::jsonx::Dump(j, core::jsonx::InvalidUTF8::kReplace) + "\n";
}

Outcome Run(const core::Context& ctx, const std::vector<std::string>& argv, const Spec& spec,
            core::Duration timeout, int64_t maxOutput) {
  Outcome o;
  std::string encoded = EncodeSpec(spec);
  // Kept apart from ctx, so that ctx.Done() later means only that the caller stopped, not that the
  // deadline or the output limit was reached.
  core::Context runCtx = core::WithTimeout(ctx, timeout);
  struct CancelAtEnd {
    core::Context& c;
    ~CancelAtEnd() { c.Cancel(); }
  } cancelAtEnd{runCtx};

  int sp[2];
  // Close-on-exec keeps the write end out of unrelated children, which would otherwise hold the
  // pipe open and keep the reader waiting.
  if (::pipe2(sp, O_CLOEXEC) != 0) {
    o.result = "setup";
    o.err = core::SysError("pipe", "status", errno);
    return o;
  }
  Capture capture{maxOutput, {}, false, &runCtx};
  Tail tail;

  core::childproc::Options opts;
  if (!argv.empty()) opts.Path = argv[0];
  opts.Args.assign(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());
  opts.Env = std::vector<std::string>{};
  opts.Stdin = core::childproc::Stdio::Bytes(std::move(encoded));
  opts.Stdout = core::childproc::Stdio::Sink([&capture](std::string_view b) { capture.Write(b); });
  opts.Stderr = core::childproc::Stdio::Sink([&tail](std::string_view b) { tail.Write(b); });
  opts.ExtraFds = {sp[1]};
  opts.NewProcessGroup = true;
  opts.ParentDeathSignal = SIGKILL;
  opts.StopSignal = SIGTERM;
  // Two seconds more than the grace given to the runner: a grace of 5s makes 7s.
  opts.WaitDelay = std::chrono::nanoseconds(spec.grace) + 2s;

  // The status reader goes first: without a thread for it no script runs.
  std::string statusBytes;
  auto started = core::StartThread("a script's status", [&statusBytes, fd = sp[0]] {
    char buf[16384];
    // Each read asks for no more than what is left, so the status never exceeds kMaxStatusSize.
    while (statusBytes.size() < kMaxStatusSize) {
      ssize_t n = ::read(fd, buf, std::min(sizeof buf, kMaxStatusSize - statusBytes.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      statusBytes.append(buf, static_cast<size_t>(n));
    }
  });
  if (!started) {
    ::close(sp[0]);
    ::close(sp[1]);
    o.result = "setup";
    o.err = started.error();
    return o;
  }
  // Declared after statusBytes, so it is also destroyed, and thereby joined, before the string it
  // writes to.
  std::jthread reader = std::move(*started);

  auto start = std::chrono::steady_clock::now();
  auto child = core::childproc::Start(runCtx, std::move(opts));
  ::close(sp[1]);
  if (!child) {
    // No child holds the write end and ours is closed, so the reader sees the end of the pipe and
    // this returns.
    reader.join();
    ::close(sp[0]);
    // A start that fails because the caller is stopping is no setup fault.
    o.result = ctx.Done() ? "killed" : "setup";
    o.cut = o.result == "killed";
    o.err = core::Error::WrapPrefix("start script-runner: ", child.error());
    return o;
  }
  auto waited = (*child)->Wait();
  o.elapsed = std::chrono::duration_cast<core::Duration>(std::chrono::steady_clock::now() - start);
  child->reset();
  // The child and everything that held the pipe are gone or killed, so the
  // reader meets the end of the pipe; should a stray holder remain, closing
  // our end would not unblock it, hence the reader's bounded size.
  reader.join();
  ::close(sp[0]);
  o.stderr_ = Trim(tail.buf);
  o.stdout_ = std::move(capture.buf);

  std::optional<Status> status;
  if (std::string trimmed = Trim(statusBytes); !trimmed.empty()) status = DecodeStatus(trimmed);
  if (status) o.status = *status;
  o.started = status && status->started;

  // Tested first because a full buffer cancels the run, and the runner may then report a
  // terminated script, which would read as "killed" below.
  if (capture.over) {
    o.result = "oversize";
  } else if (!status) {
    o.result = "killed";
    if (!waited) {
      o.err = waited.error();
    } else if (!waited->Success()) {
      o.err = core::Error(waited->String());
    } else {
      o.err = core::Error("script-runner wrote no status");
    }
  } else if (!status->started) {
    o.result = "setup";
    o.err = core::Error(status->error);
  } else if (status->terminated && !ctx.Done() && runCtx.Err() &&
             core::Is(*runCtx.Err(), core::ErrDeadlineExceeded)) {
    // Only when the deadline passed and the caller did not stop; if both happened, the run counts
    // as killed.
    o.result = "timeout";
  } else if (status->terminated) {
    o.result = "killed";
  } else if (status->exit == 0 && status->signal.empty() && status->error.empty()) {
    // An exit of 0 is not enough: a signal or an error in the status makes the run "failed".
    o.result = "ok";
  } else {
    o.result = "failed";
  }
  // These three ended early, so the output may be incomplete and the input must not take its tail
  // as a whole line.
  o.cut = o.result == "oversize" || o.result == "timeout" || o.result == "killed";
  o.heldOpen = status && !o.cut && waited && waited->heldOpen;
  return o;
}

}  // namespace quorvand::pipeline::input::script
