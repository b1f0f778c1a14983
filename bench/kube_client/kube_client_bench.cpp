// Kubernetes pod records: ParseKubeValue per quantity (the mix of a pod
// spec's CPU and memory limits and requests) and the fingerprint of a
// typical pod (two containers, ten labels, five annotations), which the
// object watcher takes for every unit of every pod at each relist.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "pipeline/input/kube/client/pod_info.h"
#include "pipeline/input/kube/client/quantity.h"
#include "pipeline/watcher/fingerprint.h"

namespace {

using namespace quorvand::pipeline;
namespace client = quorvand::pipeline::input::kube::client;

void BM_ParseKubeValue(benchmark::State& state) {
  const std::vector<std::string> quantities = {"500m", "2", "250m", "128Mi", "1Gi", "512Mi", "1.5", "100M", "2Gi", "64Ki"};
  size_t i = 0;
  double sum = 0;
  for (auto _ : state) {
    sum += client::ParseKubeValue(quantities[i]).value_or(0);
    i = i + 1 == quantities.size() ? 0 : i + 1;
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseKubeValue);

std::shared_ptr<client::PodInfo> typicalPod() {
  auto p = std::make_shared<client::PodInfo>();
  p->ID = "4f8a2c1e-9b7d-4e3a-8c6f-1d2e3f4a5b6c";
  p->Name = "checkout-7d9f8c6b5-x2k4q";
  p->Namespace = "shop";
  p->Path = p->Name + "/" + p->Namespace;
  client::StringMap labels;
  for (int i = 0; i < 10; ++i) labels["app.kubernetes.io/label-" + std::to_string(i)] = "value-" + std::to_string(i);
  p->Metadata.Labels = client::InternMap(labels);
  for (int i = 0; i < 5; ++i) {
    std::string key = "quorvand.example/setting-" + std::to_string(i);
    p->Metadata.Annotations[key] = "value-" + std::to_string(i);
    p->Metadata.AnnotationSources[key] = "pod";
  }
  p->Metadata.Fields = std::make_shared<EventFields>();
  for (const char* f : {"namespace", "pod_name", "pod_id", "node_name", "host_ip", "workload_kind", "workload_name"})
    p->Metadata.Fields->V.insert_or_assign(f, std::string(f) + "-value");
  for (const char* name : {"app", "sidecar"}) {
    auto c = std::make_shared<client::ContainerInfo>();
    c->ID = std::string(name) + "-0123456789abcdef0123456789abcdef0123456789abcdef01234567";
    c->Name = name;
    c->Runtime = "containerd";
    c->Path = c->ID + "/" + name + "/registry.example/app:1.2.3/" + p->Name + "/shop";
    c->Fields = std::make_shared<EventFields>(*p->Metadata.Fields);
    c->Fields->V.insert_or_assign("container_id", c->ID);
    c->Fields->V.insert_or_assign("container_name", name);
    c->StatFields = std::make_shared<EventFields>(*c->Fields);
    c->Fields->V.insert_or_assign("container_runtime", "containerd");
    p->Containers[c->ID] = c;
  }
  return p;
}

// The pod's fingerprint with its containers', as a unit of the pod takes it.
void BM_PodFingerprint(benchmark::State& state) {
  auto p = typicalPod();
  for (auto _ : state) {
    auto fp = watcher::NewFingerprint();
    p->WriteFingerprint(fp);
    for (const auto& [id, c] : p->Containers) c->WriteFingerprint(fp);
    benchmark::DoNotOptimize(fp.Sum());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PodFingerprint);

}  // namespace

BENCHMARK_MAIN();
