// `quorvand monitor` in the docker environment with Engine API objects
// sections against the fake engine: listed containers (inspected, under a
// pinned API version) reach the HEC collector with their section's source,
// and a Swarm leader sends each finished task once across polls and a
// restart.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "tests/support/daemon/daemon.h"
#include "tests/support/docker_engine/fake_engine.h"
#include "tests/support/docker_engine/podman.h"
#include "tests/support/hec_collector/hec_collector.h"
#include "tests/support/process.h"

namespace quorvand::e2e_docker {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testsupport::Binary;
using testsupport::FakeEngine;
using testsupport::Process;
namespace fs = std::filesystem;

const std::string kToken = "docker-api-e2e-token";

// One temporary folder with the configuration and the data path. Each process started from the
// same apiDaemon finds the state the one before it saved, which the restart test depends on.
struct apiDaemon {
  testsupport::TempDir dir;
  // Initialized from dir, so dir must stay declared above it.
  fs::path data = dir.path() / "data";
  void write(const std::string& url, const std::string& hecURL, const std::string& sections) const {
    // The files input is switched off so that it adds nothing to the events a test counts at the
    // collector.
    dir.Write("conf/quorvand.conf", "[general]\nenvironment = docker\nlogLevel = debug\ndataPath = " + data.string() +
                                        "\ndefaultOutput = splunk\n"
                                        "\n[general.docker]\nurl = " + url + "\n"
                                        "\n[input.files]\ndisabled = true\n\n" + sections + "\n" +
                                        testsupport::SplunkOutputSection(hecURL, kToken));
  }
  std::vector<std::string> monitor() const { return {Binary(), "monitor", "--conf", (dir.path() / "conf").string()}; }
};

testsupport::FakeContainer container(const std::string& id, const std::string& name) {
  testsupport::FakeContainer c;
  c.ID = id;
  c.Name = name;
  return c;
}

TEST(DockerAPIObjectsDaemonTest, ContainersListedAndInspectedUnderAPinnedVersion) {
  apiDaemon d;
  FakeEngine engine(d.dir.path() / "docker.sock");
  engine.AddContainer(container("c1aaaaaaaaaa", "web"));
  engine.AddContainer(container("c2bbbbbbbbbb", "db"));
  testsupport::HECCollector hec({.token = kToken});
  d.write(engine.URL(), hec.URL(),
          "[input.docker_api::containers]\npath = /containers/json\nquery = all=true\ninterval = 1s\n"
          "\n[input.docker_api::inspected]\npath = /containers/json\nquery = all=true\ninterval = 1h\n"
          "inspectPath = /containers/{{.Id}}/json\napiVersion = 1.41\n");
  Process p(d.monitor());
  // Six events are two listings of two containers each plus the two inspected ones; the hourly
  // section polls just once during the test.
  ASSERT_TRUE(hec.WaitForEvents(6, 60s)) << hec.EventCount() << "\n" << p.Out() << p.Err();
  std::string why;
  ASSERT_TRUE(testsupport::Terminate(p, &why)) << why;

  std::map<std::string, int> listed, inspected;
  hec.ForEachEvent([&](const testsupport::HECEvent& e) {
    const std::string event = e.Member("event");
    for (const char* id : {"c1aaaaaaaaaa", "c2bbbbbbbbbb"}) {
      if (event.find(id) == std::string::npos) continue;
      if (e.Member("source") == "/docker/containers") ++listed[id];
      // The inspect answer, not the listing row, carries "State" as an object.
      if (e.Member("source") == "/docker/inspected" && event.find("\"State\":{") != std::string::npos) ++inspected[id];
    }
  });
  EXPECT_GE(listed["c1aaaaaaaaaa"], 2);  // polled every second
  EXPECT_GE(listed["c2bbbbbbbbbb"], 2);
  EXPECT_EQ(inspected["c1aaaaaaaaaa"], 1);
  EXPECT_EQ(inspected["c2bbbbbbbbbb"], 1);
  int pinned = 0;
  // Two is what one poll of the inspected section makes at the least: its listing and the
  // inspection of c1, both under the version prefix. The request for c2 is not counted.
  for (const auto& r : engine.Requests())
    if (r.path == "/v1.41/containers/c1aaaaaaaaaa/json" || r.path == "/v1.41/containers/json") ++pinned;
  EXPECT_GE(pinned, 2);
}

// The same sections against a real engine: podman's Docker-compatible API.
TEST(DockerAPIObjectsDaemonTest, PodmanContainersListedAndInspectedUnderAPinnedVersion) {
  testsupport::PodmanEngine podman;
  // An engine that is installed but does not serve skips the test; one that is not installed fails
  // it, so a machine without podman is noticed.
  if (!podman.Ready()) {
    if (!podman.Installed()) FAIL() << podman.Problem();
    GTEST_SKIP() << "podman does not serve here: " << podman.Problem();
  }
  auto web = podman.RunContainer({"--name", "web"}, {"sleep", "600"});
  if (!web.ok) GTEST_SKIP() << "podman cannot start a container here: " << web.error;
  auto db = podman.RunContainer({"--name", "db"}, {"sleep", "600"});
  // The first container already proved that podman can start one here, so a second that does not
  // start is a failure and no reason to skip.
  ASSERT_TRUE(db.ok) << db.error;

  apiDaemon d;
  testsupport::HECCollector hec({.token = kToken});
  d.write(podman.URL(), hec.URL(),
          "[input.docker_api::containers]\npath = /containers/json\nquery = all=true\ninterval = 1s\n"
          "\n[input.docker_api::inspected]\npath = /containers/json\nquery = all=true\ninterval = 1h\n"
          "inspectPath = /containers/{{.Id}}/json\napiVersion = 1.41\n");
  Process p(d.monitor());
  std::map<std::string, int> listed, inspected;
  // Recounts all events from the start on each call, so both maps are cleared first; otherwise an
  // event seen by two calls would count twice and the exact checks at the end would fail.
  auto count = [&] {
    listed.clear();
    inspected.clear();
    hec.ForEachEvent([&](const testsupport::HECEvent& e) {
      const std::string event = e.Member("event");
      for (const std::string& id : {web.id, db.id}) {
        if (event.find(id) == std::string::npos) continue;
        if (e.Member("source") == "/docker/containers") ++listed[id];
        if (e.Member("source") == "/docker/inspected" && event.find("\"State\":{") != std::string::npos) ++inspected[id];
      }
    });
    return listed[web.id] >= 2 && listed[db.id] >= 2 && inspected[web.id] >= 1 && inspected[db.id] >= 1;
  };
  std::string why;
  ASSERT_TRUE(testsupport::WaitFor(p, count, 120s, &why)) << why << "\n" << p.Out() << p.Err();
  ASSERT_TRUE(testsupport::Terminate(p, &why)) << why;
  // The wait accepts one or more inspected events; this last count, after the daemon has ended,
  // takes in what arrived during shutdown, so that exactly one can be asserted.
  count();
  EXPECT_EQ(inspected[web.id], 1);  // the inspected section polls hourly
  EXPECT_EQ(inspected[db.id], 1);  // read under /v1.41/, which podman serves
}

// A task stamped with the current UTC second, as the daemon's look-back goes by finish time. The
// first 20 characters are ten of date, the T, eight of time and the Z; a line end after them would
// break the JSON string.
std::string finishedTask(const std::string& id) {
  return R"({"ID":")" + id + R"(","DesiredState":"shutdown","Status":{"Timestamp":")" +
         testsupport::Shell("date -u +%Y-%m-%dT%H:%M:%SZ").substr(0, 20) + R"(","State":"complete"}})";
}

TEST(DockerAPIObjectsDaemonTest, TheSwarmLeaderSendsEachFinishedTaskOnceAcrossARestart) {
  apiDaemon d;
  FakeEngine engine(d.dir.path() / "docker.sock");
  // The section asks for swarmRole = leader, so the engine reports itself as node L and the node
  // list shows that same L as leader.
  engine.SetInfo(FakeEngine::SwarmInfo("L", "active", true));
  engine.SetObject("/nodes", "[" + FakeEngine::SwarmManagerNode("L", true) + "]");
  engine.SetObject("/tasks", "[]");
  testsupport::HECCollector hec({.token = kToken});
  d.write(engine.URL(), hec.URL(),
          "[input.docker_api::tasks]\npath = /tasks\ninterval = 1s\nswarmRole = leader\nswarmTasks = notRunning\n");
  const std::string key = "SELECT number FROM settings WHERE key = 'dockerapi.swarmtasks.seen.tasks'";
  std::string why;
  std::string t1, t2;
  {
    // The inner scope ends this process before the second one opens the same data path.
    Process p(d.monitor());
    // The tasks finish once the daemon polls: a first start looks back
    // only three intervals, which a slow start would otherwise outrun.
    ASSERT_TRUE(testsupport::WaitFor(p, [&] { return engine.Calls("/tasks") >= 1; }, 60s, &why)) << why;
    // Both texts are kept and served again after the restart with unchanged timestamps, so a
    // second delivery would be a repeat and not a new task.
    t1 = finishedTask("t1");
    t2 = finishedTask("t2");
    engine.SetObject("/tasks", "[" + t1 + "," + t2 + "]");
    ASSERT_TRUE(hec.WaitForEvents(2, 60s)) << p.Out() << p.Err();
    // Several more polls, and the acknowledged position saved.
    const int polls = engine.Calls("/tasks");
    // Stopping before a position is stored would make the next start a first start again, with its
    // look-back of three intervals.
    ASSERT_TRUE(testsupport::WaitFor(
        p, [&] { return engine.Calls("/tasks") >= polls + 3 && !testsupport::SQLiteText(d.data / "db", key).empty(); },
        60s, &why))
        << why;
    ASSERT_TRUE(testsupport::Terminate(p, &why)) << why;
  }
  EXPECT_EQ(hec.EventCount(), 2);
  // After the restart only the task that finished meanwhile comes.
  engine.SetObject("/tasks", "[" + t1 + "," + t2 + "," + finishedTask("t3") + "]");
  {
    Process p(d.monitor());
    ASSERT_TRUE(hec.WaitForEvents(3, 60s)) << p.Out() << p.Err();
    // The third event alone proves little: three further polls give a wrongly repeated t1 or t2
    // time to arrive before the counts.
    const int polls = engine.Calls("/tasks");
    ASSERT_TRUE(testsupport::WaitFor(p, [&] { return engine.Calls("/tasks") >= polls + 3; }, 60s, &why)) << why;
    ASSERT_TRUE(testsupport::Terminate(p, &why)) << why;
  }
  std::map<std::string, int> sent;
  hec.ForEachEvent([&](const testsupport::HECEvent& e) {
    // The quotes are part of the search, so only a whole JSON string matches and not a longer text
    // containing t1.
    for (const char* id : {"\"t1\"", "\"t2\"", "\"t3\""})
      if (e.Member("event").find(id) != std::string::npos) ++sent[id];
    EXPECT_EQ(e.Member("source"), "/docker/tasks");
  });
  // The saved position lies more than two intervals past t1 and t2, so
  // the restart's look-back does not reach them again.
  EXPECT_EQ(sent["\"t1\""], 1);
  EXPECT_EQ(sent["\"t2\""], 1);
  EXPECT_EQ(sent["\"t3\""], 1);
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::e2e_docker
