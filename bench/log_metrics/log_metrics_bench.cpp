// Costs of the logging and metrics hot paths: a suppressed and an emitted
// log line, counter increments from one and from eight threads, a labelled
// family's lookup of a known tuple, and writing a payload of 10,000 series
// in both exposition formats.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <ostream>
#include <string>

#include "core/log/logger.h"
#include "core/metrics/exposition.h"
#include "core/metrics/metrics.h"
#include "core/metrics/vec.h"

namespace {

using namespace quorvand::core;

// The arguments are evaluated before Printf is entered, so i++ runs for suppressed lines too and
// belongs to the measured cost.
void BM_LogSuppressed(benchmark::State& state) {
  auto& logger = log::ForName("bench/suppressed");  // info: debug lines are suppressed
  int64_t i = 0;
  for (auto _ : state) {
    logger.Debug().Printf("suppressed line {} of {}", i++, "bench");
  }
}
BENCHMARK(BM_LogSuppressed);

void BM_LogEmitted(benchmark::State& state) {
  // Static, so the file is opened once however often the library calls this function. It must stay
  // open, since the logger still writes to it after the function returns.
  static std::FILE* devnull = std::fopen("/dev/null", "w");
  log::SetOutput(devnull);
  auto& logger = log::ForName("bench/emitted");
  int64_t i = 0;
  for (auto _ : state) {
    logger.Info().Printf("emitted line {} of {} with a few more words in it", i++, "bench");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogEmitted);

// The lookup by name happens once, in the static initializer. The loop then measures only the
// increment, with all threads updating the same counter.
void BM_CounterIncrement(benchmark::State& state) {
  static metrics::Counter* counter = metrics::GetCounter("bench_counter_increments", "");
  for (auto _ : state) {
    counter->Increment();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CounterIncrement)->Threads(1)->Threads(8)->UseRealTime();

// Label values go by position: the first belongs to output, the second to index. The first call
// creates the series and later ones find it, so nearly all iterations measure the lookup plus one
// increment.
void BM_WithLabelsKnownTuple(benchmark::State& state) {
  static const auto vec = metrics::NewCounterVec("bench_vec_events", "", {"output", "index"});
  for (auto _ : state) {
    vec.WithLabels({"splunk", "main"})->Increment();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WithLabelsKnownTuple)->Threads(1)->Threads(8)->UseRealTime();

// A stream that counts and drops what it is given.
class countingBuf : public std::streambuf {
 public:
  // Running total since construction, never reset between iterations.
  size_t bytes = 0;

 protected:
  // Must return n: a smaller value would tell the ostream that the write failed and set its error
  // state.
  std::streamsize xsputn(const char*, std::streamsize n) override {
    bytes += static_cast<size_t>(n);
    return n;
  }
  // The buffer sets up no put area, so a character written singly arrives here. Returning c, which
  // is not EOF, reports success.
  int_type overflow(int_type c) override {
    ++bytes;
    return c;
  }
};

// 10,000 series of the four kinds, most of them labelled.
metrics::Registry& largeRegistry() {
  // Built on first use and kept until the process ends, so both writer benchmarks share the same
  // series and neither times the building.
  static metrics::Registry* r = [] {
    auto* reg = new metrics::Registry();
    reg->registerSelfMetrics();
    for (int i = 0; i < 10000; ++i) {
      std::string n = std::to_string(i);
      // Gives 2,500 series of each kind. Labels are written inside the name: i = 8 gives
      // bench_events_sent(output=out1 index=idx8) with the value 8. The number i in a label keeps
      // each series distinct.
      switch (i % 4) {
        case 0:
          reg->GetCounter("bench_events_sent(output=out" + std::to_string(i % 7) + " index=idx" + n + ")",
                          "Events sent.")
              ->Add(i);
          break;
        case 1:
          reg->GetGauge("bench_queue_depth(queue=q" + n + ")", "Queue depth.")->Store(i);
          break;
        case 2:
          reg->GetTimer("bench_request_seconds(endpoint=e" + n + ")", "Request durations.")
              ->Observe(std::chrono::milliseconds(i));
          break;
        default:
          // Values run from 300 (i = 3) to 999,900 (i = 9999), so all stay below the highest
          // bound, 1,048,576.
          reg->GetHistogramWithBuckets("bench_batch_bytes(source=s" + n + ")", "", {1024, 65536, 1048576})
              ->Value(i * 100.0);
          break;
      }
    }
    return reg;
  }();
  return *r;
}

void BM_WritePrometheus10k(benchmark::State& state) {
  auto& r = largeRegistry();
  countingBuf buf;
  std::ostream out(&buf);
  for (auto _ : state) {
    auto res = metrics::WritePrometheus(r, out);
    benchmark::DoNotOptimize(res);
  }
  // buf.bytes already sums every iteration, so it is not multiplied by the iteration count.
  state.SetBytesProcessed(static_cast<int64_t>(buf.bytes));
}
BENCHMARK(BM_WritePrometheus10k)->Unit(benchmark::kMillisecond);

void BM_WriteJSON10k(benchmark::State& state) {
  auto& r = largeRegistry();
  countingBuf buf;
  std::ostream out(&buf);
  // Argument 0 writes compact JSON, 1 indented. Indentation adds bytes, so compare the two by time
  // per payload rather than by bytes per second.
  const bool indent = state.range(0) != 0;
  for (auto _ : state) {
    auto res = metrics::WriteJSON(r, out, indent);
    benchmark::DoNotOptimize(res);
  }
  state.SetBytesProcessed(static_cast<int64_t>(buf.bytes));
}
BENCHMARK(BM_WriteJSON10k)->Arg(0)->Arg(1)->ArgName("indent")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
