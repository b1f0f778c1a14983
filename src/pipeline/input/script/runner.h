// The child side of the script runner: the `script-runner` command reads a
// spec (JSON, at most 4 MiB) from standard input, runs that one script and
// writes one status line (JSON) to descriptor 3, which the daemon opened
// for it.
//
// The script runs with standard input from the null device and the
// runner's own standard output and error, in a process group of its own,
// with its root, group and user changed when the spec asks (the root first,
// no supplementary groups, group and user only when both are given), with
// the spec's environment only, and with SIGKILL as its parent-death signal.
// The runner is the subreaper of everything the script starts: when the
// script exits, what is left in its group is killed, and every other
// process below the runner (one that left the group with setsid, say, and
// was adopted here) gets SIGTERM and, if still there after the spec's
// grace, SIGKILL; all are collected before the status is written. SIGTERM
// or SIGINT to the runner is forwarded once as SIGTERM to the group and to
// every process below the runner; they get SIGKILL after the grace.
//
// Spec:   {"path":"/x","args":["a"],"env":["A=1"],"dir":"/","uid":1,"gid":1,"root":"/r","grace":5000000000}
// Status: {"started":true,"exit":0,"signal":"killed","terminated":true,"error":"..."}
//
// Runner must be called from the main thread of a process that runs
// nothing else (it blocks SIGTERM and SIGINT and reaps every child).
#pragma once

#include "core/error.h"

namespace quorvand::pipeline::input::script {

// The largest spec read from standard input.
inline constexpr size_t kMaxSpecSize = 4194304;

// Runs the script that the spec read from specFd describes and writes the
// status to descriptor 3. Returns the error of writing the status, or
// "script-runner: no status descriptor" when descriptor 3 is not open.
core::Result<void> Runner(int specFd);

}  // namespace quorvand::pipeline::input::script
