// Time correction: keeping events with implausible times out of the
// destination.
//
// An event whose time lies more than `tooOld` before now, or more than
// `tooNew` after it, is emptied and marked dropped (Event::Drop), so that it
// still reaches the output with its acknowledgement. Event times are never
// changed. A bound of zero or less turns its check off.
//
//   auto tc = timecorrection::NewBuilder("global", 24h, 10min);
//   pipelineBuilder.AddPipeBuilder(order, tc);
//
// Each builder logs at most one "skipping too old events" line (INFO) and
// one "skipping too new events" line (WARN) in any 61 seconds, however many
// pipelines share it.
//
// Threads: a builder is shared by the read tasks of many pipelines; its two
// log slots are atomics updated by compare-and-swap, everything else is
// read-only. A pipe belongs to its pipeline's read task.
#pragma once

#include <memory>
#include <string>

#include "core/clock.h"
#include "pipeline/contracts.h"

namespace quorvand::pipeline::pipes::timecorrection {

// A builder of pipes named `name` with the two bounds; times are compared
// with `clock`'s wall time (the clock must outlive the builder and its
// pipes).
std::shared_ptr<PipeBuilder> NewBuilder(std::string name, core::Duration tooOld, core::Duration tooNew,
                                        core::Clock& clock = core::RealClock());

// "Inf" for a bound of zero or less, else the duration as "24h0m0s".
std::string boundString(core::Duration bound);

}  // namespace quorvand::pipeline::pipes::timecorrection
