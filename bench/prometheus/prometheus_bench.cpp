// Throughput of the Prometheus text parser (both paths), of the parser with
// the sample emitter (to sample events and to metric events), and of one
// reading of a 10,000-series registry by the own-metrics input; the memory
// of the counter history of many targets and of zeros held back.
//
//   build-prom/bench/prometheus_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "core/httpx/body.h"
#include "core/httpx/client.h"
#include "core/httpx/options.h"
#include "core/metrics/metrics.h"
#include "payload.h"
#include "pipeline/context.h"
#include "pipeline/input/prometheus/emitter.h"
#include "pipeline/input/prometheus/exposition.h"
#include "pipeline/input/prometheus/parser.h"
#include "pipeline/input/prometheus/quorvand_metrics.h"
#include "pipeline/input/prometheus/scrape_input.h"
#include "allocator_conf.h"
#include "tests/support/httpserver/loopback_http_server.h"

namespace {

using namespace quorvand;
using namespace quorvand::pipeline::input::prometheus;

// VmHWM of this process, in bytes.
int64_t peakRSSBytes() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
}

const std::string& nodeExporter() {
  static const std::string s = bench::prometheus::NodeExporterPayload();
  return s;
}
const std::string& histograms() {
  static const std::string s = bench::prometheus::HistogramPayload(10 << 20);
  return s;
}

void parse(benchmark::State& state, const std::string& payload, bool fast) {
  int64_t samples = 0;
  // One copy of the payload, read from its start at every iteration, as a
  // scrape reads its buffered body.
  core::httpx::BytesReader body(payload);
  for (auto _ : state) {
    (void)body.Seek(0, core::httpx::Whence::kStart);
    auto p = Parser::New("bench", fast, body);
    // As the readers take them: one sample whose buffers serve the next.
    Metric m;
    while (p->NextInto(m)) {
      benchmark::DoNotOptimize(m.val);
      ++samples;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(payload.size()) * state.iterations());
  state.counters["samples/s"] = benchmark::Counter(static_cast<double>(samples), benchmark::Counter::kIsRate);
}

void BM_ParseFastNodeExporter(benchmark::State& s) { parse(s, nodeExporter(), true); }
void BM_ParseRegexpNodeExporter(benchmark::State& s) { parse(s, nodeExporter(), false); }
void BM_ParseFastHistograms10MB(benchmark::State& s) { parse(s, histograms(), true); }
void BM_ParseRegexpHistograms10MB(benchmark::State& s) { parse(s, histograms(), false); }
BENCHMARK(BM_ParseFastNodeExporter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseRegexpNodeExporter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseFastHistograms10MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseRegexpHistograms10MB)->Unit(benchmark::kMillisecond)->Iterations(2);

void emit(benchmark::State& state, const std::string& payload, const char* indexType) {
  pipeline::MetricsRouting r;
  r.IndexType = indexType;
  Exposition e("bench", nullptr, false, std::chrono::seconds(60), {}, {}, {}, r);
  int64_t events = 0;
  for (auto _ : state) {
    // The copy stands for a buffered body, which the parser reads in place:
    // making it is not part of the reading.
    state.PauseTiming();
    auto body = std::make_unique<core::httpx::BytesReader>(payload);
    state.ResumeTiming();
    e.Read(std::move(body), pipeline::Time(std::chrono::seconds(1700000000)));
    for (;;) {
      auto ev = e.Next();
      if (!ev) break;
      benchmark::DoNotOptimize(ev->get());
      ++events;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(payload.size()) * state.iterations());
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}

void BM_EmitSampleEventsHistograms10MB(benchmark::State& s) { emit(s, histograms(), "events"); }
void BM_EmitMetricEventsHistograms10MB(benchmark::State& s) { emit(s, histograms(), "metrics"); }
void BM_EmitSampleEventsNodeExporter(benchmark::State& s) { emit(s, nodeExporter(), "events"); }
BENCHMARK(BM_EmitSampleEventsHistograms10MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmitMetricEventsHistograms10MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmitSampleEventsNodeExporter)->Unit(benchmark::kMillisecond);

void BM_OwnMetricsReading10kSeries(benchmark::State& state) {
  static core::metrics::Registry* registry = [] {
    auto* r = new core::metrics::Registry();
    for (int i = 0; i < 10000; ++i) {
      switch (i % 3) {
        case 0:
          r->GetCounter("bench_ops_total(worker=w" + std::to_string(i) + ")", "Operations.")->Add(i);
          break;
        case 1:
          r->GetGauge("bench_depth(queue=q" + std::to_string(i) + ")", "Queue depth.")->Store(i);
          break;
        default:
          r->GetHistogramWithBuckets("bench_size(pool=p" + std::to_string(i) + ")", "Sizes.", {1, 10, 100})
              ->Value(i % 200);
      }
    }
    return r;
  }();
  pipeline::MetricsRouting route;
  route.IndexType = "metrics";
  auto in = NewQuorvandMetricsInput(std::chrono::seconds(60), nullptr, {}, {}, {}, route, registry);
  pipeline::Context ctx;
  int64_t events = 0;
  for (auto _ : state) {
    for (;;) {
      auto ev = (*in)->Next(ctx);
      if (!ev) break;
      ++events;
    }
  }
  state.counters["events/reading"] =
      benchmark::Counter(static_cast<double>(events) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_OwnMetricsReading10kSeries)->Unit(benchmark::kMillisecond);

// A scrape input on a loopback server that answers every scrape with one
// shared copy of `body` (so that what is measured is the client side), with
// a length or, when `close`, ending with the connection.
struct loopbackScrape {
  loopbackScrape(std::shared_ptr<const std::string> body, bool close, const char* indexType)
      : srv(
            [body, close](const testsupport::HTTPRequest&) {
              testsupport::HTTPAnswer a;
              a.shared_body = body;
              a.no_length = close;
              a.close = close;
              return a;
            },
            [] {
              testsupport::LoopbackHTTPServerOptions opts;
              opts.keep_requests = false;
              return opts;
            }()) {
    auto client = core::httpx::New({core::httpx::WithTimeout(std::chrono::seconds(120))});
    std::shared_ptr<core::httpx::ClientBase> httpClient(std::move(*client));
    pipeline::MetricsRouting route;
    route.IndexType = indexType;
    auto url = core::httpx::ParseURL(srv.URL() + "/metrics");
    in = NewPrometheusInput(httpClient, *url, std::chrono::seconds(60), nullptr, false, {}, {}, {}, {}, route);
  }
  // Events of one scrape.
  int64_t scrape() {
    pipeline::Context ctx;
    int64_t events = 0;
    for (;;) {
      auto ev = in->Next(ctx);
      if (!ev) return events;
      ++events;
      const int64_t values = static_cast<int64_t>((*ev)->Metrics.size());
      samples += values == 0 ? 1 : values;
      maxValues = std::max(maxValues, values);
    }
  }

  // Samples that came out (a sample event's one, a record's values) and the
  // most values one record carried.
  int64_t samples = 0;
  int64_t maxValues = 0;

  testsupport::LoopbackHTTPServer srv;
  std::shared_ptr<pipeline::Input> in;
};

// One scrape of the 10 MB payload over loopback HTTP per iteration, the
// scrape input's sample events counted as they come out of Next. Peak RSS
// of the process is reported beside the body size.
void BM_ScrapeLoopback10MB(benchmark::State& state) {
  const std::string& body = histograms();
  // Samples of the body, whichever routing: the end-to-end figure. Read in
  // place, so that no copy of the body raises the peak.
  static const int64_t samplesPerBody = [&body] {
    auto p = Parser::NewInMemory("count", true, body);
    Metric m;
    int64_t n = 0;
    while (p->NextInto(m)) ++n;
    return n;
  }();
  loopbackScrape scrape(std::make_shared<const std::string>(body), false, state.range(0) == 0 ? "events" : "metrics");
  int64_t events = 0;
  const int64_t before = peakRSSBytes();
  for (auto _ : state) events += scrape.scrape();
  state.SetBytesProcessed(static_cast<int64_t>(body.size()) * state.iterations());
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
  state.counters["samples/s"] = benchmark::Counter(static_cast<double>(samplesPerBody * state.iterations()),
                                                   benchmark::Counter::kIsRate);
  // What the scrapes added to the peak, the server's copy of each answer
  // included (run this benchmark alone for a clean figure).
  state.counters["peakRSSgrowth/body"] =
      benchmark::Counter(static_cast<double>(peakRSSBytes() - before) / static_cast<double>(body.size()));
}
// Run alone for the peak (a run's peak counts from where the run before
// left it); --benchmark_min_time=3 gives the later scrapes, which reuse
// what the first one made.
BENCHMARK(BM_ScrapeLoopback10MB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// VmRSS of this process, in bytes.
int64_t rssBytes() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
}

// Sets the peak (VmHWM) back to the current RSS, so that a scrape's peak is
// its own and not that of making the payload.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The state's scrapes of `body`, each measured as the most its peak RSS
// rose above the RSS before it, as a multiple of the body; sets the
// counters every scrape benchmark gives ("first" and "last" the first and
// the last scrape's: the first grows what later ones find made) and gives
// back the worst.
double measuredScrapes(benchmark::State& state, loopbackScrape& scrape, const std::string& body) {
  int64_t events = 0;
  double worst = 0, first = -1, last = 0;
  for (auto _ : state) {
    const int64_t base = rssBytes();
    resetPeak();
    events += scrape.scrape();
    last = static_cast<double>(peakRSSBytes() - base) / static_cast<double>(body.size());
    if (first < 0) first = last;
    worst = std::max(worst, last);
  }
  state.SetBytesProcessed(static_cast<int64_t>(body.size()) * state.iterations());
  state.counters["events/scrape"] =
      benchmark::Counter(static_cast<double>(events) / static_cast<double>(state.iterations()));
  state.counters["bodyMB"] = benchmark::Counter(static_cast<double>(body.size()) / 1e6);
  state.counters["peakOverBase/body"] = benchmark::Counter(worst);
  state.counters["first"] = benchmark::Counter(first);
  state.counters["last"] = benchmark::Counter(last);
  return worst;
}

// One scrape of 2,000,000 series (about 40 MB) over loopback HTTP per
// iteration, as a daemon makes it with the allocator's settings; range(0)
// 0 is events routing, 1 metrics routing, range(1) the body's framing (0
// with a length, 1 ending with the connection). "peakOverBase/body" is the
// most a scrape's peak RSS rose above the RSS before it, as a multiple of
// the body ("first" and "last" the first and the last scrape's): the server's copy and the generated payload are part of the
// base, the client's reading and the events it makes are not (they are
// dropped as they come out of Next, as a fast output would take them).
void BM_Scrape2MSeries40MB(benchmark::State& state) {
  static const std::shared_ptr<const std::string> body =
      std::make_shared<const std::string>(bench::prometheus::SeriesPayload(2000000));
  loopbackScrape scrape(body, state.range(1) == 1, state.range(0) == 0 ? "events" : "metrics");
  measuredScrapes(state, scrape, *body);
}
BENCHMARK(BM_Scrape2MSeries40MB)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// The same for 1,000 names by 1,000 label sets (about 48 MB), every label
// set under every name: the shape whose scrape peaks highest over its body.
void BM_Scrape1000Names1000LabelSets(benchmark::State& state) {
  static const std::shared_ptr<const std::string> body =
      std::make_shared<const std::string>(bench::prometheus::GridPayload(1000, 1000));
  loopbackScrape scrape(body, false, state.range(0) == 0 ? "events" : "metrics");
  const double worst = measuredScrapes(state, scrape, *body);
  state.counters["peakOverBaseMB"] = benchmark::Counter(worst * static_cast<double>(body->size()) / 1e6);
}
BENCHMARK(BM_Scrape1000Names1000LabelSets)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The shapes a target may choose within the 64 MiB cap, each scraped as in
// BM_Scrape1000Names1000LabelSets (range(0) 0 events, 1 metrics), with the
// samples that came out per scrape and the most values of one record:
// `shape` 0 is 6,000,000 distinct names without labels (about 59 MB, no
// line ends a family), 1 is 1,000,000 series of their own label set.
void BM_ScrapeShape(benchmark::State& state) {
  static const std::shared_ptr<const std::string> names =
      std::make_shared<const std::string>(bench::prometheus::UnlabelledNamesPayload(6000000));
  static const std::shared_ptr<const std::string> series =
      std::make_shared<const std::string>(bench::prometheus::SeriesPayload(1000000));
  const auto& body = state.range(1) == 0 ? names : series;
  loopbackScrape scrape(body, false, state.range(0) == 0 ? "events" : "metrics");
  const double worst = measuredScrapes(state, scrape, *body);
  state.counters["peakOverBaseMB"] = benchmark::Counter(worst * static_cast<double>(body->size()) / 1e6);
  state.counters["samples/scrape"] =
      benchmark::Counter(static_cast<double>(scrape.samples) / static_cast<double>(state.iterations()));
  state.counters["maxRecordValues"] = benchmark::Counter(static_cast<double>(scrape.maxValues));
}
BENCHMARK(BM_ScrapeShape)
    ->ArgNames({"metrics", "shape"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

Metric counterSample(std::string name, std::vector<metricLabel> labels, double v, pipeline::Time ts) {
  static const auto counter = std::make_shared<const std::string>("counter");
  Metric m;
  m.name = std::move(name);
  m.uniqueName = m.name + "{";
  for (const auto& l : labels) m.uniqueName += l.label + "=\"" + l.value + "\",";
  m.uniqueName += "}";
  m.labels = std::move(labels);
  m.val = v;
  m.ts = ts;
  m.mType = counter;
  return m;
}

// The counter history of 50 targets of 500,000 counters each, every
// target scraped three times (events made and dropped): the series the
// histories keep, their tables' bytes and the process's growth in memory.
void BM_HistoryFiftyTargetsOfHalfAMillionCounters(benchmark::State& state) {
  constexpr int kTargets = 50;
  constexpr int kCounters = 500000;
  pipeline::MetricsRouting r;
  r.IndexType = "events";
  for (auto _ : state) {
    std::vector<Metric> samples;
    for (int k = 0; k < kCounters; ++k) {
      samples.push_back(counterSample("c" + std::to_string(k) + "_total", {{"target", ""}}, 1, {}));
    }
    const int64_t before = rssBytes();
    std::vector<std::unique_ptr<sampleEmitter>> targets;
    for (int t = 0; t < kTargets; ++t) {
      targets.push_back(std::make_unique<sampleEmitter>("t" + std::to_string(t), pipeline::EventAnnotations{},
                                                        nullptr, false, std::chrono::seconds(60),
                                                        core::regexpx::Regexp(), r));
    }
    for (int scrape = 0; scrape < 3; ++scrape) {
      for (int t = 0; t < kTargets; ++t) {
        for (Metric& m : samples) {
          m.uniqueName.replace(m.uniqueName.size() - 4, 2, std::to_string(t % 10) + std::to_string(t / 10));
          auto ev = targets[t]->observe(m);
          benchmark::DoNotOptimize(ev.get());
        }
        targets[t]->endOfScrape();
      }
    }
    size_t kept = 0, slots = 0;
    for (const auto& e : targets) {
      kept += e->historySize();
      slots += e->historySlots();
    }
    state.counters["kept_series"] = static_cast<double>(kept);
    state.counters["tables_MiB"] = static_cast<double>(slots * sizeof(seriesHistory::entry)) / (1 << 20);
    state.counters["rss_growth_MiB"] = static_cast<double>(rssBytes() - before) / (1 << 20);
  }
}
BENCHMARK(BM_HistoryFiftyTargetsOfHalfAMillionCounters)->Unit(benchmark::kSecond)->Iterations(1);

// One target of 500,000 labelled counters reading 0, with metric records
// and skipZeroCounters: after two scrapes every zero is held back; the
// process's growth in memory (the samples themselves excepted).
void BM_HeldZerosOfHalfAMillionCounters(benchmark::State& state) {
  pipeline::MetricsRouting r;
  r.IndexType = "metrics";
  for (auto _ : state) {
    std::vector<Metric> samples;
    for (int k = 0; k < 500000; ++k) {
      samples.push_back(counterSample("http_requests_total",
                                      {{"code", std::to_string(200 + k % 300)},
                                       {"path", "/api/v1/items/" + std::to_string(k)},
                                       {"pod", "web-7d9c5b6f4-x2k8q"}, {"namespace", "default"}},
                                      0, {}));
    }
    const int64_t before = rssBytes();
    sampleEmitter e("held", pipeline::EventAnnotations{}, nullptr, false, std::chrono::seconds(60),
                    *core::regexpx::Compile("_total$"), r);
    for (int scrape = 0; scrape < 2; ++scrape) {
      for (const Metric& m : samples) benchmark::DoNotOptimize(e.observe(m).get());
      e.endOfScrape();
      while (auto ev = e.next()) benchmark::DoNotOptimize(ev.get());
    }
    state.counters["held"] = static_cast<double>(e.historySize());
    state.counters["rss_growth_MiB"] = static_cast<double>(rssBytes() - before) / (1 << 20);
    state.counters["bytes_a_held_zero"] = static_cast<double>(rssBytes() - before) / 500000;
  }
}
BENCHMARK(BM_HeldZerosOfHalfAMillionCounters)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

// The daemon's allocator settings, so that a scrape's peak is the one it
// has in the daemon (unused with glibc's allocator).
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = quorvand::kMallocConf;
}

BENCHMARK_MAIN();
