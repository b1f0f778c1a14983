// `quorvand monitor` in the docker environment against a real Podman
// engine: the lines a container appends to a file of its volume reach the
// HEC collector once each with the volume source, and removing the
// container ends its application-log handler.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "tests/support/daemon/daemon.h"
#include "tests/support/docker_engine/podman.h"
#include "tests/support/hec_collector/hec_collector.h"
#include "tests/support/process.h"

namespace quorvand::e2e_docker {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testsupport::Binary;
using testsupport::Process;

const std::string kAppLogsToken = "docker-applogs-e2e-token";

TEST(DockerAppLogsDaemonTest, PodmanVolumeLinesOnceWithTheVolumeSource) {
  testsupport::PodmanEngine podman;
  if (!podman.Ready()) {
    if (!podman.Installed()) FAIL() << podman.Problem();
    GTEST_SKIP() << "podman does not serve here: " << podman.Problem();
  }
  auto volume = podman.Podman({"volume", "create", "appvol"});
  ASSERT_EQ(volume.status, 0) << volume.out << volume.err;
  // Writing the five lines takes about a second and does not wait for the daemon, so lines may
  // already be in the file when it starts and still have to arrive. The final sleep keeps the
  // container alive until the test removes it, as the gauge is checked in between.
  auto app = podman.RunContainer(
      {"--name", "app", "-v", "appvol:/data", "--label", "quorvand.example/volume.v-logs-name=appvol"},
      {"sh", "-c", "for i in 1 2 3 4 5; do echo line-$i >> /data/app.log; sleep 0.2; done; sleep 600"});
  if (!app.ok) GTEST_SKIP() << "podman cannot start a container here: " << app.error;

  testsupport::TempDir dir;
  // The metrics endpoint needs a port known in advance: the handler gauge is read through it.
  const int port = testsupport::FreePort();
  testsupport::HECCollector hec({.token = kAppLogsToken});
  // Root and glob apply within the volume: root / with *.log finds app.log, the file the container
  // sees as /data/app.log.
  dir.Write("conf/quorvand.conf",
            "[general]\nenvironment = docker\nlogLevel = debug\ndataPath = " + (dir.path() / "data").string() +
                "\ndefaultOutput = splunk\nhttpServerBinding = 127.0.0.1:" + std::to_string(port) +
                "\nhttpServerEndpoints.metrics = true\n"
                "\n[general.docker]\nurl = " + podman.URL() + "\ntimeout = 30s\n"
                "\n[input.files]\ndisabled = true\n"
                "\n[input.app_logs]\nroot = /\nglob = *.log\npollingInterval = 50ms\nwalkingInterval = 200ms\n\n" +
                testsupport::SplunkOutputSection(hec.URL(), kAppLogsToken));
  Process p({Binary(), "monitor", "--conf", (dir.path() / "conf").string()});
  ASSERT_TRUE(hec.WaitForEvents(5, 120s)) << hec.EventCount() << "\n" << p.Out() << p.Err();
  std::string why;
  // Seeing 1 first gives the later 0 its meaning: the handler ran and ended, rather than never
  // having started.
  ASSERT_TRUE(testsupport::WaitSeriesAtLeast(p, port, "docker_handlers{name=\"app_logs\"}", 1, 30s, &why)) << why;

  // Removed, the container's unit goes and the gauge with it.
  auto rm = podman.RemoveContainer("app");
  ASSERT_EQ(rm.status, 0) << rm.out << rm.err;
  ASSERT_TRUE(testsupport::WaitFor(
      p,
      [&] {
        return testsupport::SeriesValue(testsupport::ScrapeMetrics(port), "docker_handlers{name=\"app_logs\"}") == 0;
      },
      60s, &why))
      << why << "\n" << p.Out() << p.Err();
  ASSERT_TRUE(testsupport::Terminate(p, &why)) << why;

  // Grouping sources by line text makes repeats visible: a line sent twice gets a list of two.
  std::map<std::string, std::vector<std::string>> sources;
  hec.ForEachEvent(
      [&](const testsupport::HECEvent& e) { sources[e.Member("event")].push_back(e.Member("source")); });
  for (int i = 1; i <= 5; ++i) {
    const std::string m = "line-" + std::to_string(i);
    // This has to be fatal: for a line that never came the list is empty and the [0] below would
    // read past it.
    ASSERT_EQ(sources[m].size(), 1u) << m;
    // Before the colon stands appvol, the value of both the volume's name and the label; after it,
    // the file's path under the root.
    EXPECT_EQ(sources[m][0], "/docker/logs/appvol:app.log") << m;
  }
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::e2e_docker
