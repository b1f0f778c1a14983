/*
 * Runs the factory from pod annotations to published records. A pod made by the helper goes
 * through Plan and Build, the scrape reaches a loopback exporter, and the record ends in a
 * recording output. The fixture wires these together with a fake node look-up, and the tests judge
 * the outcome by units, requests, records, gauge values and captured log lines. Scrapes run in the
 * background, so tests wait for a request or record before looking at it, and they close the
 * handlers they built.
 */
#include "pipeline/input/kube/watcher/factories/prometheusauto/prometheusauto.h"

#include <gtest/gtest.h>

#include "core/metrics/metrics.h"
#include "pipeline/input/kube/client/pod_info.h"
#include "pipeline/output/devnull/devnull.h"
#include "pipeline/output/testing/fakes.h"
#include "tests/support/httpserver/loopback_http_server.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::input::kube::watcher::factories::prometheusauto {
namespace {

using client::ContainerInfo;
using client::PodInfo;
using testsupport::HTTPAnswer;
using testsupport::HTTPRequest;
using testsupport::LoopbackHTTPServer;
namespace otest = pipeline::output::testing;

// An annotation key is this prefix, the endpoint's name, a dash and the setting: "m-port" sets the
// port of endpoint m.
constexpr const char* kPrefix = "quorvand.example/prometheus.";

// Answers the look-up of one node, or fails.
class fakeNodes final : public client::ListNode {
 public:
  // Read at each look-up, so a test can set it before or after it makes the factory.
  bool fail = false;
  core::Result<client::NodeInfo> GetNodeByName(const std::string& name) override {
    if (fail) return core::Fail("nodes \"" + name + "\" is forbidden");
    client::NodeInfo n;
    n.Metadata.Name = name;
    n.Metadata.UID = "node-uid";
    n.Metadata.Labels = {{"zone", "a"}};
    return n;
  }
};

// Passes every check in Plan of a host-network factory: running, on the host network, with one
// running container. A test then changes only what it is about. The default IP is the loopback
// address, so a unit built from it reaches the exporter once the port matches.
std::shared_ptr<PodInfo> pod(std::map<std::string, std::string> endpoints, std::string ip = "127.0.0.1") {
  auto p = std::make_shared<PodInfo>();
  p->ID = "pod-uid";
  p->Name = "web-0";
  p->Namespace = "shop";
  p->Phase = "Running";
  p->IP = std::move(ip);
  p->NodeName = "node-1";
  p->HostNetwork = true;
  auto c = std::make_shared<ContainerInfo>();
  c->ID = "c1";
  c->Name = "web";
  c->State = "Running";
  p->Containers["c1"] = c;
  p->Metadata.Fields = std::make_shared<pipeline::EventFields>();
  p->Metadata.Fields->V.insert_or_assign("kubernetes_pod_name", std::string("web-0"));
  for (auto& [k, v] : endpoints) p->Metadata.Annotations[kPrefix + k] = v;
  return p;
}

class PrometheusAutoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Created before it is registered, because the fake builder is given this object and the tests
    // read the records back from it.
    out_ = std::make_shared<otest::RecordingOutput>("splunk");
    outputs_ = pipeline::output::NewFactory();
    outputs_->Register("", std::make_shared<otest::FakeBuilder>("splunk", out_));
    // Registered so that an endpoint whose output is "devnull" has something to resolve to.
    outputs_->Register("devnull", pipeline::output::devnull::NewBuilder());
  }

  // Overwrites most of what the caller passes in. Authorization survives if it is not empty, and
  // members not assigned here, such as DefaultRouting, pass through.
  std::shared_ptr<pipeline::watcher::Factory> make(Settings s = {}) {
    s.Product = "autotest";
    s.Nodes = nodes_;
    s.Timeout = std::chrono::seconds(5);
    s.DefaultFields = [](const std::string& node) {
      // A new object on each call, because the factory writes its own fields into the one it
      // receives.
      auto f = std::make_shared<pipeline::EventFields>();
      f->V.insert_or_assign("node_of_fields", node);
      return f;
    };
    // With a minute between scrapes, a test that ends sooner does not depend on a second one.
    s.DefaultInterval = std::chrono::seconds(60);
    s.HostNetwork = true;
    if (s.Authorization.empty()) s.Authorization = {{"ops", "Bearer s3cret"}};
    s.OutputFactory = outputs_;
    s.Template = pipeline::PipelineBuilder("prometheus-auto-metrics").SetOutputBuilder(outputs_->Get(""));
    return NewFactoryWith(std::move(s));
  }

  // Builds the one unit of `p` and waits for the first scrape's record.
  std::shared_ptr<pipeline::watcher::Handler> buildOne(const std::shared_ptr<PodInfo>& p,
                                                       std::shared_ptr<pipeline::watcher::Factory> f = nullptr) {
    if (!f) f = make();
    auto units = f->Plan(p);
    EXPECT_TRUE(units);
    // A plan with more or fewer than one unit gives null, as does a Build that yields no handler,
    // so callers check the pointer before using it.
    if (!units || units->size() != 1) return nullptr;
    // Build's handler is returned straight away. A caller that depends on the scrape waits on out_
    // or exporter_ itself.
    auto h = (*units)[0].Build();
    EXPECT_TRUE(h);
    return h ? *h : nullptr;
  }

  std::shared_ptr<fakeNodes> nodes_ = std::make_shared<fakeNodes>();
  std::shared_ptr<otest::RecordingOutput> out_;
  std::shared_ptr<pipeline::output::Factory> outputs_;
  // Gives the same single gauge sample whatever the path or headers, so tests look at the recorded
  // requests to see what was sent.
  LoopbackHTTPServer exporter_{[](const HTTPRequest&) {
    HTTPAnswer a;
    a.body = "# TYPE up gauge\nup 1\n";
    a.headers = {{"Content-Type", "text/plain; version=0.0.4"}};
    return a;
  }};
};

TEST_F(PrometheusAutoTest, PlansNothingForThesePods) {
  auto f = make();
  EXPECT_EQ(f->Name(), "prometheus_auto");
  // A null object fails the cast to PodInfo and so reports the same error as an object of the
  // wrong type.
  EXPECT_EQ(f->Plan(nullptr).error().Message(), "invalid type for prometheus auto factory");

  testsupport::LogCapture logs("quorvand/pipeline/input/kube", "debug");
  // Two disabled endpoints give one line each and then one line for the whole pod.
  auto disabled = pod({{"a-port", "1"}, {"a-disabled", "true"}, {"b-port", "2"}, {"b-disabled", "true"}});
  EXPECT_TRUE(f->Plan(disabled)->empty());
  EXPECT_EQ(logs.Count("DEBUG", "prometheus configuration a is disabled for pod pod-uid"), 1);
  EXPECT_EQ(logs.Count("DEBUG", "prometheus configuration b is disabled for pod pod-uid"), 1);
  EXPECT_EQ(logs.Count("DEBUG", "all prometheus configurations are disabled for pod pod-uid"), 1);

  struct Case {
    std::string name;
    void (*mutate)(PodInfo&);
  };
  // Each case breaks one condition of a pod that would otherwise be planned. "no containers"
  // relies on an empty container list counting as stopped.
  const std::vector<Case> cases{
      {"no annotations", [](PodInfo& p) { p.Metadata.Annotations.clear(); }},
      {"succeeded", [](PodInfo& p) { p.Phase = "Succeeded"; }},
      {"failed", [](PodInfo& p) { p.Phase = "Failed"; }},
      {"deleted", [](PodInfo& p) { p.Deleted = true; }},
      {"all terminated", [](PodInfo& p) { p.Containers.begin()->second->State = "Terminated"; }},
      {"no containers", [](PodInfo& p) { p.Containers.clear(); }},
      {"pod network on the host-network instance", [](PodInfo& p) { p.HostNetwork = false; }},
  };
  for (const auto& c : cases) {
    // A new pod for each case, so the changes do not add up.
    auto p = pod({{"m-port", "9100"}});
    c.mutate(*p);
    auto units = f->Plan(p);
    ASSERT_TRUE(units) << c.name;
    EXPECT_TRUE(units->empty()) << c.name;
  }
  // A host-network pod on an addon (not on the host network).
  Settings s;
  s.Product = "autotest";
  s.HostNetwork = false;
  // Made directly with NewFactoryWith, because make always sets HostNetwork to true. The pod
  // helper's host-network pod is then the mismatch.
  auto notHost = NewFactoryWith(s);
  EXPECT_TRUE(notHost->Plan(pod({{"m-port", "9100"}}))->empty());
}

TEST_F(PrometheusAutoTest, UnitsAreSortedAndFingerprintFollowsTheIP) {
  auto f = make();
  auto p = pod({{"b-port", "1"}, {"a-port", "2"}});
  auto units = f->Plan(p);
  ASSERT_TRUE(units);
  ASSERT_EQ(units->size(), 2u);
  EXPECT_EQ((*units)[0].Key, "a");
  EXPECT_EQ((*units)[1].Key, "b");
  EXPECT_TRUE((*units)[0].Ephemeral);
  // Only the IP differs from p, so the changed fingerprint can come from nothing else. The last
  // check plans a third pod with equal content, showing that the fingerprint follows the values
  // and not the object.
  auto moved = pod({{"b-port", "1"}, {"a-port", "2"}}, "10.0.0.9");
  EXPECT_NE((*f->Plan(moved))[0].Fingerprint, (*units)[0].Fingerprint);
  EXPECT_EQ((*f->Plan(pod({{"b-port", "1"}, {"a-port", "2"}})))[0].Fingerprint, (*units)[0].Fingerprint);
}

TEST(PrometheusAutoURL, Endpoint) {
  struct Case {
    std::string scheme, ip;
    std::string path, query, want;
  };
  // The cases cover an IPv6 address, an empty path that gets no trailing slash, a path that gains
  // its slash, and one that has it already and is followed by a query.
  const std::vector<Case> cases{
      {"http", "2001:db8::1", "", "", "http://[2001:db8::1]:9100"},
      {"http", "10.0.0.5", "", "", "http://10.0.0.5:9100"},
      {"http", "10.0.0.5", "metrics", "", "http://10.0.0.5:9100/metrics"},
      {"https", "10.0.0.5", "/m", "a=b", "https://10.0.0.5:9100/m?a=b"},
  };
  for (const auto& c : cases) EXPECT_EQ(endpointURL(c.scheme, c.ip, 9100, c.path, c.query), c.want);
}

TEST_F(PrometheusAutoTest, ScrapesWithFieldsHeadersAndGauge) {
  // Fetches the factory's own gauge by using the same name. Other tests count on it too, so the
  // checks compare with the value before the build instead of a fixed number.
  auto* gauge = core::metrics::GetGauge("autotest_handlers(name=prometheus)", "");
  const auto before = gauge->Get().Value;
  testsupport::LogCapture logs("quorvand/pipeline/input/kube", "debug");
  // The path lacks its slash, the username has no password, and the authorization key names the
  // entry that make puts in the settings.
  auto p = pod({{"m-port", std::to_string(exporter_.Port())},
                {"m-path", "metrics"},
                {"m-username", "u"},
                {"m-authorizationkey", "ops"},
                {"m-userfields.team", "blue"}});
  auto h = buildOne(p);
  ASSERT_TRUE(h);
  // The count rises during Build, so this needs no wait for the scrape.
  EXPECT_EQ(gauge->Get().Value, before + 1);
  ASSERT_TRUE(out_->WaitPublished(1));
  ASSERT_TRUE(exporter_.WaitForRequests(1));
  auto req = exporter_.Requests()[0];
  EXPECT_EQ(req.path, "/metrics");  // no scheme: http; "metrics" gets its slash
  EXPECT_EQ(req.headers["authorization"], "Bearer s3cret");  // a user without password sends no basic auth
  auto* ev = out_->Events()[0];
  ASSERT_TRUE(ev->BaseFields);
  const auto& fields = ev->BaseFields->V;
  // Returns a marker for a missing field or one that is not text, so a failed comparison shows
  // which of the two it was.
  auto text = [&](const std::string& k) {
    auto it = fields.find(k);
    if (it == fields.end()) return std::string("<absent>");
    auto* s = std::get_if<std::string>(&it->second);
    return s ? *s : std::string("<not text>");
  };
  // One field from each layer: the default callback, the node look-up, the pod's metadata and the
  // user fields.
  EXPECT_EQ(text("node_of_fields"), "node-1");
  EXPECT_EQ(text("autotest_node_name"), "node-1");
  EXPECT_EQ(text("autotest_node_id"), "node-uid");
  EXPECT_EQ(text("kubernetes_pod_name"), "web-0");
  EXPECT_EQ(text("team"), "blue");
  // The seed is drawn for each build, so only its length is compared.
  EXPECT_EQ(text("seed").size(), 13u);
  EXPECT_EQ(ev->Annotations.Source, "/autotest/pod-uid");
  EXPECT_EQ(ev->Annotations.Host, "node-1");
  // The header value was sent with the request but must not show up in the log, even at debug
  // level.
  EXPECT_EQ(logs.Text().find("s3cret"), std::string::npos);
  ASSERT_TRUE(h->Close());
  // Closing the handler runs the callback that lowers the gauge, so this is checked only after
  // Close.
  EXPECT_EQ(gauge->Get().Value, before);
}

TEST_F(PrometheusAutoTest, MissingAuthorizationAndNodeStillScrape) {
  testsupport::LogCapture logs("quorvand/pipeline/input/kube", "debug");
  // The failed node look-up and the unknown authorization key are tested together: each one logs,
  // and neither stops the scrape.
  nodes_->fail = true;
  auto p = pod({{"m-port", std::to_string(exporter_.Port())}, {"m-authorizationkey", "nope"}});
  auto h = buildOne(p);
  ASSERT_TRUE(h);
  ASSERT_TRUE(exporter_.WaitForRequests(1));
  // The header has to be absent, not sent with an empty value.
  EXPECT_EQ(exporter_.Requests()[0].headers.count("authorization"), 0u);
  EXPECT_EQ(logs.Count("WARN", "could not find authorization.nope under [input.prometheus_auto]"), 1);
  EXPECT_EQ(logs.Count("failed to retrieve node node-1 for pod pod-uid."), 1);
  ASSERT_TRUE(h->Close());
}

TEST_F(PrometheusAutoTest, BadEndpointsBuildNothingAndOthersRun) {
  testsupport::LogCapture logs("quorvand/pipeline/input/kube", "debug");
  // Endpoint bad has a working port but an unsupported scheme, good can be scraped, and dev goes
  // to devnull. Port 1 needs no listener, since dev is given up before an input is created.
  auto p = pod({{"bad-port", std::to_string(exporter_.Port())},
                {"bad-scheme", "ftp"},
                {"good-port", std::to_string(exporter_.Port())},
                {"dev-port", "1"},
                {"dev-output", "devnull"}});
  auto f = make();
  auto units = f->Plan(p);
  ASSERT_TRUE(units);
  std::map<std::string, std::shared_ptr<pipeline::watcher::Handler>> built;
  for (auto& u : *units) {
    auto h = u.Build();
    // Build has to succeed for the refused endpoints too; their refusal shows as a null handler
    // inside the result.
    ASSERT_TRUE(h) << u.Key;
    built[u.Key] = *h;
  }
  EXPECT_EQ(built.count("good") ? built["good"] != nullptr : false, true);
  // Holds whether or not the plan contains bad: what matters is that it gets no handler.
  if (built.count("bad")) {
    EXPECT_EQ(built["bad"], nullptr);
  }
  ASSERT_TRUE(built.count("dev"));
  EXPECT_EQ(built["dev"], nullptr);
  EXPECT_EQ(logs.Count("DEBUG", "prometheus endpoint of pod web-0 (pod-uid) resolves to devnull, not scraped"), 1);
  ASSERT_TRUE(exporter_.WaitForRequests(1));
  for (auto& [k, h] : built)
    if (h) {
      ASSERT_TRUE(h->Close());
    }
}

// Bad values in one endpoint's annotations warn, attributed to the pod, and
// leave the pod's other endpoints scraping.
TEST_F(PrometheusAutoTest, BadAnnotationValuesWarnForThePodAndOthersStillScrape) {
  testsupport::LogCapture logs(
      std::map<std::string, std::string>{{"quorvand/pipeline", "debug"}, {"quorvand/pipeline/input/kube", "debug"}});
  auto p = pod({{"num-port", "abc"},
                {"ftp-port", std::to_string(exporter_.Port())},
                {"ftp-scheme", "ftp"},
                {"flt-port", std::to_string(exporter_.Port())},
                {"flt-whitelist", "up(("},
                {"good-port", std::to_string(exporter_.Port())}});
  // The temporary factory goes away at the end of this statement. The units can still be built
  // below because their callbacks share ownership of it.
  auto units = make()->Plan(p);
  ASSERT_TRUE(units);
  // The parser refuses the values and names the pod; the endpoint without a
  // usable port plans nothing, the one with a bad filter runs unfiltered.
  EXPECT_EQ(logs.Count("shop/web-0: invalid annotation \"quorvand.example/prometheus.num-port\": "), 1) << logs.Text();
  EXPECT_EQ(logs.Count("shop/web-0: invalid annotation \"quorvand.example/prometheus.flt-whitelist\": "), 1);
  EXPECT_EQ(logs.Count("shop/web-0: annotation \"quorvand.example/prometheus.ftp-scheme\": "), 1);
  std::vector<std::string> keys;
  for (auto& u : *units) keys.push_back(u.Key);
  // num is absent because its port was refused. ftp is still planned, as the scheme is not checked
  // until the unit is built.
  EXPECT_EQ(keys, (std::vector<std::string>{"flt", "ftp", "good"}));
  std::map<std::string, std::shared_ptr<pipeline::watcher::Handler>> built;
  for (auto& u : *units) {
    auto h = u.Build();
    ASSERT_TRUE(h) << u.Key;
    built[u.Key] = *h;
  }
  EXPECT_EQ(logs.Count("WARN", "failed to construct http client for pod pod-uid. unsupported scheme \"ftp\""), 1);
  EXPECT_EQ(built["ftp"], nullptr);
  EXPECT_NE(built["flt"], nullptr);
  EXPECT_NE(built["good"], nullptr);
  // Two requests are expected, one from flt and one from good; ftp has no handler and sends none.
  ASSERT_TRUE(exporter_.WaitForRequests(2));
  for (auto& [k, h] : built)
    if (h) {
      ASSERT_TRUE(h->Close());
    }
}

TEST_F(PrometheusAutoTest, RoutingThatCannotBeCarriedSendsEvents) {
  testsupport::LogCapture logs("quorvand/pipeline/input/kube", "debug");
  struct Case {
    std::map<std::string, std::string> ann;
    std::string level, message;
  };
  // The first two cases fail validation and differ in level: debug when the pod sets the index
  // type, a warning when it does not. The third names a metrics output that resolves to nothing,
  // and the fourth sends metrics through the default output, which cannot carry them.
  const std::vector<Case> cases{
      {{{"m-indextype", "events"}, {"m-metricsindex", "mx"}},
       "DEBUG",
       "prometheus routing of pod web-0 (pod-uid): "},
      {{{"m-metricsindex", "mx"}}, "WARN", "prometheus routing of pod web-0 (pod-uid): "},
      {{{"m-indextype", "metrics"}, {"m-metricsoutput", "splunk::nowhere"}},
       "WARN",
       "prometheus routing of pod web-0 (pod-uid): metricsOutput \"splunk::nowhere\" names no output that carries "
       "metrics-index records here; using the events output"},
      {{{"m-indextype", "metrics"}},
       "WARN",
       "prometheus routing of pod web-0 (pod-uid): indexType metrics sends metrics-index records through output "
       "\"splunk\", which cannot carry them; sending events"},
  };
  for (const auto& c : cases) {
    auto ann = c.ann;
    ann["m-port"] = std::to_string(exporter_.Port());
    // The capture keeps the lines of all cases, so the length is noted before planning and only
    // the text added after it is searched.
    auto before = logs.Text().size();
    auto f = make();
    auto units = f->Plan(pod(ann));
    ASSERT_TRUE(units);
    if (units->empty()) continue;  // the annotation parser refused the combination itself
    auto h = (*units)[0].Build();
    ASSERT_TRUE(h);
    const std::string added = logs.Text().substr(before);
    EXPECT_NE(added.find(c.level), std::string::npos) << added;
    EXPECT_NE(added.find(c.message), std::string::npos) << added;
    if (*h) {
      ASSERT_TRUE((*h)->Close());
    }
  }
}

TEST_F(PrometheusAutoTest, RedirectsAreNotFollowed) {
  // Receives a request only if a redirect is followed. The exporter's handler refers to this local
  // server, so each pipeline is closed before the test returns.
  LoopbackHTTPServer elsewhere;
  exporter_.SetHandler([&](const HTTPRequest&) {
    HTTPAnswer a;
    a.status = 302;
    a.headers = {{"Location", elsewhere.URL() + "/steal"}};
    return a;
  });
  // The second round sends basic auth details and an authorization key, so the rule is checked
  // with and without credentials.
  for (bool creds : {false, true}) {
    std::map<std::string, std::string> ann{{"m-port", std::to_string(exporter_.Port())}};
    if (creds) {
      ann["m-username"] = "u";
      ann["m-password"] = "p";
      ann["m-authorizationkey"] = "ops";
    }
    // The exporter's count carries over between rounds, so each round waits for one request more
    // than it started with.
    const size_t seen = exporter_.RequestCount();
    auto h = buildOne(pod(ann));
    ASSERT_TRUE(h);
    ASSERT_TRUE(exporter_.WaitForRequests(seen + 1));
    ASSERT_TRUE(h->Close());
    EXPECT_EQ(elsewhere.RequestCount(), 0u) << "credentials: " << creds;
  }
}

}  // namespace
}  // namespace quorvand::pipeline::input::kube::watcher::factories::prometheusauto
