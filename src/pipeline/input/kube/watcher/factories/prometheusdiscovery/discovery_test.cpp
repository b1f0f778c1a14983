/*
 * Tests target validation, matching and URL building, then Plan and the handlers it leads to, and
 * finally the fallback task. Small helpers build a target, a matching pod and a factory that fit
 * together, so each test changes just the property it is about. Scrapes go to a loopback HTTP
 * server and end in a recording output, while the fallback test drives a fake clock and waits for
 * the OnCheck hook instead of sleeping. Log lines are compared word for word, so rewording a
 * message in the factory breaks these tests.
 */
#include "pipeline/input/kube/watcher/factories/prometheusdiscovery/discovery.h"

#include <gtest/gtest.h>

#include <condition_variable>

#include "pipeline/input/kube/client/pod_info.h"
#include "pipeline/output/testing/fakes.h"
#include "tests/support/httpserver/loopback_http_server.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::input::kube::watcher::factories::prometheusdiscovery {
namespace { inline namespace QUORVAND_UNITY_ID {

using client::ContainerInfo;
using client::PodInfo;
namespace labels = core::kubernetes::labels;
namespace otest = pipeline::output::testing;

// A valid target that pod() matches by namespace and label. It has a port number and no port name,
// so tests of named ports must set Port to 0 or they get 9100 as the fallback value.
Target target(std::string name = "nodes") {
  Target t;
  t.Name = std::move(name);
  t.Namespace = "monitoring";
  t.Selectors = {*labels::Parse("app=exporter")};
  t.Port = 9100;
  t.Scheme = "http";
  t.Path = "/metrics";
  t.Scrape.Interval = std::chrono::seconds(30);
  t.Scrape.Timeout = std::chrono::seconds(5);
  return t;
}

// A running pod on the node that make() configures, with one live container but no declared ports.
// Namespace, label, node and phase all have to fit for Plan to return a unit.
std::shared_ptr<PodInfo> pod(std::map<std::string, std::string> podLabels = {{"app", "exporter"}}) {
  auto p = std::make_shared<PodInfo>();
  p->ID = "pod-uid";
  p->Name = "exporter-0";
  p->Namespace = "monitoring";
  p->Phase = "Running";
  p->IP = "10.0.0.5";
  p->NodeName = "node-1";
  auto c = std::make_shared<ContainerInfo>();
  c->ID = "c1";
  c->Name = "exporter";
  c->State = "Running";
  p->Containers["c1"] = c;
  p->Metadata.Labels = std::make_shared<const client::StringMap>(std::move(podLabels));
  p->Metadata.Fields = std::make_shared<pipeline::EventFields>();
  p->Metadata.Fields->V.insert_or_assign("kubernetes_pod_name", std::string("exporter-0"));
  return p;
}

// HostNetwork is true for the factory but not for the pod from pod(), so planned URLs use the
// pod's address alone. A refused config records a test failure and returns null.
std::shared_ptr<Factory> make(std::vector<Target> targets, core::Clock* clock = &core::RealClock(),
                              std::function<void(const std::string&)> onCheck = nullptr) {
  Config c;
  c.NodeName = "node-1";
  c.HostNetwork = true;
  c.Product = "disctest";
  c.Targets = std::move(targets);
  c.Clock = clock;
  c.OnCheck = std::move(onCheck);
  auto f = NewFactory(std::move(c));
  EXPECT_TRUE(f) << (f ? "" : f.error().Message());
  return f ? *f : nullptr;
}

TEST(DiscoveryTarget, InvalidTargetsAreRefusedTogether) {
  Target bad;
  bad.Name = "x";
  bad.Port = 9100;
  bad.Scheme = "ftp";
  Target bad2 = target("y");
  bad2.Namespace.clear();
  Config c;
  // The valid target in the middle must add nothing to the message, while the bad ones on either
  // side are both reported.
  c.Targets = {bad, target(), bad2};
  auto f = NewFactory(c);
  ASSERT_FALSE(f);
  const std::string m = f.error().Message();
  EXPECT_NE(m.find("[input.prometheus::x] `podNamespace` is required"), std::string::npos) << m;
  // Problems of one target follow each other on their own lines, and only the first carries the
  // section prefix.
  EXPECT_NE(m.find("\n`podSelector` is empty\n`scheme` must be http or https, got \"ftp\""), std::string::npos) << m;
  EXPECT_NE(m.find("\n[input.prometheus::y] `podNamespace`"), std::string::npos) << m;
}

TEST(DiscoveryTarget, MatchesAndPorts) {
  Target t = target();
  // Requirements within one selector must all hold, whereas one matching selector out of several
  // is enough. A pod with app=exporter alone therefore fails, and one with app=node passes.
  t.Selectors = {*labels::Parse("app=exporter,tier=infra"), *labels::Parse("app=node")};
  EXPECT_FALSE(t.matches(*pod({{"app", "exporter"}})));
  EXPECT_TRUE(t.matches(*pod({{"app", "exporter"}, {"tier", "infra"}})));
  EXPECT_TRUE(t.matches(*pod({{"app", "node"}})));
  auto other = pod({{"app", "node"}});
  other->Namespace = "default";
  EXPECT_FALSE(t.matches(*other));

  Target byNumber = target();
  EXPECT_EQ(byNumber.DeclaredPort(), "9100");
  Target byName = target();
  byName.Port = 0;
  byName.PortName = "metrics";
  EXPECT_EQ(byName.DeclaredPort(), "\"metrics\"");
  Target both = target();
  both.PortName = "metrics";
  EXPECT_EQ(both.DeclaredPort(), "\"metrics\" or 9100");

  auto p = pod();
  EXPECT_FALSE(byName.DeclaresPort(*p));
  // A UDP port does not count even though its name fits, so the target with both settings falls
  // back to its number, 9100.
  p->Ports = {{.Container = "exporter", .Name = "metrics", .Port = 9200, .Protocol = "UDP"}};
  EXPECT_FALSE(byName.DeclaresPort(*p));
  EXPECT_EQ(both.portFor(*p), 9100);
  // An empty protocol is accepted, and a declared name wins over the number: portFor now gives
  // 9300 instead of 9100.
  p->Ports.push_back({.Container = "exporter", .Name = "metrics", .Port = 9300, .Protocol = ""});
  EXPECT_TRUE(byName.DeclaresPort(*p));
  EXPECT_EQ(both.portFor(*p), 9300);
  // The pod declares 9200 and 9300, so a target that asks for 9100 by number finds no declaration.
  EXPECT_FALSE(byNumber.DeclaresPort(*p));
}

TEST(DiscoveryTarget, URLs) {
  auto p = pod();
  EXPECT_EQ(TargetURLs(*p, 9100, "http", "metrics", true), std::vector<std::string>{"http://10.0.0.5:9100/metrics"});
  p->HostNetwork = true;
  // Loopback addresses come first, and only when both the pod and this instance are on the host's
  // network. The call above lacks the first condition, the one below the second.
  EXPECT_EQ(TargetURLs(*p, 9100, "https", "/m", true),
            (std::vector<std::string>{"https://127.0.0.1:9100/m", "https://[::1]:9100/m", "https://10.0.0.5:9100/m"}));
  EXPECT_EQ(TargetURLs(*p, 9100, "http", "", false), std::vector<std::string>{"http://10.0.0.5:9100"});
  // An IPv6 address needs brackets, or its colons would run into the port.
  p->IP = "fd00::5";
  EXPECT_EQ(TargetURLs(*p, 1, "http", "", false), std::vector<std::string>{"http://[fd00::5]:1"});
}

TEST(DiscoveryPlan, PodsWithoutUnits) {
  auto f = make({target()});
  EXPECT_EQ(f->Name(), "prometheus_discovery");
  // Null fails the cast to PodInfo, so it is an error, unlike the cases below, which succeed with
  // an empty list.
  EXPECT_EQ(f->Plan(nullptr).error().Message(), "invalid type for prometheus discovery factory");
  struct Case {
    std::string name;
    void (*mutate)(PodInfo&);
  };
  // Each case spoils a single property of a pod that would otherwise get one unit, so an empty
  // plan can be put down to that property.
  const std::vector<Case> cases{
      {"pending", [](PodInfo& p) { p.Phase = "Pending"; }},
      {"no ip", [](PodInfo& p) { p.IP.clear(); }},
      {"other node", [](PodInfo& p) { p.NodeName = "node-2"; }},
      {"deleted", [](PodInfo& p) { p.Deleted = true; }},
      {"terminated", [](PodInfo& p) { p.Containers.begin()->second->State = "Terminated"; }},
      {"no match", [](PodInfo& p) { p.Metadata.Labels = nullptr; }},
  };
  for (const auto& c : cases) {
    auto p = pod();
    c.mutate(*p);
    EXPECT_TRUE(f->Plan(p)->empty()) << c.name;
  }
  testsupport::LogCapture logs("quorvand/pipeline/input/kube", "debug");
  Target declared = target();
  // The pod declares no ports, so requiring a declaration drops it although the target has a
  // usable port number.
  declared.PortDeclared = true;
  auto g = make({declared});
  EXPECT_TRUE(g->Plan(pod())->empty());
  EXPECT_EQ(logs.Count("DEBUG", "[input.prometheus::nodes] pod monitoring/exporter-0 declares no port 9100; not scraped"),
            1);
}

TEST(DiscoveryPlan, ClaimedAndPortlessPodsGetMarkers) {
  Target named = target("named");
  named.Port = 0;
  named.PortName = "metrics";
  auto f = make({target(), named});
  testsupport::LogCapture logs("quorvand/pipeline/input/kube", "debug");

  auto claimed = pod();
  claimed->Metadata.Annotations["quorvand.example/prometheus.m-port"] = "1234";
  auto off = pod();
  off->Metadata.Annotations["quorvand.example/disabled"] = "true";
  // An annotation that declares a port and one that switches scraping off lead to the same result:
  // units are still planned for both targets, but building one gives a marker.
  for (const auto& p : {claimed, off}) {
    auto units = f->Plan(p);
    ASSERT_TRUE(units);
    ASSERT_EQ(units->size(), 2u);
    EXPECT_EQ((*units)[0].Key, "nodes");
    EXPECT_EQ((*units)[1].Key, "named");
    auto h = (*units)[0].Build();
    ASSERT_TRUE(h && *h);
    EXPECT_EQ(f->present(0), 1);
    ASSERT_TRUE((*h)->Close());
    // A second close is refused and gives nothing back twice.
    EXPECT_FALSE((*h)->Close());
    EXPECT_EQ(f->present(0), 0);
  }
  // Only the first unit of each pod is built, and the message comes from build rather than Plan,
  // hence two lines for two pods.
  EXPECT_EQ(logs.Count("DEBUG", "[input.prometheus::nodes] pod monitoring/exporter-0 is scraped as its own annotations say"),
            2);

  // Without annotations the pod is unclaimed, but it has no port named "metrics" and the section
  // gives no number, so the second unit becomes a marker with a warning.
  auto units = f->Plan(pod());
  ASSERT_TRUE(units);
  auto h = (*units)[1].Build();
  ASSERT_TRUE(h && *h);
  EXPECT_EQ(f->present(1), 1);
  EXPECT_EQ(logs.Count("WARN",
                       "[input.prometheus::named] pod monitoring/exporter-0 declares no container port named \"metrics\", "
                       "and the section sets no port number; not scraped"),
            1);
  ASSERT_TRUE((*h)->Close());
  EXPECT_EQ(f->present(1), 0);
}

TEST(DiscoveryPlan, ScrapesThePodWithItsFields) {
  auto out = std::make_shared<otest::RecordingOutput>("splunk");
  testsupport::LoopbackHTTPServer exporter([](const testsupport::HTTPRequest&) {
    testsupport::HTTPAnswer a;
    a.body = "# TYPE up gauge\nup 1\n";
    return a;
  });
  Target t = target();
  // The server's port is not fixed, so it reaches the scrape through the pod's declared port name.
  t.Port = 0;
  t.PortName = "metrics";
  t.Scrape.Builder = pipeline::PipelineBuilder("prometheus-collector")
                         .SetOutputBuilder(std::make_shared<otest::FakeBuilder>("splunk", out));
  auto base = std::make_shared<pipeline::EventFields>();
  base->V.insert_or_assign("cluster", std::string("c1"));
  Config c;
  c.NodeName = "node-1";
  c.HostNetwork = true;
  c.Product = "disctest";
  c.BaseFields = base;
  c.Targets = {t};
  auto f = *NewFactory(c);
  auto* gauge = core::metrics::GetGauge("disctest_handlers(name=prometheus_discovery)", "");
  // The gauge is looked up by name and shared with other factories using the same product, so the
  // test compares against its earlier value and not against zero.
  const auto before = gauge->Get().Value;

  auto p = pod();
  p->IP = "127.0.0.1";
  p->Ports = {{.Container = "exporter", .Name = "metrics", .Port = exporter.Port(), .Protocol = "TCP"}};
  auto units = f->Plan(p);
  ASSERT_TRUE(units);
  ASSERT_EQ(units->size(), 1u);
  auto h = (*units)[0].Build();
  ASSERT_TRUE(h && *h) << (h ? "" : h.error().Message());
  EXPECT_EQ(gauge->Get().Value, before + 1);
  EXPECT_EQ(f->present(0), 1);
  // The scrape runs in the background; the request and the event can be read only after something
  // has been published.
  ASSERT_TRUE(out->WaitPublished(1));
  EXPECT_EQ(exporter.Requests()[0].path, "/metrics");
  const auto* ev = out->Events()[0];
  ASSERT_TRUE(ev->BaseFields);
  // One field from each source shows that they were merged: the seed from build, the cluster from
  // the base fields and the pod name from the pod.
  EXPECT_TRUE(ev->BaseFields->V.contains("seed"));
  EXPECT_TRUE(ev->BaseFields->V.contains("cluster"));
  EXPECT_TRUE(ev->BaseFields->V.contains("kubernetes_pod_name"));
  EXPECT_EQ(ev->Annotations.Source, "/disctest/pod-uid");
  EXPECT_EQ(ev->Annotations.Host, "node-1");
  ASSERT_TRUE((*h)->Close());
  // Closing the handler must undo both counts made when the scrape was built.
  EXPECT_EQ(gauge->Get().Value, before);
  EXPECT_EQ(f->present(0), 0);
}

// Counts the fallback checks so the test advances the clock only once the
// task sleeps again.
class checks {
 public:
  void hit() {
    std::lock_guard lock(mu_);
    ++n_;
    cv_.notify_all();
  }
  // Waits for a total since construction, not for n further checks. The limit is in real time, so
  // a stuck task fails the test after 30 seconds instead of hanging it.
  bool waitFor(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return n_ >= n; });
  }
  int n() {
    std::lock_guard lock(mu_);
    return n_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

TEST(DiscoveryFallback, StartsAfterTheGraceAndStopsWhenAPodRuns) {
  testsupport::LoopbackHTTPServer fallback([](const testsupport::HTTPRequest&) {
    testsupport::HTTPAnswer a;
    a.body = "up 1\n";
    return a;
  });
  auto out = std::make_shared<otest::RecordingOutput>("splunk");
  // The two intervals cover both sides of the grace rule: 30 s doubles to exactly the 60 s
  // minimum, and 45 s doubles to 90 s, above it.
  for (int interval : {30, 45}) {
    const int grace = interval == 30 ? 60 : 90;
    testsupport::LogCapture logs("quorvand/pipeline/input/kube", "debug");
    // The clock and the counter are declared before the factory because its task uses both. If an
    // assertion returns early, the factory is destroyed first and its destructor stops the task.
    core::FakeClock clock;
    checks seen;
    Target t = target("fb" + std::to_string(interval));
    t.Scrape.Interval = std::chrono::seconds(interval);
    t.Scrape.Builder = pipeline::PipelineBuilder("prometheus-collector")
                           .SetOutputBuilder(std::make_shared<otest::FakeBuilder>("splunk", out));
    t.Fallback = {fallback.URL() + "/metrics"};
    auto f = make({t}, &clock, [&](const std::string&) { seen.hit(); });
    f->Start();
    // The first check runs at once, without any advance of the clock, so after s seconds the total
    // is s / 10 + 1.
    ASSERT_TRUE(seen.waitFor(1));
    const std::string started = "[input.prometheus::" + t.Name +
                                "] no pod in monitoring matching \"app=exporter\" runs on this node; scraping " +
                                fallback.URL() + "/metrics";
    // Stops one step short of the grace. With 60 s it covers 10 to 50 s and waits for checks 2 to
    // 6, none of which may start the fallback.
    for (int s = 10; s < grace; s += 10) {
      clock.Advance(std::chrono::seconds(10));
      ASSERT_TRUE(seen.waitFor(s / 10 + 1));
      EXPECT_EQ(logs.Count("INFO", started), 0) << "at " << s << " s";
    }
    // This step reaches the grace exactly, at 60 s with check 7 or at 90 s with check 10, and the
    // comparison includes equality, so the fallback starts here.
    clock.Advance(std::chrono::seconds(10));
    ASSERT_TRUE(seen.waitFor(grace / 10 + 1));
    EXPECT_EQ(logs.Count("INFO", started), 1) << logs.Text();

    // A claimed pod (a marker) counts as present and stops the fallback at
    // the next check.
    auto p = pod();
    p->Metadata.Annotations["quorvand.example/prometheus.m-port"] = "1";
    auto units = f->Plan(p);
    auto h = (*units)[0].Build();
    ASSERT_TRUE(h && *h);
    // Building the marker raised the counter, but the task notices only when it checks again, so
    // one more step is needed.
    clock.Advance(std::chrono::seconds(10));
    ASSERT_TRUE(seen.waitFor(grace / 10 + 2));
    EXPECT_EQ(logs.Count("INFO", "[input.prometheus::" + t.Name +
                                     "] a matching pod runs on this node; stopped scraping " + fallback.URL() +
                                     "/metrics"),
              1);
    ASSERT_TRUE((*h)->Close());
    ASSERT_TRUE(f->Close());
  }
}

}}  // namespace
}  // namespace quorvand::pipeline::input::kube::watcher::factories::prometheusdiscovery
