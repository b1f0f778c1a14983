/*
 * Checks how {{...}} references in a text are replaced with event fields, annotations, the
 * timestamp and the message. Most tests go through render, which hands the fixture's field sets to
 * TemplateString; others build a Template once and append it to a string, or call the helpers that
 * find references and expand an event's annotations. Warning tests capture the log and count
 * matching lines. The field names and the warning limit are reset through calls that take no
 * fixture object, so SetUp must run them before anything renders.
 */
#include "pipeline/template.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "pipeline/event.h"
#include "pipeline/field_names.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

using testsupport::LogCapture;

Time at(int64_t unixSeconds) { return Time(std::chrono::seconds(unixSeconds)); }

// 2024-05-01T12:00:00Z
constexpr int64_t kMayFirstNoon = 1714564800;

class TemplateTest : public ::testing::Test {
 protected:
  // Passing clock_ to the reset ties the one-warning-a-minute limit to the fake clock, so a test
  // opens the next minute with clock_.Advance(60s) and never sleeps.
  void SetUp() override {
    detail::ResetFieldNamesForTest();
    detail::ResetTemplateWarnedForTest(clock_);
    base_.V.insert_or_assign("namespace", std::string("prod"));
    base_.V.insert_or_assign("kubernetes.pod.name", std::string("web-1"));
    event_.V.insert_or_assign("name", std::string("a-b-c"));
    // The number and the list are here for the tests of values that are not texts; the empty text
    // stands for a field that is found but has nothing in it, which must not be treated as
    // missing.
    event_.V.insert_or_assign("count", int64_t{5});
    event_.V.insert_or_assign("tags", TextList{"p", "q"});
    event_.V.insert_or_assign("empty", std::string());
    annotations_.Host = "host-a";
    annotations_.Type = "type-a";
  }
  void TearDown() override { detail::ResetFieldNamesForTest(); }

  // With the defaults there is no event and no message, so {{timestamp}} and {{message}} stay as
  // written. A test that wants them replaced must pass ev, and for {{message}} the text as well.
  std::string render(std::string_view text, bool keep = true, const Event* ev = nullptr,
                     std::optional<std::string_view> message = std::nullopt) {
    // The null in the middle makes each render also check that an absent set is skipped and the
    // search goes on to event_.
    const EventFields* sets[] = {&base_, nullptr, &event_};
    return TemplateString(text, sets, ev, message, annotations_, keep);
  }

  core::FakeClock clock_;
  EventFields base_;
  EventFields event_;
  EventAnnotations annotations_;
};

struct RenderCase {
  std::string_view text;
  // Decides what becomes of a field found nowhere: {{missing}}-logs stays as it is when true, and
  // becomes --logs when false, because a dash takes the reference's place.
  bool keep;
  std::string_view want;
};

// Each row is rendered against the same fixture without an event. That is why the timestamp and
// message rows expect the reference back unchanged, even where keep is false.
TEST_F(TemplateTest, RendersReferencesAndFunctions) {
  // Arguments are not trimmed for replace: (-, _) puts a space before each underscore. An empty
  // search text matches around each character, so the five characters of a-b-c get six dots. A
  // coalesce that finds nothing gives a dash even with keep true, and the functions after it are
  // not run, so replace(-,x) leaves that dash alone. A field that exists but is empty ends the
  // search. Functions apply to host but not to type.
  const RenderCase cases[] = {
      {"{{namespace}}-logs", true, "prod-logs"},
      {"{{namespace}}-logs", false, "prod-logs"},
      {"{{missing}}-logs", true, "{{missing}}-logs"},
      {"{{missing}}-logs", false, "--logs"},
      {"{{}}", true, "{{}}"},
      {"{{}}", false, "-"},
      {"no references", false, "no references"},
      {"{{Namespace}}", false, "{{Namespace}}"},  // upper case is no reference
      {"{{namespace}}{{name}}", true, "proda-b-c"},
      {"{{kubernetes_pod_name}}", true, "web-1"},  // other spelling
      {"{{name::replace(-,_)}}", true, "a_b_c"},
      {"{{name::replace(-, _)}}", true, "a _b _c"},
      {"{{name::replace(-)}}", true, "a-b-c"},
      {"{{name::replace(-,_)::replace(_,)}}", true, "abc"},
      {"{{name::replace(,.)}}", true, ".a.-.b.-.c."},
      {"{{name::replace(::,_)}}", true, "a-b-c"},  // malformed after the split: value so far
      {"{{name::upper()}}", true, "a-b-c"},
      {"{{name::upper()::replace(-,+)}}", true, "a+b+c"},
      {"{{empty}}x", false, "x"},
      {"{{type::replace(a,b)}}", true, "type-a"},
      {"{{host::replace(a,b)}}", true, "host-b"},
      {"{{::coalesce(missing, name)}}", true, "a-b-c"},
      {"{{::coalesce(missing, other)}}", true, "-"},
      {"{{::coalesce(missing, other)::replace(-,x)}}", true, "-"},
      {"{{::coalesce(empty, name)}}", true, ""},
      {"{{::coalesce(kubernetes_pod_name, name)}}", true, "web-1"},
      {"{{missing::coalesce(namespace, name)}}", true, "{{missing::coalesce(namespace, name)}}"},
      {"{{name::coalesce(namespace, x)}}", true, "prod"},
      {"{{::coalesce(name)}}", true, "a-b-c"},
      {"{{message}}", true, "{{message}}"},
      {"{{timestamp}}", true, "{{timestamp}}"},
      {"{{timestamp::format(2006)}}", false, "{{timestamp::format(2006)}}"},
  };
  for (const auto& c : cases) {
    // The template and keep are added to the failure text because many rows share this one line.
    EXPECT_EQ(render(c.text, c.keep), c.want) << c.text << " keep=" << c.keep;
  }
}

// The two escapes differ in the space, %20 against +, and in $&+:=@, which a path segment keeps
// and a query component encodes. Both leave the tilde and the dash alone.
TEST_F(TemplateTest, EscapesPathSegmentsAndQueryComponents) {
  // The last two bytes are one accented letter in UTF-8. Escaping works byte by byte, so it comes
  // out as two escapes, %C3%A9.
  event_.V.insert_or_assign("raw", std::string("a b/c?d;e,f$&+:=@~\xc3\xa9"));
  EXPECT_EQ(render("{{raw::path_escape()}}"), "a%20b%2Fc%3Fd%3Be%2Cf$&+:=@~%C3%A9");
  EXPECT_EQ(render("{{raw::query_escape()}}"), "a+b%2Fc%3Fd%3Be%2Cf%24%26%2B%3A%3D%40~%C3%A9");
  EXPECT_EQ(render("{{name::path_escape()}}"), "a-b-c");
}

TEST_F(TemplateTest, TimestampAndMessageNeedAnEvent) {
  Event ev;
  ev.Time = at(kMayFirstNoon);
  EXPECT_EQ(render("{{timestamp}}", true, &ev), "2024-05-01T12:00:00Z");
  EXPECT_EQ(render("{{timestamp::format(2006)}}", true, &ev), "2024");
  // A replace directly on the timestamp has no effect; it works only after format has made a text
  // of it, as the next check shows.
  EXPECT_EQ(render("{{timestamp::replace(a,b)}}", true, &ev), "2024-05-01T12:00:00Z");
  EXPECT_EQ(render("{{timestamp::format(2006.01.02)::replace(.,-)}}", true, &ev), "2024-05-01");
  // The layout's _2 pads the day to two places with a space, hence the two spaces before the 1.
  EXPECT_EQ(render("{{timestamp::format(Jan _2 3:04PM MST)}}", true, &ev), "May  1 12:00PM UTC");
  EXPECT_EQ(render("{{timestamp::format()}}x", true, &ev), "x");
  EXPECT_EQ(render("[{{message}}]", false, &ev, "the line"), "[the line]");
  // Functions on the message are ignored: the l is not turned into L.
  EXPECT_EQ(render("{{message::replace(l,L)}}", false, &ev, "line"), "line");
  // An event alone is not enough. Without a message text the reference stays as written, although
  // keep is false.
  EXPECT_EQ(render("{{message}}", false, &ev), "{{message}}");
}

// A plain reference is looked up in two passes: first the exact name in every set, then the other
// spelling. So the underscore name in the second set wins over the dotted one in the first, which
// is used only when it stands alone.
TEST_F(TemplateTest, OtherSpellingOnlyAfterEverySetMissedTheName) {
  EventFields first;
  first.V.insert_or_assign("kubernetes.namespace", std::string("dotted"));
  EventFields second;
  second.V.insert_or_assign("kubernetes_namespace", std::string("underscore"));
  const EventFields* sets[] = {&first, &second};
  EXPECT_EQ(TemplateString("{{kubernetes_namespace}}", sets, nullptr, std::nullopt, {}, false), "underscore");
  EXPECT_EQ(TemplateString("{{kubernetes.namespace}}", sets, nullptr, std::nullopt, {}, false), "dotted");
  const EventFields* onlyFirst[] = {&first};
  EXPECT_EQ(TemplateString("{{kubernetes_namespace}}", onlyFirst, nullptr, std::nullopt, {}, false), "dotted");
  // A name that is not built-in has no other spelling.
  EventFields team;
  team.V.insert_or_assign("team.name", std::string("x"));
  const EventFields* teamSets[] = {&team};
  EXPECT_EQ(TemplateString("{{team_name}}", teamSets, nullptr, std::nullopt, {}, false), "-");
}

// Coalesce orders the search the other way round: it tries both spellings in one set before it
// moves to the next. With sets arranged as in the test above, the dotted name in the first set now
// wins.
TEST_F(TemplateTest, CoalesceSearchesEachSetUnderBothSpellingsInTurn) {
  EventFields first;
  first.V.insert_or_assign("kubernetes.namespace", std::string("dotted-first"));
  EventFields second;
  second.V.insert_or_assign("kubernetes_namespace", std::string("underscore-second"));
  const EventFields* sets[] = {&first, &second};
  EXPECT_EQ(TemplateString("{{::coalesce(kubernetes_namespace, x)}}", sets, nullptr, std::nullopt, {}, false),
            "dotted-first");
}

TEST_F(TemplateTest, ValuesThatAreNotTextsStayAsWritten) {
  LogCapture log;
  // keep is false here, yet no dash appears: the field was found, only its value cannot be used.
  EXPECT_EQ(render("{{tags}}", false), "{{tags}}");
  EXPECT_EQ(render("{{count::replace(5,6)}}", false), "{{count::replace(5,6)}}");
  EXPECT_EQ(log.Count("cannot use tags as template (not a string)"), 1);
  EXPECT_EQ(log.Count("cannot use count as template (not a string)"), 1);
  // In a coalesce the value is named and the search goes on.
  EXPECT_EQ(render("{{::coalesce(tags, name)}}"), "a-b-c");
  EXPECT_EQ(log.Count("cannot use [p q] as template (not a string)"), 1);
}

TEST_F(TemplateTest, FunctionProblemsAreWarnings) {
  LogCapture log;
  EXPECT_EQ(render("{{name::upper()}}"), "a-b-c");
  EXPECT_EQ(log.Count("unknown function upper()"), 1);
  EXPECT_EQ(render("{{name::replace(-)}}"), "a-b-c");
  EXPECT_EQ(log.Count("expecting 2 arguments for replace function"), 1);
  EXPECT_EQ(render("{{::coalesce(name)}}"), "a-b-c");
  EXPECT_EQ(log.Count("expecting at least 2 arguments for coalesce function"), 1);
  // The functions are split at :: before their arguments are read, so this one falls apart at the
  // :: inside its parentheses, and the warning names just the first piece.
  EXPECT_EQ(render("{{name::replace(::,_)}}"), "a-b-c");
  EXPECT_EQ(log.Count("unknown function replace("), 1);
}

TEST_F(TemplateTest, ValuesPastTheBoundBecomeEmptyWithOneWarningAMinute) {
  event_.V.insert_or_assign("big", std::string(40000, 'a'));
  // Doubling 32768 bytes gives exactly 65536, the largest value allowed, while 40000 bytes doubled
  // give 80000 and are refused.
  event_.V.insert_or_assign("exact", std::string(32768, 'a'));
  LogCapture log;
  EXPECT_EQ(render("[{{big::replace(a,bb)}}]"), "[]");
  EXPECT_EQ(log.Count("template function \"replace(a,bb)\" would make its value 80000 bytes long, past the 65536 a "
                      "template may; leaving it empty"),
            1);
  // Another template within the minute: empty, and no further warning.
  EXPECT_EQ(render("[{{big::path_escape()::replace(x,y)}}]"), "[" + std::string(40000, 'a') + "]");
  // This also reaches 80000 bytes, but the clock has not moved since the first warning, so the
  // count below stays at 1.
  EXPECT_EQ(render("[{{big::replace(a,%%)::replace(x,y)}}]"), "[]");
  EXPECT_EQ(log.Count("would make its value"), 1);
  // Exactly at the bound is allowed.
  EXPECT_EQ(render("{{exact::replace(a,bb)}}").size(), 65536u);
  clock_.Advance(60s);
  // Each space becomes the three bytes %20, so 30000 of them would need 90000.
  event_.V.insert_or_assign("spaces", std::string(30000, ' '));
  EXPECT_EQ(render("[{{spaces::path_escape()}}]"), "[]");
  EXPECT_EQ(log.Count("would make its value 90000 bytes long"), 1);
  // Quoted function texts are cut to 64 characters.
  clock_.Advance(60s);
  // The opening replace(a, takes 10 of the 64 quoted characters, which leaves room for 54 of these
  // 100.
  std::string longArg(100, 'a');
  EXPECT_EQ(render("{{big::replace(a," + longArg + ")}}"), "");
  EXPECT_EQ(log.Count("\"replace(a," + std::string(54, 'a') + "\" would make"), 1);
}

// One template serves several events, each with its own date. Adding day * 86400 seconds to noon
// on 1 May gives the dates 01, 02 and 03.
TEST_F(TemplateTest, CompiledTemplateRendersEachEventIntoAReusedString) {
  const Template tmpl("idx-{{namespace}}-{{timestamp::format(2006.01.02)}}-{{name::replace(-,)}}");
  EXPECT_TRUE(tmpl.HasReferences());
  EXPECT_FALSE(Template("plain").HasReferences());
  std::string out;
  for (int day = 0; day < 3; ++day) {
    Event ev;
    ev.Time = at(kMayFirstNoon + day * 86400);
    const EventFields* sets[] = {&base_, &event_};
    // AppendTo adds to what the string already holds, so without this the second day's result
    // would follow the first's.
    out.clear();
    tmpl.AppendTo(out, TemplateData{sets, &ev, std::nullopt, &annotations_, true});
    EXPECT_EQ(out, "idx-prod-2024.05.0" + std::to_string(day + 1) + "-abc");
  }
  EXPECT_EQ(Template().Render(TemplateData{}), "");
  // With no annotations given, host renders as an empty text, not as the dash of a missing field.
  EXPECT_EQ(Template("{{host}}").Render(TemplateData{}), "");
}

// A const Template and the field sets are shared without a lock, while each thread has its own
// output string. TemplateString runs alongside to exercise whatever it shares between calls.
TEST_F(TemplateTest, RendersFromManyThreadsAtOnce) {
  const Template tmpl("{{namespace}}/{{name::replace(-,_)::path_escape()}}/{{::coalesce(x, kubernetes_pod_name)}}");
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      const EventFields* sets[] = {&base_, &event_};
      std::string out;
      for (int i = 0; i < 2000; ++i) {
        out.clear();
        tmpl.AppendTo(out, TemplateData{sets, nullptr, std::nullopt, nullptr, false});
        if (out != "prod/a_b_c/web-1") wrong.fetch_add(1);
        if (TemplateString("{{namespace}}-{{name}}", sets, nullptr, std::nullopt, {}, false) != "prod-a-b-c")
          wrong.fetch_add(1);
      }
    });
  }
  // The threads hold references to this test's locals, so they must end before the count is read
  // and the locals go.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A name counts as referenced when it is the field or any function's argument, with surrounding
// quotes and spaces removed. The whole name must match: metric_name is not found in
// metric_name_total, nor in plain text outside braces.
TEST_F(TemplateTest, ReferencesFindFieldsAndFunctionArguments) {
  const std::vector<std::string> coalesce = {"{{::coalesce(x, 'metric_name')}}"};
  EXPECT_TRUE(TemplateReferences("metric_name", coalesce));
  EXPECT_FALSE(TemplateReferences("metric_name", std::vector<std::string>{"{{metric_name_total}}"}));
  EXPECT_TRUE(TemplateReferences("metric_name", std::vector<std::string>{"a", "x-{{metric_name::replace(a,b)}}"}));
  EXPECT_TRUE(TemplateReferences("b", std::vector<std::string>{"{{x::replace(a, \"b\" )}}"}));
  EXPECT_FALSE(TemplateReferences("metric_name", std::vector<std::string>{"metric_name", "{{Metric_name}}"}));
  EXPECT_TRUE(TemplateReferences("", std::vector<std::string>{"{{}}"}));
  EXPECT_FALSE(TemplateReferences("x", std::vector<std::string>{}));
}

TEST_F(TemplateTest, FindsEveryReferenceLeftToRight) {
  auto refs = FindTemplateReferences("a{{x}}b{{::coalesce(p,q)}}{{{y}}}{{Z}}{{z::f(a)::g()}}");
  // Five groups of braces give four references: {{Z}} is none because of its upper case, and of
  // {{{y}}} only the inner {{y}} counts. The assertion stops the test before the indexing below
  // could run past the end.
  ASSERT_EQ(refs.size(), 4u);
  EXPECT_EQ(refs[0], "{{x}}");
  EXPECT_EQ(refs[1], "{{::coalesce(p,q)}}");
  EXPECT_EQ(refs[2], "{{y}}");
  EXPECT_EQ(refs[3], "{{z::f(a)::g()}}");
  EXPECT_TRUE(FindTemplateReferences("no braces").empty());
}

// The order of expansion shows in the result, because Source refers to Type. Host and Output carry
// references too, to prove that they are left alone.
TEST_F(TemplateTest, OverrideAnnotationTemplatesExpandsIndexSourceAndTypeInOrder) {
  Event ev;
  ev.Time = at(kMayFirstNoon);
  ev.BaseFields = std::make_shared<EventFields>(base_);
  ev.EventFields = std::make_shared<EventFields>(event_);
  ev.Annotations.Index = "{{namespace}}-{{timestamp::format(2006)}}";
  ev.Annotations.Source = "src:{{type}}";
  ev.Annotations.Type = "{{name}}_{{missing}}";
  ev.Annotations.Host = "{{namespace}}";
  ev.Annotations.Output = "{{namespace}}";
  OverrideAnnotationTemplates(ev, false);
  EXPECT_EQ(ev.Annotations.Index, "prod-2024");
  // Source reads Type before Type is expanded.
  EXPECT_EQ(ev.Annotations.Source, "src:{{name}}_{{missing}}");
  EXPECT_EQ(ev.Annotations.Type, "a-b-c_-");
  EXPECT_EQ(ev.Annotations.Host, "{{namespace}}");
  EXPECT_EQ(ev.Annotations.Output, "{{namespace}}");

  // This event is given no field sets at all, so the call must cope with their absence and, with
  // keep true, leave the index as written.
  Event keep;
  keep.Annotations.Index = "{{missing}}";
  OverrideAnnotationTemplates(keep, true);
  EXPECT_EQ(keep.Annotations.Index, "{{missing}}");
}

}}  // namespace
}  // namespace quorvand::pipeline
