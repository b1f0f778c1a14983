// Throughput and memory of the daemon's side of unified-log collection:
// wire lines of the log reader, written by a child process through its
// pipe, read by the log feed, turned into events of the "macos-logs" input
// and acknowledged by a devnull-like output of a real pipeline, so that
// custody and the resume point move with every entry.
//
// Reports entries per second (items/s) and the process's peak resident
// size ("peak_rss_mb", VmHWM), which holds the feed, its queue, the
// pipeline and the custody but not the child. Target: at least 100,000
// entries/s within 30 MB.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/childproc/childproc.h"
#include "pipeline/builder.h"
#include "pipeline/handover_book.h"
#include "pipeline/input/macos/log_feed.h"

namespace {

using namespace quorvand;
namespace mi = pipeline::input::macos;

constexpr int kEntries = 200000;

// Acknowledges every event at once and counts them.
class countingOutput final : public pipeline::Output, public pipeline::AcksWithinPublish {
 public:
  void Flush(const pipeline::Context&, bool) override {}
  core::Result<void> Initialize(const pipeline::Context&) override { return core::Ok(); }
  std::string Name() const override { return "devnull"; }
  void Publish(const pipeline::Context&, std::unique_ptr<pipeline::Event> event) override {
    if (event) event->Ack();
    published.fetch_add(1, std::memory_order_relaxed);
  }
  std::atomic<int64_t> published{0};
};

// The wire lines, once per process, in a file the child prints.
const std::filesystem::path& WireFile() {
  static const std::filesystem::path path = [] {
    auto p = std::filesystem::temp_directory_path() / ("quorvand-macos-feed-bench-" + std::to_string(::getpid()));
    std::ofstream out(p);
    const int64_t base = 1772355600000000000;  // 2026-03-01 09:00 UTC
    for (int i = 0; i < kEntries; ++i) {
      const int64_t t = base + int64_t{i} * 1000;
      out << R"({"entry":{"t":)" << t << R"(,"pack":"network","level":"default","process":"/usr/libexec/proc)"
          << (i % 64) << R"(","subsystem":"com.apple.network","category":"connection","message":"connection )" << i
          << R"( to host-)" << (i % 17)
          << R"(.example.net:443 state changed from preparing to ready after 12 ms; interface en0, path satisfied",)"
          << R"("template":"connection <n> to <host> state changed from preparing to ready after <n> ms"},"floor":)"
          << t << "}\n";
    }
    return p;
  }();
  return path;
}

long PeakRSSKiB() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  long kib = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

void BM_FeedThroughPipeline(benchmark::State& state) {
  const std::string file = WireFile().string();
  int64_t total = 0;
  for (auto _ : state) {
    mi::LogsOptions o;
    o.Annotations.Type = "macos_logs";
    mi::LogPack pack;
    pack.Name = "network";
    o.Reader.Packs.push_back(std::move(pack));
    o.helper = [&file](const core::Context&) {
      core::childproc::Options c;
      c.Path = "/bin/sh";
      c.Args = {"-c", "read -r cfg; cat \"$1\"; exec cat >/dev/null", "child", file};
      return mi::startChildHelper(std::move(c));
    };
    auto ins = mi::NewLogInputs(std::move(o));
    if (!ins) {
      state.SkipWithError(ins.error().Message().c_str());
      return;
    }
    auto out = std::make_shared<countingOutput>();
    auto p = pipeline::PipelineBuilder("macos-logs").SetInput(ins->logs).SetOutput(out).Build();
    if (!p) {
      state.SkipWithError(p.error().Message().c_str());
      return;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (out->published.load(std::memory_order_relaxed) < kEntries && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    state.PauseTiming();
    total += out->published.load();
    (void)(*p)->Close();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(total);
  state.counters["peak_rss_mb"] = static_cast<double>(PeakRSSKiB()) / 1024.0;
}
BENCHMARK(BM_FeedThroughPipeline)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove(WireFile(), ec);
  return 0;
}
