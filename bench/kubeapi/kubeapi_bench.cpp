// Kubernetes API client hot paths: the plural of a kind from a fresh
// discovery entry (asked before every request) and a memory-cache GET hit
// of a 4 KiB body, from one and from eight threads.
#include <benchmark/benchmark.h>

#include <memory>

#include "core/httpx/client.h"
#include "core/kubernetes/api/cache.h"
#include "core/kubernetes/api/discovery.h"
#include "tests/support/kubeapi/kubeapi.h"

namespace {

using namespace quorvand;
using namespace quorvand::core::kubernetes;

struct discoveryFixture {
  testsupport::kubeapi::FakeAPIServer api;
  std::unique_ptr<core::httpx::Client> client;
  std::unique_ptr<api::discoveryRegistry> reg;

  discoveryFixture() {
    api.AddResource(testsupport::kubeapi::Pods());
    core::httpx::TLSConfiguration tls;
    tls.CAPath = api.CAFile();
    core::httpx::Header h;
    h.Set("Authorization", "Bearer " + api.Token());
    client = std::move(*core::httpx::New({core::httpx::WithURL(core::httpx::ParseURL(api.URL()).value()),
                                          core::httpx::WithTLS(tls), core::httpx::WithHeaders(h)}));
    api::Config cfg;
    cfg.MetricsPrefix = "bench_kubeapi";
    reg = std::make_unique<api::discoveryRegistry>(*client, cfg);
    reg->Plural(core::Background(), "v1", "Pod");  // makes the entry fresh
  }
};

discoveryFixture& discovery() {
  static discoveryFixture f;
  return f;
}

void BM_PluralFresh(benchmark::State& state) {
  auto& reg = *discovery().reg;
  core::Context ctx = core::Background();
  for (auto _ : state) {
    auto p = reg.Plural(ctx, "v1", "Pod");
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_PluralFresh)->Threads(1)->Threads(8)->UseRealTime();

std::shared_ptr<api::Cache>& cache() {
  static std::shared_ptr<api::Cache> c = [] {
    auto made = api::NewMemoryCache(0, std::chrono::hours(1), std::chrono::seconds(0));
    api::GetKey k{"https://10.0.0.1:443", "default", "Pod", "v1", "web-0", "application/json", ""};
    made->PutItem(k, std::string(4096, 'x'));
    return made;
  }();
  return c;
}

void BM_CacheGetHit4KiB(benchmark::State& state) {
  auto& c = *cache();
  api::GetKey k{"https://10.0.0.1:443", "default", "Pod", "v1", "web-0", "application/json", ""};
  for (auto _ : state) {
    auto got = c.GetItem(k, std::chrono::minutes(5));
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_CacheGetHit4KiB)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
