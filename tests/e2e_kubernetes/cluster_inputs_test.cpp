// [input.kubernetes_events] and [input.kubernetes_watch::<name>] in
// `quorvand monitor` with environment kubernetes: the loopback API server
// holds the node, namespaces, Events, ConfigMaps and Deployments; two
// loopback HTTP Event Collectors receive what the namespaces route to them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>
#include <map>

#include "tests/support/daemon/daemon.h"
#include "tests/support/hec_collector/hec_collector.h"
#include "tests/support/kubeapi/kubeapi.h"
#include "tests/support/process.h"

namespace quorvand::e2e_kubernetes {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::Binary;
using testsupport::HECCollector;
using testsupport::HECEvent;
using testsupport::Process;
using testsupport::kubeapi::FakeAPIServer;
using testsupport::kubeapi::Fault;
using testsupport::kubeapi::ResourceType;

// Registers a type the fake API server has no ready-made function for. The singular name is the
// kind in lower case, so "ConfigMap" gives "configmap"; an empty group is the core API group.
ResourceType kind(std::string group, std::string kind, std::string plural) {
  ResourceType t;
  t.group = std::move(group);
  // Copied, not moved: the loop below lowercases the parameter in place, and t.kind must keep its
  // capitals.
  t.kind = kind;
  t.plural = std::move(plural);
  // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (auto& c : kind) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  t.singular = kind;
  return t;
}

// The annotations must be a JSON object. A braced list of string pairs turns into one; a namespace
// without annotations passes json::object(), because an empty braced list would become null.
std::string namespaceObject(const std::string& name, json annotations) {
  return json({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", name}, {"annotations", annotations}}}})
      .dump();
}

std::string kubeEvent(const std::string& name, const std::string& ns) {
  return json({{"apiVersion", "v1"},
               {"kind", "Event"},
               {"metadata", {{"name", name}, {"namespace", ns}}},
               {"reason", "Started"},
               {"lastTimestamp", "2026-12-01T10:00:00Z"}})
      .dump();
}

// The object's name is also its data value, the field that the watch input's modifyValues setting
// addresses.
std::string configMap(const std::string& name, const std::string& ns) {
  return json({{"apiVersion", "v1"},
               {"kind", "ConfigMap"},
               {"metadata", {{"name", name}, {"namespace", ns}}},
               {"data", {{"key", name}}}})
      .dump();
}

// What one collector received, as "<kind> <type> <name>[ <reason>]" with
// the event's index and fields.
struct received {
  // The key that count() and find() compare as a whole, for example "ConfigMap DELETED cm-b
  // absent_from_relist".
  std::string word;
  std::string index;
  std::string sourcetype;
  json fields;
};

// Turns the collector's events into comparable records, in the order ForEachEvent visits them.
// Events whose body isn't a JSON object with an "object" member are skipped, so the result can be
// shorter than EventCount().
std::vector<received> words(const HECCollector& hec) {
  std::vector<received> out;
  hec.ForEachEvent([&](const HECEvent& e) {
    // With exceptions off, a body that isn't JSON parses to a discarded value, which fails the
    // is_object() test below instead of throwing inside the callback.
    json event = json::parse(e.Member("event"), nullptr, false);
    if (!event.is_object() || !event.contains("object")) return;
    const json& obj = event["object"];
    std::string w = obj.value("kind", "?") + " " + event.value("type", "?") + " " +
                    obj["metadata"].value("name", "?");
    // This is the reason beside "object", not the one within it. A Kubernetes Event's own reason,
    // "Started" here, therefore adds nothing, and e1 stays "Event ADDED e1".
    if (event.contains("reason")) w += " " + event["reason"].get<std::string>();
    // An empty string isn't valid JSON, so an event without fields gets an empty object; dump() on
    // it then prints {}.
    json fields = json::parse(e.Member("fields").empty() ? "{}" : e.Member("fields"), nullptr, false);
    out.push_back({w, e.Member("index"), e.Member("sourcetype"), fields});
  });
  return out;
}

size_t count(const std::vector<received>& got, const std::string& word) {
  size_t n = 0;
  for (const auto& r : got) n += r.word == word;
  return n;
}

// The pointer refers into the given vector: it is valid only until that vector is reassigned or
// destroyed, so a pointer into got must not be used after got is refilled.
const received* find(const std::vector<received>& got, const std::string& word) {
  for (const auto& r : got)
    if (r.word == word) return &r;
  return nullptr;
}

std::string dump(const std::vector<received>& got) {
  std::string s;
  for (const auto& r : got) s += r.word + " [" + r.index + "] " + r.fields.dump() + "\n";
  return s;
}

// Runs in two phases against one daemon: first the objects present at start are checked for
// routing, then the watches are cut and the same collectors must show the changes without repeats.
// The counts at the end cover both phases, so nothing is cleared in between.
TEST(KubernetesClusterInputsTest, EventsAndObjectsArriveRoutedByTheirNamespaceAndOnceAfterACutWatch) {
  FakeAPIServer api;
  api.AddResource(testsupport::kubeapi::Nodes());
  api.AddResource(testsupport::kubeapi::Namespaces());
  api.AddResource(testsupport::kubeapi::Deployments());
  api.AddResource(kind("", "Event", "events"));
  api.AddResource(kind("", "ConfigMap", "configmaps"));
  api.Apply(R"({"apiVersion":"v1","kind":"Node","metadata":{"name":"n1"}})");
  // Two annotations with different values tell the routes apart: Events must land in shop_events,
  // watched objects such as ConfigMaps in shop_objects.
  api.Apply(namespaceObject("shop", {{"quorvand.example/events-index", "shop_events"},
                                     {"quorvand.example/index", "shop_objects"}}));
  // The value names the [output.splunk::blue] section of the configuration, which points at the
  // second collector.
  api.Apply(namespaceObject("blue", {{"quorvand.example/events-output", "splunk::blue"},
                                     {"quorvand.example/output", "splunk::blue"}}));
  // Without annotations the namespace falls back to defaultOutput, so its Deployment is expected
  // at the first collector.
  api.Apply(namespaceObject("kube-system", json::object()));
  api.Apply(kubeEvent("e1", "shop"));
  api.Apply(kubeEvent("e2", "blue"));
  api.Apply(configMap("cm-a", "shop"));
  api.Apply(configMap("cm-b", "shop"));
  api.Apply(configMap("cm-c", "blue"));
  api.Apply(R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"dns","namespace":"kube-system"}})");

  HECCollector hec;
  HECCollector blue;
  testsupport::TempDir dir;
  const auto token = dir.Write("token", api.Token());
  const int port = testsupport::FreePort();
  auto splunk = [](const HECCollector& h) {
    return "url = " + h.URL() + "/services/collector/event/1.0\ntoken = " + h.Token() + "\nfrequency = 200ms\n";
  };
  dir.Write("conf/quorvand.conf",
            "[general]\nenvironment = kubernetes\nlogLevel = debug\ndefaultOutput = splunk\ndataPath = " + (dir.path() / "data").string() +
                "\nhttpServerBinding = 127.0.0.1:" + std::to_string(port) +
                "\nhttpServerEndpoints.metrics = true\n"
                "\n[general.kubernetes]\nserviceURL = " + api.URL() + "\ntokenPath = " + token.string() +
                "\ncertPath = " + api.CAFile() + "\nnodeName = n1\ntimeout = 10m\nmetadataTTL = 1s\n"
                "\n[output.splunk]\n" + splunk(hec) +
                "\n[output.splunk::blue]\n" + splunk(blue) +
                "\n[input.kubernetes_events]\ntype = kube:events\n"
                "\n[input.kubernetes_watch::cm]\napiVersion = v1\nkind = ConfigMap\ntype = kube:objects\n"
                "refresh = 10m\nmodifyValues.object.data.key = hash:sha256\n"
                "\n[input.kubernetes_watch::deployments]\napiVersion = apps/v1\nkind = Deployment\n"
                "namespace = kube-system\ntype = kube:objects\nrefresh = 10m\n");
  Process p({Binary(), "monitor", "--conf", (dir.path() / "conf").string()});
  std::string why;

  // Everything the cluster holds at start, each where its namespace sends it.
  ASSERT_TRUE(testsupport::WaitFor(
      p, [&] { return hec.EventCount() >= 4 && blue.EventCount() >= 2; }, 60s, &why))
      << why << dump(words(hec)) << dump(words(blue));
  // The wait above asks for four events at the first collector, e1, cm-a, cm-b and dns, and two at
  // blue, e2 and cm-c.
  auto got = words(hec);
  const received* e1 = find(got, "Event ADDED e1");
  ASSERT_NE(e1, nullptr) << dump(got);
  EXPECT_EQ(e1->index, "shop_events");
  EXPECT_EQ(e1->sourcetype, "kube:events");
  EXPECT_NE(e1->fields.dump().find("shop"), std::string::npos) << e1->fields.dump();
  const received* cmA = find(got, "ConfigMap ADDED cm-a");
  ASSERT_NE(cmA, nullptr) << dump(got);
  EXPECT_EQ(cmA->index, "shop_objects");
  EXPECT_EQ(cmA->sourcetype, "kube:objects");
  EXPECT_NE(cmA->fields.dump().find("shop"), std::string::npos) << cmA->fields.dump();
  EXPECT_NE(find(got, "Deployment ADDED dns"), nullptr) << dump(got);
  auto gotBlue = words(blue);
  EXPECT_NE(find(gotBlue, "Event ADDED e2"), nullptr) << dump(gotBlue);
  EXPECT_NE(find(gotBlue, "ConfigMap ADDED cm-c"), nullptr) << dump(gotBlue);
  // Routing to another output replaces the default one; e2 must not arrive at both.
  EXPECT_EQ(find(got, "Event ADDED e2"), nullptr);

  // The watches are cut and come back only after cm-b is deleted and the
  // history with it: the ConfigMaps are listed again and cm-b is missing.
  ASSERT_TRUE(api.WaitForWatches(3));
  // Must be in place before the watches close. Otherwise the daemon could reconnect at once and
  // receive the deletion as an ordinary watch event, without the absent_from_relist reason. Only
  // watch requests for ConfigMaps fail, and they do so until ClearFaults().
  api.Script(Fault{.method = "GET", .path = "/api/v1/configmaps", .query_contains = "watch", .times = -1, .status = 500});
  api.CloseWatches();
  ASSERT_TRUE(api.Delete("v1", "configmaps", "shop", "cm-b"));
  // With the history gone, a watch can't resume from its old resourceVersion and replay the
  // deletion, so only a new list can reveal that cm-b is missing.
  api.Compact();
  api.ClearFaults();
  api.Apply(kubeEvent("e3", "shop"));
  ASSERT_TRUE(testsupport::WaitFor(
      p,
      [&] {
        // Events and ConfigMaps come through separate inputs with no order between them, so both
        // words are awaited together.
        auto now = words(hec);
        return find(now, "Event ADDED e3") && find(now, "ConfigMap DELETED cm-b absent_from_relist");
      },
      60s, &why))
      << why << dump(words(hec));
  // What the relists replay arrives before what is new: nothing twice.
  got = words(hec);
  for (const auto& w : {"Event ADDED e1", "Event ADDED e3", "ConfigMap DELETED cm-b absent_from_relist"})
    EXPECT_EQ(count(got, w), 1u) << w << "\n" << dump(got);
  EXPECT_EQ(count(words(blue), "Event ADDED e2"), 1u) << dump(words(blue));
  // Not null, since the wait above already saw this word. The object no longer exists, yet its
  // deletion must still follow the annotations of its namespace.
  const received* gone = find(got, "ConfigMap DELETED cm-b absent_from_relist");
  EXPECT_EQ(gone->index, "shop_objects");

  // The counters hold "/" and "-" in their names; the exposition still passes.
  const std::string metrics = testsupport::ScrapeMetrics(port);
  EXPECT_NE(metrics.find("kubernetes_watch_objects_absent"), std::string::npos);
  // promtool is optional: where the shell finds none, the output is empty and the format check is
  // skipped.
  if (!testsupport::Shell("command -v promtool").empty()) {
    const auto f = dir.Write("metrics.prom", metrics);
    // The shell echoes the exit status as text. promtool exits with 3 when the metrics parse but
    // its linter has remarks, which is accepted here; a parse error gives 1.
    std::string rc = testsupport::Shell("promtool check metrics < '" + f.string() + "' >/dev/null 2>&1; echo $?");
    EXPECT_TRUE(rc == "0" || rc == "3") << rc << "\n" << testsupport::Shell("promtool check metrics < '" + f.string() + "' 2>&1 | head -20");
  }

  ASSERT_TRUE(testsupport::Terminate(p, &why)) << why;
  // Read after Terminate(), because the lines about closed inputs are written during shutdown.
  const std::string log = p.Out() + p.Err();
  EXPECT_NE(log.find("(order 100) closed kubernetes-events"), std::string::npos) << log;
  EXPECT_NE(log.find("(order 100) closed kubernetes-watch-cm"), std::string::npos) << log;
}

// The cluster holds 160,000 Events and the API server says nothing of how
// many remain (as it answers a list with a selector): the list pages past
// the 150,000 objects a list plausibly holds, slowly, and completes in one
// go, never begun again from its first page; the watch then forwards a new
// Event. The back-off's maximum is 1 s so that the slow pages take seconds.
// The listed Events are in a namespace whose events go to devnull; the new
// one goes to the collector.
TEST(KubernetesClusterInputsTest, ANewEventIsForwardedAfterAnUncountedListOf160000) {
  FakeAPIServer api;
  api.AddResource(testsupport::kubeapi::Nodes());
  api.AddResource(testsupport::kubeapi::Namespaces());
  ResourceType events = kind("", "Event", "events");
  // Without streaming lists the daemon has to fetch the Events page by page, which is the path
  // under test.
  events.watchList = false;
  api.AddResource(events);
  api.Apply(R"({"apiVersion":"v1","kind":"Node","metadata":{"name":"n1"}})");
  api.Apply(namespaceObject("default", {{"quorvand.example/events-output", "devnull"}}));
  api.Apply(namespaceObject("shop", json::object()));
  api.Script(Fault{.path = "/api/v1/events", .query_contains = "limit=", .times = -1, .synthetic_list = 160000,
                   .synthetic_uncounted = true});

  HECCollector hec;
  testsupport::TempDir dir;
  const auto token = dir.Write("token", api.Token());
  dir.Write("conf/quorvand.conf",
            "[general]\nenvironment = kubernetes\nlogLevel = info\ndefaultOutput = splunk\ndataPath = " + (dir.path() / "data").string() +
                "\n\n[general.kubernetes]\nserviceURL = " + api.URL() + "\ntokenPath = " + token.string() +
                "\ncertPath = " + api.CAFile() +
                "\nnodeName = n1\ntimeout = 10m\nwatchReconnectBackoffMax = 1s\n"
                "\n[output.splunk]\nurl = " + hec.URL() + "/services/collector/event/1.0\ntoken = " + hec.Token() +
                "\nfrequency = 200ms\n"
                "\n[input.kubernetes_events]\ntype = kube:events\n");
  Process p({Binary(), "monitor", "--conf", (dir.path() / "conf").string()});
  std::string why;
  // Counts list requests for Events, leaving out watches. A first page carries no continue
  // parameter, so pages(true) counts the lists begun and pages(false) the pages that follow.
  auto pages = [&](bool first) {
    size_t n = 0;
    for (const auto& r : api.Requests())
      if (r.path == "/api/v1/events" && !r.Param("watch") && r.Param("continue").has_value() != first) n++;
    return n;
  };
  // A plain watch starts once the list is complete, so it marks the list's end. A request with
  // sendInitialEvents is an attempt at a streaming list and doesn't count.
  auto watched = [&] {
    for (const auto& r : api.Requests())
      if (r.path == "/api/v1/events" && r.Param("watch") && !r.Param("sendInitialEvents")) return true;
    return false;
  };
  ASSERT_TRUE(testsupport::WaitFor(p, watched, 120s, &why))
      << why << ": " << pages(true) << " lists, " << pages(false) << " later pages";
  // The list's objects are made up: one made now is the watch's alone.
  ASSERT_TRUE(api.WaitForWatches(1));
  api.Apply(kubeEvent("fresh", "shop"));
  ASSERT_TRUE(testsupport::WaitFor(p, [&] { return find(words(hec), "Event ADDED fresh") != nullptr; }, 60s, &why))
      << why << dump(words(hec));
  // A list begun again would send a second request without a continue token.
  EXPECT_EQ(pages(true), 1u);
  // 160,000 objects at 500 a page make 320 requests: the first one and 319 continued.
  EXPECT_EQ(pages(false), 319u);
  // Only "fresh" may arrive; one more would mean that a listed Event escaped the devnull route.
  EXPECT_EQ(words(hec).size(), 1u) << dump(words(hec));
  ASSERT_TRUE(testsupport::Terminate(p, &why)) << why;
  const std::string log = p.Out() + p.Err();
  EXPECT_NE(log.find("goes past the 150000 objects"), std::string::npos) << log.substr(0, 4000);
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::e2e_kubernetes
