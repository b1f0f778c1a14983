/*
 * Runs the HTTP client against a fake engine to check two things: the event stream, and how the
 * client decides which of a container's addresses belong to an ingress network. The stream tests
 * follow a request from its query to the bytes read back, then to a close, a refusal or a cut. The
 * ingress tests go from whole containers, through single lookups whose answers may be cached, down
 * to the cache itself. Metric totals carry over between cases, so they are compared with a reading
 * taken just before the call.
 */
#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/httpx/response.h"
#include "core/metrics/metrics.h"
#include "pipeline/input/docker/client/http/http_testutil.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::input::docker::client::http {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using namespace testing;
using testsupport::LogCapture;

constexpr char kLogger[] = "quorvand/pipeline/input/docker";

// Returns the running total, so a caller has to take the difference around its own call.
int64_t streamsCounted() {
  return core::metrics::GetCounter("docker_http_client_stream_events_counter",
                                   "Number of StreamEvents calls issued against the Docker daemon (/events) by the "
                                   "HTTP client; one increment per call, regardless of how many events the stream "
                                   "then yields.")
      ->Get()
      .Value;
}

// Fixed times let the expected query strings be written out as literals.
Time at(int64_t seconds) { return Time(std::chrono::seconds(seconds)); }

// Reads from the body until `want` bytes came (or the body ended).
std::string readSome(core::httpx::ClientResponse& r, size_t want) {
  std::string out;
  char buf[4096];
  // One Read may return less than a whole line, hence the loop. It stops at `want` because the
  // stream stays open and a further Read could wait for an event that is not coming. An error also
  // ends it, and shows up as a short result.
  while (out.size() < want) {
    auto n = r.BodyReader()->Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

TEST(StreamEventsTest, BuildsTheQueryAndHandsTheOpenStreamBack) {
  struct Case {
    const char* name;
    Time since, until;
    Filters filters;
    std::string target;
    bool warns;
  };
  auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  // Taken from the same `now` as the case below, so the expected until is exactly this plus 3600,
  // whatever the fraction of a second.
  auto nowSeconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  // The half second in SinceAndUntil must vanish from the query. The Filters case gives type
  // before event but expects event first, as the keys are written in sorted order, while the
  // values start and die keep theirs. The warning is expected just for an until that lies an hour
  // ahead; an open end does not cause it.
  const Case cases[] = {
      {"Unbounded", kZeroTime, kZeroTime, {}, "/v1.44/events", false},
      {"SinceAndUntil", at(1700000000) + 500ms, at(1700000100), {}, "/v1.44/events?since=1700000000&until=1700000100",
       false},
      {"UntilBeyondTheTimeout", kZeroTime, now + 1h, {},
       "/v1.44/events?until=" + std::to_string(nowSeconds + 3600), true},
      {"Filters",
       kZeroTime,
       kZeroTime,
       {{"type", {"container"}}, {"event", {"start", "die"}}},
       "/v1.44/events?filters=%7B%22event%22%3A%5B%22start%22%2C%22die%22%5D%2C%22type%22%3A%5B%22container%22%5D%7D",
       false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new engine for each case keeps its request at index 0 of EventsRequests().
    Engine engine;
    auto client = engine.client();
    LogCapture logs(kLogger, "debug");
    int64_t before = streamsCounted();
    core::Context ctx = core::WithCancel(core::Background());
    auto r = client->StreamEvents(ctx, tc.since, tc.until, tc.filters);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(streamsCounted(), before + 1);
    auto stream = engine->WaitEvents();
    // An ASSERT, as the stream is dereferenced below.
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(engine->EventsRequests()[0].target, tc.target);
    EXPECT_EQ(logs.Count("WARN", "required to stream events for duration longer than default timeout for the client"),
              tc.warns ? 1 : 0);
    // Events arrive as the engine writes them, on the open connection.
    std::string line = R"({"status":"start","id":"abc","Type":"container","Action":"start","time":1700000001})"
                       "\n";
    // The engine's side is still open during this read, so getting the line back shows that it was
    // not held until the stream's end.
    stream->Write(line);
    EXPECT_EQ(readSome(**r, line.size()), line);
    stream->Write(line + line);
    EXPECT_EQ(readSome(**r, 2 * line.size()), line + line);
    // Closing the response ends the stream on the engine's side.
    ASSERT_TRUE((*r)->Close());
    EXPECT_TRUE(stream->WaitClientGone());
    ctx.Cancel();
  }
}

TEST(StreamEventsTest, AskedAtTheNegotiatedVersionAndCountedWhenItFails) {
  Engine engine;
  // Set before the client is made, so that negotiation cannot see the fake's usual version, 1.44
  // in the test above.
  engine->SetMaxAPIVersion("1.43");
  auto client = engine.client();
  core::Context ctx = core::WithCancel(core::Background());
  auto r = client->StreamEvents(ctx, kZeroTime, kZeroTime, {});
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_NE(engine->WaitEvents(), nullptr);
  EXPECT_EQ(engine->EventsRequests()[0].path, "/v1.43/events");
  (void)(*r)->Close();

  // Installed after the first stream succeeded, so the failure comes from /events itself and not
  // from negotiating the version.
  engine->On("/events", [](const HTTPRequest&, int) -> std::optional<HTTPAnswer> {
    return FakeEngine::Status(500, "events unavailable");
  });
  // An HTTP 500 is expected under the "transport" kind of error.
  int64_t before = requestErrors("getevents", "transport");
  auto failed = client->StreamEvents(ctx, kZeroTime, kZeroTime, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(requestErrors("getevents", "transport"), before + 1);
  ctx.Cancel();
}

TEST(StreamEventsTest, AStreamCutByTheEngineEndsTheBodyWithAnError) {
  Engine engine;
  auto client = engine.client();
  core::Context ctx = core::WithCancel(core::Background());
  auto r = client->StreamEvents(ctx, kZeroTime, kZeroTime, {});
  ASSERT_TRUE(r);
  auto stream = engine->WaitEvents();
  // One whole event and the start of another: the bytes that came before the cut must still reach
  // the reader.
  stream->Write("{\"status\":\"die\"}\n{\"status\":");
  stream->Cut();
  std::string got;
  char buf[256];
  // Declared outside the loop so that the last result can be examined after it. The loop ends on
  // an error as well as on a read of 0 bytes, and the final check tells the two apart.
  core::Result<size_t> n = 0;
  while ((n = (*r)->BodyReader()->Read(buf, sizeof buf)) && *n > 0) got.append(buf, *n);
  EXPECT_EQ(got, "{\"status\":\"die\"}\n{\"status\":");
  EXPECT_FALSE(n);  // a cut chunked body is an error, not an end
  (void)(*r)->Close();
  ctx.Cancel();
}

// The label is what makes the container a Swarm task for the client; a test that needs an ordinary
// container clears it.
FakeContainer task(std::string id, std::vector<testsupport::FakeNetwork> networks) {
  FakeContainer c;
  c.ID = id;
  c.Name = id;
  c.Labels = {{"com.docker.swarm.task.id", "t-" + id}};
  c.Networks = std::move(networks);
  return c;
}

constexpr char kIngressID[] = "abcdefghij0123456789klmno";  // 25 letters and digits
constexpr char kOverlayID[] = "zyxwvutsrq9876543210ponml";

// Both containers are on the same two networks, so the second lookup can be answered from what the
// first one learned.
TEST(IngressTest, TaskContainersListTheirIngressAddressesAndDefiniteAnswersAreKept) {
  Engine engine;
  std::vector<testsupport::FakeNetwork> nets = {{"ingress", kIngressID, "10.255.0.7", ""},
                                                {"web", kOverlayID, "10.0.1.5", ""}};
  engine->AddContainer(task("t1", nets));
  engine->AddContainer(task("t2", nets));
  FakeContainer plain = task("plain", nets);
  plain.Labels.clear();
  engine->AddContainer(plain);
  engine->SetNetwork(kIngressID, R"({"Name":"ingress","Ingress":true})");
  engine->SetNetwork(kOverlayID, R"({"Name":"web","Ingress":false})");
  auto client = engine.client();
  for (const char* id : {"t1", "t2"}) {
    SCOPED_TRACE(id);
    auto r = client->GetContainer(id);
    ASSERT_TRUE(r) << r.error().Message();
    // The ingress network is attached first, yet its address is expected last: the order of IP
    // does not follow that of the networks. IngressIP repeats a part of IP, and NonIngressIP()
    // gives the rest.
    EXPECT_EQ((*r)->IP, (std::vector<std::string>{"10.0.1.5", "10.255.0.7"}));
    EXPECT_EQ((*r)->IngressIP, std::vector<std::string>{"10.255.0.7"});
    EXPECT_EQ((*r)->NonIngressIP(), std::vector<std::string>{"10.0.1.5"});
  }
  // One request per network after two containers shows that both true and false answers were kept.
  EXPECT_EQ(engine->Calls(std::string("/networks/") + kIngressID), 1);
  EXPECT_EQ(engine->Calls(std::string("/networks/") + kOverlayID), 1);
  // Containers that are no Swarm task are not asked about.
  auto r = client->GetContainer("plain");
  ASSERT_TRUE(r);
  // This container has the same ingress address as the tasks; the list is empty because the label
  // is missing.
  EXPECT_TRUE((*r)->IngressIP.empty());
  EXPECT_EQ(engine->Calls(std::string("/networks/") + kIngressID), 1);
}

TEST(IngressTest, AnswersByNameWhenTheEngineCannotTell) {
  struct Case {
    const char* name;
    std::string network, id;
    HTTPAnswer answer;  // of /networks/<id>
    bool want;
    bool asked, cached;
    std::string debug;  // a part of the DEBUG line
  };
  auto body = [](std::string b) {
    HTTPAnswer a;
    a.body = std::move(b);
    return a;
  };
  // The expected answer follows the network's name: true for "ingress", false for "web". Ids with
  // a dash or underscore, or 65 characters long, are not sent to the engine. A missing or null
  // member and a 404 are kept for a while, whereas a 429, a 500 or an unreadable body may pass and
  // is asked again.
  const Case cases[] = {
      {"IdWithADash", "ingress", "abc-def", body("{}"), true, false, false, ""},
      {"IdWithAnUnderscore", "web", "abc_def", body("{}"), false, false, false, ""},
      {"IdTooLong", "ingress", std::string(65, 'a'), body("{}"), true, false, false, ""},
      {"NoIngressMember", "ingress", "n1", body(R"({"Name":"ingress"})"), true, true, true,
       "the engine does not say whether network ingress (n1) is an ingress network, taking it for one by its name"},
      {"NullIngress", "web", "n1", body(R"({"Ingress":null})"), false, true, true, "the engine does not say"},
      {"NotFound", "ingress", "n1", FakeEngine::Status(404, "network n1 not found"), true, true, true,
       "the engine refused to describe network ingress (n1), taking it for an ingress network by its name: "},
      {"TooMany", "ingress", "n1", FakeEngine::Status(429, "slow down"), true, true, false,
       "failed to describe network ingress (n1), taking it for an ingress network by its name: "},
      {"ServerError", "web", "n1", FakeEngine::Status(500, "boom"), false, true, false, "failed to describe network"},
      {"NotJSON", "web", "n1", body("<html>"), false, true, false, "failed to describe network"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Engine engine;
    engine->On("/networks/" + tc.id, [&](const HTTPRequest&, int) -> std::optional<HTTPAnswer> { return tc.answer; });
    auto client = engine.client();
    // Carried in by the context, this clock lets ten minutes pass without waiting.
    core::FakeClock clock;
    core::Context ctx = core::WithClock(core::Background(), clock);
    LogCapture logs(kLogger, "debug");
    NetworkEndpoint ep{tc.id, "10.0.0.2", ""};
    EXPECT_EQ(internals(client).IsIngress(ctx, tc.network, ep), tc.want);
    // The repeated question must give the same answer; the number of calls below then shows
    // whether it came from the cache.
    EXPECT_EQ(internals(client).IsIngress(ctx, tc.network, ep), tc.want);
    int calls = engine->Calls("/networks/" + tc.id);
    // The two questions cost no request for IdTooLong, one for NotFound and two for TooMany.
    EXPECT_EQ(calls, !tc.asked ? 0 : tc.cached ? 1 : 2);
    if (!tc.debug.empty()) {
      // At least one, since an answer that is not cached may log its line for both questions.
      EXPECT_GE(logs.Count(tc.debug), 1) << logs.Text();
    }
    if (tc.cached) {
      // Answers taken from the name are asked again after 10 minutes.
      clock.Advance(10min);
      internals(client).IsIngress(ctx, tc.network, ep);
      EXPECT_EQ(engine->Calls("/networks/" + tc.id), 2);
    }
  }
}

TEST(IngressTest, TheCacheHoldsAtMost1024NetworksAndKeepsDefiniteAnswers) {
  IngressNetworks cache;
  core::WallTime now = std::chrono::system_clock::now();
  // An empty time marks a definite answer, which does not expire; a set time is when an answer
  // taken from the name runs out. Odd numbers start as false, so n1 reading true below proves the
  // update.
  for (int i = 0; i < 1024; ++i) cache.set("n" + std::to_string(i), i % 2 == 0, core::WallTime{});
  EXPECT_EQ(cache.size(), 1024u);
  // One already cached is updated in place.
  cache.set("n1", true, core::WallTime{});
  EXPECT_EQ(cache.size(), 1024u);
  EXPECT_EQ(cache.get("n1", now), true);
  // A 1025th empties the cache first.
  cache.set("new", true, now + 10min);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.get("n1", now), std::nullopt);
  // A definite answer is not replaced by one taken from the name.
  cache.set("def", false, core::WallTime{});
  cache.set("def", true, now + 10min);
  // An hour is well past the ten minutes of the second set, so false can only be the definite
  // answer, still in place.
  EXPECT_EQ(cache.get("def", now + 1h), false);
  // One from the name gives way to a definite one, and expires.
  cache.set("named", true, now + 10min);
  EXPECT_EQ(cache.get("named", now + 9min), true);
  // The end time itself is already too late: the answer holds at 9 minutes and is gone at exactly
  // 10. An empty optional means not known, which differs from false.
  EXPECT_EQ(cache.get("named", now + 10min), std::nullopt);
  cache.set("named", true, now + 10min);
  cache.set("named", false, core::WallTime{});
  // Still known after an hour, so the definite answer replaced the expiry time along with the
  // value.
  EXPECT_EQ(cache.get("named", now + 1h), false);
}

}  // namespace
}  // namespace
}  // namespace quorvand::pipeline::input::docker::client::http
