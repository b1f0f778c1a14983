// `quorvand monitor` in the docker environment against a real Podman engine
// whose container logs with the journald log driver: the lines reach the
// HEC collector once each with the container's fields, read from a journal
// that a systemd-journald of the test's own writes, and SIGTERM drains the
// Docker watcher.
//
// The journal must not be the machine's: the test runs journald, the
// engine (with the conmon of its containers) and the agent in a mount
// namespace of their own (unshare -m, root only) with tmpfs over
// /run/systemd, where the log driver finds journald's socket, and over
// /run/log, where journald keeps the journal the agent reads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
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

const std::string kToken = "podman-journald-e2e-token";
constexpr const char* kJournald = "/lib/systemd/systemd-journald";
constexpr int kLines = 1000;

// A private mount namespace holding a systemd-journald: the namespace lives
// as long as journald runs in it.
class journalNamespace {
 public:
  journalNamespace() {
    // The mount points may be missing where systemd never ran (a build
    // container); made inside the namespace, they are empty folders on
    // the host.
    journald_ = std::make_unique<Process>(std::vector<std::string>{
        "/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
        "mkdir -p /run/systemd /run/log && mount -t tmpfs tmpfs /run/systemd && mount -t tmpfs tmpfs /run/log && "
        "exec " +
            std::string(kJournald)});
    // unshare and sh exec: the pid is journald's, and its root shows the
    // namespace's files.
    const fs::path root = "/proc/" + std::to_string(journald_->pid()) + "/root";
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!started(root)) {
      if (auto status = journald_->Wait(0ms)) {
        problem_ = "the namespace or journald ended with status " + std::to_string(*status) + ": " +
                   journald_->Out() + journald_->Err();
        return;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        problem_ = "journald did not open its socket and journal within 60 s: " + journald_->Err();
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    ready_ = true;
  }

  bool Ready() const { return ready_; }
  const std::string& Problem() const { return problem_; }
  // The prefix that runs a command line inside the namespace.
  std::vector<std::string> Enter() const {
    return {"/usr/bin/nsenter", "--target", std::to_string(journald_->pid()), "--mount", "--"};
  }

 private:
  // The native socket that the log driver writes to and the journal folder
  // (named after the machine id) that the agent reads.
  static bool started(const fs::path& root) {
    std::error_code ec;
    if (!fs::exists(root / "run/systemd/journal/socket", ec)) return false;
    for (const auto& e : fs::directory_iterator(root / "run/log/journal", ec))
      if (e.is_directory(ec)) return true;
    return false;
  }

  std::unique_ptr<Process> journald_;
  bool ready_ = false;
  std::string problem_;
};

std::string withoutNewline(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

TEST(PodmanJournaldDaemonTest, AJournaldLoggedContainerArrivesOnceWithItsFields) {
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace of the test's own (unshare -m) needs root";
  if (::access(kJournald, X_OK) != 0) FAIL() << kJournald << " is missing (scripts/install-deps installs systemd)";
  journalNamespace ns;
  if (!ns.Ready()) GTEST_SKIP() << "no private mount namespace with a journald here: " << ns.Problem();
  testsupport::PodmanEngine podman(ns.Enter());
  if (!podman.Ready()) {
    if (!podman.Installed()) FAIL() << podman.Problem();
    GTEST_SKIP() << "podman does not serve here: " << podman.Problem();
  }

  testsupport::TempDir dir;
  const int port = testsupport::FreePort();
  testsupport::HECCollector hec({.token = kToken});
  fs::create_directories(dir.path() / "containers");
  dir.Write("conf/quorvand.conf",
            "[general]\nenvironment = docker\nlogLevel = debug\ndataPath = " + (dir.path() / "data").string() +
                "\ndefaultOutput = splunk\nhttpServerBinding = 127.0.0.1:" + std::to_string(port) +
                "\nhttpServerEndpoints.metrics = true\n"
                "\n[general.docker]\nurl = " + podman.URL() + "\n"
                "\n[input.files]\npath = " + (dir.path() / "containers").string() + "\npollingInterval = 50ms\n"
                "\n[input.journald]\npath = /run/log/journal\n\n" +
                testsupport::SplunkOutputSection(hec.URL(), kToken));
  std::vector<std::string> argv = ns.Enter();
  argv.insert(argv.end(), {Binary(), "monitor", "--conf", (dir.path() / "conf").string()});
  Process p(argv);

  // The container starts after the daemon serves: the watcher learns of it
  // from the engine, not from its first listing.
  std::string why;
  ASSERT_TRUE(testsupport::WaitFor(p, [&] { return !testsupport::ScrapeMetrics(port).empty(); }, 60s, &why)) << why;
  auto web = podman.RunContainer(
      {"--name", "web", "--log-driver", "journald"},
      {"sh", "-c", "i=1; while [ $i -le " + std::to_string(kLines) + " ]; do echo line-$i; i=$((i+1)); done"});
  ASSERT_TRUE(web.ok) << web.error;

  std::map<std::string, int> lines;
  int foreign = 0;    // container events without the container's fields
  int misplaced = 0;  // the container's events under another source
  const std::string source = "/docker/logs/" + web.id + "/web/" + podman.Image() + ".stdout";
  auto count = [&] {
    lines.clear();
    foreign = 0;
    misplaced = 0;
    hec.ForEachEvent([&](const testsupport::HECEvent& e) {
      const std::string fields = e.Member("fields");
      if (fields.find("docker_container_") == std::string::npos) return;  // the host journal's own entries
      if (fields.find("\"docker_container_id\":\"" + web.id + "\"") == std::string::npos ||
          fields.find("\"docker_container_name\":\"web\"") == std::string::npos ||
          fields.find("\"docker_container_image\":\"" + podman.Image() + "\"") == std::string::npos) {
        ++foreign;
        return;
      }
      if (e.Member("source") != source || fields.find("\"stream\":\"stdout\"") == std::string::npos) ++misplaced;
      ++lines[withoutNewline(e.Member("event"))];
    });
    return static_cast<int>(lines.size()) >= kLines;
  };
  ASSERT_TRUE(testsupport::WaitFor(p, count, 180s, &why))
      << lines.size() << " of " << kLines << " lines\n" << why << "\n" << p.Out() << p.Err();
  ASSERT_TRUE(testsupport::Terminate(p, &why)) << why;
  count();

  EXPECT_EQ(foreign, 0);
  EXPECT_EQ(misplaced, 0) << "expected every line under " << source;
  EXPECT_EQ(static_cast<int>(lines.size()), kLines);
  for (int i = 1; i <= kLines; ++i) {
    const std::string m = "line-" + std::to_string(i);
    EXPECT_EQ(lines[m], 1) << m;
  }
  // The stop drains the Docker watcher in its place among the closers.
  const std::string out = p.Out() + p.Err();
  EXPECT_NE(out.find("(order 100) closing dockerwatcher"), std::string::npos) << out;
  EXPECT_NE(out.find("(order 100) closed dockerwatcher"), std::string::npos) << out;
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::e2e_docker
