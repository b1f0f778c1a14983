// The systemd units input: once per interval runs `systemctl list-units`
// for the units in the failed state and hands out one event whose message
// is a JSON report of them:
//
//   {"failed":1,"units":[{"unit":"foo.service","load":"loaded","active":"failed","sub":"failed","description":"Foo"}]}
//
// ("units" is null when none failed).
//
//   auto in = systemdunits::NewInput("systemctl", 10s, annotations, 60s, baseFields);
//
// A program that no PATH directory holds ends the input with a warning
// that says how to silence it; any other failed run (exit status, a
// time-out, a path that does not exist) is warned about once, logged at
// debug level while it goes on, and its recovery is logged at info level.
// Next runs on the pipeline's one read task; the input holds no lock.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "pipeline/annotations.h"
#include "pipeline/contracts.h"
#include "pipeline/event_fields.h"

namespace quorvand::pipeline::input::system::systemdunits {

// Runs a command line bound to ctx and answers its standard output, or
// the error of the run.
using RunFunc = std::function<core::Result<std::string>(const core::Context& ctx,
                                                        const std::vector<std::string>& command)>;

// systemctl "" means "systemctl", a timeout of 0 or less 10 s, an empty
// type "systemd_units"; fields may be null. Error
// "systemdunits: Interval must be positive" for an interval of 0 or less.
core::Result<std::shared_ptr<Input>> NewInput(std::string systemctl, core::Duration timeout,
                                              EventAnnotations annotations, core::Duration interval,
                                              const std::shared_ptr<EventFields>& fields);
// The same, running the command with `run` (tests).
core::Result<std::shared_ptr<Input>> NewInputWithRunner(std::string systemctl, core::Duration timeout,
                                                        EventAnnotations annotations, core::Duration interval,
                                                        const std::shared_ptr<EventFields>& fields, RunFunc run);

// The command line of a listing: the program and the fixed arguments.
std::vector<std::string> commandLine(const std::string& systemctl);

// Runs the command (the program looked up in PATH when it has no "/") with
// the agent's environment plus SYSTEMD_COLORS=0, SYSTEMD_PAGER= and
// SYSTEMD_URLIFY=0. When ctx ends the command is killed, and the wait for
// it after that is bounded by one second. A failed run's error is the
// run's error text, followed by a line feed and the trimmed standard error
// when there is any. A program not in PATH gives an error for which
// core::Is(err, core::childproc::ErrNotFound) holds.
core::Result<std::string> runSystemctl(const core::Context& ctx, const std::vector<std::string>& command);

struct unit {
  std::string Unit, Load, Active, Sub, Description;
  friend bool operator==(const unit&, const unit&) = default;
};

struct report {
  std::vector<unit> Units;  // Failed is their number
};

// The units of a plain listing: lines of at least four blank-separated
// fields, a leading black circle or "*" removed; the description is the
// fifth field on, joined with single blanks.
report parseUnits(std::string_view output);

// The report as compact, HTML-safe JSON.
core::Result<std::string> encodeReport(const report& r);

}  // namespace quorvand::pipeline::input::system::systemdunits
