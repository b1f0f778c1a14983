// The repair at publish: what the output does with an encoded record whose
// index the rejected-index memory remembers, before any request.
//
//   switch (hec::repairAtPublish(rejected.get(), behavior, ev.Annotations.Index, record)) {
//     case hec::repairOutcome::Dropped: dropCounter.Increment(); break;
//     case hec::repairOutcome::Redirected: redirectCounter.Increment(); break;
//     default: break;
//   }
//   engine.Publish(ctx, std::move(record));
//
// Drop keeps the record's metadata and empties its payload, so that the
// engine acknowledges the event in order without sending it; redirect
// removes the record's top-level "index" member, so that the collector puts
// the event into the token's default index (a record without one, or one
// that does not decode, goes out unchanged and the answer repairs it).
// The record that the memory picks as its index's probe goes out unrepaired
// and carries its serial (probe_mark.h). Safe from any thread.
#pragma once

#include <string_view>

#include "pipeline/output/httpout/hec/interpret.h"
#include "pipeline/output/httpout/hec/rejected_indexes.h"
#include "pipeline/output/httpout/record.h"

namespace quorvand::pipeline::output::httpout::hec {

enum class repairOutcome : int {
  Unchanged = 0,   // sent as it is (nothing remembered, or the probe)
  Dropped = 1,     // payload emptied: acknowledged without sending
  Redirected = 2,  // sent without its index
};

// Repairs `r` by `behavior` (the output's shortCircuit).
repairOutcome repairRecord(httpout::Record& r, IncorrectIndexBehavior behavior);

// Asks the memory (may be null) about the encoded record `r` of `index` and
// repairs or marks it accordingly.
repairOutcome repairAtPublish(RejectedIndexes* mem, IncorrectIndexBehavior behavior, std::string_view index,
                              httpout::Record& r);

}  // namespace quorvand::pipeline::output::httpout::hec
