// The mount usage input: size and inode counts of filesystems as metric
// events, for one path (one event per poll) or for every mount a Discovery
// chooses (one event per mount per poll).
//
// statfs can hang on a dead network filesystem, so every call runs on a
// task of its own that is waited for at most Timeout; a path whose statfs
// has not returned is not asked again until it does. Those tasks share
// only the pending set and their own result slot, never the input, so a
// statfs that returns after the input is gone touches nothing freed.
//
//   InputConfig c; c.Discover = NewDiscovery("/proc", {}, {}); c.PathField = "mount_path";
//   auto in = mounts::NewInput(std::move(c));
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/error.h"
#include "core/fsstat/fsstat.h"
#include "pipeline/annotations.h"
#include "pipeline/contracts.h"
#include "pipeline/event_fields.h"
#include "pipeline/input/system/mounts/mounts.h"

namespace quorvand::pipeline::input::system::mounts {

struct InputConfig {
  std::string Path;                   // measured when there is no discovery
  std::optional<Discovery> Discover;  // absent: single-path mode
  std::string PathField;              // receives a discovered mount's point
  std::string RuntimeField;           // "true" on the runtime's filesystem; "" = never
  std::string Prefix;
  EventAnnotations Annotations;
  core::Duration Interval{0};
  std::shared_ptr<EventFields> Fields;
  // The statfs routine; absent = core::fsstat::Stat. Runs on its own task.
  std::function<core::Result<core::fsstat::Stats>(const std::string&)> Statfs;
  core::Duration Timeout = std::chrono::seconds(5);
};

// Errors "mounts: Path or Discover is required" and "mounts: PathField is
// required with Discover".
core::Result<std::shared_ptr<Input>> NewInput(InputConfig c);

}  // namespace quorvand::pipeline::input::system::mounts
