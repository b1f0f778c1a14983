// The Prometheus inputs as an operator meets them: the parser against what a
// real exporter writes (checked against the Python client's parser), the
// payloads against promtool, and the own-metrics input and the scrape of a
// node exporter inside the real daemon, delivered to the loopback HTTP
// Event Collector.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "payload.h"
#include "pipeline/input/prometheus/parser.h"
#include "tests/support/daemon/daemon.h"
#include "tests/support/hec_collector/hec_collector.h"
#include "tests/support/httpserver/loopback_http_server.h"
#include "tests/support/process.h"
#include "tests/support/read_file.h"

namespace quorvand::e2e {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testsupport::Binary;
using testsupport::Process;
using testsupport::ReadFile;
using testsupport::TempDir;
namespace fs = std::filesystem;

// A target that answers every scrape with the same body, shared rather
// than copied at each answer.
testsupport::LoopbackHTTPServer::Handler answering(std::shared_ptr<const std::string> body) {
  return [body = std::move(body)](const testsupport::HTTPRequest&) {
    testsupport::HTTPAnswer a;
    a.shared_body = body;
    return a;
  };
}

// One sample as "name{k=v,...} value", labels sorted, value in %.17g (NaN
// as "nan").
std::string sampleKey(const std::string& name, std::map<std::string, std::string> labels, double v) {
  std::string s = name + "{";
  bool first = true;
  for (const auto& [k, val] : labels) {
    if (!first) s += ",";
    first = false;
    s += k + "=" + val;
  }
  char buf[64];
  if (std::isnan(v)) {
    std::snprintf(buf, sizeof buf, "nan");
  } else {
    std::snprintf(buf, sizeof buf, "%.17g", v);
  }
  return s + "} " + buf;
}

std::multiset<std::string> ours(const std::string& text) {
  auto p = pipeline::input::prometheus::Parser::New("crosscheck", true,
                                                    std::make_unique<core::httpx::BytesReader>(text));
  std::multiset<std::string> out;
  for (;;) {
    auto m = p->Next();
    if (!m) break;
    std::map<std::string, std::string> labels;
    for (const auto& l : m->labels) labels[l.label] = l.value;
    out.insert(sampleKey(m->name, labels, m->val));
  }
  return out;
}

// The samples the Python client's parser reads from the file.
std::multiset<std::string> python(const fs::path& file, const fs::path& dir) {
  const fs::path script = dir / "parse.py";
  std::ofstream(script) << R"py(import sys, math
from prometheus_client.parser import text_string_to_metric_families
text = open(sys.argv[1]).read()
for fam in text_string_to_metric_families(text):
    for s in fam.samples:
        labels = ",".join(k + "=" + v for k, v in sorted(s.labels.items()))
        v = "nan" if math.isnan(s.value) else "%.17g" % s.value
        print("%s{%s} %s" % (s.name, labels, v))
)py";
  std::string out = testsupport::Shell("/usr/bin/python3 '" + script.string() + "' '" + file.string() + "'");
  std::multiset<std::string> samples;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) samples.insert(line);
  return samples;
}

TEST(PrometheusPeers, ParserReadsANodeExporterAnswerAsThePythonClientDoes) {
  const std::string exe = testsupport::Shell("command -v prometheus-node-exporter");
  if (exe.empty()) GTEST_SKIP() << "no prometheus-node-exporter";
  TempDir dir;
  const int port = testsupport::FreePort();
  Process exporter({exe, "--web.listen-address=127.0.0.1:" + std::to_string(port)});
  const fs::path body = dir.path() / "metrics.prom";
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/metrics";
  std::string code;
  for (int i = 0; i < 1500 && code != "200" && !exporter.Wait(0ms); ++i) {
    code = testsupport::Shell("curl -s -o '" + body.string() + "' -w '%{http_code}' --max-time 2 " + url);
    if (code != "200") std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(code, "200") << exporter.Err();
  exporter.Signal(SIGTERM);
  exporter.Wait(10s);

  const std::string text = ReadFile(body);
  ASSERT_GT(text.size(), 10000u);
  auto mine = ours(text);
  auto theirs = python(body, dir.path());
  ASSERT_FALSE(theirs.empty());
  std::vector<std::string> onlyMine, onlyTheirs;
  std::set_difference(mine.begin(), mine.end(), theirs.begin(), theirs.end(), std::back_inserter(onlyMine));
  std::set_difference(theirs.begin(), theirs.end(), mine.begin(), mine.end(), std::back_inserter(onlyTheirs));
  EXPECT_TRUE(onlyMine.empty()) << "first only ours: " << onlyMine.front();
  EXPECT_TRUE(onlyTheirs.empty()) << "first only theirs: " << onlyTheirs.front();
  EXPECT_EQ(mine.size(), theirs.size());
}

TEST(PrometheusPeers, BenchmarkPayloadsPassPromtool) {
  if (testsupport::Shell("command -v promtool").empty()) GTEST_SKIP() << "no promtool";
  TempDir dir;
  const fs::path gen = dir.path() / "generated.prom";
  std::ofstream(gen) << bench::prometheus::HistogramPayload(1 << 20);
  for (const fs::path& f : {fs::path(QUORVAND_PROM_BENCH_DIR "/testdata/node_exporter.prom"), gen}) {
    // 0: clean; 3: lint findings only.
    std::string rc = testsupport::Shell("promtool check metrics < '" + f.string() + "' >/dev/null 2>&1; echo $?");
    EXPECT_TRUE(rc == "0" || rc == "3") << f << " " << rc;
  }
  // The generated payload reads back as it was written.
  auto samples = ours(ReadFile(gen));
  EXPECT_GT(samples.size(), 10000u);
}

constexpr const char* kToken = "11111111-2222-3333-4444-555555555555";

// One delivered record with its fields parsed.
struct Record {
  std::string event, source, sourcetype, time;
  nlohmann::json fields;
};

std::vector<Record> records(const testsupport::HECCollector& hec) {
  std::vector<Record> out;
  for (const auto& e : hec.Events()) {
    Record r{e.Member("event"), e.Member("source"), e.Member("sourcetype"), e.Member("time"),
             nlohmann::json::parse(e.Member("fields"), nullptr, false)};
    if (!r.fields.is_object()) r.fields = nlohmann::json::object();
    out.push_back(std::move(r));
  }
  return out;
}

// The first records that arrived, for failure messages.
std::string firstRecords(const testsupport::HECCollector& hec) {
  std::string out = "\nfirst records:";
  const auto events = hec.Events();
  for (size_t i = 0; i < events.size() && i < 3; i++) out += "\n" + events[i].raw;
  return out;
}

std::string text(const nlohmann::json& fields, const std::string& name) {
  auto it = fields.find(name);
  return it != fields.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The distinct times of the sample events (one per reading), in order.
std::set<double> sampleTimes(const std::vector<Record>& rs) {
  std::set<double> times;
  for (const auto& r : rs) {
    if (r.event != "metric") times.insert(std::stod(r.time));
  }
  return times;
}

// Readings follow the interval of 1s: a reading's time may move with its
// answer (on a loaded machine, by a good part of a second), which shortens
// the gap after it and lengthens the one before, so the median gap is
// compared, not each gap nor their mean. Four readings at least: with
// fewer, one slow answer is the median.
constexpr size_t kTimedReadings = 4;
void expectOneSecondApart(const std::set<double>& times) {
  ASSERT_GE(times.size(), kTimedReadings);
  std::vector<double> gaps;
  for (auto it = std::next(times.begin()); it != times.end(); ++it) gaps.push_back(*it - *std::prev(it));
  std::sort(gaps.begin(), gaps.end());
  const double median = gaps[gaps.size() / 2];
  std::string all;
  for (double g : gaps) all += " " + std::to_string(g);
  EXPECT_GE(median, 0.9) << times.size() << " readings, gaps:" << all;
}

// The own-metrics input inside the daemon.
class OwnMetricsE2E : public ::testing::Test {
 protected:
  void configure(const std::string& output, const std::string& keys) {
    daemon_.Write((output == "splunk" ? testsupport::SplunkOutputSection(hec_.URL(), kToken) : std::string()) +
                      "[input.quorvand_metrics]\ninterval = 1s\n" + keys,
                  {.defaultOutput = output});
  }
  // The instance id the daemon keeps in its settings.
  std::string instanceID() const {
    return testsupport::SQLiteText(daemon_.DataPath() / "db", "SELECT text FROM settings WHERE key = 'instanceID'");
  }
  static void expectDrained(Process& p) {
    std::string why;
    ASSERT_TRUE(testsupport::Terminate(p, &why)) << why;
    EXPECT_NE(p.Out().find("(order 100) closing quorvand_metrics"), std::string::npos) << p.Out();
    EXPECT_NE(p.Out().find("(order 100) closed quorvand_metrics"), std::string::npos);
    EXPECT_NE(p.Out().find("quorvand_metrics - forwarded "), std::string::npos);
  }

  testsupport::HECCollector hec_{testsupport::HECCollectorOptions{.token = kToken}};
  testsupport::DaemonConfig daemon_;
};

TEST_F(OwnMetricsE2E, ReadingsGrowTheSelfSeriesAndSigtermDrainsAtOrder100) {
  configure("devnull", "indexType = metrics\n");
  Process p(daemon_.Monitor());
  std::string why;
  ASSERT_TRUE(
      testsupport::WaitSeries(p, daemon_.Port(), "prometheus_parser_metrics_count{url=\"self\"}", 3, 60s, &why))
      << why;
  expectDrained(p);
}

TEST_F(OwnMetricsE2E, SampleEventsArriveEverySecondFromTheInstance) {
  configure("splunk", "");
  Process p(daemon_.Monitor());
  std::string why;
  ASSERT_TRUE(testsupport::WaitFor(p, [&] { return sampleTimes(records(hec_)).size() >= kTimedReadings; }, 60s, &why))
      << why;
  const std::string id = instanceID();
  ASSERT_FALSE(id.empty());
  const auto rs = records(hec_);
  std::set<std::string> names;
  for (const auto& r : rs) {
    EXPECT_EQ(r.sourcetype, "prometheus");
    EXPECT_EQ(r.source, "quorvand:" + id);
    EXPECT_TRUE(r.event.starts_with("v=")) << r.event;
    names.insert(text(r.fields, "metric_name"));
  }
  EXPECT_EQ(names.count(""), 0u) << "an event without metric_name";
  // The registry's own series are among them.
  EXPECT_EQ(names.count("prometheus_parser_metrics_count"), 1u);
  expectOneSecondApart(sampleTimes(rs));
  expectDrained(p);
}

TEST_F(OwnMetricsE2E, MetricsIndexTypeDeliversMetricRecordsOfTheRegistry) {
  configure("splunk", "indexType = metrics\n");
  Process p(daemon_.Monitor());
  std::string why;
  // A record of the parser's own series for the "self" reading.
  auto selfRecord = [&] {
    for (const auto& r : records(hec_)) {
      if (r.event == "metric" && text(r.fields, "metric.label.url") == "self" &&
          r.fields.contains("metric_name:prometheus_parser_metrics_count")) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(testsupport::WaitFor(p, selfRecord, 60s, &why)) << firstRecords(hec_) << why;
  for (const auto& r : records(hec_)) {
    EXPECT_EQ(r.event, "metric") << "only metric records with indexType = metrics";
    EXPECT_EQ(r.sourcetype, "prometheus");
  }
  expectDrained(p);
}

// A prometheus-node-exporter on a free loopback port.
class NodeExporter {
 public:
  NodeExporter() : exe_(testsupport::Shell("command -v prometheus-node-exporter")), port_(testsupport::FreePort()) {}
  bool Available() const { return !exe_.empty(); }
  int Port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/metrics"; }
  // Starts it and waits until it answers.
  // The port stays the same across restarts (the daemon scrapes it), and
  // while the exporter is down another test's outgoing connection may hold
  // it as its local port for a moment: an exporter that could not listen is
  // started again, a few times.
  bool Start() {
    for (int attempt = 0; attempt < 10; ++attempt) {
      p_ = std::make_unique<Process>(std::vector<std::string>{exe_, "--web.listen-address=127.0.0.1:" + std::to_string(port_)});
      for (int i = 0; i < 1500; ++i) {
        if (testsupport::Shell("curl -s -o /dev/null -w '%{http_code}' --max-time 2 " + URL()) == "200") return true;
        if (p_->Wait(0ms)) break;
        std::this_thread::sleep_for(20ms);
      }
      if (!p_->Wait(0ms)) return false;  // running but never answering
      std::this_thread::sleep_for(500ms);
    }
    return false;
  }
  void Stop() {
    if (!p_) return;
    p_->Signal(SIGKILL);
    p_->Wait(10s);
    p_.reset();
  }
  ~NodeExporter() { Stop(); }

 private:
  std::string exe_;
  int port_;
  std::unique_ptr<Process> p_;
};

// [input.prometheus::node] scraping a node exporter into the collector.
class ScrapeE2E : public ::testing::Test {
 protected:
  void configure(const std::string& sections) {
    daemon_.Write(testsupport::SplunkOutputSection(hec_.URL(), kToken) + sections, {.defaultOutput = "splunk"});
  }
  void SetUp() override {
    if (!ne_.Available()) GTEST_SKIP() << "no prometheus-node-exporter";
  }

  testsupport::HECCollector hec_{testsupport::HECCollectorOptions{.token = kToken}};
  testsupport::DaemonConfig daemon_;
  NodeExporter ne_;
};

TEST_F(ScrapeE2E, SamplesArriveThroughOutageAndRecoveryAndDrainAtOrder100) {
  ASSERT_TRUE(ne_.Start());
  configure("[input.prometheus::node]\nendpoint = " + ne_.URL() + "\ninterval = 1s\n");
  Process p(daemon_.Monitor());
  std::string why;
  ASSERT_TRUE(testsupport::WaitFor(p, [&] { return sampleTimes(records(hec_)).size() >= kTimedReadings; }, 60s,
                                   &why))
      << why;
  bool labelled = false;
  for (const auto& r : records(hec_)) {
    EXPECT_EQ(r.sourcetype, "prometheus");
    EXPECT_EQ(r.source, ne_.URL());
    EXPECT_TRUE(r.event.starts_with("v=")) << r.event;
    EXPECT_FALSE(text(r.fields, "metric_name").empty()) << r.fields.dump();
    if (text(r.fields, "metric_name") == "node_cpu_seconds_total") {
      labelled = true;
      EXPECT_FALSE(text(r.fields, "metric_label_cpu").empty()) << r.fields.dump();
      EXPECT_FALSE(text(r.fields, "metric_label_mode").empty()) << r.fields.dump();
    }
  }
  EXPECT_TRUE(labelled) << "no node_cpu_seconds_total sample with its labels";
  expectOneSecondApart(sampleTimes(records(hec_)));

  ne_.Stop();
  ASSERT_TRUE(p.WaitForOutput("scrape failed, 2 attempts in a row.", 60s)) << p.Out() << p.Err();
  EXPECT_NE(p.Out().find(ne_.URL() + " (" + ne_.URL() + ") - scrape failed, trying again at the next interval."),
            std::string::npos);
  EXPECT_NE(p.Err().find(ne_.URL() + " (" + ne_.URL() + ") - scrape failed, 2 attempts in a row."), std::string::npos)
      << p.Err();
  ASSERT_TRUE(ne_.Start());
  hec_.Clear();
  ASSERT_TRUE(p.WaitForOutput("scrape answered again after ", 60s)) << p.Out() << p.Err();
  EXPECT_NE(p.Out().find(ne_.URL() + " (" + ne_.URL() + ") - scrape answered again after "), std::string::npos);
  ASSERT_TRUE(testsupport::WaitFor(p, [&] { return !sampleTimes(records(hec_)).empty(); }, 60s, &why)) << why;
  ASSERT_TRUE(testsupport::Terminate(p, &why)) << why;
  EXPECT_NE(p.Out().find("(order 100) closed node"), std::string::npos);
}

TEST_F(ScrapeE2E, MetricsIndexTypeDeliversMetricRecords) {
  ASSERT_TRUE(ne_.Start());
  configure("[input.prometheus::node]\nendpoint = " + ne_.URL() + "\ninterval = 1s\nindexType = metrics\n");
  Process p(daemon_.Monitor());
  std::string why;
  auto cpuRecord = [&] {
    for (const auto& r : records(hec_)) {
      if (r.fields.contains("metric_name:node_cpu_seconds_total") && !text(r.fields, "metric.label.cpu").empty() &&
          !text(r.fields, "metric.label.mode").empty()) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(testsupport::WaitFor(p, cpuRecord, 60s, &why)) << firstRecords(hec_) << why;
  for (const auto& r : records(hec_)) {
    EXPECT_EQ(r.event, "metric");
    EXPECT_EQ(r.source, ne_.URL());
  }
  ASSERT_TRUE(testsupport::Terminate(p, &why)) << why;
}

// A target of many distinct names without labels, with metric records,
// into a collector that refuses requests above 1 MiB as sent (what the
// output posts otherwise stays below it): every sample arrives, in records
// of bounded size, and nothing is refused. 600,000 names make a record of
// 13 MB when a label set's values go in one.
TEST(ScrapeLargeE2E, UnlabelledNamesArriveWholeAtACollectorThatRefusesLargeRequests) {
  constexpr size_t kNames = 600000;
  constexpr int64_t kCap = 1 << 20;
  auto body = std::make_shared<const std::string>(quorvand::bench::prometheus::UnlabelledNamesPayload(kNames));
  testsupport::LoopbackHTTPServer target(answering(body));
  testsupport::HECCollector hec{testsupport::HECCollectorOptions{.token = kToken, .max_body_bytes = kCap}};
  testsupport::DaemonConfig daemon;
  daemon.Write(testsupport::SplunkOutputSection(hec.URL(), kToken) + "[input.prometheus::names]\nendpoint = " +
                   target.URL() + "/metrics\ninterval = 1h\nindexType = metrics\n",
               {.defaultOutput = "splunk"});
  Process p(daemon.Monitor());
  // Values that arrived, counted cheaply while waiting.
  auto arrived = [&] {
    size_t n = 0;
    hec.ForEachEvent([&](const testsupport::HECEvent& e) {
      for (size_t at = e.raw.find("\"metric_name:"); at != std::string::npos; at = e.raw.find("\"metric_name:", at + 1))
        ++n;
    });
    return n;
  };
  std::string why;
  ASSERT_TRUE(testsupport::WaitFor(
      p, [&] { return arrived() >= kNames || p.Err().find("rejected as too large") != std::string::npos; }, 120s,
      &why))
      << why;
  EXPECT_EQ(p.Err().find("rejected as too large"), std::string::npos) << p.Err();
  std::vector<bool> seen(kNames);
  size_t values = 0, records = 0;
  hec.ForEachEvent([&](const testsupport::HECEvent& e) {
    ++records;
    EXPECT_EQ(e.Member("event"), "metric");
    auto fields = nlohmann::json::parse(e.Member("fields"));
    for (const auto& [k, v] : fields.items()) {
      if (!k.starts_with("metric_name:m")) continue;
      const size_t i = std::stoul(k.substr(13), nullptr, 16);
      ASSERT_LT(i, kNames) << k;
      EXPECT_FALSE(seen[i]) << k << " twice";
      EXPECT_EQ(v, 1) << k;
      seen[i] = true;
      ++values;
    }
    EXPECT_LE(static_cast<int64_t>(e.raw.size()), int64_t{80} << 10) << "a record past its bound";
  });
  EXPECT_EQ(values, kNames);
  EXPECT_GT(records, 1u);
  for (const auto& r : hec.Requests()) {
    EXPECT_NE(r.status, 413) << "request " << r.number << " of " << r.wire_bytes << " bytes refused";
    EXPECT_LE(r.wire_bytes, kCap);
  }
  ASSERT_TRUE(testsupport::Terminate(p, &why)) << why;
}

// A recording-rule target: names with ":" and a HELP text of 10 MiB, with
// includeHelp, into a collector that refuses requests above 1 MiB: both
// samples arrive, the HELP cut to 64 KiB, and nothing is refused.
TEST(ScrapeLargeE2E, ColonNamesAndAHugeHelpArriveAtACollectorThatRefusesLargeRequests) {
  constexpr int64_t kCap = 1 << 20;
  const std::string help(10 << 20, 'h');
  auto body = std::make_shared<const std::string>("# HELP job:http_requests:rate5m " + help +
                                                  "\n# TYPE job:http_requests:rate5m gauge\n"
                                                  "job:http_requests:rate5m{job=\"a\"} 1\n"
                                                  "a:b 2\n");
  testsupport::LoopbackHTTPServer target(answering(body));
  testsupport::HECCollector hec{testsupport::HECCollectorOptions{.token = kToken, .max_body_bytes = kCap}};
  testsupport::DaemonConfig daemon;
  daemon.Write(testsupport::SplunkOutputSection(hec.URL(), kToken) + "[input.prometheus::rules]\nendpoint = " +
                   target.URL() + "/metrics\ninterval = 1h\nincludeHelp = true\n",
               {.defaultOutput = "splunk"});
  Process p(daemon.Monitor());
  std::string why;
  ASSERT_TRUE(testsupport::WaitFor(
      p,
      [&] {
        return records(hec).size() >= 2 || p.Err().find("rejected as too large") != std::string::npos ||
               (!hec.Requests().empty() && hec.Requests().back().status == 413);
      },
      120s, &why))
      << why << p.Err();
  std::map<std::string, Record> byName;
  for (auto& r : records(hec)) byName[text(r.fields, "metric_name")] = r;
  ASSERT_EQ(byName.size(), 2u) << firstRecords(hec);
  const Record& rate = byName["job:http_requests:rate5m"];
  EXPECT_EQ(rate.event, "v=1");
  EXPECT_EQ(text(rate.fields, "metric_label_job"), "a");
  EXPECT_EQ(text(rate.fields, "metric_help"), help.substr(0, 64 << 10));
  EXPECT_EQ(byName["a:b"].event, "v=2");
  for (const auto& r : hec.Requests()) {
    EXPECT_NE(r.status, 413) << "request " << r.number << " of " << r.wire_bytes << " bytes refused";
  }
  EXPECT_NE(p.Err().find("1 HELP texts were longer than one event takes: cut to 65536 bytes"), std::string::npos)
      << p.Err();
  ASSERT_TRUE(testsupport::Terminate(p, &why)) << why;
}

TEST(ScrapeSetupE2E, ServiceTargetOutsideKubernetesStopsTheStart) {
  testsupport::DaemonConfig daemon;
  daemon.Write("[input.prometheus::svc]\nservice = web\nport = 9100\nscheme = http\n");
  Process p(daemon.Monitor());
  auto status = p.Wait(60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_NE((p.Out() + p.Err()).find("[input.prometheus::svc] `service` needs Kubernetes, which this deployment is "
                                     "not: outside it only `endpoint` and `endpoint.<n>` are scraped"),
            std::string::npos)
      << p.Out() << p.Err();
}

}}  // namespace
}  // namespace quorvand::e2e
