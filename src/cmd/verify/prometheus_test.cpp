#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>

#include "cmd/verify/report.h"
#include "configuration/configuration.h"
#include "configuration/general.h"
#include "configuration/inputs_stats.h"
#include "configuration/load.h"
#include "core/httpx/client.h"
#include "core/kubernetes/api/client.h"
#include "pipeline/input/kube/client/client_testutil.h"
#include "pipeline/input/prometheus/static_watcher.h"
#include "tests/support/daemon/daemon.h"
#include "tests/support/httpserver/loopback_http_server.h"
#include "tests/support/kubeapi/kubeapi.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace quorvand::cmd::verify {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::HTTPAnswer;
using testsupport::HTTPRequest;
using testsupport::LoopbackHTTPServer;
using configuration::PrometheusConfig;

constexpr const char* kThreeSamples =
    "# HELP up whether it is up\n# TYPE up gauge\nup 1\nrequests_total{code=\"200\"} 5\nrequests_total{code=\"500\"} 1\n";

// The lines of the report's Prometheus block, from its title to the end.
std::string promBlock(const std::string& text) {
  const size_t at = text.find("  Prometheus input:\n");
  return at == std::string::npos ? std::string() : text.substr(at);
}

// A configuration with [general] in `environment` and the given sections.
std::shared_ptr<configuration::Configuration> promConf(
    const std::string& environment, std::map<std::string, PrometheusConfig> sections) {
  auto c = std::make_shared<configuration::Configuration>();
  c->General = std::make_shared<configuration::GeneralConfig>();
  c->General->Environment = environment;
  c->GeneralKubernetes = std::make_shared<configuration::GeneralKubernetesConfig>();
  c->GeneralKubernetes->NodeName = "node-1";
  c->GeneralKubernetes->MetadataTTL = 30s;
  for (auto& [name, s] : sections) c->InputPrometheus[name] = std::make_shared<PrometheusConfig>(std::move(s));
  return c;
}

PrometheusConfig promEndpoint(const std::string& url) {
  PrometheusConfig s;
  s.Endpoint = url;
  return s;
}

// Runs only the Prometheus block over conf.
std::string promRun(verifyReport& r) {
  r.verifyPrometheusURL();
  return r.text();
}

// A loopback server answering every path with the same answer.
class promServer {
 public:
  explicit promServer(HTTPAnswer a) : srv_([a](const HTTPRequest&) { return a; }) {}
  static HTTPAnswer body(std::string b) {
    HTTPAnswer a;
    a.headers = {{"Content-Type", "text/plain; version=0.0.4"}};
    a.body = std::move(b);
    return a;
  }
  std::string URL(const std::string& path = "/metrics") const { return srv_.URL() + path; }
  int Port() const { return srv_.Port(); }
  LoopbackHTTPServer& server() { return srv_; }

 private:
  LoopbackHTTPServer srv_;
};

// ---- the block's own rules ------------------------------------------------

TEST(VerifyPrometheusTest, NoSectionWritesNoBlock) {
  verifyReport r(promConf("linux", {}));
  EXPECT_EQ(promRun(r), "");
}

TEST(VerifyPrometheusTest, SectionRulesInTheirOrder) {
  promServer up(promServer::body(kThreeSamples));
  struct Case {
    std::string name;
    std::string environment;
    bool addon = false;
    std::optional<core::kubernetes::labels::LabelSet> labels;
    std::function<void(PrometheusConfig&)> set;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"disabled", "docker", false, std::nullopt,
       [](PrometheusConfig& s) {
         s.Disabled = true;
         s.Service = "web.shop";
       },
       {"  - input(s): disabled"}},
      {"service outside Kubernetes", "docker", false, std::nullopt,
       [](PrometheusConfig& s) { s.Service = "web.shop"; },
       {"  x input(s): FAILED",
        "    `service` needs Kubernetes; environment docker scrapes only `endpoint` and `endpoint.<n>`"}},
      {"podSelector named before service", "docker", false, std::nullopt,
       [](PrometheusConfig& s) {
         s.Service = "web.shop";
         s.PodSelectors["a"] = "app=web";
       },
       {"  x input(s): FAILED",
        "    `podSelector` needs Kubernetes; environment docker scrapes only `endpoint` and `endpoint.<n>`"}},
      {"endpointSlice outside Kubernetes", "linux", false, std::nullopt,
       [](PrometheusConfig& s) { s.EndpointSlice = "web.shop"; },
       {"  x input(s): FAILED",
        "    `endpointSlice` needs Kubernetes; environment linux scrapes only `endpoint` and `endpoint.<n>`"}},
      {"nodeSelector outside Kubernetes", "linux", false, std::nullopt,
       [](PrometheusConfig& s) { s.NodeSelector = "role=ingest"; },
       {"  x input(s): FAILED",
        "    `nodeSelector` needs Kubernetes; environment linux scrapes only `endpoint` and `endpoint.<n>`"}},
      {"podSelector in the addon", "kubernetes", true, std::nullopt,
       [](PrometheusConfig& s) { s.PodSelector = "app=web"; },
       {"  - input(s): N/A", "    podSelector is run by the DaemonSet on each node, not by the addon"}},
      {"nodeSelector without node labels", "kubernetes", false, std::nullopt,
       [](PrometheusConfig& s) { s.NodeSelector = "role=ingest"; },
       {"  x input(s): FAILED",
        "    nodeSelector: the node's labels are not known (not on Kubernetes, or the API did not answer)"}},
      {"nodeSelector that does not parse", "kubernetes", false, core::kubernetes::labels::LabelSet{},
       [](PrometheusConfig& s) { s.NodeSelector = "role in ("; },
       {"  x input(s): FAILED"}},
      {"another node", "kubernetes", false, core::kubernetes::labels::LabelSet{{"role", "web"}},
       [](PrometheusConfig& s) { s.NodeSelector = "role=ingest"; },
       {"  - input(s): not scraped on this node", "    its labels do not match nodeSelector \"role=ingest\""}},
      {"podSelector without the API", "kubernetes", false, std::nullopt,
       [](PrometheusConfig& s) { s.PodSelector = "app=web"; },
       {"  - input(s): N/A", "    podSelector finds the pods of a Kubernetes node"}},
      {"second endpoint with another scheme", "linux", false, std::nullopt,
       [&](PrometheusConfig& s) {
         s.Endpoint = up.URL();
         s.Endpoints["2"] = "kubernetes-service://web.shop:9100/metrics";
       },
       {"  - input(s): N/A", "    cannot verify dynamic configurations"}},
      {"service on Kubernetes has no fixed endpoint", "kubernetes", false, std::nullopt,
       [](PrometheusConfig& s) { s.Service = "web.shop"; },
       {"  - input(s): N/A", "    cannot verify dynamic configurations"}},
  };
  for (const auto& c : cases) {
    PrometheusConfig s;
    c.set(s);
    auto conf = promConf(c.environment, {{"s", s}});
    conf->General->Addon = c.addon;
    verifyReport r(conf);
    r.nodeLabels = c.labels;
    const std::string block = promBlock(promRun(r));
    std::string want = "  Prometheus input:\n";
    for (const auto& l : c.want) want += l + "\n";
    if (c.want.size() == 1 && c.name == "nodeSelector that does not parse") {
      EXPECT_EQ(block.rfind(want + "    nodeSelector: ", 0), 0u) << c.name << "\n" << block;
      EXPECT_EQ(r.errorCount(), 1) << c.name;
      continue;
    }
    EXPECT_EQ(block, want) << c.name;
    EXPECT_EQ(r.errorCount(), c.want[0].find(": FAILED") != std::string::npos ? 1 : 0) << c.name;
  }
}

TEST(VerifyPrometheusTest, SectionsInNameOrderAndBlockBeforeMacOS) {
  promServer up(promServer::body(kThreeSamples));
  auto conf = promConf("linux", {{"b", promEndpoint(up.URL())}, {"a", promEndpoint(up.URL())}});
  verifyReport r(conf);
  const std::string text = r.render();
  const size_t a = text.find("  + input(a): OK\n"), b = text.find("  + input(b): OK\n");
  ASSERT_NE(a, std::string::npos) << text;
  ASSERT_NE(b, std::string::npos) << text;
  EXPECT_LT(a, b);
  const size_t mac = text.find("  macOS:\n");
  if (mac != std::string::npos) {
    EXPECT_LT(b, mac);
  }
}

TEST(VerifyPrometheusTest, SectionsAsLoadedFromAFile) {
  promServer up(promServer::body(kThreeSamples));
  testsupport::TempDir dir;
  const auto data = dir.path() / "data";
  std::filesystem::create_directories(data);
  dir.Write("conf/quorvand.conf", "[general]\nenvironment = docker\nlogLevel = info\ndataPath = " + data.string() +
                                      "\ndefaultOutput = devnull\n\n"
                                      "[input.prometheus::a]\nendpoint.1 = " + up.URL() + "\ninterval = 20s\n\n"
                                      "[input.prometheus::b]\nendpoint = " + up.URL() + "\nservice = web.shop\n");
  configuration::Options opts;
  opts.ConfFile = (dir.path() / "conf").string();
  auto conf = configuration::Load(opts);
  ASSERT_TRUE(conf.has_value()) << conf.error().Message();
  verifyReport r(std::move(*conf));
  EXPECT_EQ(promBlock(promRun(r)),
            "  Prometheus input:\n  + input(a): OK\n    3 metrics from " + up.URL() +
                "\n  x input(b): FAILED\n    `service` needs Kubernetes; environment docker scrapes only `endpoint` "
                "and `endpoint.<n>`\n");
}

// ---- scrape client ----------------------------------------------------------

TEST(VerifyPrometheusTest, ClientTimeoutIsHalfTheIntervalInWholeSeconds) {
  struct Case {
    core::Duration interval;
    core::Duration want;
  };
  const std::vector<Case> cases = {{0s, 30s}, {20s, 10s}, {3s, 1s}, {3500ms, 1s}, {1s, 30s}, {5min, 150s}};
  for (const auto& c : cases) {
    PrometheusConfig s;
    s.Interval = c.interval;
    verifyReport r(promConf("linux", {}));
    auto client = r.prometheusClient(s, false);
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    EXPECT_EQ(core::httpx::ConfigOf(**client).Timeout, c.want) << c.interval.count();
  }
}

TEST(VerifyPrometheusTest, ClientHeadersTokenFilesAndRedirects) {
  testsupport::TempDir dir;
  const auto token = dir.Write("token-1", "  s3cret-token \n");
  PrometheusConfig s;
  s.TokenPath = (dir.path() / "token-*").string();
  s.CertPath = (dir.path() / "missing-ca.pem").string();
  s.CAName = "exporter.example";
  s.Insecure = true;
  verifyReport r(promConf("linux", {}));

  auto followed = r.prometheusClient(s, false);
  ASSERT_TRUE(followed.has_value()) << followed.error().Message();
  const auto& cfg = core::httpx::ConfigOf(**followed);
  EXPECT_EQ(cfg.Headers.Get("Authorization"), "Bearer s3cret-token");
  EXPECT_EQ(cfg.Headers.Get("Accept"), "text/plain; version=0.0.4, */*;q=0.1");
  EXPECT_EQ(cfg.Headers.Get("Accept-Encoding"), "gzip");
  EXPECT_EQ(cfg.Headers.Get("User-Agent").rfind("quorvand-http-client/", 0), 0u);
  EXPECT_EQ(cfg.TLS.CAPath, "");  // does not exist: dropped, not a failure
  EXPECT_EQ(cfg.TLS.CAName, "exporter.example");
  EXPECT_TRUE(cfg.TLS.Insecure);
  EXPECT_FALSE(cfg.RefuseRedirect);

  auto refusing = r.prometheusClient(s, true);
  ASSERT_TRUE(refusing.has_value());
  EXPECT_TRUE(core::httpx::ConfigOf(**refusing).RefuseRedirect);

  s.TokenPath = (dir.path() / "no-such-token").string();
  auto without = r.prometheusClient(s, false);
  ASSERT_TRUE(without.has_value());
  EXPECT_EQ(core::httpx::ConfigOf(**without).Headers.Get("Authorization"), "");
  EXPECT_TRUE(std::filesystem::exists(token));
}

TEST(VerifyPrometheusTest, TokenTravelsInTheRequest) {
  testsupport::TempDir dir;
  dir.Write("token", "tok-42\n");
  promServer up(promServer::body(kThreeSamples));
  PrometheusConfig s = promEndpoint(up.URL());
  s.TokenPath = (dir.path() / "token").string();
  verifyReport r(promConf("linux", {{"t", s}}));
  promRun(r);
  ASSERT_GE(up.server().RequestCount(), 1u);
  const auto req = up.server().Requests()[0];
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.headers.at("authorization"), "Bearer tok-42");
  EXPECT_EQ(req.path, "/metrics");
}

// ---- what counts as an answer -----------------------------------------------

TEST(VerifyPrometheusTest, BodiesAndStatuses) {
  struct Case {
    std::string name;
    HTTPAnswer answer;
    std::vector<std::string> want;  // after the title; %u is the URL
  };
  HTTPAnswer gz = promServer::body(kThreeSamples);
  gz.gzip = true;
  HTTPAnswer html;
  html.headers = {{"Content-Type", "text/html"}};
  html.body = "<!DOCTYPE html>\n<html><body>Sign in</body></html>\n";
  HTTPAnswer failing = promServer::body(kThreeSamples);
  failing.status = 500;
  HTTPAnswer notFound;
  notFound.status = 404;
  const std::vector<Case> cases = {
      {"three samples", promServer::body(kThreeSamples), {"  + input(s): OK", "    3 metrics from %u"}},
      {"gzip", gz, {"  + input(s): OK", "    3 metrics from %u"}},
      {"third sample malformed", promServer::body("a 1\nb 2\nc{ 3\nd 4\ne 5\n"),
       {"  + input(s): OK", "    2 metrics from %u"}},
      {"no sample at all is still Prometheus text", promServer::body("# HELP x nothing yet\n"),
       {"  + input(s): OK", "    0 metrics from %u"}},
      {"HTML page", html, {"  x input(s): FAILED", "    failed to load metrics from specified endpoints [%u]"}},
      {"error status", failing, {"  x input(s): FAILED", "    failed to load metrics from specified endpoints [%u]"}},
      {"not found", notFound, {"  x input(s): FAILED", "    failed to load metrics from specified endpoints [%u]"}},
  };
  for (const auto& c : cases) {
    promServer srv(c.answer);
    verifyReport r(promConf("linux", {{"s", promEndpoint(srv.URL())}}));
    std::string want = "  Prometheus input:\n";
    for (auto l : c.want) {
      if (auto at = l.find("%u"); at != std::string::npos) l.replace(at, 2, srv.URL());
      want += l + "\n";
    }
    EXPECT_EQ(promBlock(promRun(r)), want) << c.name;
  }
}

TEST(VerifyPrometheusTest, AnHTMLPageGivesWayToTheNextCandidate) {
  HTTPAnswer html;
  html.body = "<html>\n<p>login</p>\n</html>\n";
  promServer page(html);
  promServer good(promServer::body(kThreeSamples));
  std::vector<core::httpx::URL> candidates = {*core::httpx::ParseURL(page.URL()), *core::httpx::ParseURL(good.URL())};
  PrometheusConfig s;
  verifyReport r(promConf("linux", {}));
  auto client = r.prometheusClient(s, false);
  ASSERT_TRUE(client.has_value());
  const auto answer = verifyReport::scrapeFirst(**client, candidates);
  EXPECT_TRUE(answer.answered);
  EXPECT_EQ(answer.count, 3);
  EXPECT_EQ(answer.url, good.URL());
  EXPECT_EQ(page.server().RequestCount(), 1u);

  const auto none = verifyReport::scrapeFirst(**client, {});
  EXPECT_FALSE(none.answered);
  EXPECT_EQ(none.url, "");
  EXPECT_EQ(none.count, 0);
}

TEST(VerifyPrometheusTest, WhatEachCandidateDidIsLogged) {
  HTTPAnswer html;
  html.body = "<html>\n";
  promServer page(html);
  promServer good(promServer::body("a 1\nb{ 2\n"));
  PrometheusConfig s = promEndpoint("http://[::1");
  s.Endpoints["1"] = "http://127.0.0.1:1/metrics";
  s.Endpoints["2"] = page.URL();
  s.Endpoints["3"] = good.URL();
  testsupport::LogCapture logs("", "trace");
  verifyReport r(promConf("linux", {{"s", s}}));
  EXPECT_EQ(promBlock(promRun(r)), "  Prometheus input:\n  + input(s): OK\n    1 metrics from " + good.URL() + "\n");
  EXPECT_EQ(logs.Count("failed to parse the endpoint. "), 1) << logs.Text();
  EXPECT_EQ(logs.Count("DEBUG", "trying http://127.0.0.1:1/metrics"), 1) << logs.Text();
  EXPECT_EQ(logs.Count("failed to get http://127.0.0.1:1/metrics. "), 1) << logs.Text();
  EXPECT_EQ(logs.Count(page.URL() + " - failed to read metric: "), 1) << logs.Text();
  EXPECT_EQ(logs.Count(good.URL() + " - failed to read metric: "), 1) << logs.Text();
  EXPECT_EQ(logs.Count("TRACE", good.URL() + " - a 1"), 1) << logs.Text();
}

TEST(VerifyPrometheusTest, CredentialsInEndpointsStayOutOfTheReport) {
  // Nothing listens on 127.0.0.1:1; the password must not be printed.
  PrometheusConfig s = promEndpoint("http://scraper:pa55word@127.0.0.1:1/metrics?token=t0ken");
  verifyReport r(promConf("linux", {{"s", s}}));
  const std::string block = promBlock(promRun(r));
  EXPECT_NE(block.find("  x input(s): FAILED\n"), std::string::npos) << block;
  EXPECT_EQ(block.find("pa55word"), std::string::npos) << block;
  EXPECT_EQ(block.find("t0ken"), std::string::npos) << block;
}

TEST(VerifyPrometheusTest, EmptyHostTriesEveryLocalAddress) {
  promServer up(promServer::body(kThreeSamples));
  const std::string port = std::to_string(up.Port());
  // 127.0.0.3 is a loopback address where nothing listens on that port.
  pipeline::input::prometheus::detail::SetLocalAddressesForTest(
      [] { return core::Result<std::vector<std::string>>(std::vector<std::string>{"127.0.0.3", "127.0.0.1"}); });
  verifyReport r(promConf("linux", {{"s", promEndpoint("http://:" + port + "/metrics")}}));
  const std::string block = promBlock(promRun(r));
  pipeline::input::prometheus::detail::SetLocalAddressesForTest(nullptr);
  EXPECT_EQ(block, "  Prometheus input:\n  + input(s): OK\n    3 metrics from http://127.0.0.1:" + port + "/metrics\n");

  pipeline::input::prometheus::detail::SetLocalAddressesForTest(
      [] { return core::Result<std::vector<std::string>>(core::Fail("no interfaces")); });
  verifyReport failed(promConf("linux", {{"s", promEndpoint("http://:" + port + "/metrics")}}));
  const std::string failedBlock = promBlock(promRun(failed));
  pipeline::input::prometheus::detail::SetLocalAddressesForTest(nullptr);
  EXPECT_EQ(failedBlock, "  Prometheus input:\n  x input(s): FAILED\n    failed to load metrics from specified endpoints "
                         "[http://:" + port + "/metrics]\n");
}

// ---- a real exporter --------------------------------------------------------

// A prometheus-node-exporter on a free loopback port, killed at the end.
class promNodeExporter {
 public:
  promNodeExporter() : exe_(testsupport::Shell("command -v prometheus-node-exporter")) {}
  bool Available() const { return !exe_.empty(); }
  int Port() const { return port_; }
  // Another process may take the free port before the exporter binds it:
  // a few tries.
  bool Start() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = testsupport::FreePort();
      p_ = std::make_unique<testsupport::Process>(
          std::vector<std::string>{exe_, "--web.listen-address=127.0.0.1:" + std::to_string(port_)});
      if (p_->WaitForOutput("Listening on", 30s) && !p_->Wait(0ms)) return true;
      p_.reset();
    }
    return false;
  }
  ~promNodeExporter() {
    if (!p_) return;
    p_->Signal(SIGKILL);
    p_->Wait(10s);
  }

 private:
  std::string exe_;
  int port_ = 0;
  std::unique_ptr<testsupport::Process> p_;
};

TEST(VerifyPrometheusTest, RealNodeExporterAnswers) {
  promNodeExporter ne;
  if (!ne.Available()) GTEST_SKIP() << "no prometheus-node-exporter";
  ASSERT_TRUE(ne.Start());
  const std::string url = "http://127.0.0.1:" + std::to_string(ne.Port()) + "/metrics";
  PrometheusConfig s = promEndpoint(url);
  s.Interval = 20s;
  verifyReport r(promConf("linux", {{"node", s}}));
  const std::string block = promBlock(promRun(r));
  const std::string head = "  Prometheus input:\n  + input(node): OK\n    ";
  ASSERT_EQ(block.rfind(head, 0), 0u) << block;
  const std::string detail = block.substr(head.size());
  const size_t blank = detail.find(' ');
  ASSERT_NE(blank, std::string::npos);
  EXPECT_GT(std::stoll(detail.substr(0, blank)), 50);
  EXPECT_EQ(detail.substr(blank), " metrics from " + url + "\n");
  EXPECT_EQ(r.errorCount(), 0);

  // The exporter's port with an empty host, every local address tried.
  verifyReport local(promConf("linux", {{"node", promEndpoint("http://:" + std::to_string(ne.Port()) + "/metrics")}}));
  const std::string localBlock = promBlock(promRun(local));
  EXPECT_NE(localBlock.find("  + input(node): OK\n"), std::string::npos) << localBlock;
  EXPECT_NE(localBlock.find(" metrics from http://127.0.0.1:" + std::to_string(ne.Port()) + "/metrics\n"),
            std::string::npos)
      << localBlock;
}

// ---- pod selectors against the API server -----------------------------------

class VerifyPrometheusPodsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_.AddResource(testsupport::kubeapi::Pods());
    api_.AddResource(testsupport::kubeapi::Namespaces());
    api_.AddResource(testsupport::kubeapi::Nodes());
    api_.AddResource(pipeline::input::kube::client::testing::Kind("quorvand.example", "Configuration",
                                                                   "configurations", false));
    api_.Apply(json{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "shop"}}}}.dump());
    client_ = pipeline::input::kube::client::testing::ClientFor(api_);
  }

  // A pod of namespace shop with one container declaring port `port` named
  // "metrics", running at 127.0.0.1.
  json pod(const std::string& name, int port, json labels, const std::string& node = "node-1",
           const std::string& state = "running") {
    return json{{"apiVersion", "v1"},
                {"kind", "Pod"},
                {"metadata", {{"name", name}, {"namespace", "shop"}, {"labels", labels}}},
                {"spec",
                 {{"nodeName", node},
                  {"containers",
                   json::array({{{"name", "app"},
                                 {"ports", json::array({{{"name", "metrics"}, {"containerPort", port}, {"protocol", "TCP"}}})}}})}}},
                {"status",
                 {{"hostIP", "127.0.0.1"},
                  {"podIP", "127.0.0.1"},
                  {"phase", "Running"},
                  {"containerStatuses",
                   json::array({{{"name", "app"},
                                 {"image", "registry.example/app:1"},
                                 {"imageID", "sha256:aa"},
                                 {"containerID", "containerd://" + name},
                                 {"state", {{state, json::object()}}}}})}}}};
  }
  void apply(const json& obj) { api_.Apply(obj.dump()); }

  PrometheusConfig section(const std::string& selector) {
    PrometheusConfig s;
    s.PodSelector = selector;
    s.PodNamespace = "shop";
    s.PortName = "metrics";
    s.Scheme = "http";
    s.Path = "/metrics";
    return s;
  }

  std::string run(const PrometheusConfig& s, std::optional<core::kubernetes::labels::LabelSet> labels = {}) {
    verifyReport r(promConf("kubernetes", {{"p", s}}));
    r.kubeClient = client_;
    r.nodeLabels = std::move(labels);
    promRun(r);
    errors_ = r.errorCount();
    return promBlock(r.text());
  }

  testsupport::kubeapi::FakeAPIServer api_;
  std::shared_ptr<core::kubernetes::api::Client> client_;
  int errors_ = 0;
};

TEST_F(VerifyPrometheusPodsTest, ListsThisNodeBySelectorAndScrapesEachPodOnce) {
  promServer up(promServer::body(kThreeSamples));
  apply(pod("web-0", up.Port(), {{"app", "web"}, {"tier", "front"}}));
  apply(pod("web-1", up.Port(), {{"app", "web"}}, "node-2"));             // another node
  apply(pod("web-2", up.Port(), {{"app", "web"}}, "node-1", "terminated"));  // stopped
  PrometheusConfig s = section("app=web");
  s.PodSelectors["2"] = "tier=front";
  api_.ClearRequests();
  const std::string block = run(s);
  EXPECT_EQ(block, "  Prometheus input:\n  + input(p) pod shop/web-0: OK\n    3 metrics from " + up.URL() + "\n");
  EXPECT_EQ(errors_, 0);

  std::vector<std::string> selectors;
  for (const auto& req : api_.Requests()) {
    if (req.method != "GET" || req.path != "/api/v1/namespaces/shop/pods") continue;
    selectors.push_back(req.Param("labelSelector").value_or("<none>"));
    EXPECT_EQ(req.Params("fieldSelector"), std::vector<std::string>{"spec.nodeName=node-1"});
  }
  EXPECT_EQ(selectors, (std::vector<std::string>{"app=web", "tier=front"}));
}

TEST_F(VerifyPrometheusPodsTest, PodsThatClaimTheirScrapeOrLackThePort) {
  promServer up(promServer::body(kThreeSamples));
  json claimed = pod("claimed", up.Port(), {{"app", "web"}});
  claimed["metadata"]["annotations"] = {{"quorvand.example/prometheus.m-port", "1234"}};
  apply(claimed);
  json portless = pod("portless", up.Port(), {{"app", "web"}});
  portless["spec"]["containers"][0]["ports"][0]["name"] = "http";
  apply(portless);
  const std::string block = run(section("app=web"));
  EXPECT_EQ(block,
            "  Prometheus input:\n"
            "  - input(p) pod shop/claimed: scraped as its annotations say\n"
            "    its quorvand.example annotations configure its Prometheus scrape or switch it off; this section "
            "leaves it to them\n"
            "  x input(p) pod shop/portless: FAILED\n"
            "    the pod declares no container port named \"metrics\"\n");
  EXPECT_EQ(errors_, 1);
}

TEST_F(VerifyPrometheusPodsTest, NoMatchingPodFallsBackToTheEndpoints) {
  promServer up(promServer::body(kThreeSamples));
  PrometheusConfig s = section("app=none");
  s.Endpoint = up.URL();
  EXPECT_EQ(run(s), "  Prometheus input:\n  + input(p) fallback: OK\n    3 metrics from " + up.URL() + "\n");

  s.Endpoint = "http://127.0.0.1:1/metrics";
  EXPECT_EQ(run(s), "  Prometheus input:\n  - input(p) fallback: not answering\n"
                    "    no matching pod on this node, and nothing answers at [http://127.0.0.1:1/metrics]\n");
  EXPECT_EQ(errors_, 0);

  // The fallback runs only where nodeSelector lets the section run.
  s.NodeSelector = "role=ingest";
  EXPECT_EQ(run(s, core::kubernetes::labels::LabelSet{{"role", "web"}}),
            "  Prometheus input:\n  - input(p): N/A\n    no pod in shop matching app=none runs on this node\n");

  PrometheusConfig declared = section("app=none");
  declared.PodSelectors["b"] = "tier=back";
  declared.PortDeclared = true;
  EXPECT_EQ(run(declared), "  Prometheus input:\n  - input(p): N/A\n"
                           "    no pod in shop matching app=none or tier=back and declaring port \"metrics\" runs on "
                           "this node\n");
}

TEST_F(VerifyPrometheusPodsTest, RedirectingPodEndpointFails) {
  promServer target(promServer::body(kThreeSamples));
  HTTPAnswer redirect;
  redirect.status = 302;
  redirect.headers = {{"Location", target.URL()}};
  promServer mover(redirect);
  apply(pod("web-0", mover.Port(), {{"app", "web"}}));
  const std::string block = run(section("app=web"));
  EXPECT_EQ(block, "  Prometheus input:\n  x input(p) pod shop/web-0: FAILED\n    failed to load metrics from [" +
                       mover.URL() + "]\n");
  EXPECT_EQ(target.server().RequestCount(), 0u);
  EXPECT_EQ(errors_, 1);
}

TEST_F(VerifyPrometheusPodsTest, ListFailuresAndBadSelectors) {
  api_.Script({.method = "GET", .path = "/api/v1/namespaces/shop/pods", .times = -1, .status = 403,
               .message = "pods is forbidden"});
  const std::string block = run(section("app=web"));
  EXPECT_EQ(block.rfind("  Prometheus input:\n  x input(p): FAILED\n    failed to list the pods of this node in shop. ", 0),
            0u)
      << block;
  EXPECT_EQ(errors_, 1);

  PrometheusConfig bad = section("app in (");
  const std::string badBlock = run(bad);
  EXPECT_EQ(badBlock.rfind("  Prometheus input:\n  x input(p): FAILED\n    [input.prometheus::p] podSelector: ", 0), 0u)
      << badBlock;
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::cmd::verify
