// Kubernetes API client hot paths: the plural of a kind from a fresh
// discovery entry (asked before every request) and a memory-cache GET hit
// of a 4 KiB body, from one and from eight threads.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstring>
#include <memory>

#include "core/httpx/client.h"
#include "core/jsonx/value_stream.h"
#include "core/kubernetes/api/cache.h"
#include "core/kubernetes/api/discovery.h"
#include "core/kubernetes/api/list_client.h"
#include "tests/support/kubeapi/kubeapi.h"

namespace {

using namespace quorvand;
using namespace quorvand::core::kubernetes;

// Discovery setup shared by the plural benchmark: a loopback API server, an HTTP client that
// trusts its CA and sends its token, and a registry built on that client. Members are destroyed in
// reverse order, so the registry goes first, then the client, then the server; keep this order
// when adding fields. The constructor ends with one Plural call, so the timed loop finds the entry
// already there.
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

// The first caller builds the fixture and the others wait, because initialization of a local
// static is thread-safe. All benchmark threads therefore share one registry and one server.
discoveryFixture& discovery() {
  static discoveryFixture f;
  return f;
}

void BM_PluralFresh(benchmark::State& state) {
  auto& reg = *discovery().reg;
  core::Context ctx = core::Background();
  // Context and registry are fetched above the loop, so an iteration pays for the Plural call
  // alone.
  for (auto _ : state) {
    auto p = reg.Plural(ctx, "v1", "Pod");
    benchmark::DoNotOptimize(p);
  }
}
// With eight threads the calls meet in the same registry, so comparing the two runs shows the cost
// of sharing it. Rates use wall time, which stays comparable between thread counts.
BENCHMARK(BM_PluralFresh)->Threads(1)->Threads(8)->UseRealTime();

// One cache for the whole process, filled with a single item on first use and then shared by every
// thread of the benchmark.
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
  // This key must stay equal, field by field, to the one cache() stored. A change on one side only
  // would turn the measured hit into a miss.
  api::GetKey k{"https://10.0.0.1:443", "default", "Pod", "v1", "web-0", "application/json", ""};
  for (auto _ : state) {
    auto got = c.GetItem(k, std::chrono::minutes(5));
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_CacheGetHit4KiB)->Threads(1)->Threads(8)->UseRealTime();

// A watch body of ADDED events of about 4 KiB pods, newline-ended.
std::string watchBody(size_t events) {
  std::string ev =
      R"({"type":"ADDED","object":{"kind":"Pod","apiVersion":"v1","metadata":{"name":"web-0","namespace":"default",)"
      R"("uid":"6b7f0000-0000-4000-8000-000000000001","resourceVersion":"1001","labels":{"app":"web","tier":"front"},)"
      R"("annotations":{"note":")";
  // The padding brings an event to its size: 3600 bytes here and about 400 bytes of JSON around it
  // make roughly 4000.
  ev += std::string(3600, 'x');
  ev += R"("}},"spec":{"nodeName":"node-a","containers":[{"name":"c","image":"nginx:1.25","ports":[{"containerPort":80}]}]},)"
        R"("status":{"phase":"Running","podIP":"10.0.0.1"}}})";
  ev += "\n";
  std::string out;
  out.reserve(ev.size() * events);
  for (size_t i = 0; i < events; ++i) out += ev;
  return out;
}

void BM_WatchFrameSplit(benchmark::State& state) {
  // Static, because the library may call this function several times while it settles the
  // iteration count. The body, 2048 events or about 8 MB, is built once and outside the timed
  // loop.
  static const std::string body = watchBody(2048);
  size_t events = 0;
  for (auto _ : state) {
    // Each iteration reads the body from the start with a new stream. The callback holds pos by
    // reference, so pos has to be declared before the stream.
    size_t pos = 0;
    core::jsonx::ValueStream values(
        [&](char* buf, size_t n) -> core::Result<size_t> {
          // Hands out at most what is left. With the body used up, k is 0, and a read of zero
          // bytes tells the stream that the input has ended.
          size_t k = std::min(n, body.size() - pos);
          std::memcpy(buf, body.data() + pos, k);
          pos += k;
          return k;
        },
        64 << 20);
    while (true) {
      auto v = values.Next();
      if (!v) break;
      benchmark::DoNotOptimize(v->data());
      ++events;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  // The count covers all iterations; kIsRate divides it by the elapsed time.
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WatchFrameSplit);

// Events of about 1 KiB (and of 250 bytes) from a watch body through the list-then-watch
// engine to Next, the consumer keeping up; peak RSS of the process.
void BM_EngineEventsToNext(benchmark::State& state) {
  // Used in three places that must agree: the events in the body, the events the consumer waits
  // for, and the buffer size.
  const size_t kEvents = 100000;
  testsupport::kubeapi::FakeAPIServer api;
  api.AddResource(testsupport::kubeapi::Pods());
  std::string pad(static_cast<size_t>(state.range(0)), 'x');
  std::string body;
  for (size_t i = 0; i < kEvents; ++i)
    body += R"({"type":"MODIFIED","object":{"kind":"Pod","apiVersion":"v1","metadata":{"name":"web-)" + std::to_string(i) +
            R"(","namespace":"default","resourceVersion":")" + std::to_string(2000 + i) + R"("},"note":")" + pad + "\"}}\n";
  // The query filter leaves the initial LIST to the server's own answer and gives the scripted
  // body to watches only. With times at -1 the script does not run out, so the watch of each
  // iteration gets the full body.
  api.Script({.path = "/api/v1/namespaces/default/pods", .query_contains = "watch=1", .times = -1, .raw_body = body});
  core::httpx::TLSConfiguration tls;
  tls.CAPath = api.CAFile();
  core::httpx::Header h;
  h.Set("Authorization", "Bearer " + api.Token());
  auto http = std::move(*core::httpx::New({core::httpx::WithURL(core::httpx::ParseURL(api.URL()).value()),
                                           core::httpx::WithTLS(tls), core::httpx::WithHeaders(h)}));
  api::Config cfg;
  cfg.MetricsPrefix = "bench_engine";
  // Room for the whole body: on a busy machine the consumer thread can be
  // descheduled long enough for the default 4096 events to fill, and the
  // drop and relist that follow would time the back-off, not the engine.
  cfg.SmartWatchBufferSize = static_cast<int>(kEvents);
  auto lc = api::newListClientWithMetrics(*http, cfg, api::newListClientMetrics(cfg.MetricsPrefix));
  for (auto _ : state) {
    // Each iteration opens its own watch, so the time includes the LIST and the connection as well
    // as the 100,000 events.
    auto w = lc->Watch(core::Background(), {.Namespace = "default", .Kind = "Pod", .APIVersion = "v1"});
    for (size_t got = 0; got < kEvents;) {
      auto ev = w->Next();
      if (!ev) {
        state.SkipWithError(ev.error().Message().c_str());
        break;
      }
      benchmark::DoNotOptimize(ev->data());
      ++got;
    }
    w->Close();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEvents));
  struct rusage ru {};
  // ru_maxrss is in KiB on Linux, hence the division by 1024. It is a high-water mark of the whole
  // process: it includes the server and the prepared body, and the 50-byte run cannot report less
  // than an 800-byte run before it.
  getrusage(RUSAGE_SELF, &ru);
  state.counters["peak_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}
// The iteration count is fixed because one pass already delivers 100,000 events. Wall time also
// counts the waits inside Next, which use no CPU time of this thread.
BENCHMARK(BM_EngineEventsToNext)->Arg(800)->Arg(50)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
