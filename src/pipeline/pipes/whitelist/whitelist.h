// The allow list: keeping only the log lines an expression finds.
//
// The processor searches its expression (RE2, unanchored) in each message
// and empties every message it does not find it in. The event itself goes
// on with its fields, annotations and acknowledgement, so the outputs still
// acknowledge its position. Dropped events never reach it (PipeStream passes
// them by). Two allow lists in a row keep only lines that match both.
//
//   pipes.push_back(whitelist::NewPipe(*regexpx::Compile("ERROR|WARN")));
//
// Threads: the processor keeps nothing between events; it may be shared by
// any number of pipelines.
#pragma once

#include <memory>

#include "core/regexpx/regexpx.h"
#include "pipeline/contracts.h"

namespace quorvand::pipeline::pipes::whitelist {

// The processor, named "whitelist-" and the expression's source text; it
// holds one unit of the "whitelist" pipe gauge until closed.
std::shared_ptr<PipeProcessor> NewProcessor(core::regexpx::Regexp whitelist);
// The processor inside a PipeStream.
std::shared_ptr<Pipe> NewPipe(core::regexpx::Regexp whitelist);

}  // namespace quorvand::pipeline::pipes::whitelist
