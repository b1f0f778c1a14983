/*
 * Runs ConvertToESCFields on small field sets and compares the whole result with the expected one,
 * so a surplus field fails a test just as a missing one does. Single tests cover the worked
 * example and a label list held by shared pointer; a table of named cases covers renames, odd
 * labels and name clashes.
 */
#include "pipeline/output/elasticsearch/ecs.h"

#include <gtest/gtest.h>

namespace quorvand::pipeline::output::elasticsearch {
namespace { inline namespace QUORVAND_UNITY_ID {

using pipeline::FieldMap;
using pipeline::FieldValue;
using pipeline::TextList;

// Copies the fields into a map sorted by key, so that comparisons do not depend on the order the
// set keeps.
std::map<std::string, FieldValue> asMap(const pipeline::EventFields& f) {
  std::map<std::string, FieldValue> m;
  for (const auto& [k, v] : f.V) m.emplace(k, v);
  return m;
}

// Two fields become three: the namespace is renamed, two labels get a field each, and "broken" has
// no '=' and vanishes. Dots are replaced in a label's name, but its slash stays.
TEST(ConvertToESCFieldsTest, WorkedExample) {
  pipeline::EventFields in(FieldMap{
      {"kubernetes.namespace", std::string("default")},
      {"kubernetes.container.labels", TextList{"app=web", "app.kubernetes.io/name=shop", "broken"}}});
  auto out = ConvertToESCFields(in);
  EXPECT_EQ(asMap(*out), (std::map<std::string, FieldValue>{
                             {"kubernetes.namespace.name", std::string("default")},
                             {"container.labels.app", std::string("web")},
                             {"container.labels.app_kubernetes_io/name", std::string("shop")}}));
  // The given set is not changed.
  EXPECT_EQ(in.V.size(), 2u);
  // The old key must still be there, since the conversion writes its renames into a new set.
  EXPECT_TRUE(in.V.contains("kubernetes.namespace"));
}

struct Case {
  // Becomes the last part of the test's name, so it has to be unique in the table and made of
  // letters, digits or underscores.
  std::string name;
  FieldMap in;
  std::map<std::string, FieldValue> out;
};

class ConvertCaseTest : public ::testing::TestWithParam<Case> {};

TEST_P(ConvertCaseTest, Fields) { EXPECT_EQ(asMap(*ConvertToESCFields(pipeline::EventFields(GetParam().in))), GetParam().out); }

// A value is split only when it is a list and its converted key ends in ".labels"; the cases break
// one condition at a time. The text "app=web" under the labels key is copied whole, and so is the
// list {"a=b"} under the image key. LaterKeyWins relies on the set being walked in the order its
// fields were given.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, ConvertCaseTest,
    ::testing::Values(
        Case{"DottedLabelName", {{"kubernetes.container.labels", TextList{"a.b=c"}}},
             {{"container.labels.a_b", std::string("c")}}},
        Case{"TwoEqualsAndBareFlagLeftOut", {{"kubernetes.container.labels", TextList{"x=y=z", "flag", "k="}}},
             {{"container.labels.k", std::string("")}}},
        Case{"UnderscoreSpellingLeftAlone", {{"kubernetes_container_name", std::string("web")}},
             {{"kubernetes_container_name", std::string("web")}}},
        Case{"LabelsKeyNotAListCopied", {{"kubernetes.container.labels", std::string("app=web")}},
             {{"container.labels", std::string("app=web")}}},
        Case{"OtherLabelsKeyExplodedUnderItsOwnName", {{"pod.labels", TextList{"tier=db"}}},
             {{"pod.labels.tier", std::string("db")}}},
        Case{"ListUnderOtherKeyCopied", {{"kubernetes.container.image", TextList{"a=b"}}},
             {{"container.image.name", TextList{"a=b"}}}},
        Case{"AllRenames",
             {{"kubernetes.container.name", std::string("n")},
              {"kubernetes.container.id", std::string("i")},
              {"kubernetes.container.image", std::string("img")},
              {"kubernetes.container.runtime", std::string("r")},
              {"host.name", std::string("h")}},
             {{"container.name", std::string("n")},
              {"container.id", std::string("i")},
              {"container.image.name", std::string("img")},
              {"container.runtime", std::string("r")},
              {"host.name", std::string("h")}}},
        Case{"LaterKeyWins",
             {{"container.name", std::string("first")}, {"kubernetes.container.name", std::string("second")}},
             {{"container.name", std::string("second")}}}),
    [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });

// Here the value holds a shared pointer to the list, the second form the conversion looks for. If
// that form were missed, the list would be copied whole under "container.labels".
TEST(ConvertToESCFieldsTest, SharedLabelListIsExplodedToo) {
  pipeline::EventFields in(FieldMap{{"kubernetes.container.labels",
                                     std::make_shared<const TextList>(TextList{"app=web"})}});
  EXPECT_EQ(asMap(*ConvertToESCFields(in)),
            (std::map<std::string, FieldValue>{{"container.labels.app", std::string("web")}}));
}

}}  // namespace
}  // namespace quorvand::pipeline::output::elasticsearch
