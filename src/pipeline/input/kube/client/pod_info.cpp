/*
 * Merges a pod's newest record with the one known before, and derives container configuration from
 * annotations. Final takes live state such as phase, volumes and the set of containers from the
 * newer record, but keeps the earlier metadata and container fields unless those were unresolved
 * and the newer ones are not. A merged pod is a new object, so it parses its own annotations when
 * first asked. The fingerprints cover identity and metadata, not live state.
 */
#include "pipeline/input/kube/client/pod_info.h"

#include "pipeline/input/annotations_parser.h"
#include "pipeline/watcher/fingerprint.h"

namespace quorvand::pipeline::input::kube::client {

namespace {

// Searching from position 0 only makes this a prefix test; a key without a recorded source counts
// as not configured.
bool fromConfiguration(const StringMap& sources, const std::string& key) {
  auto it = sources.find(key);
  return it != sources.end() && it->second.rfind(kConfigurationSourcePrefix, 0) == 0;
}

}  // namespace

void ContainerInfo::WriteFingerprint(watcher::Fingerprint& fp) const {
  fp.String("id", ID)
      .String("name", Name)
      .String("path", Path)
      .String("runtime", Runtime)
      .Fields("fields", Fields.get())
      .Fields("stat_fields", StatFields.get());
}

// Phase, IP, ports and containers are not written, so a change in these alone leaves the pod's
// digest as it is.
void PodInfo::WriteFingerprint(watcher::Fingerprint& fp) const {
  // Maps are written in key order, so the same labels read in another
  // order give the same digest.
  fp.String("uid", ID)
      .String("name", Name)
      .String("namespace", Namespace)
      .String("subdomain", AnnotationsSubdomain)
      .Bool("crossNamespaceUserOutputs", CrossNamespaceUserOutputs)
      .Map("annotations", &Metadata.Annotations)
      .Map("labels", Metadata.Labels.get())
      .Fields("fields", Metadata.Fields.get());
}

// Moves a container's fields from one pod-level base to another. Names found in oldBase are
// skipped, whatever their value, so that newBase supplies them: with fields {app, container} and
// an old base {app}, only container is copied. Without fields or a new base the input is returned
// as it is.
std::shared_ptr<pipeline::EventFields> rebase(const std::shared_ptr<pipeline::EventFields>& fields,
                                              const pipeline::EventFields* oldBase,
                                              const std::shared_ptr<pipeline::EventFields>& newBase) {
  if (!fields || !newBase) return fields;
  auto out = pipeline::EventFields::Over(newBase, 0);
  for (const auto& [name, value] : fields->V) {
    if (oldBase != nullptr && oldBase->V.contains(name)) continue;
    out->V.insert_or_assign(name, value);
  }
  return out;
}

// Keeps base except for annotations sourced from configuration, which follow newer. With base {a:
// "1" from the pod, b: "2" from configuration} and newer {a: "9" from the pod}, the result keeps a
// as "1" and loses b.
ObjectMetadata withConfigured(const ObjectMetadata& base, const ObjectMetadata& newer) {
  ObjectMetadata out = base;
  for (const auto& [key, source] : base.AnnotationSources) {
    if (source.rfind(kConfigurationSourcePrefix, 0) != 0) continue;
    if (fromConfiguration(newer.AnnotationSources, key)) continue;
    auto value = newer.Annotations.find(key);
    // The key is no longer configured but still has a value from another source, which replaces
    // the old configured one together with its source.
    if (value != newer.Annotations.end()) {
      out.Annotations[key] = value->second;
      auto src = newer.AnnotationSources.find(key);
      out.AnnotationSources[key] = src == newer.AnnotationSources.end() ? std::string() : src->second;
    } else {
      out.Annotations.erase(key);
      out.AnnotationSources.erase(key);
    }
  }
  // Runs after the loop above and adds or overwrites configured values, even where base holds the
  // key from another source.
  for (const auto& [key, source] : newer.AnnotationSources) {
    if (source.rfind(kConfigurationSourcePrefix, 0) != 0) continue;
    auto value = newer.Annotations.find(key);
    if (value == newer.Annotations.end()) continue;
    out.Annotations[key] = value->second;
    out.AnnotationSources[key] = source;
  }
  return out;
}

// The phase alone is not enough: one container still marked Running keeps the pod unfinished,
// while a pod with no containers passes on its phase.
bool PodInfo::Finished() const {
  if (Phase != "Succeeded" && Phase != "Failed") return false;
  for (const auto& [id, c] : Containers)
    if (c && c->State == "Running") return false;
  return true;
}

bool PodInfo::Ended() const { return !Deleted && !Metadata.Unresolved && Finished(); }

watcher::FinalObject::FinalState PodInfo::Final(std::shared_ptr<const watcher::Object> previous) const {
  auto prev = std::dynamic_pointer_cast<const PodInfo>(previous);
  // Metadata that was never resolved is not worth keeping once resolved metadata arrives, so this
  // record is then used whole, as if it were the first.
  if (prev && prev->Metadata.Unresolved && !Metadata.Unresolved) prev.reset();
  if (!prev) return {weak_from_this().lock(), !Metadata.Unresolved};

  bool newContainer = false;
  for (const auto& [id, c] : Containers) newContainer = newContainer || !prev->Containers.contains(id);

  auto out = std::make_shared<PodInfo>();
  out->ID = ID;
  out->IP = IP;
  out->Name = Name;
  out->ResourceVersion = ResourceVersion;
  out->Path = Path;
  out->Phase = Phase;
  out->HostNetwork = HostNetwork;
  out->NodeName = NodeName;
  out->Namespace = Namespace;
  out->Volumes = Volumes;
  out->UnreadVolumes = UnreadVolumes;
  out->Ports = Ports;
  out->Limits = Limits;
  out->Requests = Requests;
  out->StartTime = StartTime;
  out->Deleted = Deleted;
  out->NodePods = NodePods;
  // Configured annotations are refreshed only when a container appears and both records are
  // resolved; otherwise the earlier metadata stays, even if this record's annotations differ.
  bool bothResolved = !prev->Metadata.Unresolved && !Metadata.Unresolved;
  out->Metadata = bothResolved && newContainer ? withConfigured(prev->Metadata, Metadata) : prev->Metadata;
  out->AnnotationsSubdomain = prev->AnnotationsSubdomain;
  out->CrossNamespaceUserOutputs = prev->CrossNamespaceUserOutputs;
  // Only this record's containers are walked, so those that are gone drop out of the result.
  for (const auto& [id, c] : Containers) {
    // A copy is changed, since the container record is still shared with this pod.
    auto copy = std::make_shared<ContainerInfo>(*c);
    if (auto known = prev->Containers.find(id); known != prev->Containers.end()) {
      copy->Fields = known->second->Fields;
      copy->StatFields = known->second->StatFields;
    } else {
      // A new container's fields were built over this record's pod fields, but the result carries
      // the earlier ones, so they are moved onto that base.
      copy->Fields = rebase(c->Fields, Metadata.Fields.get(), prev->Metadata.Fields);
      copy->StatFields = rebase(c->StatFields, Metadata.Fields.get(), prev->Metadata.Fields);
    }
    out->Containers.emplace(id, std::move(copy));
  }
  // Unresolved new metadata does no harm while the containers are the same, since their known
  // fields are reused. A new container then has fields from an unresolved record, which makes the
  // result untrusted.
  bool trusted = !prev->Metadata.Unresolved && !(Metadata.Unresolved && newContainer);
  return {out, trusted};
}

const std::map<std::string, pipeline::Definition>& PodInfo::GetConfiguration() const {
  // Concurrent first callers wait for a single parse, and annotations changed after it are not
  // seen.
  std::call_once(configurationOnce_, [this] {
    if (Metadata.Annotations.empty()) {
      // Nothing to parse: the same pod-wide default for every such pod.
      static const auto shared = std::make_shared<const std::map<std::string, pipeline::Definition>>(
          input::ParseAnnotated({.Subject = {}, .Annotations = {}, .AnnotationSources = {}, .AnnotationsSubdomain = {},
                                 .SkipVerify = false, .Namespace = {}, .CrossNamespaceUserOutputs = false}));
      configurationV_ = shared;
      return;
    }
    auto parsed = input::ParseAnnotated({.Subject = Namespace + "/" + Name,
                                         .Annotations = Metadata.Annotations,
                                         .AnnotationSources = Metadata.AnnotationSources,
                                         .AnnotationsSubdomain = AnnotationsSubdomain,
                                         .SkipVerify = false,
                                         .Namespace = Namespace,
                                         .CrossNamespaceUserOutputs = CrossNamespaceUserOutputs});
    // Guarantees the pod-wide entry that GetContainerConfiguration falls back to for a container
    // without its own.
    parsed.try_emplace("");
    configurationV_ = std::make_shared<const std::map<std::string, pipeline::Definition>>(std::move(parsed));
  });
  return *configurationV_;
}

const pipeline::Definition& PodInfo::GetContainerConfiguration(const std::string& container) const {
  const auto& all = GetConfiguration();
  auto it = all.find(container);
  return it != all.end() ? it->second : all.at("");
}

const pipeline::Definition* NamespaceInfo::GetConfiguration() const {
  std::call_once(annotationsOnce_, [this] {
    // Absent metadata also uses up the single run, so this object then returns null for good.
    if (!Metadata) return;
    auto defs = input::ParseAnnotated({.Subject = "namespace/" + Name,
                                       .Annotations = Metadata->Annotations,
                                       .AnnotationSources = {},
                                       .AnnotationsSubdomain = AnnotationsSubdomain,
                                       .SkipVerify = true,
                                       .Namespace = Name,
                                       .CrossNamespaceUserOutputs = CrossNamespaceUserOutputs});
    // Only the entry under the empty name is kept, default-made if the parser gave none; entries
    // for named containers are dropped.
    annotationsV_ = std::make_unique<pipeline::Definition>(std::move(defs[""]));
  });
  return annotationsV_.get();
}

}  // namespace quorvand::pipeline::input::kube::client
