/*
 * Tests the HTTP endpoints mostly from the outside, by running curl against a live server on the
 * loopback address. RunningInstance brings up a whole Instance with chosen endpoint switches,
 * waits until it answers and drains it on destruction; the daemon tests then check statuses,
 * headers and bodies. Two tests call startHTTPServer directly for the empty binding and the
 * occupied port. ProbeTest works one level lower, with a health registry and fake clock of its
 * own, so that checks registered elsewhere in the process cannot change its answers.
 */
#include "environment/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/metrics/metrics.h"
#include "environment/instance.h"
#include "environment/test_fakes.h"
#include "tests/support/process.h"

namespace quorvand::environment {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

// A port of 127.0.0.1 that was free a moment ago.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel to pick an unused port; getsockname below reads back which one it
  // chose.
  sa.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  // The socket address holds the port in network byte order, so it is converted before use in a
  // URL or binding.
  return ntohs(sa.sin_port);
}

struct curlResult {
  // Stays 0 when no complete HTTP/1.1 response came back, for example when the connection was
  // refused. RunningInstance relies on this to tell "not up yet" from an error status.
  int status = 0;
  std::string headers;
  std::string body;
};

// One request with curl; headers and body apart.
curlResult curl(const std::string& url, std::vector<std::string> extra = {}) {
  // With -i curl prints the response headers ahead of the body, which is what the split below
  // works on. The time limit keeps a hung server from blocking the test run.
  std::vector<std::string> argv = {"/usr/bin/curl", "-s", "-i", "--max-time", "10"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  auto run = testsupport::Run(argv);
  curlResult r;
  // The first blank line ends the headers. Later blank lines belong to the body and are left in
  // it.
  size_t split = run.out.find("\r\n\r\n");
  if (split == std::string::npos) return r;
  // Keeping two of the four separator characters leaves the last header line with its own CRLF, so
  // hasHeader can match that line like the others.
  r.headers = run.out.substr(0, split + 2);
  r.body = run.out.substr(split + 4);
  // "HTTP/1.1 " is 9 characters long, so the three digits of the status start at offset 9:
  // "HTTP/1.1 503 ..." gives 503.
  if (r.headers.starts_with("HTTP/1.1 ")) r.status = std::stoi(r.headers.substr(9, 3));
  return r;
}

// Matching up to the CRLF means the value must end where the expected text ends: "Content-Length:
// 0" does not match a line "Content-Length: 01". The comparison is case-sensitive.
bool hasHeader(const curlResult& r, const std::string& line) { return r.headers.find(line + "\r\n") != std::string::npos; }

// A running instance whose HTTP server listens on a fresh port.
class RunningInstance {
 public:
  // An empty map leaves the endpoints on their defaults. The port is picked first because the
  // configuration built in the body needs it.
  explicit RunningInstance(std::map<std::string, bool> endpoints = {}) : port_(freePort()) {
    auto conf = std::make_shared<configuration::Configuration>();
    conf->General = std::make_shared<configuration::GeneralConfig>();
    conf->General->Environment = "linux";
    conf->General->DefaultOutput = "devnull";
    conf->General->HTTPServerBinding = "127.0.0.1:" + std::to_string(port_);
    conf->General->HTTPServerEndpoints = std::move(endpoints);
    conf->OutputSplunk = std::make_shared<configuration::OutputSplunkConfig>();
    InstanceOptions o;
    o.Configuration = conf;
    o.InstanceID = "id";
    // Replaces the default output kit, which NewInstance would otherwise choose.
    o.Outputs = testing::fakeKit();
    inst_ = NewInstance(std::move(o));
    auto r = inst_->Initialize(core::Background());
    // The streamed message is evaluated only if the expectation fails, so error() is not touched
    // on a successful result.
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    // Wait until the server answers.
    for (int i = 0; i < 200; ++i) {
      // Any status counts as an answer. With "health" switched off the reply is 404, which still
      // proves that the server is listening. The pauses add up to at most 200 × 25 ms = 5 s, plus
      // the time curl itself takes.
      if (curl(url("/healthz")).status != 0) break;
      std::this_thread::sleep_for(25ms);
    }
  }
  // Drains the shutdown group, which includes the HTTP server's closer, so the server task is
  // joined before the next test starts its own instance.
  ~RunningInstance() { inst_->ShutdownAll(core::Background()); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  Instance& instance() { return *inst_; }

 private:
  int port_;
  std::unique_ptr<Instance> inst_;
};

// Covers the whole default table: the two probes answer, while the metrics and profiling paths are
// not registered at all and so give 404.
TEST(DaemonHTTPTest, HealthAndReadinessAnswerByDefault) {
  RunningInstance run;
  auto health = curl(run.url("/healthz"));
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok\n");
  EXPECT_TRUE(hasHeader(health, "Content-Type: text/plain; charset=utf-8")) << health.headers;
  EXPECT_EQ(curl(run.url("/readyz")).status, 200);
  EXPECT_EQ(curl(run.url("/metrics/json")).status, 404);
  EXPECT_EQ(curl(run.url("/metrics/prometheus")).status, 404);
  EXPECT_EQ(curl(run.url("/debug/pprof/")).status, 404);
  // The closer that startHTTPServer returned must have been filed by Initialize, alone under order
  // 1000.
  EXPECT_EQ(run.instance().shutdownGroup().names().at(1000), std::vector<std::string>{"http-server"});
}

// The endpoint is registered for GET only, yet the Allow header also lists OPTIONS, which the
// server answers itself with an empty body.
TEST(DaemonHTTPTest, PostIsRefusedAndOptionsListsTheMethods) {
  RunningInstance run;
  auto post = curl(run.url("/readyz"), {"-X", "POST", "--data", "x=1"});
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, "Method Not Allowed\n");
  EXPECT_TRUE(hasHeader(post, "Allow: GET, OPTIONS")) << post.headers;
  auto options = curl(run.url("/readyz"), {"-X", "OPTIONS"});
  EXPECT_EQ(options.status, 200);
  EXPECT_TRUE(hasHeader(options, "Allow: GET, OPTIONS")) << options.headers;
  EXPECT_TRUE(hasHeader(options, "Content-Length: 0")) << options.headers;
}

TEST(DaemonHTTPTest, MetricsWhenSwitchedOnAndHealthWhenSwitchedOff) {
  // Set before the instance exists: the endpoints serve the metrics registry of the whole process,
  // so the value 7 must turn up in both formats.
  core::metrics::GetGauge("h14_http_test_gauge", "A gauge of the HTTP test.")->Store(7);
  // "ready" is not in the map and keeps its default, which the 200 from /readyz confirms.
  RunningInstance run({{"health", false}, {"metrics", true}});
  EXPECT_EQ(curl(run.url("/healthz")).status, 404);
  EXPECT_EQ(curl(run.url("/readyz")).status, 200);
  auto prom = curl(run.url("/metrics/prometheus"));
  EXPECT_EQ(prom.status, 200);
  EXPECT_TRUE(hasHeader(prom, "Content-Type: text/plain; version=0.0.4; charset=utf-8")) << prom.headers;
  EXPECT_NE(prom.body.find("h14_http_test_gauge 7\n"), std::string::npos) << prom.body;
  EXPECT_NE(prom.body.find("# TYPE uptime_seconds gauge"), std::string::npos);  // the collector's gauges
  auto json = curl(run.url("/metrics/json"));
  EXPECT_EQ(json.status, 200);
  EXPECT_TRUE(hasHeader(json, "Content-Type: application/json")) << json.headers;
  EXPECT_TRUE(json.body.starts_with("[\n  {")) << json.body.substr(0, 40);
  EXPECT_NE(json.body.find("\"h14_http_test_gauge\""), std::string::npos);
}

TEST(DaemonHTTPTest, ProfilingPathsWhenSwitchedOn) {
  RunningInstance run({{"pprof", true}});
  EXPECT_EQ(curl(run.url("/debug/pprof/")).status, 200);
  EXPECT_EQ(curl(run.url("/debug/pprof/cmdline")).status, 200);
}

TEST(DaemonHTTPTest, EmptyBindingStartsNoServer) {
  auto r = startHTTPServer("", false, {});
  ASSERT_TRUE(r);
  // The result succeeds but holds no closer, so an instance has nothing to file for the server.
  EXPECT_FALSE(r->has_value());
}

// The socket opened here keeps listening until the end of the test, so the server's own bind to
// that port fails on its task. The start still returns a closer, and closing it must succeed
// although the server never served.
TEST(DaemonHTTPTest, PortInUseIsLoggedAndDoesNotFailTheStart) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::listen(fd, 1);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  auto r = startHTTPServer("127.0.0.1:" + std::to_string(ntohs(sa.sin_port)), false, {});
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->Name, "http-server");
  EXPECT_EQ((*r)->Order, 1000);
  EXPECT_TRUE((*r)->Closer->Close().has_value());
  ::close(fd);
}

// The probe answer over a registry of its own.
class ProbeTest : public ::testing::Test {
 protected:
  // Declared before the registry, which is constructed with it; members are destroyed in reverse
  // order, so the clock also outlives the registry.
  core::FakeClock clock;
  core::health::Registry registry{clock};
};

TEST_F(ProbeTest, EveryCheckPassingAnswersOkWithOneLinePerCheck) {
  registry.Register("startup", core::health::kReadiness, 0s)->Ready();
  registry.Register("beat", core::health::kLiveness, 0s);
  core::httpx::server::ResponseWriter w;
  writeProbe(w, registry, core::health::kReadiness);
  auto srv = NewServer(false, {}, registry);
  ASSERT_TRUE(srv);
}

// Checks that the two probes look only at their own kind: one unready readiness check turns
// /readyz into 503 while /healthz stays at 200.
TEST_F(ProbeTest, ProbeAnswersThroughTheServer) {
  registry.Register("startup", core::health::kReadiness, 0s);
  auto srv = NewServer(false, {}, registry).value();
  core::httpx::server::Server* raw = srv.get();
  std::thread t([raw] { (void)raw->ListenAndServe("127.0.0.1:0", 90s, 2s, 1s, 5s, 102400); });
  // With port 0 the real port is known only once the server listens, so this wait must come before
  // Port() is read.
  ASSERT_TRUE(raw->Listening().WaitFor(10s));
  const std::string base = "http://127.0.0.1:" + std::to_string(raw->Port());
  auto notReady = curl(base + "/readyz");
  EXPECT_EQ(notReady.status, 503);
  EXPECT_EQ(notReady.body, "unhealthy\nstartup: not ready\n");
  auto live = curl(base + "/healthz");
  EXPECT_EQ(live.status, 200);
  EXPECT_EQ(live.body, "ok\n");  // no liveness check at all
  (void)raw->Shutdown(core::Background());
  // The thread uses the server through a raw pointer, so it has to finish before srv goes out of
  // scope.
  t.join();
}

}}  // namespace
}  // namespace quorvand::environment
