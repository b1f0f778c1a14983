// CreateElasticSearchOutputBuilder: the threads it hands out, the client it
// configures (headers, endpoints, credentials, TLS), the bootstrap requests
// of the default and the named sections, and its errors; against the
// loopback bulk API server.
#include "pipeline/output/elasticsearch/builder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "core/httpx/client.h"
#include "core/metrics/metrics.h"
#include "pipeline/context.h"
#include "pipeline/output/elasticsearch/bootstrap.h"
#include "pipeline/output/httpout/common/testing.h"
#include "pipeline/output/elasticsearch/separator.h"
#include "pipeline/output/httpout/esbulk/output.h"
#include "pipeline/output/threads.h"
#include "pipeline/output/weighted/weighted.h"
#include "tests/support/es_bulk_server/es_bulk_server.h"
#include "tests/support/httpserver/test_pki.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace quorvand::pipeline::output::elasticsearch {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
namespace metrics = core::metrics;
using httpout::esbulk::Output;

using httpout::common::testing::eventually;
using httpout::common::testing::histogram;

// The agent's base fields, as the inputs attach them to their events.
std::shared_ptr<pipeline::EventFields> agentFields() {
  static auto f = [] {
    auto f = std::make_shared<pipeline::EventFields>();
    f->V.insert_or_assign("agent.version", std::string("1.2.3"));
    return f;
  }();
  return f;
}

std::unique_ptr<pipeline::Event> event(std::string_view message, std::atomic<int>* acks) {
  auto ev = std::make_unique<pipeline::Event>();
  ev->BaseFields = agentFields();
  ev->Message = message;
  ev->Time = std::chrono::system_clock::now();
  static std::atomic<int> sources{0};
  ev->AckID = "builder-src" + std::to_string(sources.fetch_add(1));
  if (acks) ev->SetAckClosure([acks] { acks->fetch_add(1); });
  return ev;
}

// The threads of a builder, unwrapped from the gate's held output.
std::vector<std::shared_ptr<pipeline::Output>> threadsOf(const pipeline::PipelineOutputBuilder& b) {
  std::vector<std::shared_ptr<pipeline::Output>> out;
  if (auto* rr = dynamic_cast<const output::builder*>(&b)) {
    out = rr->Outputs();
  } else if (auto* w = dynamic_cast<const weighted::builder*>(&b)) {
    for (const auto& t : w->Outputs()) out.push_back(dynamic_cast<weighted::weightedOutput&>(*t).Wrapped());
  }
  return out;
}
Output* engineThread(const std::shared_ptr<pipeline::Output>& t) {
  if (auto* held = dynamic_cast<heldOutput*>(t.get())) return dynamic_cast<Output*>(held->Wrapped().get());
  return dynamic_cast<Output*>(t.get());
}

void closeAll(const std::shared_ptr<pipeline::PipelineOutputBuilder>& b) {
  if (auto* c = dynamic_cast<pipeline::Closer*>(b.get())) (void)c->Close();
}

class BuilderTest : public ::testing::Test {
 protected:
  Settings settings() {
    Settings s;
    s.Host = es_.URL();
    s.HTTPEngine = "v2";
    s.Frequency = 50ms;
    return s;
  }
  core::Result<std::shared_ptr<pipeline::PipelineOutputBuilder>> build(const Settings& s, bool background = false,
                                                                       std::string prefix = "",
                                                                       std::string name = "elasticsearch") {
    return CreateElasticSearchOutputBuilder(core::Background(), background, s, prefix, name, base_, "quorvand/9.9",
                                            pipeline::EventAnnotations{});
  }
  std::string file(const std::string& name, const std::string& content) {
    std::string path = (dir_.path() / name).string();
    std::ofstream(path) << content;
    return path;
  }

  testsupport::LogCapture logs_{"quorvand/pipeline/output/elasticsearch", "debug"};
  testsupport::EsBulkServer es_;
  testsupport::TempDir dir_;
  std::shared_ptr<pipeline::EventFields> base_ = agentFields();
};

TEST_F(BuilderTest, PostsCarryTheHeadersCredentialsAndEncodingAndCountTheBatch) {
  es_.SetBasicAuth(std::make_pair(std::string("elastic"), std::string("secret")));
  Settings s = settings();
  s.AuthorizationBasicUsername = "elastic";
  s.AuthorizationBasicPassword = "secret";
  s.Headers = {{"x-custom", "c1"}};
  const std::string series = "elasticsearch_post_events_count(thread=0 datastream=logs-quorvand-1.2.3 )";
  const auto before = histogram(series);
  auto b = build(s);
  ASSERT_TRUE(b) << b.error().Message();
  auto out = (*b)->Build();
  ASSERT_TRUE(out);
  std::atomic<int> acks{0};
  for (int i = 0; i < 3; ++i) (*out)->Publish(pipeline::Context(), event("m" + std::to_string(i), &acks));
  (*out)->Flush(pipeline::Context(), false);
  ASSERT_TRUE(eventually([&] { return acks.load() == 3; }));
  closeAll(*b);
  auto reqs = es_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  auto& h = reqs[0].headers;
  EXPECT_EQ(reqs[0].path, "/logs-quorvand-1.2.3/_bulk");
  EXPECT_EQ(h["accept"], "application/json");
  EXPECT_EQ(h["content-type"], "application/json");
  EXPECT_EQ(h["user-agent"], "quorvand/9.9");
  EXPECT_EQ(h["x-opaque-id"], "quorvand/9.9");
  EXPECT_EQ(h["content-encoding"], "gzip");
  EXPECT_EQ(h["x-custom"], "c1");
  EXPECT_EQ(h["authorization"], "Basic ZWxhc3RpYzpzZWNyZXQ=");
  const auto after = histogram(series);
  EXPECT_EQ(after.Count - before.Count, 1u);
  EXPECT_EQ(after.Sum - before.Sum, 3);
}

TEST_F(BuilderTest, NoCompressionSendsPlainBodiesAndAConfiguredUserAgentStays) {
  Settings s = settings();
  s.CompressionLevel = 0;
  s.Headers = {{"user-agent", "x"}};
  auto b = build(s);
  ASSERT_TRUE(b);
  auto out = (*b)->Build();
  std::atomic<int> acks{0};
  (*out)->Publish(pipeline::Context(), event("m", &acks));
  (*out)->Flush(pipeline::Context(), false);
  ASSERT_TRUE(eventually([&] { return acks.load() == 1; }));
  closeAll(*b);
  auto reqs = es_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].headers.count("content-encoding"), 0u);
  EXPECT_EQ(reqs[0].headers["user-agent"], "x");
  EXPECT_EQ(reqs[0].headers["x-opaque-id"], "quorvand/9.9");
}

// headers.* often carry a key: request traces show each value by its
// length, as the configuration dump does, while the request keeps it.
TEST_F(BuilderTest, ConfiguredHeaderValuesShowInRequestTracesByLengthOnly) {
  testsupport::LogCapture traces("core/httpx", "trace");
  Settings s = settings();
  s.Headers = {{"x-api-key", "k3y-0f-24-bytes-in-clear"}, {"Authorization", "ApiKey c2VjcmV0LWluLWNsZWFy"}};
  auto b = build(s);
  ASSERT_TRUE(b) << b.error().Message();
  auto out = (*b)->Build();
  ASSERT_TRUE(out);
  std::atomic<int> acks{0};
  (*out)->Publish(pipeline::Context(), event("m", &acks));
  (*out)->Flush(pipeline::Context(), false);
  ASSERT_TRUE(eventually([&] { return acks.load() == 1; }));
  closeAll(*b);
  auto reqs = es_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].headers["x-api-key"], "k3y-0f-24-bytes-in-clear");
  EXPECT_EQ(reqs[0].headers["authorization"], "ApiKey c2VjcmV0LWluLWNsZWFy");
  const std::string text = traces.Text();
  EXPECT_NE(text.find("X-Api-Key: header-len-24"), std::string::npos) << text;
  EXPECT_NE(text.find("Authorization: REDACTED"), std::string::npos) << text;
  EXPECT_EQ(text.find("k3y-0f-24-bytes-in-clear"), std::string::npos) << text;
  EXPECT_EQ(text.find("c2VjcmV0LWluLWNsZWFy"), std::string::npos) << text;
  // The headers the output adds itself are no secret.
  EXPECT_NE(text.find("X-Opaque-Id: quorvand/9.9"), std::string::npos) << text;
}

struct ShapeCase {
  std::string name;
  std::optional<int64_t> threads;
  std::optional<std::string> algorithm;
  std::optional<int> compression;
  std::optional<std::string> engine;
  bool weighted;
  int gzip;
  std::string algorithmLine;  // logged at DEBUG, or empty for none
};

class BuilderShapeTest : public BuilderTest, public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(BuilderShapeTest, ThreadsAndTheirSettings) {
  const ShapeCase& c = GetParam();
  Settings s = settings();
  s.Threads = c.threads;
  s.ThreadsAlgorithm = c.algorithm;
  s.CompressionLevel = c.compression;
  s.HTTPEngine = c.engine;
  s.Events = 7;
  s.BatchSize = 1000;
  s.QueueSize = 9;
  auto b = build(s, false, "output=p ", "elasticsearch::p");
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ((*b)->Name(), "elasticsearch::p");
  EXPECT_EQ(dynamic_cast<weighted::builder*>(b->get()) != nullptr, c.weighted);
  auto threads = threadsOf(**b);
  ASSERT_EQ(static_cast<int64_t>(threads.size()), c.threads.value_or(1));
  for (size_t i = 0; i < threads.size(); ++i) {
    Output* t = engineThread(threads[i]);
    ASSERT_NE(t, nullptr);
    const auto& ec = t->engineConfig();
    EXPECT_EQ(ec.GzipLevel, c.gzip);
    EXPECT_EQ(ec.MaxEvents, 7);
    EXPECT_EQ(ec.MaxCompressed, 1000);
    EXPECT_EQ(ec.QueueSize, 9);
    EXPECT_EQ(ec.RawBatchSize, 4 << 20);
    EXPECT_EQ(ec.MemoryBudget, 64 << 20);
    EXPECT_EQ(ec.MaxActivePartitions, 64);
    EXPECT_EQ(ec.MaxPartitions, 256);
    EXPECT_EQ(t->families().conf().ID, "output=p thread=" + std::to_string(i) + " ");
    EXPECT_NE(t->engine(), nullptr);  // initialized at once
  }
  EXPECT_EQ(logs_.Count("using " + std::to_string(threads.size()) + " output threads for elasticsearch"), 1);
  EXPECT_EQ(logs_.Count("threads algorithm for elasticsearch output"), c.algorithmLine.empty() ? 0 : 1);
  if (!c.algorithmLine.empty()) {
    EXPECT_EQ(logs_.Count(c.algorithmLine), 1);
  }
  closeAll(*b);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BuilderShapeTest,
    ::testing::Values(
        ShapeCase{"HostOnly", std::nullopt, std::nullopt, std::nullopt, "v2", false, -1, ""},
        ShapeCase{"WeightedAnyCase", 3, "WEIGHTED", std::nullopt, "V2", true, -1,
                  "using weighted threads algorithm for elasticsearch output output=p "},
        ShapeCase{"RoundRobin", 3, "RoundRobin", 9, "v2", false, 9,
                  "using round-robin threads algorithm for elasticsearch output output=p "},
        ShapeCase{"OneWeightedThreadIsRoundRobin", 1, "weighted", 0, "v2", false, 0, ""},
        ShapeCase{"DefaultLevel", 2, std::nullopt, -1, "v2", false, -1,
                  "using round-robin threads algorithm for elasticsearch output output=p "}),
    [](const auto& info) { return info.param.name; });

TEST_F(BuilderTest, OnlyTheFirstThreadInstallsTheRequestHookAndAllShareOneClient) {
  Settings s = settings();
  s.Threads = 2;
  s.Frequency = 2s;
  auto b = build(s);
  ASSERT_TRUE(b);
  auto threads = threadsOf(**b);
  ASSERT_EQ(threads.size(), 2u);
  auto* t0 = engineThread(threads[0]);
  auto* t1 = engineThread(threads[1]);
  EXPECT_EQ(t0->client().get(), t1->client().get());
  const auto& conf = core::httpx::ConfigOf(*t0->client());
  EXPECT_EQ(conf.IdleConnTimeout, 20s);
  EXPECT_EQ(conf.MaxIdleConns, 8);
  EXPECT_EQ(conf.MaxIdleConnsPerHost, 4);
  EXPECT_TRUE(conf.URLAsBase);
  closeAll(*b);

  Settings plain = settings();
  plain.Frequency.reset();
  auto d = build(plain);
  ASSERT_TRUE(d);
  auto* t = engineThread(threadsOf(**d)[0]);
  auto reference = core::httpx::New({});
  ASSERT_TRUE(reference);
  EXPECT_EQ(core::httpx::ConfigOf(*t->client()).IdleConnTimeout, core::httpx::ConfigOf(**reference).IdleConnTimeout);
  closeAll(*d);
}

TEST_F(BuilderTest, TheOlderWriterMakesOneSeparatorPerThread) {
  Settings s = settings();
  s.HTTPEngine = "v1";
  s.Threads = 2;
  s.Frequency = 2s;
  auto b = build(s, false, "output=o ", "elasticsearch::o");
  ASSERT_TRUE(b) << b.error().Message();
  auto threads = threadsOf(**b);
  ASSERT_EQ(threads.size(), 2u);
  for (size_t i = 0; i < threads.size(); ++i) {
    auto* sep = dynamic_cast<DataStreamSeparator*>(threads[i].get());
    ASSERT_NE(sep, nullptr);
    EXPECT_EQ(sep->id(), "output=o thread=" + std::to_string(i) + " ");
    EXPECT_EQ(sep->cleanPeriod(), 60s);
  }
  auto out = (*b)->Build();
  std::atomic<int> acks{0};
  (*out)->Publish(pipeline::Context(), event("older", &acks));
  (*out)->Flush(pipeline::Context(), false);
  ASSERT_TRUE(eventually([&] { return acks.load() == 1; }));
  EXPECT_EQ(es_.Documents("logs-quorvand-1.2.3").size(), 1u);
  closeAll(*b);
}

TEST_F(BuilderTest, CredentialsInTheURLsAreNamedWhenTheSectionAuthenticatesOtherwise) {
  Settings s = settings();
  s.Host.reset();
  s.Hosts = {{"x", "http://u:p@127.0.0.1:" + std::to_string(es_.Port())},
             {"a", "http://v:q@127.0.0.1:" + std::to_string(es_.Port())}};
  {
    testsupport::LogCapture logs("quorvand/pipeline/output/elasticsearch", "warn");
    auto b = build(s, false, "output=b ", "elasticsearch::b");
    ASSERT_TRUE(b);
    closeAll(*b);
    EXPECT_EQ(logs.Count("the user name and password in the url are not sent"), 0);
  }
  {
    testsupport::LogCapture logs("quorvand/pipeline/output/elasticsearch", "warn");
    s.AuthorizationBasicUsername = "elastic";
    s.AuthorizationBasicPassword = "";
    auto b = build(s, false, "output=b ", "elasticsearch::b");
    ASSERT_TRUE(b);
    closeAll(*b);
    EXPECT_EQ(logs.Count("WARN",
                         "[output.elasticsearch::b] hosts.a, hosts.x: the user name and password in the url are not "
                         "sent, authorizationBasicUsername and authorizationBasicPassword authenticate instead"),
              1)
        << logs.Text();
  }
  {
    testsupport::LogCapture logs("quorvand/pipeline/output/elasticsearch", "warn");
    s.AuthorizationBasicUsername.reset();
    s.AuthorizationBasicPassword.reset();
    s.Hosts.erase("a");
    s.Headers = {{"authorization", "ApiKey k"}};
    auto b = build(s, false, "output=b ", "elasticsearch::b");
    ASSERT_TRUE(b);
    closeAll(*b);
    EXPECT_EQ(logs.Count("WARN",
                         "[output.elasticsearch::b] hosts.x: the user name and password in the url are not sent, "
                         "headers.Authorization authenticates instead"),
              1)
        << logs.Text();
  }
}

struct ErrorCase {
  std::string name;
  std::function<void(Settings&)> edit;
  std::string want;  // the start of the error text
};

class BuilderErrorTest : public BuilderTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(BuilderErrorTest, FailsWithTheStepsMessage) {
  Settings s = settings();
  GetParam().edit(s);
  auto b = build(s);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message().substr(0, GetParam().want.size()), GetParam().want) << b.error().Message();
  EXPECT_EQ(es_.RequestCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BuilderErrorTest,
    ::testing::Values(
        ErrorCase{"Selection", [](Settings& s) { s.HostSelection = "sometimes"; }, "invalid URL selection \"sometimes\""},
        ErrorCase{"Host", [](Settings& s) { s.Host = "http://[::1"; }, "failed to parse host: "},
        ErrorCase{"NamedHost", [](Settings& s) { s.Hosts = {{"b", "http://[::1"}}; },
                  "failed to parse hosts.b: "},
        ErrorCase{"MissingFile",
                  [](Settings& s) { s.Put = {{"/_index_template/x", "/nonexistent/quorvand/template.json"}}; },
                  "failed to update /_index_template/x, failed to read file"},
        // A header value that would split the request on the wire names its
        // key and never shows the value.
        ErrorCase{"HeaderValueWithALineBreak", [](Settings& s) { s.Headers = {{"X-Tenant", "a\r\nX-Evil: 1"}}; },
                  "headers.X-Tenant holds a control character (byte 2 of 12): it would break the request headers"},
        ErrorCase{"HeaderValueWithANul", [](Settings& s) { s.Headers = {{"X-Tenant", std::string("a\0b", 3)}}; },
                  "headers.X-Tenant holds a control character (byte 2 of 3)"},
        ErrorCase{"HeaderNameWithABlank", [](Settings& s) { s.Headers = {{"X Tenant", "a"}}; },
                  "headers.X Tenant: \"X Tenant\" is not a valid header name"}),
    [](const auto& info) { return info.param.name; });

TEST_F(BuilderTest, BootstrapPathsAndBodiesExpandTheEnvironmentAndEmptyPathsAreSkipped) {
  testsupport::ScopedEnv env("QV_TEMPLATE", "logs-tpl");
  Settings s = settings();
  s.Put = {{"/_index_template/${QV_TEMPLATE}", file("tpl.json", "{\"name\":\"${QV_TEMPLATE}\"}")},
           {"/_ilm/policy/skipped", ""}};
  auto b = build(s);
  ASSERT_TRUE(b) << b.error().Message();
  closeAll(*b);
  auto reqs = es_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].path, "/_index_template/logs-tpl");
  EXPECT_EQ(reqs[0].body, "{\"name\":\"logs-tpl\"}");
  EXPECT_EQ(reqs[0].headers["content-type"], "application/json");
  EXPECT_EQ(logs_.Count("skipping empty file path for /_ilm/policy/skipped"), 1);
  EXPECT_EQ(logs_.Count("updated /_index_template/logs-tpl"), 1);
}

// A "put." key names its path with or without the leading "/": both reach
// the cluster as the same absolute path.
TEST_F(BuilderTest, ABootstrapPathWithOrWithoutItsLeadingSlashReachesTheCluster) {
  for (const std::string key : {"/_index_template/x", "_index_template/x"}) {
    SCOPED_TRACE(key);
    const size_t before = es_.Requests().size();
    Settings s = settings();
    s.Put = {{key, file("x.json", "{}")}};
    // A path the client cannot send is retried without end: bounded, so
    // that the test fails rather than hangs.
    auto b = CreateElasticSearchOutputBuilder(core::WithTimeout(core::Background(), 30s), false, s, "",
                                              "elasticsearch", base_, "quorvand/9.9", pipeline::EventAnnotations{});
    ASSERT_TRUE(b) << b.error().Message();
    closeAll(*b);
    auto reqs = es_.Requests();
    ASSERT_EQ(reqs.size(), before + 1);
    EXPECT_EQ(reqs.back().method, "PUT");
    EXPECT_EQ(reqs.back().path, "/_index_template/x");
  }
  EXPECT_EQ(logs_.Count("updated /_index_template/x"), 2);
}

TEST_F(BuilderTest, ARefusedBootstrapFailsTheDefaultSection) {
  es_.SetPutStatus("/_index_template/x", 404, "{\"error\":\"no such thing\"}");
  Settings s = settings();
  s.Put = {{"/_index_template/x", file("x.json", "{}")}};
  auto b = build(s);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "failed to update /_index_template/x, request failed");
  EXPECT_EQ(logs_.Count("failed to update /_index_template/x. code 404"), 1);
  EXPECT_EQ(logs_.Count("response: {\"error\":\"no such thing\"}"), 1);
}

TEST_F(BuilderTest, ANamedSectionHoldsItsEventsUntilTheBootstrapSucceeds) {
  es_.SetPutStatus("/_index_template/x", 404);
  Settings s = settings();
  s.Frequency = 5ms;  // the gate's back-off
  s.Put = {{"/_index_template/x", file("x.json", "{}")}};
  s.DataStreamFailedEvents = "failed-{{agent.version}}";
  auto b = build(s, true, "output=n ", "elasticsearch::n");
  ASSERT_TRUE(b) << b.error().Message();
  auto threads = threadsOf(**b);
  ASSERT_EQ(threads.size(), 1u);
  ASSERT_NE(dynamic_cast<heldOutput*>(threads[0].get()), nullptr);
  auto out = (*b)->Build();
  std::atomic<int> acks{0};
  std::atomic<bool> published{false};
  std::jthread publisher([&] {
    (*out)->Publish(pipeline::Context(), event("held", &acks));
    (*out)->Flush(pipeline::Context(), false);
    published = true;
  });
  ASSERT_TRUE(eventually([&] { return es_.RequestCount() >= 3; }));
  EXPECT_FALSE(published.load());
  es_.SetPutStatus("/_index_template/x", 200);
  ASSERT_TRUE(eventually([&] { return acks.load() == 1; }));
  publisher.join();
  EXPECT_EQ(es_.Documents("logs-quorvand-1.2.3").size(), 1u);
  EXPECT_GE(logs_.Count("failed to update /_index_template/x, retrying in"), 2);
  EXPECT_EQ(logs_.Count("the bootstrap requests succeeded, sending the events routed to this output"), 1);
  // The failed-events stream was rendered once from the base fields.
  EXPECT_EQ(engineThread(threads[0])->failedEventsDataStream(), "failed-1.2.3");
  closeAll(*b);
}

TEST_F(BuilderTest, ClosingOneThreadStopsTheGateForAll) {
  es_.SetPutStatus("/_index_template/x", 503);
  Settings s = settings();
  s.Threads = 3;
  s.Frequency = 5ms;
  s.Put = {{"/_index_template/x", file("x.json", "{}")}};
  auto b = build(s, true, "output=g ", "elasticsearch::g");
  ASSERT_TRUE(b);
  auto threads = threadsOf(**b);
  ASSERT_EQ(threads.size(), 3u);
  ASSERT_TRUE(eventually([&] { return es_.RequestCount() >= 1; }));
  ASSERT_TRUE(dynamic_cast<pipeline::Closer&>(*threads[0]).Close());
  std::atomic<int> acks{0};
  // A publish to another thread of the output is refused at once.
  threads[1]->Publish(pipeline::Context(), event("late", &acks));
  EXPECT_TRUE(dynamic_cast<pipeline::Closer&>(*threads[1]).Close());
  EXPECT_TRUE(dynamic_cast<pipeline::Closer&>(*threads[2]).Close());
  EXPECT_EQ(acks.load(), 0);
  EXPECT_EQ(logs_.Count("stopped before the bootstrap requests succeeded, the events routed to this output stay unacked."),
            1);
}

class BuilderTLSTest : public ::testing::Test {
 protected:
  std::unique_ptr<testsupport::TestPKI> pki_ = testsupport::MakeTestPKI();
  testsupport::EsBulkServer es_{testsupport::EsBulkServerOptions{
      .tls = true, .cert_path = pki_->server_cert, .key_path = pki_->server_key}};
  testsupport::LogCapture logs_{"quorvand/pipeline/output/elasticsearch", "warn"};
};

struct TLSCase {
  std::string name;
  std::string host;  // "127.0.0.1" or "localhost"
  bool withCA;
  std::string caName;
  bool insecure;
  bool delivered;
};

class BuilderTLSCaseTest : public BuilderTLSTest, public ::testing::WithParamInterface<TLSCase> {};

TEST_P(BuilderTLSCaseTest, VerifiesTheServerAsConfigured) {
  const TLSCase& c = GetParam();
  Settings s;
  s.Host = "https://" + c.host + ":" + std::to_string(es_.Port());
  s.HTTPEngine = "v2";
  s.Frequency = 5ms;
  if (c.withCA) s.CAPath = pki_->ca_cert;
  s.CAName = c.caName;
  s.Insecure = c.insecure;
  s.Timeout = 5s;
  auto b = CreateElasticSearchOutputBuilder(core::Background(), false, s, "output=tls ", "elasticsearch::tls", nullptr,
                                            "quorvand/9.9", pipeline::EventAnnotations{});
  ASSERT_TRUE(b) << b.error().Message();
  auto out = (*b)->Build();
  std::atomic<int> acks{0};
  auto ev = event("secure", &acks);
  ev->Annotations.Index = "logs-tls";
  (*out)->Publish(pipeline::Context(), std::move(ev));
  (*out)->Flush(pipeline::Context(), false);
  if (c.delivered) {
    ASSERT_TRUE(eventually([&] { return acks.load() == 1; }));
    EXPECT_EQ(es_.Documents("logs-tls").size(), 1u);
  } else {
    auto* t = engineThread(threadsOf(**b)[0]);
    const std::string failed = "elasticsearch_post_failed_requests(code=5xx output=tls thread=0 datastream=logs-tls )";
    (void)t;
    ASSERT_TRUE(eventually([&] {
      for (const auto* m : metrics::defaultRegistry().snapshot()) {
        if (m->name == failed) return std::get<metrics::CounterReport>(m->metric->Read()).Value > 0;
      }
      return false;
    }));
    EXPECT_EQ(acks.load(), 0);
    EXPECT_EQ(es_.RequestCount(), 0);
  }
  closeAll(*b);
}

INSTANTIATE_TEST_SUITE_P(Cases, BuilderTLSCaseTest,
                         ::testing::Values(TLSCase{"CAPath", "127.0.0.1", true, "", false, true},
                                           TLSCase{"CAName", "127.0.0.1", true, "localhost", false, true},
                                           TLSCase{"WrongCAName", "127.0.0.1", true, "other.quorvand.test", false,
                                                   false},
                                           TLSCase{"UnknownCA", "127.0.0.1", false, "", false, false},
                                           TLSCase{"Insecure", "127.0.0.1", false, "", true, true}),
                         [](const auto& info) { return info.param.name; });

}}  // namespace
}  // namespace quorvand::pipeline::output::elasticsearch
