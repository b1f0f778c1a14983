// The Splunk HEC output as an operator meets it: `quorvand monitor` with
// [output.splunk] pointed at the loopback HTTP Event Collector and an
// [input.files::x] section over a temporary directory. What arrived is
// checked event by event; what was acknowledged through the
// acknowledgement table (sqlite3).
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <vector>
#include <thread>

#include "tests/support/daemon/daemon.h"
#include "tests/support/hec_collector/hec_collector.h"
#include "tests/support/httpserver/test_pki.h"
#include "tests/support/process.h"

namespace quorvand::e2e_splunk {
namespace { inline namespace QUORVAND_UNITY_ID {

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
  // `general` adds keys to [general].
  void configure(std::string output = "", const std::string& general = "") {
    for (size_t at; (at = output.find("$HEC")) != std::string::npos;) output.replace(at, 4, hec_->URL());
    dir_.Write("conf/quorvand.conf",
               "[general]\n" + general + "environment = linux\nlogLevel = info\ndataPath = " + (dir_.path() / "data").string() +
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
    return testsupport::AckedPos(dir_.path() / "data", file, "splunk");
  }

  // Every line from 0 to n-1 arrived exactly once, with its source and a
  // time, and nothing else.
  void expectEachLineOnce(int64_t n, const fs::path& source) const {
    std::map<std::string, int> got;
    int64_t wrongSource = 0, noTime = 0;
    hec_->ForEachEvent([&](const testsupport::HECEvent& e) {
      ++got[e.Member("event")];
      wrongSource += e.Member("source") != source.string();
      noTime += e.Member("time").empty();
    });
    EXPECT_EQ(static_cast<int64_t>(got.size()), n);
    int64_t twice = 0;
    for (const auto& [m, count] : got) twice += count != 1;
    EXPECT_EQ(twice, 0) << "events that arrived more than once";
    EXPECT_EQ(wrongSource, 0);
    EXPECT_EQ(noTime, 0);
    for (int64_t i = 0; i < n; i += 997) EXPECT_EQ(got.count(lineText(i)), 1u) << lineText(i);
  }

  // `want`: 0 after an orderly stop, the cut-short status after a stop
  // whose deadline came before everything was delivered.
  void terminate(Process& p, int want = 0) {
    p.Signal(SIGTERM);
    auto status = p.Wait(60s);
    ASSERT_TRUE(status) << p.Out() << p.Err();
    EXPECT_EQ(*status, want) << p.Out() << p.Err();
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
  terminate(p, testsupport::kStopCutShortStatus);
  EXPECT_LE(ackedPos(app), 0);
}


// The value of the first series of the family `name` in the daemon's
// metrics; -1 when absent.
double firstSeries(int port, const std::string& name) {
  const std::string body = testsupport::ScrapeMetrics(port);
  for (size_t at = 0; (at = body.find(name, at)) != std::string::npos; at += name.size()) {
    if (at != 0 && body[at - 1] != '\n') continue;
    const size_t end = body.find('\n', at);
    const std::string line = body.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.size() <= name.size() || (line[name.size()] != '{' && line[name.size()] != ' ')) continue;
    return std::stod(line.substr(line.rfind(' ') + 1));
  }
  return -1;
}

// The collector refuses connections, then answers busy, then heals: every
// line arrives once, the partition reads failing during the outage only,
// and the memory held stays within its share of the budget.
TEST_F(SplunkOutputTest, EveryLineArrivesOnceAfterAnOutage) {
  configure();
  const fs::path app = logs() / "app.log";
  writeLines(app, 0, 1000);
  Process p(monitor());
  std::string why;
  ASSERT_TRUE(waitFor(p, [&] { return ackedPos(app) == 1000 * 100; }, 60s, &why)) << why;

  hec_->Refuse();
  writeLines(app, 1000, 1000);
  ASSERT_TRUE(waitFor(p, [&] { return firstSeries(port_, "splunk_output_failing_partitions") == 1; }, 60s, &why))
      << why;
  EXPECT_EQ(ackedPos(app), 1000 * 100);
  const double used = firstSeries(port_, "splunk_output_budget_used_bytes");
  EXPECT_GE(used, 0);
  EXPECT_LE(used, 33554432);

  hec_->FailNext(testsupport::HECFault::Busy(1), 2);
  hec_->Resume();
  ASSERT_TRUE(waitFor(p, [&] { return ackedPos(app) == 2000 * 100; }, 120s, &why)) << why;
  ASSERT_TRUE(waitFor(p, [&] { return firstSeries(port_, "splunk_output_failing_partitions") == 0; }, 60s, &why))
      << why;
  terminate(p);
  expectEachLineOnce(2000, app);
}

// Over https with the collector's CA and a client certificate every line
// arrives; with another CA nothing is acknowledged and the warning names
// the certificate.
TEST_F(SplunkOutputTest, OverHTTPSWithTheRightAuthorityOnly) {
  auto pki = testsupport::MakeTestPKI();
  auto other = testsupport::MakeTestPKI();
  hec_ = std::make_unique<testsupport::HECCollector>(testsupport::HECCollectorOptions{
      .token = kToken, .tls = true, .cert_path = pki->server_cert, .key_path = pki->server_key});
  const std::string client = "clientCertPath = " + pki->client_cert + "\nclientKeyPath = " + pki->client_key + "\n";
  const fs::path app = logs() / "app.log";
  writeLines(app, 0, 1000);
  {
    configure("caPath = " + other->ca_cert + "\n" + client);
    Process p(monitor());
    std::string why;
    ASSERT_TRUE(waitFor(p, [&] { return (p.Out() + p.Err()).find("certificate verification failed for subject=") !=
                                        std::string::npos; },
                        60s, &why))
        << why;
    EXPECT_NE((p.Out() + p.Err()).find("issuer="), std::string::npos) << p.Out() << p.Err();
    EXPECT_EQ(hec_->EventCount(), 0);
    EXPECT_LE(ackedPos(app), 0);
    terminate(p, testsupport::kStopCutShortStatus);
  }
  configure("caPath = " + pki->ca_cert + "\n" + client);
  Process p(monitor());
  std::string why;
  ASSERT_TRUE(waitFor(p, [&] { return ackedPos(app) == 1000 * 100; }, 120s, &why)) << why;
  terminate(p);
  expectEachLineOnce(1000, app);
}

// The daemon is killed at random points while the collector confirms
// batches late; at every kill the saved position lies within what the
// collector had confirmed, and a line arrives again only at or past it.
TEST_F(SplunkOutputTest, KilledWhileDeliveringLosesNothingAndRepeatsOnlyPastTheSavedPosition) {
  const uint64_t seed = std::random_device{}();
  std::printf("seed %llu\n", static_cast<unsigned long long>(seed));
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rnd(seed);
  hec_->SetAckDelay(0ms, 2000ms, seed);
  configure("ackEnabled = true\nackUrl = $HEC/services/collector/ack\n");
  const fs::path app = logs() / "app.log";
  constexpr int64_t kLines = 200000;
  writeLines(app, 0, kLines);
  const int64_t size = static_cast<int64_t>(fs::file_size(app));

  // Arrivals of each line, and which lines the collector confirmed.
  auto tally = [&](std::vector<int>& count, std::vector<bool>& confirmed) {
    count.assign(kLines, 0);
    confirmed.assign(kLines, false);
    // The collector's lock is held while it visits: note the first
    // stranger and fail after.
    std::optional<std::string> stranger;
    hec_->ForEachEvent([&](const testsupport::HECEvent& e) {
      if (stranger) return;
      const std::string ev = e.Member("event");
      const int64_t i = std::stoll(ev.substr(5, 8));
      if (i < 0 || i >= kLines) {
        stranger = ev;
        return;
      }
      ++count[i];
      if (e.acked_at) confirmed[i] = true;
    });
    ASSERT_FALSE(stranger) << *stranger;
  };

  std::vector<int> before(kLines, 0);
  int64_t saved = 0;
  for (int kill = 0; kill < 10; ++kill) {
    Process p(monitor());
    std::string why;
    // Kill it outright once it has polled for confirmations a random
    // number of times more.
    const int target = hec_->AckPolls() + 1 + static_cast<int>(rnd() % 12);
    ASSERT_TRUE(waitFor(p, [&] { return hec_->AckPolls() >= target || ackedPos(app) == size; }, 120s, &why))
        << why;
    p.Signal(SIGKILL);
    ASSERT_TRUE(p.Wait(30s));

    const int64_t pos = ackedPos(app);
    std::vector<int> count;
    std::vector<bool> confirmed;
    tally(count, confirmed);
    int64_t run = 0;
    while (run < kLines && confirmed[run]) ++run;
    std::printf("kill %d: saved %lld, confirmed from the start %lld\n", kill, static_cast<long long>(pos),
                static_cast<long long>(run * 100));
    EXPECT_LE(pos, run * 100) << "kill " << kill;
    // Lines arrived again since the previous kill lie at or past the
    // position saved then.
    for (int64_t i = 0; i < kLines; ++i) {
      if (before[i] > 0 && count[i] > before[i]) {
        EXPECT_GE(i * 100, saved) << "kill " << kill << " line " << i;
        break;
      }
    }
    before = count;
    saved = std::max<int64_t>(pos, 0);
    if (saved == size) break;
  }
  {
    Process p(monitor());
    std::string why;
    ASSERT_TRUE(waitFor(p, [&] { return ackedPos(app) == size; }, 180s, &why)) << why;
    // Up and serving before it is asked to stop.
    ASSERT_TRUE(waitFor(p, [&] { return !testsupport::ScrapeMetrics(port_).empty(); }, 60s, &why)) << why;
    terminate(p);
  }
  std::vector<int> count;
  std::vector<bool> confirmed;
  tally(count, confirmed);
  int64_t missing = 0;
  for (int64_t i = 0; i < kLines; ++i) {
    missing += count[i] == 0;
    if (before[i] > 0 && count[i] > before[i]) {
      EXPECT_GE(i * 100, saved) << "line " << i;
    }
  }
  EXPECT_EQ(missing, 0);
}

// Two collectors behind urls.1 and urls.2 with indexer acknowledgement. A
// takes posts but never indexes them, then fails mid-stream (its posts
// refused, its acknowledgement polls failing for a while), which moves the
// client over to B. Whatever A took is asked of A (never of B, which
// numbers its own ids from 0 too), posted again once it waits too long or
// B's first id starts a new epoch, and every line ends up indexed, counted
// by what the collectors indexed (answered true), not by what they took.
TEST_F(SplunkOutputTest, TwoCollectorsIndexEveryLineAcrossAFailOverMidStream) {
  auto& a = hec_;
  auto b = std::make_unique<testsupport::HECCollector>(testsupport::HECCollectorOptions{.token = kToken, .ack = true});
  a->SetAckDelay(std::chrono::hours(24));
  const std::string keys = "urlSelection = round-robin\nackEnabled = true\nackTimeout = 3s\n"
                           "urls.1 = " + a->URL() + "/services/collector/event/1.0\n" +
                           "urls.2 = " + b->URL() + "/services/collector/event/1.0\n" +
                           "ackUrl = " + a->URL() + "/services/collector/ack\n" +
                           "ackUrls.2 = " + b->URL() + "/services/collector/ack\n";
  dir_.Write("conf/quorvand.conf",
             "[general]\nenvironment = linux\nlogLevel = info\ndataPath = " + (dir_.path() / "data").string() +
                 "\ndefaultOutput = splunk\nhttpServerBinding = 127.0.0.1:" + std::to_string(port_) +
                 "\n\n[output.splunk]\ntoken = " + kToken + "\nfrequency = 200ms\nevents = 200\n" + keys +
                 "\n[input.files::x]\npath = " + logs().string() +
                 "\nglob = *.log\nwalkingInterval = 100ms\npollingInterval = 50ms\n");
  const fs::path app = logs() / "app.log";
  constexpr int64_t kFirst = 2000;
  constexpr int64_t kLines = 20000;
  writeLines(app, 0, kFirst);
  Process p(monitor());
  std::string why;
  ASSERT_TRUE(waitFor(p, [&] { return a->EventCount() >= 200 && a->AckPolls() > 0; }, 60s, &why)) << why;
  // A fails: its polls for a while, its posts from now on. The client
  // moves over to B.
  const core::SteadyTime now = core::RealClock().Steady();
  a->FailAcksDuring(now, now + std::chrono::seconds(2), testsupport::HECFault::Status(503, "busy"));
  a->SetScript([](int, const std::string& path) -> std::optional<testsupport::HECFault> {
    if (path.starts_with("/services/collector/event")) {
      return testsupport::HECFault::Status(503, R"({"text":"Server is busy","code":9})");
    }
    return std::nullopt;
  });
  writeLines(app, kFirst, kLines - kFirst);
  const int64_t size = static_cast<int64_t>(fs::file_size(app));
  ASSERT_TRUE(waitFor(p, [&] { return ackedPos(app) == size; }, 180s, &why)) << why;
  terminate(p);

  std::vector<bool> indexed(kLines, false);
  std::vector<bool> tookByA(kLines, false);
  auto tally = [&](const testsupport::HECCollector& c, bool isA) {
    c.ForEachEvent([&](const testsupport::HECEvent& e) {
      const int64_t i = std::stoll(e.Member("event").substr(5, 8));
      if (i < 0 || i >= kLines) return;
      if (e.acked_at) indexed[i] = true;
      if (isA) tookByA[i] = true;
    });
  };
  tally(*a, true);
  tally(*b, false);
  int64_t notIndexed = 0;
  int64_t aTook = 0;
  for (int64_t i = 0; i < kLines; ++i) {
    notIndexed += !indexed[i];
    aTook += tookByA[i];
  }
  EXPECT_GT(aTook, 0) << "collector A took nothing: the fail-over was not exercised";
  EXPECT_GT(b->EventCount(), 0);
  EXPECT_EQ(notIndexed, 0) << "lines acknowledged though no collector indexed them";
}

// A collector that takes a post and never answers: SIGTERM still ends the
// daemon by its shutdownTimeout, with no closer skipped and the status of
// a stop cut short (what was not delivered is sent again), and what was
// acknowledged before stays saved.
TEST_F(SplunkOutputTest, ACollectorThatNeverAnswersHoldsTheShutdownWithinItsBudget) {
  // The pipeline waits up to 10 s for acknowledgements at close, the output
  // then lets its request 5 s; the request time-out (30 s) is past the budget.
  configure("", "shutdownTimeout = 20s\n");
  const fs::path app = logs() / "app.log";
  writeLines(app, 0, 1000);
  Process p(monitor());
  std::string why;
  ASSERT_TRUE(waitFor(p, [&] { return ackedPos(app) == 1000 * 100; }, 60s, &why)) << why;
  // From now on posts are taken and never answered.
  testsupport::HECFault never;
  never.delay = std::chrono::hours(1);
  hec_->SetScript([never](int, const std::string& path) -> std::optional<testsupport::HECFault> {
    if (path.starts_with("/services/collector/event")) return never;
    return std::nullopt;
  });
  writeLines(app, 1000, 1000);
  ASSERT_TRUE(waitFor(p, [&] { return hec_->Delayed() > 0; }, 60s, &why)) << why;
  terminate(p, testsupport::kStopCutShortStatus);
  const std::string out = p.Out() + p.Err();
  EXPECT_EQ(out.find("shutdown drain stopped"), std::string::npos) << out;
  EXPECT_NE(out.find("undelivered: they stay unacknowledged"), std::string::npos) << out;
  EXPECT_EQ(ackedPos(app), 1000 * 100);
  hec_->ReleaseDelayed();
}

}}  // namespace
}  // namespace quorvand::e2e_splunk
