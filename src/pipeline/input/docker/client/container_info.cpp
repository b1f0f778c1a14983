/*
 * Turns what a container engine reports about one container into a ContainerInfo, and answers
 * later questions about its state, addresses and configuration. NewContainerInfo parses the times,
 * has splitLabels separate annotations from plain labels, and fills both the typed members and the
 * event fields built from them. Callers then adjust the record, for example by setting ingress
 * addresses or withholding the PID, before they share it. The configuration is settled once, on
 * first use or by SetDefinition, whichever comes first. Removed makes a copy marked as gone and
 * leaves the original's state as it was.
 */
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "core/log/logger.h"
#include "core/regexpx/regexpx.h"
#include "pipeline/input/annotations_parser.h"
#include "pipeline/input/docker/client/client.h"
#include "pipeline/watcher/fingerprint.h"

namespace quorvand::pipeline::input::docker::client {

namespace {

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("quorvand/pipeline/input/docker");
  return l;
}

// Keys of other instances' annotation prefixes: they are neither this
// instance's annotations nor labels worth sending.
const core::regexpx::Regexp& reAnnotationsExclude() {
  // Compiled on the first call and reused. Both branches need a name part next to the domain:
  // "green.quorvand.example/index" matches the first, while a bare "quorvand.example/index"
  // matches neither and can be kept as an ordinary label.
  static const core::regexpx::Regexp re =
      core::regexpx::Compile(R"(^(([a-z0-9]+\.quorvand\.example\/)|(example\.quorvand\.[a-z0-9]+)).*)").value();
  return re;
}

// substr clamps to the length of s, so a key shorter than the prefix just compares unequal. An
// empty prefix matches any key.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

const core::Error ErrNotSupported = core::Error::Sentinel("not supported by this docker client");
// Goes with a PartialList of the containers that could be read, as the disk client's GetContainers
// does, so a caller can still use those.
const core::Error ErrPartialListing = core::Error::Sentinel("some containers could not be described");
const core::Error ErrWrongPeer = core::Error::Sentinel("the socket answers as another user");

// The driver reported by the engine wins. Without one, an engine that is not Podman gets
// "json-file", and Podman gets its own reported driver or, failing that, "journald".
std::string DaemonInfo::EffectiveLoggingDriver() const {
  if (!LoggingDriver.empty()) return LoggingDriver;
  if (!IsPodman()) return "json-file";
  return PodmanLogDriver.empty() ? "journald" : PodmanLogDriver;
}

std::pair<std::map<std::string, std::string>, std::vector<std::string>> splitLabels(
    const std::map<std::string, std::string>& labels, std::string_view annotationsSubdomain) {
  std::string dnsPrefix = std::string(kDNSPrefixSuffix);
  std::string reversePrefix = std::string(kReversePrefix);
  // The subdomain replaces the plain prefixes instead of adding to them. With "blue", the key
  // "blue.quorvand.example/index" is an annotation, and "quorvand.example/index" becomes a label
  // that is kept.
  if (!annotationsSubdomain.empty()) {
    dnsPrefix = fmt::format("{}.{}", annotationsSubdomain, kDNSPrefixSuffix);
    reversePrefix = fmt::format("{}{}.", kReversePrefix, annotationsSubdomain);
  }
  std::map<std::string, std::string> annotations;
  std::vector<std::string> kept;
  for (const auto& [key, value] : labels) {
    // This test has to come before the exclusion pattern, because that pattern also matches this
    // instance's own subdomain keys and would drop them. A key that fails here and matches the
    // pattern lands in neither result.
    if (startsWith(key, dnsPrefix) || startsWith(key, kTier0DNSPrefix) || startsWith(key, reversePrefix) ||
        startsWith(key, kTier0ReversePrefix)) {
      annotations.emplace(key, value);
    } else if (!reAnnotationsExclude().Match(key)) {
      kept.push_back(fmt::format("{}={}", key, value));
    }
  }
  return {std::move(annotations), std::move(kept)};
}

// Bad times do not fail the call: they are logged and replaced, so the result is a usable record,
// not null. Mounts and addresses are taken by value and moved into it.
std::shared_ptr<ContainerInfo> NewContainerInfo(std::string_view created, std::string_view startedAt,
                                                std::string_view prefix, std::string_view separator,
                                                const std::map<std::string, std::string>& labels,
                                                std::string_view id, std::string_view imageID, std::string_view image,
                                                std::string_view name, std::vector<MountInfo> mounts, int32_t pid,
                                                bool running, std::vector<std::string> ips,
                                                std::string_view annotationsSubdomain, int64_t memoryLimit,
                                                int64_t memoryReservation, int64_t nanoCPU, int64_t cpuShares,
                                                int64_t cpuPeriod) {
  auto info = std::make_shared<ContainerInfo>();
  if (auto t = core::text::ParseRFC3339(created)) {
    info->Created = *t;
  } else {
    logger().Warn().Printf("failed to parse created time {} for container {}", created, id);
    // The current time stands in for an unreadable creation time. It differs on each read, which
    // is why the fingerprint uses the raw text instead.
    info->Created = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  }
  // An empty start time means the start is unknown, whereas a parsed zero time means the container
  // has not started. Both leave StartedAt at kZeroTime, so startUnknown_ is what tells them apart.
  if (startedAt.empty()) {
    info->StartedAt = kZeroTime;
    info->startUnknown_ = true;
  } else if (auto t = core::text::ParseRFC3339(startedAt)) {
    info->StartedAt = *t;
  } else {
    logger().Warn().Printf("failed to parse started time {} for container {}", startedAt, id);
    info->StartedAt = kZeroTime;
    info->startUnknown_ = true;
  }

  auto [annotations, kept] = splitLabels(labels, annotationsSubdomain);

  // With an empty prefix and "_" as separator, "id" becomes "container_id". With "acme_" and "."
  // it becomes "acme_container.id".
  auto field = [&](std::string_view suffix) { return fmt::format("{}container{}{}", prefix, separator, suffix); };
  auto fields = std::make_shared<pipeline::EventFields>();
  fields->V.insert_or_assign(field("imageid"), std::string(imageID));
  fields->V.insert_or_assign(field("image"), std::string(image));
  fields->V.insert_or_assign(field("name"), std::string(name));
  fields->V.insert_or_assign(field("id"), std::string(id));
  if (!kept.empty()) fields->V.insert_or_assign(field("labels"), std::move(kept));
  // Stored even when there are no addresses, since WithholdIP needs the exact name to erase the
  // field.
  info->ipField_ = field("ip");
  // Copies the addresses, so the move into info->IP further down still has them to take.
  if (!ips.empty()) fields->V.insert_or_assign(info->ipField_, pipeline::TextList(ips));

  info->ID = std::string(id);
  info->Name = std::string(name);
  info->Fields = std::move(fields);
  info->Path = fmt::format("{}/{}/{}", id, name, image);
  info->Pid = pid;
  info->Running = running;
  // Derived from the start time, not from the running flag: an exited container still counts as
  // started.
  info->Started = info->StartedAt != kZeroTime;
  info->Mounts = std::move(mounts);
  info->Annotations = std::move(annotations);
  info->IP = std::move(ips);
  info->AnnotationsSubdomain = std::string(annotationsSubdomain);
  info->MemoryLimit = memoryLimit;
  info->MemoryReservation = memoryReservation;
  info->NanoCPU = nanoCPU;
  info->CPUShares = cpuShares;
  info->CPUPeriod = cpuPeriod;
  info->createdRaw_ = std::string(created);
  info->createdReported_ = true;
  return info;
}

std::pair<std::vector<std::string>, std::vector<std::string>> Addresses(
    const std::map<std::string, NetworkEndpoint>& networks, const IngressTest& isIngress) {
  std::vector<std::string> ips, ingress;
  for (const auto& [name, ep] : networks) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Compared in lower case, so "HOST" is skipped too. Its addresses would be those of the
    // machine, not the container.
    if (lower == "host") continue;
    // Remembers where this network's addresses begin, so that just those are copied to ingress. A
    // network that added none is not put to isIngress.
    size_t before = ips.size();
    if (!ep.IPAddress.empty()) ips.push_back(ep.IPAddress);
    if (!ep.GlobalIPv6Address.empty()) ips.push_back(ep.GlobalIPv6Address);
    if (ips.size() > before && isIngress && isIngress(name, ep)) ingress.insert(ingress.end(), ips.begin() + before, ips.end());
  }
  std::sort(ips.begin(), ips.end());
  std::sort(ingress.begin(), ingress.end());
  return {std::move(ips), std::move(ingress)};
}

std::string ContainerInfo::Key() const {
  // Container 1000/abc of a rootless engine becomes "rootless/1000/abc", which keeps it apart from
  // the same ID under another engine. Zero and negative UIDs give the bare ID.
  if (RootlessUID <= 0) return ID;
  return fmt::format("rootless/{}/{}", RootlessUID, ID);
}

// Covers what identifies the container and its configuration. PID, running state, start time and
// resource limits stay out, so a change in those alone leaves the sum as it was.
void ContainerInfo::WriteFingerprint(watcher::Fingerprint& fp) const {
  fp.String("id", ID);
  fp.String("name", Name);
  fp.String("path", Path);
  if (createdReported_) {
    fp.String("created", createdRaw_);
  } else {
    fp.Int("created", Created.time_since_epoch().count());
  }
  fp.Fields("fields", Fields.get());
  fp.Map("annotations", Annotations);
  fp.String("subdomain", AnnotationsSubdomain);
  std::vector<std::string> mounts;
  mounts.reserve(Mounts.size());
  for (const auto& m : Mounts) {
    std::string s = m.Name;
    // A NUL between the parts keeps them apart: without it, name "a" with source "bc" would read
    // the same as "ab" with "c".
    s.push_back('\0');
    s += m.Source;
    s.push_back('\0');
    s += m.Destination;
    mounts.push_back(std::move(s));
  }
  fp.Set("mounts", mounts);
}

std::shared_ptr<pipeline::Definition> ContainerInfo::GetConfiguration() const {
  // Concurrent first callers wait here for one parse and then share its result. Nothing is parsed
  // again, so Annotations must be final before the first call.
  std::call_once(configurationOnce_, [this] {
    ParseOptions options;
    options.Subject = Name;
    options.Annotations = Annotations;
    options.AnnotationsSubdomain = AnnotationsSubdomain;
    auto defs = ParseAnnotated(options);
    auto it = defs.find("");
    // Just the definition under the empty name is used. Without one, configurationV_ stays null
    // and callers get a null pointer.
    if (it != defs.end()) configurationV_ = std::make_shared<pipeline::Definition>(std::move(it->second));
  });
  return configurationV_;
}

void ContainerInfo::SetDefinition(std::shared_ptr<pipeline::Definition> d) const {
  // Has no effect once a definition has been parsed or set, even if that result was null.
  std::call_once(configurationOnce_, [&] { configurationV_ = std::move(d); });
}

// Copies member by member because a once_flag cannot be copied. A new member must be added here
// too, or removed containers lose it.
std::shared_ptr<ContainerInfo> ContainerInfo::Removed() const {
  auto c = std::make_shared<ContainerInfo>();
  c->ID = ID;
  c->Created = Created;
  c->Name = Name;
  // The pointer is copied, not the fields, so erasing a field through either record shows in both.
  c->Fields = Fields;
  c->Path = Path;
  c->Pid = Pid;
  c->Running = Running;
  c->Started = Started;
  c->StartedAt = StartedAt;
  c->InspectedAt = InspectedAt;
  c->Mounts = Mounts;
  c->Annotations = Annotations;
  c->IP = IP;
  c->IngressIP = IngressIP;
  c->AnnotationsSubdomain = AnnotationsSubdomain;
  c->MemoryLimit = MemoryLimit;
  c->MemoryReservation = MemoryReservation;
  c->NanoCPU = NanoCPU;
  c->CPUShares = CPUShares;
  c->CPUPeriod = CPUPeriod;
  c->LogDriver = LogDriver;
  c->LogPath = LogPath;
  c->Podman = Podman;
  c->RootlessUID = RootlessUID;
  c->pidWithheld_ = pidWithheld_;
  c->ipField_ = ipField_;
  c->createdRaw_ = createdRaw_;
  c->createdReported_ = createdReported_;
  c->startUnknown_ = startUnknown_;
  c->removed_ = true;
  // Parses now if that has not happened yet, so the copy and the original hand out the same
  // definition.
  c->SetDefinition(GetConfiguration());
  return c;
}

bool ContainerInfo::IsFinished() const {
  // A running container with PID 0 counts as finished, unless the zero comes from WithholdPID.
  return removed_ || (Started && !Running) || (Started && Running && Pid == 0 && !pidWithheld_);
}

// An unknown start is excluded, because nothing then shows that the container has not run.
bool ContainerInfo::NotStartedYet() const { return !removed_ && !Started && !Running && !startUnknown_; }

bool ContainerInfo::RemovedNotSeenStarted() const { return removed_ && !Started && !Running && !startUnknown_; }

void ContainerInfo::WithholdPID() {
  Pid = 0;
  pidWithheld_ = true;
}

void ContainerInfo::WithholdIP() {
  IP.clear();
  IngressIP.clear();
  // The addresses also sit in the event fields, so clearing the vectors alone would still send
  // them.
  if (Fields && !ipField_.empty()) Fields->V.erase(ipField_);
}

std::vector<std::string> ContainerInfo::NonIngressIP() const {
  // Without ingress addresses the whole list is returned. Otherwise the order of IP is kept and
  // matches are dropped by exact text.
  if (IngressIP.empty()) return IP;
  std::vector<std::string> out;
  for (const auto& ip : IP)
    if (std::find(IngressIP.begin(), IngressIP.end(), ip) == IngressIP.end()) out.push_back(ip);
  return out;
}

}  // namespace quorvand::pipeline::input::docker::client
