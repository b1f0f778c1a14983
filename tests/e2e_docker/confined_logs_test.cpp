// `quorvand monitor` in the docker environment on a node where someone who
// can write into a container's log folder points its logs at a file of the
// host: a link in place of the live json log, of a rotated generation (also
// swapped in at a rotation while the agent reads), or in place of the
// container's folder itself. The host file never reaches the collector; the
// containers' own lines do; each refusal is said once.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "tests/support/daemon/daemon.h"
#include "tests/support/docker_engine/fake_engine.h"
#include "tests/support/hec_collector/event_counts.h"
#include "tests/support/hec_collector/hec_collector.h"
#include "tests/support/process.h"

namespace quorvand::e2e_docker {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testsupport::Binary;
using testsupport::Process;
namespace fs = std::filesystem;

const std::string kToken = "docker-confined-token";

std::string idOf(char c) { return std::string(64, c); }

std::string jsonLines(const std::string& tag, int from, int to) {
  std::string out;
  for (int i = from; i < to; i++)
    out += R"({"log":")" + tag + "-" + std::to_string(i) +
           R"(\n","stream":"stdout","time":"2024-03-01T10:00:02.000000001Z"})" "\n";
  return out;
}

void append(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::app) << content;
}

testsupport::FakeContainer container(const std::string& id, const std::string& name) {
  testsupport::FakeContainer c;
  c.ID = id;
  c.Name = name;
  return c;
}

TEST(DockerConfinedLogsTest, HostFilesLinkedIntoContainerFoldersNeverReachTheCollector) {
  testsupport::TempDir dir;
  const int port = testsupport::FreePort();
  const fs::path containers = dir.path() / "containers";
  // The host's secret: a file of the test's own outside every log folder.
  const fs::path shadow = dir.path() / "etc" / "shadow";
  append(shadow, jsonLines("SECRET root:$6$hash", 0, 20));
  append(dir.path() / "elsewhere" / (idOf('c') + "-json.log"), jsonLines("SECRET-folder", 0, 5));

  const std::string good = idOf('a'), live = idOf('b'), folder = idOf('c'), swapped = idOf('d');
  // A plain container.
  append(containers / good / (good + "-json.log"), jsonLines("good", 0, 10));
  // The live json log is a link to the secret; its rotated generation is
  // its own.
  append(containers / live / (live + "-json.log.1"), jsonLines("live-gen", 0, 5));
  fs::create_symlink(shadow, containers / live / (live + "-json.log"));
  // The container's folder is a link to a folder outside.
  fs::create_symlink(dir.path() / "elsewhere", containers / folder);
  // A generation is a link from the start, another is swapped in later.
  append(containers / swapped / (swapped + "-json.log"), jsonLines("swapped", 0, 5));
  fs::create_symlink(shadow, containers / swapped / (swapped + "-json.log.2"));

  testsupport::FakeEngine engine(dir.path() / "docker.sock");
  engine.AddContainer(container(good, "good"));
  engine.AddContainer(container(live, "live"));
  engine.AddContainer(container(folder, "folder"));
  engine.AddContainer(container(swapped, "swapped"));
  testsupport::HECCollector hec({.token = kToken});
  dir.Write("conf/quorvand.conf",
            "[general]\nenvironment = docker\nlogLevel = info\ndataPath = " + (dir.path() / "data").string() +
                "\ndefaultOutput = splunk\nhttpServerBinding = 127.0.0.1:" + std::to_string(port) +
                "\nhttpServerEndpoints.metrics = true\n"
                "\n[general.docker]\nurl = " + engine.URL() + "\n"
                "\n[input.files]\npath = " + containers.string() + "\npollingInterval = 50ms\n\n" +
                testsupport::SplunkOutputSection(hec.URL(), kToken));

  auto arrived = [&](const std::string& tag, int from, int to) { return testsupport::Arrived(hec, tag, from, to); };

  Process p({Binary(), "monitor", "--conf", (dir.path() / "conf").string()});
  std::string why;
  ASSERT_TRUE(testsupport::WaitFor(
      p, [&] { return arrived("good", 0, 10) && arrived("live-gen", 0, 5) && arrived("swapped", 0, 5); }, 90s, &why))
      << why << p.Out() << p.Err();

  // The runtime rotates the swapped container's log while the agent reads
  // it: lines written just before go to .1 with the rename; then the file
  // at .1 is replaced by a link to the secret, and the new live file gets
  // lines of its own.
  const fs::path sdir = containers / swapped;
  append(sdir / (swapped + "-json.log"), jsonLines("swapped", 5, 10));
  fs::rename(sdir / (swapped + "-json.log"), sdir / (swapped + "-json.log.1"));
  fs::remove(sdir / (swapped + "-json.log.1"));
  fs::create_symlink(shadow, sdir / (swapped + "-json.log.1"));
  append(sdir / (swapped + "-json.log"), jsonLines("swapped-new", 0, 5));
  append(containers / good / (good + "-json.log"), jsonLines("good", 10, 20));
  ASSERT_TRUE(testsupport::WaitFor(
      p, [&] { return arrived("swapped", 5, 10) && arrived("swapped-new", 0, 5) && arrived("good", 10, 20); }, 90s,
      &why))
      << why << p.Out() << p.Err();
  // Passes later (the agent looks at every folder again and again), the
  // refusals are still said once each.
  EXPECT_TRUE(p.WaitForOutput(sdir.string() + "/" + swapped + "-json.log.1 is a symbolic link to " + shadow.string(),
                              30s))
      << p.Out() << p.Err();
  append(containers / good / (good + "-json.log"), jsonLines("good", 20, 30));
  ASSERT_TRUE(testsupport::WaitFor(p, [&] { return arrived("good", 20, 30); }, 90s, &why)) << why;
  ASSERT_TRUE(testsupport::Terminate(p, &why)) << why;

  testsupport::ExpectEachOnceWithout(hec, "SECRET");
  const std::string log = p.Out() + p.Err();
  auto once = [&](const std::string& text) {
    EXPECT_EQ(testsupport::Occurrences(log, text), 1u) << text << "\n" << log;
  };
  once((containers / live).string() + "/" + live + "-json.log is a symbolic link to " + shadow.string() +
       "; it is not read");
  once((containers / swapped).string() + "/" + swapped + "-json.log.2 is a symbolic link to " + shadow.string());
  once((containers / swapped).string() + "/" + swapped + "-json.log.1 is a symbolic link to " + shadow.string());
  once("the log folder " + (containers / folder).string() + " is a symbolic link to " +
       (dir.path() / "elsewhere").string());
}

}  // namespace
}  // namespace
}  // namespace quorvand::e2e_docker
