// The host's disk statistics of [input.disk_stats]: the block-device
// counters of the diskstats table inside [input.proc_stats] pathProc
// (pipeline "diskstats", closer "diskstats" at order 100), set up only on a
// host with procfs; and the mount usage of [input.mount_stats] (pipeline
// "mountstats", closer "mountstats" at order 100): the runtime folder alone,
// or with mounts = auto every real filesystem of the host's mount table.
// Called on the task that initializes the instance.
#pragma once

#include <vector>

#include "core/error.h"
#include "environment/context.h"
#include "pipeline/input/system/mounts/mounts.h"

namespace quorvand::configuration {
struct Configuration;
}

namespace quorvand::environment {

// No closer when the section is absent or disabled, or (with a warning)
// when no proc path is set; an error when the input refuses its settings
// or the pipeline cannot be built.
core::Result<std::vector<ContextClosable>> setupDiskStats(const PipelineContext& ctx);

// No closer when the section is absent or disabled, or (with a warning) in
// root mode without a runtime folder; an error as above.
core::Result<std::vector<ContextClosable>> setupMountStats(const SystemContext& ctx);

// The host's proc path: [input.system_stats] pathProc when set, else
// [input.proc_stats] pathProc when set, else "/proc".
std::string HostProcPath(const configuration::Configuration& conf);

// The discovery over process 1's mount table below HostProcPath, with the
// [input.mount_stats] include and exclude (the discovery's defaults where
// absent).
pipeline::input::system::mounts::Discovery MountDiscovery(const configuration::Configuration& conf);

}  // namespace quorvand::environment
