// The Docker and Podman engine client contract and the container record
// that every engine client produces and every Docker consumer reads.
//
// An engine client (the Engine API client in client/http, the on-disk client)
// describes containers as ContainerInfo records, built once per inspection by
// NewContainerInfo and then shared read-only:
//
//   auto info = client->GetContainer(id);         // Result<shared_ptr<ContainerInfo>>
//   if (!info) return Fail(info.error());
//   sink.Upsert((*info));                          // keyed by Key(), fingerprinted
//   auto def = (*info)->GetConfiguration();        // the container's labels, parsed once
//
// A record's labels are split when it is built: the keys carrying this
// instance's annotation prefixes become Annotations (read later by
// GetConfiguration), keys of other instances' prefixes are dropped, and every
// other label becomes "key=value" in the record's labels field. Records are
// safe to share between threads once built; GetConfiguration and
// SetDefinition may race, the first of them decides. WithholdPID and
// WithholdIP are for whoever builds the record, before it is shared.
//
// The optional roles of a client (ContextLister, PickingLister,
// ContextInspector, EngineTraits) are found with dynamic_cast. The error values are tested
// with core::Is through any wrapping. Log lines go to the component logger
// "quorvand/pipeline/input/docker".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/httpx/response.h"
#include "core/text/text.h"
#include "pipeline/definition.h"
#include "pipeline/event_fields.h"
#include "pipeline/watcher/contracts.h"

namespace quorvand::pipeline::watcher {
class Fingerprint;
}

namespace quorvand::pipeline::input::docker::client {

using Time = core::text::Time;

// The zero time (year 1, January 1, midnight UTC, as engines write it for
// "never"): the earliest time a Time holds.
inline constexpr Time kZeroTime = Time::min();

// "not supported by this docker client".
extern const core::Error ErrNotSupported;
// "some containers could not be described".
extern const core::Error ErrPartialListing;
// "the socket answers as another user".
extern const core::Error ErrWrongPeer;

struct MountInfo {
  std::string Name;
  std::string Source;
  std::string Destination;
};

// One network of a container, as "NetworkSettings"."Networks" holds it
// under the network's name.
struct NetworkEndpoint {
  std::string NetworkID;
  std::string IPAddress;
  std::string GlobalIPv6Address;
};

// One row of a container listing, as a picking callback sees it.
struct Listed {
  std::string ID;
  // The first name, leading "/" removed; empty when there is none.
  std::string Name;
  // The listed state, lower-cased, is "dead", "exited" or "stopped".
  bool Finished = false;
};

// The engine's /info answer.
struct DaemonInfo {
  uint64_t MemTotal = 0;
  std::string Name;
  std::string KernelVersion;
  std::vector<std::string> Labels;
  std::string OperatingSystem;
  std::string ServerVersion;
  std::string ID;
  std::string DockerRootDir;
  std::string CgroupDriver;
  std::string CgroupVersion;
  std::string LoggingDriver;
  // From the response header "Libpod-Api-Version", never from the body.
  std::string LibpodAPIVersion;
  // A Podman engine's own default log driver ("host"."logDriver" of its
  // /libpod/info answer), which its compatible /info leaves out; empty
  // when not asked or not known.
  std::string PodmanLogDriver;

  // LoggingDriver; when empty, for Podman its PodmanLogDriver, else
  // "journald"; for any other engine "json-file".
  std::string EffectiveLoggingDriver() const;
  bool IsPodman() const { return !LibpodAPIVersion.empty(); }
};

// One container as its engine described it at one moment; the object the
// Docker discovery source reports to the object watcher.
class ContainerInfo : public watcher::Object {
 public:
  ContainerInfo() = default;
  ContainerInfo(const ContainerInfo&) = delete;
  ContainerInfo& operator=(const ContainerInfo&) = delete;

  std::string ID;
  // The current time when the engine's text does not parse.
  Time Created{};
  // Without leading "/".
  std::string Name;
  // Fields of every event about the container (id, name, image, imageid,
  // labels, ip, rootless uid), named by the fields prefix and separator.
  std::shared_ptr<pipeline::EventFields> Fields;
  // id + "/" + name + "/" + configured image.
  std::string Path;
  // 0 when the container has no process or the pid was withheld.
  int32_t Pid = 0;
  bool Running = false;
  // StartedAt is not the zero time.
  bool Started = false;
  Time StartedAt = kZeroTime;
  Time InspectedAt = kZeroTime;
  // Mounts of the "local" driver, in the engine's order.
  std::vector<MountInfo> Mounts;
  // Labels carrying this instance's annotation prefixes, full keys.
  std::map<std::string, std::string> Annotations;
  // IPv4 and global IPv6 addresses on every network but the host network,
  // ascending.
  std::vector<std::string> IP;
  // Those of IP on Swarm ingress networks, ascending.
  std::vector<std::string> IngressIP;
  std::string AnnotationsSubdomain;
  int64_t MemoryLimit = 0;
  int64_t MemoryReservation = 0;
  int64_t NanoCPU = 0;
  int64_t CPUShares = 0;
  int64_t CPUPeriod = 0;
  std::string LogDriver;
  // The file the engine writes the container's log to ("LogPath" of the
  // inspect answer); empty when the engine names none.
  std::string LogPath;
  bool Podman = false;
  // The uid of the rootless engine running the container; 0 for the
  // primary engine.
  int RootlessUID = 0;

  // The watcher's key: the id, or "rootless/<uid>/<id>" for a rootless
  // engine's container.
  std::string Key() const override;
  // Writes what a planned unit depends on: id, name, path, creation, fields,
  // annotations, subdomain and mounts (not state, pid, addresses, resources).
  void WriteFingerprint(watcher::Fingerprint& fp) const;
  // The workload definition of the container's annotations (the entry of
  // the empty container name), parsed on the first call; may be null.
  std::shared_ptr<pipeline::Definition> GetConfiguration() const;
  // Sets the definition, unless it or GetConfiguration ran before.
  void SetDefinition(std::shared_ptr<pipeline::Definition> d) const;
  // A copy marked as gone, carrying this record's definition. Lists, maps
  // and fields are shared with this record, which stays unchanged.
  std::shared_ptr<ContainerInfo> Removed() const;

  bool IsFinished() const;
  bool NotStartedYet() const;
  bool RemovedNotSeenStarted() const;

  // Clears Pid and notes that it was withheld (so the record does not count
  // as finished for want of a pid).
  void WithholdPID();
  // Clears IP and IngressIP and removes the ip field from Fields.
  void WithholdIP();
  // IP without the addresses that are also in IngressIP, in IP's order.
  std::vector<std::string> NonIngressIP() const;

  // What the record was built from, for whoever needs the engine's own text.
  const std::string& CreatedRaw() const { return createdRaw_; }
  bool CreatedReported() const { return createdReported_; }
  bool StartUnknown() const { return startUnknown_; }
  bool PIDWithheld() const { return pidWithheld_; }
  bool IsRemoved() const { return removed_; }
  // The full name of the address field (set even when there is no address).
  const std::string& IPField() const { return ipField_; }

 private:
  friend std::shared_ptr<ContainerInfo> NewContainerInfo(
      std::string_view created, std::string_view startedAt, std::string_view prefix, std::string_view separator,
      const std::map<std::string, std::string>& labels, std::string_view id, std::string_view imageID,
      std::string_view image, std::string_view name, std::vector<MountInfo> mounts, int32_t pid, bool running,
      std::vector<std::string> ips, std::string_view annotationsSubdomain, int64_t memoryLimit,
      int64_t memoryReservation, int64_t nanoCPU, int64_t cpuShares, int64_t cpuPeriod);

  bool pidWithheld_ = false;
  std::string ipField_;
  std::string createdRaw_;
  bool createdReported_ = false;
  bool startUnknown_ = false;
  bool removed_ = false;
  mutable std::once_flag configurationOnce_;
  mutable std::shared_ptr<pipeline::Definition> configurationV_;
};

// Builds a record from an engine's description (see the file comment).
// Creation and start texts are RFC 3339 with an optional fraction; a
// creation text that does not parse is logged and taken as now, a start
// text that does not parse (or is empty) as the zero time with the start
// marked unknown. Never fails. InspectedAt, IngressIP, LogDriver, LogPath,
// Podman and RootlessUID are the caller's to set.
std::shared_ptr<ContainerInfo> NewContainerInfo(std::string_view created, std::string_view startedAt,
                                                std::string_view prefix, std::string_view separator,
                                                const std::map<std::string, std::string>& labels,
                                                std::string_view id, std::string_view imageID, std::string_view image,
                                                std::string_view name, std::vector<MountInfo> mounts, int32_t pid,
                                                bool running, std::vector<std::string> ips,
                                                std::string_view annotationsSubdomain, int64_t memoryLimit,
                                                int64_t memoryReservation, int64_t nanoCPU, int64_t cpuShares,
                                                int64_t cpuPeriod);

// Whether a network (name, endpoint) is a Swarm ingress network.
using IngressTest = std::function<bool(const std::string& name, const NetworkEndpoint& endpoint)>;

// The addresses of a container's networks: every IPv4 and global IPv6
// address on every network not named "host" (any case), and those of them
// on networks the ingress test accepts; both ascending.
std::pair<std::vector<std::string>, std::vector<std::string>> Addresses(
    const std::map<std::string, NetworkEndpoint>& networks, const IngressTest& isIngress);

using ContainerInfoRef = std::shared_ptr<ContainerInfo>;
using ContainerList = std::vector<ContainerInfoRef>;
// Given the listing's rows, returns the ids to describe.
using PickFunc = std::function<std::vector<std::string>(const std::vector<Listed>&)>;
using Filters = std::map<std::string, std::vector<std::string>>;

// The detail of a listing's ErrPartialListing error: the containers that
// were described, found with core::As<PartialList>(err).
struct PartialList {
  ContainerList Containers;
};

// An engine client. Implementations are safe for concurrent use.
class Client {
 public:
  virtual ~Client() = default;
  // One GET of any Engine API path under the given API version; the caller
  // reads and closes the response. A path holding "%" is taken as escaped
  // (so "a%2Fb" stays one segment); any other path is sent as it is.
  virtual core::Result<std::unique_ptr<core::httpx::ClientResponse>> GetAPIRequest(std::string_view apiVersion,
                                                                                   std::string_view path,
                                                                                   std::string_view query) = 0;
  virtual core::Result<ContainerInfoRef> GetContainer(std::string_view id) = 0;
  // Every container. An ErrPartialListing error carries the containers
  // that were described (PartialList).
  virtual core::Result<ContainerList> GetContainers() = 0;
  virtual core::Result<std::shared_ptr<DaemonInfo>> GetDaemonInfo() = 0;
  // The engine's event stream between since and until (the zero time: no
  // bound), restricted by filters; the caller reads and closes it.
  virtual core::Result<std::unique_ptr<core::httpx::ClientResponse>> StreamEvents(const core::Context& ctx,
                                                                                  Time since, Time until,
                                                                                  const Filters& filters) = 0;
};

// Listing that a context can cut short.
class ContextLister {
 public:
  virtual ~ContextLister() = default;
  virtual core::Result<ContainerList> GetContainersContext(const core::Context& ctx) = 0;
};

// Listing that describes only the rows a pick function chooses.
class PickingLister {
 public:
  virtual ~PickingLister() = default;
  virtual core::Result<ContainerList> GetContainersPicked(const core::Context& ctx, const PickFunc& pick) = 0;
};

// Inspection that a context can cut short.
class ContextInspector {
 public:
  virtual ~ContextInspector() = default;
  virtual core::Result<ContainerInfoRef> GetContainerContext(const core::Context& ctx, std::string_view id) = 0;
};

// What a client has learnt of its engine, and the bound its readers of
// StreamEvents apply to one element of the stream. Offered by the Engine
// API client; found with dynamic_cast.
class EngineTraits {
 public:
  virtual ~EngineTraits() = default;
  // True once any answer of the engine carried "Libpod-Api-Version".
  virtual bool AnsweredAsPodman() const = 0;
  // The longest events-stream element (one line) a reader takes, in bytes;
  // 0 or less: no bound. A longer one fails the read with "an event longer
  // than %d bytes".
  virtual int64_t EventLimit() const = 0;
};

// ---- Internals, exposed for tests -----------------------------------------

// The split of a record's labels under a subdomain: annotations (full keys)
// and the "key=value" texts of the kept labels, in key order.
std::pair<std::map<std::string, std::string>, std::vector<std::string>> splitLabels(
    const std::map<std::string, std::string>& labels, std::string_view annotationsSubdomain);

}  // namespace quorvand::pipeline::input::docker::client
