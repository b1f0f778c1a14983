// Flush and close of an engine-based output thread (HEC, Elasticsearch),
// whose engine is made on first use and may not exist yet.
//
//   common::FlushEngine(engine_.load(), ctx, wait);   // nothing before the engine exists
//   return common::CloseEngine(engine_.load());
//
// Safe from any task, as the engine's own Flush and Close are.
#pragma once

#include "core/error.h"
#include "pipeline/context.h"
#include "pipeline/output/httpout/engine.h"

namespace quorvand::pipeline::output::httpout::common {

// Asks the engine to send what its partitions hold; with `wait` the
// staging waits under ctx bounded by pipeline::WithFlushBudget. Nothing
// for a null engine.
void FlushEngine(httpout::Engine* engine, const pipeline::Context& ctx, bool wait);

// Closes the engine; Ok for a null engine.
core::Result<void> CloseEngine(httpout::Engine* engine);

}  // namespace quorvand::pipeline::output::httpout::common
