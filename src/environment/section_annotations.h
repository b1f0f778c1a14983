// The annotations of a pipeline that one configuration section sets up: the
// section's source, type and index, and the host every pipeline of this
// agent reports.
#pragma once

#include <string>

#include "environment/context.h"
#include "pipeline/event.h"

namespace quorvand::environment {

pipeline::EventAnnotations SectionAnnotations(const SystemContext& ctx, const std::string& source,
                                              const std::string& type, const std::string& index);

}  // namespace quorvand::environment
