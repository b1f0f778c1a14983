/*
 * Forwards flush and close to an engine pointer that may be null, putting a time budget only on
 * the flush that waits.
 */
#include "pipeline/output/httpout/common/engine_output.h"

namespace quorvand::pipeline::output::httpout::common {

void FlushEngine(httpout::Engine* engine, const pipeline::Context& ctx, bool wait) {
  if (engine == nullptr) return;
  if (!wait) {
    engine->Flush(ctx, false);
    return;
  }
  auto [bounded, release] = pipeline::WithFlushBudget(ctx);
  engine->Flush(bounded, true);
  // Comes after Flush returns, because the wait uses bounded until then.
  release();
}

core::Result<void> CloseEngine(httpout::Engine* engine) {
  if (engine == nullptr) return core::Ok();
  return engine->Close();
}

}  // namespace quorvand::pipeline::output::httpout::common
