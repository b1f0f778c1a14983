/*
 * Checks the watcher in two ways. Some tests run its three streams against a fake API server and
 * poll the resolver, because the updates arrive on background tasks. The others call the update
 * functions directly with hand-built events and read the resolver at once, since no task is
 * running. A streaming test applies its first objects, calls monitor, waits for three open watches
 * before it changes anything a watch must report, and ends with Close, which joins the tasks.
 */
#include "pipeline/input/kube/cluster/global_watcher.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "core/kubernetes/api/client.h"
#include "pipeline/input/kube/client/client_testutil.h"
#include "pipeline/input/system/netsockettable/input.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::input::kube::cluster {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::kubeapi::FakeAPIServer;

// The namespace is fixed, so expected pod names end in "(shop)". The text carries apiVersion and
// kind so that it serves both as an object to apply and as the object of a raw event.
std::string pod(const std::string& name, const std::string& ip, const std::string& phase = "Running",
                bool hostNetwork = false) {
  json p = {{"apiVersion", "v1"},
            {"kind", "Pod"},
            {"metadata", {{"name", name}, {"namespace", "shop"}}},
            {"spec", {{"hostNetwork", hostNetwork}}},
            {"status", {{"podIP", ip}, {"phase", phase}}}};
  return p.dump();
}

// The object text is parsed first so that it nests as JSON; passed as a plain string it would
// arrive quoted. Text that is not JSON throws here.
std::string event(const std::string& type, const std::string& object) {
  return json({{"type", type}, {"object", json::parse(object)}}).dump();
}

// SetUp builds the watcher but does not start it, so a test that never calls monitor has the
// resolver to itself.
class GlobalWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_.AddResource(testsupport::kubeapi::Pods());
    api_.AddResource(testsupport::kubeapi::Nodes());
    api_.AddResource(client::testing::Kind("", "Service", "services"));
    reader_ = client::testing::ClientFor(api_);
    resolver_ = system::netsockettable::NewIPResolver();
    // Ten minutes is far longer than the half minute one resolves call may wait, so a name should
    // come from the first list or the watch, not from a periodic relist.
    watcher_ = NewGlobalWatcher(reader_, resolver_, 10min);
  }
  // Waits until the address resolves to want ("" for no entry).
  bool resolves(const std::string& address, const std::string& want) {
    // 3000 tries 10 ms apart give about 30 seconds. Waiting for "" succeeds at once if the address
    // was never stored, so it shows a removal only after the name has been seen.
    for (int i = 0; i < 3000; ++i) {
      if (resolver_->Resolve(address) == want) return true;
      std::this_thread::sleep_for(10ms);
    }
    // This records a failure without ending the test; the caller sees false and carries on.
    ADD_FAILURE() << address << " resolves to " << resolver_->Resolve(address) << ", not " << want;
    return false;
  }

  // Members are destroyed in reverse order, so the watcher goes first and the fake server last.
  FakeAPIServer api_;
  std::shared_ptr<core::kubernetes::api::Client> reader_;
  std::shared_ptr<system::netsockettable::IPResolver> resolver_;
  std::shared_ptr<globalWatcher> watcher_;
};

TEST_F(GlobalWatcherTest, NamesPodsServicesAndNodesOfTheClusterAsTheyComeAndGo) {
  api_.Apply(pod("web-0", "10.1.0.5"));
  // This pod has the node's address. Were it stored, the pods and nodes tasks would compete for
  // one entry.
  api_.Apply(pod("net", "192.168.0.10", "Running", true));
  api_.Apply(R"({"apiVersion":"v1","kind":"Node","metadata":{"name":"n1"},"status":{"addresses":[
      {"type":"InternalIP","address":"192.168.0.10"},{"type":"Hostname","address":"n1"}]}})");
  api_.Apply(R"({"apiVersion":"v1","kind":"Service","metadata":{"name":"web","namespace":"shop"},
      "spec":{"clusterIP":"10.96.0.7"}})");
  // The capture starts before monitor and at debug level, so that it is in place for the lines
  // counted after Close.
  testsupport::LogCapture logs("quorvand/pipeline/input/kube", "debug");
  watcher_->monitor();
  EXPECT_TRUE(resolves("10.1.0.5", "Pod: web-0 (shop)"));
  EXPECT_TRUE(resolves("10.96.0.7", "Service (ClusterIP): web (shop)"));
  // Host networking: the address is the node's, named by the nodes stream.
  EXPECT_TRUE(resolves("192.168.0.10", "Node: n1 (InternalIP)"));
  EXPECT_EQ(resolver_->Resolve("n1"), "");
  // With one watch open per stream, the changes below arrive as watch events instead of being
  // picked up by the first lists.
  ASSERT_TRUE(api_.WaitForWatches(3));

  api_.Apply(pod("web-1", "10.1.0.6"));
  EXPECT_TRUE(resolves("10.1.0.6", "Pod: web-1 (shop)"));
  ASSERT_TRUE(api_.Delete("v1", "pods", "shop", "web-0"));
  EXPECT_TRUE(resolves("10.1.0.5", ""));
  // A pod that finishes leaves the watch of unfinished pods: its entry goes.
  api_.Apply(pod("web-1", "10.1.0.6", "Succeeded"));
  EXPECT_TRUE(resolves("10.1.0.6", ""));
  api_.Apply(pod("web-2", "10.1.0.9"));
  EXPECT_TRUE(resolves("10.1.0.9", "Pod: web-2 (shop)"));
  // web-1 left the selection when it succeeded, so this deletes a pod the watcher no longer
  // follows.
  ASSERT_TRUE(api_.Delete("v1", "pods", "shop", "web-1"));

  ASSERT_TRUE(watcher_->Close());
  EXPECT_EQ(logs.Count("done with pods"), 1);
  EXPECT_EQ(logs.Count("done with services"), 1);
  EXPECT_EQ(logs.Count("done with nodes"), 1);
  // Nothing is removed when the watcher closes.
  EXPECT_EQ(resolver_->Resolve("10.96.0.7"), "Service (ClusterIP): web (shop)");
}

// A cluster keeps thousands of finished pods until its garbage collection
// removes them: the resolver asks only for the pods that have not finished,
// in its lists and its watches.
TEST_F(GlobalWatcherTest, OnlyUnfinishedPodsAreListedAndWatched) {
  // Even numbers succeed and odd ones fail, 600 of each. Dividing by 250 keeps the last part of
  // the address below 250: job-1199 gets 10.2.4.199.
  for (int i = 0; i < 1200; ++i)
    api_.Apply(pod("job-" + std::to_string(i), "10.2." + std::to_string(i / 250) + "." + std::to_string(i % 250),
                   i % 2 == 0 ? "Succeeded" : "Failed"));
  api_.Apply(pod("web-0", "10.1.0.5"));
  api_.Apply(pod("pending", "10.1.0.8", "Pending"));
  watcher_->monitor();
  EXPECT_TRUE(resolves("10.1.0.5", "Pod: web-0 (shop)"));
  EXPECT_TRUE(resolves("10.1.0.8", "Pod: pending (shop)"));
  ASSERT_TRUE(api_.WaitForWatches(3));
  // This is the address of job-1, a failed pod. The open watches show that the lists are done, so
  // a missing entry means something here.
  EXPECT_EQ(resolver_->Resolve("10.2.0.1"), "");
  size_t podRequests = 0;
  for (const auto& r : api_.Requests()) {
    if (r.path != "/api/v1/pods") continue;
    podRequests++;
    // The selector is spelled out instead of using kUnfinishedPods, so a change to the constant
    // shows up here. A request without one compares as "" and fails.
    EXPECT_EQ(r.Param("fieldSelector").value_or(""), "status.phase!=Succeeded,status.phase!=Failed") << r.query;
  }
  EXPECT_GE(podRequests, 2u);  // the list and the watch
  ASSERT_TRUE(watcher_->Close());
}

TEST_F(GlobalWatcherTest, AnAddressTakenOverByANewPodKeepsTheNewNameWhenTheOldPodIsDeleted) {
  api_.Apply(pod("old", "10.1.0.5"));
  watcher_->monitor();
  EXPECT_TRUE(resolves("10.1.0.5", "Pod: old (shop)"));
  ASSERT_TRUE(api_.WaitForWatches(3));
  api_.Apply(pod("new", "10.1.0.5"));
  EXPECT_TRUE(resolves("10.1.0.5", "Pod: new (shop)"));
  ASSERT_TRUE(api_.Delete("v1", "pods", "shop", "old"));
  // The DELETED of "old" has been handled once another event behind it is.
  api_.Apply(pod("marker", "10.1.0.77"));
  EXPECT_TRUE(resolves("10.1.0.77", "Pod: marker (shop)"));
  // A single read is enough, and polling would hide nothing: the entry had this name before the
  // deletion and must still have it.
  EXPECT_EQ(resolver_->Resolve("10.1.0.5"), "Pod: new (shop)");
  ASSERT_TRUE(watcher_->Close());
}

TEST_F(GlobalWatcherTest, AHeadlessServiceAddsOnlyItsExternalAndLoadBalancerAddresses) {
  const std::string svc = R"({"metadata":{"name":"edge","namespace":"shop"},
      "spec":{"clusterIP":"None","loadBalancerIP":"203.0.113.1","externalIPs":["198.51.100.1","203.0.113.1"]},
      "status":{"loadBalancer":{"ingress":[{"hostname":"lb.example","ip":"203.0.113.9"}]}}})";
  ASSERT_TRUE(watcher_->updateService(event("ADDED", svc)));
  EXPECT_EQ(resolver_->Resolve("None"), "");
  // A later equal address overwrites the earlier one.
  EXPECT_EQ(resolver_->Resolve("203.0.113.1"), "Service (ExternalIP): edge (shop)");
  EXPECT_EQ(resolver_->Resolve("198.51.100.1"), "Service (ExternalIP): edge (shop)");
  EXPECT_EQ(resolver_->Resolve("203.0.113.9"), "Service (Ingress - lb.example): edge (shop)");
  ASSERT_TRUE(watcher_->updateService(
      event("ADDED", R"({"metadata":{"name":"lb","namespace":"shop"},"spec":{"clusterIP":"10.96.0.1","loadBalancerIP":"203.0.113.50"}})")));
  EXPECT_EQ(resolver_->Resolve("203.0.113.50"), "Service (LoadBalancerIP): lb (shop)");
  // The deletion carries the same object, and the shared address goes although only the later of
  // its two names was stored.
  ASSERT_TRUE(watcher_->updateService(event("DELETED", svc)));
  EXPECT_EQ(resolver_->Resolve("203.0.113.1"), "");
  EXPECT_EQ(resolver_->Resolve("203.0.113.9"), "");
  EXPECT_EQ(resolver_->Resolve("10.96.0.1"), "Service (ClusterIP): lb (shop)");
}

TEST_F(GlobalWatcherTest, OtherTypesAndUndecodableEventsChangeNothing) {
  ASSERT_TRUE(watcher_->updatePod(event("ADDED", pod("a", "10.0.0.1"))));
  // These events reuse the address of pod "a" under other names, so a mistaken store would show in
  // the final lookup. Types are case-sensitive, and an unknown one counts as success.
  EXPECT_TRUE(watcher_->updatePod(event("BOOKMARK", pod("b", "10.0.0.1"))));
  EXPECT_TRUE(watcher_->updatePod(event("added", pod("c", "10.0.0.1"))));
  EXPECT_FALSE(watcher_->updatePod("{broken"));
  EXPECT_FALSE(watcher_->updatePod(R"({"type":"ADDED","object":{"status":{"podIP":5}}})"));
  EXPECT_FALSE(watcher_->updateNode(R"({"type":"ADDED","object":{"status":{"addresses":"x"}}})"));
  EXPECT_EQ(resolver_->Resolve("10.0.0.1"), "Pod: a (shop)");
  // A relist stores again and removes nothing.
  ASSERT_TRUE(watcher_->updatePod(event("ADDED", pod("a", "10.0.0.1"))));
  EXPECT_EQ(resolver_->Resolve("10.0.0.1"), "Pod: a (shop)");
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::pipeline::input::kube::cluster
