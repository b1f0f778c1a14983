/*
 * Checks the leader rule, the decoders, the gate and the task filter. The rule runs as a table
 * over lists of managers, and the gate asks a fake engine whose answers change between polls, with
 * captured log lines showing its transitions. The filter gets its times as arguments, so restarts,
 * late acknowledgements and passing polls need no waiting. Its stores range from none, through one
 * that counts saves and can fail, to a real state database.
 */
#include "pipeline/input/docker/swarm.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/text/text.h"
#include "pipeline/input/docker/docker_testutil.h"
#include "tests/support/daemon/daemon.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::input::docker {
namespace {

using namespace std::chrono_literals;
using testing::countingStore;
using testing::Engine;
using testing::FakeEngine;
using testing::kComponent;
using testing::nanos;
using testing::StateDB;

// A fixed instant from which the filter tests derive their times, so expected positions can be
// compared exactly.
const Time kNow = Time(std::chrono::seconds(1'700'000'000));
constexpr core::Duration kPoll = 60s;

// The defaults describe a manager fit to substitute, so a case spells out only what differs. With
// status false, leads() is false whatever the leader argument says.
swarmManager manager(std::string id, bool leader, std::string availability = "active", std::string state = "ready",
                     std::string reachability = "reachable", bool status = true) {
  swarmManager m;
  m.ID = std::move(id);
  m.Leader = leader;
  m.Availability = std::move(availability);
  m.State = std::move(state);
  m.Reachability = std::move(reachability);
  m.HasManagerStatus = status;
  return m;
}

// ---- leader rule -------------------------------------------------------------

struct LeaderCase {
  // Becomes part of the test's name, so it must be unique and made of letters and digits.
  std::string name;
  std::vector<swarmManager> managers;
  // The ID of the host that asks, which need not be the one that reads.
  std::string self;
  bool reads;
  std::string reason;
};

class LeaderRule : public ::testing::TestWithParam<LeaderCase> {};

// The reason is compared too, because it tells apart answers that share the same false.
TEST_P(LeaderRule, Decides) {
  const auto& c = GetParam();
  auto [reads, reason] = readsForTheLeader(c.managers, c.self);
  EXPECT_EQ(reads, c.reads);
  EXPECT_EQ(reason, c.reason);
}

// A drained leader "L"; "m3" active, "m1" paused, "m2" active: the
// substitute is m2 (active before paused, then the smaller id).
std::vector<swarmManager> drained() {
  // The last three entries are active and sort before m2, so each would win if its one defect were
  // ignored: m0 is down, m00 is unreachable, m000 has no manager status.
  return {manager("m3", false), manager("L", true, "drain"), manager("m1", false, "pause"), manager("m2", false),
          manager("m0", false, "active", "down"), manager("m00", false, "active", "ready", "unreachable"),
          manager("m000", false, "active", "ready", "", false)};
}

// The expected reader is often not first in the list, so list order cannot pass for the rule: p1
// is listed after p2 and still wins. In the last case b reads only because a later leader replaces
// an earlier one.
INSTANTIATE_TEST_SUITE_P(
    Swarm, LeaderRule,
    ::testing::Values(
        LeaderCase{"TheLeader", {manager("a", false), manager("b", true)}, "b", true, "it is the Swarm leader"},
        LeaderCase{"AnotherManager", {manager("a", false), manager("b", true)}, "a", false, "it is not the Swarm leader"},
        LeaderCase{"NoLeader", {manager("a", false)}, "a", false, "it is not the Swarm leader"},
        LeaderCase{"DrainedLeaderStillReads", drained(), "L", true, "it is the Swarm leader"},
        LeaderCase{"BestSubstituteReads", drained(), "m2", true,
                   "the Swarm leader is drained, and this manager reads in its place"},
        LeaderCase{"ActiveBeforePaused", drained(), "m1", false,
                   "the Swarm leader is drained, and manager m2 reads in its place"},
        LeaderCase{"SmallerIDFirst", drained(), "m3", false,
                   "the Swarm leader is drained, and manager m2 reads in its place"},
        LeaderCase{"PausedWhenNoActive",
                   {manager("L", true, "drain"), manager("p2", false, "pause"), manager("p1", false, "pause")}, "p1",
                   true, "the Swarm leader is drained, and this manager reads in its place"},
        LeaderCase{"NoSubstitute",
                   {manager("L", true, "drain"), manager("d", false, "drain"), manager("x", false, "active", "down")},
                   "x", false, "it is not the Swarm leader, and no manager that is not drained can read in its place"},
        LeaderCase{"LastLeaderCounts", {manager("a", true), manager("b", true)}, "b", true, "it is the Swarm leader"}),
    [](const auto& info) { return info.param.name; });

// Covers both sides of the decoding rules: odd casing and an unknown member are accepted, a wrong
// kind is not.
TEST(SwarmDecode, MembersInAnyCaseAndWrongKindsFail) {
  auto info = decodeSwarmInfo(R"({"swarm":{"nodeid":"n1","LOCALNODESTATE":"active","controlAvailable":true},"X":1})");
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->NodeID, "n1");
  EXPECT_EQ(info->LocalNodeState, "active");
  EXPECT_TRUE(info->ControlAvailable);
  // A number where a string belongs fails the whole answer.
  EXPECT_FALSE(decodeSwarmInfo(R"({"Swarm":{"NodeID":7}})"));
  EXPECT_FALSE(decodeSwarmInfo("[1]"));
  // The second node has no ManagerStatus, which must leave its flag false and not fail the list.
  auto nodes = decodeSwarmManagers(R"([{"ID":"a","Spec":{"Availability":"drain"},"ManagerStatus":{"Leader":true}},{"ID":"b"}])");
  ASSERT_TRUE(nodes) << nodes.error().Message();
  ASSERT_EQ(nodes->size(), 2u);
  EXPECT_TRUE((*nodes)[0].leads());
  EXPECT_EQ((*nodes)[0].Availability, "drain");
  EXPECT_FALSE((*nodes)[1].HasManagerStatus);
  // The string "yes" is not taken for a boolean, and the one bad node fails the list.
  EXPECT_FALSE(decodeSwarmManagers(R"([{"ManagerStatus":{"Leader":"yes"}}])"));
}

// Covers no version, "auto" in capitals, a version wrapped in slash and spaces, and one whose
// leading "v" is kept as given.
TEST(SwarmRequest, ShowsAPinnedVersion) {
  EXPECT_EQ(underPinnedVersion("", "/tasks", ""), "/tasks");
  EXPECT_EQ(underPinnedVersion("AUTO", "/tasks", "a=b"), "/tasks?a=b");
  EXPECT_EQ(underPinnedVersion(" /1.41/ ", "/tasks", ""), "/1.41/tasks");
  EXPECT_EQ(underPinnedVersion("v1.41", "/nodes", "x=1"), "/v1.41/nodes?x=1");
}

// ---- gate against the fake engine ---------------------------------------------

struct GateTest : ::testing::Test {
  // Declared before client because members are initialised in order of declaration and client is
  // made from it.
  Engine engine;
  std::shared_ptr<client::Client> client = engine.client();
  // Each call makes a gate with no history, so its first answer counts as a first decision in the
  // log.
  swarmGate gate(std::string role) { return swarmGate(std::move(role), client, "", "/tasks"); }
};

// Zero calls to /info show that an empty role is answered before decide() is reached.
TEST_F(GateTest, EmptyRoleNeverAsksInfo) {
  auto g = gate("");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(g.allows(), swarmAnswer::read);
  EXPECT_EQ(engine->Calls("/info"), 0);
}

// A worker belongs to the Swarm without being able to read, so member() is true while the answer
// is otherReads.
TEST_F(GateTest, WorkerIsNotAManager) {
  testsupport::LogCapture logs(kComponent, "debug");
  engine->SetInfo(FakeEngine::SwarmInfo("w1", "active", false));
  auto g = gate("manager");
  EXPECT_EQ(g.allows(), swarmAnswer::otherReads);
  EXPECT_EQ(g.allows(), swarmAnswer::otherReads);
  EXPECT_TRUE(g.member());
  // Two polls give one line: the second finds the decision already made and unchanged.
  EXPECT_EQ(logs.Count("DEBUG", "not reading /tasks on this host: it is not a Swarm manager"), 1);
  // The gate stops at the missing control flag and never gets as far as asking for the managers.
  EXPECT_EQ(engine->Calls("/nodes"), 0);
}

TEST_F(GateTest, ManagerReadsAsManager) {
  testsupport::LogCapture logs(kComponent, "debug");
  engine->SetInfo(FakeEngine::SwarmInfo("m1", "active", true));
  auto g = gate("manager");
  EXPECT_EQ(g.allows(), swarmAnswer::read);
  EXPECT_EQ(g.allows(), swarmAnswer::read);
  // The second poll finds reading_ already set and stays silent.
  EXPECT_EQ(logs.Count("INFO", "reading /tasks on this host: it is a Swarm manager"), 1);
}

// Walks one cluster through a drain and back, first as seen by the leader and then by m2.
TEST_F(GateTest, LeaderAsksTheManagersAndFollowsADrain) {
  testsupport::LogCapture logs(kComponent, "debug");
  engine->SetInfo(FakeEngine::SwarmInfo("L", "active", true));
  engine->SetObject("/nodes", "[" + FakeEngine::SwarmManagerNode("L", true) + "," +
                                  FakeEngine::SwarmManagerNode("m2", false) + "]");
  auto leader = gate("leader");
  EXPECT_EQ(leader.allows(), swarmAnswer::read);
  // Takes the value of the last /nodes request in the record, and so far the gate has made just
  // one.
  bool filtered = false;
  for (const auto& r : engine->Requests())
    if (r.path.ends_with("/nodes")) filtered = r.query == "filters=%7B%22role%22%3A%5B%22manager%22%5D%7D";
  EXPECT_TRUE(filtered);
  EXPECT_EQ(logs.Count("INFO", "reading /tasks on this host: it is the Swarm leader"), 1);

  // The same cluster seen from m2: it reads once the leader is drained.
  engine->SetInfo(FakeEngine::SwarmInfo("m2", "active", true));
  // A second gate with its own state, so the leader's earlier decision does not affect what is
  // logged for m2.
  auto other = gate("leader");
  EXPECT_EQ(other.allows(), swarmAnswer::otherReads);
  engine->SetObject("/nodes", "[" + FakeEngine::SwarmManagerNode("L", true, "drain") + "," +
                                  FakeEngine::SwarmManagerNode("m2", false) + "]");
  // L is now drained and m2 is the only manager fit to substitute, so the answer turns without a
  // new gate.
  EXPECT_EQ(other.allows(), swarmAnswer::read);
  EXPECT_EQ(logs.Count("INFO", "reading /tasks on this host: the Swarm leader is drained, and this manager reads in "
                               "its place"),
            1);
  engine->SetObject("/nodes", "[" + FakeEngine::SwarmManagerNode("L", true) + "," +
                                  FakeEngine::SwarmManagerNode("m2", false) + "]");
  // With L active again m2 steps back, and since it was reading this is logged at info level.
  EXPECT_EQ(other.allows(), swarmAnswer::otherReads);
  EXPECT_EQ(logs.Count("INFO", "no longer reading /tasks on this host: it is not the Swarm leader"), 1);
}

// Each state gets a new gate and a new log capture, so counts start from zero in every round.
TEST_F(GateTest, UndecidedStatesWarnOnceThenDebugAndRecover) {
  struct Case {
    std::string state, error, text;
  };
  // Only the first two texts carry the engine's own error; the pending text is fixed.
  for (const Case& c : {Case{"error", "raft broke", "its Swarm is in an error state: raft broke"},
                        Case{"locked", "key needed", "its Swarm is locked: key needed"},
                        Case{"pending", "", "it is still joining its Swarm"}}) {
    SCOPED_TRACE(c.state);
    testsupport::LogCapture logs(kComponent, "debug");
    engine->SetInfo(FakeEngine::SwarmInfo("m1", c.state, true, c.error));
    auto g = gate("manager");
    EXPECT_EQ(g.allows(), swarmAnswer::undecided);
    EXPECT_EQ(g.allows(), swarmAnswer::undecided);
    EXPECT_EQ(g.allows(), swarmAnswer::undecided);
    const std::string line = "not reading /tasks on this host until it can learn its place in the Swarm: " + c.text;
    // Of three equal failures the first warns and the other two drop to debug.
    EXPECT_EQ(logs.Count("WARN", line), 1);
    EXPECT_EQ(logs.Count("DEBUG", line), 2);
    engine->SetInfo(FakeEngine::SwarmInfo("m1", "active", true));
    EXPECT_EQ(g.allows(), swarmAnswer::read);
    // Recovery is announced once, when the first successful decision clears the stored failure.
    EXPECT_EQ(logs.Count("INFO", "learned this host's place in the Swarm again for /tasks"), 1);
  }
}

TEST_F(GateTest, EngineFailureIsUndecidedAndOutsideASwarmIsNoMember) {
  engine->On("/info", [](const testsupport::HTTPRequest&, int call) -> std::optional<testsupport::HTTPAnswer> {
    // The first call fails; later ones return nothing here, which leaves the answer to the info
    // set below.
    if (call == 1) return FakeEngine::Status(500, "boom");
    return std::nullopt;
  });
  engine->SetInfo(FakeEngine::SwarmInfo("", "inactive", false));
  auto g = gate("leader");
  // A failed request says nothing about the Swarm, so the gate must not claim that another host
  // reads.
  EXPECT_EQ(g.allows(), swarmAnswer::undecided);
  EXPECT_EQ(g.allows(), swarmAnswer::otherReads);
  EXPECT_FALSE(g.member());
  // Asks decide() directly to see the reason, which allows() only logs.
  auto d = g.decide();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->reason, "it is not in a Swarm");
}

// A missing API is a definite no, not a failure, so the gate answers otherReads and not undecided.
TEST(SwarmGate, WithoutTheAPIAnotherHostReads) {
  swarmGate g("manager", std::make_shared<testing::notSupportedClient>(), "", "/nodes");
  auto d = g.decide();
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->reads);
  EXPECT_EQ(d->reason, "the Docker API is not available");
  EXPECT_EQ(g.allows(), swarmAnswer::otherReads);
  EXPECT_FALSE(g.member());
}

// ---- task filter ---------------------------------------------------------------

std::string task(const std::string& id, const std::string& state, Time at, const std::string& desired = "running") {
  // Doubled braces are how fmt writes literal ones. The desired state defaults to "running", so a
  // test names it only when it matters.
  return fmt::format(R"({{"ID":"{}","DesiredState":"{}","Status":{{"Timestamp":"{}","State":"{}"}}}})", id, desired,
                     core::text::FormatRFC3339Nano(at), state);
}

// The views point into the strings of v, so the list must outlive them; the tests keep it in a
// named variable.
std::vector<std::string_view> views(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

std::vector<std::string> ids(const std::vector<std::string_view>& kept) {
  std::vector<std::string> out;
  for (auto e : kept) {
    auto t = decodeSwarmTask(e);
    // Elements without a readable ID are shown by their raw text, so they can be expected in a
    // list like any other.
    out.push_back(t && !t->ID.empty() ? t->ID : std::string(e));
  }
  return out;
}

// Without a store the filter works from memory alone.
TEST(SwarmTaskFilter, FinishedTaskPassesOnceAndAgainAfterItVanished) {
  auto f = swarmTaskFilter::New(nullptr, "k");
  const std::vector<std::string> list = {task("done", "complete", kNow - 1s)};
  EXPECT_EQ(ids(f->keep(views(list), kNow, kPoll)), std::vector<std::string>{"done"});
  EXPECT_TRUE(f->keep(views(list), kNow + kPoll, kPoll).empty());
  EXPECT_TRUE(f->keep(views(list), kNow + 2 * kPoll, kPoll).empty());
  // An empty list removes "done" from the set of sent tasks.
  EXPECT_TRUE(f->keep({}, kNow + 3 * kPoll, kPoll).empty());
  // The task is now 241 s old and the look-back is 180 s, yet it passes, because age is tested
  // only in a fresh poll.
  EXPECT_EQ(ids(f->keep(views(list), kNow + 4 * kPoll, kPoll)), std::vector<std::string>{"done"});
}

TEST(SwarmTaskFilter, KeepsWhatIsWorthSending) {
  auto f = swarmTaskFilter::New(nullptr, "k");
  // "run" is already running, while "stop" and "gone" are meant to end, so these three drop out.
  // The last three have no readable ID and pass unjudged.
  const std::vector<std::string> list = {
      task("run", "running", kNow),      task("pend", "pending", kNow),
      task("stop", "preparing", kNow, "shutdown"), task("gone", "starting", kNow, "remove"),
      task("fail", "failed", kNow),     R"({"Name":"no id"})",
      R"({"ID":5})",                    "17",
  };
  const std::vector<std::string> want = {"pend", "fail", R"({"Name":"no id"})", R"({"ID":5})", "17"};
  EXPECT_EQ(ids(f->keep(views(list), kNow, kPoll)), want);
  // Not-yet-running tasks come at every poll, finished ones once.
  EXPECT_EQ(ids(f->keep(views(list), kNow + kPoll, kPoll)),
            (std::vector<std::string>{"pend", R"({"Name":"no id"})", R"({"ID":5})", "17"}));
}

TEST(SwarmTaskFilter, FirstPollReachesThreeIntervalsBack) {
  auto f = swarmTaskFilter::New(nullptr, "k");
  EXPECT_EQ(f->reach(kNow, kPoll), kNow - 3 * kPoll);
  // The bound lies 180 s back, so a task 181 s old is dropped and one 179 s old passes.
  const std::vector<std::string> list = {task("old", "complete", kNow - 3 * kPoll - 1s),
                                         task("new", "complete", kNow - 3 * kPoll + 1s)};
  EXPECT_EQ(ids(f->keep(views(list), kNow, kPoll)), std::vector<std::string>{"new"});
  // The old one is remembered as sent: not passed later either.
  EXPECT_TRUE(f->keep(views(list), kNow + kPoll, kPoll).empty());
}

TEST(SwarmTaskFilter, RestartLooksBackFromTheSavedPosition) {
  auto store = std::make_shared<countingStore>();
  // Stands for a reader that was down for ten polls.
  store->value = nanos(kNow - 10 * kPoll);
  auto f = swarmTaskFilter::New(store, "k");
  EXPECT_TRUE(f->kept());
  // Ten polls back to the saved position plus two more give twelve, earlier than the three of a
  // first read.
  EXPECT_EQ(f->reach(kNow, kPoll), kNow - 12 * kPoll);
  // Seven polls back lies beyond the first-read reach but within the twelve, and thirteen lies
  // outside both.
  const std::vector<std::string> list = {task("down", "failed", kNow - 7 * kPoll),
                                         task("older", "failed", kNow - 13 * kPoll)};
  EXPECT_EQ(ids(f->keep(views(list), kNow, kPoll)), std::vector<std::string>{"down"});
  // Choosing tasks does not move the position; that takes read(), acked() or reset().
  EXPECT_EQ(store->saves, 0);
}

TEST(SwarmTaskFilter, StoreFailureOnStartWarnsAndStartsFresh) {
  testsupport::LogCapture logs(kComponent, "debug");
  auto store = std::make_shared<countingStore>();
  store->failGet = true;
  auto f = swarmTaskFilter::New(store, "dockerapi.swarmtasks.seen.tasks");
  // Zero is the untouched start value, the same state as with nothing saved.
  EXPECT_EQ(nanos(f->seen()), 0);
  EXPECT_EQ(logs.Count("WARN", "failed to read dockerapi.swarmtasks.seen.tasks, the first read of the Swarm tasks "
                               "reaches 3 intervals back. disk I/O error"),
            1);
}

TEST(SwarmTaskFilter, AcknowledgementReleasesEarlierPollsAndTheMarker) {
  auto store = std::make_shared<countingStore>();
  auto f = swarmTaskFilter::New(store, "k");
  const Time t1 = kNow, t2 = kNow + kPoll, t3 = kNow + 2 * kPoll;
  EXPECT_EQ(f->read(t1, 2), std::optional<uint64_t>(1));
  EXPECT_EQ(f->read(t2, 1), std::optional<uint64_t>(2));
  EXPECT_EQ(f->read(t3, 0), std::nullopt);  // the marker after poll 2
  // The queue stays at three entries because a second empty poll moves the marker instead of
  // adding another.
  EXPECT_EQ(f->read(t3 + kPoll, 0), std::nullopt);  // moves the marker
  EXPECT_EQ(f->inFlight(), 3u);
  EXPECT_EQ(store->saves, 0);
  // Releases polls 1 and 2 and the marker behind them in one go, so there is a single save, at the
  // marker's time.
  f->acked(2);
  EXPECT_EQ(f->inFlight(), 0u);
  EXPECT_EQ(f->seen(), t3 + kPoll);
  EXPECT_EQ(store->saves, 1);
  EXPECT_EQ(store->last, nanos(t3 + kPoll));
}

TEST(SwarmTaskFilter, AnOlderAcknowledgementReleasesOnlyItsPolls) {
  auto store = std::make_shared<countingStore>();
  auto f = swarmTaskFilter::New(store, "k");
  ASSERT_EQ(f->read(kNow, 1), std::optional<uint64_t>(1));
  ASSERT_EQ(f->read(kNow + kPoll, 1), std::optional<uint64_t>(2));
  // Poll 2 stays queued, so the position stops at the time of poll 1.
  f->acked(1);
  EXPECT_EQ(f->inFlight(), 1u);
  EXPECT_EQ(f->seen(), kNow);
}

TEST(SwarmTaskFilter, APollThatPassesNothingWithNothingInFlightSaves) {
  auto store = std::make_shared<countingStore>();
  auto f = swarmTaskFilter::New(store, "k");
  // With an empty queue there is nothing to wait for, so the position is saved inside this call.
  EXPECT_EQ(f->read(kNow, 0), std::nullopt);
  EXPECT_EQ(f->seen(), kNow);
  EXPECT_EQ(store->last, nanos(kNow));
  EXPECT_TRUE(f->kept());
}

TEST(SwarmTaskFilter, SaveFailureKeepsThePreviousState) {
  testsupport::LogCapture logs(kComponent, "debug");
  auto store = std::make_shared<countingStore>();
  store->failSave = true;
  auto f = swarmTaskFilter::New(store, "k");
  f->read(kNow, 0);
  // The failed save leaves the flag at false, so it does not claim a position the store never
  // took.
  EXPECT_FALSE(f->kept());
  EXPECT_EQ(logs.Count("WARN", "failed to save k. database is locked"), 1);
}

TEST(SwarmTaskFilter, LeavingTheSwarmWritesZeroOnceAndMembersKeepMoving) {
  StateDB state;
  // Counts the saves on top of the real settings store, so both the number of writes and the
  // stored row can be checked.
  auto store = std::make_shared<countingStore>(settingsTasksStore(state.store));
  auto f = swarmTaskFilter::New(store, "dockerapi.swarmtasks.seen.tasks");
  f->read(kNow, 0);
  EXPECT_EQ(store->saves, 1);
  // A member that does not read keeps the position moving.
  f->reset(kNow + kPoll, true);
  EXPECT_EQ(f->seen(), kNow + kPoll);
  // A member's reset writes like an empty poll, because nothing is in flight.
  EXPECT_EQ(store->saves, 2);
  f->reset(kNow + 2 * kPoll, false);
  f->reset(kNow + 3 * kPoll, false);
  // Two resets outside the Swarm add one save: the first writes 0 and clears kept_, the second
  // sees that and skips the store.
  EXPECT_EQ(store->saves, 3);
  EXPECT_EQ(store->last, 0);
  EXPECT_FALSE(f->kept());
  EXPECT_EQ(testsupport::SQLiteText(state.file, "SELECT number FROM settings WHERE key = "
                                                "'dockerapi.swarmtasks.seen.tasks'"),
            "0");
  // A reset makes the next keep fresh again.
  const std::vector<std::string> list = {task("old", "complete", kNow - 10 * kPoll)};
  // The look-back here is one poll after kNow and the task ended ten polls before it, so a fresh
  // poll drops it. Without the resets it would pass as news.
  EXPECT_TRUE(f->keep(views(list), kNow + 4 * kPoll, kPoll).empty());
}

TEST(SwarmTaskFilter, ASavedPositionIsReadBackFromTheStateDatabase) {
  StateDB state;
  {
    // This filter is gone before the next one is made, so the database is the only link between
    // them.
    auto f = swarmTaskFilter::New(settingsTasksStore(state.store), "dockerapi.swarmtasks.seen.t");
    f->read(kNow, 0);
  }
  auto f = swarmTaskFilter::New(settingsTasksStore(state.store), "dockerapi.swarmtasks.seen.t");
  // The time comes back unchanged from the stored integer.
  EXPECT_EQ(f->seen(), kNow);
  EXPECT_TRUE(f->kept());
}

}  // namespace
}  // namespace quorvand::pipeline::input::docker
