// The cluster-wide Kubernetes inputs' event building: recorded 3 KB core
// Events through the events input's Next (as read, and re-encoded without
// managedFields); 4 KB ConfigMaps through an object-watch input with two
// value rules and the absent-object sweep on; and the heap an object-watch
// input holds per remembered object after 100,000 distinct 4 KB objects.
//
//   build/bench/kube_inputs_bench --benchmark_counters_tabular=true
//
// Targets: 50,000 events/s (20,000 re-encoding), 20,000 objects/s, at
// most 1.5 KB held per remembered object.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "bench/support/live_bytes.h"
#include "core/jsonx/value_stream.h"
#include "core/log/logger.h"
#include "pipeline/input/kube/client/pod_info.h"
#include "pipeline/input/kube/cluster/events_input.h"
#include "pipeline/input/kube/cluster/watch_objects_input.h"

namespace {

using nlohmann::json;
namespace core = quorvand::core;
namespace pl = quorvand::pipeline;
namespace kube = quorvand::pipeline::input::kube;

// Hands out its events round and round; never ends.
class loopStream final : public kube::client::WatchStream {
 public:
  // The vector is borrowed, so it must outlive the stream. It must also hold at least one event,
  // because Next indexes it and takes a remainder by its size.
  explicit loopStream(const std::vector<std::string>* events) : events_(events) {}
  core::Result<void> Close() override { return core::Ok(); }
  // Hands out a copy of the text, held in the any as a std::string, so the recorded events stay
  // unchanged from round to round. With 64 events the position runs 0 to 63 and then returns to 0.
  core::Result<std::any> Next() override {
    const std::string& e = (*events_)[i_];
    i_ = (i_ + 1) % events_->size();
    return std::any(e);
  }

 private:
  const std::vector<std::string>* events_;
  // The position belongs to the stream, not to the vector: a second stream over the same events
  // starts again at the first one.
  size_t i_ = 0;
};

// Answers namespace lookups from memory, so the benchmarks measure event building without requests
// to an API server. Whatever name is asked for exists and has the same two labels.
class namespaces final : public kube::client::ListNamespace {
 public:
  // Takes the NameOnly answer, copies its metadata, adds the index annotation to the copy and puts
  // that copy in place of the first. The annotation is the only difference between the two
  // lookups.
  core::Result<std::shared_ptr<kube::client::NamespaceInfo>> GetNamespace(const std::string& name) override {
    auto info = NameOnly(name);
    auto meta = std::make_shared<kube::client::ObjectMetadata>(*info->Metadata);
    meta->Annotations["quorvand.example/index"] = "kube";
    info->Metadata = meta;
    return info;
  }
  // Builds new objects on each call, so a caller that changes its answer does not change
  // another's. The name goes both into the record and into the event fields.
  std::shared_ptr<kube::client::NamespaceInfo> NameOnly(const std::string& name) override {
    auto info = std::make_shared<kube::client::NamespaceInfo>();
    info->Name = name;
    auto meta = std::make_shared<kube::client::ObjectMetadata>();
    meta->Fields = std::make_shared<pl::EventFields>();
    meta->Fields->V.insert_or_assign("namespace", name);
    meta->Fields->V.insert_or_assign("namespace_labels", pl::TextList{"team=shop", "tier=web"});
    info->Metadata = meta;
    return info;
  }
};

// Writes the lowest width hex digits of v from right to left, padding with zeros and dropping
// higher digits. hex(0x1af, 4) fills in f, a, 1 and 0 and gives 01af; hex(0x12345, 4) gives 2345.
std::string hex(uint64_t v, int width) {
  static const char* d = "0123456789abcdef";
  std::string s(width, '0');
  for (int i = width - 1; i >= 0; --i, v >>= 4) s[i] = d[v & 15];
  return s;
}

// Makes a text shaped like a version 4 UUID from n alone, so each run sees the same ids. The
// product wraps at 64 bits by design, and the odd multiplier gives every n its own x. For n = 1
// the result is 9e3779b9-7f4a-4c15-a001-79b97f4a7c95; for n = 0 every digit but the fixed 4 and a
// is zero.
std::string uid(uint64_t n) {
  uint64_t x = n * 0x9E3779B97F4A7C15ull;
  return hex(x >> 32, 8) + "-" + hex(x >> 16 & 0xffff, 4) + "-4" + hex(x & 0xfff, 3) + "-a" + hex(n & 0xfff, 3) + "-" +
         hex(x ^ (n << 7), 12);
}

// A core Event as the API server sends it: about 3 KB, a third of it
// managedFields.
std::string recordedEvent(uint64_t n) {
  // Six entries that differ only in their time. The loop index is the last digit of a two-digit
  // second, so more than ten entries would produce malformed timestamps.
  json managed = json::array();
  for (int i = 0; i < 6; ++i) {
    managed.push_back({{"apiVersion", "v1"},
                       {"fieldsType", "FieldsV1"},
                       {"fieldsV1", {{"f:count", json::object()}, {"f:firstTimestamp", json::object()},
                                     {"f:involvedObject", json::object()}, {"f:lastTimestamp", json::object()},
                                     {"f:message", json::object()}, {"f:reason", json::object()},
                                     {"f:source", {{"f:component", json::object()}, {"f:host", json::object()}}},
                                     {"f:type", json::object()}}},
                       {"manager", "kubelet"},
                       {"operation", "Update"},
                       {"time", "2026-12-15T10:00:0" + std::to_string(i) + "Z"}});
  }
  // Only the resource version and the uids depend on n. The pod's uid is uid(n + 7), used in both
  // involvedObject and the message so that the two agree, while the event itself has uid(n).
  json obj = {
      {"apiVersion", "v1"},
      {"kind", "Event"},
      {"count", 3},
      {"firstTimestamp", "2026-12-15T09:58:00Z"},
      {"lastTimestamp", "2026-12-15T10:00:00Z"},
      {"involvedObject",
       {{"apiVersion", "v1"}, {"fieldPath", "spec.containers{web}"}, {"kind", "Pod"},
        {"name", "web-7d4b9c6f5d-x2x9q"}, {"namespace", "shop"}, {"resourceVersion", "48213"}, {"uid", uid(n + 7)}}},
      {"message",
       "Back-off restarting failed container web in pod web-7d4b9c6f5d-x2x9q_shop(" + uid(n + 7) +
           "): the container exited with code 1 after reading its configuration from /etc/web/config.yaml; "
           "see the container's log for the cause of the failure and the restart policy of the pod for what "
           "happens next. The kubelet backs off between restarts, doubling the delay up to five minutes."},
      {"metadata",
       {{"creationTimestamp", "2026-12-15T09:58:00Z"},
        {"managedFields", managed},
        {"name", "web-7d4b9c6f5d-x2x9q.17a1b2c3d4e5f6a7"},
        {"namespace", "shop"},
        {"resourceVersion", std::to_string(1000 + n)},
        {"uid", uid(n)}}},
      {"reason", "BackOff"},
      {"reportingComponent", "kubelet"},
      {"reportingInstance", "node-1"},
      {"source", {{"component", "kubelet"}, {"host", "node-1"}}},
      {"type", "Warning"}};
  // Wraps the object in the envelope of a watch event. dump without an indent keeps it on one
  // line, as a watch stream sends it.
  return json({{"type", "ADDED"}, {"object", obj}}).dump();
}

// A ConfigMap of about 4 KB: labels, annotations and data that differ from
// one object to the next as real ones do.
std::string recordedObject(uint64_t n, const char* type = "MODIFIED") {
  json data = json::object();
  for (int i = 0; i < 14; ++i) {
    // The seed n * 31 + i differs for every object and key, since i stays below 31. The other
    // parts repeat across objects: n = 100 and i = 3 give timeout=6s and svc-0.
    std::string v = "setting_" + std::to_string(i) + "=" + uid(n * 31 + i) + ";timeout=" + std::to_string((n + i) % 97) +
                    "s;endpoint=https://svc-" + std::to_string(n % 50) + ".shop.svc.cluster.local:8443/v" +
                    std::to_string(i % 3) + "/items?page=" + std::to_string(i) + "\n";
    // Each value is the line, the first half of it again and one more uid, so it partly repeats
    // itself without being equal to its neighbours. The key's suffix is also the end of the hash
    // rule's path in objectInput; change the two together.
    data["key-" + std::to_string(i) + ".properties"] = v + v.substr(0, v.size() / 2) + uid(n ^ i);
  }
  // Name, resource version and uid are unique to n, while labels and annotations come round again
  // through the remainders, as among objects of a few dozen releases. n % 10 completes a two-digit
  // day, 10 to 19, so the timestamp stays valid.
  json obj = {{"apiVersion", "v1"},
              {"kind", "ConfigMap"},
              {"data", data},
              {"metadata",
               {{"annotations",
                 {{"deployment.kubernetes.io/revision", std::to_string(n % 13)},
                  {"meta.helm.sh/release-name", "shop-" + std::to_string(n % 40)},
                  {"meta.helm.sh/release-namespace", "shop"}}},
                {"creationTimestamp", "2026-12-1" + std::to_string(n % 10) + "T09:58:00Z"},
                {"labels",
                 {{"app.kubernetes.io/instance", "shop-" + std::to_string(n % 40)},
                  {"app.kubernetes.io/managed-by", "Helm"},
                  {"app.kubernetes.io/name", "web"},
                  {"helm.sh/chart", "web-1." + std::to_string(n % 9) + ".0"}}},
                {"managedFields",
                 {{{"apiVersion", "v1"},
                   {"fieldsType", "FieldsV1"},
                   {"manager", "helm"},
                   {"operation", "Update"},
                   {"time", "2026-12-15T10:00:00Z"}}}},
                {"name", "web-config-" + std::to_string(n)},
                {"namespace", "shop"},
                {"resourceVersion", std::to_string(5000 + n)},
                {"uid", uid(n)}}}};
  return json({{"type", type}, {"object", obj}}).dump();
}

// Replaces only the stream factory and leaves the other hooks at their defaults. The request is
// ignored, and each stream opened starts at the first event. The lambda keeps the bare pointer, so
// the vector must outlive the input that gets these hooks.
kube::cluster::Hooks hooks(const std::vector<std::string>* events) {
  kube::cluster::Hooks h;
  h.Streams = [events](const kube::cluster::StreamRequest&) { return std::make_unique<loopStream>(events); };
  return h;
}

// The argument selects the case: 0 passes events on as read, 1 leaves out managedFields and so
// needs a new encoding. Recording and initialization happen before the loop and are not timed.
void BM_EventsNext(benchmark::State& state) {
  const bool exclude = state.range(0) != 0;
  // Declared before the input, so it is destroyed after it; the input's stream points into this
  // vector.
  std::vector<std::string> events;
  for (uint64_t i = 0; i < 64; ++i) events.push_back(recordedEvent(i));
  auto in = kube::cluster::NewKubeEventsInput(std::make_shared<pl::EventFields>(), nullptr,
                                              std::make_shared<namespaces>(), std::chrono::hours(1), "benchkube",
                                              exclude, {}, "splunk", true, std::chrono::minutes(10), hooks(&events));
  pl::Context ctx(core::Background(), "splunk");
  (void)in->Initialize(ctx);
  int64_t bytes = 0;
  for (auto _ : state) {
    auto ev = in->Next(ctx);
    // Counts the messages produced, not the events read, so the byte rate falls when managedFields
    // are excluded even at the same event rate.
    bytes += static_cast<int64_t>((*ev)->Message.size());
    benchmark::DoNotOptimize(ev);
  }
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // The size of the recorded input including its watch envelope, the same for both arguments.
  state.counters["bytes/event"] = static_cast<double>(events[0].size());
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_EventsNext)->ArgName("excludeManagedFields")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Both object benchmarks build their input here, so the speed and the memory figures belong to the
// same configuration: values under data hashed and managedFields removed.
std::shared_ptr<pl::Input> objectInput(const std::vector<std::string>* events) {
  return kube::cluster::NewKubeWatchObjectsInput(
      std::make_shared<pl::EventFields>(), nullptr, std::make_shared<namespaces>(), std::chrono::hours(1), "benchkube",
      std::chrono::minutes(10), {}, "splunk", "v1", "ConfigMap", "", false,
      {{"object.data.*.properties", "hash:sha256"}, {"object.metadata.managedFields", "remove"}}, {}, {},
      hooks(events));
}

void BM_ObjectsNext(benchmark::State& state) {
  std::vector<std::string> events;
  // 10,000 different objects, so the input meets many identities and not one repeated. Iterations
  // beyond that number come back to objects it has already seen, with the same uid and resource
  // version.
  for (uint64_t i = 0; i < 10000; ++i) events.push_back(recordedObject(i));
  auto in = objectInput(&events);
  pl::Context ctx(core::Background(), "splunk");
  (void)in->Initialize(ctx);
  for (auto _ : state) {
    auto ev = in->Next(ctx);
    benchmark::DoNotOptimize(ev);
  }
  state.counters["objects/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["bytes/object"] = static_cast<double>(events[0].size());
}
BENCHMARK(BM_ObjectsNext)->Unit(benchmark::kMicrosecond);

// Takes the live heap before and after feeding distinct objects and divides the growth by their
// number. The held bytes are the result here; the time is secondary.
void BM_RememberedObjectBytes(benchmark::State& state) {
  constexpr uint64_t kObjects = 100000;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::string> events;
    events.reserve(kObjects);
    // All texts exist before the first heap reading, so their hundreds of megabytes do not count
    // as memory held by the input.
    for (uint64_t i = 0; i < kObjects; ++i) events.push_back(recordedObject(i, "ADDED"));
    double raw = 0;
    for (const auto& e : events) raw += static_cast<double>(e.size());
    auto in = objectInput(&events);
    pl::Context ctx(core::Background(), "splunk");
    (void)in->Initialize(ctx);
    // One event first: the namespace cache, the counters and the
    // compressor are made once, not per object.
    (void)in->Next(ctx);
    // The baseline comes after the first event, so one-time allocations stay out of the figure.
    // That is why the loop starts at 1 and the divisor is kObjects - 1.
    const int64_t before = quorvand::bench::LiveBytes();
    state.ResumeTiming();
    // Each result is a temporary that dies at the end of its statement, so the events do not add
    // to the growth. With the first event this makes exactly one pass over the vector, and no
    // object comes twice.
    for (uint64_t i = 1; i < kObjects; ++i) benchmark::DoNotOptimize(in->Next(ctx));
    state.PauseTiming();
    const int64_t held = quorvand::bench::LiveBytes() - before;
    // For example, 149,998,500 bytes held over 99,999 objects are 1,500 bytes each.
    state.counters["held B/object"] = static_cast<double>(held) / static_cast<double>(kObjects - 1);
    state.counters["object B"] = raw / static_cast<double>(kObjects);
    // The input goes while the timer is stopped and while the events its stream points to still
    // exist. The timer must run again afterwards, because the benchmark loop stops it itself when
    // it ends.
    in.reset();
    state.ResumeTiming();
  }
}
// One iteration is a complete measurement over 100,000 objects; left to itself the library would
// choose the count by time.
BENCHMARK(BM_RememberedObjectBytes)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Set before a benchmark creates an input, so that messages below error level do not add to the
  // measured work. This is why the program has its own main.
  core::log::SetLevels({{"", "error"}});
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
