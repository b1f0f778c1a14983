// The Elasticsearch output as an operator meets it: `quorvand monitor` with
// [output.elasticsearch] pointed at the loopback bulk API server and an
// [input.files::app] section over a temporary directory. What arrived is
// checked document by document; what was acknowledged through the
// acknowledgement table (sqlite3).
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "core/jsonx/parse.h"
#include "tests/support/daemon/daemon.h"
#include "tests/support/es_bulk_server/es_bulk_server.h"
#include "tests/support/process.h"

namespace quorvand::e2e_elasticsearch {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testsupport::Binary;
using testsupport::Process;
using testsupport::TempDir;
namespace fs = std::filesystem;

// What `logs-quorvand-{{agent.version}}` resolves to with the `fields.agent.version = 1.2.3` that
// configure() writes, so the two must change together.
constexpr const char* kStream = "logs-quorvand-1.2.3";

// Appends lines "line 00000001 xxx..." of 100 bytes, numbered from `from`.
void writeLines(const fs::path& p, int64_t from, int64_t lines) {
  std::ofstream o(p, std::ios::app | std::ios::binary);
  std::string buf;
  char head[32];
  for (int64_t i = from; i < from + lines; ++i) {
    std::snprintf(head, sizeof head, "line %08lld ", static_cast<long long>(i));
    buf += head;
    // The head is 14 bytes for numbers of up to eight digits, so 85 x's and the newline make 100.
    // The tests rely on this width to turn line counts into file positions.
    buf.append(100 - 1 - std::strlen(head), 'x');
    buf += '\n';
  }
  // The stream closes on return, so a file_size() taken right after the call sees every line.
  o << buf;
}

// gtest builds a new fixture for each test, so the server, the directory and the port are not
// shared. A Process is local to the test body and is gone before the server and the directory are.
class ElasticsearchOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testsupport::FreePort();
    fs::create_directories(logs());
  }
  // Writes the configuration; `output` adds keys to [output.elasticsearch],
  // `extra` adds sections, `input` keys to [input.files::app].
  void configure(const std::string& output = "", const std::string& extra = "", const std::string& input = "") {
    // The order of the pieces matters: `output` continues the [output.elasticsearch] section,
    // `extra` has to open sections of its own, and `input` comes last so that its keys fall under
    // [input.files::app].
    dir_.Write("conf/quorvand.conf",
               "[general]\nenvironment = linux\nlogLevel = info\ndataPath = " + (dir_.path() / "data").string() +
                   "\ndefaultOutput = elasticsearch\nhttpServerBinding = 127.0.0.1:" + std::to_string(port_) +
                   "\nhttpServerEndpoints.metrics = true\nfields.agent.version = 1.2.3\n\n"
                   "[output.elasticsearch]\nhost = " +
                   es_.URL() +
                   "\ndataStream = logs-quorvand-{{agent.version}}\nqueueSize = 1024\nfrequency = 200ms\n"
                   "dataStreamFailedEvents = failed-quorvand\n" +
                   output + "\n" + extra + "\n[input.files::app]\npath = " + logs().string() +
                   "\nglob = *.log\nwalkingInterval = 100ms\npollingInterval = 50ms\n" + input);
  }
  fs::path logs() const { return dir_.path() / "logs"; }
  std::vector<std::string> monitor() const { return {Binary(), "monitor", "--conf", (dir_.path() / "conf").string()}; }

  // The acknowledged position of the file for `output`; -1 without a row.
  int64_t ackedPos(const fs::path& file, const std::string& output = "elasticsearch") const {
    return testsupport::AckedPos(dir_.path() / "data", file, output);
  }

  // The messages stored for `target`, each with the number of times it
  // arrived. The documents are parsed by the optimised library: the tests
  // are compiled at -O0, where parsing a few hundred thousand documents
  // was nearly all of an engine test's CPU.
  std::map<std::string, int> messages(const std::string& target) const {
    std::map<std::string, int> out;
    // at() throws for a document without a message, so such a document fails the test instead of
    // going uncounted.
    for (const auto& d : es_.Documents(target)) ++out[core::jsonx::Parse(d).value().at("message").get<std::string>()];
    return out;
  }
  // Every line from 0 to n-1 arrived exactly once, and nothing else.
  void expectEachLineOnce(const std::string& target, int64_t n) const {
    auto got = messages(target);
    // The number of distinct messages shows loss or strangers, and the counts show repeats. The
    // exact text is only sampled: with n = 100000 the step of 9973 checks 11 lines, from 0 to
    // 99730.
    EXPECT_EQ(static_cast<int64_t>(got.size()), n);
    int64_t wrong = 0;
    for (const auto& [m, count] : got) wrong += count != 1;
    EXPECT_EQ(wrong, 0) << "messages stored more than once";
    char head[32];
    for (int64_t i = 0; i < n; i += 9973) {
      std::snprintf(head, sizeof head, "line %08lld ", static_cast<long long>(i));
      std::string line = head;
      line.append(100 - 1 - line.size(), 'x');
      EXPECT_EQ(got.count(line), 1u) << line;
    }
  }

  // A failed ASSERT leaves only this helper, and the calling test goes on with its own checks.
  void terminate(Process& p) {
    p.Signal(SIGTERM);
    auto status = p.Wait(60s);
    ASSERT_TRUE(status) << p.Out() << p.Err();
    EXPECT_EQ(*status, 0) << p.Out() << p.Err();
  }

  bool waitFor(Process& p, const std::function<bool()>& pred, std::chrono::seconds bound, std::string* why) {
    const auto until = std::chrono::steady_clock::now() + bound;
    // The predicate is tried before the exit check, so a condition that already holds counts even
    // if the process has ended. An early exit is reported at once with its output, not after the
    // whole bound.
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

  testsupport::EsBulkServer es_;
  TempDir dir_;
  int port_ = 0;
};

// The engine-based output and the older writer behave alike.
class EngineTest : public ElasticsearchOutputTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(EngineTest, EveryLineIsStoredOnceThroughOutagesAndRestarts) {
  configure("httpEngine = " + GetParam() + "\n");
  const fs::path app = logs() / "app.log";
  constexpr int64_t kLines = 100000;
  writeLines(app, 0, kLines);
  // 100000 lines of 100 bytes: 10000000, the base for the positions expected below.
  const int64_t size = static_cast<int64_t>(fs::file_size(app));
  {
    Process p(monitor());
    std::string why;
    ASSERT_TRUE(waitFor(p, [&] { return ackedPos(app) == size; }, 120s, &why)) << why;
    expectEachLineOnce(kStream, kLines);

    // The server answers 503: nothing new is acknowledged while it does.
    const int before = es_.RequestCount();
    // Three failures are queued but the wait below ends at the second new request, so the position
    // is compared while the outage should still be on.
    es_.FailNext(testsupport::EsFault::Status(503), 3);
    writeLines(app, kLines, 1000);
    ASSERT_TRUE(waitFor(p, [&] { return es_.RequestCount() >= before + 2; }, 60s, &why)) << why;
    EXPECT_EQ(ackedPos(app), size);
    // It recovers: nothing is missing.
    ASSERT_TRUE(waitFor(p, [&] { return ackedPos(app) == size + 1000 * 100; }, 120s, &why)) << why;
    expectEachLineOnce(kStream, kLines + 1000);
    // The first daemon has to be gone before the second starts, as both use the same port and data
    // directory.
    terminate(p);
  }
  // Lines written while the daemon is down arrive once, and nothing before
  // them again.
  writeLines(app, kLines + 1000, 500);
  {
    Process p(monitor());
    std::string why;
    // 1500 lines past the first batch: 10000000 + 150000 = 10150000.
    ASSERT_TRUE(waitFor(p, [&] { return ackedPos(app) == size + 1500 * 100; }, 120s, &why)) << why;
    terminate(p);
  }
  // Counted after the daemon stopped, so anything sent during shutdown is included. The server
  // holds the documents of both runs, and a second reading of old lines would show up as repeats.
  expectEachLineOnce(kStream, kLines + 1500);
  // The 503 answers must lead to a retry, not to failed event records.
  EXPECT_EQ(es_.Documents("failed-quorvand").size(), 0u);
}

TEST_P(EngineTest, ARejectedDocumentArrivesAsAFailedEventRecord) {
  es_.SetItemScript([](const std::string& target,
                        const nlohmann::json& doc) -> std::optional<testsupport::EsItemOutcome> {
    // Only the main stream rejects, so the failed event record, which goes to another target, is
    // accepted.
    if (target == kStream && doc.value("message", "") == "please reject me") {
      return testsupport::EsItemOutcome::MapperError("failed to parse field [x]");
    }
    return std::nullopt;
  });
  configure("httpEngine = " + GetParam() + "\n");
  const fs::path app = logs() / "app.log";
  std::ofstream(app) << "first\nplease reject me\nlast\n";
  Process p(monitor());
  std::string why;
  // The position must reach the end, 6 + 17 + 5 = 28 bytes, although the middle line was rejected:
  // a rejected document may not hold up the file.
  ASSERT_TRUE(waitFor(p, [&] { return ackedPos(app) == static_cast<int64_t>(fs::file_size(app)); }, 60s, &why))
      << why;
  // The record has its own wait because the file's position does not tell whether it has been
  // stored yet.
  ASSERT_TRUE(es_.WaitForDocuments("failed-quorvand", 1, 30s)) << p.Out();
  terminate(p);
  auto stored = messages(kStream);
  EXPECT_EQ(stored.size(), 2u);
  auto failed = es_.Documents("failed-quorvand");
  ASSERT_EQ(failed.size(), 1u);
  auto record = nlohmann::json::parse(failed[0]);
  EXPECT_TRUE(record.contains("@timestamp"));
  // The record's message is the rejected document as JSON text, hence the second parse.
  auto original = nlohmann::json::parse(record.at("message").get<std::string>());
  EXPECT_EQ(original.at("message"), "please reject me");
}

INSTANTIATE_TEST_SUITE_P(Engines, EngineTest, ::testing::Values("v2", "v1"),
                         [](const auto& info) { return info.param; });

TEST_F(ElasticsearchOutputTest, ARefusedBootstrapRequestEndsTheStartUp) {
  dir_.Write("template.json", "{\"index_patterns\":[\"logs-*\"]}");
  es_.SetPutStatus("/_index_template/quorvand", 404, "{\"error\":\"nope\"}");
  configure("put./_index_template/quorvand = " + (dir_.path() / "template.json").string() + "\n");
  Process p(monitor());
  // No signal is sent: the daemon has to end by itself.
  auto status = p.Wait(60s);
  ASSERT_TRUE(status) << p.Out() << p.Err();
  EXPECT_EQ(*status, 1);
  EXPECT_NE((p.Out() + p.Err()).find("failed to update /_index_template/quorvand, request failed"), std::string::npos)
      << p.Out() << p.Err();
}

TEST_F(ElasticsearchOutputTest, ANamedOutputHoldsItsEventsUntilItsBootstrapSucceeds) {
  dir_.Write("template.json", "{\"index_patterns\":[\"held-*\"]}");
  es_.SetPutStatus("/_index_template/held", 404);
  // The default output gets no put key here, so only the named output, to which the input is
  // routed, has a bootstrap request to fail.
  configure("", "[output.elasticsearch::held]\ndataStream = held-stream\nfrequency = 20ms\nput./_index_template/held = " +
                    (dir_.path() / "template.json").string() + "\n",
            "output = elasticsearch::held\n");
  const fs::path app = logs() / "app.log";
  std::ofstream(app) << "one\ntwo\n";
  Process p(monitor());
  std::string why;
  ASSERT_TRUE(waitFor(
      p,
      [&] {
        int puts = 0;
        for (const auto& r : es_.Requests()) puts += r.method == "PUT";
        // A third PUT means that the request is being retried and that earlier ones were already
        // refused, so the checks below do not just run ahead of the first attempt.
        return puts >= 3;
      },
      60s, &why))
      << why;
  EXPECT_EQ(es_.Documents("held-stream").size(), 0u);
  // Accepts both -1, no row yet, and 0, a row with nothing acknowledged.
  EXPECT_LE(ackedPos(app, "elasticsearch::held"), 0);
  // Changed while the daemon runs, so a later retry has to release the held events without a
  // restart.
  es_.SetPutStatus("/_index_template/held", 200);
  ASSERT_TRUE(es_.WaitForDocuments("held-stream", 2, 60s)) << p.Out();
  // Both lines with their newlines: 4 + 4 = 8 bytes.
  ASSERT_TRUE(waitFor(p, [&] { return ackedPos(app, "elasticsearch::held") == 8; }, 60s, &why)) << why;
  terminate(p);
  EXPECT_NE(p.Out().find("the bootstrap requests succeeded, sending the events routed to this output"),
            std::string::npos)
      << p.Out();
}

}}  // namespace
}  // namespace quorvand::e2e_elasticsearch
