/*
 * Runs the objects input against a fake engine and a fake clock, so a poll interval passes by
 * advancing the clock instead of waiting. A test stores canned answers by path, builds an input
 * through the fixture and calls Next until it fails, then compares messages, annotations, log
 * lines and the requests the engine counted. Answers have to be set before the Next that polls,
 * because one answer feeds the events that follow until the no-data error ends that poll. The
 * Swarm tests add a state database and follow the saved position through acknowledgement, restart
 * and leaving the Swarm.
 */
#include "pipeline/input/docker/api_objects.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/text/text.h"
#include "pipeline/errors.h"
#include "pipeline/input/docker/docker_testutil.h"
#include "tests/support/daemon/daemon.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::input::docker {
namespace {

using namespace std::chrono_literals;
using testing::Engine;
using testing::FakeEngine;
using testing::kComponent;
using testing::nanos;
using testing::StateDB;

constexpr core::Duration kInterval = 30s;

// Tests fill this with designated initializers, which C++ accepts only in declaration order, so
// moving a member breaks the calls that name it together with others.
struct Options {
  std::string path = "/tasks";
  std::string query{};
  std::string apiVersion{};
  // Set by default, so the source that the constructor derives from path and query shows only when
  // a test passes an empty one.
  std::string source = "/docker/tasks";
  std::map<std::string, std::string> listPath{};
  std::string inspectPath{};
  std::string role{};
  std::string tasks{};
  std::shared_ptr<SwarmTasksStore> store{};
};

// GoogleTest builds a fresh fixture for each test, so request counts start anew. Inputs keep a
// reference to the clock and must not outlive the fixture.
struct APIObjectsTest : ::testing::Test {
  Engine engine;
  core::FakeClock clock;
  std::shared_ptr<EventFields> fields = std::make_shared<EventFields>();

  std::shared_ptr<apiObjectsInput> input(const Options& o, std::shared_ptr<client::Client> c = nullptr) {
    EventAnnotations a;
    a.Source = o.source;
    a.Host = "h1";
    // The name "tasks" ends up in the acknowledgement id "input.docker_api::tasks", and the key
    // passed last is the one the Swarm tests look up in the settings table.
    auto in = NewDockerAPIObjectsInput(fields, c ? c : engine.client(), a, "tasks", kInterval, o.apiVersion, o.path,
                                       o.query, o.listPath, o.inspectPath, o.role, o.tasks, o.store,
                                       "dockerapi.swarmtasks.seen.tasks", clock);
    // The factory returns the Input interface; the cast reaches the accessors meant for tests,
    // such as tasks() and ackID().
    return std::dynamic_pointer_cast<apiObjectsInput>(in);
  }

  // Next until it stops giving events: the events and the error it ended with.
  std::pair<std::vector<std::unique_ptr<Event>>, core::Error> drain(apiObjectsInput& in, Context ctx = Context()) {
    std::vector<std::unique_ptr<Event>> out;
    // One drain covers one poll: queued events come first, then the error that ends the loop. The
    // call after that error polls again, so draining twice means two requests.
    for (;;) {
      auto ev = in.Next(ctx);
      if (!ev) return {std::move(out), ev.error()};
      out.push_back(std::move(*ev));
    }
  }

  static std::vector<std::string> messages(const std::vector<std::unique_ptr<Event>>& evs) {
    std::vector<std::string> out;
    for (const auto& e : evs) out.emplace_back(e->Message.view());
    return out;
  }
};

TEST_F(APIObjectsTest, ThreeTasksGiveThreeEventsOfOneTimeThenNoData) {
  engine->SetObject("/tasks", R"([{"ID":"a"}, {"ID":"b"},{"ID":"c"}])");
  auto in = input({});
  auto conf = in->Initialize(Context());
  ASSERT_TRUE(conf);
  EXPECT_EQ((*conf)->Polling, kInterval);
  EXPECT_EQ((*conf)->MaxPolling, kInterval);
  EXPECT_EQ((*conf)->Annotations->Source, "/docker/tasks");
  EXPECT_EQ(in->Name(), "api_objects");

  auto [evs, end] = drain(*in);
  EXPECT_TRUE(core::Is(end, ErrNoData));
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(messages(evs), (std::vector<std::string>{R"({"ID":"a"})", R"({"ID":"b"})", R"({"ID":"c"})"}));
  for (const auto& e : evs) {
    // The fake clock stands still during the drain, so the poll time can be compared exactly.
    EXPECT_EQ(e->Time, clock.Now());
    EXPECT_EQ(e->AckID, "");
    EXPECT_EQ(e->Annotations.Type, "docker_objects");
    EXPECT_EQ(e->Annotations.Host, "h1");
    // Compares pointers, not contents: the events of one poll share a single base fields object.
    EXPECT_EQ(e->BaseFields.get(), evs[0]->BaseFields.get());
  }
  // The drain made four calls of Next, three for events and one for the no-data error, and they
  // cost a single request.
  EXPECT_EQ(engine->Calls("/tasks"), 1);
  // The pipeline waits one interval (polling = maximum polling), then the
  // next call polls again.
  clock.Advance(kInterval);
  auto [again, end2] = drain(*in);
  EXPECT_EQ(again.size(), 3u);
  EXPECT_EQ(again[0]->Time, clock.Now());
  EXPECT_EQ(engine->Calls("/tasks"), 2);
}

TEST_F(APIObjectsTest, OneEventForASingleValue) {
  engine->SetObject("/swarm", R"(  {"ID":"s", "Spec": {"b":1,"a":2}} )");
  auto [evs, end] = drain(*input({.path = "/swarm"}));
  ASSERT_EQ(evs.size(), 1u);
  // The outer blanks are gone, but the inner spacing and the order of b before a stay, so the
  // message is the engine's own text and not a re-serialised object.
  EXPECT_EQ(evs[0]->Message.view(), R"({"ID":"s", "Spec": {"b":1,"a":2}})");
  EXPECT_TRUE(core::Is(end, ErrNoData));
}

TEST_F(APIObjectsTest, AMissingListIsADebugLine) {
  testsupport::LogCapture logs(kComponent, "debug");
  engine->SetObject("/info", R"({"Other":[1]})");
  // The map's key is the label and its value the field to look up: the answer is searched for
  // "Containers", while the log line names "running".
  auto [evs, end] = drain(*input({.path = "/info", .listPath = {{"running", "Containers"}}}));
  EXPECT_TRUE(evs.empty());
  EXPECT_TRUE(core::Is(end, ErrNoData));
  EXPECT_EQ(logs.Count("DEBUG", "response does not include field running, /info"), 1);
}

TEST_F(APIObjectsTest, ListElementsCarryTheListsName) {
  testsupport::LogCapture logs(kComponent, "debug");
  engine->SetObject("/system/df", R"({"Images":[{"Id":"i1"},{"Id":"i2"}],"Volumes":["v"],"Bad":{"x":1}})");
  // In the map's key order "bad" precedes the other two labels, and its value is an object instead
  // of a list. That failure costs one log line and leaves the images and volumes lists unaffected.
  auto [evs, end] = drain(*input({.path = "/system/df",
                                  .source = "/docker/df",
                                  .listPath = {{"images", "Images"}, {"volumes", "Volumes"}, {"bad", "Bad"}}}));
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[0]->Annotations.Source, "/docker/df+images");
  EXPECT_EQ(evs[1]->Annotations.Source, "/docker/df+images");
  EXPECT_EQ(evs[2]->Annotations.Source, "/docker/df+volumes");
  EXPECT_EQ(evs[2]->Message.view(), "v");
  for (const auto& e : evs) EXPECT_EQ(e->AckID, "");
  EXPECT_EQ(logs.Count("failed to extract list from bad, /system/df."), 1);
}

TEST_F(APIObjectsTest, InspectFetchesEachElement) {
  testsupport::LogCapture logs(kComponent, "debug");
  engine->SetObject("/tasks", R"([{"ID":"abc","Spec":{"Name":"web"}}])");
  engine->SetObject("/tasks/abc", R"({"ID":"abc","Full":true})");
  // The placeholder takes the element's own ID, so the element abc is fetched from /tasks/abc and
  // the fuller answer replaces it as the message.
  auto [evs, end] = drain(*input({.inspectPath = "/tasks/{{.ID}}"}));
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]->Message.view(), R"({"ID":"abc","Full":true})");
  EXPECT_EQ(engine->Calls("/tasks/abc"), 1);

  // Two levels, Spec and then Name, are more than the template supports. The listed element is
  // sent unchanged and /tasks/web is not requested.
  auto [deep, end2] = drain(*input({.inspectPath = "/tasks/{{.Spec.Name}}"}));
  ASSERT_EQ(deep.size(), 1u);
  EXPECT_EQ(deep[0]->Message.view(), R"({"ID":"abc","Spec":{"Name":"web"}})");
  EXPECT_EQ(logs.Count("DEBUG", "only one deep path is supported"), 1);
  EXPECT_EQ(engine->Calls("/tasks/web"), 0);
}

TEST_F(APIObjectsTest, InspectLeavesWhatItCannotFill) {
  testsupport::LogCapture logs(kComponent, "debug");
  // Three ways to have no usable ID: a number, a missing key and an element that is not an object.
  // Each still gives an event with the element as listed.
  engine->SetObject("/tasks", R"([{"ID":7}, {"Name":"x"}, "plain"])");
  auto [evs, end] = drain(*input({.inspectPath = "/tasks/{{.ID}}"}));
  EXPECT_EQ(messages(evs), (std::vector<std::string>{R"({"ID":7})", R"({"Name":"x"})", "plain"}));
  EXPECT_EQ(logs.Count("DEBUG", "value of path ID is not a string"), 1);
  EXPECT_EQ(logs.Count("DEBUG", "cannot find a path ID"), 1);
  EXPECT_EQ(logs.Count("WARN", "failed to unmarshal object."), 0);
  // Counted without a level, next to zero at WARN: the line is written once, at another level.
  EXPECT_EQ(logs.Count("failed to unmarshal object. "), 1);
}

// An engine's value is one path segment: it neither climbs nor adds a query.
TEST_F(APIObjectsTest, InspectEscapesTheValueAsOneSegment) {
  engine->SetObject("/tasks", R"([{"ID":"a/b?c"}, {"ID":".."}, {"ID":"."}, {"ID":"x y%"}])");
  auto [evs, end] = drain(*input({.inspectPath = "/tasks/{{.ID}}/logs"}));
  EXPECT_EQ(evs.size(), 4u);
  std::vector<std::string> targets;
  // The filter uses the path, but the target is what gets collected, since it shows the escaping
  // as it was sent.
  for (const auto& r : engine->Requests())
    if (r.path.find("/tasks/") != std::string::npos) targets.push_back(r.target.substr(r.target.find("/tasks/")));
  // Slash, question mark, blank and percent sign are escaped. Escaping does not change "." and
  // "..", and "/tasks/../logs" would resolve to "/logs", so for these two the placeholder stays
  // unfilled and its braces are escaped instead.
  EXPECT_EQ(targets, (std::vector<std::string>{"/tasks/a%2Fb%3Fc/logs", "/tasks/%7B%7B.ID%7D%7D/logs",
                                               "/tasks/%7B%7B.ID%7D%7D/logs", "/tasks/x%20y%25/logs"}));
  EXPECT_EQ(engine->Calls("/tasks"), 1);
}

TEST_F(APIObjectsTest, ValuesInTheirPlainForm) {
  engine->SetObject("/values", R"(["x", null, 1.5, 1e21, true, 100, "a\"b", [1, 2], 0.000001])");
  auto [evs, end] = drain(*input({.path = "/values"}));
  // Numbers are reformatted, so 1e21 gains a plus sign and 0.000001 becomes 1e-06, while the array
  // keeps its inner blank.
  EXPECT_EQ(messages(evs), (std::vector<std::string>{"x", "<nil>", "1.5", "1e+21", "true", "100", "a\"b", "[1, 2]",
                                                     "1e-06"}));
  EXPECT_EQ(extractValue(" null "), "<nil>");
  // Too large for a double, whose maximum is about 1.8e308, so the text is kept as written.
  EXPECT_EQ(extractValue("1e400"), "1e400");
}

TEST_F(APIObjectsTest, MessagesShowAPinnedVersion) {
  testsupport::LogCapture logs(kComponent, "debug");
  auto [evs, end] = drain(*input({.path = "/nope", .apiVersion = "1.41"}));
  EXPECT_TRUE(evs.empty());
  EXPECT_TRUE(core::Is(end, ErrNoData));
  // The message shows the version as configured, without the "v" that the request path carries.
  EXPECT_EQ(logs.Count("failed to get a response /1.41/nope. "), 1);
  bool versioned = false;
  for (const auto& r : engine->Requests()) versioned = versioned || r.path == "/v1.41/nope";
  EXPECT_TRUE(versioned);
  // With "auto" the message has no version segment, and the query follows after a question mark.
  drain(*input({.path = "/nope", .query = "a=b", .apiVersion = "auto"}));
  EXPECT_EQ(logs.Count("failed to get a response /nope?a=b. "), 1);
}

TEST_F(APIObjectsTest, UnreadableAnswerIsNoData) {
  testsupport::LogCapture logs(kComponent, "debug");
  // The closing bracket is missing. The first element is complete, yet no event comes of it: an
  // answer that does not parse as a whole gives nothing.
  engine->SetObject("/tasks", R"([{"ID":"a"})");
  auto [evs, end] = drain(*input({}));
  EXPECT_TRUE(evs.empty());
  EXPECT_TRUE(core::Is(end, ErrNoData));
  EXPECT_EQ(logs.Count("failed to parse response /tasks. "), 1);
}

TEST_F(APIObjectsTest, AClosingPipelineDropsTheRest) {
  engine->SetObject("/tasks", R"([{"ID":"a"},{"ID":"b"},{"ID":"c"}])");
  auto in = input({});
  auto first = in->Next(Context());
  ASSERT_TRUE(first);
  Context closing;
  closing.Closing = true;
  // Two events are still queued here; a closing context ends the input with ErrExhausted instead
  // of handing them out.
  auto r = in->Next(closing);
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), ErrExhausted));
  // The rest is gone: the next call polls anew.
  auto [evs, end] = drain(*in);
  EXPECT_EQ(evs.size(), 3u);
  EXPECT_EQ(engine->Calls("/tasks"), 2);
}

TEST_F(APIObjectsTest, DefaultsOfTheConstructor) {
  auto in = input({.path = "/containers/json", .query = "all=true", .source = ""});
  EXPECT_EQ(in->annotations().Source, "/docker/containers/json?all=true");
  EXPECT_EQ(in->annotations().Type, "docker_objects");
  // The question mark is added even when the query is empty.
  EXPECT_EQ(input({.source = ""})->annotations().Source, "/docker/tasks?");
  EXPECT_EQ(in->ackID(), "input.docker_api::tasks");
  EXPECT_EQ(in->tasks(), nullptr);
  EXPECT_NE(input({.tasks = "notRunning"})->tasks(), nullptr);
  EXPECT_EQ(joinPath({"/", "docker", "api"}), "/docker/api");
  // The ".." crosses the border between the parts and removes "docker", because cleaning happens
  // after joining.
  EXPECT_EQ(joinPath({"/docker", "/../x//y/"}), "/x/y");
}

std::string finished(const std::string& id, Time at) {
  // Doubled braces are fmt's escape for literal ones; the single pairs take the id and the time.
  return fmt::format(R"({{"ID":"{}","DesiredState":"shutdown","Status":{{"Timestamp":"{}","State":"complete"}}}})",
                     id, core::text::FormatRFC3339Nano(at));
}

// The leader sends each finished task once, and the state database holds
// the position only once the output acknowledged the poll.
TEST_F(APIObjectsTest, SwarmTasksAreAcknowledgedIntoTheStateDatabase) {
  StateDB state;
  engine->SetInfo(FakeEngine::SwarmInfo("L", "active", true));
  // The node id matches the one in the info answer, which makes this host the leader that the
  // "leader" role asks for.
  engine->SetObject("/nodes", "[" + FakeEngine::SwarmManagerNode("L", true) + "]");
  const Time t0 = clock.Now();
  engine->SetObject("/tasks", "[" + finished("t1", t0 - 1s) + "," + finished("t2", t0 - 2s) + "]");
  const std::string query = "SELECT number FROM settings WHERE key = 'dockerapi.swarmtasks.seen.tasks'";
  {
    auto in = input({.role = "leader", .tasks = "notRunning", .store = settingsTasksStore(state.store)});
    auto [evs, end] = drain(*in);
    ASSERT_EQ(evs.size(), 2u);
    EXPECT_EQ(evs[0]->AckID, "");
    EXPECT_EQ(evs[1]->AckID, "input.docker_api::tasks");
    // Handing out the events saves nothing yet, so a stop before the acknowledgement leaves the
    // old position in place.
    EXPECT_EQ(testsupport::SQLiteText(state.file, query), "");
    evs[1]->Ack();
    // The saved position is the time of the poll in nanoseconds, not the finish time of a task.
    EXPECT_EQ(testsupport::SQLiteText(state.file, query), std::to_string(nanos(t0)));

    // The same tasks at the next poll: nothing sent, the position moves.
    clock.Advance(kInterval);
    auto [none, end2] = drain(*in);
    EXPECT_TRUE(none.empty());
    // An empty poll has no event to acknowledge, so it saves its own time directly, here t0 + 30
    // s.
    EXPECT_EQ(testsupport::SQLiteText(state.file, query), std::to_string(nanos(clock.Now())));
  }
  // A restart looks back two intervals before the saved position: a task
  // sent just before it comes again (at least once), one that finished
  // meanwhile comes too.
  clock.Advance(kInterval);
  // Now is t0 + 60 s and the saved position t0 + 30 s. Two intervals back from it is t0 - 30 s, so
  // both t1 at t0 - 1 s and t3 at t0 + 50 s fall after that bound.
  engine->SetObject("/tasks", "[" + finished("t1", t0 - 1s) + "," + finished("t3", clock.Now() - 10s) + "]");
  auto restarted = input({.role = "leader", .tasks = "notRunning", .store = settingsTasksStore(state.store)});
  auto [evs, end] = drain(*restarted);
  std::vector<std::string> sent;
  for (const auto& e : evs) sent.push_back(decodeSwarmTask(e->Message.view())->ID);
  EXPECT_EQ(sent, (std::vector<std::string>{"t1", "t3"}));
}

TEST_F(APIObjectsTest, AWorkerSendsNothingAndResetsItsFilter) {
  StateDB state;
  engine->SetInfo(FakeEngine::SwarmInfo("w", "active", false));
  engine->SetObject("/tasks", "[" + finished("t1", clock.Now()) + "]");
  auto in = input({.role = "manager", .tasks = "notRunning", .store = settingsTasksStore(state.store)});
  const std::string query = "SELECT number FROM settings WHERE key = 'dockerapi.swarmtasks.seen.tasks'";
  for (int i = 0; i < 3; ++i) {
    auto [evs, end] = drain(*in);
    EXPECT_TRUE(evs.empty());
    EXPECT_TRUE(core::Is(end, ErrNoData));
    // As a member its position keeps moving with the polls.
    EXPECT_EQ(in->tasks()->seen(), clock.Now());
    EXPECT_EQ(testsupport::SQLiteText(state.file, query), std::to_string(nanos(clock.Now())));
    clock.Advance(kInterval);
  }
  // The gate refuses before the request is made, so three polls leave the task list unread.
  EXPECT_EQ(engine->Calls("/tasks"), 0);
  // It leaves the Swarm: 0 is written once.
  engine->SetInfo(FakeEngine::SwarmInfo("", "inactive", false));
  drain(*in);
  // The row stays and holds 0, unlike a key never written, which reads as empty text.
  EXPECT_EQ(testsupport::SQLiteText(state.file, query), "0");
  EXPECT_FALSE(in->tasks()->kept());
}

TEST_F(APIObjectsTest, TheOnDiskClientReadsNothing) {
  testsupport::LogCapture logs(kComponent, "debug");
  // The passed client takes the place of the engine's. Its refusal is logged and becomes no data,
  // like any other failed poll.
  auto [evs, end] = drain(*input({}, std::make_shared<testing::notSupportedClient>()));
  EXPECT_TRUE(evs.empty());
  EXPECT_TRUE(core::Is(end, ErrNoData));
  EXPECT_EQ(logs.Count("WARN", "failed to get a response /tasks. not supported by this docker client"), 1);
}

}  // namespace
}  // namespace quorvand::pipeline::input::docker
