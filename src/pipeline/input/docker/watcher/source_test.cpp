#include "pipeline/input/docker/watcher/source.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <future>

#include "core/clock.h"
#include "core/context.h"
#include "core/httpx/body.h"
#include "pipeline/input/docker/client/http/http_testutil.h"
#include "pipeline/watcher/watcher_testutil.h"
#include "tests/support/docker_engine/fake_engine.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::input::docker::watcher {
namespace {

using namespace std::chrono_literals;
using client::http::testing::Engine;
using pipeline::watcher::testing::recordingSink;
using testsupport::FakeContainer;
using testsupport::FakeEngine;
using testsupport::HTTPAnswer;
using testsupport::HTTPRequest;

constexpr const char* kComponent = "quorvand/pipeline/input/docker";

// The engines of a test: a fixed list, a change signal the test fires, and
// the endpoints marked gone.
class fakeEndpoints final : public Endpoints {
 public:
  void MarkGone(const endpoints::Endpoint& e) override {
    std::lock_guard lock(mu);
    gone.push_back(e.Key);
  }
  endpoints::Snapshot Snapshot() override {
    std::lock_guard lock(mu);
    return endpoints::Snapshot{list, changed};
  }
  std::mutex mu;
  std::vector<endpoints::Endpoint> list;
  core::Signal changed;
  std::vector<std::string> gone;
};

// Whether cond becomes true within a generous bound (for state that
// changes right after a sink call the test waits for).
bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 3000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

FakeContainer fc(const std::string& id, const std::string& name) {
  FakeContainer c;
  c.ID = id;
  c.Name = name;
  return c;
}

endpoints::Endpoint endpointOf(std::string key, int uid, std::shared_ptr<client::Client> c) {
  endpoints::Endpoint ep;
  ep.Key = std::move(key);
  ep.UID = uid;
  ep.Client = std::move(c);
  return ep;
}

endpoints::Endpoint rootless(Engine& e, int uid) {
  endpoints::Endpoint ep;
  ep.Key = e.socket;
  ep.UID = uid;
  ep.Client = e.client({client::http::WithRootlessUID(uid)});
  return ep;
}

Vet vetAll() {
  return [](const endpoints::Endpoint&, const client::ContainerInfo&) -> core::Result<void> { return core::Ok(); };
}

// Runs cycles of a source in the background.
struct runner {
  std::future<core::Result<void>> done;
  core::Context ctx;
  void start(Source& s, recordingSink& sink, const core::Context& parent) {
    ctx = core::WithCancel(parent);
    done = std::async(std::launch::async, [&s, &sink, c = ctx] { return s.Run(c, sink); });
  }
  core::Result<void> wait() {
    if (done.wait_for(30s) != std::future_status::ready) return core::Fail("the cycle did not end");
    return done.get();
  }
  ~runner() {
    if (done.valid()) {
      ctx.Cancel();
      done.wait();
    }
  }
};

std::string line(const std::string& id, const std::string& type = "container", int64_t time = 4'000'000'000) {
  return fmt::format(R"({{"status":"start","id":"{}","Type":"{}","time":{}}})", id, type, time) + "\n";
}

TEST(SourceTest, ConstructionErrorsAndOptions) {
  EXPECT_EQ(NewSource(nullptr, 1s).error().Message(), "docker source: client is required");
  EXPECT_EQ(NewMultiSource(nullptr, nullptr, 1s).error().Message(), "docker source: endpoints are required");
  auto eps = std::make_shared<fakeEndpoints>();
  EXPECT_EQ(NewMultiSource(eps, nullptr, 0s).error().Message(), "docker source: interval must be positive");
  auto s = NewMultiSource(eps, nullptr, 5s, {WithRootlessMaxContainers(0)});
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->maxContainers, 500);
  EXPECT_EQ((*s)->listingTimeout, 5s);
  s = NewMultiSource(eps, nullptr, 5s, {WithRootlessMaxContainers(7)});
  EXPECT_EQ((*s)->maxContainers, 7);
  endpoints::Endpoint ep = endpointOf("/s", 1000, nullptr);
  auto vetted = (*s)->vet(ep, client::ContainerInfo{});
  ASSERT_FALSE(vetted);
  EXPECT_EQ(vetted.error().Message(), "nothing vets the containers of rootless podman of uid 1000");
}

TEST(SourceTest, PrimaryEventsAreFilteredInspectedAndApplied) {
  testsupport::LogCapture logs(kComponent, "trace");
  Engine engine;
  engine->AddContainer(fc("a1", "web"));
  auto src = NewSource(engine.client(), 1h);
  ASSERT_TRUE(src);
  recordingSink sink;
  runner r;
  r.start(**src, sink, core::Background());
  auto stream = engine->WaitEvents();
  ASSERT_TRUE(stream);
  ASSERT_TRUE(sink.waitFor("end"));
  EXPECT_EQ(sink.whats(), (std::vector<std::string>{"begin", "upsert a1", "end"}));
  // The stream asks for the 16 container actions.
  const auto req = engine->EventsRequests().at(0);
  EXPECT_NE(req.query.find("filters="), std::string::npos);
  EXPECT_NE(req.query.find("since="), std::string::npos);

  engine->AddContainer(fc("b2", "db"));
  stream->Write(line("b2", "network"));  // another type: dropped silently
  stream->Write("not json\n");
  stream->Write(R"({"status":"start","id":"b2"})" "\n");  // no Type: a container event
  ASSERT_TRUE(sink.waitFor("upsert b2"));
  EXPECT_EQ(sink.count("upsert b2"), 1);
  EXPECT_EQ(logs.Count("skipping 1 events that failed to parse, last:"), 1) << logs.Text();

  // Removed before its inspection: gone, and Final marks the record removed.
  engine->RemoveContainer("b2");
  stream->Write(line("b2"));
  ASSERT_TRUE(sink.waitFor("final b2"));
  auto fin = std::dynamic_pointer_cast<const pipeline::watcher::FinalObject>(sink.last("final b2"));
  ASSERT_TRUE(fin);
  auto state = fin->Final(sink.last("upsert b2"));
  ASSERT_TRUE(state.State);
  EXPECT_TRUE(dynamic_cast<const client::ContainerInfo&>(*state.State).IsRemoved());
  EXPECT_EQ(fin->Final(nullptr).State, nullptr);
  EXPECT_EQ(logs.Count("DEBUG", "container b2 is gone (inspect 404)"), 1);

  // A replayed gone event logs at trace only.
  stream->Write(line("zz", "container", 1));
  ASSERT_TRUE(sink.waitFor("final zz"));
  EXPECT_EQ(logs.Count("TRACE", "container zz from before the stream opened is gone (inspect 404)"), 1);
  EXPECT_EQ(logs.Count("DEBUG", "container zz is gone (inspect 404)"), 0);

  // The engine closes the stream: the cycle ends without error.
  stream->End();
  auto res = r.wait();
  EXPECT_TRUE(res) << res.error().Message();
}

// The "filters" value of an events request, decoded.
std::string filtersOf(const HTTPRequest& req) {
  const std::string key = "filters=";
  size_t at = req.query.find(key);
  if (at == std::string::npos) return "";
  std::string v = req.query.substr(at + key.size(), req.query.find('&', at) - at - key.size());
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '+') {
      out += ' ';
    } else if (v[i] == '%' && i + 2 < v.size()) {
      out += static_cast<char>(std::stoi(v.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += v[i];
    }
  }
  return out;
}

const std::vector<std::string> kContainerActions = {"checkpoint", "create", "destroy", "die",   "kill",    "oom",
                                                    "pause",      "remove", "rename",  "resize", "restart", "restore",
                                                    "start",      "stop",   "unpause", "update"};

TEST(SourceTest, EventsFilterAsksPodmanAlsoForDied) {
  struct tc {
    bool podman;
    std::vector<std::string> events;
  };
  std::vector<std::string> withDied = kContainerActions;
  withDied.push_back("died");
  for (const tc& c : std::vector<tc>{{false, kContainerActions}, {true, withDied}}) {
    const client::Filters& f = eventsFilter(c.podman);
    EXPECT_EQ(f.size(), 2u) << c.podman;
    EXPECT_EQ(f.at("event"), c.events) << c.podman;
    EXPECT_EQ(f.at("type"), std::vector<std::string>{"container"}) << c.podman;
  }
}

// The filter a cycle's stream asks with: the sixteen container actions of a Docker
// engine, plus "died" once the client has seen the engine answer as
// Podman (the backend's probe reads /info through it first) and for every
// rootless engine.
TEST(SourceTest, StreamAsksAPodmanEngineAlsoForDied) {
  struct tc {
    std::string libpod;
    bool rootless;
    std::string died;
  };
  for (const tc& c : std::vector<tc>{{"", false, ""}, {"4.3.1", false, ",\"died\""}, {"4.3.1", true, ",\"died\""}}) {
    Engine primary;
    primary->SetPodman(c.libpod);
    auto pc = primary.client();
    ASSERT_TRUE(pc->GetDaemonInfo());
    auto eps = std::make_shared<fakeEndpoints>();
    eps->list.push_back(endpointOf("", 0, pc));
    Engine other;
    if (c.rootless) eps->list.push_back(rootless(other, 1000));
    auto src = NewMultiSource(eps, vetAll(), 1h);
    recordingSink sink;
    runner r;
    r.start(**src, sink, core::Background());
    auto stream = (c.rootless ? other : primary)->WaitEvents();
    ASSERT_TRUE(stream);
    const auto req = (c.rootless ? other : primary)->EventsRequests().at(0);
    const std::string want = "{\"event\":[\"checkpoint\",\"create\",\"destroy\",\"die\",\"kill\",\"oom\",\"pause\","
                             "\"remove\",\"rename\",\"resize\",\"restart\",\"restore\",\"start\",\"stop\",\"unpause\","
                             "\"update\"" + c.died + "],\"type\":[\"container\"]}";
    EXPECT_EQ(filtersOf(req), want) << c.libpod << " " << c.rootless;
    r.ctx.Cancel();
    EXPECT_FALSE(r.wait());
  }
}

// The primary engine's events are bounded by its client's event limit: a
// longer line ends the stream, and with it the cycle, instead of being
// gathered without end.
TEST(SourceTest, PrimaryEventPastItsClientsBoundEndsTheCycle) {
  Engine engine;
  engine->AddContainer(fc("a1", "web"));
  auto src = NewSource(engine.client({client::http::WithEventLimit(4096)}), 1h);
  recordingSink sink;
  runner r;
  r.start(**src, sink, core::Background());
  auto stream = engine->WaitEvents();
  ASSERT_TRUE(stream);
  ASSERT_TRUE(sink.waitFor("end"));
  stream->Write(R"({"status":"start","id":")" + std::string(8192, 'x'));
  auto res = r.wait();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "read the events stream: an event longer than 4096 bytes");
  EXPECT_TRUE(core::Is(res.error(), ErrEventTooLong));
}

// An engine that holds the primary listing does not hold a stop: the
// listing runs under the cycle's context, not until the client's time-out.
TEST(SourceTest, CancellationEndsAPrimaryListingTheEngineHolds) {
  Engine engine;
  engine->On("/containers/json", [](const HTTPRequest&, int) -> std::optional<HTTPAnswer> { return FakeEngine::Never(); });
  auto c = client::http::testing::newClient(engine->URL(), {}, "auto", 10min);
  auto src = NewSource(c, 1h);
  recordingSink sink;
  runner r;
  r.start(**src, sink, core::Background());
  ASSERT_TRUE(eventually([&] { return engine->Calls("/containers/json") == 1; }));
  const auto cancelled = std::chrono::steady_clock::now();
  r.ctx.Cancel();
  auto res = r.wait();
  ASSERT_FALSE(res);
  EXPECT_TRUE(core::Is(res.error(), core::ErrCanceled)) << res.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 20s);
  EXPECT_EQ(sink.count("begin"), 0);
}

TEST(SourceTest, SixteenBadLinesInARowEndTheCycleWithOneWarningAMinute) {
  testsupport::LogCapture logs(kComponent, "debug");
  Engine engine;
  core::FakeClock clock;
  core::Context base = core::WithClock(core::Background(), clock);
  auto src = NewSource(engine.client(), 1h);
  recordingSink sink;
  runner r;
  r.start(**src, sink, base);
  auto stream = engine->WaitEvents();
  ASSERT_TRUE(sink.waitFor("end"));
  std::string bad;
  for (int i = 0; i < 16; ++i) bad += "{oops\n";
  stream->Write(bad);
  auto res = r.wait();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message().rfind("the events stream is not parsable (16 unparsable lines in a row), last: ", 0),
            0u)
      << res.error().Message();
  EXPECT_EQ(logs.Count("events that failed to parse"), 1);
}

TEST(SourceTest, CycleEndsAtTheDeadlineOnTheContextsClock) {
  Engine engine;
  core::FakeClock clock;
  core::Context base = core::WithClock(core::Background(), clock);
  auto src = NewSource(engine.client(), 30s);
  recordingSink sink;
  runner r;
  r.start(**src, sink, base);
  ASSERT_TRUE(engine->WaitEvents());
  ASSERT_TRUE(sink.waitFor("end"));
  ASSERT_TRUE(clock.BlockUntilTimers(1));
  clock.Advance(31s);
  auto res = r.wait();
  EXPECT_TRUE(res) << res.error().Message();
}

TEST(SourceTest, PrimaryListingErrorsAndGaps) {
  testsupport::LogCapture logs(kComponent, "debug");
  Engine engine;
  for (const char* id : {"a", "b"}) engine->AddContainer(fc(id, id));
  engine->On("/containers/b/json",
             [](const HTTPRequest&, int) -> std::optional<HTTPAnswer> { return FakeEngine::Status(500, "boom"); });
  auto src = NewSource(engine.client(), 1h);
  recordingSink sink;
  {
    runner r;
    r.start(**src, sink, core::Background());
    auto stream = engine->WaitEvents();
    ASSERT_TRUE(sink.waitFor("upsert a"));
    stream->End();
    EXPECT_TRUE(r.wait());
  }
  EXPECT_EQ(sink.count("end"), 0);
  EXPECT_EQ(logs.Count("listed 1 containers with gaps, not sweeping. some containers could not be described: 1 of 2"),
            1)
      << logs.Text();

  engine->SetListingBody("[{oops");
  sink.clear();
  runner r;
  r.start(**src, sink, core::Background());
  auto res = r.wait();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message().rfind("list containers: ", 0), 0u) << res.error().Message();
  EXPECT_TRUE(sink.whats().empty());
}

struct threeEngines {
  Engine primary, r1, r2;
  std::shared_ptr<fakeEndpoints> eps = std::make_shared<fakeEndpoints>();
  threeEngines() {
    r1->SetPodman("4.9.3");
    r2->SetPodman("4.9.3");
    endpoints::Endpoint p;
    p.Client = primary.client();
    eps->list = {p, rootless(r1, 1000), rootless(r2, 1001)};
  }
};

TEST(SourceTest, RootlessUpsertsFollowThePrimaryListing) {
  threeEngines e;
  e.primary->AddContainer(fc("p1", "p"));
  e.r1->AddContainer(fc("r1a", "x"));
  e.r2->AddContainer(fc("r2a", "y"));
  auto src = NewMultiSource(e.eps, vetAll(), 1h);
  ASSERT_TRUE(src);
  recordingSink sink;
  runner r;
  r.start(**src, sink, core::Background());
  ASSERT_TRUE(sink.waitFor("end"));
  auto w = sink.whats();
  ASSERT_EQ(w.size(), 5u);
  EXPECT_EQ(w[0], "begin");
  EXPECT_EQ(w[1], "upsert p1");
  EXPECT_EQ(w[4], "end");
  EXPECT_EQ(sink.count("upsert rootless/1000/r1a"), 1);
  EXPECT_EQ(sink.count("upsert rootless/1001/r2a"), 1);
  ASSERT_TRUE((*src)->admissionOf(1000));
  EXPECT_TRUE((*src)->admissionOf(1000)->isHeld("r1a"));

  // A rootless event: admitted and upserted; a 404 deletes the rootless key.
  auto s1 = e.r1->WaitEvents();
  e.r1->AddContainer(fc("r1b", "x2"));
  s1->Write(line("r1b"));
  ASSERT_TRUE(sink.waitFor("upsert rootless/1000/r1b"));
  e.r1->RemoveContainer("r1b");
  s1->Write(line("r1b"));
  ASSERT_TRUE(sink.waitFor("final rootless/1000/r1b"));
  EXPECT_TRUE(eventually([&] { return !(*src)->admissionOf(1000)->isHeld("r1b"); }));
}

TEST(SourceTest, WithoutVettingOnlyThePrimaryIsReported) {
  testsupport::LogCapture logs(kComponent, "debug");
  threeEngines e;
  e.primary->AddContainer(fc("p1", "p"));
  e.r1->AddContainer(fc("r1a", "x"));
  auto src = NewMultiSource(e.eps, nullptr, 1h);
  recordingSink sink;
  runner r;
  r.start(**src, sink, core::Background());
  ASSERT_TRUE(sink.waitFor("end"));
  EXPECT_EQ(sink.whats(), (std::vector<std::string>{"begin", "upsert p1", "end"}));
  EXPECT_EQ(logs.Count("dropped 1 of the containers rootless podman of uid 1000 at " + e.r1.socket +
                       " listed: nothing vets the containers of rootless podman of uid 1000"),
            1)
      << logs.Text();
}

TEST(SourceTest, NameFilterDeletesHeldContainersAndReleasesThem) {
  threeEngines e;
  e.eps->list.pop_back();
  e.r1->AddContainer(fc("r1a", "keep"));
  e.r1->AddContainer(fc("r1b", "drop"));
  std::atomic<bool> filtering{false};
  auto src = NewMultiSource(e.eps, vetAll(), 1h,
                            {WithRootlessNameFilter([&](const std::string& n) { return !filtering || n != "drop"; })});
  recordingSink sink;
  {
    runner r;
    r.start(**src, sink, core::Background());
    ASSERT_TRUE(sink.waitFor("end"));
    EXPECT_EQ(sink.count("upsert rootless/1000/r1b"), 1);
    filtering = true;
    // An event of a held container the filter now rejects: Delete and release.
    auto s1 = e.r1->WaitEvents();
    s1->Write(line("r1b"));
    ASSERT_TRUE(sink.waitFor("delete rootless/1000/r1b"));
    EXPECT_TRUE(eventually([&] { return !(*src)->admissionOf(1000)->isHeld("r1b"); }));
    // Again, not held any more: nothing happens.
    s1->Write(line("r1b"));
    s1->Write(line("r1a"));
    ASSERT_TRUE(sink.waitFor("upsert rootless/1000/r1a", 2));
    EXPECT_EQ(sink.count("delete rootless/1000/r1b"), 1);
  }
}

TEST(SourceTest, LongRootlessEventEndsItsStream) {
  testsupport::LogCapture logs(kComponent, "debug");
  threeEngines e;
  e.eps->list.pop_back();
  auto src = NewMultiSource(e.eps, vetAll(), 1h);
  recordingSink sink;
  runner r;
  r.start(**src, sink, core::Background());
  ASSERT_TRUE(sink.waitFor("end"));
  auto s1 = e.r1->WaitEvents();
  s1->Write(std::string(1048576, 'x') + "\n");  // one byte over, newline included
  const std::string stopped = "events of rootless podman of uid 1000 at " + e.r1.socket +
                              " stopped, the next listing reconciles them: read the events stream: an event longer "
                              "than 1048576 bytes";
  for (int i = 0; i < 3000 && logs.Count(stopped) == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(logs.Count(stopped), 1) << logs.Text();
  // The primary goes on.
  auto p = e.primary->WaitEvents();
  p->End();
  EXPECT_TRUE(r.wait());
}

TEST(SourceTest, FailingRootlessListingHoldsTheSweepForTheGrace) {
  testsupport::LogCapture logs(kComponent, "debug");
  threeEngines e;
  e.eps->list.pop_back();
  e.r1->SetListingBody("[{oops");
  core::FakeClock clock;
  core::Context base = core::WithClock(core::Background(), clock);
  auto src = NewMultiSource(e.eps, vetAll(), 1h);
  recordingSink sink;
  auto cycle = [&](int n) {
    runner r;
    r.start(**src, sink, base);
    auto p = e.primary->WaitEvents(n);
    EXPECT_TRUE(p);
    EXPECT_TRUE(sink.waitFor("begin", n));
    // Wait until the listing's verdict is in before ending the cycle.
    for (int i = 0; i < 3000 && logs.Count("streaming events for") < n; ++i) std::this_thread::sleep_for(10ms);
    p->End();
    EXPECT_TRUE(r.wait());
  };
  cycle(1);
  EXPECT_EQ(sink.count("end"), 0);
  clock.Advance(299s);
  cycle(2);
  EXPECT_EQ(sink.count("end"), 0);
  clock.Advance(2s);
  cycle(3);
  EXPECT_EQ(sink.count("end"), 1);
  const std::string warning = "rootless podman of uid 1000 at " + e.r1.socket + " has failed to list for 5m1s";
  EXPECT_EQ(logs.Count(warning), 1) << logs.Text();
  clock.Advance(10min);
  cycle(4);
  EXPECT_EQ(sink.count("end"), 2);
  EXPECT_EQ(logs.Count("has failed to list for"), 1) << "once an hour";
}

TEST(SourceTest, GoneRootlessSocketIsMarkedGoneAndTheCycleSweeps) {
  threeEngines e;
  e.eps->list.pop_back();
  e.r1.fake.reset();  // the socket disappears
  auto src = NewMultiSource(e.eps, vetAll(), 1h);
  recordingSink sink;
  runner r;
  r.start(**src, sink, core::Background());
  ASSERT_TRUE(sink.waitFor("end"));
  std::lock_guard lock(e.eps->mu);
  EXPECT_EQ(e.eps->gone, (std::vector<std::string>{e.r1.socket}));
}

// The engine's listing answers once release closes.
void stallListing(Engine& e, core::Signal release) {
  e->On("/containers/json", [release](const HTTPRequest&, int) -> std::optional<HTTPAnswer> {
    release.WaitFor(30s);
    return std::nullopt;
  });
}

TEST(SourceTest, EnginesChangingMidListingWaitForThePendingListings) {
  testsupport::LogCapture logs(kComponent, "debug");
  threeEngines e;
  e.eps->list.pop_back();
  e.r1->AddContainer(fc("r1a", "x"));
  core::Signal release;
  stallListing(e.r1, release);
  auto src = NewMultiSource(e.eps, vetAll(), 1h);
  recordingSink sink;
  runner r;
  r.start(**src, sink, core::Background());
  ASSERT_TRUE(sink.waitFor("upsert p1", 0));
  ASSERT_TRUE(sink.waitFor("begin"));
  e.eps->changed.Close();
  EXPECT_TRUE(eventually([&] { return logs.Count("the engines changed, listing again") == 1; }));
  EXPECT_EQ(sink.count("end"), 0) << "the rootless listing is still pending";
  release.Close();
  auto res = r.wait();
  EXPECT_TRUE(res) << res.error().Message();
  EXPECT_EQ(sink.count("upsert rootless/1000/r1a"), 1);
  EXPECT_EQ(sink.count("end"), 1);
}

TEST(SourceTest, CancellationEndsEveryTaskOfTheCycle) {
  threeEngines e;
  core::Signal release;
  stallListing(e.r2, release);
  auto src = NewMultiSource(e.eps, vetAll(), 1h);
  recordingSink sink;
  runner r;
  r.start(**src, sink, core::Background());
  ASSERT_TRUE(sink.waitFor("begin"));
  r.ctx.Cancel();
  release.Close();
  auto res = r.wait();
  ASSERT_FALSE(res);
  EXPECT_TRUE(core::Is(res.error(), core::ErrCanceled)) << res.error().Message();
  EXPECT_EQ(sink.count("end"), 0);
}

TEST(SourceTest, UidOfAVanishedEngineLosesItsAdmissionAtTheNextSweep) {
  threeEngines e;
  auto src = NewMultiSource(e.eps, vetAll(), 1h);
  recordingSink sink;
  {
    runner r;
    r.start(**src, sink, core::Background());
    ASSERT_TRUE(sink.waitFor("end"));
    e.primary->WaitEvents()->End();
    ASSERT_TRUE(r.wait());
  }
  EXPECT_TRUE((*src)->admissionOf(1001));
  e.eps->list.pop_back();
  runner r;
  r.start(**src, sink, core::Background());
  ASSERT_TRUE(sink.waitFor("end", 2));
  EXPECT_TRUE(eventually([&] { return (*src)->admissionOf(1001) == nullptr; }));
  EXPECT_TRUE((*src)->admissionOf(1000));
}

// A client whose answers make decoding throw.
class garbledClient final : public client::Client {
 public:
  core::Result<std::unique_ptr<core::httpx::ClientResponse>> GetAPIRequest(std::string_view, std::string_view,
                                                                           std::string_view) override {
    return core::Fail(client::ErrNotSupported);
  }
  core::Result<client::ContainerInfoRef> GetContainer(std::string_view) override {
    throw std::out_of_range("index 7 out of range");
  }
  core::Result<client::ContainerList> GetContainers() override { throw std::out_of_range("index 3 out of range"); }
  core::Result<std::shared_ptr<client::DaemonInfo>> GetDaemonInfo() override {
    return core::Fail(client::ErrNotSupported);
  }
  core::Result<std::unique_ptr<core::httpx::ClientResponse>> StreamEvents(const core::Context&, client::Time,
                                                                          client::Time,
                                                                          const client::Filters&) override {
    return core::Fail(client::ErrNotSupported);
  }
};

TEST(UntrustedTest, GarbledRootlessAnswerBecomesAnError) {
  endpoints::Endpoint ep =
      endpointOf("/run/user/1000/podman/podman.sock", 1000, std::make_shared<garbledClient>());
  auto r = untrusted<client::ContainerList>(ep, [&] { return ep.Client->GetContainers(); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "rootless podman of uid 1000 at /run/user/1000/podman/podman.sock answered what quorvand cannot read: "
            "index 3 out of range");
  auto i = untrusted<client::ContainerInfoRef>(
      ep, [&] { return inspectContainer(core::Background(), *ep.Client, "x"); });
  ASSERT_FALSE(i);
  EXPECT_NE(i.error().Message().find("answered what quorvand cannot read: index 7 out of range"), std::string::npos);
}

TEST(UntrustedTest, GarbledRootlessListingKeepsTheCycleFromSweeping) {
  testsupport::LogCapture logs(kComponent, "debug");
  Engine primary;
  auto eps = std::make_shared<fakeEndpoints>();
  endpoints::Endpoint p;
  p.Client = primary.client();
  eps->list = {p, endpointOf("/g.sock", 1000, std::make_shared<garbledClient>())};
  auto src = NewMultiSource(eps, vetAll(), 1h);
  recordingSink sink;
  runner r;
  r.start(**src, sink, core::Background());
  auto s = primary->WaitEvents();
  for (int i = 0; i < 3000 && logs.Count("streaming events for") == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(logs.Count("failed to list, not sweeping: rootless podman of uid 1000 at /g.sock answered what quorvand "
                       "cannot read: index 3 out of range"),
            1)
      << logs.Text();
  s->End();
  EXPECT_TRUE(r.wait());
  EXPECT_EQ(sink.count("end"), 0);
}

class chunks final : public core::httpx::Reader {
 public:
  explicit chunks(std::string s) : s_(std::move(s)) {}
  core::Result<size_t> Read(char* buf, size_t n) override {
    n = std::min({n, s_.size() - at_, size_t{3}});
    std::memcpy(buf, s_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t at_ = 0;
};

TEST(LineReaderTest, LimitCountsTheNewlineAndEndDropsAPartialLine) {
  struct tc {
    std::string input;
    int64_t limit;
    std::vector<std::string> lines;
    std::string err;
  };
  for (const tc& c : std::vector<tc>{
           {"ab\ncd\n", 0, {"ab\n", "cd\n"}, "end of the events stream"},
           {"abc\n", 4, {"abc\n"}, "end of the events stream"},
           {"abcd\n", 4, {}, "an event longer than 4 bytes"},
           {"ab\ncd", 4, {"ab\n"}, "end of the events stream"},
       }) {
    chunks in(c.input);
    lineReader r(in, 4);
    std::vector<std::string> got;
    core::Result<std::string> l;
    while ((l = r.readLine(c.limit))) got.push_back(*l);
    EXPECT_EQ(got, c.lines) << c.input;
    EXPECT_EQ(l.error().Message(), c.err) << c.input;
  }
}

TEST(LineReaderTest, SkipLinePassesTheRestOfALineTooLong) {
  chunks in("ab\n" + std::string(20, 'x') + "\ncd\n" + std::string(9, 'y'));
  lineReader r(in, 4);
  EXPECT_EQ(*r.readLine(8), "ab\n");
  auto tooLong = r.readLine(8);
  ASSERT_FALSE(tooLong);
  EXPECT_TRUE(core::Is(tooLong.error(), ErrEventTooLong));
  ASSERT_TRUE(r.skipLine());
  EXPECT_EQ(*r.readLine(8), "cd\n");
  EXPECT_FALSE(r.readLine(8));
  auto end = r.skipLine();
  ASSERT_FALSE(end);
  EXPECT_TRUE(core::Is(end.error(), ErrEndOfStream));
}

}  // namespace
}  // namespace quorvand::pipeline::input::docker::watcher
