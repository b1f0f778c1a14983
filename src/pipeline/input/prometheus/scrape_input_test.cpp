#include "pipeline/input/prometheus/scrape_input.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <string>
#include <vector>

#include "core/httpx/client.h"
#include "core/httpx/options.h"
#include "pipeline/errors.h"
#include "pipeline/input/prometheus/credentials.h"
#include "pipeline/input/prometheus/emitter.h"
#include "pipeline/input/prometheus/parse_metrics.h"
#include "tests/support/httpserver/loopback_http_server.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::input::prometheus {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testsupport::HTTPAnswer;
using testsupport::HTTPRequest;
using testsupport::LoopbackHTTPServer;

TEST(WithoutCredentials, Forms) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"https://user:pw@host:9100/metrics?token=x#frag", "https://host:9100/metrics"},
      {"http://user:p/w@host:9100/metrics", "http://<host withheld>"},
      {"user:pw@host:9100/metrics", "<host withheld>"},
      {"host:9100/metrics?x=1", "host:9100/metrics"},
      {"http://host/metrics#a?b", "http://host/metrics"},
      {"http://a@b@host/m", "http://host/m"},
      {"//host/p?q", "//host/p"},
      {"http://host", "http://host"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(WithoutCredentials(in), want) << in;
}

TEST(WithoutCredentials, RequestErrorsOfWithheldHostsLoseTheirCause) {
  auto req = core::httpx::MakeURLError("Get", "http://u:p/w@host/m", core::Error("dial tcp host: refused"));
  auto scrubbed = errorWithoutCredentials(req);
  const auto* ue = core::As<core::httpx::URLError>(scrubbed);
  ASSERT_NE(ue, nullptr);
  EXPECT_EQ(ue->url, "http://<host withheld>");
  EXPECT_TRUE(core::Is(scrubbed, errReasonWithheld));
  EXPECT_EQ(scrubbed.Message().find("refused"), std::string::npos);

  auto parse = core::httpx::MakeURLError("parse", "http://u:p/w@host/m", core::Error("invalid port"));
  auto kept = errorWithoutCredentials(parse);
  EXPECT_FALSE(core::Is(kept, errReasonWithheld));
  EXPECT_NE(kept.Message().find("invalid port"), std::string::npos);

  auto plain = core::httpx::MakeURLError("Get", "http://u:pw@host/m?k=s", core::Error("refused"));
  EXPECT_EQ(core::As<core::httpx::URLError>(errorWithoutCredentials(plain))->url, "http://host/m");
  core::Error other("something else");
  EXPECT_TRUE(errorWithoutCredentials(other).SameAs(other));

  auto bad = parseEndpoint("http://user:secret@host:99999x/m");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().find("secret"), std::string::npos) << bad.error().Message();
}

MetricsRouting routing(std::string t) {
  MetricsRouting r;
  r.IndexType = std::move(t);
  return r;
}

struct Scrape : ::testing::Test {
  std::atomic<int> mode{0};  // 0 answer, 1 fail with 500
  LoopbackHTTPServer srv{[this](const HTTPRequest&) {
    HTTPAnswer a;
    if (mode.load() == 1) {
      a.status = 500;
      a.body = "broken";
      return a;
    }
    a.body = "# TYPE a counter\na_total 1\nb{x=\"1\"} 2\nb{x=\"2\"} 3\n";
    a.gzip = true;
    return a;
  }};
  std::shared_ptr<core::httpx::ClientBase> client = [] {
    auto c = core::httpx::New({core::httpx::WithTimeout(60s)});
    return std::shared_ptr<core::httpx::ClientBase>(std::move(*c));
  }();
  pipeline::Context ctx;

  std::shared_ptr<Input> make(std::string indexType, std::string url = "") {
    auto u = parseEndpoint(url.empty() ? srv.URL() + "/metrics" : url);
    EXPECT_TRUE(u);
    EventAnnotations ann;
    ann.Source = "http://user:pw@src/metrics?token=t";
    auto in = NewPrometheusInput(client, *u, 1s, nullptr, false, {}, {}, {}, ann, routing(std::move(indexType)));
    EXPECT_TRUE(in->Initialize(ctx));
    return in;
  }

  // Results until the first error.
  std::pair<int, core::Error> cycle(Input& in) {
    int n = 0;
    for (int i = 0; i < 100; ++i) {
      auto ev = in.Next(ctx);
      if (!ev) return {n, ev.error()};
      if (*ev) ++n;
    }
    return {n, core::Error("no end")};
  }
};

TEST_F(Scrape, EventsRoutingHandsOutOneEventPerCallThenNoData) {
  auto in = make("events");
  EXPECT_EQ(in->Name(), "prometheus");
  auto conf = in->Initialize(ctx);
  EXPECT_EQ((*conf)->Annotations->Type, "prometheus");
  EXPECT_EQ((*conf)->Polling, 1s);
  auto first = in->Next(ctx);
  ASSERT_TRUE(first && *first) << (first ? "" : first.error().Message());
  EXPECT_EQ((*first)->Message.view(), "v=1");
  EXPECT_EQ(srv.RequestCount(), 1u);
  auto [n, err] = cycle(*in);
  EXPECT_EQ(n, 2);
  EXPECT_TRUE(core::Is(err, ErrNoData));
  EXPECT_EQ(srv.RequestCount(), 1u);
  EXPECT_EQ(srv.Requests()[0].path, "/metrics");
}

TEST_F(Scrape, MetricsRoutingHandsOutTheBurstThenOneNoData) {
  auto in = make("metrics");
  auto [n, err] = cycle(*in);
  EXPECT_EQ(n, 3);  // no labels, x=1, x=2
  EXPECT_TRUE(core::Is(err, ErrNoData));
  auto [n2, err2] = cycle(*in);
  EXPECT_EQ(n2, 3);
  EXPECT_EQ(srv.RequestCount(), 2u);
}

TEST(ScrapePieces, MetricsOfALargeScrapeGoInPiecesWithoutEndingTheCycle) {
  // 300,000 names without labels: more than one piece packs, and their
  // one label set takes many metric events.
  constexpr int kNames = 300000;
  std::string body;
  for (int i = 0; i < kNames; ++i) body += "m" + std::to_string(i) + " " + std::to_string(i) + "\n";
  LoopbackHTTPServer srv([&body](const HTTPRequest&) {
    HTTPAnswer a;
    a.body = body;
    return a;
  });
  auto client = core::httpx::New({core::httpx::WithTimeout(60s)});
  auto u = parseEndpoint(srv.URL() + "/metrics");
  ASSERT_TRUE(u);
  auto in = NewPrometheusInput(std::shared_ptr<core::httpx::ClientBase>(std::move(*client)), *u, 1s, nullptr, false,
                               {}, {}, {}, {}, routing("metrics"));
  pipeline::Context ctx;
  ASSERT_TRUE(in->Initialize(ctx));
  for (int scrape = 0; scrape < 2; ++scrape) {
    std::vector<bool> seen(kNames);
    int values = 0, events = 0;
    for (;;) {
      auto ev = in->Next(ctx);
      if (!ev) {
        EXPECT_TRUE(core::Is(ev.error(), ErrNoData)) << ev.error().Message();
        break;
      }
      ++events;
      size_t bytes = 0;
      for (const auto& mv : (*ev)->Metrics) {
        const int i = std::stoi(mv.Name.substr(1));
        EXPECT_FALSE(seen[i]) << mv.Name;
        EXPECT_EQ(mv.Value, i);
        seen[i] = true;
        ++values;
        bytes += mv.Name.size() + sampleEmitter::kValueBytes;
      }
      EXPECT_LE(bytes, sampleEmitter::kRecordBytes);
    }
    EXPECT_EQ(values, kNames) << "scrape " << scrape;
    EXPECT_GT(events, 1);
    EXPECT_EQ(srv.RequestCount(), static_cast<size_t>(scrape + 1)) << "a scrape's cycle ended early";
  }
}

TEST_F(Scrape, FailuresAreCountedAndLoggedWithEscalation) {
  testsupport::LogCapture logs("quorvand/pipeline/input/prometheus", "debug");
  auto in = make("events");
  const std::string endpoint = srv.URL() + "/metrics";
  auto* fetch = parserErrorsVec().WithLabels({std::string_view(endpoint), "fetch"});
  const int64_t before = fetch->Get().Value;
  mode = 1;
  for (int i = 0; i < 3; ++i) {
    auto r = in->Next(ctx);
    ASSERT_FALSE(r);
    EXPECT_TRUE(core::Is(r.error(), ErrNoData));
  }
  EXPECT_EQ(fetch->Get().Value, before + 3);
  mode = 0;
  auto [n, err] = cycle(*in);
  EXPECT_EQ(n, 3);
  const std::string prefix = endpoint + " (http://src/metrics) - scrape failed";
  EXPECT_EQ(logs.Count(prefix + ", trying again at the next interval."), 1) << logs.Text();
  EXPECT_EQ(logs.Count(prefix + ", 2 attempts in a row."), 1);
  EXPECT_EQ(logs.Count(prefix + ", 3 attempts in a row."), 1);
  EXPECT_EQ(logs.Count(endpoint + " (http://src/metrics) - scrape answered again after 3 failed attempts in a row"), 1);
  EXPECT_EQ(logs.Text().find("pw"), std::string::npos);
}

TEST_F(Scrape, OneFailureThenSuccessLogsOnlyTheDebugLine) {
  testsupport::LogCapture logs("quorvand/pipeline/input/prometheus", "debug");
  auto in = make("events");
  mode = 1;
  ASSERT_FALSE(in->Next(ctx));
  mode = 0;
  cycle(*in);
  EXPECT_EQ(logs.Count("scrape failed, trying again"), 1);
  EXPECT_EQ(logs.Count("scrape answered again"), 0);
  EXPECT_EQ(logs.CountLevel("WARN"), 0);
}

TEST_F(Scrape, RefusedConnectionCountsFetchAndRecovers) {
  int port = 0;
  {
    LoopbackHTTPServer gone;
    port = gone.Port();
  }
  auto in = make("events", "http://127.0.0.1:" + std::to_string(port) + "/metrics");
  auto r = in->Next(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), ErrNoData));
}

TEST_F(Scrape, CloseDuringAScrapeDropsItsMetricsAndEndsExhausted) {
  auto in = make("both");
  auto first = in->Next(ctx);
  ASSERT_TRUE(first && *first);
  ASSERT_TRUE(std::dynamic_pointer_cast<Closer>(in)->Close());
  int events = 0;
  core::Error end("none");
  for (int i = 0; i < 10; ++i) {
    auto r = in->Next(ctx);
    if (!r) {
      end = r.error();
      break;
    }
    EXPECT_FALSE((*r)->MetricsIndex);
    ++events;
  }
  EXPECT_EQ(events, 2);
  EXPECT_TRUE(core::Is(end, ErrExhausted));
}

TEST_F(Scrape, BodyOverTheLimitFailsAsBuffer) {
  srv.SetHandler([](const HTTPRequest&) {
    HTTPAnswer a;
    a.body.assign(64 * 1024 * 1024 + 1, '#');
    return a;
  });
  testsupport::LogCapture logs("quorvand/pipeline/input/prometheus", "debug");
  auto in = make("events");
  const std::string endpoint = srv.URL() + "/metrics";
  auto* buffer = parserErrorsVec().WithLabels({std::string_view(endpoint), "buffer"});
  const int64_t before = buffer->Get().Value;
  auto r = in->Next(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), ErrNoData));
  EXPECT_EQ(buffer->Get().Value, before + 1);
  EXPECT_EQ(logs.Count("response body exceeds 67108864 bytes (BodyBuffer limit)"), 1) << logs.Text();
}


TEST_F(Scrape, ABodyEndingInsideALineIsToldOnceWithWhatWasDropped) {
  struct Row {
    std::string body;
    int events;
    int warns;
  };
  // Ended by the connection's close: cut inside a line, then whole.
  for (const Row& row : {Row{"a 1\nb 2\nc 3", 2, 1}, Row{"a 1\nb 2\nc 3\n", 3, 0}}) {
    SCOPED_TRACE(row.body);
    srv.SetHandler([&row](const HTTPRequest&) {
      HTTPAnswer a;
      a.body = row.body;
      a.no_length = true;
      a.close = true;
      return a;
    });
    testsupport::LogCapture logs("quorvand/pipeline/input/prometheus", "debug");
    auto in = make("events");
    auto [n, err] = cycle(*in);
    EXPECT_EQ(n, row.events);
    EXPECT_TRUE(core::Is(err, ErrNoData)) << err.Message();
    EXPECT_EQ(logs.CountLevel("WARN"), row.warns) << logs.Text();
    EXPECT_EQ(logs.Count("the body ended inside a line: its last 3 bytes, without a line feed, were dropped (the "
                         "target closed the connection early, or does not end its last line); the 2 samples before "
                         "them were sent"),
              row.warns)
        << logs.Text();
  }
}

TEST_F(Scrape, AScrapeWaitsForRoomInTheBodyBudgetAndGivesItBack) {
  core::Semaphore& budget = ScrapeBodyBudget();
  const int64_t all = budget.Available();
  ASSERT_EQ(all, kScrapeBodyBudget >> 20);
  // Another scrape holds every MiB: this one has its answer's head but
  // waits for room before reading the body.
  ASSERT_TRUE(budget.Acquire(ctx, all));
  std::atomic<bool> returned{false};
  core::Result<std::unique_ptr<Event>> first = nullptr;
  auto in = make("events");
  std::thread t([&] {
    first = in->Next(ctx);
    returned = true;
  });
  for (int i = 0; i < 3000 && srv.RequestCount() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(srv.RequestCount(), 1u);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(returned.load());
  budget.Release(all);
  t.join();
  ASSERT_TRUE(first && *first);
  // While the reading goes on it holds room for its body (a compressed
  // one: the whole limit until read, then what it took).
  EXPECT_EQ(budget.Available(), all - 1);
  auto [n, err] = cycle(*in);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(budget.Available(), all);

  // A scrape stopped while it waits holds nothing.
  ASSERT_TRUE(budget.Acquire(ctx, all));
  core::Context cancel = core::WithCancel(ctx);
  pipeline::Context stopping(cancel);
  std::thread s([&] { first = in->Next(stopping); });
  for (int i = 0; i < 3000 && srv.RequestCount() < 2; ++i) std::this_thread::sleep_for(10ms);
  cancel.Cancel();
  s.join();
  EXPECT_FALSE(first);
  budget.Release(all);
  EXPECT_EQ(budget.Available(), all);

  // An input dropped in the middle of a reading gives its room back.
  auto second = in->Next(ctx);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(budget.Available(), all - 1);
  in.reset();
  EXPECT_EQ(budget.Available(), all);
}

}}  // namespace
}  // namespace quorvand::pipeline::input::prometheus
