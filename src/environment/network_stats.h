// The host's network inputs: the interface counters of [input.net_stats]
// (pipeline "net-stats-host", closer "network-stats-host" at order 100) and
// the socket table of [input.net_socket_table] (pipeline
// "net-sock-table-host", closer "network-socket-table-host" at order 50, so
// it closes before the inputs of order 100). Both read process 1's tables
// below the section's proc path, so they see the host's namespace even from
// a container. Called on the task that initializes the instance, only on a
// host with procfs.
#pragma once

#include <vector>

#include "core/error.h"
#include "environment/context.h"

namespace quorvand::environment {

// No closer when the section is absent or disabled; an error when the
// input refuses its settings or the pipeline cannot be built.
core::Result<std::vector<ContextClosable>> setupHostNetworkStats(const PipelineContext& ctx);
core::Result<std::vector<ContextClosable>> setupHostNetworkSocketTable(const SystemContext& ctx);

}  // namespace quorvand::environment
