// batchInput: the periodic input of the macOS metric sections (stats,
// status, processes). Once per interval it reads every record of one pass
// with a single call, then hands the pass's events out one per Next, all
// with the pass's time:
//
//   auto in = std::make_shared<batchInput>("macos-stats", annotations, 10s, fields,
//       [&](const core::Context& ctx, const Instant& t) { return sampler.records(ctx, t); },
//       [&] { sampler.release(); });
//
// Initialize reads one priming pass and drops it (rates need a reading to
// compare with), so the first events come from the first pass Next reads.
// A pass is due when half an interval of steady time has passed since the
// last one; records without a finite value are skipped, and a pass read
// under a context that ended meanwhile is dropped. Close stops the input
// for good and runs `release` once, never during or before a running pass.
//
// Initialize, Next and Close may come from different tasks; one mutex
// serialises them, and `read` and `release` run under it.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "pipeline/contracts.h"
#include "pipeline/input/macos/helpers.h"
#include "pipeline/input/macos/record.h"

namespace quorvand::pipeline::input::macos {

// The context to hand to a reader from a pipeline call: the call's
// cancellation context (the background context when it carries none).
const core::Context& contextOf(const pipeline::Context& ctx);

// What the macOS inputs' Initialize returns: the polling bounds, the
// streaming kind, the input's annotations, never thruput-exempt.
std::shared_ptr<const PipelineConfiguration> inputConfiguration(const EventAnnotations& annotations,
                                                                core::Duration polling, core::Duration maxPolling,
                                                                StreamingType streaming = StreamingContinues);

class batchInput final : public Input, public Closer {
 public:
  // Reads every record of one pass, stamped with the given time. Never
  // fails: a reader that cannot read returns fewer records.
  using readFunc = std::function<std::vector<record>(const core::Context& ctx, const Instant& at)>;

  // interval must be positive (the constructors of the inputs check it).
  // `release` may be empty; `clock` null means the real clock, which must
  // outlive the input.
  batchInput(std::string name, EventAnnotations annotations, core::Duration interval,
             std::shared_ptr<EventFields> fields, readFunc read, std::function<void()> release,
             const core::Clock* clock = nullptr);

  std::string Name() const override { return name_; }
  // Reads and drops the priming pass; never fails.
  core::Result<std::shared_ptr<const PipelineConfiguration>> Initialize(const Context& ctx) override;
  // A queued event, an event of a new pass, or ErrNoData.
  core::Result<std::unique_ptr<Event>> Next(const Context& ctx) override;
  // Never fails. Queued events are never handed out.
  core::Result<void> Close() override;

 private:
  const std::string name_;
  const EventAnnotations annotations_;
  const core::Duration interval_;
  const std::shared_ptr<EventFields> fields_;
  const readFunc read_;
  const core::Clock& clock_;

  std::mutex mu_;  // guards everything below, and runs read_ and release_
  std::function<void()> release_;
  bool closed_ = false;
  Instant last_;
  std::deque<std::unique_ptr<Event>> events_;
};

}  // namespace quorvand::pipeline::input::macos
