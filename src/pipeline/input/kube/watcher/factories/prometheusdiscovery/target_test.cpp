/*
 * Tests Target::Validate by its exact messages, one broken setting at a time and then with
 * everything missing at once.
 */
#include "pipeline/input/kube/watcher/factories/prometheusdiscovery/target.h"

#include <gtest/gtest.h>

namespace quorvand::pipeline::input::kube::watcher::factories::prometheusdiscovery {
namespace { inline namespace QUORVAND_UNITY_ID {

// Passes Validate as it stands, so a case that spoils one field should yield exactly one problem.
Target valid() {
  Target t;
  t.Name = "op";
  t.Namespace = "monitoring";
  t.Selectors = {*core::kubernetes::labels::Parse("app=exporter")};
  t.Port = 9100;
  t.Scheme = "http";
  return t;
}

TEST(TargetValidate, EachProblemIsNamed) {
  EXPECT_TRUE(valid().Validate());
  struct Case {
    void (*mutate)(Target&);
    std::string want;
  };
  const std::vector<Case> cases{
      {[](Target& t) { t.Namespace.clear(); },
       "[input.prometheus::op] `podNamespace` is required with `podSelector`: a label alone does not tell the "
       "operator's component from a pod anyone could label the same way"},
      {[](Target& t) { t.Selectors.clear(); }, "[input.prometheus::op] `podSelector` is empty"},
      {[](Target& t) { t.Selectors = {core::kubernetes::labels::Selector{}}; },
       "[input.prometheus::op] an empty `podSelector` would match every pod in the namespace"},
      {[](Target& t) { t.Scheme.clear(); }, "[input.prometheus::op] `scheme` is required with `podSelector` (http or https)"},
      {[](Target& t) { t.Scheme = "ftp"; }, "[input.prometheus::op] `scheme` must be http or https, got \"ftp\""},
      {[](Target& t) { t.Port = 0; }, "[input.prometheus::op] `port` or `portName` is required with `podSelector`"},
  };
  // Each case starts from a fresh target, so no mutation carries over into the next.
  for (const auto& c : cases) {
    Target t = valid();
    c.mutate(t);
    auto r = t.Validate();
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // A port name alone is enough: Port 0 is refused only when PortName is empty too.
  Target t = valid();
  t.PortName = "metrics";
  t.Port = 0;
  EXPECT_TRUE(t.Validate());
  // Only Name is set, so namespace, selectors, scheme and port each fail. Four problems, one per
  // line, make three newlines; the empty-selector message is absent because the selector list
  // itself is empty.
  Target many;
  many.Name = "x";
  auto r = many.Validate();
  ASSERT_FALSE(r);
  EXPECT_EQ(std::count(r.error().Message().begin(), r.error().Message().end(), '\n'), 3) << r.error().Message();
}

}}  // namespace
}  // namespace quorvand::pipeline::input::kube::watcher::factories::prometheusdiscovery
