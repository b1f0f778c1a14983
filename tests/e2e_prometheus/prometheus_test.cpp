// The Prometheus inputs as an operator meets them: the parser against what a
// real exporter writes (checked against the Python client's parser), the
// payloads against promtool, and the own-metrics input inside the real
// daemon.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "payload.h"
#include "pipeline/input/prometheus/parser.h"
#include "tests/support/daemon/daemon.h"
#include "tests/support/process.h"

namespace quorvand::e2e {
namespace {

using namespace std::chrono_literals;
using testsupport::Binary;
using testsupport::Process;
using testsupport::TempDir;
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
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

  const std::string text = slurp(body);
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
  auto samples = ours(slurp(gen));
  EXPECT_GT(samples.size(), 10000u);
}

// The daemon with [input.quorvand_metrics] and everything to devnull.
class OwnMetricsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testsupport::FreePort();
    dir_.Write("conf/quorvand.conf",
               "[general]\nenvironment = linux\nlogLevel = debug\ndataPath = " + (dir_.path() / "data").string() +
                   "\ndefaultOutput = devnull\nhttpServerBinding = 127.0.0.1:" + std::to_string(port_) +
                   "\nhttpServerEndpoints.metrics = true\n\n[input.quorvand_metrics]\ninterval = 1s\n"
                   "indexType = metrics\n");
  }
  TempDir dir_;
  int port_ = 0;
};

TEST_F(OwnMetricsE2E, ReadingsGrowTheSelfSeriesAndSigtermDrainsAtOrder100) {
  Process p({Binary(), "monitor", "--conf", (dir_.path() / "conf").string()});
  std::string why;
  ASSERT_TRUE(testsupport::WaitSeries(p, port_, "prometheus_parser_metrics_count{url=\"self\"}", 3, 60s, &why)) << why;
  p.Signal(SIGTERM);
  auto status = p.Wait(60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << p.Err();
  EXPECT_NE(p.Out().find("(order 100) closing quorvand_metrics"), std::string::npos) << p.Out();
  EXPECT_NE(p.Out().find("(order 100) closed quorvand_metrics"), std::string::npos);
  EXPECT_NE(p.Out().find("quorvand_metrics - forwarded "), std::string::npos);
}

}  // namespace
}  // namespace quorvand::e2e

namespace quorvand::e2e {
namespace {

// A prometheus-node-exporter on a free loopback port.
class NodeExporter {
 public:
  NodeExporter() : exe_(testsupport::Shell("command -v prometheus-node-exporter")), port_(testsupport::FreePort()) {}
  bool Available() const { return !exe_.empty(); }
  int Port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/metrics"; }
  // Starts it and waits until it answers.
  bool Start() {
    p_ = std::make_unique<Process>(std::vector<std::string>{exe_, "--web.listen-address=127.0.0.1:" + std::to_string(port_)});
    for (int i = 0; i < 1500; ++i) {
      if (testsupport::Shell("curl -s -o /dev/null -w '%{http_code}' --max-time 2 " + URL()) == "200") return true;
      if (p_->Wait(0ms)) return false;
      std::this_thread::sleep_for(20ms);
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

class ScrapeE2E : public ::testing::Test {
 protected:
  void SetUp() override { port_ = testsupport::FreePort(); }
  std::string conf(const std::string& sections) const {
    return "[general]\nenvironment = linux\nlogLevel = debug\ndataPath = " + (dir_.path() / "data").string() +
           "\ndefaultOutput = devnull\nhttpServerBinding = 127.0.0.1:" + std::to_string(port_) +
           "\nhttpServerEndpoints.metrics = true\n\n" + sections;
  }
  std::vector<std::string> monitor() const { return {Binary(), "monitor", "--conf", (dir_.path() / "conf").string()}; }
  TempDir dir_;
  int port_ = 0;
};

TEST_F(ScrapeE2E, NodeExporterIsScrapedThroughOutageAndRecoveryAndDrainsAtOrder100) {
  NodeExporter ne;
  if (!ne.Available()) GTEST_SKIP() << "no prometheus-node-exporter";
  ASSERT_TRUE(ne.Start());
  dir_.Write("conf/quorvand.conf",
             conf("[input.prometheus::node]\nendpoint = " + ne.URL() + "\ninterval = 1s\n"));
  Process p(monitor(), {});
  std::string why;
  const std::string series = "prometheus_parser_metrics_count{url=\"" + ne.URL() + "\"}";
  ASSERT_TRUE(testsupport::WaitSeries(p, port_, series, 2, 60s, &why)) << why;
  ne.Stop();
  ASSERT_TRUE(p.WaitForOutput("scrape failed, 2 attempts in a row.", 60s)) << p.Out() << p.Err();
  EXPECT_NE(p.Out().find(ne.URL() + " (" + ne.URL() + ") - scrape failed, trying again at the next interval."),
            std::string::npos);
  EXPECT_NE(p.Err().find(ne.URL() + " (" + ne.URL() + ") - scrape failed, 2 attempts in a row."), std::string::npos)
      << p.Err();
  ASSERT_TRUE(ne.Start());
  ASSERT_TRUE(p.WaitForOutput("scrape answered again after ", 60s)) << p.Out() << p.Err();
  EXPECT_NE(p.Out().find(ne.URL() + " (" + ne.URL() + ") - scrape answered again after "), std::string::npos);
  p.Signal(SIGTERM);
  auto status = p.Wait(60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << p.Err();
  EXPECT_NE(p.Out().find("(order 100) closed node"), std::string::npos);
}

TEST_F(ScrapeE2E, ServiceTargetOutsideKubernetesStopsTheStart) {
  dir_.Write("conf/quorvand.conf", conf("[input.prometheus::svc]\nservice = web\nport = 9100\nscheme = http\n"));
  Process p(monitor(), {});
  auto status = p.Wait(60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_NE((p.Out() + p.Err()).find("[input.prometheus::svc] `service` needs Kubernetes, which this deployment is "
                                     "not: outside it only `endpoint` and `endpoint.<n>` are scraped"),
            std::string::npos)
      << p.Out() << p.Err();
}

}  // namespace
}  // namespace quorvand::e2e
