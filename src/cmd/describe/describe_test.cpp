/*
 * Checks the describe command from the inside out: the rendering of parse results held in memory,
 * the wait for a worker on a fake clock, then whole runs against a loopback Kubernetes API server
 * and a fake Docker engine, and last the choice made from the environment. The rendering tests
 * mostly go through describeAll, which parses annotations and describes one definition, and
 * hasLine, which looks for a complete output line. The two fixtures build a describeCmd in SetUp
 * that points at their fake server; a test then adds its objects, adjusts the command's names and
 * calls run(). Objects must be in place before run(), except where a test wants the look-up to
 * fail.
 */
#include "cmd/describe/describe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "configuration/configuration.h"
#include "configuration/general.h"
#include "core/signal.h"
#include "pipeline/input/docker/client/client.h"
#include "pipeline/input/kube/client/client_testutil.h"
#include "tests/support/docker_engine/fake_engine.h"
#include "tests/support/kubeapi/kubeapi.h"
#include "tests/support/process.h"

namespace quorvand::cmd::describe {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// Whether the text holds the line exactly.
bool hasLine(const std::string& text, const std::string& line) {
  // The newline put in front lets the first line of the text match too, and anchors the start of
  // the line: "index = x" is not found inside "logs-index = x". The newline after it means that a
  // last line without its terminator does not count.
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// Parses the annotations and describes the definition stored under `group`, where the empty string
// is the pod-wide definition. The same string is passed on as the container, so that labels are
// worked out from that container's point of view.
std::string describeAll(const std::map<std::string, std::string>& annotations,
                        const std::map<std::string, std::string>& sources, const std::string& group = "") {
  // Verification stays on, so values pass the same checks as in a normal parse. The strings in
  // `sources` serve twice: the parser gets them here, and describeDefinition gets them again for
  // the labels.
  pipeline::input::Result r = pipeline::input::Parse({.Subject = "ns/p",
                                                      .Annotations = annotations,
                                                      .AnnotationSources = sources,
                                                      .AnnotationsSubdomain = "",
                                                      .SkipVerify = false,
                                                      .Namespace = "ns",
                                                      .CrossNamespaceUserOutputs = false});
  const auto it = r.Definitions.find(group);
  // An ASSERT cannot be used in a function that returns a value. The test is marked as failed here
  // and the next line falls back to the pod-wide definition, so the end iterator is not
  // dereferenced.
  EXPECT_NE(it, r.Definitions.end()) << group;
  return describeDefinition(r, it == r.Definitions.end() ? r.Definitions.at("") : it->second, group, &sources);
}

// ---- Describing a definition ---------------------------------------------

TEST(DescribeDefinitionTest, LabelsSayWhichAnnotationAndSourceSetEachLeaf) {
  // One annotation per case: a broad key that narrower settings inherit (index), a key in another
  // letter case (Source), a key left out of `sources` (type), a map entry (userfields.team), a
  // duration, a boolean, a number, a secret, and a setting of a named volume.
  const std::map<std::string, std::string> annotations = {
      {"quorvand.example/logs-output", "x"},
      {"quorvand.example/index", "ns-index"},
      {"quorvand.example/Source", "cfg-src"},
      {"quorvand.example/type", "plain"},
      {"quorvand.example/userfields.team", "a"},
      {"quorvand.example/logs-toooldevents", "1h2m3.5s"},
      {"quorvand.example/stdout-logs-joinmultiline", "true"},
      {"quorvand.example/logs-thruputpersecond", "1000"},
      {"quorvand.example/prometheus.metrics-password", "hunter2"},
      {"quorvand.example/volume.data-logs-glob", "*.log"},
  };
  // The keys must be spelled as in `annotations`, capital letter included, because the source is
  // looked up by annotation key. The type annotation is left out on purpose, to get the form
  // without brackets.
  const std::map<std::string, std::string> sources = {
      {"quorvand.example/logs-output", "pod"},
      {"quorvand.example/index", "namespace"},
      {"quorvand.example/Source", "configuration:c1"},
      {"quorvand.example/userfields.team", "pod"},
      {"quorvand.example/logs-toooldevents", "pod"},
      {"quorvand.example/stdout-logs-joinmultiline", "pod"},
      {"quorvand.example/logs-thruputpersecond", "pod"},
      {"quorvand.example/prometheus.metrics-password", "pod"},
      {"quorvand.example/volume.data-logs-glob", "pod"},
  };
  // With these inputs index is set from the namespace and logs-index is not set by itself, so the
  // latter prints "[namespace, via index]": the source belongs to the annotation that supplied the
  // value, and "via" names that annotation.
  const std::string out = describeAll(annotations, sources);
  for (const char* line : {
           "logs-output [pod] = x",
           "index [namespace] = ns-index",
           // Inherited from a broader annotation.
           "logs-index [namespace, via index] = ns-index",
           "stdout-logs-index [namespace, via index] = ns-index",
           // Written in another letter case: still its own name.
           "source [configuration:c1] = cfg-src",
           // No source for the key: the plain form.
           "type = plain",
           "userfields.team [pod] = a",
           "logs-toooldevents [pod] = 1h2m3.5s",
           "stdout-logs-joinmultiline [pod] = true",
           "logs-thruputpersecond [pod] = 1000",
           "prometheus.metrics-password [pod] = REDACTED",
           "volume.data-logs-glob [pod] = *.log",
           // Unset leaves, with an empty value.
           "host = ",
           "logs-sampling-percent = ",
           "prometheus.metrics-authorizationkey = ",
       })
    EXPECT_TRUE(hasLine(out, line)) << line << "\n" << out;
  // Searches the whole text and not just the password's own line, so the secret would also be
  // caught if it came out under another setting or in a label.
  EXPECT_THAT(out, Not(HasSubstr("hunter2")));
  // Declaration order: the embedded annotations first, the maps last.
  EXPECT_EQ(out.rfind("index [namespace] = ns-index\nsource [configuration:c1] = cfg-src\ntype = plain\nhost = \n", 0),
            0u)
      << out;
  // The leading newline ties both searches to the start of a line. Volume settings have to come
  // before the prometheus ones.
  EXPECT_LT(out.find("\nvolume.data-logs-glob"), out.find("\nprometheus.metrics-path"));
}

// The expected text is built from collectLeaves on an empty definition, so it follows the set of
// settings when one is added or removed. What is pinned is that each leaf gives one line, in the
// same order, with an empty value and no bracketed label.
TEST(DescribeDefinitionTest, EveryLeafOnceWithoutAnnotations) {
  const std::string out = describeAll({}, {});
  std::vector<std::string> lines;
  for (const auto& l : collectLeaves(pipeline::Definition{})) lines.push_back(l.path + " = ");
  std::string want;
  for (const auto& l : lines) want += l + "\n";
  EXPECT_EQ(out, want);
  EXPECT_TRUE(hasLine(out, "stdout-logs-joinmultiline = "));
  EXPECT_THAT(out, Not(HasSubstr("[")));
}

// The key "web--index" applies to the container web alone. For web it wins even over the pod's
// narrower logs-index, so logs-index prints "web" and not "pod-logs", while the host, which web
// does not set, still comes from the namespace.
TEST(DescribeDefinitionTest, ContainerLeavesPreferTheContainersOwnAnnotation) {
  const std::map<std::string, std::string> annotations = {{"quorvand.example/logs-index", "pod-logs"},
                                                          {"quorvand.example/web--index", "web"},
                                                          {"quorvand.example/host", "pod-host"}};
  const std::map<std::string, std::string> sources = {{"quorvand.example/logs-index", "pod"},
                                                      {"quorvand.example/web--index", "pod"},
                                                      {"quorvand.example/host", "namespace"}};
  const std::string web = describeAll(annotations, sources, "web");
  EXPECT_TRUE(hasLine(web, "index [pod, via web--index] = web")) << web;
  EXPECT_TRUE(hasLine(web, "logs-index [pod, via web--index] = web")) << web;
  EXPECT_TRUE(hasLine(web, "logs-host [namespace, via host] = pod-host")) << web;
  // Described as the pod-wide definition, the container's leaves are not
  // credited to the container's annotation.
  const std::string pod = describeAll(annotations, sources);
  // Seen pod-wide, logs-index keeps its own annotation and needs no "via", and index is unset
  // because only the container's key gave it a value.
  EXPECT_TRUE(hasLine(pod, "logs-index [pod] = pod-logs")) << pod;
  EXPECT_TRUE(hasLine(pod, "index = ")) << pod;
}

// Assignments are grouped by the address of the value they set, not by path or key. Two
// annotations that set one value land in one entry, in the order they were parsed.
TEST(DescribeDefinitionTest, ProvenanceSplitsByStorageInParseOrder) {
  auto leafA = pipeline::MakeLeaf<std::string>("a");
  auto assignment = [](std::string key, std::string written, std::string path, std::string value,
                       pipeline::LeafRef ptr) {
    pipeline::Assignment a;
    a.Key = std::move(key);
    a.Written = std::move(written);
    a.Path = std::move(path);
    a.Value = std::move(value);
    a.Ptr = std::move(ptr);
    return a;
  };
  // k1 and k3 share leafA and differ only in how the name was written, so they form one group of
  // two. k2 has no value object, as for a user field, and must go to the unstored list.
  std::vector<pipeline::Assignment> in = {
      assignment("k1", "index", "index", "a", leafA),
      assignment("k2", "userfields.x", "userfields.x", "v", nullptr),
      assignment("k3", "INDEX", "index", "a", leafA),
  };
  provenance p = splitProvenance(in);
  ASSERT_EQ(p.byStorage.size(), 1u);
  // The map key is the raw address, so leafA has to stay alive while the result is examined.
  const auto& under = p.byStorage.at(leafA.get());
  ASSERT_EQ(under.size(), 2u);
  EXPECT_EQ(under[0].Key, "k1");
  EXPECT_EQ(under[1].Key, "k3");
  ASSERT_EQ(p.unstored.size(), 1u);
  EXPECT_EQ(p.unstored[0].Key, "k2");
}

// A result without rejections or problems gives an empty string, with no heading, so callers can
// append the block unconditionally.
TEST(ProblemsBlockTest, RejectionsThenProblemsQuoted) {
  EXPECT_EQ(problemsBlock(pipeline::input::Result{}), "");
  pipeline::input::Result r;
  // The key holds a quote and a tab to show that names are escaped when quoted: they print as \"
  // and \t, and a name cannot break the line layout.
  r.Rejected.push_back({.Key = "quorvand.example/in\"dex\t", .Source = "pod", .Err = core::Error("bad")});
  r.Rejected.push_back({.Key = "quorvand.example/x", .Source = "", .Err = core::Error("worse")});
  // This problem carries an annotation key, so its line shows that key and its source, not the
  // setting's path that comes first in the entry.
  r.Problems.push_back({{"logs-sampling-percent", nullptr, core::Error("sampling percent 150 is outside 0 to 100")},
                        "",
                        "quorvand.example/logs-sampling-percent",
                        "configuration:c1"});
  // Without a key the line falls back to the setting's path, again quoted, so the backslash is
  // doubled; without a source the brackets are left out.
  r.Problems.push_back({{"volume.a\\b-logs-glob", nullptr, core::Error("no name")}, "", "", ""});
  EXPECT_EQ(problemsBlock(r),
            "\nproblems:\n"
            "  \"quorvand.example/in\\\"dex\\t\" [pod]: rejected: bad\n"
            "  \"quorvand.example/x\": rejected: worse\n"
            "  \"quorvand.example/logs-sampling-percent\" [configuration:c1]: sampling percent 150 is outside 0 to "
            "100\n"
            "  \"volume.a\\\\b-logs-glob\": no name\n");
}

// ---- The wait for the worker ------------------------------------------

TEST(AwaitWorkerTest, TheWorkersOutcomeBeforeTheTimer) {
  // Nobody advances this clock, so the limit cannot run out and only the worker's outcome can end
  // the wait.
  core::FakeClock clock;
  int released = 0;
  auto got = awaitWorker([] { return podOutcome{.found = true, .text = "t"}; }, kPodWait, clock,
                         [&] { ++released; });
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->found);
  EXPECT_EQ(got->text, "t");
  // The release runs even though the work had already finished, and exactly once, so a release
  // function must cope with having nothing left to stop.
  EXPECT_EQ(released, 1);
  // The timer was stopped.
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

// The work blocks until the release closes `unblock`, which happens only after the limit has
// passed. If the hand-off could block, or the release came after the join, the waiter would hang
// here.
TEST(AwaitWorkerTest, TimerFirstAndALateOutcomeIsDroppedWithoutBlocking) {
  core::FakeClock clock;
  core::Signal unblock;
  core::Signal waited;
  std::atomic<bool> workReturned{false};
  // Two levels, because two things can be missing: the outer one is empty until awaitWorker has
  // returned, the inner one is empty when the time ran out.
  std::optional<std::optional<podOutcome>> got;
  std::jthread waiter([&] {
    got = awaitWorker(
        [&] {
          // Stands for a stream read that only the release ends; the
          // outcome comes after the command stopped waiting.
          unblock.Wait();
          // Set on the worker's own task and read by the test thread, hence the atomic.
          workReturned = true;
          return podOutcome{.found = true, .text = "late"};
        },
        kPodWait, clock, [&] { unblock.Close(); });
    waited.Close();
  });
  // The timer must be registered before the clock moves. Advancing earlier would start the limit
  // from the later time, and the steps below would no longer add up to it.
  ASSERT_TRUE(clock.BlockUntilTimers(1));
  // Stops at 14.999 of the 15 seconds. The 50ms check that follows is real time: it gives a wait
  // that ends too early a chance to show itself.
  clock.Advance(kPodWait - 1ms);
  EXPECT_FALSE(waited.WaitFor(50ms));
  clock.Advance(1ms);
  // The join also makes `got` readable here, since the waiter thread wrote it without a lock.
  waiter.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
  // The outcome was dropped, yet the work had run to its end by the time awaitWorker returned,
  // which shows that the task was joined and not left behind.
  EXPECT_TRUE(workReturned);
}

// ---- The Kubernetes path against the loopback API server ---------------

class DescribeKubernetesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_.AddResource(testsupport::kubeapi::Pods());
    api_.AddResource(testsupport::kubeapi::Namespaces());
    api_.AddResource(
        pipeline::input::kube::client::testing::Kind("quorvand.example", "Configuration", "configurations", false));
    // The namespace carries an index annotation, so pods in "ns" that set no index of their own
    // show "index [namespace] = ns-index". Several tests rely on this value.
    api_.Apply(json{{"apiVersion", "v1"},
                    {"kind", "Namespace"},
                    {"metadata", {{"name", "ns"}, {"annotations", {{"quorvand.example/index", "ns-index"}}}}}}
                   .dump());
    fixture_ = std::make_unique<testsupport::kubeapi::InClusterFixture>(api_, "ns");
    // Only the general and Kubernetes sections are filled. The address, certificate and token come
    // from the fake server and its fixture, so both must exist by this point.
    auto conf = std::make_shared<configuration::Configuration>();
    conf->General = std::make_shared<configuration::GeneralConfig>();
    conf->General->Environment = "kubernetes";
    conf->GeneralKubernetes = std::make_shared<configuration::GeneralKubernetesConfig>();
    conf->GeneralKubernetes->ServiceURL = api_.URL();
    conf->GeneralKubernetes->TokenPath = fixture_->TokenPath();
    conf->GeneralKubernetes->CertPath = api_.CAFile();
    conf->GeneralKubernetes->Timeout = 20s;
    conf->GeneralKubernetes->MetadataTTL = 30s;
    cmd_.conf = conf;
    cmd_.envType = "kubernetes";
    cmd_.namespace_ = "ns";
    cmd_.podName = "p";
  }

  void applyPod(json annotations, const std::vector<std::string>& containers = {"app"}) {
    json statuses = json::array();
    json specs = json::array();
    for (const auto& c : containers) {
      specs.push_back({{"name", c}});
      statuses.push_back({{"name", c}, {"containerID", "containerd://" + c + "-id"}, {"image", "busybox"}});
    }
    api_.Apply(json{{"apiVersion", "v1"},
                    {"kind", "Pod"},
                    {"metadata", {{"name", "p"}, {"namespace", "ns"}, {"uid", "p-uid"}, {"annotations", annotations}}},
                    {"spec", {{"nodeName", "node-1"}, {"containers", specs}}},
                    {"status", {{"phase", "Running"}, {"containerStatuses", statuses}}}}
                   .dump());
  }

  void applyConfiguration(const std::string& name, json annotations, bool force) {
    json c{{"apiVersion", "quorvand.example/v1"},
           {"kind", "Configuration"},
           {"metadata", {{"name", name}, {"annotations", annotations}}},
           {"spec", json::object()}};
    // The field sits at the top level of the object, beside spec, and is left out altogether when
    // not wanted.
    if (force) c["force"] = true;
    api_.Apply(c.dump());
  }

  // The GETs of pods: how many were lists and watches; each must carry
  // both field selectors in its one fieldSelector value, and none for a
  // node.
  std::pair<int, int> podRequests(const std::string& pod = "p", const std::string& ns = "ns") {
    // Requests for other resources are skipped, so namespace and configuration reads do not affect
    // the counts. The selector checks run as expectations inside the loop, so calling this helper
    // is a test in itself, whatever is done with the counts.
    int lists = 0, watches = 0;
    for (const auto& r : api_.Requests()) {
      if (r.method != "GET" || r.path.find("/pods") == std::string::npos) continue;
      EXPECT_EQ(r.Params("fieldSelector"),
                std::vector<std::string>{"metadata.name=" + pod + ",metadata.namespace=" + ns})
          << r.path << "?" << r.query;
      EXPECT_THAT(r.query, Not(HasSubstr("nodeName"))) << r.query;
      const auto w = r.Param("watch");
      // A watch can be asked for with either spelling; a request without the parameter, or with
      // another value, counts as a list.
      if (w && (*w == "1" || *w == "true"))
        ++watches;
      else
        ++lists;
    }
    return {lists, watches};
  }

  // Members are destroyed in reverse order, so the server declared first outlives the fixture that
  // was built on it.
  testsupport::kubeapi::FakeAPIServer api_;
  std::unique_ptr<testsupport::kubeapi::InClusterFixture> fixture_;
  describeCmd cmd_;
};

TEST_F(DescribeKubernetesTest, PodWithItsOwnNamespaceAndConfigurationAnnotations) {
  // Gives the settings a third source beside the namespace and the pod, which must show up by name
  // as "configuration:c1".
  applyConfiguration("c1", {{"quorvand.example/source", "cfg-src"}}, true);
  // The last two values fail in different ways: "many" cannot be parsed and is rejected, while 150
  // parses but fails verification. Both end up in the problems block, and run() still succeeds.
  applyPod({{"quorvand.example/logs-output", "x"},
            {"quorvand.example/prometheus.metrics-password", "hunter2"},
            {"quorvand.example/logs-sampling-percent", "150"},
            {"quorvand.example/logs-fold-maxperminute", "many"}});
  auto out = cmd_.run();
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  const std::string& text = *out;
  // With a single definition and no container asked for, the heading has no "(container = ...)"
  // part.
  EXPECT_EQ(text.rfind("\napplied annotations for namespace = ns, pod = p:\n\n", 0), 0u) << text;
  for (const char* line : {
           "logs-output [pod] = x",
           "index [namespace] = ns-index",
           "logs-index [namespace, via index] = ns-index",
           "source [configuration:c1] = cfg-src",
           "prometheus.metrics-password [pod] = REDACTED",
           "type = ",
           "host = ",
       })
    EXPECT_TRUE(hasLine(text, line)) << line << "\n" << text;
  EXPECT_THAT(text, Not(HasSubstr("hunter2")));
  EXPECT_THAT(text, HasSubstr("\nproblems:\n  \"quorvand.example/logs-fold-maxperminute\" [pod]: rejected: "));
  EXPECT_TRUE(hasLine(text, "  \"quorvand.example/logs-sampling-percent\" [pod]: sampling percent 150 is outside 0 "
                            "to 100"))
      << text;

  // Only the sum is checked, because the pod may be fetched by a list or by a watch that also
  // delivers the existing objects.
  auto [lists, watches] = podRequests();
  EXPECT_GE(lists + watches, 1);
}

// The containers are given as web, app, so the order of the output cannot come from the pod's own
// order.
TEST_F(DescribeKubernetesTest, SeveralDefinitionsPodWideFirstThenContainersInByteOrder) {
  applyPod({{"quorvand.example/web--index", "w"}, {"quorvand.example/app--index", "a"}}, {"web", "app"});
  auto out = cmd_.run();
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  const std::string header = "\napplied annotations for namespace = ns, pod = p (container = ";
  // With several definitions each heading names its container, and the pod-wide one prints an
  // empty name: "(container = ):".
  const size_t pod = out->find(header + "):\n\n");
  const size_t app = out->find(header + "app):\n\n");
  const size_t web = out->find(header + "web):\n\n");
  ASSERT_EQ(pod, 0u) << *out;
  ASSERT_NE(app, std::string::npos) << *out;
  ASSERT_NE(web, std::string::npos) << *out;
  EXPECT_LT(app, web);
  // Cutting the text at web's heading keeps the sections before it from satisfying the check.
  EXPECT_TRUE(hasLine(out->substr(web), "index [pod, via web--index] = w")) << *out;
  EXPECT_THAT(*out, Not(HasSubstr("\nproblems:\n")));
}

TEST_F(DescribeKubernetesTest, ContainerFlagPicksItsDefinitionOrThePodWideOne) {
  applyPod({{"quorvand.example/web--index", "w"}, {"quorvand.example/host", "h"}}, {"web", "db"});
  cmd_.containerName = "web";
  auto web = cmd_.run();
  ASSERT_TRUE(web.has_value()) << web.error().Message();
  EXPECT_EQ(web->rfind("\napplied annotations for namespace = ns, pod = p (container = web):\n\n", 0), 0u) << *web;
  EXPECT_TRUE(hasLine(*web, "index [pod, via web--index] = w")) << *web;

  // No annotation names db, so it has no definition of its own. The pod-wide one is printed under
  // db's heading, and its labels carry no container key.
  cmd_.containerName = "db";
  auto db = cmd_.run();
  ASSERT_TRUE(db.has_value()) << db.error().Message();
  EXPECT_EQ(db->rfind("\napplied annotations for namespace = ns, pod = p (container = db):\n\n", 0), 0u) << *db;
  EXPECT_TRUE(hasLine(*db, "index [namespace] = ns-index")) << *db;
  EXPECT_TRUE(hasLine(*db, "host [pod] = h")) << *db;
  // The first heading starts at offset 1, after the newline, so a search from offset 5 can only
  // find a second one. There must be none: asking for one container prints one definition.
  EXPECT_EQ(db->find("applied annotations", 5), std::string::npos) << *db;
}

TEST_F(DescribeKubernetesTest, APodOfOneNameInTwoNamespacesIsTakenFromTheOneAsked) {
  // A StatefulSet's pod name repeats in every namespace it runs in; the
  // pod of the namespace listed first must not stand in for the other.
  for (const std::string ns : {"dev", "prod"}) {
    // Both pods are named web-0 and differ in namespace, uid and index value, so the printed index
    // tells which of them was taken.
    api_.Apply(json{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}}.dump());
    api_.Apply(json{{"apiVersion", "v1"},
                    {"kind", "Pod"},
                    {"metadata",
                     {{"name", "web-0"},
                      {"namespace", ns},
                      {"uid", ns + "-uid"},
                      {"annotations", {{"quorvand.example/index", ns + "-index"}}}}},
                    {"spec", {{"nodeName", "node-1"}, {"containers", {{{"name", "app"}}}}}},
                    {"status",
                     {{"phase", "Running"},
                      {"containerStatuses",
                       {{{"name", "app"}, {"containerID", "containerd://" + ns + "-app"}, {"image", "busybox"}}}}}}}
                   .dump());
  }
  cmd_.namespace_ = "prod";
  cmd_.podName = "web-0";
  auto out = cmd_.run();
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(out->rfind("\napplied annotations for namespace = prod, pod = web-0:\n\n", 0), 0u) << *out;
  EXPECT_TRUE(hasLine(*out, "index [pod] = prod-index")) << *out;
  EXPECT_THAT(*out, Not(HasSubstr("dev-index")));
  // The arguments replace the defaults "p" and "ns", so the selectors are checked against the
  // namespace asked for.
  auto [lists, watches] = podRequests("web-0", "prod");
  EXPECT_GE(lists + watches, 1);
}

TEST_F(DescribeKubernetesTest, APodThatNeverAppearsTimesOutOnTheCommandsClock) {
  core::FakeClock clock;
  cmd_.clock = &clock;
  // A plain list, then the watch.
  auto conf = std::make_shared<configuration::Configuration>(*cmd_.conf);
  // Copying the configuration copies only the pointer to this section, so the section is copied as
  // well before it is changed. The command holds its configuration as const and cannot be edited
  // in place.
  conf->GeneralKubernetes = std::make_shared<configuration::GeneralKubernetesConfig>(*conf->GeneralKubernetes);
  conf->GeneralKubernetes->WatchList = false;
  cmd_.conf = conf;
  std::optional<core::Result<std::string>> got;
  core::Signal returned;
  std::jthread run([&] {
    got = cmd_.run();
    returned.Close();
  });
  // Wait for both events before moving the clock: the open watch shows that the worker is blocked
  // on a stream, and the registered timer shows that the limit is being counted.
  ASSERT_TRUE(api_.WaitForWatches(1));
  ASSERT_TRUE(clock.BlockUntilTimers(1));
  EXPECT_FALSE(returned.WaitFor(50ms));
  // Time passes on the fake clock alone, so the test does not spend the 15 seconds.
  clock.Advance(kPodWait);
  run.join();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->has_value());
  EXPECT_EQ(got->error().Message(),
            "could not find a pod with namespace ns and name p or timed out while waiting for the response from "
            "Kubernetes API");
  // The command returned, so the worker, blocked in the watch until the
  // stream was closed, has been joined.
  auto [lists, watches] = podRequests();
  EXPECT_GE(lists, 1);
  EXPECT_GE(watches, 1);
}

// ---- The Docker path against the fake engine ---------------------------

testsupport::FakeContainer fakeContainer(std::string id, std::string name,
                                         std::map<std::string, std::string> labels = {}) {
  testsupport::FakeContainer c;
  c.ID = std::move(id);
  c.Name = std::move(name);
  c.Labels = std::move(labels);
  return c;
}

class DescribeDockerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The engine listens on a socket inside the temporary directory. The directory is declared
    // before the engine, so it is removed only after the engine is gone.
    engine_ = std::make_unique<testsupport::FakeEngine>(dir_.path() / "docker.sock");
    auto conf = std::make_shared<configuration::Configuration>();
    conf->General = std::make_shared<configuration::GeneralConfig>();
    conf->GeneralDocker = std::make_shared<configuration::GeneralDockerConfig>();
    conf->GeneralDocker->URL = engine_->URL();
    conf->GeneralDocker->Timeout = 10s;
    cmd_.conf = conf;
    cmd_.envType = "docker";
  }
  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::FakeEngine> engine_;
  describeCmd cmd_;
};

TEST_F(DescribeDockerTest, FirstContainerWithTheTrimmedNameInAnyCase) {
  engine_->AddContainer(fakeContainer("a1", "web", {{"quorvand.example/index", "i"},
                                                              {"quorvand.example/logs-sampling-percent", "x"}}));
  // Its name differs from the first only in case, so both match " Web ". The first one listed must
  // win, which the value "i" and the heading "web" confirm.
  engine_->AddContainer(fakeContainer("a2", "WEB", {{"quorvand.example/index", "second"}}));
  cmd_.containerName = " Web ";
  auto out = cmd_.run();
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  // The heading shows the container's own name, not the text typed with its spaces and capital.
  EXPECT_EQ(out->rfind("\napplied annotations for web:\n\n", 0), 0u) << *out;
  EXPECT_TRUE(hasLine(*out, "index = i")) << *out;
  // Labels have no separate source to report, so an inherited value shows just "[via index]" and a
  // directly set one has no brackets.
  EXPECT_TRUE(hasLine(*out, "logs-index [via index] = i")) << *out;
  EXPECT_THAT(*out, HasSubstr("\nproblems:\n  \"quorvand.example/logs-sampling-percent\": rejected: "));
}

TEST_F(DescribeDockerTest, UnknownAndPartiallyListedContainers) {
  engine_->AddContainer(fakeContainer("a1", "web"));
  cmd_.containerName = "x";
  auto missing = cmd_.run();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "container is not found x");

  engine_->AddContainer(fakeContainer("b2", "broken"));
  // The container is still listed, but reading its details fails, which turns the listing into a
  // partial one instead of an error for the whole call.
  engine_->On("/containers/b2/json", [](const testsupport::HTTPRequest&, int) -> std::optional<testsupport::HTTPAnswer> {
    return testsupport::FakeEngine::Status(500, "boom");
  });
  auto partial = cmd_.run();
  ASSERT_FALSE(partial.has_value());
  // Only the beginning is compared, as the message goes on with the cause. It differs from
  // "container is not found x" because the missing container may be the one that could not be
  // read.
  EXPECT_EQ(partial.error().Message().rfind(
                "container x is not among the containers that could be described. some containers could not be "
                "described",
                0),
            0u)
      << partial.error().Message();
  // The wrapped error must still be recognisable by identity, so callers need not compare message
  // text.
  EXPECT_TRUE(core::Is(partial.error(), pipeline::input::docker::client::ErrPartialListing));

  // What the partial listing holds can still be described.
  cmd_.containerName = "web";
  auto web = cmd_.run();
  ASSERT_TRUE(web.has_value()) << web.error().Message();
  EXPECT_EQ(web->rfind("\napplied annotations for web:\n\n", 0), 0u);
}

TEST_F(DescribeDockerTest, AListingThatFailsEndsTheCommand) {
  // Here the list request itself fails, so there are no containers to choose from and the look-up
  // by name is not reached.
  engine_->On("/containers/json", [](const testsupport::HTTPRequest&, int) -> std::optional<testsupport::HTTPAnswer> {
    return testsupport::FakeEngine::Status(500, "boom");
  });
  cmd_.containerName = "web";
  auto out = cmd_.run();
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Message().rfind("failed to get containers. ", 0), 0u) << out.error().Message();
}

TEST(DescribeDispatchTest, OnlyTheFlagsEnvironmentCounts) {
  auto conf = std::make_shared<configuration::Configuration>();
  conf->General = std::make_shared<configuration::GeneralConfig>();
  conf->General->Environment = "kubernetes";
  const std::string serves = "describe serves docker, kubernetes and openshift";
  // The configuration names kubernetes throughout, yet an empty flag is still refused. Matching is
  // by exact case, so "Kubernetes" counts as unknown, and the rejected value is quoted in the
  // message.
  for (const auto& [env, want] : std::vector<std::pair<std::string, std::string>>{
           {"", "no environment: " + serves + "; name one with -environment"},
           {"linux", "unknown environment \"linux\": " + serves},
           {"macos", "unknown environment \"macos\": " + serves},
           {"Kubernetes", "unknown environment \"Kubernetes\": " + serves}}) {
    // A namespace and a pod are filled in, so the refusal can only come from the environment.
    describeCmd cmd{.conf = conf, .envType = env, .namespace_ = "ns", .podName = "p", .containerName = ""};
    auto out = cmd.run();
    ASSERT_FALSE(out.has_value()) << env;
    EXPECT_EQ(out.error().Message(), want) << env;
  }
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::cmd::describe
