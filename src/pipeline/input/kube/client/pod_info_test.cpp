/*
 * Exercises node selector matching, the merge that PodInfo::Final makes of a deleted pod and the
 * record held before it, the fields that the fingerprints cover, and the parsing and caching of
 * annotation configuration. The helpers build records by hand and put the given IP into the pod_ip
 * field, so one value tells which record a field set came from. Sharing is checked by comparing
 * addresses, and parsing by the growth of a process-wide counter, which is why those tests compare
 * differences and not absolute counts.
 */
#include "pipeline/input/kube/client/pod_info.h"

#include <gtest/gtest.h>

#include "core/metrics/vec.h"
#include "pipeline/input/kube/client/node_info.h"
#include "pipeline/watcher/fingerprint.h"

namespace quorvand::pipeline::input::kube::client {
namespace { inline namespace QUORVAND_UNITY_ID {

// ---- Node selectors ----

struct TermCase {
  // Becomes the suffix of the generated test's name, so it must be unique in the table and made of
  // letters and digits.
  std::string name;
  NodeSelectorTerm term;
  bool want;
};

class NodeSelectorTermTest : public ::testing::TestWithParam<TermCase> {};

TEST_P(NodeSelectorTermTest, MatchesTheNode) {
  NodeInfo node;
  node.Metadata.Name = "node-a";
  // "cores" holds a number as text for Gt and Lt to compare; "zone" holds one that is not a
  // number, which GtNotANumber needs.
  node.Metadata.Labels = {{"zone", "z1"}, {"cores", "16"}};
  EXPECT_EQ(GetParam().term.matches(node), GetParam().want);
}

// The less obvious rules: an empty term matches no node; a missing label satisfies NotIn but not
// In; Gt needs a single value, so 16 > 8 matches while {"8", "9"} fails although 16 exceeds both.
// Of the fields, only metadata.name is matched, and Exists on it fails even though the node has a
// name. In AllMustMatch the zone expression holds and the name does not, so the term fails.
INSTANTIATE_TEST_SUITE_P(
    Terms, NodeSelectorTermTest,
    ::testing::Values(
        TermCase{"Empty", {}, false},
        TermCase{"InLabel", {.MatchExpressions = {{"zone", "In", {"z0", "z1"}}}}, true},
        TermCase{"InMissingLabel", {.MatchExpressions = {{"rack", "In", {"r1"}}}}, false},
        TermCase{"NotInMissingLabel", {.MatchExpressions = {{"rack", "NotIn", {"r1"}}}}, true},
        TermCase{"NotInListedValue", {.MatchExpressions = {{"zone", "NotIn", {"z1"}}}}, false},
        TermCase{"Exists", {.MatchExpressions = {{"zone", "Exists", {}}}}, true},
        TermCase{"DoesNotExist", {.MatchExpressions = {{"zone", "DoesNotExist", {}}}}, false},
        TermCase{"GtOneValue", {.MatchExpressions = {{"cores", "Gt", {"8"}}}}, true},
        TermCase{"GtTwoValues", {.MatchExpressions = {{"cores", "Gt", {"8", "9"}}}}, false},
        TermCase{"GtNotANumber", {.MatchExpressions = {{"zone", "Gt", {"1"}}}}, false},
        TermCase{"LtOneValue", {.MatchExpressions = {{"cores", "Lt", {"8"}}}}, false},
        TermCase{"UnknownOperator", {.MatchExpressions = {{"zone", "Matches", {"z1"}}}}, false},
        TermCase{"FieldName", {.MatchFields = {{"metadata.name", "In", {"node-a"}}}}, true},
        TermCase{"FieldNameNotIn", {.MatchFields = {{"metadata.name", "NotIn", {"node-a"}}}}, false},
        TermCase{"FieldOtherThanName", {.MatchFields = {{"metadata.uid", "In", {"node-a"}}}}, false},
        TermCase{"FieldExists", {.MatchFields = {{"metadata.name", "Exists", {}}}}, false},
        TermCase{"AllMustMatch",
                 {.MatchExpressions = {{"zone", "In", {"z1"}}}, .MatchFields = {{"metadata.name", "In", {"node-b"}}}},
                 false}),
    [](const auto& info) { return info.param.name; });

// ---- Records ----

std::shared_ptr<EventFields> fields(std::initializer_list<std::pair<std::string, std::string>> kv) {
  auto f = std::make_shared<EventFields>();
  // A name given twice keeps its last value.
  for (const auto& [k, v] : kv) f->V.insert_or_assign(k, v);
  return f;
}

std::string text(const EventFields* f, const std::string& name) {
  if (f == nullptr) return "<none>";
  const FieldValue* v = f->V.get(name);
  return v == nullptr ? "<none>" : std::get<std::string>(*v);
}

std::shared_ptr<ContainerInfo> container(const std::string& id, const std::string& name, const EventFields& pod) {
  auto c = std::make_shared<ContainerInfo>();
  c->ID = id;
  c->Name = name;
  c->Runtime = "containerd";
  c->Path = id + "/" + name;
  // A copy, so that the container's own fields do not end up in the pod's set.
  c->Fields = std::make_shared<EventFields>(pod);
  c->Fields->V.insert_or_assign("container_id", id);
  // The order matters: copied after container_id is set and before container_runtime is,
  // StatFields has the first and lacks the second.
  c->StatFields = std::make_shared<EventFields>(*c->Fields);
  c->Fields->V.insert_or_assign("container_runtime", "containerd");
  return c;
}

// A pod named web with its pod fields (and the pod's IP as a field that
// differs between reports).
std::shared_ptr<PodInfo> pod(const std::string& ip, bool unresolved, std::vector<std::string> containerIDs) {
  auto p = std::make_shared<PodInfo>();
  p->ID = "uid-1";
  p->Name = "web";
  p->Namespace = "shop";
  p->Path = "web/shop";
  p->IP = ip;
  p->Phase = "Running";
  // Only pod_ip varies with the arguments; it marks the report that a field set was built from.
  p->Metadata.Fields = fields({{"pod_name", "web"}, {"pod_ip", ip}, {"namespace", "shop"}});
  p->Metadata.Unresolved = unresolved;
  p->Metadata.Labels = InternMap(StringMap{{"app", "web"}});
  // Each container gets its own copy of the pod fields, so rebasing one container's fields can be
  // told apart from sharing the pod's set.
  for (const auto& id : containerIDs) p->Containers[id] = container(id, "c-" + id, *p->Metadata.Fields);
  return p;
}

// Starts a new fingerprint for each call, so two sums are equal only when what the two pods wrote
// is.
std::string fingerprint(const PodInfo& p) {
  auto fp = watcher::NewFingerprint();
  p.WriteFingerprint(fp);
  return fp.Sum();
}

TEST(PodFinalTest, PreviousThatIsNotAPodGivesTheReceiverTrustedWhenResolved) {
  // Has the same key as the pod but another type, so only the type can make Final disregard it.
  struct other : watcher::Object {
    std::string Key() const override { return "uid-1"; }
  };
  for (bool unresolved : {false, true}) {
    auto p = pod("10.0.0.1", unresolved, {"a"});
    auto got = p->Final(std::make_shared<other>());
    // Compares addresses: with nothing to merge, Final hands back the record itself and makes no
    // copy. That is why the pod has to be held by a shared_ptr.
    EXPECT_EQ(got.State.get(), p.get());
    EXPECT_EQ(got.Trusted, !unresolved);
    auto none = p->Final(nullptr);
    EXPECT_EQ(none.State.get(), p.get());
  }
}

// A previous record with incomplete metadata has nothing worth keeping over a complete receiver.
// The receiver comes back itself, with its own fields, even though it also brings the new
// container b.
TEST(PodFinalTest, UnresolvedPreviousIsDroppedForAResolvedReceiver) {
  auto prev = pod("10.0.0.1", true, {"a"});
  auto p = pod("10.0.0.2", false, {"a", "b"});
  auto got = p->Final(prev);
  EXPECT_EQ(got.State.get(), p.get());
  EXPECT_TRUE(got.Trusted);
}

TEST(PodFinalTest, NewContainerTakesConfiguredAnnotationsOfTheReceiverAndThePreviousPodFields) {
  auto prev = pod("10.0.0.1", false, {"a"});
  prev->AnnotationsSubdomain = "team1";
  // Three fates to follow: index is the pod's own annotation, sourcetype is configured in both
  // records, and gone is configured only in the previous one.
  prev->Metadata.Annotations = {{"quorvand.example/index", "pod-index"},
                                {"quorvand.example/sourcetype", "from-old-config"},
                                {"quorvand.example/gone", "old"}};
  prev->Metadata.AnnotationSources = {{"quorvand.example/index", "pod"},
                                      {"quorvand.example/sourcetype", "configuration:old"},
                                      {"quorvand.example/gone", "configuration:old"}};
  auto p = pod("10.0.0.2", false, {"a", "b"});
  p->Phase = "Succeeded";
  p->Deleted = true;
  // Here index has changed on the pod itself, sourcetype comes from another configuration, and
  // host is configured for the first time.
  p->Metadata.Annotations = {{"quorvand.example/index", "changed-on-pod"},
                             {"quorvand.example/sourcetype", "from-new-config"},
                             {"quorvand.example/host", "new-host"}};
  p->Metadata.AnnotationSources = {{"quorvand.example/index", "pod"},
                                   {"quorvand.example/sourcetype", "configuration:new"},
                                   {"quorvand.example/host", "configuration:new"}};
  auto got = p->Final(prev);
  ASSERT_TRUE(got.Trusted);
  auto fin = std::dynamic_pointer_cast<const PodInfo>(got.State);
  ASSERT_TRUE(fin);
  // Records are shared read-only once handed on, so a merge has to produce a new one.
  EXPECT_NE(fin.get(), p.get());
  // Identity and status from the receiver; subdomain from the previous pod.
  EXPECT_EQ(fin->IP, "10.0.0.2");
  EXPECT_EQ(fin->Phase, "Succeeded");
  EXPECT_TRUE(fin->Deleted);
  EXPECT_EQ(fin->AnnotationsSubdomain, "team1");
  // The pod's own annotation stays the previous one; configured ones follow.
  EXPECT_EQ(fin->Metadata.Annotations, (StringMap{{"quorvand.example/index", "pod-index"},
                                                  {"quorvand.example/sourcetype", "from-new-config"},
                                                  {"quorvand.example/host", "new-host"}}));
  // The source moves together with its annotation; keeping the old source would attribute the new
  // value to the wrong configuration.
  EXPECT_EQ(fin->Metadata.AnnotationSources.at("quorvand.example/sourcetype"), "configuration:new");
  EXPECT_EQ(fin->Metadata.Fields.get(), prev->Metadata.Fields.get());
  // Container a was known: the previous field sets. Container b is new: its
  // own fields kept, its pod fields those of the previous pod.
  EXPECT_EQ(fin->Containers.at("a")->Fields.get(), prev->Containers.at("a")->Fields.get());
  EXPECT_EQ(fin->Containers.at("a")->StatFields.get(), prev->Containers.at("a")->StatFields.get());
  const auto& b = *fin->Containers.at("b");
  EXPECT_EQ(text(b.Fields.get(), "pod_ip"), "10.0.0.1");
  EXPECT_EQ(text(b.Fields.get(), "container_id"), "b");
  EXPECT_EQ(text(b.Fields.get(), "container_runtime"), "containerd");
  EXPECT_EQ(text(b.StatFields.get(), "pod_ip"), "10.0.0.1");
  // StatFields is rebased from its own set and not copied from Fields, or the runtime would show
  // up here.
  EXPECT_EQ(text(b.StatFields.get(), "container_runtime"), "<none>");
  // The receiver's own container record is left as it was.
  EXPECT_EQ(text(p->Containers.at("b")->Fields.get(), "pod_ip"), "10.0.0.2");
}

// Trust depends on where the data comes from. Container b is known only through the receiver's
// incomplete metadata, so that result is not final. With container a alone, the fields are taken
// from the resolved previous pod, and the receiver's gap does not matter.
TEST(PodFinalTest, UnresolvedReceiverWithANewContainerIsNotTrusted) {
  auto prev = pod("10.0.0.1", false, {"a"});
  EXPECT_FALSE(pod("10.0.0.2", true, {"a", "b"})->Final(prev).Trusted);
  auto same = pod("10.0.0.2", true, {"a"})->Final(prev);
  EXPECT_TRUE(same.Trusted);
  EXPECT_EQ(std::dynamic_pointer_cast<const PodInfo>(same.State)->Metadata.Fields.get(), prev->Metadata.Fields.get());
}

TEST(PodFingerprintTest, IgnoresStatusAndLabelOrder) {
  auto a = pod("10.0.0.1", false, {"a"});
  auto b = pod("10.0.0.9", false, {"a"});
  // The field sets are part of the fingerprint and contain pod_ip, so they are made the same here;
  // what still differs is status and the IP member.
  b->Metadata.Fields = a->Metadata.Fields;  // the pod fields are what the units see
  b->Phase = "Failed";
  b->Containers.at("a")->State = "Terminated";
  b->Containers.at("a")->RestartCount = 3;
  EXPECT_EQ(fingerprint(*a), fingerprint(*b));

  StringMap forward, backward;
  for (int i = 0; i < 10; ++i) forward.emplace("k" + std::to_string(i), "v");
  a->Metadata.Labels = InternMap(forward);
  // Inserts the same ten labels in the reverse of the first map's iteration order.
  for (auto it = forward.rbegin(); it != forward.rend(); ++it) backward.insert(backward.end(), *it);
  b->Metadata.Labels = InternMap(backward);
  EXPECT_EQ(a->Metadata.Labels.get(), b->Metadata.Labels.get());  // one shared copy
  EXPECT_EQ(fingerprint(*a), fingerprint(*b));

  // The counterpart to the equalities above: a changed annotation must change the sum, which also
  // shows that the sum is not constant.
  b->Metadata.Annotations["quorvand.example/index"] = "x";
  EXPECT_NE(fingerprint(*a), fingerprint(*b));
}

TEST(InternMapTest, EqualMapsShareOneCopyWhileHeld) {
  EXPECT_EQ(InternMap(nullptr), nullptr);
  StringMap m{{"interned-test", "1"}};
  auto a = InternMap(m);
  // Interned from a separate copy, so the equal address below can only come from matching
  // contents.
  auto b = InternMap(StringMap(m));
  EXPECT_EQ(a.get(), b.get());
  EXPECT_NE(InternMap(StringMap{{"interned-test", "2"}}).get(), a.get());
}

TEST(ContainerAndVolumeFingerprintTest, WriteTheirIdentity) {
  auto p = pod("10.0.0.1", false, {"a"});
  auto sum = [](const auto& rec) {
    auto fp = watcher::NewFingerprint();
    rec.WriteFingerprint(fp);
    return fp.Sum();
  };
  // Works on a copy, so the pod's own container record stays unchanged.
  ContainerInfo c = *p->Containers.at("a");
  std::string before = sum(c);
  // Process ID and state change while a container runs and must not look like a new container; the
  // path is part of its identity.
  c.Pid = 42;
  c.State = "Running";
  EXPECT_EQ(sum(c), before);
  c.Path = "other";
  EXPECT_NE(sum(c), before);
  VolumeInfo v{.Name = "data", .Type = "persistentVolumeClaim", .PVCNamespace = "shop", .PVCClaimName = "data"};
  std::string vbefore = sum(v);
  // Binding a claim fills in these two later and must leave the sum alone, whereas another claim
  // name means another volume.
  v.PVCBound = true;
  v.PVCName = "pv-1";
  EXPECT_EQ(sum(v), vbefore);
  v.PVCClaimName = "other";
  EXPECT_NE(sum(v), vbefore);
}

// ---- Annotation configuration ----

int64_t indexAssignments() {
  // The family name and label must be those the annotation parser counts under, or the differences
  // taken by the tests stay 0.
  static const auto family = core::metrics::NewCounterVec(
      "annotations_parser",
      "Number of pod, namespace, container, or workload annotations successfully parsed by the quorvand.example "
      "annotation parser, labelled by the Definition field they set.",
      {"type"});
  return family.WithLabels({"index"})->Get().Value;
}

TEST(PodConfigurationTest, ContainerFallsBackToThePodWideEntryAndParsesOnce) {
  auto p = pod("10.0.0.1", false, {"a"});
  // The "web--" prefix limits the second annotation to the container web; the first applies to the
  // whole pod.
  p->Metadata.Annotations = {{"quorvand.example/index", "pods"}, {"quorvand.example/web--index", "web"}};
  int64_t before = indexAssignments();
  const Definition& web = p->GetContainerConfiguration("web");
  ASSERT_TRUE(web.Index);
  EXPECT_EQ(*web.Index, "web");
  // No annotation names sidecar, so the lookup falls back to the "" entry. The pod need not list a
  // container of that name.
  const Definition& side = p->GetContainerConfiguration("sidecar");
  ASSERT_TRUE(side.Index);
  EXPECT_EQ(*side.Index, "pods");
  // The fallback is a reference into the cached map and not a copy.
  EXPECT_EQ(&side, &p->GetConfiguration().at(""));
  int64_t parsed = indexAssignments() - before;
  // One count for each index annotation: the pod-wide one and web's. A pod-wide value copied into
  // web's entry would not be counted as parsed.
  EXPECT_EQ(parsed, 2);
  (void)p->GetContainerConfiguration("web");
  (void)p->GetConfiguration();
  EXPECT_EQ(indexAssignments() - before, parsed);  // cached
}

TEST(PodConfigurationTest, PodWithoutAnnotationsHasThePodWideEntry) {
  auto p = pod("10.0.0.1", false, {});
  // The single entry is the one under "", which the lookup of an unlisted container relies on.
  EXPECT_EQ(p->GetConfiguration().size(), 1u);
  EXPECT_FALSE(p->GetContainerConfiguration("x").Index);
}

// A node keeps thousands of pods (most of them finished) without the
// agent's annotations: they hold one shared definition, not one each,
// while an annotated pod keeps its own.
TEST(PodConfigurationTest, PodsWithoutAnnotationsShareOneDefinition) {
  auto a = pod("10.0.0.1", false, {"a"});
  // Unresolved metadata makes no difference here: having no annotations is enough to share the
  // default.
  auto b = pod("10.0.0.2", true, {"b"});
  EXPECT_EQ(&a->GetConfiguration(), &b->GetConfiguration());
  EXPECT_EQ(&a->GetContainerConfiguration("a"), &b->GetContainerConfiguration("b"));
  auto annotated = pod("10.0.0.3", false, {"a"});
  annotated->Metadata.Annotations = {{"quorvand.example/index", "pods"}};
  ASSERT_NE(&annotated->GetConfiguration(), &a->GetConfiguration());
  ASSERT_TRUE(annotated->GetContainerConfiguration("a").Index);
  // Parsing the annotated pod must leave the shared default untouched, or its index would appear
  // on every pod without annotations.
  EXPECT_FALSE(a->GetContainerConfiguration("a").Index);
}

TEST(NamespaceConfigurationTest, WithoutMetadataNothingIsParsed) {
  NamespaceInfo ns;
  ns.Name = "shop";
  int64_t before = indexAssignments();
  EXPECT_EQ(ns.GetConfiguration(), nullptr);
  // The second call covers the path after the once-guard has run: still null, and still nothing
  // counted.
  EXPECT_EQ(ns.GetConfiguration(), nullptr);
  EXPECT_EQ(indexAssignments(), before);

  NamespaceInfo read;
  read.Name = "shop";
  auto md = std::make_shared<ObjectMetadata>();
  // Filled before it is assigned, because the namespace holds its metadata as const.
  md->Annotations = {{"quorvand.example/index", "ns-index"}};
  read.Metadata = md;
  const Definition* d = read.GetConfiguration();
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(d->Index);
  EXPECT_EQ(*d->Index, "ns-index");
  // The same address and a count of one together show that the second call returned the cached
  // definition.
  EXPECT_EQ(read.GetConfiguration(), d);
  EXPECT_EQ(indexAssignments(), before + 1);
}

}}  // namespace
}  // namespace quorvand::pipeline::input::kube::client
