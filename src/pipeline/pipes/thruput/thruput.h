// Thruput caps: a budget of bytes per second shared by every pipe built
// from one builder.
//
// A builder is one budget scope (the pipeline-wide "global" cap, one host
// input, one container or pod). Each pipeline that is capped gets a pipe of
// its own from the scope's builder; all of them draw on the builder's budget
// of the current second:
//
//   auto cap = thruput::NewBuilder("global", 1 << 20);
//   pipelineBuilder.AddPipeBuilder(order, cap);   // one pipe per pipeline
//
// Once the budget of a second is spent a pipe pauses its pipeline (Next
// answers ErrNoData without pulling from the source, so the read task backs
// off and a capped input costs nothing while it waits). A pipeline that has
// a thruput exemption (exempt.h) reads on instead: exempt events pass
// uncharged, every other event of the rest of that second passes with its
// message emptied and is counted in "thruput_dropped_events" and
// "thruput_dropped_bytes". Pipelines writing to devnull, events annotated
// for devnull, and pulls while the pipeline closes or stops are never
// charged or held.
//
// Threads: a builder and its budget are shared by the read tasks of many
// pipelines at once without a lock: the current second and what it has
// spent live in one atomic word, the two warning slots in atomics updated by
// compare-and-swap, so each builder logs at most one pause warning and one
// drop warning in any 61 seconds. A pipe itself belongs to its pipeline's
// read task.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

#include "core/clock.h"
#include "pipeline/contracts.h"

namespace quorvand::pipeline::pipes::thruput {

// A builder option (NewBuilder applies them in order).
struct Option {
  enum class Kind { kWholeEvent, kClock };
  Kind kind;
  core::Clock* clock = nullptr;
};

// Charge whole events (Event::ApproximateSize: message, annotations and
// fields) instead of message bytes; for containers of a rootless engine.
Option WholeEvent();
// Count seconds on `clock` instead of the real clock; the clock must
// outlive the builder and its pipes (tests drive a FakeClock).
Option WithClock(core::Clock& clock);

// A builder of capped pipes named `name` sharing a budget of
// `bytesPerSecond` (callers make one only for a budget above zero; budgets
// past 2^39 bytes are treated as 2^39). Seconds count from now; the first
// second's budget is fresh and either warning may come at once.
std::shared_ptr<PipeBuilder> NewBuilder(std::string name, int64_t bytesPerSecond,
                                        std::initializer_list<Option> options = {});

}  // namespace quorvand::pipeline::pipes::thruput
