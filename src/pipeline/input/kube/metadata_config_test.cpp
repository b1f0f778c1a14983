/*
 * Runs AddLabels and AddAnnotations over a table of filters and maps and compares the resulting
 * lists, order included. Both write into one EventFields, and field() turns an absent field into a
 * marker list, so absence and an empty list can be told apart. A separate test passes null maps.
 */
#include "pipeline/input/kube/metadata_config.h"

#include <gtest/gtest.h>

namespace quorvand::pipeline::input::kube {
namespace { inline namespace QUORVAND_UNITY_ID {

// The result is unwrapped without a check, so the pattern must compile.
core::regexpx::Regexp re(const char* s) { return core::regexpx::Compile(s).value(); }

// The field's pairs, or {"<none>"} when the field is absent.
TextList field(const EventFields& f, const std::string& name) {
  const FieldValue* v = f.V.get(name);
  if (v == nullptr) return {"<none>"};
  return std::get<TextList>(*v);
}

struct MetadataCase {
  std::string name;
  std::vector<std::string> excludeLabels, includeAnnotations;
  std::map<std::string, std::string> labels, annotations;
  TextList wantLabels, wantAnnotations;
};

class MetadataConfigTest : public ::testing::TestWithParam<MetadataCase> {};

TEST_P(MetadataConfigTest, WritesTheFields) {
  const auto& c = GetParam();
  // Neither setting affects the two calls below, which take the full field name.
  MetadataConfig mc{.Prefix = "k8s.", .FieldsSeparator = "."};
  for (const auto& f : c.excludeLabels) mc.LabelsExcludeFilters.push_back(re(f.c_str()));
  for (const auto& f : c.includeAnnotations) mc.AnnotationsIncludeFilters.push_back(re(f.c_str()));
  EventFields f;
  mc.AddLabels("k8s.pod.labels", &c.labels, f);
  mc.AddAnnotations("k8s.pod.annotations", &c.annotations, f);
  EXPECT_EQ(field(f, "k8s.pod.labels"), c.wantLabels);
  EXPECT_EQ(field(f, "k8s.pod.annotations"), c.wantAnnotations);
}

// In the first case "hash" drops pod-template-hash by its key, while "web" occurs only in a value,
// so app=web stays.
INSTANTIATE_TEST_SUITE_P(
    Cases, MetadataConfigTest,
    ::testing::Values(
        MetadataCase{"ExcludeMatchesKeysOnly", {"hash", "web"}, {},
                     {{"app", "web"}, {"pod-template-hash", "5f7c"}}, {}, {"app=web"}, {"<none>"}},
        MetadataCase{"AllLabelsExcludedGiveAnEmptyList", {"."}, {}, {{"app", "web"}}, {}, {}, {"<none>"}},
        MetadataCase{"NoLabelsNoField", {}, {}, {}, {}, {"<none>"}, {"<none>"}},
        MetadataCase{"PairsInKeyOrder", {}, {".*"}, {{"zz", "1"}, {"aa", "2"}, {"mm", "3"}},
                     {{"b/y", "1"}, {"a/x", "2"}}, {"aa=2", "mm=3", "zz=1"}, {"a/x=2", "b/y=1"}},
        MetadataCase{"NoIncludeFilterNoAnnotationField", {}, {}, {}, {{"team", "a"}}, {"<none>"}, {"<none>"}},
        MetadataCase{"NoAnnotationIncludedNoField", {}, {"^owner"}, {}, {{"team", "a"}}, {"<none>"}, {"<none>"}},
        MetadataCase{"IncludeSearchesAnywhereInTheKey", {}, {"team"}, {},
                     {{"example.com/team", "a"}, {"other", "team"}}, {"<none>"}, {"example.com/team=a"}},
        MetadataCase{"AnchoredIncludeMatchesTheStartOnly", {}, {"^team"}, {},
                     {{"example.com/team", "a"}, {"team-lead", "b"}}, {"<none>"}, {"team-lead=b"}}),
    [](const auto& info) { return info.param.name; });

TEST(MetadataConfigNullTest, AbsentMapsWriteNothing) {
  // The include filter matters: without one AddAnnotations would return early anyway, and the null
  // map would not be what is tested.
  MetadataConfig mc{.AnnotationsIncludeFilters = {re(".")}};
  EventFields f;
  mc.AddLabels("l", nullptr, f);
  mc.AddAnnotations("a", nullptr, f);
  EXPECT_TRUE(f.V.empty());
}

}}  // namespace
}  // namespace quorvand::pipeline::input::kube
