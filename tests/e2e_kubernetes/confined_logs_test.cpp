// `quorvand monitor --environment kubernetes` on a node where a pod with a
// container's log folder mounted points that container's logs at a file of
// the host: the kubelet's run file is a link to it, to another container's
// json log, or the container's folder is itself a link. The host file never
// reaches the collector, each refusal is said once, and the other
// containers' lines arrive, among them one whose run file is the kubelet's
// link to its own json log under the Docker root (a CRI shim).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "tests/e2e_kubernetes/kube_testutil.h"
#include "tests/support/hec_collector/event_counts.h"

namespace quorvand::e2e_kubernetes {
namespace { inline namespace QUORVAND_UNITY_ID {

std::string criLines(const std::string& tag, int from, int to) {
  std::string out;
  for (int i = from; i < to; i++) out += "2026-12-13T10:00:00.000000001Z stdout F " + tag + "-" + std::to_string(i) + "\n";
  return out;
}

void append(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::app) << content;
}

// A running pod of node-1 with containerd containers named by their ids.
std::string pod(const std::vector<std::pair<std::string, std::string>>& containers) {
  nlohmann::json p = {
      {"apiVersion", "v1"},
      {"kind", "Pod"},
      {"metadata",
       {{"name", "web-0"},
        {"namespace", "shop"},
        {"annotations", {{"kubernetes.io/config.hash", "hash1"}, {"kubernetes.io/config.mirror", "hash1"}}}}},
      {"spec", {{"nodeName", "node-1"}, {"containers", nlohmann::json::array()}}},
      {"status", {{"phase", "Running"}, {"podIP", "10.0.0.5"}, {"containerStatuses", nlohmann::json::array()}}}};
  for (const auto& [name, id] : containers) {
    p["spec"]["containers"].push_back({{"name", name}, {"image", "nginx:1"}});
    p["status"]["containerStatuses"].push_back({{"name", name},
                                                 {"containerID", "containerd://" + id},
                                                 {"image", "nginx:1"},
                                                 {"imageID", "sha256:1"},
                                                 {"restartCount", 0},
                                                 {"started", true},
                                                 {"state", {{"running", {{"startedAt", "2026-12-13T10:00:00Z"}}}}}});
  }
  return p.dump();
}

TEST(KubernetesConfinedLogsTest, HostFilesLinkedIntoLogFoldersNeverReachTheCollector) {
  testsupport::kubeapi::FakeAPIServer api;
  testsupport::HECCollector hec;
  testsupport::TempDir dir;
  api.AddResource(testsupport::kubeapi::Nodes());
  api.AddResource(testsupport::kubeapi::Pods());
  api.AddResource(testsupport::kubeapi::Namespaces());
  api.Apply(R"({"apiVersion":"v1","kind":"Node","metadata":{"name":"node-1"},"status":{"nodeInfo":{"kubeletVersion":"v1.29.0"}}})");
  api.Apply(R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"shop"}})");
  const fs::path token = dir.Write("token", api.Token());
  const fs::path pods = dir.path() / "pods";
  const fs::path containers = dir.path() / "containers";
  fs::create_directories(dir.path() / "containerd");
  const int port = testsupport::FreePort();
  auto logDir = [&](const std::string& c) { return pods / "shop_web-0_hash1" / c; };

  // The host's secret, a file of the test's own outside every log folder.
  const fs::path shadow = dir.path() / "etc" / "shadow";
  append(shadow, criLines("SECRET root:$6$hash", 0, 20));
  append(containers / "zz" / "zz-json.log", criLines("SECRET-other", 0, 5));
  append(dir.path() / "elsewhere" / "0.log", criLines("SECRET-folder", 0, 5));

  append(logDir("app") / "0.log", criLines("app", 0, 10));
  // The run file is a link to the secret.
  fs::create_directories(logDir("evil"));
  fs::create_symlink(shadow, logDir("evil") / "0.log");
  // The kubelet's link to the container's own json log (the shim writes
  // there; the lines are in the CRI format the pipeline parses).
  append(containers / "s1" / "s1-json.log", criLines("shim", 0, 10));
  fs::create_directories(logDir("shim"));
  fs::create_symlink(containers / "s1" / "s1-json.log", logDir("shim") / "0.log");
  // A link to another container's json log.
  fs::create_directories(logDir("other"));
  fs::create_symlink(containers / "zz" / "zz-json.log", logDir("other") / "0.log");
  // The container's folder is a link to a folder outside.
  fs::create_directories(pods / "shop_web-0_hash1");
  fs::create_symlink(dir.path() / "elsewhere", logDir("moved"));
  api.Apply(pod({{"app", "a1"}, {"evil", "e1"}, {"shim", "s1"}, {"other", "o1"}, {"moved", "m1"}}));

  dir.Write("conf/quorvand.conf",
            "[general]\nenvironment = kubernetes\nlogLevel = info\ndataPath = " + (dir.path() / "data").string() +
                "\ndefaultOutput = splunk\nhttpServerBinding = 127.0.0.1:" + std::to_string(port) +
                "\nhttpServerEndpoints.metrics = true\nshutdownTimeout = 30s\n"
                "\n[general.kubernetes]\nserviceURL = " + api.URL() + "\ntokenPath = " + token.string() +
                "\ncertPath = " + api.CAFile() + "\nnodeName = node-1\ntimeout = 10s\n"
                "\n[general.containerd]\nruntimePath = " + (dir.path() / "containerd").string() +
                "\n\n[input.files]\ncriOPath = " + pods.string() + "\npath = " + containers.string() +
                "\npollingInterval = 50ms\n\n" + testsupport::SplunkOutputSection(hec.URL(), hec.Token()));

  auto arrived = [&](const std::string& tag, int from, int to) { return testsupport::Arrived(hec, tag, from, to); };

  Process p({Binary(), "monitor", "--environment", "kubernetes", "--conf", (dir.path() / "conf").string()});
  std::string why;
  ASSERT_TRUE(testsupport::WaitFor(p, [&] { return arrived("app", 0, 10) && arrived("shim", 0, 10); }, 90s, &why))
      << why << p.Out() << p.Err();
  // Later lines, and a link swapped in for a rotated generation meanwhile.
  fs::create_symlink(shadow, logDir("app") / "0.log.20261213-100000");
  append(logDir("app") / "0.log", criLines("app", 10, 20));
  append(containers / "s1" / "s1-json.log", criLines("shim", 10, 20));
  ASSERT_TRUE(testsupport::WaitFor(p, [&] { return arrived("app", 10, 20) && arrived("shim", 10, 20); }, 90s, &why))
      << why << p.Out() << p.Err();
  EXPECT_TRUE(p.WaitForOutput(logDir("app").string() + "/0.log.20261213-100000 is a symbolic link to " +
                                  shadow.string(),
                              30s))
      << p.Out() << p.Err();
  append(logDir("app") / "0.log", criLines("app", 20, 30));
  ASSERT_TRUE(testsupport::WaitFor(p, [&] { return arrived("app", 20, 30); }, 90s, &why)) << why;
  ASSERT_TRUE(testsupport::Terminate(p, &why)) << why;

  testsupport::ExpectEachOnceWithout(hec, "SECRET");
  const std::string log = p.Out() + p.Err();
  auto once = [&](const std::string& text) {
    EXPECT_EQ(testsupport::Occurrences(log, text), 1u) << text << "\n" << log;
  };
  once(logDir("evil").string() + "/0.log is a symbolic link to " + shadow.string() + "; it is not read");
  once(logDir("other").string() + "/0.log is a symbolic link to " + (containers / "zz" / "zz-json.log").string() +
       "; it is not read: the only link followed there is one to the container's own log " +
       (containers / "o1" / "o1-json.log").string());
  once("the log folder " + logDir("moved").string() + " is a symbolic link to " +
       (dir.path() / "elsewhere").string());
  once(logDir("app").string() + "/0.log.20261213-100000 is a symbolic link to " + shadow.string());
  EXPECT_EQ(log.find(logDir("shim").string() + "/0.log is a symbolic link"), std::string::npos) << log;
}

}  // namespace
}  // namespace
}  // namespace quorvand::e2e_kubernetes
