/*
 * Takes in-memory pods through Plan and Build and checks the outcome in the metadata map and on
 * the gauge. The fixture makes a new factory for each test with output "splunk", index "stats" and
 * source "procs", so those values in an expectation mean that a default was kept. It passes no
 * pipe maker; the last test makes its own factory to see what a maker receives.
 */
#include "pipeline/input/kube/watcher/factories/procstats/procstats.h"

#include <gtest/gtest.h>

#include "core/metrics/metrics.h"
#include "pipeline/input/kube/client/pod_info.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::input::kube::watcher::factories::procstats {
namespace {

using client::ContainerInfo;
using client::PodInfo;

// The stat fields are what templates in the annotations are expanded over, and what the map entry
// copies.
std::shared_ptr<ContainerInfo> container(const std::string& id, const std::string& name, const std::string& state) {
  auto c = std::make_shared<ContainerInfo>();
  c->Runtime = "containerd";
  c->ID = id;
  c->Name = name;
  c->State = state;
  c->StatFields = std::make_shared<pipeline::EventFields>();
  c->StatFields->V.insert_or_assign("container_name", name);
  c->StatFields->V.insert_or_assign("namespace", std::string("shop"));
  return c;
}

std::shared_ptr<PodInfo> pod(std::vector<std::shared_ptr<ContainerInfo>> cs) {
  auto p = std::make_shared<PodInfo>();
  p->ID = "pod-uid";
  p->Name = "web-0";
  p->Namespace = "shop";
  p->Phase = "Running";
  for (auto& c : cs) p->Containers[c->ID] = c;
  return p;
}

// The factory's gauge is fetched again by its name. It outlives a single test, so the tests
// compare against a reading taken beforehand.
class ProcStatsFactoryTest : public ::testing::Test {
 protected:
  Made made_ = *NewFactory("kubetest", nullptr, "splunk", "stats", "procs", false, {});
  core::metrics::Gauge* gauge_ = core::metrics::GetGauge("kubetest_handlers(name=procstats)", "");
};

TEST_F(ProcStatsFactoryTest, PlansOneSortedUnitPerContainerKeyedByName) {
  EXPECT_EQ(made_.Factory->Name(), "procstats");
  // Given in reverse order to show the sorting. Container a is terminated but still gets a unit,
  // because b keeps the pod from counting as stopped.
  auto p = pod({container("id-b", "b", "Running"), container("id-a", "a", "Terminated")});
  auto units = made_.Factory->Plan(p);
  ASSERT_TRUE(units) << units.error().Message();
  ASSERT_EQ(units->size(), 2u);
  EXPECT_EQ((*units)[0].Key, "a");
  EXPECT_EQ((*units)[0].Source, "id-a");
  EXPECT_TRUE((*units)[0].Ephemeral);
  EXPECT_EQ((*units)[1].Key, "b");
  EXPECT_EQ((*units)[1].Source, "id-b");
  // Both fingerprints include the same pod part, so the difference must come from the containers
  // themselves.
  EXPECT_NE((*units)[0].Fingerprint, (*units)[1].Fingerprint);
}

TEST_F(ProcStatsFactoryTest, StoppedPodsAndNonPodsPlanNothing) {
  EXPECT_EQ(made_.Factory->Plan(nullptr).error().Message(), "invalid type");
  struct Case {
    std::string name;
    std::function<void(PodInfo&)> change;
  };
  // The first five rows make the pod count as stopped; the last leaves it running and switches off
  // its only container, so the empty list there comes from the loop over containers.
  const std::vector<Case> cases = {
      {"deleted", [](PodInfo& p) { p.Deleted = true; }},
      {"succeeded", [](PodInfo& p) { p.Phase = "Succeeded"; }},
      {"failed", [](PodInfo& p) { p.Phase = "Failed"; }},
      {"all terminated", [](PodInfo& p) { p.Containers.begin()->second->State = "Terminated"; }},
      {"no containers", [](PodInfo& p) { p.Containers.clear(); }},
      {"every container disabled",
       [](PodInfo& p) { p.Metadata.Annotations["quorvand.example/procstats-disabled"] = "true"; }},
  };
  for (const auto& c : cases) {
    auto p = pod({container("id-a", "a", "Running")});
    c.change(*p);
    auto units = made_.Factory->Plan(p);
    // Nothing to plan is a success with an empty list, unlike the null object above, which is an
    // error.
    ASSERT_TRUE(units) << c.name;
    EXPECT_TRUE(units->empty()) << c.name;
  }
}

TEST_F(ProcStatsFactoryTest, BuildStoresTheEntryAndCloseRemovesIt) {
  auto p = pod({container("id-a", "a", "Running"), container("id-b", "b", "Running")});
  // The prefixes "a--" and "b--" address one container each, so every setting here must show up in
  // one entry and be absent from the other.
  p->Metadata.Annotations = {{"quorvand.example/a--procstats-index", "{{namespace}}-procs"},
                             {"quorvand.example/a--procstats-hideargs", "true"},
                             {"quorvand.example/b--procstats-type", "t"}};
  auto units = made_.Factory->Plan(p);
  ASSERT_TRUE(units);
  const int64_t before = gauge_->Get().Value;
  auto ha = (*units)[0].Build();
  auto hb = (*units)[1].Build();
  ASSERT_TRUE(ha && *ha);
  ASSERT_TRUE(hb && *hb);
  // Counted per built unit, not per pod: one pod with two containers adds 2.
  EXPECT_EQ(gauge_->Get().Value, before + 2);

  auto a = made_.Metadata->Find("id-a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Annotations.Index, "shop-procs");  // expanded over the stat fields
  EXPECT_EQ(a->Annotations.Source, "procs");
  EXPECT_EQ(a->Annotations.Output, "splunk");
  EXPECT_EQ(a->HideArgs, std::optional<bool>(true));
  // Without a ResolvesToDevNull function only the name "devnull" counts, and the output here is
  // "splunk".
  EXPECT_FALSE(a->DevNull);
  ASSERT_NE(a->Fields, nullptr);
  EXPECT_NE(a->Fields->Lookup("container_name"), nullptr);

  auto b = made_.Metadata->Find("id-b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Annotations.Type, "t");
  EXPECT_EQ(b->Annotations.Index, "stats");  // only the type set: section's index and source stay
  EXPECT_EQ(b->Annotations.Source, "procs");
  // Container b has no hideargs annotation, so its entry says nothing about it; that differs from
  // false.
  EXPECT_EQ(b->HideArgs, std::nullopt);

  ASSERT_TRUE((*ha)->Close());
  auto again = (*ha)->Close();  // a second close changes nothing
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "already closed");
  EXPECT_FALSE(made_.Metadata->Find("id-a"));
  EXPECT_TRUE(made_.Metadata->Find("id-b"));
  // Container a was closed twice but the gauge fell once, leaving the count of b.
  EXPECT_EQ(gauge_->Get().Value, before + 1);
  // Draining must release the entry's count just as a plain close does.
  ASSERT_TRUE((*hb)->DrainAndClose());
  EXPECT_EQ(gauge_->Get().Value, before);
}

TEST_F(ProcStatsFactoryTest, IndexedOrMultipleOutputWarnsAndKeepsTheSectionOutput) {
  testsupport::LogCapture logs;
  struct Case {
    std::string output;
    std::string want;
    int warnings;
  };
  const std::vector<Case> cases = {
      {"devnull", "devnull", 0},
      {"splunk::a[idx]", "splunk", 1},
      {"splunk::a,splunk::b", "splunk", 1},
  };
  // The capture covers all rows, so the expected number of warnings is a running total: 0, then 1,
  // then 2.
  int warned = 0;
  for (const auto& c : cases) {
    auto p = pod({container("id-a", "a", "Running")});
    // No container prefix: the pod-wide entry applies to container a as well.
    p->Metadata.Annotations = {{"quorvand.example/procstats-output", c.output}};
    auto units = made_.Factory->Plan(p);
    ASSERT_TRUE(units);
    // The handler ends with this round of the loop and removes "id-a", so the next row finds its
    // own entry and not an earlier one.
    auto h = (*units)[0].Build();
    ASSERT_TRUE(h);
    auto v = made_.Metadata->Find("id-a");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->Annotations.Output, c.want) << c.output;
    EXPECT_EQ(v->DevNull, c.want == "devnull") << c.output;
    warned += c.warnings;
    EXPECT_EQ(logs.Count("pod stats input does not support index override with output"), warned) << c.output;
  }
}

TEST(ProcStatsPipeTest, PipeIsMadeFromTheSectionSettings) {
  bool sawDevNull = false;
  std::shared_ptr<MetadataMap> sawMap;
  EnrichParts parts;
  // Records its arguments and returns a null pipe, which NewFactory passes on without failing.
  parts.MakePipe = [&](bool isDevNull, std::shared_ptr<MetadataMap> m, core::ini::Regex, bool) {
    sawDevNull = isDevNull;
    sawMap = m;
    return std::shared_ptr<pipeline::Pipe>();
  };
  // Without a ResolvesToDevNull function the name "devnull" alone has to set the flag.
  auto made = NewFactory("kubetest2", nullptr, "devnull", "", "", true, {}, parts);
  ASSERT_TRUE(made);
  EXPECT_TRUE(sawDevNull);
  // Must be the very same map: a pipe given another one would never find the entries that builds
  // store.
  EXPECT_EQ(sawMap, made->Metadata);
}

}  // namespace
}  // namespace quorvand::pipeline::input::kube::watcher::factories::procstats
