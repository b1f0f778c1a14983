// The deny list: removing the log lines an expression finds.
//
// The processor searches its expression (RE2, unanchored) in each message
// and empties every message it finds it in. The event itself goes on with
// its fields, annotations and acknowledgement, so the outputs still
// acknowledge its position. Dropped events never reach it (PipeStream passes
// them by).
//
//   pipes.push_back(blacklist::NewPipe(*regexpx::Compile("healthz")));
//
// Threads: the processor keeps nothing between events; it may be shared by
// any number of pipelines.
#pragma once

#include <memory>

#include "core/regexpx/regexpx.h"
#include "pipeline/contracts.h"

namespace quorvand::pipeline::pipes::blacklist {

// The processor, named "blacklist-" and the expression's source text; it
// holds one unit of the "blacklist" pipe gauge until closed.
std::shared_ptr<PipeProcessor> NewProcessor(core::regexpx::Regexp blacklist);
// The processor inside a PipeStream.
std::shared_ptr<Pipe> NewPipe(core::regexpx::Regexp blacklist);

}  // namespace quorvand::pipeline::pipes::blacklist
