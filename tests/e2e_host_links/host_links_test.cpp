// A host-files tree that another account writes, as that account would
// attack it: `quorvand monitor`, run as root, reads logs/ recursively into
// the loopback HTTP Event Collector while the account, owner of logs/u,
// links a root-only secret file into its folder and exchanges a real
// sub-folder with a link to the secret's root-only folder, over and over.
// The secret must never reach the collector; the account's own lines
// arrive, each once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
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


// The rows of the state database's table of refused files (-1 when it
// cannot be read), read beside the daemon that writes it.
int refusedRows(const fs::path& db) {
  sqlite3* h = nullptr;
  int rows = -1;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(h, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, "SELECT COUNT(*) FROM refused;", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      rows = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(h);
  return rows;
}

// Root-only files in a folder of root that all may write (as /tmp), each
// with a second name elsewhere: refused by the daemon, which then stops.
// Their second names are removed and the daemon starts again: nothing but
// those names told it they were hard links, and they stay refused.
TEST(HostLinksE2ETest, HardLinksRefusedBeforeARestartStayRefusedAfterIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the refused files are root's that no account may read";
  // No more than the walk's link warnings written one by one a minute:
  // each refusal is seen in the log.
  constexpr int kFiles = 5;
  TempDir dir;
  testsupport::HECCollector hec({.token = kToken});
  const fs::path logs = dir.path() / "logs", shared = logs / "shared", away = dir.path() / "away";
  fs::create_directories(shared);
  fs::create_directories(away);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  fs::permissions(away, fs::perms::owner_all);
  for (int i = 0; i < kFiles; ++i) {
    const fs::path f = shared / ("s" + std::to_string(i) + ".log");
    dir.Write(f.lexically_relative(dir.path()).string(), "SECRET " + std::to_string(i) + "\n");
    fs::permissions(f, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_EQ(::link(f.c_str(), (away / f.filename()).c_str()), 0);
  }
  dir.Write("logs/shared/marker.log", "marker 1\n");
  fs::permissions(shared / "marker.log", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                             fs::perms::others_read);
  const fs::path data = dir.path() / "data";
  dir.Write("conf/quorvand.conf",
            "[general]\nenvironment = linux\nlogLevel = info\ndataPath = " + data.string() +
                "\ndefaultOutput = splunk\n\n[output.splunk]\nurl = " + hec.URL() +
                "/services/collector/event/1.0\ntoken = " + kToken +
                "\nfrequency = 100ms\n\n[input.files::tree]\npath = " + logs.string() +
                "\nrecursive = true\nmatch = \\.log$\nwalkingInterval = 10ms\npollingInterval = 20ms\n");
  auto arrived = [&](const std::string& line) {
    for (int i = 0; i < 3000; ++i) {
      int n = 0;
      hec.ForEachEvent([&](const testsupport::HECEvent& e) { n += e.Member("event") == line; });
      if (n > 0) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  // Each run refuses every file aloud, and reads the marker's new line.
  const std::vector<std::string> argv{Binary(), "monitor", "--conf", (dir.path() / "conf").string()};
  auto refusedAll = [&](const Process& p, const std::string& marker) {
    for (int i = 0; i < kFiles; ++i) {
      const fs::path f = shared / ("s" + std::to_string(i) + ".log");
      if (!p.WaitForOutput("not reading '" + f.string() + "'", 60s)) {
        ADD_FAILURE() << f << " was not refused: " << p.Out() << p.Err();
        break;
      }
    }
    EXPECT_TRUE(arrived(marker)) << p.Out() << p.Err();
  };
  {
    Process p(argv);
    refusedAll(p, "marker 1");
    // The refusals are saved off the walk: stopped once they are there.
    int rows = -1;
    for (int i = 0; i < 1500 && rows != kFiles; ++i) {
      if (i > 0) std::this_thread::sleep_for(20ms);
      rows = refusedRows(data / "db");
    }
    EXPECT_EQ(rows, kFiles);
    p.Signal(SIGTERM);
    auto status = p.Wait(60s);
    ASSERT_TRUE(status) << p.Out() << p.Err();
    EXPECT_EQ(*status, 0) << p.Out() << p.Err();
  }
  fs::remove_all(away);
  std::ofstream(shared / "marker.log", std::ios::app) << "marker 2\n";
  {
    Process p(argv);
    refusedAll(p, "marker 2");
    p.Signal(SIGTERM);
    auto status = p.Wait(60s);
    ASSERT_TRUE(status) << p.Out() << p.Err();
    EXPECT_EQ(*status, 0) << p.Out() << p.Err();
  }
  int secret = 0;
  hec.ForEachEvent([&](const testsupport::HECEvent& e) { secret += e.Member("event").starts_with("SECRET"); });
  EXPECT_EQ(secret, 0) << "refused files were read after the restart";
}

}  // namespace
}  // namespace
}  // namespace quorvand::e2e_host_links
