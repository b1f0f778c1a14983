/*
 * Runs the Docker client against a fake engine that a test fills with containers, scripts per
 * path, stops and restarts, and checks what the client returns, which requests reached the engine
 * and what was logged or counted. Call counts per inspect path show when a listing reused a record
 * and when it asked again. The error counters and the fake engine's request log keep growing
 * through a test, so counters are compared with a value taken before the call. The status line
 * tests at the end of the listing group check, without an engine, the age arithmetic that the
 * reuse of records depends on.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "core/clock.h"
#include "core/context.h"
#include "core/httpx/response.h"
#include "core/text/text.h"
#include "pipeline/input/docker/client/http/http_testutil.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::input::docker::client::http {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using namespace testing;
using testsupport::LogCapture;

// LogCapture takes this name together with a level where a test needs DEBUG lines, as for a
// container gone since the listing. The captures made without arguments serve the tests that look
// for warnings.
constexpr char kLogger[] = "quorvand/pipeline/input/docker";

// Sets the id and the name and leaves the rest to the defaults of FakeContainer. Several tests
// expect those defaults without setting them: process 4242, image busybox:latest, a running
// container. Changing a default there changes the expected values here.
FakeContainer container(std::string id, std::string name) {
  FakeContainer c;
  c.ID = std::move(id);
  c.Name = std::move(name);
  return c;
}

// Gets the containers that were described in spite of a partial failure, which travel inside the
// error. An error of another kind gives an empty list, so a comparison with expected ids fails
// plainly instead of following a null pointer. The result refers into the error, which has to stay
// alive while the list is read.
const ContainerList& describedOf(const core::Error& err) {
  static const ContainerList none;
  const auto* p = core::As<PartialList>(err);
  return p == nullptr ? none : p->Containers;
}

// Keeps the order of the list, so the comparisons made with it check the order of the records as
// well as their presence.
std::vector<std::string> idsOf(const ContainerList& list) {
  std::vector<std::string> ids;
  for (const auto& c : list) ids.push_back(c->ID);
  return ids;
}

// No engine is started here, so a client has to be built, or refused, from its address and options
// alone. The second call differs from the first only in the missing peer option, which shows that
// the option and not the TCP address is what is refused. The last address has an unclosed bracket
// and cannot be parsed.
TEST(NewClientTest, ChecksThePeerOnUnixSocketsOnly) {
  auto tcp = NewClient("http://127.0.0.1:2375", "", "_", 0s, "", "auto", {WithPeerUID(1000)});
  ASSERT_FALSE(tcp);
  EXPECT_EQ(tcp.error().Message(), "http://127.0.0.1:2375: the user answering can be checked on a unix socket only");
  EXPECT_TRUE(NewClient("http://127.0.0.1:2375", "", "_", 0s, "", "auto"));
  EXPECT_TRUE(NewClient("unix:///run/docker.sock", "", "_", 0s, "", "auto", {WithPeerUID(1000)}));
  EXPECT_FALSE(NewClient("http://[::1", "", "_", 0s, "", "auto"));
}

TEST(InspectTest, TurnsTheAnswerIntoARecord) {
  Engine engine;
  engine->SetPodman("4.3.1");
  FakeContainer c = container("abc123", "web");
  // The two labels part ways: the quorvand one is expected among the annotations and must not show
  // up in container_labels, where only maintainer=joe remains.
  c.Labels = {{"maintainer", "joe"}, {"quorvand.example/index", "main"}};
  // The address on the host network must not reach the record: of the three addresses given here,
  // the two of the bridge network are expected, IPv4 before IPv6.
  c.Networks = {{"bridge", "n1", "172.17.0.2", "2001:db8::2"}, {"host", "n2", "192.168.0.9", ""}};
  c.Mounts = {{"data", "/var/lib/data", "/data", "local"}, {"", "/etc/hosts", "/etc/hosts", ""}};
  c.Memory = 1 << 20;
  c.LogDriver = "journald";
  engine->AddContainer(c);
  // The uid comes from this option and not from the engine's answer. It prefixes the key, giving
  // rootless/1000/abc123, so the same container id seen through another engine does not collide
  // with it.
  auto client = engine.client({WithRootlessUID(1000)});
  // Taken before the call, so that InspectedAt can be checked against a lower bound without a fake
  // clock.
  auto before = std::chrono::system_clock::now();
  auto r = client->GetContainer("abc123");
  ASSERT_TRUE(r) << r.error().Message();
  const ContainerInfo& info = **r;
  EXPECT_EQ(info.ID, "abc123");
  EXPECT_EQ(info.Name, "web");
  EXPECT_EQ(info.Key(), "rootless/1000/abc123");
  EXPECT_TRUE(info.Podman);
  EXPECT_EQ(info.LogDriver, "journald");
  EXPECT_EQ(info.Pid, 4242);
  EXPECT_TRUE(info.Running);
  EXPECT_TRUE(info.Started);
  EXPECT_EQ(info.MemoryLimit, 1 << 20);
  EXPECT_GE(info.InspectedAt, before);
  EXPECT_EQ(info.IP, (std::vector<std::string>{"172.17.0.2", "2001:db8::2"}));
  ASSERT_EQ(info.Mounts.size(), 1u);
  EXPECT_EQ(info.Mounts[0].Destination, "/data");
  EXPECT_EQ(info.Annotations.at("quorvand.example/index"), "main");
  const auto& v = info.Fields->V;
  EXPECT_EQ(std::get<std::string>(*v.get("container_rootless_uid")), "1000");
  EXPECT_EQ(std::get<std::string>(*v.get("container_image")), "busybox:latest");
  EXPECT_EQ(std::get<pipeline::TextList>(*v.get("container_labels")), pipeline::TextList{"maintainer=joe"});
  EXPECT_EQ(engine->Requests().back().path, "/v1.44/containers/abc123/json");

  // The primary engine's records carry no rootless field.
  auto primary = engine.client()->GetContainer("abc123");
  ASSERT_TRUE(primary);
  EXPECT_EQ((*primary)->Fields->V.get("container_rootless_uid"), nullptr);
  EXPECT_EQ((*primary)->Key(), "abc123");
}

TEST(InspectTest, AnAnswerOverTheInspectLimitIsADecodeError) {
  Engine engine;
  FakeContainer big = container("big", "big");
  // The JSON member that carries the padding adds 13 bytes of its own around the text, so the
  // answer comes to 70000 bytes exactly. The assertion below stops the test if the shape of the
  // answer changes and the sum no longer holds.
  big.Padding = std::string(70000 - big.InspectJSON().size() - 13, 'x');
  ASSERT_EQ(big.InspectJSON().size(), 70000u);
  engine->AddContainer(big);
  // The inspect limit has to be the one that acts: 70000 bytes are over 65536 but far below the 16
  // MiB allowed for other answers, and the error text names the smaller number.
  auto client = engine.client({WithResponseLimit(16 << 20), WithInspectLimit(65536)});
  int64_t decodeErrors = requestErrors("getcontainer", "decode");
  testsupport::LogCapture logs;
  // Asked twice because the two reports differ: the counter rises with each failure, by 2 in all,
  // while the warning for the same container is written once.
  for (int i = 0; i < 2; ++i) {
    auto r = client->GetContainer("big");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "the response is larger than 65536 bytes");
  }
  EXPECT_EQ(requestErrors("getcontainer", "decode"), decodeErrors + 2);
  // The container is named, with the cause, once.
  EXPECT_EQ(logs.Count("container \"big\" of the Docker daemon at "), 1) << logs.Text();
  EXPECT_EQ(logs.Count("is not described: its inspect answer is over 64 KiB, the most quorvand reads of one"), 1);
  // Without caps the same answer is read.
  EXPECT_TRUE(engine.client()->GetContainer("big"));
}

// One broken answer and what must come of it. The op and reason pick the error counter that has to
// rise, and call is the client method that runs into the answer, so path and call have to belong
// together.
struct BadAnswerCase {
  const char* name;
  std::string path;  // scripted path
  HTTPAnswer answer;
  std::function<core::Error(Client&)> call;
  std::string op, reason;
  std::string message;  // a part of the error text
};

class BadAnswerTest : public ::testing::TestWithParam<BadAnswerCase> {};

HTTPAnswer body(std::string b, int status = 200) {
  HTTPAnswer a;
  a.status = status;
  a.body = std::move(b);
  return a;
}

TEST_P(BadAnswerTest, FailsWithItsCounterAndTheNextCallWorks) {
  const auto& tc = GetParam();
  Engine engine;
  engine->AddContainer(container("abc", "web"));
  // Only the first request of the path gets the broken answer. Returning nullopt afterwards hands
  // the request back to the fake engine's normal handling, which is what lets the recovery calls
  // below succeed. The lambda refers to the test parameter, which outlives the engine.
  engine->On(tc.path, [&](const HTTPRequest&, int call) -> std::optional<HTTPAnswer> {
    if (call == 1) return tc.answer;
    return std::nullopt;
  });
  // The cap of 1 MiB is there for the case with the oversized listing. The other bodies are far
  // smaller and fail for their own reasons.
  auto client = engine.client({WithResponseLimit(1 << 20)});
  int64_t before = requestErrors(tc.op, tc.reason);
  core::Error err = tc.call(*client);
  EXPECT_NE(err.Message().find(tc.message), std::string::npos) << err.Message();
  EXPECT_EQ(requestErrors(tc.op, tc.reason), before + 1);
  // The engine answers well again.
  EXPECT_TRUE(client->GetContainers());
  EXPECT_TRUE(client->GetDaemonInfo());
}

// Reduces the differently typed results of the client to a plain error, so that one table can hold
// all the cases. A call that wrongly succeeds yields the text "no error", which contains none of
// the expected messages and so fails the test.
core::Error inspectErr(Client& c) {
  auto r = c.GetContainer("abc");
  return r ? core::Error("no error") : r.error();
}
core::Error listErr(Client& c) {
  auto r = c.GetContainers();
  return r ? core::Error("no error") : r.error();
}
core::Error infoErr(Client& c) {
  auto r = c.GetDaemonInfo();
  return r ? core::Error("no error") : r.error();
}

// The reason depends on how far the answer got. A status of 500 or 503 counts as transport, even
// though the engine did answer; a body that is malformed, of the wrong shape or too long counts as
// decode. The oversized listing is valid JSON, an empty array of 2097154 bytes, so nothing but the
// cap of 1048576 bytes can refuse it.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadAnswerTest,
    ::testing::Values(
        BadAnswerCase{"InspectNotJSON", "/containers/abc/json", body("<html>oops</html>"), inspectErr, "getcontainer",
                      "decode", "parse error"},
        BadAnswerCase{"InspectTruncated", "/containers/abc/json", body(R"({"Id":"abc","State":{"Pid":)"),
                      inspectErr, "getcontainer", "decode", "parse error"},
        BadAnswerCase{"InspectWrongType", "/containers/abc/json", body(R"({"Id":"abc","State":{"Pid":"12"}})"),
                      inspectErr, "getcontainer", "decode", "cannot unmarshal string into the member Pid"},
        BadAnswerCase{"Inspect500", "/containers/abc/json", FakeEngine::Status(500, "boom"), inspectErr,
                      "getcontainer", "transport", "status = 500"},
        BadAnswerCase{"ListingNotAnArray", "/containers/json", body(R"({"Id":"abc"})"), listErr, "getcontainers",
                      "decode", "the listing is not an array"},
        BadAnswerCase{"ListingTruncated", "/containers/json", body(R"([{"Id":"abc"},{"Id":)"), listErr,
                      "getcontainers", "decode", "parse error"},
        BadAnswerCase{"ListingOverTheResponseLimit", "/containers/json", body("[" + std::string(2 << 20, ' ') + "]"),
                      listErr, "getcontainers", "decode", "the response is larger than 1048576 bytes"},
        BadAnswerCase{"Listing503", "/containers/json", FakeEngine::Status(503, "busy"), listErr, "getcontainers",
                      "transport", "status = 503"},
        BadAnswerCase{"InfoNotJSON", "/info", body("nope"), infoErr, "getdaemoninfo", "decode", "parse error"},
        BadAnswerCase{"InfoCut", "/info", [] {
                        HTTPAnswer a = body(R"({"Name":"x","ServerVersion":"25.0")");
                        // The text also lacks its closing brace, so with no_length set the failure
                        // still has to come out as a parse error and be counted as decode.
                        a.no_length = true;
                        return a;
                      }(),
                      infoErr, "getdaemoninfo", "decode", "parse error"}),
    [](const auto& info) { return std::string(info.param.name); });

// A body of exactly the cap is read; one byte more is not, and costs the
// client no more than the cap even when the engine would send a gigabyte.
TEST(ResponseLimitTest, TheCapIsTheLastByteRead) {
  Engine engine;
  const std::string info = R"({"Name":"x","ServerVersion":"25.0"})";
  // Spaces after a JSON value are allowed, so the answer can be brought to 1000 bytes without
  // changing its meaning. The same body then passes a cap of 1000 and fails one of 999.
  engine->SetInfo(info + std::string(1000 - info.size(), ' '));
  EXPECT_TRUE(engine.client({WithResponseLimit(1000)})->GetDaemonInfo());
  auto over = engine.client({WithResponseLimit(999)})->GetDaemonInfo();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "the response is larger than 999 bytes");
  engine->SetHuge("/info", uint64_t{1} << 30);
  auto huge = engine.client({WithResponseLimit(1 << 20)})->GetDaemonInfo();
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().Message(), "the response is larger than 1048576 bytes");
}

TEST(EngineTraitsTest, PodmanOnceAnAnswerSaysSoAndTheEventLimitOfTheOption) {
  Engine engine;
  auto plain = engine.client();
  // The traits are a separate interface of the same object. The cast to a reference throws if the
  // client does not implement it, which fails the test at once.
  auto& traits = dynamic_cast<EngineTraits&>(*plain);
  EXPECT_EQ(traits.EventLimit(), 0);
  ASSERT_TRUE(plain->GetDaemonInfo());
  EXPECT_FALSE(traits.AnsweredAsPodman());
  engine->SetPodman("4.3.1");
  auto podman = engine.client({WithEventLimit(1 << 20)});
  auto& ptraits = dynamic_cast<EngineTraits&>(*podman);
  EXPECT_EQ(ptraits.EventLimit(), 1 << 20);
  // The engine is already set to Podman here, yet the client cannot know before it has had an
  // answer. A caller that reads this trait too early gets false for a Podman engine as well.
  EXPECT_FALSE(ptraits.AnsweredAsPodman());
  ASSERT_TRUE(podman->GetContainers());
  EXPECT_TRUE(ptraits.AnsweredAsPodman());
}

TEST(EngineGoneTest, AStoppedEngineAndARemovedSocketFailAndTheClientRecovers) {
  Engine engine;
  engine->AddContainer(container("abc", "web"));
  auto running = engine.client();
  ASSERT_TRUE(running->GetContainers());
  for (const char* how : {"stopped", "socket removed"}) {
    SCOPED_TRACE(how);
    std::shared_ptr<Client> client = running;
    if (std::string(how) == "stopped") {
      // From here to the restart there is no fake engine behind the fixture, so only the client
      // and the counters may be used in between.
      engine.fake.reset();
    } else {
      // The connections open before stay up; a client without one fails.
      engine->RemoveSocket();
      client = engine.client();
    }
    // Read anew in each round, since the counters keep the failures of the round before.
    int64_t before = requestErrors("getcontainers", "transport");
    int64_t infoBefore = requestErrors("getdaemoninfo", "transport");
    auto r = client->GetContainers();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find("Get \"http://socket/v1.44/containers/json\": "), std::string::npos)
        << r.error().Message();
    EXPECT_FALSE(client->GetDaemonInfo());
    EXPECT_EQ(requestErrors("getcontainers", "transport"), before + 1);
    EXPECT_EQ(requestErrors("getdaemoninfo", "transport"), infoBefore + 1);
    engine.restart();
    // The restarted engine does not know the containers of the old one, so abc has to be added
    // again before the listing can name it.
    engine->AddContainer(container("abc", "web"));
    // The client that just failed is used again, not a new one: it has to connect afresh by
    // itself.
    auto again = client->GetContainers();
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(idsOf(*again), std::vector<std::string>{"abc"});
  }
}

TEST(ListingTest, SkipsGoneContainersAndCountsFailedOnes) {
  Engine engine;
  for (const char* id : {"a", "b", "c"}) engine->AddContainer(container(id, std::string("n") + id));
  // The listing still names b while its inspection answers 404, as when a container is removed
  // between the two requests. That is no failure: the call succeeds with a and c and leaves a
  // DEBUG line.
  engine->On("/containers/b/json", [](const HTTPRequest&, int) -> std::optional<HTTPAnswer> {
    return FakeEngine::Status(404, "No such container: b");
  });
  auto client = engine.client();
  LogCapture logs(kLogger, "debug");
  auto r = client->GetContainers();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(idsOf(*r), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(logs.Count("DEBUG", "container b is gone since the listing"), 1) << logs.Text();

  // Scripting the same path again takes the place of the 404. With a 500 the container may well
  // still exist, so it must not be dropped silently: the call fails as partial, and the error
  // carries the two containers that could be described.
  engine->On("/containers/b/json", [](const HTTPRequest&, int) -> std::optional<HTTPAnswer> {
    return FakeEngine::Status(500, "boom");
  });
  auto partial = client->GetContainers();
  ASSERT_FALSE(partial);
  EXPECT_TRUE(core::Is(partial.error(), ErrPartialListing));
  EXPECT_EQ(partial.error().Message(), "some containers could not be described: 1 of 3");
  EXPECT_EQ(idsOf(describedOf(partial.error())), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(logs.Count("failed to get container b. request failed (status = 500"), 1) << logs.Text();
  // The first request of all is the listing itself, and all=true asks for stopped containers too.
  // Without it the exited ones would not be named.
  EXPECT_EQ(engine->Requests()[0].query, "all=true");
}

TEST(ListingTest, RepeatedAndPickedIdsAreInspectedOnceEach) {
  Engine engine;
  for (const char* id : {"a", "b", "c"}) engine->AddContainer(container(id, std::string("n") + id));
  FakeContainer exited = container("d", "done");
  // Written with a capital on purpose of the check below: the row still has to count as finished.
  exited.State = "Exited";
  engine->AddContainer(exited);
  std::string a = container("a", "na").ListingJSON();
  // Five rows for four containers: a appears twice. The row of c is written by hand, with Names as
  // a plain string, which must cost it its name but not its place in the listing.
  std::string rows = "[" + a + "," + container("b", "nb").ListingJSON() + "," + a + "," + exited.ListingJSON() +
                     R"(,{"Id":"c","State":"dead","Names":"/nc"}])";
  engine->SetListingBody(rows);
  auto client = engine.client();
  auto all = client->GetContainers();
  ASSERT_TRUE(all);
  EXPECT_EQ(idsOf(*all), (std::vector<std::string>{"a", "b", "d", "c"}));
  EXPECT_EQ(engine->Calls("/containers/a/json"), 1);

  std::vector<Listed> seen;
  // The picker stands between the listing and the inspections: it gets the rows and returns the
  // ids to describe. Its answer here holds d twice and an id that is not listed; the repeat and
  // the unknown id are dropped without an error, and the result follows the picker's order, d
  // before a, not that of the listing.
  auto picked = dynamic_cast<PickingLister&>(*client).GetContainersPicked(
      core::Background(), [&](const std::vector<Listed>& rows) {
        seen = rows;
        return std::vector<std::string>{"d", "zzz", "d", "a"};
      });
  ASSERT_TRUE(picked);
  EXPECT_EQ(idsOf(*picked), (std::vector<std::string>{"d", "a"}));
  // Its row is the same: the record of the first listing serves.
  EXPECT_EQ(engine->Calls("/containers/d/json"), 1);
  // The picker sees rows with the repeats already removed, four and not five, so index 2 is d and
  // index 3 is c.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].Name, "na");
  EXPECT_FALSE(seen[0].Finished);
  EXPECT_EQ(seen[2].Name, "done");
  EXPECT_TRUE(seen[2].Finished);
  // Names that are not an array give no name; a dead container is finished.
  EXPECT_EQ(seen[3].Name, "");
  EXPECT_TRUE(seen[3].Finished);
}

// A listing's containers are inspected again only when their row changed,
// when an event of them was inspected since, or at the slow refresh: an
// engine with 100 unchanged containers costs one inspection each, once.
TEST(ListingTest, UnchangedContainersAreNotInspectedAgain) {
  Engine engine;
  for (int i = 0; i < 100; ++i) engine->AddContainer(container(fmt::format("c{}", i), fmt::format("n{}", i)));
  auto client = engine.client();
  // Sums the inspect requests of the hundred containers since the engine started. It is never
  // reset, so later expectations build on the first hundred.
  auto inspections = [&] {
    int n = 0;
    for (int i = 0; i < 100; ++i) n += engine->Calls(fmt::format("/containers/c{}/json", i));
    return n;
  };
  auto first = client->GetContainers();
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_EQ(first->size(), 100u);
  EXPECT_EQ(inspections(), 100);
  auto second = client->GetContainers();
  ASSERT_TRUE(second) << second.error().Message();
  ASSERT_EQ(second->size(), 100u);
  EXPECT_EQ(inspections(), 100) << "unchanged containers were inspected again";
  EXPECT_EQ(engine->Calls("/containers/json"), 2);
  int same = 0;
  // Compares the addresses of the records, not their contents: a reused record is the same shared
  // object. A caller may therefore hold the same record from several listings.
  for (size_t i = 0; i < 100; ++i) same += (*first)[i].get() == (*second)[i].get() ? 1 : 0;
  EXPECT_EQ(same, 100) << "the records of the first listing serve the second";

  // c1 exited (its row says so), c2 was inspected for an event, c3 was
  // removed and comes back: those three are inspected again.
  FakeContainer exited = container("c1", "n1");
  exited.State = "exited";
  exited.Running = false;
  engine->RemoveContainer("c1");
  engine->AddContainer(exited);
  // A direct inspection always asks the engine, and it also makes the listing's record of c2 out
  // of date. That accounts for two further requests, this one and the one of the next listing.
  ASSERT_TRUE(client->GetContainer("c2"));
  engine->RemoveContainer("c3");
  // This listing has to run while c3 is absent, since that is how the client learns that it went.
  // It also inspects c1 and c2 again, so the listing after it is left with c3 alone.
  ASSERT_TRUE(client->GetContainers());
  engine->AddContainer(container("c3", "n3"));
  auto third = client->GetContainers();
  ASSERT_TRUE(third) << third.error().Message();
  EXPECT_EQ(engine->Calls("/containers/c1/json"), 2);
  EXPECT_EQ(engine->Calls("/containers/c2/json"), 3);  // the listing, the event, the next listing
  EXPECT_EQ(engine->Calls("/containers/c3/json"), 2);
  // The hundred of the first listing, one more for c1, two for c2 and one for c3 make 104. A
  // higher number would mean that an unchanged container was inspected again.
  EXPECT_EQ(inspections(), 104);
  for (const auto& ci : *third) {
    if (ci->ID == "c1") {
      EXPECT_FALSE(ci->Running);
    }
  }
}

// A container restarted while no event told it (same id, state "running"
// at both listings) is inspected again at the next listing: its status
// line's age started again. Its record then names the new process.
TEST(ListingTest, ARestartNoEventToldIsSeenAtTheNextListing) {
  Engine engine;
  core::FakeClock clock;
  // The clock reaches the client through the context, so the listings below have to use the call
  // that takes one. The ages in the status lines are then measured against a time the test moves
  // itself.
  const core::Context ctx = core::WithClock(core::Background(), clock);
  FakeContainer c = container("r1", "web");
  c.Status = "Up 30 seconds";
  engine->AddContainer(c);
  FakeContainer old = container("o1", "db");
  // This container stays up through all the steps while its health note changes and vanishes. It
  // guards against taking any change of the line's text for a restart, so it must stay at one
  // inspection.
  old.Status = "Up 3 hours (healthy)";
  engine->AddContainer(old);
  auto client = engine.client();
  auto pidOf = [](const ContainerList& list, const std::string& id) {
    for (const auto& ci : list)
      if (ci->ID == id) return ci->Pid;
    // No process has this number, so a container missing from the listing fails the comparison
    // instead of passing as some default.
    return int32_t{-1};
  };

  // Listings four seconds apart, as the engine words them.
  struct step {
    std::string status, oldStatus;
    int pid;        // of r1's process
    int inspected;  // r1's inspections so far
  };
  // Each line places the start between two times, counted from the first listing. "Up 30 seconds"
  // at 0 s and "Up 34 seconds" at 4 s both give -31 to -30 s, the same run. "Up 2 seconds" at 8 s
  // gives 5 to 6 s, which does not meet that, so r1 is inspected. "Up 6 seconds" at 12 s gives 5
  // to 6 s again, and the new record serves.
  const std::vector<step> steps = {
      {"Up 30 seconds", "Up 3 hours (healthy)", 4242, 1},
      // The same run: nothing is inspected again.
      {"Up 34 seconds", "Up 3 hours (unhealthy)", 4242, 1},
      // Restarted: a new process, up two seconds four seconds later.
      {"Up 2 seconds", "Up 3 hours", 5353, 2},
      // The new run goes on: its record serves again.
      {"Up 6 seconds", "Up 3 hours", 5353, 2},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    const step& st = steps[i];
    SCOPED_TRACE(st.status);
    // The first step is the listing at time zero, so the clock moves only from the second step on,
    // and step i is listed at 4i seconds.
    if (i > 0) clock.Advance(4s);
    if (st.pid != c.Pid) c.StartedAt = "2024-03-01T10:05:00Z";
    c.Pid = st.pid;
    c.Status = st.status;
    engine->ReplaceContainer(c);
    old.Status = st.oldStatus;
    engine->ReplaceContainer(old);
    auto listed = dynamic_cast<ContextLister&>(*client).GetContainersContext(ctx);
    ASSERT_TRUE(listed) << listed.error().Message();
    EXPECT_EQ(pidOf(*listed, "r1"), st.pid);
    EXPECT_EQ(engine->Calls("/containers/r1/json"), st.inspected);
    EXPECT_EQ(engine->Calls("/containers/o1/json"), 1);
  }
}

// Restarts no event told, a second or less after a start a listing saw:
// the status lines' one-second ages overlap those of the run before, and
// only the start that may lie after the record was made tells the runs
// apart. Such a row is inspected at the next listing, once; a container
// that keeps restarting is inspected once a listing, never more.
TEST(ListingTest, AQuickRestartIsSeenAtTheNextListing) {
  // The times are counted from the first listing, not from the one before. They have to rise, and
  // the first has to be zero, since that is the step at which the container is added.
  struct listing {
    core::Duration at;   // since the first listing
    std::string status;  // r1's line, as the engine words it then
    int pid;             // of r1's process then
    int inspected;       // r1's inspections so far
  };
  struct Case {
    const char* name;
    std::vector<listing> listings;
  };
  const std::vector<Case> cases = {
      // Restarted at 0.2 s (the 0.5 s listing sees it) and again at 1.2 s:
      // at 4.5 s "Up 3 seconds" could be the run begun at 0.2 s.
      {"two restarts 0.7 s apart",
       {{0ms, "Up 3 hours", 4242, 1},
        {500ms, "Up Less than a second", 5353, 2},
        {4500ms, "Up 3 seconds", 6464, 3},
        {8500ms, "Up 7 seconds", 6464, 3},
        {12500ms, "Up 11 seconds", 6464, 3}}},
      // Started 0.3 s before the first listing, restarted at 0.6 s.
      {"a restart 0.9 s after a start the first listing saw",
       {{0ms, "Up Less than a second", 4242, 1},
        {4000ms, "Up 3 seconds", 5353, 2},
        {8000ms, "Up 7 seconds", 5353, 2}}},
      // A start a second before the first listing and no restart: its start
      // lies before the record, so nothing is inspected again (a start
      // within the listing's own span would be, once).
      {"no restart after a young start",
       {{0ms, "Up 1 second", 4242, 1}, {4000ms, "Up 5 seconds", 4242, 1}, {8000ms, "Up 9 seconds", 4242, 1}}},
      // Restarting at every listing: one inspection a listing.
      {"crash-looping",
       {{0ms, "Up 2 seconds", 4242, 1},
        {4000ms, "Up Less than a second", 5353, 2},
        {8000ms, "Up 1 second", 6464, 3},
        {12000ms, "Up Less than a second", 7575, 4}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Engine engine;
    core::FakeClock clock;
    const core::Context ctx = core::WithClock(core::Background(), clock);
    FakeContainer r = container("r1", "web");
    FakeContainer old = container("o1", "db");
    old.Status = "Up 3 hours";
    engine->AddContainer(old);
    auto client = engine.client();
    core::Duration now{};
    for (const auto& l : c.listings) {
      SCOPED_TRACE(l.status);
      // Turns the time since the first listing into the distance from the previous one, for
      // example 4000 ms between 500 ms and 4500 ms.
      clock.Advance(l.at - now);
      now = l.at;
      r.Pid = l.pid;
      r.Status = l.status;
      if (now == 0ms)
        engine->AddContainer(r);
      else
        engine->ReplaceContainer(r);
      auto listed = dynamic_cast<ContextLister&>(*client).GetContainersContext(ctx);
      ASSERT_TRUE(listed) << listed.error().Message();
      int32_t pid = -1;
      for (const auto& ci : *listed)
        if (ci->ID == "r1") pid = ci->Pid;
      EXPECT_EQ(pid, l.pid);
      // In the first case, "Up 3 seconds" at 4.5 s puts the start between 0.5 s and 1.5 s. The
      // record was made at 0.5 s, so the start may lie after it and r1 is inspected a third time.
      // "Up 7 seconds" at 8.5 s gives the same span, which now lies before the record of 4.5 s, so
      // the count stays at 3.
      EXPECT_EQ(engine->Calls("/containers/r1/json"), l.inspected);
      EXPECT_EQ(engine->Calls("/containers/o1/json"), 1);
    }
  }
}

// The engine's own wording of ages, on the real clock: a container up for
// years, restarted, is described afresh at the next listing.
TEST(ListingTest, ARestartedLongRunningContainerIsDescribedAfresh) {
  Engine engine;
  FakeContainer c = container("r2", "web");  // started in 2024: "Up 2 years"
  engine->AddContainer(c);
  auto client = engine.client();
  auto first = client->GetContainers();
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ(first->at(0)->Pid, 4242);
  ASSERT_TRUE(client->GetContainers());
  EXPECT_EQ(engine->Calls("/containers/r2/json"), 1);
  c.Pid = 5353;
  // Rounded down to a whole second, so the start cannot lie ahead of the present, which would
  // leave the engine with a negative age to word.
  c.StartedAt =
      core::text::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  engine->ReplaceContainer(c);
  auto second = client->GetContainers();
  ASSERT_TRUE(second) << second.error().Message();
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ(second->at(0)->Pid, 5353);
  EXPECT_EQ(engine->Calls("/containers/r2/json"), 2);
}

// What is to be read from one status line: the text before the age and the bounds of that age. The
// bounds are set only for lines with a head, as the test does not look at them otherwise.
struct statusAgeRow {
  std::string line;
  std::optional<std::string> head;  // nullopt: no age read
  core::Duration least{0}, most{0};
};

TEST(StatusAgeTest, ReadsTheAgesTheEngineWords) {
  // Seconds and minutes span one unit: "Up 5 seconds" is 5 to 6 s. From hours up, the span gets an
  // hour more on either side, so "Up 3 hours" is 2 to 5 h and "Up 2 days" 47 to 73 h. The head
  // keeps an exit code, which tells runs apart, but drops a note on health or pausing, which does
  // not. Unknown units, unclosed brackets and a count of 99999999999 years give no age rather than
  // a wrong one.
  const std::vector<statusAgeRow> rows = {
      {"Up Less than a second", "Up", 0s, 1s},
      {"Up 1 second", "Up", 1s, 2s},
      {"Up 5 seconds", "Up", 5s, 6s},
      {"Up About a minute", "Up", 60s, 120s},
      {"Up 12 minutes (healthy)", "Up", 12min, 13min},
      {"Up 12 minutes (health: starting)", "Up", 12min, 13min},
      {"Up About an hour", "Up", 60min, 90min},
      {"Up 3 hours (Paused)", "Up", 2h, 5h},
      {"Up 2 days", "Up", 47h, 73h},
      {"Up 2 years", "Up", 2 * 8760h - 1h, 3 * 8760h + 1h},
      {"Exited (137) 3 weeks ago", "Exited (137)", 3 * 168h - 1h, 4 * 168h + 1h},
      {"Restarting (1) 4 seconds ago", "Restarting (1)", 4s, 5s},
      {"Created", std::nullopt},
      {"Dead", std::nullopt},
      {"Removal In Progress", std::nullopt},
      {"", std::nullopt},
      {"Up", std::nullopt},
      {"Up x seconds", std::nullopt},
      {"Up 5 fortnights", std::nullopt},
      {"Up 5 seconds (healthy", std::nullopt},
      {"Up 99999999999 years", std::nullopt},
  };
  for (const auto& row : rows) {
    auto a = statusAge(row.line);
    ASSERT_EQ(a.has_value(), row.head.has_value()) << row.line;
    if (!a) continue;
    EXPECT_EQ(a->Head, *row.head) << row.line;
    EXPECT_EQ(a->Least, row.least) << row.line;
    EXPECT_EQ(a->Most, row.most) << row.line;
  }
}

// Two status lines of one container, the second seen the given time after the first, and whether
// they may belong to the same run.
struct runRow {
  std::string first;
  core::Duration later;
  std::string second;
  bool same;
};

TEST(RunWindowTest, TellsARestartFromTheSameRun) {
  // Two lines are the same run if their heads agree and their possible starts overlap. "Up 30
  // seconds", then "Up 33 seconds" 4 s later, is the tight case: the spans are -31 to -30 s and
  // -30 to -29 s, which just meet. Where neither line has an age, as with "Created", equal text
  // has to do.
  const std::vector<runRow> rows = {
      {"Up 2 hours", 4s, "Up 2 hours", true},
      {"Up 2 hours", 4s, "Up 3 seconds", false},
      {"Up 30 seconds", 4s, "Up 34 seconds", true},
      {"Up 30 seconds", 4s, "Up 33 seconds", true},
      {"Up 30 seconds", 4s, "Up 2 seconds", false},
      {"Up 5 seconds", 4s, "Up 2 seconds", false},
      {"Up 5 seconds", 60s, "Up About a minute", true},
      {"Up 59 seconds", 4s, "Up About a minute", true},
      {"Up 59 minutes", 70s, "Up About an hour", true},
      {"Up 2 hours (healthy)", 4s, "Up 2 hours (unhealthy)", true},
      {"Up 2 hours", 4s, "Up 2 hours (Paused)", true},
      {"Up 2 hours", 4s, "Exited (0) 1 second ago", false},
      {"Exited (0) 5 minutes ago", 4s, "Exited (0) 5 minutes ago", true},
      {"Exited (0) 5 minutes ago", 4s, "Exited (0) 2 seconds ago", false},
      {"Exited (0) 5 minutes ago", 4s, "Exited (1) 5 minutes ago", false},
      {"Created", 4s, "Created", true},
      {"Created", 4s, "Up 1 second", false},
      {"Up 1 second", 4s, "Created", false},
  };
  // A thousand hours after the zero of the clock, so that a start found by subtracting an age of
  // some hours stays above zero.
  const core::SteadyTime t0 = core::SteadyTime{} + 1000h;
  for (const auto& row : rows) {
    // The two times are the beginning and the end of the listing. The engine worded the line
    // somewhere in between, so these 5 ms widen the span of possible starts.
    RunWindow w = RunWindow::Of(row.first, t0, t0 + 5ms);
    EXPECT_EQ(w.SameRun(RunWindow::Of(row.second, t0 + row.later, t0 + row.later + 5ms)), row.same)
        << row.first << " then " << row.second;
  }
  // The windows narrow: "Up 5 seconds", then "Up 9 seconds" four and a
  // half seconds later pin the start within half a second; at eighteen
  // seconds "Up 10 seconds" is another run, "Up 23 seconds" the same.
  RunWindow w = RunWindow::Of("Up 5 seconds", t0, t0);
  // The first line gives a start between -6 and -5 s, the second between -5.5 and -4.5 s, which
  // leaves -5.5 to -5 s. At 18 s, "Up 10 seconds" would mean a start between 7 and 8 s, outside of
  // that, while "Up 23 seconds" gives -6 to -5 s and overlaps.
  EXPECT_TRUE(w.SameRun(RunWindow::Of("Up 9 seconds", t0 + 4s + 500ms, t0 + 4s + 500ms)));
  EXPECT_FALSE(w.SameRun(RunWindow::Of("Up 10 seconds", t0 + 18s, t0 + 18s)));
  EXPECT_TRUE(w.SameRun(RunWindow::Of("Up 23 seconds", t0 + 18s, t0 + 18s)));
}

// Inspect answers over the cap of a whole listing are told in one line.
TEST(ListingTest, AnswersOverTheCapOfAListingAreToldInOneLine) {
  Engine engine;
  for (int i = 0; i < 100; ++i) {
    FakeContainer big = container(fmt::format("big{:02}", i), fmt::format("n{}", i));
    big.Padding = std::string(70000, 'x');
    engine->AddContainer(big);
  }
  auto client = engine.client({WithResponseLimit(16 << 20), WithInspectLimit(65536)});
  testsupport::LogCapture logs;
  // Both listings fail as partial, so the caller is told each time, although the log gets one
  // warning for the two hundred failures together. The warning names the first three ids and cuts
  // the rest short.
  for (int round = 0; round < 2; ++round) {
    auto r = client->GetContainers();
    ASSERT_FALSE(r);
    EXPECT_TRUE(core::Is(r.error(), ErrPartialListing));
  }
  EXPECT_EQ(logs.CountLevel("WARN"), 1) << logs.Text();
  EXPECT_EQ(logs.Count("100 inspect answers of the Docker daemon at "), 1) << logs.Text();
  EXPECT_EQ(logs.Count("were over 64 KiB, the most quorvand reads of one, since the last such warning (\"big00\", "
                       "\"big01\", \"big02\", ...)"),
            1)
      << logs.Text();
}

TEST(ListingTest, TheListingLimitAppliesToStreamedListings) {
  Engine engine;
  for (const char* id : {"a", "b", "c"}) engine->AddContainer(container(id, std::string("n") + id));
  // The listing limit takes effect only together with a response limit. Past the second container
  // the listing is cut off, but the two already read are still described and come with the error,
  // in the order of the listing.
  auto capped = engine.client({WithResponseLimit(1 << 20), WithListingLimit(2)});
  auto r = capped->GetContainers();
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), ErrPartialListing));
  EXPECT_EQ(r.error().Message(), "some containers could not be described: the listing names more than 2 containers");
  EXPECT_EQ(idsOf(describedOf(r.error())), (std::vector<std::string>{"a", "b"}));

  // The same listing limit without a response limit: all three containers are described and
  // nothing fails.
  auto uncapped = engine.client({WithListingLimit(2)});
  auto all = uncapped->GetContainers();
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(all->size(), 3u);
}

TEST(ListingTest, AnEndedContextStopsTheInspections) {
  Engine engine;
  for (const char* id : {"a", "b", "c"}) engine->AddContainer(container(id, std::string("n") + id));
  core::Context ctx = core::WithCancel(core::Background());
  auto client = engine.client();
  // The picker runs after the listing was read and before the first inspection, so cancelling
  // inside it ends the context at exactly that point. It still returns the three ids, which makes
  // them count as picked but not described.
  auto r = dynamic_cast<PickingLister&>(*client).GetContainersPicked(ctx, [&](const std::vector<Listed>& rows) {
    ctx.Cancel();
    std::vector<std::string> ids;
    for (const auto& l : rows) ids.push_back(l.ID);
    return ids;
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), ErrPartialListing));
  // The error matches both causes, so a caller can tell a cancelled listing from one in which the
  // engine failed.
  EXPECT_TRUE(core::Is(r.error(), core::ErrCanceled));
  EXPECT_EQ(r.error().Message(), "some containers could not be described: 3 of 3 not described: context canceled");
}

TEST(InspectTurnTest, InspectionsOfOneIdRunOneAtATimeAndAWaiterThatLeavesLeavesNothing) {
  Engine engine;
  engine->AddContainer(container("abc", "web"));
  // Starts at -1, so that a second request that never came is not mistaken for the expected 0.
  std::atomic<int> heldAtSecond{-1};
  engine->On("/containers/abc/json", [&](const HTTPRequest&, int call) -> std::optional<HTTPAnswer> {
    if (call == 1) {
      HTTPAnswer a;
      a.hold = true;
      a.body = container("abc", "web").InspectJSON();
      return a;
    }
    // Runs when the second inspection reaches the engine and notes how many answers are still held
    // back. Zero means the first had been answered by then; 1 would mean that both were under way
    // at once.
    heldAtSecond = engine->Server().Held();
    return std::nullopt;
  });
  auto client = engine.client();
  auto& inspector = dynamic_cast<ContextInspector&>(*client);
  std::jthread first([&] { EXPECT_TRUE(client->GetContainer("abc")); });
  // The first inspection has to be at the engine before the other callers start, or one of them
  // could take the first turn and the held answer.
  ASSERT_TRUE(engine->Server().WaitForHeld(1));
  std::jthread second([&] { EXPECT_TRUE(client->GetContainer("abc")); });
  // A third caller gives up while it waits for its turn.
  core::Context ctx = core::WithCancel(core::Background());
  std::jthread third([&] {
    auto r = inspector.GetContainerContext(ctx, "abc");
    ASSERT_FALSE(r);
    EXPECT_TRUE(core::Is(r.error(), core::ErrCanceled));
  });
  ctx.Cancel();
  // Joined while the first answer is still held, which shows that a cancelled waiter leaves at
  // once and does not need its turn to come.
  third.join();
  // Another id is not held up.
  engine->AddContainer(container("other", "other"));
  EXPECT_TRUE(client->GetContainer("other"));
  EXPECT_EQ(engine->Calls("/containers/abc/json"), 1);
  // Has to come before the two joins: the first caller waits for this answer and the second for
  // the first, so joining earlier would block for good.
  engine->Server().ReleaseHeld();
  first.join();
  second.join();
  EXPECT_EQ(heldAtSecond.load(), 0);
  // The bookkeeping for the turns has to be empty again once the last caller is done, also after a
  // waiter that gave up. An entry left behind would stay for each id ever inspected.
  EXPECT_EQ(internals(client).InspectionEntries(), 0u);
}

TEST(DaemonInfoTest, ReadsTheInfoAndThePodmanHeader) {
  Engine engine;
  auto docker = engine.client()->GetDaemonInfo();
  ASSERT_TRUE(docker) << docker.error().Message();
  EXPECT_EQ((*docker)->ServerVersion, "25.0.3");
  EXPECT_EQ((*docker)->MemTotal, 8589934592u);
  EXPECT_EQ((*docker)->Labels, std::vector<std::string>{"a=b"});
  EXPECT_EQ((*docker)->EffectiveLoggingDriver(), "json-file");
  EXPECT_FALSE((*docker)->IsPodman());

  engine->SetPodman("4.3.1");
  // The keys are in lower case and still have to be matched. The version in the body differs from
  // the one the engine was set to, and the latter is expected, so the body cannot pass itself off
  // as the source. The empty logging driver is read as journald, since the engine is Podman.
  engine->SetInfo(R"({"name":"podhost","loggingdriver":"","libpodapiversion":"9.9"})");
  auto podman = engine.client()->GetDaemonInfo();
  ASSERT_TRUE(podman);
  EXPECT_EQ((*podman)->Name, "podhost");
  EXPECT_EQ((*podman)->LibpodAPIVersion, "4.3.1");
  EXPECT_EQ((*podman)->EffectiveLoggingDriver(), "journald");
}

TEST(APIRequestTest, PassesAnyPathThroughAtTheGivenVersion) {
  Engine engine;
  // An empty version and "auto" both stand for the client's own version, v1.44 here. A given one
  // is stripped of spaces, and the path of doubled slashes, "." parts and a closing slash, while
  // the query is passed on as it is.
  struct Case {
    std::string version, path, query, want;
  };
  const Case cases[] = {
      {"", "/info", "", "/v1.44/info"},
      {"auto", "/nodes", "", "/v1.44/nodes"},
      {"v1.41", "/tasks", "filters=x", "/v1.41/tasks?filters=x"},
      // A pinned version without "v" gets one: engines serve no other form.
      {"1.41", "/info", "", "/v1.41/info"},
      {" 1.43 ", "//containers/./json/", "all=1", "/v1.43/containers/json?all=1"},
  };
  auto client = engine.client();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.want);
    auto r = client->GetAPIRequest(tc.version, tc.path, tc.query);
    // A successful answer comes with its body still open, and the caller has to close it. Some of
    // these requests fail, /nodes with 503, but the target the engine saw is checked either way.
    if (r) (void)(*r)->Close();
    EXPECT_EQ(engine->Requests().back().target, tc.want);
  }
  // Taken after the loop, since its failed requests have already raised the same counter.
  int64_t before = requestErrors("apirequest", "transport");
  auto nodes = client->GetAPIRequest("", "/nodes", "");
  ASSERT_FALSE(nodes);
  EXPECT_EQ(core::As<core::httpx::ResponseError>(nodes.error())->StatusCode, 503);
  EXPECT_EQ(requestErrors("apirequest", "transport"), before + 1);
}

}  // namespace
}  // namespace
}  // namespace quorvand::pipeline::input::docker::client::http
