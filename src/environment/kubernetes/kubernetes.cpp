/*
 * Prepares monitoring of a Kubernetes cluster in two phases. The probe makes the API client, reads
 * the node's record and returns the fields, labels and hooks known from it; it leaves client,
 * metadata settings, node labels and the process-statistics factory in members. The configure
 * phase uses those members, so it has to run after a successful probe. Its steps either file a
 * watcher factory or add closers, and at the end one watcher is built over the filed factories.
 * Any failing step closes what was already started and returns the error.
 */
#include "environment/kubernetes/kubernetes.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

#include "configuration/general.h"
#include "configuration/inputs_stats.h"
#include "configuration/outputs.h"
#include "core/httpx/certificate_error.h"
#include "core/kubernetes/api/client.h"
#include "core/log/logger.h"
#include "configuration/input_files.h"
#include "configuration/pipes.h"
#include "environment/container_join.h"
#include "environment/pipes.h"
#include "environment/kubernetes/kube_inputs.h"
#include "environment/kubernetes/applogs.h"
#include "environment/prometheus_collection.h"
#include "pipeline/input/file/db/ack_db.h"
#include "pipeline/input/file/rotated/inflater.h"
#include "pipeline/output/factory.h"
#include "pipeline/pipes/partial/partial.h"
#include "pipeline/field_names.h"
#include "pipeline/input/containerd/client/disk/client.h"
#include "pipeline/input/crio/client/http/client.h"
#include "pipeline/input/kube/client/http/lookups.h"
#include "pipeline/input/kube/client/node_info.h"
#include "pipeline/input/kube/client/quantity.h"
#include "pipeline/input/kube/watcher/factories/procstats/procstats.h"
#include "pipeline/watcher/watcher.h"

namespace quorvand::environment::kubernetes {

namespace api = core::kubernetes::api;
namespace khttp = pipeline::input::kube::client::http;
namespace kwatcher = pipeline::input::kube::watcher;
namespace kcl = pipeline::input::kube::watcher::factories::containerlogs;
namespace logs = pipeline::watcher::factories::containerlogs;

namespace {

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("quorvand/environment/kubernetes");
  return l;
}

// The character goes through unsigned char because tolower is undefined for negative values, which
// bytes above 127 can be where char is signed.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The table is in lower case and the comparison is exact, so the key must be lowered first:
// "kernelVersion" matches as "kernelversion", while "bootID" is no tag in either form.
bool isInfoTag(const std::string& k) {
  static const char* const kKeys[] = {"osimage",          "architecture",     "kernelversion",          "kubeletversion",
                                      "operatingsystem",  "kubeproxyversion", "containerruntimeversion"};
  return std::any_of(std::begin(kKeys), std::end(kKeys), [&](const char* key) { return k == key; });
}

// Both phases call this before anything else; the code after it dereferences the configuration and
// its Kubernetes section without further checks.
core::Result<void> requireSection(const configuration::Configuration* conf) {
  if (conf == nullptr || !conf->GeneralKubernetes)
    return core::Fail("configuration: the kubernetes environment needs a [general.kubernetes] section");
  return {};
}

// The watcher as a closer of the shutdown group; the group also waits for
// its reads after a close.
class watcherCloser final : public pipeline::Closer, public RunsOn {
 public:
  // Takes sole ownership of the watcher, so the watcher lives exactly as long as the closer.
  explicit watcherCloser(std::unique_ptr<pipeline::watcher::Watcher> w) : w_(std::move(w)) {}
  core::Result<void> Close() override { return w_->Close(); }
  core::Signal Done() override { return w_->Done(); }

 private:
  std::unique_ptr<pipeline::watcher::Watcher> w_;
};

// Undoes a partly finished start. An error while closing is logged and the loop goes on, so one
// stubborn closer does not keep the others open. The list is emptied at the end, so a second call
// finds nothing to close twice.
void closeAll(std::vector<ContextClosable>& closers) {
  // Later steps may feed earlier ones, so close in reverse.
  for (auto it = closers.rbegin(); it != closers.rend(); ++it) {
    if (!it->Closer) continue;
    if (auto r = it->Closer->Close(); !r)
      logger().Debug().Printf("failed to close {} after a failed start. {}", it->Name, r.error().Message());
  }
  closers.clear();
}

}  // namespace

// Missing sections leave the corresponding defaults in place, so this also works on a
// configuration with neither section.
pipeline::input::kube::MetadataConfig MetadataConfig(const configuration::Configuration& conf) {
  pipeline::input::kube::MetadataConfig mc;
  if (conf.General) {
    mc.Prefix = conf.General->FieldsPrefix;
    mc.FieldsSeparator = conf.General->FieldsSeparator;
    mc.AnnotationsSubdomain = conf.General->AnnotationsSubdomain;
  }
  if (const auto& k = conf.GeneralKubernetes) {
    mc.CrossNamespaceUserOutputs = k->CrossNamespaceUserOutputs;
    // The names merely label the entries; the patterns are what is passed on, and entries without
    // one are skipped so that the filter lists hold set expressions.
    for (const auto& [name, re] : k->IncludeAnnotations)
      if (re) mc.AnnotationsIncludeFilters.emplace_back(re);
    for (const auto& [name, re] : k->ExcludeLabels)
      if (re) mc.LabelsExcludeFilters.emplace_back(re);
  }
  return mc;
}

// The first setting that applies decides. An explicit ownership list wins over a cluster role, so
// with both set the role is not consulted; with neither, or without a Kubernetes section,
// everything is allowed.
std::shared_ptr<khttp::KubernetesAPIGate> GetKubernetesAPIGateBasedOnConfiguration(
    const configuration::Configuration* conf, std::shared_ptr<api::Client> client) {
  if (conf == nullptr || !conf->GeneralKubernetes) return khttp::NewAllAllowedOwnershipGate();
  const auto& k = *conf->GeneralKubernetes;
  if (!k.TraverseOwnership.empty()) return khttp::NewUserDefinedKubernetesAPIGate(k.TraverseOwnership);
  if (!k.ClusterRole.empty()) {
    const std::string env = conf->General ? conf->General->Environment : "";
    return khttp::NewClusterRoleProtectedKubernetesAPIGate(std::move(client), k.ClusterRole, k.MetadataTTL, env);
  }
  return khttp::NewAllAllowedOwnershipGate();
}

// Zero, negative and missing values all become -1, so the watcher is never given a drain time of
// zero: 30s stays 30s, 0s turns into -1.
core::Duration shutdownDrainTimeout(const configuration::Configuration& conf) {
  const core::Duration t = conf.General ? conf.General->ShutdownTimeout : core::Duration{};
  return t > core::Duration::zero() ? t : core::Duration(-1);
}

std::string Environment::Name() const { return "kubernetes"; }

void Environment::fileFactory(std::shared_ptr<pipeline::watcher::Factory> f) {
  // The name is read first because the factory pointer is moved away in the next statement.
  const std::string name = f->Name();
  if (!watcherFactories_.emplace(name, std::move(f)).second)
    logger().Fatal().Printf("internal: duplicate kubernetes watcher factory: {}", name);
}

// Reads the node once and derives everything the later phase and the caller need from it. A
// failure of the client, the node look-up or the process-statistics factory ends the probe; a
// single unreadable resource value does not.
core::Result<BackendProbe> Environment::Probe(const IdentityContext& ctx) {
  const configuration::Configuration* conf = ctx.Configuration.get();
  if (auto r = requireSection(conf); !r) return std::unexpected(r.error());
  const auto& kc = *conf->GeneralKubernetes;
  const std::string env = conf->General ? conf->General->Environment : "kubernetes";
  // Two naming schemes meet below: the configured prefix and separator for names such as node name
  // and labels, and the pipeline's own field separator for the node status values.
  const std::string P = conf->General ? conf->General->FieldsPrefix : "";
  const std::string S = conf->General ? conf->General->FieldsSeparator : "";
  const std::string F(pipeline::FieldsSeparator());

  // Factories filed by an earlier run would collide by name when the configure phase files them
  // again.
  watcherFactories_.clear();

  api::Config ac;
  ac.MetricsPrefix = env;
  ac.ServerURL = kc.ServiceURL;
  ac.BearerTokenPath = kc.TokenPath;
  ac.TLS.CAPath = kc.CertPath;
  ac.UserAgent = ctx.HTTPUserAgent;
  ac.RequestTimeout = kc.Timeout;
  ac.ListLimit = static_cast<int>(kc.ListLimit);
  ac.SmartWatchBufferSize = static_cast<int>(kc.SmartWatchBufferSize);
  ac.WatchQueueMaxBytes = static_cast<int64_t>(kc.WatchQueueMaxBytes.Bytes());
  ac.WatchReconnectBackoffMin = kc.WatchReconnectBackoffMin;
  ac.WatchReconnectBackoffMax = kc.WatchReconnectBackoffMax;
  ac.WatchHealthyDuration = kc.WatchHealthyDuration;
  // Unset means on; just an explicit false turns it off.
  ac.WatchList = kc.WatchList.value_or(true);
  auto client = api::NewInClusterClient(std::move(ac));
  if (!client) {
    logger().Debug().Printf("{}", client.error().Message());
    return core::Fail(core::Error::WrapPrefix("failed to create new kubernetes client. ", client.error()));
  }
  kubeClient_ = *client;
  // Has to be set before the node labels are handled below, since they go through this object.
  kubeMetadata_ = MetadataConfig(*conf);

  // Read as JSON rather than through the node look-up: whether a nodeInfo
  // value is a text matters below, and the decoded record no longer says.
  nlohmann::json raw;
  // Starts out as an error so that the variable has a value before the look-up; both branches
  // below replace it.
  core::Result<pipeline::input::kube::client::NodeInfo> node = core::Fail("no node read");
  // Under the daemon's context: a stop during start-up ends the look-up
  // (and the API discovery it needs) whatever the API server does.
  if (auto got = kubeClient_->GetItem(ctx.Context, {.Kind = "Node", .APIVersion = "v1", .Name = kc.NodeName}, raw);
      !got) {
    node = std::unexpected(got.error());
  } else {
    // The decoder takes text, so the JSON is written out again. The parsed form is kept as well,
    // for the nodeInfo values further down.
    node = pipeline::input::kube::client::DecodeNodeInfo(raw.dump());
  }
  if (!node) {
    logger().Debug().Printf("{}", node.error().Message());
    // A certificate the node's API server does not pass is no naming
    // problem: the warning before names it.
    if (core::Is(node.error(), core::httpx::ErrCertificateVerification) || ctx.Context.Done())
      return core::Fail(core::Error::WrapPrefix("failed to get node info. ", node.error()));
    // What reaches this point is neither a certificate failure nor a stop of the daemon, so a
    // wrong or missing node name is a likely cause and the message hints at it.
    return core::Fail(core::Error::WrapPrefix("failed to get node info. Verify that nodename is set. ", node.error()));
  }
  // Held by a member because the configure phase later passes a plain pointer to this map on,
  // which does not keep it alive by itself.
  nodeLabels_ = std::make_shared<const std::map<std::string, std::string>>(node->Metadata.Labels);

  BackendProbe probe;
  probe.HostBaseFields = std::make_shared<pipeline::EventFields>();
  probe.Hostname = kc.NodeName;
  probe.RuntimeFolder = kc.VolumesRootDir;
  probe.NodeLabels = nodeLabels_;

  // With the prefix "k8s_" and the separator "_" this field is named "k8s_node_name".
  probe.BaseFieldsExtra[P + "node" + S + "name"] = node->Metadata.Name;
  probe.BaseFieldsExtra[P + "node" + S + "id"] = node->Metadata.UID;

  // Without an Elasticsearch output the labels are added through the metadata object, with the
  // context's base fields as the target, and do not show up in the returned probe. If the context
  // has no base fields, they are left out.
  if (!conf->OutputElasticSearch) {
    if (ctx.BaseFields) kubeMetadata_.AddLabels(P + "node" + S + "labels", nodeLabels_.get(), *ctx.BaseFields);
  } else {
    for (const auto& [key, value] : *nodeLabels_) {
      std::string k = key;
      // Elasticsearch reads a dot in a field name as a step into an object, so
      // "kubernetes.io/arch" becomes "kubernetes_io/arch". Labels that differ just in dot and
      // underscore end up under one name, and the later one in key order stays.
      std::replace(k.begin(), k.end(), '.', '_');
      probe.BaseFieldsExtra[P + "node" + S + "labels" + S + k] = value;
    }
  }

  // Both levels are checked for presence and type, so a node record without status or nodeInfo
  // adds no fields and is no error.
  if (auto st = raw.find("status"); st != raw.end() && st->is_object()) {
    if (auto ni = st->find("nodeInfo"); ni != st->end() && ni->is_object()) {
      for (const auto& [key, value] : ni->items()) {
        if (!value.is_string()) continue;
        const std::string k = lower(key);
        const std::string v = value.get<std::string>();
        probe.HostBaseFields->V.insert_or_assign(P + "node" + S + "info" + S + k, v);
        // With the environment "kubernetes", the key "kernelVersion" gives the tag
        // "kubernetes_node_info_kernelversion". The remaining texts of nodeInfo stay plain host
        // fields.
        if (isInfoTag(k)) probe.InfoTagsExtra[env + "_node_info_" + k] = v;
      }
    }
  }

  // Used for allocatable and capacity alike. A quantity that cannot be parsed costs a warning and
  // its own field, and the rest of the map is still read.
  auto resources = [&](const std::map<std::string, std::string>& m, const std::string& kind) {
    for (const auto& [key, value] : m) {
      auto v = pipeline::input::kube::client::ParseKubeValue(value);
      if (!v) {
        logger().Warn().Printf("Failed to parse {}={} for node. {}", key, value, v.error().Message());
        continue;
      }
      probe.HostBaseFields->V.insert_or_assign("node" + F + "status" + F + kind + F + lower(key), *v);
    }
  };
  resources(node->Status.Allocatable, "allocatable");
  resources(node->Status.Capacity, "capacity");

  // Needs both a Splunk section and an installed hook, and must follow the creation of the client,
  // which the hook receives.
  if (conf->OutputSplunk && userOutputs_) {
    probe.UserOutputFactory = userOutputs_(kubeClient_, *conf->OutputSplunk, ctx.HTTPUserAgent);
  }

  // The constructor yields two halves that part ways: the factory waits in a member until the
  // configure phase files it, and the pipe goes back to the caller with the probe.
  if (conf->InputProc && !conf->InputProc->Disabled) {
    const auto& ps = *conf->InputProc;
    pipeline::MetricsRouting routing;
    routing.IndexType = ps.IndexType;
    routing.MetricsIndex = ps.MetricsIndex;
    routing.MetricsOutput = ps.MetricsOutput;
    namespace dprocstats = ::quorvand::pipeline::input::docker::watcher::factories::procstats;
    pipeline::input::kube::watcher::factories::procstats::EnrichParts parts;
    // The pipe is made through this function, so the Kubernetes factory is given the enriching
    // pipe of the Docker side as a part instead of creating it itself.
    parts.MakePipe = [](bool isDevNull, std::shared_ptr<dprocstats::MetadataMap> metadata, core::ini::Regex filter,
                        bool hideArgs) -> std::shared_ptr<pipeline::Pipe> {
      auto pipe = std::make_shared<dprocstats::EnrichPipe>();
      pipe->IsDevNull = isDevNull;
      pipe->Metadata = std::move(metadata);
      pipe->Filter = std::move(filter);
      pipe->HideArgs = hideArgs;
      return pipe;
    };
    parts.ResolvesToDevNull = dprocstats::ResolvesToDevNull;
    auto made = pipeline::input::kube::watcher::factories::procstats::NewFactory(
        env, kc.ContainersCgroupFilter, ps.OutputCgroup, ps.IndexCgroup, ps.SourceCgroup, ps.HideArgs, routing,
        std::move(parts));
    if (!made) {
      logger().Debug().Printf("failed to construct proc stats factory. {}", made.error().Message());
      return std::unexpected(made.error());
    }
    procstatsFactory_ = made->Factory;
    probe.ProcStatPipes.push_back(made->Pipe);
  }
  return probe;
}

// The order of steps matters in two places: factories must be filed before the watcher is built at
// the end, and closers are collected in start order so that a failure can close them backwards.
core::Result<BackendContribution> Environment::Configure(const SystemContext& ctx) {
  const configuration::Configuration* conf = ctx.Configuration.get();
  if (auto r = requireSection(conf); !r) return std::unexpected(r.error());
  std::vector<ContextClosable> closers;
  // Every error return after this point has to go through here; a plain return would leave
  // pipelines in the list running with nobody to close them.
  auto fail = [&](core::Error err) -> core::Result<BackendContribution> {
    closeAll(closers);
    return std::unexpected(std::move(err));
  };

  // An addon follows the pods of every node and sees the folders, cgroups
  // and network namespaces of none: what is read on a node is left to the
  // DaemonSet there, or the addon would plan units for every container of
  // the cluster and retry them without end.
  const bool addon = conf->General && conf->General->Addon;
  if (addon) {
    // This merely reports what is left out; the steps themselves are skipped by their own addon
    // checks below.
    if (auto left = perNodeSections(*conf); !left.empty()) {
      std::string names;
      for (const auto& n : left) names += (names.empty() ? "" : ", ") + n;
      logger().Info().Printf("{} read what lies on each node; the DaemonSet collects them, not the addon", names);
    }
  }

  // 1. Process statistics.
  if (procstatsFactory_) fileFactory(procstatsFactory_);
  // 2-4. Pod statistics, pod network statistics, container socket tables.
  if (!addon) {
    if (auto r = setupStats(ctx); !r) return fail(r.error());
    if (auto r = setupNetStats(ctx); !r) return fail(r.error());
    auto sockets = setupNetSocketTable(ctx);
    if (!sockets) return fail(sockets.error());
    // Closers are moved into the common list right after each step, so that a failure in the next
    // step finds them there.
    for (auto& c : *sockets) closers.push_back(std::move(c));
  }
  // 5-6: the cluster-wide inputs have their own set-ups; they take their
  // place here.

  // 5-6. The cluster's events and watched objects.
  for (auto setup : {setupKubernetesEvents, setupKubernetesWatch}) {
    // The two set-ups share one signature, which lets the loop treat them alike. If the watch
    // set-up fails, it has closed its own pipelines, and the events pipeline is closed through the
    // common list.
    auto inputs = setup(ctx, kubeClient_, kubeMetadata_);
    if (!inputs) return fail(inputs.error());
    for (auto& c : *inputs) closers.push_back(std::move(c));
  }

  // 7. Static Prometheus scrapes, with the cluster's look-ups.
  {
    // The labels are passed as a plain pointer; the member set by the probe remains the owner.
    auto prometheus = SetupPrometheusCollection(khttp::NewKubeClient(kubeClient_), nodeLabels_.get(),
                                                ctx.Annotations.Host, ctx);
    if (!prometheus) return fail(prometheus.error());
    for (auto& c : *prometheus) closers.push_back(std::move(c));
  }

  // 8. Pods that [input.prometheus::<name>] sections select by labels.
  {
    auto discovery = setupPrometheusDiscovery(ctx);
    if (!discovery) return fail(discovery.error());
    for (auto& c : *discovery) closers.push_back(std::move(c));
  }

  // 9. Container logs.
  if (!addon)
    if (auto r = setupContainerLogs(ctx); !r) return fail(r.error());

  // 10. Application logs on the pods' volumes.
  if (!addon)
    if (auto r = setupApplicationLogs(ctx); !r) return fail(r.error());

  // 11. Prometheus endpoints that pods declare in their annotations.
  if (auto r = setupPrometheusAuto(ctx); !r) return fail(r.error());

  // 12. The watcher.
  auto w = buildWatcher(ctx);
  // Building the watcher takes a snapshot of the filed factories, so a step that files one must
  // stand above this point.
  if (!w) return fail(w.error());
  // An empty result means that no factory was filed; the start then succeeds with the cluster-wide
  // closers alone.
  if (*w) closers.push_back(std::move(**w));
  return BackendContribution{std::move(closers)};
}

// Lists the enabled sections that need access to a node's own files, cgroups or network
// namespaces. An absent section is not listed.
std::vector<std::string> perNodeSections(const configuration::Configuration& conf) {
  std::vector<std::string> out;
  // Listed when the cgroup switch is present and false. An unset switch is not reported, unlike
  // the sections below, where being present and not disabled is enough.
  if (const auto& s = conf.InputSystem; s && s->DisabledCgroup && !*s->DisabledCgroup)
    out.push_back("[input.system_stats]");
  if (const auto& s = conf.InputNetworkStats; s && !s->Disabled) out.push_back("[input.net_stats]");
  if (const auto& s = conf.InputNetworkSocketTable; s && !s->Disabled) out.push_back("[input.net_socket_table]");
  if (const auto& s = conf.InputContainerFiles; s && !s->Disabled) out.push_back("[input.files]");
  if (const auto& s = conf.InputApplicationLogs; s && !s->Disabled) out.push_back("[input.app_logs]");
  return out;
}

// Adds up how long an output may take to confirm an event, then allows two and a half times that.
// A frequency of 5s with an acknowledgement timeout of 180s gives 185s and so 462.5s.
core::Duration containerLogsAckWait(const configuration::Configuration& conf) {
  core::Duration sum{0};
  if (const auto& s = conf.OutputSplunk) {
    if (s->Frequency) sum += *s->Frequency;
    // The timeout counts when acknowledgements are switched on explicitly; unset is taken as off.
    if (s->AckEnabled.value_or(false) && s->AckTimeout) sum += *s->AckTimeout;
  }
  // Without a Splunk section, or with neither value set, the sum is zero and would mean no wait at
  // all. The 5s used instead give 12.5s.
  if (sum == core::Duration::zero()) sum = std::chrono::seconds(5);
  // 2.5 times, in whole nanoseconds.
  return core::Duration(sum.count() * 5 / 2);
}

// Translates the section into settings and options without touching the environment object, so it
// can be used apart from it. No value means that the section is absent or disabled.
std::optional<ContainerLogsSetup> containerLogsSetup(const SystemContext& ctx) {
  const configuration::Configuration& conf = *ctx.Configuration;
  const auto& f = conf.InputContainerFiles;
  if (!f || f->Disabled) return std::nullopt;
  // A local default whose lifetime ends with this function.
  const configuration::GeneralConfig empty;
  const auto& g = conf.General ? *conf.General : empty;
  const std::string env = conf.General ? conf.General->Environment : "kubernetes";
  // Keeps large settings from wrapping in the narrower type: 3000000000 becomes 2147483647.
  auto clampInt = [](int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); };
  auto bytes = [](uint64_t v) { return static_cast<int64_t>(std::min<uint64_t>(v, INT64_MAX)); };

  ContainerLogsSetup out;
  kcl::Settings& s = out.Settings;
  // The template: partial-line join first, then the event pipes.
  pipeline::PipelineBuilder tpl("containerlogs");
  // The orders fix the sequence: the partial-line join at 0 comes before time correction and
  // throughput at 100 and the message pipes at 200, so those see joined lines.
  tpl = tpl.AddPipeBuilderWithOrder(pipeline::pipes::partial::NewPipeBuilder(g.FileInputMaxIOWait, g.FileInputMaxIOWait,
                                                                             bytes(g.FileInputLineMaxSize)),
                                    0);
  if (ctx.OutputFactory) tpl = tpl.SetOutputBuilder(ctx.OutputFactory->Get(f->Output));
  if (ctx.TimeCorrection) tpl = tpl.AddPipeBuilderWithOrder(ctx.TimeCorrection, 100);
  if (ctx.GlobalThruput) tpl = tpl.AddPipeBuilderWithOrder(ctx.GlobalThruput, 100);
  for (const auto& p : ctx.MessagePipes) tpl = tpl.AddPipeWithOrder(p, 200);
  s.Template = tpl;

  // Multi-line joining: the rules of the [pipe.join::<name>] sections and
  // the defaults of [pipe.join]; the partial-line join's limits.
  containerJoin(conf, s.Stages);
  s.Stages.JoinPartialEvents = f->JoinPartialEvents;
  s.Stages.StripTerminalEscapeSequences = f->StripTerminalEscapeSequences;
  s.Stages.StripTerminalEscapeSequencesRegex = core::regexpx::Regexp(f->StripTerminalEscapeSequencesRegex);
  s.Stages.ThruputExemptRules = ctx.ThruputExemptRules;

  // Zero is read as unset and replaced by the default of 10; the free-space percentage below works
  // the same way with 20.
  s.MaxFilesPerContainer = f->MaxFilesPerContainer == 0 ? 10 : clampInt(f->MaxFilesPerContainer);
  s.RetainedLogsMinFreeSpacePercent =
      f->RetainedLogsMinFreeSpacePercent == 0 ? 20 : clampInt(f->RetainedLogsMinFreeSpacePercent);
  s.ReadCompressed = f->ReadCompressed.value_or(true);
  if (s.ReadCompressed) {
    auto inflater = pipeline::input::file::rotated::NewInflater(ctx.DataFolderPath.empty() ? g.DataPath : ctx.DataFolderPath, bytes(f->CompressedInflateBudget),
                                                                clampInt(f->RetainedLogsMinFreeSpacePercent), nullptr);
    if (!inflater) {
      logger().Warn().Printf("compressed rotated generations are counted, not read: {}", inflater.error().Message());
      // Failure to set up decompression does not stop log collection. The flag is switched off so
      // that, when it is on, an inflater is present.
      s.ReadCompressed = false;
    } else {
      s.Inflater = *inflater;
    }
  }
  s.AckWait = containerLogsAckWait(conf);

  out.Options = {logs::WithRepeat(repeatSettings(*f)), logs::WithFold(foldSettings(*f)),
                 logs::WithPatterns(patternsSettings(*f, f->Type))};

  s.Product = env;
  s.Root = f->CriOPath;
  s.DockerRoot = f->Path;
  // The settings get a new field record built from the base field values, or an empty one when the
  // context has none.
  s.Fields = std::make_shared<const pipeline::EventFields>(ctx.BaseFields ? ctx.BaseFields->V : pipeline::FieldMap{});
  s.Annotations.Source = f->Source;
  s.Annotations.Type = f->Type;
  s.Annotations.Index = f->Index;
  s.Annotations.Host = ctx.Annotations.Host;
  s.PollingInterval = f->PollingInterval;
  s.WalkingInterval = f->WalkingInterval;
  s.VerboseFields = f->VerboseFields;
  s.BufferSize = bytes(g.FileInputBufferSize);
  s.LineMaxSize = bytes(g.FileInputLineMaxSize);
  s.ChecksumSize = bytes(g.FileInputChecksumSize);
  s.SamplingPercent = f->SamplingPercent;
  s.SamplingKey = core::regexpx::Regexp(f->SamplingKey);
  s.ThruputPerSecond = bytes(f->ThruputPerSecond);
  s.TooOldEvents = f->TooOldEvents;
  s.TooNewEvents = f->TooNewEvents;
  s.OutputFactory = ctx.OutputFactory;
  s.AckWriteInterval = g.FileInputAckWriteInterval;
  s.AckDB = ctx.AckDB;
  // Checked for null because this function, unlike the methods around it, does not rely on the
  // Kubernetes section being there.
  s.LegacyCrioSupport = conf.GeneralKubernetes && conf.GeneralKubernetes->LegacyLogsFormatSupport;
  return out;
}

// Makes at most two factories: an optional one for the Docker tree, which becomes part of the
// settings, and the main one, which is filed for the watcher.
core::Result<void> Environment::setupContainerLogs(const SystemContext& ctx) {
  auto setup = containerLogsSetup(ctx);
  if (!setup) {
    logger().Debug().Printf("container logs disabled");
    return {};
  }
  // Safe to dereference, since a missing section would have given no setup above.
  const auto& f = *ctx.Configuration->InputContainerFiles;
  if (dockerContainerLogs_) {
    // The Docker-tree factory has no node fields of its own to share: it
    // gets its own copy of the base fields.
    kcl::Settings common = setup->Settings;
    common.Fields = std::make_shared<const pipeline::EventFields>(*setup->Settings.Fields);
    auto docker = dockerContainerLogs_(common, setup->Options, f.Path, ctx.Settings);
    if (!docker) {
      logger().Debug().Printf("failed to construct container logs factory. {}", docker.error().Message());
      return std::unexpected(docker.error());
    }
    // Must be stored before the settings are moved into the main constructor below.
    setup->Settings.DockerFactory = *docker;
  }
  // The setup is used up by this call; nothing after it may read its settings or options.
  auto made = kcl::NewFactory(std::move(setup->Settings), std::move(setup->Options));
  if (!made) {
    logger().Debug().Printf("failed to construct container logs factory. {}", made.error().Message());
    return std::unexpected(made.error());
  }
  fileFactory(*made);
  return {};
}

core::Result<void> Environment::setupApplicationLogs(const SystemContext& ctx) {
  auto f = newApplicationLogsFactory(ctx, kubeClient_);
  if (!f) return std::unexpected(f.error());
  // A null factory means that the section is off, which is neither filed nor treated as an error.
  if (*f) fileFactory(*f);
  return {};
}

// Describes where the watcher learns about pods. The first part applies everywhere; the container
// runtimes and the node name follow for an instance that runs on a node.
kwatcher::Config Environment::sourceConfig(const SystemContext& ctx) const {
  const configuration::Configuration& conf = *ctx.Configuration;
  const auto& kc = *conf.GeneralKubernetes;
  kwatcher::Config cfg;
  cfg.Client = kubeClient_;
  cfg.APIGate = GetKubernetesAPIGateBasedOnConfiguration(&conf, kubeClient_);
  cfg.Metadata = kubeMetadata_;
  cfg.MetadataTTL = kc.MetadataTTL;
  for (const auto& w : kc.Watches()) cfg.Watches.push_back({.Kind = w.Kind, .APIVersion = w.APIVersion});
  // The API timeout serves here too, so changing it alters both the request limit set in the probe
  // and the time between full lists.
  cfg.RelistInterval = kc.Timeout;
  // Leaves runtimes and node name unset for an addon, which has no node of its own to look
  // processes up on.
  if (conf.General && conf.General->Addon) return cfg;

  if (conf.GeneralCRIO) {
    logger().Debug().Printf("crio url = {}", conf.GeneralCRIO->URL);
    // An empty URL means no CRI-O look-up. A client that cannot be made costs a warning and leaves
    // the look-up unset, and the other runtimes are still tried.
    if (!conf.GeneralCRIO->URL.empty()) {
      auto crio = pipeline::input::crio::client::http::NewClient(conf.GeneralCRIO->URL, conf.GeneralCRIO->Timeout);
      if (!crio)
        logger().Warn().Printf("failed to create CRIO client. {}", crio.error().Message());
      else
        cfg.Runtimes.CRIO = khttp::CRIOProcessLookup(*crio);
    }
  } else {
    logger().Debug().Printf("CRI-O is not configured");
  }
  std::string root = conf.GeneralContainerd ? conf.GeneralContainerd->RuntimePath : "";
  // Applies when the section is missing and when its path is empty; the namespace below falls back
  // in the same way.
  if (root.empty()) root = "/rootfs/run/containerd";
  std::string ns = conf.GeneralContainerd ? conf.GeneralContainerd->Namespace : "";
  if (ns.empty()) ns = "k8s.io";
  logger().Debug().Printf("containerdRuntimePath = {}, containerdNamespace  = {}", root, ns);
  // This look-up is set without asking whether containerd is in use on the node, whereas CRI-O and
  // Docker depend on a configured URL and an existing client.
  cfg.Runtimes.Containerd = khttp::ContainerdProcessLookup(pipeline::input::containerd::client::disk::NewClient(root, ns));
  if (ctx.DockerClient) cfg.Runtimes.Docker = khttp::DockerProcessLookup(ctx.DockerClient);
  cfg.NodeName = kc.NodeName;
  return cfg;
}

// There are three outcomes: an error, an empty value when there is nothing to watch, or the closer
// that owns the new watcher.
core::Result<std::optional<ContextClosable>> Environment::buildWatcher(const SystemContext& ctx) {
  // Tested before the source is made, so that an instance without factories does not set up a pod
  // source for nobody.
  if (watcherFactories_.empty()) {
    logger().Debug().Printf("no watcher factories added");
    return std::optional<ContextClosable>{};
  }
  const configuration::Configuration& conf = *ctx.Configuration;
  const std::string env = conf.General ? conf.General->Environment : "kubernetes";
  std::vector<std::shared_ptr<pipeline::watcher::Factory>> factories;
  // The pointers are shared, not moved, so the member map still holds the factories after the
  // watcher is built.
  for (const auto& [name, f] : watcherFactories_) factories.push_back(f);

  auto source = kwatcher::NewSource(sourceConfig(ctx));
  if (!source) {
    logger().Debug().Printf("failed to construct watcher source. {}", source.error().Message());
    return std::unexpected(source.error());
  }
  pipeline::watcher::Config wc;
  // With the environment "kubernetes" the watcher is called "kubernetes_watcher", while the closer
  // returned below is named "kuberneteswatcher"; log searches need the matching form.
  wc.Name = env + "_watcher";
  wc.Source = *source;
  wc.Factories = std::move(factories);
  wc.ShutdownDrainTimeout = shutdownDrainTimeout(conf);
  auto w = pipeline::watcher::New(std::move(wc));
  if (!w) {
    logger().Debug().Printf("failed to construct kubernetes watcher. {}", w.error().Message());
    return std::unexpected(w.error());
  }
  return std::optional<ContextClosable>(
      ContextClosable{.Order = 100, .Name = env + "watcher", .Closer = std::make_shared<watcherCloser>(std::move(*w))});
}

}  // namespace quorvand::environment::kubernetes
