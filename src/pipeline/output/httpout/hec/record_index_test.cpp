/*
 * Pins down the record and answer readers with literal inputs. Two parameterized suites run tables
 * of cases through stripTopLevelIndex and parseBody, and plain tests cover index lookup, error
 * messages, deep nesting and the answer's text and acknowledgement id. The stripping suite also
 * feeds its result back to topLevelIndex, so the two functions check each other.
 */
#include "pipeline/output/httpout/hec/record_index.h"

#include <gtest/gtest.h>

#include "pipeline/output/httpout/hec/response_body.h"

namespace quorvand::pipeline::output::httpout::hec {
namespace { inline namespace QUORVAND_UNITY_ID {

struct StripCase {
  std::string name;
  std::string in;
  std::string want;  // the record after stripping
  bool removed;
};

// Each case is checked on the exact bytes left, so blanks and commas count, not just JSON
// equivalence.
class StripTest : public ::testing::TestWithParam<StripCase> {};

TEST_P(StripTest, RemovesEveryTopLevelIndex) {
  const StripCase& c = GetParam();
  auto got = stripTopLevelIndex(c.in);
  // Stops the case here on an error, because the lines below dereference the result.
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->record, c.want);
  EXPECT_EQ(got->removed, c.removed);
  // What is left never has an index and is still an object.
  auto idx = topLevelIndex(got->record);
  ASSERT_TRUE(idx.has_value()) << got->record;
  EXPECT_FALSE(idx->exists);
}

// The name field becomes the test's suffix, so it must be unique and alphanumeric. The table
// covers the comma rule by position: a first member takes the comma after it, a middle or last one
// the comma before it. "Twice" leaves two separate spans, "TwiceAdjacentFirst" two that touch.
INSTANTIATE_TEST_SUITE_P(
    Records, StripTest,
    ::testing::Values(
        StripCase{"Middle", R"({"event":"x","index":"bad","host":"h"})", R"({"event":"x","host":"h"})", true},
        StripCase{"First", R"({"index":"bad","event":"x"})", R"({"event":"x"})", true},
        StripCase{"Last", R"({"event":"x","index":"bad"})", R"({"event":"x"})", true},
        StripCase{"FirstWithBlanksAndComma", "{ \"index\" : \"bad\" \t\n, \"event\":\"x\"}", "{ \"event\":\"x\"}",
                  true},
        StripCase{"Twice", R"({"event":"x","index":"a","host":"h","index":"b"})", R"({"event":"x","host":"h"})",
                  true},
        StripCase{"TwiceAdjacentFirst", R"({"index":"a","index":{"n":[1,2]},"event":"x"})", R"({"event":"x"})",
                  true},
        StripCase{"Only", R"({"index":"a"})", R"({})", true},
        StripCase{"NestedIsKept", R"({"event":{"index":"in"},"fields":{"index":"f"}})",
                  R"({"event":{"index":"in"},"fields":{"index":"f"}})", false},
        StripCase{"EscapedName", R"({"event":"x","\u0069ndex":"bad"})", R"({"event":"x"})", true},
        StripCase{"NoIndex", R"({"event":"x"})", R"({"event":"x"})", false},
        StripCase{"Empty", R"({})", R"({})", false}),
    [](const auto& info) { return info.param.name; });

TEST(TopLevelIndexTest, ReadsTheLastStringIndex) {
  auto a = topLevelIndex(R"({"event":"x","index":"main"})");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->value, "main");
  EXPECT_TRUE(a->isString && a->exists);

  auto twice = topLevelIndex(R"({"index":"a","event":{"index":"no"},"index":"b\n\u00e9"})");
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(twice->value, "b\n\xc3\xa9");

  // A number in last place still counts as an index, but the earlier string "a" must not make it
  // look like one.
  auto number = topLevelIndex(R"({"index":"a","index":7})");
  ASSERT_TRUE(number.has_value());
  EXPECT_TRUE(number->exists);
  EXPECT_FALSE(number->isString);

  // Blanks around the object are accepted, unlike the second object in the Errors test.
  auto none = topLevelIndex(R"( {"event":"x"} )");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->exists);
}

TEST(TopLevelIndexTest, Errors) {
  EXPECT_EQ(topLevelIndex(R"(["index"])").error().Message(), "record is not a JSON object");
  EXPECT_EQ(topLevelIndex("").error().Message(), "record is not a JSON object");
  EXPECT_EQ(topLevelIndex(R"({"event":"x"}{"event":"y"})").error().Message(), "record has trailing content");
  EXPECT_EQ(topLevelIndex(R"({"event":"x")").error().Message(), "unexpected end of JSON input");
  EXPECT_EQ(topLevelIndex(R"({"event":tru})").error().Message(), "invalid character '}' in literal true (expecting 'e')");
  // A leading zero, a raw control byte inside a string and an unknown escape are grammar errors;
  // here just the failure is checked, not the wording.
  EXPECT_FALSE(topLevelIndex(R"({"event":01})").has_value());
  EXPECT_FALSE(topLevelIndex("{\"event\":\"a\x01\"}").has_value());
  EXPECT_FALSE(topLevelIndex(R"({"event":"\x"})").has_value());
  EXPECT_EQ(stripTopLevelIndex("[]").error().Message(), "record is not a JSON object");
  // Strip does not look past the closing brace.
  auto s = stripTopLevelIndex(R"({"index":"a","e":1}garbage)");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->record, R"({"e":1}garbage)");
}

// The 100000 brackets are balanced, so the input is grammatical and the refusal has to come from
// its depth. The tokenizer must report that as an ordinary error instead of exhausting the stack.
TEST(TopLevelIndexTest, DeepNestingIsAnErrorNotACrash) {
  std::string deep = R"({"event":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_FALSE(topLevelIndex(deep).has_value());
}

// An empty optional means that the parsed body must hold no value for that field, which differs
// from holding 0.
struct BodyCase {
  std::string body;
  bool ok;
  std::optional<int64_t> code;
  std::optional<int64_t> number;
};

class ParseBodyTest : public ::testing::TestWithParam<BodyCase> {};

TEST_P(ParseBodyTest, Decodes) {
  const BodyCase& c = GetParam();
  parsedBody p = parseBody(c.body);
  // The body is printed on failure because this suite has no name generator and its cases are
  // merely numbered.
  EXPECT_EQ(p.ok, c.ok) << c.body;
  EXPECT_EQ(p.body.Code, c.code) << c.body;
  EXPECT_EQ(p.body.InvalidEventNumber, c.number) << c.body;
}

// Text after the closing brace is tolerated, as is a null code, which reads as absent. A string or
// fractional code makes the whole parse fail. The truncated {"code":6 must also leave the code
// empty, so a value read before the error may not leak out.
INSTANTIATE_TEST_SUITE_P(Bodies, ParseBodyTest,
                         ::testing::Values(BodyCase{R"({"text":"Success","code":0})", true, 0, std::nullopt},
                                           BodyCase{R"({"code":6,"invalid-event-number":2})", true, 6, 2},
                                           BodyCase{R"({"code":7,"invalid-event-number":-1} trailing)", true, 7, -1},
                                           BodyCase{R"({"text":"x"})", true, std::nullopt, std::nullopt},
                                           BodyCase{"", false, std::nullopt, std::nullopt},
                                           BodyCase{"<html>", false, std::nullopt, std::nullopt},
                                           BodyCase{R"({"code":"6"})", false, std::nullopt, std::nullopt},
                                           BodyCase{R"({"code":6.5})", false, std::nullopt, std::nullopt},
                                           BodyCase{R"({"code":6)", false, std::nullopt, std::nullopt},
                                           BodyCase{R"({"code":null,"other":[1,{}]})", true, std::nullopt,
                                                    std::nullopt}));

TEST(ParseBodyTest, ReadsTextAndAckID) {
  parsedBody p = parseBody(R"({"text":"Success","code":0,"ackId":42})");
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.body.Text, "Success");
  EXPECT_EQ(p.body.AckID, 42);
}

}}  // namespace
}  // namespace quorvand::pipeline::output::httpout::hec
