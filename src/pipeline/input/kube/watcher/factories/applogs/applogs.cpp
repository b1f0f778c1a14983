/*
 * Turns the volume log definitions on a pod into units of work and, when a unit is built, finds
 * the host directory behind the volume and puts a handler on it. Plan does no directory or API
 * look-ups of its own: it fingerprints each definition and leaves a Build closure that calls
 * build, which runs resolve, then setup, then counts the handler in the gauge. resolve picks the
 * directory by volume type; claims are looked up through the cached client first and the live one
 * second. An error means the build failed, while an empty result means there is nothing to read.
 * Builds share the factory's clients, node look-ups, log limiter and gauge.
 */
#include "pipeline/input/kube/watcher/factories/applogs/internal.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/httpx/client.h"
#include "core/kubernetes/api/client.h"
#include "core/syserr.h"
#include "pipeline/input/kube/client/http/lookups.h"
#include "pipeline/input/kube/client/kubelet_dir.h"
#include "pipeline/input/kube/client/log.h"
#include "pipeline/input/kube/client/lookups.h"
#include "pipeline/input/kube/watcher/factories/applogs/csi_match.h"
#include "pipeline/input/kube/watcher/factories/applogs/internal.h"
#include "pipeline/input/file/dir/reader_group.h"
#include "pipeline/watcher/bequest.h"
#include "pipeline/watcher/fingerprint.h"
#include "pipeline/watcher/handler.h"

namespace quorvand::pipeline::input::kube::watcher::factories::applogs {

namespace api = core::kubernetes::api;
namespace pw = quorvand::pipeline::watcher;
using client::kubeLogger;

namespace {

// Names the volume types resolve has a branch for, and is quoted in two of the unreadText
// messages; a type added there belongs here too.
constexpr std::string_view kReads = "emptyDir, hostPath directories, persistentVolumeClaim, ephemeral and csi volumes";

// std::filesystem::path drops the left side when b is absolute, so b must be relative: "/a" and
// "/b" would give "/b".
std::string join(const std::string& a, const std::string& b) { return (std::filesystem::path(a) / b).string(); }

// The host root prefix joined with an absolute path of the host.
std::string underRoot(const std::string& root, const std::string& path) {
  // Without a root prefix the host path is used as it stands, leading slash included.
  if (root.empty()) return path;
  std::string p = path;
  while (!p.empty() && p.front() == '/') p.erase(p.begin());
  // With the leading slashes gone, root "/host" and path "/var/log" give "/host/var/log"; with
  // them, join would return "/var/log" and lose the prefix.
  return join(root, p);
}

// Builds the key under which a warning is rate-limited. The NUL separators keep the parts from
// running together, so pod "a" with volume "bc" differs from "ab" with "c". A suffix gives one
// volume a separate allowance for each kind of warning.
std::string key(const client::PodInfo& pod, const std::string& volume, std::string_view suffix = {}) {
  std::string k = pod.ID;
  k += '\0';
  k += volume;
  if (!suffix.empty()) {
    k += '\0';
    k += suffix;
  }
  return k;
}

// Finishes the sentence "volume X of pod Y is ..." in Plan's warning, so each branch must read on
// from "is". Reasons without a branch of their own are quoted as the declared type.
std::string unreadText(const std::string& reason) {
  if (reason.empty()) return fmt::format("declared with a source quorvand does not read logs from; it reads {}", kReads);
  if (reason == "image")
    return "an image volume: read-only content the container runtime mounts from an OCI image, which nothing can write "
           "logs to";
  if (reason == "hostPath") return "a hostPath that is not a directory; volume logs are read from directories";
  return "declared as " + reason + ", which quorvand does not read logs from; it reads " + std::string(kReads);
}

// Splits on '/' and drops empty parts, so "/a//b/" gives {"a", "b"}. resolve compares component
// counts and csiRoot looks at the first one, and neither is thrown off by doubled, leading or
// trailing slashes.
std::vector<std::string> components(const std::string& p) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The entries of a directory in lexical order, or the error of reading it.
core::Result<std::vector<std::string>> readDirSorted(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return core::Fail(core::SysError("open", path, errno));
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  // readdir promises no order; sorting makes claimDir choose the same directory on each run when
  // two plugin folders hold the same name.
  std::sort(names.begin(), names.end());
  return names;
}

// False has two meanings: with err filled the lstat failed, with err untouched the path exists but
// is not a directory. Callers must pass an empty err to tell them apart. Because lstat does not
// follow links, a symbolic link to a directory also gives false.
bool isDir(const std::string& path, std::string& err) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    err = core::SysError("lstat", path, errno).Message();
    return false;
  }
  return S_ISDIR(st.st_mode);
}

// The directory exactly two levels below volumesDir whose name is pvName:
// depth-first, lexical order, entries that fail are logged and skipped.
std::string claimDir(const std::string& volumesDir, const std::string& pvName) {
  // An unreadable top folder gives an empty string, the same answer as no match, so the caller
  // goes on to its other look-ups instead of failing.
  auto plugins = readDirSorted(volumesDir);
  if (!plugins) {
    kubeLogger().Debug().Printf("failed to walk PVC location {} - {}", volumesDir, plugins.error().Message());
    return {};
  }
  for (const auto& plugin : *plugins) {
    std::string p = join(volumesDir, plugin);
    std::string err;
    if (!isDir(p, err)) {
      if (!err.empty()) kubeLogger().Debug().Printf("failed to walk PVC location {} - {}", p, err);
      continue;
    }
    auto volumes = readDirSorted(p);
    if (!volumes) {
      kubeLogger().Debug().Printf("failed to walk PVC location {} - {}", p, volumes.error().Message());
      continue;
    }
    for (const auto& v : *volumes) {
      std::string d = join(p, v);
      // The name is compared before isDir, so only entries with the wanted name cost an lstat.
      if (v != pvName) continue;
      std::string verr;
      if (isDir(d, verr)) return d;
      if (!verr.empty()) kubeLogger().Debug().Printf("failed to walk PVC location {} - {}", d, verr);
    }
  }
  return {};
}

// Yields 0 when the error does not carry an HTTP response, for example a failed connection, so
// comparing with 404 is true only for an answer the server gave.
int statusOf(const core::Error& err) {
  const auto* re = core::As<core::httpx::ResponseError>(err);
  return re == nullptr ? 0 : re->StatusCode;
}

// Result of a claim look-up, with four forms: dir set means a folder was found below the pod's
// volumes; hostPathBound with hostPath means a hostPath volume to read; hostPathBound alone means
// one that is not a directory and is not read; all unset means not found. empty() is true only for
// the last, which is what makes resolve ask the live client.
struct ClaimLocation {
  std::string dir = {};
  bool hostPathBound = false;
  std::string hostPath = {};
  bool empty() const { return dir.empty() && !hostPathBound && hostPath.empty(); }
};

}  // namespace

std::string kubeletUID(const client::PodInfo& pod) { return client::KubeletPodUID(pod); }

// Decides by phase first, then by containers: a pod whose phase is still "Running" counts as ended
// once its containers are all "Terminated". A null container entry counts as not terminated.
bool podEnded(const client::PodInfo& pod) {
  if (pod.Phase == "Succeeded" || pod.Phase == "Failed") return true;
  return std::all_of(pod.Containers.begin(), pod.Containers.end(),
                     [](const auto& c) { return c.second && c.second->State == "Terminated"; });
}

// Returns the container only when exactly one mounts the volume, since with two or more the writer
// of a log file cannot be told. Null also when the listed id is not among the pod's containers.
// The pointer belongs to the pod and must not outlive it.
const client::ContainerInfo* soleContainer(const client::PodInfo& pod, const client::VolumeInfo& volume) {
  if (volume.Containers.size() != 1) return nullptr;
  auto it = pod.Containers.find(volume.Containers[0]);
  return it == pod.Containers.end() ? nullptr : it->second.get();
}

std::optional<core::Duration> holdAfterClose(const std::optional<core::Duration>& definition, int64_t fallback) {
  int64_t seconds = fallback;
  // The cast truncates toward zero: 1.9 s becomes 1 s, and -0.5 s becomes 0, which is a cap of
  // zero and not "no cap". Only -1 s and below reach the negative test.
  if (definition) seconds = std::chrono::duration_cast<std::chrono::seconds>(*definition).count();
  if (seconds < 0) return std::nullopt;
  return std::chrono::seconds(seconds);
}

// The settings are held by value in the closure and copied into the factory when NewFactory runs
// it, so the option does not depend on the caller's object living on.
Option WithRepeat(pipeline::pipes::repeat::Settings settings) {
  return [settings = std::move(settings)](factory& f) { f.repeat = settings; };
}
Option WithFold(pipeline::pipes::fold::Settings settings) {
  return [settings = std::move(settings)](factory& f) { f.fold = settings; };
}
Option WithPatterns(pipeline::pipes::patterns::Settings settings) {
  return [settings = std::move(settings)](factory& f) { f.patterns = settings; };
}

core::Result<std::shared_ptr<pw::Factory>> NewFactory(std::shared_ptr<api::Client> client, Settings settings,
                                                      std::vector<Option> options) {
  if (!client) return core::Fail("app logs factory: a kubernetes client is required");
  if (!settings.Pipeline) return core::Fail("app logs factory: a pipeline template is required");
  auto f = std::make_shared<factory>();
  // Both clients wrap the same connection object: look-ups go through the cache first, and the
  // uncached one serves where a stale answer would mislead.
  f->kubeClient = api::WithCache(client, settings.MetadataTTL);
  f->kubeClientLive = client;
  f->nodes = settings.Nodes ? settings.Nodes : client::http::NewListNode(client);
  f->clock = settings.Clock;
  // The clone keeps later changes to the caller's fields out of the factory, and the empty default
  // means Fields is never null from here on.
  settings.Fields = settings.Fields ? settings.Fields->Clone() : std::make_shared<pipeline::EventFields>();
  // settings is moved from here, so Nodes and Clock had to be read before this line and the code
  // below reads f->s.
  f->s = std::move(settings);
  f->mRate = core::metrics::GetGauge(
      f->s.Product + "_handlers(name=app_logs)",
      "Number of currently active app-logs pipe instances. Each volume-mounted application-log watcher contributes one "
      "to this gauge for as long as the pipeline runs.");
  // Needs f->clock, set above, because the limiter is handed the factory's clock.
  f->warned = pw::NewLogLimiter(pw::LogLimiter::kPeriod, pw::LogLimiter::kCapacity, f->clk());
  f->readers = file::dir::NewReaderSet();
  for (auto& o : options)
    if (o) o(*f);
  return std::shared_ptr<pw::Factory>(std::move(f));
}

// Makes one unit per enabled definition whose volume is attached. A pod without volume definitions
// gives an empty list, not an error; only an object that is not a pod fails.
core::Result<std::vector<pw::Unit>> factory::Plan(std::shared_ptr<const pw::Object> object) {
  auto pod = std::dynamic_pointer_cast<const client::PodInfo>(object);
  if (!pod) return core::Fail("invalid type for app logs factory");
  const auto& confs = pod->GetConfiguration();
  auto own = confs.find("");
  if (own == confs.end() || own->second.Volume.empty()) {
    kubeLogger().Debug().Printf("no volume configurations for pod {}", pod->ID);
    return std::vector<pw::Unit>{};
  }
  const auto& table = own->second.Volume;
  pw::Fingerprint podFP;
  pod->WriteFingerprint(podFP);
  // Computed once, since each unit's fingerprint includes the whole pod's sum: any change the pod
  // fingerprint covers changes the fingerprint of every unit of that pod.
  const std::string podSum = podFP.Sum();
  kubeLogger().Debug().Printf("found {} app logs configurations for {}", table.size(), pod->ID);

  const std::string uid = kubeletUID(*pod);
  const bool finite = pod->Deleted || podEnded(*pod);
  std::vector<pw::Unit> units;
  for (const auto& [name, entry] : table) {
    const DefinitionApplicationLogs& def = entry.Logs;
    if (def.Disabled && *def.Disabled) {
      kubeLogger().Debug().Printf("{} disabled for {}", name, pod->ID);
      continue;
    }
    // A definition without a volume name cannot be tied to a volume and is passed over silently.
    if (!def.Name) continue;
    const std::string& volumeName = *def.Name;
    auto vit = pod->Volumes.find(volumeName);
    if (vit == pod->Volumes.end() || !vit->second) {
      // Keyed by pod and volume, not by definition, so two definitions naming the same missing
      // volume share one allowance.
      if (warned->Allow(key(*pod, volumeName))) {
        std::optional<std::string> reason;
        // A volume can be declared on the pod yet be of a kind that is not read. Looking it up
        // here lets the warning say so rather than claim the volume is not attached.
        if (pod->UnreadVolumes) {
          if (auto r = pod->UnreadVolumes->find(volumeName); r != pod->UnreadVolumes->end()) reason = r->second;
        }
        if (reason)
          kubeLogger().Warn().Printf("volume {} of pod {} is {}", volumeName, pod->ID, unreadText(*reason));
        else
          kubeLogger().Warn().Printf("volume is not attached with name {} to pod {}", volumeName, pod->ID);
      }
      continue;
    }
    std::shared_ptr<const client::VolumeInfo> volume = vit->second;

    pw::Fingerprint fp;
    // The kubelet uid can change with the other pods of the node (a
    // config.hash that turns out to name another pod): the unit then reads
    // another folder and is rebuilt.
    fp.String("pod", podSum).String("configuration", name).String("kubelet_uid", uid);
    volume->WriteFingerprint(fp);
    // The containers' names go into the fingerprint, not their ids; ids the pod does not know, or
    // with a null entry, are left out.
    std::vector<std::string> mounting;
    for (const auto& id : volume->Containers)
      if (auto c = pod->Containers.find(id); c != pod->Containers.end() && c->second) mounting.push_back(c->second->Name);
    fp.Set("containers", mounting);
    // With a single mounting container its fields join the fingerprint too, so a change in them
    // gives the unit a new one. With several, no container's fields are used.
    if (const auto* c = soleContainer(*pod, *volume)) fp.Fields("container_fields", c->Fields.get());

    pw::Unit u;
    u.Key = name;
    u.Fingerprint = fp.Sum();
    // Definitions on the same volume share this value while their Key differs: "app" and "audit"
    // on volume "logs" both get the uid, a NUL and "logs".
    u.Source = uid + std::string(1, '\0') + volumeName;
    const std::string pods = join(join(s.KubeletRoot, "pods"), uid);
    if (volume->Type == "csi") {
      u.GoneWhenAbsent = join(join(join(pods, "volumes"), "kubernetes.io~csi"), volumeName);
      u.AbsentIsFinal = true;
    } else if (volume->Type == "emptyDir") {
      u.GoneWhenAbsent = join(join(join(pods, "volumes"), "kubernetes.io~empty-dir"), volumeName);
      u.AbsentIsFinal = true;
    } else if (volume->Type == "persistentVolumeClaim" || volume->Type == "ephemeral") {
      // For claims the watched path is the pod's whole volumes folder, because the folder of the
      // bound volume is not known before the look-up in build. It uses pod->ID, as resolve does
      // for claims, and AbsentIsFinal is left unset. A hostPath volume gets no such path at all.
      u.GoneWhenAbsent = join(join(join(s.KubeletRoot, "pods"), pod->ID), "volumes");
    }
    u.Finite = finite;
    auto earlier = common::Before(table, name);
    // A weak pointer keeps stored units from holding the factory alive; a Build run after the
    // factory is gone returns an error.
    std::weak_ptr<factory> self = weak_from_this();
    // The closure owns what it needs: it shares the pod and copies the definition and the volume,
    // so it can run later and on another task than Plan.
    u.Build = [self, pod, name, def, volume = *volume,
               earlier = std::move(earlier)]() -> core::Result<std::shared_ptr<pw::Handler>> {
      auto f = self.lock();
      if (!f) return core::Fail("app logs factory is gone");
      return f->build(pod, name, def, volume, earlier);
    };
    units.push_back(std::move(u));
  }
  // Gives the units in name order, whatever order the table is iterated in.
  std::sort(units.begin(), units.end(), [](const pw::Unit& a, const pw::Unit& b) { return a.Key < b.Key; });
  return units;
}

namespace {

// Nothing to read at `path` for now: a deleted or ended pod ends the build
// quietly, a live one fails it so that it is retried.
core::Result<std::optional<Resolved>> absent(factory& f, const client::PodInfo& pod, const client::VolumeInfo& volume,
                                             const std::string& path) {
  if (pod.Deleted) {
    kubeLogger().Debug().Printf("volume {} of deleted pod {} is not there at {}; nothing to read", volume.Name, pod.ID,
                                path);
    return std::optional<Resolved>{};
  }
  if (podEnded(pod)) {
    // The "root" suffix gives this warning its own allowance, apart from Plan's warning about the
    // same volume.
    if (f.warned->Allow(key(pod, volume.Name, "root")))
      kubeLogger().Warn().Printf("volume {} of pod {} is not there at {}; nothing to read", volume.Name, pod.ID, path);
    return std::optional<Resolved>{};
  }
  return core::Fail(fmt::format("volume {} of pod {} is not there at {}", volume.Name, pod.ID, path));
}

// Whether the pod as the API server shows it now still holds its claims.
core::Result<bool> podHoldsItsClaims(api::ReadClient& live, const client::PodInfo& pod) {
  nlohmann::json obj;
  auto got = live.GetItem(core::Background(),
                          {.Namespace = pod.Namespace, .Kind = "Pod", .APIVersion = "v1", .Name = pod.Name,
                           .CacheTTL = core::Duration(-1)},
                          obj);
  if (!got) {
    // A 404 is a definite no. Other errors leave the question open, so they fail the build instead
    // of being taken for either answer.
    if (statusOf(got.error()) == 404) return false;
    return core::Fail(core::Error::Wrap(
        fmt::format("cannot tell whether pod {}/{} still holds its claims: {}", pod.Namespace, pod.Name,
                    got.error().Message()),
        got.error()));
  }
  auto text = [&](const char* a, const char* b) -> std::string {
    auto o = obj.find(a);
    if (o == obj.end() || !o->is_object()) return {};
    auto v = o->find(b);
    return v != o->end() && v->is_string() ? v->get<std::string>() : std::string();
  };
  const std::string uid = text("metadata", "uid");
  bool deleting = false;
  if (auto m = obj.find("metadata"); m != obj.end() && m->is_object()) {
    auto d = m->find("deletionTimestamp");
    deleting = d != m->end() && !d->is_null();
  }
  const std::string phase = text("status", "phase");
  // A missing or non-string uid reads as an empty text and so does not match the pod's ID, which
  // makes a malformed answer count as "no longer holds".
  if (uid != pod.ID || deleting || phase == "Succeeded" || phase == "Failed") return false;
  return true;
}

// Finds where a claim's data lies: first a folder with the bound volume's name below volumesDir,
// then, only if resolveHostPath is set, the path of a hostPath persistent volume. It fills in
// volume as it goes, which is why that is passed by reference. Not found is an empty location, not
// an error.
core::Result<ClaimLocation> findClaim(factory& f, api::ReadClient& getter, bool resolveHostPath,
                                      const client::PodInfo& pod, client::VolumeInfo& volume,
                                      const std::string& volumesDir) {
  if (auto r = volume.EnsureVolumeInfo(core::Background(), getter); !r)
    return core::Fail(core::Error::Wrap(fmt::format("failed to get information about the volume {} for pod {}. {}",
                                                    volume.Name, pod.Name, r.error().Message()),
                                        r.error()));
  if (volume.PVCName.empty()) return ClaimLocation{};
  // A folder found on the node settles the matter, so the persistent volume is not looked up for
  // its host path.
  if (std::string d = claimDir(volumesDir, volume.PVCName); !d.empty()) return ClaimLocation{.dir = d};
  if (!resolveHostPath) return ClaimLocation{};
  auto hp = volume.ClaimHostPath(core::Background(), getter);
  if (!hp) return core::Fail(hp.error());
  if (!*hp) return ClaimLocation{};
  const client::PVHostPath& pv = **hp;
  // An unset type is accepted along with the two directory types; others, such as "File" or
  // "Socket", are warned about and not read.
  if (!pv.Type.empty() && pv.Type != "Directory" && pv.Type != "DirectoryOrCreate") {
    if (f.warned->Allow(key(pod, volume.Name, "hostPathType")))
      kubeLogger().Warn().Printf(
          "volume {} of pod {} is claim {}/{}, bound to hostPath PersistentVolume {} of type {}, which is not a "
          "directory; volume logs are read from directories",
          volume.Name, pod.ID, volume.PVCNamespace, volume.PVCClaimName, volume.PVCName, pv.Type);
    // Flagged as bound but without a path: this is not empty(), so resolve does not repeat the
    // look-up, and it ends the build quietly.
    return ClaimLocation{.hostPathBound = true};
  }
  if (pv.NodeAffinity) {
    if (pod.NodeName.empty())
      return core::Fail(fmt::format("pod {} names no node to hold the node affinity of persistent volume {} against",
                                    pod.ID, volume.PVCName));
    auto node = f.nodes->GetNodeByName(pod.NodeName);
    if (!node)
      return core::Fail(core::Error::Wrap(
          fmt::format("cannot read node {} to hold the node affinity of persistent volume {} against: {}",
                      pod.NodeName, volume.PVCName, node.error().Message()),
          node.error()));
    const auto& terms = pv.NodeAffinity->NodeSelectorTerms;
    // One matching term is enough, as the terms are alternatives. An affinity with no terms
    // matches no node, so the volume is refused.
    if (!std::any_of(terms.begin(), terms.end(), [&](const auto& t) { return t.matches(*node); }))
      return core::Fail(fmt::format(
          "volume {} of pod {} is claim {}/{}, bound to hostPath persistent volume {}, whose node affinity does not "
          "admit node {}: the kubelet would not mount it there, and it is not read",
          volume.Name, pod.ID, volume.PVCNamespace, volume.PVCClaimName, volume.PVCName, pod.NodeName));
  }
  return ClaimLocation{.hostPathBound = true, .hostPath = underRoot(f.s.Root, pv.Path)};
}

}  // namespace

std::pair<std::string, std::string> factory::csiRoot(const std::string& csiDir, const std::string& glob,
                                                     const Leaf<Regexp>& match) const {
  const std::string mount = join(csiDir, "mount");
  // The second value stays empty here, so csiMount does not warn about a "mount" in the pattern.
  if (s.IgnoreCSIMountFolderForDiscovery) return {csiDir, {}};
  if (match && *match) {
    if (matchNamesMount(match->String())) return {csiDir, "match"};
    return {mount, {}};
  }
  auto parts = components(glob);
  if (!parts.empty() && parts[0] == "mount") return {csiDir, "glob"};
  return {mount, {}};
}

namespace {

// The CSI mount rule over a CSI directory.
core::Result<std::optional<Resolved>> csiMount(factory& f, const client::PodInfo& pod,
                                               const client::VolumeInfo& volume, const std::string& csiDir,
                                               const std::string& glob, const Leaf<Regexp>& match) {
  const std::string mount = join(csiDir, "mount");
  struct stat st {};
  // Only a missing mount folder counts as absent; after another stat error the work goes on, and
  // resolve's own check of the watched directory follows.
  if (::stat(mount.c_str(), &st) != 0 && errno == ENOENT) return absent(f, pod, volume, mount);
  if (f.s.IgnoreCSIMountFolderForDiscovery)
    kubeLogger().Debug().Printf(
        "ignoreCSIMountFolderForDiscovery is true, we will not add ./mount to the volume root for pod {}", pod.ID);
  else
    kubeLogger().Debug().Printf("volume for pod {} is csi volume and we have ./mount path", pod.ID);
  auto [root, pattern] = f.csiRoot(csiDir, glob, match);
  if (!pattern.empty())
    kubeLogger().Warn().Printf(
        "quorvand can identify the CSI volumes with the subpath `mount`, please remove it from the {} pattern for "
        "future compatibility",
        pattern);
  // databaseRoot is the mount folder even when the CSI directory itself is watched, so the choice
  // of pattern does not move it.
  return std::optional<Resolved>(Resolved{.watchedRoot = root, .databaseRoot = mount, .csiDir = csiDir});
}

}  // namespace

// Finds the directory to watch for one definition. The volume is taken by value because the claim
// look-up fills in and clears its fields, and the unit's copy must stay as planned for a later
// build.
core::Result<std::optional<Resolved>> factory::resolve(const client::PodInfo& pod, const DefinitionApplicationLogs& def,
                                                       client::VolumeInfo volume) {
  kubeLogger().Debug().Printf("need watcher {}", pod.ID);
  // The pod's uid and the volume's name become folders below the kubelet's.
  if (!client::PathNamesPlain(pod, "volume name", volume.Name)) return std::optional<Resolved>();
  const std::string glob = def.Glob ? *def.Glob : s.DefaultGlob;
  const std::string uid = kubeletUID(pod);
  const std::string volumesOfUID = join(join(join(s.KubeletRoot, "pods"), uid), "volumes");
  std::optional<Resolved> out;
  if (volume.Type == "emptyDir") {
    std::string d = join(join(volumesOfUID, "kubernetes.io~empty-dir"), volume.Name);
    out = Resolved{.watchedRoot = d, .databaseRoot = d};
  } else if (volume.Type == "hostPath") {
    std::string d = underRoot(s.Root, volume.HostPath);
    out = Resolved{.watchedRoot = d, .databaseRoot = d};
  } else if (volume.Type == "csi") {
    auto r = csiMount(*this, pod, volume, join(join(volumesOfUID, "kubernetes.io~csi"), volume.Name), glob, def.Match);
    if (!r || !*r) return r;
    out = *r;
  } else if (volume.Type == "persistentVolumeClaim" || volume.Type == "ephemeral") {
    const std::string V = join(join(join(s.KubeletRoot, "pods"), pod.ID), "volumes");
    // For a deleted pod the folder is checked first: once it is gone there is nothing to find, and
    // the API look-ups are spared.
    if (pod.Deleted) {
      auto gone = pw::PathGone(V);
      if (!gone)
        return core::Fail(core::Error::Wrap(fmt::format("cannot tell whether the volumes of pod {} are there at {}: {}",
                                                        pod.ID, V, gone.error().Message()),
                                            gone.error()));
      if (*gone) return absent(*this, pod, volume, V);
    }
    // The first pass uses cached answers and does not resolve host paths, so a hostPath volume is
    // accepted only on the live client's word.
    auto loc = findClaim(*this, *kubeClient, false, pod, volume, V);
    if (loc && loc->empty()) {
      // The claim fields from the cached pass are cleared so that the second pass starts without
      // them; a claim bound since the cache was filled can then be found.
      volume.PVCName.clear();
      volume.PVCStorageClass.clear();
      volume.PVCUID.clear();
      volume.PVCBound = false;
      // For a deleted pod host paths stay unresolved here as well: its claim may only be read from
      // a folder still present below the pod.
      loc = findClaim(*this, *kubeClientLive, !pod.Deleted, pod, volume, V);
    }
    if (!loc) {
      const core::Error& err = loc.error();
      // A deleted pod's claim may have been removed along with it, so these two errors mean
      // "nothing to read" here, while for a live pod they fail the build.
      if (pod.Deleted && (core::Is(err, client::ErrClaimNotFound) || core::Is(err, client::ErrClaimNotControlled)))
        return absent(*this, pod, volume, V);
      if (core::Is(err, client::ErrVolumesForbidden))
        return core::Fail(core::Error::Wrap(fmt::format("could not find volume root for type {}, volume {}, pod {}: {}",
                                                        volume.Type, volume.Name, pod.ID, err.Message()),
                                            err));
      return core::Fail(err);
    }
    if (loc->hostPathBound) {
      // Unlike a folder below the pod's volumes, a host path exists whether or not this pod has
      // mounted it, so a mounting container is required before it is read.
      if (volume.Containers.empty()) {
        kubeLogger().Debug().Printf(
            "volume {} of pod {} is a hostPath claim no created container mounts; nothing to read yet", volume.Name,
            pod.ID);
        return std::optional<Resolved>{};
      }
      if (loc->hostPath.empty()) return std::optional<Resolved>{};
      // The pod object at hand may be out of date, so the live API is asked before a directory
      // that can outlast the pod is opened.
      auto holds = podHoldsItsClaims(*kubeClientLive, pod);
      if (!holds) return core::Fail(holds.error());
      if (!*holds) {
        kubeLogger().Debug().Printf(
            "volume {} of pod {} is a hostPath claim of a pod the API server no longer shows running; nothing to read",
            volume.Name, pod.ID);
        return std::optional<Resolved>{};
      }
      out = Resolved{.watchedRoot = loc->hostPath, .databaseRoot = loc->hostPath};
    } else if (loc->dir.empty()) {
      if (pod.Deleted) return absent(*this, pod, volume, V);
      return core::Fail(
          fmt::format("could not find volume root for type {}, volume {}, pod {}", volume.Type, volume.Name, pod.ID));
    } else {
      // The component right after those of V is the plugin folder. With V
      // "/var/lib/kubelet/pods/U/volumes" there are 6 components, so dp[6] is, for example,
      // "kubernetes.io~csi", and the claim then follows the CSI mount rule.
      auto vp = components(V);
      auto dp = components(loc->dir);
      if (dp.size() > vp.size() && endsWith(dp[vp.size()], "~csi")) {
        auto r = csiMount(*this, pod, volume, loc->dir, glob, def.Match);
        if (!r || !*r) return r;
        out = *r;
      } else {
        out = Resolved{.watchedRoot = loc->dir, .databaseRoot = loc->dir};
      }
    }
  } else {
    return core::Fail(fmt::format("unsupported volume type {}, volume {}, pod {}", volume.Type, volume.Name, uid));
  }
  // Each branch that gets here has set out. The directory is checked once for them together, so a
  // path that was only composed, as for emptyDir or hostPath, is also known to exist before setup.
  auto gone = pw::PathGone(out->watchedRoot);
  if (!gone)
    return core::Fail(core::Error::Wrap(fmt::format("cannot tell whether volume {} of pod {} is there at {}: {}",
                                                    volume.Name, pod.ID, out->watchedRoot, gone.error().Message()),
                                        gone.error()));
  if (*gone) return absent(*this, pod, volume, out->watchedRoot);
  return out;
}

// Has three outcomes: an error, a null handler when resolve or setup finds nothing to do, or a
// running handler.
core::Result<std::shared_ptr<pw::Handler>> factory::build(const std::shared_ptr<const client::PodInfo>& pod,
                                                          const std::string& name,
                                                          const DefinitionApplicationLogs& def,
                                                          const client::VolumeInfo& volume,
                                                          const std::vector<common::Configuration>& earlier) {
  auto where = resolve(*pod, def, volume);
  if (!where) return core::Fail(where.error());
  if (!*where) return std::shared_ptr<pw::Handler>{};
  auto inst = setup(*pod, name, def, volume, earlier, **where);
  if (!inst) return core::Fail(inst.error());
  if (!*inst) return std::shared_ptr<pw::Handler>{};
  // Counted only once setup has succeeded, so the early returns above need no matching decrement.
  mRate->Increment();
  auto* rate = mRate;
  // The callback holds the gauge pointer rather than the factory. The once flag limits it to one
  // decrement even if it runs again, and sits behind a shared_ptr because std::once_flag cannot be
  // copied, so copies of the callback share the same flag.
  return std::shared_ptr<pw::Handler>(pw::HandlerFrom(
      fmt::format("kube_app_logs({}/{})", pod->ID, name),
      {std::static_pointer_cast<pipeline::StreamCloser>(*inst)}, [rate, once = std::make_shared<std::once_flag>()] {
        std::call_once(*once, [rate] { rate->Decrement(); });
      }));
}

}  // namespace quorvand::pipeline::input::kube::watcher::factories::applogs
