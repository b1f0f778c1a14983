/*
 * Runs the override processor on single events and compares annotations and message afterwards.
 * Each case builds its own pipe and resets the event to the same starting annotations, so a value
 * that no rule set must still be the original one.
 */
#include "pipeline/pipes/override/override.h"

#include <gtest/gtest.h>

#include "pipeline/pipes/thruput/fake_source_testutil.h"

namespace quorvand::pipeline::pipes::override {
namespace { inline namespace QUORVAND_UNITY_ID {

core::regexpx::Regexp re(std::string_view s) { return *core::regexpx::Compile(s); }

TEST(OverrideTest, FirstMatchingRuleDecides) {
  // Annotations list source before type, whereas a Pattern lists type before source. The rule
  // {re("login"), "t2", "s2", "i2"} therefore gives {"s2", "t2", "i2", ...} in the expected
  // result.
  const EventAnnotations start{"orig-src", "orig-type", "orig-index", "host", ""};
  struct Case {
    std::string what;
    std::vector<Pattern> rules;
    std::string message;
    EventAnnotations after;
  };
  const Case cases[] = {
      {"A sets only the index, B the type: A wins and the type stays",
       {{re("audit"), "", "", "idx-a"}, {re("audit"), "type-b", "", ""}},
       "audit login",
       {"orig-src", "orig-type", "idx-a", "host", ""}},
      {"the first rule that matches, not the first rule",
       {{re("nomatch"), "t1", "s1", "i1"}, {re("login"), "t2", "s2", "i2"}},
       "audit login",
       {"s2", "t2", "i2", "host", ""}},
      {"a rule without an expression never applies",
       {{core::regexpx::Regexp(), "t1", "s1", "i1"}, {re("x"), "t2", "", ""}},
       "x",
       {"orig-src", "t2", "orig-index", "host", ""}},
      {"no rule matches", {{re("^GET"), "t", "s", "i"}}, "POST /", start},
      {"no rules", {}, "anything", start},
      {"an expression that matches the empty message",
       {{re("^$"), "", "empty", ""}},
       "",
       {"empty", "orig-type", "orig-index", "host", ""}},
  };
  for (const Case& c : cases) {
    pipe p(c.rules);
    EXPECT_EQ(p.Name(), "override-pipe");
    auto ev = testutil::MessageEvent(c.message);
    ev->Annotations = start;
    p.Process(Context{}, *ev);
    EXPECT_EQ(ev->Annotations, c.after) << c.what;
    EXPECT_EQ(ev->Message, c.message) << c.what;
  }
}

TEST(OverrideTest, GaugeFromConstructionToClose) {
  auto gauge = PipeGaugeFamily().WithLabels({"override"});
  // Other pipes may be counted under the same label, so the checks are relative to this reading.
  // The second Close below must succeed without lowering the gauge again.
  int64_t before = gauge->Get().Value;
  pipe p({});
  EXPECT_EQ(gauge->Get().Value, before + 1);
  ASSERT_TRUE(p.Close());
  ASSERT_TRUE(p.Close());
  EXPECT_EQ(gauge->Get().Value, before);
}

}}  // namespace
}  // namespace quorvand::pipeline::pipes::override
