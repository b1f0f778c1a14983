/*
 * Turns watch events of the Kubernetes API into the PodInfo records the pipeline works with.
 * convertEvent decodes an event and podMetadataToPodInfo builds the record in a fixed order: the
 * pod's own fields, its owners, the workload, volumes, namespace, containers, resources and ports,
 * and last the configurations loaded at construction. The order carries meaning, since annotations
 * and the workload are taken from the first source that has them. Owners and namespaces are read
 * through sharedReads, which can keep answers between share and forget. Owner walks recurse
 * through traverseOwner and resolveOwner, bounded by depth and by the UIDs on the current chain.
 */
#include "pipeline/input/kube/client/http/converter.h"

#include <fmt/format.h>


#include "core/httpx/request_head.h"
#include "core/httpx/response.h"
#include "core/httpx/url.h"
#include "core/kubernetes/api/client.h"
#include "core/metrics/metrics.h"
#include "core/text/text.h"
#include "pipeline/input/kube/client/decode.h"
#include "pipeline/input/kube/client/http/filter_annotations.h"
#include "pipeline/input/kube/client/http/lookups.h"
#include "pipeline/input/kube/client/http/text.h"
#include "pipeline/input/kube/client/log.h"
#include "pipeline/input/kube/client/quantity.h"
#include "pipeline/report_limiter.h"

namespace quorvand::pipeline::input::kube::client::http {

namespace api = core::kubernetes::api;

core::Result<void> sharedReads::GetItem(const core::Context& ctx, const api::GetItemRequest& req,
                                        nlohmann::json& dest) {
  return to_->GetItem(ctx, req, dest);
}

// Answers from the store of shared answers when one is there and otherwise asks the wrapped
// reader. The lock is not held during the request, so two callers that miss at once may both ask;
// the later answer then replaces the earlier.
core::Result<std::shared_ptr<const std::string>> sharedReads::GetItemBody(const core::Context& ctx,
                                                                          const api::GetItemRequest& req) {
  std::string key;
  for (const std::string* part : {&req.Namespace, &req.Kind, &req.APIVersion, &req.Name, &req.Accept}) {
    key += *part;
    // The NUL ends each part, so that "ab" with "c" and "a" with "bc" make different keys.
    key += '\0';
  }
  key += std::to_string(req.CacheTTL.count());
  {
    std::lock_guard lock(mu_);
    // An empty key marks sharing as off for the rest of the call: nothing is looked up and nothing
    // is stored.
    if (!sharing_) key.clear();
    if (auto it = answers_.find(key); !key.empty() && it != answers_.end()) return it->second;
  }
  auto got = to_->GetItemBody(ctx, req);
  // Failures are shared like answers, which spares repeated requests for an object that cannot be
  // read. The exception is a failure while the caller's context is done: it may speak of that
  // caller alone and must not be handed to others.
  if (key.empty() || (!got && ctx.Done())) return got;
  std::lock_guard lock(mu_);
  answers_.insert_or_assign(std::move(key), got);
  return got;
}

core::Result<std::string> sharedReads::List(const core::Context& ctx, const api::ListRequest& req,
                                            const api::ItemFunc& fn) {
  return to_->List(ctx, req, fn);
}

std::unique_ptr<api::WatchResponse> sharedReads::Watch(const core::Context& ctx, const api::WatchRequest& req) {
  return to_->Watch(ctx, req);
}

void sharedReads::share() {
  std::lock_guard lock(mu_);
  sharing_ = true;
}

void sharedReads::forget() {
  // Declared before the lock, so it is destroyed after the lock is released: freeing many bodies
  // then does not hold up other readers.
  std::unordered_map<std::string, core::Result<std::shared_ptr<const std::string>>> gone;
  std::lock_guard lock(mu_);
  gone.swap(answers_);
}

// The steps depend on each other: the warning limiter needs the clock, and loadConfigurations
// needs the limiter. Without a Cached reader both shared_ and namespaces_ stay empty; owners are
// then known by recall or reference, and namespace metadata is left out.
podsStream::podsStream(ConverterConfig config) : config_(std::move(config)) {
  if (config_.Clock == nullptr) config_.Clock = &core::RealClock();
  if (!config_.ConfigurationWarnings)
    config_.ConfigurationWarnings = NewConfigurationWarnings(*config_.Clock);
  if (config_.Cached) {
    shared_ = std::make_shared<sharedReads>(config_.Cached);
    namespaces_ = NewListNamespace(shared_, config_.Metadata, core::Duration(0));
  }
  loadConfigurations();
}

std::shared_ptr<api::ReadClient> podsStream::client() const { return config_.Client; }

// With the prefix "kubernetes_" and the separator "_", the parts "pod" and "name" give
// "kubernetes_pod_name". An empty second part leaves out the separator too.
std::string podsStream::field(std::string_view a, std::string_view b) const {
  std::string out;
  out.reserve(config_.Metadata.Prefix.size() + a.size() + config_.Metadata.FieldsSeparator.size() + b.size());
  out += config_.Metadata.Prefix;
  out += a;
  if (!b.empty()) {
    out += config_.Metadata.FieldsSeparator;
    out += b;
  }
  return out;
}

// The first warning for a key passes, and later ones pass once more than kResolveWarningPeriod has
// gone by since the last that passed. A refused call does not move the time, so a steady failure
// is still reported once per period.
bool podsStream::allowWarning(const std::string& key) {
  const auto now = config_.Clock->Steady();
  auto [it, fresh] = apiAccessWarningsSkip_.try_emplace(key, now);
  if (fresh) return true;
  if (now - it->second > kResolveWarningPeriod) {
    it->second = now;
    return true;
  }
  return false;
}

// The fast reader is tried first, and the general decoder has the last word whenever it declines.
// An error returned from here is therefore always the general decoder's.
core::Result<PodsStream::Event> podsStream::convertEvent(const core::Context& ctx, std::string_view event) {
  PodsStream::Event out;
  podRecord pod;
  if (!fast_.decode(event, out.Type, pod)) {
    // The exact error, or the event the fast reader would not vouch for.
    out.Type.clear();
    pod = podRecord{};
    if (auto r = decodePodEvent(event, out.Type, pod); !r) return core::Fail(r.error());
  }
  out.Pod = podMetadataToPodInfo(ctx, pod);
  return out;
}

// Writes type only when the event has one, so a caller that reuses the string must clear it first.
// The pod is replaced whole, and only after everything has decoded.
core::Result<void> decodePodEvent(std::string_view event, std::string& type, podRecord& pod) {
  auto doc = client::decode::parse(event);
  if (!doc) return core::Fail(doc.error());
  if (!doc->is_object()) return core::Fail("json: cannot unmarshal the watch event: not an object");
  if (auto r = client::decode::text(*doc, "type", "", type); !r) return core::Fail(r.error());
  auto obj = client::decode::member(*doc, "object", "", nlohmann::json::value_t::object);
  if (!obj) return core::Fail(obj.error());
  // An event with a missing or null object is decoded as if the object were empty, so decodePod
  // gets a JSON object in either case.
  static const nlohmann::json kEmpty = nlohmann::json::object();
  auto decoded = decodePod(*obj ? **obj : kEmpty);
  if (!decoded) return core::Fail(decoded.error());
  pod = std::move(*decoded);
  return core::Ok();
}

namespace {

// A readable volume's record or the kind of an unread one.
struct podVolumeResult {
  std::shared_ptr<client::VolumeInfo> readable;
  std::string unreadKind;
};

// Sorts a volume into one of two results: a record when its files can be looked for, or the kind
// under which it is listed as unread. Exactly one of the two is meaningful, and the caller tells
// them apart by the pointer.
podVolumeResult podVolume(const volumeSpec& v, const objectMeta& pod) {
  auto readable = [&](std::string type) {
    auto info = std::make_shared<client::VolumeInfo>();
    info->Name = v.name;
    info->Type = std::move(type);
    return podVolumeResult{std::move(info), {}};
  };
  const std::string& m = v.member;
  if (m == "emptyDir") return readable("emptyDir");
  if (m == "hostPath") {
    // An empty type means Kubernetes checks nothing before mounting, so it is taken as a
    // directory. Others, such as "File" or "Socket", go to the unread volumes.
    if (v.hostPathType.empty() || v.hostPathType == "Directory" || v.hostPathType == "DirectoryOrCreate") {
      auto r = readable("hostPath");
      r.readable->HostPath = v.hostPath;
      return r;
    }
    return {nullptr, "hostPath"};
  }
  if (m == "persistentVolumeClaim") {
    auto r = readable("persistentVolumeClaim");
    r.readable->PVCNamespace = pod.ns;
    r.readable->PVCClaimName = v.claimName;
    return r;
  }
  if (m == "ephemeral") {
    auto r = readable("ephemeral");
    r.readable->PVCNamespace = pod.ns;
    // Kubernetes names the claim of an ephemeral volume after pod and volume: pod "web-0" with
    // volume "data" gives "web-0-data". The pod's UID is kept with it because a claim made by
    // someone else can bear the same name.
    r.readable->PVCClaimName = pod.name + "-" + v.name;
    r.readable->PVCOwnerUID = pod.uid;
    return r;
  }
  if (m == "csi") return readable("csi");
  return {nullptr, m};
}

// The pod spec's container of a status: the entry at the same index when its name matches,
// else the first entry of that name, else none.
const containerSpec* specFor(const std::vector<containerSpec>& specs, size_t index, const std::string& name) {
  if (index < specs.size() && specs[index].name == name) return &specs[index];
  for (const auto& s : specs)
    if (s.name == name) return &s;
  return nullptr;
}

// The entries of status whose keys (without regard to case) spec declares.
std::optional<client::StringMap> declared(const std::optional<client::StringMap>& spec,
                                          const std::optional<client::StringMap>& status) {
  // No declaration gives no value, while a declaration without a status gives an empty map. With a
  // spec of cpu=1 and a status of cpu=2 and memory=1Gi the result is cpu=2: the value comes from
  // the status, and the undeclared memory is dropped.
  if (!spec) return std::nullopt;
  client::StringMap out;
  if (!status) return out;
  for (const auto& [key, value] : *status) {
    for (const auto& [want, ignored] : *spec) {
      if (core::httpx::server::EqualFoldASCII(key, want)) {
        out.insert_or_assign(key, value);
        break;
      }
    }
  }
  return out;
}

// A missing field does not match, nor does a value that is neither text nor a list of texts. A
// list matches when one of its items does, so an empty list never matches. The reference kinds may
// be null and are tested before use.
bool filterMatches(const pipeline::EventFields& fields, const std::string& name, const core::regexpx::Regexp& re) {
  const pipeline::FieldValue* v = fields.Lookup(name);
  if (v == nullptr) return false;
  if (const auto* s = std::get_if<std::string>(v)) return re.Match(*s);
  if (const auto* s = std::get_if<pipeline::TextRef>(v)) return *s && re.Match(**s);
  auto anyOf = [&](const pipeline::TextList& list) {
    for (const auto& item : list)
      if (re.Match(item)) return true;
    return false;
  };
  if (const auto* l = std::get_if<pipeline::TextList>(v)) return anyOf(*l);
  if (const auto* l = std::get_if<pipeline::TextListRef>(v)) return *l && anyOf(**l);
  return false;
}

}  // namespace

// Always returns a record: owners, a namespace or containers that cannot be read leave gaps or the
// Unresolved mark, not an error. The order of the steps below decides which source wins, so moving
// one changes results.
std::shared_ptr<client::PodInfo> podsStream::podMetadataToPodInfo(const core::Context& ctx, const podRecord& pod) {
  const auto& md = pod.metadata;
  const auto& meta = config_.Metadata;
  // Not made in one block with its count: the source's book keeps a weak
  // reference to each pod it reports, which would hold the whole record of
  // a pod the watcher has let go (thousands of finished pods) until its
  // next event.
  std::shared_ptr<client::PodInfo> info(new client::PodInfo());
  info->ID = md.uid;
  info->Name = md.name;
  info->Namespace = md.ns;
  info->ResourceVersion = md.resourceVersion;
  info->Path = md.name + "/" + md.ns;
  info->IP = pod.podIP;
  info->Phase = pod.phase;
  info->HostNetwork = pod.hostNetwork;
  info->NodeName = pod.nodeName;
  if (!pod.startTime.empty()) {
    // A start time that does not parse is treated like a missing one, and StartTime keeps its
    // default.
    if (auto t = core::text::ParseRFC3339(pod.startTime))
      info->StartTime = std::chrono::time_point_cast<core::WallTime::duration>(*t);
  }
  info->AnnotationsSubdomain = meta.AnnotationsSubdomain;
  info->CrossNamespaceUserOutputs = meta.CrossNamespaceUserOutputs;

  auto fields = std::make_shared<pipeline::EventFields>();
  fields->V.reserve(16);
  // Values that many pods have in common, such as namespace, node and host address, are interned;
  // the pod's own name, address and UID are stored as they are.
  fields->V.insert_or_assign(field("namespace"), internText(md.ns));
  fields->V.insert_or_assign(field("pod", "name"), md.name);
  fields->V.insert_or_assign(field("pod", "ip"), pod.podIP);
  fields->V.insert_or_assign(field("pod", "id"), md.uid);
  fields->V.insert_or_assign(field("node", "name"), internText(pod.nodeName));
  fields->V.insert_or_assign(field("host", "ip"), internText(pod.hostIP));

  static const client::StringMap kNone;
  info->Metadata.Labels = client::InternMap(md.labels ? *md.labels : kNone);
  info->Metadata.Annotations = FilterAnnotations(md.annotations ? *md.annotations : kNone, meta.AnnotationsSubdomain);
  // The source is noted before owners and namespace are merged in. Later merges skip keys that are
  // present, so the pod's own annotations win and keep the source "pod".
  for (const auto& [key, value] : info->Metadata.Annotations) info->Metadata.AnnotationSources.emplace(key, "pod");
  meta.AddLabels(field("pod", "labels"), md.labels ? &*md.labels : nullptr, *fields);
  meta.AddAnnotations(field("pod", "annotations"), md.annotations ? &*md.annotations : nullptr, *fields);
  info->Metadata.Fields = fields;

  // A new walk for each pod: the depth and the visited UIDs belong to one chain of owners, and the
  // path names the pod in warnings.
  walk w{.pod = info->Path};
  traverseOwner(ctx, info->Metadata, md.ns, md.ownerReferences, w);
  // Must follow the walk, which fills in the workload from the owners. If it is still empty here,
  // the pod counts as its own workload.
  setWorkload(info->Metadata, md.name);

  for (const auto& v : pod.volumes) {
    auto r = podVolume(v, md);
    if (r.readable) {
      info->Volumes.insert_or_assign(v.name, std::move(r.readable));
    } else {
      if (!info->UnreadVolumes) info->UnreadVolumes = std::make_shared<client::StringMap>();
      info->UnreadVolumes->insert_or_assign(v.name, r.unreadKind);
    }
  }

  // The namespace is merged after the owners, so its annotations fill just the keys that neither
  // the pod nor its owners have set.
  if (namespaces_) {
    // Under the converter's own context, not the stream's, which its close
    // ends: the events a closed stream still hands over keep their
    // namespace's metadata.
    auto ns = namespaces_->GetNamespace(config_.Context, md.ns);
    if (!ns) {
      // A read given up because the converter's user is going is no
      // failure of the namespace.
      if (!config_.Context.Done())
        client::kubeLogger().Warn().Printf("Failed to load namespace {}. {}", md.ns, ns.error().Message());
      // Set for a given-up read as well: the record lacks the namespace's metadata whatever the
      // reason was.
      info->Metadata.Unresolved = true;
    } else if ((*ns)->Metadata) {
      overrideObjectMetadata(info->Metadata, *(*ns)->Metadata, "namespace");
    }
  }

  // The container field sets lie over the pod's fields as they stand now,
  // which change no more; their label and annotation lists are interned
  // too, so that a later pod of the same workload holds the same lists.
  shareLists(*info->Metadata.Fields);
  const std::shared_ptr<const pipeline::EventFields> podFields = info->Metadata.Fields;
  auto addContainers = [&](const std::vector<containerStatus>& statuses, const std::vector<containerSpec>& specs,
                           bool init) {
    for (size_t i = 0; i < statuses.size(); ++i) {
      const auto& status = statuses[i];
      // A status without an ID belongs to a container that has not been created yet, so there is
      // nothing to look up.
      if (status.containerID.empty()) continue;
      const containerSpec* spec = specFor(specs, i, status.name);
      std::string_view type;
      // An init container with the restart policy "Always" keeps running beside the others and is
      // marked "sidecar"; the rest are "init". Ordinary containers have an empty type, which
      // leaves the type field out.
      if (init) type = spec != nullptr && spec->restartPolicy == "Always" ? "sidecar" : "init";
      auto c = getContainer(status, spec, podFields, md.name, md.ns, type);
      if (!c) continue;
      if (spec != nullptr) {
        for (const auto& mount : spec->volumeMounts) {
          // Links each mounted volume back to the container. Mounts of volumes listed as unread
          // are not in info->Volumes and are passed over.
          if (auto v = info->Volumes.find(mount); v != info->Volumes.end()) v->second->Containers.push_back(c->ID);
        }
      }
      info->Containers.insert_or_assign(c->ID, std::move(c));
    }
  };
  addContainers(pod.initStatuses, pod.initContainers, true);
  addContainers(pod.statuses, pod.containers, false);

  if (pod.specResources && (pod.specResources->limits || pod.specResources->requests)) {
    resourceSet effective = *pod.specResources;
    // The status holds what is in force now, which can differ from the spec after a resize. It
    // replaces the values for the keys the spec declares; without a status the spec's own values
    // are used.
    if (pod.statusResources) {
      effective.limits = declared(pod.specResources->limits, pod.statusResources->limits);
      effective.requests = declared(pod.specResources->requests, pod.statusResources->requests);
    }
    parseResources(effective, "pod " + md.name, info->Limits, info->Requests);
  }

  // Declared ports: sidecars (init containers that keep running) first.
  auto addPorts = [&](const containerSpec& c) {
    for (const auto& p : c.ports)
      info->Ports.push_back(client::PortInfo{c.name, p.name, static_cast<int>(p.containerPort), p.protocol});
  };
  // Init containers that run to completion are left out, as their ports are not open while the pod
  // serves.
  for (const auto& c : pod.initContainers)
    if (c.restartPolicy == "Always") addPorts(c);
  for (const auto& c : pod.containers) addPorts(c);

  // Comes last because the filters read the finished container fields, and a configuration without
  // Force must see every annotation already set.
  applyConfigurations(*info);
  return info;
}

// A value that does not parse is logged and skipped, so its limit or request keeps what it had
// while the others are still read. Resources other than cpu and memory are parsed too but not
// stored.
void podsStream::parseResources(const resourceSet& set, const std::string& description, client::Resources& limits,
                                client::Resources& requests) const {
  auto parse = [&](const std::optional<client::StringMap>& m, const std::string& what, client::Resources& out) {
    if (!m) return;
    for (const auto& [key, value] : *m) {
      auto v = client::ParseKubeValue(value);
      if (!v) {
        client::kubeLogger().Warn().Printf("Failed to parse {}={} for {}. {}", key, value, what, v.error().Message());
        continue;
      }
      if (core::httpx::server::EqualFoldASCII(key, "cpu"))
        out.CPU = *v;
      else if (core::httpx::server::EqualFoldASCII(key, "memory"))
        out.Memory = *v;
    }
  };
  parse(set.limits, description + " limits", limits);
  parse(set.requests, description + " requests", requests);
}

std::shared_ptr<client::ContainerInfo> podsStream::getContainer(const containerStatus& status,
                                                                const containerSpec* spec,
                                                                const std::shared_ptr<const pipeline::EventFields>& podFields,
                                                                const std::string& podName, const std::string& ns,
                                                                std::string_view type) {
  auto& log = client::kubeLogger();
  auto url = core::httpx::Parse(status.containerID);
  if (!url) {
    log.Warn().Printf("failed to parse url {}", status.containerID);
    return nullptr;
  }
  auto c = std::make_shared<client::ContainerInfo>();
  c->Runtime = url->scheme;
  c->ID = url->host;
  c->Name = status.name;
  // Each set holds only what it adds to the one beneath: the statistics set
  // the container's own fields over the pod's, the full set the runtime over
  // the statistics set. A pod's containers then cost a few fields each
  // rather than two copies of the pod's. The type of an init container goes
  // into both sets (the full one reads it beneath).
  c->StatFields = pipeline::EventFields::Over(podFields, type.empty() ? 4 : 5);
  c->StatFields->V.insert_or_assign(field("container", "imageid"), status.imageID);
  c->StatFields->V.insert_or_assign(field("container", "image"), status.image);
  c->StatFields->V.insert_or_assign(field("container", "name"), status.name);
  c->StatFields->V.insert_or_assign(field("container", "id"), c->ID);
  // Four fields are added above, and this makes the fifth. The count given to Over when the set
  // was made follows the same rule and should change with it.
  if (!type.empty()) c->StatFields->V.insert_or_assign(field("container", "type"), std::string(type));
  c->Fields = pipeline::EventFields::Over(c->StatFields, 1);
  c->Path = fmt::format("{}/{}/{}/{}/{}", c->ID, status.name, status.image, podName, ns);
  c->RestartCount = static_cast<int>(status.restartCount);

  // The status's resources are taken whole when present, and the spec's are used otherwise. Unlike
  // at pod level, the two are not combined key by key.
  const std::optional<resourceSet>* res = &status.resources;
  if (!*res && spec != nullptr) res = &spec->resources;
  if (*res) parseResources(**res, "container " + status.name, c->Limits, c->Requests);

  if (status.running)
    c->State = "Running";
  else if (status.terminated)
    c->State = "Terminated";
  else if (status.waiting)
    c->State = "Waiting";
  // A container waiting to be restarted after a crash is neither running nor terminated, but its
  // last terminated ID is its current one, so it counts as started. The caller has sorted out
  // empty IDs, so two empty ones cannot meet here.
  c->Started = status.running || status.terminated || status.lastTerminatedID == status.containerID;
  if (!status.lastTerminatedID.empty() && status.lastTerminatedID != status.containerID) {
    if (auto last = core::httpx::Parse(status.lastTerminatedID); last && !last->host.empty()) {
      auto run = std::make_shared<client::ContainerRun>();
      run->ID = last->host;
      run->Path = fmt::format("{}/{}/{}/{}/{}", run->ID, status.name, status.image, podName, ns);
      run->Fields.emplace(field("container", "id"), run->ID);
      c->LastRun = std::move(run);
    }
  }
  c->Fields->V.insert_or_assign(field("container", "runtime"), c->Runtime);

  struct runtime {
    std::string_view scheme, name;
    ContainerProcessLookup* lookup;
  };
  // The scheme is compared with the one in the container ID, and the name appears in log messages;
  // they differ for CRI-O. The lookup is null when that runtime is not configured.
  const runtime runtimes[] = {{"cri-o", "crio", config_.Runtimes.CRIO.get()},
                              {"docker", "docker", config_.Runtimes.Docker.get()},
                              {"containerd", "containerd", config_.Runtimes.Containerd.get()}};
  bool known = false;
  for (const auto& r : runtimes) {
    if (c->Runtime != r.scheme) continue;
    known = true;
    // The runtime is known even though nobody can be asked, so no "unknown runtime" message
    // follows and Pid keeps its default.
    if (r.lookup == nullptr) break;
    auto pid = r.lookup->ContainerPid(c->ID);
    // A failed look-up costs the process ID alone: the container is still returned with everything
    // else.
    if (!pid) {
      if (log.DebugEnabled())
        log.Debug().Printf("failed to get container {} from {} client. {}", c->ID, r.name, pid.error().Message());
    } else {
      c->Pid = *pid;
    }
    break;
  }
  if (!known && log.DebugEnabled()) log.Debug().Printf("unknown runtime {}", c->Runtime);
  return c;
}

// Merges the metadata of each owner into target and returns the keys of all owners resolved on the
// way, those further up included. Owners that the gate refuses add no key. It calls resolveOwner,
// which calls back here for the next level.
std::vector<ownerKey> podsStream::traverseOwner(const core::Context& ctx, client::ObjectMetadata& target,
                                                const std::string& ns, const std::vector<ownerReference>& refs,
                                                walk& w) {
  std::vector<ownerKey> keys;
  if (refs.empty()) return keys;
  // The controller goes first because the first owner to supply the workload or an annotation
  // wins. Within both groups the order of the references is kept, so the same pod gives the same
  // result each time.
  std::vector<const ownerReference*> ordered;
  ordered.reserve(refs.size());
  for (const auto& r : refs)
    if (r.controller) ordered.push_back(&r);
  for (const auto& r : refs)
    if (!r.controller) ordered.push_back(&r);
  bool refused = false;
  for (const ownerReference* ref : ordered) {
    // Static pods name their node as owner.
    if (core::httpx::server::EqualFoldASCII(ref->kind, "node") && ref->apiVersion == "v1") continue;
    // Without a gate no owner is read. The first refused reference can still name the workload, if
    // nothing has set it yet; later refused ones are passed over.
    if (!config_.Gate || !config_.Gate->ShouldResolve(ctx, ref->apiVersion, ref->kind)) {
      if (!refused) {
        refused = true;
        if (target.WorkloadKind.empty()) {
          target.WorkloadKind = ref->kind;
          target.WorkloadName = *internText(ref->name);
        }
      }
      continue;
    }
    auto [owner, ownerKeys] = resolveOwner(ctx, ns, *ref, w);
    // The owner already carries what its own owners gave it, so this one merge brings in the whole
    // chain above.
    overrideObjectMetadata(target, *owner, lowerText(ref->kind));
    keys.insert(keys.end(), std::make_move_iterator(ownerKeys.begin()), std::make_move_iterator(ownerKeys.end()));
  }
  return keys;
}

// Reads an owner's metadata through the given reader, which is either the shared one or the direct
// client. The Accept value asks for the metadata alone, which spares sending the object's spec and
// status.
podsStream::ownerRead podsStream::getOwner(const core::Context& ctx, api::ReadClient& reader, const std::string& ns,
                                           const ownerReference& ref) {
  const api::GetItemRequest req{.Namespace = ns,
                                .Kind = ref.kind,
                                .APIVersion = ref.apiVersion,
                                .Name = ref.name,
                                .Accept = std::string(kPartialObjectMetadataAccept)};
  auto body = reader.GetItemBody(ctx, req);
  if (!body) return core::Fail(body.error());
  // A body seen before was decoded before: a caching reader hands out the
  // same bytes for every pod of the workload.
  if (auto known = decodedOwners_.find(body->get()); known != decodedOwners_.end()) return known->second.meta;
  nlohmann::json doc;
  if (auto parsed = client::decode::parse(**body)) {
    doc = std::move(*parsed);
  } else if (auto got = reader.GetItem(ctx, req, doc); !got) {
    // The reader's own answer to a body that does not decode.
    return core::Fail(got.error());
  } else {
    // The document now comes from GetItem and not from this body, so the body is dropped to keep
    // the result from being remembered under it.
    body = std::shared_ptr<const std::string>();
  }
  if (!doc.is_object()) return core::Fail("json: cannot unmarshal the owner: not an object");
  auto md = client::decode::member(doc, "metadata", "", nlohmann::json::value_t::object);
  if (!md) return core::Fail(md.error());
  // An object without metadata decodes to an empty objectMeta, not to an error.
  auto decoded = *md ? decodeObjectMeta(**md, "metadata") : core::Result<objectMeta>(objectMeta{});
  if (!decoded) return core::Fail(decoded.error());
  auto meta = std::make_shared<const objectMeta>(std::move(*decoded));
  if (*body) rememberDecoded(std::move(*body), meta);
  return meta;
}

// Entries are keyed by the address of the body, not by its text. That works because each entry
// also holds the body: its address cannot be used again for another string while the entry exists.
void podsStream::rememberDecoded(std::shared_ptr<const std::string> body, std::shared_ptr<const objectMeta> meta) {
  if (decodedOwners_.size() >= kDecodedOwnersKept) {
    // Bodies only this map still holds are gone from the reader's cache.
    std::erase_if(decodedOwners_, [](const auto& e) { return e.second.body.use_count() == 1; });
    // When every body is still in use elsewhere, the sweep frees nothing, and the whole map is
    // emptied to keep its bound. The cost is decoding those owners again.
    if (decodedOwners_.size() >= kDecodedOwnersKept) decodedOwners_.clear();
  }
  // The address is taken first because the next line moves body away, and the order in which
  // arguments are evaluated is not fixed.
  const std::string* key = body.get();
  decodedOwners_.insert_or_assign(key, decodedOwner{std::move(body), std::move(meta)});
}

// Finds one owner and everything above it. The sources are tried in turn: the shared reader, what
// config_.Owners recalls, the direct client, and at last the reference itself. The keys returned
// name the owner first and then those above; they are empty when just the reference is known.
std::pair<std::shared_ptr<const client::ObjectMetadata>, std::vector<ownerKey>> podsStream::resolveOwner(
    const core::Context& ctx, const std::string& ns, const ownerReference& ref, walk& w) {
  auto& log = client::kubeLogger();
  const ownerKey key{ns, apiGroupOf(ref.apiVersion), ref.kind, ref.name, ref.uid};
  const std::string displayKey = fmt::format("{}/{}/{}/{}/{}", ns, ref.kind, ref.apiVersion, ref.name, ref.uid);
  const auto& owners = config_.Owners;

  // Owner references are written by users: a loop or an endless chain
  // ends here, with the owner known by its reference only.
  auto stopWalk = [&](std::string_view why) {
    // The key is made from the pod, not the owner, so a pod with several bad chains gives one
    // warning per period.
    if (allowWarning("walk/" + w.pod))
      log.Warn().Printf("stopped walking the owners of pod {} at {} ({}) - {}: {}", w.pod, ref.kind, ref.apiVersion,
                        ref.name, why);
    return std::pair{referenceOnly(ref), std::vector<ownerKey>{}};
  };
  // Tested before the read to save a request. A reference may lack its UID, so the test is made
  // again below with the UID that was read.
  if (!ref.uid.empty() && w.visited.contains(ref.uid)) return stopWalk("the owner references loop");
  if (w.depth >= kMaxOwnerDepth)
    return stopWalk(fmt::format("more than {} owners above each other", kMaxOwnerDepth));

  // Gives the remembered metadata together with the owner's key and the keys above it, in the same
  // form as a fresh walk.
  auto recalled = [&]() -> std::optional<std::pair<std::shared_ptr<const client::ObjectMetadata>, std::vector<ownerKey>>> {
    if (!owners) return std::nullopt;
    auto hit = owners->recall(key);
    if (!hit) return std::nullopt;
    std::vector<ownerKey> keys{key};
    keys.insert(keys.end(), hit->above.begin(), hit->above.end());
    return std::pair{hit->metadata, std::move(keys)};
  };

  auto read = shared_ ? getOwner(ctx, *shared_, ns, ref)
                             : ownerRead(core::Fail("kubernetes: no reader"));
  if (!read) {
    reportResolveError(ref, displayKey, read.error());
    if (auto r = recalled()) return std::move(*r);
    return {referenceOnly(ref), {}};
  }
  // The name leads to an object with another UID, so either the cached answer is out of date or
  // the name was reused. A remembered owner settles it without a request; otherwise the direct
  // client is asked, past the cache.
  if (!ref.uid.empty() && (*read)->uid != ref.uid) {
    if (auto r = recalled()) return std::move(*r);
    auto fresh = config_.Client ? getOwner(ctx, *config_.Client, ns, ref)
                                : ownerRead(core::Fail("kubernetes: no client"));
    if (!fresh) {
      reportResolveError(ref, displayKey, fresh.error());
      return {referenceOnly(ref), {}};
    }
    // The API itself now reports another object under this name, so the owner meant is gone.
    // Taking this one's labels would credit the pod to a stranger; the reference is used instead.
    if ((*fresh)->uid != ref.uid) {
      if (log.TraceEnabled())
        log.Trace().Printf("object {} ({}) - {} is {}, not {}: its name was reused", ref.kind, ref.apiVersion, ref.name,
                           (*fresh)->uid, ref.uid);
      return {referenceOnly(ref), {}};
    }
    read = std::move(fresh);
  }
  if (!(*read)->uid.empty() && w.visited.contains((*read)->uid)) return stopWalk("the owner references loop");
  // Once a read succeeds the warning period is forgotten, so the next failure of this owner is
  // reported at once.
  apiAccessWarningsSkip_.erase(displayKey);

  const std::string kind = lowerText(ref.kind);
  auto md = std::make_shared<client::ObjectMetadata>();
  md->Fields = std::make_shared<pipeline::EventFields>();
  md->Fields->V.insert_or_assign(field(kind, "name"), internText((*read)->name));
  md->Fields->V.insert_or_assign(field(kind, "id"), internText((*read)->uid));
  static const client::StringMap kNone;
  md->Annotations = FilterAnnotations((*read)->annotations ? *(*read)->annotations : kNone, config_.Metadata.AnnotationsSubdomain);
  md->Labels = client::InternMap((*read)->labels ? *(*read)->labels : kNone);
  if ((*read)->labels && !(*read)->labels->empty())
    config_.Metadata.AddLabels(field(kind, "labels"), &*(*read)->labels, *md->Fields);
  if ((*read)->annotations && !(*read)->annotations->empty())
    config_.Metadata.AddAnnotations(field(kind, "annotations"), &*(*read)->annotations, *md->Fields);

  // Only the chain now being walked is marked, and the mark is removed on the way back. Two owners
  // that share a parent are therefore not taken for a loop.
  w.visited.insert((*read)->uid);
  ++w.depth;
  std::vector<ownerKey> above = traverseOwner(ctx, *md, ns, (*read)->ownerReferences, w);
  --w.depth;
  w.visited.erase((*read)->uid);

  // Runs after the walk upwards, so the topmost owner names the workload. For a pod owned by a
  // ReplicaSet of a Deployment, the Deployment finds its own workload empty and sets itself; the
  // ReplicaSet inherits that, and so does the pod.
  if (md->WorkloadKind.empty()) {
    md->WorkloadKind = ref.kind;
    md->WorkloadName = *internText((*read)->name);
  }
  // Built from the object as read, because the reference may carry no UID. Later references with
  // the full UID can then recall it.
  const ownerKey seen{ns, key.group, ref.kind, (*read)->name, (*read)->uid};
  if (owners) owners->remember(seen, md, above);
  std::vector<ownerKey> keys{seen};
  keys.insert(keys.end(), above.begin(), above.end());
  return {std::move(md), std::move(keys)};
}

// Stands in for an owner that could not be read: it has the name and the workload but no id field,
// labels or annotations. The Unresolved mark passes down to the pod when this is merged.
std::shared_ptr<const client::ObjectMetadata> podsStream::referenceOnly(const ownerReference& ref) const {
  auto md = std::make_shared<client::ObjectMetadata>();
  md->Fields = std::make_shared<pipeline::EventFields>();
  md->Fields->V.insert_or_assign(field(lowerText(ref.kind), "name"), ref.name);
  md->Labels = client::InternMap(client::StringMap{});
  md->WorkloadKind = ref.kind;
  md->WorkloadName = *internText(ref.name);
  md->Unresolved = true;
  return md;
}

// Adds source beneath target. The workload and the annotations already in target stay as they are,
// and an Unresolved source makes the target unresolved too.
void podsStream::overrideObjectMetadata(client::ObjectMetadata& target, const client::ObjectMetadata& source,
                                        const std::string& tag) {
  if (source.Fields) {
    if (!target.Fields) target.Fields = std::make_shared<pipeline::EventFields>();
    target.Fields->Merge(source.Fields.get());
  }
  if (source.Unresolved) target.Unresolved = true;
  if (target.WorkloadKind.empty()) {
    target.WorkloadKind = source.WorkloadKind;
    target.WorkloadName = source.WorkloadName;
  }
  for (const auto& [key, value] : source.Annotations) {
    if (!target.Annotations.try_emplace(key, value).second) continue;
    auto src = source.AnnotationSources.find(key);
    // A source name that came along is kept, and tag is used for the source's own annotations. One
    // set on a Deployment reaches the ReplicaSet as "deployment" and stays so in the pod, while
    // the ReplicaSet's own become "replicaset".
    target.AnnotationSources.insert_or_assign(key, src != source.AnnotationSources.end() ? src->second : tag);
  }
}

// Also covers static pods: their node owner is skipped in the walk, so the workload stays empty
// and the pod names itself.
void podsStream::setWorkload(client::ObjectMetadata& target, const std::string& podName) const {
  if (!target.Fields) target.Fields = std::make_shared<pipeline::EventFields>();
  if (target.WorkloadKind.empty()) {
    target.Fields->V.insert_or_assign(field("workload", "kind"), std::string("Pod"));
    target.Fields->V.insert_or_assign(field("workload", "name"), podName);
    return;
  }
  target.Fields->V.insert_or_assign(field("workload", "kind"), internText(target.WorkloadKind));
  target.Fields->V.insert_or_assign(field("workload", "name"), internText(target.WorkloadName));
}

void podsStream::reportResolveError(const ownerReference& ref, const std::string& displayKey, const core::Error& err) {
  auto& log = client::kubeLogger();
  const auto* re = core::As<core::httpx::ResponseError>(err);
  // Errors that carry no HTTP response, such as the one for a missing reader, are treated like a
  // 404: traced, but not counted.
  if (re == nullptr || re->StatusCode == 404) {
    if (log.TraceEnabled())
      log.Trace().Printf("failed to load object {} ({}) - {}. {}", ref.kind, ref.apiVersion, ref.name, err.Message());
    return;
  }
  core::metrics::GetCounter(
      fmt::format("{}http_client_resolve_errors(apiversion={}, kind={})", config_.Metadata.Prefix, ref.apiVersion,
                  ref.kind),
      "Non-404 errors returned by the Kubernetes API while resolving owner references for a pod, partitioned by owner "
      "apiVersion/kind. 404s are excluded (deleted owners are expected and not an error).")
      ->Increment();
  // The counter above rises with each failure, while this message is held to one per owner and
  // period.
  if (allowWarning(displayKey) && log.DebugEnabled())
    log.Debug().Printf("failed to load object {} ({}) - {}. {}", ref.kind, ref.apiVersion, ref.name, err.Message());
}

std::shared_ptr<pipeline::ReportLimiter> NewConfigurationWarnings(core::Clock& clock) {
  return std::make_shared<pipeline::ReportLimiter>(client::kubeLogger(), clock,
                                                   "failures to get quorvand.example configurations",
                                                   kConfigurationWarnEvery, 1);
}

// Runs once, from the constructor, so the list is given a time limit; otherwise a silent API
// server would hold up the stream. Without a client there are no configurations.
void podsStream::loadConfigurations() {
  if (!config_.Client) return;
  auto& log = client::kubeLogger();
  auto ctx = core::WithTimeout(config_.Context, kConfigurationListTimeout);
  auto listed = config_.Client->List(
      ctx, {.Kind = "configuration", .APIVersion = "quorvand.example/v1"},
      [&](std::string_view item) -> std::optional<core::Error> {
        auto parsed = parseConfiguration(item, config_.Metadata.AnnotationsSubdomain);
        if (!parsed) {
          log.Warn().Printf("{}", parsed.error().Message());
          // Returning no error lets the listing go on, so one bad resource does not hide those
          // after it.
          return std::nullopt;
        }
        if (log.InfoEnabled()) log.Info().Printf("loaded configuration {} ", parsed->Name);
        configurations_.push_back(std::move(*parsed));
        return std::nullopt;
      });
  // Configurations read before the failure are kept and applied. Admit is asked only after a
  // failure, so a successful list does not use up a warning.
  if (!listed && config_.ConfigurationWarnings->Admit())
    log.Warn().Printf("failed to get quorvand.example configurations. {}", listed.error().Message());
}

void podsStream::applyConfigurations(client::PodInfo& pod) const {
  if (configurations_.empty()) return;
  auto& log = client::kubeLogger();
  // Containers in ID order, so that the same pod always gets the same
  // annotations when resources matching different containers set one key.
  for (const auto& [id, c] : pod.Containers) {
    for (const auto& cfg : configurations_) {
      // All filters must match the same container, and a configuration without filters applies as
      // soon as the pod has a container.
      bool match = true;
      for (const auto& [name, re] : cfg.Filters) {
        if (!c->Fields || !filterMatches(*c->Fields, name, re)) {
          match = false;
          break;
        }
      }
      if (!match) {
        if (log.DebugEnabled()) log.Debug().Printf("NOT applying configuration {} to pod {}", cfg.Name, pod.Name);
        continue;
      }
      if (log.DebugEnabled()) log.Debug().Printf("applying configuration {} to pod {}", cfg.Name, pod.Name);
      for (const auto& [key, value] : cfg.Annotations) {
        // Without Force a configuration fills in missing keys only, so of two that set the same
        // key the first applied wins. With Force it replaces the value, even one from the pod
        // itself, and the last one applied wins.
        if (!cfg.Force && pod.Metadata.Annotations.contains(key)) continue;
        pod.Metadata.Annotations.insert_or_assign(key, value);
        pod.Metadata.AnnotationSources.insert_or_assign(key, std::string(client::kConfigurationSourcePrefix) + cfg.Name);
      }
    }
  }
}

}  // namespace quorvand::pipeline::input::kube::client::http
