// The daemon side of a script run: one short-lived `script-runner` child of
// the agent's own executable per run. The child gets the spec as JSON and a
// line feed on its standard input and an empty environment; the script's
// output reaches the daemon through the child's standard output (kept up to
// the output limit) and standard error (its last 4096 bytes); the child's
// one-line status comes back on its descriptor 3.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"

namespace quorvand::pipeline::input::script {

// What the child runs: encoded by the daemon, decoded by the child.
struct Spec {
  std::string path;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string dir;
  std::optional<uint32_t> uid;
  std::optional<uint32_t> gid;
  std::string root;
  int64_t grace = 0;  // nanoseconds from the stop request to the kill
};

// The child's report.
struct Status {
  bool started = false;
  int64_t exit = 0;
  std::string signal;
  bool terminated = false;
  std::string error;
};

// The outcome of one run. result is one of "ok", "failed", "timeout",
// "killed", "oversize", "setup" (and "refused", set by the input before a
// run is attempted).
struct Outcome {
  std::string result;
  std::string stdout_;
  bool cut = false;  // the run was stopped early: oversize, timeout or killed
  std::string stderr_;
  Status status;
  bool started = false;
  core::Duration elapsed{};
  std::optional<core::Error> err;
  bool heldOpen = false;  // a process outside the script's group kept the output open
};

// The tail kept of the script's standard error.
inline constexpr size_t kStderrTail = 4096;
// The most read of the child's status.
inline constexpr size_t kMaxStatusSize = 65536;

// The spec as one JSON line.
std::string EncodeSpec(const Spec& s);

// Runs spec through the child `argv` (the executable, then "script-runner")
// with a deadline timeout from now, keeping at most maxOutput bytes of
// standard output. Call from a thread that lives until Run returns: the
// child's parent-death signal is tied to it.
Outcome Run(const core::Context& ctx, const std::vector<std::string>& argv, const Spec& spec,
            core::Duration timeout, int64_t maxOutput);

}  // namespace quorvand::pipeline::input::script
