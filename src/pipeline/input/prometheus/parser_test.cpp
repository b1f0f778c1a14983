/*
 * Feeds small metric texts to both parser paths and checks the samples that come out, how far the
 * input had been read by then, and how the stream ends. Text passes through a reader into
 * Parser::New, and Next or NextInto is called until it gives no sample. Tests that take a bool run
 * once per path, with the bool as the parser's fast argument. Others call parseSampleFast and
 * parseSample on single lines, to compare the two or to hold the scanner against a general reader.
 * Where a sample's time is checked, the parser's clock is set before the first sample is asked
 * for.
 */
#include "pipeline/input/prometheus/parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/text/numbers.h"
#include "pipeline/input/prometheus/parse_metrics.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::input::prometheus {
namespace { inline namespace QUORVAND_UNITY_ID {

using core::httpx::BytesReader;

// Serves its text one line per Read, so a test can tell how far the
// parser had read when it handed something out.
class LineReader final : public core::httpx::Reader {
 public:
  explicit LineReader(std::string text) : text_(std::move(text)) {}
  core::Result<size_t> Read(char* buf, size_t n) override {
    // Zero bytes is how this reader reports the end of its text; it is not an error.
    if (pos_ >= text_.size()) return size_t{0};
    size_t nl = text_.find('\n', pos_);
    size_t len = (nl == std::string::npos ? text_.size() : nl + 1) - pos_;
    // A line longer than n goes out in pieces, each starting where the last one stopped, so the
    // caller's buffer is not overrun.
    len = std::min(len, n);
    std::memcpy(buf, text_.data() + pos_, len);
    pos_ += len;
    // A line counts once the piece holding its line feed has gone out: a long line in three pieces
    // adds one, and a last line without a line feed adds nothing.
    if (pos_ > 0 && text_[pos_ - 1] == '\n') ++lines_;
    return len;
  }
  // Tests call this through a raw pointer after the parser has taken ownership of the reader, so
  // it may be used only while that parser lives.
  int lines() const { return lines_; }

 private:
  std::string text_;
  size_t pos_ = 0;
  int lines_ = 0;
};

// Drains the parser and returns the samples in the order they were handed out. The check on the
// end is not fatal: after an unexpected error the samples read so far are still returned. The
// clock is fixed at 1000 seconds, which becomes the time of samples without a timestamp.
std::vector<Metric> parseAll(std::string text, bool fast, const std::string& url = "test") {
  auto p = Parser::New(url, fast, std::make_unique<BytesReader>(std::move(text)));
  p->now = pipeline::Time(std::chrono::seconds(1000));
  std::vector<Metric> out;
  for (;;) {
    auto m = p->Next();
    if (!m) {
      EXPECT_TRUE(core::Is(m.error(), ErrEndOfStream)) << m.error().Message();
      break;
    }
    out.push_back(std::move(*m));
  }
  return out;
}

class ParserPaths : public ::testing::TestWithParam<bool> {};

// The last argument names the two runs, so a failure shows Fast or Regexp instead of an index.
INSTANTIATE_TEST_SUITE_P(Both, ParserPaths, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Fast" : "Regexp"; });

// The count of 7 has to appear on samples read before it. The parser therefore keeps back the
// three buckets and the sum until the "_count" line arrives, then releases them in the order read.
TEST_P(ParserPaths, HistogramIsHeldUntilItsCountThenHandedOutInOrder) {
  const std::string text =
      "# TYPE rpc_seconds histogram\n"
      "rpc_seconds_bucket{path=\"/a\",le=\"0.1\"} 1\n"
      "rpc_seconds_bucket{path=\"/a\",le=\"1\"} 5\n"
      "rpc_seconds_bucket{path=\"/a\",le=\"+Inf\"} 7\n"
      "rpc_seconds_sum{path=\"/a\"} 3.5\n"
      "rpc_seconds_count{path=\"/a\"} 7\n"
      "other 1\n";
  auto* reader = new LineReader(text);
  auto p = Parser::New("hist", GetParam(), std::unique_ptr<core::httpx::Reader>(reader));
  auto first = p->Next();
  ASSERT_TRUE(first);
  // The TYPE line and five samples were read, not the line after them.
  EXPECT_EQ(reader->lines(), 6);
  std::vector<Metric> got{std::move(*first)};
  for (int i = 0; i < 4; ++i) {
    auto m = p->Next();
    ASSERT_TRUE(m);
    got.push_back(std::move(*m));
  }
  const std::vector<std::string> names{"rpc_seconds_bucket", "rpc_seconds_bucket", "rpc_seconds_bucket",
                                       "rpc_seconds_sum", "rpc_seconds_count"};
  // The sum and the count sample carry the count too, and the suffixed names still take their type
  // from the TYPE line of "rpc_seconds".
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].name, names[i]);
    EXPECT_TRUE(got[i].counterSet) << i;
    EXPECT_EQ(got[i].counter, 7) << i;
    ASSERT_TRUE(got[i].mType);
    EXPECT_EQ(*got[i].mType, "histogram");
  }
  // Labels keep the order in which they were written: path is 0 and le is 1.
  EXPECT_EQ(got[2].labels[1].value, "+Inf");
}

TEST_P(ParserPaths, SamplesThatWaitForNoCountGoAsTheyAreRead) {
  // No comment or blank line ends a family: names without labels, and
  // then a histogram's samples after their series' count.
  std::string text;
  constexpr int kNames = 50000;
  for (int i = 0; i < kNames; ++i) text += "m" + std::to_string(i) + " 1\n";
  text += "# TYPE h histogram\nh_count{a=\"x\"} 4\n";
  for (int i = 0; i < kNames; ++i) text += "h_sum{a=\"x\"} " + std::to_string(i) + "\n";
  // 50,000 plain names, the TYPE line, the count and 50,000 sums make 100,002 lines. The TYPE line
  // gives no sample, hence the 100,001 expected below.
  const int lines = 2 * kNames + 2;
  auto* reader = new LineReader(text);
  auto p = Parser::New("names", GetParam(), std::unique_ptr<core::httpx::Reader>(reader));
  Metric m;
  ASSERT_TRUE(p->NextInto(m));
  EXPECT_EQ(m.name, "m0");
  // The margin of 1000 lines leaves room for some reading ahead, while a parser that waited for
  // the end would have read over 100,000.
  EXPECT_LT(reader->lines(), 1000) << "the first sample waited for the stream";
  int n = 1, counted = 0;
  while (p->NextInto(m)) {
    ++n;
    if (m.name == "h_sum") {
      // Adds 1 for a sum that carries the 4 read before it, as the bool converts to 0 or 1.
      counted += m.counterSet && m.counter == 4;
      if (m.val == 1) {
        EXPECT_LT(reader->lines(), kNames + 1000) << "a sample after its count waited";
      }
    }
  }
  EXPECT_EQ(reader->lines(), lines);
  EXPECT_EQ(n, 2 * kNames + 1);
  EXPECT_EQ(counted, kNames);
}

TEST_P(ParserPaths, SamplesWaitingForACountThatNeverComesGoPastTheBound) {
  // 20,000 series of a histogram without their "_count" lines.
  std::string text = "# TYPE h histogram\n";
  constexpr int kSeries = 20000;
  for (int i = 0; i < kSeries; ++i) text += "h_bucket{id=\"" + std::to_string(i) + "\",le=\"1\"} 1\n";
  auto* reader = new LineReader(text);
  auto p = Parser::New("nocount", GetParam(), std::unique_ptr<core::httpx::Reader>(reader));
  Metric m;
  ASSERT_TRUE(p->NextInto(m));
  // The text has 20,001 lines. Having read fewer than 20,000 at the first sample shows that held
  // samples are let go at some bound and not at the end of the stream.
  EXPECT_LT(reader->lines(), kSeries) << "every sample was held to the end";
  // The bound released this sample, not a count, so it has none.
  EXPECT_FALSE(m.counterSet);
  int n = 1;
  while (p->NextInto(m)) ++n;
  // Samples released early must be neither lost nor handed out twice.
  EXPECT_EQ(n, kSeries);
}

TEST_P(ParserPaths, AFamilyOfVeryManySeriesKeepsEachSeriesCountForItsSum) {
  // Counts before sums, in a family of more series than the counts kept:
  // each sum still gets its series' count, and goes as it is read.
  std::string text = "# TYPE h summary\n";
  constexpr int kSeries = 70000;
  for (int i = 0; i < kSeries; ++i) {
    const std::string labels = "{id=\"" + std::to_string(i) + "\"}";
    text += "h_count" + labels + " " + std::to_string(i) + "\nh_sum" + labels + " 1\n";
  }
  auto p = Parser::New("many", GetParam(), std::make_unique<BytesReader>(std::move(text)));
  Metric m;
  int sums = 0;
  while (p->NextInto(m)) {
    if (m.name != "h_sum") continue;
    // Ids and counts both run from 0, so the sum numbered 3 belongs to id "3", whose count line
    // said 3. The flag is tested as well, because for id "0" a count of 0 would not by itself show
    // that one was set.
    EXPECT_TRUE(m.counterSet && m.counter == sums) << m.uniqueName;
    ++sums;
  }
  EXPECT_EQ(sums, kSeries);
}

// TYPE and HELP for "requests" reach requests_total because the one name is a prefix of the other.
// other_metric does not start with it and ends its reach, so the second requests_total has no type
// although its name would match.
TEST_P(ParserPaths, TypeAndHelpGoByNamePrefix) {
  auto ms = parseAll(
      "# HELP requests Requests served.\n"
      "# TYPE requests counter\n"
      "requests_total 3\n"
      "other_metric 4\n"
      "requests_total 5\n",
      GetParam());
  ASSERT_EQ(ms.size(), 3u);
  ASSERT_TRUE(ms[0].mType);
  EXPECT_EQ(*ms[0].mType, "counter");
  ASSERT_TRUE(ms[0].mHelp);
  EXPECT_EQ(*ms[0].mHelp, "Requests served.");
  EXPECT_FALSE(ms[1].mType);
  EXPECT_FALSE(ms[1].mHelp);
  EXPECT_FALSE(ms[2].mType);
}

// Samples of a series are joined by a key that leaves out quantile or le and ignores label order.
// Both s samples, one with quantile last and one with it first, therefore get the 9 of
// s_count{a="x"}.
TEST_P(ParserPaths, SummaryAndHistogramSeriesShareOneKeyAcrossTheReservedLabel) {
  auto ms = parseAll(
      "# TYPE s summary\n"
      "s{a=\"x\",quantile=\"0.5\"} 1\n"
      "s{quantile=\"0.9\",a=\"x\"} 2\n"
      "s_count{a=\"x\"} 9\n"
      "# TYPE h histogram\n"
      "h_bucket{le=\"1\",b=\"yy\",a=\"x\"} 1\n"
      "h_count{a=\"x\",b=\"yy\"} 4\n",
      GetParam());
  ASSERT_EQ(ms.size(), 5u);
  EXPECT_EQ(ms[0].counter, 9);
  EXPECT_EQ(ms[1].counter, 9);
  EXPECT_EQ(ms[3].counter, 4);
  auto p = Parser::New("k", GetParam(), std::make_unique<BytesReader>(""));
  // The key sorts the labels by name, drops le and writes each name and value after its length: a
  // and x give "1:a" and "1:x", b and yy give "1:b" and "2:yy". The lengths keep apart label sets
  // whose plainly joined text would be the same.
  EXPECT_EQ(p->labelSetKey({{"b", "yy"}, {"le", "1"}, {"a", "x"}}), "1:a1:x1:b2:yy");
}

TEST_P(ParserPaths, FamilyWithoutCountIsHandedOutAtTheNextComment) {
  auto* reader = new LineReader(
      "# TYPE h histogram\n"
      "h_bucket{le=\"1\"} 1\n"
      "h_sum 2\n"
      "# a comment\n"
      "h_count 3\n"
      "\n"
      "x 1\n");
  auto p = Parser::New("nocount", GetParam(), std::unique_ptr<core::httpx::Reader>(reader));
  auto m = p->Next();
  ASSERT_TRUE(m);
  // TYPE, bucket, sum and comment are four lines: the comment ended the wait while the count on
  // line five was still unread.
  EXPECT_EQ(reader->lines(), 4);
  EXPECT_EQ(m->name, "h_bucket");
  EXPECT_FALSE(m->counterSet);
  auto sum = p->Next();
  ASSERT_TRUE(sum);
  // Handed out before its count: it is the caller's and stays as it was.
  EXPECT_FALSE(sum->counterSet);
  auto count = p->Next();
  ASSERT_TRUE(count);
  EXPECT_EQ(count->name, "h_count");
  // A count sample carries its own value as its count, even when the rest of its family went out
  // without one.
  EXPECT_TRUE(count->counterSet);
  EXPECT_EQ(count->counter, 3);
  EXPECT_FALSE(sum->counterSet);
}

TEST_P(ParserPaths, ValuesAndTimestamps) {
  // Declared before the parsing so that the warnings fall within its lifetime.
  testsupport::LogCapture logs("quorvand/pipeline/input/prometheus", "debug");
  auto ms = parseAll(
      "a NaN\n"
      "b +Inf\n"
      "c -inf\n"
      "d 0x1p-2\n"
      "e 1.5e3 1700000000123\n"
      "f 1 17e3\n"
      "g 12 -5\n",
      GetParam());
  // Seven lines give six samples. The timestamp "17e3" is not a plain whole number, so line f is
  // dropped with a warning instead of being given the parser's clock.
  ASSERT_EQ(ms.size(), 6u);
  EXPECT_TRUE(std::isnan(ms[0].val));
  EXPECT_EQ(ms[1].val, INFINITY);
  EXPECT_EQ(ms[2].val, -INFINITY);
  // A hexadecimal float: 1 times 2 to the power of -2 is 0.25.
  EXPECT_EQ(ms[3].val, 0.25);
  EXPECT_EQ(ms[4].val, 1500);
  EXPECT_EQ(ms[4].ts, pipeline::Time(std::chrono::milliseconds(1700000000123)));
  // Without a timestamp of its own, the sample takes the clock that parseAll set; written
  // timestamps are milliseconds since the epoch.
  EXPECT_EQ(ms[0].ts, pipeline::Time(std::chrono::seconds(1000)));
  EXPECT_EQ(ms[5].name, "g");
  // A negative timestamp is accepted and lies before the epoch.
  EXPECT_EQ(ms[5].ts, pipeline::Time(std::chrono::milliseconds(-5)));
  EXPECT_EQ(logs.Count("WARN", "failed to parse ts as int from f 1 17e3"), 1);
}

TEST_P(ParserPaths, BadValueIsWarnedAndSkipped) {
  testsupport::LogCapture logs("quorvand/pipeline/input/prometheus", "debug");
  auto ms = parseAll("a 1x\nb 2\n", GetParam());
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].name, "b");
  // Both paths skip the line, but the fast one's warning is expected to name the value text as
  // well.
  if (GetParam()) {
    EXPECT_EQ(logs.Count("WARN", "failed to parse value as float from a 1x (val = 1x)"), 1);
  } else {
    EXPECT_EQ(logs.Count("WARN", "failed to parse value as float from a 1x"), 1);
  }
}

TEST_P(ParserPaths, CountBeforeTheFirstMalformedSampleLine) {
  struct Case {
    std::string text;
    std::optional<int64_t> want;
  };
  // An empty result means that no malformed sample line was met, while 0 means that one came
  // before the first sample. In the third text "c{ 3" is the first bad line after a and b, which
  // gives 2; neither d nor the bad line after it changes that. In the last text the TYPE line does
  // not count, so bucket and count make 2.
  const std::vector<Case> cases = {
      {"a 1\nb 2\n", std::nullopt},
      {"# HELP a x\n\na 1\n", std::nullopt},
      {"a 1\nb 2\nc{ 3\nd 4\ne{ 5\n", 2},
      {"<html>\na 1\n", 0},
      {"# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_count 1\nbad line here\n", 2},
  };
  for (const auto& c : cases) {
    auto p = Parser::New("malformed", GetParam(), std::make_unique<BytesReader>(c.text));
    // The figure is asked for after draining the parser, when the whole text has been seen.
    while (p->Next()) {
    }
    EXPECT_EQ(p->countBeforeMalformed(), c.want) << c.text;
  }
}

TEST_P(ParserPaths, LastLineWithoutLineFeedIsDroppedAndNotCounted) {
  // A url per path keeps the metrics of the two runs apart. The values are also read beforehand
  // and compared as differences, so what an earlier run left under the same url does not matter.
  const std::string url = std::string("nolf-") + (GetParam() ? "fast" : "re");
  const auto bytesBefore = parserBytesVec().WithLabels({std::string_view(url)})->Get();
  const auto linesBefore = parserLinesVec().WithLabels({std::string_view(url)})->Get();
  auto p = Parser::New(url, GetParam(), std::make_unique<BytesReader>("a 1\nb 2"));
  std::vector<std::string> names;
  for (;;) {
    auto m = p->Next();
    if (!m) break;
    names.push_back(m->name);
  }
  EXPECT_EQ(names, std::vector<std::string>{"a"});
  // "a 1" and its line feed are four bytes; the unfinished "b 2" adds none.
  EXPECT_EQ(p->totalRead(), 4);
  auto bytes = parserBytesVec().WithLabels({std::string_view(url)})->Get();
  // The stream makes one observation, recorded by the time Next reports the end: the count grows
  // by 1 and the sum by the four bytes.
  EXPECT_EQ(bytes.Count, bytesBefore.Count + 1);
  EXPECT_EQ(bytes.Sum, bytesBefore.Sum + 4);
  auto lines = parserLinesVec().WithLabels({std::string_view(url)})->Get();
  EXPECT_EQ(lines.Sum, linesBefore.Sum + 1);
}

TEST_P(ParserPaths, EscapesStayAsWritten) {
  auto ms = parseAll("m{a=\"a\\\"b\",c=\"x\\\\y\\n\"} 2\n", GetParam());
  ASSERT_EQ(ms.size(), 1u);
  ASSERT_EQ(ms[0].labels.size(), 2u);
  // Escapes are not undone: the value is the four characters a, backslash, quote and b. The
  // backslash does keep the quote from closing the value.
  EXPECT_EQ(ms[0].labels[0].value, "a\\\"b");
  EXPECT_EQ(ms[0].labels[0].value.size(), 4u);
  EXPECT_EQ(ms[0].labels[1].value, "x\\\\y\\n");
  EXPECT_EQ(ms[0].uniqueName, "m{a=\"a\\\"b\",c=\"x\\\\y\\n\"}");
}

// Recording rules and federation serve names such as job:requests:rate5m:
// a metric name may hold ":" anywhere (a label name nowhere: see the line
// table).
TEST_P(ParserPaths, ColonsInMetricNamesButNotInLabelNames) {
  auto ms = parseAll(
      "# TYPE job:http_requests:rate5m gauge\n"
      "job:http_requests:rate5m{job=\"a\"} 1\n"
      "a:b 2\n"
      ":leading 3\n"
      "trailing: 4\n"
      "m{ok=\"x:y\"} 6\n",
      GetParam());
  ASSERT_EQ(ms.size(), 5u);
  EXPECT_EQ(ms[0].name, "job:http_requests:rate5m");
  EXPECT_EQ(ms[0].uniqueName, "job:http_requests:rate5m{job=\"a\"}");
  ASSERT_EQ(ms[0].labels.size(), 1u);
  EXPECT_EQ(ms[0].labels[0].label, "job");
  // The TYPE line has to accept colons in its name just as the sample line does, or this type
  // would be missing.
  ASSERT_TRUE(ms[0].mType);
  EXPECT_EQ(*ms[0].mType, "gauge");
  EXPECT_EQ(ms[0].val, 1);
  EXPECT_EQ(ms[1].name, "a:b");
  EXPECT_EQ(ms[1].uniqueName, "a:b");
  EXPECT_EQ(ms[2].name, ":leading");
  EXPECT_EQ(ms[3].name, "trailing:");
  EXPECT_EQ(ms[4].name, "m");
  EXPECT_EQ(ms[4].val, 6);
  EXPECT_EQ(ms[4].labels[0].value, "x:y");
}

TEST_P(ParserPaths, LinesLongerThanTheBufferAreRead) {
  std::string value(10000, 'v');
  auto ms = parseAll("m{a=\"" + value + "\"} 1\nn 2\n", GetParam());
  ASSERT_EQ(ms.size(), 2u);
  EXPECT_EQ(ms[0].labels[0].value, value);
  // The line after the long one shows that the parser finds its place again.
  EXPECT_EQ(ms[1].name, "n");
}

// A body in memory is read in place; any other reader through the parser's
// own buffer. Both give the same samples, for lines that straddle reads,
// outgrow the buffer, end without a line feed or make no text at all.
TEST_P(ParserPaths, InPlaceAndBufferedReadingsAgree) {
  class Trickle final : public core::httpx::Reader {
   public:
    Trickle(std::string text, size_t step) : text_(std::move(text)), step_(step) {}
    core::Result<size_t> Read(char* buf, size_t n) override {
      // Caps a read at step bytes whatever the line ends are, so a line may be split at any place.
      // Once the text is used up the minimum is 0, which ends the stream.
      const size_t k = std::min({n, step_, text_.size() - pos_});
      std::memcpy(buf, text_.data() + pos_, k);
      pos_ += k;
      return k;
    }

   private:
    std::string text_;
    size_t step_;
    size_t pos_ = 0;
  };
  const std::string longValue(10000, 'v');
  const std::vector<std::string> texts{
      "",
      "a 1\nb 2",
      "# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_sum 2\nh_count 3\n\nm{x=\"" + longValue + "\"} 4\nn 5\n",
      std::string(5000, '#') + "\nq{a=\"b\"} 6 7\n",
  };
  const auto read = [&](std::unique_ptr<core::httpx::Reader> r, int64_t& total) {
    auto p = Parser::New("agree", GetParam(), std::move(r));
    p->now = pipeline::Time(std::chrono::seconds(1000));
    std::vector<std::string> out;
    for (;;) {
      auto m = p->Next();
      if (!m) {
        EXPECT_TRUE(core::Is(m.error(), ErrEndOfStream)) << m.error().Message();
        break;
      }
      // Flattens a sample into one string so that two runs compare as plain lists. The bucket's
      // string starts with h_bucket{le="1"} 1.000000, and six decimals are enough for the whole
      // numbers used here.
      std::string d = m->uniqueName + " " + std::to_string(m->val) + " " + std::to_string(m->counter);
      for (const auto& lb : m->labels) d += " " + lb.label + "=" + lb.value;
      out.push_back(d);
    }
    total = p->totalRead();
    return out;
  };
  for (const std::string& text : texts) {
    int64_t inPlaceTotal = 0;
    const auto inPlace = read(std::make_unique<BytesReader>(text), inPlaceTotal);
    // Step 1 splits lines at every byte. 1 << 20 is larger than the longest text, so there the
    // size the parser asks for is the only limit.
    for (size_t step : {size_t{1}, size_t{7}, size_t{4096}, size_t{1} << 20}) {
      int64_t total = 0;
      EXPECT_EQ(read(std::make_unique<Trickle>(text, step), total), inPlace) << step;
      EXPECT_EQ(total, inPlaceTotal) << step;
    }
  }
  // A reader already moved on is read from where it stands.
  BytesReader partly("x 1\ny 2\n");
  // The first line is four bytes long, so reading starts at y. If the parser took the memory from
  // its beginning, x would come out first.
  ASSERT_TRUE(partly.Seek(4, core::httpx::Whence::kStart));
  auto p = Parser::New("agree", GetParam(), partly);
  auto m = p->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->name, "y");
  EXPECT_FALSE(p->Next());
}

// Lines the two paths read differently.
struct LineCase {
  // A label count is compared only when its path accepts the line; beside a false flag the 0 is a
  // filler.
  std::string line;
  bool fastOK;
  size_t fastLabels;
  bool reOK;
  size_t reLabels;
};

// The table checks whether a line is accepted and how many labels it gives, not the values, and it
// also holds lines that both paths read alike.
class LineTable : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineTable, BothPaths) {
  const LineCase& c = GetParam();
  const pipeline::Time now(std::chrono::seconds(1));
  auto fast = parseSampleFast(now, c.line);
  ASSERT_EQ(fast.has_value(), c.fastOK) << c.line;
  if (fast) {
    EXPECT_EQ(fast->labels.size(), c.fastLabels);
  }
  auto re = parseSample(now, c.line);
  ASSERT_EQ(re.has_value(), c.reOK) << c.line;
  if (re) {
    EXPECT_EQ(re->labels.size(), c.reLabels);
  }
}

// Empty braces, a value right after the closing brace and text after the timestamp pass only the
// fast path. A tab before the value or blanks around "=" pass only the patterns, which keep m{a =
// "b"} 1 without its label, so accepting a line does not mean that its labels were found.
INSTANTIATE_TEST_SUITE_P(Lines, LineTable,
                         ::testing::Values(LineCase{"m{} 1", true, 0, false, 0},
                                           LineCase{"m{a=\"\"} 1", true, 1, true, 0},
                                           LineCase{"m 1 1000 extra", true, 0, false, 0},
                                           LineCase{"m{a=\"b\"}1", true, 1, false, 0},
                                           LineCase{"m\t1", false, 0, true, 0},
                                           LineCase{"m{a = \"b\"} 1", false, 0, true, 0},
                                           LineCase{"m{a=\"b\" } 1", false, 0, true, 1},
                                           LineCase{"m{ a=\"b\"} 1", true, 1, true, 1},
                                           LineCase{"{a=\"b\"} 1", false, 0, false, 0},
                                           LineCase{"m", false, 0, false, 0},
                                           LineCase{"m{a=\"b\"", false, 0, false, 0},
                                           LineCase{"m{a=\"x\",b=\"y\",} 1", true, 2, true, 2},
                                           LineCase{"a:b:c{d=\"e\"} 1", true, 1, true, 1},
                                           // The patterns find no label there, and keep the line.
                                           LineCase{"m{a:b=\"x\"} 1", false, 0, true, 0}));

TEST(ParserFast, NulBytesInLabelValuesBecomeDashes) {
  // The NUL is appended as a char because a string literal holding it would be cut there on
  // conversion to std::string.
  const std::string line = std::string("m{a=\"x") + '\0' + "y\"} 1";
  auto fast = parseSampleFast(pipeline::Time{}, line);
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->labels[0].value, "x-y");
  auto re = parseSample(pipeline::Time{}, line);
  ASSERT_TRUE(re);
  // The regexp path keeps the NUL, so the two paths give different label values for this line.
  EXPECT_EQ(re->labels[0].value, std::string("x") + '\0' + "y");
}

TEST(ParserFast, NulBytesAfterAnEscapeBecomeDashesToo) {
  // The byte after a backslash belongs to the escape, yet it must be checked for NUL like the
  // others: both NULs become dashes and the backslash stays.
  const std::string line = std::string("m{a=\"x\\") + '\0' + '\0' + "y\"} 1";
  auto fast = parseSampleFast(pipeline::Time{}, line);
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->labels[0].value, "x\\--y");
}

TEST(ParserFast, WholeNumbersAndOtherValuesReadAlike) {
  for (const auto& [text, want] : std::vector<std::pair<std::string, double>>{
           {"0", 0}, {"007", 7}, {"123456789012345", 123456789012345.0},
           {"1234567890123456789", 1234567890123456789.0}, {"-3", -3}, {"+4", 4}, {"1e3", 1000}, {"2.5", 2.5}}) {
    auto m = parseSampleFast(pipeline::Time{}, "m " + text);
    ASSERT_TRUE(m) << text;
    EXPECT_EQ(m->val, want) << text;
    // Since 0 and -0 compare equal, the check above cannot tell them apart; the sign bit can.
    EXPECT_EQ(std::signbit(m->val), want < 0) << text;
  }
  // Negating a whole number held as an integer would lose this sign, so "-0" needs its own check.
  auto neg = parseSampleFast(pipeline::Time{}, "m -0");
  ASSERT_TRUE(neg);
  EXPECT_TRUE(std::signbit(neg->val));
  EXPECT_FALSE(parseSampleFast(pipeline::Time{}, "m 12a"));
}

// Metric and label names are scanned a word at a time: every byte value,
// at every place of a name long enough for several words, ends it or not
// as the name character set says.
TEST(ParserFast, EveryByteEndsANameOrNotAsTheNameSetSays) {
  testsupport::LogCapture logs;  // refused lines may warn
  // std::isalnum needs a value in the range of unsigned char, hence the parameter type. In the "C"
  // locale it accepts ASCII letters and digits, which leaves bytes from 128 up outside the set.
  const auto isLabelName = [](unsigned char c) { return std::isalnum(c) != 0 || c == '_'; };
  const auto isMetricName = [&](unsigned char c) { return isLabelName(c) || c == ':'; };
  // The byte under test sits at offsets 0 to 19 of names 16 to 35 bytes long, so it falls at
  // different places within the words scanned.
  for (size_t k = 0; k < 20; ++k) {
    const std::string prefix(k, 'a');
    for (int c = 0; c < 256; ++c) {
      const std::string name = prefix + static_cast<char>(c) + "xyzw_0123456789";
      auto metric = parseSampleFast(pipeline::Time{}, name + " 1");
      // A byte outside the set ends the name and leaves text that cannot be read. With k = 1 and a
      // space, the line is "a xyzw_0123456789 1", whose value is not a number.
      ASSERT_EQ(metric.has_value(), isMetricName(static_cast<unsigned char>(c))) << k << " " << c;
      if (metric) {
        EXPECT_EQ(metric->name, name);
      }
      // Blanks before a label name are skipped.
      const bool skipped = k == 0 && c == ' ';
      auto label = parseSampleFast(pipeline::Time{}, "m{" + name + "=\"v\"} 1");
      ASSERT_EQ(label.has_value(), isLabelName(static_cast<unsigned char>(c)) || skipped) << k << " " << c;
      if (label) {
        ASSERT_EQ(label->labels.size(), 1u);
        EXPECT_EQ(label->labels[0].label, skipped ? name.substr(1) : name);
      }
    }
  }
}

// The scanner reads plain decimals itself: whatever it reads must be the
// general reader's value to the bit, at the edges of its reach (15 digits,
// powers of ten within 22) and past them.
TEST(ParserFast, PlainDecimalsReadToTheBitAsTheGeneralReaderReadsThem) {
  std::vector<std::string> texts = {"0.1", "-0.0", "+0.5", ".5", "5.", "1e-05", "2.5044e-05", "1.6762880e+07",
                                    "123456789012345", "1234567890123456", "0.000000000000000000000123",
                                    "9.99999999999999e22", "1e22", "1e23", "1e-22", "1e-23", "3.141592653589793",
                                    "0.30000000000000004", "1E5", "1e0005", "1e", "1.2.3", "-", ".", "e5", "1e+",
                                    "0x1p-2", "NaN", "-Inf", "1_000", "00000000000000000001.5"};
  // Generated decimals around the limits: 1 to 17 digits, a point anywhere,
  // exponents from -30 to 30.
  uint64_t x = 0x9e3779b97f4a7c15ULL;
  // A xorshift generator with a fixed start, so that each run tests the same 20,000 texts and a
  // failure can be repeated. The state must not be zero, since zero would yield zero from then on.
  const auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  for (int k = 0; k < 20000; ++k) {
    const int ndigits = 1 + static_cast<int>(next() % 17);
    std::string t = next() % 2 ? "-" : "";
    // The point may equal ndigits, and then the loop ends before writing it: three digits with
    // point 3 give a whole number such as "123", and with point 0 ".123".
    const int point = static_cast<int>(next() % (ndigits + 1));
    for (int d = 0; d < ndigits; ++d) {
      if (d == point) t.push_back('.');
      t.push_back(static_cast<char>('0' + next() % 10));
    }
    // The cast to int comes before the subtraction, because in unsigned arithmetic 5 - 30 would
    // wrap instead of giving -25.
    if (next() % 2) t += "e" + std::to_string(static_cast<int>(next() % 61) - 30);
    texts.push_back(t);
  }
  testsupport::LogCapture logs;  // refused values warn
  for (const std::string& text : texts) {
    const std::optional<double> want = core::text::ParseFloat(text);
    auto m = parseSampleFast(pipeline::Time{}, "m " + text);
    // Refusals have to agree too: a text that the general reader rejects must not become a sample.
    ASSERT_EQ(m.has_value(), want.has_value()) << text;
    // NaN has many bit patterns, so its bits are not compared.
    if (!want || std::isnan(*want)) continue;
    // Comparing bytes tells -0 from 0, which == does not, and shows a difference in the last bit.
    EXPECT_EQ(std::memcmp(&m->val, &*want, sizeof(double)), 0) << text << ": " << m->val << " want " << *want;
  }
}

TEST_P(ParserPaths, InterleavedSeriesOfAFamilyEachGetTheirOwnCount) {
  auto ms = parseAll(
      "# TYPE h histogram\n"
      "h_bucket{a=\"1\",le=\"1\"} 1\n"
      "h_bucket{a=\"2\",le=\"1\"} 2\n"
      "h_bucket{le=\"2\",a=\"1\"} 3\n"
      "h_bucket{a=\"1\",le=\"3\",b=\"x\"} 4\n"
      "h_count{a=\"2\"} 20\n"
      "h_count{a=\"1\"} 10\n"
      "h_sum{a=\"1\"} 5\n"
      "h_count{b=\"x\",a=\"1\"} 30\n",
      GetParam());
  ASSERT_EQ(ms.size(), 8u);
  // In line order: the buckets belong to a=1, a=2, a=1 and a=1 with b=x, so they get 10, 20, 10
  // and 30. Then come the count of a=2 with 20, the count and the sum of a=1 with 10 each, and the
  // last count with 30. A sample whose count is known early still keeps its place in the order.
  const double want[] = {10, 20, 10, 30, 20, 10, 10, 30};
  for (size_t i = 0; i < ms.size(); ++i) {
    EXPECT_TRUE(ms[i].counterSet) << i;
    EXPECT_EQ(ms[i].counter, want[i]) << i;
  }
}

TEST(ParserNext, TextInMemoryReadsAsABytesReaderDoes) {
  const std::string text = "# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_count 2\nx 3\ntail 4";
  auto viaReader = parseAll(text, true);
  auto p = Parser::NewInMemory("mem", true, text);
  p->now = pipeline::Time(std::chrono::seconds(1000));
  std::vector<Metric> inMemory;
  for (;;) {
    auto m = p->Next();
    if (!m) {
      EXPECT_TRUE(core::Is(m.error(), ErrEndOfStream));
      break;
    }
    inMemory.push_back(std::move(*m));
  }
  ASSERT_EQ(inMemory.size(), viaReader.size());
  // The fixed number keeps the comparison from passing when both readings are empty.
  ASSERT_EQ(inMemory.size(), 3u);
  for (size_t i = 0; i < inMemory.size(); ++i) {
    EXPECT_EQ(inMemory[i].uniqueName, viaReader[i].uniqueName);
    EXPECT_EQ(inMemory[i].val, viaReader[i].val);
    EXPECT_EQ(inMemory[i].counter, viaReader[i].counter);
  }
  // The last six bytes, "tail 4", have no line feed and are left out of the total, as with a
  // reader.
  EXPECT_EQ(p->totalRead(), static_cast<int64_t>(text.size() - 6));
}

TEST(ParserFast, IdentityIsTheNameAndTheLabelBlockAsWritten) {
  auto m = parseSampleFast(pipeline::Time{}, "m{b=\"1\",a=\"2\"}   3");
  ASSERT_TRUE(m);
  // The labels stay as written, b before a, unlike in labelSetKey, which sorts them. The blanks
  // before the value are not part of the identity.
  EXPECT_EQ(m->uniqueName, "m{b=\"1\",a=\"2\"}");
  EXPECT_EQ(m->name, "m");
  auto bare = parseSampleFast(pipeline::Time{}, "m   3");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->uniqueName, "m");
}

TEST(ParserNext, BlankLineForgetsTypeAndCrLfAndUnicodeSpaceAreTrimmed) {
  auto ms = parseAll(
      "# TYPE c counter\r\n"
      "c_total 1\r\n"
      "\xC2\xA0\n"
      "c_total 2\xE3\x80\x80\n",
      true);
  ASSERT_EQ(ms.size(), 2u);
  ASSERT_TRUE(ms[0].mType);
  // The third line holds just a no-break space. Trimmed, it is a blank line and clears the type,
  // which would otherwise still reach this c_total.
  EXPECT_FALSE(ms[1].mType);
  // The wide space after the 2 has to be trimmed as well, or the value would not be read as a
  // number.
  EXPECT_EQ(ms[1].val, 2);
}

TEST(ParserNext, ReadErrorEndsTheStreamAfterTheBatch) {
  class Failing final : public core::httpx::Reader {
   public:
    core::Result<size_t> Read(char* buf, size_t n) override {
      // The first read delivers two whole lines; the ones after it fail.
      if (done_) return core::Fail("boom");
      done_ = true;
      const std::string s = "a 1\nb 2\n";
      std::memcpy(buf, s.data(), std::min(n, s.size()));
      return s.size();
    }
    bool done_ = false;
  };
  auto p = Parser::New("fail", true, std::make_unique<Failing>());
  ASSERT_TRUE(p->Next());
  ASSERT_TRUE(p->Next());
  // The read error comes out after the samples already read have been handed out, with its message
  // unchanged.
  auto end = p->Next();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().Message(), "boom");
}

TEST(ParserComments, ScannerReadsCommentsAsThePatternsDo) {
  const std::vector<std::string> lines{
      "# HELP a Some help.", "#\tHELP  a   two  words", "# HELP a", "# HELP a ", "#HELP a x", "# HELPa x",
      "# TYPE a counter",    "# TYPE a\tgauge",        "## TYPE a b", "# TYPE  {a} x", "# HELP a\f\fx", "# other",
  };
  for (const std::string& line : lines) {
    for (const char* kw : {"HELP", "TYPE"}) {
      std::string_view n1, t1;
      bool fast = matchComment(line, kw, n1, t1);
      // The regexp path is taken by a parser built with fastParser false.
      auto p = Parser::New("c", false, std::make_unique<BytesReader>(line + "\nx_1 1\n"));
      auto q = Parser::New("c", true, std::make_unique<BytesReader>(line + "\nx_1 1\n"));
      auto a = p->Next();
      auto b = q->Next();
      // Both parsers must hand out x_1 whatever comment line came before it, including those that
      // match neither keyword. Stopping here also keeps the lines below from using a missing
      // sample.
      ASSERT_TRUE(a && b) << line;
      EXPECT_EQ(static_cast<bool>(a->mType), static_cast<bool>(b->mType)) << line;
      EXPECT_EQ(static_cast<bool>(a->mHelp), static_cast<bool>(b->mHelp)) << line;
      if (a->mType && b->mType) {
        EXPECT_EQ(*a->mType, *b->mType) << line;
      }
      if (a->mHelp && b->mHelp) {
        EXPECT_EQ(*a->mHelp, *b->mHelp) << line;
      }
      (void)fast;
    }
  }
  std::string_view n, t;
  // The tab after "#" and the runs of blanks between the fields only separate; the double blank
  // inside the text is kept.
  ASSERT_TRUE(matchComment("#\tHELP  a   two  words", "HELP", n, t));
  EXPECT_EQ(n, "a");
  EXPECT_EQ(t, "two  words");
}

}}  // namespace
}  // namespace quorvand::pipeline::input::prometheus
