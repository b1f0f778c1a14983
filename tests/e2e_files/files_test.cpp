// The file inputs as an operator meets them: `quorvand monitor` with an
// [input.files::<name>] section over a temporary directory, the devnull
// output, SIGTERM and a restart; what was read is checked through the
// acknowledgement table (sqlite3) and the daemon's own metrics.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/daemon/daemon.h"
#include "tests/support/process.h"

namespace quorvand::e2e_files {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testsupport::Binary;
using testsupport::Process;
using testsupport::TempDir;
namespace fs = std::filesystem;

// The value of one unlabelled series of /metrics/prometheus; -1 when the
// daemon does not answer or has no such series.
int64_t metric(int port, const std::string& name) {
  // Tests poll it every 20 ms: a curl started through a shell for each look
  // took more CPU than the daemon under test.
  std::string body = testsupport::ScrapeMetrics(port);
  std::string needle = "\n" + name + " ";
  auto at = ("\n" + body).find(needle);
  if (at == std::string::npos) return -1;
  return std::stoll(body.substr(at + needle.size() - 1));
}

// Appends `lines` lines of 100 bytes each ("line 00000001 xxx...\n").
void writeLines(const fs::path& p, int64_t from, int64_t lines) {
  std::ofstream o(p, std::ios::app | std::ios::binary);
  std::string buf;
  buf.reserve(1 << 20);
  char head[32];
  for (int64_t i = from; i < from + lines; ++i) {
    std::snprintf(head, sizeof head, "line %08lld ", static_cast<long long>(i));
    buf += head;
    buf.append(100 - 1 - std::strlen(head), 'x');
    buf += '\n';
    if (buf.size() >= (1 << 20)) {
      o << buf;
      buf.clear();
    }
  }
  o << buf;
}

class FileInputsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testsupport::FreePort();
    fs::create_directories(logs());
    configure("", "100ms");
  }
  // Writes the configuration: `general` adds keys to [general].
  void configure(const std::string& general, const std::string& walkingInterval) {
    dir_.Write("conf/quorvand.conf",
               "[general]\nenvironment = linux\nlogLevel = info\ndataPath = " + (dir_.path() / "data").string() +
                   "\ndefaultOutput = devnull\nhttpServerBinding = 127.0.0.1:" + std::to_string(port_) +
                   "\nhttpServerEndpoints.metrics = true\n" + general + "\n[input.files::app]\npath = " +
                   logs().string() + "\nglob = *.log\nwalkingInterval = " + walkingInterval +
                   "\npollingInterval = 50ms\n");
  }

  fs::path logs() const { return dir_.path() / "logs"; }
  std::vector<std::string> monitor() const {
    return {Binary(), "monitor", "--conf", (dir_.path() / "conf").string()};
  }
  // The acknowledged position of the file for devnull; -1 without a row.
  int64_t ackedPos(const fs::path& file) const {
    return testsupport::AckedPos(dir_.path() / "data", file, "devnull");
  }
  // Waits until the metric reaches want; false when the daemon ended or the
  // bound passed first.
  bool waitMetric(Process& p, const std::string& name, int64_t want, std::chrono::seconds bound, std::string* why) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    int64_t last = -1;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto st = p.Wait(0ms)) {
        *why = "exited with " + std::to_string(*st) + ":\n" + p.Out() + p.Err();
        return false;
      }
      last = metric(port_, name);
      if (last == want) return true;
      std::this_thread::sleep_for(20ms);
    }
    *why = name + " stayed at " + std::to_string(last) + ", not " + std::to_string(want) + "\n" + p.Out() + p.Err();
    return false;
  }
  // The input may say it is watching before the HTTP server serves.
  void waitServing(Process& p) {
    std::string why;
    ASSERT_TRUE(testsupport::WaitFor(p, [&] { return !testsupport::ScrapeMetrics(port_).empty(); }, 60s, &why)) << why;
  }
  void terminate(Process& p) {
    p.Signal(SIGTERM);
    auto status = p.Wait(60s);
    ASSERT_TRUE(status) << p.Out() << p.Err();
    EXPECT_EQ(*status, 0) << p.Out() << p.Err();
    EXPECT_NE(p.Out().find("All inputs are closed. Exiting."), std::string::npos) << p.Out();
  }

  TempDir dir_;
  int port_ = 0;
};

TEST_F(FileInputsTest, ReadsA100MBFileToItsEndAndGoesOnFromTheAcknowledgedPositionAfterARestart) {
  const fs::path app = logs() / "app.log";
  constexpr int64_t kLines = 1 << 20;  // 100 MiB of 100-byte lines
  writeLines(app, 0, kLines);
  const int64_t size = static_cast<int64_t>(fs::file_size(app));
  ASSERT_EQ(size, kLines * 100);
  {
    Process p(monitor());
    std::string why;
    ASSERT_TRUE(waitMetric(p, "file_input_read_bytes", size, 120s, &why)) << why;
    EXPECT_EQ(metric(port_, "file_input_open"), 1);
    EXPECT_NE(p.Out().find("app - watching " + logs().string() + " (glob = \"*.log\", match = \"\")"),
              std::string::npos)
        << p.Out();
    EXPECT_NE(p.Out().find("app - added file " + app.string()), std::string::npos) << p.Out();
    terminate(p);
  }
  EXPECT_EQ(ackedPos(app), size);

  // Written while the daemon is down: read once by the next one, and
  // nothing before it again.
  const std::string extra = "appended while the daemon was down\n";
  {
    std::ofstream o(app, std::ios::app);
    o << extra;
  }
  {
    Process p(monitor());
    std::string why;
    ASSERT_TRUE(waitMetric(p, "file_input_read_bytes", static_cast<int64_t>(extra.size()), 60s, &why)) << why;
    // A few walks and polls later it has still read nothing more.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(metric(port_, "file_input_read_bytes"), static_cast<int64_t>(extra.size()));
    terminate(p);
  }
  EXPECT_EQ(ackedPos(app), size + static_cast<int64_t>(extra.size()));
}

TEST_F(FileInputsTest, FilesAddedAndRemovedWhileRunningAreReadOnce) {
  writeLines(logs() / "a.log", 0, 1000);
  writeLines(logs() / "skip.txt", 0, 10);
  Process p(monitor());
  std::string why;
  ASSERT_TRUE(waitMetric(p, "file_input_read_bytes", 100000, 60s, &why)) << why;
  writeLines(logs() / "b.log", 0, 500);
  ASSERT_TRUE(waitMetric(p, "file_input_read_bytes", 150000, 60s, &why)) << why;
  ASSERT_TRUE(waitMetric(p, "file_input_open", 2, 60s, &why)) << why;
  // Rename-and-create rotation: the old file is read to its end (the lines
  // written to it after the rename too), then closed; the new one is read.
  fs::rename(logs() / "a.log", logs() / "a.log.1");
  writeLines(logs() / "a.log.1", 1000, 10);
  writeLines(logs() / "a.log", 0, 20);
  ASSERT_TRUE(waitMetric(p, "file_input_read_bytes", 150000 + 1000 + 2000, 60s, &why)) << why;
  ASSERT_TRUE(waitMetric(p, "file_input_open", 2, 60s, &why)) << why;
  EXPECT_NE(p.Out().find("app - removed file " + (logs() / "a.log").string()), std::string::npos) << p.Out();
  terminate(p);
}

// A shutdown cut short (by its time-out, or by a second signal) ends with
// the status that says so, and nothing is written through a store that is
// gone.
struct CutShortCase {
  const char* name;
  const char* general;
  int files;
  bool secondSignal;
};

class CutShortShutdownTest : public FileInputsTest, public ::testing::WithParamInterface<CutShortCase> {};

TEST_P(CutShortShutdownTest, ExitsWithTheCutShortStatus) {
  configure(GetParam().general, "100ms");
  for (int i = 0; i < GetParam().files; ++i) {
    std::ofstream(logs() / ("f" + std::to_string(i) + ".log")) << "one\ntwo\n";
  }
  for (int run = 0; run < 3; ++run) {
    Process p(monitor());
    std::string why;
    ASSERT_TRUE(waitMetric(p, "file_input_open", GetParam().files, 120s, &why)) << why;
    p.Signal(SIGTERM);
    if (GetParam().secondSignal) {
      // Sent before the daemon has taken the first, the second is merged
      // with it by the kernel: it goes once the daemon says it is stopping.
      ASSERT_TRUE(p.WaitForOutput("received shutdown signal, draining inputs", 60s)) << p.Out() << p.Err();
      p.Signal(SIGTERM);
    }
    auto status = p.Wait(120s);
    ASSERT_TRUE(status) << p.Out() << p.Err();
    EXPECT_EQ(*status, testsupport::kStopCutShortStatus) << "run " << run << "\n" << p.Out() << p.Err();
    EXPECT_EQ(p.Out().find("the store is closed"), std::string::npos) << p.Out();
    EXPECT_NE(p.Out().find("All inputs are closed. Exiting."), std::string::npos) << p.Out();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shutdowns, CutShortShutdownTest,
    ::testing::Values(CutShortCase{"TimeoutWithTenFiles", "shutdownTimeout = 1ms\n", 10, false},
                      CutShortCase{"TimeoutWithAThousandFiles", "shutdownTimeout = 1ms\n", 1000, false},
                      CutShortCase{"SecondSignalWithAThousandFiles", "", 1000, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FileInputsTest, ABurstIsSavedToItsEndOneWriteIntervalAfterItWasRead) {
  configure("fileInputAckWriteInterval = 1s\n", "100ms");
  const fs::path app = logs() / "app.log";
  writeLines(app, 0, 1 << 20);  // 100 MiB
  const int64_t size = static_cast<int64_t>(fs::file_size(app));
  {
    Process p(monitor());
    std::string why;
    ASSERT_TRUE(waitMetric(p, "file_input_read_bytes", size, 120s, &why)) << why;
    // One write interval, and a little for the write itself.
    std::this_thread::sleep_for(1500ms);
    p.Signal(SIGKILL);
    ASSERT_TRUE(p.Wait(60s));
  }
  EXPECT_EQ(ackedPos(app), size) << "the position acknowledged last is saved without a later acknowledgement";
  {
    Process p(monitor());
    std::string why;
    ASSERT_TRUE(waitMetric(p, "file_input_open", 1, 60s, &why)) << why;
    std::this_thread::sleep_for(500ms);
    EXPECT_LE(metric(port_, "file_input_read_bytes"), 0) << "nothing is read again";
    terminate(p);
  }
}

TEST_F(FileInputsTest, SeriesStartAtZeroAndAFailedPositionWriteIsCounted) {
  Process p(monitor());
  ASSERT_TRUE(p.WaitForOutput("app - watching", 60s)) << p.Out() << p.Err();
  ASSERT_NO_FATAL_FAILURE(waitServing(p));
  for (const char* series : {"file_input_open", "file_input_read_bytes", "file_input_ack_write_failures"}) {
    EXPECT_EQ(metric(port_, series), 0) << series;
  }

  // Another process holds the state database's write lock: the position
  // write waits out its busy timeout and fails, as on a data path that
  // stopped taking writes.
  // It lets go when the test creates `release` (or after a minute at most).
  const std::string db = (dir_.path() / "data" / "db").string();
  const fs::path release = dir_.path() / "release";
  const fs::path held = dir_.path() / "held";
  Process holder({testsupport::Shell("command -v sqlite3"), db, "BEGIN EXCLUSIVE;",
                  ".shell touch '" + held.string() + "'; for i in $(seq 600); do [ -e '" + release.string() +
                      "' ] && break; sleep 0.1; done"});
  for (int i = 0; i < 3000 && !fs::exists(held); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(held)) << holder.Err();
  writeLines(logs() / "app.log", 0, 10);
  std::string why;
  ASSERT_TRUE(waitMetric(p, "file_input_ack_write_failures", 1, 60s, &why)) << why;
  EXPECT_NE(p.Err().find("to the ack database; after a restart it is read again from the last position saved"),
            std::string::npos)
      << p.Err();
  std::ofstream(release) << "";
  ASSERT_TRUE(holder.Wait(30s));
  terminate(p);
}

// The families of /metrics/json in the order they were registered: the
// registry's own seven and the logger's six come first, then what the
// program's start registers (in no fixed order across packages).
TEST_F(FileInputsTest, MetricsJsonListsFamiliesInRegistrationOrder) {
  Process p(monitor());
  ASSERT_TRUE(p.WaitForOutput("app - watching", 60s)) << p.Out() << p.Err();
  ASSERT_NO_FATAL_FAILURE(waitServing(p));
  std::string names = testsupport::Shell("curl -s --max-time 5 'http://127.0.0.1:" + std::to_string(port_) +
                                         "/metrics/json' | grep '\"Name\"' | cut -d'\"' -f4");
  EXPECT_EQ(names.substr(0, names.find("logger_counter(level=fatal)\n") + 28),
            "metrics_registered(type=counter)\nmetrics_registered(type=gauge)\nmetrics_registered(type=rate)\n"
            "metrics_registered(type=timer)\nmetrics_registered_total\nmetrics_series_capped\n"
            "metrics_label_values_escaped\nlogger_counter(level=trace)\nlogger_counter(level=debug)\n"
            "logger_counter(level=info)\nlogger_counter(level=warn)\nlogger_counter(level=error)\n"
            "logger_counter(level=fatal)\n")
      << names;
  EXPECT_NE(names.find("\ndb_writer_bytes_written\n"), std::string::npos) << names;
  terminate(p);
}

TEST_F(FileInputsTest, FifosRenamedOntoAWatchedNameNeverStopTheWalker) {
  configure("", "20ms");
  Process p(monitor());
  std::string why;
  ASSERT_TRUE(p.WaitForOutput("app - watching", 60s)) << p.Out() << p.Err();
  std::atomic<bool> stop{false};
  std::jthread renamer([&] {
    const fs::path target = logs() / "race.log";
    for (int i = 0; !stop.load(); ++i) {
      const fs::path file = logs() / ("f" + std::to_string(i));
      const fs::path fifo = logs() / ("p" + std::to_string(i));
      std::ofstream(file) << "line\n";
      ::rename(file.c_str(), target.c_str());
      ::mkfifo(fifo.c_str(), 0644);
      ::rename(fifo.c_str(), target.c_str());
      std::this_thread::sleep_for(1ms);
    }
  });
  // Thousands of renames a second: a few seconds give the walker many
  // thousands of chances to meet a FIFO under the watched name.
  std::this_thread::sleep_for(3s);
  stop.store(true);
  renamer.join();
  std::ofstream(logs() / "new.log") << "new\n";
  EXPECT_TRUE(p.WaitForOutput("app - added file " + (logs() / "new.log").string(), 30s)) << p.Out();
  p.Signal(SIGTERM);
  auto status = p.Wait(60s);
  ASSERT_TRUE(status) << "SIGTERM did not end the daemon\n" << p.Out() << p.Err();
  EXPECT_EQ(*status, 0) << p.Out() << p.Err();
}

}}  // namespace
}  // namespace quorvand::e2e_files
