#include "pipeline/input/prometheus/scrape_input.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/clock.h"

#include "core/httpx/client.h"
#include "core/httpx/options.h"
#include "core/httpx/response.h"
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
  BodyBudget& budget = ScrapeBodyBudget();
  ASSERT_EQ(budget.Held(), 0);
  // Another holds every MiB: this scrape has its answer's head but waits
  // for room before it reads a byte of the body.
  const int64_t mib = budget.limits().step;
  std::deque<BodyBudget::Room> others;
  others.emplace_back(budget, std::weak_ptr<BodyBudget::Stallable>{});
  ASSERT_TRUE(others.back().Grow(ctx, budget.limits().total));
  std::atomic<bool> returned{false};
  core::Result<std::unique_ptr<Event>> first = nullptr;
  auto in = make("events");
  std::thread t([&] {
    first = in->Next(ctx);
    returned = true;
  });
  ASSERT_TRUE(srv.WaitForRequests(1));
  for (int i = 0; i < 3000 && budget.Waiting() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(budget.Waiting(), 1u);
  EXPECT_FALSE(returned.load());
  others.clear();
  t.join();
  ASSERT_TRUE(first && *first);
  // While the reading goes on it holds the room its body filled (a
  // compressed one: what it inflated to), one step.
  EXPECT_EQ(budget.Held(), mib);
  auto [n, err] = cycle(*in);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(budget.Held(), 0);

  // A scrape stopped while it waits holds nothing.
  others.emplace_back(budget, std::weak_ptr<BodyBudget::Stallable>{});
  ASSERT_TRUE(others.back().Grow(ctx, budget.limits().total));
  core::Context cancel = core::WithCancel(ctx);
  pipeline::Context stopping(cancel);
  std::thread s([&] { first = in->Next(stopping); });
  for (int i = 0; i < 3000 && budget.Waiting() == 0; ++i) std::this_thread::sleep_for(10ms);
  cancel.Cancel();
  s.join();
  EXPECT_FALSE(first);
  others.clear();
  EXPECT_EQ(budget.Held(), 0);

  // An input dropped in the middle of a reading gives its room back.
  auto second = in->Next(ctx);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(budget.Held(), mib);
  in.reset();
  EXPECT_EQ(budget.Held(), 0);
}

// Targets for the body budget's tests: inputs of their own clock, interval
// and budget, and a way to drive a scrape on a task of its own.
struct ScrapeRoom : ::testing::Test {
  std::shared_ptr<core::httpx::ClientBase> client = [] {
    auto c = core::httpx::New({core::httpx::WithTimeout(120s)});
    return std::shared_ptr<core::httpx::ClientBase>(std::move(*c));
  }();
  pipeline::Context ctx;

  std::shared_ptr<Input> target(const std::string& url, core::Duration interval = 2s,
                                core::Clock& clock = core::RealClock(), BodyBudget& budget = ScrapeBodyBudget()) {
    auto u = parseEndpoint(url);
    EXPECT_TRUE(u);
    EventAnnotations ann;
    ann.Source = url;
    auto in = NewPrometheusInput(client, *u, interval, nullptr, false, {}, {}, {}, ann, routing("events"), clock,
                                 budget);
    EXPECT_TRUE(in->Initialize(ctx));
    return in;
  }

  // One scrape to its end: the events, or -1 when it failed.
  static int scrape(Input& in, const pipeline::Context& ctx) {
    int n = 0;
    for (int i = 0; i < 10'000'000; ++i) {
      auto ev = in.Next(ctx);
      if (!ev) return core::Is(ev.error(), ErrNoData) ? n : -1;
      if (*ev) ++n;
    }
    return -1;
  }

  // A task that runs fn while the test goes on.
  struct background {
    std::atomic<bool> done{false};
    std::thread t;
    explicit background(std::function<void()> fn)
        : t([this, fn = std::move(fn)] {
            fn();
            done = true;
          }) {}
    ~background() {
      if (t.joinable()) t.join();
    }
    bool waitDone(std::chrono::seconds bound = 30s) {
      for (auto until = std::chrono::steady_clock::now() + bound; !done && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(10ms);
      return done;
    }
  };

  // The open-ended answers a target gave, to end them all at once.
  struct openAnswers {
    std::mutex mu;
    std::vector<std::shared_ptr<testsupport::HTTPStream>> all;
    std::shared_ptr<testsupport::HTTPStream> open(HTTPAnswer& a) {
      a.stream = std::make_shared<testsupport::HTTPStream>();
      std::lock_guard l(mu);
      all.push_back(a.stream);
      return a.stream;
    }
    void each(const std::function<void(testsupport::HTTPStream&)>& fn) {
      std::lock_guard l(mu);
      for (auto& st : all) fn(*st);
    }
  };

  // A target that answers two samples at once.
  static std::unique_ptr<LoopbackHTTPServer> quickTarget() {
    return std::make_unique<LoopbackHTTPServer>([](const HTTPRequest&) {
      HTTPAnswer a;
      a.body = "a 1\nb 2\n";
      a.gzip = true;
      return a;
    });
  }

  static bool waitFor(const std::function<bool()>& f) {
    for (int i = 0; i < 3000 && !f(); ++i) std::this_thread::sleep_for(10ms);
    return f();
  }

  // An exposition of about `bytes`, in lines of distinct series.
  static std::string exposition(size_t bytes, std::string_view prefix = "s") {
    std::string out;
    out.reserve(bytes + 64);
    for (int i = 0; out.size() < bytes; ++i) out += fmt::format("{}_{}{{x=\"abcdefghijklmnop\"}} {}\n", prefix, i, i);
    return out;
  }
};

// Four targets that answer with a large declared length, or none, or a
// compressed body, and then send little or nothing, beside an ordinary one:
// each slow one holds a step, and the ordinary one is scraped at once.
TEST_F(ScrapeRoom, TargetsThatTrickleHoldWhatTheySentAndOthersGoOnBeside) {
  BodyBudget& budget = ScrapeBodyBudget();
  ASSERT_EQ(budget.Held(), 0);
  testsupport::LogCapture logs("quorvand/pipeline/input/prometheus", "info");
  auto declared = std::make_shared<const std::string>(core::httpx::kBodyBufferLimit, '#');
  const std::string gz = testsupport::GzipBytes(exposition(1 << 20));
  openAnswers streams;
  LoopbackHTTPServer slow([&](const HTTPRequest& r) {
    HTTPAnswer a;
    if (r.path == "/declared") {
      a.shared_body = declared;
      a.hold_body = true;
      return a;
    }
    auto st = streams.open(a);
    if (r.path == "/gzip") {
      a.headers.emplace_back("Content-Encoding", "gzip");
      st->Write(gz.substr(0, 4096));
    } else {
      st->Write(exposition(4096));
    }
    return a;
  });
  auto quick = quickTarget();
  std::vector<std::shared_ptr<Input>> slowInputs;
  std::vector<std::unique_ptr<background>> reads;
  for (const char* path : {"/declared", "/plain", "/gzip", "/plain2"}) {
    slowInputs.push_back(target(slow.URL() + path));
    Input& in = *slowInputs.back();
    reads.push_back(std::make_unique<background>([&in, this] { (void)in.Next(ctx); }));
  }
  EXPECT_TRUE(waitFor([&] { return budget.Holders() == 4; })) << budget.Holders();
  EXPECT_LE(budget.Held(), 4 * budget.limits().step);

  auto quickIn = target(quick->URL() + "/metrics");
  std::atomic<int> scraped{0};
  background quickReads([&] {
    for (int i = 0; i < 5; ++i) {
      if (scrape(*quickIn, ctx) == 2) ++scraped;
    }
  });
  EXPECT_TRUE(quickReads.waitDone()) << "scraped " << scraped.load() << " of 5 beside the slow targets";
  // Whatever happened, the slow targets end now.
  slow.ReleaseHeld();
  streams.each([](testsupport::HTTPStream& st) { st.Cut(); });
  for (auto& r : reads) EXPECT_TRUE(r->waitDone());
  EXPECT_EQ(scraped.load(), 5);
  EXPECT_EQ(logs.Count("for room to read its body in"), 0) << logs.Text();
}

// Sixteen ordinary compressed targets are read at once: what a compressed
// body might inflate to takes no room before it comes.
TEST_F(ScrapeRoom, SixteenCompressedTargetsAreReadAtOnce) {
  BodyBudget& budget = ScrapeBodyBudget();
  ASSERT_EQ(budget.Held(), 0);
  const std::string text = exposition(64 << 10);
  const std::string gz = testsupport::GzipBytes(text);
  openAnswers streams;
  LoopbackHTTPServer srv([&](const HTTPRequest&) {
    HTTPAnswer a;
    a.headers.emplace_back("Content-Encoding", "gzip");
    streams.open(a)->Write(gz.substr(0, gz.size() / 2));
    return a;
  });
  std::vector<std::shared_ptr<Input>> inputs;
  std::vector<std::unique_ptr<background>> reads;
  std::atomic<int> scraped{0};
  const int lines = static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  for (int i = 0; i < 16; ++i) {
    inputs.push_back(target(srv.URL() + fmt::format("/t{}", i)));
    Input& in = *inputs.back();
    reads.push_back(std::make_unique<background>([&in, &scraped, lines, this] {
      if (scrape(in, ctx) == lines) ++scraped;
    }));
  }
  EXPECT_TRUE(waitFor([&] { return budget.Holders() == 16; })) << budget.Holders() << " read at once";
  streams.each([&](testsupport::HTTPStream& st) {
    st.Write(gz.substr(gz.size() / 2));
    st.End();
  });
  for (auto& r : reads) EXPECT_TRUE(r->waitDone());
  EXPECT_EQ(scraped.load(), 16);
  EXPECT_EQ(budget.Held(), 0);
}

// 16 MiB for the process, 9 at most a body (those of these tests), 4 kept
// for scrapes within their first MiB.
constexpr BodyBudget::Limits kScaled{16 << 20, 4 << 20, 1 << 20, 1 << 20, 9 << 20};

// Large bodies that came fast and then stall leave the reserve: an
// ordinary target is scraped beside them.
TEST_F(ScrapeRoom, LargeBodiesLeaveTheReserveToOthers) {
  BodyBudget budget(kScaled);
  openAnswers streams;
  const std::string mib = exposition(1 << 20);
  LoopbackHTTPServer large([&](const HTTPRequest&) {
    HTTPAnswer a;
    auto st = streams.open(a);
    for (int i = 0; i < 8; ++i) st->Write(mib);
    return a;
  });
  auto quick = quickTarget();
  std::vector<std::shared_ptr<Input>> inputs;
  std::vector<std::unique_ptr<background>> reads;
  for (int i = 0; i < 4; ++i) {
    inputs.push_back(target(large.URL() + fmt::format("/l{}", i), 2s, core::RealClock(), budget));
    Input& in = *inputs.back();
    reads.push_back(std::make_unique<background>([&in, this] { (void)scrape(in, ctx); }));
    // One after another, so that the first is the oldest.
    EXPECT_TRUE(waitFor([&] { return budget.Holders() == static_cast<size_t>(i + 1); }));
  }
  // The first took its 8 MiB and waits for more bytes; the others wait for
  // room past their first MiB with the reserve free.
  EXPECT_TRUE(waitFor([&] { return budget.Waiting() == 3; })) << budget.Waiting() << " waiting";
  EXPECT_LE(budget.Held(), 14 << 20);
  auto quickIn = target(quick->URL() + "/metrics", 2s, core::RealClock(), budget);
  std::atomic<int> scraped{0};
  background quickReads([&] {
    for (int i = 0; i < 3; ++i) {
      if (scrape(*quickIn, ctx) == 2) ++scraped;
    }
  });
  EXPECT_TRUE(quickReads.waitDone());
  streams.each([](testsupport::HTTPStream& st) { st.Cut(); });
  for (auto& r : reads) EXPECT_TRUE(r->waitDone());
  EXPECT_EQ(scraped.load(), 3);
  EXPECT_EQ(budget.Held(), 0);
}

// Large bodies whose output took their first sample and then nothing more
// hold room a target routed elsewhere needs: once they have waited on
// their output for the stall bound, a waiting scrape drops them and goes
// on, and they are told.
TEST_F(ScrapeRoom, AStalledOutputGivesItsBodysRoomToAWaitingScrape) {
  BodyBudget budget(kScaled);
  core::FakeClock clock;
  testsupport::LogCapture logs("quorvand/pipeline/input/prometheus", "info");
  // Just within 7 and 5 MiB.
  const std::string seven = exposition((7 << 20) - 64), five = exposition((5 << 20) - 64);
  LoopbackHTTPServer srv([&](const HTTPRequest& r) {
    HTTPAnswer a;
    a.body = r.path == "/five" ? five : seven;
    return a;
  });
  // Routed to a stalled collector: one event taken, then nothing.
  auto a = target(srv.URL() + "/seven", 2s, clock, budget);
  auto b = target(srv.URL() + "/five", 2s, clock, budget);
  ASSERT_TRUE(a->Next(ctx));
  ASSERT_TRUE(b->Next(ctx));
  EXPECT_EQ(budget.Held(), 12 << 20);

  // Routed to devnull: it takes what it is given at once.
  auto devnull = target(srv.URL() + "/devnull", 2s, clock, budget);
  const int lines = static_cast<int>(std::count(seven.begin(), seven.end(), '\n'));
  std::atomic<int> scraped{0};
  background reads([&] {
    for (int i = 0; i < 3; ++i) {
      if (scrape(*devnull, ctx) == lines) ++scraped;
    }
  });
  ASSERT_TRUE(waitFor([&] { return budget.Waiting() == 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(scraped.load(), 0);
  clock.Advance(BodyBudget::kHandOnStall);
  EXPECT_TRUE(reads.waitDone());
  EXPECT_EQ(scraped.load(), 3);
  EXPECT_EQ(budget.Held(), 0);
  EXPECT_EQ(logs.Count("its output has taken nothing for 5 s while other scrapes wait for room to read their "
                       "bodies in: the rest of this scrape is dropped"),
            2)
      << logs.Text();
  EXPECT_EQ(logs.Count("its 7 MiB of body room given back (the 1 samples before went on)"), 1) << logs.Text();
  EXPECT_EQ(logs.Count(srv.URL() + "/seven (" + srv.URL() + "/seven) - its output"), 1) << logs.Text();
  EXPECT_EQ(logs.Count("[loss=output_stalled bytes="), 2) << logs.Text();
  // The dropped scrapes end their cycle; the next ones are read whole.
  for (auto* in : {a.get(), b.get()}) {
    auto ended = in->Next(ctx);
    ASSERT_FALSE(ended);
    EXPECT_TRUE(core::Is(ended.error(), ErrNoData));
    EXPECT_GT(scrape(*in, ctx), 0);
  }
  EXPECT_EQ(budget.Held(), 0);
}

// A scrape that waits for room past its interval is told, once, at WARN
// with its target.
TEST_F(ScrapeRoom, AWaitPastTheIntervalIsToldAtWarn) {
  BodyBudget budget(kScaled);
  core::FakeClock clock;
  testsupport::LogCapture logs("quorvand/pipeline/input/prometheus", "info");
  auto quick = quickTarget();
  LoopbackHTTPServer& srv = *quick;
  std::deque<BodyBudget::Room> others;
  for (int64_t want : {12 << 20, 1 << 20, 1 << 20, 1 << 20, 1 << 20}) {
    others.emplace_back(budget, std::weak_ptr<BodyBudget::Stallable>{});
    ASSERT_TRUE(others.back().Grow(ctx, want));
  }
  auto in = target(srv.URL() + "/metrics", 2s, clock, budget);
  std::atomic<int> n{-2};
  background reads([&] { n = scrape(*in, ctx); });
  ASSERT_TRUE(waitFor([&] { return budget.Waiting() == 1; }));
  clock.Advance(1s);
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(logs.CountLevel("WARN"), 0) << logs.Text();
  clock.Advance(1s);
  EXPECT_TRUE(waitFor([&] { return logs.CountLevel("WARN") == 1; })) << logs.Text();
  clock.Advance(10s);
  std::this_thread::sleep_for(150ms);
  others.clear();
  EXPECT_TRUE(reads.waitDone());
  EXPECT_EQ(n.load(), 2);
  EXPECT_EQ(logs.Count(srv.URL() + "/metrics (" + srv.URL() +
                       "/metrics) - the scrape has waited 2 s for room to read its body in, past its "
                                   "interval of 2 s: the bodies of other scrapes hold the 16 MiB of the process"),
            1)
      << logs.Text();
  EXPECT_EQ(logs.CountLevel("WARN"), 1) << logs.Text();
}

}}  // namespace
}  // namespace quorvand::pipeline::input::prometheus
