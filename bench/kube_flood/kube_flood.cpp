// The real daemon in Kubernetes mode against the loopback API server while
// a flood of pods of its node is added and deleted (what a restarted API
// server replaying its history, or a proxy that drops the node's field
// selector, gives): none of the flood's pods has a log folder on the node.
// A few real pods with logs run throughout. Prints, beside their targets:
// the daemon's threads at every sample (every 100 ms) during and after the
// flood, its RSS before the flood, at the peak and 30 s after the flood, the
// WARN lines it wrote about units never read, and whether a line written to
// each real pod's log after the flood arrived at the collector.
//
//   build/bench/kube_flood_bench [flood pods [real pods]]   # default 100000, 20
#include <sys/resource.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/kube_cluster.h"
#include "bench/support/proc_readings.h"
#include "tests/support/daemon/daemon.h"
#include "tests/support/hec_collector/hec_collector.h"
#include "tests/support/kubeapi/kubeapi.h"
#include "tests/support/process.h"

namespace {

using namespace quorvand;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string pod(const std::string& name, const std::string& hash) {
  auto p = bench::BenchPod(name, hash);
  bench::AddRunningContainer(p, "app", hash);
  return p.dump();
}

double handlers(int port) {
  return testsupport::SeriesValue(testsupport::ScrapeMetrics(port), "kubernetes_handlers{name=\"container_logs\"}");
}

// Samples the daemon's threads and RSS every 100 ms while it runs.
class sampler {
 public:
  explicit sampler(pid_t pid) : pid_(pid), t_([this](std::stop_token st) { loop(st); }) {}
  struct figures {
    long maxThreads = 0, maxRSS = 0;
    int samples = 0, over = 0;
  };
  // The figures since the last call.
  figures take() {
    std::lock_guard lock(mu_);
    figures f = f_;
    f_ = {};
    return f;
  }

 private:
  void loop(std::stop_token st) {
    while (!st.stop_requested()) {
      const long threads = bench::StatusValue(pid_, "Threads"), rss = bench::StatusValue(pid_, "VmRSS");
      {
        std::lock_guard lock(mu_);
        f_.maxThreads = std::max(f_.maxThreads, threads);
        f_.maxRSS = std::max(f_.maxRSS, rss);
        f_.samples++;
        if (threads > 64) f_.over++;
      }
      std::this_thread::sleep_for(100ms);
    }
  }
  const pid_t pid_;
  std::mutex mu_;  // guards f_
  figures f_;
  std::jthread t_;
};

}  // namespace

int main(int argc, char** argv) {
  const int flood = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int real = argc > 2 ? std::atoi(argv[2]) : 20;
  testsupport::TempDir dir;
  testsupport::kubeapi::FakeAPIServer api;
  testsupport::HECCollector hec;
  bench::ServeBenchCluster(api);
  const auto token = dir.Write("token", api.Token());
  const fs::path root = dir.path() / "pods";
  std::vector<fs::path> logs;
  for (int i = 0; i < real; i++) {
    const fs::path d = root / ("bench_real-" + std::to_string(i) + "_r" + std::to_string(i)) / "app";
    fs::create_directories(d);
    logs.push_back(d / "0.log");
    std::ofstream(logs.back()) << "2026-12-13T10:00:00.000000001Z stdout F started real " << i << "\n";
  }
  fs::create_directories(dir.path() / "containers");
  fs::create_directories(dir.path() / "containerd");
  const int port = testsupport::FreePort();
  dir.Write("conf/quorvand.conf",
            "[general]\nenvironment = kubernetes\nlogLevel = info\ndataPath = " + (dir.path() / "data").string() +
                "\ndefaultOutput = splunk\nhttpServerBinding = 127.0.0.1:" + std::to_string(port) +
                "\nhttpServerEndpoints.metrics = true\n"
                "\n[general.kubernetes]\nserviceURL = " + api.URL() + "\ntokenPath = " + token.string() +
                "\ncertPath = " + api.CAFile() + "\nnodeName = node-1\ntimeout = 30s\nmetadataTTL = 10m\n" +
                "\n[general.containerd]\nruntimePath = " + (dir.path() / "containerd").string() +
                "\n\n[input.files]\ncriOPath = " + root.string() + "\npath = " + (dir.path() / "containers").string() +
                "\n\n" + testsupport::SplunkOutputSection(hec.URL(), hec.Token()));

  testsupport::RunOptions opts;
  opts.timeout = std::chrono::milliseconds(60 * 60 * 1000);
  testsupport::Process p({testsupport::Binary(), "monitor", "--conf", (dir.path() / "conf").string()}, opts);
  std::string why;
  if (!testsupport::WaitFor(p, [&] { return handlers(port) >= 0; }, 60s, &why)) {
    std::fprintf(stderr, "the daemon did not come up: %s\n", why.c_str());
    return 1;
  }
  for (int i = 0; i < real; i++) api.Apply(pod("real-" + std::to_string(i), "r" + std::to_string(i)));
  if (!testsupport::WaitFor(p, [&] { return hec.EventCount() >= real; }, 120s, &why)) {
    std::fprintf(stderr, "the real pods' first lines did not arrive: %s\n", why.substr(0, 2000).c_str());
    return 1;
  }
  sampler s(p.pid());
  std::this_thread::sleep_for(5s);
  const long rssBefore = bench::StatusValue(p.pid(), "VmRSS");
  const long threadsBefore = bench::StatusValue(p.pid(), "Threads");
  (void)s.take();
  const double cpu0 = bench::CpuSeconds(p.pid());

  // The flood: each pod added, and deleted a moment later.
  const auto t0 = Clock::now();
  constexpr int kLag = 200;
  for (int i = 0; i < flood + kLag; i++) {
    if (i < flood) api.Apply(pod("flood-" + std::to_string(i), "f" + std::to_string(i)));
    if (i >= kLag) api.Delete("v1", "pods", "bench", "flood-" + std::to_string(i - kLag));
    // The server keeps what it sent for watches that resume; no one does.
    if (i % 10000 == 9999) api.Compact();
  }
  const auto t1 = Clock::now();
  // The daemon's own pace: its watcher has seen every object go once
  // "containers" (the watched objects) is back to the real pods.
  const std::string gauge = "kubernetes_watcher_containers";
  if (!testsupport::WaitFor(
          p,
          [&] {
            auto v = testsupport::SeriesValue(testsupport::ScrapeMetrics(port), gauge);
            return v >= 0 && v <= real && Clock::now() - t1 > 2s;
          },
          1800s, &why)) {
    std::fprintf(stderr, "the watcher did not settle: %s\n", why.substr(0, 2000).c_str());
  }
  const auto t2 = Clock::now();
  const double cpu1 = bench::CpuSeconds(p.pid());
  const auto during = s.take();
  std::this_thread::sleep_for(30s);
  const long rssAfter = bench::StatusValue(p.pid(), "VmRSS");
  const auto after = s.take();

  // The real pods are still followed: a new line in each arrives.
  const int64_t before = hec.EventCount();
  for (int i = 0; i < real; i++)
    std::ofstream(logs[static_cast<size_t>(i)], std::ios::app)
        << "2026-12-13T10:00:01.000000001Z stdout F after the flood " << i << "\n";
  const bool delivered =
      testsupport::WaitFor(p, [&] { return hec.EventCount() >= before + real; }, 60s, &why);
  int arrived = 0;
  hec.ForEachEvent([&](const testsupport::HECEvent& e) {
    if (e.Member("event").find("after the flood") != std::string::npos) arrived++;
  });

  std::printf("flood of %d pods added and deleted (%d real pods with logs)\n", flood, real);
  std::printf("applied in %.1f s; the watcher wanted only the real pods again %.1f s after the last deletion (looked at "
              "from 2 s on); daemon CPU %.1f s\n",
              std::chrono::duration<double>(t1 - t0).count(), std::chrono::duration<double>(t2 - t1).count(),
              cpu1 - cpu0);
  std::printf("threads: before %ld; during the flood max %ld over %d samples (%d above 64); after max %ld "
              "(target <= 64 at every sample)\n",
              threadsBefore, during.maxThreads, during.samples, during.over, after.maxThreads);
  std::printf("RSS: before %ld KB, peak %ld KB, 30 s after %ld KB = %+.1f %% (target within 20 %%)\n", rssBefore,
              std::max(during.maxRSS, after.maxRSS), rssAfter,
              100.0 * static_cast<double>(rssAfter - rssBefore) / static_cast<double>(rssBefore));
  std::printf("lines written after the flood that arrived: %d of %d%s\n", arrived, real,
              delivered ? "" : " (not all within 60 s)");
  p.Signal(SIGTERM);
  p.Wait(120s);
  const std::string out = p.Out() + p.Err();
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) n++;
    return n;
  };
  std::printf("WARN lines \"... was never read: its object was deleted before it was built ...\": %zu; summaries "
              "\"... more units were never read ...\": %zu\n",
              count("was never read: its object was deleted before"), count("more units were never read"));
  std::printf("WARN lines \"failed to build ...\": %zu; summaries \"... more units failed to build ...\": %zu\n",
              count("failed to build"), count("more units failed to build"));
  if (const char* path = std::getenv("QUORVAND_BENCH_DAEMON_LOG")) std::ofstream(path) << out;
  return 0;
}
