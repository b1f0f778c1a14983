// The "macos-stats" input: the hardware of a Mac. At every interval it
// takes one sample from the stats sampler (cores and clusters, GPU,
// IOReport energy, thermal readings, disks, file systems, interfaces),
// pairs it with the sample before and emits the records of the pair, one
// event each; the sample read when the pipeline initializes only starts
// the comparison.
//
//   StatsOptions o;
//   o.Interval = 10s;
//   o.CPU = o.GPU = o.Power = true;
//   auto in = NewStatsInput(o);  // ErrUnsupported where macOS is not
//
// The input is a batchInput: its read function and the sampler run on the
// pipeline's read task under the batch input's mutex, and the sampler is
// closed once, when the input closes.
#pragma once

#include <memory>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/regexpx/regexpx.h"
#include "pipeline/contracts.h"
#include "pipeline/input/macos/record.h"
#include "pipeline/input/macos/stats_sample.h"

namespace quorvand::pipeline::input::macos {

struct StatsOptions {
  EventAnnotations Annotations;
  // Time between samples; must be positive.
  core::Duration Interval{0};
  // Base fields of every event; copied when the input is built.
  std::shared_ptr<EventFields> Fields;
  bool CPU = false;
  // One record per logical CPU as well.
  bool CPUPerCore = false;
  bool GPU = false;
  bool Power = false;
  bool Thermals = false;
  bool Disks = false;
  bool Filesystems = false;
  bool Network = false;
  // For the sampler alone: how it reads power, which file systems and
  // interfaces it leaves out (a null expression leaves out nothing).
  bool PowerMetrics = false;
  core::regexpx::Regexp FilesystemsExclude;
  bool FilesystemsRemote = false;
  bool NetworkVirtual = false;
  bool NetworkTunnels = false;
  core::regexpx::Regexp NetworkExclude;
};

// The platform sampler. It reads the static facts once; sample cannot
// fail: what it cannot read is marked by the sample's OK flags, empty lists
// or a negative pressure.
class statsSampler {
 public:
  virtual ~statsSampler() = default;
  // The core topology and frequency tables, fixed for the sampler's life.
  virtual const statsStatic& static_() const = 0;
  // One sample whose `at` is the given due time.
  virtual statsSample sample(const Instant& at) = 0;
  // Releases the platform handles; called once.
  virtual void close() = 0;
};

// The records of a sample pair, family by family: cores, clusters, GPU,
// power, thermal, disks, file systems, network.
std::vector<record> statsRecords(const statsStatic& facts, const StatsOptions& options, const statsSample& prev,
                                 const statsSample& cur);

// Fails with "macos: the stats input needs an interval" for an interval
// that is not positive, then with ErrUnsupported where macOS is not.
core::Result<std::shared_ptr<Input>> NewStatsInput(StatsOptions options);

// The input over a given sampler (interval positive); clock null means the
// real clock.
std::shared_ptr<Input> newStatsInput(StatsOptions options, std::shared_ptr<statsSampler> sampler,
                                     const core::Clock* clock = nullptr);

// The platform's sampler for these options; null where there is none
// (every platform but macOS).
std::shared_ptr<statsSampler> platformStatsSampler(const StatsOptions& options);

}  // namespace quorvand::pipeline::input::macos
