// The number of logical CPUs this process may run on: its affinity mask
// (what taskset or a container's cpuset leaves it), else what the machine
// has. Never below 1.
#pragma once

namespace quorvand::core {

int UsableCPUs();

}  // namespace quorvand::core
