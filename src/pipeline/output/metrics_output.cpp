/*
 * Decides which output can carry metrics-index records, and through which builder, by questioning
 * the factory. CarriesMetrics combines name resolution, the user-output check in
 * ResolveMetricsOutput, devnull and the default-index roles, and MetricsRoute tries two names
 * through it in order. PerBuild and MetricsPerBuild put off the lookup of a user output until
 * Build, while other names are looked up at once.
 */
#include "pipeline/output/metrics_output.h"

#include <fmt/format.h>

#include "pipeline/output/names.h"
#include "pipeline/output_name.h"

namespace quorvand::pipeline::output {

namespace {

// A null factory also gives null, since dynamic_cast of a null pointer is null, so callers handle
// it like a factory without the role.
Resolver* resolverOf(const std::shared_ptr<Factory>& f) { return dynamic_cast<Resolver*>(f.get()); }

// True when the builder, or the ready output behind it, names a default
// metrics index.
bool namesDefaultMetricsIndex(PipelineOutputBuilder* b) {
  if (b == nullptr) return false;
  if (dynamic_cast<MetricsIndexDefaulter*>(b) != nullptr) return true;
  if (dynamic_cast<OutputMetricsIndexDefaulter*>(b) != nullptr) return true;
  if (auto* noop = dynamic_cast<NoOpPipelineOutputBuilder*>(b)) {
    auto* o = noop->Output.get();
    return dynamic_cast<MetricsIndexDefaulter*>(o) != nullptr || dynamic_cast<OutputMetricsIndexDefaulter*>(o) != nullptr;
  }
  return false;
}

}  // namespace

BuilderAnswer ResolveMetricsOutput(const std::shared_ptr<Factory>& f, std::string_view name) {
  auto* r = resolverOf(f);
  if (r == nullptr) return {nullptr, true};
  if (!r->Resolves(name)) return {nullptr, false};
  if (!hasUserOutputPrefix(name)) return {nullptr, true};
  auto b = f->Get(name);
  // The factory answers an unknown user output with the default builder, so being the same builder
  // as Get("") is the sign of a fallback.
  if (b == f->Get("")) return {nullptr, false};
  return {std::move(b), true};
}

BuilderAnswer CarriesMetrics(const std::shared_ptr<Factory>& f, std::string_view name) {
  auto* r = resolverOf(f);
  if (r != nullptr && !r->Resolves(name)) return {nullptr, false};
  // Stands before the null check below: a user-output name without a factory gets (null, true)
  // from ResolveMetricsOutput.
  if (hasUserOutputPrefix(name)) return ResolveMetricsOutput(f, name);
  if (f == nullptr) return {nullptr, false};
  if (f->IsDevNull(name)) return {nullptr, true};
  if (namesDefaultMetricsIndex(f->Get(name).get())) return {nullptr, true};
  return {nullptr, false};
}

std::pair<std::shared_ptr<Factory>, std::string> MetricsRoute(const std::shared_ptr<Factory>& f,
                                                              std::string_view first, std::string_view second) {
  for (std::string_view name : {first, second}) {
    if (name.empty()) continue;
    auto [b, carries] = CarriesMetrics(f, name);
    if (!carries) continue;
    // Carried but without a builder means that the factory itself can resolve the name later.
    if (b == nullptr) return {f, std::string(name)};
    return {std::make_shared<resolvedFactory>(f, std::string(name), std::move(b)), std::string(name)};
  }
  return {f, std::string()};
}

core::Result<std::shared_ptr<pipeline::Output>> perBuildBuilder::Build() {
  auto b = f_->Get(name_);
  // Also holds when both lookups give null, so a metrics build without a default output fails with
  // this message and not the next one.
  if (metrics_ && b == f_->Get("")) {
    return core::Fail(fmt::format(
        "metrics output {} does not resolve; not routing metrics-index records through the default output", name_));
  }
  if (b == nullptr) return core::Fail(fmt::format("output {} does not resolve and there is no default output", name_));
  return b->Build();
}

std::shared_ptr<PipelineOutputBuilder> PerBuild(const std::shared_ptr<Factory>& f, std::string_view name) {
  if (hasUserOutputPrefix(name)) return std::make_shared<perBuildBuilder>(f, std::string(name), false);
  return f->Get(name);
}

std::shared_ptr<PipelineOutputBuilder> MetricsPerBuild(const std::shared_ptr<Factory>& f, std::string_view name) {
  if (hasUserOutputPrefix(name)) return std::make_shared<perBuildBuilder>(f, std::string(name), true);
  return f->Get(name);
}

bool ResolvesToDevNull(const std::shared_ptr<Factory>& f, const PipelineBuilder& builder,
                       const std::optional<std::string>& outputName, const MetricsRouting& routing) {
  if (routing.MetricsStream() && !routing.MetricsOutput.empty()) {
    if (!f->IsDevNull(routing.MetricsOutput)) return false;
    // With both index types, a devnull metrics output settles nothing, because the events still go
    // to the ordinary output; the checks below decide then.
    if (routing.indexType() == kIndexTypeMetrics) return true;
  }
  if (!outputName || HasAnIndexOrMoreThanOneOutput(*outputName)) return builder.IsOutputDevNull();
  return f->IsDevNull(*outputName);
}

bool OwnOutput(const std::shared_ptr<Factory>& f, std::string_view name, std::span<const std::string> excluded) {
  if (!NamedOwnOutput(name, excluded)) return false;
  // Without a Resolver the form of the name alone decides.
  if (auto* r = resolverOf(f)) return r->Resolves(name);
  return true;
}

}  // namespace quorvand::pipeline::output
