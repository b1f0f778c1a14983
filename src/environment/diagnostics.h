// The diagnostics checks of [diagnostics::<name>] sections, started as the
// last step of the instance's start and closed at order 100.
#pragma once

#include <vector>

#include "configuration/configuration.h"
#include "environment/context.h"

namespace quorvand::environment {

// Builds and starts one check per section. Never fails: a section that
// cannot be set up leaves the warning "could not setup diagnostics check
// <name> - <reason>" and the others still start.
std::vector<ContextClosable> setupDiagnostics(const configuration::Configuration& conf);

}  // namespace quorvand::environment
