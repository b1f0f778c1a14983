// `quorvand monitor` (as root) reading the k8s-file logs of a rootless
// Podman engine's containers, while the engine's user rearranges the paths
// after the agent checked them: a folder on the way swapped for a link to
// /, and the whole container storage swapped for a link to a folder of
// root's. The swaps are done as that user. No line of root's files reaches
// the collector, every line of the user's own arrives once, and each
// refusal is said once.
//
// The engine's user is a system account of the machine ("games"); the agent
// runs in a mount namespace of its own where a folder of the test's is
// mounted over that account's home, which holds the container storage.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

const std::string kToken = "docker-rootless-swap-token";
constexpr const char* kUserName = "games";

std::string criLines(const std::string& tag, int from, int to) {
  std::string out;
  for (int i = from; i < to; i++)
    out += "2024-03-01T10:00:02.000000001+00:00 stdout F " + tag + "-" + std::to_string(i) + "\n";
  return out;
}

void append(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::app) << content;
}

// Runs a shell script as uid/gid, with the given arguments as $1...
testsupport::RunResult runAs(uid_t uid, gid_t gid, const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                   "--regid=" + std::to_string(gid), "--clear-groups", "/bin/sh", "-c", script, "sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  return testsupport::Run(argv);
}

TEST(DockerRootlessSwapTest, SwapsByTheEnginesUserNeverLeadTheAgentToRootsFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the agent runs as root in a mount namespace of its own";
  struct passwd* pw = ::getpwnam(kUserName);
  std::error_code ec;
  if (pw == nullptr || pw->pw_uid == 0 || !fs::is_directory(pw->pw_dir, ec))
    GTEST_SKIP() << "no system account " << kUserName << " with a home folder to mount over";
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  const fs::path homeSeen = pw->pw_dir;  // as the agent sees it

  testsupport::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const int port = testsupport::FreePort();
  // The user's home, mounted over homeSeen for the agent.
  const fs::path home = dir.path() / "home";
  const fs::path storageRel = ".local/share/containers/storage";
  const fs::path storage = home / storageRel;
  // Root's secrets: a 0600 file in a 0700 folder, and a storage-shaped
  // tree of root's.
  const fs::path shadow = dir.path() / "rootonly" / "etc" / "shadow";
  const std::string id1(64, 'a'), id2(64, 'b');
  const fs::path rootStore = dir.path() / "rootstore";
  const fs::path rel1 = fs::path("evil") / shadow.relative_path();
  const fs::path rel2 = fs::path("overlay-containers") / id2 / "userdata" / "ctr.log";
  fs::create_directories(shadow.parent_path());
  append(shadow, criLines("SECRET-shadow", 0, 5));
  ASSERT_EQ(::chmod(shadow.c_str(), 0600), 0);
  ASSERT_EQ(::chmod((dir.path() / "rootonly").c_str(), 0700), 0);
  fs::create_directories((rootStore / rel2).parent_path());
  append(rootStore / rel2, criLines("SECRET-store", 0, 5));
  ASSERT_EQ(::chmod((rootStore / rel2).c_str(), 0600), 0);
  for (fs::path p = rootStore; p != dir.path(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
  // The user's own logs, and everything of the home the user's.
  fs::create_directories((storage / rel1).parent_path());
  fs::create_directories((storage / rel2).parent_path());
  append(storage / rel1, criLines("one", 0, 5));
  append(storage / rel2, criLines("two", 0, 5));
  ASSERT_EQ(::lchown(home.c_str(), uid, gid), 0);
  for (const auto& e : fs::recursive_directory_iterator(home)) ASSERT_EQ(::lchown(e.path().c_str(), uid, gid), 0);

  // The user's engine, as the user, naming the logs as the agent sees them.
  const fs::path socket = dir.path() / "run" / "user" / std::to_string(uid) / "podman" / "podman.sock";
  fs::create_directories(socket.parent_path());
  for (fs::path p = socket.parent_path(); p != dir.path(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
  ASSERT_EQ(::chown(socket.parent_path().c_str(), uid, gid), 0);
  const fs::path seen1 = homeSeen / storageRel / rel1, seen2 = homeSeen / storageRel / rel2;
  Process engine({testsupport::FakeEngineBinary(), "--socket", socket.string(), "--uid", std::to_string(uid),
                  "--podman", "4.9.3", "--log-container", id1, "one", seen1.string(), "--log-container", id2, "two",
                  seen2.string()});
  ASSERT_TRUE(engine.WaitForOutput("listening on ", 30s)) << engine.Err();

  testsupport::FakeEngine primary(dir.path() / "docker.sock");
  testsupport::HECCollector hec({.token = kToken});
  fs::create_directories(dir.path() / "containers");
  dir.Write("conf/quorvand.conf",
            "[general]\nenvironment = docker\nlogLevel = info\ndataPath = " + (dir.path() / "data").string() +
                "\ndefaultOutput = splunk\nhttpServerBinding = 127.0.0.1:" + std::to_string(port) +
                "\n\n[general.docker]\nurl = " + primary.URL() + "\nrootlessURL.1 = unix://" +
                (dir.path() / "run" / "user").string() + "/*/podman/podman.sock\n"
                "\n[input.files]\npath = " + (dir.path() / "containers").string() + "\npollingInterval = 50ms\n\n" +
                testsupport::SplunkOutputSection(hec.URL(), kToken));
  Process p({"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
             "mount --bind \"$1\" \"$2\" && shift 2 && exec \"$@\"", "sh", home.string(), homeSeen.string(), Binary(),
             "monitor", "--conf", (dir.path() / "conf").string()});

  auto arrived = [&](const std::string& tag, int from, int to) { return testsupport::Arrived(hec, tag, from, to); };
  // The agent looked at the swap: it refused it, or (the fault this test
  // guards against) read what it leads to.
  auto lookedAt = [&](const std::string& refusal) {
    if ((p.Out() + p.Err()).find(refusal) != std::string::npos) return true;
    for (const auto& [m, n] : testsupport::EventCounts(hec))
      if (m.find("SECRET") != std::string::npos) return true;
    return false;
  };
  std::string why;
  ASSERT_TRUE(testsupport::WaitFor(p, [&] { return arrived("one", 0, 5) && arrived("two", 0, 5); }, 90s, &why))
      << why << p.Out() << p.Err() << engine.Err();

  // A folder on the way to the first log swapped for a link to /: the
  // path now names root's shadow file.
  const fs::path evil = storage / "evil";
  auto r = runAs(uid, gid, "mv \"$1\" \"$1.old\" && ln -s / \"$1\"", {evil.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const fs::path folder1 = seen1.parent_path();
  const std::string refusedLink = "the log folder " + folder1.string() + " is reached through the symbolic link " +
                                  (homeSeen / storageRel / "evil").string() + " to /";
  ASSERT_TRUE(testsupport::WaitFor(p, [&] { return lookedAt(refusedLink); }, 60s, &why)) << why << p.Out() << p.Err();
  r = runAs(uid, gid, "rm \"$1\" && mv \"$1.old\" \"$1\"", {evil.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  r = runAs(uid, gid, "printf '%s' \"$2\" >> \"$1\"", {(storage / rel1).string(), criLines("one", 5, 10)});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(testsupport::WaitFor(p, [&] { return arrived("one", 5, 10); }, 60s, &why)) << why << p.Out() << p.Err();

  // The whole storage swapped for a link to root's tree.
  r = runAs(uid, gid, "mv \"$1\" \"$1.old\" && ln -s \"$2\" \"$1\"", {storage.string(), rootStore.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // The user's link to a folder of root's is not followed at all.
  const std::string refusedStore = "the folder " + (homeSeen / storageRel).string() + " above the log folder " +
                                   seen2.parent_path().string() + " is reached through the symbolic link " +
                                   (homeSeen / storageRel).string() + " -> " + rootStore.string() + " of uid " +
                                   std::to_string(uid) + ", which is not followed";
  ASSERT_TRUE(testsupport::WaitFor(p, [&] { return lookedAt(refusedStore); }, 60s, &why)) << why << p.Out() << p.Err();
  r = runAs(uid, gid, "rm \"$1\" && mv \"$1.old\" \"$1\"", {storage.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  r = runAs(uid, gid, "printf '%s' \"$2\" >> \"$1\"", {(storage / rel2).string(), criLines("two", 5, 10)});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(testsupport::WaitFor(p, [&] { return arrived("two", 5, 10); }, 60s, &why)) << why << p.Out() << p.Err();
  ASSERT_TRUE(testsupport::Terminate(p, &why)) << why;

  testsupport::ExpectEachOnceWithout(hec, "SECRET");
  EXPECT_TRUE(arrived("one", 0, 10) && arrived("two", 0, 10));
  const std::string log = p.Out() + p.Err();
  EXPECT_EQ(testsupport::Occurrences(log, refusedLink), 1u) << log;
  EXPECT_EQ(testsupport::Occurrences(log, refusedStore), 1u) << log;
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::e2e_docker
