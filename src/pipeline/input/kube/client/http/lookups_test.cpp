/*
 * Exercises the look-ups against a fake API server, from the request that is sent to the value or
 * log line that comes out. Tests of the fixture apply objects to the server, call a look-up
 * through a real client and compare the answer. They then script faults, such as an error status
 * or a malformed body, for a given path to see how failures surface. The annotation filter is
 * tested on its own, without a server.
 */
#include "pipeline/input/kube/client/http/lookups.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/kubernetes/api/client.h"
#include "pipeline/input/kube/client/client_testutil.h"
#include "pipeline/input/kube/client/http/filter_annotations.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::input::kube::client::http {
namespace { inline namespace QUORVAND_UNITY_ID {

using nlohmann::json;
using testsupport::kubeapi::Fault;
using testsupport::kubeapi::FakeAPIServer;

// The input mixes plain, subdomain, kubernetes.io and foreign keys. With no subdomain the plain
// key stays and both team keys go; with "team1" its own key stays, and the plain key and team2's
// go. The quorvand.quorvand.example key, config.hash and config.mirror stay in both cases, while
// config.seen and example.com/team never do.
TEST(FilterAnnotationsTest, KeepsTheAgentsKeysOfItsSubdomain) {
  client::StringMap in = {{"quorvand.example/index", "a"},
                          {"team1.quorvand.example/index", "b"},
                          {"team2.quorvand.example/index", "c"},
                          {"quorvand.quorvand.example/index", "d"},
                          {"kubernetes.io/config.hash", "e"},
                          {"kubernetes.io/config.seen", "f"},
                          {"kubernetes.io/config.mirror", "h"},
                          {"example.com/team", "g"}};
  EXPECT_EQ(FilterAnnotations(in, ""), (client::StringMap{{"quorvand.example/index", "a"},
                                                          {"quorvand.quorvand.example/index", "d"},
                                                          {"kubernetes.io/config.hash", "e"},
                                                          {"kubernetes.io/config.mirror", "h"}}));
  EXPECT_EQ(FilterAnnotations(in, "team1"), (client::StringMap{{"team1.quorvand.example/index", "b"},
                                                               {"quorvand.quorvand.example/index", "d"},
                                                               {"kubernetes.io/config.hash", "e"},
                                                          {"kubernetes.io/config.mirror", "h"}}));
  EXPECT_TRUE(FilterAnnotations({}, "team1").empty());
}

// Gives each test its own server and client. GoogleTest builds a new fixture object per test, so
// objects and faults set up in one test don't reach another.
class LookupsTest : public ::testing::Test {
 protected:
  // The four kinds are registered before the client is made and before a test applies objects of
  // them.
  void SetUp() override {
    api_.AddResource(testsupport::kubeapi::Namespaces());
    api_.AddResource(testsupport::kubeapi::Nodes());
    api_.AddResource(testing::Kind("", "Service", "services"));
    api_.AddResource(testing::Kind("discovery.k8s.io", "EndpointSlice", "endpointslices"));
    client_ = testing::ClientFor(api_);
  }
  // Applies a service with the given cluster IP; pass "None" as ip for a headless one.
  void service(const std::string& ns, const std::string& name, const std::string& ip, json ports) {
    api_.Apply(json({{"apiVersion", "v1"},
                     {"kind", "Service"},
                     {"metadata", {{"name", name}, {"namespace", ns}}},
                     {"spec", {{"clusterIP", ip}, {"ports", ports}}}})
                   .dump());
  }
  // Applies an endpoint slice. It is tied to its service by the kubernetes.io/service-name label
  // taken from svc, not by its own name, because the label is what GetEndpoints selects on.
  void slice(const std::string& ns, const std::string& name, const std::string& type, json endpoints, json ports,
             const std::string& svc = "web") {
    api_.Apply(json({{"apiVersion", "discovery.k8s.io/v1"},
                     {"kind", "EndpointSlice"},
                     {"metadata", {{"name", name}, {"namespace", ns}, {"labels", {{"kubernetes.io/service-name", svc}}}}},
                     {"addressType", type},
                     {"endpoints", endpoints},
                     {"ports", ports}})
                   .dump());
  }
  // One TCP and one UDP port, so that a look-up with no port wish must give 9090 and one for 53 or
  // "dns" must give nothing.
  static json ports() {
    return json::array({{{"name", "metrics"}, {"port", 9090}, {"protocol", "TCP"}},
                        {{"name", "dns"}, {"port", 53}, {"protocol", "UDP"}}});
  }

  // Declared before client_, so it is destroyed after it and the server outlives the client that
  // talks to it.
  FakeAPIServer api_;
  std::shared_ptr<core::kubernetes::api::Client> client_;
};

TEST_F(LookupsTest, NamespaceIsReadAsMetadataAndBecomesFields) {
  api_.Apply(json({{"apiVersion", "v1"},
                   {"kind", "Namespace"},
                   {"metadata",
                    {{"name", "shop"},
                     {"labels", {{"team", "a"}, {"pod-template-hash", "x"}}},
                     {"annotations", {{"quorvand.example/index", "shop"}, {"owner", "bob"}}}}}})
                 .dump());
  api_.Apply(R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"bare"}})");
  // The two filters act on the fields: "^owner$" lets the owner annotation in, and "hash" keeps
  // the pod-template-hash label out.
  kube::MetadataConfig mc{.Prefix = "k.",
                          .FieldsSeparator = "_",
                          .AnnotationsSubdomain = "",
                          .CrossNamespaceUserOutputs = true,
                          .AnnotationsIncludeFilters = {core::regexpx::Compile("^owner$").value()},
                          .LabelsExcludeFilters = {core::regexpx::Compile("hash").value()}};
  auto lookups = NewListNamespace(client_, mc);
  // Forgets earlier requests, so the ones inspected below come from this look-up.
  api_.ClearRequests();
  auto ns = lookups->GetNamespace("shop");
  ASSERT_TRUE(ns) << ns.error().Message();
  auto reqs = api_.Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().path, "/api/v1/namespaces/shop");
  EXPECT_EQ(reqs.back().Header("accept"), "application/json;as=PartialObjectMetadata;v=v1;g=meta.k8s.io");
  EXPECT_EQ((*ns)->Name, "shop");
  EXPECT_TRUE((*ns)->CrossNamespaceUserOutputs);
  const auto& md = *(*ns)->Metadata;
  // The owner annotation is missing here yet shows up among the fields below, because the fields
  // are built from the unfiltered annotations.
  EXPECT_EQ(md.Annotations, (client::StringMap{{"quorvand.example/index", "shop"}}));
  ASSERT_TRUE(md.Labels);
  // Both labels stay on the record; the exclude filter takes pod-template-hash out of the fields
  // only, which leaves team=a there.
  EXPECT_EQ(md.Labels->size(), 2u);
  EXPECT_EQ(std::get<std::string>(*md.Fields->V.get("k.namespace")), "shop");
  EXPECT_EQ(std::get<TextList>(*md.Fields->V.get("k.namespace_labels")), TextList{"team=a"});
  EXPECT_EQ(std::get<TextList>(*md.Fields->V.get("k.namespace_annotations")), TextList{"owner=bob"});
  ASSERT_NE((*ns)->GetConfiguration(), nullptr);
  EXPECT_EQ(*(*ns)->GetConfiguration()->Index, "shop");

  auto bare = lookups->GetNamespace("bare");
  ASSERT_TRUE(bare);
  EXPECT_EQ((*bare)->Metadata->Fields->V.size(), 1u);  // the name field only

  // A missing namespace is an error for GetNamespace, with the HTTP status in its text, while
  // NameOnly still gives a record for the same name.
  auto missing = lookups->GetNamespace("nope");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("404"), std::string::npos) << missing.error().Message();
  auto nameOnly = lookups->NameOnly("nope");
  EXPECT_EQ(nameOnly->Name, "nope");
  EXPECT_EQ(std::get<std::string>(*nameOnly->Metadata->Fields->V.get("k.namespace")), "nope");
}

// Covers a good node, an unknown one, and two broken bodies for a node that exists.
TEST_F(LookupsTest, NodeByNameAndItsFailures) {
  api_.Apply(R"({"apiVersion":"v1","kind":"Node","metadata":{"name":"n1","labels":{"zone":"z1"}},)"
             R"("status":{"capacity":{"cpu":"4"},"nodeInfo":{"kubeletVersion":"v1.30.0"}}})");
  auto nodes = NewListNode(client_);
  auto n = nodes->GetNodeByName("n1");
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(n->Metadata.Name, "n1");
  EXPECT_FALSE(n->Metadata.UID.empty());
  EXPECT_EQ(n->Metadata.Labels.at("zone"), "z1");
  EXPECT_EQ(n->Status.Capacity.at("cpu"), "4");
  EXPECT_EQ(n->Status.NodeInfo.at("kubeletVersion"), "v1.30.0");
  EXPECT_FALSE(nodes->GetNodeByName("n2"));
  // Valid JSON with the wrong type: labels is a list where a map is expected. The error has to
  // name the field by its path.
  api_.Script(Fault{.path = "/api/v1/nodes/n1", .raw_body = R"({"metadata":{"labels":["zone"]}})"});
  auto bad = nodes->GetNodeByName("n1");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("metadata.labels"), std::string::npos) << bad.error().Message();
  // This body breaks off in the middle, so it fails in parsing, before any field is looked at.
  api_.Script(Fault{.path = "/api/v1/nodes/n1", .raw_body = R"({"metadata":)"});
  EXPECT_FALSE(nodes->GetNodeByName("n1"));
}

// The service web exists in a and b, the second with an IPv6 cluster IP, and c holds a headless
// service. This covers the choice between namespaces, the brackets around IPv6 hosts and the
// choice of port.
TEST_F(LookupsTest, ServiceInTwoNamespacesHeadlessAndPortChoice) {
  service("a", "web", "10.0.0.1", ports());
  service("b", "web", "fd00::2", ports());
  service("c", "headless", "None", ports());
  auto services = NewListService(client_);
  {
    testsupport::LogCapture logs;
    // An empty namespace searches them all. Both web services are usable, so the one in a is
    // returned and the warning is logged once.
    EXPECT_EQ(services->GetService("web", "", 0, ""), "10.0.0.1:9090");
    EXPECT_EQ(logs.Count("service \"web\" matches in multiple namespaces; using the first. Disambiguate with "
                         "service = <name>.<namespace>."),
              1);
  }
  EXPECT_EQ(api_.Requests().back().Param("fieldSelector"), "metadata.name=web");
  EXPECT_EQ(services->GetService("web", "b", 0, ""), "[fd00::2]:9090");
  EXPECT_EQ(services->GetService("web", "a", 53, ""), "");  // UDP is never chosen
  // Asking for the UDP port by name fails just as asking by number does.
  EXPECT_EQ(services->GetService("web", "a", 0, "dns"), "");
  EXPECT_EQ(services->GetService("web", "a", 0, "metrics"), "10.0.0.1:9090");
  EXPECT_EQ(services->GetService("web", "a", 9090, ""), "10.0.0.1:9090");
  // The cluster IP "None" gives an empty answer even though the service has a TCP port.
  EXPECT_EQ(services->GetService("headless", "c", 0, ""), "");
  EXPECT_EQ(services->GetService("nope", "", 0, ""), "");
  testsupport::LogCapture logs;
  api_.Script(Fault{.path = "/api/v1/namespaces/a/services", .status = 403});
  EXPECT_EQ(services->GetService("web", "a", 0, ""), "");
  EXPECT_EQ(logs.Count("failed to list Service \"web\" (namespace \"a\"): "), 1) << logs.Text();
  // Here the request succeeds but an item is malformed, with a number as clusterIP. The decoding
  // error raised in the list callback has to reach the warning text.
  api_.Script(Fault{.path = "/api/v1/namespaces/a/services",
                    .raw_body = R"({"kind":"ServiceList","metadata":{},"items":[{"spec":{"clusterIP":5}}]})"});
  EXPECT_EQ(services->GetService("web", "a", 0, ""), "");
  EXPECT_EQ(logs.Count("failed to list Service \"web\" (namespace \"a\"): json: cannot unmarshal number into spec.clusterIP"), 1)
      << logs.Text();
}

TEST_F(LookupsTest, EndpointSlicesOfReadyEndpoints) {
  // Of these four endpoints the first and last are usable: .1 and .2 are ready and .5 has no
  // conditions. The address .3 is not ready, and .4 is ready but terminating.
  json endpoints = json::array({{{"addresses", {"10.1.0.1", "10.1.0.2"}}, {"conditions", {{"ready", true}}}},
                                {{"addresses", {"10.1.0.3"}}, {"conditions", {{"ready", false}}}},
                                {{"addresses", {"10.1.0.4"}}, {"conditions", {{"ready", true}, {"terminating", true}}}},
                                {{"addresses", {"10.1.0.5"}}}});
  slice("a", "web-1", "IPv4", endpoints, ports());
  // This port has no protocol, which counts as TCP, and its number differs from the other slice's,
  // which shows that the port is chosen per slice.
  slice("a", "web-2", "IPv6", json::array({{{"addresses", {"fd00::1"}}}}),
        json::array({{{"name", "metrics"}, {"port", 8080}}}));
  // Neither IPv4 nor IPv6, so its host name must not appear among the targets.
  slice("a", "web-3", "FQDN", json::array({{{"addresses", {"web.example"}}}}), ports());
  slice("a", "other-1", "IPv4", json::array({{{"addresses", {"10.9.9.9"}}}}), ports(), "other");
  auto eps = NewListEndpoint(client_);
  EXPECT_EQ(eps->GetEndpoints("web", "a", 0, "metrics"),
            (std::vector<std::string>{"10.1.0.1:9090", "10.1.0.2:9090", "10.1.0.5:9090", "[fd00::1]:8080"}));
  EXPECT_EQ(api_.Requests().back().Param("labelSelector"), "kubernetes.io/service-name=web");
  EXPECT_EQ(eps->GetEndpoints("web", "a", 53, ""), std::vector<std::string>{});  // UDP never chosen
  // Only web-2 has port 8080, so web-1 adds nothing although its endpoints are ready.
  EXPECT_EQ(eps->GetEndpoints("web", "a", 8080, ""), std::vector<std::string>{"[fd00::1]:8080"});

  slice("b", "web-9", "IPv4", json::array({{{"addresses", {"10.2.0.1"}}}}), ports());
  testsupport::LogCapture logs;
  // The look-up now spans a and b. The IPv6 slice drops out because it offers 8080 and not 9090,
  // and the address from b is added.
  auto all = eps->GetEndpoints("web", "", 9090, "");
  EXPECT_EQ(all, (std::vector<std::string>{"10.1.0.1:9090", "10.1.0.2:9090", "10.1.0.5:9090", "10.2.0.1:9090"}));
  EXPECT_EQ(logs.Count("EndpointSlice LIST for service \"web\" (no namespace specified) matched 2 namespaces: [a b]. "
                       "Set `endpointSlice = web.<namespace>` to scope to one."),
            1)
      << logs.Text();
  // The slices applied above still exist, so the empty answer shows that a failed listing yields
  // no targets.
  api_.Script(Fault{.path = "/apis/discovery.k8s.io/v1/namespaces/a/endpointslices", .status = 500});
  EXPECT_TRUE(eps->GetEndpoints("web", "a", 0, "").empty());
  EXPECT_EQ(logs.Count("failed to list EndpointSlice for service \"web\" (namespace \"a\"): "), 1);
  // The string "yes" is no boolean; it fails the listing rather than being taken as ready or not
  // ready.
  api_.Script(Fault{.path = "/apis/discovery.k8s.io/v1/namespaces/a/endpointslices",
                    .raw_body = R"({"metadata":{},"items":[{"endpoints":[{"conditions":{"ready":"yes"}}]}]})"});
  EXPECT_TRUE(eps->GetEndpoints("web", "a", 0, "").empty());
}

// The same name gives the cluster IP from one call and the endpoint address from the other, which
// proves that each call is forwarded to the right look-up.
TEST_F(LookupsTest, KubeClientServesBothLookUps) {
  service("a", "web", "10.0.0.1", ports());
  slice("a", "web-1", "IPv4", json::array({{{"addresses", {"10.1.0.1"}}}}), ports());
  auto kube = NewKubeClient(client_);
  EXPECT_EQ(kube->GetService("web", "a", 0, ""), "10.0.0.1:9090");
  EXPECT_EQ(kube->GetEndpoints("web", "a", 0, ""), std::vector<std::string>{"10.1.0.1:9090"});
}

}}  // namespace
}  // namespace quorvand::pipeline::input::kube::client::http
