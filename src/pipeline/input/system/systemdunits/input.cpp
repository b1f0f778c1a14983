/*
 * Asks systemctl for the failed units and turns each listing into one event. Next runs the command
 * line through run_ under a deadline, hands the text to parseUnits and the result to encodeReport,
 * and puts the JSON into a new Event. NewInput supplies runSystemctl as the runner and otherwise
 * relies on NewInputWithRunner, which holds the interval check. The one state that changes between
 * calls is failing_, which picks the log level of a failed run and tells whether a recovery is
 * worth a line.
 */
#include <csignal>
#include <mutex>

#include "core/childproc/childproc.h"
#include "core/jsonx/writer.h"
#include "core/log/logger.h"
#include "pipeline/errors.h"
#include "pipeline/event.h"
#include "pipeline/input/system/procfile.h"
#include "pipeline/input/system/systemdunits/systemdunits.h"

extern char** environ;

namespace quorvand::pipeline::input::system::systemdunits {
namespace {

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("quorvand/pipeline/input/system");
  return l;
}

constexpr core::Duration kDefaultTimeout = std::chrono::seconds(10);
// Added on top of the timeout: with the default of 10 s a run that ignores its end can hold Next
// for about 11 s.
constexpr core::Duration kWaitAfterKill = std::chrono::seconds(1);
// The UTF-8 form of U+25CF, three bytes long, so parseUnits must remove its size and not one
// character.
constexpr std::string_view kBlackCircle = "\xE2\x97\x8F";

class input final : public Input {
 public:
  input(std::string systemctl, core::Duration timeout, EventAnnotations a, core::Duration interval,
        const std::shared_ptr<EventFields>& fields, RunFunc run)
      : systemctl_(systemctl.empty() ? "systemctl" : std::move(systemctl)),
        timeout_(timeout > core::Duration::zero() ? timeout : kDefaultTimeout),
        annotations_(std::move(a)),
        interval_(interval),
        fields_(std::make_shared<EventFields>()),
        run_(std::move(run)) {
    if (annotations_.Type.empty()) annotations_.Type = "systemd_units";
    // Copied into the input's own object, which exists even when the caller passes null, so
    // BaseFields of an event is never a null pointer.
    if (fields) fields_->V = fields->V;
  }

  std::string Name() const override { return "systemd_units"; }

  core::Result<std::shared_ptr<const PipelineConfiguration>> Initialize(const Context&) override {
    auto conf = std::make_shared<PipelineConfiguration>();
    // Next has no wait of its own; the pace of the reports comes from these two values.
    conf->Polling = interval_;
    conf->MaxPolling = interval_;
    conf->Streaming = StreamingPaused;
    conf->Annotations = std::make_shared<const EventAnnotations>(annotations_);
    return std::shared_ptr<const PipelineConfiguration>(std::move(conf));
  }

  core::Result<std::unique_ptr<Event>> Next(const Context& ctx) override {
    // Derived from the caller's cancellation, so a run ends at whichever comes first, the timeout
    // or the end of ctx.
    const core::Context bounded = core::WithTimeout(ctx.Cancellation(), timeout_);
    auto out = run_(bounded, commandLine(systemctl_));
    if (!out) {
      // Must be tested before the general failure below, which answers ErrNoData and leaves the
      // input going; ErrExhausted ends it.
      if (core::Is(out.error(), core::childproc::ErrNotFound)) {
        logger().Warn().Printf(
            "systemd units: {} not found, so the failed units are not reported; set [input.systemd_units] "
            "disabled = true to silence this",
            systemctl_);
        return core::Fail(ErrExhausted);
      }
      // Two failed runs and then a good one log a warning, a debug line and an info line, in that
      // order.
      if (!failing_) {
        logger().Warn().Printf("systemd units: {} list-units failed; the next failures log at debug. {}", systemctl_,
                               out.error().Message());
        failing_ = true;
      } else {
        logger().Debug().Printf("systemd units: {} list-units failed. {}", systemctl_, out.error().Message());
      }
      return core::Fail(ErrNoData);
    }
    // Cleared on the first good run, so a later failure is warned about again.
    if (failing_) {
      logger().Info().Printf("systemd units: {} list-units works again", systemctl_);
      failing_ = false;
    }
    auto json = encodeReport(parseUnits(*out));
    if (!json) return core::Fail(json.error());
    auto ev = std::make_unique<Event>();
    ev->Time = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    // The same object goes into each event, while EventFields is new every time, so a field added
    // to one event's own map does not show up in the next.
    ev->BaseFields = fields_;
    ev->EventFields = std::make_shared<EventFields>();
    ev->Annotations = annotations_;
    ev->Message = *json;
    return ev;
  }

 private:
  std::string systemctl_;
  core::Duration timeout_;
  EventAnnotations annotations_;
  core::Duration interval_;
  std::shared_ptr<EventFields> fields_;
  RunFunc run_;
  bool failing_ = false;
};

}  // namespace

// Each argument is an element of its own, so a program path with blanks stays whole. The parser
// depends on --no-legend: a heading line of five words would pass its four-field test and be
// counted as a unit.
std::vector<std::string> commandLine(const std::string& systemctl) {
  return {systemctl, "list-units", "--state=failed", "--all", "--no-legend", "--no-pager", "--plain", "--full"};
}

core::Result<std::string> runSystemctl(const core::Context& ctx, const std::vector<std::string>& command) {
  // command[0] is read next, which an empty vector does not have.
  if (command.empty()) return core::Fail("systemd units: no command");
  auto path = core::childproc::LookPath(command[0]);
  if (!path) return core::Fail(path.error());
  core::childproc::Options o;
  o.Path = *path;
  o.Args.assign(command.begin() + 1, command.end());
  std::vector<std::string> env;
  // The array ends with a null entry, and environ itself can be null after clearenv.
  for (char** e = environ; e != nullptr && *e != nullptr; e++) env.emplace_back(*e);
  env.emplace_back("SYSTEMD_COLORS=0");
  env.emplace_back("SYSTEMD_PAGER=");
  env.emplace_back("SYSTEMD_URLIFY=0");
  o.Env = std::move(env);
  // SIGKILL cannot be caught or ignored, so a hanging systemctl cannot outstay its deadline by
  // handling the signal.
  o.StopSignal = SIGKILL;
  o.WaitDelay = kWaitAfterKill;
  return core::childproc::Output(ctx, std::move(o));
}

report parseUnits(std::string_view output) {
  report r;
  forEachLine(output, [&](std::string_view line) {
    // Trimmed first because the marker tests look only at the very start of the line. The blank
    // left behind a removed marker is dropped by the field split.
    line = trim(line);
    if (line.starts_with(kBlackCircle)) line.remove_prefix(kBlackCircle.size());
    if (line.starts_with('*')) line.remove_prefix(1);
    auto f = fields(line);
    // True moves on to the next line; false would end the whole listing here.
    if (f.size() < 4) return true;
    unit u{std::string(f[0]), std::string(f[1]), std::string(f[2]), std::string(f[3]), {}};
    for (size_t i = 4; i < f.size(); i++) {
      // The blank goes before every word but the first, so "A    long\t\tname" becomes "A long
      // name" without a trailing blank.
      if (i > 4) u.Description.push_back(' ');
      u.Description.append(f[i]);
    }
    r.Units.push_back(std::move(u));
    return true;
  });
  return r;
}

core::Result<std::string> encodeReport(const report& r) {
  std::string out;
  core::jsonx::Writer w(out);
  w.BeginObject().Key("failed").Int(static_cast<int64_t>(r.Units.size())).Key("units");
  if (r.Units.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& u : r.Units) {
      w.BeginObject()
          .Key("unit")
          .String(u.Unit)
          .Key("load")
          .String(u.Load)
          .Key("active")
          .String(u.Active)
          .Key("sub")
          .String(u.Sub)
          .Key("description")
          .String(u.Description)
          .EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  // The chained calls above are not checked one by one; the writer's state is asked once, before
  // out is handed over.
  if (!w.Ok()) return core::Fail(w.Error());
  return out;
}

core::Result<std::shared_ptr<Input>> NewInputWithRunner(std::string systemctl, core::Duration timeout,
                                                        EventAnnotations annotations, core::Duration interval,
                                                        const std::shared_ptr<EventFields>& fields, RunFunc run) {
  if (interval <= core::Duration::zero()) return core::Fail("systemdunits: Interval must be positive");
  return std::shared_ptr<Input>(
      std::make_shared<input>(std::move(systemctl), timeout, std::move(annotations), interval, fields, std::move(run)));
}

core::Result<std::shared_ptr<Input>> NewInput(std::string systemctl, core::Duration timeout,
                                              EventAnnotations annotations, core::Duration interval,
                                              const std::shared_ptr<EventFields>& fields) {
  return NewInputWithRunner(std::move(systemctl), timeout, std::move(annotations), interval, fields, runSystemctl);
}

}  // namespace quorvand::pipeline::input::system::systemdunits
