// Benchmark support: the loopback API server of the Kubernetes benchmarks,
// set up as the cluster they run in.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/kubeapi/kubeapi.h"

namespace quorvand::bench {

// Serves nodes, pods and namespaces, with node "node-1" (label role=worker)
// and namespace "bench", and the agent's configuration resources as a
// cluster with the agent installed serves them (none defined).
inline void ServeBenchCluster(testsupport::kubeapi::FakeAPIServer& api) {
  api.AddResource(testsupport::kubeapi::Nodes());
  api.AddResource(testsupport::kubeapi::Pods());
  api.AddResource(testsupport::kubeapi::Namespaces());
  testsupport::kubeapi::ResourceType configurations;
  configurations.group = "quorvand.example";
  configurations.kind = "Configuration";
  configurations.plural = "configurations";
  configurations.singular = "configuration";
  configurations.namespaced = false;
  api.AddResource(configurations);
  api.Apply(R"({"apiVersion":"v1","kind":"Node","metadata":{"name":"node-1","labels":{"role":"worker"}}})");
  api.Apply(R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"bench"}})");
}

// The daemon's [general], [general.kubernetes] and [general.containerd]
// sections for a run against `api` as node-1: data in `data`, metrics served
// on 127.0.0.1:port, output "splunk"; `kubeExtra` ends the Kubernetes
// section (metadataTTL, volumesRootDir, ...).
inline std::string BenchGeneralSections(const std::string& data, int port, testsupport::kubeapi::FakeAPIServer& api,
                                        const std::string& tokenPath, const std::string& kubeExtra,
                                        const std::string& containerdPath) {
  return "[general]\nenvironment = kubernetes\nlogLevel = info\ndataPath = " + data +
         "\ndefaultOutput = splunk\nhttpServerBinding = 127.0.0.1:" + std::to_string(port) +
         "\nhttpServerEndpoints.metrics = true\n"
         "\n[general.kubernetes]\nserviceURL = " + api.URL() + "\ntokenPath = " + tokenPath +
         "\ncertPath = " + api.CAFile() + "\nnodeName = node-1\ntimeout = 30s\n" + kubeExtra +
         "\n[general.containerd]\nruntimePath = " + containerdPath;
}

// A running pod `name` of namespace "bench" on node-1 (label app=bench),
// the mirror of a static pod whose config hash `hash` names its kubelet
// folders, without containers yet.
inline nlohmann::json BenchPod(const std::string& name, const std::string& hash) {
  return {{"apiVersion", "v1"},
          {"kind", "Pod"},
          {"metadata",
           {{"name", name},
            {"namespace", "bench"},
            {"labels", {{"app", "bench"}}},
            {"annotations", {{"kubernetes.io/config.hash", hash}, {"kubernetes.io/config.mirror", hash}}}}},
          {"spec", {{"nodeName", "node-1"}, {"containers", nlohmann::json::array()}}},
          {"status", {{"phase", "Running"}, {"containerStatuses", nlohmann::json::array()}}}};
}

// Adds container `name` of image nginx:1, running as containerd container
// `id`, to pod.
inline void AddRunningContainer(nlohmann::json& pod, const std::string& name, const std::string& id) {
  pod["spec"]["containers"].push_back({{"name", name}, {"image", "nginx:1"}});
  pod["status"]["containerStatuses"].push_back({{"name", name},
                                               {"containerID", "containerd://" + id},
                                               {"image", "nginx:1"},
                                               {"imageID", "sha256:1"},
                                               {"restartCount", 0},
                                               {"started", true},
                                               {"state", {{"running", {{"startedAt", "2026-12-13T10:00:00Z"}}}}}});
}

// The CRI logs of the containers "app" and "side" of pods 0 to pods-1 as
// BenchPod names them (pod-i, hash hi), one line each, under root.
inline void WriteBenchPodLogs(const std::filesystem::path& root, int pods) {
  for (int i = 0; i < pods; i++)
    for (const std::string c : {"app", "side"}) {
      const auto d = root / ("bench_pod-" + std::to_string(i) + "_h" + std::to_string(i)) / c;
      std::filesystem::create_directories(d);
      std::ofstream(d / "0.log") << "2026-12-13T10:00:00.000000001Z stdout F started " << c << i << "\n";
    }
}

}  // namespace quorvand::bench
