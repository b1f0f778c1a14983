// The default metrics index of a configured output: a wrapper that makes an
// output builder, and every output it builds, offer the
// MetricsIndexDefaulter role with the index its section names.
//
// The Splunk set-up wraps each builder it makes from an [output.splunk] or
// [output.splunk::<name>] section, so that the metrics-route output can ask
// for the index of metrics-index records that name none:
//
//   auto b = output::NewMetricsDefaultingBuilder(threads, section.DefaultMetricsIndex);
//   factory->Register("splunk", b);
//
// DefaultMetricsIndex answers the given index with surrounding blanks
// removed (the empty text for none). Every other operation is the wrapped
// one's: Build builds with the wrapped builder and wraps the output; Close
// (of the builder and of the outputs) closes the wrapped one when it is a
// Closer and otherwise succeeds. Other roles of the wrapped builder or
// output are not offered. Safe from any task when the wrapped ones are.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pipeline/contracts.h"

namespace quorvand::pipeline::output {

class metricsDefaultingOutput final : public pipeline::Output, public MetricsIndexDefaulter, public Closer {
 public:
  metricsDefaultingOutput(std::shared_ptr<pipeline::Output> o, std::string index)
      : o_(std::move(o)), index_(std::move(index)), publishTo_(publishTarget(o_.get())) {}

  void Flush(const Context& ctx, bool wait) override { o_->Flush(ctx, wait); }
  core::Result<void> Initialize(const Context& ctx) override { return o_->Initialize(ctx); }
  std::string Name() const override { return o_->Name(); }
  void Publish(const Context& ctx, std::unique_ptr<Event> event) override {
    publishTo_->Publish(ctx, std::move(event));
  }
  std::string DefaultMetricsIndex() override { return index_; }
  core::Result<void> Close() override;

  const std::shared_ptr<pipeline::Output>& Wrapped() const { return o_; }

 private:
  // Where events go: the wrapped output, or the thread that a nopCloser
  // wraps (it only passes events on), one call less for every event.
  static pipeline::Output* publishTarget(pipeline::Output* o);

  std::shared_ptr<pipeline::Output> o_;
  std::string index_;
  pipeline::Output* publishTo_;
};

class metricsDefaultingBuilder final : public PipelineOutputBuilder, public MetricsIndexDefaulter, public Closer {
 public:
  metricsDefaultingBuilder(std::shared_ptr<PipelineOutputBuilder> b, std::string index)
      : b_(std::move(b)), index_(std::move(index)) {}

  core::Result<std::shared_ptr<pipeline::Output>> Build() override;
  std::string Name() const override { return b_->Name(); }
  std::string DefaultMetricsIndex() override { return index_; }
  core::Result<void> Close() override;

  const std::shared_ptr<PipelineOutputBuilder>& Wrapped() const { return b_; }

 private:
  std::shared_ptr<PipelineOutputBuilder> b_;
  std::string index_;
};

// `builder` offering `defaultMetricsIndex` (trimmed of blanks) as its
// default metrics index, and its outputs too.
std::shared_ptr<metricsDefaultingBuilder> NewMetricsDefaultingBuilder(std::shared_ptr<PipelineOutputBuilder> builder,
                                                                      std::string_view defaultMetricsIndex);

}  // namespace quorvand::pipeline::output
