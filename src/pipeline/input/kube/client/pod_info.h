// The records through which the agent sees the Kubernetes pods of its node:
// PodInfo (one pod, the object watcher's object, keyed by the pod's UID)
// with its ContainerInfo (keyed by runtime container ID), VolumeInfo and
// PortInfo, the shared ObjectMetadata, NamespaceInfo and NodeInfo.
//
//   auto pod = std::make_shared<client::PodInfo>();      // filled by the pods stream
//   pod->ID = uid; ...;
//   sink.Upsert(pod);                                    // then shared read-only
//   const pipeline::Definition& d = pod->GetContainerConfiguration("web");
//
// A record is built once per pod event and replaced, never changed, when
// the pod changes; after it is handed on, only the lazily parsed annotation
// configuration (once-guarded) and VolumeInfo::EnsureVolumeInfo change it.
// Every const operation is safe from any number of tasks.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "pipeline/definition.h"
#include "pipeline/event_fields.h"
#include "pipeline/input/kube/client/intern.h"
#include "pipeline/input/kube/client/volume_info.h"
#include "pipeline/watcher/contracts.h"

namespace quorvand::pipeline::watcher {
class Fingerprint;
}

namespace quorvand::pipeline::input::kube::client {

// The source prefix of annotations that configuration resources supplied.
inline constexpr std::string_view kConfigurationSourcePrefix = "configuration:";

// Metadata of a pod, namespace or owner object.
struct ObjectMetadata {
  // Fields every event of the object carries.
  std::shared_ptr<pipeline::EventFields> Fields;
  // The agent's annotations in force, and where each came from ("pod",
  // "namespace", an owner's kind in lower case, "configuration:<name>").
  StringMap Annotations;
  StringMap AnnotationSources;
  // The object's labels (interned); null when it has none.
  SharedStringMap Labels;
  std::string WorkloadKind;
  std::string WorkloadName;
  // Some metadata could not be read (namespace or owner): not final.
  bool Unresolved = false;
};

// CPU in cores, memory in bytes (ParseKubeValue).
struct Resources {
  double CPU = 0;
  double Memory = 0;
};

struct PortInfo {
  std::string Container;
  std::string Name;
  int Port = 0;
  std::string Protocol;
};

// The previous, terminated run of a container that had another ID.
struct ContainerRun {
  std::string ID;
  std::string Path;
  // Only the container-ID field, with the previous ID.
  StringMap Fields;
};

struct ContainerInfo {
  std::string Runtime;  // "docker", "cri-o", "containerd", ...
  std::string ID;       // without the runtime's scheme
  std::string Name;
  // ID, name, image, pod name and namespace joined by "/".
  std::string Path;
  // The pod's fields and the container's own.
  std::shared_ptr<pipeline::EventFields> Fields;
  int32_t Pid = 0;
  // Fields without the runtime field (statistics inputs).
  std::shared_ptr<pipeline::EventFields> StatFields;
  int RestartCount = 0;
  std::string State;  // "Running", "Terminated", "Waiting" or ""
  bool Started = false;
  std::shared_ptr<const ContainerRun> LastRun;
  Resources Limits;
  Resources Requests;

  // Writes "id", "name", "path", "runtime", "fields", "stat_fields".
  void WriteFingerprint(pipeline::watcher::Fingerprint& fp) const;
};

class KubeletPods;

// Held through std::shared_ptr (Final hands the record itself back).
class PodInfo final : public pipeline::watcher::FinalObject, public std::enable_shared_from_this<PodInfo> {
 public:
  PodInfo() = default;
  PodInfo(const PodInfo&) = delete;
  PodInfo& operator=(const PodInfo&) = delete;

  std::string ID;  // metadata.uid, the watcher key
  std::string IP;
  std::string Name;
  std::string ResourceVersion;
  std::string Path;  // name, "/", namespace
  std::string Phase;
  bool HostNetwork = false;
  ObjectMetadata Metadata;
  std::string NodeName;
  std::string Namespace;
  std::map<std::string, std::shared_ptr<ContainerInfo>> Containers;  // by container ID
  std::map<std::string, std::shared_ptr<VolumeInfo>> Volumes;        // by volume name
  // The volumes the agent cannot read, with their kind; null when none.
  std::shared_ptr<StringMap> UnreadVolumes;
  std::vector<PortInfo> Ports;
  Resources Limits;
  Resources Requests;
  core::WallTime StartTime{};
  std::string AnnotationsSubdomain;
  bool CrossNamespaceUserOutputs = false;
  bool Deleted = false;
  // The pods of the node as the watcher source knew them when it reported
  // this one: what decides whether a config.hash may name the pod's
  // kubelet folders (kubelet_dir.h). Null for a record made elsewhere.
  std::shared_ptr<KubeletPods> NodePods;

  std::string Key() const override { return ID; }
  // The pod succeeded or failed for good (a phase it never leaves) and runs
  // no container: its logs are whole.
  bool Finished() const;
  // Finished, and its metadata complete: what its lines carry is known too.
  bool Ended() const override;
  // The final version of this pod, reported deleted, given the object last
  // held for its key; trusted when its metadata is complete.
  FinalState Final(std::shared_ptr<const pipeline::watcher::Object> previous) const override;
  // "uid", "name", "namespace", "subdomain", "crossNamespaceUserOutputs",
  // "annotations", "labels", "fields": what decides whether units built
  // from the pod are rebuilt (not its phase, IP or container states).
  void WriteFingerprint(pipeline::watcher::Fingerprint& fp) const;

  // The annotation configuration, by container name ("" is the pod-wide
  // definition, always present); parsed on the first call, then cached.
  const std::map<std::string, pipeline::Definition>& GetConfiguration() const;
  // The container's own entry, else the pod-wide one.
  const pipeline::Definition& GetContainerConfiguration(const std::string& container) const;

 private:
  mutable std::once_flag configurationOnce_;
  // A pod without the agent's annotations shares one parsed default: a
  // node's thousands of finished pods then keep no definition each.
  mutable std::shared_ptr<const std::map<std::string, pipeline::Definition>> configurationV_;
};

class NamespaceInfo {
 public:
  NamespaceInfo() = default;
  NamespaceInfo(const NamespaceInfo&) = delete;
  NamespaceInfo& operator=(const NamespaceInfo&) = delete;

  std::string Name;
  // Null when the namespace was not read.
  std::shared_ptr<const ObjectMetadata> Metadata;
  std::string AnnotationsSubdomain;
  bool CrossNamespaceUserOutputs = false;

  // The namespace-wide definition parsed from its annotations on the first
  // call; null when the metadata was not read (nothing is parsed then).
  const pipeline::Definition* GetConfiguration() const;

 private:
  mutable std::once_flag annotationsOnce_;
  mutable std::unique_ptr<pipeline::Definition> annotationsV_;
};

// Metadata's base (the old pod fields) replaced by newBase in fields: every
// field of newBase, then every field of fields that oldBase does not name.
// fields itself when fields or newBase is null.
std::shared_ptr<pipeline::EventFields> rebase(const std::shared_ptr<pipeline::EventFields>& fields,
                                              const pipeline::EventFields* oldBase,
                                              const std::shared_ptr<pipeline::EventFields>& newBase);

// base's metadata with the annotations that configuration resources
// supplied taken from newer.
ObjectMetadata withConfigured(const ObjectMetadata& base, const ObjectMetadata& newer);

}  // namespace quorvand::pipeline::input::kube::client
