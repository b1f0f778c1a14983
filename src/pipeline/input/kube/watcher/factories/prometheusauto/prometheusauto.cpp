/*
 * Turns the Prometheus endpoints a pod declares into scrape pipelines. Plan filters the pod and
 * returns one unit per enabled endpoint; nothing is contacted until a unit's Build callback runs.
 * That callback goes through build, which gathers the record fields and counts the handler, and
 * setup, which makes the URL, HTTP client, routing, filters and pipeline. An endpoint that cannot
 * be set up is logged and ends in a null handler instead of an error, so the pod's other endpoints
 * carry on. The settings are shared by these steps and stay const; whatever a build changes is
 * local to it.
 */
#include "pipeline/input/kube/watcher/factories/prometheusauto/prometheusauto.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "core/generator/generator.h"
#include "core/httpx/client.h"
#include "core/httpx/options.h"
#include "core/kubernetes/api/client.h"
#include "core/metrics/metrics.h"
#include "core/regexpx/regexpx.h"
#include "core/text/text.h"
#include "pipeline/field_names.h"
#include "pipeline/input/kube/client/http/lookups.h"
#include "pipeline/input/kube/client/log.h"
#include "pipeline/input/kube/client/pod_info.h"
#include "pipeline/input/prometheus/credentials.h"
#include "pipeline/input/prometheus/scrape_input.h"
#include "pipeline/output/metrics_output.h"
#include "pipeline/output/metricsroute/metricsroute.h"
#include "pipeline/output_name.h"
#include "pipeline/watcher/fingerprint.h"
#include "pipeline/watcher/handler.h"

namespace quorvand::pipeline::input::kube::watcher::factories::prometheusauto {

using client::kubeLogger;
namespace pw = pipeline::watcher;

namespace {

// Unset becomes nullopt, so the routing calls in setup and checkRouting receive the difference
// between an absent annotation and one that was given a value.
template <typename T>
std::optional<T> opt(const pipeline::Leaf<T>& leaf) {
  if (!leaf) return std::nullopt;
  return *leaf;
}

// Callers that pass a string literal spell out T, because deduction from the leaf and from the
// literal would disagree and not compile.
template <typename T>
T valueOr(const pipeline::Leaf<T>& leaf, T fallback) {
  return leaf ? *leaf : fallback;
}

// A pod without containers counts as stopped, since all_of over an empty range is true. A null
// container entry counts as terminated. One container in another state keeps the pod: Terminated
// plus Running gives false.
bool stopped(const client::PodInfo& pod) {
  if (pod.Deleted || pod.Phase == "Succeeded" || pod.Phase == "Failed") return true;
  return std::all_of(pod.Containers.begin(), pod.Containers.end(),
                     [](const auto& e) { return !e.second || e.second->State == "Terminated"; });
}

// A null entry is passed on as a null pattern under its name rather than dropped, so the result
// has the same names as the input.
std::map<std::string, std::shared_ptr<const re2::RE2>> patterns(const pipeline::RegexpMap& m) {
  std::map<std::string, std::shared_ptr<const re2::RE2>> out;
  for (const auto& [name, re] : m) out.emplace(name, re ? re->Shared() : nullptr);
  return out;
}

// Instances must be created as shared pointers, as NewFactoryWith does: Plan calls
// shared_from_this, which throws when no shared pointer owns the object.
class factory final : public pw::Factory, public std::enable_shared_from_this<factory> {
 public:
  factory(Settings s, core::metrics::Gauge* rate) : s_(std::move(s)), mRate_(rate) {}

  std::string Name() const override { return "prometheus_auto"; }

  // A pod that is not to be scraped gives an empty list, not an error. The one failure is an
  // object that is not a PodInfo, and a null object takes the same path because the cast of null
  // is null.
  core::Result<std::vector<pw::Unit>> Plan(std::shared_ptr<const pw::Object> object) override {
    auto pod = std::dynamic_pointer_cast<const client::PodInfo>(object);
    if (!pod) return core::Fail("invalid type for prometheus auto factory");
    const auto& conf = pod->GetConfiguration();
    auto own = conf.find("");
    if (own == conf.end() || own->second.Prometheus.empty()) {
      kubeLogger().Debug().Printf("no prometheus configurations for pod {}", pod->ID);
      return std::vector<pw::Unit>{};
    }
    std::vector<std::pair<std::string, pipeline::DefinitionPrometheus>> kept;
    for (const auto& [name, def] : own->second.Prometheus) {
      // Only an explicit true drops an endpoint; a flag that is not set keeps it.
      if (def.Disabled && *def.Disabled) {
        kubeLogger().Debug().Printf("prometheus configuration {} is disabled for pod {}", name, pod->ID);
        continue;
      }
      kept.emplace_back(name, def);
    }
    if (kept.empty()) {
      kubeLogger().Debug().Printf("all prometheus configurations are disabled for pod {}", pod->ID);
      return std::vector<pw::Unit>{};
    }
    // This and the network check follow the endpoint checks, so a pod with nothing enabled is
    // logged for that reason and does not get this far.
    if (stopped(*pod)) {
      kubeLogger().Debug().Printf("no scrapes for stopped pod {}", pod->ID);
      return std::vector<pw::Unit>{};
    }
    if (pod->HostNetwork != s_.HostNetwork) {
      kubeLogger().Debug().Printf(
          "this workload does not match network. pod host network = {}, quorvand host network = {}. {}",
          pod->HostNetwork, s_.HostNetwork, pod->ID);
      return std::vector<pw::Unit>{};
    }
    pw::Fingerprint podFP;
    pod->WriteFingerprint(podFP);
    // The URL is built from the IP, the node fields from the node name, and the network decides
    // which instance scrapes. Adding them to the pod's own fingerprint makes a change in one of
    // them change the fingerprint of every unit of the pod.
    podFP.String("ip", pod->IP).String("node", pod->NodeName).Bool("host_network", pod->HostNetwork);
    const std::string podSum = podFP.Sum();
    kubeLogger().Debug().Printf("found {} prometheus configurations for {}", kept.size(), pod->ID);

    std::vector<pw::Unit> units;
    auto self = shared_from_this();
    for (auto& [name, def] : kept) {
      pw::Unit u;
      u.Key = name;
      pw::Fingerprint fp;
      // The pod sum is the same for all endpoints of the pod; the configuration name is what keeps
      // their fingerprints apart.
      fp.String("pod", podSum).String("configuration", name);
      u.Fingerprint = fp.Sum();
      u.Ephemeral = true;
      // The callback may run long after Plan has returned, so it owns what it needs: the factory
      // and the pod by shared pointer, the name and definition by copy. A null handler from build
      // is still a successful result and means there is nothing to run.
      u.Build = [self, pod, name, def]() -> core::Result<std::shared_ptr<pw::Handler>> {
        return self->build(*pod, name, def);
      };
      units.push_back(std::move(u));
    }
    // Sorting by key makes the order independent of the container the definitions came from.
    std::sort(units.begin(), units.end(), [](const auto& a, const auto& b) { return a.Key < b.Key; });
    return units;
  }

 private:
  // Prepares the base fields and annotations, lets setup make the pipeline, then wraps it in a
  // handler. Fields are written in layers with insert_or_assign, so a later layer wins on equal
  // keys: defaults, node, pod metadata, user fields, and the seed last.
  std::shared_ptr<pw::Handler> build(const client::PodInfo& pod, const std::string& name,
                                     const pipeline::DefinitionPrometheus& def) {
    auto fields = s_.DefaultFields ? s_.DefaultFields(pod.NodeName) : std::make_shared<pipeline::EventFields>();
    // A missing callback and a callback that returns null both end in an empty set, so the writes
    // below have an object to work on. They change that object in place, so DefaultFields has to
    // return a new one on each call.
    if (!fields) fields = std::make_shared<pipeline::EventFields>();
    pipeline::EventAnnotations ann = s_.DefaultAnnotations;
    ann.Source = fmt::format("/{}/{}", s_.Product, pod.ID);
    ann.Host = pod.NodeName;

    if (s_.Nodes) {
      auto node = s_.Nodes->GetNodeByName(pod.NodeName);
      if (!node) {
        // A failed look-up costs only the node fields; the endpoint is still scraped.
        kubeLogger().Warn().Printf("failed to retrieve node {} for pod {}. {}", pod.NodeName, pod.ID,
                                   node.error().Message());
      } else {
        const std::string sep(pipeline::FieldsSeparator());
        // For product "autotest" and separator "_" the prefix is "autotest_node_", giving
        // autotest_node_name, autotest_node_id and autotest_node_labels.
        const std::string prefix = s_.Product + sep + "node" + sep;
        pipeline::TextList labels;
        // Each label becomes one text entry, such as "zone=a".
        for (const auto& [k, v] : node->Metadata.Labels) labels.push_back(k + "=" + v);
        fields->V.insert_or_assign(prefix + "name", node->Metadata.Name);
        fields->V.insert_or_assign(prefix + "id", node->Metadata.UID);
        fields->V.insert_or_assign(prefix + "labels", std::move(labels));
      }
    }

    auto pipe = setup(pod, def, std::move(fields), std::move(ann));
    if (!pipe) return nullptr;
    // Incremented only once setup has returned a pipeline, so a refused endpoint leaves the gauge
    // alone. The handler's callback takes the count back, which keeps the two balanced.
    mRate_->Increment();
    // The callback copies the pointer instead of capturing this, so it does not depend on the
    // factory still being alive; the gauge itself has to outlive the handler.
    auto* rate = mRate_;
    return pw::HandlerFrom(fmt::format("kube_prometheus_auto({}/{})", pod.ID, name), {std::move(pipe)},
                           [rate] { rate->Decrement(); });
  }

  // Every refusal logs and returns null before an input exists. The order matters for fields and
  // routing: later steps overwrite earlier ones.
  std::shared_ptr<pipeline::StreamCloser> setup(const client::PodInfo& pod, const pipeline::DefinitionPrometheus& def,
                                                std::shared_ptr<pipeline::EventFields> fields,
                                                pipeline::EventAnnotations ann) {
    kubeLogger().Debug().Printf("need watcher {}", pod.ID);
    if (!def.Port) {
      kubeLogger().Debug().Printf("port is not set for prometheus configuration, pod {}", pod.ID);
      return nullptr;
    }
    const bool includeHelp = valueOr(def.IncludeHelp, s_.DefaultIncludeHelp);
    const core::Duration interval = def.Interval ? core::Duration(*def.Interval) : s_.DefaultInterval;
    const bool insecure = valueOr(def.Insecure, false);
    const std::string caName = valueOr<std::string>(def.CAName, "");
    const std::string scheme = valueOr<std::string>(def.Scheme, "http");

    // Written over the defaults and node fields; the user fields further down are written over
    // these in turn.
    if (pod.Metadata.Fields)
      for (const auto& [k, v] : pod.Metadata.Fields->V) fields->V.insert_or_assign(k, v);
    // The definition is applied on top of the Source and Host that build has just set.
    ann = ann.Override(def.AsEventAnnotations());

    const std::string text = endpointURL(scheme, pod.IP, *def.Port, valueOr<std::string>(def.Path, ""),
                                         valueOr<std::string>(def.Query, ""));
    // The text may carry credentials, for example in the query, so it is logged only after passing
    // through WithoutCredentials.
    kubeLogger().Debug().Printf("Setting up collection for {}", prometheus::WithoutCredentials(text));
    // The comparison is exact, so "HTTP" in capitals is refused as well as "ftp".
    if (scheme != "http" && scheme != "https") {
      kubeLogger().Warn().Printf("failed to construct http client for pod {}. unsupported scheme {}", pod.ID,
                                 core::text::Quote(scheme));
      return nullptr;
    }
    auto url = prometheus::parseEndpoint(text);
    if (!url) {
      kubeLogger().Warn().Printf("failed to construct http client for pod {}. {}", pod.ID, url.error().Message());
      return nullptr;
    }

    core::httpx::Header headers;
    // The annotation holds only the name of an entry in the settings, not the header value. An
    // unknown name warns, and the scrape goes on without the header.
    if (def.AuthorizationKey && !def.AuthorizationKey->empty()) {
      auto it = s_.Authorization.find(*def.AuthorizationKey);
      if (it != s_.Authorization.end()) {
        headers.Set("Authorization", it->second);
      } else {
        kubeLogger().Warn().Printf("could not find authorization.{} under [input.prometheus_auto]",
                                   *def.AuthorizationKey);
      }
    }
    core::httpx::TLSConfiguration tls;
    tls.Insecure = insecure;
    tls.CAName = caName;
    std::vector<core::httpx::Option> opts{core::httpx::WithURL(*url), core::httpx::WithTimeout(s_.Timeout),
                                          core::httpx::WithHeaders(std::move(headers)), core::httpx::WithTLS(tls),
                                          core::httpx::WithRefuseRedirect()};
    const std::string user = valueOr<std::string>(def.Username, "");
    const std::string password = valueOr<std::string>(def.Password, "");
    // Basic auth needs both parts; a username without a password sends none.
    if (!user.empty() && !password.empty()) opts.push_back(core::httpx::WithBasicAuth(user, password));
    auto made = core::httpx::New(opts);
    if (!made) {
      // A client error may quote the URL, so it goes through errorWithoutCredentials before it is
      // logged.
      kubeLogger().Warn().Printf("failed to construct http client for pod {}. {}", pod.ID,
                                 prometheus::errorWithoutCredentials(made.error()).Message());
      return nullptr;
    }
    std::shared_ptr<core::httpx::ClientBase> client(std::move(*made));

    for (const auto& [k, v] : def.UserFields) fields->V.insert_or_assign(k, v);

    auto builder = s_.Template.Rename(fmt::format("prometheus({}-{})", pod.Name, pod.ID));
    // A local copy of the pointer, because checkRouting may replace it for this endpoint. The
    // pointer in the settings stays as it is for other builds.
    auto outputs = s_.OutputFactory;
    const std::optional<std::string> output = opt(def.Output);
    // The routing is settled in three steps: the defaults combined with the pod's output, then the
    // pod's own overrides, then the check against what the outputs can carry.
    pipeline::MetricsRouting routing =
        pipeline::output::metricsroute::WorkloadRouting(s_.DefaultRouting, output, outputs, builder);
    routing = routing.Override(opt(def.IndexType), opt(def.MetricsIndex), opt(def.MetricsOutput));
    routing = checkRouting(pod, def, std::move(routing), builder, outputs);

    // Asked only after checkRouting, since the routing and outputs it settles on decide where the
    // records go. Returning here means no input is created and the gauge does not count the
    // endpoint.
    if (pipeline::output::ResolvesToDevNull(outputs, builder, output, routing)) {
      kubeLogger().Debug().Printf("prometheus endpoint of pod {} ({}) resolves to devnull, not scraped", pod.Name,
                                  pod.ID);
      return nullptr;
    }
    // Set after the user fields, so a user field called seed is replaced. The value is drawn anew
    // for each build.
    fields->V.insert_or_assign("seed", core::generator::NextID64Text());

    auto white = core::regexpx::CompileMultiRegexp(patterns(def.Whitelist));
    // If the patterns cannot be combined, this endpoint is not scraped at all, rather than scraped
    // without its filter. The blacklist is handled the same way.
    if (!white) {
      kubeLogger().Warn().Printf("failed to compile prometheus whitelist regexp for pod {}. {}", pod.ID,
                                 white.error().Message());
      return nullptr;
    }
    if (!white->String().empty())
      kubeLogger().Debug().Printf("prometheus whitelist for pod {} = {}", pod.ID, white->String());
    auto black = core::regexpx::CompileMultiRegexp(patterns(def.Blacklist));
    if (!black) {
      kubeLogger().Warn().Printf("failed to compile prometheus blacklist regexp for pod {}. {}", pod.ID,
                                 black.error().Message());
      return nullptr;
    }
    if (!black->String().empty())
      kubeLogger().Debug().Printf("prometheus blacklist for pod {} = {}", pod.ID, black->String());

    auto input = prometheus::NewPrometheusInput(client, *url, interval, fields, includeHelp, *white, *black,
                                                core::regexpx::Regexp(), ann, routing);
    builder = builder.SetInput(std::move(input));
    // The callback captures by reference, so it is valid only during this call.
    builder = pipeline::output::metricsroute::ApplyOutput(
        builder, outputs, output,
        [&] {
          kubeLogger().Debug().Printf(
              "prometheus does not support index override with output, or multiple output definitions. using the "
              "default output instead. pod {} ({})",
              pod.Name, pod.ID);
        },
        routing);
    auto built = builder.Build();
    if (!built) {
      kubeLogger().Warn().Printf("failed to construct pipeline for pod {}.. {}", pod.ID, built.error().Message());
      return nullptr;
    }
    return std::shared_ptr<pipeline::StreamCloser>(std::move(*built));
  }

  // The routing the scrape uses after the pod's overrides have been checked
  // against what the outputs can carry; may narrow `outputs`.
  pipeline::MetricsRouting checkRouting(const client::PodInfo& pod, const pipeline::DefinitionPrometheus& def,
                                        pipeline::MetricsRouting routing, const pipeline::PipelineBuilder& builder,
                                        std::shared_ptr<pipeline::output::Factory>& outputs) {
    // Checks the final index type together with only the metrics index and output that the pod set
    // itself. Inherited values are left out, so they cannot make the pod's routing invalid.
    pipeline::MetricsRouting asSet;
    asSet.IndexType = routing.IndexType;
    asSet = asSet.Override(std::nullopt, opt(def.MetricsIndex), opt(def.MetricsOutput));
    if (auto v = asSet.Validate(); !v) {
      // The message is at debug level when the pod chose the index type itself, and a warning when
      // the type was inherited.
      const auto& line = def.IndexType ? kubeLogger().Debug() : kubeLogger().Warn();
      line.Printf("prometheus routing of pod {} ({}): {}; sending events", pod.Name, pod.ID, v.error().Message());
      routing.IndexType = std::string(pipeline::kIndexTypeEvents);
      // Both metrics settings are cleared with the switch to events, so neither an override nor a
      // default is left beside the new index type.
      routing.MetricsIndex.clear();
      routing.MetricsOutput.clear();
      return routing;
    }
    if (!routing.MetricsStream()) return routing;
    // An explicit metrics output is resolved first and ends the check. If the name resolves to
    // something else, that result replaces it with a warning; an empty result stands for the
    // events output and leaves outputs unchanged.
    if (!routing.MetricsOutput.empty()) {
      auto [f, resolved] = pipeline::output::MetricsRoute(outputs, routing.MetricsOutput, "");
      if (resolved != routing.MetricsOutput) {
        kubeLogger().Warn().Printf(
            "prometheus routing of pod {} ({}): metricsOutput {} names no output that carries metrics-index records "
            "here; using {}",
            pod.Name, pod.ID, core::text::Quote(routing.MetricsOutput),
            resolved.empty() ? std::string("the events output") : resolved);
        routing.MetricsOutput = resolved;
      }
      if (!resolved.empty()) outputs = f;
      return routing;
    }
    // Without a metrics output the records travel through the ordinary output. The pod's own
    // choice counts only when it is a single output without an index; otherwise the builder's
    // output is checked, matching the fallback that setup logs in ApplyOutput's callback.
    std::string carrier = builder.GetOutputName();
    if (def.Output && !pipeline::HasAnIndexOrMoreThanOneOutput(*def.Output)) carrier = *def.Output;
    auto [carried, ok] = pipeline::output::CarriesMetrics(outputs, carrier);
    if (!ok) {
      kubeLogger().Warn().Printf(
          "prometheus routing of pod {} ({}): indexType {} sends metrics-index records through output {}, which "
          "cannot carry them; sending events",
          pod.Name, pod.ID, routing.IndexType, core::text::Quote(carrier));
      routing.IndexType = std::string(pipeline::kIndexTypeEvents);
      return routing;
    }
    // The two results answer different questions: ok decides whether metrics are kept, carried
    // whether outputs is narrowed. With ok true and carried false, routing and outputs are
    // returned unchanged.
    if (carried) outputs = pipeline::output::MetricsRoute(outputs, carrier, "").first;
    return routing;
  }

  const Settings s_;
  // Not owned: the factory and its handlers only count on it and do not delete it.
  core::metrics::Gauge* const mRate_;
};

}  // namespace

// The ip has to be a bare address. Any colon in it leads to brackets, so an address that already
// has brackets or a port would be wrapped once more.
std::string endpointURL(const std::string& scheme, const std::string& ip, int64_t port, const std::string& path,
                        const std::string& query) {
  std::string host = ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
  core::httpx::URL u;
  u.scheme = scheme;
  u.host = host + ":" + std::to_string(port);
  // An empty path stays empty, "/m" is kept and "metrics" becomes "/metrics".
  u.path = path.empty() || path[0] == '/' ? path : "/" + path;
  u.raw_query = query;
  return u.String();
}

std::shared_ptr<pw::Factory> NewFactoryWith(Settings settings) {
  // The product name is read here before the settings are moved into the factory below. The gauge
  // is fetched by name, so factories with the same product count on the same one.
  auto* rate = core::metrics::GetGauge(
      settings.Product + "_handlers(name=prometheus)",
      "Number of currently active prometheus auto-discovered scrape pipe instances. Each annotation-driven Prometheus "
      "endpoint scraper contributes one to this gauge for as long as the pipeline runs.");
  return std::make_shared<factory>(std::move(settings), rate);
}

std::shared_ptr<pw::Factory> NewFactory(pipeline::PipelineBuilder tpl, std::string product,
                                        const std::shared_ptr<core::kubernetes::api::Client>& client,
                                        core::Duration metadataTTL, core::Duration timeout, FieldsFunc defaultFields,
                                        pipeline::EventAnnotations defaultAnnotations, core::Duration defaultInterval,
                                        bool defaultIncludeHelp, pipeline::MetricsRouting defaultRouting,
                                        bool hostNetwork, std::map<std::string, std::string> authorization,
                                        std::shared_ptr<pipeline::output::Factory> outputFactory) {
  Settings s;
  s.Template = std::move(tpl);
  s.Product = std::move(product);
  // Without a client Nodes stays null and build skips the look-up. A name before :: is searched
  // among namespaces and types only, so the parameter client does not hide the namespace client.
  if (client) s.Nodes = client::http::NewListNode(core::kubernetes::api::WithCache(client, metadataTTL));
  s.Timeout = timeout;
  s.DefaultFields = std::move(defaultFields);
  s.DefaultAnnotations = std::move(defaultAnnotations);
  s.DefaultInterval = defaultInterval;
  s.DefaultIncludeHelp = defaultIncludeHelp;
  s.DefaultRouting = std::move(defaultRouting);
  s.HostNetwork = hostNetwork;
  s.Authorization = std::move(authorization);
  s.OutputFactory = std::move(outputFactory);
  return NewFactoryWith(std::move(s));
}

}  // namespace quorvand::pipeline::input::kube::watcher::factories::prometheusauto
