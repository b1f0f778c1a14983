// What the node's pods list costs the real daemon in Kubernetes mode,
// against the loopback API server, in three runs of a daemon each:
//
//   base     50 running pods of two containers (each with a CRI log)
//   finished the same and `finished` finished pods (Succeeded or Failed,
//            one terminated container, no log), listed at start
//   endless  a pods list whose server claims 100,000,000 remaining objects
//            and hands out full pages of new pods for ever
//
// Prints, for the first two: the time from the daemon's start until every
// running container's pipeline runs, the pods pages asked, and the RSS once
// quiet (the finished pods' cost is the difference, and per pod); for the
// third: the RSS and the pages asked every 10 s for `seconds`.
//
//   build/bench/kube_lists_bench [finished [listLimit [seconds [minutes]]]]   # default 12000, 500, 60, 30
//
// seconds: of the endless run (0: none); minutes: how long the running
// pods' pipelines are waited for. With KUBE_LISTS_BARE set, the finished
// pods have no containers (the daemon then keeps only their uid and
// claim), which tells the cost of the watcher's record of a finished pod
// apart from the rest. With KUBE_LISTS_LOGS=n, each finished pod's
// container left a log of n lines, which is read to its end (all of them
// are waited for, as long as `minutes`) before the RSS is taken.
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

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

constexpr int kRunning = 50;

std::string runningPod(int i) {
  auto p = bench::BenchPod("pod-" + std::to_string(i), "h" + std::to_string(i));
  for (const std::string c : {"app", "side"}) bench::AddRunningContainer(p, c, c + std::to_string(i));
  return p.dump();
}

// A finished pod of a CronJob's Job as the API server gives it: labels,
// annotations, a container with its environment, resources and mounts,
// the conditions and the terminated container's status (about 3 KiB).
std::string finishedPod(int i) {
  const std::string name = "job-" + std::to_string(i);
  nlohmann::json p = {
      {"apiVersion", "v1"},
      {"kind", "Pod"},
      {"metadata",
       {{"name", name},
        {"namespace", "bench"},
        {"labels",
         {{"app", "report"}, {"batch.kubernetes.io/job-name", "report-" + std::to_string(i)},
          {"batch.kubernetes.io/controller-uid", "7a0c5b7e-1f0e-4f0a-9d0b-" + std::to_string(100000000000 + i)}}},
        {"annotations", {{"kubectl.kubernetes.io/default-container", "report"}}},
        {"creationTimestamp", "2026-12-13T10:00:00Z"}}},
      {"spec",
       {{"nodeName", "node-1"},
        {"restartPolicy", "Never"},
        {"serviceAccountName", "default"},
        {"containers",
         {{{"name", "report"},
           {"image", "registry.example/report:1.4.2"},
           {"command", {"/bin/report", "--since=1h", "--out=/data"}},
           {"env", {{{"name", "MODE"}, {"value", "hourly"}}, {{"name", "TZ"}, {"value", "UTC"}}}},
           {"resources", {{"requests", {{"cpu", "100m"}, {"memory", "128Mi"}}}, {"limits", {{"memory", "256Mi"}}}}},
           {"volumeMounts",
            {{{"name", "data"}, {"mountPath", "/data"}},
             {{"name", "kube-api-access"}, {"mountPath", "/var/run/secrets/kubernetes.io/serviceaccount"},
              {"readOnly", true}}}}}}},
        {"volumes", {{{"name", "data"}, {"emptyDir", nlohmann::json::object()}}, {{"name", "kube-api-access"},
                                                                                 {"projected", {{"defaultMode", 420}}}}}}}},
      {"status",
       {{"phase", i % 2 == 0 ? "Succeeded" : "Failed"},
        {"hostIP", "10.0.0.1"},
        {"podIP", "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250)},
        {"startTime", "2026-12-13T10:00:00Z"},
        {"conditions",
         {{{"type", "Initialized"}, {"status", "True"}, {"lastTransitionTime", "2026-12-13T10:00:00Z"}},
          {{"type", "Ready"}, {"status", "False"}, {"lastTransitionTime", "2026-12-13T10:01:00Z"},
           {"reason", "PodCompleted"}},
          {{"type", "ContainersReady"}, {"status", "False"}, {"lastTransitionTime", "2026-12-13T10:01:00Z"},
           {"reason", "PodCompleted"}},
          {{"type", "PodScheduled"}, {"status", "True"}, {"lastTransitionTime", "2026-12-13T10:00:00Z"}}}},
        {"containerStatuses",
         {{{"name", "report"},
           {"containerID", "containerd://done" + std::to_string(i)},
           {"image", "registry.example/report:1.4.2"},
           {"imageID", "registry.example/report@sha256:0123456789abcdef"},
           {"restartCount", 0},
           {"started", false},
           {"ready", false},
           {"state",
            {{"terminated",
              {{"exitCode", i % 2}, {"reason", i % 2 == 0 ? "Completed" : "Error"},
               {"startedAt", "2026-12-13T10:00:01Z"}, {"finishedAt", "2026-12-13T10:00:59Z"},
               {"containerID", "containerd://done" + std::to_string(i)}}}}}}}}}}};
  return p.dump();
}

double handlers(int port) {
  return testsupport::SeriesValue(testsupport::ScrapeMetrics(port), "kubernetes_handlers{name=\"container_logs\"}");
}

// The pods the object watcher holds.
double watched(int port) {
  return testsupport::SeriesValue(testsupport::ScrapeMetrics(port), "kubernetes_watcher_containers");
}

size_t podPages(const testsupport::kubeapi::FakeAPIServer& api) {
  size_t n = 0;
  for (const auto& r : api.Requests())
    if (r.path == "/api/v1/pods" && !r.Param("watch")) n++;
  return n;
}

struct daemonRun {
  testsupport::TempDir dir;
  testsupport::kubeapi::FakeAPIServer api;
  testsupport::HECCollector hec;
  int port = testsupport::FreePort();
  std::unique_ptr<testsupport::Process> p;

  explicit daemonRun(int listLimit) {
    // Pods listed page by page, as by an API server without streamed lists
    // (before Kubernetes 1.34 they are off by default).
    bench::ServeBenchCluster(api);
    auto pods = testsupport::kubeapi::Pods();
    pods.watchList = false;
    api.AddResource(pods);
    const auto token = dir.Write("token", api.Token());
    const fs::path root = dir.path() / "pods";
    bench::WriteBenchPodLogs(root, kRunning);
    fs::create_directories(dir.path() / "containers");
    fs::create_directories(dir.path() / "containerd");
    const std::string extra = listLimit > 0 ? "listLimit = " + std::to_string(listLimit) + "\n" : std::string();
    dir.Write("conf/quorvand.conf",
              bench::BenchGeneralSections((dir.path() / "data").string(), port, api, token.string(), extra,
                                          (dir.path() / "containerd").string()) +
                  "\n\n[input.files]\ncriOPath = " + root.string() + "\npath = " +
                  (dir.path() / "containers").string() + "\n\n" +
                  testsupport::SplunkOutputSection(hec.URL(), hec.Token()));
  }

  bool start() {
    testsupport::RunOptions opts;
    opts.timeout = std::chrono::milliseconds(60 * 60 * 1000);
    p = std::make_unique<testsupport::Process>(
        std::vector<std::string>{testsupport::Binary(), "monitor", "--conf", (dir.path() / "conf").string()}, opts);
    std::string why;
    if (!testsupport::WaitFor(*p, [&] { return handlers(port) >= 0; }, 60s, &why)) {
      std::fprintf(stderr, "the daemon did not come up: %s\n", why.substr(0, 2000).c_str());
      return false;
    }
    return true;
  }

  long rss() const { return bench::StatusValue(p->pid(), "VmRSS"); }

  ~daemonRun() {
    if (!p) return;
    p->Signal(SIGTERM);
    p->Wait(120s);
  }
};

// The daemon with the running pods and `finished` finished ones: seconds to
// every running container's pipeline, and the RSS once quiet (KB).
int waitMinutes = 30;

bool listed(int finished, int listLimit, double& seconds, long& quietRSS, size_t& pages) {
  daemonRun r(listLimit);
  const int logLines = std::getenv("KUBE_LISTS_LOGS") ? std::atoi(std::getenv("KUBE_LISTS_LOGS")) : 0;
  for (int i = 0; i < finished; i++) {
    std::string p = finishedPod(i);
    if (std::getenv("KUBE_LISTS_BARE")) {
      auto j = nlohmann::json::parse(p);
      j["spec"]["containers"] = nlohmann::json::array();
      j["status"]["containerStatuses"] = nlohmann::json::array();
      p = j.dump();
    }
    if (logLines > 0) {
      auto j = nlohmann::json::parse(p);
      const std::string uid = "job-uid-" + std::to_string(i);
      j["metadata"]["uid"] = uid;
      p = j.dump();
      const auto d = r.dir.path() / "pods" / ("bench_job-" + std::to_string(i) + "_" + uid) / "report";
      fs::create_directories(d);
      std::ofstream log(d / "0.log");
      for (int l = 0; l < logLines; l++)
        log << "2026-12-13T10:00:00.000000001Z stdout F job " << i << " line " << l << "\n";
    }
    r.api.Apply(p);
  }
  for (int i = 0; i < kRunning; i++) r.api.Apply(runningPod(i));
  const auto t0 = Clock::now();
  if (!r.start()) return false;
  std::string why;
  if (!testsupport::WaitFor(*r.p, [&] { return handlers(r.port) >= 2 * kRunning; },
                            std::chrono::minutes(waitMinutes), &why)) {
    std::printf("not every running container's pipeline ran within %d minutes: %.0f of %d, %zu pods pages asked, "
                "RSS %ld KB\n",
                waitMinutes, handlers(r.port), 2 * kRunning, podPages(r.api), r.rss());
    return false;
  }
  seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const int64_t lines = 2 * kRunning + static_cast<int64_t>(finished) * logLines;
  if (!testsupport::WaitFor(*r.p, [&] { return r.hec.EventCount() >= lines; },
                            std::max<std::chrono::seconds>(120s, std::chrono::minutes(waitMinutes)), &why))
    std::printf("  only %ld of %ld lines arrived\n", static_cast<long>(r.hec.EventCount()), static_cast<long>(lines));
  std::this_thread::sleep_for(10s);
  quietRSS = r.rss();
  pages = podPages(r.api);
  std::printf("  (%d finished: the watcher holds %.0f pods once quiet)\n", finished, watched(r.port));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int finished = argc > 1 ? std::atoi(argv[1]) : 12000;
  const int listLimit = argc > 2 ? std::atoi(argv[2]) : 500;
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 60;
  if (argc > 4) waitMinutes = std::atoi(argv[4]);
  std::printf("finished pod JSON: %zu bytes\n", finishedPod(1).size());

  double baseSeconds = 0, finishedSeconds = 0;
  long baseRSS = 0, finishedRSS = 0;
  size_t basePages = 0, finishedPages = 0;
  if (!listed(0, listLimit, baseSeconds, baseRSS, basePages)) return 1;
  std::printf("base: %d running pods: pipelines after %.1f s, %zu pods pages, RSS quiet %ld KB\n", kRunning,
              baseSeconds, basePages, baseRSS);
  std::fflush(stdout);
  if (listed(finished, listLimit, finishedSeconds, finishedRSS, finishedPages))
    std::printf("finished: %d finished + %d running pods, listLimit %d: pipelines after %.1f s, %zu pods pages, RSS "
                "quiet %ld KB: +%.1f MiB over base, %.2f KiB a finished pod\n",
                finished, kRunning, listLimit, finishedSeconds, finishedPages, finishedRSS,
                static_cast<double>(finishedRSS - baseRSS) / 1024,
                static_cast<double>(finishedRSS - baseRSS) / finished);

  std::fflush(stdout);
  if (seconds <= 0) return 0;
  // A server that says a hundred million remain and hands out full pages
  // of new pods for ever.
  daemonRun r(listLimit);
  r.api.Script({.method = "GET",
                .path = "/api/v1/pods",
                .query_contains = "limit=",
                .times = -1,
                .endless_list = listLimit > 0 ? listLimit : 500,
                .endless_remaining = 100000000});
  if (!r.start()) return 1;
  const long startRSS = r.rss();
  std::printf("endless (remainingItemCount 100000000): RSS at start %ld KB\n", startRSS);
  long peak = startRSS;
  for (int t = 10; t <= seconds; t += 10) {
    std::this_thread::sleep_for(10s);
    const long now = r.rss();
    peak = std::max(peak, now);
    std::printf("  %3d s: %zu pages, RSS %ld KB (+%.1f MiB)\n", t, podPages(r.api), now,
                static_cast<double>(now - startRSS) / 1024);
    std::fflush(stdout);
  }
  std::printf("endless: peak RSS +%.1f MiB over start (VmHWM %ld KB)\n", static_cast<double>(peak - startRSS) / 1024,
              bench::StatusValue(r.p->pid(), "VmHWM"));
  return 0;
}
