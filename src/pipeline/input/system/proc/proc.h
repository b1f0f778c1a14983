// The process statistics input: samples every process below a procfs at a
// fixed interval and hands out one metrics event per process, with its CPU
// use as a share of one CPU, its I/O, faults and context switches over the
// interval, its memory sizes and open files, and its identifying fields
// (command line, state, parent, cgroup, systemd unit, capabilities). Each
// event carries the figures twice: Metrics (47 values, NaN where unknown)
// and the metrics-index shape (IndexMetrics with CPU in cores, IndexFields
// with uid, gid, nice and priority as dimensions).
//
//   proc::Options o;
//   o.SystemInfo = system::NewInfo("/proc");
//   o.ProcPath = "/proc";
//   o.Interval = 30s;
//   o.Prefix = "linux.process.";
//   auto in = proc::NewInput(std::move(o));   // Result<shared_ptr<pipeline::Input>>
//
// Initialize reads every process once to set the baseline and leaves an
// empty batch, so the first Next answers ErrNoData and the first events
// come one interval later; a process is reported from its second sighting
// on. Between two collections nothing is read. Initialize and Next run on
// the pipeline's one read task; Close may come from any task.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/error.h"
#include "pipeline/annotations.h"
#include "pipeline/contracts.h"
#include "pipeline/event_fields.h"

namespace quorvand::pipeline::input::system {
class Info;
}
namespace quorvand::pipeline::input::system::cgroup {
class Root;
}

namespace quorvand::pipeline::input::system::proc {

struct Options {
  // Required: the host CPU sample of every collection.
  std::shared_ptr<system::Info> SystemInfo;
  // Required: the procfs whose numeric directories are the processes.
  std::string ProcPath;
  // An empty Type becomes "proc_stats", an empty Source the proc path.
  EventAnnotations Annotations;
  core::Duration Interval{0};
  // Base fields of every event; may be null.
  std::shared_ptr<EventFields> Fields;
  // Prepended to every metric name.
  std::string Prefix;
  // Clock ticks per second; 0 asks the C library.
  int64_t ClkTck = 0;
  // Also report kernel threads (with an empty "cmdline").
  bool IncludeSystemThreads = false;
  // Add the field "systemd_unit" where one is found.
  bool SystemdUnit = false;
  // The host's cgroup hierarchy; may be null.
  std::shared_ptr<cgroup::Root> CgroupRoot;
};

// Errors: "proc: SystemInfo is required", "proc: ProcPath is required".
// The base fields are copied and get "period_sec", the interval in whole
// seconds ("30").
core::Result<std::shared_ptr<Input>> NewInput(Options o);

}  // namespace quorvand::pipeline::input::system::proc
