// The "macos-host" input: the host statistics of a Mac. Every interval it
// takes one host sample (processor ticks and core counts, load, memory and
// virtual-memory counters, swap, memory pressure, uptime, process count and
// the agent's own use) and emits one metrics event whose values compare
// the sample with the one before; the first sample only starts the
// comparison. With the prefix "macos.host." the metric names are those of
// the catalogue's host row (record.h).
//
//   auto in = NewHostInput(info, annotations, 10s, fields, "macos.host.");
//
// Where macOS is not, NewHostInput fails with ErrUnsupported after its two
// argument checks. The input is used by its pipeline's read task alone.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "pipeline/contracts.h"
#include "pipeline/input/macos/helpers.h"
#include "pipeline/input/macos/platform.h"
#include "pipeline/input/system/info.h"

namespace quorvand::pipeline::input::macos {

// Virtual-memory counts: pages, then cumulative event counters.
struct vmCounts {
  uint64_t free = 0, wired = 0, speculative = 0, purgeable = 0;
  uint64_t internal = 0;      // anonymous pages
  uint64_t external = 0;      // file-backed pages
  uint64_t compressor = 0;    // pages held by the compressor
  uint64_t uncompressed = 0;  // pages stored in the compressor, before compression
  uint64_t pageins = 0, pageouts = 0, swapins = 0, swapouts = 0, compressions = 0, decompressions = 0;
};

// The agent's own use.
struct selfUsage {
  core::Duration cpu{0};  // cumulative CPU time
  uint64_t footprint = 0;  // physical memory footprint, bytes
  uint64_t wakeups = 0;    // cumulative wakeups
};

// One host sample. What the sampler could not read is marked by the OK
// flags, a zero count or a zero page size.
struct hostSample {
  Instant at;
  // Cumulative ticks of the whole host; CPUCount is the logical CPUs.
  system::CPUSample cpu;
  int64_t superCores = 0, performanceCores = 0, efficiencyCores = 0;
  std::array<double, 3> load{};  // 1, 5 and 15 minutes
  bool loadOK = false;
  uint64_t memTotal = 0, pageSize = 0;
  vmCounts vm;
  bool vmOK = false;
  uint64_t swapTotal = 0, swapUsed = 0;
  bool swapOK = false;
  int64_t pressureLevel = 0;
  bool pressureOK = false;
  int64_t availablePercent = 0;
  bool availableOK = false;
  core::Duration uptime{0};
  int64_t processes = 0;
  bool processesOK = false;
  selfUsage self;
  bool selfOK = false;
  // CPU time of the agent with its child processes.
  core::Duration tree{0};
  bool treeOK = false;
};

// Fails with "macos: SystemInfo is required" without info (which is only
// tested for presence), "macos: the host record needs an interval" for an
// interval that is not positive, then ErrUnsupported where macOS is not.
core::Result<std::shared_ptr<Input>> NewHostInput(std::shared_ptr<system::Info> info, EventAnnotations annotations,
                                                  core::Duration interval, std::shared_ptr<EventFields> fields,
                                                  std::string prefix);

// The input over a given sampler; interval must be positive.
std::shared_ptr<Input> newHostInput(std::shared_ptr<hostSampler> sampler, EventAnnotations annotations,
                                    core::Duration interval, std::shared_ptr<EventFields> fields, std::string prefix);

// The metrics of the interval from prev to cur, every name prefixed, in
// their fixed order; "always" metrics are present even when NaN.
std::vector<EventMetricValue> hostMetrics(std::string_view prefix, const hostSample& prev, const hostSample& cur);

}  // namespace quorvand::pipeline::input::macos
