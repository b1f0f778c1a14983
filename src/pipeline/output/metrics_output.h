// Factory-level rules for metrics-index records and per-build resolution:
// which output can carry the records of a metrics index, which builder to
// use for it, and whether a pipeline would discard everything.
//
//   auto [f, name] = output::MetricsRoute(factory, metricsOutput, ownOutput);
//   auto inner = output::PerBuild(factory, outputName);
//   auto side = output::MetricsPerBuild(factory, metricsOutput);
//   if (output::ResolvesToDevNull(factory, pipelineBuilder, outputName, routing)) ... skip ...
//
// A user output ("splunk::user/<namespace>/<name>") may be created in the
// cluster after start-up, so PerBuild and MetricsPerBuild give builders that
// resolve the name again at each Build; the metrics one refuses to fall
// back to the default output ("metrics output <name> does not resolve; not
// routing metrics-index records through the default output"), so that
// metrics-index records never land in the default output by accident.
//
// All functions are safe from any task; they only read the factory.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "pipeline/builder.h"
#include "pipeline/contracts.h"
#include "pipeline/metrics_routing.h"
#include "pipeline/output/factory.h"

namespace quorvand::pipeline::output {

// A builder and whether the answer holds, as the functions below give it.
using BuilderAnswer = std::pair<std::shared_ptr<PipelineOutputBuilder>, bool>;

// For metrics outputs that may be user outputs: (null, true) without a
// factory or a Resolver, or for a resolvable name that is not a user
// output; (null, false) when the factory does not resolve the name or a
// user output falls back to the default builder; otherwise (the user
// output's builder, true).
BuilderAnswer ResolveMetricsOutput(const std::shared_ptr<Factory>& f, std::string_view name);

// Whether metrics-index records can be sent through the named output, and
// with which builder: true for devnull, for outputs whose builder (or the
// ready output of a NoOpPipelineOutputBuilder) names a default metrics index
// (MetricsIndexDefaulter, OutputMetricsIndexDefaulter), and for resolvable
// user outputs (with their builder).
BuilderAnswer CarriesMetrics(const std::shared_ptr<Factory>& f, std::string_view name);

// The first of the two names (empty ones skipped) that carries metrics,
// with the factory to resolve it through: the factory itself, or a
// resolvedFactory that answers that name once with the builder found. When
// neither carries metrics: (the factory, "").
std::pair<std::shared_ptr<Factory>, std::string> MetricsRoute(const std::shared_ptr<Factory>& f,
                                                              std::string_view first, std::string_view second);

// An output builder that resolves its name again at every Build. Its Name is
// the name. With `metrics` set, Build fails instead of falling back to the
// default output.
class perBuildBuilder final : public PipelineOutputBuilder {
 public:
  perBuildBuilder(std::shared_ptr<Factory> f, std::string name, bool metrics)
      : f_(std::move(f)), name_(std::move(name)), metrics_(metrics) {}

  core::Result<std::shared_ptr<pipeline::Output>> Build() override;
  std::string Name() const override { return name_; }

 private:
  std::shared_ptr<Factory> f_;
  std::string name_;
  bool metrics_;
};

// For a user-output name a perBuildBuilder, otherwise the factory's Get.
std::shared_ptr<PipelineOutputBuilder> PerBuild(const std::shared_ptr<Factory>& f, std::string_view name);
// The same, with a perBuildBuilder that refuses to fall back.
std::shared_ptr<PipelineOutputBuilder> MetricsPerBuild(const std::shared_ptr<Factory>& f, std::string_view name);

// Whether the pipeline would send everything to devnull: by the routing's
// metrics output when it makes metrics-index records, else by the named
// output (absent, or with an index or several names: by the pipeline
// builder's own output).
bool ResolvesToDevNull(const std::shared_ptr<Factory>& f, const PipelineBuilder& builder,
                       const std::optional<std::string>& outputName, const MetricsRouting& routing);

// True when `name` is a single named output of a workload's own
// (NamedOwnOutput: "type::name", no index, not a list, none of `excluded`)
// and the factory, when it is a Resolver, resolves it.
bool OwnOutput(const std::shared_ptr<Factory>& f, std::string_view name, std::span<const std::string> excluded);

}  // namespace quorvand::pipeline::output
