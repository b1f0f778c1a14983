// `quorvand monitor` in the docker environment against a real Podman
// engine: a container on podman's bridge network gets its own network
// counters and socket table, and the Prometheus endpoint its labels declare
// (busybox httpd serving a counter) is scraped at its address, until it
// stops; the engine's events arrive once each, resumed across a restart.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "tests/support/daemon/daemon.h"
#include "tests/support/docker_engine/podman.h"
#include "tests/support/hec_collector/hec_collector.h"
#include "tests/support/process.h"

namespace quorvand::e2e_docker {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testsupport::Binary;
using testsupport::Process;

const std::string kToken = "docker-net-e2e-token";

struct netDaemon {
  testsupport::TempDir dir;
  void write(const std::string& url, const std::string& hecURL) const {
    dir.Write("conf/quorvand.conf",
              "[general]\nenvironment = docker\nlogLevel = debug\ndataPath = " + (dir.path() / "data").string() +
                  "\ndefaultOutput = splunk\n"
                  "\n[general.docker]\nurl = " + url + "\n"
                  "\n[input.files]\ndisabled = true\n"
                  "\n[input.net_stats]\nstatsInterval = 1s\npathProc = /proc\ntype = netstats-e2e\n"
                  "\n[input.net_socket_table]\nstatsInterval = 1s\npathProc = /proc\ntype = socket-e2e\n"
                  "\n[input.prometheus_auto]\ninterval = 1s\ntimeout = 5s\ntype = prom-e2e\n\n" +
                  testsupport::SplunkOutputSection(hecURL, kToken));
  }
  std::vector<std::string> monitor() const { return {Binary(), "monitor", "--conf", (dir.path() / "conf").string()}; }
};

TEST(DockerNetFactoriesDaemonTest, PodmanContainerNetworkSocketsAndScrape) {
  testsupport::PodmanEngine podman;
  if (!podman.Ready()) {
    if (!podman.Installed()) FAIL() << podman.Problem();
    GTEST_SKIP() << "podman does not serve here: " << podman.Problem();
  }
  auto web = podman.RunContainer(
      {"--name", "web", "--label", "quorvand.example/prometheus.m-port=9100", "--label",
       "quorvand.example/prometheus.m-path=/metrics"},
      {"sh", "-c",
       "mkdir -p /www && printf '# TYPE hits counter\\nhits 3\\n' > /www/metrics && exec httpd -f -p 9100 -h /www"});
  if (!web.ok) GTEST_SKIP() << "podman cannot start a container here: " << web.error;
  const std::string address =
      podman.Podman({"inspect", "-f", "{{.NetworkSettings.IPAddress}}", web.id}).out.substr(0, 15);

  netDaemon d;
  testsupport::HECCollector hec({.token = kToken});
  d.write(podman.URL(), hec.URL());
  Process p(d.monitor());
  const std::string source = "/docker/container/" + web.id;
  int counters = 0, listener = 0, scraped = 0;
  auto count = [&] {
    counters = listener = scraped = 0;
    hec.ForEachEvent([&](const testsupport::HECEvent& e) {
      if (e.Member("source") != source) return;
      const std::string type = e.Member("sourcetype");
      if (type == "netstats-e2e") ++counters;
      if (type == "socket-e2e" && e.Member("event").find(",9100,") != std::string::npos) ++listener;
      if (type == "prom-e2e" && e.Member("fields").find("\"seed\"") != std::string::npos) ++scraped;
    });
    return counters > 0 && listener > 0 && scraped > 0;
  };
  std::string why;
  ASSERT_TRUE(testsupport::WaitFor(p, count, 120s, &why))
      << why << " counters " << counters << " listener " << listener << " scraped " << scraped << " (" << address
      << ")\n"
      << p.Out() << p.Err();

  // Stopped, the container is planned again (the network factories say
  // so) and its units close: nothing more is scraped.
  ASSERT_EQ(podman.Podman({"stop", "-t", "1", web.id}).status, 0);
  ASSERT_TRUE(testsupport::WaitFor(
      p, [&] { return p.Out().find("container is not running " + web.id) != std::string::npos; }, 60s, &why))
      << why;
  count();
  const int before = scraped;
  ASSERT_TRUE(testsupport::Terminate(p, &why)) << why;
  count();
  EXPECT_LE(scraped, before + 1);  // one scrape may have been under way
}

struct eventsDaemon {
  testsupport::TempDir dir;
  std::filesystem::path db() const { return dir.path() / "data" / "db"; }
  void write(const std::string& url, const std::string& hecURL) const {
    dir.Write("conf/quorvand.conf",
              "[general]\nenvironment = docker\nlogLevel = debug\ndataPath = " + (dir.path() / "data").string() +
                  "\ndefaultOutput = splunk\n"
                  "\n[general.docker]\nurl = " + url + "\ntimeout = 30s\n"
                  "\n[input.files]\ndisabled = true\n"
                  "\n[input.docker_events]\ntype = docker_events\n\n" +
                  testsupport::SplunkOutputSection(hecURL, kToken));
  }
  std::vector<std::string> monitor() const { return {Binary(), "monitor", "--conf", (dir.path() / "conf").string()}; }
};

TEST(DockerNetFactoriesDaemonTest, PodmanEventsOnceEachAcrossARestart) {
  testsupport::PodmanEngine podman;
  if (!podman.Ready()) {
    if (!podman.Installed()) FAIL() << podman.Problem();
    GTEST_SKIP() << "podman does not serve here: " << podman.Problem();
  }
  eventsDaemon d;
  testsupport::HECCollector hec({.token = kToken});
  d.write(podman.URL(), hec.URL());
  // The events of one container, as the collector holds them.
  auto eventsOf = [&](const std::string& id) {
    std::vector<std::string> out;
    hec.ForEachEvent([&](const testsupport::HECEvent& e) {
      if (e.Member("sourcetype") == "docker_events" && e.Member("event").find(id) != std::string::npos)
        out.push_back(e.Member("event"));
    });
    return out;
  };
  // The first start asks from the start of time: what the engine did
  // before counts.
  auto web = podman.RunContainer({"--name", "ev1"}, {"sleep", "600"});
  if (!web.ok) GTEST_SKIP() << "podman cannot start a container here: " << web.error;
  const std::string first = web.id;
  {
    const auto rm = podman.RemoveContainer(first);
    ASSERT_EQ(rm.status, 0) << rm.out << rm.err;
  }
  std::string why;
  {
    Process p(d.monitor());
    auto removed = [&] {
      for (const auto& e : eventsOf(first))
        if (e.find("\"remove\"") != std::string::npos) return true;
      return false;
    };
    ASSERT_TRUE(testsupport::WaitFor(p, removed, 60s, &why)) << why << p.Out() << p.Err();
    for (const auto& e : eventsOf(first)) {
      EXPECT_EQ(e.find("\"timeNano\""), std::string::npos) << e;
      EXPECT_EQ(e.find("\"time\""), std::string::npos) << e;
      EXPECT_LT(e.find("\"Action\""), e.find("\"Actor\"")) << e;  // keys sorted
    }
    // The two settings are written one after the other: the test waits for
    // both rather than reading the second the moment the first is there.
    const std::string saved = "SELECT number FROM settings WHERE key = 'dockerevents_acktimestamp'";
    const std::string sha = "SELECT length(blob) FROM settings WHERE key = 'dockerevents_acksha'";
    ASSERT_TRUE(testsupport::WaitFor(
        p,
        [&] {
          return !testsupport::SQLiteText(d.db(), saved).empty() && testsupport::SQLiteText(d.db(), sha) == "32";
        },
        30s, &why))
        << why << "acksha length: " << testsupport::SQLiteText(d.db(), sha);
    ASSERT_TRUE(testsupport::Terminate(p, &why)) << why;
  }
  const size_t before = eventsOf(first).size();
  // What happens while the agent is down arrives after its restart; what
  // it sent before does not come again.
  auto down = podman.RunContainer({"--name", "ev2"}, {"sleep", "600"});
  ASSERT_TRUE(down.ok) << down.error;
  Process p(d.monitor());
  ASSERT_TRUE(testsupport::WaitFor(p, [&] { return !eventsOf(down.id).empty(); }, 60s, &why))
      << why << p.Out() << p.Err();
  ASSERT_TRUE(testsupport::Terminate(p, &why)) << why;
  EXPECT_EQ(eventsOf(first).size(), before);
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::e2e_docker
