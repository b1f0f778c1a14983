// The syslog output's per-line cost: expanding the source template
// ("{{message}}", and the documented "{{level}} {{message}}") over the
// shared workload's lines with the worker's own expander.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/support/workload.h"
#include "pipeline/event.h"
#include "pipeline/output/syslog/syslog.h"

namespace quorvand::pipeline {
namespace {

// Builds one event per workload line. All of them share a single base field set, while each gets
// its own event fields holding the level that the second template names.
std::vector<std::unique_ptr<Event>> events(const std::string& source) {
  auto base = std::make_shared<EventFields>();
  base->V.insert_or_assign("host", std::string("node-17"));
  std::vector<std::unique_ptr<Event>> out;
  for (const auto& line : bench::WorkloadLines()) {
    auto ev = std::make_unique<Event>();
    ev->Message = line;
    ev->BaseFields = base;
    ev->EventFields = std::make_shared<EventFields>();
    ev->EventFields->V.insert_or_assign("level", std::string("INFO"));
    ev->Annotations.Source = source;
    out.push_back(std::move(ev));
  }
  return out;
}

void expandLines(benchmark::State& state, const std::string& source) {
  // The events are built before the timed loop, so their allocations stay out of the per-line
  // figure.
  auto evs = events(source);
  output::syslog::LineExpander lines;
  size_t i = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    const Event& ev = *evs[i];
    // Wraps to the first event once the workload is used up. This relies on at least one event
    // existing, which the built-in fallback lines guarantee.
    if (++i == evs.size()) i = 0;
    const std::string& line = lines.Expand(ev);
    // Counts the bytes of the expanded line, not of the input message, so throughput describes the
    // output.
    bytes += static_cast<int64_t>(line.size());
    benchmark::DoNotOptimize(line.data());
  }
  state.SetBytesProcessed(bytes);
  state.SetItemsProcessed(state.iterations());
}

void BM_SyslogLineMessage(benchmark::State& state) { expandLines(state, "{{message}}"); }
BENCHMARK(BM_SyslogLineMessage);

void BM_SyslogLineLevelMessage(benchmark::State& state) { expandLines(state, "{{level}} {{message}}"); }
BENCHMARK(BM_SyslogLineLevelMessage);

}  // namespace
}  // namespace quorvand::pipeline
BENCHMARK_MAIN();
