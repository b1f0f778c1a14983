/*
 * Pins down the INI text format by parsing literal texts and comparing the resulting sections and
 * keys with expected maps. Parse is run on strings and, in the long-line and buffer tests, on
 * streams as well, and both ways must give equal content or the same kind of error. Tests that
 * count log messages create a LogCapture on "core/ini" first, so that it is in place when the code
 * under test logs. The closing tests layer one parsed content over another with Override.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <streambuf>

#include "core/ini/ini.h"
#include "tests/support/log_capture.h"

namespace quorvand::core::ini {
namespace { inline namespace QUORVAND_UNITY_ID {

using testsupport::LogCapture;

// Records a failed parse without ending the test, since ASSERT macros need a function that returns
// void. The test then goes on with an empty Content, so tests that expect an error call Parse
// directly.
Content mustParse(std::string_view text) {
  auto c = Parse(text);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Message());
  return c ? *c : Content{};
}

TEST(ParseTest, CommentsAndBlankLinesGiveOnlyTheEmptyDefaultSection) {
  Content c = mustParse("; one\n# two\n// three\n\n   \n\t; indented\n");
  EXPECT_EQ(c, (Content{{"", {}}}));
}

TEST(ParseTest, EmptyTextHasTheDefaultSection) {
  EXPECT_EQ(mustParse(""), (Content{{"", {}}}));
}

TEST(ParseTest, SectionAndKeysAreTrimmedAndLowerCasedValuesKeepCase) {
  Content c = mustParse("[Output.Splunk]\n  Key.Name  =  Some Value  \n");
  EXPECT_EQ(c, (Content{{"", {}}, {"output.splunk", {{"key.name", "Some Value"}}}}));
}

struct LineCase {
  std::string line;
  std::string key;
  std::string value;
};

TEST(ParseTest, KeyValueLinesSplitAtTheFirstEquals) {
  const LineCase cases[] = {
      {"a = b = c", "a", "b = c"},
      {"= x", "", "x"},
      {"flag", "flag", ""},
      {"Flag With Blanks", "flag with blanks", ""},
      {"url = a;b # c", "url", "a;b # c"},
      {"q = \"quoted\"", "q", "\"quoted\""},
      {"path = C:\\dir\\", "path", "C:\\dir\\"},
      {"k=", "k", ""},
      {"k\t=\tv\r", "k", "v"},
  };
  // Each case gets a parse of its own, so comparing the whole section also catches extra keys. In
  // "a = b = c" the first equals ends the key, leaving "b = c" as the value.
  for (const auto& tc : cases) {
    Content c = mustParse("[s]\n" + tc.line + "\n");
    EXPECT_EQ(c["s"], (Values{{tc.key, tc.value}})) << tc.line;
  }
}

TEST(ParseTest, HeaderMayBeFollowedByAComment) {
  LogCapture logs("core/ini", "trace");
  for (const char* text : {"[a] ; note\nk=v\n", "[a] # note\nk=v\n", "[a]// note\nk=v\n", "[ A ]\nk=v\n"}) {
    Content c = mustParse(text);
    EXPECT_EQ(c["a"], (Values{{"k", "v"}})) << text;
  }
  EXPECT_EQ(logs.CountLevel("WARN"), 0);
}

TEST(ParseTest, HeaderFollowedByTextIsReadAsAKeyWithAWarning) {
  LogCapture logs("core/ini", "trace");
  Content c = mustParse("[a] x\n");
  EXPECT_EQ(c, (Content{{"", {{"[a] x", ""}}}}));
  EXPECT_EQ(logs.Count("WARN",
                       "ini: line \"[a] x\" starts with `[` but is not a closed section header; treating as a "
                       "key/value line"),
            1);
}

TEST(ParseTest, LastClosingBracketEndsTheHeaderWhenTheFirstIsFollowedByText) {
  // The first closing bracket is followed by "b]", which is not a comment, so the name runs to the
  // last one and becomes "a]b".
  Content c = mustParse("[a]b]\nk=v\n");
  EXPECT_EQ(c["a]b"], (Values{{"k", "v"}}));
}

TEST(ParseTest, UnclosedHeaderIsAKey) {
  LogCapture logs("core/ini", "trace");
  Content c = mustParse("[abc\n[x = y\n");
  EXPECT_EQ(c, (Content{{"", {{"[abc", ""}, {"[x", "y"}}}}));
  EXPECT_EQ(logs.CountLevel("WARN"), 2);
}

TEST(ParseTest, KeysBeforeTheFirstHeaderLandInTheDefaultSection) {
  Content c = mustParse("top = 1\n[s]\nk = v\n");
  EXPECT_EQ(c, (Content{{"", {{"top", "1"}}}, {"s", {{"k", "v"}}}}));
}

TEST(ParseTest, EmptyHeaderResetsTheDefaultSection) {
  LogCapture logs("core/ini", "trace");
  // The blank inside the brackets is trimmed away, leaving an empty name. That drops a, keeps [s]
  // with its key, and sends b to the default section.
  Content c = mustParse("a = 1\n[s]\nk = v\n[ ]\nb = 2\n");
  EXPECT_EQ(c, (Content{{"", {{"b", "2"}}}, {"s", {{"k", "v"}}}}));
  EXPECT_EQ(logs.Count("WARN",
                       "ini: empty section header `[]` encountered; default section is reset and any keys before "
                       "it are dropped"),
            1);
}

TEST(ParseTest, RepeatedSectionsMergeAndRepeatedKeysKeepTheLastValue) {
  LogCapture logs("core/ini", "trace");
  // [X] is the same section as [x] once lower-cased. Merging keeps a, moves b from 1 to 2, and c
  // ends at 4 because the later line wins.
  Content c = mustParse("[x]\na = 1\nb = 1\n[y]\n[X]\nb = 2\nc = 3\nc = 4\n");
  EXPECT_EQ(c["x"], (Values{{"a", "1"}, {"b", "2"}, {"c", "4"}}));
  EXPECT_EQ(logs.Count("DEBUG",
                       "ini: section [x] repeated; merging its keys into the values already parsed for this section"),
            1);
}

TEST(ParseTest, ByteOrderMarkIsRemovedOnlyAtTheStart) {
  // The header is recognized because the mark before it is removed; the later marks stay in the
  // value and in the key. In these literals the character after \xBF must not be a hex digit, or
  // the escape would absorb it.
  Content c = mustParse("\xEF\xBB\xBF[s]\nk = \xEF\xBB\xBFv\n\xEF\xBB\xBFz = 1\n");
  EXPECT_EQ(c["s"], (Values{{"k", "\xEF\xBB\xBFv"}, {"\xEF\xBB\xBFz", "1"}}));
}

TEST(ParseTest, CarriageReturnLineFeedReadsLikeLineFeed) {
  EXPECT_EQ(mustParse("[s]\r\nk = v\r\nflag\r\n"), mustParse("[s]\nk = v\nflag\n"));
}

TEST(ParseTest, TrailingBackslashDoesNotContinueTheLine) {
  Content c = mustParse("[s]\na = one\\\nb = two\n");
  EXPECT_EQ(c["s"], (Values{{"a", "one\\"}, {"b", "two"}}));
}

TEST(ParseTest, LastLineWithoutLineFeedIsRead) {
  EXPECT_EQ(mustParse("[s]\nk = v")["s"], (Values{{"k", "v"}}));
}

// Builds a line of exactly size bytes, counting "k=": size 5 gives "k=xxx". The size must be at
// least 2, because the unsigned subtraction would wrap.
std::string longLine(size_t size) {
  std::string line = "k=";
  line.append(size - 2, 'x');
  return line;
}

TEST(ParseTest, LineOfMaximumLengthIsRead) {
  const std::string line = longLine(kMaxLineSize);
  ASSERT_EQ(line.size(), 1048575u);
  for (const std::string& text : {"[s]\n" + line + "\nb=1\n", "[s]\n" + line}) {
    auto c = Parse(text);
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    EXPECT_EQ((*c)["s"]["k"].size(), kMaxLineSize - 2);
    std::istringstream in(text);
    auto s = Parse(in);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    EXPECT_EQ(*s, *c);
  }
}

TEST(ParseTest, LongerLineFailsTheWholeParse) {
  const std::string line = longLine(kMaxLineSize + 1);
  ASSERT_EQ(line.size(), 1048576u);
  // One byte over the limit must fail with and without a line feed, and so must a line of 3 MiB,
  // about three times the limit.
  for (const std::string& text : {"[s]\n" + line + "\n", "[s]\n" + line, "[s]\n" + longLine(3 << 20)}) {
    auto c = Parse(text);
    ASSERT_FALSE(c.has_value());
    EXPECT_THAT(c.error().Message(), ::testing::StartsWith("ini: read failed: "));
    std::istringstream in(text);
    auto s = Parse(in);
    ASSERT_FALSE(s.has_value());
    EXPECT_THAT(s.error().Message(), ::testing::StartsWith("ini: read failed: "));
  }
}

TEST(ParseTest, CarriageReturnCountsAsPartOfTheLine) {
  // The carriage return is part of the physical line.
  auto c = Parse("[s]\n" + longLine(kMaxLineSize) + "\r\n");
  // With the carriage return the line has 1048576 bytes, one too many.
  EXPECT_FALSE(c.has_value());
}

TEST(ParseTest, StreamReadsTheSameAsTextAcrossBufferBoundaries) {
  std::string text = "\xEF\xBB\xBF[first]\n";
  for (int i = 0; i < 20000; ++i) text += "key" + std::to_string(i) + " = value " + std::to_string(i) + "\n";
  text += "[long]\n" + longLine(300000) + "\n";
  // The modulo cycles through sec0 to sec6, so sections repeat and must merge. The last header is
  // [sec1], as 99 % 7 is 1, and the tail line lands there.
  for (int i = 0; i < 100; ++i) text += "[sec" + std::to_string(i % 7) + "]\nk" + std::to_string(i) + "=v\n";
  text += "tail = no line feed";
  Content expected = mustParse(text);
  // Spot checks on the text parse, since comparing the two parses alone would miss a mistake they
  // share.
  EXPECT_EQ(expected["first"].size(), 20000u);
  EXPECT_EQ(expected["first"]["key19999"], "value 19999");
  std::istringstream in(text);
  auto got = Parse(in);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, expected);
}

// A stream whose device fails after some bytes.
class FailingBuf : public std::streambuf {
 public:
  explicit FailingBuf(std::string head) : head_(std::move(head)) {}

 protected:
  int_type underflow() override {
    // The first call hands out the whole head, which must not be empty; the next one throws.
    // Standard istream reads catch such an exception and set badbit, which sets a device failure
    // apart from the normal end of input.
    if (!served_) {
      served_ = true;
      setg(head_.data(), head_.data(), head_.data() + head_.size());
      return traits_type::to_int_type(head_[0]);
    }
    throw std::runtime_error("device error");
  }

 private:
  std::string head_;
  bool served_ = false;
};

TEST(ParseTest, StreamReadErrorIsReported) {
  FailingBuf buf("[s]\nk = v\n");
  std::istream in(&buf);
  auto c = Parse(in);
  ASSERT_FALSE(c.has_value());
  EXPECT_THAT(c.error().Message(), ::testing::StartsWith("ini: read failed: "));
}

TEST(OverrideTest, LaterValuesReplaceEarlierOnesKeyByKey) {
  LogCapture logs("core/ini", "trace");
  Content base = mustParse("top=1\n[a]\nx = 1\ny = 1\n[b]\nz = 1\n");
  // The bare [] leaves next with an empty default section, which has no keys to override, so top
  // stays in base.
  Content next = mustParse("[a]\ny = 2\nw = 2\n[c]\nv = 2\n[]\n");
  base.Override(next);
  EXPECT_EQ(base, (Content{{"", {{"top", "1"}}},
                           {"a", {{"x", "1"}, {"y", "2"}, {"w", "2"}}},
                           {"b", {{"z", "1"}}},
                           {"c", {{"v", "2"}}}}));
}

TEST(OverrideTest, ReplacingADifferentValueIsLoggedAndAnEqualOneIsNot) {
  LogCapture logs("core/ini", "trace");
  Content same = mustParse("[s]\nk = 1\n");
  same.Override(mustParse("[s]\nk = 1\n"));
  EXPECT_EQ(logs.CountLevel("DEBUG"), 0);

  Content different = mustParse("[s]\nk = 2\n");
  different.Override(mustParse("[s]\nk = 1\n"));
  EXPECT_EQ(different["s"]["k"], "1");
  EXPECT_EQ(logs.Count("DEBUG", "ini: section [s] key \"k\" overridden"), 1);
}

}}  // namespace
}  // namespace quorvand::core::ini
