// The Kubernetes runtime backend (environments "kubernetes" and
// "openshift"): the agent runs as a pod on a node of the cluster.
//
//   auto env = std::make_shared<kubernetes::Environment>();
//   auto probe = env->Probe(identity);      // API client, node look-up, node fields
//   auto contribution = env->Configure(system);  // per-pod factories, then the watcher
//
// Probe connects to the API server named by [general.kubernetes], reads
// the node the agent runs on and reports its name, labels, node
// information and resources as event fields. Configure files the per-pod
// factories and builds the one object watcher that discovers this node's
// pods and turns them into pipelines; its closer is "kuberneteswatcher"
// (environment name + "watcher"), order 100.
//
// Probe and Configure run once each, on the instance's start-up task; the
// record is read-only once Configure has handed its factories over.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "configuration/configuration.h"
#include "environment/context.h"
#include "pipeline/input/kube/client/http/owners.h"
#include "pipeline/input/kube/metadata_config.h"
#include "pipeline/input/kube/watcher/factories/containerlogs/containerlogs.h"
#include "pipeline/input/kube/watcher/factories/prometheusauto/prometheusauto.h"
#include "pipeline/input/kube/watcher/factories/prometheusdiscovery/target.h"
#include "pipeline/input/kube/watcher/source.h"
#include "pipeline/input/system/netsockettable/input.h"
#include "pipeline/watcher/contracts.h"

namespace quorvand::settings {
class Store;
}
namespace quorvand::core::kubernetes::api {
class Client;
}

namespace quorvand::environment::kubernetes {

// How the user-defined outputs of the cluster (splunkoutput resources) are
// found: given the API client, the [output.splunk] settings as defaults and
// the HTTP user agent. Set by whoever links the Splunk user outputs in.
using UserOutputFactoryMaker = std::function<std::shared_ptr<pipeline::output::UserOutputFactory>(
    std::shared_ptr<core::kubernetes::api::Client> client, const configuration::OutputSplunkConfig& defaults,
    const std::string& userAgent)>;

// Makes the Docker-tree container-log factory, which serves the containers
// of a pod that run under Docker: given the settings the Kubernetes-tree
// factory also gets, the container root ([input.files] path) and the
// settings store. Set by whoever links the Docker container-log factory in;
// without it, Docker containers of a pod are warned about and not read.
using DockerContainerLogsMaker = std::function<core::Result<std::shared_ptr<pipeline::watcher::Factory>>(
    const pipeline::input::kube::watcher::factories::containerlogs::Settings& common,
    const std::vector<pipeline::watcher::factories::containerlogs::Option>& options, const std::string& containerRoot,
    std::shared_ptr<settings::Store> store)>;

// What setupContainerLogs hands the container-log factories; nullopt when
// [input.files] is absent or disabled.
struct ContainerLogsSetup {
  pipeline::input::kube::watcher::factories::containerlogs::Settings Settings;
  std::vector<pipeline::watcher::factories::containerlogs::Option> Options;
};
std::optional<ContainerLogsSetup> containerLogsSetup(const SystemContext& ctx);
// How long a reader waits for an acknowledgement: 2.5 times [output.splunk]
// frequency plus, with acknowledgements on, their time-out; 2.5 times 5 s
// when that sum is 0 or there is no [output.splunk].
core::Duration containerLogsAckWait(const configuration::Configuration& conf);

// The sections of a configuration that set up factories of what lies on
// the node itself (pod statistics, network statistics, socket tables,
// container logs, application logs), as written in the configuration, in
// the order Configure meets them. An addon sets up none of them and names
// them in one INFO line.
std::vector<std::string> perNodeSections(const configuration::Configuration& conf);

// The kubernetes metadata settings of a configuration: prefix, separator,
// annotation subdomain, cross-namespace user outputs and the annotation
// and label filters. No side effect; never fails.
pipeline::input::kube::MetadataConfig MetadataConfig(const configuration::Configuration& conf);

// How owner references may be followed: traverseOwnership. keys first,
// then the ClusterRole, else everything (also with no configuration or no
// [general.kubernetes]).
std::shared_ptr<pipeline::input::kube::client::http::KubernetesAPIGate> GetKubernetesAPIGateBasedOnConfiguration(
    const configuration::Configuration* conf, std::shared_ptr<core::kubernetes::api::Client> client);

// The base fields of a record scraped for a pod on `nodeName`: the [general]
// fields.<name> values with ${KUBERNETES_NODENAME} bound to that node.
pipeline::input::kube::watcher::factories::prometheusauto::FieldsFunc prometheusAutoFields(
    std::shared_ptr<const configuration::Configuration> conf);

// The watcher's shutdown drain time-out: [general] shutdownTimeout when
// above zero, else -1 (no deadline, rather than the watcher's default).
core::Duration shutdownDrainTimeout(const configuration::Configuration& conf);

// Starts the cluster-wide address-to-name resolver over the API client,
// filling the IP resolver and listing again every `relist`; answers its
// closer (may be null when nothing was started).
using AddressResolverStarter = std::function<core::Result<std::shared_ptr<pipeline::Closer>>(
    std::shared_ptr<core::kubernetes::api::Client> client,
    std::shared_ptr<pipeline::input::system::netsockettable::IPResolver> resolver, core::Duration relist)>;

class Environment final : public environment::Backend {
 public:
  Environment() = default;
  explicit Environment(UserOutputFactoryMaker userOutputs) : userOutputs_(std::move(userOutputs)) {}
  void SetDockerContainerLogs(DockerContainerLogsMaker maker) { dockerContainerLogs_ = std::move(maker); }
  // What setupNetSocketTable starts as "global-watcher"; without it the
  // socket tables name no peers.
  void SetAddressResolver(AddressResolverStarter starter) { addressResolver_ = std::move(starter); }
  // The clock the network statistics factory claims first readings on
  // (tests); null is the real clock. Must outlive the backend.
  void SetNetStatsClock(core::Clock* clock) { netStatsClock_ = clock; }

  // "kubernetes"
  std::string Name() const override;
  // Fails with a configuration error when [general.kubernetes] is missing,
  // "failed to create new kubernetes client. <cause>" and "failed to get
  // node info. Verify that nodename is set. <cause>".
  core::Result<BackendProbe> Probe(const IdentityContext& ctx) override;
  // The set-ups in their fixed order, then the watcher. A failing step
  // closes what the steps before it started and returns its error.
  core::Result<BackendContribution> Configure(const SystemContext& ctx) override;

  // Files f under f->Name(); a taken name is fatal ("internal: duplicate
  // kubernetes watcher factory: <name>").
  void fileFactory(std::shared_ptr<pipeline::watcher::Factory> f);
  const std::map<std::string, std::shared_ptr<pipeline::watcher::Factory>>& watcherFactories() const {
    return watcherFactories_;
  }
  const std::shared_ptr<core::kubernetes::api::Client>& kubeClient() const { return kubeClient_; }
  const std::shared_ptr<const std::map<std::string, std::string>>& nodeLabels() const { return nodeLabels_; }
  const pipeline::input::kube::MetadataConfig& kubeMetadata() const { return kubeMetadata_; }

  // Files the application-log volume factory of [input.app_logs] (none
  // when the section is off); its constructor's error unchanged.
  core::Result<void> setupApplicationLogs(const SystemContext& ctx);

  // The last step of Configure: the watcher over the filed factories, or
  // no closer when none is filed.
  core::Result<std::optional<ContextClosable>> buildWatcher(const SystemContext& ctx);

  // The discovery source's settings buildWatcher uses (runtime clients
  // and node name only when not an addon).
  pipeline::input::kube::watcher::Config sourceConfig(const SystemContext& ctx) const;

  // Step 9 of Configure: the container-log factories, filed under
  // "container_logs" ("container logs disabled" without [input.files]).
  core::Result<void> setupContainerLogs(const SystemContext& ctx);

  // The pod-selector sections as the "prometheus_discovery" factory, filed
  // and started; its closer, or none when no section selects pods. Every
  // failing section's error, joined in name order.
  core::Result<std::vector<ContextClosable>> setupPrometheusDiscovery(const SystemContext& ctx);
  // One pod-selector section as a target, with the scrape settings of the
  // section and its literal endpoints as fallback (dropped when this node
  // does not match its nodeSelector).
  core::Result<pipeline::input::kube::watcher::factories::prometheusdiscovery::Target> prometheusTarget(
      const std::string& name, const configuration::PrometheusConfig& section, const SystemContext& ctx);
  // The "prometheus_auto" factory over [input.prometheus_auto], filed
  // ("prometheus auto disabled" when absent or disabled).
  core::Result<void> setupPrometheusAuto(const SystemContext& ctx);
  // Steps 2 to 4 of Configure: the pod statistics ("stats disabled" unless
  // [input.system_stats] disabled.cgroup = false), pod network statistics
  // and container socket-table factories; the last also starts the
  // address-to-name resolver unless disableLookup, and returns its closer.
  core::Result<void> setupStats(const SystemContext& ctx);
  core::Result<void> setupNetStats(const SystemContext& ctx);
  core::Result<std::vector<ContextClosable>> setupNetSocketTable(const SystemContext& ctx);

 private:
  UserOutputFactoryMaker userOutputs_;
  DockerContainerLogsMaker dockerContainerLogs_;
  AddressResolverStarter addressResolver_;
  core::Clock* netStatsClock_ = nullptr;
  std::shared_ptr<core::kubernetes::api::Client> kubeClient_;
  pipeline::input::kube::MetadataConfig kubeMetadata_;
  std::shared_ptr<const std::map<std::string, std::string>> nodeLabels_;
  std::map<std::string, std::shared_ptr<pipeline::watcher::Factory>> watcherFactories_;
  std::shared_ptr<pipeline::watcher::Factory> procstatsFactory_;
};

}  // namespace quorvand::environment::kubernetes
