// `quorvand monitor --environment kubernetes` as it runs on a node: the
// loopback API server serves the node and its pods, the kubelet's log tree
// and the file inputs live in a temp folder, and everything goes to the
// loopback HTTP Event Collector.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e_kubernetes/kube_testutil.h"

namespace quorvand::e2e_kubernetes {
namespace { inline namespace QUORVAND_UNITY_ID {

const char* kNode = R"({"apiVersion":"v1","kind":"Node","metadata":{"name":"node-1",
  "labels":{"role":"worker","topology.kubernetes.io/zone":"z1"}},
  "status":{"nodeInfo":{"kubeletVersion":"v1.29.0"},"allocatable":{"memory":"2Gi"}}})";

struct Container {
  std::string name;
  std::string id;  // with its scheme, "containerd://c1"
  int restarts = 0;
  std::string lastID;  // the previous run's, with its scheme
};

Container run(std::string name, std::string id, int restarts = 0, std::string lastID = "") {
  return Container{.name = std::move(name), .id = std::move(id), .restarts = restarts, .lastID = std::move(lastID)};
}

std::string podJSON(const std::vector<Container>& cs, const std::map<std::string, std::string>& annotations) {
  nlohmann::json pod = {{"apiVersion", "v1"},
                        {"kind", "Pod"},
                        {"metadata",
                         {{"name", "web-0"},
                          {"namespace", "shop"},
                          {"labels", {{"app", "web"}}},
                          {"annotations", annotations}}},
                        {"spec", {{"nodeName", "node-1"}, {"containers", nlohmann::json::array()}}},
                        {"status",
                         {{"phase", "Running"},
                          {"podIP", "10.0.0.5"},
                          {"containerStatuses", nlohmann::json::array()}}}};
  for (const auto& c : cs) {
    pod["spec"]["containers"].push_back({{"name", c.name}, {"image", "nginx:1"}});
    nlohmann::json st = {{"name", c.name},
                         {"containerID", c.id},
                         {"image", "nginx:1"},
                         {"imageID", "sha256:1"},
                         {"restartCount", c.restarts},
                         {"started", true},
                         {"state", {{"running", {{"startedAt", "2026-12-13T10:00:00Z"}}}}}};
    if (!c.lastID.empty())
      st["lastState"] = {{"terminated", {{"containerID", c.lastID}, {"exitCode", 1}}}};
    pod["status"]["containerStatuses"].push_back(st);
  }
  return pod.dump();
}

std::string cri(std::string_view stream, std::string_view text) {
  return "2026-12-13T10:00:00.000000001Z " + std::string(stream) + " F " + std::string(text) + "\n";
}

void append(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << content;
}

// Lines "<tag>-<i>" for i in [from, to), as CRI lines on stdout.
std::string criLines(const std::string& tag, int from, int to) {
  std::string out;
  for (int i = from; i < to; i++) out += cri("stdout", tag + "-" + std::to_string(i));
  return out;
}

class KubernetesDaemonTest : public KubeNodeTest {
 protected:
  void SetUp() override {
    serveNode(kNode);
    pods_ = dir_.path() / "pods";
    fs::create_directories(pods_);
    fs::create_directories(dir_.path() / "containers");
    fs::create_directories(dir_.path() / "containerd");
  }

  // `extra` is appended to the configuration, `filesKeys` to [input.files].
  void writeConf(const std::string& extra = "", const std::string& filesKeys = "") {
    dir_.Write("conf/quorvand.conf",
               generalSections("shutdownTimeout = 30s\n", "") +
                   "\n[general.containerd]\nruntimePath = " + (dir_.path() / "containerd").string() +
                   "\n\n[input.files]\ncriOPath = " + pods_.string() + "\npath = " +
                   (dir_.path() / "containers").string() + "\npollingInterval = 50ms\n" + filesKeys + "\n" +
                   testsupport::SplunkOutputSection(hec_.URL(), hec_.Token()) + extra);
  }

  // The kubelet's log folder of a container of web-0 (a static pod: its
  // config.hash, matched by its config.mirror, names the folder).
  fs::path logDir(const std::string& container) const { return pods_ / "shop_web-0_hash1" / container; }

  // How many times each message arrived, and the last event of each.
  std::map<std::string, int> counts(std::map<std::string, testsupport::HECEvent>* last = nullptr) const {
    std::map<std::string, int> out;
    hec_.ForEachEvent([&](const testsupport::HECEvent& ev) {
      const std::string m = ev.Member("event");
      out[m]++;
      if (last) (*last)[m] = ev;
    });
    return out;
  }

  // Waits until every "<tag>-<i>" of [from, to) arrived.
  bool waitLines(Process& p, const std::string& tag, int from, int to, std::string* why) {
    return testsupport::WaitFor(
        p,
        [&] {
          auto c = counts();
          for (int i = from; i < to; i++)
            if (!c.contains(tag + "-" + std::to_string(i))) return false;
          return true;
        },
        60s, why);
  }

  // Every line of every tag arrived exactly once.
  void expectOnce(const std::map<std::string, std::pair<int, int>>& tags) {
    auto c = counts();
    for (const auto& [tag, range] : tags)
      for (int i = range.first; i < range.second; i++)
        EXPECT_EQ(c[tag + "-" + std::to_string(i)], 1) << tag << "-" << i;
  }

  fs::path pods_;
};

TEST_F(KubernetesDaemonTest, ContainerLogsArriveOnceWithPodFieldsThroughRestartsAnnotationsAndWatchFaults) {
  const std::map<std::string, std::string> base = {{"kubernetes.io/config.hash", "hash1"},
                                                     {"kubernetes.io/config.mirror", "hash1"}};
  // containerd: a rotated generation and the live file; cri-o: the live file.
  append(logDir("app") / "0.log.20261213-100000", criLines("app", 0, 50));
  append(logDir("app") / "0.log", criLines("app", 50, 100));
  append(logDir("side") / "0.log", criLines("side", 0, 30));
  api_.Apply(podJSON({run("app", "containerd://c1"), run("side", "cri-o://s1")}, base));
  // Two node-selected file inputs: one for this node's role, one not.
  append(dir_.path() / "host" / "match" / "a.log", "matched-0\n");
  append(dir_.path() / "host" / "other" / "a.log", "other-0\n");
  writeConf("[input.files::match]\npath = " + (dir_.path() / "host" / "match").string() +
            "\nglob = *.log\nwalkingInterval = 100ms\nnodeSelector = role=worker\n"
            "\n[input.files::other]\npath = " + (dir_.path() / "host" / "other").string() +
            "\nglob = *.log\nwalkingInterval = 100ms\nnodeSelector = role=db\n");
  Process p(monitor());
  std::string why;
  ASSERT_TRUE(waitLines(p, "app", 0, 100, &why)) << why;
  ASSERT_TRUE(waitLines(p, "side", 0, 30, &why)) << why;
  ASSERT_TRUE(testsupport::WaitFor(p, [&] { return counts().contains("matched-0"); }, 60s, &why)) << why;
  EXPECT_FALSE(counts().contains("other-0"));
  EXPECT_TRUE(p.WaitForOutput("[input.files::other] not read on this node", 10s)) << p.Out() << p.Err();

  std::map<std::string, testsupport::HECEvent> last;
  counts(&last);
  for (const std::string m : {"app-0", "app-99", "side-0"}) {
    const auto fields = nlohmann::json::parse(last[m].Member("fields"));
    EXPECT_EQ(fields.value("kubernetes_namespace", ""), "shop") << fields.dump();
    EXPECT_EQ(fields.value("kubernetes_pod_name", ""), "web-0") << fields.dump();
    EXPECT_EQ(fields.value("kubernetes_container_name", ""), m.substr(0, m.find('-'))) << fields.dump();
    EXPECT_NE(fields.dump().find("app=web"), std::string::npos) << "pod labels: " << fields.dump();
  }
  EXPECT_EQ(last["app-0"].Member("source").rfind("/kubernetes/logs/", 0), 0u) << last["app-0"].Member("source");

  // A restart: the old run's file gets its last lines, the new run writes
  // 1.log.
  append(logDir("app") / "0.log", criLines("app", 100, 110));
  append(logDir("app") / "1.log", criLines("app", 110, 130));
  api_.Apply(podJSON({run("app", "containerd://c2", 1, "containerd://c1"), run("side", "cri-o://s1")}, base));
  ASSERT_TRUE(waitLines(p, "app", 100, 130, &why)) << why;

  // A new index from an annotation: later lines go there.
  auto withIndex = base;
  withIndex["quorvand.example/logs-index"] = "shop-logs";
  api_.Apply(podJSON({run("app", "containerd://c2", 1, "containerd://c1"), run("side", "cri-o://s1")}, withIndex));
  ASSERT_TRUE(testsupport::WaitFor(
      p,
      [&] {
        append(logDir("side") / "0.log", cri("stdout", "probe"));
        std::map<std::string, testsupport::HECEvent> l;
        counts(&l);
        return l.contains("probe") && l["probe"].Member("index") == "shop-logs";
      },
      60s, &why))
      << why;
  append(logDir("side") / "0.log", criLines("side", 30, 40));
  ASSERT_TRUE(waitLines(p, "side", 30, 40, &why)) << why;
  counts(&last);
  EXPECT_EQ(last["side-35"].Member("index"), "shop-logs");

  // A bad value is warned about with the pod's name; the pod is still read.
  auto bad = withIndex;
  bad["quorvand.example/logs-sampling-percent"] = "ten";
  api_.Apply(podJSON({run("app", "containerd://c2", 1, "containerd://c1"), run("side", "cri-o://s1")}, bad));
  EXPECT_TRUE(p.WaitForOutput("shop/web-0: ", 60s)) << p.Out() << p.Err();
  append(logDir("side") / "0.log", criLines("side", 40, 50));
  ASSERT_TRUE(waitLines(p, "side", 40, 50, &why)) << why;

  // A cut watch and a 410 Gone while lines are written.
  append(logDir("app") / "1.log", criLines("app", 130, 140));
  api_.CloseWatches();
  append(logDir("app") / "1.log", criLines("app", 140, 150));
  api_.Compact();
  api_.SendWatchError(410, "too old resource version");
  append(logDir("app") / "1.log", criLines("app", 150, 160));
  ASSERT_TRUE(waitLines(p, "app", 130, 160, &why)) << why;

  // Deleting the pod: what was written before arrives, then the handlers go.
  append(logDir("app") / "1.log", criLines("app", 160, 170));
  append(logDir("side") / "0.log", criLines("side", 50, 60));
  ASSERT_TRUE(api_.Delete("v1", "pods", "shop", "web-0"));
  ASSERT_TRUE(waitLines(p, "app", 160, 170, &why)) << why;
  ASSERT_TRUE(waitLines(p, "side", 50, 60, &why)) << why;
  ASSERT_TRUE(
      testsupport::WaitSeries(p, port_, "kubernetes_handlers{name=\"container_logs\"}", 0, 60s, &why))
      << why;

  expectOnce({{"app", {0, 170}}, {"side", {0, 60}}});

  p.Signal(SIGTERM);
  auto status = p.Wait(60s);
  ASSERT_TRUE(status) << p.Out() << p.Err();
  EXPECT_EQ(*status, 0) << p.Out() << p.Err();
  const std::string log = p.Out() + p.Err();
  EXPECT_NE(log.find("(order 100) closed kuberneteswatcher"), std::string::npos) << log;
}

// The pod as podJSON makes it, finished: Succeeded, each container
// terminated.
std::string finished(const std::string& podJson) {
  auto pod = nlohmann::json::parse(podJson);
  pod["status"]["phase"] = "Succeeded";
  for (auto& st : pod["status"]["containerStatuses"])
    st["state"] = {{"terminated", {{"exitCode", 0}, {"finishedAt", "2026-12-13T10:05:00Z"}}}};
  return pod.dump();
}

// A pod that runs, finishes, runs again and finishes again while listed,
// as a Job's pod that is retried: every line arrives once with its pod's
// fields, and once a finished pod's logs are read the watcher lets it go.
// Neither relists nor its deletion build its readers again (a line
// written after it finished, which no reader may reach, shows it).
TEST_F(KubernetesDaemonTest, AFinishedPodIsReadToItsEndOnceAndLetGo) {
  const std::map<std::string, std::string> base = {{"kubernetes.io/config.hash", "hash1"},
                                                     {"kubernetes.io/config.mirror", "hash1"}};
  const std::string firstRun = podJSON({run("app", "containerd://c1")}, base);
  const std::string secondRun = podJSON({run("app", "containerd://c2", 1, "containerd://c1")}, base);
  append(logDir("app") / "0.log", criLines("job", 0, 50));
  api_.Apply(firstRun);
  // Pods listed after web-0, each with one line "probe-<n>": once it
  // arrives, what came before the pod was handled.
  auto probe = [&](int n) {
    auto pod = nlohmann::json::parse(podJSON({run("app", "containerd://p" + std::to_string(n))}, {}));
    pod["metadata"]["name"] = "zz-probe-" + std::to_string(n);
    pod["metadata"]["uid"] = "probe-uid-" + std::to_string(n);
    append(pods_ / ("shop_zz-probe-" + std::to_string(n) + "_probe-uid-" + std::to_string(n)) / "app" / "0.log",
           criLines("probe", n, n + 1));
    api_.Apply(pod.dump());
  };
  // The pods lists asked so far, paged or streamed.
  auto lists = [&] {
    int n = 0;
    for (const auto& r : api_.Requests()) {
      const bool watch = r.query.find("watch=") != std::string::npos;
      if (r.path == "/api/v1/pods" && (!watch || r.query.find("sendInitialEvents=true") != std::string::npos)) ++n;
    }
    return n;
  };
  probe(0);
  writeConf();
  Process p(monitor());
  std::string why;
  ASSERT_TRUE(waitLines(p, "job", 0, 50, &why)) << why;
  ASSERT_TRUE(waitLines(p, "probe", 0, 1, &why)) << why;
  ASSERT_TRUE(testsupport::WaitSeries(p, port_, "kubernetes_watcher_containers", 2, 60s, &why)) << why;

  // A run of the pod writes [from, to) of tag to its log and finishes: its
  // last lines are read, then the watcher lets the pod go (the probe's pod
  // and unit are what it still holds).
  auto finishes = [&](const std::string& run, const fs::path& log, const std::string& tag, int from, int to) {
    append(log, criLines(tag, from, to));
    api_.Apply(finished(run));
    ASSERT_TRUE(waitLines(p, tag, from, to, &why)) << why;
    ASSERT_TRUE(testsupport::WaitSeries(p, port_, "kubernetes_watcher_containers", 1, 60s, &why)) << why;
    ASSERT_TRUE(testsupport::WaitSeries(p, port_, "kubernetes_handlers{name=\"container_logs\"}", 1, 60s, &why))
        << why;
  };
  ASSERT_NO_FATAL_FAILURE(finishes(firstRun, logDir("app") / "0.log", "job", 50, 80));
  // It runs again under the same uid: its new run is read; then it ends.
  append(logDir("app") / "1.log", criLines("again", 0, 20));
  api_.Apply(secondRun);
  ASSERT_TRUE(waitLines(p, "again", 0, 20, &why)) << why;
  ASSERT_NO_FATAL_FAILURE(finishes(secondRun, logDir("app") / "1.log", "again", 20, 30));

  // A restart: the finished pod is new to the next daemon, which reads its
  // logs on from the positions saved: nothing again.
  p.Signal(SIGTERM);
  auto stopped = p.Wait(60s);
  ASSERT_TRUE(stopped) << p.Out() << p.Err();
  EXPECT_EQ(*stopped, 0) << p.Out() << p.Err();
  EXPECT_EQ((p.Out() + p.Err()).find("never read"), std::string::npos) << p.Out() << p.Err();
  Process q(monitor());
  probe(1);
  ASSERT_TRUE(waitLines(q, "probe", 1, 2, &why)) << why;
  ASSERT_TRUE(testsupport::WaitSeries(q, port_, "kubernetes_watcher_containers", 2, 60s, &why)) << why;

  // Relists after a cut watch and a 410 Gone, then its deletion, each
  // followed by a probe.
  append(logDir("app") / "1.log", criLines("late", 0, 1));
  int asked = lists();
  api_.CloseWatches();
  ASSERT_TRUE(testsupport::WaitFor(q, [&] { return lists() > asked; }, 60s, &why)) << why;
  probe(2);
  ASSERT_TRUE(waitLines(q, "probe", 2, 3, &why)) << why;
  asked = lists();
  api_.Compact();
  api_.SendWatchError(410, "too old resource version");
  ASSERT_TRUE(testsupport::WaitFor(q, [&] { return lists() > asked; }, 60s, &why)) << why;
  probe(3);
  ASSERT_TRUE(waitLines(q, "probe", 3, 4, &why)) << why;
  ASSERT_TRUE(api_.Delete("v1", "pods", "shop", "web-0"));
  probe(4);
  ASSERT_TRUE(waitLines(q, "probe", 4, 5, &why)) << why;

  expectOnce({{"job", {0, 80}}, {"again", {0, 30}}, {"probe", {0, 5}}});
  EXPECT_FALSE(counts().contains("late-0")) << "a reader of the finished pod was built again";
  std::map<std::string, testsupport::HECEvent> last;
  counts(&last);
  for (const std::string m : {"job-79", "again-29"}) {
    const auto fields = nlohmann::json::parse(last[m].Member("fields"));
    EXPECT_EQ(fields.value("kubernetes_pod_name", ""), "web-0") << fields.dump();
    EXPECT_NE(fields.dump().find("app=web"), std::string::npos) << "pod labels: " << fields.dump();
  }

  q.Signal(SIGTERM);
  auto status = q.Wait(60s);
  ASSERT_TRUE(status) << q.Out() << q.Err();
  EXPECT_EQ(*status, 0) << q.Out() << q.Err();
  const std::string log = q.Out() + q.Err();
  EXPECT_EQ(log.find("never read"), std::string::npos) << log;
}

TEST_F(KubernetesDaemonTest, WithoutTheKubernetesSectionTheDaemonRefusesToStart) {
  dir_.Write("conf/quorvand.conf", "[general]\nenvironment = kubernetes\nlogLevel = info\ndefaultOutput = devnull"
                                   "\ndataPath = " + (dir_.path() / "data").string() + "\n");
  Process p(monitor());
  auto status = p.Wait(60s);
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  EXPECT_NE((p.Out() + p.Err()).find("[general.kubernetes]"), std::string::npos) << p.Out() << p.Err();
}

// A stop while the daemon starts, against an API server that takes every
// connection and never answers: the node look-up and the API discovery it
// needs end with the stop, not after their request time-out (here 5 minutes),
// so the process ends within the stop's bound.
TEST_F(KubernetesDaemonTest, AStopDuringStartUpAgainstASilentServerEndsWithinTheStopsBound) {
  api_.Script(testsupport::kubeapi::Fault{.path = "/", .path_prefix = true, .times = -1, .hold_headers = true});
  dir_.Write("conf/quorvand.conf",
             "[general]\nenvironment = kubernetes\nlogLevel = debug\ndataPath = " + (dir_.path() / "data").string() +
                 "\ndefaultOutput = devnull\nshutdownTimeout = 2s\n\n[general.kubernetes]\nserviceURL = " + api_.URL() +
                 "\ntokenPath = " + token_.string() + "\ncertPath = " + api_.CAFile() +
                 "\nnodeName = node-1\ntimeout = 5m\n");
  Process p(monitor());
  ASSERT_TRUE(api_.WaitForHeld(1, 60s)) << p.Out() << p.Err();
  p.Signal(SIGTERM);
  // 2 s of stop and its grace, with room for a loaded machine: far below
  // the 5 minutes the held request would wait.
  auto status = p.Wait(60s);
  api_.ReleaseHeld();
  ASSERT_TRUE(status) << "still running 60 s after SIGTERM\n" << p.Out() << p.Err();
  const std::string log = p.Out() + p.Err();
  EXPECT_NE(log.find("shutdown signal received during startup"), std::string::npos) << log;
}

// Joins of the container-log pipeline as a pod's lines meet them: the CRI
// pieces of one line with `joinPartialEvents = true` and no [pipe.join], and
// a stack trace with a [pipe.join] that gives only its pattern. Both join
// with the limits the other inputs take by default.
struct joinCase {
  std::string name;
  std::string filesKeys;  // added to [input.files]
  std::string sections;   // appended to the configuration
  std::string log;        // the container's CRI log
  std::vector<std::string> want;  // the events, sorted
};

void PrintTo(const joinCase& c, std::ostream* os) { *os << c.name; }

class KubernetesJoinTest : public KubernetesDaemonTest, public ::testing::WithParamInterface<joinCase> {};

TEST_P(KubernetesJoinTest, JoinsWithTheDefaultLimits) {
  const joinCase& c = GetParam();
  append(logDir("app") / "0.log", c.log + cri("stdout", "after"));
  api_.Apply(podJSON({run("app", "containerd://c1")}, {{"kubernetes.io/config.hash", "hash1"},
                                                       {"kubernetes.io/config.mirror", "hash1"}}));
  writeConf(c.sections, c.filesKeys);
  Process p(monitor());
  std::string why;
  ASSERT_TRUE(testsupport::WaitFor(p, [&] { return counts().contains("after"); }, 60s, &why)) << why;
  std::vector<std::string> events;
  for (const auto& [m, n] : counts())
    for (int i = 0; i < n; ++i) events.push_back(m);
  auto want = c.want;
  want.push_back("after");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(events, want) << p.Out() << p.Err();
}

std::string criPiece(std::string_view text) {
  return "2026-12-13T10:00:00.000000001Z stdout P " + std::string(text) + "\n";
}

INSTANTIATE_TEST_SUITE_P(
    Limits, KubernetesJoinTest,
    ::testing::Values(
        joinCase{"PartialPiecesWithoutPipeJoin", "joinPartialEvents = true\n", "",
                 cri("stdout", "before") + criPiece("first-") + criPiece("second-") + cri("stdout", "third"),
                 {"before", "first-second-third"}},
        joinCase{"StackTraceWithOnlyAPattern", "", "\n[pipe.join]\npatternRegex = ^\\S\n",
                 cri("stdout", "Exception in main") + cri("stdout", "\tat a.b(A.java:1)") +
                     cri("stdout", "\tat c.d(C.java:2)"),
                 {"Exception in main\n\tat a.b(A.java:1)\n\tat c.d(C.java:2)"}}),
    [](const auto& info) { return info.param.name; });

}}  // namespace
}  // namespace quorvand::e2e_kubernetes
