/*
 * Acknowledges and drops events inside the publishing call, through one output shared by all
 * builders.
 */
#include "pipeline/output/devnull/devnull.h"

namespace quorvand::pipeline::output::devnull {

void Output::Flush(const Context&, bool) {}

core::Result<void> Output::Initialize(const Context&) { return core::Ok(); }

void Output::Publish(const Context&, std::unique_ptr<Event> event) {
  if (event) event->Ack();
}

core::Result<std::shared_ptr<pipeline::Output>> Builder::Build() {
  // Initialized once, even under concurrent first calls; sharing works because the output keeps no
  // state.
  static const auto shared = std::make_shared<Output>();
  return std::static_pointer_cast<pipeline::Output>(shared);
}

std::shared_ptr<PipelineOutputBuilder> NewBuilder() { return std::make_shared<Builder>(); }

}  // namespace quorvand::pipeline::output::devnull
