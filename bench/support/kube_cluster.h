// Benchmark support: the loopback API server of the Kubernetes benchmarks,
// set up as the cluster they run in.
#pragma once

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

}  // namespace quorvand::bench
