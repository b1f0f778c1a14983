/*
 * Turns the Prometheus endpoints declared by one container into scrape pipelines, in two stages.
 * Plan works only on the container's description: it drops containers and endpoints that cannot or
 * need not be scraped, picks one target address, and returns a unit per remaining endpoint holding
 * a fingerprint and a Build closure. Running the closure enters build, which calls setup to
 * assemble URL, HTTP client, routing, filters and output, then wraps the running pipeline in a
 * handler that counts in a gauge. checkedRouting sits inside setup, after defaults and endpoint
 * keys are merged and before the output is chosen. Endpoint faults found in setup are logged and
 * yield a null handler, not an error.
 */
#include "pipeline/input/docker/watcher/factories/prometheusauto/prometheusauto.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/generator/generator.h"
#include "core/httpx/client.h"
#include "core/httpx/options.h"
#include "core/log/logger.h"
#include "core/metrics/metrics.h"
#include "core/regexpx/regexpx.h"
#include "core/text/text.h"
#include "pipeline/input/docker/client/client.h"
#include "pipeline/input/kube/watcher/factories/prometheusauto/prometheusauto.h"
#include "pipeline/input/prometheus/credentials.h"
#include "pipeline/input/prometheus/scrape_input.h"
#include "pipeline/output/metrics_output.h"
#include "pipeline/output/metricsroute/metricsroute.h"
#include "pipeline/output_name.h"
#include "pipeline/watcher/fingerprint.h"
#include "pipeline/watcher/handler.h"
#include "pipeline/watcher/metrics.h"

namespace quorvand::pipeline::input::docker::watcher::factories::prometheusauto {

namespace pw = ::quorvand::pipeline::watcher;
namespace metricsroute = ::quorvand::pipeline::output::metricsroute;

namespace {

// The logger is looked up on first use and not during static initialisation, so its setup does not
// depend on the order in which translation units initialise.
core::log::Logger& promLogger() {
  static core::log::Logger& l = core::log::ForName("quorvand/pipeline/input/docker");
  return l;
}

// Keeps "not set" apart from "set to an empty value", a difference leafOr hides. The routing
// overrides need it to know which keys the endpoint gave itself.
template <typename T>
std::optional<T> leafValue(const Leaf<T>& leaf) {
  if (!leaf) return std::nullopt;
  return *leaf;
}

// Only an unset leaf takes the fallback. An explicit false or empty string wins, so an endpoint
// with IncludeHelp set to false stays false under a default of true.
template <typename T>
T leafOr(const Leaf<T>& leaf, T fallback) {
  return leaf ? *leaf : fallback;
}

// A null pattern is kept as a null entry under its name and not dropped, which leaves its
// treatment to CompileMultiRegexp.
std::map<std::string, std::shared_ptr<const re2::RE2>> filterPatterns(const RegexpMap& m) {
  std::map<std::string, std::shared_ptr<const re2::RE2>> out;
  for (const auto& [name, re] : m) out.emplace(name, re ? re->Shared() : nullptr);
  return out;
}

// The separator depends on the text gathered so far, not on the position: {"a", "b"} gives "a, b",
// while an empty first element leaves no leading comma.
std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

// Instances must be owned by a shared_ptr, because Plan hands out weak references to the factory
// through weak_from_this.
class promAutoFactory final : public pw::Factory, public std::enable_shared_from_this<promAutoFactory> {
 public:
  // Members initialise in declaration order, and the gauge name reads product_, so product_ has to
  // stay declared before mRate_. The fields are cloned, which means the caller's pointer is needed
  // only during construction; a null pointer gives an empty set.
  promAutoFactory(PipelineBuilder pipelineBuilder, std::string product, core::Duration timeout,
                  const EventFields* fields, EventAnnotations annotations, core::Duration interval, bool includeHelp,
                  MetricsRouting routing, std::map<std::string, std::string> authorization,
                  std::shared_ptr<output::Factory> outputFactory, core::Clock& clock)
      : pipelineBuilder_(std::move(pipelineBuilder)),
        product_(std::move(product)),
        timeout_(timeout),
        defaultFields_(fields ? fields->Clone() : std::make_shared<EventFields>()),
        defaultAnnotations_(std::move(annotations)),
        defaultInterval_(interval),
        defaultIncludeHelp_(includeHelp),
        defaultRouting_(std::move(routing)),
        authorization_(std::move(authorization)),
        outputFactory_(std::move(outputFactory)),
        mRate_(core::metrics::GetGauge(
            product_ + "_handlers(name=prometheus)",
            "Number of currently active Prometheus auto-discovery scrapers across all Docker containers; each "
            "per-container, per-endpoint Prometheus scrape configuration contributes one to this gauge.")),
        warned_(pw::LogLimiter::kPeriod, pw::LogLimiter::kCapacity, clock) {}

  std::string Name() const override { return "prometheus_auto"; }

  // Only an object of another type, or null, is an error; a container with nothing to scrape is a
  // success with an empty list. The order of the checks matters: state and enabled endpoints are
  // settled before reachability, so a container that asked for no scraping never causes a
  // reachability warning.
  core::Result<std::vector<pw::Unit>> Plan(std::shared_ptr<const pw::Object> object) override {
    auto c = std::dynamic_pointer_cast<const client::ContainerInfo>(object);
    if (!c) return core::Fail("invalid type for docker prometheus auto factory");
    std::vector<pw::Unit> units;
    if (!c->Running) return units;
    // A container without labels has no definition: no entries either.
    auto def = c->GetConfiguration();
    if (!def || def->Prometheus.empty()) {
      promLogger().Debug().Printf("no prometheus configurations for container {}", c->ID);
      return units;
    }
    std::vector<std::pair<std::string, DefinitionPrometheus>> enabled;
    for (const auto& [name, entry] : def->Prometheus) {
      // An endpoint is skipped only when the leaf is set and true; an unset leaf counts as
      // enabled.
      if (entry.Disabled && *entry.Disabled) {
        promLogger().Debug().Printf("prometheus configuration {} is disabled for container {} ({})", name, c->Name,
                                    c->ID);
        continue;
      }
      enabled.emplace_back(name, entry);
    }
    if (enabled.empty()) {
      promLogger().Debug().Printf("all prometheus configurations are disabled for container {} ({})", c->Name, c->ID);
      return units;
    }
    // Tested before the addresses, since a rootless container may well list an address that looks
    // usable. The prefix in the limiter key gives each reason its own allowance, so one warning
    // does not silence a different one for the same container.
    if (c->RootlessUID > 0) {
      if (warned_.Allow("rootless/" + c->Key()))
        promLogger().Warn().Printf(
            "container {} runs under rootless podman (uid {}), whose container addresses quorvand cannot reach, "
            "skipping prometheus auto-discovery",
            c->ID, c->RootlessUID);
      return units;
    }
    // Kept apart from the ingress check below so that a container with no address gets its own
    // message and not one that blames an ingress network.
    if (c->IP.empty()) {
      if (warned_.Allow("no-ip/" + c->ID))
        promLogger().Warn().Printf("no IP addresses for container {}, skipping prometheus auto-discovery", c->ID);
      return units;
    }
    const std::vector<std::string> reachable = c->NonIngressIP();
    if (reachable.empty()) {
      if (warned_.Allow("ingress/" + c->ID))
        promLogger().Warn().Printf(
            "container {} has addresses only on a swarm ingress network ({}), which quorvand cannot reach, skipping "
            "prometheus auto-discovery; attach its service to a network quorvand's service is on",
            c->ID, joined(c->IngressIP));
      return units;
    }
    const std::string target = reachable.front();

    // The target is hashed next to the address list because it can change on its own: if the first
    // address becomes an ingress one, the list is the same but the scrape must move.
    pw::Fingerprint cfp = pw::NewFingerprint();
    c->WriteFingerprint(cfp);
    cfp.Set("ip", c->IP);
    cfp.String("target", target);
    const std::string containerSum = cfp.Sum();
    promLogger().Debug().Printf("found {} prometheus configurations for container {} ({})", enabled.size(), c->Name,
                                c->ID);

    // A weak reference keeps stored units from prolonging the factory's life. A Build that runs
    // after the factory has been destroyed fails with an error and touches no dead object.
    std::weak_ptr<promAutoFactory> self = weak_from_this();
    for (auto& [name, entry] : enabled) {
      pw::Unit u;
      u.Key = name;
      // The name tells endpoints of one container apart. The endpoint's settings are not hashed
      // here, so a change to them shows only through containerSum, which the units of a container
      // share.
      u.Fingerprint = pw::NewFingerprint().String("container", containerSum).String("configuration", name).Sum();
      u.Ephemeral = true;
      // Build may run long after Plan has returned, so the target, name and entry are copied and
      // the container is held by its shared pointer.
      u.Build = [self, c, target, name, entry]() -> core::Result<std::shared_ptr<pw::Handler>> {
        auto f = self.lock();
        if (!f) return core::Fail("prometheus auto factory is gone");
        return f->build(*c, target, name, entry);
      };
      units.push_back(std::move(u));
    }
    // Gives callers a stable order by key that does not depend on how the definition stores its
    // entries.
    std::sort(units.begin(), units.end(), [](const pw::Unit& a, const pw::Unit& b) { return a.Key < b.Key; });
    return units;
  }

 private:
  // A success holding a null handler means there is nothing to run for this endpoint; setup has
  // already logged the reason.
  core::Result<std::shared_ptr<pw::Handler>> build(const client::ContainerInfo& c, const std::string& target,
                                                   const std::string& name, const DefinitionPrometheus& entry) {
    // Each build gets its own copy, since setup adds user fields and a seed that must not leak
    // into the defaults shared with other builds.
    auto fields = defaultFields_->Clone();
    const std::string source = fmt::format("/{}/container/{}", product_, c.ID);
    auto pipe = setup(c, target, entry, std::move(fields), source);
    if (!pipe) return std::shared_ptr<pw::Handler>();
    // Created only once the pipeline exists, so refused or devnull endpoints are never counted.
    // The close callback holds the tracker and takes the endpoint out of the gauge when the
    // handler closes.
    auto tracker = std::make_shared<core::metrics::GaugeTracker>(mRate_);
    std::vector<std::shared_ptr<StreamCloser>> closers{std::move(pipe)};
    return std::shared_ptr<pw::Handler>(pw::HandlerFrom(fmt::format("docker_prometheus_auto({}/{})", c.ID, name),
                                                        std::move(closers), [tracker] { tracker->Close(); }));
  }

  // The running scrape pipeline of one endpoint, or none (logged).
  std::shared_ptr<StreamCloser> setup(const client::ContainerInfo& c, const std::string& target,
                                      const DefinitionPrometheus& entry, std::shared_ptr<EventFields> fields,
                                      const std::string& source) {
    // The port is the one setting without a default; scheme, path, query and interval all have a
    // fallback.
    if (!entry.Port) {
      promLogger().Debug().Printf("port is not set for prometheus configuration, container {} ({})", c.Name, c.ID);
      return nullptr;
    }
    const bool includeHelp = leafOr(entry.IncludeHelp, defaultIncludeHelp_);
    const core::Duration interval = entry.Interval ? core::Duration(*entry.Interval) : defaultInterval_;
    const std::string scheme = leafOr<std::string>(entry.Scheme, "http");
    EventAnnotations ann = defaultAnnotations_;
    // The generated source goes in before Override, so the endpoint's own annotations are applied
    // on top of it.
    ann.Source = source;
    ann = ann.Override(entry.AsEventAnnotations());

    const std::string text = kube::watcher::factories::prometheusauto::endpointURL(
        scheme, target, *entry.Port, leafOr<std::string>(entry.Path, ""), leafOr<std::string>(entry.Query, ""));
    // The URL is logged through WithoutCredentials because its query may hold a token.
    promLogger().Debug().Printf("Setting up prometheus collection for container {} at {}", c.Name,
                                prometheus::WithoutCredentials(text));
    // The comparison is exact, so a scheme such as "HTTP" in capitals is refused as well.
    if (scheme != "http" && scheme != "https") {
      promLogger().Warn().Printf("failed to construct http client for container {}. unsupported scheme {}", c.ID,
                                 core::text::Quote(scheme));
      return nullptr;
    }
    auto url = prometheus::parseEndpoint(text);
    // Parse and client errors can quote the URL, hence the errorWithoutCredentials step before
    // they reach the log.
    if (!url) {
      promLogger().Warn().Printf("failed to construct http client for container {}. {}", c.ID,
                                 prometheus::errorWithoutCredentials(url.error()).Message());
      return nullptr;
    }

    core::httpx::Header headers;
    // The label names only a key; the header value comes from the agent's configuration and so
    // never has to appear in container labels. An unknown key is warned about and the scrape goes
    // on without this header.
    if (entry.AuthorizationKey) {
      auto it = authorization_.find(*entry.AuthorizationKey);
      if (it != authorization_.end())
        headers.Set("Authorization", it->second);
      else
        promLogger().Warn().Printf("could not find authorization.{} under [input.prometheus_auto]",
                                   *entry.AuthorizationKey);
    }
    core::httpx::TLSConfiguration tls;
    tls.Insecure = leafOr(entry.Insecure, false);
    tls.CAName = leafOr<std::string>(entry.CAName, "");
    std::vector<core::httpx::Option> opts{core::httpx::WithURL(*url),
                                          core::httpx::WithTimeout(timeout_),
                                          core::httpx::WithHeaders(std::move(headers)),
                                          core::httpx::WithSecretHeaders({"Authorization"}),
                                          core::httpx::WithTLS(tls),
                                          core::httpx::WithRefuseRedirect()};
    const std::string user = leafOr<std::string>(entry.Username, "");
    const std::string password = leafOr<std::string>(entry.Password, "");
    // Basic authentication needs both parts. A user without a password adds no option, so the
    // request carries no half-filled credentials.
    if (!user.empty() && !password.empty()) opts.push_back(core::httpx::WithBasicAuth(user, password));
    auto made = core::httpx::New(opts);
    if (!made) {
      promLogger().Warn().Printf("failed to construct http client for container {}. {}", c.ID,
                                 prometheus::errorWithoutCredentials(made.error()).Message());
      return nullptr;
    }
    std::shared_ptr<core::httpx::ClientBase> httpClient(std::move(*made));

    // User fields replace defaults of the same name: a default cluster of c1 gives way to a
    // cluster set on the endpoint.
    for (const auto& [k, v] : entry.UserFields) fields->V.insert_or_assign(k, v);

    PipelineBuilder builder = pipelineBuilder_.Rename(fmt::format("prometheus({}-{})", c.Name, c.ID));
    // A local copy, because checkedRouting takes the pointer by reference and may swap it for a
    // metrics route. The shared member must stay as it is for other builds.
    auto outputs = outputFactory_;
    const std::optional<std::string> output = leafValue(entry.Output);
    // Routing is layered from the general to the specific: defaults, then the workload's output,
    // then the endpoint's own keys. The check comes last because it judges the merged result.
    MetricsRouting routing = metricsroute::WorkloadRouting(defaultRouting_, output, outputs, builder);
    routing =
        routing.Override(leafValue(entry.IndexType), leafValue(entry.MetricsIndex), leafValue(entry.MetricsOutput));
    routing = checkedRouting(fmt::format("container {} ({})", c.Name, c.ID), entry, std::move(routing), builder,
                             outputs);
    // Asked after routing is settled, since the answer depends on it, and before any input is
    // made, so a discarded endpoint costs no scrape.
    if (output::ResolvesToDevNull(outputs, builder, output, routing)) {
      promLogger().Debug().Printf("prometheus endpoint of container {} ({}) resolves to devnull, not scraped", c.Name,
                                  c.ID);
      return nullptr;
    }
    // Set after the user fields, so a user field called seed cannot replace it. Each build draws a
    // new value.
    fields->V.insert_or_assign("seed", core::generator::NextID64Text());

    core::regexpx::Regexp filters[2];
    // The order is tied to the call below: index 0 is passed as filters[0] and index 1 as
    // filters[1], so swapping the rows would swap the lists.
    const std::pair<const char*, const RegexpMap*> lists[2] = {{"whitelist", &entry.Whitelist},
                                                                {"blacklist", &entry.Blacklist}};
    for (int i = 0; i < 2; ++i) {
      auto compiled = core::regexpx::CompileMultiRegexp(filterPatterns(*lists[i].second));
      // A list that does not compile drops the endpoint; scraping unfiltered would send metrics
      // the container asked to leave out.
      if (!compiled) {
        promLogger().Warn().Printf("failed to compile prometheus {} regexp for container {}. {}", lists[i].first, c.ID,
                                   compiled.error().Message());
        return nullptr;
      }
      if (!compiled->String().empty())
        promLogger().Debug().Printf("prometheus {} for container {} = {}", lists[i].first, c.ID, compiled->String());
      filters[i] = std::move(*compiled);
    }

    auto input = prometheus::NewPrometheusInput(httpClient, *url, interval, fields, includeHelp, filters[0], filters[1],
                                                core::regexpx::Regexp(), ann, routing);
    // By now outputs may be the narrowed route chosen in checkedRouting, which is why that check
    // has to come before this step. The lambda captures locals by reference and is valid only
    // while setup runs.
    builder = metricsroute::ApplyOutput(
        builder.SetInput(std::move(input)), outputs, output,
        [&] {
          promLogger().Debug().Printf(
              "prometheus does not support index override with output, or multiple output definitions. using default "
              "output. container {} ({})",
              c.Name, c.ID);
        },
        routing);
    auto built = builder.Build();
    if (!built) {
      promLogger().Warn().Printf("failed to construct prometheus pipeline for container {}. {}", c.ID,
                                 built.error().Message());
      return nullptr;
    }
    return std::shared_ptr<StreamCloser>(std::move(*built));
  }

  const PipelineBuilder pipelineBuilder_;
  const std::string product_;
  const core::Duration timeout_;
  const std::shared_ptr<EventFields> defaultFields_;
  const EventAnnotations defaultAnnotations_;
  const core::Duration defaultInterval_;
  const bool defaultIncludeHelp_;
  const MetricsRouting defaultRouting_;
  const std::map<std::string, std::string> authorization_;
  const std::shared_ptr<output::Factory> outputFactory_;
  // Not owned. The gauge is looked up by name, so factories for the same product count in the same
  // one.
  core::metrics::Gauge* const mRate_;
  pw::LogLimiter warned_;
};

}  // namespace

// Passes through three gates: are the endpoint's keys valid, does a named metrics output resolve,
// and can the ordinary output carry the records. For example, metricsOutput "splunk::nowhere" that
// resolves to nothing is cleared with a warning, and the decision then falls to the ordinary
// output, which may turn the type back to events.
MetricsRouting checkedRouting(const std::string& who, const DefinitionPrometheus& def, MetricsRouting routing,
                              const PipelineBuilder& builder, std::shared_ptr<output::Factory>& outputs) {
  // Only what the endpoint itself set is checked; the defaults were checked
  // with the configuration.
  MetricsRouting own;
  // The type is taken from the merged routing, because an endpoint may set only an index or output
  // and rely on the default type; those keys can be judged only together with it.
  own.IndexType = routing.IndexType;
  own = own.Override(std::nullopt, leafValue(def.MetricsIndex), leafValue(def.MetricsOutput));
  if (auto v = own.Validate(); !v) {
    const auto& line = def.IndexType ? promLogger().Debug() : promLogger().Warn();
    line.Printf("prometheus routing of {}: {}; sending events", who, v.error().Message());
    return routing;
  }
  // Without a metrics stream there is nothing for the outputs to carry, so outputs stays
  // untouched.
  if (!routing.MetricsStream()) return routing;
  if (!routing.MetricsOutput.empty()) {
    auto [f, resolved] = output::MetricsRoute(outputs, routing.MetricsOutput, "");
    // The resolved name can be the one asked for, another output, or empty. It is stored back so
    // later steps see the output really in use.
    if (resolved != routing.MetricsOutput) {
      promLogger().Warn().Printf(
          "prometheus routing of {}: metricsOutput {} names no output that carries metrics-index records here; using "
          "{}",
          who, core::text::Quote(routing.MetricsOutput),
          resolved.empty() ? std::string("the events output") : resolved);
      routing.MetricsOutput = resolved;
    }
    // Only a non-empty result ends the search. An empty one falls through to the carrier test
    // below.
    if (!resolved.empty()) {
      outputs = f;
      return routing;
    }
  }
  // The carrier is the builder's output unless the endpoint names a single output without an
  // index; other forms are not taken as a carrier name.
  std::string carrier = builder.GetOutputName();
  if (def.Output && !HasAnIndexOrMoreThanOneOutput(*def.Output)) carrier = *def.Output;
  // The two results differ in use: a false ok turns the routing back to events, while carried
  // alone decides whether outputs is swapped for the metrics route.
  auto [carried, ok] = output::CarriesMetrics(outputs, carrier);
  if (!ok) {
    promLogger().Warn().Printf(
        "prometheus routing of {}: indexType {} sends metrics-index records through output {}, which cannot carry "
        "them; sending events",
        who, routing.IndexType, core::text::Quote(carrier));
    routing.IndexType = std::string(kIndexTypeEvents);
    return routing;
  }
  if (carried) outputs = output::MetricsRoute(outputs, carrier, "").first;
  return routing;
}

std::shared_ptr<pw::Factory> NewFactory(PipelineBuilder pipelineBuilder, std::string product, core::Duration timeout,
                                        const EventFields* fields, EventAnnotations annotations,
                                        core::Duration interval, bool includeHelp, MetricsRouting routing,
                                        std::map<std::string, std::string> authorization,
                                        std::shared_ptr<output::Factory> outputFactory, core::Clock& clock) {
  // Creating the object through make_shared is required: without a shared owner weak_from_this
  // would be empty and each Build would report that the factory is gone.
  return std::make_shared<promAutoFactory>(std::move(pipelineBuilder), std::move(product), timeout, fields,
                                           std::move(annotations), interval, includeHelp, std::move(routing),
                                           std::move(authorization), std::move(outputFactory), clock);
}

}  // namespace quorvand::pipeline::input::docker::watcher::factories::prometheusauto
