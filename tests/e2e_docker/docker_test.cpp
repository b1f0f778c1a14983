// `quorvand monitor` in the docker environment against the fake engine: a
// container's json-file logs (live and rotated) reach the HEC collector
// once each, with the container's fields and per-stream sources, across a
// restart; a removed container's unit is drained; a missing socket stops
// the start.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "tests/support/daemon/daemon.h"
#include "tests/support/docker_engine/fake_engine.h"
#include "tests/support/hec_collector/hec_collector.h"
#include "tests/support/process.h"

namespace quorvand::e2e_docker {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testsupport::Binary;
using testsupport::Process;
namespace fs = std::filesystem;

const std::string kToken = "docker-e2e-token";
// The same id goes to the engine as the container's ID and to log() as folder and file name, so
// the records on disk belong to the listed container.
const std::string kID = "4f1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f7a8b9c0d1e2f3a4b5c6d7e8f9a0b1c";

// One folder and one port serve every run a test starts, so a second run finds the dataPath the
// first one left behind.
struct daemonDir {
  daemonDir() : port(testsupport::FreePort()) {}
  testsupport::TempDir dir;
  int port;
  fs::path containers() const { return dir.path() / "containers"; }

  // The settings are read from this file, so it has to be written before a Process is started.
  void write(const std::string& url, const std::string& hecURL) const {
    dir.Write("conf/quorvand.conf",
              "[general]\nenvironment = docker\nlogLevel = debug\ndataPath = " + (dir.path() / "data").string() +
                  "\ndefaultOutput = splunk\nhttpServerBinding = 127.0.0.1:" + std::to_string(port) +
                  "\nhttpServerEndpoints.metrics = true\n"
                  "\n[general.docker]\nurl = " + url + "\n"
                  "\n[input.files]\npath = " + containers().string() + "\npollingInterval = 50ms\n\n" +
                  testsupport::SplunkOutputSection(hecURL, kToken));
  }
  std::vector<std::string> monitor() const { return {Binary(), "monitor", "--conf", (dir.path() / "conf").string()}; }

  // Opens for append, so earlier records stay in place and new ones follow them. With suffix ".1"
  // the file is <id>-json.log.1, with "" the live <id>-json.log.
  void log(const std::string& suffix, const std::vector<std::string>& lines, const std::string& id = kID) const {
    fs::create_directories(containers() / id);
    std::ofstream out(containers() / id / (id + "-json.log" + suffix), std::ios::app);
    // Inside the raw string \n stays two characters, the JSON escape that ends the log message;
    // the separate "\n" ends the record's line in the file.
    for (const auto& l : lines)
      out << R"({"log":")" << l << R"(\n","stream":"stdout","time":"2024-03-01T10:00:02.000000001Z"})" << "\n";
  }
};

testsupport::FakeContainer webContainer() {
  testsupport::FakeContainer c;
  c.ID = kID;
  c.Name = "web";
  c.Image = "busybox:latest";
  return c;
}

// Events by message.
std::map<std::string, std::vector<testsupport::HECEvent>> byMessage(const testsupport::HECCollector& hec) {
  // Each message keeps a vector, so an event delivered twice shows as size 2 instead of
  // overwriting the first.
  std::map<std::string, std::vector<testsupport::HECEvent>> out;
  hec.ForEachEvent([&](const testsupport::HECEvent& e) { out[e.Member("event")].push_back(e); });
  return out;
}

TEST(DockerDaemonTest, ContainerLogsOnceWithFieldsAcrossARestart) {
  daemonDir d;
  testsupport::FakeEngine engine(d.dir.path() / "docker.sock");
  engine.AddContainer(webContainer());
  testsupport::HECCollector hec({.token = kToken});
  d.log(".1", {"line-1", "line-2"});
  d.log("", {"line-3", "line-4", "line-5"});
  d.write(engine.URL(), hec.URL());

  {
    // The block ends the first run before the second starts on the same port and data folder.
    Process p(d.monitor());
    // Five is a plain count of events; whether they are five different lines is settled by the
    // checks by message below.
    ASSERT_TRUE(hec.WaitForEvents(5, 60s)) << hec.EventCount() << "\n" << p.Out() << p.Err();
    std::string why;
    ASSERT_TRUE(testsupport::WaitSeriesAtLeast(p, d.port, "docker_handlers{name=\"container_logs\"}", 1, 30s, &why))
        << why;
    ASSERT_TRUE(testsupport::Terminate(p, &why)) << why;
  }
  auto got = byMessage(hec);
  for (int i = 1; i <= 5; ++i) {
    const std::string m = "line-" + std::to_string(i);
    // A message that never came gets an empty vector from got[m], so this must be an ASSERT: the
    // next line takes element 0.
    ASSERT_EQ(got[m].size(), 1u) << m;
    const auto& e = got[m][0];
    EXPECT_EQ(e.Member("source"), "/docker/logs/" + kID + "/web/busybox:latest.stdout") << m;
    const std::string fields = e.Member("fields");
    EXPECT_NE(fields.find("\"docker_container_id\":\"" + kID + "\""), std::string::npos) << fields;
    EXPECT_NE(fields.find("\"docker_container_name\":\"web\""), std::string::npos) << fields;
    EXPECT_NE(fields.find("\"docker_container_image\":\"busybox:latest\""), std::string::npos) << fields;
  }

  // Lines written while the agent was down arrive after the restart, and
  // nothing else does.
  hec.Clear();
  // Appended to the live file behind line-5, so the second run has to go on from where the first
  // stopped; a fresh read would bring line-3 to line-5 again.
  d.log("", {"line-6", "line-7"});
  {
    Process p(d.monitor());
    ASSERT_TRUE(hec.WaitForEvents(2, 60s)) << p.Out() << p.Err();
    std::string why;
    // Seeing 1 first gives the later wait for 0 its meaning: a count taken before the unit opened
    // could be 0 too.
    ASSERT_TRUE(testsupport::WaitSeriesAtLeast(p, d.port, "docker_handlers{name=\"container_logs\"}", 1, 30s, &why))
        << why;

    // The container dies and is destroyed: its unit is drained.
    // The stream of this run's current cycle.
    auto events = engine.WaitEvents(static_cast<int>(engine.EventsRequests().size()));
    ASSERT_TRUE(events);
    // Removed before the events are written, so a listing made in answer to them no longer names
    // the container.
    engine.RemoveContainer(kID);
    events->Write(R"({"status":"die","id":")" + kID + R"(","Type":"container","time":1709287202})" "\n");
    events->Write(R"({"status":"destroy","id":")" + kID + R"(","Type":"container","time":1709287203})" "\n");
    ASSERT_TRUE(testsupport::WaitFor(
        p,
        [&] {
          return testsupport::SeriesValue(testsupport::ScrapeMetrics(d.port),
                                          "docker_handlers{name=\"container_logs\"}") == 0;
        },
        60s, &why))
        << why;
    ASSERT_TRUE(testsupport::Terminate(p, &why)) << why;
  }
  auto again = byMessage(hec);
  // Checked before the lookups below, since operator[] would add a missing message and change the
  // size.
  EXPECT_EQ(again.size(), 2u);
  EXPECT_EQ(again["line-6"].size(), 1u);
  EXPECT_EQ(again["line-7"].size(), 1u);
}

// The engine goes away with its socket while the agent runs (a restarted
// dockerd) and comes back: the agent keeps going and follows the container
// started after it.
TEST(DockerDaemonTest, ASocketRemovedAndBackIsFollowedAgain) {
  daemonDir d;
  const fs::path sock = d.dir.path() / "docker.sock";
  // Held by pointer so that the engine can be destroyed mid-test and a new one put at the same
  // path, which the written configuration still names.
  auto engine = std::make_unique<testsupport::FakeEngine>(sock);
  engine->AddContainer(webContainer());
  testsupport::HECCollector hec({.token = kToken});
  d.log("", {"before-1"});
  d.write(engine->URL(), hec.URL());

  Process p(d.monitor());
  // The agent must be past its start before the socket goes, as a socket missing at the start ends
  // it.
  ASSERT_TRUE(hec.WaitForEvents(1, 60s)) << p.Out() << p.Err();
  engine.reset();
  fs::remove(sock);
  ASSERT_FALSE(fs::exists(sock));

  const std::string id2 = std::string(64, 'b');
  testsupport::FakeContainer second;
  second.ID = id2;
  second.Name = "later";
  second.Image = "busybox:latest";
  // Written while no engine is there, so both lines already wait on disk when the new container is
  // first listed.
  d.log("", {"after-1", "after-2"}, id2);
  engine = std::make_unique<testsupport::FakeEngine>(sock);
  // The first container is listed again too, so before-1 would count twice if its log were read
  // anew.
  engine->AddContainer(webContainer());
  engine->AddContainer(second);
  // The collector was not cleared: one event from before plus two from the later container.
  ASSERT_TRUE(hec.WaitForEvents(3, 120s)) << hec.EventCount() << "\n" << p.Out() << p.Err();
  std::string why;
  ASSERT_TRUE(testsupport::Terminate(p, &why)) << why;
  auto got = byMessage(hec);
  EXPECT_EQ(got["before-1"].size(), 1u);
  ASSERT_EQ(got["after-1"].size(), 1u);
  EXPECT_EQ(got["after-2"].size(), 1u);
  EXPECT_NE(got["after-1"][0].Member("fields").find("\"docker_container_name\":\"later\""), std::string::npos);
}

TEST(DockerDaemonTest, MissingSocketStopsTheStart) {
  daemonDir d;
  testsupport::HECCollector hec({.token = kToken});
  // No engine is created in this test, so nothing ever listens at this path.
  const std::string url = "unix://" + (d.dir.path() / "none.sock").string();
  d.write(url, hec.URL());
  Process p(d.monitor());
  // No signal is sent: the daemon has to exit by itself.
  auto status = p.Wait(60s);
  ASSERT_TRUE(status) << p.Out() << p.Err();
  EXPECT_EQ(*status, 1);
  // Both streams are searched together, and the match stops at the colon, leaving the cause after
  // it open.
  EXPECT_NE((p.Out() + p.Err())
                .find("cannot connect to unix socket for docker " + url +
                      ", make sure it is properly configured and mapped inside of the Quorvand container: "),
            std::string::npos)
      << p.Out() << p.Err();
}

}  // namespace
}  // namespace
}  // namespace quorvand::e2e_docker
