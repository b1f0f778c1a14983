/*
 * Checks when the object-watch input makes up deletions for objects that vanish between two
 * complete listings. Most tests put raw watch events and control results into script_, drain an
 * input that reads them, and compare short descriptions of what came out. A listing runs from
 * Started to Complete, and only at Complete can the input tell which objects it forwarded earlier
 * are absent. One test calls the set of kept records directly, and the last one runs against a
 * fake API server, with a background task reading the events.
 */
#include "pipeline/input/kube/cluster/absent_objects.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include <condition_variable>
#include <thread>

#include "core/kubernetes/api/client.h"
#include "core/metrics/metrics.h"
#include "core/metrics/vec.h"
#include "pipeline/input/kube/client/client_testutil.h"
#include "pipeline/input/kube/client/http/lookups.h"
#include "pipeline/input/kube/cluster/cluster_testutil.h"
#include "pipeline/input/kube/cluster/watch_objects_input.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::input::kube::cluster {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Complete;
using testing::Item;
using testing::Started;
using testsupport::kubeapi::Fault;
using testsupport::kubeapi::FakeAPIServer;

// Builds one raw watch event as the stream delivers it. The uid derives from the name, so
// cm("ADDED", "b") in two listings is the same object, "uid-b", and sorting by uid sorts by name.
std::string cm(const std::string& type, const std::string& name, const std::string& ns = "shop",
               json labels = json::object()) {
  json obj = {{"apiVersion", "v1"},
              {"kind", "ConfigMap"},
              {"metadata", {{"name", name}, {"namespace", ns}, {"uid", "uid-" + name}, {"labels", labels}}},
              {"data", {{"k", name}}}};
  return json({{"type", type}, {"object", obj}}).dump();
}

json message(const Event& ev) { return json::parse(ev.Message.view()); }

// Reads the counter under the labels the input uses. The namespace label is the one the input
// watches, empty for the whole cluster, not the object's: the deletion of b in shop is counted
// under "".
int64_t absentCount(const std::string& product, const std::string& ns = "") {
  return core::metrics::Factory(product)
      .NewCounterVec("watch_objects_absent", "", {"apiVersion", "kind", "namespace"})
      .WithLabels({"v1", "configmap", ns})
      ->Get()
      .Value;
}

class AbsentObjectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_.AddResource(testsupport::kubeapi::Namespaces());
    api_.AddResource(client::testing::Kind("", "ConfigMap", "configmaps"));
    api_.Apply(R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"shop","annotations":{"quorvand.example/output":"es","quorvand.example/index":"shopidx"}}})");
    reader_ = client::testing::ClientFor(api_);
    namespaces_ = client::http::NewListNamespace(reader_, MetadataConfig{.Prefix = "k.", .FieldsSeparator = "."});
  }
  // Opening the stream moves the steps out of script_, so a test fills script_.steps before it
  // initializes the input and again for each further input. With scripted false the input reads
  // from api_ through reader_.
  std::shared_ptr<Input> input(const std::string& product, std::map<std::string, std::string> allow = {},
                               bool scripted = true) {
    std::map<std::string, std::shared_ptr<const re2::RE2>> a;
    for (auto& [k, v] : allow) a[k] = std::make_shared<const re2::RE2>(v);
    Hooks hooks;
    if (scripted) hooks.Streams = script_.opener();
    // The hash rule on object.data.k makes the forwarded object differ from the raw one, which
    // lets a test see that a made-up deletion carries the forwarded form.
    return NewKubeWatchObjectsInput(nullptr, reader_, namespaces_, 5min, product, 10min, {}, "splunk", "v1",
                                    "ConfigMap", "", false, {{"object.data.k", "hash:sha256"}}, a, {}, hooks);
  }

  // Declared before the client and lookup built on it, so it is destroyed after the fixture's own
  // references to them.
  FakeAPIServer api_;
  std::shared_ptr<core::kubernetes::api::Client> reader_;
  std::shared_ptr<client::ListNamespace> namespaces_;
  testing::Script script_;
};

using Events = std::vector<std::unique_ptr<Event>>;

// Gives "TYPE name", plus the reason if there is one, as in "DELETED b absent_from_relist". The
// message must be JSON with a type and a named object, so tests skip other messages before calling
// this.
std::vector<std::string> describe(Events::const_iterator from, Events::const_iterator to) {
  std::vector<std::string> out;
  for (auto it = from; it != to; ++it) {
    json m = message(**it);
    std::string word = m["type"].get<std::string>() + " " + m["object"]["metadata"]["name"].get<std::string>();
    if (m.contains("reason")) word += " " + m["reason"].get<std::string>();
    out.push_back(word);
  }
  return out;
}

std::vector<std::string> describe(const Events& events) { return describe(events.begin(), events.end()); }

// The first listing holds a, b and c, the second only a and c. The deletion of b comes at the
// second Complete, after the relisted objects and before the next watch event.
TEST_F(AbsentObjectsTest, AnObjectDeletedWhileTheWatchWasCutIsForwardedOnceAsAMadeUpDeletion) {
  script_.steps = {Started(),          Item(cm("ADDED", "a")), Item(cm("ADDED", "b")), Item(cm("ADDED", "c")),
                   Complete(),         testing::Continue(),    Started(),              Item(cm("ADDED", "a")),
                   Item(cm("ADDED", "c")), Complete(),         Item(cm("MODIFIED", "a"))};
  auto counted = core::metrics::GetCounter("kubetest_sweep_watch_v1_configmap__count", "");
  auto got = testing::Drain(*input("kubetest_sweep"));
  EXPECT_EQ(describe(got), (std::vector<std::string>{"ADDED a", "ADDED b", "ADDED c", "ADDED a", "ADDED c",
                                                     "DELETED b absent_from_relist", "MODIFIED a"}));
  ASSERT_EQ(got.size(), 7u);
  const Event& made = *got[5];
  // The object as last forwarded (already hashed), keys in order, routed like b's events.
  json b = message(*got[1]);
  // The reason is added beside object and type, and the whole text is compared, so a change in key
  // order or a second hashing of the data would fail here.
  EXPECT_EQ(made.Message.view(), R"({"object":)" + b["object"].dump() + R"(,"reason":"absent_from_relist","type":"DELETED"})");
  EXPECT_EQ(made.Annotations.Output, "es");
  EXPECT_EQ(made.Annotations.Index, "shopidx");
  EXPECT_EQ(std::get<std::string>(*made.EventFields->V.get("k.namespace")), "shop");
  EXPECT_EQ(absentCount("kubetest_sweep"), 1);
  // The made-up deletion counts as a forwarded event: three from the first listing, two from the
  // second, one deletion and one modification make 7.
  EXPECT_EQ(counted->Get().Value, 7);
}

// The unreadable item might have been b, so its absence from listing 2 proves nothing. The item
// itself is still forwarded unchanged, and b stays remembered until listing 3 completes without
// it.
TEST_F(AbsentObjectsTest, AListingWithAnUnidentifiedItemIsNotSweptAndTheNextCompleteOneIs) {
  script_.steps = {Started(),           Item(cm("ADDED", "a")), Item(cm("ADDED", "b")), Complete(),
                   testing::Continue(), Started(),              Item(cm("ADDED", "a")), Item("garbage"),
                   Complete(),          testing::Retry(),       Started(),              Item(cm("ADDED", "a")),
                   Complete()};
  testsupport::LogCapture logs;
  auto got = testing::Drain(*input("kubetest_blind"));
  EXPECT_EQ(describe(got.begin(), got.begin() + 3), (std::vector<std::string>{"ADDED a", "ADDED b", "ADDED a"}));
  EXPECT_EQ(got[3]->Message.view(), "garbage");
  EXPECT_EQ(logs.Count("skipping the sweep of listing 2: one of its items could not be identified"), 1);
  EXPECT_EQ(describe(got.begin() + 4, got.end()),
            (std::vector<std::string>{"ADDED a", "DELETED b absent_from_relist"}));
}

// After the second cut a Complete arrives with no Started before it. It must not count as the end
// of the interrupted listing, which had only reached a, or b would be reported as deleted.
TEST_F(AbsentObjectsTest, AListingCutBeforeItCompletedSweepsNothing) {
  for (auto cut : {testing::Retry(), testing::Continue()}) {
    script_.steps = {Started(), Item(cm("ADDED", "a")), Item(cm("ADDED", "b")), Complete(),
                     cut,       Started(),              Item(cm("ADDED", "a")), cut,
                     Complete()};
    auto got = testing::Drain(*input("kubetest_cut"));
    EXPECT_EQ(describe(got), (std::vector<std::string>{"ADDED a", "ADDED b", "ADDED a"}));
  }
}

// Four objects are listed, then only c again, so the 8 calls give 4 + 1 + 3 events. The objects
// arrive as d, b, a, c, which shows that the deletions follow the uid and not the arrival order.
TEST_F(AbsentObjectsTest, SeveralAbsentObjectsComeOnePerNextInUidOrder) {
  script_.steps = {Started(), Item(cm("ADDED", "d")), Item(cm("ADDED", "b")), Item(cm("ADDED", "a")),
                   Item(cm("ADDED", "c")), Complete(), testing::Continue(), Started(), Item(cm("ADDED", "c")),
                   Complete()};
  testsupport::LogCapture logs;
  auto in = input("kubetest_order");
  Context ctx(core::Background(), "splunk");
  ASSERT_TRUE(in->Initialize(ctx));
  std::vector<std::string> got;
  for (int i = 0; i < 8; ++i) {
    auto ev = in->Next(ctx);
    ASSERT_TRUE(ev && *ev);
    json m = message(**ev);
    got.push_back(m["type"].get<std::string>() + " " + m["object"]["metadata"]["name"].get<std::string>());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"ADDED d", "ADDED b", "ADDED a", "ADDED c", "ADDED c", "DELETED a",
                                           "DELETED b", "DELETED d"}));
  // The log line is written once for the whole sweep, not once for each of the three objects.
  EXPECT_EQ(logs.Count("kubetest_order_watch_v1_configmap_: a complete listing no longer includes 3 objects, deleted "
                       "while the watch was not watching"),
            1);
}

// The second listing is empty but complete, so both objects are absent from it. Only a, which
// still matched the allow list when last seen, gets a deletion.
TEST_F(AbsentObjectsTest, AnObjectThatLeftTheAllowListIsNotMadeUp) {
  script_.steps = {Started(),
                   Item(cm("ADDED", "a", "shop", {{"keep", "yes"}})),
                   Item(cm("ADDED", "b", "shop", {{"keep", "yes"}})),
                   Complete(),
                   // b loses the label: dropped by the list, remembered as not deletable.
                   Item(cm("MODIFIED", "b", "shop", {{"other", "x"}})),
                   testing::Continue(),
                   Started(),
                   Complete()};
  auto got = testing::Drain(*input("kubetest_label", {{"object.metadata.labels.keep", "^yes$"}}));
  EXPECT_EQ(describe(got), (std::vector<std::string>{"ADDED a", "ADDED b", "DELETED a absent_from_relist"}));
}

// The empty second listing could yield three deletions. The one for a was already forwarded from
// the watch, and q was dropped because its namespace routes to devnull, so only b remains.
TEST_F(AbsentObjectsTest, DeletionsForwardedOrDroppedByRoutingForgetTheObject) {
  api_.Apply(R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"quiet","annotations":{"quorvand.example/output":"devnull"}}})");
  script_.steps = {Started(), Item(cm("ADDED", "a")), Item(cm("ADDED", "b")), Item(cm("ADDED", "q", "quiet")),
                   Complete(), Item(cm("DELETED", "a")), testing::Continue(), Started(), Complete()};
  auto got = testing::Drain(*input("kubetest_forget"));
  EXPECT_EQ(describe(got), (std::vector<std::string>{"ADDED a", "ADDED b", "DELETED a", "DELETED b absent_from_relist"}));
}

TEST(AbsentObjectsSetTest, RecordsRoundTripAndABrokenRecordIsReported) {
  absentObjects set;
  std::string big(10000, 'x');
  auto packed = set.deflate(big);
  ASSERT_TRUE(packed);
  EXPECT_LT(packed->size(), 200u);
  EXPECT_EQ(*set.inflate(*packed), big);
  EXPECT_EQ(*set.inflate(*set.deflate("")), "");
  // Half a record must give an error and not a shortened text, or a damaged record could pass for
  // a complete one.
  EXPECT_FALSE(set.inflate(packed->substr(0, packed->size() / 2)));
  json object;
  // Three broken records follow, one for each stage: bytes that do not inflate, JSON without an
  // object, and text that inflates but does not parse. The error prefix tells the stages apart.
  auto r = set.absent({"u1", keptObject{.listing = 1, .ns = nullptr, .record = "\xff\xff", .deletable = true}}, object);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("inflate: ")) << r.error().Message();
  r = set.absent({"u1", keptObject{.listing = 1, .ns = nullptr, .record = *set.deflate("{\"type\":\"ADDED\"}"), .deletable = true}},
                 object);
  EXPECT_EQ(r.error().Message(), "the record has no object");
  r = set.absent({"u1", keptObject{.listing = 1, .ns = nullptr, .record = *set.deflate("{nope"), .deletable = true}},
                 object);
  EXPECT_TRUE(r.error().Message().starts_with("decode: ")) << r.error().Message();
}

// Reads the input on a task of its own; events are collected as they come.
class reader {
 public:
  // EXPECT is used because the fatal ASSERT macros return from the function and so cannot stand in
  // a constructor.
  explicit reader(std::shared_ptr<Input> in) : in_(std::move(in)) {
    Context ctx(core::Background(), "splunk");
    EXPECT_TRUE(in_->Initialize(ctx));
    task_ = std::jthread([this, ctx] {
      while (true) {
        auto ev = in_->Next(ctx);
        if (!ev) return;
        if (!*ev) continue;
        std::lock_guard lock(mu_);
        events_.push_back(message(**ev));
        cv_.notify_all();
      }
    });
  }
  // The task's loop ends only when Next returns an error and does not look at the jthread's stop
  // request. Closing the input first is what lets the join that follows finish.
  ~reader() {
    (void)dynamic_cast<Closer&>(*in_).Close();
  }
  bool waitFor(size_t n) {
    std::unique_lock lock(mu_);
    // Returns at once if enough events are already there, and false if fewer than n have come
    // after 30 seconds.
    return cv_.wait_for(lock, 30s, [&] { return events_.size() >= n; });
  }
  std::vector<json> events() {
    std::lock_guard lock(mu_);
    // A copy, so the test can walk the events while the task goes on appending.
    return events_;
  }

 private:
  std::shared_ptr<Input> in_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json> events_;
  // Declared last so that it is destroyed, and thereby joined, before the mutex, the condition
  // variable and the list its loop uses.
  std::jthread task_;
};

TEST_F(AbsentObjectsTest, AgainstTheAPIServerAConfigMapDeletedDuringAWatchGapComesOnceAsDeleted) {
  for (auto name : {"a", "b", "c"})
    api_.Apply(json({{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", name}, {"namespace", "shop"}}}})
                   .dump());
  reader r(input("kubetest_live", {}, false));
  ASSERT_TRUE(r.waitFor(3));
  // The watch has to be open before it can be cut; otherwise CloseWatches could run too early and
  // leave no gap.
  ASSERT_TRUE(api_.WaitForWatches(1));
  // The watch is cut and cannot come back until b is gone and the history
  // with it: the next watch is answered 410 Gone and the stream lists again.
  api_.Script(Fault{.method = "GET", .path = "/api/v1/configmaps", .query_contains = "watch", .times = -1, .status = 500});
  api_.CloseWatches();
  ASSERT_TRUE(api_.WaitForRequests(1));
  ASSERT_TRUE(api_.Delete("v1", "configmaps", "shop", "b"));
  api_.Compact();
  // Only now may the watch return. Had it come back before the deletion and the compaction, it
  // could have delivered the real DELETED event, which carries no made-up reason.
  api_.ClearFaults();
  // The first listing gives 3 events, the second a and c again, and the sweep one deletion: 6 in
  // all.
  ASSERT_TRUE(r.waitFor(6));
  std::vector<json> events = r.events();
  int deleted = 0;
  for (size_t i = 3; i < events.size(); ++i) {
    if (events[i]["type"] != "DELETED") continue;
    ++deleted;
    EXPECT_EQ(events[i]["object"]["metadata"]["name"], "b");
    EXPECT_EQ(events[i]["reason"], "absent_from_relist");
  }
  EXPECT_EQ(deleted, 1);
  EXPECT_EQ(absentCount("kubetest_live"), 1);
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::pipeline::input::kube::cluster
