// The Kubernetes backend's discovery source: the pods of this node, read
// from the pods list-then-watch stream and reported to the object watcher
// as PodInfo records, keyed by pod UID.
//
//   kwatcher::Config cfg{.Client = client, .APIGate = gate, .NodeName = node, .Metadata = meta,
//                        .MetadataTTL = 30s, .Watches = {{"Namespace", "v1"}}, .RelistInterval = 10min};
//   auto source = kwatcher::NewSource(cfg);          // validates; error texts below
//   if (!source) return source.error();
//   watcher::New({.Name = "kuberneteswatcher", .Source = *source, ...});   // calls Run once
//
// Every complete list of pods is bracketed by BeginEnumeration and
// EndEnumeration; watched deletions of pods with containers come as
// DeleteFinal (Deleted set), pods without containers as Delete. Beside the
// pods, the source watches the auxiliary kinds of Watches (namespaces,
// workloads, configuration resources): when one of their objects appears,
// changes in what pod metadata takes from it, is deleted or vanishes, a
// rebuild is requested; requests are looked at every RebuildDelay and any
// number of them gives one rebuild, which throws the pods client away and
// lists every pod again with fresh metadata.
//
// Every reported pod carries the run's book of the node's pods
// (PodInfo::NodePods), which decides whether a pod's config.hash may name
// its kubelet folders (client/kubelet_dir.h). While a complete list runs,
// pods that claim a config.hash are held back to its end, so that they are
// judged against every pod of the list; a pod whose kubelet uid another
// pod's arrival, departure or claim may have changed is reported again.
//
// A Source is inert until Run, which holds all run-time state; Run serves
// one caller at a time and is the only caller of the sink.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "pipeline/input/kube/client/http/owners.h"
#include "pipeline/input/kube/client/http/pods_stream.h"
#include "pipeline/input/kube/metadata_config.h"
#include "pipeline/watcher/contracts.h"

namespace quorvand::core::kubernetes::api {
class Client;
}

namespace quorvand::pipeline::input::kube::watcher {

// One auxiliary kind: "Namespace" of "v1", "Deployment" of "apps/v1",
// "configuration" of "quorvand.example/v1".
struct Watch {
  std::string Kind;
  std::string APIVersion;
};

struct Config {
  // Required.
  std::shared_ptr<core::kubernetes::api::Client> Client = {};
  // The container runtimes asked for process IDs (each may be absent).
  client::http::RuntimeClients Runtimes = {};
  // Which owner kinds may be read. Required.
  std::shared_ptr<client::http::KubernetesAPIGate> APIGate = {};
  std::string NodeName = {};
  kube::MetadataConfig Metadata = {};
  // Time-to-live of the metadata cache in front of Client, one per pods client.
  core::Duration MetadataTTL = {};
  std::vector<Watch> Watches = {};
  // Re-list interval of the pods stream and of every auxiliary watch; > 0.
  core::Duration RelistInterval = {};
  // The delay between two looks at pending rebuild requests, asked anew
  // each time; unset: 5 s plus 0 to 19 whole seconds drawn at random.
  std::function<core::Duration()> RebuildDelay = {};
  // The clock of the rebuild delays and of the converter's warning limits.
  core::Clock* Clock = &core::RealClock();
  // The clock of the pods stream's waits (its back-off) and its watches'
  // timers; null: the real clock.
  core::Clock* StreamClock = nullptr;

  // "kubernetes source: client is required", "kubernetes source: api gate
  // is required", "kubernetes source: relist interval must be positive",
  // "kubernetes source: invalid watch %q/%q" (API version, kind); the first
  // that applies.
  core::Result<void> Validate() const;
};

class Source final : public pipeline::watcher::Source {
 public:
  explicit Source(Config config) : config_(std::move(config)) {}
  // Reports the node's pods into sink until ctx ends; then returns ctx's
  // error (never success) once every task of the run has ended.
  core::Result<void> Run(const core::Context& ctx, pipeline::watcher::Sink& sink) override;

 private:
  const Config config_;
};

// The source, with the default RebuildDelay when none is set; the
// validation error otherwise.
core::Result<std::shared_ptr<Source>> NewSource(Config config);

// Compact JSON with object members in ascending key order; the input itself
// when it does not parse; empty for empty.
std::string canonicalJSON(std::string_view raw);

}  // namespace quorvand::pipeline::input::kube::watcher
