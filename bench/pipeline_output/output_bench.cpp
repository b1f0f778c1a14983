// Per-event costs of the output routing layer: a thread handed out by the
// threads builder, a weighted thread, the multi-output router to its default
// output and through a named output's queue, and the metrics-route output
// copying a stats record for index type "both". Every destination is
// devnull, so the figures are the routing layer's own cost plus making and
// acknowledging the event.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/support/workload.h"
#include "pipeline/output/devnull/devnull.h"
#include "pipeline/output/factory.h"
#include "pipeline/output/metricsroute/metricsroute.h"
#include "pipeline/output/multi/multi_output.h"
#include "pipeline/output/threads.h"
#include "pipeline/output/weighted/weighted.h"

namespace quorvand::pipeline::output {
namespace {

const std::vector<std::string>& lines() { return bench::WorkloadLines(); }

std::unique_ptr<Event> line(size_t i, std::string_view output = {}) {
  auto ev = std::make_unique<Event>();
  ev->Message = lines()[i % lines().size()];
  ev->Annotations.Output = output;
  return ev;
}

std::shared_ptr<pipeline::Output> devnullOutput() { return *devnull::NewBuilder()->Build(); }

void BM_ThreadsBuilderThread(benchmark::State& state) {
  auto b = NewThreadsBuilder("splunk", {devnullOutput(), devnullOutput()});
  auto out = *b->Build();
  const Context ctx;
  size_t i = 0;
  for (auto _ : state) out->Publish(ctx, line(i++));
  state.SetItemsProcessed(static_cast<int64_t>(i));
}
BENCHMARK(BM_ThreadsBuilderThread);

void BM_WeightedThread(benchmark::State& state) {
  auto b = weighted::NewWeightedThreadsBuilder("splunk", {devnullOutput(), devnullOutput()});
  auto out = *b->Build();
  const Context ctx;
  size_t i = 0;
  for (auto _ : state) out->Publish(ctx, line(i++));
  state.SetItemsProcessed(static_cast<int64_t>(i));
  (void)b->Close();
}
BENCHMARK(BM_WeightedThread);

std::shared_ptr<Factory> devnullFactory() {
  auto f = NewFactory();
  f->Register("", devnull::NewBuilder());
  f->Register("devnull", devnull::NewBuilder());
  f->Register("splunk::named", NewThreadsBuilder("splunk::named", {devnullOutput()}));
  return f;
}

void BM_MultiOutputDefault(benchmark::State& state) {
  auto r = multi::New("devnull", devnullFactory(), {.AsyncEnabled = true, .AsyncBufferSize = 0});
  (void)r->Initialize(Context());
  const Context ctx;
  size_t i = 0;
  for (auto _ : state) r->Publish(ctx, line(i++));
  state.SetItemsProcessed(static_cast<int64_t>(i));
  (void)r->Close();
}
BENCHMARK(BM_MultiOutputDefault);

void BM_MultiOutputNamedQueued(benchmark::State& state) {
  auto r = multi::New("devnull", devnullFactory(), {.AsyncEnabled = true, .AsyncBufferSize = 10000});
  (void)r->Initialize(Context());
  const Context ctx;
  size_t i = 0;
  for (auto _ : state) {
    r->Publish(ctx, line(i++, "splunk::named"));
    if (i % 5000 == 0) r->Flush(ctx, false);  // keeps the queue from overflowing
  }
  r->Flush(ctx, false);
  state.SetItemsProcessed(static_cast<int64_t>(i));
  (void)r->Close();
}
BENCHMARK(BM_MultiOutputNamedQueued);

void BM_MetricsRouteBothCopy(benchmark::State& state) {
  MetricsRouting routing;
  routing.IndexType = "both";
  routing.MetricsIndex = "metrics";
  auto b = metricsroute::FromFactory(devnullFactory(), "devnull", routing);
  auto out = *b->Build();
  (void)out->Initialize(Context());
  auto base = std::make_shared<EventFields>(
      FieldMap{{"host", std::string("node-1")}, {"kubernetes_namespace", std::string("shop")}});
  const Context ctx;
  int64_t n = 0;
  for (auto _ : state) {
    auto ev = std::make_unique<Event>();
    ev->BaseFields = base;
    ev->Metrics = {{"cpu", 0.5}, {"mem", 1024}};
    ev->Annotations.Index = "main";
    out->Publish(ctx, std::move(ev));
    n++;
  }
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_MetricsRouteBothCopy);

}  // namespace
}  // namespace quorvand::pipeline::output

BENCHMARK_MAIN();
