// The Engine API client against the fake engine on a unix socket:
// inspections per second (one after another, and from 8 tasks at once on
// different ids), and a listing of 10,000 rows decoded under the caps of a
// rootless engine's client (16 MiB, 10,000 rows), in rows per second, with
// the process's peak RSS.
//
//   build/bench/docker_client_bench
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "bench/docker/bench_fixtures.h"
#include "pipeline/input/docker/client/http/client.h"
#include "tests/support/docker_engine/fake_engine.h"
#include "tests/support/process.h"

namespace quorvand::pipeline::input::docker::client::http {
namespace {

using namespace std::chrono_literals;

testsupport::FakeContainer container(int i) { return bench::docker::Container(i, true); }

void BM_Inspect(benchmark::State& state) {
  testsupport::TempDir dir;
  testsupport::FakeEngine engine(dir.path() / "docker.sock", false);
  const int tasks = static_cast<int>(state.range(0));
  for (int i = 0; i < tasks; ++i) engine.AddContainer(container(i));
  auto client = NewClient(engine.URL(), "", "_", 30s, "", "auto").value();
  for (auto _ : state) {
    std::atomic<bool> failed{false};
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < tasks; ++t)
        threads.emplace_back([&, t] {
          for (int n = 0; n < 200; ++n) {
            auto r = client->GetContainer(container(t).ID);
            if (!r) failed = true;
            benchmark::DoNotOptimize(r);
          }
        });
    }
    if (failed) state.SkipWithError("an inspection failed");
  }
  state.SetItemsProcessed(state.iterations() * tasks * 200);
  bench::docker::ReportPeakRSS(state);
}
BENCHMARK(BM_Inspect)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CappedListing(benchmark::State& state) {
  const int rows = 10000;
  testsupport::TempDir dir;
  testsupport::FakeEngine engine(dir.path() / "docker.sock", false);
  std::string body = "[";
  for (int i = 0; i < rows; ++i) {
    if (i > 0) body += ",";
    body += container(i).ListingJSON();
  }
  body += "]";
  engine.SetListingBody(body);
  auto client = NewClient(engine.URL(), "", "_", 30s, "", "auto",
                          {WithResponseLimit(16 << 20), WithInspectLimit(64 << 10), WithListingLimit(rows)})
                    .value();
  auto& picker = dynamic_cast<PickingLister&>(*client);
  size_t seen = 0;
  for (auto _ : state) {
    auto r = picker.GetContainersPicked(core::Background(), [&](const std::vector<Listed>& listed) {
      seen = listed.size();
      return std::vector<std::string>{};
    });
    if (!r || seen != static_cast<size_t>(rows)) state.SkipWithError("the listing failed");
  }
  state.SetItemsProcessed(state.iterations() * rows);
  state.counters["body_MiB"] = static_cast<double>(body.size()) / (1 << 20);
  bench::docker::ReportPeakRSS(state);
}
BENCHMARK(BM_CappedListing)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvand::pipeline::input::docker::client::http

BENCHMARK_MAIN();
