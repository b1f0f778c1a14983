// What the daemon tests of this folder share: a loopback API server with
// the node the daemon runs on and the namespace "shop", a loopback HTTP
// Event Collector, a temp folder for the configuration and the kubelet's
// trees, and the daemon's command line.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/daemon/daemon.h"
#include "tests/support/hec_collector/hec_collector.h"
#include "tests/support/kubeapi/kubeapi.h"
#include "tests/support/process.h"

namespace quorvand::e2e_kubernetes {

using namespace std::chrono_literals;
using testsupport::Binary;
using testsupport::Process;
namespace fs = std::filesystem;

// node-1, the node whose kubelet the tests play.
inline constexpr const char* kNode1 = R"({"apiVersion":"v1","kind":"Node","metadata":{"name":"node-1"},
  "status":{"nodeInfo":{"kubeletVersion":"v1.29.0"}}})";

// A running pod `name` of node-1 in "shop" whose one container "app"
// (`containerID`, with its scheme) mounts the emptyDir "data".
inline std::string VolumePod(const std::string& name, const std::string& containerID,
                             const std::map<std::string, std::string>& annotations,
                             const std::map<std::string, std::string>& labels = {}) {
  nlohmann::json pod = {
      {"apiVersion", "v1"},
      {"kind", "Pod"},
      {"metadata", {{"name", name}, {"namespace", "shop"}, {"annotations", annotations}}},
      {"spec",
       {{"nodeName", "node-1"},
        {"volumes", {{{"name", "data"}, {"emptyDir", nlohmann::json::object()}}}},
        {"containers",
         {{{"name", "app"}, {"image", "app:1"}, {"volumeMounts", {{{"name", "data"}, {"mountPath", "/data"}}}}}}}}},
      {"status",
       {{"phase", "Running"},
        {"podIP", "10.0.0.5"},
        {"containerStatuses",
         {{{"name", "app"},
           {"containerID", containerID},
           {"image", "app:1"},
           {"imageID", "sha256:1"},
           {"restartCount", 0},
           {"started", true},
           {"state", {{"running", {{"startedAt", "2026-12-13T10:00:00Z"}}}}}}}}}}};
  if (!labels.empty()) pod["metadata"]["labels"] = labels;
  return pod.dump();
}

// A daemon of node-1 against the loopback API server, delivering to the
// loopback collector, its metrics on port_.
class KubeNodeTest : public ::testing::Test {
 protected:
  // Serves nodes, pods and namespaces, holding `node` and the namespace
  // "shop"; writes the API token and picks the metrics port.
  void serveNode(const std::string& node = kNode1) {
    api_.AddResource(testsupport::kubeapi::Nodes());
    api_.AddResource(testsupport::kubeapi::Pods());
    api_.AddResource(testsupport::kubeapi::Namespaces());
    api_.Apply(node);
    api_.Apply(R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"shop"}})");
    token_ = dir_.Write("token", api_.Token());
    port_ = testsupport::FreePort();
  }

  // The [general] and [general.kubernetes] sections, with the keys of
  // `general` and of `kubernetes` (each line ended) added to each.
  std::string generalSections(const std::string& general, const std::string& kubernetes) const {
    return "[general]\nenvironment = kubernetes\nlogLevel = debug\ndataPath = " + (dir_.path() / "data").string() +
           "\ndefaultOutput = splunk\nhttpServerBinding = 127.0.0.1:" + std::to_string(port_) +
           "\nhttpServerEndpoints.metrics = true\n" + general + "\n[general.kubernetes]\nserviceURL = " + api_.URL() +
           "\ntokenPath = " + token_.string() + "\ncertPath = " + api_.CAFile() +
           "\nnodeName = node-1\ntimeout = 10s\n" + kubernetes;
  }

  std::vector<std::string> monitor() const {
    return {Binary(), "monitor", "--environment", "kubernetes", "--conf", (dir_.path() / "conf").string()};
  }

  testsupport::kubeapi::FakeAPIServer api_;
  testsupport::HECCollector hec_;
  testsupport::TempDir dir_;
  fs::path token_;
  int port_ = 0;
};

}  // namespace quorvand::e2e_kubernetes
