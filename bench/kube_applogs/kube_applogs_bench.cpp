// Rate of the application-log volume pipeline: a file on a pod's emptyDir
// volume is read by the unit the factory builds (directory watcher, line
// reader, raw on-volume acknowledgement store) through join, trim and two
// replace rules to an output that counts the events. Reported as bytes
// per second of the file.
//
//   build/bench/kube_applogs/kube_applogs_bench
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <time.h>

#include "core/kubernetes/api/client.h"
#include "pipeline/builder.h"
#include "pipeline/contracts.h"
#include "pipeline/input/kube/client/pod_info.h"
#include "pipeline/input/kube/watcher/factories/applogs/applogs.h"
#include "pipeline/output/factory.h"
#include "tests/support/kubeapi/kubeapi.h"
#include "tests/support/process.h"

namespace {

using namespace quorvand;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace applogs = quorvand::pipeline::input::kube::watcher::factories::applogs;

// CPU seconds of every thread of the process so far.
double processCPU() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

class countingOutput final : public pipeline::Output {
 public:
  void Flush(const pipeline::Context&, bool) override {}
  core::Result<void> Initialize(const pipeline::Context&) override { return core::Ok(); }
  std::string Name() const override { return "count"; }
  void Publish(const pipeline::Context&, std::unique_ptr<pipeline::Event> ev) override {
    ev->Ack();
    published.fetch_add(1, std::memory_order_relaxed);
  }
  std::atomic<int64_t> published{0};
};

class countingBuilder final : public pipeline::PipelineOutputBuilder {
 public:
  explicit countingBuilder(std::shared_ptr<countingOutput> o) : o_(std::move(o)) {}
  core::Result<std::shared_ptr<pipeline::Output>> Build() override { return std::shared_ptr<pipeline::Output>(o_); }
  std::string Name() const override { return "count"; }

 private:
  std::shared_ptr<countingOutput> o_;
};

void BM_VolumePipeline(benchmark::State& state) {
  const int64_t lines = state.range(0);
  testsupport::kubeapi::FakeAPIServer api;
  core::kubernetes::api::Config cfg;
  cfg.MetricsPrefix = "applogs_bench";
  cfg.ServerURL = api.URL();
  cfg.BearerToken = api.Token();
  cfg.TLS.CAPath = api.CAFile();
  auto client = core::kubernetes::api::NewInClusterClient(cfg);
  if (!client) {
    state.SkipWithError("no client");
    return;
  }
  int64_t bytes = 0;
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    testsupport::TempDir tmp;
    const fs::path root = tmp.path() / "pods" / "uid-1" / "volumes" / "kubernetes.io~empty-dir" / "data";
    fs::create_directories(root);
    {
      std::ofstream f(root / "app.log", std::ios::binary);
      std::string line;
      for (int64_t i = 0; i < lines; ++i) {
        line = "2026-12-15T10:00:00.000Z INFO request id=" + std::to_string(i) +
               " user=alice@example.com path=/api/v1/items status=200 took=12ms\n";
        f << line;
        bytes += static_cast<int64_t>(line.size());
      }
    }
    auto out = std::make_shared<countingOutput>();
    auto outputs = pipeline::output::NewFactory();
    outputs->Register("", std::make_shared<countingBuilder>(out));
    applogs::Settings s;
    s.Pipeline = pipeline::PipelineBuilder("applogs").SetOutputBuilder(outputs->Get(""));
    s.KubeletRoot = tmp.path().string();
    s.DefaultGlob = "*.log";
    s.WalkerMaxDepth = 16;
    s.PollingInterval = 10ms;
    s.WalkingInterval = 50ms;
    s.AckWait = 5s;
    s.FileInputBufferSize = 64 << 10;
    s.FileInputLineMaxSize = 1 << 20;
    s.FileInputChecksumSize = 64;
    s.FileInputMaxFiles = 100;
    s.OutputFactory = outputs;
    s.AckWriteInterval = 1s;
    s.EventPatternRegex = *core::regexpx::Compile(R"(^\d{4}-)");
    s.EventPatternMaxSize = 1 << 20;
    s.EventPatternMaxWait = 1s;
    auto f = applogs::NewFactory(*client, std::move(s));
    auto pod = std::make_shared<pipeline::input::kube::client::PodInfo>();
    pod->ID = "uid-1";
    pod->Name = "web";
    pod->Namespace = "ns";
    pod->Phase = "Running";
    pod->Metadata.Fields = std::make_shared<pipeline::EventFields>();
    pod->Metadata.Annotations = {{"quorvand.example/volume.1-logs-name", "data"},
                                 {"quorvand.example/volume.1-logs-onvolumedatabase", "true"},
                                 {"quorvand.example/volume.1-logs-replace.a-search", "user=\\S+"},
                                 {"quorvand.example/volume.1-logs-replace.a-val", "user=***"},
                                 {"quorvand.example/volume.1-logs-replace.b-search", "id=\\d+"},
                                 {"quorvand.example/volume.1-logs-replace.b-val", "id=#"}};
    pod->Volumes["data"] = std::make_shared<pipeline::input::kube::client::VolumeInfo>(
        pipeline::input::kube::client::VolumeInfo{.Name = "data", .Type = "emptyDir"});
    auto units = (*f)->Plan(pod);
    state.ResumeTiming();
    const double cpu0 = processCPU();
    auto h = (*units)[0].Build();
    if (!h || !*h) {
      state.SkipWithError("no handler");
      return;
    }
    // The join holds the last record until its wait passes: lines - 1
    // events come through the read, the last one after the wait.
    while (out->published.load() < lines - 1) std::this_thread::sleep_for(1ms);
    cpu += processCPU() - cpu0;
    state.PauseTiming();
    (void)(*h)->DrainAndClose();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(bytes);
  state.counters["lines"] = static_cast<double>(lines);
  // The rate on one core: the file's bytes over the CPU time every thread
  // spent while the file was read (the file writing is outside it).
  if (cpu > 0) state.counters["cpu_MB_per_s"] = static_cast<double>(bytes) / 1e6 / cpu;
}
BENCHMARK(BM_VolumePipeline)->Arg(500000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
