// The real daemon in Kubernetes mode against the loopback API server while
// a flood of pods of its node is added and deleted (what a restarted API
// server replaying its history, or a proxy that drops the node's field
// selector, gives). A few real pods with logs run throughout. Prints,
// beside their targets: the daemon's threads at every sample (every 100 ms)
// during and after the flood, its RSS and descriptors before the flood, at
// the peak and 30 s (and, with "long", 120 s) after it, the WARN lines it
// wrote about units never read, and whether a line written to each real
// pod's log after the flood arrived at the collector.
//
// Folders: "none" gives the flood's pods no log folder on the node;
// "removed" gives each one holding one line and removes it about 3 s after
// the pod's deletion, as the kubelet does; "kept" leaves them. With folders,
// a new pod is added once the burst is applied (its closes pending) and the
// time its first line takes to reach the collector is printed. "stop" sends
// SIGTERM 10 s into the burst instead and prints how long the daemon took
// to exit, its status and the units it told as never read. "pairs" sends
// each pod's deletion right behind its addition (a watch catching up on a
// backlog, short-lived job pods), so that the daemon learns of most pods
// only as they go; with folders the flood's lines are then counted as
// delivered, told (counted by the watcher as never read) or in no count.
//
//   build/bench/kube_flood_bench [flood pods [real pods [none|removed|kept [stop|long|pairs]]]]
//   # default 100000 20 none
//   build/bench/kube_flood_bench pods 0 applogs stop|delete [lines [restart]]
//
// "applogs" runs pods with an application-log volume each (an emptyDir
// with one file of `lines` lines, default 200) and no container logs,
// against a HEC peer that never answers (an outage from the start). "stop"
// sends SIGTERM 20 s after every volume's unit was built; "delete" deletes
// every pod 20 s after that, adds a new pod with a volume 10 s later (the
// time its unit takes to be built is printed), then sends SIGTERM after
// another 10 s. Both print how long the daemon took to exit and its status,
// its most threads throughout, and the loss lines it wrote. "restart" then
// heals the peer and starts the daemon again on the same data: every line
// still on disk of a pod that still exists (every pod with "stop"; the
// late pod with "delete", as the deleted ones are no longer listed) must
// arrive; it prints how many did and how long they took, and how many of
// the deleted pods' units the first daemon told as given up.
// KUBE_FLOOD_WATCH_BUFFER=N sets smartWatchBufferSize; KUBE_FLOOD_LOG=FILE
// keeps the daemon's output; KUBE_FLOOD_LOG_LEVEL sets its log level;
// KUBE_FLOOD_STOP_AFTER=MS sends "stop"'s SIGTERM that long into the burst
// instead (a burst of 5,000 is applied in about a second and its closes
// worked off a few seconds later, so 10 s finds most of them done).
// KUBE_FLOOD_LOAD=N runs N busy threads beside the daemon from before the
// burst until it settled (another load on the node).
// KUBE_FLOOD_PROBE=COMMAND runs `COMMAND PID LABEL` at each memory reading
// (LABEL before, settled, after and, with "long", long), for a look at the
// daemon's heap at those moments (bench/kube_flood/heap_probe.sh).
// KUBE_FLOOD_POD_LABEL=1 gives every pod a label of its own (as a
// StatefulSet's pod-name label or a Job's uid label do).
// KUBE_FLOOD_BINARY=PATH runs another daemon executable (an older build,
// for a before-and-after comparison).
#include <sys/resource.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <deque>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/kube_cluster.h"
#include "bench/support/proc_readings.h"
#include "bench/support/sampler.h"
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
  if (const char* v = std::getenv("KUBE_FLOOD_POD_LABEL"); v != nullptr && std::string(v) == "1")
    p["metadata"]["labels"]["statefulset.kubernetes.io/pod-name"] = name;
  bench::AddRunningContainer(p, "app", hash);
  return p.dump();
}

long descriptors(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    n++;
  return n;
}

std::string podDir(const fs::path& root, const std::string& name, const std::string& hash) {
  return (root / ("bench_" + name + "_" + hash) / "app").string();
}

void writeLine(const std::string& dir, const std::string& text) {
  fs::create_directories(dir);
  std::ofstream(dir + "/0.log", std::ios::app) << "2026-12-13T10:00:00.000000001Z stdout F " << text << "\n";
}

// Whether the collector has an event holding `text`.
bool received(testsupport::HECCollector& hec, const std::string& text) {
  bool found = false;
  hec.ForEachEvent([&](const testsupport::HECEvent& e) {
    if (!found && e.Member("event").find(text) != std::string::npos) found = true;
  });
  return found;
}

// Removes pod folders a while after their pod's deletion, as the kubelet does.
class remover {
 public:
  explicit remover(std::chrono::milliseconds after) : after_(after), t_([this](std::stop_token st) { loop(st); }) {}
  void deleted(std::string dir) {
    std::lock_guard lock(mu_);
    due_.push_back({Clock::now() + after_, std::move(dir)});
  }

 private:
  void loop(std::stop_token st) {
    while (!st.stop_requested()) {
      std::vector<std::string> now;
      {
        std::lock_guard lock(mu_);
        while (!due_.empty() && due_.front().first <= Clock::now()) {
          now.push_back(std::move(due_.front().second));
          due_.pop_front();
        }
      }
      std::error_code ec;
      for (const auto& d : now) fs::remove_all(fs::path(d).parent_path(), ec);
      std::this_thread::sleep_for(20ms);
    }
  }
  const std::chrono::milliseconds after_;
  std::mutex mu_;  // guards due_
  std::deque<std::pair<Clock::time_point, std::string>> due_;
  std::jthread t_;
};

// Threads that keep the node's CPUs busy while they run.
class load {
 public:
  explicit load(int n) {
    for (int i = 0; i < n; i++)
      threads_.emplace_back([](std::stop_token st) {
        volatile uint64_t x = 0;
        while (!st.stop_requested())
          for (int j = 0; j < 100000; j++) x = x + static_cast<uint64_t>(j);
      });
  }

 private:
  std::vector<std::jthread> threads_;
};

// Runs KUBE_FLOOD_PROBE's command, if any, for the reading `label`.
void probe(pid_t pid, const char* label) {
  const char* cmd = std::getenv("KUBE_FLOOD_PROBE");
  if (cmd == nullptr || *cmd == '\0') return;
  const std::string line = std::string(cmd) + " " + std::to_string(pid) + " " + label;
  if (std::system(line.c_str()) != 0) std::fprintf(stderr, "probe failed: %s\n", line.c_str());
}

// The daemon executable: KUBE_FLOOD_BINARY, or this build's.
std::string daemonBinary() {
  const char* b = std::getenv("KUBE_FLOOD_BINARY");
  return b != nullptr && *b != '\0' ? b : testsupport::Binary();
}

double handlers(int port, const std::string& name = "container_logs") {
  return testsupport::SeriesValue(testsupport::ScrapeMetrics(port), "kubernetes_handlers{name=\"" + name + "\"}");
}

// The units kept for a retry of their drain, and the drains cut so far.
std::pair<double, double> owedAndCut(int port) {
  const std::string m = testsupport::ScrapeMetrics(port);
  return {testsupport::SeriesValue(m, "kubernetes_watcher_units_owed{name=\"container_logs\"}"),
          testsupport::SeriesValue(m, "kubernetes_watcher_drains_cut{name=\"container_logs\"}")};
}

// Pods with an application-log volume each, behind a HEC peer that never
// answers (see the file comment).
int applogsRows(int pods, const std::string& mode, int lines, bool restart) {
  testsupport::TempDir dir;
  testsupport::kubeapi::FakeAPIServer api;
  testsupport::HECCollector hec;
  // The outage: every request waits for an answer that does not come.
  hec.SetScript([](int, const std::string&) -> std::optional<testsupport::HECFault> {
    testsupport::HECFault f;
    f.delay = std::chrono::hours(1);
    return f;
  });
  bench::ServeBenchCluster(api);
  const auto token = dir.Write("token", api.Token());
  const fs::path kubelet = dir.path() / "kubelet";
  auto volumePod = [&](const std::string& name, const std::string& uid) {
    const fs::path v = kubelet / "pods" / uid / "volumes" / "kubernetes.io~empty-dir" / "data";
    fs::create_directories(v);
    std::ofstream out(v / "app.log");
    for (int l = 0; l < lines; l++) out << name << " line " << l << "\n";
    auto p = bench::BenchPod(name, uid);
    p["metadata"]["annotations"]["quorvand.example/volume.1-logs-name"] = "data";
    p["spec"]["volumes"] = {{{"name", "data"}, {"emptyDir", nlohmann::json::object()}}};
    bench::AddRunningContainer(p, "app", "c" + uid);
    p["spec"]["containers"].back()["volumeMounts"] = {{{"name", "data"}, {"mountPath", "/data"}}};
    return p.dump();
  };
  fs::create_directories(dir.path() / "containerd");
  const int port = testsupport::FreePort();
  dir.Write("conf/quorvand.conf",
            bench::BenchGeneralSections((dir.path() / "data").string(), port, api, token.string(),
                                        "metadataTTL = 10m\nvolumesRootDir = " + kubelet.string() + "\n",
                                        (dir.path() / "containerd").string()) +
                "\n\n[input.files]\ndisabled = true\n\n[input.app_logs]\nglob = *.log\n\n" +
                testsupport::SplunkOutputSection(hec.URL(), hec.Token()));
  testsupport::RunOptions opts;
  opts.timeout = std::chrono::milliseconds(30 * 60 * 1000);
  testsupport::Process p({daemonBinary(), "monitor", "--conf", (dir.path() / "conf").string()}, opts);
  std::string why;
  if (!testsupport::WaitFor(p, [&] { return handlers(port, "app_logs") >= 0; }, 60s, &why)) {
    std::fprintf(stderr, "the daemon did not come up: %s\n", why.c_str());
    return 1;
  }
  bench::Sampler s(p.pid());
  for (int i = 0; i < pods; i++) api.Apply(volumePod("vol-" + std::to_string(i), "v" + std::to_string(i)));
  if (!testsupport::WaitFor(p, [&] { return handlers(port, "app_logs") >= pods; }, 300s, &why)) {
    std::fprintf(stderr, "the volumes' units were not all built: %s\n", why.substr(0, 2000).c_str());
    return 1;
  }
  std::this_thread::sleep_for(20s);
  double lateBuilt = -1;
  if (mode == "delete") {
    for (int i = 0; i < pods; i++) api.Delete("v1", "pods", "bench", "vol-" + std::to_string(i));
    std::this_thread::sleep_for(10s);
    const auto added = Clock::now();
    api.Apply(volumePod("late", "late1"));
    // Built once its directory watcher says what it watches.
    const std::string watching = "late1/volumes/kubernetes.io~empty-dir/data (glob";
    if (testsupport::WaitFor(
            p, [&] { return (p.Out() + p.Err()).find(watching) != std::string::npos; }, 200s, &why))
      lateBuilt = std::chrono::duration<double>(Clock::now() - added).count();
    std::this_thread::sleep_for(10s);
  }
  const auto sent = Clock::now();
  p.Signal(SIGTERM);
  const auto status = p.Wait(300s);
  const double stopSeconds = std::chrono::duration<double>(Clock::now() - sent).count();
  const auto f = s.Take();
  const std::string out = p.Out() + p.Err();
  auto count = [&](const std::string& what) { return bench::CountOf(out, what); };
  std::printf("%d pods with an application-log volume of %d lines each, HEC peer never answering, %s\n", pods, lines,
              mode == "delete" ? "pods deleted during the outage" : "SIGTERM during the outage");
  if (mode == "delete") {
    if (lateBuilt >= 0) {
      std::printf("a pod added after the deletions: its volume watched %.1f s after its addition (target at once)\n",
                  lateBuilt);
    } else {
      std::printf("a pod added after the deletions: its volume not watched within 200 s (target at once)\n");
    }
  }
  std::printf("SIGTERM to exit: %.1f s, status %s (target exit 0 within 20 s); threads max %ld over %d samples, %d "
              "above 64 (target <= 64 throughout)\n",
              stopSeconds, status ? std::to_string(*status).c_str() : "still running", f.maxThreads, f.samples, f.over);
  // Lines that say what was left is read again ("... is not read again"
  // tells a loss).
  std::printf("loss lines: removed_at_stop %zu, tail_unread %zu, unit_unread %zu; \"read again\" lines %zu (target "
              "0)\n",
              count("[loss=removed_at_stop"), count("[loss=tail_unread"), count("[loss=unit_unread"),
              count("read again") - count("not read again"));
  // Tails given up beyond the first few are summed up in one line.
  const size_t summed = bench::SummedBefore(out, bench::kTailsSummedUp);
  if (summed > 0) std::printf("tails given up and summed up past the first few: %zu\n", summed);
  if (const char* path = std::getenv("QUORVAND_BENCH_DAEMON_LOG")) std::ofstream(path) << out;
  if (!restart) return 0;

  // The peer heals; the daemon starts again on the same data.
  hec.SetScript(nullptr);
  std::vector<std::string> expected;
  if (mode == "delete") {
    for (int l = 0; l < lines; l++) expected.push_back("late line " + std::to_string(l));
  } else {
    for (int i = 0; i < pods; i++)
      for (int l = 0; l < lines; l++) expected.push_back("vol-" + std::to_string(i) + " line " + std::to_string(l));
  }
  auto arrived = [&] {
    std::set<std::string> seen;
    hec.ForEachEvent([&](const testsupport::HECEvent& e) { seen.insert(e.Member("event")); });
    size_t n = 0;
    for (const auto& x : expected) n += seen.contains(x) ? 1 : 0;
    return n;
  };
  const size_t before = arrived();
  const auto restarted = Clock::now();
  testsupport::Process again({testsupport::Binary(), "monitor", "--conf", (dir.path() / "conf").string()}, opts);
  const bool all =
      testsupport::WaitFor(again, [&] { return arrived() == expected.size(); }, 300s, &why);
  const double took = std::chrono::duration<double>(Clock::now() - restarted).count();
  const size_t got = arrived();
  again.Signal(SIGTERM);
  const auto againStatus = again.Wait(120s);
  std::printf("restart with the peer healed: %zu of %zu lines still on disk of pods that exist arrived (%zu before "
              "the restart) %s %.1f s after it (target every one); second daemon's exit status %s\n",
              got, expected.size(), before, all ? "within" : "not all within 300 s, looked at", took,
              againStatus ? std::to_string(*againStatus).c_str() : "still running");
  if (mode == "delete")
    std::printf("deleted pods' units told as given up by the first daemon: %zu of %d (tail_unread lines and "
                "summed)\n",
                count("[loss=tail_unread") + summed, pods);
  if (const char* path = std::getenv("QUORVAND_BENCH_DAEMON_LOG"))
    std::ofstream(std::string(path) + ".restart") << again.Out() << again.Err();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int flood = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int real = argc > 2 ? std::atoi(argv[2]) : 20;
  const std::string folders = argc > 3 ? argv[3] : "none";
  const std::string extra = argc > 4 ? argv[4] : "";
  const bool withFolders = folders == "removed" || folders == "kept";
  const bool stop = extra == "stop";
  const bool pairs = extra == "pairs";
  if (folders == "applogs")
    return applogsRows(flood, extra, argc > 5 ? std::atoi(argv[5]) : 200,
                       argc > 6 && std::string(argv[6]) == "restart");
  if (!withFolders && folders != "none") {
    std::fprintf(stderr, "folders: none, removed or kept\n");
    return 2;
  }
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
  // KUBE_FLOOD_WATCH_BUFFER=N raises the watch buffer, as the daemon's
  // warning advises once a burst outruns it: a pod added and deleted while
  // the watch lists again is never seen, so its lines cannot be told.
  std::string watchBuffer;
  if (const char* b = std::getenv("KUBE_FLOOD_WATCH_BUFFER"); b != nullptr && *b != '\0')
    watchBuffer = std::string("smartWatchBufferSize = ") + b + "\n";
  // KUBE_FLOOD_LOG_LEVEL=debug shows the watcher's every step, with KUBE_FLOOD_LOG.
  const char* level = std::getenv("KUBE_FLOOD_LOG_LEVEL");
  const std::string logLevel = level != nullptr && *level != '\0' ? level : "info";
  dir.Write("conf/quorvand.conf",
            "[general]\nenvironment = kubernetes\nlogLevel = " + logLevel + "\ndataPath = " + (dir.path() / "data").string() +
                "\ndefaultOutput = splunk\nhttpServerBinding = 127.0.0.1:" + std::to_string(port) +
                "\nhttpServerEndpoints.metrics = true\n"
                "\n[general.kubernetes]\nserviceURL = " + api.URL() + "\ntokenPath = " + token.string() +
                "\ncertPath = " + api.CAFile() + "\nnodeName = node-1\ntimeout = 30s\nmetadataTTL = 10m\n" +
                watchBuffer +
                "\n[general.containerd]\nruntimePath = " + (dir.path() / "containerd").string() +
                "\n\n[input.files]\ncriOPath = " + root.string() + "\npath = " + (dir.path() / "containers").string() +
                "\n\n" + testsupport::SplunkOutputSection(hec.URL(), hec.Token()));

  testsupport::RunOptions opts;
  opts.timeout = std::chrono::milliseconds(60 * 60 * 1000);
  testsupport::Process p({daemonBinary(), "monitor", "--conf", (dir.path() / "conf").string()}, opts);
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
  // The flood's folders, each with one line, are there before its pods.
  if (withFolders)
    for (int i = 0; i < flood; i++)
      writeLine(podDir(root, "flood-" + std::to_string(i), "f" + std::to_string(i)), "flood line " + std::to_string(i));
  bench::Sampler s(p.pid());
  std::this_thread::sleep_for(5s);
  const long rssBefore = bench::StatusValue(p.pid(), "VmRSS");
  const long threadsBefore = bench::StatusValue(p.pid(), "Threads");
  const long fdsBefore = descriptors(p.pid());
  probe(p.pid(), "before");
  (void)s.Take();
  const double cpu0 = bench::CpuSeconds(p.pid());
  std::optional<remover> rm;
  if (folders == "removed") rm.emplace(3000ms);
  std::optional<load> busy;
  int loadThreads = 0;
  if (const char* v = std::getenv("KUBE_FLOOD_LOAD"); v != nullptr && *v != '\0') loadThreads = std::atoi(v);
  if (loadThreads > 0) busy.emplace(loadThreads);

  // The flood: each pod added, and deleted a moment later.
  const auto t0 = Clock::now();
  const int kLag = pairs ? 0 : 200;
  std::atomic<bool> stopApplying{false};
  std::jthread stopper;
  std::optional<int> stopStatus;
  double stopSeconds = -1;
  long stopMaxThreads = 0;
  std::chrono::milliseconds stopAfter = 10s;
  if (const char* v = std::getenv("KUBE_FLOOD_STOP_AFTER"); v != nullptr && *v != '\0')
    stopAfter = std::chrono::milliseconds(std::atol(v));
  if (stop) {
    stopper = std::jthread([&] {
      std::this_thread::sleep_for(stopAfter);
      const auto sent = Clock::now();
      p.Signal(SIGTERM);
      stopStatus = p.Wait(120s);
      stopSeconds = std::chrono::duration<double>(Clock::now() - sent).count();
      stopApplying = true;
    });
  }
  for (int i = 0; i < flood + kLag && !stopApplying; i++) {
    if (i < flood) api.Apply(pod("flood-" + std::to_string(i), "f" + std::to_string(i)));
    if (i >= kLag) {
      const int j = i - kLag;
      api.Delete("v1", "pods", "bench", "flood-" + std::to_string(j));
      if (rm) rm->deleted(podDir(root, "flood-" + std::to_string(j), "f" + std::to_string(j)));
    }
    // The server keeps what it sent for watches that resume; no one does.
    if (i % 10000 == 9999) api.Compact();
  }
  const auto t1 = Clock::now();
  if (stop) {
    stopper.join();
    stopMaxThreads = s.Take().maxThreads;
    const std::string out = p.Out() + p.Err();
    auto count = [&](const std::string& what) { return bench::CountOf(out, what); };
    std::printf("flood of %d pods with folders (%s), SIGTERM %.1f s into the burst (applied %.1f s in)\n", flood,
                folders.c_str(), std::chrono::duration<double>(stopAfter).count(),
                std::chrono::duration<double>(t1 - t0).count());
    std::printf("SIGTERM to exit: %.1f s, status %s (target exit 0 within 15 s); threads max %ld\n", stopSeconds,
                stopStatus ? std::to_string(*stopStatus).c_str() : "still running", stopMaxThreads);
    std::printf("\"[loss=unit_unread\" lines %zu, summaries \"more units were never read\" %zu, \"still waiting for\" "
                "lines %zu\n",
                count("[loss=unit_unread"), count("more units were never read"), count("still waiting for"));
    if (const char* path = std::getenv("QUORVAND_BENCH_DAEMON_LOG")) std::ofstream(path) << out;
    return 0;
  }

  // A new pod while the closes of the burst are pending.
  double firstLine = -1;
  if (withFolders) {
    writeLine(podDir(root, "late", "late1"), "the late pod's first line");
    const auto added = Clock::now();
    api.Apply(pod("late", "late1"));
    if (testsupport::WaitFor(p, [&] { return received(hec, "the late pod's first line"); }, 300s, &why))
      firstLine = std::chrono::duration<double>(Clock::now() - added).count();
  }
  // The daemon's own pace: its watcher has seen every object go once
  // "containers" (the watched objects) is back to the real pods, and, with
  // folders, every unit of the flood is closed.
  const std::string gauge = "kubernetes_watcher_containers";
  const int wanted = real + (withFolders ? 1 : 0);
  if (!testsupport::WaitFor(
          p,
          [&] {
            auto v = testsupport::SeriesValue(testsupport::ScrapeMetrics(port), gauge);
            return v >= 0 && v <= wanted && Clock::now() - t1 > 2s && (!withFolders || handlers(port) <= wanted);
          },
          1800s, &why)) {
    std::fprintf(stderr, "the watcher did not settle: %s\n", why.substr(0, 2000).c_str());
  }
  const auto t2 = Clock::now();
  busy.reset();
  const double cpu1 = bench::CpuSeconds(p.pid());
  const auto during = s.Take();
  const long fdsSettled = descriptors(p.pid());
  const auto owedSettled = owedAndCut(port);
  probe(p.pid(), "settled");
  std::this_thread::sleep_for(30s);
  const long rssAfter = bench::StatusValue(p.pid(), "VmRSS");
  probe(p.pid(), "after");
  const long fdsAfter = descriptors(p.pid());
  const auto owedAfter = owedAndCut(port);
  auto after = s.Take();
  long rssLong = -1;
  if (extra == "long") {
    std::this_thread::sleep_for(90s);
    rssLong = bench::StatusValue(p.pid(), "VmRSS");
    probe(p.pid(), "long");
    after.maxThreads = std::max(after.maxThreads, s.Take().maxThreads);
  }

  // The real pods are still followed: a new line in each arrives.
  const int64_t before = hec.EventCount();
  for (int i = 0; i < real; i++)
    std::ofstream(logs[static_cast<size_t>(i)], std::ios::app)
        << "2026-12-13T10:00:01.000000001Z stdout F after the flood " << i << "\n";
  const bool delivered =
      testsupport::WaitFor(p, [&] { return hec.EventCount() >= before + real; }, 60s, &why);
  int arrived = 0, floodLines = 0;
  hec.ForEachEvent([&](const testsupport::HECEvent& e) {
    const std::string ev = e.Member("event");
    if (ev.find("after the flood") != std::string::npos) arrived++;
    if (ev.find("flood line ") != std::string::npos) floodLines++;
  });

  std::printf("flood of %d pods added and deleted (%d real pods with logs), folders: %s\n", flood, real,
              folders.c_str());
  std::printf("applied in %.1f s; the watcher wanted only the real pods again%s %.1f s after the last deletion "
              "(looked at from 2 s on); daemon CPU %.1f s\n",
              std::chrono::duration<double>(t1 - t0).count(), withFolders ? " and closed every flood unit" : "",
              std::chrono::duration<double>(t2 - t1).count(), cpu1 - cpu0);
  std::printf("threads: before %ld; during the flood max %ld over %d samples (%d above 64); after max %ld "
              "(target <= 64 at every sample)\n",
              threadsBefore, during.maxThreads, during.samples, during.over, after.maxThreads);
  std::printf("RSS: before %ld KB, peak %ld KB, 30 s after %ld KB = %+ld KB (target within 32 MiB)", rssBefore,
              std::max(during.maxRSS, after.maxRSS), rssAfter, rssAfter - rssBefore);
  if (rssLong >= 0) std::printf(", 120 s after %ld KB = %+ld KB", rssLong, rssLong - rssBefore);
  std::printf("\n");
  std::printf("descriptors: before %ld, settled %ld, 30 s after %ld\n", fdsBefore, fdsSettled, fdsAfter);
  std::printf("units owed a drain (kept for its retry): settled %.0f, 30 s after %.0f; drains cut %.0f, %.0f\n",
              owedSettled.first, owedAfter.first, owedSettled.second, owedAfter.second);
  if (withFolders) {
    if (firstLine >= 0) {
      std::printf("a new pod's first line, added behind the burst's closes: %.1f s (target <= 5 s)\n", firstLine);
    } else {
      std::printf("a new pod's first line, added behind the burst's closes: not within 300 s (target <= 5 s)\n");
    }
    std::printf("flood lines that arrived: %d of %d\n", floodLines, flood);
    int delivered = floodLines;
    if (floodLines < flood) {
      // Late or lost: looked at again a minute later, and the first
      // missing ones named, to be followed in the daemon's log.
      std::this_thread::sleep_for(60s);
      std::vector<bool> seen(static_cast<size_t>(flood));
      int later = 0;
      hec.ForEachEvent([&](const testsupport::HECEvent& e) {
        const std::string ev = e.Member("event");
        if (auto at = ev.find("flood line "); at != std::string::npos) {
          const int n = std::atoi(ev.c_str() + at + 11);
          if (n >= 0 && n < flood && !seen[static_cast<size_t>(n)]) {
            seen[static_cast<size_t>(n)] = true;
            later++;
          }
        }
      });
      std::string missing;
      for (int i = 0, named = 0; i < flood && named < 10; i++)
        if (!seen[static_cast<size_t>(i)]) {
          missing += " flood-" + std::to_string(i);
          named++;
        }
      std::printf("a minute later: %d of %d; the first missing:%s\n", later, flood, missing.c_str());
      delivered = later;
    }
    // Each flood pod has one unit and one line: a line not delivered is
    // told when its unit was counted as never read or its tail as unread.
    const std::string m = testsupport::ScrapeMetrics(port);
    const double told =
        std::max(0.0, testsupport::SeriesValue(m, "kubernetes_watcher_units_unread{name=\"container_logs\"}")) +
        std::max(0.0, testsupport::SeriesValue(m, "kubernetes_watcher_tails_unread{name=\"container_logs\"}"));
    std::printf("flood lines: delivered %d, told %.0f, in no count %.0f (target: every line delivered, none in no "
                "count)\n",
                delivered, told, std::max(0.0, flood - delivered - told));
  }
  // KUBE_FLOOD_LOG=FILE keeps what the daemon wrote, for a row that needs a look.
  if (const char* keep = std::getenv("KUBE_FLOOD_LOG"); keep != nullptr && *keep != '\0')
    std::ofstream(keep) << p.Out() << p.Err();
  std::printf("lines written after the flood that arrived: %d of %d%s\n", arrived, real,
              delivered ? "" : " (not all within 60 s)");
  const auto sent = Clock::now();
  p.Signal(SIGTERM);
  const auto status = p.Wait(120s);
  std::printf("SIGTERM to exit after the flood: %.1f s, status %s\n",
              std::chrono::duration<double>(Clock::now() - sent).count(),
              status ? std::to_string(*status).c_str() : "still running");
  const std::string out = p.Out() + p.Err();
  auto count = [&](const std::string& what) { return bench::CountOf(out, what); };
  std::printf("WARN lines \"... was never read: its object was deleted before it was built ...\": %zu; summaries "
              "\"... more units were never read ...\": %zu\n",
              count("was never read: its object was deleted before"), count("more units were never read"));
  std::printf("WARN lines \"failed to build ...\": %zu; summaries \"... more units failed to build ...\": %zu\n",
              count("failed to build"), count("more units failed to build"));
  if (const char* path = std::getenv("QUORVAND_BENCH_DAEMON_LOG")) std::ofstream(path) << out;
  return 0;
}
