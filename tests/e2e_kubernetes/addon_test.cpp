// `quorvand monitor --environment kubernetes` as an addon beside the
// DaemonSet: it follows the pods of every node of the cluster, so with a
// DaemonSet's sections it plans no unit of what lies on a node (container
// logs, application logs, statistics, socket tables) and says once which
// sections it leaves to the DaemonSet.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>

#include "tests/e2e_kubernetes/kube_testutil.h"

namespace quorvand::e2e_kubernetes {
namespace { inline namespace QUORVAND_UNITY_ID {

std::string nodeJSON(const std::string& name) {
  return nlohmann::json{{"apiVersion", "v1"}, {"kind", "Node"}, {"metadata", {{"name", name}}}}.dump();
}

std::string podOn(const std::string& name, const std::string& node, const std::string& containerID) {
  return nlohmann::json{
      {"apiVersion", "v1"},
      {"kind", "Pod"},
      {"metadata", {{"name", name}, {"namespace", "shop"}, {"uid", name + "-uid"}}},
      {"spec", {{"nodeName", node}, {"containers", {{{"name", "app"}, {"image", "nginx:1"}}}}}},
      {"status",
       {{"phase", "Running"},
        {"podIP", "10.0.0.7"},
        {"containerStatuses",
         {{{"name", "app"},
           {"containerID", containerID},
           {"image", "nginx:1"},
           {"imageID", "sha256:1"},
           {"restartCount", 0},
           {"started", true},
           {"state", {{"running", {{"startedAt", "2026-12-13T10:00:00Z"}}}}}}}}}}}
      .dump();
}

// Lines of the watcher's "building <unit>" messages in the daemon's output.
int unitsBuilt(const std::string& out) {
  int n = 0;
  for (size_t at = 0; (at = out.find("building kube", at)) != std::string::npos; ++at) ++n;
  return n;
}

TEST(KubernetesAddonTest, AnAddonPlansNoUnitOfWhatLiesOnANode) {
  testsupport::kubeapi::FakeAPIServer api;
  api.AddResource(testsupport::kubeapi::Nodes());
  api.AddResource(testsupport::kubeapi::Pods());
  api.AddResource(testsupport::kubeapi::Namespaces());
  api.Apply(nodeJSON("node-1"));
  api.Apply(nodeJSON("node-2"));
  api.Apply(R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"shop"}})");
  api.Apply(podOn("web-0", "node-1", "containerd://c1"));
  api.Apply(podOn("api-0", "node-2", "containerd://c2"));
  testsupport::HECCollector hec;
  testsupport::TempDir dir;
  const fs::path token = dir.Write("token", api.Token());
  fs::create_directories(dir.path() / "pods");
  fs::create_directories(dir.path() / "volumes");
  const int port = testsupport::FreePort();
  auto conf = [&](bool addon) {
    dir.Write("conf/quorvand.conf",
              "[general]\nenvironment = kubernetes\nlogLevel = debug\naddon = " + std::string(addon ? "true" : "false") +
                  "\ndataPath = " + (dir.path() / "data").string() +
                  "\ndefaultOutput = splunk\nhttpServerBinding = 127.0.0.1:" + std::to_string(port) +
                  "\nhttpServerEndpoints.metrics = true\n"
                  "\n[general.kubernetes]\nserviceURL = " + api.URL() + "\ntokenPath = " + token.string() +
                  "\ncertPath = " + api.CAFile() + "\nnodeName = node-1\ntimeout = 10s\nvolumesRootDir = " +
                  (dir.path() / "volumes").string() +
                  "\n\n[input.files]\ncriOPath = " + (dir.path() / "pods").string() + "\n\n" +
                  (addon ? "[input.app_logs]\n"
                           "\n[input.system_stats]\ndisabled.host = true\ndisabled.cgroup = false\nstatsInterval = 1s\n"
                           "\n[input.net_stats]\nstatsInterval = 1s\n"
                           "\n[input.net_socket_table]\nstatsInterval = 1s\ndisableLookup = true\n"
                           "\n[input.prometheus_auto]\ninterval = 1s\n\n"
                         : "") +
                  testsupport::SplunkOutputSection(hec.URL(), hec.Token()));
  };
  std::string why;
  // The DaemonSet of the node makes the state database the addon reads.
  conf(false);
  {
    Process ds({Binary(), "monitor", "--environment", "kubernetes", "--conf", (dir.path() / "conf").string()});
    ASSERT_TRUE(testsupport::WaitSeriesAtLeast(ds, port, "kubernetes_watcher_containers", 1, 60s, &why)) << why;
    ASSERT_TRUE(testsupport::Terminate(ds, &why)) << why;
  }

  conf(true);
  Process p({Binary(), "monitor", "--environment", "kubernetes", "--conf", (dir.path() / "conf").string()});
  // The addon sees both pods, of this node and of the other.
  ASSERT_TRUE(testsupport::WaitSeries(p, port, "kubernetes_watcher_containers", 2, 60s, &why)) << why;
  ASSERT_TRUE(p.WaitForOutput("[input.system_stats], [input.net_stats], [input.net_socket_table], [input.files], "
                              "[input.app_logs] read what lies on each node; the DaemonSet collects them, not the addon",
                              30s))
      << p.Out() << p.Err();
  // Both pods were planned: the one factory an addon keeps found nothing
  // to scrape in either.
  for (const std::string uid : {"web-0-uid", "api-0-uid"})
    ASSERT_TRUE(p.WaitForOutput("no prometheus configurations for pod " + uid, 30s)) << uid << "\n" << p.Err();
  const std::string metrics = testsupport::ScrapeMetrics(port);
  ASSERT_TRUE(testsupport::Terminate(p, &why)) << why;
  const std::string out = p.Out() + p.Err();
  EXPECT_EQ(unitsBuilt(out), 0) << out;
  for (const std::string factory : {"container_logs", "app_logs", "stats", "net_stats", "net_socket_table"})
    for (const std::string family : {"kubernetes_handlers", "kubernetes_watcher_factory"})
      EXPECT_EQ(metrics.find(family + "{name=\"" + factory + "\"}"), std::string::npos)
          << family << " " << factory << "\n" << metrics;
  // What an addon does collect is still set up.
  EXPECT_NE(metrics.find("kubernetes_watcher_factory{name=\"prometheus_auto\"}"), std::string::npos) << metrics;
  int lines = 0;
  for (size_t at = 0; (at = out.find("not the addon", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 1) << out;
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::e2e_kubernetes
