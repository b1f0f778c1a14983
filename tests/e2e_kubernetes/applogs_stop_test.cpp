// A stop of `quorvand monitor --environment kubernetes` during an outage of
// the HTTP Event Collector (every request waits for an answer that does not
// come) after pods with application-log volumes were deleted: what their
// volumes still held is given up, and each volume's loss is told once.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e_kubernetes/kube_testutil.h"

namespace quorvand::e2e_kubernetes {
namespace { inline namespace QUORVAND_UNITY_ID {

constexpr int kPods = 9;
constexpr int kLines = 20;

// A running static pod `name` whose kubelet folder is named by `hash`, with
// one container mounting the emptyDir "data" that holds its log.
std::string volumePod(const std::string& name, const std::string& hash) {
  return VolumePod(name, "containerd://c-" + hash,
                   {{"kubernetes.io/config.hash", hash},
                    {"kubernetes.io/config.mirror", hash},
                    {"quorvand.example/volume.1-logs-name", "data"}});
}

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// The sum of the counts that lines ending in `what` start their summary
// with ("<n> more <what>").
size_t summed(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(" more " + what); at != std::string::npos; at = text.find(" more " + what, at + 1)) {
    size_t from = at;
    while (from > 0 && text[from - 1] >= '0' && text[from - 1] <= '9') --from;
    if (from < at) n += std::stoul(text.substr(from, at - from));
  }
  return n;
}

// The lines of `text` holding `what`.
std::vector<std::string> linesWith(const std::string& text, const std::string& what) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.find(what) != std::string::npos) out.push_back(std::move(line));
    start = end + 1;
  }
  return out;
}

class AppLogsStopTest : public KubeNodeTest {
 protected:
  void SetUp() override {
    // The outage: no request is ever answered.
    hec_.SetScript([](int, const std::string&) -> std::optional<testsupport::HECFault> {
      testsupport::HECFault f;
      f.delay = std::chrono::hours(1);
      return f;
    });
    serveNode();
    kubelet_ = dir_.path() / "kubelet";
    podLogs_ = dir_.path() / "podlogs";
    fs::create_directories(podLogs_);
    fs::create_directories(dir_.path() / "containers");
    fs::create_directories(dir_.path() / "containerd");
    configure(false);
  }

  // With `containerLogs`, the containers' logs are read too (from the
  // kubelet's pod-log folders); otherwise only the volumes' application
  // logs are.
  void configure(bool containerLogs) {
    const std::string files = containerLogs ? "\n[general.containerd]\nruntimePath = " +
                                                  (dir_.path() / "containerd").string() +
                                                  "\n\n[input.files]\ncriOPath = " + podLogs_.string() +
                                                  "\npath = " + (dir_.path() / "containers").string() +
                                                  "\npollingInterval = 50ms\n"
                                            : "\n[input.files]\ndisabled = true\n";
    dir_.Write("conf/quorvand.conf",
               generalSections("shutdownTimeout = 3s\n",
                               "metadataTTL = 10m\nvolumesRootDir = " + kubelet_.string() + "\n") +
                   files + "\n[input.app_logs]\nglob = *.log\npollingInterval = 50ms\nwalkingInterval = 100ms\n\n" +
                   testsupport::SplunkOutputSection(hec_.URL(), hec_.Token()));
  }

  std::string hash(int i) const { return "hash" + std::to_string(i); }
  fs::path podFolder(int i) const { return kubelet_ / "pods" / hash(i); }
  fs::path logOf(int i) const { return podFolder(i) / "volumes" / "kubernetes.io~empty-dir" / "data" / "app.log"; }
  // The kubelet's log folder of web-i (a static pod: its config.hash names
  // it).
  fs::path podLogFolder(int i) const { return podLogs_ / ("shop_web-" + std::to_string(i) + "_" + hash(i)); }

  void stopAfterTheFoldersWent(bool containerLogs);

  fs::path kubelet_;
  fs::path podLogs_;
};

// The kubelet removes a deleted pod's folders a few seconds after the
// deletion; a watcher behind on its events sees them gone before it handles
// the deletion. Each volume's lines, never delivered, are then given up at
// the stop: told once per volume (as its unit's tail or as its removed file,
// not both), counted once in every sum, and no line promises a re-read of
// a file that is gone.
void AppLogsStopTest::stopAfterTheFoldersWent(bool containerLogs) {
  configure(containerLogs);
  std::vector<std::string> uids;
  for (int i = 0; i < kPods; i++) {
    fs::create_directories(logOf(i).parent_path());
    std::ofstream out(logOf(i));
    for (int l = 0; l < kLines; l++) out << "pod-" << i << " line " << l << "\n";
    // The container wrote nothing to its own log.
    if (containerLogs) dir_.Write(fs::relative(podLogFolder(i) / "app" / "0.log", dir_.path()).string(), "");
  }
  for (int i = 0; i < kPods; i++) {
    const auto stored = nlohmann::json::parse(api_.Apply(volumePod("web-" + std::to_string(i), hash(i))));
    uids.push_back(stored["metadata"]["uid"]);
  }

  Process p(monitor());
  std::string why;
  auto all = [&](const std::string& what) {
    return testsupport::WaitFor(
        p,
        [&] {
          const std::string l = p.Out() + p.Err();
          for (int i = 0; i < kPods; i++)
            if (l.find(what + logOf(i).string()) == std::string::npos) return false;
          return true;
        },
        60s, &why);
  };
  ASSERT_TRUE(all("added file ")) << why;
  // The output holds what was read and waits for an answer that never comes.
  ASSERT_TRUE(hec_.WaitForDelayed(1, 60s));

  if (containerLogs) {
    ASSERT_TRUE(testsupport::WaitSeries(p, port_, "kubernetes_handlers{name=\"container_logs\"}", kPods, 60s, &why))
        << why;
  }

  // The folders go first; each volume's watcher sees its file removed.
  for (int i = 0; i < kPods; i++) {
    fs::remove_all(podFolder(i));
    fs::remove_all(podLogFolder(i));
  }
  ASSERT_TRUE(all("removed file ")) << why;
  for (int i = 0; i < kPods; i++) ASSERT_TRUE(api_.Delete("v1", "pods", "shop", "web-" + std::to_string(i)));
  ASSERT_TRUE(testsupport::WaitFor(
      p,
      [&] {
        const std::string l = p.Out() + p.Err();
        for (int i = 0; i < kPods; i++)
          if (l.find("closing " + uids[i]) == std::string::npos) return false;
        return true;
      },
      60s, &why))
      << why;

  // The collector never answers: the stop is cut short at its deadline.
  ASSERT_TRUE(testsupport::Terminate(p, &why, testsupport::kStopCutShortStatus)) << why;
  const std::string log = p.Out() + p.Err();

  const std::vector<std::string> tails = linesWith(log, "[loss=tail_unread");
  const std::vector<std::string> removed = linesWith(log, "[loss=removed_at_stop");
  // Every tagged line names one volume (its unit or its file), or sums up.
  size_t named = 0;
  for (int i = 0; i < kPods; i++) {
    size_t told = 0;
    // A unit is named with its pod's uid.
    for (const auto& l : tails) told += l.find(uids[i]) != std::string::npos ? 1 : 0;
    for (const auto& l : removed) told += l.find(logOf(i).string()) != std::string::npos ? 1 : 0;
    EXPECT_LE(told, 1u) << "volume of web-" << i << " told " << told << " times\n" << log;
    named += told;
  }
  const size_t sums = summed(log, "drains of deleted objects' units left a tail") +
                      summed(log, "removed files were given up at a stop with lines unread");
  // Each volume once: in full or in a sum, under one tag.
  EXPECT_EQ(named + sums, static_cast<size_t>(kPods)) << log;
  EXPECT_TRUE(tails.empty() || removed.empty())
      << tails.size() << " tail_unread and " << removed.size() << " removed_at_stop lines\n"
      << log;
  EXPECT_EQ(countOf(log, "[loss=position_not_saved"), 0u) << log;
  // An empty container log left nothing unacknowledged: nothing of it is
  // told as lost.
  for (const auto& l : tails) EXPECT_EQ(l.find("container_logs"), std::string::npos) << l;
}

TEST_F(AppLogsStopTest, AStopAfterDeletedPodsFoldersWentFirstTellsEachVolumesLossOnce) {
  stopAfterTheFoldersWent(false);
}

// The same with each pod's container log read too, empty: the loss lines
// name the volumes only, not the container logs that had nothing left.
TEST_F(AppLogsStopTest, AStopAfterDeletedPodsFoldersWentFirstTellsNoLossOfEmptyContainerLogs) {
  stopAfterTheFoldersWent(true);
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::e2e_kubernetes
