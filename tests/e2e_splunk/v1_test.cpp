// The older HEC writer as an operator meets it: `quorvand monitor` with
// [output.splunk] httpEngine = v1 tailing files into the loopback HTTP
// Event Collector, with indexer acknowledgement, and with a writer per
// index (dedicatedClientPerIndex).
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "tests/support/daemon/daemon.h"
#include "tests/support/hec_collector/hec_collector.h"
#include "tests/support/process.h"

namespace quorvand::e2e_splunk {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testsupport::Binary;
using testsupport::Process;
using testsupport::TempDir;
namespace fs = std::filesystem;

constexpr const char* kToken = "11111111-2222-3333-4444-555555555555";

std::string lineText(const std::string& tag, int64_t i) {
  char head[48];
  std::snprintf(head, sizeof head, "%s line %08lld ", tag.c_str(), static_cast<long long>(i));
  std::string line = head;
  line.append(100 - 1 - line.size(), 'x');
  return line;
}

// Numbering starts at 0 on every call while the file is opened for appending, so a second call
// with the same tag would repeat texts and upset the arrived-once counts. The stream closes on
// return, which lets a caller take the file size straight afterwards.
void writeLines(const fs::path& p, const std::string& tag, int64_t lines) {
  std::ofstream o(p, std::ios::app | std::ios::binary);
  std::string buf;
  for (int64_t i = 0; i < lines; ++i) buf += lineText(tag, i) + "\n";
  o << buf;
}

class V1Test : public ::testing::Test {
 protected:
  // The port has to be known before configure() writes it into the configuration; the metrics
  // scrape later uses the same one.
  void SetUp() override { port_ = testsupport::FreePort(); }

  // [output.splunk] with httpEngine = v1 and `output` keys, and one
  // [input.files::<name>] per entry of `inputs` (name to extra keys), each
  // over logs/<name>.
  void configure(const std::string& output, const std::map<std::string, std::string>& inputs) {
    std::string conf = "[general]\nenvironment = linux\nlogLevel = info\ndataPath = " +
                       (dir_.path() / "data").string() + "\ndefaultOutput = splunk\nhttpServerBinding = 127.0.0.1:" +
                       std::to_string(port_) + "\nhttpServerEndpoints.metrics = true\n\n[output.splunk]\nurl = " +
                       hec_.URL() + "/services/collector/event/1.0\ntoken = " + kToken +
                       "\nhttpEngine = v1\nfrequency = 200ms\n" + output + "\n";
    for (const auto& [name, keys] : inputs) {
      // Made here because writeLines opens its file without creating directories, so configure()
      // has to run before any lines are written.
      fs::create_directories(logs(name));
      conf += "[input.files::" + name + "]\npath = " + logs(name).string() +
              "\nglob = *.log\nwalkingInterval = 100ms\npollingInterval = 50ms\n" + keys + "\n";
    }
    dir_.Write("conf/quorvand.conf", conf);
  }
  fs::path logs(const std::string& name) const { return dir_.path() / "logs" / name; }
  std::vector<std::string> monitor() const { return {Binary(), "monitor", "--conf", (dir_.path() / "conf").string()}; }

  // Looks under the same data directory and output name that configure() sets as dataPath and
  // defaultOutput.
  int64_t ackedPos(const fs::path& file) const {
    return testsupport::AckedPos(dir_.path() / "data", file, "splunk");
  }

  // Checks the predicate first, so a condition already met counts even if the daemon has since
  // exited. An early exit ends the wait at once instead of using up the bound, and `why` is filled
  // only when the result is false.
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

  void terminate(Process& p) {
    p.Signal(SIGTERM);
    auto status = p.Wait(60s);
    // A failed ASSERT returns from this helper only, not from the calling test; it also keeps the
    // next line from reading an empty status.
    ASSERT_TRUE(status) << p.Out() << p.Err();
    EXPECT_EQ(*status, 0) << p.Out() << p.Err();
  }

  // Per event text, how many times it arrived and under which index.
  std::map<std::string, std::pair<int, std::string>> arrived() const {
    std::map<std::string, std::pair<int, std::string>> out;
    for (const auto& e : hec_.Events()) {
      // A text seen for the first time starts at a count of 0 and an empty index. If it arrives
      // again, the index of the latest arrival replaces the earlier one.
      auto& [count, index] = out[e.Member("event")];
      ++count;
      index = e.Member("index");
    }
    return out;
  }

  testsupport::HECCollector hec_{testsupport::HECCollectorOptions{.token = kToken, .ack = true}};
  TempDir dir_;
  int port_ = 0;
};

TEST_F(V1Test, WithIndexerAcknowledgementEveryLineArrivesOnceAndItsPositionIsSaved) {
  configure("ackEnabled = true\nackUrl = " + hec_.URL() + "/services/collector/ack\n", {{"x", ""}});
  const fs::path app = logs("x") / "app.log";
  constexpr int64_t kLines = 20000;
  writeLines(app, "x", kLines);
  const int64_t size = static_cast<int64_t>(fs::file_size(app));
  Process p(monitor());
  std::string why;
  // The saved position reaches the file size, 20000 * 100 = 2000000 bytes, only when the last line
  // is covered too.
  ASSERT_TRUE(waitFor(p, [&] { return ackedPos(app) == size; }, 120s, &why)) << why;
  terminate(p);
  const auto got = arrived();
  // The map holds distinct texts, so its size alone would hide repeats; together with the count
  // check below it shows that 20000 different events came once each. The sampled lookups then tie
  // those events to the texts written.
  EXPECT_EQ(static_cast<int64_t>(got.size()), kLines);
  int64_t notOnce = 0;
  for (const auto& [text, seen] : got) notOnce += seen.first != 1;
  EXPECT_EQ(notOnce, 0);
  for (int64_t i = 0; i < kLines; i += 997) EXPECT_EQ(got.count(lineText("x", i)), 1u);
  // Shows that the acknowledgement endpoint was really polled, so the run did not pass on the
  // replies to the posts alone.
  EXPECT_GT(hec_.AckPolls(), 0);
}

TEST_F(V1Test, DedicatedClientsPerIndexGiveEachIndexItsOwnWriter) {
  // Each input sets its own index, and the tags "a" and "b" put the origin into the event text, so
  // an event filed under the wrong index can be recognised later.
  configure("dedicatedClientPerIndex = true\n", {{"a", "index = idx_a\n"}, {"b", "index = idx_b\n"}});
  constexpr int64_t kLines = 3000;
  writeLines(logs("a") / "app.log", "a", kLines);
  writeLines(logs("b") / "app.log", "b", kLines);
  Process p(monitor());
  std::string why;
  ASSERT_TRUE(waitFor(
      p,
      [&] {
        // Both files must be saved up to 3000 * 100 = 300000 bytes; waiting for one would let the
        // stop come while the other is still being delivered.
        return ackedPos(logs("a") / "app.log") == kLines * 100 && ackedPos(logs("b") / "app.log") == kLines * 100;
      },
      120s, &why))
      << why;
  // Scraped while the daemon still runs, since its HTTP server ends with it.
  const std::string metrics = testsupport::ScrapeMetrics(port_);
  terminate(p);
  const auto got = arrived();
  EXPECT_EQ(static_cast<int64_t>(got.size()), 2 * kLines);
  int64_t notOnce = 0, wrongIndex = 0;
  for (const auto& [text, seen] : got) {
    notOnce += seen.first != 1;
    wrongIndex += seen.second != (text.starts_with("a ") ? "idx_a" : "idx_b");
  }
  EXPECT_EQ(notOnce, 0);
  EXPECT_EQ(wrongIndex, 0);
  // One writer, with its own series, per index.
  EXPECT_NE(metrics.find("index=\"idx_a\""), std::string::npos) << metrics.substr(0, 2000);
  EXPECT_NE(metrics.find("index=\"idx_b\""), std::string::npos);
}

}}  // namespace
}  // namespace quorvand::e2e_splunk
