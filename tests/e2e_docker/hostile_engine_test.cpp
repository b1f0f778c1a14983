// `quorvand monitor` in the docker environment against an engine that
// misbehaves: answers of a gigabyte on the listing, an inspection and the
// events stream fail at the primary client's caps and the daemon follows
// the container once the engine recovers; a listing the engine never
// answers does not hold a stop.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>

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

const std::string kToken = "hostile-engine-token";
const std::string kID = "9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c4d3e2f1a0b9c8d7e6f5a4b3c2d1e0f9a8b";
constexpr uint64_t kGiB = uint64_t{1} << 30;

struct hostileDir {
  testsupport::TempDir dir;
  int port = testsupport::FreePort();
  fs::path containers() const { return dir.path() / "containers"; }

  // timeout: [general.docker] timeout, the client's and (8/10 of it) the
  // relisting interval's.
  void write(const std::string& url, const std::string& hecURL, const std::string& timeout,
             const std::string& extra = "") const {
    dir.Write("conf/quorvand.conf",
              "[general]\nenvironment = docker\nlogLevel = debug\ndataPath = " + (dir.path() / "data").string() +
                  "\ndefaultOutput = splunk\nhttpServerBinding = 127.0.0.1:" + std::to_string(port) +
                  "\nhttpServerEndpoints.metrics = true\nshutdownTimeout = 120s\n"
                  "\n[general.docker]\nurl = " + url + "\ntimeout = " + timeout + "\n"
                  "\n[input.files]\npath = " + containers().string() + "\npollingInterval = 50ms\n\n" +
                  testsupport::SplunkOutputSection(hecURL, kToken) + extra);
  }
  std::vector<std::string> monitor() const { return {Binary(), "monitor", "--conf", (dir.path() / "conf").string()}; }

  void log(const std::vector<std::string>& lines) const {
    fs::create_directories(containers() / kID);
    std::ofstream out(containers() / kID / (kID + "-json.log"), std::ios::app);
    for (const auto& l : lines)
      out << R"({"log":")" << l << R"(\n","stream":"stdout","time":"2024-03-01T10:00:02.000000001Z"})" << "\n";
  }
};

testsupport::FakeContainer web() {
  testsupport::FakeContainer c;
  c.ID = kID;
  c.Name = "web";
  return c;
}

// Each answer of a gigabyte fails where the client's cap says, one after
// the other as the engine mends them, and the daemon reads the container's
// log once the engine answers sensibly again.
TEST(HostileEngineTest, GigabyteAnswersFailAtTheCapsAndTheContainerIsFollowedOnceTheEngineRecovers) {
  hostileDir d;
  testsupport::FakeEngine engine(d.dir.path() / "docker.sock");
  engine.AddContainer(web());
  testsupport::HECCollector hec({.token = kToken});
  d.log({"before-1", "before-2"});
  d.write(engine.URL(), hec.URL(), "5s", "\n[input.docker_events]\ntype = docker_events\n");
  for (const char* path : {"/containers/json", "/containers/*/json"}) engine.SetHuge(path, kGiB);

  Process p(d.monitor());
  struct step {
    const char* mended;  // the answer the engine gives sensibly again before the step's error shows
    const char* broken;  // the answer it gives a gigabyte of from then on
    std::string err;
  };
  for (const step& s : std::vector<step>{
           {nullptr, nullptr, "list containers: the response is larger than 67108864 bytes"},
           {"/containers/json", nullptr,
            "failed to get container " + kID + ". the response is larger than 16777216 bytes"},
           {"/containers/*/json", "/events", "read the events stream: an event longer than 1048576 bytes"},
       }) {
    if (s.mended != nullptr) engine.SetHuge(s.mended, std::nullopt);
    if (s.broken != nullptr) engine.SetHuge(s.broken, kGiB);
    ASSERT_TRUE(p.WaitForOutput(s.err, 60s)) << s.err << "\n" << p.Out() << p.Err();
  }
  // The events input skips the event it cannot take and reads on.
  ASSERT_TRUE(p.WaitForOutput("skipping an event of the engine: an event longer than 1048576 bytes", 60s))
      << p.Out() << p.Err();
  engine.SetHuge("/events", std::nullopt);

  ASSERT_TRUE(hec.WaitForEvents(2, 90s)) << hec.EventCount() << "\n" << p.Out() << p.Err();
  d.log({"after-1"});
  ASSERT_TRUE(hec.WaitForEvents(3, 60s)) << hec.EventCount() << "\n" << p.Out() << p.Err();
  std::string why;
  ASSERT_TRUE(testsupport::Terminate(p, &why)) << why;
  std::map<std::string, int> got;
  hec.ForEachEvent([&](const testsupport::HECEvent& e) {
    if (e.Member("sourcetype") != "docker_events") got[e.Member("event")]++;
  });
  EXPECT_EQ(got, (std::map<std::string, int>{{"after-1", 1}, {"before-1", 1}, {"before-2", 1}}));
}

// The engine never answers the listing: SIGTERM ends the daemon as soon as
// the watcher closes, not when the client's 60 s time-out would.
TEST(HostileEngineTest, SigtermWhileTheEngineHoldsTheListingExitsAtOnce) {
  hostileDir d;
  testsupport::FakeEngine engine(d.dir.path() / "docker.sock");
  engine.AddContainer(web());
  engine.On("/containers/json",
            [](const testsupport::HTTPRequest&, int) -> std::optional<testsupport::HTTPAnswer> {
              return testsupport::FakeEngine::Never();
            });
  testsupport::HECCollector hec({.token = kToken});
  d.write(engine.URL(), hec.URL(), "60s");

  Process p(d.monitor());
  for (int i = 0; i < 3000 && engine.Calls("/containers/json") == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(engine.Calls("/containers/json"), 1) << p.Out() << p.Err();
  const auto signalled = std::chrono::steady_clock::now();
  p.Signal(SIGTERM);
  auto status = p.Wait(90s);
  const auto took = std::chrono::steady_clock::now() - signalled;
  ASSERT_TRUE(status) << p.Out() << p.Err();
  EXPECT_EQ(*status, 0) << p.Out() << p.Err();
  std::cout << "SIGTERM to exit while the engine holds the listing: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms" << std::endl;
  // A generous bound: the client's time-out (60 s) is what a stop waited
  // for before.
  EXPECT_LT(took, 30s) << p.Out() << p.Err();
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::e2e_docker
