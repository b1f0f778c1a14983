/*
 * Applies the configured behaviour to one encoded record before it is published. repairAtPublish
 * asks the memory first and calls repairRecord on a yes; on a no, it marks the record if the
 * memory picked it as the probe.
 */
#include "pipeline/output/httpout/hec/repair.h"

#include "pipeline/output/httpout/hec/probe_mark.h"
#include "pipeline/output/httpout/hec/record_index.h"

namespace quorvand::pipeline::output::httpout::hec {

repairOutcome repairRecord(httpout::Record& r, IncorrectIndexBehavior behavior) {
  switch (behavior) {
    case IncorrectIndexBehavior::Drop:
      r.Payload.clear();
      // Asks the string to give back its buffer too, as the emptied record lives on until it is
      // acknowledged.
      r.Payload.shrink_to_fit();
      return repairOutcome::Dropped;
    case IncorrectIndexBehavior::RedirectToDefault: {
      auto stripped = stripTopLevelIndex(r.Payload);
      // The payload is replaced only after a member was really removed.
      if (!stripped || !stripped->removed) return repairOutcome::Unchanged;
      r.Payload = std::move(stripped->record);
      return repairOutcome::Redirected;
    }
    case IncorrectIndexBehavior::Retry:
      break;
  }
  return repairOutcome::Unchanged;
}

repairOutcome repairAtPublish(RejectedIndexes* mem, IncorrectIndexBehavior behavior, std::string_view index,
                              httpout::Record& r) {
  if (mem == nullptr || behavior == IncorrectIndexBehavior::Retry) return repairOutcome::Unchanged;
  RecordSerial probe = 0;
  if (mem->shortCircuit(index, r.Payload, probe)) return repairRecord(r, behavior);
  if (probe != 0) markProbe(r, probe);
  return repairOutcome::Unchanged;
}

}  // namespace quorvand::pipeline::output::httpout::hec
