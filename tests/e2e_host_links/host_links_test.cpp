// A host-files tree that another account writes, as that account would
// attack it: `quorvand monitor`, run as root, reads logs/ recursively into
// the loopback HTTP Event Collector while the account, owner of logs/u,
// links a root-only secret file into its folder and exchanges a real
// sub-folder with a link to the secret's root-only folder, over and over.
// The secret must never reach the collector; the account's own lines
// arrive, each once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <stdio.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>
#include <thread>

#include "tests/support/hec_collector/hec_collector.h"
#include "tests/support/process.h"

namespace quorvand::e2e_host_links {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testsupport::Binary;
using testsupport::Process;
using testsupport::TempDir;
namespace fs = std::filesystem;

constexpr const char* kToken = "00000000-0000-0000-0000-000000000000";
// The account that owns logs/u.
constexpr uid_t kUser = 65534;
constexpr long kSwaps = 200000;

void own(const fs::path& p) { ASSERT_EQ(::lchown(p.c_str(), kUser, kUser), 0) << p; }

TEST(HostLinksE2ETest, AnAccountsLinksAndFolderSwapsNeverDeliverARootOnlyFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the daemon must be able to read what the account cannot";
  TempDir dir;
  testsupport::HECCollector hec({.token = kToken});
  const fs::path logs = dir.path() / "logs", u = logs / "u", secretDir = dir.path() / "secret";
  // The secret: a 0600 file of root in a 0700 folder of root, named like
  // the account's own files so that the selection would take it.
  dir.Write("secret/d.log", "SECRET shadow line 1\nSECRET shadow line 2\n");
  fs::permissions(secretDir / "d.log", fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(secretDir, fs::perms::owner_all);
  dir.Write("logs/u/own.log", "own line 1\nown line 2\nown line 3\n");
  dir.Write("logs/u/d/d.log", "racing folder line\n");
  for (const auto& p : {u, u / "own.log", u / "d", u / "d/d.log"}) own(p);
  fs::create_symlink(secretDir / "d.log", u / "shadow.log");
  own(u / "shadow.log");
  fs::create_symlink(secretDir, u / "l");
  own(u / "l");

  dir.Write("conf/quorvand.conf",
            "[general]\nenvironment = linux\nlogLevel = info\ndataPath = " + (dir.path() / "data").string() +
                "\ndefaultOutput = splunk\n\n[output.splunk]\nurl = " + hec.URL() +
                "/services/collector/event/1.0\ntoken = " + kToken +
                "\nfrequency = 100ms\n\n[input.files::tree]\npath = " + logs.string() +
                "\nrecursive = true\nmatch = \\.log$\nwalkingInterval = 10ms\npollingInterval = 20ms\n");
  Process p({Binary(), "monitor", "--conf", (dir.path() / "conf").string()});

  // The account races its folders for a bounded number of exchanges while
  // the daemon walks every 10 ms.
  std::atomic<long> swaps{0};
  std::thread racer([&] {
    const std::string d = (u / "d").string(), l = (u / "l").string();
    for (long i = 0; i < kSwaps; ++i) {
      if (::renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, l.c_str(), RENAME_EXCHANGE) == 0) swaps.fetch_add(1);
    }
  });
  racer.join();
  EXPECT_GT(swaps.load(), 0);

  // The account's own lines arrive; the planted link is refused aloud.
  EXPECT_TRUE(p.WaitForOutput("not reading '" + (u / "shadow.log").string() + "'", 30s)) << p.Out() << p.Err();
  auto ownLines = [&] {
    int n = 0;
    hec.ForEachEvent([&](const testsupport::HECEvent& e) { n += e.Member("event").starts_with("own line"); });
    return n;
  };
  for (int i = 0; i < 3000 && ownLines() < 3; ++i) std::this_thread::sleep_for(20ms);
  p.Signal(SIGTERM);
  auto status = p.Wait(60s);
  ASSERT_TRUE(status) << p.Out() << p.Err();
  EXPECT_EQ(*status, 0) << p.Out() << p.Err();

  std::map<std::string, int> got;
  int secret = 0;
  hec.ForEachEvent([&](const testsupport::HECEvent& e) {
    const std::string ev = e.Member("event");
    ++got[ev];
    secret += ev.find("SECRET") != std::string::npos;
  });
  EXPECT_EQ(secret, 0) << "root-only lines reached the collector";
  for (const char* line : {"own line 1", "own line 2", "own line 3"}) EXPECT_EQ(got[line], 1) << line;
  EXPECT_EQ(p.Out().find("shadow line"), std::string::npos);
}

// The fields of /proc/<pid>/stat after the command: state, ppid, pgrp,
// session, tty_nr. Nothing when the process is gone.
std::optional<std::vector<long>> procStat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  std::string state;
  long ppid = 0, pgrp = 0, session = 0, tty = 0;
  if (!(rest >> state >> ppid >> pgrp >> session >> tty)) return std::nullopt;
  return std::vector<long>{state == "Z" ? 0L : 1L, pgrp, session, tty};
}

// The daemon leads its own session with no controlling terminal, as under
// a service manager or as a container's init. An account that owns a
// folder of the walked tree keeps a link there that it exchanges, again
// and again for 40 s, between its own file and the slave of its own
// pseudo-terminal, while the daemon walks every second: the walk's look
// sees the file and its open may meet the terminal. The daemon must never
// get a controlling terminal (one ^C written into it would end the
// daemon) and keeps running.
TEST(HostLinksE2ETest, AnAccountsTerminalSwappedUnderItsLinkNeverBecomesTheDaemonsOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the account is a second uid made by chown and setuid";
  TempDir dir;
  testsupport::HECCollector hec({.token = kToken});
  const fs::path logs = dir.path() / "logs", u = logs / "u";
  dir.Write("logs/u/data", "account line 1\naccount line 2\n");
  own(u);
  own(u / "data");
  fs::create_symlink("data", u / "x.log");
  own(u / "x.log");

  dir.Write("conf/quorvand.conf",
            "[general]\nenvironment = linux\nlogLevel = info\ndataPath = " + (dir.path() / "data").string() +
                "\ndefaultOutput = splunk\n\n[output.splunk]\nurl = " + hec.URL() +
                "/services/collector/event/1.0\ntoken = " + kToken +
                "\nfrequency = 100ms\n\n[input.files::tree]\npath = " + logs.string() +
                "\nrecursive = true\nmatch = \\.log$\nwalkingInterval = 1s\npollingInterval = 100ms\n");
  // setsid(1) makes the daemon lead a new session (it is no group leader
  // when started, so the pid stays the daemon's).
  Process p({"/usr/bin/setsid", Binary(), "monitor", "--conf", (dir.path() / "conf").string()});
  for (int i = 0; i < 500; ++i) {
    auto st = procStat(p.pid());
    if (st && (*st)[2] == p.pid()) break;
    std::this_thread::sleep_for(10ms);
  }
  auto first = procStat(p.pid());
  ASSERT_TRUE(first) << p.Err();
  ASSERT_EQ((*first)[2], p.pid()) << "the daemon does not lead its own session";
  ASSERT_EQ((*first)[3], 0) << "the daemon started with a controlling terminal";

  // The account: its own pseudo-terminal, a link t to its slave, and the
  // exchanges of x.log and t for 40 s.
  // Its folder is held open: the folders above it are root's alone.
  const int folder = ::open(u.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  const pid_t account = ::fork();
  ASSERT_GE(account, 0);
  if (account == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kUser) != 0 || ::setuid(kUser) != 0) ::_exit(2);
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    char slave[128] = {};
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, slave, sizeof slave) != 0) {
      ::_exit(3);
    }
    if (::symlinkat(slave, folder, "t") != 0) ::_exit(4);
    struct timespec start {}, now {};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    long swaps = 0;
    do {
      swaps += ::renameat2(folder, "x.log", folder, "t", RENAME_EXCHANGE) == 0;
      ::clock_gettime(CLOCK_MONOTONIC, &now);
    } while (now.tv_sec - start.tv_sec < 40);
    ::_exit(swaps > 0 ? 0 : 5);
  }
  ::close(folder);
  bool terminal = false;
  int status = 0;
  while (::waitpid(account, &status, WNOHANG) == 0) {
    auto st = procStat(p.pid());
    if (!st || (*st)[0] == 0) break;
    terminal = terminal || (*st)[3] != 0;
    std::this_thread::sleep_for(50ms);
  }
  if (::waitpid(account, &status, WNOHANG) == 0) {
    ::kill(account, SIGKILL);
    ::waitpid(account, &status, 0);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the account's exchanges did not run: " << status;
  auto last = procStat(p.pid());
  ASSERT_TRUE(last && (*last)[0] == 1) << "the daemon stopped: " << p.Out() << p.Err();
  EXPECT_FALSE(terminal) << "the daemon got the account's terminal as its controlling terminal";
  EXPECT_EQ((*last)[3], 0);

  p.Signal(SIGTERM);
  auto exit = p.Wait(60s);
  ASSERT_TRUE(exit) << p.Out() << p.Err();
  EXPECT_EQ(*exit, 0) << p.Out() << p.Err();
}

}  // namespace
}  // namespace
}  // namespace quorvand::e2e_host_links
