// `quorvand monitor --environment kubernetes` scraping a real
// prometheus-node-exporter twice: once for a host-network pod that declares
// the endpoint in its annotations, once for a pod an
// [input.prometheus::nodes] section finds by its labels.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "tests/e2e_kubernetes/kube_testutil.h"

namespace quorvand::e2e_kubernetes {
namespace { inline namespace QUORVAND_UNITY_ID {

// Runs one exporter process on a loopback port and describes it to the daemon as two pods, so both
// ways of finding an endpoint end at the same listener. SetUp looks up the binary, fills the API
// server and picks the port; the test then starts the exporter, writes the configuration and
// applies the pods before it starts the daemon. As a single process answers for both pods, records
// are told apart by the pod name in their fields. Deleting the pods must bring both handler gauges
// to 0 and end the records.
std::string exporterPod(const std::string& name, const std::string& ns, const std::string& uid,
                        const std::map<std::string, std::string>& podLabels,
                        const std::map<std::string, std::string>& annotations) {
  nlohmann::json pod = {
      {"apiVersion", "v1"},
      {"kind", "Pod"},
      {"metadata", {{"name", name}, {"namespace", ns}, {"uid", uid}, {"labels", podLabels}, {"annotations", annotations}}},
      {"spec",
       {{"nodeName", "node-1"},
        {"hostNetwork", true},
        {"containers", {{{"name", "exporter"}, {"image", "node-exporter:1"}}}}}},
      {"status",
       {{"phase", "Running"},
        {"podIP", "127.0.0.1"},
        {"containerStatuses",
         {{{"name", "exporter"},
           {"containerID", "containerd://" + uid + "-c"},
           {"image", "node-exporter:1"},
           {"imageID", "sha256:1"},
           {"restartCount", 0},
           {"started", true},
           {"state", {{"running", {{"startedAt", "2026-12-13T10:00:00Z"}}}}}}}}}}};
  return pod.dump();
}

class KubernetesPrometheusTest : public KubeNodeTest {
 protected:
  void SetUp() override {
    exe_ = testsupport::Shell("command -v prometheus-node-exporter");
    // The skip returns from SetUp at once, with nothing served and exporterPort_ still 0. gtest
    // then leaves out the test body but still runs TearDown.
    if (exe_.empty()) GTEST_SKIP() << "no prometheus-node-exporter";
    serveNode(R"({"apiVersion":"v1","kind":"Node","metadata":{"name":"node-1","uid":"node-uid",
      "labels":{"role":"worker"}},"status":{"nodeInfo":{"kubeletVersion":"v1.29.0"}}})");
    // serveNode adds only the namespace "shop"; the pod found by its labels lives in this one.
    api_.Apply(R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"monitoring"}})");
    fs::create_directories(dir_.path() / "containerd");
    exporterPort_ = testsupport::FreePort();
  }

  void TearDown() override {
    // Null when SetUp skipped or the test ended before startExporter.
    if (exporter_) {
      exporter_->Signal(SIGKILL);
      exporter_->Wait(10s);
    }
  }

  // True once the exporter answers with 200. The pauses alone allow 1500 x 20 ms = 30 s, and each
  // curl can add up to 2 s.
  bool startExporter() {
    const std::string url = "http://127.0.0.1:" + std::to_string(exporterPort_) + "/metrics";
    exporter_ = std::make_unique<Process>(
        std::vector<std::string>{exe_, "--web.listen-address=127.0.0.1:" + std::to_string(exporterPort_)});
    for (int i = 0; i < 1500; ++i) {
      if (testsupport::Shell("curl -s -o /dev/null -w '%{http_code}' --max-time 2 " + url) == "200") return true;
      // A zero wait only polls: it gives a status once the process has exited, and then further
      // tries are pointless.
      if (exporter_->Wait(0ms)) return false;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Records per pod name, counted from the HEC events' fields.
  std::map<std::string, int> perPod(std::map<std::string, nlohmann::json>* last = nullptr) const {
    std::map<std::string, int> out;
    hec_.ForEachEvent([&](const testsupport::HECEvent& ev) {
      // With exceptions off, text that isn't JSON gives a discarded value, which is no object, so
      // such events are passed over instead of ending the test.
      auto fields = nlohmann::json::parse(ev.Member("fields"), nullptr, false);
      if (!fields.is_object()) return;
      const std::string pod = fields.value("kubernetes_pod_name", "");
      if (pod.empty()) return;
      out[pod]++;
      if (last) (*last)[pod] = fields;
    });
    return out;
  }

  std::string exe_;
  std::unique_ptr<Process> exporter_;
  int exporterPort_ = 0;
};

TEST_F(KubernetesPrometheusTest, AnnotatedAndSelectedPodsAreScrapedUntilDeleted) {
  ASSERT_TRUE(startExporter());
  const std::string ep = std::to_string(exporterPort_);
  dir_.Write("conf/quorvand.conf",
             generalSections("shutdownTimeout = 30s\n", "") +
                 "\n[general.containerd]\nruntimePath = " + (dir_.path() / "containerd").string() +
                 "\n\n[input.prometheus_auto]\ninterval = 1s\ntimeout = 5s\n"
                 "\n[input.prometheus::nodes]\npodSelector = app=node-exporter\npodNamespace = monitoring\nport = " +
                 ep + "\nscheme = http\npath = /metrics\ninterval = 1s\nwhitelist.load = ^node_load1$\n\n" +
                 testsupport::SplunkOutputSection(hec_.URL(), hec_.Token()));
  api_.Apply(exporterPod("annotated", "shop", "uid-annotated", {{"app", "web"}},
                         {{"quorvand.example/prometheus.node-port", ep},
                          {"quorvand.example/prometheus.node-path", "metrics"},
                          {"quorvand.example/prometheus.node-whitelist.load", "^node_load1$"}}));
  // Each pod fits one input only: this one has no annotations, while "annotated" has another app
  // label and another namespace than the section selects.
  api_.Apply(exporterPod("selected", "monitoring", "uid-selected", {{"app", "node-exporter"}}, {}));

  Process p(monitor());
  std::string why;
  ASSERT_TRUE(testsupport::WaitFor(
      p, [&] { auto c = perPod(); return c["annotated"] > 0 && c["selected"] > 0; }, 60s, &why))
      << why;
  std::map<std::string, nlohmann::json> last;
  perPod(&last);
  for (const std::string pod : {"annotated", "selected"}) {
    EXPECT_FALSE(last[pod].value("seed", "").empty()) << last[pod].dump();
    EXPECT_EQ(last[pod].value("kubernetes_pod_name", ""), pod);
  }
  EXPECT_EQ(last["annotated"].value("kubernetes_namespace", ""), "shop");
  EXPECT_EQ(last["selected"].value("kubernetes_namespace", ""), "monitoring");
  // Seeing 1 in both gauges first gives the later wait for 0 its meaning: a gauge that never rose
  // would meet it too.
  ASSERT_TRUE(testsupport::WaitSeries(p, port_, "kubernetes_handlers{name=\"prometheus\"}", 1, 60s, &why)) << why;
  ASSERT_TRUE(testsupport::WaitSeries(p, port_, "kubernetes_handlers{name=\"prometheus_discovery\"}", 1, 60s, &why))
      << why;

  ASSERT_TRUE(api_.Delete("v1", "pods", "shop", "annotated"));
  ASSERT_TRUE(api_.Delete("v1", "pods", "monitoring", "selected"));
  ASSERT_TRUE(testsupport::WaitSeries(p, port_, "kubernetes_handlers{name=\"prometheus\"}", 0, 60s, &why)) << why;
  ASSERT_TRUE(testsupport::WaitSeries(p, port_, "kubernetes_handlers{name=\"prometheus_discovery\"}", 0, 60s, &why))
      << why;
  // What was read before the close may still be on its way; after that,
  // nothing more of these pods arrives over several scrape intervals.
  std::this_thread::sleep_for(2s);
  const auto settled = perPod();
  std::this_thread::sleep_for(3s);
  // The counts are totals since the start, so at an interval of 1s a pod still being scraped would
  // add about three records in the 3 s and make the maps differ.
  EXPECT_EQ(perPod(), settled);

  p.Signal(SIGTERM);
  auto status = p.Wait(60s);
  // Wait gives no status if the daemon still runs after 60 s, so this must hold before *status is
  // read.
  ASSERT_TRUE(status) << p.Out() << p.Err();
  EXPECT_EQ(*status, 0) << p.Out() << p.Err();
}

}}  // namespace
}  // namespace quorvand::e2e_kubernetes
