/*
 * Wraps an output builder so that it and the outputs it builds answer a fixed default metrics
 * index. The index is trimmed once, when the builder is made, and a successful Build hands it to
 * the new wrapper around the built output.
 */
#include "pipeline/output/metrics_defaulting.h"

#include <string_view>

#include "pipeline/output/threads.h"

namespace quorvand::pipeline::output {

namespace {

std::string_view trimBlanks(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\n\r\f\v";
  auto b = s.find_first_not_of(kBlanks);
  // Empty or all-blank input ends here; "  m \t" gives b = 2 and e = 2, so one character is kept.
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kBlanks);
  return s.substr(b, e - b + 1);
}

}  // namespace

pipeline::Output* metricsDefaultingOutput::publishTarget(pipeline::Output* o) {
  // Runs in the constructor's initializer list, after o_, which is declared before publishTo_.
  if (auto* n = dynamic_cast<nopCloser*>(o)) return n->Wrapped().get();
  return o;
}

core::Result<void> metricsDefaultingOutput::Close() {
  if (auto* c = dynamic_cast<Closer*>(o_.get())) return c->Close();
  return core::Ok();
}

core::Result<std::shared_ptr<pipeline::Output>> metricsDefaultingBuilder::Build() {
  auto o = b_->Build();
  // A failed build goes back unwrapped, with its error.
  if (!o) return o;
  return std::make_shared<metricsDefaultingOutput>(std::move(*o), index_);
}

core::Result<void> metricsDefaultingBuilder::Close() {
  if (auto* c = dynamic_cast<Closer*>(b_.get())) return c->Close();
  return core::Ok();
}

std::shared_ptr<metricsDefaultingBuilder> NewMetricsDefaultingBuilder(std::shared_ptr<PipelineOutputBuilder> builder,
                                                                      std::string_view defaultMetricsIndex) {
  return std::make_shared<metricsDefaultingBuilder>(std::move(builder), std::string(trimBlanks(defaultMetricsIndex)));
}

}  // namespace quorvand::pipeline::output
