// The watcher's source loop: keeps the runtime source running until the
// watcher closes, restarting it after a short pause when it ends and with a
// doubling back-off when it fails.
#pragma once

#include <string_view>

#include "core/context.h"
#include "core/metrics/vec.h"
#include "pipeline/watcher/config.h"
#include "pipeline/watcher/contracts.h"

namespace quorvand::pipeline::watcher {

// Runs source into sink until ctx ends; pauses wait on ctx's clock. Each
// restart is counted in restarts under "end" or "error". conf holds the
// timings after ApplyDefaults; name prefixes the log lines.
void runSourceLoop(const core::Context& ctx, Source& source, Sink& sink, std::string_view name, const Config& conf,
                   const core::metrics::CounterVec& restarts);

}  // namespace quorvand::pipeline::watcher
