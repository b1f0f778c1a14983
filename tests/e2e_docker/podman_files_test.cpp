// `quorvand monitor` in the docker environment against a real Podman engine
// whose containers log to files ("k8s-file", and "json-file", which Podman
// writes in the same CRI form): every line reaches the HEC collector once,
// with the container's fields, across a restart of the agent, and a line
// that the engine cut into pieces arrives whole.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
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
namespace fs = std::filesystem;

const std::string kToken = "podman-files-e2e-token";
constexpr int kLines = 500;  // per container and phase
// Longer than the engine's 8 KiB pieces: it arrives in three records.
constexpr size_t kLongLine = 20000;

std::string withoutNewline(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Prints line-<first>..line-<last> with the container's name in front.
std::string printLines(const std::string& name, int first, int last) {
  return "i=" + std::to_string(first) + "; while [ $i -le " + std::to_string(last) + " ]; do echo " + name +
         "-line-$i; i=$((i+1)); done; ";
}

struct container {
  std::string name;
  std::string driver;
  std::string id;
};

// What arrived for one container: lines by message, and events that miss
// its fields or its source.
struct tally {
  std::map<std::string, int> lines;
  int misplaced = 0;
};

std::map<std::string, tally> count(const testsupport::HECCollector& hec, const std::vector<container>& cs,
                                   const std::string& image) {
  std::map<std::string, tally> out;
  hec.ForEachEvent([&](const testsupport::HECEvent& e) {
    const std::string fields = e.Member("fields");
    for (const auto& c : cs) {
      if (fields.find("\"docker_container_id\":\"" + c.id + "\"") == std::string::npos) continue;
      tally& t = out[c.name];
      const std::string source = "/docker/logs/" + c.id + "/" + c.name + "/" + image + ".stdout";
      if (fields.find("\"docker_container_name\":\"" + c.name + "\"") == std::string::npos ||
          fields.find("\"docker_container_image\":\"" + image + "\"") == std::string::npos ||
          fields.find("\"stream\":\"stdout\"") == std::string::npos || e.Member("source") != source)
        ++t.misplaced;
      ++t.lines[withoutNewline(e.Member("event"))];
    }
  });
  return out;
}

TEST(PodmanFilesDaemonTest, FileLoggedContainersArriveOnceWithTheirFieldsAcrossARestart) {
  testsupport::PodmanEngine podman;
  if (!podman.Ready()) {
    if (!podman.Installed()) FAIL() << podman.Problem();
    GTEST_SKIP() << "podman does not serve here: " << podman.Problem();
  }
  testsupport::TempDir dir;
  const int port = testsupport::FreePort();
  testsupport::HECCollector hec({.token = kToken});
  fs::create_directories(dir.path() / "containers");
  fs::create_directories(dir.path() / "go");
  // No [pipe.join]: the partial join takes the file inputs' limits.
  dir.Write("conf/quorvand.conf",
            "[general]\nenvironment = docker\nlogLevel = debug\ndataPath = " + (dir.path() / "data").string() +
                "\ndefaultOutput = splunk\nhttpServerBinding = 127.0.0.1:" + std::to_string(port) +
                "\nhttpServerEndpoints.metrics = true\n"
                "\n[general.docker]\nurl = " + podman.URL() + "\n"
                "\n[input.files]\npath = " + (dir.path() / "containers").string() +
                "\npollingInterval = 50ms\njoinPartialEvents = true\n\n" +
                testsupport::SplunkOutputSection(hec.URL(), kToken));
  const std::vector<std::string> monitor = {Binary(), "monitor", "--conf", (dir.path() / "conf").string()};

  std::vector<container> cs = {{"k8s", "k8s-file", ""}, {"json", "json-file", ""}};
  const std::string longLine(kLongLine, '0');
  std::string why;
  {
    Process p(monitor);
    ASSERT_TRUE(testsupport::WaitFor(p, [&] { return !testsupport::ScrapeMetrics(port).empty(); }, 60s, &why))
        << why;
    // Each prints its first lines and the long one, waits for the go file,
    // then prints the rest and exits by itself.
    for (auto& c : cs) {
      auto started = podman.RunContainer(
          {"--name", c.name, "--log-driver", c.driver, "-v", (dir.path() / "go").string() + ":/go"},
          {"sh", "-c",
           printLines(c.name, 1, kLines) + "printf '%0" + std::to_string(kLongLine) +
               "d\\n' 0; while [ ! -e /go/" + c.name + " ]; do sleep 1; done; " +
               printLines(c.name, kLines + 1, 2 * kLines)});
      ASSERT_TRUE(started.ok) << started.error;
      c.id = started.id;
    }
    auto firstHalf = [&] {
      auto got = count(hec, cs, podman.Image());
      for (const auto& c : cs)
        if (static_cast<int>(got[c.name].lines.size()) < kLines + 1) return false;
      return true;
    };
    ASSERT_TRUE(testsupport::WaitFor(p, firstHalf, 180s, &why)) << why << "\n" << p.Out() << p.Err();
    ASSERT_TRUE(testsupport::Terminate(p, &why)) << why;
  }

  // The rest is written while the agent is down; the containers exit.
  for (const auto& c : cs) {
    dir.Write("go/" + c.name, "");
    auto waited = podman.Podman({"wait", c.id});
    ASSERT_EQ(waited.status, 0) << waited.out << waited.err;
  }
  {
    Process p(monitor);
    auto all = [&] {
      auto got = count(hec, cs, podman.Image());
      for (const auto& c : cs)
        if (static_cast<int>(got[c.name].lines.size()) < 2 * kLines + 1) return false;
      return true;
    };
    ASSERT_TRUE(testsupport::WaitFor(p, all, 180s, &why)) << why << "\n" << p.Out() << p.Err();
    ASSERT_TRUE(testsupport::Terminate(p, &why)) << why;
  }

  auto got = count(hec, cs, podman.Image());
  for (const auto& c : cs) {
    const tally& t = got[c.name];
    EXPECT_EQ(t.misplaced, 0) << c.name;
    EXPECT_EQ(static_cast<int>(t.lines.size()), 2 * kLines + 1) << c.name;
    for (int i = 1; i <= 2 * kLines; ++i) {
      const std::string m = c.name + "-line-" + std::to_string(i);
      EXPECT_EQ(t.lines.count(m) ? t.lines.at(m) : 0, 1) << m;
    }
    // The engine wrote it as three records; it arrives as one event.
    EXPECT_EQ(t.lines.count(longLine) ? t.lines.at(longLine) : 0, 1) << c.name;
  }
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::e2e_docker
