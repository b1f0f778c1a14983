/*
 * Checks the static scrape set-up on configurations built in memory, by its closers, log lines and
 * error texts. Section puts a section into conf_, and Run hands conf_ to the context and starts
 * the set-up, so a test edits its sections before it calls Run. Passing a fakeKube stands for a
 * deployment on Kubernetes, and the default null client for one outside it. Closers that come back
 * belong to running watchers, which the test ends with CloseAll. The scrape configuration and the
 * pod target are also checked by calling their functions directly, with no watcher started.
 */
#include "environment/prometheus_collection.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "configuration/configuration.h"
#include "pipeline/output/devnull/devnull.h"
#include "pipeline/output/factory.h"
#include "pipeline/output/testing/fakes.h"
#include "tests/support/httpserver/loopback_http_server.h"
#include "tests/support/log_capture.h"

namespace quorvand::environment {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
namespace prom = pipeline::input::prometheus;

// A client whose lookups find nothing. The tests need it only to be non-null, which is what lets
// sections with Kubernetes-only keys past the check that fails them without a client.
class fakeKube final : public prom::KubeClient {
 public:
  std::vector<std::string> GetEndpoints(const std::string&, const std::string&, int64_t, const std::string&) override {
    return {};
  }
  std::string GetService(const std::string&, const std::string&, int64_t, const std::string&) override { return ""; }
};

// Keeps one configuration and one context per test. The context shares conf_ by pointer, so a
// section edited between two calls of Run is seen by the second call.
class PrometheusCollectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conf_ = std::make_shared<configuration::Configuration>();
    conf_->General = std::make_shared<configuration::GeneralConfig>();
    auto factory = pipeline::output::NewFactory();
    factory->Register("", pipeline::output::devnull::NewBuilder());
    factory->Register("devnull", pipeline::output::devnull::NewBuilder());
    ctx_.OutputFactory = factory;
    ctx_.BaseFields = std::make_shared<pipeline::EventFields>();
    ctx_.HTTPUserAgent = "quorvand/test";
  }
  std::shared_ptr<configuration::PrometheusConfig> Section(const std::string& name) {
    auto s = std::make_shared<configuration::PrometheusConfig>();
    // A port nothing listens on: the watchers never find an answering endpoint.
    s->Endpoint = "http://127.0.0.1:1/metrics";
    // An explicit interval keeps the default-interval warning out of the captured logs. It also
    // makes a watcher's second scrape come far later than a test lasts.
    s->Interval = 60s;
    conf_->InputPrometheus[name] = s;
    return s;
  }
  core::Result<std::vector<ContextClosable>> Run(std::shared_ptr<prom::KubeClient> kube = nullptr) {
    // The context gets its configuration only here. A test that skips Run and calls
    // PrometheusScrapeConfig has to assign it itself.
    ctx_.Configuration = conf_;
    return SetupPrometheusCollection(std::move(kube), nullptr, "host-a", ctx_);
  }
  static void CloseAll(std::vector<ContextClosable>& closers) {
    // EXPECT rather than ASSERT, so that one failed close does not leave the remaining watchers
    // open.
    for (auto& c : closers) EXPECT_TRUE(c.Closer->Close());
  }

  std::shared_ptr<configuration::Configuration> conf_;
  PipelineContext ctx_;
};

TEST_F(PrometheusCollectionTest, WithoutSectionsNothingStarts) {
  testsupport::LogCapture logs("quorvand/environment", "debug");
  auto closers = Run();
  ASSERT_TRUE(closers);
  EXPECT_TRUE(closers->empty());
  EXPECT_EQ(logs.Count("DEBUG", "not prometheus metrics"), 1);
}

TEST_F(PrometheusCollectionTest, SectionsStartInNameOrderAtRisingOrders) {
  // Added as b, then a, so the order of the closers must come from the names and not from
  // insertion: a gets 100 and b gets 101. The disabled c yields no closer.
  Section("b");
  Section("a");
  Section("c")->Disabled = true;
  auto closers = Run();
  ASSERT_TRUE(closers) << closers.error().Message();
  ASSERT_EQ(closers->size(), 2u);
  EXPECT_EQ((*closers)[0].Name, "a");
  EXPECT_EQ((*closers)[0].Order, 100);
  EXPECT_EQ((*closers)[1].Name, "b");
  EXPECT_EQ((*closers)[1].Order, 101);
  CloseAll(*closers);
}

TEST_F(PrometheusCollectionTest, KubernetesOnlyKeysFailOutsideKubernetesAndCloseWhatStarted) {
  testsupport::LogCapture logs("quorvand/pipeline/input/prometheus", "debug");
  // Sorts before z, so its watcher is already started when z fails. The log line counted below
  // shows that the failed set-up closed it.
  Section("a");
  auto svc = Section("z");
  svc->Endpoint.clear();
  svc->Service = "web";
  auto closers = Run();
  ASSERT_FALSE(closers);
  EXPECT_EQ(closers.error().Message(),
            "[input.prometheus::z] `service` needs Kubernetes, which this deployment is not: outside it only "
            "`endpoint` and `endpoint.<n>` are scraped");
  EXPECT_EQ(logs.Count("a - closed all inputs"), 1) << logs.Text();
  svc->Service.clear();
  // Now the section breaks the rule with two keys at once. The message names podSelector because
  // it is looked for before nodeSelector.
  svc->PodSelectors["1"] = "app=x";
  svc->NodeSelector = "zone=a";
  closers = Run();
  ASSERT_FALSE(closers);
  EXPECT_NE(closers.error().Message().find("`podSelector` needs Kubernetes"), std::string::npos);
}

TEST_F(PrometheusCollectionTest, ScrapeConfigurationOfASection) {
  testsupport::LogCapture logs("quorvand/environment", "debug");
  configuration::PrometheusConfig s;
  // The keys are ordered as text, not as numbers: "10" sorts before "2", so a:9100 comes first in
  // the list expected below.
  s.Endpoints["2"] = "http://b:9100/metrics";
  s.Endpoints["10"] = "http://a:9100/metrics";
  s.IndexType = "metrics";
  // Async output set explicitly to false is what makes the proxy blocking in the check further
  // down.
  conf_->General->MultioutputAsync = false;
  ctx_.Configuration = conf_;
  auto c = PrometheusScrapeConfig("n", s, nullptr, ctx_);
  EXPECT_EQ(c.Disc.Endpoints, (std::vector<std::string>{"http://a:9100/metrics", "http://b:9100/metrics"}));
  // Numbered endpoints alone give no default source; only the single endpoint key does.
  EXPECT_EQ(prometheusDefaultSource(s, c.Disc), "");
  EXPECT_EQ(c.Interval, 60s);
  // The section sets no timeout, and it comes out equal to the 60s interval.
  EXPECT_EQ(c.Timeout, 60s);
  EXPECT_EQ(logs.Count("WARN", "interval is not set for [input.prometheus::n], using 60s by default"), 1);
  EXPECT_EQ(c.UserAgent, "quorvand/test");
  EXPECT_TRUE(c.Fields->V.contains("seed"));
  EXPECT_TRUE(c.Routing.Proxy.Blocking);
  EXPECT_EQ(c.Builder.Name(), "prometheus-collector");

  configuration::PrometheusConfig withCreds;
  withCreds.Endpoint = "https://user:pw@h:9100/metrics?t=x";
  withCreds.Interval = 10s;
  withCreds.Timeout = 3s;
  auto c2 = PrometheusScrapeConfig("m", withCreds, nullptr, ctx_);
  EXPECT_EQ(prometheusDefaultSource(withCreds, c2.Disc), "https://h:9100/metrics");
  EXPECT_EQ(c2.Timeout, 3s);
  // Both configurations start from the same base fields, so the differing seeds show that each
  // call makes its own.
  EXPECT_NE(std::get<std::string>(*c.Fields->V.get("seed")), std::get<std::string>(*c2.Fields->V.get("seed")));

  configuration::PrometheusConfig sl;
  sl.EndpointSlice = "web.prod";
  auto c3 = PrometheusScrapeConfig("s", sl, nullptr, ctx_);
  EXPECT_EQ(prometheusDefaultSource(sl, c3.Disc), "endpointSlice://web.prod");
  configuration::PrometheusConfig sv;
  sv.Service = "web";
  EXPECT_EQ(prometheusDefaultSource(sv, PrometheusScrapeConfig("v", sv, nullptr, ctx_).Disc), "service://web");
}

TEST_F(PrometheusCollectionTest, PodSelectorSectionsAreLeftToTheKubernetesBackend) {
  testsupport::LogCapture logs("quorvand/environment", "debug");
  auto p = Section("pods");
  p->Endpoint.clear();
  p->PodSelector = "app=x";
  // Set together with podSelector, which is a conflict. The set-up does not report it, as it
  // starts no watcher for a pod-selector section; PrometheusPodTarget does.
  p->Service = "web";
  auto closers = Run(std::make_shared<fakeKube>());
  ASSERT_TRUE(closers) << closers.error().Message();
  EXPECT_TRUE(closers->empty());
  auto t = PrometheusPodTarget("pods", *p);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(),
            "[input.prometheus::pods] `podSelector` finds the targets itself; it cannot be combined with "
            "`endpointSlice` or `service`");
  p->Service.clear();
  p->PodNamespace = "mon";
  // Counts in addition to the plain podSelector, which makes the two selectors expected below.
  p->PodSelectors["1"] = "tier=web";
  p->Scheme = "http";
  p->PortName = "metrics";
  // Given without a leading slash, which the target adds.
  p->Path = "metrics";
  auto ok = PrometheusPodTarget("pods", *p);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Selectors.size(), 2u);
  EXPECT_EQ(ok->Path, "/metrics");
  // The parenthesis is never closed, so the selector does not parse.
  p->PodSelector = "app in (";
  auto bad = PrometheusPodTarget("pods", *p);
  ASSERT_FALSE(bad);
  // A match at position 0 is a prefix check. Only the section and key are fixed here; the parser's
  // own text may follow.
  EXPECT_EQ(bad.error().Message().rfind("[input.prometheus::pods] podSelector: ", 0), 0u);
}

TEST_F(PrometheusCollectionTest, SectionWithoutTargetIsSkippedAndPortDeclaredWarned) {
  testsupport::LogCapture logs("quorvand/environment", "debug");
  auto s = Section("empty");
  s->Endpoint.clear();
  // Has a meaning only beside a podSelector, so this section gets two warnings, one for the
  // ignored key and one for being skipped, and the set-up still succeeds.
  s->PortDeclared = true;
  auto closers = Run();
  ASSERT_TRUE(closers);
  EXPECT_TRUE(closers->empty());
  EXPECT_EQ(logs.Count("WARN", "skipping empty: no scrape target configured (endpoint, endpointSlice, service or "
                               "podSelector)"),
            1);
  EXPECT_EQ(logs.Count("WARN", "[input.prometheus::empty] portDeclared limits the pods a podSelector finds, and this "
                               "section has no podSelector; ignored"),
            1);
}

// A section that scrapes without checking certificates says so once, at
// start-up, as an output does; its sibling without the switch says nothing.
TEST_F(PrometheusCollectionTest, InsecureIsWarnedOncePerSection) {
  testsupport::LogCapture logs("quorvand/environment", "debug");
  Section("plain");
  Section("unchecked")->Insecure = true;
  // Starts no watcher here, yet its insecure switch must be warned about as well.
  auto pods = Section("pods");
  pods->Endpoint.clear();
  pods->PodSelector = "app=x";
  pods->Insecure = true;
  auto closers = Run(std::make_shared<fakeKube>());
  ASSERT_TRUE(closers) << closers.error().Message();
  // One line for unchecked and one for pods; plain adds none.
  EXPECT_EQ(logs.Count("has insecure = true"), 2) << logs.Text();
  EXPECT_EQ(logs.Count("WARN", "[input.prometheus::unchecked] has insecure = true: the certificates of its servers are "
                               "not verified, neither their chain to a trusted authority nor their host name; the "
                               "connection is encrypted but anyone on the way can take the server's place and read "
                               "what is sent, tokens included"),
            1)
      << logs.Text();
  EXPECT_EQ(logs.Count("[input.prometheus::pods] has insecure = true"), 1) << logs.Text();
  CloseAll(*closers);
}

TEST_F(PrometheusCollectionTest, NodeSelectorWithoutNodeLabelsFails) {
  Section("a");
  // The client is present, so the Kubernetes-only check passes. The failure comes from the null
  // node labels that Run passes, because there is nothing to match the selector against.
  Section("n")->NodeSelector = "zone=a";
  auto closers = Run(std::make_shared<fakeKube>());
  ASSERT_FALSE(closers);
  EXPECT_EQ(closers.error().Message(),
            "[input.prometheus::n] `nodeSelector` matches the labels of a Kubernetes node, which this deployment has "
            "none of");
}

// A literal endpoint's events carry the section's host, or the backend's
// host name without one: never the scraped address.
TEST_F(PrometheusCollectionTest, ScrapedEventsKeepTheSectionsHostOrTheBackendsHostName) {
  testsupport::LoopbackHTTPServer exporter([](const testsupport::HTTPRequest&) {
    testsupport::HTTPAnswer a;
    a.body = "up 1\n";
    return a;
  });
  // Keeps the published events, so their annotations can be read back.
  auto out = std::make_shared<pipeline::output::testing::RecordingOutput>("recording");
  auto factory = pipeline::output::NewFactory();
  factory->Register("", std::make_shared<pipeline::output::testing::FakeBuilder>("recording", out));
  ctx_.OutputFactory = factory;
  auto named = Section("named");
  named->Endpoint = exporter.URL() + "/metrics";
  named->Host = "myhost";
  // Both sections scrape the same server, so distinct sources are what tells their events apart in
  // the map below.
  named->Source = "named";
  auto plain = Section("plain");
  plain->Endpoint = exporter.URL() + "/metrics";
  plain->Source = "plain";
  auto closers = Run();
  ASSERT_TRUE(closers) << closers.error().Message();
  // Maps each source seen so far to its host. Repeated events of one source share an entry, so the
  // size counts the sections that have delivered.
  auto hosts = [&] {
    std::map<std::string, std::string> got;
    for (const pipeline::Event* ev : out->Events()) got[ev->Annotations.Source] = ev->Annotations.Host;
    return got;
  };
  // Polls for at most 2000 times 10ms, about 20 seconds. That is shorter than the 60s interval, so
  // the events must come from the scrape made at start-up. Running out of time ends in the
  // comparison below, which then shows what did arrive.
  for (int i = 0; i < 2000 && hosts().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  // Closing comes before the comparison, while the exporter that the watchers scrape still exists.
  CloseAll(*closers);
  EXPECT_EQ(hosts(), (std::map<std::string, std::string>{{"named", "myhost"}, {"plain", "host-a"}}));
}

}}  // namespace
}  // namespace quorvand::environment
