/*
 * Runs a command at an interval and turns its standard output into events: one for the whole
 * output, one for each line, or the samples of a Prometheus text. The pipeline drives it through
 * Next, which first hands out what the last run left and starts a new run only when nothing is
 * left and the interval has passed. A run goes through prepare, the run hook, the counters, report
 * and keep, which stores the output for pop. It happens inside Next, so the caller waits for it.
 * NewInput has to build the object, since the class relies on the defaults and checks made there.
 */
#include "pipeline/input/script/input.h"

#include <unistd.h>

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>

#include "core/childproc/childproc.h"
#include "core/httpx/body.h"
#include "core/log/logger.h"
#include "core/metrics/metrics.h"
#include "core/metrics/vec.h"
#include "core/syserr.h"
#include "core/text/text.h"
#include "pipeline/errors.h"
#include "pipeline/event.h"
#include "pipeline/input/prometheus/exposition.h"
#include "pipeline/input/prometheus/parser.h"

namespace quorvand::pipeline::input::script {
namespace {

using namespace std::chrono_literals;

core::log::Logger& l() {
  static core::log::Logger& logger = core::log::ForPackage();
  return logger;
}

struct Metrics {
  core::metrics::CounterVec runs;
  core::metrics::TimerVec seconds;
  core::metrics::CounterVec bytes;
};

// The local static is built on the first call, so the three vectors are registered once for the
// process, however many scripts are configured; the script label keeps them apart.
const Metrics& metrics() {
  static const Metrics m = [] {
    core::metrics::Factory f("script");
    return Metrics{
        f.NewCounterVec("runs",
                        "Runs of each [input.script::<name>] by result: ok, failed, timeout, oversize, refused, setup "
                        "or killed.",
                        {"script", "result"}),
        f.NewTimerVec("run_seconds", "Duration of each [input.script::<name>] run that started.", {"script"}),
        f.NewCounterVec("output_bytes",
                        "Bytes each [input.script::<name>] printed on standard output, up to maxOutputSize a run.",
                        {"script"}),
    };
  }();
  return m;
}

// Goes to the runner through Spec::grace, which prepare fills in nanoseconds: 5 s becomes
// 5000000000.
constexpr core::Duration kGrace = 5s;

// Gives the path as check returned it and, when a user is named, that user's credential; no
// credential means that the user is not changed. The uid and the check are parameters so that
// prepare can pass its hooks.
core::Result<std::pair<std::string, std::optional<Credential>>> inspect(
    const std::string& root, const std::string& command, const std::string& user, uint32_t euid,
    const std::function<core::Result<std::string>(const std::string&, const std::string&)>& check) {
  // Comes first: without uid 0 neither setting can work, and the reader gets this reason and not a
  // later file error.
  if ((!user.empty() || !root.empty()) && euid != 0) {
    return core::Fail(fmt::format("user and root need quorvand to run as root, and it runs as uid {}", euid));
  }
  if (!root.empty()) {
    // stat follows symbolic links, so a link to a directory is accepted as root.
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) {
      return core::Fail(core::Error::WrapPrefix("root: ", core::SysError("stat", root, errno)));
    }
    if (!S_ISDIR(st.st_mode)) return core::Fail(fmt::format("root {} is not a directory", root));
  }
  auto path = check(root, command);
  // Passed on unchanged, because runOnce looks for a RefusedError in it to tell "refused" from
  // "setup".
  if (!path) return core::Fail(path.error());
  std::optional<Credential> cred;
  if (!user.empty()) {
    auto c = LookupUser(root, user);
    if (!c) return core::Fail(c.error());
    cred = *c;
  }
  return std::pair{*path, cred};
}

// Holds one script's schedule, its undelivered output and the kind of its last failure. Nothing is
// locked, so Initialize and Next must not run at the same time on one object.
class scriptInput final : public Input {
 public:
  scriptInput(Options o, Hooks h) : o_(std::move(o)), h_(std::move(h)) {
    // Hooks left empty get the real clock, runner, check and uid. This has to precede the
    // Exposition below, which takes the clock by reference.
    if (!h_.clock) h_.clock = &core::RealClock();
    if (!h_.run) h_.run = &Run;
    if (!h_.check) h_.check = &Check;
    if (!h_.euid) h_.euid = [] { return static_cast<uint32_t>(::geteuid()); };
    label_ = core::metrics::EscapeLabelValue(o_.Name);
    // A copy, so that later changes through the caller's pointer do not reach the events; without
    // configured fields an empty set stands in.
    fields_ = o_.Fields ? o_.Fields->Clone() : std::make_shared<EventFields>();
    // Built for this one format; pop takes its presence as the sign that the output is Prometheus
    // text.
    if (o_.Format == "prometheus") {
      expo_ = std::make_unique<prometheus::Exposition>("script::" + label_, fields_, o_.IncludeHelp, o_.Interval,
                                                       o_.Whitelist, o_.Blacklist, o_.Annotations, o_.Routing,
                                                       *h_.clock);
    }
    if (h_.argv.empty()) {
      auto exe = core::childproc::Executable();
      if (exe) {
        h_.argv = {*exe, "script-runner"};
      } else {
        // A constructor cannot return an error, so it is kept, and each prepare reports it as a
        // "setup" failure.
        exeErr_ = core::Error::WrapPrefix(
            fmt::format("find quorvand's own executable to run {}: ", o_.Command), exe.error());
      }
    }
  }

  std::string Name() const override { return "script"; }

  core::Result<std::shared_ptr<const PipelineConfiguration>> Initialize(const Context&) override {
    // The start delay counts from here.
    started_ = Now();
    auto conf = std::make_shared<PipelineConfiguration>();
    // A tenth of the interval, held between 1 s and 30 s: 5 s gives 1 s, one minute gives 6 s, an
    // hour gives 30 s. A due run is noticed at a poll, so it may start about that much late.
    conf->Polling = std::clamp<core::Duration>(o_.Interval / 10, 1s, 30s);
    conf->MaxPolling = conf->Polling;
    // A run's lines are handed out at once: pausing after each would spread
    // them over the polling periods, postpone the next run behind them and
    // lose the rest at a stop (script output has no position to resume at).
    conf->Streaming = StreamingContinues;
    conf->Annotations = std::make_shared<const EventAnnotations>(o_.Annotations);
    conf->ThruputExempt = false;
    return conf;
  }

  core::Result<std::unique_ptr<Event>> Next(const Context& ctx) override {
    // Stands before the stop test, so that output already collected is still handed out while the
    // pipeline is stopping; just new runs are held back.
    if (auto ev = pop()) return ev;
    if (ctx.Stopping || ctx.Closing || ctx.Done()) return core::Fail(ErrNoData);
    Instant now = Now();
    if (!due(now)) return core::Fail(ErrNoData);
    // Set before the run and to its start, so intervals count from start to start and a failed run
    // also waits a full interval before the next attempt.
    lastRun_ = now;
    runOnce(ctx, now);
    if (auto ev = pop()) return ev;
    return core::Fail(ErrNoData);
  }

  std::vector<std::string> environment(const std::string& home) const {
    // The list is built from nothing, so quorvand's own variables are not added to it. The host
    // root is passed on only without a configured root, and the interval is cut to whole seconds:
    // 1500 ms gives 1.
    std::vector<std::string> env = {
        "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
        "LANG=C",
        "LC_ALL=C",
        "HOME=" + home,
        "QUORVAND_VERSION=" + o_.Version,
        "QUORVAND_ENVIRONMENT=" + o_.Environment,
        "QUORVAND_HOST_ROOT=" + (o_.Root.empty() ? o_.HostRoot : std::string()),
        "QUORVAND_SCRIPT_NAME=" + o_.Name,
        "QUORVAND_SCRIPT_INTERVAL=" +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(o_.Interval).count()),
    };
    for (const auto& e : o_.Env) {
      // The prefix keeps the "=", so "LANG=de" replaces "LANG=C" without touching a longer name
      // that starts the same way. If Env holds a name twice, the later entry wins.
      std::string prefix = e.substr(0, e.find('=') + 1);
      auto at = std::find_if(env.begin(), env.end(), [&](const std::string& x) { return x.starts_with(prefix); });
      if (at != env.end()) {
        *at = e;
      } else {
        env.push_back(e);
      }
    }
    return env;
  }

 private:
  // One moment on both clocks; Since needs the pair.
  struct Instant {
    core::WallTime wall;
    core::SteadyTime steady;
  };

  Instant Now() const { return {h_.clock->Now(), h_.clock->Steady()}; }

  static core::Duration Since(const Instant& from, const Instant& to) {
    // The larger distance counts. Steady time may stand still while the machine sleeps, and wall
    // time then still makes the run due. If the wall clock is set back an hour after 10 s, it
    // gives -3590 s and the steady 10 s decide.
    return std::max<core::Duration>(std::chrono::duration_cast<core::Duration>(to.steady - from.steady),
                                    std::chrono::duration_cast<core::Duration>(to.wall - from.wall));
  }

  bool due(const Instant& now) {
    if (!lastRun_) {
      // Without a call of Initialize the delay counts from the first question instead.
      if (!started_) started_ = now;
      return Since(*started_, now) >= o_.StartDelay;
    }
    return Since(*lastRun_, now) >= o_.Interval;
  }

  std::unique_ptr<Event> newEvent(std::string_view message) const {
    auto ev = std::make_unique<Event>();
    ev->Message.assign(message);
    // The start of the run, not the moment of delivery, so the lines of one run share one time.
    // fields_ is shared between the events as well, while each gets an EventFields of its own.
    ev->Time = std::chrono::time_point_cast<std::chrono::nanoseconds>(at_);
    ev->BaseFields = fields_;
    ev->EventFields = std::make_shared<EventFields>();
    ev->Annotations = o_.Annotations;
    return ev;
  }

  std::unique_ptr<Event> pop() {
    // Moving out leaves waiting_ null, so the event is handed out once.
    if (waiting_) return std::move(waiting_);
    if (expo_) {
      auto ev = expo_->Next();
      if (ev) return std::move(*ev);
      // The end of the text is the normal way out; another error is logged at debug and likewise
      // ends this call without an event.
      if (!core::Is(ev.error(), prometheus::ErrEndOfStream)) {
        l().Debug().Printf("script {}: reading the output of {}: {}", o_.Name, o_.Command, ev.error().Message());
      }
      return nullptr;
    }
    while (restAt_ < rest_.size()) {
      size_t nl = rest_.find('\n', restAt_);
      size_t end = nl == std::string::npos ? rest_.size() : nl;
      std::string_view line(rest_.data() + restAt_, end - restAt_);
      // Moved on before the line is judged, so skipping an empty line cannot loop forever.
      // "a\r\n\nb" gives "a", then "b": the CR is cut, the empty line skipped, and the last line
      // needs no line feed.
      restAt_ = nl == std::string::npos ? rest_.size() : nl + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) continue;
      return newEvent(line);
    }
    // Everything is delivered: asks for the buffer's memory back, as up to MaxOutputSize bytes
    // would otherwise stay until the next run.
    rest_.clear();
    rest_.shrink_to_fit();
    restAt_ = 0;
    return nullptr;
  }

  core::Result<Spec> prepare() {
    if (exeErr_) return core::Fail(*exeErr_);
    // Checked again before each run, so a changed file, root or user takes effect at the next
    // interval without a restart.
    auto checked = inspect(o_.Root, o_.Command, o_.User, h_.euid(), h_.check);
    if (!checked) return core::Fail(checked.error());
    Spec s;
    s.path = o_.Command;
    s.args = o_.Args;
    s.dir = o_.WorkingDirectory;
    s.root = o_.Root;
    s.grace = std::chrono::duration_cast<std::chrono::nanoseconds>(kGrace).count();
    std::string home;
    if (const auto& cred = checked->second) {
      s.uid = cred->uid;
      s.gid = cred->gid;
      home = cred->home;
    } else {
      // With no user named, uid and gid keep the Spec's defaults and HOME is that of the user
      // quorvand runs as.
      home = HomeOf(o_.Root, h_.euid());
    }
    s.env = environment(home);
    return s;
  }

  void runOnce(const Context& ctx, const Instant& now) {
    Outcome out;
    auto spec = prepare();
    if (!spec) {
      // The run never started, so out.started keeps its default and neither the duration nor
      // output is recorded for it.
      out.result = core::As<RefusedError>(spec.error()) ? "refused" : "setup";
      out.err = spec.error();
    } else {
      out = h_.run(ctx, h_.argv, *spec, o_.Timeout, o_.MaxOutputSize);
      if (out.started) metrics().seconds.WithLabels({label_})->Observe(out.elapsed);
    }
    metrics().runs.WithLabels({label_, out.result})->Increment();
    // Must precede keep, which moves stdout_ away; afterwards the size would no longer be that of
    // the output.
    metrics().bytes.WithLabels({label_})->Add(out.started ? static_cast<int64_t>(out.stdout_.size()) : 0);
    report(ctx, out);
    keep(now.wall, out);
  }

  // Stores a run's output in the form pop expects. The result is not consulted: a script that
  // exits with an error still has its output sent, and what matters is whether it was cut.
  void keep(core::WallTime at, Outcome& out) {
    // Comes first, because newEvent reads at_.
    at_ = at;
    if (o_.Format == "event") {
      std::string_view s = out.stdout_;
      while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
      if (!out.cut && !s.empty()) waiting_ = newEvent(s);
    } else if (o_.Format == "lines") {
      rest_ = std::move(out.stdout_);
      restAt_ = 0;
      if (out.cut) {
        auto nl = rest_.rfind('\n');
        // Drops the line that the limit cut through: "a\nb\npar" has its last line feed at 3 and
        // shrinks to 4 bytes, "a\nb\n". Without a line feed nothing is kept.
        rest_.resize(nl == std::string::npos ? 0 : nl + 1);
      }
    } else if (out.started && !out.cut) {
      std::string text = std::move(out.stdout_);
      // The text format wants a line feed after the last line too, so a script that leaves it out
      // gets one.
      if (!text.empty() && text.back() != '\n') text.push_back('\n');
      expo_->Read(std::make_unique<core::httpx::BytesReader>(std::move(text)),
                  std::chrono::time_point_cast<std::chrono::nanoseconds>(at));
    }
  }

  std::string describe(const Outcome& out) const {
    std::string cmd = o_.Root.empty() ? o_.Command : fmt::format("{} (under root {})", o_.Command, o_.Root);
    std::string errText = out.stderr_.empty() ? "" : "; standard error: " + core::text::Quote(out.stderr_);
    std::string err = out.err ? out.err->Message() : "";
    if (out.result == "setup") {
      return fmt::format("script {}: cannot run {}: {}; trying again every {}", o_.Name, cmd, err,
                         core::text::FormatDuration(o_.Interval));
    }
    if (out.result == "killed") {
      return fmt::format("script {}: {} was stopped before it reported how it exited{}{}", o_.Name, cmd,
                         out.err ? ": " + err : "", errText);
    }
    if (out.result == "refused") return fmt::format("script {}: refused to run {}: {}", o_.Name, cmd, err);
    if (out.result == "timeout") {
      return fmt::format("script {}: {} did not finish within the timeout ({}) and was stopped{}", o_.Name, cmd,
                         core::text::FormatDuration(o_.Timeout), errText);
    }
    if (out.result == "oversize") {
      return fmt::format("script {}: {} printed more than maxOutputSize ({} bytes) and was stopped; {}", o_.Name,
                         cmd, o_.MaxOutputSize,
                         o_.Format == "lines" ? "the complete lines before it were sent" : "nothing was sent");
    }
    // What remains is a run that ended by itself. A signal name goes before an error text, and the
    // exit status is shown when both are empty.
    std::string how = fmt::format("exited with status {}", out.status.exit);
    if (!out.status.signal.empty()) {
      how = "was ended by signal " + out.status.signal;
    } else if (!out.status.error.empty()) {
      how = out.status.error;
    }
    return fmt::format("script {}: {} {}{}", o_.Name, cmd, how, errText);
  }

  // Logs changes, not repetitions. The results failed, failed, timeout, ok give a warning, a debug
  // line, a second warning and then "runs again" at info.
  void report(const Context& ctx, const Outcome& out) {
    if (out.result == "ok") {
      if (!failing_.empty()) {
        l().Info().Printf("script {}: {} runs again", o_.Name, o_.Command);
        failing_.clear();
      }
      if (!out.stderr_.empty()) {
        l().Debug().Printf("script {}: {} printed on standard error: {}", o_.Name, o_.Command,
                           core::text::Quote(out.stderr_));
      }
      if (out.heldOpen) {
        l().Debug().Printf("script {}: a process {} left outside its process group kept its output open after it exited",
                           o_.Name, o_.Command);
      }
      return;
    }
    // The stop came from the pipeline, so it is no failure of the script and failing_ stays as it
    // was.
    if (out.result == "killed" && ctx.Done()) {
      l().Info().Printf("script {}: {} was stopped with its pipeline", o_.Name, o_.Command);
      return;
    }
    std::string msg = describe(out);
    if (out.result == failing_) {
      l().Debug().Printf("{}", msg);
      return;
    }
    failing_ = out.result;
    l().Warn().Printf("{}; the next runs that end the same way log at debug", msg);
  }

  Options o_;
  Hooks h_;
  std::string label_;
  std::shared_ptr<EventFields> fields_;
  std::unique_ptr<prometheus::Exposition> expo_;
  std::optional<core::Error> exeErr_;
  std::optional<Instant> started_;
  std::optional<Instant> lastRun_;
  std::unique_ptr<Event> waiting_;
  // Output of the "lines" format, with restAt_ as the offset of the first byte not yet handed out.
  std::string rest_;
  size_t restAt_ = 0;
  core::WallTime at_{};
  // The result of the last failed run, empty after a good one; report compares it with the new
  // result to choose the log level.
  std::string failing_;
};

}  // namespace

core::Result<std::shared_ptr<Input>> NewInput(Options o, Hooks hooks) {
  if (o.Interval <= core::Duration::zero()) return core::Fail("script: Interval must be positive");
  if (o.Command.empty() || o.Command[0] != '/') {
    return core::Fail(fmt::format("script: Command {} must be an absolute path", core::text::Quote(o.Command)));
  }
  if (o.Timeout <= core::Duration::zero()) o.Timeout = 60s;
  // One MiB; zero and negative values mean "not set", as they do for the timeout above.
  if (o.MaxOutputSize <= 0) o.MaxOutputSize = 1048576;
  if (o.WorkingDirectory.empty()) o.WorkingDirectory = "/";
  if (o.Format.empty()) o.Format = "event";
  // Tested after the default is filled in. keep treats whatever is neither "event" nor "lines" as
  // Prometheus text and uses expo_, which would be null for an unknown name.
  if (o.Format != "event" && o.Format != "lines" && o.Format != "prometheus") {
    return core::Fail(fmt::format("script: unknown Format {}", core::text::Quote(o.Format)));
  }
  if (o.Annotations.Type.empty()) o.Annotations.Type = o.Name;
  if (o.Annotations.Source.empty()) o.Annotations.Source = o.Command;
  return std::make_shared<scriptInput>(std::move(o), std::move(hooks));
}

// The checks that prepare makes before a run, with the real uid and Check instead of hooks, and
// without running the command.
core::Result<std::pair<std::string, std::optional<Credential>>> Inspect(const std::string& root,
                                                                         const std::string& command,
                                                                         const std::string& user) {
  return inspect(root, command, user, static_cast<uint32_t>(::geteuid()), &Check);
}

}  // namespace quorvand::pipeline::input::script
