// The process statistics of [input.proc_stats]: pipeline "procstats",
// closer "procstats" at order 50, so it closes before the inputs of order
// 100. Its events go through the multi-output router, each to the output
// its annotations name and the rest to `output.host`, with the section's
// metrics routing on top. Called on the task that initializes the
// instance, on a host with procfs only.
#pragma once

#include <vector>

#include "core/error.h"
#include "environment/context.h"

namespace quorvand::environment {

// No closer when the section is absent or disabled, or when its metrics
// routing would discard every record (metrics-only into devnull). Errors
// "failed to construct proc stats input. <why>" and "failed to construct
// proc stats pipeline. <why>". The system information and cgroup root come
// from the context (either may be null: the host's /proc is read then).
core::Result<std::vector<ContextClosable>> setupProcStats(const SystemContext& ctx);

}  // namespace quorvand::environment
