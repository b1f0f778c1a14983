// The metrics-route output: carries out an input's metrics routing
// (pipeline::MetricsRouting) for every record it publishes.
//
// It wraps the input's own output (the inner output) and, when the routing
// names a separate metrics output, a second output (the side output). For
// each record it decides whether the record goes to the inner output as an
// event, is re-shaped ("converted", index type "metrics") or copied
// ("copied", index type "both") into a metrics-index record, which output
// takes that record, which index it names, and whether its annotation
// templates must be rendered once per metric name (a template that reads
// {{metric_name}} splits the record into one record per metric; only the
// first carries the acknowledgement). Records the input itself marks as
// metrics-index records are sent as "routed". Every metrics-index record is
// counted in metrics_index_records(kind=routed|copied|converted).
//
// Set-ups wrap their output builder:
//
//   auto b = metricsroute::FromFactory(factory, section.Output, routing);
//   pipelineBuilder = pipelineBuilder.SetOutputBuilder(b);
//
// For routings that make no metrics-index records (index type "events" or
// empty) FromFactory and NewBuilder hand back the inner builder itself, so
// such inputs pay nothing. Workload factories use ApplyWorkloadOutput so that
// a workload's annotations can name an output of their own; the process
// statistics set-up, whose inner output is a multi-output router, makes a
// `builder` itself with an own-output test, so that each record whose Output
// annotation names a workload's own output is routed record by record.
//
// A router's Publish is called by one pipeline's read task at a time (its
// caches are not locked); Flush and Close come from the closing task. A
// queued side output hands records to its own sending task, so a slow
// metrics output does not hold back the inner output.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "pipeline/builder.h"
#include "pipeline/contracts.h"
#include "pipeline/metrics_routing.h"
#include "pipeline/output/factory.h"
#include "pipeline/output/multi/async_output.h"

namespace quorvand::pipeline::output::metricsroute {

// The kinds of metrics-index record (the values of the label "kind").
inline constexpr std::string_view kRouted = "routed";
inline constexpr std::string_view kCopied = "copied";
inline constexpr std::string_view kConverted = "converted";

// The most entries a router's cache holds before it is emptied.
inline constexpr size_t kCacheEntries = 64;

// Tells whether a record's Output annotation names a workload's own output.
using OwnOutputTest = std::function<bool(std::string_view output)>;

// The metrics-route output builder.
class builder final : public PipelineOutputBuilder {
 public:
  // `side` may be null (metrics-index records go to the inner output);
  // `own` may be empty (no record is routed to an own output).
  builder(std::shared_ptr<PipelineOutputBuilder> inner, std::shared_ptr<PipelineOutputBuilder> side,
          MetricsRouting routing, OwnOutputTest own = {})
      : inner_(std::move(inner)), side_(std::move(side)), routing_(std::move(routing)), own_(std::move(own)) {}

  // Builds the inner output, then the side output (closing the inner one
  // when that fails), and the router over them. Answers the first failure.
  core::Result<std::shared_ptr<pipeline::Output>> Build() override;
  // The inner builder's name; the side builder's when there is one and the
  // index type is "metrics" or the inner builder is devnull.
  std::string Name() const override;

 private:
  std::shared_ptr<PipelineOutputBuilder> inner_;
  std::shared_ptr<PipelineOutputBuilder> side_;
  MetricsRouting routing_;
  OwnOutputTest own_;
};

// A separate metrics output behind a queue (multi::AsyncOutput).
class sideOutput final : public pipeline::Output, public Closer {
 public:
  sideOutput(std::shared_ptr<pipeline::Output> inner, int64_t capacity);

  void Flush(const Context& ctx, bool wait) override { async_->Flush(ctx, wait); }
  core::Result<void> Initialize(const Context& ctx) override { return inner_->Initialize(ctx); }
  std::string Name() const override { return inner_->Name(); }
  void Publish(const Context& ctx, std::unique_ptr<Event> event) override { async_->Publish(ctx, std::move(event)); }
  // Closes the queue (which closes the output); never fails.
  core::Result<void> Close() override;

  const std::shared_ptr<pipeline::Output>& Inner() const { return inner_; }
  const std::shared_ptr<multi::AsyncOutput>& Async() const { return async_; }

 private:
  std::shared_ptr<pipeline::Output> inner_;
  std::shared_ptr<multi::AsyncOutput> async_;
};

// The output that builder::Build makes.
class router final : public OutputRouter, public Closer {
 public:
  // `side` may be null. With a side output that is not used directly (index
  // type "both" and a routing that does not block) it is put behind a
  // queue of Proxy.BufferSize records (100 when 0 or less).
  router(std::shared_ptr<pipeline::Output> inner, std::shared_ptr<pipeline::Output> side, MetricsRouting routing,
         OwnOutputTest own);

  // Initializes the inner output, then the side output; when either fails
  // the outputs are released (closed) and the failure answered.
  core::Result<void> Initialize(const Context& ctx) override;
  // The name of the carrier: the side output when there is one and the
  // index type is "metrics" or the inner output is devnull; else the inner
  // output.
  std::string Name() const override;
  void Publish(const Context& ctx, std::unique_ptr<Event> event) override;
  // Flushes the inner output, then the side output; a final flush under
  // one flush budget (WithFlushBudget).
  void Flush(const Context& ctx, bool final) override;
  // The name of the output that takes the record.
  std::string RouteName(const Event& event) override;
  // Closes the side output, then the inner one; answers their failures
  // joined, the side output's first.
  core::Result<void> Close() override;

  // The default metrics index of the destination ("" for none).
  const std::string& DefaultMetricsIndex() const { return defaultMetricsIndex_; }
  // The side output as used (possibly a sideOutput), or null.
  const std::shared_ptr<pipeline::Output>& Side() const { return side_; }

 private:
  friend class builder;

  struct route {
    const MetricsRouting* routing;
    pipeline::Output* dest;
  };

  route routeOf(const Event& ev) const;
  const pipeline::Output* carrier() const;
  std::string defaultIndexOn(std::string_view name, const route& rt);
  std::string defaultIndexFor(std::string_view name);
  void warnUnresolvedAtBuild();
  std::shared_ptr<EventFields> dottedBase(const std::shared_ptr<EventFields>& base);
  bool readsMetricName(const Event& ev);
  void publishShaped(const Context& ctx, std::unique_ptr<Event> ev, std::string_view kind, const EventFields* src1,
                     const EventFields* src2);
  void publishRouted(const Context& ctx, std::unique_ptr<Event> ev);
  void emit(const Context& ctx, std::unique_ptr<Event> ev, std::string_view kind, pipeline::Output* dest);
  // Resolves the Output and Index annotations of a metrics-index record on
  // its route.
  void placeOnRoute(Event& ev, const route& rt);
  void release(const std::shared_ptr<pipeline::Output>& o, bool& closed, std::string_view failed);

  std::shared_ptr<pipeline::Output> inner_;
  std::shared_ptr<pipeline::Output> side_;
  pipeline::Output* metrics_;
  MetricsRouting routing_;
  MetricsRouting ownRouting_;
  bool both_;
  std::string defaultMetricsIndex_;
  OutputMetricsIndexDefaulter* perOutput_ = nullptr;
  std::map<std::string, std::string, std::less<>> defaults_;
  OwnOutputTest own_;
  std::map<std::string, std::string, std::less<>> innerDefaults_;
  // Keyed by the set's identity; the entry keeps the set alive so that its
  // address is not reused while cached.
  std::map<const EventFields*, std::pair<std::shared_ptr<EventFields>, std::shared_ptr<EventFields>>> dotted_;
  std::map<std::tuple<std::string, std::string, std::string>, bool> metricNameTemplates_;
  bool innerClosed_ = false;
  bool sideClosed_ = false;
};

// The builder for an input whose own output is `outputName` in `f`: the
// inner builder is PerBuild(f, outputName); for a routing that makes
// metrics-index records, the side builder is MetricsPerBuild(f,
// MetricsOutput) when MetricsOutput is not empty, and the result is
// NewBuilder. Otherwise the inner builder itself.
std::shared_ptr<PipelineOutputBuilder> FromFactory(const std::shared_ptr<Factory>& f, std::string_view outputName,
                                                   const MetricsRouting& routing);

// The inner builder itself when the routing makes no metrics-index
// records, else a `builder` (without own-output test).
std::shared_ptr<PipelineOutputBuilder> NewBuilder(std::shared_ptr<PipelineOutputBuilder> inner,
                                                  std::shared_ptr<PipelineOutputBuilder> side,
                                                  const MetricsRouting& routing);

// The routing for a workload that names `workloadOutput`: ForOwnOutput of
// the routing when that is an own output of the workload (OwnOutput with the
// pipeline builder's current output excluded), else the routing unchanged.
MetricsRouting WorkloadRouting(const MetricsRouting& routing, const std::optional<std::string>& workloadOutput,
                               const std::shared_ptr<Factory>& f, const PipelineBuilder& pipelineBuilder);

// Sets the pipeline builder's output for a workload: a workload output with
// an index or several outputs is not supported (`onNotSupported` is called
// and it is ignored); a single one becomes FromFactory(f, it, routing);
// otherwise, for a routing that makes metrics-index records, the builder's
// own output is wrapped the same way. Answers the builder to use from then
// on (the given one when nothing changes).
PipelineBuilder ApplyOutput(const PipelineBuilder& pipelineBuilder, const std::shared_ptr<Factory>& f,
                            const std::optional<std::string>& workloadOutput,
                            const std::function<void()>& onNotSupported, const MetricsRouting& routing);

// ApplyOutput with the routing replaced by WorkloadRouting.
PipelineBuilder ApplyWorkloadOutput(const PipelineBuilder& pipelineBuilder, const std::shared_ptr<Factory>& f,
                                    const std::optional<std::string>& workloadOutput,
                                    const std::function<void()>& onNotSupported, const MetricsRouting& routing);

namespace detail {
// Forgets the output names already warned about as carrying no index
// (tests only).
void ResetWarnedUnresolvedForTest();
}  // namespace detail

}  // namespace quorvand::pipeline::output::metricsroute
