// The file inputs' pipes as an operator meets them: `quorvand monitor` with
// an [input.files::app] section that joins multi-line records, extracts a
// level, a message and a time, drops old records and keeps only some, with
// a [pipe.replace::digits] rewrite and [pipe.eventcount] by source and
// level; what came through is read from /metrics/prometheus and the
// acknowledgement table.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/daemon/daemon.h"
#include "tests/support/process.h"
#include "tests/support/syslog_ng/syslog_ng.h"

namespace quorvand::e2e_pipes {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testsupport::Binary;
using testsupport::Process;
using testsupport::TempDir;
namespace fs = std::filesystem;

std::string nowStamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

void append(const fs::path& p, const std::string& text) {
  std::ofstream o(p, std::ios::app | std::ios::binary);
  o << text;
}

class PipesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testsupport::FreePort();
    fs::create_directories(dir_.path() / "logs");
    dir_.Write("conf/quorvand.conf",
               "[general]\nenvironment = linux\nlogLevel = info\ndataPath = " + (dir_.path() / "data").string() +
                   "\ndefaultOutput = devnull\nhttpServerBinding = 127.0.0.1:" + std::to_string(port_) +
                   "\nhttpServerEndpoints.metrics = true\n"
                   "\n[input.files::app]\npath = " +
                   (dir_.path() / "logs").string() +
                   "\nglob = *.log\nwalkingInterval = 100ms\npollingInterval = 50ms\nsource = app\n"
                   "eventPattern = ^\\d{4}-\\d\\d-\\d\\dT\n"
                   "extraction = ^(?P<ts>\\S+) (?P<level>[A-Z]+) (?P<msg>(?s:.*))$\n"
                   "extractionMessageField = msg\n"
                   "timestampField = ts\ntimestampFormat = 2006-01-02T15:04:05Z07:00\n"
                   "tooOldEvents = 24h\nwhitelist = user\n"
                   "\n[pipe.replace::digits]\npatternRegex = \\d+\nreplace = N\n"
                   "\n[pipe.eventcount]\nlabels = source\nfields = level\n");
  }
  fs::path log() const { return dir_.path() / "logs" / "app.log"; }
  std::vector<std::string> monitor() const {
    return {Binary(), "monitor", "--conf", (dir_.path() / "conf").string()};
  }
  std::string events(const std::string& level) const {
    return "pipeline_events{level=\"" + level + "\",source=\"app\"}";
  }
  std::string bytes(const std::string& level) const {
    return "pipeline_bytes{level=\"" + level + "\",source=\"app\"}";
  }
  double value(const std::string& series) const {
    return testsupport::SeriesValue(testsupport::ScrapeMetrics(port_), series);
  }
  int64_t ackedPos() const {
    return testsupport::AckedPos(dir_.path() / "data", log(), "devnull");
  }
  void terminate(Process& p) {
    p.Signal(SIGTERM);
    auto status = p.Wait(60s);
    ASSERT_TRUE(status) << p.Out() << p.Err();
    EXPECT_EQ(*status, 0) << p.Out() << p.Err();
  }

  TempDir dir_;
  int port_ = 0;
};

TEST_F(PipesTest, RecordsAreJoinedExtractedFilteredRewrittenAndCountedOnceAcrossARestart) {
  const std::string now = nowStamp();
  append(log(), now + " INFO user 123 logged in\n" +                                  //
                    now + " ERROR user 45 failed\n    at frame 1\n    at frame 22\n" +  // one record of three lines
                    "2001-01-01T00:00:00Z INFO user 9 ancient\n" +                     // too old
                    now + " INFO system 7 noise\n" +                                   // not on the allow list
                    now + " INFO user 6 bye\n");
  // What reaches the count: the message group, trimmed of its line end,
  // with every number rewritten.
  const double infoBytes = std::string("user N logged in").size() + std::string("user N bye").size();
  const double errorBytes = std::string("user N failed\n    at frame N\n    at frame N").size();
  const int64_t firstEnd = static_cast<int64_t>(fs::file_size(log()));
  const std::string late = now + " WARN user 1 late\n  detail\n";
  int64_t lateEnd = 0;
  {
    Process p(monitor());
    std::string why;
    ASSERT_TRUE(testsupport::WaitSeries(p, port_, events("INFO"), 2, 60s, &why)) << why;
    ASSERT_TRUE(testsupport::WaitSeries(p, port_, events("ERROR"), 1, 60s, &why)) << why;
    const std::string body = testsupport::ScrapeMetrics(port_);
    EXPECT_EQ(testsupport::SeriesValue(body, bytes("INFO")), infoBytes) << body;
    EXPECT_EQ(testsupport::SeriesValue(body, bytes("ERROR")), errorBytes) << body;
    // Lines are not counted one by one, and the filtered records not at all.
    EXPECT_EQ(body.find("pipeline_events{level=\"\""), std::string::npos) << body;
    EXPECT_EQ(body.find("pipeline_events{level=\"WARN\""), std::string::npos) << body;
    EXPECT_GT(testsupport::SeriesValue(body, "pipe_join_merges_size_lines_rate_count"), 0) << body;
    for (const char* kind : {"join", "trim", "extract", "time_extract", "whitelist", "replace", "eventcount"}) {
      EXPECT_EQ(testsupport::SeriesValue(body, std::string("pipe{name=\"") + kind + "\"}"), 1) << kind << "\n" << body;
    }
    // Everything read so far is delivered: the table holds the file's end.
    for (int i = 0; i < 500 && ackedPos() != firstEnd; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ackedPos(), firstEnd);

    // A record that may still be held by the join, or not yet read, when
    // the daemon is told to stop.
    append(log(), late);
    lateEnd = static_cast<int64_t>(fs::file_size(log()));
    terminate(p);
  }
  const int64_t stoppedAt = ackedPos();
  EXPECT_TRUE(stoppedAt == firstEnd || stoppedAt == lateEnd) << stoppedAt;  // a record's end, never within one

  append(log(), now + " INFO user 2 again\n");
  {
    Process p(monitor());
    std::string why;
    ASSERT_TRUE(testsupport::WaitSeries(p, port_, events("INFO"), 1, 60s, &why)) << why;
    const std::string body = testsupport::ScrapeMetrics(port_);
    // The late record is counted by exactly one of the two runs.
    const double lateNow = testsupport::SeriesValue(body, events("WARN"));
    EXPECT_EQ(lateNow, stoppedAt == lateEnd ? -1 : 1) << body;
    EXPECT_EQ(testsupport::SeriesValue(body, events("ERROR")), -1) << body;  // nothing read twice
    EXPECT_EQ(testsupport::SeriesValue(body, bytes("INFO")), std::string("user N again").size()) << body;
    terminate(p);
  }
  EXPECT_EQ(ackedPos(), static_cast<int64_t>(fs::file_size(log())));
}


// A syslog receiver that stops answering dials (its accept queue full, so
// a SYN gets no answer, as behind a dropping firewall) does not hold the
// daemon's shutdown past its budget: SIGTERM ends the dial, the drain runs
// to its end, and the positions of the lines the receiver took are saved.
TEST(SyslogPipesTest, ABlackHoledReceiverDoesNotHoldShutdownAndTheTakenPositionsAreSaved) {
  TempDir dir;
  int lport = 0;
  const int lfd = testsupport::BindLoopback(SOCK_STREAM, &lport);
  ASSERT_GE(lfd, 0);
  ASSERT_EQ(::listen(lfd, 0), 0);
  const int port = testsupport::FreePort();
  fs::create_directories(dir.path() / "logs");
  dir.Write("conf/quorvand.conf",
            "[general]\nenvironment = linux\nlogLevel = info\ndataPath = " + (dir.path() / "data").string() +
                "\ndefaultOutput = syslog\nshutdownTimeout = 10s\nhttpServerBinding = 127.0.0.1:" +
                std::to_string(port) +
                "\n\n[output.syslog]\nnetwork = tcp\naddress = 127.0.0.1:" + std::to_string(lport) +
                "\n\n[input.files::app]\npath = " + (dir.path() / "logs").string() +
                "\nglob = *.log\nwalkingInterval = 100ms\npollingInterval = 50ms\nsyslog.format = {{message}}\n");
  const fs::path log = dir.path() / "logs" / "app.log";
  std::string first;
  for (int i = 0; i < 100; ++i) first += "taken " + std::to_string(i) + "\n";
  append(log, first);
  const int64_t firstEnd = static_cast<int64_t>(first.size());
  Process p({Binary(), "monitor", "--conf", (dir.path() / "conf").string()});
  // The receiver takes the first lines.
  const int c = ::accept(lfd, nullptr, nullptr);
  ASSERT_GE(c, 0);
  std::string got;
  char buf[4096];
  while (got.size() < first.size()) {
    ssize_t n = ::recv(c, buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << p.Out();
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, first);
  std::string why;
  ASSERT_TRUE(testsupport::WaitFor(p, [&] { return testsupport::AckedPos(dir.path() / "data", log, "syslog") == firstEnd; },
                                   60s, &why))
      << why;
  // Its accept queue fills, and it resets the connection: the next dial
  // goes unanswered.
  const int filler = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(lport));
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  linger lg{1, 0};
  ::setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(c);
  append(log, "never taken\n");
  auto dialling = [&] {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    char local[64], remote[64];
    unsigned st = 0;
    while (std::getline(in, line)) {
      if (std::sscanf(line.c_str(), "%*d: %63s %63s %x", local, remote, &st) != 3) continue;
      const char* colon = std::strchr(remote, ':');
      if (st == 2 && colon && std::strtol(colon + 1, nullptr, 16) == lport) return true;  // SYN sent
    }
    return false;
  };
  ASSERT_TRUE(testsupport::WaitFor(p, dialling, 60s, &why)) << why;
  // A line was left unsent at the deadline: the stop was cut short.
  ASSERT_TRUE(testsupport::Terminate(p, &why, testsupport::kStopCutShortStatus)) << why;
  EXPECT_EQ(p.Out().find("shutdown drain stopped"), std::string::npos) << p.Out();
  EXPECT_EQ(testsupport::AckedPos(dir.path() / "data", log, "syslog"), firstEnd);
  ::close(filler);
  ::close(lfd);
}

TEST(SyslogPipesTest, LinesReachTheReceiverOnceInOrderTrimmedWithTheirLevelAndFoldIsRefused) {
  TempDir dir;
  testsupport::SyslogNg ng;
  ASSERT_TRUE(ng.Ok()) << ng.Why();
  const int port = testsupport::FreePort();
  fs::create_directories(dir.path() / "logs");
  dir.Write("conf/quorvand.conf",
            "[general]\nenvironment = linux\nlogLevel = info\ndataPath = " + (dir.path() / "data").string() +
                "\ndefaultOutput = syslog\nhttpServerBinding = 127.0.0.1:" + std::to_string(port) +
                "\nhttpServerEndpoints.metrics = true\n"
                "\n[output.syslog]\nnetwork = tcp\naddress = " + ng.TCPAddress() +
                "\n\n[input.files::app]\npath = " + (dir.path() / "logs").string() +
                "\nglob = *.log\nwalkingInterval = 100ms\npollingInterval = 50ms\n"
                "syslog.format = {{level}} {{message}}\n"
                "extraction = ^(?P<level>[A-Z]+) (?P<msg>.*)$\nextractionMessageField = msg\n"
                "foldEnabled = true\n");
  const fs::path log = dir.path() / "logs" / "app.log";
  const std::vector<std::string> monitor = {Binary(), "monitor", "--conf", (dir.path() / "conf").string()};
  std::vector<std::string> want;
  auto write = [&](int from, int to) {
    std::string text;
    for (int i = from; i < to; ++i) {
      const std::string level = i % 3 ? "INFO" : "WARN";
      text += level + " line " + std::to_string(i) + "\r\n";
      want.push_back(level + " line " + std::to_string(i));  // trimmed, one message per line
    }
    append(log, text);
  };
  auto waitSink = [&]() { return ng.WaitMessages(want.size()); };
  write(0, 500);
  {
    Process p(monitor);
    EXPECT_EQ(waitSink(), want);
    EXPECT_TRUE(p.WaitForOutput("not folding the lines of app: the syslog format \"{{level}} {{message}}\" does not "
                                "name {{quorvand_fold_count}}: a summary would go out as its example line",
                                10s))
        << p.Out();
    p.Signal(SIGTERM);
    ASSERT_TRUE(p.Wait(60s)) << p.Out() << p.Err();
  }
  write(500, 700);
  {
    Process p(monitor);
    EXPECT_EQ(waitSink(), want);  // nothing missing, nothing twice
    p.Signal(SIGTERM);
    ASSERT_TRUE(p.Wait(60s)) << p.Out() << p.Err();
  }
  EXPECT_EQ(ng.Messages(), want);
}

}}  // namespace
}  // namespace quorvand::e2e_pipes
