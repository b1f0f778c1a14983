/*
 * Checks target descriptions as plain function calls and then the running watcher against loopback
 * HTTP servers. The Watching fixture joins the parts: a config whose events land in a recording
 * output, and a fake clock that the tests advance to start the next refresh. Many assertions count
 * log messages, so the message texts are part of the tested behaviour, and a log capture has to
 * exist before the watcher does or the first refresh is missed. Tests end a watcher with Close
 * while the clock and the servers it uses still exist.
 */
#include "pipeline/input/prometheus/static_watcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "core/metrics/metrics.h"
#include "pipeline/output/testing/fakes.h"
#include "tests/support/httpserver/loopback_http_server.h"
#include "tests/support/httpserver/streaming_body_server.h"
#include "tests/support/httpserver/test_pki.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace quorvand::pipeline::input::prometheus {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using pipeline::output::testing::FakeBuilder;
using pipeline::output::testing::RecordingOutput;
using testsupport::HTTPAnswer;
using testsupport::HTTPRequest;
using testsupport::LoopbackHTTPServer;

// One row of the table. A non-empty err must equal the error text in full; an empty one means the
// description is accepted. An empty warn is not checked at all, so such a row does not prove that
// nothing was logged.
struct NormalizeCase {
  std::string label;
  Discovery disc;
  std::string err;   // empty: accepted
  std::string warn;  // a warning expected (exact message after the prefix)
};

// The defaults form a description that validates, so a row changes just the part it is about.
// Passing "" as ref keeps scheme and port but leaves EndpointSlice unset, which gives the service
// cases their starting point.
Discovery slice(std::string ref, std::string scheme = "http", int64_t port = 9100, std::string portName = "",
                std::string path = "") {
  Discovery d;
  d.EndpointSlice = std::move(ref);
  d.Scheme = std::move(scheme);
  d.PortNumber = port;
  d.PortName = std::move(portName);
  d.Path = std::move(path);
  return d;
}

TEST(NormalizeDiscovery, Table) {
  Discovery none;
  Discovery deprecated;
  deprecated.Endpoints = {"service-http://u:p@svc:9100/metrics"};
  Discovery svcAndEndpoint = slice("");
  svcAndEndpoint.Service = "web";
  svcAndEndpoint.Endpoints = {"http://a/"};
  // Sets all three kinds at once; together with the row before it this fixes the precedence:
  // endpointSlice over service, service over endpoint.
  Discovery all = slice("web.prod");
  all.Service = "web";
  all.Endpoints = {"http://a/"};
  const std::vector<NormalizeCase> cases{
      {"none", none,
       "[input.prometheus::t] no scrape target configured. Set one of: `endpoint = <url>`, `endpointSlice = "
       "<service>[.<namespace>]`, or `service = <service>[.<namespace>]`",
       ""},
      {"fqdn", slice("a.b.c"),
       "[input.prometheus::t] `endpointSlice = \"a.b.c\"` must be `<name>` or `<name>.<namespace>` — FQDNs like "
       "`svc.ns.svc.cluster.local` are not supported",
       ""},
      {"no namespace", slice("app."),
       "[input.prometheus::t] `endpointSlice = \"app.\"` must be `<name>` or `<name>.<namespace>` — both parts are "
       "required when a `.` is present",
       ""},
      {"no name", slice(".ns"),
       "[input.prometheus::t] `endpointSlice = \".ns\"` must be `<name>` or `<name>.<namespace>` — both parts are "
       "required when a `.` is present",
       ""},
      {"no scheme", slice("web", ""),
       "[input.prometheus::t] `scheme` is required when using `endpointSlice` or `service` (must be \"http\" or "
       "\"https\")",
       ""},
      {"bad scheme", slice("web", "HTTP"), "[input.prometheus::t] `scheme` must be \"http\" or \"https\", got \"HTTP\"",
       ""},
      {"no port", slice("web", "http", 0),
       "[input.prometheus::t] `port` or `portName` is required when using `endpointSlice` or `service`", ""},
      {"both ports", slice("web", "http", 9100, "metrics"), "",
       "[input.prometheus::t] both `port = 9100` and `portName = \"metrics\"` are set; using portName and ignoring "
       "port. Set only one to silence this warning."},
      {"service and endpoint", svcAndEndpoint, "",
       "[input.prometheus::t] `endpointSlice`, `service`, and `endpoint` are mutually exclusive; using service and "
       "ignoring endpoint. Configure two separate `[input.prometheus::...]` stanzas if you want both."},
      {"all three", all, "",
       "[input.prometheus::t] `endpointSlice`, `service`, and `endpoint` are mutually exclusive; using endpointSlice "
       "and ignoring service and endpoint. Configure two separate `[input.prometheus::...]` stanzas if you want "
       "both."},
  };
  for (const auto& c : cases) {
    // A fresh capture for each row, so that the count of 1 below refers to this row's warning
    // alone.
    testsupport::LogCapture logs("quorvand/pipeline/input/prometheus", "debug");
    auto r = normalizeDiscovery("t", core::log::ForPackage(), c.disc);
    if (c.err.empty()) {
      // ASSERT leaves the test body, so the first row with the wrong outcome ends the table, and
      // r.error() below is not read on a success.
      ASSERT_TRUE(r) << c.label << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r) << c.label;
      EXPECT_EQ(r.error().Message(), c.err) << c.label;
    }
    if (!c.warn.empty()) {
      EXPECT_EQ(logs.Count("WARN", c.warn), 1) << c.label << "\n" << logs.Text();
    }
  }

  auto d = normalizeDiscovery("t", core::log::ForPackage(), deprecated);
  ASSERT_FALSE(d);
  // rfind with position 0 can match at the very start only, so this compares a prefix and leaves
  // the rest of the advice free. The expected URL lacks the u:p@ given above: credentials must not
  // reach the message.
  EXPECT_EQ(d.error().Message().rfind("[input.prometheus::t] `endpoint = \"service-http://svc:9100/metrics\"` uses "
                                      "the deprecated \"service-http\" URL scheme, which has never worked correctly "
                                      "(see #1201). Replace with one of:\n    endpointSlice = <service>[.<namespace>]",
                                      0),
            0u)
      << d.error().Message();

  // With both ports set the name wins: 9100 becomes 0, so later steps see one way to pick the
  // port. The path "metrics" gains its leading slash, while the empty path below stays empty
  // instead of turning into "/".
  auto cleared = normalizeDiscovery("t", core::log::ForPackage(), slice("web", "http", 9100, "metrics", "metrics"));
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->PortNumber, 0);
  EXPECT_EQ(cleared->Path, "/metrics");
  auto noPath = normalizeDiscovery("t", core::log::ForPackage(), slice("web"));
  EXPECT_EQ(noPath->Path, "");
  EXPECT_EQ(splitServiceRef("web.prod"), (std::pair<std::string, std::string>{"web", "prod"}));
  EXPECT_EQ(splitServiceRef("web"), (std::pair<std::string, std::string>{"web", ""}));
}

TEST(StaticWatcher, KubernetesKindsNeedAClient) {
  StaticWatcherConfig c;
  c.Name = "k";
  // The interval must be positive; setting it keeps the missing client as the one fault in this
  // description.
  c.Interval = 1s;
  c.Disc = slice("web");
  auto w = NewStaticWatcher(c);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(),
            "[input.prometheus::k] `endpointSlice` discovery requires a Kubernetes client; none configured (only "
            "`endpoint = <url>` is usable in this deployment)");
  // Clears endpointSlice, which would otherwise take precedence over the service and produce the
  // first message again.
  c.Disc = slice("");
  c.Disc.Service = "web";
  w = NewStaticWatcher(c);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(),
            "[input.prometheus::k] `service` discovery requires a Kubernetes client; none configured (only "
            "`endpoint = <url>` is usable in this deployment)");
}

// Needs a host whose loopback interface is up. The unspecified address is looked for in both
// spellings, dotted for IPv4 and bracketed for IPv6.
TEST(StaticWatcher, LocalAddressesAreListed) {
  auto addrs = GetAllIpAddresses();
  ASSERT_TRUE(addrs);
  EXPECT_NE(std::find(addrs->begin(), addrs->end(), "127.0.0.1"), addrs->end());
  for (const auto& a : *addrs) {
    EXPECT_NE(a, "0.0.0.0");
    EXPECT_NE(a, "[::]");
  }
}

// A loopback exporter that records the Authorization headers it got.
struct Exporter {
  // Guards auths, which the handler appends to while the test reads it.
  std::mutex mu;
  std::vector<std::string> auths;
  std::atomic<bool> redirect{false};
  // Declared last on purpose: members are built in order and destroyed in reverse, so the handler
  // finds mu, auths and redirect alive for as long as the server exists.
  LoopbackHTTPServer srv{[this](const HTTPRequest& r) {
    {
      std::lock_guard lock(mu);
      auto it = r.headers.find("authorization");
      // A request without the header is recorded as "", so the size of auths is also the number of
      // requests received.
      auths.push_back(it == r.headers.end() ? "" : it->second);
    }
    HTTPAnswer a;
    if (redirect) {
      a.status = 302;
      // Points back to this same server, so a client that followed the redirect would leave a
      // further entry in auths.
      a.headers = {{"Location", "/elsewhere"}};
      return a;
    }
    a.body = "up 1\n";
    return a;
  }};
  // Returns a copy, so callers can loop over it without holding the lock while more requests
  // arrive.
  std::vector<std::string> Auths() {
    std::lock_guard lock(mu);
    return auths;
  }
};

struct Watching : ::testing::Test {
  core::FakeClock clock;
  std::shared_ptr<RecordingOutput> out = std::make_shared<RecordingOutput>("recording");

  // The refresh interval follows the fake clock, but Timeout runs in real time: the time-out test
  // further down gets its failure without advancing the clock. The config keeps a bare pointer to
  // the fixture's clock, so the watcher must not outlive the test.
  StaticWatcherConfig config(std::vector<std::string> endpoints) {
    StaticWatcherConfig c;
    c.Name = "t";
    c.Interval = 1s;
    c.Timeout = 5s;
    c.UserAgent = "quorvand-test";
    c.Disc.Endpoints = std::move(endpoints);
    c.Builder = PipelineBuilder("prometheus-collector").SetOutputBuilder(std::make_shared<FakeBuilder>("recording", out));
    c.Clock = &clock;
    return c;
  }
  // Lets the monitoring task run one more refresh and waits until it is
  // waiting again (it logs "waiting for timer" once per refresh).
  void tick(testsupport::LogCapture& logs) {
    // The task has to be waiting on its timer first. An Advance made earlier would not wake it,
    // and the loop below would run out.
    ASSERT_TRUE(clock.BlockUntilWaiters(1));
    // Taken before the Advance, because the refresh may finish right after it; a later reading
    // could already include the new message and wait for one that does not come.
    const int before = logs.Count("waiting for timer");
    clock.Advance(1s);
    // Naps in real time, 3000 times 5 ms or about 15 s at most. Running out is caught by the check
    // that follows.
    for (int i = 0; i < 3000 && logs.Count("waiting for timer") == before; ++i) std::this_thread::sleep_for(5ms);
    // A failed ASSERT in a helper returns from the helper alone; the calling test carries on with
    // its next line.
    ASSERT_GT(logs.Count("waiting for timer"), before);
    // Logging the message and setting the timer are two steps, so the message is no proof of the
    // second. Waiting here lets the caller advance again at once.
    ASSERT_TRUE(clock.BlockUntilWaiters(1));
  }
};

TEST_F(Watching, FirstAnsweringEndpointIsKeptWhenAnEarlierOneComesBack) {
  testsupport::LogCapture logs("quorvand/pipeline/input/prometheus", "debug");
  // Filled from a server that lives for the inner block alone: its port was just released, so the
  // first configured URL is refused and the second has to be taken.
  int deadPort = 0;
  { LoopbackHTTPServer gone; deadPort = gone.Port(); }
  Exporter b;
  const std::string a = "http://127.0.0.1:" + std::to_string(deadPort) + "/metrics";
  auto c = config({a, b.srv.URL() + "/metrics"});
  c.Annotations.Host = "myhost";
  auto w = NewStaticWatcher(c);
  ASSERT_TRUE(w) << w.error().Message();
  ASSERT_TRUE(out->WaitPublished(1));
  EXPECT_EQ(logs.Count("t - creating new prometheus input for " + b.srv.URL() + "/metrics"), 1) << logs.Text();
  EXPECT_EQ(out->Events()[0]->Annotations.Source, b.srv.URL() + "/metrics");
  EXPECT_EQ(out->Events()[0]->Annotations.Type, "prometheus");
  // A configured URL gives the events no host of its own.
  EXPECT_EQ(out->Events()[0]->Annotations.Host, "myhost");
  // A comes back: nothing changes.
  Exporter back;
  tick(logs);
  tick(logs);
  // The capture covers the watcher's whole life, so 1 stands for the first refresh and both ticks
  // together: the pipeline was neither built again nor replaced.
  EXPECT_EQ(logs.Count("creating new prometheus input"), 1);
  EXPECT_EQ(logs.Count("cleaning prometheus input"), 0);
  ASSERT_TRUE((*w)->Close());
  // Counted with no waiting loop, so the message has to be there by the time Close returns.
  EXPECT_EQ(logs.Count("t - closed all inputs"), 1);
}

TEST_F(Watching, EmptyHostTriesTheLocalAddressesInOrder) {
  testsupport::LogCapture logs("quorvand/pipeline/input/prometheus", "debug");
  Exporter e;
  detail::SetLocalAddressesForTest([] { return core::Result<std::vector<std::string>>({"[::1]", "127.0.0.1"}); });
  auto w = NewStaticWatcher(config({"http://:" + std::to_string(e.srv.Port()) + "/metrics"}));
  ASSERT_TRUE(w);
  ASSERT_TRUE(out->WaitPublished(1));
  // The hook is shared by the whole process and would leak into later tests. Dropping it after the
  // first event is early enough not to leak and late enough for the resolution, whose URL is then
  // kept for the watcher's life.
  detail::SetLocalAddressesForTest(nullptr);
  EXPECT_EQ(logs.Count("t - trying http://[::1]:" + std::to_string(e.srv.Port()) + "/metrics"), 1) << logs.Text();
  EXPECT_EQ(logs.Count("t - creating new prometheus input for " + e.srv.URL() + "/metrics"), 1);
  // Nor does an auto-discovered one.
  EXPECT_EQ(out->Events()[0]->Annotations.Host, "");
  ASSERT_TRUE((*w)->Close());
}

TEST_F(Watching, UnreachableIsReportedOnceThenScrapingOnce) {
  testsupport::LogCapture logs("quorvand/pipeline/input/prometheus", "debug");
  // Declared before the server, whose handler holds a reference to it, so it is destroyed after
  // the server.
  std::atomic<bool> up{false};
  LoopbackHTTPServer srv([&up](const HTTPRequest&) {
    HTTPAnswer a;
    // A 503 is an HTTP answer, yet the client does not accept it, so the endpoint counts as not
    // answering.
    a.status = up ? 200 : 503;
    a.body = "up 1\n";
    return a;
  });
  auto c = config({srv.URL() + "/metrics"});
  c.ReportUnreachable = true;
  auto w = NewStaticWatcher(c);
  ASSERT_TRUE(w);
  tick(logs);
  tick(logs);
  // By now three refreshes have failed, the first one and two ticks, and the report still appears
  // once.
  EXPECT_EQ(logs.Count("t - no endpoint answers (" + srv.URL() + "/metrics), trying again every 1s."), 1) << logs.Text();
  // Each tick ends with the task waiting on its timer, so the change falls between two refreshes
  // and the next one sees 200.
  up = true;
  tick(logs);
  ASSERT_TRUE(out->WaitPublished(1));
  // One more refresh in the good state, to show that the "scraping" message is not repeated
  // either.
  tick(logs);
  EXPECT_EQ(logs.Count("INFO", "t - scraping " + srv.URL() + "/metrics"), 1) << logs.Text();
  EXPECT_EQ(logs.Count("no endpoint answers"), 1);
  ASSERT_TRUE((*w)->Close());
}

TEST_F(Watching, TokenFileIsReadAgainAfterAMinuteWithoutItsLineFeed) {
  testsupport::TempDir dir;
  auto token = dir.Write("token", "tok1\n");
  Exporter e;
  auto c = config({e.srv.URL() + "/metrics"});
  c.TokenPath = token.string();
  auto w = NewStaticWatcher(c);
  ASSERT_TRUE(w);
  ASSERT_TRUE(out->WaitPublished(1));
  // The file ends in a line feed, which must be cut before the value goes into a header.
  EXPECT_EQ(e.Auths().at(0), "Bearer tok1");
  // Ends in CR LF this time, so both characters have to go. The file is rewritten before the clock
  // moves; the other way round, a read at expiry could keep tok1 for another minute.
  dir.Write("token", "tok2\r\n");
  // 61 s passes the token's one-minute lifetime and the 1 s interval in a single step.
  clock.Advance(61s);
  bool seen = false;
  for (int i = 0; i < 1000 && !seen; ++i) {
    // Which request first carries the new token is not fixed, so the whole list is searched on
    // each round, for about 10 s at most.
    for (const auto& a : e.Auths()) seen = seen || a == "Bearer tok2";
    if (!seen) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(seen);
  ASSERT_TRUE((*w)->Close());
}

TEST_F(Watching, TokenWithAControlCharacterIsNotSent) {
  testsupport::LogCapture logs("quorvand/pipeline/input/prometheus", "debug");
  testsupport::TempDir dir;
  // The CR LF stands inside the value. Cutting the line end at the back does not remove it, and in
  // a header it would start a second header line.
  auto token = dir.Write("token", "secret\r\nX-Injected: 1\n");
  Exporter e;
  auto c = config({e.srv.URL() + "/metrics"});
  c.TokenPath = token.string();
  auto w = NewStaticWatcher(c);
  ASSERT_TRUE(w);
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  // No request at all, not even one without a token: the exporter would have recorded that as an
  // empty string.
  EXPECT_TRUE(e.Auths().empty());
  EXPECT_EQ(logs.Count("the bearer token file \"" + token.string() + "\" holds a control character"), 1) << logs.Text();
  // The message may name the file but not show any of what it holds.
  EXPECT_EQ(logs.Text().find("secret"), std::string::npos);
  ASSERT_TRUE((*w)->Close());
}

TEST_F(Watching, RefusedRedirectLeavesTheEndpointUnused) {
  testsupport::LogCapture logs("quorvand/pipeline/input/prometheus", "debug");
  Exporter e;
  e.redirect = true;
  auto c = config({e.srv.URL() + "/metrics"});
  c.RefuseRedirect = true;
  auto w = NewStaticWatcher(c);
  ASSERT_TRUE(w);
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  // Exactly one request, so the redirect was neither followed nor tried again within the refresh.
  EXPECT_EQ(e.Auths().size(), 1u);
  EXPECT_EQ(logs.Count("creating new prometheus input"), 0);
  // The refusal comes out as a failed request and not as an unexpected status.
  EXPECT_EQ(logs.Count("as prometheus source. failed to execute request."), 1) << logs.Text();
  ASSERT_TRUE((*w)->Close());
}

// Waits (with a generous bound) until the monitoring task has ended its
// first refresh.
bool firstRefreshDone(testsupport::LogCapture& logs) {
  // Leaves the clock alone and waits up to about 60 s of real time (12000 times 5 ms), as the
  // first refresh may have to move 64 MiB.
  for (int i = 0; i < 12000 && logs.Count("waiting for timer") == 0; ++i) std::this_thread::sleep_for(5ms);
  return logs.Count("waiting for timer") > 0;
}

TEST_F(Watching, TheCheckReadsNoMoreOfABodyThanAScrapeWould) {
  testsupport::LogCapture logs("quorvand/pipeline/input/prometheus", "debug");
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  // Announces and offers 1 GiB, 16 times the limit, so reading past the limit would show clearly
  // in Sent().
  testsupport::StreamingBodyServer srv(testsupport::Framing::kLength, kGiB);
  auto c = config({srv.URL() + "/metrics"});
  // An output that cannot be built: no pipeline, so that only the check
  // reads from the target.
  auto broken = std::make_shared<FakeBuilder>("recording", out);
  broken->buildError = core::Error("no output here");
  c.Builder = PipelineBuilder("prometheus-collector").SetOutputBuilder(broken);
  auto w = NewStaticWatcher(c);
  ASSERT_TRUE(w) << w.error().Message();
  ASSERT_TRUE(firstRefreshDone(logs)) << logs.Text();
  // The check passed within the first refresh, the body cut at the limit.
  EXPECT_EQ(logs.Count("t - creating new prometheus input for " + srv.URL() + "/metrics"), 1) << logs.Text();
  // Reaching the limit must count as a pass: the body was cut, and no failure is logged for it.
  EXPECT_EQ(logs.Count("cannot use"), 0) << logs.Text();
  EXPECT_EQ(logs.Count("t - failed to construct pipeline. no output here"), 1) << logs.Text();
  // Read once, so that both bounds judge the same number.
  const uint64_t sent = srv.Sent();
  // 64 << 20 is 67108864 bytes, the limit itself; a smaller number would mean that the check gave
  // up early.
  EXPECT_GE(sent, uint64_t{64} << 20);
  // What the kernel's buffers took beyond what was read.
  EXPECT_LT(sent, uint64_t{96} << 20);
  ASSERT_TRUE((*w)->Close());
  // One request in all: the failed build left no pipeline that could have scraped the target.
  EXPECT_EQ(srv.Answers(), 1);
}

TEST_F(Watching, ATargetStreamingWithoutEndIsCheckedAndScraped) {
  testsupport::LogCapture logs("quorvand/pipeline/input/prometheus", "debug");
  // A chunked body announces no length, so the client cannot tell its size in advance and has to
  // stop by counting bytes.
  testsupport::StreamingBodyServer srv(testsupport::Framing::kChunked, UINT64_MAX);
  auto w = NewStaticWatcher(config({srv.URL() + "/metrics"}));
  ASSERT_TRUE(w) << w.error().Message();
  ASSERT_TRUE(firstRefreshDone(logs)) << logs.Text();
  EXPECT_EQ(logs.Count("t - creating new prometheus input for " + srv.URL() + "/metrics"), 1) << logs.Text();
  // The scrape then fails on the limit, as it does for any such body.
  for (int i = 0; i < 12000 && logs.Count("response body exceeds 67108864 bytes") == 0; ++i)
    std::this_thread::sleep_for(5ms);
  // A lower bound, since the scrape may fail this way more than once before the watcher is closed.
  EXPECT_GE(logs.Count("response body exceeds 67108864 bytes (BodyBuffer limit)"), 1) << logs.Text();
  // Close has to return although the target's body has no end.
  ASSERT_TRUE((*w)->Close());
  EXPECT_EQ(logs.Count("t - closed all inputs"), 1);
}

TEST_F(Watching, ACheckPastTheClientsTimeOutIsARequestFailure) {
  testsupport::LogCapture logs("quorvand/pipeline/input/prometheus", "debug");
  // A body that trickles and never ends, far below the limit.
  auto stream = std::make_shared<testsupport::HTTPStream>();
  // Captures the pointer by value, so the stream lives as long as the handler that serves it.
  LoopbackHTTPServer srv([stream](const HTTPRequest&) {
    HTTPAnswer a;
    a.stream = stream;
    return a;
  });
  auto c = config({srv.URL() + "/metrics"});
  c.Timeout = 300ms;
  c.ReportUnreachable = true;
  auto w = NewStaticWatcher(c);
  ASSERT_TRUE(w) << w.error().Message();
  // Waits for the answer to begin, so that the time-out strikes while the body is being read and
  // not while connecting.
  ASSERT_TRUE(stream->WaitStarted());
  stream->Write("# HELP up\n");
  ASSERT_TRUE(firstRefreshDone(logs)) << logs.Text();
  const std::string shown = srv.URL() + "/metrics";
  EXPECT_EQ(logs.Count("t - cannot use " + shown + " as prometheus source. failed to execute request. "), 1)
      << logs.Text();
  // Running out of time in the body must be reported as a failed request, not as trouble with
  // discarding the body.
  EXPECT_EQ(logs.Count("failed to discard body"), 0) << logs.Text();
  EXPECT_EQ(logs.Count("t - no endpoint answers (" + shown + ")"), 1) << logs.Text();
  EXPECT_EQ(logs.Count("creating new prometheus input"), 0) << logs.Text();
  // Ends the open answer, so that the server does not go into its destructor with a body still
  // being served.
  stream->End();
  ASSERT_TRUE((*w)->Close());
}

TEST_F(Watching, TlsWithTheTargetsCertificateAuthority) {
  testsupport::LogCapture logs("quorvand/pipeline/input/prometheus", "debug");
  auto pki = testsupport::MakeTestPKI();
  testsupport::LoopbackHTTPServerOptions opts;
  opts.tls = true;
  opts.cert_path = pki->server_cert;
  opts.key_path = pki->server_key;
  LoopbackHTTPServer srv([](const HTTPRequest&) { HTTPAnswer a; a.body = "up 1\n"; return a; }, opts);
  const std::string url = "https://127.0.0.1:" + std::to_string(srv.Port()) + "/metrics";
  auto c = config({url});
  c.CertPath = pki->ca_cert;
  // A client certificate file that is missing costs a warning and no more: the target is still
  // scraped over TLS.
  c.ClientCertPath = (pki->dir.path() / "missing.pem").string();
  auto w = NewStaticWatcher(c);
  ASSERT_TRUE(w) << w.error().Message();
  ASSERT_TRUE(out->WaitPublished(1));
  EXPECT_EQ(logs.Count("WARN", "t - file does not exist " + c.ClientCertPath + ". ignoring"), 1) << logs.Text();
  ASSERT_TRUE((*w)->Close());

  // Without the authority the server is not trusted: no pipeline.
  testsupport::LogCapture logs2("quorvand/pipeline/input/prometheus", "debug");
  auto c2 = config({url});
  auto w2 = NewStaticWatcher(c2);
  ASSERT_TRUE(w2);
  // The first watcher is closed by now, so the one waiter is the second watcher's task. That it
  // started at all shows that a distrusted certificate is a fault of the target, not of the
  // configuration.
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  EXPECT_EQ(logs2.Count("creating new prometheus input"), 0);
  EXPECT_EQ(logs2.Count("as prometheus source. failed to execute request."), 1) << logs2.Text();
  ASSERT_TRUE((*w2)->Close());
}

// A KubeClient answering from a list that the test replaces between refreshes. The watcher's
// monitoring task asks while the test calls Set, hence the lock.
class fakeKube final : public KubeClient {
 public:
  std::vector<std::string> GetEndpoints(const std::string& service, const std::string& ns, int64_t port,
                                        const std::string& portName) override {
    std::lock_guard lock(mu);
    // Keeps the arguments in one string, so that a single comparison covers the split of the
    // reference and the cleared port.
    asked = service + "/" + ns + "/" + std::to_string(port) + "/" + portName;
    return addrs;
  }
  std::string GetService(const std::string&, const std::string&, int64_t, const std::string&) override {
    std::lock_guard lock(mu);
    // An empty list stands for a service that is not found.
    return addrs.empty() ? "" : addrs[0];
  }
  void Set(std::vector<std::string> a) {
    std::lock_guard lock(mu);
    addrs = std::move(a);
  }
  std::mutex mu;
  std::vector<std::string> addrs;
  std::string asked;
};

TEST_F(Watching, EndpointSliceAddressesKeepOnePipelineEach) {
  testsupport::LogCapture logs("quorvand/pipeline/input/prometheus", "debug");
  Exporter e1, e2, e3;
  auto kube = std::make_shared<fakeKube>();
  kube->Set({e1.srv.HostPort(), e2.srv.HostPort(), e3.srv.HostPort()});
  auto c = config({});
  // "web.prod" reaches the look-up as service "web" in namespace "prod", with port 0 because the
  // port is chosen by name.
  c.Disc = slice("web.prod", "http", 0, "metrics", "metrics");
  c.Kube = kube;
  auto w = NewStaticWatcher(c);
  ASSERT_TRUE(w) << w.error().Message();
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  EXPECT_EQ(logs.Count("creating new prometheus input"), 3);
  // Read without the lock: the task is waiting on a timer that moves only when the test advances
  // the clock.
  EXPECT_EQ(kube->asked, "web/prod/0/metrics");
  // Each backing address is the host of its events.
  ASSERT_TRUE(out->WaitPublished(3));
  std::set<std::string> hosts;
  // A set, because one address may have published more than one event by now.
  for (const Event* ev : out->Events()) hosts.insert(ev->Annotations.Host);
  EXPECT_TRUE(hosts.contains(e1.srv.HostPort()) && hosts.contains(e2.srv.HostPort()) &&
              hosts.contains(e3.srv.HostPort()))
      << ::testing::PrintToString(hosts);
  auto* gauge = core::metrics::GetGauge("prometheus_url_resolved_endpoint_url", "");
  EXPECT_EQ(gauge->Get().Value, 3);
  // Drops the third address. The other two must keep their pipelines, so the creation count stays
  // at 3 and one cleaning is logged.
  kube->Set({e1.srv.HostPort(), e2.srv.HostPort()});
  tick(logs);
  EXPECT_EQ(logs.Count("creating new prometheus input"), 3);
  EXPECT_EQ(logs.Count("t - cleaning prometheus input http://" + e3.srv.HostPort() + "/metrics"), 1) << logs.Text();
  EXPECT_EQ(gauge->Get().Value, 2);
  kube->Set({});
  tick(logs);
  // One cleaning from the refresh before plus two now. The look-up also answers with an empty list
  // when it fails, so a failure closes the pipelines in the same way.
  EXPECT_EQ(logs.Count("cleaning prometheus input"), 3);
  EXPECT_EQ(gauge->Get().Value, 0);
  ASSERT_TRUE((*w)->Close());
}

}}  // namespace
}  // namespace quorvand::pipeline::input::prometheus
