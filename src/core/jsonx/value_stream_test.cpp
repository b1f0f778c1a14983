/*
 * Feeds fixed texts to ValueStream through in-memory readers and compares the values it yields and
 * the way it stops with what is expected. The chunked() helper decides how many bytes each read
 * returns, and splitAll() drains a stream into an Outcome whose end field names the final error.
 * The parameterized suite runs its inputs at six chunk sizes, so state carried across reads is
 * exercised at many split points. The remaining tests cover the size limit, reader failures and
 * agreement with nlohmann.
 */
#include "core/jsonx/value_stream.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace quorvand::core::jsonx {
namespace { inline namespace QUORVAND_UNITY_ID {

// A reader over text handing out at most `chunk` bytes per read.
ValueStream::ReadFunc chunked(std::string text, size_t chunk) {
  // Position and text sit behind shared pointers because std::function may copy the lambda, and
  // copies must go on from the same place. They also keep the text alive after this function
  // returns.
  auto pos = std::make_shared<size_t>(0);
  auto data = std::make_shared<std::string>(std::move(text));
  return [pos, data, chunk](char* buf, size_t n) -> Result<size_t> {
    // Once the text is used up k is 0, which ValueStream takes as the end of input. Five bytes
    // with chunk 2 come out as 2, 2, 1, then 0.
    size_t k = std::min({n, chunk, data->size() - *pos});
    std::memcpy(buf, data->data() + *pos, k);
    *pos += k;
    return k;
  };
}

struct Outcome {
  std::vector<std::string> values;
  std::string end;  // "EOF", "unexpected EOF", "syntax", "too large", or the read error
};

// The cases rely on the default max of 0 not rejecting values, so it must not act as a limit of
// zero bytes.
Outcome splitAll(const std::string& text, size_t chunk, size_t max = 0) {
  ValueStream s(chunked(text, chunk), max);
  Outcome o;
  while (true) {
    auto v = s.Next();
    if (!v) {
      // Syntax and size errors are matched by kind since their messages vary with the offending
      // byte or the limit; the rest are told apart by message.
      if (Is(v.error(), ErrSyntax)) o.end = "syntax";
      else if (Is(v.error(), ErrValueTooLarge)) o.end = "too large";
      else o.end = v.error().Message();
      return o;
    }
    // The view is valid only until the next call to Next(), so the bytes are copied here.
    o.values.emplace_back(*v);
  }
}

struct SplitCase {
  std::string name;
  std::string input;
  std::vector<std::string> values;
  std::string end;
};

class ValueStreamTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(ValueStreamTest, SameValuesWhateverTheChunking) {
  for (size_t chunk : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{64}, size_t{1} << 20}) {
    Outcome o = splitAll(GetParam().input, chunk);
    EXPECT_EQ(o.values, GetParam().values) << "chunk " << chunk;
    EXPECT_EQ(o.end, GetParam().end) << "chunk " << chunk;
  }
}

// Each case lists the values delivered before the stream stops, so "{} x" still yields "{}" before
// its syntax error. In TopLevelNumbers the final -3e2 has no byte after it, and only the end of
// input completes it. "[tru" and "trux" separate a cut-off literal from a wrong one.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValueStreamTest,
    ::testing::Values(
        SplitCase{"Empty", "", {}, "EOF"},
        SplitCase{"Blanks", " \n\t\r ", {}, "EOF"},
        SplitCase{"Events", "{\"type\":\"ADDED\",\"object\":{}}\n{\"type\":\"DELETED\"}\n",
                  {"{\"type\":\"ADDED\",\"object\":{}}", "{\"type\":\"DELETED\"}"}, "EOF"},
        SplitCase{"NoNewlines", "{}[]\"s\"{\"a\":[1,2.5e+3,-0,true,false,null]}",
                  {"{}", "[]", "\"s\"", "{\"a\":[1,2.5e+3,-0,true,false,null]}"}, "EOF"},
        SplitCase{"EscapesAndBraces", R"({"a":"}\"]\\{\u00e9"})", {R"({"a":"}\"]\\{\u00e9"})"}, "EOF"},
        SplitCase{"TopLevelNumbers", "1 2.5 -3e2", {"1", "2.5", "-3e2"}, "EOF"},
        SplitCase{"CutMidValue", "{\"type\":\"ADDED\"}\n{\"type\":\"MOD", {"{\"type\":\"ADDED\"}"}, "unexpected EOF"},
        SplitCase{"CutAfterKey", "{\"a\"", {}, "unexpected EOF"},
        SplitCase{"CutInLiteral", "[tru", {}, "unexpected EOF"},
        SplitCase{"CutInEscape", "\"\\u00", {}, "unexpected EOF"},
        SplitCase{"Mismatched", "{]", {}, "syntax"},
        SplitCase{"MissingColon", "{\"a\" 1}", {}, "syntax"},
        SplitCase{"BadKey", "{x", {}, "syntax"},
        SplitCase{"TrailingComma", "[1,]", {}, "syntax"},
        SplitCase{"BadLiteral", "{\"a\":trux}", {}, "syntax"},
        SplitCase{"LeadingZero", "[01]", {}, "syntax"},
        SplitCase{"ControlInString", "\"a\nb\"", {}, "syntax"},
        SplitCase{"BadEscape", "\"\\x\"", {}, "syntax"},
        SplitCase{"ValueThenGarbage", "{} x", {"{}"}, "syntax"},
        SplitCase{"StrayClose", "}", {}, "syntax"}),
    [](const auto& info) { return info.param.name; });

TEST(ValueStreamLimitTest, OneValueOverTheLimitEndsTheStream) {
  std::string big = "{\"a\":\"" + std::string(5000, 'x') + "\"}";
  // The large chunk can bring the 5008-byte value in one read, while 100-byte chunks pass the
  // limit of 1000 gradually; both must end alike.
  for (size_t chunk : {size_t{1} << 20, size_t{100}}) {
    Outcome o = splitAll("{}\n" + big + "\n{}", chunk, 1000);
    EXPECT_EQ(o.values, std::vector<std::string>{"{}"});
    EXPECT_EQ(o.end, "too large");
  }
  ValueStream s(chunked(big, 1 << 20), 1000);
  auto v = s.Next();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), "json: value exceeds the size limit (limit 1000 bytes)");
  // The limit is inclusive: a value of exactly max bytes is accepted.
  EXPECT_EQ(splitAll(big, 1 << 20, big.size()).values.size(), 1u);
}

TEST(ValueStreamTest, ReadErrorsComeBackAsGiven) {
  const Error broken("connection reset by peer");
  int calls = 0;
  ValueStream s([&](char* buf, size_t) -> Result<size_t> {
    if (calls++ == 0) {
      std::memcpy(buf, "{\"a\":", 5);
      return size_t{5};
    }
    return Fail(broken);
  }, 0);
  // The first read leaves an object open and the second fails, so the reader's own error must win
  // over an unexpected EOF.
  auto v = s.Next();
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().SameAs(broken));
  EXPECT_FALSE(Is(v.error(), ErrSyntax));
  // A repeated call must return the same error.
  EXPECT_TRUE(s.Next().error().SameAs(broken));
}

TEST(ValueStreamTest, ValuesAgreeWithTheParser) {
  std::string doc = R"({"kind":"Pod","metadata":{"name":"web-0","labels":{"a":"b"}},"spec":{"n":[1,2,{"x":null}]}})";
  Outcome o = splitAll(doc + "\n" + doc, 5);
  ASSERT_EQ(o.values.size(), 2u);
  EXPECT_TRUE(nlohmann::json::accept(o.values[1]));
  EXPECT_EQ(o.values[1], doc);
}

}}  // namespace
}  // namespace quorvand::core::jsonx
