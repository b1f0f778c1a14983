// The real daemon in Kubernetes mode against the loopback API server with
// many pods of two containers each, every container with a small CRI log in
// a kubelet tree in a temp folder, delivering to the loopback HTTP Event
// Collector. Prints: the time from the pods' creation until every
// container's pipeline runs (kubernetes_handlers{name="container_logs"}),
// the daemon's CPU per unit built, its RSS before the pods, at the peak and
// once quiet (and the difference per pipeline), and its CPU while the files
// stay quiet.
//
//   build/bench/kube_daemon_bench [pods [metadataTTL [stats|volumes]]]   # default 1000, 0s
//
// With "stats" the pod, container, network and socket-table statistics run
// too, over cgroup v2 and proc fixture trees of every pod: the RSS of a
// statistics unit is this run's quiet growth less a run without "stats",
// divided by the statistics units (three "stats", one "net_stats" and two
// "net_socket_table" a pod).
//
// With "volumes" every pod instead has an emptyDir with one small log file
// and one volume-log definition for it (volume.1-logs-name), and no
// container logs are read: the units are the pods' volume watchers
// (kubernetes_handlers{name="app_logs"}), and the quiet growth per unit is
// the RSS of one quiet volume watcher with its pipeline.
#include <sys/resource.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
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

std::string pod(int i, bool volume) {
  auto p = bench::BenchPod("pod-" + std::to_string(i), "h" + std::to_string(i));
  if (volume) {
    p["metadata"]["annotations"]["quorvand.example/volume.1-logs-name"] = "data";
    p["spec"]["volumes"] = {{{"name", "data"}, {"emptyDir", nlohmann::json::object()}}};
  }
  for (const std::string c : {"app", "side"}) {
    bench::AddRunningContainer(p, c, c + std::to_string(i));
    if (volume) p["spec"]["containers"].back()["volumeMounts"] = {{{"name", "data"}, {"mountPath", "/data"}}};
  }
  return p.dump();
}

double handlers(int port, const char* name = "container_logs") {
  return testsupport::SeriesValue(testsupport::ScrapeMetrics(port),
                                  std::string("kubernetes_handlers{name=\"") + name + "\"}");
}

// Above any kernel's pid_max: the statistics find these by their files.
int fixturePid(int pod, int container) { return 9000000 + pod * 2 + container; }

// cgroup v2 groups of every pod and container, and a process of each
// container with its network namespace, interface counters and a listening
// socket, as the statistics inputs read them.
void writeStatsFixtures(testsupport::TempDir& dir, int pods) {
  dir.Write("cgroup/cgroup.controllers", "cpu memory io\n");
  dir.Write("proc/1/ns/net", "host namespace");
  const std::string header =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  for (int i = 0; i < pods; i++) {
    const std::string podGroup = "cgroup/kubepods/podh" + std::to_string(i);
    std::vector<std::string> groups = {podGroup};
    int k = 0;
    for (const std::string c : {"app", "side"}) {
      const std::string id = c + std::to_string(i);
      groups.push_back(podGroup + "/" + id);
      const std::string p = "proc/" + std::to_string(fixturePid(i, k++));
      dir.Write(p + "/cgroup", "0::/kubepods/podh" + std::to_string(i) + "/" + id + "\n");
      dir.Write(p + "/ns/net", "namespace of pod " + std::to_string(i));
      dir.Write(p + "/net/dev",
                "Inter-|   Receive                                                |  Transmit\n"
                " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo "
                "colls carrier compressed\n"
                "  eth0:    1000      10    0    0    0     0          0         0     2000      20    0    0    0     "
                "0       0          0\n");
      dir.Write(p + "/net/tcp", header +
                                    "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0 "
                                    "       0 12345 1 0000000000000000 100 0 0 10 0\n");
      for (const std::string t : {"tcp6", "udp", "udp6"}) dir.Write(p + "/net/" + t, header);
      dir.Write("containerd/runc/k8s.io/" + id + "/state.json",
                R"({"id":")" + id + R"(","init_process_pid":)" + p.substr(5) + "}");
    }
    for (const auto& g : groups) {
      dir.Write(g + "/cpu.stat", "usage_usec 1000\nuser_usec 600\nsystem_usec 400\n");
      dir.Write(g + "/memory.current", "4096\n");
      dir.Write(g + "/memory.stat", "inactive_file 1024\n");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int pods = argc > 1 ? std::atoi(argv[1]) : 1000;
  // [general.kubernetes] metadataTTL: how long namespace and owner look-ups
  // are kept; 0 (the default) asks the API server again for every pod.
  const std::string metadataTTL = std::string("metadataTTL = ") + (argc > 2 ? argv[2] : "0s") + "\n";
  const bool stats = argc > 3 && std::string(argv[3]) == "stats";
  const bool volumes = argc > 3 && std::string(argv[3]) == "volumes";
  const int units = volumes ? pods : pods * 2;
  const char* unitName = volumes ? "app_logs" : "container_logs";
  testsupport::TempDir dir;
  testsupport::kubeapi::FakeAPIServer api;
  testsupport::HECCollector hec;
  bench::ServeBenchCluster(api);
  const auto token = dir.Write("token", api.Token());
  const fs::path root = dir.path() / "pods";
  bench::WriteBenchPodLogs(root, pods);
  fs::create_directories(dir.path() / "containers");
  fs::create_directories(dir.path() / "containerd");
  const fs::path kubelet = dir.path() / "kubelet";
  if (volumes)
    for (int i = 0; i < pods; i++) {
      const fs::path v = kubelet / "pods" / ("h" + std::to_string(i)) / "volumes" / "kubernetes.io~empty-dir" / "data";
      fs::create_directories(v);
      std::ofstream(v / "app.log") << "started volume " << i << "\n";
    }
  std::string statsSections;
  if (stats) {
    writeStatsFixtures(dir, pods);
    const std::string proc = (dir.path() / "proc").string();
    statsSections = "\n[input.system_stats]\ndisabled.host = true\ndisabled.cgroup = false\nstatsInterval = 5s\n"
                    "pathProc = /proc\npathCgroups = " + (dir.path() / "cgroup").string() +
                    "\n\n[input.net_stats]\nstatsInterval = 5s\npathProc = " + proc +
                    "\n\n[input.net_socket_table]\nstatsInterval = 5s\ndisableLookup = true\npathProc = " + proc +
                    "\n";
  }
  const int port = testsupport::FreePort();
  dir.Write("conf/quorvand.conf",
            bench::BenchGeneralSections((dir.path() / "data").string(), port, api, token.string(),
                                        metadataTTL + (volumes ? "volumesRootDir = " + kubelet.string() + "\n" : std::string()),
                                        (dir.path() / "containerd").string()) +
                (volumes ? std::string("\n\n[input.files]\ndisabled = true\n\n[input.app_logs]\nglob = *.log\n")
                         : "\n\n[input.files]\ncriOPath = " + root.string() + "\npath = " +
                               (dir.path() / "containers").string() + "\n") +
                statsSections + "\n" +
                testsupport::SplunkOutputSection(hec.URL(), hec.Token()));

  testsupport::RunOptions opts;
  opts.timeout = std::chrono::milliseconds(30 * 60 * 1000);
  testsupport::Process p({testsupport::Binary(), "monitor", "--conf", (dir.path() / "conf").string()}, opts);
  std::string why;
  if (!testsupport::WaitFor(p, [&] { return handlers(port, unitName) >= 0; },
                            60s, &why)) {
    std::fprintf(stderr, "the daemon did not come up: %s\n", why.c_str());
    return 1;
  }
  std::this_thread::sleep_for(3s);
  const long baseRSS = bench::StatusValue(p.pid(), "VmRSS");
  const double cpu0 = bench::CpuSeconds(p.pid());

  const auto t0 = Clock::now();
  for (int i = 0; i < pods; i++) api.Apply(pod(i, volumes));
  const auto applied = Clock::now();
  if (!testsupport::WaitFor(p, [&] { return handlers(port, unitName) >= units; }, 600s, &why)) {
    std::fprintf(stderr, "not every pipeline ran: %s\n", why.substr(0, 4000).c_str());
    return 1;
  }
  const int statsUnits = stats ? pods * 6 : 0;
  if (stats && !testsupport::WaitFor(
                   p,
                   [&] {
                     return handlers(port, "stats") >= pods * 3 && handlers(port, "net_stats") >= pods &&
                            handlers(port, "net_socket_table") >= pods * 2;
                   },
                   600s, &why)) {
    std::fprintf(stderr, "not every statistics unit ran: %s\n", why.substr(0, 4000).c_str());
    return 1;
  }
  const auto t1 = Clock::now();
  const double cpu1 = bench::CpuSeconds(p.pid());
  const long rssAtRun = bench::StatusValue(p.pid(), "VmRSS");

  // Quiet: every first line delivered, then nothing is written (the
  // statistics keep sampling every 5 s).
  testsupport::WaitFor(p, [&] { return hec.EventCount() >= units + statsUnits; }, 120s, &why);
  std::this_thread::sleep_for(10s);
  const long idleRSS = bench::StatusValue(p.pid(), "VmRSS");
  const double q0 = bench::CpuSeconds(p.pid());
  const auto qt0 = Clock::now();
  std::this_thread::sleep_for(20s);
  const double q1 = bench::CpuSeconds(p.pid());
  const double quietWall = std::chrono::duration<double>(Clock::now() - qt0).count();
  const long peakRSS = bench::StatusValue(p.pid(), "VmHWM");
  const long threads = bench::StatusValue(p.pid(), "Threads");

  const double ramp = std::chrono::duration<double>(t1 - t0).count();
  std::printf("pods %d, %s pipelines %d (events delivered %lld)\n", pods, volumes ? "volume" : "container", units,
              static_cast<long long>(hec.EventCount()));
  std::printf("pods applied to the API server in %.2f s\n",
              std::chrono::duration<double>(applied - t0).count());
  std::printf("all pipelines running after %.2f s (target <= 30 s)\n", ramp);
  std::printf("daemon CPU during the ramp %.2f s: %.3f ms per unit built\n", cpu1 - cpu0,
              (cpu1 - cpu0) * 1000 / units);
  std::printf("RSS: before the pods %ld KB, all running %ld KB, quiet %ld KB, peak %ld KB; threads %ld\n", baseRSS,
              rssAtRun, idleRSS, peakRSS, threads);
  if (const char* path = std::getenv("QUORVAND_BENCH_SMAPS")) {
    std::ifstream in("/proc/" + std::to_string(p.pid()) + "/smaps");
    std::ofstream(path) << in.rdbuf();
  }
  std::printf("RSS per %s (quiet - before) / %d: %.1f KB (target <= 64 KB)\n",
              volumes ? "quiet volume watcher" : "container pipeline", units,
              static_cast<double>(idleRSS - baseRSS) / units);
  if (stats)
    std::printf("statistics units %d (quiet - before = %ld KB; less a run without stats, / %d = per unit, "
                "target <= 32 KB)\n",
                statsUnits, idleRSS - baseRSS, statsUnits);
  std::printf("CPU while the files are quiet: %.2f %% of a core over %.0f s (target <= 10 %%)\n",
              (q1 - q0) * 100 / quietWall, quietWall);
  std::map<std::string, int> paths;
  for (const auto& r : api.Requests()) paths[r.method + " " + r.path.substr(0, r.path.find('/', 16))]++;
  std::printf("API requests: %zu\n", api.Requests().size());
  for (const auto& [path, n] : paths)
    if (n > 10) std::printf("  %6d %s\n", n, path.c_str());
  p.Signal(SIGTERM);
  p.Wait(120s);
  // QUORVAND_BENCH_DAEMON_LOG names a file for the daemon's output.
  if (const char* path = std::getenv("QUORVAND_BENCH_DAEMON_LOG")) std::ofstream(path) << p.Out() << p.Err();
  return 0;
}
