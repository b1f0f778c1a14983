// The parsing of the engine's event feed: parseDockerEvent over podman-sized
// event lines (a container "start" event with its labels, about 900 bytes),
// in events per second on one core.
//
//   build/bench/docker_events_bench
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "core/log/logger.h"
#include "pipeline/input/docker/events.h"

namespace quorvand::pipeline::input::docker {
namespace {

// What podman 4 writes for one container event, with a few labels.
std::string podmanLine(int i) {
  return fmt::format(
      R"({{"status":"start","id":"{:064x}","from":"docker.io/library/busybox:latest","Type":"container","Action":"start",)"
      R"("Actor":{{"ID":"{:064x}","Attributes":{{"containerExitCode":"0","image":"docker.io/library/busybox:latest",)"
      R"("io.buildah.version":"1.30.0","maintainer":"Quorvand <ops@example.com>","name":"web-{}",)"
      R"("podId":"","quorvand.example/prometheus.m-port":"9100","quorvand.example/logs.index":"apps & more"}}}},)"
      R"("scope":"local","time":1700000000,"timeNano":{},"HealthStatus":""}})"
      "\n",
      i, i, i, 1700000000000000000 + i);
}

void BM_ParseDockerEvent(benchmark::State& state) {
  core::log::SetLevel("error");
  std::vector<std::string> lines;
  for (int i = 0; i < 64; ++i) lines.push_back(podmanLine(i));
  const core::WallTime now{};
  size_t n = 0, bytes = 0;
  for (auto _ : state) {
    const std::string& l = lines[n++ % lines.size()];
    auto r = parseDockerEvent(l, now);
    if (!r) state.SkipWithError("a line did not parse");
    benchmark::DoNotOptimize(r);
    bytes += l.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["line_bytes"] = static_cast<double>(lines[0].size());
}
BENCHMARK(BM_ParseDockerEvent);

}  // namespace
}  // namespace quorvand::pipeline::input::docker
BENCHMARK_MAIN();
