// The pod converter behind the pods stream and PodResolver (internal to
// client/http: pulls in nlohmann/json). One converter serves one task.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/kubernetes/api/client.h"
#include "core/regexpx/regexpx.h"
#include "pipeline/input/kube/client/http/owners.h"
#include "pipeline/input/kube/client/http/pods_stream.h"
#include "pipeline/input/kube/client/lookups.h"
#include "pipeline/input/kube/client/pod_info.h"

namespace quorvand::pipeline::input::kube::client::http {

// The owners walked above one pod stop after this many, or at an owner
// already walked: owner references are written by users and may loop.
inline constexpr int kMaxOwnerDepth = 10;
// At most one resolve or walk warning per owner (or pod) in this period.
inline constexpr core::Duration kResolveWarningPeriod = std::chrono::seconds(600);
// The one LIST of configuration resources when a converter is made.
inline constexpr core::Duration kConfigurationListTimeout = std::chrono::seconds(30);
inline constexpr core::Duration kConfigurationWarnEvery = std::chrono::minutes(10);

struct ownerReference {
  std::string apiVersion, kind, name, uid;
  bool controller = false;
  bool operator==(const ownerReference&) const = default;
};

struct objectMeta {
  std::string name, ns, uid, resourceVersion;
  std::optional<client::StringMap> labels, annotations;
  std::vector<ownerReference> ownerReferences;
  bool operator==(const objectMeta&) const = default;
};

struct resourceSet {
  std::optional<client::StringMap> limits, requests;
  bool operator==(const resourceSet&) const = default;
};

struct portSpec {
  std::string name;
  int64_t containerPort = 0;
  std::string protocol;
  bool operator==(const portSpec&) const = default;
};

struct containerSpec {
  std::string name;
  std::optional<resourceSet> resources;
  std::string restartPolicy;
  std::vector<std::string> volumeMounts;
  std::vector<portSpec> ports;
  bool operator==(const containerSpec&) const = default;
};

struct containerStatus {
  std::string name, image, imageID, containerID;
  int64_t restartCount = 0;
  bool running = false, terminated = false, waiting = false;
  std::string lastTerminatedID;  // lastState.terminated.containerID
  std::optional<resourceSet> resources;
  bool operator==(const containerStatus&) const = default;
};

struct volumeSpec {
  std::string name;
  std::string member;  // the first member present, in the converter's order; "" for none
  std::string hostPath, hostPathType, claimName;
  bool operator==(const volumeSpec&) const = default;
};

struct podRecord {
  objectMeta metadata;
  std::string nodeName;
  std::vector<volumeSpec> volumes;
  std::vector<containerSpec> initContainers, containers;
  bool hostNetwork = false;
  std::optional<resourceSet> specResources;
  std::vector<containerStatus> initStatuses, statuses;
  std::string hostIP, podIP, phase, startTime;
  std::optional<resourceSet> statusResources;
  bool operator==(const podRecord&) const = default;
};

core::Result<podRecord> decodePod(const nlohmann::json& obj);
// A pod watch event ({"type", "object"}) decoded by the rules above.
core::Result<void> decodePodEvent(std::string_view event, std::string& type, podRecord& pod);
core::Result<objectMeta> decodeObjectMeta(const nlohmann::json& md, std::string_view path);

// Reads a pod watch event with simdjson. decode gives false on anything
// it does not read exactly as decodePod would (errors included): the event
// is then decoded the slow way. Belongs to one task.
class fastEventDecoder {
 public:
  fastEventDecoder();
  ~fastEventDecoder();
  bool decode(std::string_view event, std::string& type, podRecord& out);

 private:
  struct state;
  std::unique_ptr<state> state_;
};

// One configuration resource as loaded.
struct configurationParsed {
  std::string Name;
  client::StringMap Annotations;
  std::vector<std::pair<std::string, core::regexpx::Regexp>> Filters;
  bool Force = false;
};

// Turns one configuration resource item into its parsed form, or the
// message to warn with.
core::Result<configurationParsed> parseConfiguration(std::string_view item, std::string_view subdomain);

// A reader that keeps every answer to a GET until forget, once share was
// called (before, it only passes reads on): the events converted between
// two forgets read each namespace and owner once. A read given up because
// its context ended is not kept. Safe from any task.
class sharedReads final : public core::kubernetes::api::ReadClient {
 public:
  explicit sharedReads(std::shared_ptr<core::kubernetes::api::ReadClient> to) : to_(std::move(to)) {}
  core::Result<void> Close() override { return core::Ok(); }
  core::Result<void> GetItem(const core::Context& ctx, const core::kubernetes::api::GetItemRequest& req,
                             nlohmann::json& dest) override;
  core::Result<std::shared_ptr<const std::string>> GetItemBody(
      const core::Context& ctx, const core::kubernetes::api::GetItemRequest& req) override;
  core::Result<std::string> List(const core::Context& ctx, const core::kubernetes::api::ListRequest& req,
                                 const core::kubernetes::api::ItemFunc& fn) override;
  std::unique_ptr<core::kubernetes::api::WatchResponse> Watch(const core::Context& ctx,
                                                              const core::kubernetes::api::WatchRequest& req) override;
  void share();
  void forget();

 private:
  const std::shared_ptr<core::kubernetes::api::ReadClient> to_;
  std::mutex mu_;  // guards sharing_ and answers_
  bool sharing_ = false;
  std::unordered_map<std::string, core::Result<std::shared_ptr<const std::string>>> answers_;
};

class podsStream {
 public:
  explicit podsStream(ConverterConfig config);
  // From now on conversions share their look-ups until forgetLookups,
  // which forgets those made so far (sharedReads). A converter that was
  // never told so reads afresh for every conversion.
  void shareLookups() {
    if (shared_) shared_->share();
  }
  void forgetLookups() {
    if (shared_) shared_->forget();
  }

  // One raw watch event into a PodsStream::Event.
  core::Result<PodsStream::Event> convertEvent(const core::Context& ctx, std::string_view event);
  std::shared_ptr<client::PodInfo> podMetadataToPodInfo(const core::Context& ctx, const podRecord& pod);

  const std::shared_ptr<KnownOwners>& owners() const { return config_.Owners; }
  // The uncached client in its reading role (the pods watch).
  std::shared_ptr<core::kubernetes::api::ReadClient> client() const;
  const std::vector<configurationParsed>& configurations() const { return configurations_; }

  // The owner walk of one pod.
  struct walk {
    std::string pod = {};  // "name/namespace", for the warning
    std::set<std::string> visited = {};  // UIDs of the owners walked on the way up
    int depth = 0;
  };

  // `type` is the container-type field's value ("" for none).
  std::shared_ptr<client::ContainerInfo> getContainer(const containerStatus& status, const containerSpec* spec,
                                                      const std::shared_ptr<const pipeline::EventFields>& podFields,
                                                      const std::string& podName, const std::string& ns,
                                                      std::string_view type = {});
  std::vector<ownerKey> traverseOwner(const core::Context& ctx, client::ObjectMetadata& target, const std::string& ns,
                                      const std::vector<ownerReference>& refs, walk& w);
  std::pair<std::shared_ptr<const client::ObjectMetadata>, std::vector<ownerKey>> resolveOwner(
      const core::Context& ctx, const std::string& ns, const ownerReference& ref, walk& w);
  std::shared_ptr<const client::ObjectMetadata> referenceOnly(const ownerReference& ref) const;
  static void overrideObjectMetadata(client::ObjectMetadata& target, const client::ObjectMetadata& source,
                                     const std::string& tag);
  void setWorkload(client::ObjectMetadata& target, const std::string& podName) const;
  void reportResolveError(const ownerReference& ref, const std::string& displayKey, const core::Error& err);
  using ownerRead = core::Result<std::shared_ptr<const objectMeta>>;
  ownerRead getOwner(const core::Context& ctx, core::kubernetes::api::ReadClient& reader, const std::string& ns,
                     const ownerReference& ref);
  void applyConfigurations(client::PodInfo& pod) const;

 private:
  void loadConfigurations();
  void parseResources(const resourceSet& set, const std::string& description, client::Resources& limits,
                      client::Resources& requests) const;
  std::string field(std::string_view a, std::string_view b = {}) const;
  bool allowWarning(const std::string& key);

  ConverterConfig config_;
  // In front of config_.Cached: what conversions read of namespaces and owners.
  std::shared_ptr<sharedReads> shared_;
  std::shared_ptr<client::ListNamespace> namespaces_;
  std::unordered_map<std::string, core::SteadyTime> apiAccessWarningsSkip_;
  std::vector<configurationParsed> configurations_;
  fastEventDecoder fast_;
  // Owner metadata by the address of the body it was decoded from (the body
  // held, so that no other body takes its address meanwhile).
  struct decodedOwner {
    std::shared_ptr<const std::string> body;
    std::shared_ptr<const objectMeta> meta;
  };
  static constexpr size_t kDecodedOwnersKept = 1024;
  std::unordered_map<const std::string*, decodedOwner> decodedOwners_;
  void rememberDecoded(std::shared_ptr<const std::string> body, std::shared_ptr<const objectMeta> meta);
};

}  // namespace quorvand::pipeline::input::kube::client::http
