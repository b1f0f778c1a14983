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
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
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

}  // namespace
}  // namespace
}  // namespace quorvand::e2e_host_links
