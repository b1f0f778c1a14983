/*
 * Runs the pod converter and its stream against a fake API server and checks what comes out: the
 * PodInfo records, the log lines, the counters and the requests sent. The fixture fills the server
 * and builds a ConverterConfig from its own members. Most tests then push one pod's JSON through a
 * PodResolver, while the stream tests pull events with Next. A config takes its settings when it
 * is built, and a converter lists the configuration resources as it is made. So settings, objects
 * and scripted faults have to be in place before the converter that should meet them.
 */
#include "pipeline/input/kube/client/http/pods_stream.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <set>
#include <thread>

#include "core/clock.h"
#include "core/jsonx/value_stream.h"
#include "core/kubernetes/api/client.h"
#include "core/kubernetes/api/list_client.h"
#include "core/metrics/metrics.h"
#include "pipeline/input/containerd/client/disk/client.h"
#include "pipeline/input/crio/client/client.h"
#include "pipeline/input/docker/client/http/http_testutil.h"
#include "pipeline/input/kube/client/client_testutil.h"
#include "pipeline/input/kube/client/http/converter.h"
#include "pipeline/input/kube/client/http/text.h"
#include "pipeline/input/kube/client/watch_stream.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace quorvand::pipeline::input::kube::client::http {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::kubeapi::Fault;
using testsupport::kubeapi::FakeAPIServer;
namespace api = core::kubernetes::api;

// Handed to LogCapture together with a level. The expectations that count log lines depend on the
// converter logging under this component.
constexpr const char* kLogComponent = "quorvand/pipeline/input/kube";

// A pod of namespace shop on node-1 with one running container "app".
json podJSON(const std::string& name = "web-0") {
  return json{{"apiVersion", "v1"},
              {"kind", "Pod"},
              {"metadata", {{"name", name}, {"namespace", "shop"}, {"uid", name + "-uid"}, {"labels", {{"app", "web"}}}}},
              {"spec",
               {{"nodeName", "node-1"},
                {"containers", json::array({{{"name", "app"}, {"ports", json::array({{{"name", "http"}, {"containerPort", 8080}, {"protocol", "TCP"}}})}}})}}},
              {"status",
               {{"hostIP", "10.0.0.1"},
                {"podIP", "10.1.0.7"},
                {"phase", "Running"},
                {"containerStatuses",
                 json::array({{{"name", "app"},
                               {"image", "registry.example/app:1"},
                               {"imageID", "sha256:aa"},
                               {"containerID", "containerd://abc"},
                               {"state", {{"running", {{"startedAt", "2026-01-01T00:00:00Z"}}}}}}})}}}};
}

// The UID has to be the one the server gave the owner: a different UID under the same name is
// taken as a reused name. References are controllers unless the caller says otherwise.
json ownerRef(const std::string& apiVersion, const std::string& kind, const std::string& name, const std::string& uid,
              bool controller = true) {
  return json{{"apiVersion", apiVersion}, {"kind", kind}, {"name", name}, {"uid", uid}, {"controller", controller}};
}

// Turns the value kinds a field can hold into one comparable string. A missing field gives
// "<absent>", a null shared text "<null>", and a list is joined in brackets: {"app=web",
// "tier=front"} becomes "[app=web,tier=front]".
std::string fieldText(const pipeline::EventFields& f, const std::string& name) {
  const auto* v = f.Lookup(name);
  if (v == nullptr) return "<absent>";
  if (const auto* s = std::get_if<std::string>(v)) return *s;
  if (const auto* s = std::get_if<pipeline::TextRef>(v)) return *s ? **s : "<null>";
  // A list may be held directly or through a shared reference, and both end in the same pointer. A
  // null reference leaves the pointer null, so it falls through to "<other>".
  const pipeline::TextList* l = std::get_if<pipeline::TextList>(v);
  if (const auto* r = std::get_if<pipeline::TextListRef>(v); r != nullptr && *r) l = r->get();
  if (l != nullptr) {
    std::string out;
    for (const auto& i : *l) out += (out.empty() ? "" : ",") + i;
    return "[" + out + "]";
  }
  return "<other>";
}

// Counters are found by name and not through the fixture, so other tests may already have raised
// them. Callers read the value before they act and compare the difference.
int64_t counterValue(const std::string& name) { return core::metrics::GetCounter(name, "")->Get().Value; }

// Answers 42 for any ID except "broken", which fails. A process ID of 42 therefore proves that the
// look-up was asked, and 0 that it failed or was not reached.
class fakeProcesses final : public ContainerProcessLookup {
 public:
  core::Result<int32_t> ContainerPid(const std::string& id) override {
    if (id == "broken") return core::Fail("no such container");
    return 42;
  }
};

// The shared setting of the converter tests: a fake server, a client for it, an owner cache and
// the metadata settings. GoogleTest builds a new fixture for each test, so objects, remembered
// owners and changed settings do not carry over from one test to the next.
class ConverterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_.AddResource(testsupport::kubeapi::Pods());
    api_.AddResource(testsupport::kubeapi::Namespaces());
    api_.AddResource(testsupport::kubeapi::Nodes());
    api_.AddResource(testsupport::kubeapi::Deployments());
    api_.AddResource(testing::Kind("apps", "ReplicaSet", "replicasets"));
    api_.AddResource(testing::Kind("batch", "Job", "jobs"));
    api_.AddResource(testing::Kind("batch", "CronJob", "cronjobs"));
    api_.AddResource(testing::Kind("rbac.authorization.k8s.io", "ClusterRole", "clusterroles", false));
    api_.AddResource(testing::Kind("quorvand.example", "Configuration", "configurations", false));
    // These annotations come last in precedence: they appear on a pod when neither the pod nor its
    // owners set the key. A test that expects "ns-index" therefore also shows that nothing nearer
    // supplied one.
    api_.Apply(json{{"apiVersion", "v1"},
                    {"kind", "Namespace"},
                    {"metadata",
                     {{"name", "shop"},
                      {"labels", {{"team", "a"}}},
                      {"annotations", {{"quorvand.example/index", "ns-index"}, {"quorvand.example/sourcetype", "ns-st"}}}}}}
                   .dump());
    client_ = testing::ClientFor(api_);
    // Joins the parts of a field name, so the tests read "pod_name" and "workload_kind". With "."
    // the same fields would be "pod.name" and "workload.kind".
    meta_.FieldsSeparator = "_";
  }
  // Closes the caching readers while the client and the server they read from still exist. A test
  // needs no clean-up of its own for readers made through config().
  void TearDown() override {
    for (auto& r : readers_) (void)r->Close();
  }

  // Makes a separate cache at each call and keeps it in readers_ for TearDown. Bodies cached for
  // one config are thus not seen by the next one.
  std::shared_ptr<api::ReadClient> reader() {
    readers_.push_back(api::WithCache(client_, 30s));
    return readers_.back();
  }
  // Two calls give configs with separate reader caches but the same owner cache. An object changed
  // or deleted between two resolves is therefore read afresh, while owners remembered by the first
  // resolve can be recalled by the second. No runtime look-ups are set, so process IDs stay 0
  // unless a test adds one.
  ConverterConfig config(std::shared_ptr<KubernetesAPIGate> gate = NewAllAllowedOwnershipGate()) {
    return {.Client = client_, .Cached = reader(), .Owners = owners_, .Metadata = meta_, .Gate = std::move(gate)};
  }
  // Makes a converter for this one pod, so each call also lists the configuration resources once.
  // Tests about state kept between conversions, such as rate-limited warnings, hold on to one
  // PodResolver instead.
  std::shared_ptr<client::PodInfo> resolve(const json& pod, ConverterConfig cfg) {
    PodResolver r(std::move(cfg));
    auto p = r.Resolve(core::Background(), pod.dump());
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().Message());
    // After a failed conversion the caller gets an empty record and not a null pointer. The
    // failure is already recorded by the expectation above, and the caller can still dereference
    // the result.
    return p ? *p : std::make_shared<client::PodInfo>();
  }
  std::shared_ptr<client::PodInfo> resolve(const json& pod) { return resolve(pod, config()); }
  // Applies the object and returns its uid.
  std::string apply(const json& obj) { return json::parse(api_.Apply(obj.dump()))["metadata"]["uid"]; }
  // Returns the UID assigned by the server, which goes into the ownerRef of whatever this
  // ReplicaSet owns. Owners must therefore be applied before the objects that refer to them.
  std::string replicaSet(const std::string& name, json owners = json::array(), json annotations = json::object()) {
    return apply({{"apiVersion", "apps/v1"},
                  {"kind", "ReplicaSet"},
                  {"metadata", {{"name", name}, {"namespace", "shop"}, {"ownerReferences", owners}, {"annotations", annotations}}}});
  }
  // Counts GET requests whose path contains pathPart, since the last ClearRequests. It is a
  // substring match: "/replicasets/r-1" would count reads of "r-10" as well, so pass a part that
  // is specific enough.
  int gets(const std::string& pathPart) {
    int n = 0;
    for (const auto& r : api_.Requests())
      if (r.method == "GET" && r.path.find(pathPart) != std::string::npos) ++n;
    return n;
  }

  // Declared first and so destroyed last: the client, the readers and the owner cache below go
  // before the server does.
  FakeAPIServer api_;
  std::shared_ptr<api::Client> client_;
  std::vector<std::shared_ptr<api::ReadClient>> readers_;
  // Shared by the configs of one test. A test that wants an owner nobody has read yet puts a new
  // KnownOwners into its config.
  std::shared_ptr<KnownOwners> owners_ = std::make_shared<KnownOwners>();
  // Copied into a config when config() runs. Changing it affects later configs, not a converter
  // that already exists.
  kube::MetadataConfig meta_;
};

// The base case, with no owners and no configuration resources: what one plain pod yields from its
// own object and its namespace.
TEST_F(ConverterTest, ConvertsIdentityNetworkAndContainer) {
  auto pod = resolve(podJSON());
  EXPECT_EQ(pod->ID, "web-0-uid");
  // A pod's path is its name, a slash and its namespace. The container paths below end with it.
  EXPECT_EQ(pod->Path, "web-0/shop");
  EXPECT_EQ(pod->IP, "10.1.0.7");
  EXPECT_FALSE(pod->Metadata.Unresolved);
  const auto& f = *pod->Metadata.Fields;
  EXPECT_EQ(fieldText(f, "namespace"), "shop");
  EXPECT_EQ(fieldText(f, "pod_name"), "web-0");
  EXPECT_EQ(fieldText(f, "pod_ip"), "10.1.0.7");
  EXPECT_EQ(fieldText(f, "pod_id"), "web-0-uid");
  EXPECT_EQ(fieldText(f, "node_name"), "node-1");
  EXPECT_EQ(fieldText(f, "host_ip"), "10.0.0.1");
  // With no owner to name, the pod counts as its own workload, so the workload fields hold "Pod"
  // and the pod's name.
  EXPECT_EQ(fieldText(f, "workload_kind"), "Pod");
  EXPECT_EQ(fieldText(f, "workload_name"), "web-0");
  EXPECT_EQ(fieldText(f, "pod_labels"), "[app=web]");
  ASSERT_EQ(pod->Containers.size(), 1u);
  // The containers share the pod's label lists rather than copy them.
  const auto* podLabels = std::get_if<pipeline::TextListRef>(f.Lookup("pod_labels"));
  // Lookup returns a pointer to the stored variant, so the shared list behind it can be compared
  // by address. Comparing the text would not tell a shared list from an equal copy.
  const auto* containerLabels = std::get_if<pipeline::TextListRef>(pod->Containers.at("abc")->StatFields->Lookup("pod_labels"));
  ASSERT_TRUE(podLabels && containerLabels);
  EXPECT_EQ(podLabels->get(), containerLabels->get());
  const auto& c = *pod->Containers.at("abc");
  EXPECT_EQ(c.Runtime, "containerd");
  EXPECT_EQ(c.ID, "abc");
  // The parts are container ID, container name, image and pod path. The image
  // "registry.example/app:1" has a slash of its own, so a path cannot be split back into its parts
  // by counting slashes.
  EXPECT_EQ(c.Path, "abc/app/registry.example/app:1/web-0/shop");
  EXPECT_EQ(c.State, "Running");
  EXPECT_TRUE(c.Started);
  EXPECT_EQ(fieldText(*c.Fields, "container_runtime"), "containerd");
  // The runtime is where the two field sets differ: Fields carries it and StatFields does not. The
  // ID, name and image fields are in both.
  EXPECT_EQ(fieldText(*c.StatFields, "container_runtime"), "<absent>");
  EXPECT_EQ(fieldText(*c.StatFields, "container_id"), "abc");
  EXPECT_EQ(fieldText(*c.Fields, "container_imageid"), "sha256:aa");
  // The namespace's metadata: its annotations fill, its fields join.
  EXPECT_EQ(pod->Metadata.Annotations.at("quorvand.example/index"), "ns-index");
  // Each kept annotation has an entry under the same key that names where its value came from. The
  // owner and configuration tests use it to tell which source won.
  EXPECT_EQ(pod->Metadata.AnnotationSources.at("quorvand.example/index"), "namespace");
  EXPECT_EQ(fieldText(f, "namespace_labels"), "[team=a]");
  ASSERT_EQ(pod->Ports.size(), 1u);
  EXPECT_EQ(pod->Ports[0].Port, 8080);
}

// Checks the requests themselves: how the names in the config become one fieldSelector value, and
// that a node's pods are listed in three parts while a named pod takes a single list.
TEST_F(ConverterTest, OpensTheStreamWithTheFieldSelectorsInOneValue) {
  api_.Apply(podJSON().dump());
  struct tc {
    std::string node, pod, ns;
    // The expected selectors of the lists in the order they are sent, followed by the selector of
    // the watch with "watch " in front.
    std::vector<std::string> want;
  };
  // A node's pods are listed in parts, the unfinished ones first; the
  // watch is of them all.
  for (const auto& t : std::vector<tc>{{"node-1", "", "",
                                        {"spec.nodeName=node-1,status.phase!=Succeeded,status.phase!=Failed",
                                         "spec.nodeName=node-1,status.phase=Succeeded",
                                         "spec.nodeName=node-1,status.phase=Failed", "watch spec.nodeName=node-1"}},
                                       {"", "web-0", "shop",
                                        {"metadata.name=web-0,metadata.namespace=shop",
                                         "watch metadata.name=web-0,metadata.namespace=shop"}}}) {
    // Drops what the previous case sent, so the counts of lists and watches below belong to this
    // stream alone.
    api_.ClearRequests();
    auto s = NewPodsStream({.Converter = config(), .NodeName = t.node, .PodName = t.pod, .Namespace = t.ns,
                            .RelistInterval = 10min});
    // With an owner cache the lists are bracketed.
    auto first = s->Next();
    ASSERT_FALSE(first.has_value());
    EXPECT_TRUE(core::Is(first.error(), api::ErrListStarted));
    auto ev = s->Next();
    ASSERT_TRUE(ev.has_value()) << ev.error().Message();
    EXPECT_EQ(ev->Type, "ADDED");
    EXPECT_EQ(ev->Pod->Name, "web-0");
    // Takes up to ten results, whatever they are, until the end marker. For a node the marker
    // follows the last of three parts, so it need not be the very next result.
    bool complete = false;
    for (int i = 0; i < 10 && !complete; ++i) {
      auto next = s->Next();
      complete = !next && core::Is(next.error(), api::ErrListComplete);
    }
    ASSERT_TRUE(complete);
    // This stream's own watch request: the last stream's watch may not yet
    // be seen closed by the server, so an open watch does not tell.
    auto watchAsked = [&] {
      for (const auto& r : api_.Requests())
        if (r.path == "/api/v1/pods" && r.Param("watch")) return true;
      return false;
    };
    // Polls every 10 ms for at most 30 s, because the watch is asked for on its own and may come
    // after the end of the list. The assertion after the loop turns a timeout into a failure.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !watchAsked() && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(watchAsked());
    ASSERT_TRUE(s->Close().has_value());
    std::vector<std::string> lists, watches;
    for (const auto& r : api_.Requests()) {
      if (r.path != "/api/v1/pods") continue;
      // One value each, the selectors joined by ",".
      EXPECT_EQ(r.Params("fieldSelector").size(), 1u) << r.query;
      (r.Param("watch") ? watches : lists).push_back(r.Param("fieldSelector").value_or(""));
    }
    ASSERT_EQ(watches.size(), 1u);
    // The watch goes after the lists whatever its real place among the requests. For a node it
    // runs beside the later parts of the list, so its position is not fixed.
    lists.push_back("watch " + watches[0]);
    EXPECT_EQ(lists, t.want);
    // The node's watch sends the same bytes as ever.
    if (!t.node.empty()) {
      for (const auto& r : api_.Requests())
        if (r.path == "/api/v1/pods" && r.Param("watch")) {
          // With "&" at both ends, one search finds the parameter at the start, in the middle or
          // at the end of the query. The trailing "&" also proves that nothing follows "node-1" in
          // the value. The "=" inside the selector is sent as %3D.
          const std::string q = "&" + r.query + "&";
          EXPECT_NE(q.find("&fieldSelector=spec.nodeName%3Dnode-1&"), std::string::npos) << r.query;
        }
    }
  }
}

// Which containers make it into the record, the type they are given, and which declared ports are
// kept.
TEST_F(ConverterTest, ContainersByStatus) {
  struct tc {
    std::string name;
    json initSpecs, specs, initStatuses, statuses;
    std::map<std::string, std::string> wantTypes;  // ID -> type field ("" none)
    std::vector<int> wantPorts;
  };
  // Builds a status whose containerID may be empty, as it is before the runtime has created the
  // container.
  auto status = [](const std::string& name, const std::string& id) {
    return json{{"name", name}, {"image", "img"}, {"containerID", id}, {"state", {{"running", json::object()}}}};
  };
  // Gives each container a distinct port, so that the resulting port list shows which specs
  // contributed and in what order.
  auto spec = [](const std::string& name, int port, const std::string& restart = "") {
    json s{{"name", name}, {"ports", json::array({{{"containerPort", port}}})}};
    if (!restart.empty()) s["restartPolicy"] = restart;
    return s;
  };
  // In the first case the empty ID yields no container, yet port 1 of the spec is kept. In the
  // second, "side" is a sidecar because its restartPolicy is "Always", and "nospec" counts as
  // "init" since no spec says otherwise. The init container's port 2 is left out, and the
  // sidecar's port 3 comes before the app's port 1.
  std::vector<tc> cases = {
      {"not created yet", json::array(), json::array({spec("app", 1)}), json::array(), json::array({status("app", "")}),
       {}, {1}},
      {"sidecar first, init without spec",
       json::array({spec("init", 2), spec("side", 3, "Always")}),
       json::array({spec("app", 1)}),
       json::array({status("init", "docker://i1"), status("side", "docker://s1"), status("nospec", "docker://n1")}),
       json::array({status("app", "docker://a1")}),
       {{"i1", "init"}, {"s1", "sidecar"}, {"n1", "init"}, {"a1", ""}},
       {3, 1}},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    json p = podJSON();
    p["spec"]["initContainers"] = t.initSpecs;
    p["spec"]["containers"] = t.specs;
    p["status"]["initContainerStatuses"] = t.initStatuses;
    p["status"]["containerStatuses"] = t.statuses;
    auto pod = resolve(p);
    std::map<std::string, std::string> types;
    for (const auto& [id, c] : pod->Containers) {
      // Maps a missing type field to the empty string used in wantTypes. An ordinary container
      // such as "a1" has no type at all, rather than a type with some default value.
      types[id] = fieldText(*c->Fields, "container_type") == "<absent>" ? "" : fieldText(*c->Fields, "container_type");
      EXPECT_EQ(fieldText(*c->StatFields, "container_type"), fieldText(*c->Fields, "container_type"));
    }
    EXPECT_EQ(types, t.wantTypes);
    std::vector<int> ports;
    for (const auto& port : pod->Ports) ports.push_back(port.Port);
    // Compared as a vector, so the order counts: sidecar ports before those of the ordinary
    // containers.
    EXPECT_EQ(ports, t.wantPorts);
  }
}

// What the outputs write for a container's field sets: the exact bytes the
// sets gave when each container held a full copy of the pod's fields
// (recorded before the containers came to share the pod's set), and the
// same reads, encodings and sizes as a plain copy of the same fields.
TEST_F(ConverterTest, ContainerFieldSetsWriteWhatTheyWroteAsCopies) {
  // Set before resolve, which copies the settings. With this prefix and separator a pod's name
  // becomes "kubernetes.pod.name", which has dots for the underscore twins below to replace.
  meta_.Prefix = "kubernetes.";
  meta_.FieldsSeparator = ".";
  json p = podJSON();
  p["metadata"]["labels"] = {{"app", "web"}, {"tier", "front"}};
  p["spec"]["initContainers"] = json::array({{{"name", "side"}, {"restartPolicy", "Always"}}});
  p["spec"]["containers"].push_back({{"name", "log"}});
  // Three containers of three kinds: a sidecar from docker, the plain "app" from containerd and a
  // second plain one from cri-o. The field sets compared below therefore differ in type and
  // runtime.
  p["status"]["initContainerStatuses"] = json::array(
      {{{"name", "side"}, {"image", "side:2"}, {"imageID", "sha256:cc"}, {"containerID", "docker://s1"}}});
  p["status"]["containerStatuses"].push_back(
      {{"name", "log"}, {"image", "registry.example/log:3"}, {"imageID", "sha256:bb"}, {"containerID", "cri-o://def"}});
  auto pod = resolve(p);
  ASSERT_EQ(pod->Containers.size(), 3u);

  pipeline::FieldsEncoding elasticsearch;
  pipeline::FieldsEncoding hec;
  // Writes a dotted name a second time with underscores, so "kubernetes.pod.id" is followed by
  // "kubernetes_pod_id". The default encoding above writes the dotted name alone.
  hec.UnderscoreTwins = true;
  // An excluded name takes its twin with it; an excluded twin leaves the name.
  hec.Exclude = {{"kubernetes.pod.ip", true}, {"kubernetes_host_ip", true}};
  pipeline::FieldsEncoding hecMetrics = hec;
  // Has no recorded bytes in this test. It is checked further down against a plain copy of the
  // same fields.
  hecMetrics.Metrics = true;
  auto encoded = [](const pipeline::EventFields& f, const pipeline::FieldsEncoding& e) {
    std::string out;
    f.EncodeFields(out, e);
    return out;
  };

  // The pod's fields in name order. "kubernetes.container." sorts before "kubernetes.host.", so
  // the encoding of a container's set is its own fields followed by this part unchanged.
  const std::string podPart =
      R"("kubernetes.host.ip":"10.0.0.1","kubernetes.namespace":"shop","kubernetes.namespace.labels":["team=a"],)"
      R"("kubernetes.node.name":"node-1","kubernetes.pod.id":"web-0-uid","kubernetes.pod.ip":"10.1.0.7",)"
      R"("kubernetes.pod.labels":["app=web","tier=front"],"kubernetes.pod.name":"web-0",)"
      R"("kubernetes.workload.kind":"Pod","kubernetes.workload.name":"web-0")";
  const auto& app = *pod->Containers.at("abc");
  EXPECT_EQ(encoded(*app.Fields, elasticsearch),
            R"("kubernetes.container.id":"abc","kubernetes.container.image":"registry.example/app:1",)"
            R"("kubernetes.container.imageid":"sha256:aa","kubernetes.container.name":"app",)"
            R"("kubernetes.container.runtime":"containerd",)" +
                podPart);
  // The same as Fields, without the runtime.
  EXPECT_EQ(encoded(*app.StatFields, elasticsearch),
            R"("kubernetes.container.id":"abc","kubernetes.container.image":"registry.example/app:1",)"
            R"("kubernetes.container.imageid":"sha256:aa","kubernetes.container.name":"app",)" +
                podPart);
  // Both exclusions show here: "pod.ip" is missing in both spellings, while "host.ip" keeps its
  // dotted form and loses its twin. The type field is present because this container is a sidecar.
  EXPECT_EQ(encoded(*pod->Containers.at("s1")->StatFields, hec),
            R"("kubernetes.container.id":"s1","kubernetes_container_id":"s1",)"
            R"("kubernetes.container.image":"side:2","kubernetes_container_image":"side:2",)"
            R"("kubernetes.container.imageid":"sha256:cc","kubernetes_container_imageid":"sha256:cc",)"
            R"("kubernetes.container.name":"side","kubernetes_container_name":"side",)"
            R"("kubernetes.container.type":"sidecar","kubernetes_container_type":"sidecar",)"
            R"("kubernetes.host.ip":"10.0.0.1",)"
            R"("kubernetes.namespace":"shop","kubernetes_namespace":"shop",)"
            R"("kubernetes.namespace.labels":["team=a"],"kubernetes_namespace_labels":["team=a"],)"
            R"("kubernetes.node.name":"node-1","kubernetes_node_name":"node-1",)"
            R"("kubernetes.pod.id":"web-0-uid","kubernetes_pod_id":"web-0-uid",)"
            R"("kubernetes.pod.labels":["app=web","tier=front"],"kubernetes_pod_labels":["app=web","tier=front"],)"
            R"("kubernetes.pod.name":"web-0","kubernetes_pod_name":"web-0",)"
            R"("kubernetes.workload.kind":"Pod","kubernetes_workload_kind":"Pod",)"
            R"("kubernetes.workload.name":"web-0","kubernetes_workload_name":"web-0")");

  for (const auto& [id, c] : pod->Containers) {
    for (const auto* set : {c->Fields.get(), c->StatFields.get()}) {
      // Names the container and the set in a failure message. The address tells which of the two
      // sets this is.
      SCOPED_TRACE(id + (set == c->Fields.get() ? " fields" : " stat fields"));
      pipeline::FieldMap plain;
      // Builds the plain copy by walking the shared set. Had the walk given a name twice, the copy
      // would come out smaller and the size comparison below would fail.
      for (const auto& [name, value] : set->V) plain.insert_or_assign(name, value);
      const pipeline::EventFields copy(plain);
      EXPECT_EQ(set->V.size(), plain.size());
      EXPECT_TRUE(set->V == plain);
      // The size reported for a shared set has to match that of a full copy, even though the pod's
      // part is held once for its containers.
      EXPECT_EQ(set->approximateSize(), copy.approximateSize());
      for (const auto* e : {&elasticsearch, &hec, &hecMetrics}) {
        std::string cached;
        // Encodes through the cached path as well. Its bytes and those of the direct path must
        // both equal what the copy gives.
        set->EncodeFieldsWithCache(cached, *e);
        EXPECT_EQ(encoded(*set, *e), encoded(copy, *e));
        EXPECT_EQ(cached, encoded(copy, *e));
      }
      for (const auto& [name, value] : plain) {
        ASSERT_NE(set->Lookup(name), nullptr) << name;
        EXPECT_EQ(*set->Lookup(name), value) << name;
        std::string underscore;
        // When a name has a distinct underscore spelling, looking it up by that spelling must give
        // the same value. For instance, "kubernetes_pod_name" finds "kubernetes.pod.name".
        if (pipeline::UnderscoreSpellingInto(name, underscore)) {
          ASSERT_NE(set->Lookup(underscore), nullptr) << underscore;
          EXPECT_EQ(*set->Lookup(underscore), value) << underscore;
        }
      }
      EXPECT_EQ(set->Lookup("kubernetes.container.nothing"), nullptr);
    }
  }
}

// Whether a container counts as started, and when the previous run is reported as a separate one.
// What decides is whether the last terminated ID equals the container's current ID.
TEST_F(ConverterTest, StartedAndLastRun) {
  struct tc {
    std::string name;
    json state, lastState;
    bool started;
    std::string lastRun;
  };
  // The current ID is "abc" throughout. A last run that was also "abc" means this very container
  // has run, so it counts as started and has no earlier run to report. A last run "old" belongs to
  // a different container: the current one has not started, and LastRun points at the other.
  std::vector<tc> cases = {
      {"running", {{"running", json::object()}}, json::object(), true, ""},
      {"waiting after a crash of this run",
       {{"waiting", {{"reason", "CrashLoopBackOff"}}}},
       {{"terminated", {{"containerID", "containerd://abc"}}}},
       true,
       ""},
      {"waiting, previous run had another ID",
       {{"waiting", json::object()}},
       {{"terminated", {{"containerID", "containerd://old"}}}},
       false,
       "old"},
      {"waiting, never ran", {{"waiting", json::object()}}, json::object(), false, ""},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    json p = podJSON();
    p["status"]["containerStatuses"][0]["state"] = t.state;
    p["status"]["containerStatuses"][0]["lastState"] = t.lastState;
    auto pod = resolve(p);
    ASSERT_EQ(pod->Containers.size(), 1u);
    const auto& c = *pod->Containers.at("abc");
    EXPECT_EQ(c.Started, t.started);
    // LastRun may be null, so the empty string stands for no earlier run.
    EXPECT_EQ(c.LastRun ? c.LastRun->ID : "", t.lastRun);
    if (c.LastRun) {
      // The earlier run's path is the container's own with the ID replaced: "abc/app/..." becomes
      // "old/app/...". Its Fields hold the one field that changes, the ID, and not a whole set.
      EXPECT_EQ(c.LastRun->Path, "old/app/registry.example/app:1/web-0/shop");
      EXPECT_EQ(c.LastRun->Fields, (client::StringMap{{"container_id", "old"}}));
    }
  }
}

// Sorts the volumes into those the agent can use, with their claims and the containers that mount
// them, and those it cannot, listed in UnreadVolumes under the name of their source.
TEST_F(ConverterTest, Volumes) {
  json p = podJSON();
  p["spec"]["volumes"] = json::array({
      {{"name", "logs"}, {"hostPath", {{"path", "/var/log/app"}, {"type", ""}}}},
      {{"name", "sock"}, {"hostPath", {{"path", "/run/x.sock"}, {"type", "File"}}}},
      {{"name", "data"}, {"ephemeral", {{"volumeClaimTemplate", json::object()}}}},
      {{"name", "claim"}, {"persistentVolumeClaim", {{"claimName", "pvc-1"}}}},
      {{"name", "shared"}, {"emptyDir", json::object()}},
      {{"name", "cfg"}, {"configMap", {{"name", "c"}}}},
      {{"name", "odd"}},
  });
  // Mounts refer to volumes by name and belong to container names. The statuses below join those
  // names to container IDs, so "shared", mounted by "app" and "side", ends up listing "c1" and
  // "c2".
  p["spec"]["containers"] = json::array({{{"name", "app"}, {"volumeMounts", json::array({{{"name", "shared"}}, {{"name", "logs"}}})}},
                                         {{"name", "side"}, {"volumeMounts", json::array({{{"name", "shared"}}})}}});
  p["status"]["containerStatuses"] = json::array({{{"name", "app"}, {"containerID", "containerd://c1"}},
                                                  {{"name", "side"}, {"containerID", "containerd://c2"}}});
  auto pod = resolve(p);
  ASSERT_TRUE(pod->UnreadVolumes);
  // "sock" has a hostPath of type "File" and is unread, while "logs" with an empty type is read.
  // "odd" names no source, so its entry is an empty string.
  EXPECT_EQ(*pod->UnreadVolumes, (client::StringMap{{"sock", "hostPath"}, {"cfg", "configMap"}, {"odd", ""}}));
  EXPECT_EQ(pod->Volumes.at("logs")->Type, "hostPath");
  EXPECT_EQ(pod->Volumes.at("logs")->HostPath, "/var/log/app");
  EXPECT_EQ(pod->Volumes.at("logs")->Containers, (std::vector<std::string>{"c1"}));
  const auto& data = *pod->Volumes.at("data");
  EXPECT_EQ(data.Type, "ephemeral");
  // The claim of an ephemeral volume is named after the pod and the volume: "web-0" and "data"
  // give "web-0-data". Its expected owner is the pod's UID. The volume "claim" names an existing
  // claim and is taken as written.
  EXPECT_EQ(data.PVCClaimName, "web-0-data");
  EXPECT_EQ(data.PVCNamespace, "shop");
  EXPECT_EQ(data.PVCOwnerUID, "web-0-uid");
  EXPECT_EQ(pod->Volumes.at("claim")->PVCClaimName, "pvc-1");
  EXPECT_EQ(pod->Volumes.at("shared")->Containers, (std::vector<std::string>{"c1", "c2"}));
}

// Pod-level and container-level limits and requests, with values that differ between spec and
// status and with one that does not parse.
TEST_F(ConverterTest, Resources) {
  json p = podJSON();
  p["spec"]["resources"] = {{"limits", {{"cpu", "500m"}}}};
  p["status"]["resources"] = {{"limits", {{"cpu", "250m"}, {"memory", "1Gi"}}}};
  p["spec"]["containers"][0]["resources"] = {{"limits", {{"CPU", "2"}, {"ephemeral-storage", "1Gi"}, {"memory", "64Mi"}}},
                                             {"requests", {{"cpu", "abc"}, {"memory", "32Mi"}}}};
  testsupport::LogCapture logs(kLogComponent, "info");
  auto pod = resolve(p);
  // Only what the pod spec declares, with the status's value.
  EXPECT_DOUBLE_EQ(pod->Limits.CPU, 0.25);
  // The CPU limit is declared in the spec as 500m, and the status's 250m gives 250 / 1000 = 0.25.
  // Memory appears in the status alone, so its 1Gi is ignored and the limit stays 0.
  EXPECT_DOUBLE_EQ(pod->Limits.Memory, 0);
  const auto& c = *pod->Containers.at("abc");
  // The key "CPU" in capitals is accepted as the CPU limit. Memory is held in bytes, so 64Mi is 64
  // * 1024 * 1024 = 67108864.
  EXPECT_DOUBLE_EQ(c.Limits.CPU, 2);
  EXPECT_DOUBLE_EQ(c.Limits.Memory, 64.0 * 1024 * 1024);
  // The bad entry costs only itself.
  EXPECT_DOUBLE_EQ(c.Requests.CPU, 0);
  // The unreadable "cpu=abc" next to it leaves this request intact: 32Mi is 33554432 bytes.
  EXPECT_DOUBLE_EQ(c.Requests.Memory, 32.0 * 1024 * 1024);
  EXPECT_EQ(logs.Count("Failed to parse cpu=abc for container app requests. "), 1);
}

// Which annotations survive, first without a subdomain and then with "team". The setting selects
// one prefix rather than adding a second.
TEST_F(ConverterTest, AnnotationFilterWithAndWithoutSubdomain) {
  json p = podJSON();
  p["metadata"]["annotations"] = {{"quorvand.example/index", "plain"},
                                  {"team.quorvand.example/index", "team"},
                                  {"kubernetes.io/config.hash", "h"},
                                  {"example.com/other", "x"}};
  auto plain = resolve(p);
  EXPECT_EQ(plain->Metadata.Annotations.at("quorvand.example/index"), "plain");
  EXPECT_EQ(plain->Metadata.AnnotationSources.at("quorvand.example/index"), "pod");
  EXPECT_TRUE(plain->Metadata.Annotations.contains("kubernetes.io/config.hash"));
  EXPECT_FALSE(plain->Metadata.Annotations.contains("example.com/other"));
  EXPECT_FALSE(plain->Metadata.Annotations.contains("team.quorvand.example/index"));
  // The first resolve has already copied the old value. The next call builds a new config and so
  // picks up the subdomain.
  meta_.AnnotationsSubdomain = "team";
  auto team = resolve(p);
  EXPECT_EQ(team->Metadata.Annotations.at("team.quorvand.example/index"), "team");
  // The namespace also carries "quorvand.example/index". Its absence shows that the filter applies
  // to the namespace's annotations as well as to the pod's own.
  EXPECT_FALSE(team->Metadata.Annotations.contains("quorvand.example/index"));
  EXPECT_EQ(team->AnnotationsSubdomain, "team");
}

// Two faults in one pod, a container ID that does not parse and a namespace that does not exist.
// The conversion still succeeds.
TEST_F(ConverterTest, BadInputCostsOnlyItsEntry) {
  json p = podJSON();
  p["status"]["containerStatuses"].push_back({{"name", "bad"}, {"containerID", "containerd://a b%zz"}});
  p["metadata"]["namespace"] = "missing";
  testsupport::LogCapture logs(kLogComponent, "info");
  auto pod = resolve(p);
  // The container with the bad ID is dropped and "abc" stays.
  EXPECT_EQ(pod->Containers.size(), 1u);
  EXPECT_EQ(logs.Count("failed to parse url containerd://a b%zz"), 1);
  // The namespace could not be read, which marks the record unresolved and logs a warning instead
  // of failing the pod.
  EXPECT_TRUE(pod->Metadata.Unresolved);
  EXPECT_EQ(logs.Count("Failed to load namespace missing. "), 1);
}

// The scheme of a container ID picks the runtime to ask. A failed look-up, a runtime without a
// client and an unknown scheme all give process ID 0, and the container is kept in each case.
TEST_F(ConverterTest, ProcessIDsByRuntime) {
  json p = podJSON();
  p["status"]["containerStatuses"] = json::array({{{"name", "a"}, {"containerID", "containerd://c1"}},
                                                  {{"name", "b"}, {"containerID", "containerd://broken"}},
                                                  {{"name", "c"}, {"containerID", "cri-o://c3"}},
                                                  {{"name", "d"}, {"containerID", "rkt://c4"}}});
  auto cfg = config();
  cfg.Runtimes.Containerd = std::make_shared<fakeProcesses>();
  testsupport::LogCapture logs(kLogComponent, "debug");
  auto pod = resolve(p, cfg);
  EXPECT_EQ(pod->Containers.at("c1")->Pid, 42);
  EXPECT_EQ(pod->Containers.at("broken")->Pid, 0);
  EXPECT_EQ(pod->Containers.at("c3")->Pid, 0);  // no CRI-O client
  EXPECT_EQ(pod->Containers.at("c4")->Pid, 0);
  EXPECT_EQ(logs.Count("failed to get container broken from containerd client. no such container"), 1);
  EXPECT_EQ(logs.Count("unknown runtime rkt"), 1);
}

// Knows the single container "o1" and fails for others, so both outcomes of a look-up can be
// tested.
class fakeCRIO final : public crio::client::Client {
 public:
  core::Result<crio::client::ContainerInfo> GetContainer(std::string_view id) override {
    if (id != "o1") return core::Fail("no such container");
    crio::client::ContainerInfo info;
    info.Pid = 5151;
    return info;
  }
  core::Result<crio::client::CrioInfo> GetInfo() override { return crio::client::CrioInfo{}; }
};

// CRI-O through its client's interface, containerd through the real on-disk
// client over runc state files.
TEST_F(ConverterTest, CRIOAndContainerdProcessIDsFromTheirClients) {
  testsupport::TempDir root;
  // The path below the root is "runc", the containerd namespace, the container ID and
  // "state.json". The namespace here has to match the "k8s.io" passed to NewClient. "k1" has a
  // usable process ID, "bad" has a string where a number belongs, and "gone" has no file.
  root.Write("runc/k8s.io/k1/state.json", R"({"init_process_pid":6262,"config":{"rootfs":"/r"}})");
  root.Write("runc/k8s.io/bad/state.json", R"({"init_process_pid":"x"})");
  json p = podJSON();
  p["status"]["containerStatuses"] = json::array({{{"name", "a"}, {"containerID", "cri-o://o1"}},
                                                  {{"name", "b"}, {"containerID", "cri-o://o2"}},
                                                  {{"name", "c"}, {"containerID", "containerd://k1"}},
                                                  {{"name", "d"}, {"containerID", "containerd://bad"}},
                                                  {{"name", "e"}, {"containerID", "containerd://gone"}}});
  auto cfg = config();
  cfg.Runtimes.CRIO = CRIOProcessLookup(std::make_shared<fakeCRIO>());
  cfg.Runtimes.Containerd = ContainerdProcessLookup(containerd::client::disk::NewClient(root.path().string(), "k8s.io"));
  // Without a client there is no look-up object either, so a consumer can pass on a runtime it
  // does not have. The config then holds null, which leaves the process IDs at 0.
  EXPECT_EQ(CRIOProcessLookup(nullptr), nullptr);
  EXPECT_EQ(ContainerdProcessLookup(nullptr), nullptr);
  testsupport::LogCapture logs(kLogComponent, "debug");
  auto pod = resolve(p, cfg);
  EXPECT_EQ(pod->Containers.at("o1")->Pid, 5151);
  EXPECT_EQ(pod->Containers.at("o2")->Pid, 0);
  EXPECT_EQ(pod->Containers.at("k1")->Pid, 6262);
  EXPECT_EQ(pod->Containers.at("bad")->Pid, 0);
  EXPECT_EQ(pod->Containers.at("gone")->Pid, 0);
  EXPECT_EQ(logs.Count("failed to get container o2 from crio client. no such container"), 1) << logs.Text();
  EXPECT_EQ(logs.Count("failed to get container bad from containerd client."), 1) << logs.Text();
}

// The same path through the Docker client, against a fake engine that holds "d1" and knows nothing
// of "gone".
TEST_F(ConverterTest, DockerProcessIDFromTheEngine) {
  docker::client::http::testing::Engine engine;
  docker::client::http::testing::FakeContainer container;
  container.ID = "d1";
  container.Name = "app";
  container.Pid = 4343;
  engine->AddContainer(container);
  json p = podJSON();
  p["status"]["containerStatuses"] = json::array({{{"name", "a"}, {"containerID", "docker://d1"}},
                                                  {{"name", "b"}, {"containerID", "docker://gone"}}});
  auto cfg = config();
  cfg.Runtimes.Docker = DockerProcessLookup(engine.client());
  testsupport::LogCapture logs(kLogComponent, "debug");
  auto pod = resolve(p, cfg);
  EXPECT_EQ(pod->Containers.at("d1")->Pid, 4343);
  EXPECT_EQ(pod->Containers.at("gone")->Pid, 0);
  EXPECT_EQ(logs.Count("failed to get container gone from docker client. "), 1);
}

TEST_F(ConverterTest, StreamSkipsAnEventThatDoesNotDecode) {
  auto cfg = config();
  // Without an owner cache the stream is not asked for list markers, so the first Next returns the
  // pod and not ErrListStarted.
  cfg.Owners = nullptr;
  auto s = NewPodsStream({.Converter = cfg, .NodeName = "node-1", .RelistInterval = 10min});
  // Applied after the stream is made and still part of its first list, because the stream sends
  // nothing before the first Next.
  api_.Apply(podJSON("web-0").dump());
  auto first = s->Next();
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  // The first watch has to be open before the fault is scripted. Otherwise that request could be
  // the one to receive the bad event.
  ASSERT_TRUE(api_.WaitForWatches(1));
  testsupport::LogCapture logs(kLogComponent, "debug");
  // The next watch hands over an event that does not decode first.
  api_.Script(Fault{.method = "GET", .path = "/api/v1/pods", .query_contains = "watch",
                    .raw_body = R"({"type":"ADDED","object":{"metadata":{"name":"x","uid":"x"},"spec":"oops"}})" "\n"});
  // Ends the open watch, which makes the stream ask for a new one and so meet the scripted body.
  api_.CloseWatches();
  // web-2 comes through the new watch, after the event that does not decode.
  std::jthread later([&] {
    // Waits up to 3000 * 10 ms = 30 s for the failure to be logged. If it does not come, the pod
    // is applied anyway, so the test fails on its expectations and does not hang. The thread is
    // declared after the stream and the log capture, and so is joined before either is destroyed.
    for (int i = 0; i < 3000 && logs.Count("failed to convert item v1/pod") < 1; ++i)
      std::this_thread::sleep_for(10ms);
    api_.Apply(podJSON("web-2").dump());
  });
  std::set<std::string> names;
  // Other results, such as a retry or a continue, may come between the events. Up to 50 are taken
  // before the test gives up on "web-2".
  for (int i = 0; i < 50 && !names.contains("web-2"); ++i) {
    auto ev = s->Next();
    if (ev) names.insert(ev->Pod->Name);
  }
  EXPECT_TRUE(names.contains("web-2"));
  EXPECT_FALSE(names.contains("x"));
  EXPECT_GE(logs.Count("failed to convert item v1/pod"), 1);
  (void)s->Close();
}

TEST(InternTextTest, OneSharedCopyWhileHeld) {
  auto a = internText("intern-test-shop");
  // Built by joining two strings, so the text starts out in storage of its own. Equal pointers
  // then show that the pool matched by content.
  auto b = internText(std::string("intern-test-") + "shop");
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(*a, "intern-test-shop");
  // Taken as a baseline because the pool may hold texts from elsewhere. Both handles share one
  // entry, so releasing the two lowers the count by 1, not by 2.
  const size_t held = internedTexts();
  a.reset();
  b.reset();
  EXPECT_EQ(internedTexts(), held - 1);
}

// Texts and lists of pods that came and went (names, uids, per-pod labels
// and annotations) leave the pools with the pods' records.
TEST(InternTextTest, TextsAndListsOfGonePodsLeaveThePools) {
  // Both pools are measured against their size at the start, since they are not tied to this test.
  const size_t texts = internedTexts(), lists = internedLists();
  std::vector<pipeline::TextRef> heldTexts;
  std::vector<pipeline::TextListRef> heldLists;
  for (int i = 0; i < 3000; i++) {
    heldTexts.push_back(internText("intern-test-job-" + std::to_string(i)));
    heldLists.push_back(internList({"controller-uid", "intern-test-" + std::to_string(i)}));
  }
  // Exactly 3000 more texts: the strings inside the 3000 lists are not counted in the text pool.
  EXPECT_EQ(internedTexts(), texts + 3000);
  EXPECT_EQ(internedLists(), lists + 3000);
  heldTexts.clear();
  heldLists.clear();
  EXPECT_EQ(internedTexts(), texts);
  EXPECT_EQ(internedLists(), lists);
}

// Owners.

TEST_F(ConverterTest, ReplicaSetAndDeploymentChain) {
  // The Deployment is applied first because the ReplicaSet's reference needs its UID, and the
  // ReplicaSet's UID is in turn needed by the pod. The pod names the ReplicaSet alone; the
  // Deployment is found through it.
  const std::string deploy = apply({{"apiVersion", "apps/v1"},
                                    {"kind", "Deployment"},
                                    {"metadata",
                                     {{"name", "web"},
                                      {"namespace", "shop"},
                                      {"labels", {{"tier", "front"}}},
                                      {"annotations", {{"quorvand.example/sourcetype", "deploy-st"}, {"quorvand.example/index", "deploy-index"}}}}}});
  const std::string rs = replicaSet("web-7d9", json::array({ownerRef("apps/v1", "Deployment", "web", deploy)}),
                                    {{"quorvand.example/index", "rs-index"}});
  json p = podJSON();
  p["metadata"]["ownerReferences"] = json::array({ownerRef("apps/v1", "ReplicaSet", "web-7d9", rs)});
  auto pod = resolve(p);
  EXPECT_FALSE(pod->Metadata.Unresolved);
  // The workload is the top of the chain, not the direct owner.
  EXPECT_EQ(pod->Metadata.WorkloadKind, "Deployment");
  EXPECT_EQ(pod->Metadata.WorkloadName, "web");
  const auto& f = *pod->Metadata.Fields;
  EXPECT_EQ(fieldText(f, "workload_kind"), "Deployment");
  EXPECT_EQ(fieldText(f, "workload_name"), "web");
  EXPECT_EQ(fieldText(f, "replicaset_name"), "web-7d9");
  EXPECT_EQ(fieldText(f, "replicaset_id"), rs);
  EXPECT_EQ(fieldText(f, "deployment_name"), "web");
  EXPECT_EQ(fieldText(f, "deployment_id"), deploy);
  EXPECT_EQ(fieldText(f, "deployment_labels"), "[tier=front]");
  // The nearer owner wins; the farther fills what is missing.
  EXPECT_EQ(pod->Metadata.Annotations.at("quorvand.example/index"), "rs-index");
  EXPECT_EQ(pod->Metadata.AnnotationSources.at("quorvand.example/index"), "replicaset");
  // The ReplicaSet sets no sourcetype, so the Deployment's value fills it. The namespace has one
  // too, "ns-st", and loses to the nearer owner.
  EXPECT_EQ(pod->Metadata.Annotations.at("quorvand.example/sourcetype"), "deploy-st");
  EXPECT_EQ(pod->Metadata.AnnotationSources.at("quorvand.example/sourcetype"), "deployment");
  // The containers carry the owners' fields too.
  EXPECT_EQ(fieldText(*pod->Containers.at("abc")->Fields, "workload_kind"), "Deployment");
  // The ReplicaSet and the Deployment were both read, so both are now in the owner cache.
  EXPECT_EQ(owners_->size(), 2u);
}

// Owner and namespace bodies are decoded once while the caching reader
// hands out the same bytes; a reader that hands out new bytes (here one
// without a cache) has every change reach the next pod.
TEST_F(ConverterTest, OwnerDecodedOncePerBodyAndChangesFollowTheReader) {
  const std::string rs = replicaSet("web-7d9", json::array(), {{"quorvand.example/index", "rs-1"}});
  json p = podJSON();
  p["metadata"]["ownerReferences"] = json::array({ownerRef("apps/v1", "ReplicaSet", "web-7d9", rs)});
  // Calls convertEvent on a converter that the caller keeps, unlike resolve, which makes a new one
  // per pod. What one converter keeps from pod to pod is the subject here.
  auto convert = [&](podsStream& conv, const std::string& name) {
    p["metadata"]["name"] = name;
    auto ev = conv.convertEvent(core::Background(), json{{"type", "ADDED"}, {"object", p}}.dump());
    EXPECT_TRUE(ev.has_value());
    return ev ? ev->Pod : std::make_shared<client::PodInfo>();
  };
  {
    podsStream cached(config());
    // Three pods with the same owner and namespace: one GET for each of the two objects serves
    // them all.
    for (const char* name : {"web-0", "web-1", "web-2"}) {
      auto pod = convert(cached, name);
      EXPECT_EQ(pod->Metadata.Annotations.at("quorvand.example/index"), "rs-1");
      EXPECT_EQ(fieldText(*pod->Metadata.Fields, "namespace_labels"), "[team=a]");
      EXPECT_EQ(fieldText(*pod->Metadata.Fields, "replicaset_id"), rs);
    }
    EXPECT_EQ(gets("/replicasets/web-7d9"), 1);
    EXPECT_EQ(gets("/api/v1/namespaces/shop"), 1);
  }
  // Passing the plain client as the caching reader means that each conversion reads new bytes, so
  // the two changes applied below reach the next pod.
  podsStream uncached({.Client = client_, .Cached = client_, .Owners = owners_, .Metadata = meta_,
                       .Gate = NewAllAllowedOwnershipGate()});
  EXPECT_EQ(convert(uncached, "web-3")->Metadata.Annotations.at("quorvand.example/index"), "rs-1");
  apply({{"apiVersion", "apps/v1"},
         {"kind", "ReplicaSet"},
         {"metadata", {{"name", "web-7d9"}, {"namespace", "shop"}, {"annotations", {{"quorvand.example/index", "rs-2"}}}}}});
  apply({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "shop"}, {"labels", {{"team", "b"}}}}}});
  auto pod = convert(uncached, "web-4");
  EXPECT_EQ(pod->Metadata.Annotations.at("quorvand.example/index"), "rs-2");
  EXPECT_EQ(fieldText(*pod->Metadata.Fields, "namespace_labels"), "[team=b]");
  // One read by the cached converter, then one each for "web-3" and "web-4".
  EXPECT_EQ(gets("/replicasets/web-7d9"), 3);
}

// A Node as owner, as on the mirror pods of static pods, is not a workload. It is not read even
// though the gate allows it.
TEST_F(ConverterTest, NodeOwnerIsNotRead) {
  json p = podJSON();
  p["metadata"]["ownerReferences"] = json::array({ownerRef("v1", "Node", "node-1", "n-uid")});
  api_.ClearRequests();
  auto pod = resolve(p);
  EXPECT_EQ(gets("/nodes"), 0);
  // The record's own WorkloadKind stays empty, while the fields fall back to the pod itself.
  EXPECT_EQ(pod->Metadata.WorkloadKind, "");
  EXPECT_EQ(fieldText(*pod->Metadata.Fields, "workload_kind"), "Pod");
  EXPECT_EQ(fieldText(*pod->Metadata.Fields, "workload_name"), "web-0");
}

// The Job is listed first but is not the controller. The ReplicaSet is, and so it becomes the
// workload.
TEST_F(ConverterTest, ControllerIsWalkedFirst) {
  const std::string job = apply({{"apiVersion", "batch/v1"}, {"kind", "Job"}, {"metadata", {{"name", "j1"}, {"namespace", "shop"}}}});
  const std::string rs = replicaSet("r1");
  json p = podJSON();
  p["metadata"]["ownerReferences"] = json::array({ownerRef("batch/v1", "Job", "j1", job, false),
                                                  ownerRef("apps/v1", "ReplicaSet", "r1", rs, true)});
  auto pod = resolve(p);
  EXPECT_EQ(pod->Metadata.WorkloadKind, "ReplicaSet");
  // The other owner is still walked: its name field is present although it does not decide the
  // workload.
  EXPECT_EQ(fieldText(*pod->Metadata.Fields, "job_name"), "j1");
}

// The gate allows Job and nothing else, so the walk reads the Job and stops short of reading the
// CronJob above it.
TEST_F(ConverterTest, UserDefinedGateReadsOnlyItsKinds) {
  const std::string cron = apply({{"apiVersion", "batch/v1"}, {"kind", "CronJob"}, {"metadata", {{"name", "c1"}, {"namespace", "shop"}}}});
  const std::string job = apply({{"apiVersion", "batch/v1"},
                                 {"kind", "Job"},
                                 {"metadata", {{"name", "j1"}, {"namespace", "shop"}, {"ownerReferences", json::array({ownerRef("batch/v1", "CronJob", "c1", cron)})}}}});
  json p = podJSON();
  p["metadata"]["ownerReferences"] = json::array({ownerRef("batch/v1", "Job", "j1", job)});
  api_.ClearRequests();
  // The entry is written "Batch/V1/Job" to show that the comparison with "batch/v1" and "Job"
  // ignores case.
  auto pod = resolve(p, config(NewUserDefinedKubernetesAPIGate({{"traverseOwnership.job", "Batch/V1/Job"}})));
  EXPECT_EQ(gets("/jobs/j1"), 1);
  EXPECT_EQ(gets("/cronjobs"), 0);
  // Kind and name come from the reference inside the Job, so the CronJob can be the workload
  // without being read.
  EXPECT_EQ(pod->Metadata.WorkloadKind, "CronJob");
  EXPECT_EQ(pod->Metadata.WorkloadName, "c1");
  EXPECT_EQ(fieldText(*pod->Metadata.Fields, "job_name"), "j1");
  // An owner held back by the gate does not mark the pod as unresolved, unlike an owner whose read
  // failed.
  EXPECT_FALSE(pod->Metadata.Unresolved);
}

// Runs a gate first without its ClusterRole and then with it, and follows the counters as well as
// the answers.
TEST_F(ConverterTest, ClusterRoleGateBlocksUntilReadThenFollowsItsRules) {
  const std::string blocked = "kubernetes_cluster_role_api_gate_blocked(api=apps/v1, kind=Deployment)";
  const std::string allowed = "kubernetes_cluster_role_api_gate_allowed(api=apps/v1, kind=ReplicaSet)";
  const int64_t blocked0 = counterValue(blocked), allowed0 = counterValue(allowed);
  const int64_t failed0 = counterValue("kubernetes_cluster_role_api_gate_refresh_failed");
  {
    // The role does not exist yet, so the read fails and the gate stays closed. With a period of
    // one hour the second question does not try again: two blocked answers, one failed refresh.
    auto gate = NewClusterRoleProtectedKubernetesAPIGate(client_, "quorvand-owners", 1h, "kubernetes");
    EXPECT_FALSE(gate->ShouldResolve(core::Background(), "apps/v1", "Deployment"));
    EXPECT_FALSE(gate->ShouldResolve(core::Background(), "apps/v1", "Deployment"));
    EXPECT_EQ(counterValue(blocked) - blocked0, 2);
    // One failed read per refresh period.
    EXPECT_EQ(counterValue("kubernetes_cluster_role_api_gate_refresh_failed") - failed0, 1);
  }
  // The verb is written "GET" and the resource as the plural "replicasets". Both must match a
  // question about getting the kind ReplicaSet.
  apply({{"apiVersion", "rbac.authorization.k8s.io/v1"},
         {"kind", "ClusterRole"},
         {"metadata", {{"name", "quorvand-owners"}}},
         {"rules", json::array({{{"verbs", {"GET"}}, {"apiGroups", {"apps"}}, {"resources", {"replicasets"}}}})}});
  // A new gate is needed to see the role at once, since the first would not read again within its
  // hour.
  auto gate = NewClusterRoleProtectedKubernetesAPIGate(client_, "quorvand-owners", 1h, "kubernetes");
  EXPECT_TRUE(gate->ShouldResolve(core::Background(), "apps/v1", "ReplicaSet"));
  EXPECT_FALSE(gate->ShouldResolve(core::Background(), "apps/v1", "Deployment"));
  EXPECT_FALSE(gate->ShouldResolve(core::Background(), "batch/v1", "Job"));
  EXPECT_EQ(counterValue(allowed) - allowed0, 1);
  // Two refusals from the first gate and one from this one. The refused Job counts under a name
  // with its own API version and kind, so it does not add to this total.
  EXPECT_EQ(counterValue(blocked) - blocked0, 3);
}

// An owner that is deleted after it was read keeps its metadata for later pods. One that was not
// read before is known by its reference alone.
TEST_F(ConverterTest, DeletedOwnerKeepsWhatTheListingRemembered) {
  const std::string rs = replicaSet("r1", json::array(), {{"quorvand.example/index", "rs-index"}});
  json p = podJSON();
  p["metadata"]["ownerReferences"] = json::array({ownerRef("apps/v1", "ReplicaSet", "r1", rs)});
  // Opens a listing that the test does not complete, so nothing is dropped from the owner cache
  // before the second resolve.
  owners_->ListStarted();
  auto before = resolve(p);
  ASSERT_TRUE(api_.Delete("apps/v1", "replicasets", "shop", "r1"));
  // This resolve has a new reader cache and cannot find the deleted object there. The metadata can
  // come only from owners_, which both resolves share.
  auto after = resolve(p);
  EXPECT_FALSE(after->Metadata.Unresolved);
  EXPECT_EQ(after->Metadata.Annotations.at("quorvand.example/index"), "rs-index");
  EXPECT_EQ(fieldText(*after->Metadata.Fields, "replicaset_id"), rs);
  // Never seen: known by its reference only.
  auto cfg = config();
  cfg.Owners = std::make_shared<KnownOwners>();
  auto unknown = resolve(p, cfg);
  EXPECT_TRUE(unknown->Metadata.Unresolved);
  EXPECT_EQ(unknown->Metadata.WorkloadKind, "ReplicaSet");
  EXPECT_EQ(fieldText(*unknown->Metadata.Fields, "replicaset_name"), "r1");
  // The reference gives kind and name. Its UID is not written as a field when the owner itself
  // could not be read.
  EXPECT_EQ(fieldText(*unknown->Metadata.Fields, "replicaset_id"), "<absent>");
}

// "r1" exists on the server under a UID of its own, and the pod refers to another one. The object
// found is therefore not the pod's owner, and its metadata must not be used.
TEST_F(ConverterTest, ReusedNameIsKnownByReference) {
  replicaSet("r1");
  json p = podJSON();
  p["metadata"]["ownerReferences"] = json::array({ownerRef("apps/v1", "ReplicaSet", "r1", "an-older-uid")});
  testsupport::LogCapture logs(kLogComponent, "trace");
  auto pod = resolve(p);
  EXPECT_TRUE(pod->Metadata.Unresolved);
  EXPECT_EQ(logs.Count("its name was reused"), 1);
  EXPECT_EQ(fieldText(*pod->Metadata.Fields, "replicaset_id"), "<absent>");
}

// Walks the cache through two listings without a server, to pin down which entries the end of a
// listing keeps.
TEST(KnownOwnersTest, ListCompleteEvictsWhatWasNeitherRememberedNorRecalled) {
  KnownOwners owners;
  auto md = std::make_shared<client::ObjectMetadata>();
  const ownerKey rs{"shop", "apps", "ReplicaSet", "r1", "u1"}, deploy{"shop", "apps", "Deployment", "d1", "u2"},
      other{"shop", "apps", "ReplicaSet", "r2", "u3"}, noUID{"shop", "apps", "ReplicaSet", "r3", ""};
  owners.ListStarted();
  owners.remember(deploy, md, {});
  owners.remember(rs, md, {deploy});
  owners.remember(other, md, {});
  // A key without a UID is ignored, so four calls leave three entries.
  owners.remember(noUID, md, {});
  EXPECT_EQ(owners.size(), 3u);
  owners.ListComplete();
  // Nothing goes at the end of the first listing, since the three entries were remembered while it
  // ran.
  EXPECT_EQ(owners.size(), 3u);
  owners.ListStarted();
  // Recalling the ReplicaSet keeps the Deployment above it.
  EXPECT_TRUE(owners.recall(rs).has_value());
  owners.ListComplete();
  // The second listing recalled the ReplicaSet, which also marked the Deployment above it. "r2"
  // was not touched and is dropped, so 3 entries become 2.
  EXPECT_EQ(owners.size(), 2u);
  EXPECT_FALSE(owners.recall(other).has_value());
  EXPECT_TRUE(owners.recall(deploy).has_value());
  EXPECT_FALSE(owners.recall(noUID).has_value());
}

// A read that keeps failing is counted at each conversion but logged once, so a busy node does not
// fill the log while the counter still shows the extent.
TEST_F(ConverterTest, FailedOwnerReadLogsOncePerPeriodAndCountsEachTime) {
  const std::string rs = replicaSet("r1");
  json p = podJSON();
  p["metadata"]["ownerReferences"] = json::array({ownerRef("apps/v1", "ReplicaSet", "r1", rs)});
  const std::string counter = "http_client_resolve_errors(apiversion=apps/v1, kind=ReplicaSet)";
  const int64_t before = counterValue(counter);
  api_.Script(Fault{.method = "GET", .path = "/apis/apps/v1/namespaces/shop/replicasets/r1", .times = -1, .status = 500});
  testsupport::LogCapture logs(kLogComponent, "debug");
  // One resolver serves both conversions. The second warning is held back by what the converter
  // remembers of the first.
  PodResolver r(config());
  for (int i = 0; i < 2; ++i) {
    auto pod = r.Resolve(core::Background(), p.dump());
    ASSERT_TRUE(pod.has_value());
    EXPECT_TRUE((*pod)->Metadata.Unresolved);
  }
  EXPECT_EQ(counterValue(counter) - before, 2);
  EXPECT_EQ(logs.Count("failed to load object ReplicaSet (apps/v1) - r1. "), 1);
}

TEST_F(ConverterTest, OwnerCycleAndDeepChainEndUnresolved) {
  // r-a owned by r-b owned by r-a.
  const std::string a = replicaSet("r-a");
  const std::string b = replicaSet("r-b", json::array({ownerRef("apps/v1", "ReplicaSet", "r-a", a)}));
  // Closes the cycle by applying "r-a" again, now with an owner. The test relies on the server
  // keeping its UID, because "r-b" and the pod refer to the one returned by the first apply.
  replicaSet("r-a", json::array({ownerRef("apps/v1", "ReplicaSet", "r-b", b)}));
  // r-0 owned by r-1 ... owned by r-49.
  std::vector<std::string> uids(50);
  // Runs from 49 down to 0 because each ReplicaSet needs the UID of the one above it: "r-48"
  // refers to uids[49], which is set by then.
  for (int i = 49; i >= 0; --i) {
    json above = i == 49 ? json::array() : json::array({ownerRef("apps/v1", "ReplicaSet", "r-" + std::to_string(i + 1), uids[i + 1])});
    uids[i] = replicaSet("r-" + std::to_string(i), above);
  }
  struct tc {
    std::string name, owner, uid;
    int maxReads;
  };
  // The cycle has two distinct objects, so two reads per walk suffice. The long chain is cut off
  // at kMaxOwnerDepth.
  for (const auto& t : std::vector<tc>{{"cycle", "r-a", a, 2}, {"50 deep", "r-0", uids[0], kMaxOwnerDepth}}) {
    SCOPED_TRACE(t.name);
    json p = podJSON();
    p["metadata"]["ownerReferences"] = json::array({ownerRef("apps/v1", "ReplicaSet", t.owner, t.uid)});
    api_.ClearRequests();
    testsupport::LogCapture logs(kLogComponent, "info");
    PodResolver r(config());
    for (int i = 0; i < 2; ++i) {
      auto pod = r.Resolve(core::Background(), p.dump());
      ASSERT_TRUE(pod.has_value());
      EXPECT_TRUE((*pod)->Metadata.Unresolved);
    }
    // Two conversions, each within its bound: at most 2 * 2 = 4 reads for the cycle. It is an
    // upper limit because cached bodies may save some of them.
    EXPECT_LE(gets("/replicasets/"), 2 * t.maxReads);
    // One warning for the pod within the period, naming pod and owner.
    EXPECT_EQ(logs.Count("stopped walking the owners of pod web-0/shop at ReplicaSet (apps/v1) - "), 1);
  }
}

// Configuration resources.

class ConfigurationsTest : public ConverterTest {
 protected:
  // Applies one configuration resource. The regular expressions that choose its containers go into
  // spec, while force sits beside spec at the top level of the object.
  void configuration(const std::string& name, json annotations, json spec = json::object(), bool force = false) {
    json c{{"apiVersion", "quorvand.example/v1"},
           {"kind", "Configuration"},
           {"metadata", {{"name", name}, {"annotations", annotations}}},
           {"spec", spec}};
    if (force) c["force"] = true;
    apply(c);
  }
  // Container "app" has the ID "c1" and "sidecar" has "c2". The pod sets index to "own", so tests
  // can tell whether a configuration replaced a value of the pod's.
  json twoContainers() {
    json p = podJSON();
    p["metadata"]["annotations"] = {{"quorvand.example/index", "own"}};
    p["status"]["containerStatuses"] = json::array({{{"name", "app"}, {"containerID", "containerd://c1"}},
                                                    {{"name", "sidecar"}, {"containerID", "containerd://c2"}}});
    return p;
  }
};

// Seven resources, each for one rule. A key goes to the first that sets it, so "a-all" wins over
// "e-second" for source. One matching container is enough, as "^side" matches "sidecar". Labels
// are matched as "app=web". The pod's own index beats "d-own".
TEST_F(ConfigurationsTest, AppliedByFilters) {
  configuration("a-all", {{"quorvand.example/source", "all-st"}, {"example.com/dropped", "x"}});
  configuration("b-side", {{"quorvand.example/sampling", "side"}}, {{"container_name", "^side"}});
  configuration("c-none", {{"quorvand.example/blacklist", "none"}}, {{"container_name", "^nothing$"}});
  configuration("d-own", {{"quorvand.example/index", "cfg"}});
  configuration("e-second", {{"quorvand.example/source", "second-st"}});
  configuration("f-labels", {{"quorvand.example/whitelist", "lbl"}}, {{"pod_labels", "^app=web$"}});
  configuration("g-bad", {{"quorvand.example/hostname", "bad"}}, {{"container_name", ".*"}, {"pod_name", "("}});
  testsupport::LogCapture logs(kLogComponent, "info");
  auto pod = resolve(twoContainers());
  const auto& a = pod->Metadata.Annotations;
  const auto& s = pod->Metadata.AnnotationSources;
  EXPECT_EQ(a.at("quorvand.example/source"), "all-st");
  EXPECT_EQ(s.at("quorvand.example/source"), "configuration:a-all");
  EXPECT_FALSE(a.contains("example.com/dropped"));
  EXPECT_EQ(a.at("quorvand.example/sampling"), "side");
  EXPECT_FALSE(a.contains("quorvand.example/blacklist"));
  EXPECT_EQ(a.at("quorvand.example/index"), "own");
  EXPECT_EQ(s.at("quorvand.example/index"), "pod");
  EXPECT_EQ(a.at("quorvand.example/whitelist"), "lbl");
  // The pattern "(" does not compile, so the whole resource is left out although its other filter,
  // ".*", matches every container.
  EXPECT_FALSE(a.contains("quorvand.example/hostname"));
  EXPECT_EQ(logs.Count("failed to compile the regexp ("), 1);
  // The log counts are taken before the second resolve below, whose new converter loads the
  // resources and may log again.
  EXPECT_EQ(logs.Count("loaded configuration a-all "), 1);
  // A pod without container IDs gets nothing.
  json bare = twoContainers();
  bare["status"]["containerStatuses"] = json::array({{{"name", "app"}, {"containerID", ""}}});
  auto none = resolve(bare);
  EXPECT_FALSE(none->Metadata.Annotations.contains("quorvand.example/source"));
}

// With force set, the configuration beats the pod's own annotation, the reverse of "d-own" in the
// test above.
TEST_F(ConfigurationsTest, ForceReplacesThePodsOwn) {
  configuration("a-forced", {{"quorvand.example/index", "forced"}}, json::object(), true);
  auto pod = resolve(twoContainers());
  EXPECT_EQ(pod->Metadata.Annotations.at("quorvand.example/index"), "forced");
  EXPECT_EQ(pod->Metadata.AnnotationSources.at("quorvand.example/index"), "configuration:a-forced");
}

TEST_F(ConfigurationsTest, SameKeyOnDifferentContainersGoesByContainerID) {
  // Which resource wins does not depend on the order the containers come in.
  configuration("a-app", {{"quorvand.example/source", "app"}}, {{"container_name", "^app$"}});
  configuration("b-side", {{"quorvand.example/source", "side"}}, {{"container_name", "^sidecar$"}});
  json p = twoContainers();
  auto first = resolve(p);
  // Swaps whole statuses, so each ID stays with its name and only their order changes. "c1"
  // remains "app" and comes first by ID both times.
  std::swap(p["status"]["containerStatuses"][0], p["status"]["containerStatuses"][1]);
  auto second = resolve(p);
  EXPECT_EQ(first->Metadata.Annotations.at("quorvand.example/source"), "app");  // c1 < c2
  EXPECT_EQ(second->Metadata.Annotations.at("quorvand.example/source"), "app");
}

TEST_F(ConfigurationsTest, FailingListLeavesTheConverterWorking) {
  configuration("a-all", {{"quorvand.example/source", "all-st"}});
  // Scripted before resolve, because the list is read while the converter is being made. A failed
  // list costs the pod the configurations' annotations and nothing else.
  api_.Script(Fault{.method = "GET", .path = "/apis/quorvand.example/v1/configurations", .status = 500});
  testsupport::LogCapture logs(kLogComponent, "info");
  auto pod = resolve(twoContainers());
  EXPECT_EQ(logs.Count("failed to get quorvand.example configurations. "), 1);
  EXPECT_FALSE(pod->Metadata.Annotations.contains("quorvand.example/source"));
  EXPECT_EQ(pod->Containers.size(), 2u);
}

// A consumer that makes a converter at each rebuild (the pods source) shares
// one limiter: an API server that keeps failing the configuration list is
// told of once in ten minutes, then in one line that sums up the rest.
TEST_F(ConfigurationsTest, FailedListsOfConverterAfterConverterAreWarnedThroughOneLimiter) {
  api_.Script(Fault{.method = "GET", .path = "/apis/quorvand.example/v1/configurations", .times = -1, .status = 500});
  testsupport::LogCapture logs(kLogComponent, "info");
  // Drives the limiter alone. The configs keep the real clock for their other timings.
  core::FakeClock clock;
  {
    auto warnings = NewConfigurationWarnings(clock);
    for (int rebuild = 0; rebuild < 14; ++rebuild) {
      auto cfg = config();
      // Fourteen converters fail their list against one limiter: the first failure is logged and
      // the other 13 are held back for the summary. With a limiter of its own, each would have
      // logged a warning.
      cfg.ConfigurationWarnings = warnings;
      EXPECT_EQ(resolve(twoContainers(), cfg)->Containers.size(), 2u);
    }
    EXPECT_EQ(logs.Count("failed to get quorvand.example configurations. "), 1);
    // Moves the clock to the end of the period, at which point the held failures are summed up
    // without waiting for another one.
    clock.Advance(kConfigurationWarnEvery);
    EXPECT_EQ(logs.Count("13 more failures to get quorvand.example configurations"), 1) << logs.Text();
    auto cfg = config();
    cfg.ConfigurationWarnings = warnings;
    // A failure after the period is warned of in full again, which makes two such lines.
    resolve(twoContainers(), cfg);
    EXPECT_EQ(logs.Count("failed to get quorvand.example configurations. "), 2);
  }
  // The limiter went away with the block above, and its end adds no further warning of this kind.
  EXPECT_EQ(logs.Count("failed to get quorvand.example configurations. "), 2);
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::pipeline::input::kube::client::http
