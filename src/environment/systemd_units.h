// The failed systemd units of [input.systemd_units]: pipeline
// "systemd-units" over `systemctl` (source "systemctl"), into the output
// the section names, closer "systemd-units" at order 100. Called on the
// task that initializes the instance, on every host.
#pragma once

#include <vector>

#include "core/error.h"
#include "environment/context.h"

namespace quorvand::environment {

// No closer when the section is absent or disabled. The input's refusal
// ("systemdunits: Interval must be positive") and a pipeline build failure
// are returned as they are.
core::Result<std::vector<ContextClosable>> setupSystemdUnits(const PipelineContext& ctx);

}  // namespace quorvand::environment
