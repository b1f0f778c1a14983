// `quorvand monitor --environment kubernetes` with the per-pod statistics
// on: pod and container control-group statistics over a cgroup v2 fixture
// tree, the pod's interface counters and the container's socket table over
// a proc fixture tree, all to the loopback HTTP Event Collector; deleting
// the pod ends every unit.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>

#include "tests/e2e_kubernetes/kube_testutil.h"

namespace quorvand::e2e_kubernetes {
namespace { inline namespace QUORVAND_UNITY_ID {

// Above any kernel's pid_max: the control groups are found by name.
constexpr const char* kPid = "9999999";

// Builds the pod's JSON. The config.hash annotation is hash1 and the metadata has no uid, while
// the fixture's control group is kubepods/podhash1: the group is to be found by the hash. The test
// learns the uid from the records.
std::string staticPod() {
  nlohmann::json pod;
  pod["apiVersion"] = "v1";
  pod["kind"] = "Pod";
  pod["metadata"] = {{"name", "web-0"}, {"namespace", "shop"}};
  pod["metadata"]["annotations"] = {{"kubernetes.io/config.hash", "hash1"},
                                     {"kubernetes.io/config.mirror", "hash1"}};
  pod["spec"] = {{"nodeName", "node-1"}};
  pod["spec"]["containers"] = nlohmann::json::array({{{"name", "app"}, {"image", "nginx:1"}}});
  nlohmann::json st = {{"name", "app"},     {"containerID", "containerd://c1"}, {"image", "nginx:1"},
                       {"imageID", "sha256:1"}, {"restartCount", 0},               {"started", true}};
  st["state"] = {{"running", {{"startedAt", "2026-12-13T10:00:00Z"}}}};
  pod["status"] = {{"phase", "Running"}, {"podIP", "10.0.0.5"}};
  // array({st}) copies st, so its state has to be set before this line.
  pod["status"]["containerStatuses"] = nlohmann::json::array({st});
  return pod.dump();
}

class KubernetesStatsTest : public KubeNodeTest {
 protected:
  void SetUp() override {
    serveNode(R"({"apiVersion":"v1","kind":"Node","metadata":{"name":"node-1"}})");

    // cgroup v2: the pod's group and its container's.
    dir_.Write("cgroup/cgroup.controllers", "cpu memory io\n");
    // Both groups get the same numbers, for the tests check which records arrive and not these
    // values. They still agree: 600 user and 400 system make the 1000 of usage_usec.
    for (const std::string g : {"cgroup/kubepods/podhash1", "cgroup/kubepods/podhash1/c1"}) {
      dir_.Write(g + "/cpu.stat", "usage_usec 1000\nuser_usec 600\nsystem_usec 400\n");
      dir_.Write(g + "/memory.current", "4096\n");
      dir_.Write(g + "/memory.stat", "inactive_file 1024\n");
    }
    // proc: the container's process with its namespace, net/dev and a
    // listening socket; pid 1's namespace is another file (not the host's).
    const std::string p = std::string("proc/") + kPid;
    // A cgroup v2 line: hierarchy 0, no controller names, then the path below the cgroup root. It
    // has to match the container's directory written above.
    dir_.Write(p + "/cgroup", "0::/kubepods/podhash1/c1\n");
    dir_.Write(p + "/ns/net", "pod namespace");
    dir_.Write("proc/1/ns/net", "host namespace");
    dir_.Write(p + "/net/dev",
               "Inter-|   Receive                                                |  Transmit\n"
               " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo "
               "colls carrier compressed\n"
               "  eth0:    1000      10    0    0    0     0          0         0     2000      20    0    0    0     "
               "0       0          0\n");
    const std::string header =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    dir_.Write(p + "/net/tcp", header +
                                   "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0 "
                                   "       0 12345 1 0000000000000000 100 0 0 10 0\n");
    // These tables hold a header and no rows, so the single row of net/tcp is the only socket
    // there is to report.
    for (const std::string t : {"tcp6", "udp", "udp6"}) dir_.Write(p + "/net/" + t, header);
    // Leads from the container id to its process: init_process_pid names the proc directory that
    // has the network files. The pid is joined in without quotes to make a JSON number.
    dir_.Write("containerd/runc/k8s.io/c1/state.json",
               std::string(R"({"id":"c1","init_process_pid":)") + kPid + "}");
  }

  // Has to run before the daemon starts. `lookup` is turned round in the text: false writes
  // disableLookup = true. The two network inputs read the fixture proc tree, while system_stats is
  // given the machine's /proc and takes its cgroup path from the fixture.
  void writeConf(bool lookup = false) {
    const std::string proc = (dir_.path() / "proc").string();
    dir_.Write("conf/quorvand.conf",
               generalSections("shutdownTimeout = 30s\n", "") +
                   "\n[general.containerd]\nruntimePath = " + (dir_.path() / "containerd").string() +
                   "\n\n[input.system_stats]\ndisabled.host = true\ndisabled.cgroup = false\nstatsInterval = 1s\n"
                   "pathProc = /proc\npathCgroups = " + (dir_.path() / "cgroup").string() +
                   "\n\n[input.net_stats]\nstatsInterval = 1s\npathProc = " + proc +
                   "\n\n[input.net_socket_table]\nstatsInterval = 1s\ndisableLookup = " + (lookup ? "false" : "true") +
                   "\npathProc = " + proc +
                   "\n\n" + testsupport::SplunkOutputSection(hec_.URL(), hec_.Token()));
  }

  // The fields of the records whose source is `source`.
  std::vector<nlohmann::json> fieldsOf(const std::string& source) const {
    std::vector<nlohmann::json> out;
    hec_.ForEachEvent([&](const testsupport::HECEvent& ev) {
      if (ev.Member("source") == source) out.push_back(nlohmann::json::parse(ev.Member("fields"), nullptr, false));
    });
    return out;
  }
};

TEST_F(KubernetesStatsTest, PodContainerNetworkAndSocketRecordsUntilThePodGoes) {
  api_.Apply(staticPod());
  writeConf();
  Process p(monitor());
  std::string why;
  // Two stats handlers, for the pod's group and the container's; one net_stats for the pod, whose
  // containers share a network namespace; one socket table for the container.
  const std::vector<std::pair<std::string, double>> running = {
      {"kubernetes_handlers{name=\"stats\"}", 2},
      {"kubernetes_handlers{name=\"net_stats\"}", 1},
      {"kubernetes_handlers{name=\"net_socket_table\"}", 1}};
  for (const auto& [series, want] : running)
    ASSERT_TRUE(testsupport::WaitSeries(p, port_, series, want, 60s, &why)) << why;

  std::string podUID;
  ASSERT_TRUE(testsupport::WaitFor(
      p,
      [&] {
        bool pod = false, container = false, net = false, sockets = false;
        hec_.ForEachEvent([&](const testsupport::HECEvent& ev) {
          const std::string source = ev.Member("source");
          // Without exceptions, parse gives a discarded value for text that is not JSON;
          // is_object() drops it before value() is called, which throws on anything but an object.
          auto f = nlohmann::json::parse(ev.Member("fields"), nullptr, false);
          if (!f.is_object()) return;
          const std::string object = f.value("kubernetes_stats_object", "");
          if (object == "container" && source == "/kubernetes/container/c1") container = true;
          if (object == "pod" && source.rfind("/kubernetes/pod/", 0) == 0) {
            podUID = source.substr(std::string("/kubernetes/pod/").size());
            // Pod statistics and interface counters share the object and the source; the
            // sourcetype is what tells them apart.
            if (ev.Member("sourcetype").find("net") != std::string::npos) net = true;
            else pod = true;
          }
          // Socket records have the container's source but no kubernetes_stats_object, so the
          // empty default marks them.
          if (source == "/kubernetes/container/c1" && object.empty()) sockets = true;
        });
        return pod && container && net && sockets;
      },
      60s, &why))
      << why;
  for (const auto& f : fieldsOf("/kubernetes/pod/" + podUID)) {
    EXPECT_EQ(f.value("kubernetes_namespace", ""), "shop") << f.dump();
    EXPECT_EQ(f.value("kubernetes_pod_name", ""), "web-0") << f.dump();
  }

  ASSERT_TRUE(api_.Delete("v1", "pods", "shop", "web-0"));
  for (const auto& [series, want] : running)
    ASSERT_TRUE(testsupport::WaitSeries(p, port_, series, 0, 60s, &why)) << why;
  ASSERT_TRUE(testsupport::Terminate(p, &why)) << why;
}

// The socket table names a peer by the pod that holds its address, as the
// cluster-wide watcher of pods learns it; the peer pod runs on another node.
TEST_F(KubernetesStatsTest, SocketTableNamesAPeerByItsPod) {
  const std::string p = std::string("proc/") + kPid;
  const std::string header =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  // 10.0.0.5:40000 -> 10.0.0.6:5432, established.
  dir_.Write(p + "/net/tcp", header +
                                 "   0: 0500000A:9C40 0600000A:1538 01 00000000:00000000 00:00000000 00000000     0 "
                                 "       0 12346 1 0000000000000000 100 0 0 10 0\n");
  api_.Apply(staticPod());
  // podIP is the remote address of the socket row, and nodeName is not node-1, so a watch limited
  // to the daemon's own node would not learn this name.
  api_.Apply(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"db-0","namespace":"shop","uid":"db-uid"},)"
             R"("spec":{"nodeName":"node-2","containers":[{"name":"db","image":"postgres:16"}]},)"
             R"("status":{"phase":"Running","podIP":"10.0.0.6"}})");
  writeConf(/*lookup=*/true);
  Process proc(monitor());
  std::string why;
  ASSERT_TRUE(testsupport::WaitSeries(proc, port_, "kubernetes_handlers{name=\"net_socket_table\"}", 1, 60s, &why))
      << why;
  std::string seen;
  // Records come every second. One sent before the peer is known may carry the bare address, so
  // the wait goes on until a record has the name; `seen` keeps the latest with the address for the
  // failure message.
  ASSERT_TRUE(testsupport::WaitFor(
      proc,
      [&] {
        bool named = false;
        hec_.ForEachEvent([&](const testsupport::HECEvent& ev) {
          if (ev.Member("source") != "/kubernetes/container/c1") return;
          const std::string event = ev.Member("event");
          if (event.find("10.0.0.6") != std::string::npos) seen = event;
          if (event.find("Pod: db-0 (shop)") != std::string::npos) named = true;
        });
        return named;
      },
      60s, &why))
      << why << "\nlast record with the peer: " << seen;
  ASSERT_TRUE(testsupport::Terminate(proc, &why)) << why;
}

}}  // namespace
}  // namespace quorvand::e2e_kubernetes
