// `quorvand monitor` in the docker environment against the fake engine with
// `joinPartialEvents = true`: a line that the engine's json-file driver cut
// into three records (all but the last without a line feed) reaches the HEC
// collector as one event, whether or not a [pipe.join] section gives join
// limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

const std::string kToken = "partial-join-e2e-token";
const std::string kID = "9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c4d3e2f1a0b9c8d7e6f5a4b3c2d1e0f9a8b";

struct joinCase {
  std::string name;
  std::string section;  // appended to the configuration
};

class PartialJoinDaemonTest : public testing::TestWithParam<joinCase> {};

TEST_P(PartialJoinDaemonTest, ALineInThreeRecordsIsOneEvent) {
  testsupport::TempDir dir;
  const int port = testsupport::FreePort();
  testsupport::FakeEngine engine(dir.path() / "docker.sock");
  testsupport::FakeContainer c;
  c.ID = kID;
  c.Name = "web";
  c.Image = "busybox:latest";
  engine.AddContainer(c);
  testsupport::HECCollector hec({.token = kToken});

  const fs::path folder = dir.path() / "containers" / kID;
  fs::create_directories(folder);
  {
    std::ofstream out(folder / (kID + "-json.log"));
    auto record = [&](const std::string& log) {
      out << R"({"log":")" << log << R"(","stream":"stdout","time":"2024-03-01T10:00:02.000000001Z"})" << "\n";
    };
    record("before\\n");
    record("first-");
    record("second-");
    record("third\\n");
    record("after\\n");
  }
  dir.Write("conf/quorvand.conf",
            "[general]\nenvironment = docker\nlogLevel = debug\ndataPath = " + (dir.path() / "data").string() +
                "\ndefaultOutput = splunk\nhttpServerBinding = 127.0.0.1:" + std::to_string(port) +
                "\nhttpServerEndpoints.metrics = true\n"
                "\n[general.docker]\nurl = " + engine.URL() + "\n"
                "\n[input.files]\npath = " + (dir.path() / "containers").string() +
                "\npollingInterval = 50ms\njoinPartialEvents = true\n" + GetParam().section + "\n" +
                testsupport::SplunkOutputSection(hec.URL(), kToken));

  Process p({Binary(), "monitor", "--conf", (dir.path() / "conf").string()});
  std::string why;
  auto arrived = [&] {
    bool after = false;
    hec.ForEachEvent([&](const testsupport::HECEvent& e) { after = after || e.Member("event") == "after"; });
    return after;
  };
  ASSERT_TRUE(testsupport::WaitFor(p, arrived, 60s, &why)) << why << "\n" << p.Out() << p.Err();
  ASSERT_TRUE(testsupport::Terminate(p, &why)) << why;

  std::vector<std::string> events;
  hec.ForEachEvent([&](const testsupport::HECEvent& e) { events.push_back(e.Member("event")); });
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (std::vector<std::string>{"after", "before", "first-second-third"}));
}

INSTANTIATE_TEST_SUITE_P(
    Sections, PartialJoinDaemonTest,
    testing::Values(joinCase{"WithoutPipeJoin", ""},
                    // The Docker environment asks a pattern of [pipe.join],
                    // which turns multi-line joining on as well: every line
                    // here begins a record of its own.
                    joinCase{"WithPipeJoin",
                             "\n[pipe.join]\npatternRegex = ^\\S\nmaxInterval = 10s\nmaxWait = 200ms\n"
                             "maxSize = 1MB\n"}),
    [](const testing::TestParamInfo<joinCase>& info) { return info.param.name; });

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::e2e_docker
