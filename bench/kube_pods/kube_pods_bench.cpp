// The pods stream's conversion: recorded watch events of a realistic pod
// (about 6 KB: two containers, ten labels, resources, volumes, a ReplicaSet
// owned by a Deployment) decoded, converted (owners and namespace answered
// from the metadata cache after the first read) and reported to a sink, as
// the watcher source does for every pod event and every relist; and the
// memory a held PodInfo keeps when 1,000 pods of one workload are held.
//
//   build/bench/kube_pods_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <any>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "bench/support/live_bytes.h"
#include "core/kubernetes/api/client.h"
#include "core/log/logger.h"
#include "pipeline/input/kube/client/decode.h"
#include "pipeline/input/kube/client/http/converter.h"
#include "tests/support/kubeapi/kubeapi.h"

namespace {

using nlohmann::json;
namespace api = quorvand::core::kubernetes::api;
namespace http = quorvand::pipeline::input::kube::client::http;
namespace kubeapi = quorvand::testsupport::kubeapi;
namespace core = quorvand::core;

// Describes a resource type to the fake API server. The singular is k unchanged, capitals
// included, and k is copied because it is used twice; fields not set here keep their defaults.
kubeapi::ResourceType kind(std::string group, std::string k, std::string plural) {
  kubeapi::ResourceType t;
  t.group = std::move(group);
  t.kind = k;
  t.plural = std::move(plural);
  t.singular = k;
  return t;
}

// Eight numbered labels and two named ones make the ten. The pods and their ReplicaSet both take
// them from here, as a pod template's labels appear on both. The null value turns into an object
// at the first assignment.
json labels() {
  json l;
  for (int i = 0; i < 8; ++i) l["app.kubernetes.io/label-" + std::to_string(i)] = "value-" + std::to_string(i);
  l["app"] = "checkout";
  l["pod-template-hash"] = "7d9f8c6b5";
  return l;
}

// The 24 variables with 40-character values make up most of a container's size, and so much of the
// text a decoder has to get through for each pod.
json containerSpec(const std::string& name, int port) {
  json env = json::array();
  for (int i = 0; i < 24; ++i) env.push_back({{"name", "SETTING_" + std::to_string(i)}, {"value", std::string(40, 'v')}});
  return {{"name", name},
          {"image", "registry.example/shop/" + name + ":1.2.3"},
          {"env", env},
          {"ports", json::array({{{"name", "http"}, {"containerPort", port}, {"protocol", "TCP"}}})},
          {"resources", {{"limits", {{"cpu", "500m"}, {"memory", "512Mi"}}}, {"requests", {{"cpu", "250m"}, {"memory", "256Mi"}}}}},
          {"volumeMounts", json::array({{{"name", "logs"}, {"mountPath", "/var/log/app"}}, {{"name", "tmp"}, {"mountPath", "/tmp"}}})}};
}

// The name must be the one given to containerSpec, since Kubernetes ties a container's status to
// its spec by name. The id follows the runtime prefix, as in a real containerID.
json containerStatus(const std::string& name, const std::string& id) {
  return {{"name", name},
          {"image", "registry.example/shop/" + name + ":1.2.3"},
          {"imageID", "registry.example/shop/" + name + "@sha256:" + std::string(64, 'a')},
          {"containerID", "containerd://" + id},
          {"ready", true},
          {"restartCount", 0},
          {"started", true},
          {"state", {{"running", {{"startedAt", "2026-12-01T10:00:00Z"}}}}}};
}

// Builds one event per i for pods of the same workload: name, uid, resource version, address and
// container ids change, the rest stays equal. rsUID must be the uid the server gave the
// ReplicaSet, so that the owner reference points to an object that exists there.
std::string podEvent(int i, const std::string& rsUID) {
  // Starting at 10000 keeps the suffix at five digits up to i = 89,999, so names do not grow with
  // i. The uid's last group is held at twelve digits in the same way.
  const std::string name = "checkout-7d9f8c6b5-" + std::to_string(10000 + i);
  const std::string uid = "4f8a2c1e-9b7d-4e3a-8c6f-" + std::to_string(100000000000 + i);
  // Room for 64 characters and the terminator. The second format pads to 63 digits and appends a
  // 9, so a pod's two ids differ at equal length: i = 5 ends in 05 for the first and in 59 for the
  // second.
  char id1[65], id2[65];
  std::snprintf(id1, sizeof id1, "%064d", i);
  std::snprintf(id2, sizeof id2, "%063d9", i);
  // Lists are spelt json::array because nlohmann reads a brace list of pairs that start with a
  // string as an object, and a list of one element is easily taken for the element itself.
  json pod = {
      {"apiVersion", "v1"},
      {"kind", "Pod"},
      {"metadata",
       {{"name", name},
        {"namespace", "shop"},
        {"uid", uid},
        {"resourceVersion", std::to_string(5000 + i)},
        {"labels", labels()},
        {"annotations", {{"quorvand.example/index", "shop"}, {"kubectl.kubernetes.io/restartedAt", "2026-12-01T10:00:00Z"}}},
        {"ownerReferences", json::array({{{"apiVersion", "apps/v1"}, {"kind", "ReplicaSet"}, {"name", "checkout-7d9f8c6b5"}, {"uid", rsUID}, {"controller", true}}})}}},
      {"spec",
       {{"nodeName", "node-1"},
        {"serviceAccountName", "checkout"},
        {"volumes", json::array({{{"name", "logs"}, {"emptyDir", json::object()}}, {{"name", "tmp"}, {"emptyDir", json::object()}},
                                 {{"name", "kube-api-access"}, {"projected", {{"sources", json::array()}}}}})},
        {"containers", json::array({containerSpec("app", 8080), containerSpec("sidecar", 9090)})}}},
      {"status",
       {{"phase", "Running"},
        {"hostIP", "10.0.0.1"},
        {"podIP", "10.1.4." + std::to_string(i % 250)},
        {"startTime", "2026-12-01T10:00:00Z"},
        {"conditions", json::array({{{"type", "Ready"}, {"status", "True"}}, {{"type", "Initialized"}, {"status", "True"}}})},
        {"containerStatuses", json::array({containerStatus("app", id1), containerStatus("sidecar", id2)})}}}};
  return json{{"type", "MODIFIED"}, {"object", pod}}.dump();
}

// The cluster the conversion asks about owners and namespaces: a fake API server, a client for it
// and a cache around that client. The server is declared first, so on destruction it goes after
// the clients that use it.
struct world {
  kubeapi::FakeAPIServer api;
  std::shared_ptr<api::Client> client;
  std::shared_ptr<api::ReadClient> cached;
  std::string rsUID;

  // The order matters: types are registered before objects of them are applied, the Deployment
  // comes before the ReplicaSet that names its uid, and the ReplicaSet before any pod event that
  // needs rsUID.
  world() {
    core::log::SetLevel("error");
    api.AddResource(kubeapi::Namespaces());
    api.AddResource(kubeapi::Deployments());
    api.AddResource(kind("apps", "ReplicaSet", "replicasets"));
    api.AddResource(kind("quorvand.example", "Configuration", "configurations"));
    api.Apply(R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"shop","labels":{"team":"payments"}}})");
    // The applied text has no uid; the one read from the reply was assigned by the server.
    auto d = json::parse(api.Apply(
        R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"checkout","namespace":"shop","labels":{"app":"checkout"},"annotations":{"quorvand.example/sourcetype":"checkout"}}})"));
    json rs = {{"apiVersion", "apps/v1"},
               {"kind", "ReplicaSet"},
               {"metadata",
                {{"name", "checkout-7d9f8c6b5"},
                 {"namespace", "shop"},
                 {"labels", labels()},
                 {"ownerReferences", json::array({{{"apiVersion", "apps/v1"}, {"kind", "Deployment"}, {"name", "checkout"}, {"uid", d["metadata"]["uid"]}, {"controller", true}}})}}}};
    // Kept for podEvent, which completes the chain from pod to ReplicaSet to Deployment.
    rsUID = json::parse(api.Apply(rs.dump()))["metadata"]["uid"];
    // Address, token and CA file all come from the running fake server, so the client connects and
    // authenticates as it would in a cluster.
    api::Config cfg;
    cfg.MetricsPrefix = "kube_pods_bench";
    cfg.ServerURL = api.URL();
    cfg.BearerToken = api.Token();
    cfg.TLS.CAPath = api.CAFile();
    client = *api::NewInClusterClient(cfg);
    cached = api::WithCache(client, std::chrono::hours(1));
  }
  ~world() { (void)cached->Close(); }

  // Each call gives new known owners and a new gate but the shared clients, so converters do not
  // see each other's owners while cached metadata carries over from one benchmark to the next.
  http::ConverterConfig converter() {
    return {.Client = client,
            .Cached = cached,
            .Owners = std::make_shared<http::KnownOwners>(),
            .Gate = http::NewAllAllowedOwnershipGate()};
  }
};

// Built at the first call and shared from then on, also when the library calls a benchmark
// function repeatedly to find its iteration count. It is never deleted, so the server and clients
// last until the process ends.
world& theWorld() {
  static world* w = new world;
  return *w;
}

// What the watcher source does with an event: hand the record on.
struct countingSink {
  int64_t upserts = 0;
  size_t containers = 0;
  void Upsert(const std::shared_ptr<const quorvand::pipeline::input::kube::client::PodInfo>& p) {
    ++upserts;
    // Reads the converted record, so p must not be null, and gives the benchmark a result that
    // depends on each pod.
    containers += p->Containers.size();
  }
};

// Times the whole way of an event, from JSON text to a record handed to the sink. The decoding
// benchmarks below use the same 64 events, so their times can be set against this one.
void BM_ConvertPodEvent(benchmark::State& state) {
  auto& w = theWorld();
  http::podsStream conv(w.converter());
  std::vector<std::string> events;
  for (int i = 0; i < 64; ++i) events.push_back(podEvent(i, w.rsUID));
  auto ctx = core::Background();
  // Without this pass the first timed iterations would include requests to the server for owners
  // and namespace.
  for (const auto& e : events) (void)conv.convertEvent(ctx, e);  // fills the metadata cache
  countingSink sink;
  size_t i = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    auto ev = conv.convertEvent(ctx, events[i]);
    // SkipWithError only marks the run as failed; the loop must be left explicitly, and ev has no
    // pod to read here.
    if (!ev) {
      state.SkipWithError(ev.error().Message().c_str());
      break;
    }
    sink.Upsert(ev->Pod);
    bytes += static_cast<int64_t>(events[i].size());
    i = i + 1 == events.size() ? 0 : i + 1;
  }
  state.SetItemsProcessed(state.iterations());
  // Counts the JSON read, not the records produced.
  state.SetBytesProcessed(bytes);
  state.counters["event_bytes"] = static_cast<double>(events[0].size());
  benchmark::DoNotOptimize(sink.containers);
}
// Rates are based on wall-clock time, which also covers any waiting that the thread's CPU time
// would leave out.
BENCHMARK(BM_ConvertPodEvent)->UseRealTime();

// The share of decoding alone: the event parsed and the pod record read
// (nlohmann, the way an event the fast reader refuses is read).
void BM_DecodePodEvent(benchmark::State& state) {
  // The world is needed only for the ReplicaSet's uid, which makes the events identical to those
  // of the conversion benchmark.
  auto& w = theWorld();
  std::vector<std::string> events;
  for (int i = 0; i < 64; ++i) events.push_back(podEvent(i, w.rsUID));
  size_t i = 0;
  for (auto _ : state) {
    // Two steps: the whole event becomes a document, then the pod is read from its object member.
    // Both results are local to the iteration, so freeing them is part of the time.
    auto doc = quorvand::pipeline::input::kube::client::decode::parse(events[i]);
    auto pod = http::decodePod((*doc)["object"]);
    benchmark::DoNotOptimize(pod);
    i = i + 1 == events.size() ? 0 : i + 1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodePodEvent);

// The same with the reader the stream uses first (simdjson).
void BM_DecodePodEventFast(benchmark::State& state) {
  auto& w = theWorld();
  std::vector<std::string> events;
  for (int i = 0; i < 64; ++i) events.push_back(podEvent(i, w.rsUID));
  // One decoder serves all iterations, so what it keeps between events is reused, not set up again
  // each time.
  http::fastEventDecoder fast;
  size_t i = 0;
  for (auto _ : state) {
    // New for each event, so no field can carry over from the one before.
    std::string type;
    http::podRecord pod;
    // A refusal ends the run, because skipping the event would make the reader look faster than it
    // is.
    if (!fast.decode(events[i], type, pod)) {
      state.SkipWithError("the fast reader refused the event");
      break;
    }
    benchmark::DoNotOptimize(pod);
    i = i + 1 == events.size() ? 0 : i + 1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodePodEventFast);

// Converts 1,000 different pods of one workload, keeps only their records and spreads the heap
// growth over them. Data the records share is thus counted once and divided among all.
void BM_HeldPodBytes(benchmark::State& state) {
  auto& w = theWorld();
  http::podsStream conv(w.converter());
  constexpr int kPods = 1000;
  std::vector<std::string> events;
  for (int i = 0; i < kPods; ++i) events.push_back(podEvent(i, w.rsUID));
  // The conversion that follows comes before any heap reading, so the owner and namespace metadata
  // it caches is not charged to the pods.
  auto ctx = core::Background();
  (void)conv.convertEvent(ctx, events[0]);
  double perPod = 0;
  for (auto _ : state) {
    std::vector<std::shared_ptr<quorvand::pipeline::input::kube::client::PodInfo>> held;
    // Reserved before the baseline, so the array of pointers is not part of the result.
    held.reserve(kPods);
    const int64_t before = quorvand::bench::LiveBytes();
    for (const auto& e : events) {
      auto ev = conv.convertEvent(ctx, e);
      if (ev) held.push_back(ev->Pod);
    }
    // Read while held still owns every record. A growth of 2,048,000 bytes, for example, gives
    // 2,048 per pod. Each iteration overwrites the value, so the last one is reported.
    perPod = static_cast<double>(quorvand::bench::LiveBytes() - before) / kPods;
    benchmark::DoNotOptimize(held.data());
  }
  state.counters["bytes_per_held_pod"] = perPod;
}
// Three rounds, each starting with an empty list, since the previous round's records are released
// when its body ends.
BENCHMARK(BM_HeldPodBytes)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

// The library's main is enough here because the world's constructor sets the log level.
BENCHMARK_MAIN();
