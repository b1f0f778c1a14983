/*
 * Two tables and a few single tests pin down what parseBulkResponse returns. The first table reads
 * each body in full and compares every field of the summary, on errors too. The second reads each
 * body twice, in full and with skipCleanItems, and demands that the two agree on everything but
 * the kept statuses. The single tests cover what a row can't show well: wrong types inside skipped
 * items, answers past the size a thread's reader keeps, over-long reasons and extreme nesting.
 */
#include "pipeline/output/httpout/esbulk/response.h"

#include <gtest/gtest.h>

namespace quorvand::pipeline::output::httpout::esbulk {
namespace { inline namespace QUORVAND_UNITY_ID {

// Rows are filled by position, so the order of the fields matters. Those from took on default to
// an empty summary, which lets a row stop at the last value that differs: "Null" names only its
// body, keep and an empty err.
struct Case {
  std::string name;
  std::string body;
  // Limits Statuses alone. With kWorked and keep 1 the statuses are {201}, yet both items are
  // counted and the second one's 400 is still the first failure.
  int keep;
  // The whole message is compared, not a part of it.
  std::string err;  // empty: none
  int64_t took = 0;
  bool errors = false;
  int64_t items = 0;
  std::vector<int> statuses = {};
  int64_t failures = 0;
  int firstStatus = 0;
  std::string firstReason = "";
};

class ParseBulkResponseTest : public ::testing::TestWithParam<Case> {};

// The summary is compared after an error as well, because what was read up to it is returned.
// "CutInTheItems" breaks off inside its second item and must still give took 2, errors true, one
// item and {201}.
TEST_P(ParseBulkResponseTest, Summary) {
  const Case& c = GetParam();
  bulkParse p = parseBulkResponse(c.body, c.keep);
  if (c.err.empty()) {
    // The message is evaluated only when the expectation fails, which is exactly when err holds a
    // value, so an empty optional is not dereferenced here.
    EXPECT_FALSE(p.err.has_value()) << p.err->Message();
  } else {
    // Has to be an ASSERT: the next line dereferences err, and the test must stop here when there
    // is none.
    ASSERT_TRUE(p.err.has_value());
    EXPECT_EQ(p.err->Message(), c.err);
  }
  EXPECT_EQ(p.summary.Took, c.took);
  EXPECT_EQ(p.summary.Errors, c.errors);
  EXPECT_EQ(p.summary.ItemCount, c.items);
  EXPECT_EQ(p.summary.Statuses, c.statuses);
  EXPECT_EQ(p.summary.ItemFailures, c.failures);
  EXPECT_EQ(p.summary.FirstFailureStatus, c.firstStatus);
  EXPECT_EQ(p.summary.FirstFailureReason, c.firstReason);
}

// Used by both tables. Its second item sits on the edge of the failure rule: a status of 400
// counts as failed, 399 would not.
const std::string kWorked =
    R"({"took":30,"errors":true,"items":[{"create":{"status":201}},{"create":{"status":400,"error":{"reason":"failed to parse"}}}]})";

// Duplicate members are worth a look. In "LaterItemsReplaceEarlier" the second "items" clears the
// count, statuses and failure of the first, so the 400 is gone and 503 is the first failure. In
// "ErrorsFalseClearsFailuresButKeepsStatuses" the item's 400 stays in the statuses, while the
// failure fields go back to zero after the whole object is read. The row names become the test
// names, so they must be unique and hold no blanks or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Answers, ParseBulkResponseTest,
    ::testing::Values(
        Case{"WorkedExample", kWorked, 2, "", 30, true, 2, {201, 400}, 1, 400, "failed to parse"},
        Case{"KeepsOnlyTheFirstStatuses", kWorked, 1, "", 30, true, 2, {201}, 1, 400, "failed to parse"},
        Case{"Null", "null", 2, ""},
        Case{"NullWithBlanks", " \n null ", 2, ""},
        Case{"Empty", "", 2, "not a JSON value: EOF"},
        Case{"OnlyBlanks", "  \n", 2, "not a JSON value: EOF"},
        Case{"Garbage", "<html>", 2, "not a JSON value: invalid character '<' looking for beginning of value"},
        Case{"Array", "[1,2]", 2, "not a JSON object: ["},
        Case{"String", R"("ok")", 2, "not a JSON object: ok"},
        Case{"Number", "1e21", 2, "not a JSON object: 1e+21"},
        Case{"KeysWithEscapesDecodedBeforeTheyAreCompared",
             R"({"\u0074ook":7,"err\u006Frs":true,"items":[{"cr\u0065ate":{"st\u0061tus":500,"error":{"re\u0061son":"r"}}}],"\u0022":1})",
             1, "", 7, true, 1, {500}, 1, 500, "r"},
        Case{"KeysWithoutRegardToCase",
             R"({"TOOK":5,"Errors":true,"ITEMS":[{"CREATE":{"STATUS":409,"ERROR":{"REASON":"exists"}}}]})", 1, "", 5,
             true, 1, {409}, 1, 409, "exists"},
        Case{"OtherMembersSkippedWhole",
             R"({"x":{"items":[1],"took":9},"took":1,"errors":false,"items":[{"index":{"status":500},"create":{"status":201,"_shards":{"a":[1,{"b":null}]}}}],"y":[{"z":"}"}]})",
             1, "", 1, false, 1, {201}},
        Case{"ErrorsFalseClearsFailuresButKeepsStatuses",
             R"({"errors":false,"items":[{"create":{"status":400,"error":{"reason":"r"}}}]})", 1, "", 0, false, 1,
             {400}},
        Case{"ItemsNullClears", R"({"errors":true,"items":[{"create":{"status":400}}],"items":null})", 1, "", 0, true,
             0, {}},
        Case{"LaterItemsReplaceEarlier",
             R"({"errors":true,"items":[{"create":{"status":400}}],"items":[{"create":{"status":201}},{"create":{"status":503,"error":{"reason":"busy"}}}]})",
             2, "", 0, true, 2, {201, 503}, 1, 503, "busy"},
        Case{"ItemsNotAnArray", R"({"errors":true,"items":{"a":1}})", 2, "items is not an array: {", 0, true},
        Case{"TookNotAnInteger", R"({"took":"5"})", 2, "json: cannot unmarshal string into an integer"},
        Case{"TookFraction", R"({"took":1.5})", 2, "json: cannot unmarshal number 1.5 into an integer"},
        Case{"CutInTheItems", R"({"took":2,"errors":true,"items":[{"create":{"status":201}},{"create":{"sta)", 2,
             "unexpected end of JSON input", 2, true, 1, {201}},
        Case{"NullMembersLeaveValues", R"({"took":null,"errors":null,"items":[null,{"create":null}]})", 3, "", 0,
             false, 2, {0, 0}},
        Case{"TrailingTextIgnored", R"({"took":7} trailing)", 0, "", 7}),
    [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });

// Skipping the items of a clean answer changes nothing but what is kept of
// them: every other body reads exactly as in full.
struct SkipCase {
  std::string name;
  std::string body;
  bool skipped;  // the items were only checked, not read
};

class ParseBulkResponseSkipTest : public ::testing::TestWithParam<SkipCase> {};

// A body the quick read turns down goes through the same token reader as the full read, so even
// messages and half-read summaries must match.
TEST_P(ParseBulkResponseSkipTest, ReadsAsInFullButForTheSkippedItems) {
  const SkipCase& c = GetParam();
  // Keeps 4 statuses, more than the two items the longest row holds, so the limit can't hide a
  // difference.
  const bulkParse full = parseBulkResponse(c.body, 4);
  const bulkParse quick = parseBulkResponse(c.body, 4, /*skipCleanItems=*/true);
  // Stops the test on a mismatch, since the messages of both results are dereferenced next.
  ASSERT_EQ(quick.err.has_value(), full.err.has_value());
  if (full.err) {
    EXPECT_EQ(quick.err->Message(), full.err->Message());
  }
  EXPECT_EQ(quick.summary.Took, full.summary.Took);
  EXPECT_EQ(quick.summary.Errors, full.summary.Errors);
  EXPECT_EQ(quick.summary.ItemFailures, full.summary.ItemFailures);
  EXPECT_EQ(quick.summary.FirstFailureStatus, full.summary.FirstFailureStatus);
  EXPECT_EQ(quick.summary.FirstFailureReason, full.summary.FirstFailureReason);
  // Skipped items are still counted: a clean answer short of the batch
  // proves nothing.
  EXPECT_EQ(quick.summary.ItemCount, full.summary.ItemCount);
  if (c.skipped) {
    // Empty statuses are the sign that the items were not read. A row with an empty array, such as
    // "BlanksAround", would pass this either way.
    EXPECT_TRUE(quick.summary.Statuses.empty());
  } else {
    EXPECT_EQ(quick.summary.Statuses, full.summary.Statuses);
  }
}

// The last "errors" decides. False then true is read in full and reports the 400; true then false
// counts as clean despite its 400, which matches the full read because that zeroes the failures as
// well. A fraction in "took", text after the object and a byte that is not UTF-8 each make the
// quick read give way to the token reader.
INSTANTIATE_TEST_SUITE_P(
    Answers, ParseBulkResponseSkipTest,
    ::testing::Values(
        SkipCase{"Clean", R"({"took":3,"errors":false,"items":[{"create":{"status":201}},{"create":{"status":201}}]})",
                 true},
        SkipCase{"ItemsBeforeErrors", R"({"took":3,"items":[{"create":{"status":201}}],"errors":false})", true},
        SkipCase{"KeysWithoutRegardToCaseAndEscaped",
                 R"({"TOOK":4,"Err\u006frs":false,"Items":[{"create":{"status":201}}],"x":{"errors":true}})", true},
        SkipCase{"ErrorsNullLeavesItFalse", R"({"errors":null,"took":null,"items":[{"create":{"status":201}}]})",
                 true},
        SkipCase{"BlanksAround", " \n{\"took\":1,\"errors\":false,\"items\":[]}\r\n ", true},
        SkipCase{"LaterErrorsTrueReadsInFull",
                 R"({"errors":false,"items":[{"create":{"status":201}},{"create":{"status":400,"error":{"reason":"r"}}}],"errors":true})",
                 false},
        SkipCase{"LaterErrorsFalseWins", R"({"errors":true,"items":[{"create":{"status":400}}],"errors":false})", true},
        SkipCase{"ErrorsTrueReadInFull", kWorked, false},
        SkipCase{"TookNotAnIntegerReadInFull", R"({"took":1.5,"errors":false,"items":[]})", false},
        SkipCase{"ErrorsNotABooleanReadInFull", R"({"errors":0,"items":[]})", false},
        SkipCase{"TrailingTextReadInFull", R"({"took":7,"errors":false} trailing)", false},
        SkipCase{"NullReadInFull", "null", false},
        SkipCase{"InvalidUTF8ReadInFull", "{\"took\":1,\"errors\":false,\"items\":[\"\xff\"]}", false},
        SkipCase{"CutInItems", R"({"took":2,"errors":false,"items":[{"create":{"status":201}},{"cr)", false},
        SkipCase{"BadGrammarInItems", R"({"errors":false,"items":[{"create":{"status":201}} {}]})", false},
        SkipCase{"ItemsNull", R"({"errors":false,"items":null})", false},
        SkipCase{"ItemsNotAnArray", R"({"errors":false,"items":{"a":1}})", false}),
    [](const ::testing::TestParamInfo<SkipCase>& i) { return i.param.name; });

// What a clean answer's items hold is not looked at, down to the type of a
// status: all of them went in.
TEST(ParseBulkResponseSkipTest, CleanItemsAreCheckedForGrammarOnly) {
  // The status is a string here: valid grammar, but a type that readInt refuses.
  const std::string body = R"({"took":1,"errors":false,"items":[{"create":{"status":"201"}}]})";
  EXPECT_TRUE(parseBulkResponse(body, 1).err.has_value());
  const bulkParse quick = parseBulkResponse(body, 1, /*skipCleanItems=*/true);
  EXPECT_FALSE(quick.err.has_value());
  EXPECT_EQ(quick.summary.Took, 1);
  EXPECT_FALSE(quick.summary.Errors);
}

// An answer larger than what a thread's reader keeps room for is read all
// the same, and so are the answers after it.
TEST(ParseBulkResponseSkipTest, LargeCleanAnswersReadOneAfterAnother) {
  // Each item takes 25 bytes and a comma, so 60000 of them come to about 1.56 million bytes, above
  // the 1048576 a thread's parser may keep.
  std::string big = R"({"took":12,"errors":false,"items":[)";
  for (int i = 0; i < 60000; ++i) big += i > 0 ? R"(,{"create":{"status":201}})" : R"({"create":{"status":201}})";
  big += "]}";
  // Guards the test itself: with a smaller body the parser would not be replaced after the read,
  // and the loop below would prove nothing about it.
  ASSERT_GT(big.size(), size_t{1} << 20);
  // The order matters. The parser is replaced after a large body, so the second large one, the
  // small one and the last large one each start from a fresh parser that must grow again when
  // needed.
  for (const std::string& body : {big, big, std::string(R"({"took":2,"errors":false,"items":[]})"), big}) {
    const bulkParse p = parseBulkResponse(body, 0, /*skipCleanItems=*/true);
    ASSERT_FALSE(p.err.has_value());
    // A length of 100 merely tells the short body from the large one.
    EXPECT_EQ(p.summary.Took, body.size() > 100 ? 12 : 2);
    EXPECT_EQ(p.summary.ItemCount, body.size() > 100 ? 60000 : 0);
    EXPECT_FALSE(p.summary.Errors);
  }
  // Drops the final "}]}", leaving the last item, the array and the object open. The quick read
  // refuses that and the token reader must then report the error.
  const std::string cut = big.substr(0, big.size() - 3);
  EXPECT_TRUE(parseBulkResponse(cut, 0, /*skipCleanItems=*/true).err.has_value());
}

TEST(ParseBulkResponseLongReasonTest, ReasonOver4096BytesIsCut) {
  // 904 bytes over kReasonBound. The bound applies to the reason alone; the marker comes on top of
  // it.
  const std::string reason(5000, 'r');
  bulkParse p = parseBulkResponse(R"({"errors":true,"items":[{"create":{"status":400,"error":{"reason":")" + reason +
                                      R"("}}}]})",
                                  1);
  ASSERT_FALSE(p.err.has_value());
  EXPECT_EQ(p.summary.FirstFailureReason, std::string(4096, 'r') + "… (truncated)");
}

TEST(ParseBulkResponseLongReasonTest, DeepNestingIsRefusedNotRecursedForever) {
  // The brackets balance, so the error can only come from the depth. They sit under an unknown
  // member, which sends them through skipValue and not through the items reader.
  const std::string deep = R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  bulkParse p = parseBulkResponse(deep, 1);
  EXPECT_TRUE(p.err.has_value());
}

}}  // namespace
}  // namespace quorvand::pipeline::output::httpout::esbulk
