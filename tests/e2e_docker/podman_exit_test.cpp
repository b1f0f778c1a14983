// `quorvand monitor` in the docker environment against a real Podman engine:
// a container that exits by itself is seen from the engine's events stream,
// not at the next listing, which comes only every 24 s with the default
// timeout. Podman's stream reports the exit as "die", but its filter matches
// only the name "died".
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>

#include "tests/support/daemon/daemon.h"
#include "tests/support/docker_engine/podman.h"
#include "tests/support/process.h"

namespace quorvand::e2e_docker {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testsupport::Binary;
using testsupport::Process;
namespace fs = std::filesystem;

// Whether the daemon logged an engine event of the container with action.
bool sawEvent(const std::string& out, const std::string& id, const std::string& action) {
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("event = ") == std::string::npos || line.find(id) == std::string::npos) continue;
    if (line.find("\"" + action + "\"") != std::string::npos) return true;
  }
  return false;
}

TEST(PodmanExitDaemonTest, AContainerThatExitsByItselfIsSeenFromTheEventsStream) {
  testsupport::PodmanEngine podman;
  if (!podman.Ready()) {
    if (!podman.Installed()) FAIL() << podman.Problem();
    GTEST_SKIP() << "podman does not serve here: " << podman.Problem();
  }
  testsupport::TempDir dir;
  const int port = testsupport::FreePort();
  fs::create_directories(dir.path() / "containers");
  fs::create_directories(dir.path() / "go");
  dir.Write("conf/quorvand.conf",
            "[general]\nenvironment = docker\nlogLevel = debug\ndataPath = " + (dir.path() / "data").string() +
                "\ndefaultOutput = devnull\nhttpServerBinding = 127.0.0.1:" + std::to_string(port) +
                "\nhttpServerEndpoints.metrics = true\n"
                "\n[general.docker]\nurl = " + podman.URL() + "\n"
                "\n[input.files]\npath = " + (dir.path() / "containers").string() + "\n");
  Process p({Binary(), "monitor", "--conf", (dir.path() / "conf").string()});
  std::string why;
  ASSERT_TRUE(testsupport::WaitFor(p, [&] { return !testsupport::ScrapeMetrics(port).empty(); }, 60s, &why))
      << why;

  // It runs until the go file appears, then exits on its own.
  auto started = podman.RunContainer({"--name", "quits", "-v", (dir.path() / "go").string() + ":/go"},
                                     {"sh", "-c", "while [ ! -e /go/now ]; do sleep 0.2; done"});
  ASSERT_TRUE(started.ok) << started.error;
  ASSERT_TRUE(testsupport::WaitFor(p, [&] { return sawEvent(p.Out(), started.id, "start"); }, 60s, &why))
      << why << "\n" << p.Out();

  dir.Write("go/now", "");
  auto waited = podman.Podman({"wait", started.id});
  ASSERT_EQ(waited.status, 0) << waited.out << waited.err;
  // Well below the listing's 24 s: only the events stream brings it this soon.
  ASSERT_TRUE(testsupport::WaitFor(p, [&] { return sawEvent(p.Out(), started.id, "die"); }, 10s, &why))
      << why << "\n" << p.Out();
  ASSERT_TRUE(testsupport::Terminate(p, &why)) << why;
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::e2e_docker
