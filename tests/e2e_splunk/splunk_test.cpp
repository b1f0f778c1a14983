// The Splunk HEC output as an operator meets it: `quorvand monitor` with
// [output.splunk] pointed at the loopback HTTP Event Collector and an
// [input.files::x] section over a temporary directory. What arrived is
// checked event by event; what was acknowledged through the
// acknowledgement table (sqlite3).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "tests/support/daemon/daemon.h"
#include "tests/support/hec_collector/hec_collector.h"
#include "tests/support/process.h"

namespace quorvand::e2e_splunk {
namespace {

using namespace std::chrono_literals;
using testsupport::Binary;
using testsupport::Process;
using testsupport::TempDir;
namespace fs = std::filesystem;

constexpr const char* kToken = "11111111-2222-3333-4444-555555555555";

std::string lineText(int64_t i) {
  char head[32];
  std::snprintf(head, sizeof head, "line %08lld ", static_cast<long long>(i));
  std::string line = head;
  line.append(100 - 1 - line.size(), 'x');
  return line;
}

// Appends lines of 100 bytes (with the newline), numbered from `from`.
void writeLines(const fs::path& p, int64_t from, int64_t lines) {
  std::ofstream o(p, std::ios::app | std::ios::binary);
  std::string buf;
  for (int64_t i = from; i < from + lines; ++i) buf += lineText(i) + "\n";
  o << buf;
}

class SplunkOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testsupport::FreePort();
    fs::create_directories(logs());
  }
  // Writes the configuration; `output` adds keys to [output.splunk].
  // "$HEC" in `output` stands for the collector's URL.
  void configure(std::string output = "") {
    for (size_t at; (at = output.find("$HEC")) != std::string::npos;) output.replace(at, 4, hec_->URL());
    dir_.Write("conf/quorvand.conf",
               "[general]\nenvironment = linux\nlogLevel = info\ndataPath = " + (dir_.path() / "data").string() +
                   "\ndefaultOutput = splunk\nhttpServerBinding = 127.0.0.1:" + std::to_string(port_) +
                   "\nhttpServerEndpoints.metrics = true\n\n"
                   "[output.splunk]\nurl = " +
                   hec_->URL() + "/services/collector/event/1.0\ntoken = " + kToken +
                   "\nfrequency = 200ms\n" + output + "\n[input.files::x]\npath = " + logs().string() +
                   "\nglob = *.log\nwalkingInterval = 100ms\npollingInterval = 50ms\n");
  }
  fs::path logs() const { return dir_.path() / "logs"; }
  std::vector<std::string> monitor() const { return {Binary(), "monitor", "--conf", (dir_.path() / "conf").string()}; }

  // The acknowledged position of the file; -1 without a row.
  int64_t ackedPos(const fs::path& file) const {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return -2;
    std::string v = testsupport::Shell("sqlite3 '" + (dir_.path() / "data" / "db").string() +
                                       "' \"SELECT pos FROM ack WHERE inode = " + std::to_string(st.st_ino) +
                                       " AND output = 'splunk'\" 2>/dev/null");
    return v.empty() ? -1 : std::stoll(v);
  }

  // Every line from 0 to n-1 arrived exactly once, with its source and a
  // time, and nothing else.
  void expectEachLineOnce(int64_t n, const fs::path& source) const {
    std::map<std::string, int> got;
    int64_t wrongSource = 0, noTime = 0;
    for (const auto& e : hec_->Events()) {
      ++got[e.Member("event")];
      wrongSource += e.Member("source") != source.string();
      noTime += e.Member("time").empty();
    }
    EXPECT_EQ(static_cast<int64_t>(got.size()), n);
    int64_t twice = 0;
    for (const auto& [m, count] : got) twice += count != 1;
    EXPECT_EQ(twice, 0) << "events that arrived more than once";
    EXPECT_EQ(wrongSource, 0);
    EXPECT_EQ(noTime, 0);
    for (int64_t i = 0; i < n; i += 997) EXPECT_EQ(got.count(lineText(i)), 1u) << lineText(i);
  }

  void terminate(Process& p) {
    p.Signal(SIGTERM);
    auto status = p.Wait(60s);
    ASSERT_TRUE(status) << p.Out() << p.Err();
    EXPECT_EQ(*status, 0) << p.Out() << p.Err();
  }

  bool waitFor(Process& p, const std::function<bool()>& pred, std::chrono::seconds bound, std::string* why) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!pred()) {
      if (auto st = p.Wait(0ms)) {
        *why = "exited with " + std::to_string(*st) + ":\n" + p.Out() + p.Err();
        return false;
      }
      if (std::chrono::steady_clock::now() > until) {
        *why = "timed out\n" + p.Out() + p.Err();
        return false;
      }
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  std::unique_ptr<testsupport::HECCollector> hec_ =
      std::make_unique<testsupport::HECCollector>(testsupport::HECCollectorOptions{.token = kToken, .ack = true});
  TempDir dir_;
  int port_ = 0;
};

struct DeliveryCase {
  std::string name;
  std::string keys;
};
class DeliveryTest : public SplunkOutputTest, public ::testing::WithParamInterface<DeliveryCase> {};

TEST_P(DeliveryTest, EveryLineArrivesOnceAndARestartSendsNothingTwice) {
  configure(GetParam().keys);
  const fs::path app = logs() / "app.log";
  constexpr int64_t kLines = 100000;
  writeLines(app, 0, kLines);
  const int64_t size = static_cast<int64_t>(fs::file_size(app));
  {
    Process p(monitor());
    std::string why;
    ASSERT_TRUE(waitFor(p, [&] { return ackedPos(app) == size; }, 120s, &why)) << why;
    expectEachLineOnce(kLines, app);
    terminate(p);
  }
  // Lines written while the daemon is down arrive once, and nothing before
  // them again.
  writeLines(app, kLines, 500);
  {
    Process p(monitor());
    std::string why;
    ASSERT_TRUE(waitFor(p, [&] { return ackedPos(app) == size + 500 * 100; }, 120s, &why)) << why;
    terminate(p);
  }
  expectEachLineOnce(kLines + 500, app);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, DeliveryTest,
    ::testing::Values(DeliveryCase{"DefaultGzip", ""}, DeliveryCase{"NoCompression", "compressionLevel = nocompression\n"},
                      DeliveryCase{"IndexerAcknowledgement",
                                   "ackEnabled = true\nackUrl = $HEC/services/collector/ack\n"},
                      DeliveryCase{"TwoThreads", "threads = 2\n"}),
    [](const auto& info) { return info.param.name; });

TEST_F(SplunkOutputTest, ACollectorRefusingEveryPostLeavesThePositionAtTheStart) {
  hec_->SetScript([](int, const std::string& path) -> std::optional<testsupport::HECFault> {
    if (path.starts_with("/services/collector/event")) {
      return testsupport::HECFault::Status(503, R"({"text":"Server is busy","code":9})");
    }
    return std::nullopt;
  });
  configure();
  const fs::path app = logs() / "app.log";
  writeLines(app, 0, 1000);
  Process p(monitor());
  std::string why;
  ASSERT_TRUE(waitFor(p, [&] { return hec_->RequestCount() >= 3; }, 60s, &why)) << why;
  EXPECT_LE(ackedPos(app), 0);
  EXPECT_EQ(hec_->EventCount(), 0);
  terminate(p);
  EXPECT_LE(ackedPos(app), 0);
}

}  // namespace
}  // namespace quorvand::e2e_splunk
