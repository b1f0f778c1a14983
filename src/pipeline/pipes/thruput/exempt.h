// Thruput exemptions: marking the events a thruput cap must never hold back.
//
// An exemption processor searches its expression (RE2, unanchored) in each
// message and marks the events it finds it in as thruput-exempt
// (Event::ThruputExempt), counting them in "thruput_exempt_events" and
// "thruput_exempt_bytes". The exemption pipe runs a marking processor on
// every event that is not dropped, and at initialization tells the pipes
// after it that the pipeline has an exemption, which turns the thruput pipe
// of that pipeline from pausing into reading on (thruput.h). It must stand
// before the thruput pipe.
//
//   auto mark = thruput::ExemptPipe(*regexpx::Compile("level=(error|fatal)"));
//
// Threads: a processor keeps no state and may be shared by any number of
// pipelines; a pipe belongs to one pipeline's read task.
#pragma once

#include <memory>

#include "core/regexpx/regexpx.h"
#include "pipeline/contracts.h"

namespace quorvand::pipeline::pipes::thruput {

// A processor that marks events whose message matches `pattern`; named
// "thruput_exempt-" and the pattern's source text.
std::shared_ptr<PipeProcessor> NewExemptProcessor(core::regexpx::Regexp pattern);

// An exemption pipe named "thruput_exempt" that marks with `mark` (an
// exemption processor, or one of the caller's that picks one per event).
// Closing the pipe closes `mark` when it is a Closer; a failure there is
// logged as a warning, never returned.
std::shared_ptr<Pipe> NewExemptPipe(std::shared_ptr<PipeProcessor> mark);

// NewExemptPipe over NewExemptProcessor(pattern): what host inputs use.
std::shared_ptr<Pipe> ExemptPipe(core::regexpx::Regexp pattern);

}  // namespace quorvand::pipeline::pipes::thruput
