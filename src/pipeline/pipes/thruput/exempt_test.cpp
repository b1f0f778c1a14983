/*
 * Covers the exemption processor, the pipe around it, and the rules that choose and combine
 * exemption patterns. The processor and pipe tests pass events through by hand and compare
 * counters and gauges before and after, since those are shared by the whole process. The rule
 * tests need no events: they call applies and ExemptionFor with a stream name and a set of fields.
 */
#include "pipeline/pipes/thruput/exempt.h"

#include <gtest/gtest.h>

#include "core/metrics/metrics.h"
#include "pipeline/pipes/thruput/fake_source_testutil.h"
#include "pipeline/pipes/thruput/rule.h"

namespace quorvand::pipeline::pipes::thruput {
namespace { inline namespace QUORVAND_UNITY_ID {

using testutil::FakeSource;
using testutil::MessageEvent;

int64_t counter(std::string_view name) { return core::metrics::GetCounter(name, "")->Get().Value; }

core::regexpx::Regexp re(std::string_view s) { return *core::regexpx::Compile(s); }

TEST(ExemptProcessorTest, MarksAndCountsMatchesOnce) {
  auto proc = NewExemptProcessor(re("level=(error|fatal)"));
  EXPECT_EQ(proc->Name(), "thruput_exempt-level=(error|fatal)");
  int64_t events0 = counter("thruput_exempt_events"), bytes0 = counter("thruput_exempt_bytes");

  struct Case {
    std::string message;
    bool alreadyExempt;
    bool exempt;
    // The message bytes expected to be counted; any value but 0 also means that one event is
    // counted. "ts level=error boom" is 19 bytes long.
    int64_t counted;
  };
  const Case cases[] = {
      {"ts level=error boom", false, true, 19},
      {"ts level=info fine", false, false, 0},
      {"ts level=fatal again", true, true, 0},  // already exempt: left alone, not counted again
      {"", false, false, 0},                    // an empty message is never exempt
  };
  for (const Case& c : cases) {
    int64_t e0 = counter("thruput_exempt_events"), b0 = counter("thruput_exempt_bytes");
    auto ev = MessageEvent(c.message);
    ev->ThruputExempt = c.alreadyExempt;
    proc->Process(Context{}, *ev);
    EXPECT_EQ(ev->ThruputExempt, c.exempt) << c.message;
    EXPECT_EQ(counter("thruput_exempt_events") - e0, c.counted != 0 ? 1 : 0) << c.message;
    EXPECT_EQ(counter("thruput_exempt_bytes") - b0, c.counted) << c.message;
  }
  EXPECT_EQ(counter("thruput_exempt_events") - events0, 1);
  EXPECT_EQ(counter("thruput_exempt_bytes") - bytes0, 19);

  // "x*" matches the empty text, so only the processor's check for an empty message keeps this
  // event unmarked.
  auto emptyAlt = NewExemptProcessor(re("x*"));
  auto ev = MessageEvent("");
  emptyAlt->Process(Context{}, *ev);
  EXPECT_FALSE(ev->ThruputExempt);
}

TEST(ExemptPipeTest, SetsTheFlagAndMarksEventsThatAreNotDropped) {
  auto pipe = ExemptPipe(re("keep"));
  EXPECT_EQ(pipe->Name(), "thruput_exempt");
  auto conf = std::make_shared<PipelineConfiguration>();
  ASSERT_TRUE(pipe->Initialize(Context{}, conf));
  EXPECT_TRUE(conf->ThruputExempt);

  FakeSource src;
  src.Push(MessageEvent("keep me"));
  auto dropped = MessageEvent("keep");
  dropped->Drop();
  // Drop empties the message, and the processor skips empty messages anyway. Putting matching text
  // back makes the pipe's own check for dropped events the only thing that keeps the flag off.
  dropped->Message = "keep";
  src.Push(std::move(dropped));
  src.PushError(ErrWaiting);

  // The source hands out its errors before its events, so the error pushed last arrives first, and
  // the two events follow in the order they were pushed.
  auto err = pipe->Next(Context{}, src);
  ASSERT_FALSE(err);
  EXPECT_TRUE(core::Is(err.error(), ErrWaiting));
  auto marked = pipe->Next(Context{}, src);
  ASSERT_TRUE(marked && *marked);
  EXPECT_TRUE((*marked)->ThruputExempt);
  auto untouched = pipe->Next(Context{}, src);
  ASSERT_TRUE(untouched && *untouched);
  EXPECT_FALSE((*untouched)->ThruputExempt);
  // An exhausted source answers with success and a null event, which the pipe must pass on without
  // handing it to the mark.
  auto none = pipe->Next(Context{}, src);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// A mark that is also a Closer and whose Close fails, counting the calls.
class FailingMark : public PipeProcessor, public Closer {
 public:
  std::string Name() const override { return "failing"; }
  void Process(const Context&, Event&) override {}
  core::Result<void> Close() override {
    ++closed;
    return std::unexpected(core::Error("disk gone"));
  }
  int closed = 0;
};

TEST(ExemptPipeTest, CloseClosesTheMarkAndReleasesTheGauge) {
  auto gauge = PipeGaugeFamily().WithLabels({"thruput_exempt"});
  int64_t before = gauge->Get().Value;
  // The test keeps its own reference, so the count of closes can still be read after the pipe has
  // closed the mark.
  auto mark = std::make_shared<FailingMark>();
  auto pipe = NewExemptPipe(mark);
  EXPECT_EQ(gauge->Get().Value, before + 1);
  auto* closer = dynamic_cast<Closer*>(pipe.get());
  ASSERT_NE(closer, nullptr);
  EXPECT_TRUE(closer->Close()) << "a failing mark is logged, not returned";
  EXPECT_EQ(mark->closed, 1);
  EXPECT_EQ(gauge->Get().Value, before);
}

// An empty pattern text leaves Pattern null, meaning a rule without an exemption, instead of
// compiling an expression that matches every message.
std::shared_ptr<const Rule> rule(std::string name, std::map<std::string, core::regexpx::Regexp> matches,
                                 std::string_view pattern) {
  auto r = std::make_shared<Rule>();
  r->Name = std::move(name);
  r->Matches = std::move(matches);
  if (!pattern.empty()) r->Pattern = re(pattern);
  return r;
}

// Selectors are joined by "and": a single failing entry rules the section out, and no entries at
// all let it apply. The fields mix plain text, shared text, an integer and a list, because only
// the two kinds of text can match.
TEST(RuleTest, AppliesTable) {
  EventFields fields(FieldMap{{"app", std::string("checkout")},
                              {"kubernetes_namespace", std::string("shop")},
                              {"team", std::make_shared<const std::string>("payments")},
                              {"replicas", int64_t{3}},
                              {"tags", TextList{"a", "b"}}});
  struct Case {
    std::string what;
    std::map<std::string, core::regexpx::Regexp> matches;
    std::string stream;
    const EventFields* fields;
    bool applies;
  };
  // Several failing cases use ".*", which matches any text, so they can fail only because the
  // field is missing or is not text.
  const Case cases[] = {
      {"no selectors apply everywhere", {}, "", nullptr, true},
      {"stream matches", {{"stream", re("^stderr$")}}, "stderr", &fields, true},
      {"stream differs", {{"stream", re("^stderr$")}}, "stdout", &fields, false},
      {"stream of an application log is empty", {{"stream", re("stdout")}}, "", &fields, false},
      {"stream expression that matches the empty text", {{"stream", re("^$")}}, "", &fields, true},
      {"text field matches", {{"app", re("^check")}}, "", &fields, true},
      {"shared text field matches", {{"team", re("pay")}}, "", &fields, true},
      {"text field differs", {{"app", re("^cart$")}}, "", &fields, false},
      {"missing field", {{"owner", re(".*")}}, "", &fields, false},
      {"no fields at all", {{"app", re(".*")}}, "", nullptr, false},
      {"integer field is not text", {{"replicas", re(".*")}}, "", &fields, false},
      {"list field is not text", {{"tags", re(".*")}}, "", &fields, false},
      {"dotted spelling finds a built-in field", {{"kubernetes.namespace", re("shop")}}, "", &fields, true},
      {"every selector must match", {{"app", re("checkout")}, {"stream", re("stdout")}}, "stderr", &fields, false},
      {"absent expression", {{"app", core::regexpx::Regexp()}}, "", &fields, false},
  };
  for (const Case& c : cases) {
    // The pattern "x" plays no part here; applies looks only at Matches.
    Rule r{"r", c.matches, re("x")};
    EXPECT_EQ(r.applies(c.stream, c.fields), c.applies) << c.what;
  }
}

TEST(RuleTest, ExemptionForCombinesApplicableRulesInNameOrder) {
  EventFields fields(FieldMap{{"app", std::string("checkout")}});
  // "b" stands before "a" on purpose: the combined expression must come out as "(aaa)|(bbb)",
  // ordered by name and not by position in the list.
  std::vector<std::shared_ptr<const Rule>> rules = {
      rule("b", {}, "bbb"),
      rule("a", {{"app", re("checkout")}}, "aaa"),
      rule("c", {{"app", re("cart")}}, "ccc"),  // does not apply
      rule("d", {}, ""),                       // no pattern: contributes nothing
  };
  auto combined = ExemptionFor(rules, "stdout", &fields);
  ASSERT_TRUE(combined);
  ASSERT_FALSE(combined->IsNull());
  EXPECT_EQ(combined->String(), "(aaa)|(bbb)");
  EXPECT_TRUE(combined->Match("x bbb y"));
  EXPECT_FALSE(combined->Match("ccc"));

  // One of these rules does not apply and the other has no pattern, so nothing is left to combine.
  // That is a success holding a null Regexp, not an error.
  auto none = ExemptionFor({rules[2], rules[3]}, "stdout", &fields);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->IsNull());
  auto empty = ExemptionFor({}, "", nullptr);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->IsNull());
}

}}  // namespace
}  // namespace quorvand::pipeline::pipes::thruput
