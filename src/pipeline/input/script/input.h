// The scripted input: runs an operator's executable on a fixed schedule,
// always through a script-runner child, and turns what it prints into one
// event ("event"), one event per line ("lines") or Prometheus samples
// ("prometheus"). Before every run the executable, the directories above it
// and the root pass the trust check, and the user is resolved inside the
// root, so a fix on the host takes effect at the next run.
//
//   script::Options o;  o.Name = "disk"; o.Command = "/opt/disk.sh"; o.Interval = 60s;
//   auto in = script::NewInput(std::move(o));   // Result<shared_ptr<pipeline::Input>>
//
// Next is called by the pipeline's one read task; a run blocks it for at
// most about Timeout + 7 s. Metrics: script_runs, script_run_seconds,
// script_output_bytes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/regexpx/regexpx.h"
#include "pipeline/contracts.h"
#include "pipeline/metrics_routing.h"
#include "pipeline/input/script/run.h"
#include "pipeline/input/script/trust.h"

namespace quorvand::pipeline::input::script {

struct Options {
  std::string Name;
  std::string Command;
  std::vector<std::string> Args;
  std::vector<std::string> Env;  // "NAME=value"
  core::Duration Interval{0};
  core::Duration StartDelay{0};
  core::Duration Timeout{0};
  std::string Format;  // "event", "lines" or "prometheus"
  std::string User;
  std::string Root;
  std::string WorkingDirectory;
  int64_t MaxOutputSize = 0;
  std::string Environment;
  std::string Version;
  std::string HostRoot;
  EventAnnotations Annotations;
  std::shared_ptr<EventFields> Fields;
  core::regexpx::Regexp Whitelist;
  core::regexpx::Regexp Blacklist;
  bool IncludeHelp = false;
  MetricsRouting Routing;
};

// What a test may replace; the defaults are the real ones.
struct Hooks {
  core::Clock* clock = nullptr;
  std::function<Outcome(const core::Context&, const std::vector<std::string>&, const Spec&, core::Duration, int64_t)>
      run;
  std::function<core::Result<std::string>(const std::string& root, const std::string& command)> check;
  std::function<uint32_t()> euid;
  // The runner's command line; empty: the agent's own executable.
  std::vector<std::string> argv;
};

core::Result<std::shared_ptr<Input>> NewInput(Options o, Hooks hooks = {});

// The checks of a run without running anything, for the verify command:
// the resolved command and, with a user, the account.
core::Result<std::pair<std::string, std::optional<Credential>>> Inspect(const std::string& root,
                                                                         const std::string& command,
                                                                         const std::string& user);

}  // namespace quorvand::pipeline::input::script
