// The set-ups of the Kubernetes backend's two Prometheus factories: the
// annotation-driven scrapes (prometheus_auto) and the pods found by an
// [input.prometheus::<name>] section's podSelector (prometheus_discovery).
#include <fmt/format.h>

#include "configuration/general.h"
#include "configuration/inputs_stats.h"
#include "core/log/logger.h"
#include "environment/instance.h"
#include "core/text/text.h"
#include "environment/kubernetes/kubernetes.h"
#include "environment/node_selector.h"
#include "environment/prometheus_collection.h"
#include "environment/quorvand_metrics.h"
#include "pipeline/input/kube/client/http/lookups.h"
#include "pipeline/input/kube/watcher/factories/prometheusauto/prometheusauto.h"
#include "pipeline/input/kube/watcher/factories/prometheusdiscovery/discovery.h"

namespace quorvand::environment::kubernetes {

namespace pauto = pipeline::input::kube::watcher::factories::prometheusauto;
namespace pdisc = pipeline::input::kube::watcher::factories::prometheusdiscovery;

namespace {

// The function-local static binds the logger reference on the first call, so later calls skip the
// lookup by name and no logger is fetched during static initialisation.
core::log::Logger& promSetupLogger() {
  static core::log::Logger& l = core::log::ForName("quorvand/environment/kubernetes");
  return l;
}

// Either form of pod selector is enough. A section with neither is passed over by
// setupPrometheusDiscovery.
bool selectsPods(const configuration::PrometheusConfig& s) { return !s.PodSelector.empty() || !s.PodSelectors.empty(); }

}  // namespace

// Turns one section into a discovery target, combining its pod selection, its scrape settings and
// the literal endpoints kept as a fallback. An error from the pod target or from nodeSelector goes
// back to the caller, which gathers it with those of the other sections.
core::Result<pdisc::Target> Environment::prometheusTarget(const std::string& name,
                                                          const configuration::PrometheusConfig& section,
                                                          const SystemContext& ctx) {
  auto t = PrometheusPodTarget(name, section);
  if (!t) return std::unexpected(t.error());
  // Stays null when the environment has no Kubernetes client, and is handed to the scrape config
  // that way.
  std::shared_ptr<pipeline::input::prometheus::KubeClient> kube;
  if (kubeClient_) kube = pipeline::input::kube::client::http::NewKubeClient(kubeClient_);
  t->Scrape = PrometheusScrapeConfig(name, section, std::move(kube), ctx);
  // Copied out of the scrape config, so it has to come after Scrape is filled in.
  t->Fallback = t->Scrape.Disc.Endpoints;
  // Without a nodeSelector the fallback is kept whatever the node's labels are.
  if (section.NodeSelector.empty()) return t;
  // A parse error counts whether or not there are endpoints to limit.
  const std::map<std::string, std::string> none;
  // When the node's labels are not known, the selector is matched against an empty map, so it is
  // still parsed and a malformed one still fails the section.
  auto match = NodeSelectorMatches("[input.prometheus::" + name + "]", section.NodeSelector,
                                   nodeLabels_ ? nodeLabels_.get() : &none);
  if (!match) return std::unexpected(match.error());
  // Tested before the match result, so the warning appears on matching and non-matching nodes
  // alike.
  if (t->Fallback.empty()) {
    promSetupLogger().Warn().Printf(
        "[input.prometheus::{}] nodeSelector limits the literal endpoints to some nodes, and this section has none; "
        "the pods it finds are scraped on every node",
        name);
  } else if (!*match) {
    promSetupLogger().Debug().Printf("[input.prometheus::{}] no fallback on this node: its labels do not match nodeSelector {}",
                            name, core::text::Quote(section.NodeSelector));
    // Only the fallback is dropped. The target itself is still returned, so a nodeSelector that
    // does not match never stops the section's pod discovery on this node.
    t->Fallback.clear();
  }
  return t;
}

// Builds all targets before creating anything, so one bad section keeps the whole factory from
// starting, while every section's error is still collected.
core::Result<std::vector<ContextClosable>> Environment::setupPrometheusDiscovery(const SystemContext& ctx) {
  const configuration::Configuration& conf = *ctx.Configuration;
  const bool addon = conf.General && conf.General->Addon;
  std::vector<pdisc::Target> targets;
  std::vector<core::Error> failed;
  for (const auto& [name, section] : conf.InputPrometheus) {
    if (!section || section->Disabled || !selectsPods(*section)) continue;
    // Comes before the target is built, so the addon does not report errors in a section that it
    // leaves to the DaemonSet.
    if (addon) {
      promSetupLogger().Info().Printf("[input.prometheus::{}] finds pods on each node; the DaemonSet scrapes them, not the addon",
                             name);
      continue;
    }
    auto t = prometheusTarget(name, *section, ctx);
    if (!t) {
      failed.push_back(t.error());
      continue;
    }
    targets.push_back(std::move(*t));
  }
  // With three sections, one bad gives that error unchanged and two bad give both joined; in
  // either case the good targets are discarded.
  if (!failed.empty()) return core::Fail(failed.size() == 1 ? failed[0] : core::Error::Join(failed));
  // Having nothing to discover is a success: no factory is created and there is nothing to close.
  if (targets.empty()) return std::vector<ContextClosable>{};
  pdisc::Config dc;
  dc.NodeName = conf.GeneralKubernetes->NodeName;
  dc.HostNetwork = true;
  dc.Product = conf.General ? conf.General->Environment : "kubernetes";
  dc.BaseFields = ctx.BaseFields;
  dc.Targets = std::move(targets);
  auto f = pdisc::NewFactory(std::move(dc));
  if (!f) return std::unexpected(f.error());
  // The factory is filed before it is started, and the closable returned below refers to this same
  // factory.
  fileFactory(*f);
  (*f)->Start();
  return std::vector<ContextClosable>{{.Order = 100, .Name = "prometheus_discovery", .Closer = *f}};
}

// The returned function owns a share of the configuration, so it can safely be called after the
// set-up has returned. With no configuration or no general section it yields an empty field set,
// not a null pointer.
pauto::FieldsFunc prometheusAutoFields(std::shared_ptr<const configuration::Configuration> conf) {
  return [conf = std::move(conf)](const std::string& nodeName) {
    if (!conf || !conf->General) return std::make_shared<pipeline::EventFields>();
    return GeneralFields(*conf->General, {{"KUBERNETES_NODENAME", nodeName}});
  };
}

// Unlike the discovery set-up, this one hands back no closable and does not call Start; the new
// factory is only passed to fileFactory. A missing or disabled section counts as success.
core::Result<void> Environment::setupPrometheusAuto(const SystemContext& ctx) {
  const configuration::Configuration& conf = *ctx.Configuration;
  const auto& section = conf.InputPrometheusAuto;
  if (!section || section->Disabled) {
    promSetupLogger().Debug().Printf("prometheus auto disabled");
    return {};
  }
  promSetupLogger().Debug().Printf("setting up prometheus auto discovery");
  const std::string env = conf.General ? conf.General->Environment : "kubernetes";
  const bool addon = conf.General && conf.General->Addon;
  pipeline::PipelineBuilder tpl("prometheus-auto-metrics");
  // Without an output factory the template keeps the builder's own default output.
  if (ctx.OutputFactory) tpl = tpl.SetOutputBuilder(ctx.OutputFactory->Get(section->Output));
  pipeline::EventAnnotations ann;
  ann.Type = section->Type;
  ann.Index = section->Index;
  const auto& kc = *conf.GeneralKubernetes;
  fileFactory(pauto::NewFactory(
      std::move(tpl), env, kubeClient_, kc.MetadataTTL, section->Timeout, prometheusAutoFields(ctx.Configuration),
      std::move(ann), section->Interval, section->IncludeHelp,
      prometheusRouting(conf.General.get(), section->IndexType, section->MetricsIndex, section->MetricsOutput), !addon,
      section->Authorization, ctx.OutputFactory));
  return {};
}

}  // namespace quorvand::environment::kubernetes
