/*
 * Runs the factory against a loopback HTTP exporter and a recording output, so planning, the
 * request sent and the event published can each be observed. A spec describes a container,
 * container() turns it into labels and addresses, make() builds a factory from the fixture's
 * outputs and fake clock, and buildAll() plans and builds its units. Much of the behaviour is
 * visible only in log lines, so many tests capture the logger and count exact messages. Gauges are
 * compared with a value read beforehand because they outlive a single test.
 */
#include "pipeline/input/docker/watcher/factories/prometheusauto/prometheusauto.h"

#include <gtest/gtest.h>

#include "core/metrics/metrics.h"
#include "pipeline/input/docker/client/client.h"
#include "pipeline/output/devnull/devnull.h"
#include "pipeline/output/testing/fakes.h"
#include "tests/support/httpserver/loopback_http_server.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::input::docker::watcher::factories::prometheusauto {
namespace {

using namespace std::chrono_literals;
using testsupport::HTTPAnswer;
using testsupport::HTTPRequest;
using testsupport::LoopbackHTTPServer;
namespace pw = ::quorvand::pipeline::watcher;
namespace otest = ::quorvand::pipeline::output::testing;

// Twelve distinct characters plus 52 of padding give 64, the length of a full Docker container ID.
const std::string kID = "0123456789ab" + std::string(52, 'c');

// The defaults describe a running, rootful container on loopback, so a test states only what
// differs. Tests use designated initialisers, which must follow the order of these members.
struct spec {
  std::map<std::string, std::string> endpoints;  // "<name>-<key>" = value
  std::vector<std::string> ips = {"127.0.0.1"};
  std::vector<std::string> ingress = {};
  bool running = true;
  int rootless = 0;
};

// Adds the label prefix to each key, so "m-port" becomes "quorvand.example/prometheus.m-port". A
// new object is made on each call, which lets tests show that fingerprints depend on content and
// not on identity.
std::shared_ptr<client::ContainerInfo> container(const spec& s) {
  std::map<std::string, std::string> labels;
  for (const auto& [k, v] : s.endpoints) labels["quorvand.example/prometheus." + k] = v;
  auto c = client::NewContainerInfo("2024-03-01T10:00:00Z", "2024-03-01T10:00:01Z", "", "_", labels, kID,
                                    "sha256:01", "busybox:latest", "web", {}, 4242, s.running, s.ips, "", 0, 0, 0, 0,
                                    0);
  c->IngressIP = s.ingress;
  c->RootlessUID = s.rootless;
  return c;
}

// Returns a marker instead of failing, so a mismatch prints what was found. The markers are 8 and
// 10 characters long and cannot pass for the 13-character seed.
std::string text(const Event& e, const std::string& k) {
  if (!e.BaseFields) return "<absent>";
  auto* v = e.BaseFields->V.get(k);
  if (!v) return "<absent>";
  auto* s = std::get_if<std::string>(v);
  return s ? *s : "<not text>";
}

class DockerPrometheusAutoTest : public ::testing::Test {
 protected:
  // The recording output is registered under the name make() looks up, so make() relies on this
  // having run first.
  void SetUp() override {
    out_ = std::make_shared<otest::RecordingOutput>("splunk");
    outputs_->Register("", std::make_shared<otest::FakeBuilder>("splunk", out_));
    outputs_->Register("devnull", output::devnull::NewBuilder());
  }
  void TearDown() override {
    // Handlers are closed while the exporter and outputs still exist, since the fixture's members
    // are destroyed only later. Some tests have closed theirs already; a repeated close is
    // harmless, hence the ignored result.
    for (auto& h : handlers_) (void)h->Close();
  }

  // The base fields and annotations are locals: the factory copies what it needs. The fake clock
  // drives only the factory's warning limiter, not the 60s scrape interval.
  std::shared_ptr<pw::Factory> make(const std::string& product = "docker") {
    EventFields base;
    base.V.insert_or_assign("cluster", std::string("c1"));
    EventAnnotations a;
    a.Type = "prometheus";
    a.Index = "metrics-idx";
    a.Host = "h1";
    return NewFactory(PipelineBuilder("prometheus-auto-metrics").SetOutputBuilder(outputs_->Get("")), product, 5s,
                      &base, a, 60s, false, {}, {{"ops", "Bearer s3cret"}}, outputs_, clock_);
  }
  std::string port() const { return std::to_string(exporter_.Port()); }
  // Builds every unit; the handlers are closed at the end.
  std::map<std::string, std::shared_ptr<pw::Handler>> buildAll(pw::Factory& f, const spec& s) {
    std::map<std::string, std::shared_ptr<pw::Handler>> built;
    auto units = f.Plan(container(s));
    EXPECT_TRUE(units);
    if (!units) return built;
    for (auto& u : *units) {
      auto h = u.Build();
      EXPECT_TRUE(h) << u.Key;
      if (!h) continue;
      // A null handler is recorded too, so a test can tell an endpoint that built nothing from one
      // that was never planned. Only real handlers are queued for closing.
      built[u.Key] = *h;
      if (*h) handlers_.push_back(*h);
    }
    return built;
  }

  core::FakeClock clock_;
  std::shared_ptr<output::Factory> outputs_ = output::NewFactory();
  std::shared_ptr<otest::RecordingOutput> out_;
  std::vector<std::shared_ptr<pw::Handler>> handlers_;
  // Answers any path with a single counter sample, which is enough for an event to be published.
  LoopbackHTTPServer exporter_{[](const HTTPRequest&) {
    HTTPAnswer a;
    a.body = "# TYPE requests counter\nrequests 7\n";
    a.headers = {{"Content-Type", "text/plain; version=0.0.4"}};
    return a;
  }};
};

// Covers the early exits of Plan that are not about reachability: a wrong object is an error,
// while these containers give an empty list.
TEST_F(DockerPrometheusAutoTest, ContainersThatPlanNothing) {
  auto f = make();
  EXPECT_EQ(f->Name(), "prometheus_auto");
  EXPECT_EQ(f->Plan(nullptr).error().Message(), "invalid type for docker prometheus auto factory");
  struct Case {
    std::string name;
    spec s;
    std::vector<std::string> debug;  // nothing logged when empty
  };
  const std::vector<Case> cases = {
      {"stopped", spec{.endpoints = {{"m-port", "9100"}}, .running = false}, {}},
      {"no entries", spec{}, {"no prometheus configurations for container " + kID}},
      {"all disabled",
       spec{.endpoints = {{"a-port", "1"}, {"a-disabled", "true"}, {"b-port", "2"}, {"b-disabled", "true"}}},
       {"prometheus configuration a is disabled for container web (" + kID + ")",
        "prometheus configuration b is disabled for container web (" + kID + ")",
        "all prometheus configurations are disabled for container web (" + kID + ")"}},
  };
  for (const auto& tc : cases) {
    // A new capture per case keeps the counts apart; with a shared one, lines of an earlier case
    // would be counted again.
    testsupport::LogCapture logs("quorvand/pipeline/input/docker", "debug");
    auto units = f->Plan(container(tc.s));
    ASSERT_TRUE(units) << tc.name;
    EXPECT_TRUE(units->empty()) << tc.name;
    // A stopped container is a normal state and must leave no trace, not even at debug level.
    if (tc.debug.empty()) {
      EXPECT_EQ(logs.Text(), "") << tc.name;
    }
    for (const auto& line : tc.debug) EXPECT_EQ(logs.Count("DEBUG", line), 1) << tc.name << "\n" << logs.Text();
  }
}

// The three cases share one container ID, so the test also shows that the limiter treats each
// reason separately: warning about one does not use up the allowance of another.
TEST_F(DockerPrometheusAutoTest, UnreachableContainersWarnOnceAnHour) {
  auto f = make();
  const std::string ingressOnly = "container " + kID +
                                  " has addresses only on a swarm ingress network (10.0.9.5), which quorvand cannot "
                                  "reach, skipping prometheus auto-discovery; attach its service to a network "
                                  "quorvand's service is on";
  const std::string noIP = "no IP addresses for container " + kID + ", skipping prometheus auto-discovery";
  const std::string rootless = "container " + kID +
                               " runs under rootless podman (uid 1000), whose container addresses quorvand cannot "
                               "reach, skipping prometheus auto-discovery";
  struct Case {
    std::string name;
    spec s;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"ingress only", spec{.endpoints = {{"m-port", "9100"}}, .ips = {"10.0.9.5"}, .ingress = {"10.0.9.5"}},
       ingressOnly},
      {"no address", spec{.endpoints = {{"m-port", "9100"}}, .ips = {}}, noIP},
      {"rootless", spec{.endpoints = {{"m-port", "9100"}}, .rootless = 1000}, rootless},
  };
  // One capture spans the whole test, so the counts add up: three plans give 1 warning per case,
  // and a further plan after the clock moves gives 2.
  testsupport::LogCapture logs("quorvand/pipeline/input/docker", "debug");
  for (const auto& tc : cases) {
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(f->Plan(container(tc.s))->empty()) << tc.name;
    EXPECT_EQ(logs.Count("WARN", tc.warning), 1) << tc.name << "\n" << logs.Text();
  }
  // 61 minutes is just past the hour, so the limiter lets each warning through once more without
  // any real waiting.
  clock_.Advance(61min);
  for (const auto& tc : cases) {
    EXPECT_TRUE(f->Plan(container(tc.s))->empty()) << tc.name;
    EXPECT_EQ(logs.Count("WARN", tc.warning), 2) << tc.name;
  }
}

TEST_F(DockerPrometheusAutoTest, UnitsSortedByNameAllReplacedByAnyChange) {
  auto f = make();
  // The labels name b before a, but the units must come out as a, b.
  spec two{.endpoints = {{"b-port", "1"}, {"a-port", "2"}}};
  auto units = f->Plan(container(two));
  ASSERT_TRUE(units);
  ASSERT_EQ(units->size(), 2u);
  EXPECT_EQ(units->at(0).Key, "a");
  EXPECT_EQ(units->at(1).Key, "b");
  EXPECT_TRUE(units->at(0).Ephemeral);
  // Planning an equal but separate container must give the same fingerprint; otherwise unchanged
  // endpoints would look changed at each plan.
  EXPECT_EQ(f->Plan(container(two))->at(0).Fingerprint, units->at(0).Fingerprint);
  // Removing b changes the container's labels: a is replaced as well.
  auto onlyA = f->Plan(container(spec{.endpoints = {{"a-port", "2"}}}));
  ASSERT_EQ(onlyA->size(), 1u);
  EXPECT_NE(onlyA->at(0).Fingerprint, units->at(0).Fingerprint);
  // The labels are the same here and only the address differs, which must be enough to change the
  // fingerprint.
  auto moved = f->Plan(container(spec{.endpoints = {{"b-port", "1"}, {"a-port", "2"}}, .ips = {"127.0.0.2"}}));
  EXPECT_NE(moved->at(0).Fingerprint, units->at(0).Fingerprint);
}

// Follows one endpoint the whole way, from labels through the HTTP request to the published event
// and the gauge.
TEST_F(DockerPrometheusAutoTest, ScrapesTheNonIngressAddressWithFieldsAndGauge) {
  auto* gauge = core::metrics::GetGauge("docker_handlers(name=prometheus)", "");
  // The gauge is found by name and shared across the process, so the test checks the difference
  // and not an absolute value.
  const int64_t before = gauge->Get().Value;
  testsupport::LogCapture logs("quorvand/pipeline/input/docker", "debug");
  auto f = make();
  auto built = buildAll(*f, spec{.endpoints = {{"m-port", port()},
                                               {"m-path", "/metrics"},
                                               {"m-query", "a=b"},
                                               {"m-username", "u"},
                                               {"m-authorizationkey", "ops"},
                                               {"m-userfields.team", "blue"}},
                                 .ips = {"10.0.9.5", "127.0.0.1"},
                                 .ingress = {"10.0.9.5"}});
  ASSERT_TRUE(built["m"]);
  EXPECT_EQ(gauge->Get().Value, before + 1);
  // The expected URL stops at the path: the query a=b is sent to the exporter but must not show in
  // the log.
  EXPECT_EQ(logs.Count("DEBUG", "Setting up prometheus collection for container web at http://127.0.0.1:" + port() +
                                    "/metrics"),
            1)
      << logs.Text();
  // Scraping runs in the background, so the request and the event are waited for before they are
  // read.
  ASSERT_TRUE(exporter_.WaitForRequests(1));
  auto req = exporter_.Requests()[0];
  EXPECT_EQ(req.path, "/metrics");
  EXPECT_EQ(req.query, "a=b");
  // A user without a password sends no basic authentication.
  EXPECT_EQ(req.headers["authorization"], "Bearer s3cret");
  ASSERT_TRUE(out_->WaitPublished(1));
  const Event* e = out_->Events()[0];
  EXPECT_EQ(e->Annotations.Source, "/docker/container/" + kID);
  EXPECT_EQ(e->Annotations.Index, "metrics-idx");
  EXPECT_EQ(e->Annotations.Host, "h1");
  EXPECT_EQ(text(*e, "cluster"), "c1");
  EXPECT_EQ(text(*e, "team"), "blue");
  EXPECT_EQ(text(*e, "seed").size(), 13u);
  // The bearer value reached the exporter above, yet must not appear in the log even at debug
  // level.
  EXPECT_EQ(logs.Text().find("s3cret"), std::string::npos);
  ASSERT_TRUE(built["m"]->Close());
  (void)built["m"]->Close();  // a second close lowers the gauge no further
  EXPECT_EQ(gauge->Get().Value, before);
}

// A key that is not configured is warned about by name, and the scrape still goes ahead with the
// basic credentials.
TEST_F(DockerPrometheusAutoTest, CredentialsAndAMissingAuthorizationKey) {
  testsupport::LogCapture logs("quorvand/pipeline/input/docker", "debug");
  auto f = make();
  auto built = buildAll(*f, spec{.endpoints = {{"m-port", port()},
                                               {"m-username", "u"},
                                               {"m-password", "p"},
                                               {"m-authorizationkey", "nope"}}});
  ASSERT_TRUE(built["m"]);
  ASSERT_TRUE(exporter_.WaitForRequests(1));
  auto req = exporter_.Requests()[0];
  // This is the base64 form of "u:p", the user and password joined by a colon.
  EXPECT_EQ(req.headers["authorization"], "Basic dTpw");
  EXPECT_EQ(logs.Count("WARN", "could not find authorization.nope under [input.prometheus_auto]"), 1);
}

// Checks only the logged URL and that a unit was built. Nothing needs to answer at ::1, so no
// request is awaited.
TEST_F(DockerPrometheusAutoTest, AnIPv6TargetIsBracketed) {
  testsupport::LogCapture logs("quorvand/pipeline/input/docker", "debug");
  auto f = make();
  auto built = buildAll(*f, spec{.endpoints = {{"m-port", "9100"}, {"m-query", "a=b"}, {"m-path", "/m"}}, .ips = {"::1"}});
  // The query stays out of the log: it may carry a token.
  EXPECT_EQ(logs.Count("DEBUG", "Setting up prometheus collection for container web at http://[::1]:9100/m"), 1)
      << logs.Text();
  ASSERT_TRUE(built.count("m"));
}

// Puts three endpoints that must not run beside one that must, to show that a refused endpoint
// does not hold back its neighbours.
TEST_F(DockerPrometheusAutoTest, EndpointsThatBuildNothing) {
  auto* gauge = core::metrics::GetGauge("docker_handlers(name=prometheus)", "");
  const int64_t before = gauge->Get().Value;
  testsupport::LogCapture logs("quorvand/pipeline/input/docker", "debug");
  auto f = make();
  // dev resolves to devnull, noport has no port, ftp names a scheme the client does not support,
  // and good needs nothing but its port.
  auto built = buildAll(*f, spec{.endpoints = {{"dev-port", port()},
                                               {"dev-output", "devnull"},
                                               {"noport-path", "/m"},
                                               {"ftp-port", port()},
                                               {"ftp-scheme", "ftp"},
                                               {"good-port", port()}}});
  for (const std::string k : {"dev", "noport", "ftp"}) {
    if (!built.count(k)) continue;  // the label parser may refuse it first
    EXPECT_EQ(built[k], nullptr) << k;
  }
  ASSERT_TRUE(built["good"]);
  // Four endpoints are declared but the gauge rises by one, since only a running pipeline is
  // counted.
  EXPECT_EQ(gauge->Get().Value, before + 1);
  EXPECT_EQ(logs.Count("DEBUG", "prometheus endpoint of container web (" + kID + ") resolves to devnull, not scraped"),
            1)
      << logs.Text();
}

// With another product name the same code reports under a different gauge and source path, so two
// products do not mix their counts.
TEST_F(DockerPrometheusAutoTest, TheProductNamesTheGaugeAndTheSource) {
  auto* gauge = core::metrics::GetGauge("kubernetes_handlers(name=prometheus)", "");
  const int64_t before = gauge->Get().Value;
  auto f = make("kubernetes");
  auto built = buildAll(*f, spec{.endpoints = {{"m-port", port()}}});
  ASSERT_TRUE(built["m"]);
  EXPECT_EQ(gauge->Get().Value, before + 1);
  ASSERT_TRUE(out_->WaitPublished(1));
  EXPECT_EQ(out_->Events()[0]->Annotations.Source, "/kubernetes/container/" + kID);
}

// The fixture's only real output is "splunk", which cannot carry metrics-index records, so asking
// for the metrics type has to fall back.
TEST_F(DockerPrometheusAutoTest, RoutingThatCannotBeCarriedSendsEvents) {
  struct Case {
    std::map<std::string, std::string> endpoints;
    std::string level, message;
  };
  const std::string who = "prometheus routing of container web (" + kID + "): ";
  // In the first case the named metrics output resolves to nothing and its name is cleared. The
  // second names none and goes straight to the test of the ordinary output.
  const std::vector<Case> cases{
      {{{"m-indextype", "metrics"}, {"m-metricsoutput", "splunk::nowhere"}},
       "WARN",
       who + "metricsOutput \"splunk::nowhere\" names no output that carries metrics-index records here; using the "
             "events output"},
      {{{"m-indextype", "metrics"}},
       "WARN",
       who + "indexType metrics sends metrics-index records through output \"splunk\", which cannot carry them; "
             "sending events"},
  };
  for (const auto& c : cases) {
    testsupport::LogCapture logs("quorvand/pipeline/input/docker", "debug");
    auto endpoints = c.endpoints;
    // Added to a copy because the cases are const and the exporter's port is known only at run
    // time.
    endpoints["m-port"] = port();
    auto f = make();
    auto units = f->Plan(container(spec{.endpoints = endpoints}));
    ASSERT_TRUE(units);
    if (units->empty()) continue;  // the label parser refused the combination itself
    auto h = units->at(0).Build();
    ASSERT_TRUE(h);
    if (*h) handlers_.push_back(*h);
    // Only the message of the case itself is counted. The first case may go on to log the carrier
    // warning as well, and that does not disturb the count.
    EXPECT_EQ(logs.Count(c.level, c.message), 1) << logs.Text();
  }
}

// The endpoint uses an authorization key, so a followed redirect would carry the bearer value to
// another server.
TEST_F(DockerPrometheusAutoTest, RedirectsAreNotFollowed) {
  LoopbackHTTPServer elsewhere;
  // The handler refers to the local server, whose address goes into the Location header, so that
  // server has to outlive the scraping.
  exporter_.SetHandler([&](const HTTPRequest&) {
    HTTPAnswer a;
    a.status = 302;
    a.headers = {{"Location", elsewhere.URL() + "/steal"}};
    return a;
  });
  auto f = make();
  auto built = buildAll(*f, spec{.endpoints = {{"m-port", port()}, {"m-authorizationkey", "ops"}}});
  ASSERT_TRUE(built["m"]);
  ASSERT_TRUE(exporter_.WaitForRequests(1));
  // Closing first stops the scraper, so the count below is final and no request can arrive after
  // it is read.
  ASSERT_TRUE(built["m"]->Close());
  EXPECT_EQ(elsewhere.RequestCount(), 0u);
}

}  // namespace
}  // namespace quorvand::pipeline::input::docker::watcher::factories::prometheusauto
