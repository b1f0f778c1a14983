// The host's disk statistics of [input.disk_stats]: the block-device
// counters of the diskstats table inside [input.proc_stats] pathProc
// (pipeline "diskstats", closer "diskstats" at order 100). Called on the
// task that initializes the instance, only on a host with procfs.
#pragma once

#include <vector>

#include "core/error.h"
#include "environment/context.h"

namespace quorvand::environment {

// No closer when the section is absent or disabled, or (with a warning)
// when no proc path is set; an error when the input refuses its settings
// or the pipeline cannot be built.
core::Result<std::vector<ContextClosable>> setupDiskStats(const PipelineContext& ctx);

}  // namespace quorvand::environment
