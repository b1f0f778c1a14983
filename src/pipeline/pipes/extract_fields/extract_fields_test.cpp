/*
 * Checks what one processor call does to a single event: the new message, the text fields, the
 * writer key and the error tag. Most cases are rows of one table, run with a fresh processor each.
 * Separate tests cover the process-wide field separator, field sets shared between events and the
 * pipe gauge.
 */
#include "pipeline/pipes/extract_fields/extract_fields.h"

#include <gtest/gtest.h>

#include "pipeline/field_names.h"
#include "pipeline/pipes/thruput/fake_source_testutil.h"

namespace quorvand::pipeline::pipes::extract_fields {
namespace { inline namespace QUORVAND_UNITY_ID {

// Dereferences the result unchecked, so it is meant for expressions known to compile.
core::regexpx::Regexp re(std::string_view s) { return *core::regexpx::Compile(s); }

// Values that are not strings are left out. The error tag is a list, so a tagged event without
// other fields still compares equal to an empty map; tagged() looks at the tag separately.
std::map<std::string, std::string> textFields(const Event& ev) {
  std::map<std::string, std::string> out;
  if (!ev.EventFields) return out;
  for (const auto& [name, value] : ev.EventFields->V) {
    if (const auto* s = std::get_if<std::string>(&value)) out[name] = *s;
  }
  return out;
}

bool tagged(const Event& ev) {
  if (!ev.EventFields) return false;
  const FieldValue* v = ev.EventFields->V.get(ErrorTagField());
  const auto* list = v ? std::get_if<TextList>(v) : nullptr;
  return list && std::find(list->begin(), list->end(), "extract") != list->end();
}

struct Case {
  std::string what;
  std::string expr;
  std::string messageField;
  std::vector<std::string> writers;
  std::string output;
  std::string message;
  // Expected:
  std::string newMessage;
  std::map<std::string, std::string> fields;
  // Compared only when `writers` is not empty; otherwise the key set before the call has to
  // survive.
  std::string writer;
  bool tag;
};

// The rows with two groups named "m" show the difference between empty and absent. For "a=one,b="
// the second group matches empty text, so the message becomes empty; for "a=one" it takes no part
// and the first group gives "one".
TEST(ExtractFieldsTest, Table) {
  const Case cases[] = {
      {"fields trimmed, message group untrimmed, no field for it",
       R"(^(?P<level>\w+\s*)\|(?P<msg>.*)$)", "msg", {}, "splunk", "INFO  | hello world ",
       " hello world ", {{"level", "INFO"}}, "", false},
      {"two matches are tagged and change nothing", R"(id=(?P<id>\d+))", "", {}, "splunk", "id=1 id=2",
       "id=1 id=2", {}, "", true},
      {"no match is tagged", R"(id=(?P<id>\d+))", "", {}, "splunk", "nothing", "nothing", {}, "", true},
      {"kubernetes__pod stays for other outputs", R"(pod=(?P<kubernetes__pod>\S+))", "", {}, "splunk",
       "pod=web-1", "pod=web-1", {{"kubernetes__pod", "web-1"}}, "", false},
      {"kubernetes__pod dotted for an elasticsearch output", R"(pod=(?P<kubernetes__pod>\S+))", "", {},
       "elasticsearch::logs", "pod=web-1", "pod=web-1", {{"kubernetes.pod", "web-1"}}, "", false},
      {"the last unnamed group is the message", R"(^(\d+) (?P<lvl>\w+) (.*)$)", "", {}, "splunk",
       "12 WARN disk almost full", "disk almost full", {{"lvl", "WARN"}}, "", false},
      {"no unnamed group leaves the message", R"(^(?P<a>\w+))", "", {}, "splunk", "word rest", "word rest",
       {{"a", "word"}}, "", false},
      {"two writer groups, the second empty", R"(^(?P<w1>\w*),(?P<w2>\w*);)", "", {"w1", "w2"}, "splunk",
       "abc,;x", "abc,;x", {{"w1", "abc"}, {"w2", ""}}, "3:abc0:", false},
      {"both writer groups empty", R"(^(?P<w1>\w*),(?P<w2>\w*);)", "", {"w1", "w2"}, "splunk", ",;x", ",;x",
       {{"w1", ""}, {"w2", ""}}, "", false},
      {"an unknown writer name is skipped", R"(^(?P<w1>\w+))", "", {"nope", "w1"}, "splunk", "ab", "ab",
       {{"w1", "ab"}}, "2:ab", false},
      {"a group that took no part gives the empty string", R"(^(?P<a>x)?(?P<b>y))", "", {}, "splunk", "y",
       "y", {{"a", ""}, {"b", "y"}}, "", false},
      {"the last participating message group wins", R"(^(?:a=(?P<m>\w+))?(?:,b=(?P<m>\w*))?$)", "m", {}, "splunk",
       "a=one,b=", "", {}, "", false},
      {"...and one that took no part is passed over", R"(^(?:a=(?P<m>\w+))?(?:,b=(?P<m>\w*))?$)", "m", {},
       "splunk", "a=one", "one", {}, "", false},
      {"unicode white space is trimmed", R"(v=(?P<v>[^;]*);)", "", {}, "splunk", "v=\u00a0 val\u3000;",
       "v=\u00a0 val\u3000;", {{"v", "val"}}, "", false},
  };
  for (const Case& c : cases) {
    auto p = NewProcessor(re(c.expr), c.messageField, c.writers);
    EXPECT_EQ(p->Name(), "extract");
    auto ev = testutil::MessageEvent(c.message);
    // The preset value shows that Process leaves the writer key alone when no writer groups are
    // configured.
    ev->Writer = c.writers.empty() ? "untouched" : "";
    // The output name in the context selects plain or dotted field names, so it varies by row.
    p->Process(Context(core::Context(), c.output), *ev);
    EXPECT_EQ(ev->Message, c.newMessage) << c.what;
    EXPECT_EQ(tagged(*ev), c.tag) << c.what;
    auto fields = textFields(*ev);
    EXPECT_EQ(fields, c.fields) << c.what;
    EXPECT_EQ(ev->Writer, c.writers.empty() ? "untouched" : c.writer) << c.what;
  }
}

TEST(ExtractFieldsTest, DottedUnderTheDotSeparator) {
  // The separator is state of the whole process. It is put back to "_" right after the call,
  // before the check, so that other tests see plain names again.
  ASSERT_TRUE(SetFieldsSeparator("."));
  auto p = NewProcessor(re(R"(pod=(?P<kubernetes__pod>\S+))"), "", {});
  auto ev = testutil::MessageEvent("pod=api-7");
  // This output name does not begin with "elasticsearch", so the dotted name can come only from
  // the separator.
  p->Process(Context(core::Context(), "splunk"), *ev);
  SetFieldsSeparator("_");
  EXPECT_EQ(textFields(*ev), (std::map<std::string, std::string>{{"kubernetes.pod", "api-7"}}));
}

TEST(ExtractFieldsTest, ReplacesFieldsAndLeavesSharedSetsAlone) {
  auto shared = std::make_shared<EventFields>(FieldMap{{"level", std::string("old")}, {"keep", std::string("k")}});
  auto p = NewProcessor(re(R"(^(?P<level>\w+))"), "", {});
  auto ev = testutil::MessageEvent("ERROR x");
  // Both `shared` and the event now hold the set, so its use count is above one and Process has to
  // clone it. The clone keeps "keep" and gets the new "level", while the original still reads
  // "old".
  ev->EventFields = shared;
  p->Process(Context{}, *ev);
  EXPECT_EQ(textFields(*ev), (std::map<std::string, std::string>{{"keep", "k"}, {"level", "ERROR"}}));
  EXPECT_EQ(std::get<std::string>(*shared->V.get("level")), "old");
}

TEST(ExtractFieldsTest, GaugeFromConstructionToClose) {
  auto gauge = PipeGaugeFamily().WithLabels({"extract"});
  // Other processors may hold units of the same gauge, so the test compares with a first reading
  // instead of expecting 0 and 1.
  int64_t before = gauge->Get().Value;
  auto p = NewProcessor(re("x"), "", {});
  EXPECT_EQ(gauge->Get().Value, before + 1);
  // The factory returns a PipeProcessor, so Close is reached through a cast. The processor is
  // still alive at the last check, which shows that Close itself returns the unit.
  ASSERT_TRUE(dynamic_cast<Closer*>(p.get())->Close());
  EXPECT_EQ(gauge->Get().Value, before);
}

}}  // namespace
}  // namespace quorvand::pipeline::pipes::extract_fields
