// The Prometheus block: for every [input.prometheus::<name>] section, whether
// it can work on this node and whether what it would scrape answers with
// Prometheus text. Fixed endpoints are scraped once each; pod selectors list
// the pods of this node through the API client that the Kubernetes block
// left in the report and scrape each pod they pick. Every target is read to
// the end of its body (or to its first malformed line) and its samples
// counted; nothing is sent anywhere.
#include <filesystem>
#include <set>

#include "cmd/verify/report.h"
#include "configuration/configuration.h"
#include "configuration/general.h"
#include "configuration/inputs_stats.h"
#include "core/env/env.h"
#include "core/httpx/client.h"
#include "core/kubernetes/api/client.h"
#include "core/log/logger.h"
#include "core/readfile.h"
#include "core/text/text.h"
#include "environment/kubernetes/kubernetes.h"
#include "environment/pipes.h"
#include "environment/prometheus_collection.h"
#include "internal/version/version.h"
#include "pipeline/input/kube/client/http/pods_stream.h"
#include "pipeline/input/kube/client/pod_info.h"
#include "pipeline/input/kube/watcher/factories/prometheusdiscovery/target.h"
#include "pipeline/input/prometheus/credentials.h"
#include "pipeline/input/prometheus/parser.h"
#include "pipeline/input/prometheus/static_watcher.h"

namespace quorvand::cmd::verify {
namespace {

namespace httpx = core::httpx;
namespace api = core::kubernetes::api;
namespace prom = pipeline::input::prometheus;
namespace pd = pipeline::input::kube::watcher::factories::prometheusdiscovery;
namespace khttp = pipeline::input::kube::client::http;
using pipeline::input::kube::client::PodInfo;

// The URL texts of a failure line: each in its log form, "[a b]".
std::string promURLsForLog(const std::vector<std::string>& texts) {
  // Works on the configured texts, not on parsed URLs, so an endpoint that failed to parse is
  // still named in the failure line.
  std::vector<std::string> shown;
  shown.reserve(texts.size());
  for (const auto& t : texts) shown.push_back(httpx::RawURLForLog(t));
  return core::text::FormatList(shown);
}

// The glob-resolved file, or empty when it resolves to a path that does not
// exist (any other outcome of the test keeps it, as the daemon does).
std::string promExistingFile(const std::string& pattern) {
  if (pattern.empty()) return {};
  std::string path = environment::ResolveFileWithGlob(pattern);
  std::error_code ec;
  // exists() also returns false when the test itself fails, for instance on a directory that may
  // not be searched. Only a false without an error code means the file is missing.
  if (!std::filesystem::exists(path, ec) && !ec) {
    commandLogger().Warn().Printf("file does not exist {}. ignoring", path);
    return {};
  }
  return path;
}

// A pod the daemon would scrape: running, not deleted, with a container
// still up, an address, and the declared port when the target asks for it.
bool promPodCounts(const PodInfo& pod, const pd::Target& t) {
  if (pod.Phase != "Running" || pod.Deleted || pod.IP.empty()) return false;
  bool up = false;
  // One container that is not terminated is enough. A pod with no containers listed does not count
  // as up.
  for (const auto& [id, c] : pod.Containers)
    if (c && c->State != "Terminated") up = true;
  if (!up) return false;
  return !t.PortDeclared || t.DeclaresPort(pod);
}

}  // namespace

// The order of the checks decides which line a section gets: disabled, needs Kubernetes, left to
// the DaemonSet, client not built, bad nodeSelector, and only then a scrape. A section that stops
// at one of them does not keep the next from being checked.
void verifyReport::verifyPrometheusURL() {
  if (conf->InputPrometheus.empty()) return;
  out(" \n");
  out("  Prometheus input:\n");

  std::shared_ptr<api::ReadClient> cached;
  // The cache and the resolver are built once and serve the pod checks of all sections. Without a
  // Kubernetes client both stay empty, and verifyPrometheusPods answers N/A.
  if (kubeClient) {
    const core::Duration ttl = conf->GeneralKubernetes ? conf->GeneralKubernetes->MetadataTTL : core::Duration{};
    cached = api::WithCache(kubeClient, ttl);
    khttp::ConverterConfig cc;
    cc.Client = kubeClient;
    cc.Cached = cached;
    cc.Metadata = environment::kubernetes::MetadataConfig(*conf);
    cc.Gate = environment::kubernetes::GetKubernetesAPIGateBasedOnConfiguration(conf.get(), kubeClient);
    podResolver = std::make_shared<khttp::PodResolver>(std::move(cc));
  }

  const std::string env = conf->General ? conf->General->Environment : std::string();
  const bool onKubernetes = env == "kubernetes" || env == "openshift";
  const bool addon = conf->General && conf->General->Addon;
  for (const auto& [name, section] : conf->InputPrometheus) {
    if (!section) continue;
    const configuration::PrometheusConfig& s = *section;
    if (s.Disabled) {
      out("  - input({}): disabled\n", name);
      continue;
    }
    if (!onKubernetes) {
      // An empty key means the section uses nothing that depends on Kubernetes, so it goes on to
      // the checks below.
      if (const std::string key = environment::PrometheusKubernetesOnlyKey(s); !key.empty()) {
        out("  x input({}): FAILED\n", name);
        out("    `{}` needs Kubernetes; environment {} scrapes only `endpoint` and `endpoint.<n>`\n", key, env);
        continue;
      }
    }
    const bool selectsPods = environment::PrometheusHasPodSelector(s);
    if (selectsPods && addon) {
      out("  - input({}): N/A\n", name);
      out("    podSelector is run by the DaemonSet on each node, not by the addon\n");
      continue;
    }
    // Built before the node selector is looked at, so a client that cannot be made is reported
    // even on a node that the section would skip.
    auto client = prometheusClient(s, false);
    if (!client) {
      out("  x input({}): FAILED\n", name);
      out("    err = {}\n", errForReport(client.error()));
      continue;
    }
    auto matched = nodeMatches(s.NodeSelector);
    if (!matched) {
      out("  x input({}): FAILED\n", name);
      out("    nodeSelector: {}\n", matched.error().Message());
      continue;
    }
    // A node that does not match nodeSelector still has its pods checked; the result is passed on
    // because it decides whether fixed endpoints may stand in when no pod is found.
    if (selectsPods) {
      verifyPrometheusPods(name, s, **client, *matched);
    } else if (*matched) {
      verifyPrometheusEndpoints(name, s, **client, "", false);
    } else {
      out("  - input({}): not scraped on this node\n", name);
      out("    its labels do not match nodeSelector {}\n", core::text::Quote(s.NodeSelector));
    }
  }

  // Closed after the last section, because podResolver holds the cache and the pod checks above
  // resolve through it.
  if (cached) {
    if (auto r = cached->Close(); !r)
      commandLogger().Warn().Printf("failed to close the cached client. {}", r.error().Message());
  }
}

// Called with refuseRedirects false for the endpoints written in the configuration and true for
// pods. Apart from redirects the two clients are set up alike.
core::Result<std::unique_ptr<httpx::Client>> verifyReport::prometheusClient(const configuration::PrometheusConfig& s,
                                                                           bool refuseRedirects) const {
  httpx::TLSConfiguration tls;
  // A file that does not exist comes back as an empty path, so the client is set up as if the key
  // had not been given.
  tls.CAPath = promExistingFile(s.CertPath);
  tls.CAName = s.CAName;
  tls.Insecure = s.Insecure;
  tls.ClientCertPath = promExistingFile(s.ClientCertPath);
  tls.ClientKeyPath = promExistingFile(s.ClientKeyPath);

  httpx::Header headers;
  headers.Set("User-Agent", internal::version::UserAgent());
  headers.Set("Accept", "text/plain; version=0.0.4, */*;q=0.1");
  headers.Set("Accept-Encoding", "gzip");
  if (!s.TokenPath.empty()) {
    const std::string path = environment::ResolveFileWithGlob(s.TokenPath);
    // An unreadable token does not fail the section: the scrape goes out without an Authorization
    // header, and the reason appears only in the debug log.
    if (auto token = core::ReadFile(path); token) {
      // Token files often end in a newline, which must not become part of the header value.
      headers.Set("Authorization", "Bearer " + std::string(httpx::TrimSpace(*token)));
    } else {
      commandLogger().Debug().Printf("failed to read token from {}. {}", path, token.error().Message());
    }
  }

  std::vector<httpx::Option> options{httpx::WithHeaders(std::move(headers)), httpx::WithTLS(std::move(tls))};
  // Half the interval, whole seconds: a scrape that outlasts it would
  // overlap the next one. Zero leaves the client's own default.
  if (const auto half = std::chrono::duration_cast<std::chrono::seconds>(s.Interval / 2); half.count() > 0)
    options.push_back(httpx::WithTimeout(half));
  if (refuseRedirects) options.push_back(httpx::WithRefuseRedirect());
  return httpx::New(options);
}

// Serves sections with fixed endpoints and, with `fallback` set, pod sections for which no pod was
// found. `suffix` goes behind the section name in the result lines so the two cases can be told
// apart.
void verifyReport::verifyPrometheusEndpoints(const std::string& name, const configuration::PrometheusConfig& s,
                                             httpx::Client& client, std::string_view suffix, bool fallback) {
  std::vector<std::string> texts;
  // The single endpoint goes in front of the numbered ones, so it is the first to be tried.
  // Environment references are expanded here, before parsing.
  if (!s.Endpoint.empty()) texts.push_back(core::env::FormatURL(s.Endpoint));
  for (const auto& [key, value] : s.Endpoints) texts.push_back(core::env::FormatURL(value));
  // Targets found by the cluster (a service or its endpoint slices) are
  // known only while the daemon runs: nothing fixed to try here.
  if (texts.empty() && (!s.Service.empty() || !s.EndpointSlice.empty())) {
    out("  - input({}): N/A\n", name);
    out("    cannot verify dynamic configurations\n");
    return;
  }

  std::vector<httpx::URL> candidates;
  for (const auto& text : texts) {
    auto u = httpx::ParseURL(text);
    // An endpoint that does not parse is dropped and the others are still tried. If none is left,
    // the section ends as not answered.
    if (!u) {
      commandLogger().Debug().Printf("failed to parse the endpoint. {}", errForReport(u.error()));
      continue;
    }
    // One endpoint with another scheme makes the whole section N/A. This happens while the
    // candidates are being collected, so nothing has been scraped yet.
    if (u->scheme != "http" && u->scheme != "https") {
      out("  - input({}): N/A\n", name);
      out("    cannot verify dynamic configurations\n");
      return;
    }
    if (!u->Hostname().empty()) {
      candidates.push_back(std::move(*u));
      continue;
    }
    auto addresses = prom::GetAllIpAddresses();
    if (!addresses) {
      commandLogger().Debug().Printf("failed to get all ip addresses. {}", addresses.error().Message());
      continue;
    }
    const std::string port = u->Port();
    for (const auto& address : *addresses) {
      httpx::URL c = *u;
      c.host = port.empty() ? address : address + ":" + port;
      candidates.push_back(std::move(c));
    }
  }

  // The first candidate that answers settles the result and the rest are not tried. An empty list
  // comes back as not answered.
  const scrapeAnswer answer = scrapeFirst(client, candidates);
  if (answer.answered) {
    out("  + input({}){}: OK\n", name, suffix);
    // The URL shown is already in its log form, as scrapeFirst returns it that way.
    out("    {} metrics from {}\n", answer.count, answer.url);
  } else if (fallback) {
    // A silent fallback is marked "-" and not counted as a failed input line: having no matching
    // pod on this node can be normal.
    out("  - input({}){}: not answering\n", name, suffix);
    out("    no matching pod on this node, and nothing answers at {}\n", promURLsForLog(texts));
  } else {
    out("  x input({}){}: FAILED\n", name, suffix);
    out("    failed to load metrics from specified endpoints {}\n", promURLsForLog(texts));
  }
}

void verifyReport::verifyPrometheusPods(const std::string& name, const configuration::PrometheusConfig& s,
                                        httpx::Client& client, bool nodeMatched) {
  // verifyPrometheusURL sets the resolver only when there is a client, so this is the case of a
  // node without access to the Kubernetes API.
  if (!kubeClient || !podResolver) {
    out("  - input({}): N/A\n", name);
    out("    podSelector finds the pods of a Kubernetes node\n");
    return;
  }
  auto target = environment::PrometheusPodTarget(name, s);
  if (!target) {
    out("  x input({}): FAILED\n", name);
    out("    {}\n", target.error().Message());
    return;
  }
  // A pod's endpoint that redirects elsewhere is not followed: the pod
  // chose neither the destination nor the credentials sent to it.
  auto podClient = prometheusClient(s, true);
  if (!podClient) {
    out("  x input({}): FAILED\n", name);
    out("    err = {}\n", errForReport(podClient.error()));
    return;
  }
  auto pods = nodePods(*target);
  if (!pods) {
    out("  x input({}): FAILED\n", name);
    out("    failed to list the pods of this node in {}. {}\n", target->Namespace, errForReport(pods.error()));
    return;
  }

  // Fixed endpoints are tried only when no pod was found and the node matches nodeSelector. They
  // come from the configuration, not from a pod, so they use the caller's client and not
  // podClient.
  if (pods->empty()) {
    if ((!s.Endpoint.empty() || !s.Endpoints.empty()) && nodeMatched) {
      verifyPrometheusEndpoints(name, s, client, " fallback", true);
      return;
    }
    std::string selectors;
    // Selectors are alternatives, so two of them read as "app=a or app=b".
    for (const auto& sel : target->Selectors) selectors += (selectors.empty() ? "" : " or ") + sel.String();
    const std::string declared = target->PortDeclared ? " and declaring port " + target->DeclaredPort() : "";
    out("  - input({}): N/A\n", name);
    out("    no pod in {} matching {}{} runs on this node\n", target->Namespace, selectors, declared);
    return;
  }

  for (const auto& pod : *pods) {
    // Tested before the port, so a pod run by its own annotations is not reported as failed for
    // lacking this section's port.
    if (pd::Claimed(*pod)) {
      out("  - input({}) pod {}/{}: scraped as its annotations say\n", name, pod->Namespace, pod->Name);
      out("    its quorvand.example annotations configure its Prometheus scrape or switch it off; this section "
          "leaves it to them\n");
      continue;
    }
    const int64_t port = target->portFor(*pod);
    // Zero or less means that no port could be worked out for this pod. Only this pod is marked as
    // failed; the loop goes on to the next.
    if (port <= 0) {
      out("  x input({}) pod {}/{}: FAILED\n", name, pod->Namespace, pod->Name);
      out("    the pod declares no container port named {}\n", core::text::Quote(target->PortName));
      continue;
    }
    // The daemon runs on the host's network, as the discovery factory assumes.
    const std::vector<std::string> urls = pd::TargetURLs(*pod, port, target->Scheme, target->Path, true);
    // These URLs all lead to the same pod, so one answer is enough for its OK. A text that does
    // not parse is left out here but still named in the failure line, which is made from `urls`.
    std::vector<httpx::URL> candidates;
    for (const auto& text : urls)
      if (auto u = httpx::ParseURL(text)) candidates.push_back(std::move(*u));
    const scrapeAnswer answer = scrapeFirst(**podClient, candidates);
    if (answer.answered) {
      out("  + input({}) pod {}/{}: OK\n", name, pod->Namespace, pod->Name);
      out("    {} metrics from {}\n", answer.count, answer.url);
    } else {
      out("  x input({}) pod {}/{}: FAILED\n", name, pod->Namespace, pod->Name);
      out("    failed to load metrics from {}\n", promURLsForLog(urls));
    }
  }
}

// Makes one list request per selector, since alternatives cannot be put into a single
// labelSelector, whose terms must all hold. The field selector limits the answer to this node's
// pods.
core::Result<std::vector<std::shared_ptr<PodInfo>>> verifyReport::nodePods(const pd::Target& target) {
  const core::Context ctx = core::Background();
  const std::string node = conf->GeneralKubernetes ? conf->GeneralKubernetes->NodeName : std::string();
  std::vector<std::shared_ptr<PodInfo>> found;
  // IDs of pods already taken. A pod that matches two selectors is listed twice but must be
  // scraped and reported once.
  std::set<std::string> seen;
  for (const auto& selector : target.Selectors) {
    api::ListRequest req;
    req.Namespace = target.Namespace;
    req.Kind = "pod";
    req.APIVersion = "v1";
    req.Query = {{"labelSelector", {selector.String()}}, {"fieldSelector", {"spec.nodeName=" + node}}};
    auto listed = kubeClient->List(ctx, req, [&](std::string_view item) -> std::optional<core::Error> {
      auto pod = podResolver->Resolve(ctx, item);
      if (!pod) return pod.error();
      // The ID is read before the pod is moved into `found`, and it is recorded only for pods that
      // count.
      if (promPodCounts(**pod, target) && seen.insert((*pod)->ID).second) found.push_back(std::move(*pod));
      return std::nullopt;
    });
    // A failure on a later selector discards the pods found so far: the caller gets either the
    // full list or an error, never a partial one.
    if (!listed) return core::Fail(listed.error());
  }
  return found;
}

// Tries the candidates in order and returns the sample count and log-form URL of the first that
// answers with metrics. Reasons for passing one over go to the debug log; the caller only learns
// that none answered.
verifyReport::scrapeAnswer verifyReport::scrapeFirst(httpx::Client& client,
                                                     const std::vector<httpx::URL>& candidates) {
  auto& log = commandLogger();
  for (const auto& candidate : candidates) {
    const std::string shown = httpx::URLForLog(candidate);
    log.Debug().Printf("trying {}", shown);
    httpx::ClientRequest req;
    req.URL = candidate;
    auto resp = client.Do(std::move(req));
    if (!resp) {
      log.Debug().Printf("failed to get {}. {}", shown, errForReport(resp.error()));
      continue;
    }
    httpx::Reader* body = (*resp)->BodyReader();
    if (body == nullptr) {
      // The response is closed on this path too before moving on, as the close further down is not
      // reached.
      log.Debug().Printf("failed to get body {}. {}", shown, "response has no body reader");
      (void)(*resp)->Close();
      continue;
    }
    auto parser = prom::Parser::New(prom::WithoutCredentials(candidate.String()), true, *body);
    int64_t count = 0;
    std::optional<core::Error> stopped;
    // One object is refilled by every NextInto call, so its content is valid only until the next
    // one.
    prom::Metric sample;
    for (;;) {
      auto next = parser->NextInto(sample);
      // Samples come out in the order read, some after the parser has
      // already passed the malformed line: those before it still count.
      const auto before = parser->countBeforeMalformed();
      // Example: with a malformed line after three samples, the parser may already report 3 when
      // the first sample comes out. Samples 1 to 3 are counted, as the count before each is 0, 1
      // and 2; at 3 the loop ends, even if another sample was returned.
      if (next && (!before || count < *before)) {
        ++count;
        if (log.TraceEnabled()) log.Trace().Printf("{} - {} {}", shown, sample.uniqueName, sample.val);
        continue;
      }
      // The malformed line takes precedence over whatever NextInto returned. Otherwise only the
      // end of the stream is a normal finish; any other error, such as a broken connection, is
      // kept in `stopped`.
      if (before) {
        count = *before;
        stopped = core::Error(fmt::format("the line after sample {} is not a sample", count));
      } else if (!core::Is(next.error(), prom::ErrEndOfStream)) {
        stopped = next.error();
      }
      break;
    }
    // The parser was built on the response's body reader, so it is destroyed before the response
    // is closed.
    parser.reset();
    (void)(*resp)->Close();
    if (stopped) {
      log.Debug().Printf("{} - failed to read metric: {}", shown, errForReport(stopped));
      // A body that goes wrong before its first sample (an HTML page, a
      // login form) is some other service answering, not an exporter.
      if (count == 0) continue;
    }
    return {count, shown, true};
  }
  // Reached when the list was empty or no candidate gave a usable answer.
  return {0, "", false};
}

}  // namespace quorvand::cmd::verify
