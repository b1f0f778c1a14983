// The daemon: the long-lived agent that `quorvand monitor` runs.
//
//   daemon::Daemon d({.ConfOptions = {.ConfFile = "/etc/quorvand/"}, .LogLevelOverride = ""});
//   auto r = d.Run(signalCtx);   // returns after SIGINT/SIGTERM and the drain
//
// Run brings the agent up in a fixed order (build line, memory limit,
// configuration and log levels, data path and its lock, state and
// acknowledgement databases, instance identity, runtime backends, the
// environment instance, reloader and signal handlers, the readiness check
// "startup", instance initialization), waits until its context ends (the
// first SIGINT or SIGTERM), then drains the instance's shutdown group and
// returns. A failing start-up step returns its error; once the instance
// exists, whatever it had started is drained first.
//
// Signals reach the daemon through the dispatcher of signals.h: the command
// calls CatchSignals before anything else. One Run per Daemon; instance()
// and initialized() may be read from any thread while it runs.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "configuration/load.h"
#include "core/context.h"
#include "core/error.h"
#include "environment/outputs.h"

namespace quorvand::environment {
class Instance;
}

namespace quorvand::internal::daemon {

// The exit status of `quorvand monitor` after a stop cut short (see
// Daemon::StopCutShort): EX_TEMPFAIL of sysexits.h, a failure that a retry
// mends, apart from the 1 of an error, the 2 of a bad flag and the 127 of a
// child that could not start. A service manager may count it as success.
inline constexpr int kStopCutShortStatus = 75;

// Arranges for the process to end at exit before the process-wide objects
// (error values, loggers) are destroyed, with the status exit was given and
// the standard streams flushed: what a drain cut short left running goes
// on meanwhile and must not meet them. Once per process; later calls do
// nothing.
void EndProcessAtExit();

struct Options {
  // The configuration loader's options; the command fills ConfFile,
  // EnvOverride and Environment.
  configuration::Options ConfOptions;
  // The log-level flag: replaces [general] logLevel as the default level
  // when not empty.
  std::string LogLevelOverride;
  // The output builders the instance registers from; the build's own when
  // unset (tests hand in their own).
  std::optional<environment::OutputKit> Outputs;
  // When the shutdown drain was cut short (time-out or second signal), the
  // closes it left running go on while the process exits; they must not
  // meet the process-wide objects that exit destroys. Set, the daemon ends
  // the process at exit before those are destroyed (with the status exit
  // was given, standard streams flushed), and ends the child processes it
  // started (script runners and their scripts, the journal reader): they
  // get SIGTERM (and SIGCONT, should one be stopped) when the stop's
  // deadline passes, SIGKILL when the stop is cut. Tests that run the
  // daemon in their own process clear it.
  bool EndProcessAfterCutShortDrain = true;
  // The line that leads the log when the cryptographic library runs in FIPS
  // mode, or nullopt: fipsLine (startup.h) when unset; tests hand in their
  // own. It runs on a task of its own while the start goes on, and the lines
  // written meanwhile wait for it, so it stays first.
  std::function<std::optional<std::string>()> FIPSLine;
};

class Daemon {
 public:
  explicit Daemon(Options opts) : opts_(std::move(opts)) {}
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  ~Daemon();

  // Runs the agent until ctx ends (see the file comment). Returns no error
  // after an orderly shutdown, also when the drain was cut short by the
  // shutdown time-out or a second signal (StopCutShort tells that).
  core::Result<void> Run(const core::Context& ctx);

  // Whether Run's stop was cut short: its deadline passed before everything
  // was drained, or a second signal ended it. What was cut is read again by
  // the next process. False until Run returned.
  bool StopCutShort() const { return cutShort_.load(); }

  // The instance once it is built (null before).
  std::shared_ptr<environment::Instance> instance() const;
  // Set once the instance's initialization has returned, whatever its
  // result.
  bool initialized() const { return initialized_.load(); }
  const Options& options() const { return opts_; }

 private:
  const Options opts_;
  mutable std::mutex mu_;  // guards instance_
  std::shared_ptr<environment::Instance> instance_;
  std::atomic<bool> initialized_{false};
  std::atomic<bool> cutShort_{false};
};

}  // namespace quorvand::internal::daemon
