// The host journal as an operator meets it: `quorvand monitor` with
// [input.journald] over a journal directory written by
// systemd-journal-remote, in process and through the journald-reader
// child, counted by [pipe.eventcount] into devnull; the saved position is
// read from its database, and a restart reads exactly what was added.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include "pipeline/input/journald/journal_testutil.h"
#include "tests/support/daemon/daemon.h"
#include "tests/support/process.h"

namespace quorvand::e2e_journald {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using pipeline::input::journald::testutil::TestEntry;
using pipeline::input::journald::testutil::WriteJournal;
using testsupport::Binary;
using testsupport::Process;
using testsupport::TempDir;
namespace fs = std::filesystem;

// Drives the real daemon over journals written by the tests and judges it from outside: by the
// event count on its metrics endpoint, the position in its database, its exit status and the
// processes it leaves. The parameterised fixture runs one scenario with the reader in process and
// again as a child; both daemon runs of a test share one data directory, so the second resumes
// from what the first saved. The two child tests build their own setup to look at how the child is
// started and stopped. A journal is on disk before the daemon that reads it starts, and the
// expected count is awaited before a stop.
uint64_t nowUsec() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

class JournaldDaemonTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    port_ = testsupport::FreePort();
    fs::create_directories(journal());
    // The parameter changes spawnExternalProcess and nothing else, so both modes have to meet the
    // same expectations.
    dir_.Write("conf/quorvand.conf",
               "[general]\nenvironment = linux\nlogLevel = info\ndataPath = " + (dir_.path() / "data").string() +
                   "\ndefaultOutput = devnull\nhttpServerBinding = 127.0.0.1:" + std::to_string(port_) +
                   "\nhttpServerEndpoints.metrics = true\n\n[input.journald]\npath = " + journal().string() +
                   "\ntype = journal\nspawnExternalProcess = " + (GetParam() ? "true" : "false") +
                   "\n\n[pipe.eventcount]\nlabels = sourcetype\n");
  }
  fs::path journal() const { return dir_.path() / "journal"; }
  std::vector<std::string> monitor() const {
    return {Binary(), "monitor", "--conf", (dir_.path() / "conf").string()};
  }
  // COALESCE takes whichever of the two columns is not NULL, so a numeric timestamp and a textual
  // boot id both come back as text to compare.
  std::string saved(const std::string& key) const {
    return testsupport::SQLiteText(dir_.path() / "data" / "db",
                                   "SELECT COALESCE(number, text) FROM settings WHERE key = '" + key + "'");
  }
  // The ASSERT leaves this helper, not the calling test: after a timeout the caller goes on to its
  // own checks.
  void terminate(Process& p) {
    p.Signal(SIGTERM);
    auto status = p.Wait(60s);
    ASSERT_TRUE(status) << p.Out() << p.Err();
    EXPECT_EQ(*status, 0) << p.Out() << p.Err();
  }
  bool childLeft() const {
    return !testsupport::Shell("pgrep -f 'journald-reader --path " + journal().string() + "$'").empty();
  }

  // Holds the configuration, the journal and the data path, and outlives both daemon runs of a
  // test; with a fresh directory the second run would have no position to resume from.
  TempDir dir_;
  int port_ = 0;
};

TEST_P(JournaldDaemonTest, ReadsHostEntriesSavesThePositionAndResumesAfterARestart) {
  // A minute back, while all the entries together span about 20 ms, so none of them lies in the
  // future.
  const uint64_t t0 = nowUsec() - 60000000;
  std::vector<TestEntry> entries;
  for (int i = 0; i < 10000; i++) {
    entries.push_back({t0 + static_cast<uint64_t>(i) * 2, static_cast<uint64_t>(i + 1),
                       {{"MESSAGE", "host line " + std::to_string(i)}, {"PRIORITY", "6"}, {"_PID", "10"}}});
    // One container line per hundred host lines, 100 in all, at an odd offset between two host
    // lines: for i = 100 the host line is at t0 + 200 and the container line at t0 + 201. The
    // awaited count of 10000 leaves them out, so the reader has to skip entries with
    // CONTAINER_ID_FULL without losing their neighbours.
    if (i % 100 == 0)
      entries.push_back({t0 + static_cast<uint64_t>(i) * 2 + 1, static_cast<uint64_t>(i + 1),
                         {{"MESSAGE", "container line"}, {"CONTAINER_ID_FULL", "abc"}}});
  }
  WriteJournal(journal() / "a.journal", entries);
  // The newest entry is a host line, at t0 + 19998; the last container line, for i = 9900, is
  // earlier, at t0 + 19801.
  const uint64_t last = t0 + 9999 * 2;
  const std::string series = "pipeline_events{sourcetype=\"journal\"}";
  {
    Process p(monitor());
    std::string why;
    ASSERT_TRUE(testsupport::WaitSeries(p, port_, series, 10000, 60s, &why)) << why;
    terminate(p);
  }
  // Saves follow the write interval while reading; the close saves the end.
  EXPECT_EQ(saved("journald_realtimeusec"), std::to_string(last));
  EXPECT_EQ(saved("journald_bootid"), pipeline::input::journald::testutil::kBoot);
  EXPECT_FALSE(childLeft());
  std::vector<TestEntry> more;
  // Later than the saved position on both clocks: realtime goes on 10 µs after the last entry, and
  // the second number starts at 20000 where the first file ended at 10000.
  for (int i = 0; i < 500; i++)
    more.push_back({last + 10 + static_cast<uint64_t>(i), 20000 + static_cast<uint64_t>(i),
                    {{"MESSAGE", "while down " + std::to_string(i)}}});
  WriteJournal(journal() / "b.journal", more);
  {
    Process p(monitor());
    std::string why;
    ASSERT_TRUE(testsupport::WaitSeries(p, port_, series, 500, 60s, &why)) << why;
    // The second daemon is a new process that counts from zero, so 500 means the added entries
    // alone; reading the last old entry again would give 501. It is scraped before the stop, while
    // the endpoint still answers.
    EXPECT_EQ(testsupport::SeriesValue(testsupport::ScrapeMetrics(port_), series), 500);
    terminate(p);
    EXPECT_NE(p.Out().find("All inputs are closed. Exiting."), std::string::npos) << p.Out();
  }
  EXPECT_EQ(saved("journald_realtimeusec"), std::to_string(last + 10 + 499));
  EXPECT_FALSE(childLeft());
}

// The daemon started as a bare "quorvand" with a decoy of that name first
// in PATH: the child reader is still the daemon's own executable.
TEST(JournaldChildTest, ChildIsTheOwnExecutableNotWhatThePathFinds) {
  TempDir dir;
  const int port = testsupport::FreePort();
  fs::create_directories(dir.path() / "journal");
  WriteJournal(dir.path() / "journal" / "a.journal", {{nowUsec() - 1000, 1, {{"MESSAGE", "one"}}}});
  dir.Write("decoy/quorvand", "#!/bin/sh\ntouch '" + (dir.path() / "decoy-ran").string() + "'\nexit 1\n");
  // Without the execute bit a PATH search would pass over the decoy, and the test would hold even
  // for a daemon that looks itself up by name.
  fs::permissions(dir.path() / "decoy/quorvand", fs::perms::owner_all);
  dir.Write("conf/quorvand.conf",
            "[general]\nenvironment = linux\nlogLevel = info\ndataPath = " + (dir.path() / "data").string() +
                "\ndefaultOutput = devnull\nhttpServerBinding = 127.0.0.1:" + std::to_string(port) +
                "\nhttpServerEndpoints.metrics = true\n\n[input.journald]\npath = " +
                (dir.path() / "journal").string() + "\ntype = journal\nspawnExternalProcess = true\n" +
                "\n[pipe.eventcount]\nlabels = sourcetype\n");
  // In bash -c the arguments after the script become $0 and $1, here the binary and the
  // configuration directory. exec -a gives the daemon the bare name as its argv[0] and replaces
  // the shell, so the later SIGTERM reaches the daemon itself.
  Process p({"/bin/bash", "-c",
             "PATH='" + (dir.path() / "decoy").string() + ":/usr/bin:/bin' exec -a quorvand \"$0\" monitor --conf \"$1\"",
             Binary(), (dir.path() / "conf").string()});
  std::string why;
  ASSERT_TRUE(testsupport::WaitSeries(p, port, "pipeline_events{sourcetype=\"journal\"}", 1, 60s, &why)) << why;
  p.Signal(SIGTERM);
  ASSERT_TRUE(p.Wait(60s));
  EXPECT_FALSE(fs::exists(dir.path() / "decoy-ran"));
}

// A journal reader child that someone stopped (SIGSTOP) holds the stop
// past its deadline: the stop is cut, says so in its exit status, and the
// child is continued and ended rather than left stopped behind the daemon.
TEST(JournaldChildTest, AStopCutShortEndsAStoppedChild) {
  TempDir dir;
  const int port = testsupport::FreePort();
  const fs::path journal = dir.path() / "journal";
  fs::create_directories(journal);
  WriteJournal(journal / "a.journal", {{nowUsec() - 1000, 1, {{"MESSAGE", "one"}}}});
  dir.Write("conf/quorvand.conf",
            "[general]\nenvironment = linux\nlogLevel = info\ndataPath = " + (dir.path() / "data").string() +
                "\ndefaultOutput = devnull\nshutdownTimeout = 1s\nhttpServerBinding = 127.0.0.1:" +
                std::to_string(port) + "\nhttpServerEndpoints.metrics = true\n\n[input.journald]\npath = " +
                journal.string() + "\ntype = journal\nspawnExternalProcess = true\n" +
                "\n[pipe.eventcount]\nlabels = sourcetype\n");
  Process p({Binary(), "monitor", "--conf", (dir.path() / "conf").string()});
  std::string why;
  ASSERT_TRUE(testsupport::WaitSeries(p, port, "pipeline_events{sourcetype=\"journal\"}", 1, 60s, &why)) << why;
  // -P keeps the search to direct children of the daemon; -f alone would also match an unrelated
  // process whose command line holds the same text.
  const std::string found = testsupport::Shell("pgrep -P " + std::to_string(p.pid()) + " -f 'journald-reader --path " +
                                               journal.string() + " '");
  // Must come before std::stoi, which throws on an empty string.
  ASSERT_FALSE(found.empty()) << "no journald-reader child of the daemon";
  const pid_t child = std::stoi(found);
  // A stopped process acts on no SIGTERM until it is continued, so the child cannot finish within
  // the one-second shutdownTimeout.
  ASSERT_EQ(::kill(child, SIGSTOP), 0);
  EXPECT_TRUE(testsupport::Terminate(p, &why, testsupport::kStopCutShortStatus)) << why;
  bool gone = false;
  // Polls for up to about ten seconds (500 times 20 ms), as the child may vanish slightly after
  // the daemon.
  for (int i = 0; i < 500 && !gone; i++) {
    gone = !testsupport::Running(child);
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone) << "the stopped journald-reader outlived the daemon\n" << p.Out() << p.Err();
  // SIGKILL ends even a stopped process, so a failed run leaves no child behind.
  if (!gone) ::kill(child, SIGKILL);
}

// Bool() yields false and true, which become the suffixes InProcess and Child in the test names.
INSTANTIATE_TEST_SUITE_P(Modes, JournaldDaemonTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Child" : "InProcess"; });

}}  // namespace
}  // namespace quorvand::e2e_journald
