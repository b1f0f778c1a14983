// Diagnostics checks: conditions of the node an operator wants to hear
// about (low kernel entropy, a pending reboot, CPU vulnerabilities), each
// run at a fixed interval by an IntervalCheck that writes an alarm line to
// standard output when the check fails and one more when it recovers:
//
//   ALARM-ON "node-entropy" entropy value 256 is below the threshold 800
//   ALARM-OFF "node-entropy"
//
// The lines go straight to the descriptor, not through the logger, so with
// a daemon log file they land there without a log prefix.
#pragma once

#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/task.h"

namespace quorvand::diagnostics {

using Settings = std::map<std::string, std::string>;

class Check {
 public:
  virtual ~Check() = default;
  // Runs the check once: nothing when all is well, else the finding.
  virtual std::optional<core::Error> Do() = 0;
  virtual std::string Name() const = 0;
};

// The entropy check: "path" (required, must exist now) holds the kernel's
// available entropy; below "threshold" (default 800) is a finding.
core::Result<std::unique_ptr<Check>> NewEntropy(const Settings& settings);
// Files matching the pattern `path` each hold a reboot request.
std::unique_ptr<Check> NewRebootRequired(std::string path);
// Files matching the pattern `path` each hold one vulnerability's state.
std::unique_ptr<Check> NewCPUVulnerabilities(std::string path);

// Runs a check at once and then once per interval until closed.
class IntervalCheck {
 public:
  ~IntervalCheck();
  IntervalCheck(const IntervalCheck&) = delete;
  IntervalCheck& operator=(const IntervalCheck&) = delete;

  // Starts the check task; `parent` supplies the clock.
  void Start(const core::Context& parent = core::Background());
  // Stops the task at its next wait; a run in progress completes first.
  // Idempotent; never waits for the task (its owner's destruction joins it).
  core::Result<void> Close();

  const Check& check() const { return *check_; }
  core::Duration interval() const { return interval_; }

 private:
  friend core::Result<std::unique_ptr<IntervalCheck>> NewIntervalCheck(std::unique_ptr<Check>, const Settings&, int);
  IntervalCheck(std::unique_ptr<Check> check, core::Duration interval, int out);
  void run(const core::Context& ctx);
  void write(const std::string& line) const;

  std::unique_ptr<Check> check_;
  core::Duration interval_;
  int out_;
  std::once_flag closeOnce_;
  core::Context ctx_;
  core::Task task_;
};

// Reads "interval" from the settings: "interval must be set" when absent or
// empty, "interval: <error>" when it is not a duration, and a refusal when it
// is not positive. Alarm lines go to `out` (standard output by default).
core::Result<std::unique_ptr<IntervalCheck>> NewIntervalCheck(std::unique_ptr<Check> check, const Settings& settings,
                                                              int out = STDOUT_FILENO);

}  // namespace quorvand::diagnostics
