// Throughput of one Kubernetes container's log road as the factory builds
// it: a CRI log file (the shared workload's plain lines behind CRI
// prefixes, alternating stdout and stderr) in a kubelet tree, read by the
// rotated input through the CRI parser, the container-log stages and the
// stream annotations into an output that counts events and bytes and
// acknowledges them. Each iteration reads a fresh copy to its end.
//
//   QUORVAND_BENCH_LOG=/path/containers.plain.log build/bench/kube_containerlogs_bench
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <time.h>

#include "bench/support/workload.h"
#include "core/database/configuration.h"
#include "database/database.h"
#include "pipeline/input/file/db/sqlite_ack_db.h"
#include "pipeline/input/kube/client/pod_info.h"
#include "pipeline/input/kube/watcher/factories/containerlogs/containerlogs.h"
#include "pipeline/output/factory.h"
#include "tests/support/process.h"

namespace {

using namespace quorvand;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace kcl = quorvand::pipeline::input::kube::watcher::factories::containerlogs;

constexpr int64_t kLines = 400000;

// CPU seconds of every thread of the process so far.
double processCPU() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Counts and acknowledges; wakes a waiter at a target count.
class countingOutput final : public pipeline::Output {
 public:
  void Flush(const pipeline::Context&, bool) override {}
  core::Result<void> Initialize(const pipeline::Context&) override { return {}; }
  std::string Name() const override { return "splunk"; }
  void Publish(const pipeline::Context&, std::unique_ptr<pipeline::Event> ev) override {
    bytes_ += static_cast<int64_t>(ev->Message.size());
    ev->Ack();
    if (++events_ >= target_) {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    }
  }
  void Reset(int64_t target) {
    events_ = 0;
    bytes_ = 0;
    target_ = target;
  }
  bool Wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 600s, [&] { return events_.load() >= target_.load(); });
  }
  int64_t Bytes() const { return bytes_.load(); }

 private:
  std::atomic<int64_t> events_{0}, bytes_{0}, target_{0};
  std::mutex mu_;
  std::condition_variable cv_;
};

class builderOf final : public pipeline::PipelineOutputBuilder {
 public:
  explicit builderOf(std::shared_ptr<pipeline::Output> o) : o_(std::move(o)) {}
  core::Result<std::shared_ptr<pipeline::Output>> Build() override { return o_; }
  std::string Name() const override { return "splunk"; }

 private:
  std::shared_ptr<pipeline::Output> o_;
};

void BM_KubeContainerLogs(benchmark::State& state) {
  testsupport::TempDir tmp;
  const std::string config = "kube-containerlogs-bench";
  auto h = database::New(false, (tmp.path() / "db").string(), config);
  auto store = pipeline::input::file::db::NewAckDB(*h, {});
  std::shared_ptr<pipeline::input::file::db::SQLiteAckDB> ackDB(std::move(*store));

  std::string content;
  const auto& lines = bench::WorkloadLines();
  int64_t fileBytes = 0;
  for (int64_t i = 0; i < kLines; i++) {
    const std::string& l = lines[static_cast<size_t>(i) % lines.size()];
    content += (i % 4 == 3) ? "2026-12-13T10:00:00.000000001Z stderr F " : "2026-12-13T10:00:00.000000001Z stdout F ";
    content += l;
    content += '\n';
  }
  fileBytes = static_cast<int64_t>(content.size());

  auto out = std::make_shared<countingOutput>();
  auto outputs = pipeline::output::NewFactory();
  outputs->Register("", std::make_shared<builderOf>(out));
  kcl::Settings s;
  s.Product = "kubebench";
  s.Template = pipeline::PipelineBuilder("containerlogs").SetOutputBuilder(outputs->Get(""));
  const std::string root = (tmp.path() / "pods").string();
  s.Root = root;
  s.PollingInterval = 10ms;
  s.OutputFactory = outputs;
  s.AckWait = 30s;
  s.MaxFilesPerContainer = 10;
  s.RetainedLogsMinFreeSpacePercent = -1;
  s.AckDB = ackDB;
  s.Stages.JoinPartialEvents = true;
  auto factory = *kcl::NewFactory(std::move(s));

  int run = 0;
  int64_t bytes = 0, events = 0;
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto pod = std::make_shared<pipeline::input::kube::client::PodInfo>();
    pod->ID = "uid-" + std::to_string(run++);
    pod->Name = "web";
    pod->Namespace = "bench";
    pod->Phase = "Running";
    auto c = std::make_shared<pipeline::input::kube::client::ContainerInfo>();
    c->Runtime = "containerd";
    c->ID = "c" + pod->ID;
    c->Name = "app";
    c->State = "Running";
    c->Started = true;
    c->Path = c->ID + "/app/nginx/web/bench";
    c->Fields = std::make_shared<pipeline::EventFields>();
    pod->Containers[c->ID] = c;
    const fs::path d = fs::path(root) / ("bench_web_" + pod->ID) / "app";
    fs::create_directories(d);
    std::ofstream(d / "0.log", std::ios::binary) << content;
    out->Reset(kLines);
    auto units = factory->Plan(pod);
    state.ResumeTiming();
    const double cpu0 = processCPU();
    auto handler = (*units)[0].Build();
    if (!handler || !*handler || !out->Wait()) {
      state.SkipWithError("the pipeline did not deliver every line");
      break;
    }
    cpu += processCPU() - cpu0;
    state.PauseTiming();
    (void)(*handler)->Close();
    bytes += fileBytes;
    events += kLines;
    state.ResumeTiming();
  }
  state.SetBytesProcessed(bytes);
  state.SetItemsProcessed(events);
  state.counters["file_MB"] = static_cast<double>(fileBytes) / 1e6;
  // The rate on one core: bytes and lines over the CPU time every thread
  // spent while the files were read (writing the copies is outside it).
  if (cpu > 0) {
    state.counters["cpu_MB_per_s"] = static_cast<double>(bytes) / 1e6 / cpu;
    state.counters["cpu_lines_per_s"] = static_cast<double>(events) / cpu;
  }
  (void)ackDB->Close();
  (void)h->Close();
  core::database::RemoveConfiguration(config);
}
BENCHMARK(BM_KubeContainerLogs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
