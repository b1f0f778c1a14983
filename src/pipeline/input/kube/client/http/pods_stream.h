// The pods of this node (or one named pod) as a stream of PodInfo records,
// read through a list-then-watch of the Kubernetes API and converted one
// event at a time: identity, network, containers with their runtime process
// IDs, volumes, declared ports and resources, owners up to the workload,
// the namespace's metadata and the configuration resources of
// quorvand.example/v1.
//
//   auto s = http::NewPodsStream({.Client = c, .Cached = api::WithCache(c, 30s), .Owners = owners,
//                                 .NodeName = "node-1", .Metadata = meta, .Gate = gate,
//                                 .RelistInterval = 10min});
//   while (true) {
//     auto ev = s->Next();
//     if (ev) { sink.Upsert(ev->Pod); continue; }
//     if (core::Is(ev.error(), core::jsonx::ErrEOF)) break;     // closed
//     // api::ErrListStarted / api::ErrListComplete around every (re)list
//     // (with an owner cache), client::ErrStreamContinue / ErrStreamRetry
//   }
//
// Next (or Settle) and every conversion run on one task at a time;
// Close may come from any task and makes a waiting Next return. A
// PodResolver converts single pod objects with the same rules; it must not
// be used by two tasks at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "pipeline/input/kube/client/http/owners.h"
#include "pipeline/input/kube/client/pod_info.h"
#include "pipeline/input/kube/metadata_config.h"

namespace quorvand::core::kubernetes::api {
class Client;
class ReadClient;
class RelistBackoff;
}  // namespace quorvand::core::kubernetes::api

namespace quorvand::pipeline::input::docker::client {
class Client;
}
namespace quorvand::pipeline::input::crio::client {
class Client;
}
namespace quorvand::pipeline::input::containerd::client {
class Client;
}

namespace quorvand::pipeline {
class ReportLimiter;
}

namespace quorvand::pipeline::input::kube::client::http {

// A container runtime's answer to "which process runs this container".
// Implementations are safe from any task.
class ContainerProcessLookup {
 public:
  virtual ~ContainerProcessLookup() = default;
  // The process ID of the container's main process (0 when it runs none),
  // or the runtime's error.
  virtual core::Result<int32_t> ContainerPid(const std::string& id) = 0;
};

// The look-up over the Engine API client (its container record's Pid).
std::shared_ptr<ContainerProcessLookup> DockerProcessLookup(std::shared_ptr<docker::client::Client> client);
// The look-ups over the CRI-O client and the on-disk containerd client (the
// Pid of their container records).
std::shared_ptr<ContainerProcessLookup> CRIOProcessLookup(std::shared_ptr<crio::client::Client> client);
std::shared_ptr<ContainerProcessLookup> ContainerdProcessLookup(std::shared_ptr<containerd::client::Client> client);

// The runtimes asked for a container's process ID, by the scheme of its
// container ID; each may be absent (the process ID stays 0).
struct RuntimeClients {
  std::shared_ptr<ContainerProcessLookup> Docker = {};      // "docker://"
  std::shared_ptr<ContainerProcessLookup> CRIO = {};        // "cri-o://"
  std::shared_ptr<ContainerProcessLookup> Containerd = {};  // "containerd://"
};

// What a converter is made of.
struct ConverterConfig {
  // The uncached client: the configuration resources and the fresh read of
  // an owner whose name was reused. Required.
  std::shared_ptr<core::kubernetes::api::Client> Client = {};
  // The caching reader: namespaces and owners. Required.
  std::shared_ptr<core::kubernetes::api::ReadClient> Cached = {};
  // Shared owner cache; may be null.
  std::shared_ptr<KnownOwners> Owners = {};
  RuntimeClients Runtimes = {};
  kube::MetadataConfig Metadata = {};
  // Which owner kinds may be read; null reads none.
  std::shared_ptr<KubernetesAPIGate> Gate = {};
  // Times the rate limits of the owner warnings.
  core::Clock* Clock = &core::RealClock();
  // The look-ups of conversions (namespaces, owners, the configuration
  // resources) end with it: a converter whose user is going asks nothing
  // more of the API server, and a read under way gives up.
  core::Context Context = core::Background();
  // Limits the warning of a failed list of the configuration resources,
  // which each converter tries once as it is made: shared by a consumer
  // that makes a converter at each rebuild, so that an API server that
  // refuses connections is not told of once a rebuild. Null: one of the
  // converter's own.
  std::shared_ptr<pipeline::ReportLimiter> ConfigurationWarnings = {};
};

struct PodsStreamConfig {
  ConverterConfig Converter = {};
  // Field selectors: each non-empty name adds its selector to the one
  // "fieldSelector" value, joined by ",".
  std::string NodeName = {};
  std::string PodName = {};
  std::string Namespace = {};
  core::Duration RelistInterval = {};
  // The back-off of the consumer's lists and watches of these pods, kept
  // by a consumer that rebuilds its stream (client::WithBackoff); null: one
  // of the stream's own.
  std::shared_ptr<core::kubernetes::api::RelistBackoff> Backoff = {};
};

class PodsStream {
 public:
  struct Event {
    std::string Type;  // the watch event's type as received ("ADDED", "MODIFIED", "DELETED")
    std::shared_ptr<client::PodInfo> Pod;
  };
  virtual ~PodsStream() = default;
  // Ends the stream (logged "Closing stream" at debug level); the generic
  // stream's result.
  virtual core::Result<void> Close() = 0;
  // The next pod event, a list marker (after the owner cache was told), or
  // the generic stream's other results unchanged.
  virtual core::Result<Event> Next() = 0;
  // Next in two halves, for a reader that takes the events off the watch
  // on one task as fast as they come and converts them on another: Take
  // returns the next raw watch event or the generic stream's other result,
  // converting nothing; Settle turns each of Take's results, in their
  // order, into what Next would have returned, or nothing for an event
  // that does not convert. Each half serves one task; Close may come from
  // any.
  virtual core::Result<std::string> Take() = 0;
  virtual std::optional<core::Result<Event>> Settle(core::Result<std::string> taken) = 0;
  // Tells Settle that the events it converts from now on, up to the next
  // call, were all taken already: they share their look-ups, so that a
  // burst of events of one namespace or one workload reads it once, and
  // none of them is converted with metadata read before it was taken.
  // The events of a list share theirs from its start to its end, whatever
  // the calls (one read of a namespace per relist). Next calls it before
  // every event.
  virtual void SharedFromHere() = 0;
};

// The limiter of ConverterConfig::ConfigurationWarnings: one warning in
// ten minutes, then a line that sums up the failures held back.
std::shared_ptr<pipeline::ReportLimiter> NewConfigurationWarnings(core::Clock& clock);

// Never fails and sends nothing until the first Next; the stream's waits run
// on clock.
std::unique_ptr<PodsStream> NewPodsStream(PodsStreamConfig config, core::Clock& clock = core::RealClock());

class podsStream;

// Converts single pod objects (verify, describe).
class PodResolver {
 public:
  // Loads the configuration resources now (one LIST, under 30 s).
  explicit PodResolver(ConverterConfig config);
  ~PodResolver();
  // The pod object's record, or the decoding error.
  core::Result<std::shared_ptr<client::PodInfo>> Resolve(const core::Context& ctx, std::string_view podJSON);

 private:
  std::unique_ptr<podsStream> converter_;
};

}  // namespace quorvand::pipeline::input::kube::client::http
