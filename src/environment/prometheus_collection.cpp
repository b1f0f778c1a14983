/*
 * Turns the configured Prometheus sections into running scrape watchers with their closers. Each
 * section is checked against the deployment and the node, translated into a watcher configuration,
 * given a default source and host where it names none, and started. Sections with a pod selector
 * get no watcher in that loop; a separate function translates such a section into a discovery
 * target. A section that does not apply is skipped, while a wrong one fails the whole set-up and
 * closes the watchers made before it.
 */
#include "environment/prometheus_collection.h"

#include <fmt/format.h>

#include "configuration/configuration.h"
#include "core/env/env.h"
#include "core/httpx/options.h"
#include "core/log/logger.h"
#include "core/text/text.h"
#include "environment/node_selector.h"
#include "environment/pipes.h"
#include "environment/quorvand_metrics.h"
#include "pipeline/builder.h"
#include "pipeline/input/prometheus/credentials.h"
#include "pipeline/output/metricsroute/metricsroute.h"

namespace quorvand::environment {

namespace {

namespace prom = pipeline::input::prometheus;
namespace pd = pipeline::input::kube::watcher::factories::prometheusdiscovery;

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForPackage();
  return l;
}

constexpr auto kDefaultInterval = std::chrono::seconds(60);
constexpr int kFirstOrder = 100;

// Turns "metrics" into "/metrics" and leaves "/metrics" alone. An empty path stays empty, so a
// path that was not set can still be told from the root path.
std::string withLeadingSlash(std::string path) {
  if (!path.empty() && path[0] != '/') path.insert(path.begin(), '/');
  return path;
}

}  // namespace

// The single selector and the numbered ones count alike; one of either kind is enough.
bool PrometheusHasPodSelector(const configuration::PrometheusConfig& s) {
  return !s.PodSelector.empty() || !s.PodSelectors.empty();
}

// Returns the first key in the section that cannot work without Kubernetes, for use in the error
// message, or an empty string when there is none. With both `service` and `nodeSelector` set,
// `service` is the one reported.
std::string PrometheusKubernetesOnlyKey(const configuration::PrometheusConfig& s) {
  if (PrometheusHasPodSelector(s)) return "podSelector";
  if (!s.EndpointSlice.empty()) return "endpointSlice";
  if (!s.Service.empty()) return "service";
  if (!s.NodeSelector.empty()) return "nodeSelector";
  return "";
}

// The first endpoint serves as the source only when the section's single `endpoint` is set,
// because only then is it the front of the list. Credentials are removed from the URL, as the
// source is attached to the events. A section with only numbered endpoints and neither slice nor
// service gets an empty source.
std::string prometheusDefaultSource(const configuration::PrometheusConfig& section, const prom::Discovery& disc) {
  if (!section.Endpoint.empty() && !disc.Endpoints.empty()) return prom::WithoutCredentials(disc.Endpoints.front());
  if (!disc.EndpointSlice.empty()) return "endpointSlice://" + disc.EndpointSlice;
  if (!disc.Service.empty()) return "service://" + disc.Service;
  return "";
}

// Translates one section into a watcher configuration without starting anything. It does not fail:
// a missing interval is replaced with a warning, and a section without a target is left for the
// caller to detect. `kube` may be null for a section that scrapes endpoints only.
prom::StaticWatcherConfig PrometheusScrapeConfig(const std::string& name, const configuration::PrometheusConfig& s,
                                                 std::shared_ptr<prom::KubeClient> kube, const PipelineContext& ctx) {
  const configuration::GeneralConfig* general = ctx.Configuration ? ctx.Configuration->General.get() : nullptr;
  prom::StaticWatcherConfig c;
  c.Name = name;
  // An unset path stays empty and is not resolved. The same holds for the three certificate paths
  // below.
  c.TokenPath = s.TokenPath.empty() ? "" : ResolveFileWithGlob(s.TokenPath);
  c.CertPath = s.CertPath.empty() ? "" : ResolveFileWithGlob(s.CertPath);
  c.ClientCertPath = s.ClientCertPath.empty() ? "" : ResolveFileWithGlob(s.ClientCertPath);
  c.ClientKeyPath = s.ClientKeyPath.empty() ? "" : ResolveFileWithGlob(s.ClientKeyPath);
  c.Insecure = s.Insecure;
  c.CAName = s.CAName;
  c.Interval = s.Interval;
  // Zero and negative intervals are both replaced, so the watcher receives a positive one.
  if (c.Interval <= core::Duration::zero()) {
    logger().Warn().Printf("interval is not set for [input.prometheus::{}], using 60s by default", name);
    c.Interval = kDefaultInterval;
  }
  // Must follow the interval's default. With neither value set, the timeout becomes 60 s as well;
  // computed earlier, it would have taken over the zero.
  c.Timeout = s.Timeout > core::Duration::zero() ? core::Duration(s.Timeout) : c.Interval;
  c.UserAgent = ctx.HTTPUserAgent;
  // The single endpoint goes in before the numbered ones, and prometheusDefaultSource relies on
  // finding it at the front.
  if (!s.Endpoint.empty()) c.Disc.Endpoints.push_back(core::env::FormatURL(s.Endpoint));
  // std::map iterates the numbered keys in byte order.
  for (const auto& [n, url] : s.Endpoints) c.Disc.Endpoints.push_back(core::env::FormatURL(url));
  c.Disc.EndpointSlice = core::env::Format(s.EndpointSlice);
  c.Disc.Service = core::env::Format(s.Service);
  c.Disc.PortName = core::env::Format(s.PortName);
  c.Disc.PortNumber = s.Port;
  c.Disc.Scheme = core::env::Format(s.Scheme);
  c.Disc.Path = core::env::Format(s.Path);
  c.Annotations.Source = s.Source;
  c.Annotations.Type = s.Type;
  c.Annotations.Index = s.Index;
  c.Annotations.Host = core::env::Format(s.Host);
  c.Fields = seededFields(ctx.BaseFields);
  c.WithHelp = s.IncludeHelp;
  c.Kube = std::move(kube);
  c.Whitelist = prom::NamedPatterns(s.Whitelists.begin(), s.Whitelists.end());
  c.Blacklist = prom::NamedPatterns(s.Blacklists.begin(), s.Blacklists.end());
  c.SkipZeroCounters = prom::NamedPatterns(s.SkipZeroCounters.begin(), s.SkipZeroCounters.end());
  // The routing has to be set before the builder, which takes it from `c` in the next statement.
  c.Routing = prometheusRouting(general, s.IndexType, s.MetricsIndex, s.MetricsOutput);
  c.Builder = pipeline::PipelineBuilder("prometheus-collector")
                  .SetOutputBuilder(pipeline::output::metricsroute::FromFactory(ctx.OutputFactory, s.Output, c.Routing));
  return c;
}

// Translates a section with pod selectors into a discovery target. Unlike PrometheusScrapeConfig
// it can fail: on a conflicting key, on a selector that does not parse, or on the target's own
// validation.
core::Result<pd::Target> PrometheusPodTarget(const std::string& name, const configuration::PrometheusConfig& s) {
  if (!s.EndpointSlice.empty() || !s.Service.empty()) {
    return core::Fail(fmt::format(
        "[input.prometheus::{}] `podSelector` finds the targets itself; it cannot be combined with `endpointSlice` "
        "or `service`",
        name));
  }
  // Both spellings end up in one list, the single selector first and the numbered ones in the
  // order of their keys.
  std::vector<std::string> texts;
  if (!s.PodSelector.empty()) texts.push_back(s.PodSelector);
  for (const auto& [n, sel] : s.PodSelectors) texts.push_back(sel);
  pd::Target t;
  t.Name = name;
  for (const auto& text : texts) {
    // The text is formatted first, so the parser sees the final selector. The first one that does
    // not parse ends the translation.
    auto sel = core::kubernetes::labels::Parse(core::env::Format(text));
    if (!sel) {
      return core::Fail(core::Error::Wrap(
          fmt::format("[input.prometheus::{}] podSelector: {}", name, sel.error().Message()), sel.error()));
    }
    t.Selectors.push_back(std::move(*sel));
  }
  t.Namespace = core::env::Format(s.PodNamespace);
  t.Port = s.Port;
  t.PortName = core::env::Format(s.PortName);
  t.Scheme = core::env::Format(s.Scheme);
  t.Path = withLeadingSlash(core::env::Format(s.Path));
  t.PortDeclared = s.PortDeclared;
  // Validation comes last because it judges the complete target.
  if (auto v = t.Validate(); !v) return std::unexpected(v.error());
  return t;
}

// Starts a watcher for each section that applies to this deployment and node. The caller gets
// either the closers of all of them or an error with nothing left running; no configured section
// is a success with an empty list.
core::Result<std::vector<ContextClosable>> SetupPrometheusCollection(std::shared_ptr<prom::KubeClient> kube,
                                                                     const std::map<std::string, std::string>* nodeLabels,
                                                                     const std::string& defaultHost,
                                                                     const PipelineContext& ctx) {
  const configuration::Configuration* conf = ctx.Configuration.get();
  if (conf == nullptr || conf->InputPrometheus.empty()) {
    logger().Debug().Printf("not prometheus metrics");
    return std::vector<ContextClosable>{};
  }
  logger().Debug().Printf("constructing prometheus inputs");
  std::vector<ContextClosable> closers;
  // Closes the watchers started so far before passing the error on. The caller receives no closers
  // in that case and could not stop them itself.
  auto failWith = [&](core::Error err) -> core::Result<std::vector<ContextClosable>> {
    for (auto& c : closers) (void)c.Closer->Close();
    return std::unexpected(std::move(err));
  };
  // The section map iterates in ascending byte order of the names.
  for (const auto& [name, section] : conf->InputPrometheus) {
    if (!section || section->Disabled) continue;
    // Without a Kubernetes client a section may scrape endpoints only. An `endpoint` combined with
    // `nodeSelector` is therefore an error too, since there are no node labels to compare.
    if (!kube) {
      const std::string key = PrometheusKubernetesOnlyKey(*section);
      if (!key.empty()) {
        return failWith(core::Error(fmt::format(
            "[input.prometheus::{}] `{}` needs Kubernetes, which this deployment is not: outside it only `endpoint` "
            "and `endpoint.<n>` are scraped",
            name, key)));
      }
    }
    // Told once per section, as the outputs do: the scrape sends the bearer
    // token to whoever answers.
    if (section->Insecure) logger().Warn().Printf("{}", core::httpx::InsecureWarning("[input.prometheus::" + name + "]"));
    // Such a section gets no watcher here. The checks above come first, so it still fails without
    // Kubernetes and still gets the warning about insecure connections.
    if (PrometheusHasPodSelector(*section)) continue;
    if (section->PortDeclared) {
      logger().Warn().Printf(
          "[input.prometheus::{}] portDeclared limits the pods a podSelector finds, and this section has no "
          "podSelector; ignored",
          name);
    }
    if (!section->NodeSelector.empty()) {
      const std::string label = "[input.prometheus::" + name + "]";
      // Two outcomes are kept apart: a selector that cannot be evaluated fails the set-up, while
      // one that simply does not match skips the section on this node.
      auto match = NodeSelectorMatches(label, section->NodeSelector, nodeLabels);
      if (!match) return failWith(match.error());
      if (!*match) {
        logger().Info().Printf("[input.prometheus::{}] not scraped on this node: its labels do not match nodeSelector {}",
                               name, core::text::Quote(section->NodeSelector));
        continue;
      }
    }
    prom::StaticWatcherConfig c = PrometheusScrapeConfig(name, *section, kube, ctx);
    // Tested on the translated values, not on the section, because formatting may change them. A
    // section without a target is skipped with a warning and does not stop the others.
    if (c.Disc.Endpoints.empty() && c.Disc.EndpointSlice.empty() && c.Disc.Service.empty()) {
      logger().Warn().Printf("skipping {}: no scrape target configured (endpoint, endpointSlice, service or podSelector)",
                             name);
      continue;
    }
    // The defaults fill only what is still empty after translation, so a configured source or host
    // takes precedence.
    if (c.Annotations.Source.empty()) c.Annotations.Source = prometheusDefaultSource(*section, c.Disc);
    if (c.Annotations.Host.empty()) c.Annotations.Host = defaultHost;
    auto w = prom::NewStaticWatcher(std::move(c));
    if (!w) return failWith(w.error());
    // The size is read before the new closer is added, so the first watcher gets order 100 and the
    // next 101. Skipped sections leave no gap in the numbers.
    closers.push_back(ContextClosable{kFirstOrder + static_cast<int>(closers.size()), name, *w});
  }
  return closers;
}

}  // namespace quorvand::environment
