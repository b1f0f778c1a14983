// devnull: the output that acknowledges every event at once and sends
// nothing. Pipelines whose events are not wanted anywhere (and tests that
// only need a working output) use it:
//
//   factory->Register("devnull", devnull::NewBuilder());
//
// The output's and the builder's Name is "devnull"; every Build returns the
// one shared output. Safe from any number of tasks at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pipeline/contracts.h"
#include "pipeline/handover_book.h"

namespace quorvand::pipeline::output::devnull {

inline constexpr std::string_view kName = "devnull";

// Acknowledges within Publish, on the publishing task: a pipeline records
// nothing of it in its hand-over book (pipeline::AcksWithinPublish).
class Output final : public pipeline::Output, public pipeline::AcksWithinPublish {
 public:
  // Does nothing: nothing is held.
  void Flush(const Context& ctx, bool wait) override;
  // Succeeds.
  core::Result<void> Initialize(const Context& ctx) override;
  std::string Name() const override { return std::string(kName); }
  // Acknowledges the event (its input's callbacks run now) and discards it.
  void Publish(const Context& ctx, std::unique_ptr<Event> event) override;
};

class Builder final : public PipelineOutputBuilder {
 public:
  // The one shared devnull output.
  core::Result<std::shared_ptr<pipeline::Output>> Build() override;
  std::string Name() const override { return std::string(kName); }
};

// A devnull builder.
std::shared_ptr<PipelineOutputBuilder> NewBuilder();

}  // namespace quorvand::pipeline::output::devnull
