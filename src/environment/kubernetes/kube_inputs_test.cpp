/*
 * Runs the events and watch set-ups against a fake API server and a recording output. The fixture
 * supplies client, configuration and output factory; a test edits the configuration, calls a
 * set-up and passes the result through a helper that checks it and keeps the closers for
 * tear-down. Debug lines are captured to tell an input that is off from one that was built. The
 * relist tests go further and follow events through the running pipeline to the output.
 */
#include "environment/kubernetes/kube_inputs.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "configuration/configuration.h"
#include "configuration/general.h"
#include "configuration/inputs_stats.h"
#include "configuration/outputs.h"
#include "core/kubernetes/api/client.h"
#include "pipeline/input/kube/client/client_testutil.h"
#include "pipeline/output/factory.h"
#include "pipeline/output/testing/fakes.h"
#include "pipeline/running_pipeline.h"
#include "tests/support/kubeapi/kubeapi.h"
#include "tests/support/log_capture.h"

namespace quorvand::environment::kubernetes {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::LogCapture;
using testsupport::kubeapi::FakeAPIServer;

// The members are public because a free helper function below works on the fixture from outside
// the test bodies.
class KubeInputsTest : public ::testing::Test {
 public:
  // The resources are registered on the fake server before the client is made for it. Timeout and
  // metadata TTL are set explicitly because the set-ups hand both to the inputs.
  void SetUp() override {
    api_.AddResource(testsupport::kubeapi::Namespaces());
    api_.AddResource(pipeline::input::kube::client::testing::Kind("", "Event", "events"));
    api_.AddResource(pipeline::input::kube::client::testing::Kind("", "ConfigMap", "configmaps"));
    client_ = pipeline::input::kube::client::testing::ClientFor(api_);
    conf_ = std::make_shared<configuration::Configuration>();
    conf_->General = std::make_shared<configuration::GeneralConfig>();
    conf_->General->Environment = "kubernetes";
    conf_->GeneralKubernetes = std::make_shared<configuration::GeneralKubernetesConfig>();
    conf_->GeneralKubernetes->Timeout = 10s;
    conf_->GeneralKubernetes->MetadataTTL = 1min;
    output_ = std::make_shared<pipeline::output::testing::RecordingOutput>("splunk");
    factory_ = pipeline::output::NewFactory();
    // Whatever the router sends through this factory ends in the recording output, where the tests
    // can read it.
    factory_->Register("", std::make_shared<pipeline::output::testing::FakeBuilder>("splunk", output_));
  }
  // Stops the pipelines that the tests started while the fake server and the output, which are
  // fixture members, still exist.
  void TearDown() override {
    for (auto& c : closers_) (void)c.Closer->Close();
  }
  // Builds a new context on every call, but over the same configuration object, so changes a test
  // makes to the configuration beforehand are seen by the set-up.
  SystemContext ctx() {
    SystemContext s;
    s.Configuration = conf_;
    s.BaseFields = std::make_shared<pipeline::EventFields>();
    s.Annotations.Host = "node-1";
    s.OutputFactory = factory_;
    return s;
  }
  // Does three jobs: asserts success, checks the order of 100, and takes the closers over for
  // tear-down. A result that skips this helper would leave its pipelines unclosed. The names come
  // back sorted, so that a test does not depend on the order of the section map; the kept closers
  // stay in the order they were returned.
  std::vector<std::string> names(const core::Result<std::vector<ContextClosable>>& got) {
    std::vector<std::string> out;
    // The streamed message is evaluated on failure alone, which is why reading the error here is
    // fine for a good result.
    EXPECT_TRUE(got) << got.error().Message();
    if (!got) return out;
    for (const auto& c : *got) {
      EXPECT_EQ(c.Order, 100);
      out.push_back(c.Name);
      closers_.push_back(c);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // The closer is stored as an interface, so the name has to be reached by a cast; another kind of
  // closer gives an empty name and fails the comparison.
  std::string pipelineName(const ContextClosable& c) {
    auto* p = dynamic_cast<pipeline::RunningPipeline*>(c.Closer.get());
    return p ? p->name() : "";
  }

  FakeAPIServer api_;
  std::shared_ptr<core::kubernetes::api::Client> client_;
  std::shared_ptr<configuration::Configuration> conf_;
  std::shared_ptr<pipeline::output::testing::RecordingOutput> output_;
  std::shared_ptr<pipeline::output::Factory> factory_;
  std::vector<ContextClosable> closers_;
};

// Each row sets the section and the two output sections anew. The pair with a Splunk output shows
// that the type decides there, and the Elasticsearch row shows that a missing type does no harm
// without Splunk.
TEST_F(KubeInputsTest, TheEventsInputIsOffWithoutASectionWhenDisabledOrWithoutATypeBesideASplunkOutput) {
  struct Case {
    const char* name;
    bool section, disabled, splunk, es;
    std::string type;
    bool built;
  };
  for (const Case& c : std::vector<Case>{{"no section", false, false, false, false, "", false},
                                         {"disabled", true, true, false, false, "kube:events", false},
                                         {"splunk without type", true, false, true, false, "", false},
                                         {"splunk with type", true, false, true, false, "kube:events", true},
                                         {"elasticsearch only", true, false, false, true, "", true}}) {
    SCOPED_TRACE(c.name);
    conf_->InputKubernetesEvents = nullptr;
    if (c.section) {
      conf_->InputKubernetesEvents = std::make_shared<configuration::InputKubernetesEventsConfig>();
      conf_->InputKubernetesEvents->Disabled = c.disabled;
      conf_->InputKubernetesEvents->Type = c.type;
    }
    // Both output sections are reset for each row, so a Splunk section from an earlier row cannot
    // switch a later one off.
    conf_->OutputSplunk = c.splunk ? std::make_shared<configuration::OutputSplunkConfig>() : nullptr;
    conf_->OutputElasticSearch = c.es ? std::make_shared<configuration::OutputElasticSearchConfig>() : nullptr;
    // The capture lives for one row, which is what makes the expected count of 1 hold for every
    // row that is off.
    LogCapture logs("quorvand/environment/kubernetes", "debug");
    auto got = setupKubernetesEvents(ctx(), client_, {});
    if (c.built) {
      EXPECT_EQ(names(got), std::vector<std::string>{"kubernetes-events"});
      // The closer just built is the last one kept, even though rows before it may have added
      // their own.
      EXPECT_EQ(pipelineName(closers_.back()), "kube-events-collector");
    } else {
      EXPECT_EQ(names(got), std::vector<std::string>{});
      EXPECT_EQ(logs.Count("DEBUG", "kubernetes events collection is disabled"), 1) << logs.Text();
    }
  }
}

// Events seen by the output, by name.
std::vector<std::string> eventNames(const pipeline::output::testing::RecordingOutput& out) {
  std::vector<std::string> names;
  // The published message holds the watched Event under "object". A message without that path
  // makes the conversion to a string throw, so it fails the test instead of being passed over.
  for (const auto* ev : out.Events()) names.push_back(json::parse(ev->Message.view())["object"]["metadata"]["name"]);
  return names;
}

std::string kubeEvent(const std::string& name) {
  return json({{"apiVersion", "v1"}, {"kind", "Event"}, {"metadata", {{"name", name}, {"namespace", "shop"}}}}).dump();
}

// Two Events are read; the watch ends cleanly, so the next one lists again
// and replays them; then a third Event is made. What the output got, sorted.
std::vector<std::string> afterARelist(KubeInputsTest& t, FakeAPIServer& api, std::optional<bool> reduce,
                                      size_t want) {
  api.Apply(R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"shop"}})");
  api.Apply(kubeEvent("e1"));
  api.Apply(kubeEvent("e2"));
  // No type is set, yet the input is built: the configuration has no Splunk section, and the
  // recording output's name "splunk" plays no part in that decision.
  t.conf_->InputKubernetesEvents = std::make_shared<configuration::InputKubernetesEventsConfig>();
  t.conf_->InputKubernetesEvents->ReduceDuplicateEvents = reduce;
  auto got = setupKubernetesEvents(t.ctx(), t.client_, {});
  EXPECT_EQ(t.names(got), std::vector<std::string>{"kubernetes-events"});
  EXPECT_TRUE(t.output_->WaitPublished(2));
  // The watch has to be open before it is closed in the next step; otherwise there would be
  // nothing to end and no second list to provoke.
  EXPECT_TRUE(api.WaitForWatches(1));
  api.CloseWatches();
  api.Apply(kubeEvent("e3"));
  // The count depends on reducing: the first list gives 2, the replay adds 0 or 2, and e3 adds 1,
  // so 3 with reducing and 5 without.
  EXPECT_TRUE(t.output_->WaitPublished(static_cast<int>(want)));
  // The replayed Events come in the same list as, or before, the new one.
  auto names = eventNames(*t.output_);
  std::sort(names.begin(), names.end());
  return names;
}

// The section leaves the option unset, which the set-up reads as true: the replayed e1 and e2 do
// not appear a second time.
TEST_F(KubeInputsTest, DuplicatesAreReducedWhenTheSectionDoesNotSay) {
  EXPECT_EQ(afterARelist(*this, api_, std::nullopt, 3), (std::vector<std::string>{"e1", "e2", "e3"}));
}

// With an explicit false, e1 and e2 are published by both lists, while e3 was made later and
// appears once.
TEST_F(KubeInputsTest, DuplicatesPassWhenTheSectionTurnsReducingOff) {
  EXPECT_EQ(afterARelist(*this, api_, false, 5), (std::vector<std::string>{"e1", "e1", "e2", "e2", "e3"}));
}

// Three sections, one of them disabled, must give two closers and two differently named pipelines,
// plus one debug line for the section that is off.
TEST_F(KubeInputsTest, EveryWatchSectionGetsItsPipelineAndCloser) {
  for (auto name : {"pods", "nodes", "off"}) {
    auto s = std::make_shared<configuration::InputKubernetesWatchConfig>();
    s->APIVersion = "v1";
    s->Kind = "ConfigMap";
    s->Refresh = 10min;
    s->Disabled = std::string(name) == "off";
    conf_->InputKubernetesWatch[name] = s;
  }
  LogCapture logs("quorvand/environment/kubernetes", "debug");
  auto got = setupKubernetesWatch(ctx(), client_, {});
  EXPECT_EQ(names(got), (std::vector<std::string>{"kubernetes-watch-nodes", "kubernetes-watch-pods"}));
  std::vector<std::string> pipelines;
  for (const auto& c : closers_) pipelines.push_back(pipelineName(c));
  // Sorted because the closers are kept in the order of the set-up, which this test does not want
  // to fix.
  std::sort(pipelines.begin(), pipelines.end());
  EXPECT_EQ(pipelines, (std::vector<std::string>{"kube-watch-nodes", "kube-watch-pods"}));
  EXPECT_EQ(logs.Count("DEBUG", "input.kubernetes_watch::off is disabled"), 1);
}

// Covers both ways to end with no closer: first no sections at all, which logs the general line,
// then two disabled sections, which log a line each.
TEST_F(KubeInputsTest, AllWatchSectionsDisabledGiveOneDebugLineEachAndNoCloser) {
  LogCapture logs("quorvand/environment/kubernetes", "debug");
  EXPECT_EQ(names(setupKubernetesWatch(ctx(), client_, {})), std::vector<std::string>{});
  EXPECT_EQ(logs.Count("DEBUG", "kubernetes watch collection is disabled"), 1);
  for (auto name : {"a", "b"}) {
    auto s = std::make_shared<configuration::InputKubernetesWatchConfig>();
    s->Disabled = true;
    conf_->InputKubernetesWatch[name] = s;
  }
  EXPECT_EQ(names(setupKubernetesWatch(ctx(), client_, {})), std::vector<std::string>{});
  EXPECT_EQ(logs.Count("DEBUG", "input.kubernetes_watch::a is disabled"), 1);
  EXPECT_EQ(logs.Count("DEBUG", "input.kubernetes_watch::b is disabled"), 1);
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::environment::kubernetes
