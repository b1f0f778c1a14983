// `quorvand monitor --environment kubernetes` reading the application logs
// that a pod writes onto its emptyDir: the loopback API server serves the
// node and the pod with its volume-log annotations, the kubelet's volume
// tree lives in a temp folder (volumesRootDir), and the lines go to the
// loopback HTTP Event Collector.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "tests/e2e_kubernetes/kube_testutil.h"

namespace quorvand::e2e_kubernetes {
namespace { inline namespace QUORVAND_UNITY_ID {

// A running pod web-0 with one container mounting the emptyDir "data".
std::string appPod(const std::map<std::string, std::string>& annotations) {
  return VolumePod("web-0", "containerd://c1", annotations, {{"app", "web"}});
}

void append(const fs::path& path, int from, int to) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::app);
  for (int i = from; i < to; i++) out << "vol-" << i << "\n";
}

class AppLogsDaemonTest : public KubeNodeTest {
 protected:
  void SetUp() override {
    serveNode();
    kubelet_ = dir_.path() / "kubelet";
    // The pod is a static one: its config.hash names its kubelet folder.
    volume_ = kubelet_ / "pods" / "hash1" / "volumes" / "kubernetes.io~empty-dir" / "data";
    fs::create_directories(volume_);
    dir_.Write("conf/quorvand.conf",
               generalSections("shutdownTimeout = 30s\n", "volumesRootDir = " + kubelet_.string() + "\n") +
                   "\n[input.files]\ndisabled = true\n"
                   "\n[input.app_logs]\nglob = *.log\npollingInterval = 50ms\nwalkingInterval = 100ms\n\n" +
                   testsupport::SplunkOutputSection(hec_.URL(), hec_.Token()));
  }

  std::map<std::string, int> counts(std::map<std::string, testsupport::HECEvent>* last = nullptr) const {
    std::map<std::string, int> out;
    hec_.ForEachEvent([&](const testsupport::HECEvent& ev) {
      const std::string m = ev.Member("event");
      out[m]++;
      if (last) (*last)[m] = ev;
    });
    return out;
  }

  // Waits until the lines prefix-from .. prefix-(to-1) have arrived.
  bool waitLines(Process& p, int from, int to, std::string* why, const std::string& prefix = "vol") {
    return testsupport::WaitFor(
        p,
        [&] {
          auto c = counts();
          for (int i = from; i < to; i++)
            if (!c.contains(prefix + "-" + std::to_string(i))) return false;
          return true;
        },
        60s, why);
  }

  fs::path kubelet_;
  fs::path volume_;
};

TEST_F(AppLogsDaemonTest, VolumeLinesArriveOnceAcrossARestartAndThePodsDeletionClosesTheDatabaseLast) {
  const std::map<std::string, std::string> annotations = {
      {"kubernetes.io/config.hash", "hash1"},
      {"kubernetes.io/config.mirror", "hash1"},
      {"quorvand.example/volume.1-logs-name", "data"},
      {"quorvand.example/volume.1-logs-onvolumedatabase", "true"},
  };
  append(volume_ / "app.log", 0, 20);
  const auto stored = nlohmann::json::parse(api_.Apply(appPod(annotations)));
  const std::string uid = stored["metadata"]["uid"];
  const std::string handler = "kube_app_logs(" + uid + "/1)";

  std::string why;
  {
    Process p(monitor());
    ASSERT_TRUE(waitLines(p, 0, 20, &why)) << why;
    append(volume_ / "app.log", 20, 30);
    ASSERT_TRUE(waitLines(p, 20, 30, &why)) << why;
    ASSERT_TRUE(testsupport::WaitSeries(p, port_, "kubernetes_handlers{name=\"app_logs\"}", 1, 60s, &why)) << why;
    ASSERT_TRUE(testsupport::Terminate(p, &why)) << why;
  }
  // The positions are kept on the volume itself.
  EXPECT_TRUE(fs::is_directory(volume_ / ".quorvand"));

  std::map<std::string, testsupport::HECEvent> last;
  counts(&last);
  const auto fields = nlohmann::json::parse(last["vol-0"].Member("fields"));
  EXPECT_EQ(fields.value("kubernetes_namespace", ""), "shop") << fields.dump();
  EXPECT_EQ(fields.value("kubernetes_pod_name", ""), "web-0") << fields.dump();
  EXPECT_EQ(fields.value("kubernetes_container_name", ""), "app") << fields.dump();
  // A Splunk output names the volume in the source, not in a field.
  EXPECT_FALSE(fields.contains("volume_name")) << fields.dump();
  EXPECT_EQ(last["vol-0"].Member("source"), "/kubernetes/log/data:app.log");

  // Lines written while the daemon was down, then after its restart: it
  // resumes from the volume's own database.
  append(volume_ / "app.log", 30, 40);
  Process p(monitor());
  ASSERT_TRUE(waitLines(p, 30, 40, &why)) << why;
  append(volume_ / "app.log", 40, 50);
  ASSERT_TRUE(waitLines(p, 40, 50, &why)) << why;

  // A definition with a bad glob and one with a bad match: each warned
  // about with the pod's name; the good one reads on.
  auto bad = annotations;
  bad["quorvand.example/volume.2-logs-name"] = "data";
  bad["quorvand.example/volume.2-logs-glob"] = "[app.log";
  bad["quorvand.example/volume.3-logs-name"] = "data";
  bad["quorvand.example/volume.3-logs-match"] = "(app";
  api_.Apply(appPod(bad));
  EXPECT_TRUE(p.WaitForOutput("WARN", 60s));
  EXPECT_TRUE(p.WaitForOutput("shop/web-0: invalid annotation \"quorvand.example/volume.3-logs-match\"", 60s))
      << p.Out() << p.Err();
  EXPECT_TRUE(p.WaitForOutput("not reading volume.2-logs of pod shop/web-0 (" + uid +
                                  "): its glob \"[app.log\" is malformed",
                              60s))
      << p.Out() << p.Err();
  append(volume_ / "app.log", 50, 60);
  ASSERT_TRUE(waitLines(p, 50, 60, &why)) << why;

  // Deleting the pod: the last lines arrive, the watcher drains its file,
  // saves its position and closes, the handler goes, and only then is the
  // volume's database closed.
  append(volume_ / "app.log", 60, 70);
  ASSERT_TRUE(api_.Delete("v1", "pods", "shop", "web-0"));
  ASSERT_TRUE(waitLines(p, 60, 70, &why)) << why;
  ASSERT_TRUE(testsupport::WaitSeries(p, port_, "kubernetes_handlers{name=\"app_logs\"}", 0, 60s, &why)) << why;
  ASSERT_TRUE(testsupport::WaitFor(
      p,
      [&] {
        const std::string l = p.Out() + p.Err();
        const size_t gone = l.rfind(handler + " - closed");
        const size_t shut = l.rfind("ackdb background job closed");
        return gone != std::string::npos && shut != std::string::npos && l.rfind("closing ackdb background job") < shut &&
               l.rfind("ackDB.Save: pos=") < l.rfind("closing ackdb background job");
      },
      60s, &why))
      << why;

  auto c = counts();
  for (int i = 0; i < 70; i++) EXPECT_EQ(c["vol-" + std::to_string(i)], 1) << "vol-" << i;

  ASSERT_TRUE(testsupport::Terminate(p, &why)) << why;
  // The handler's own "closed" line and the release are written by two
  // tasks once the watcher is done, in either order; what must come before
  // the volume's database is closed for the last time is everything the
  // watcher does with it: the last position saved and its files closed.
  // (The annotation change above rebuilt the handler once already, so
  // each is the last of its kind.)
  const std::string log = p.Out() + p.Err();
  const size_t saved = log.rfind("ackDB.Save: pos=");
  const size_t closedFiles = log.rfind("all files closed");
  const size_t released = log.rfind("closing ackdb background job");
  ASSERT_NE(saved, std::string::npos) << log;
  ASSERT_NE(closedFiles, std::string::npos) << log;
  ASSERT_NE(released, std::string::npos) << log;
  EXPECT_NE(log.rfind(handler + " - closed"), std::string::npos) << log;
  EXPECT_LT(saved, closedFiles) << log;
  EXPECT_LT(closedFiles, released) << log;
}

// The kubelet keys a static pod's folders by its config.hash, and
// annotates the static pod's mirror with it. Mallory sets both annotations
// to bank's uid (no secret: events, owner references and pod_id fields
// show it) and asks for its own emptyDir "data": it gets its own lines,
// never bank's, and one warning.
TEST_F(AppLogsDaemonTest, APodNamingAnotherPodsUidAsItsConfigHashReadsItsOwnVolume) {
  const std::string bankUID = "0b5e7a52-8d1f-4c3e-a1b2-00000000ba4c";
  const std::string malloryUID = "6f1c2b9e-0d4a-4c1e-9b7a-0000000a11e7";
  auto inNamespace = [](const std::string& ns, const std::string& name, const std::string& uid,
                        const std::string& container, const std::map<std::string, std::string>& annotations) {
    auto pod = nlohmann::json::parse(appPod(annotations));
    pod["metadata"]["namespace"] = ns;
    pod["metadata"]["name"] = name;
    pod["metadata"]["uid"] = uid;
    pod["status"]["containerStatuses"][0]["containerID"] = "containerd://" + container;
    return pod.dump();
  };
  auto write = [](const fs::path& file, const std::string& prefix, int from, int to) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::app);
    for (int i = from; i < to; i++) out << prefix << "-" << i << "\n";
  };
  auto emptyDir = [&](const std::string& uid) {
    return kubelet_ / "pods" / uid / "volumes" / "kubernetes.io~empty-dir" / "data";
  };
  for (const std::string ns : {"bank", "mallory"})
    api_.Apply(nlohmann::json{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}}.dump());
  write(emptyDir(bankUID) / "app.log", "bank", 0, 5);
  write(emptyDir(malloryUID) / "app.log", "mallory", 0, 3);
  api_.Apply(inNamespace("bank", "teller", bankUID, "cb", {}));
  api_.Apply(inNamespace("mallory", "m", malloryUID, "cm",
                         {{"kubernetes.io/config.hash", bankUID},
                          {"kubernetes.io/config.mirror", bankUID},
                          {"quorvand.example/volume.1-logs-name", "data"}}));

  Process p(monitor());
  std::string why;
  ASSERT_TRUE(waitLines(p, 0, 3, &why, "mallory")) << why << "\n" << ::testing::PrintToString(counts());
  EXPECT_TRUE(p.WaitForOutput("mallory/m: annotation kubernetes.io/config.hash value \"" + bankUID +
                                  "\" is the uid of another pod of this node; using the pod ID " + malloryUID,
                              60s))
      << p.Out() << p.Err();
  // Bank writes on; mallory's next line arrives after it was written.
  write(emptyDir(bankUID) / "app.log", "bank", 5, 10);
  write(emptyDir(malloryUID) / "app.log", "mallory", 3, 4);
  ASSERT_TRUE(waitLines(p, 3, 4, &why, "mallory")) << why;
  ASSERT_TRUE(testsupport::Terminate(p, &why)) << why;

  std::map<std::string, testsupport::HECEvent> last;
  for (const auto& [line, n] : counts(&last)) {
    EXPECT_FALSE(line.starts_with("bank-")) << line << " arrived";
    EXPECT_EQ(n, 1) << line;
  }
  const auto fields = nlohmann::json::parse(last["mallory-0"].Member("fields"));
  EXPECT_EQ(fields.value("kubernetes_namespace", ""), "mallory") << fields.dump();
  const std::string log = p.Out() + p.Err();
  size_t warnings = 0;
  for (size_t at = log.find("annotation kubernetes.io/config.hash value"); at != std::string::npos;
       at = log.find("annotation kubernetes.io/config.hash value", at + 1))
    warnings++;
  EXPECT_EQ(warnings, 1u) << log;
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::e2e_kubernetes
