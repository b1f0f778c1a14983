/*
 * Pins down, byte for byte in most cases, what WritePrometheus and WriteJSON make of a registry,
 * then hands large payloads to real parsers. Each test but the last fills a Registry of its own,
 * so the expected text holds nothing but what that test registered. The helpers prometheus() and
 * json() run a writer into a string for comparison. The scraper tests go further: writeFile stores
 * the text, and runShell feeds it to promtool or to the Python client. A missing tool leads to a
 * skip, not a failure.
 */
#include "core/metrics/exposition.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "core/metrics/metrics_testutil.h"
#include "core/metrics/vec.h"

namespace quorvand::core::metrics {
namespace { inline namespace QUORVAND_UNITY_ID {

using testing::ReportCapture;

// The check is an EXPECT, so after a failed write the caller still gets the partial text and its
// own comparison shows how far the writer came.
std::string prometheus(Registry& r) {
  std::ostringstream out;
  auto res = WritePrometheus(r, out);
  EXPECT_TRUE(res.has_value());
  return out.str();
}

// Works as prometheus() does; indent chooses between the one-line form and the form with two
// blanks per level.
std::string json(Registry& r, bool indent) {
  std::ostringstream out;
  auto res = WriteJSON(r, out, indent);
  EXPECT_TRUE(res.has_value());
  return out.str();
}

// The package's own metrics count themselves. The one counter is metrics_label_values_escaped. The
// six gauges are the four metrics_registered series, metrics_registered_total and
// metrics_series_capped, which gives the total of 7. A new own metric changes these numbers as
// well as the text.
TEST(PrometheusTest, OwnMetricsOnlyWriteFourFamilies) {
  Registry r;
  r.registerSelfMetrics();
  EXPECT_EQ(prometheus(r),
            "# HELP metrics_label_values_escaped Vec label values that had to be percent-escaped because they "
            "contained characters illegal in the internal `name(k=v)` metric-name encoding.\n"
            "# TYPE metrics_label_values_escaped counter\n"
            "metrics_label_values_escaped 0\n"
            "\n"
            "# HELP metrics_registered Number of Counter metrics currently registered; rises monotonically across "
            "the process lifetime.\n"
            "# TYPE metrics_registered gauge\n"
            "metrics_registered{type=\"counter\"} 1\n"
            "metrics_registered{type=\"gauge\"} 6\n"
            "metrics_registered{type=\"rate\"} 0\n"
            "metrics_registered{type=\"timer\"} 0\n"
            "\n"
            "# HELP metrics_registered_total Total number of metrics currently registered (sum of per-type counts); "
            "convenience for single-line cardinality alerts.\n"
            "# TYPE metrics_registered_total gauge\n"
            "metrics_registered_total 7\n"
            "\n"
            "# HELP metrics_series_capped Number of bounded metric families that have reached their cap and are "
            "folding further label values into the `other` series; per-tuple detail past the cap is lost, family "
            "totals are not.\n"
            "# TYPE metrics_series_capped gauge\n"
            "metrics_series_capped 0\n");
}

TEST(PrometheusTest, CounterLabelsInBracesSortedByKey) {
  Registry r;
  // The labels are given as y, x and must come out as x, y. The empty help must leave out the HELP
  // line altogether.
  r.GetCounter("a(y=2 x=1)", "")->Add(3);
  EXPECT_EQ(prometheus(r), "# TYPE a counter\na{x=\"1\",y=\"2\"} 3\n");
}

TEST(PrometheusTest, TimerIsAHistogramWithBucketSumAndCount) {
  Registry r;
  // Buckets are cumulative and in seconds: 200 ms is 0.2 and counts under 0.5, 1 and +Inf, while 2
  // s counts under +Inf alone. That gives 1, 1, 2 and a sum of 2.2. The le label comes after the
  // series' own labels.
  Timer* t = r.GetTimerWithBuckets("x(output=o)", "", {0.5, 1});
  t->Observe(std::chrono::milliseconds(200));
  t->Observe(std::chrono::seconds(2));
  EXPECT_EQ(prometheus(r),
            "# TYPE x histogram\n"
            "x_bucket{output=\"o\",le=\"0.5\"} 1\n"
            "x_bucket{output=\"o\",le=\"1\"} 1\n"
            "x_bucket{output=\"o\",le=\"+Inf\"} 2\n"
            "x_sum{output=\"o\"} 2.2\n"
            "x_count{output=\"o\"} 2\n");
}

TEST(PrometheusTest, HistogramWithoutLabels) {
  Registry r;
  Histogram* h = r.GetHistogramWithBuckets("h", "Help.", {1, 2});
  // The value 1.0 lies exactly on a boundary and belongs to it, so le="1" holds 0.5 and 1.0 (2),
  // le="2" adds 1.5 (3), and 3.0 appears only under +Inf (4).
  for (double v : {0.5, 1.0, 1.5, 3.0}) h->Value(v);
  EXPECT_EQ(prometheus(r),
            "# HELP h Help.\n"
            "# TYPE h histogram\n"
            "h_bucket{le=\"1\"} 2\n"
            "h_bucket{le=\"2\"} 3\n"
            "h_bucket{le=\"+Inf\"} 4\n"
            "h_sum 6\n"
            "h_count 4\n");
}

TEST(PrometheusTest, BoundariesAreNeverInExponentFormAndSumIsG) {
  Registry r;
  // Two number forms meet here: boundaries are spelled out in plain decimals, even 1e21 with its
  // 21 zeros, while sums may use an exponent. The observation 1e6 lies above 30 and below 1e21, so
  // only the last of the four boundaries counts it.
  Histogram* h = r.GetHistogramWithBuckets("e", "", {0.000001, 0.005, 30, 1e21});
  h->Value(1e6);
  Histogram* s = r.GetHistogramWithBuckets("s", "", {1});
  s->Value(2.5e-5);
  Histogram* n = r.GetHistogramWithBuckets("n", "", {1});
  // A NaN observation turns the sum into NaN, which the text format can express; the JSON writer
  // has to treat the same reading differently.
  n->Value(NAN);
  const std::string out = prometheus(r);
  EXPECT_NE(out.find("e_bucket{le=\"0.000001\"} 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("e_bucket{le=\"0.005\"} 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("e_bucket{le=\"30\"} 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("e_bucket{le=\"1000000000000000000000\"} 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("e_sum 1e+06\n"), std::string::npos) << out;
  EXPECT_NE(out.find("s_sum 2.5e-05\n"), std::string::npos) << out;
  EXPECT_NE(out.find("n_sum NaN\n"), std::string::npos) << out;
}

TEST(PrometheusTest, HelpTextEscapes) {
  Registry r;
  // In help text a newline becomes backslash and n, and a backslash is doubled, because a raw
  // newline would end the comment line. A carriage return goes through unchanged.
  r.GetGauge("g", "line one\nline two \\ back\rreturn");
  r.GetGauge("quiet", "");
  EXPECT_EQ(prometheus(r),
            "# HELP g line one\\nline two \\\\ back\rreturn\n"
            "# TYPE g gauge\n"
            "g 0\n"
            "\n"
            "# TYPE quiet gauge\n"
            "quiet 0\n");
}

TEST(PrometheusTest, LabelValuesKeepTheirSeriesEncoding) {
  Registry r;
  // Two layers of escaping must not mix. The percent forms "%20" and "%-" belong to the series
  // name and are written as they stand, not decoded, while the quote and the backslash get the
  // backslash escapes of the text format on top.
  r.GetCounter("c(q=a\"b s=back\\slash e=%- b=a%20b)", "");
  EXPECT_EQ(prometheus(r), "# TYPE c counter\nc{b=\"a%20b\",e=\"%-\",q=\"a\\\"b\",s=\"back\\\\slash\"} 0\n");
}

TEST(PrometheusTest, GroupsSortByFamilyThenTypeAndSeriesByName) {
  ReportCapture reports;  // the family-type conflict below is reported
  Registry r;
  // The full names differ, so using family b for two kinds is reported but not fatal. Each kind
  // gets its own group, with "counter" before "gauge". The gauge group takes its help from b(k=1),
  // the first series in sorted order, although b(k=2) was registered earlier.
  r.GetGauge("b(k=2)", "B gauge")->Store(2);
  r.GetCounter("a", "A");
  r.GetGauge("b(k=1)", "first help of b")->Store(1);
  r.GetCounter("b(k=3)", "B counter");
  EXPECT_EQ(prometheus(r),
            "# HELP a A\n"
            "# TYPE a counter\n"
            "a 0\n"
            "\n"
            "# HELP b B counter\n"
            "# TYPE b counter\n"
            "b{k=\"3\"} 0\n"
            "\n"
            "# HELP b first help of b\n"
            "# TYPE b gauge\n"
            "b{k=\"1\"} 1\n"
            "b{k=\"2\"} 2\n");
}

TEST(PrometheusTest, SeriesRegisteredBetweenWritingsTakeTheirPlaceInTheOrder) {
  Registry r;
  r.GetCounter("m(k=2)", "");
  r.GetGauge("z", "");
  // This first writing matters: exposedSnapshot keeps its order between calls, so the series
  // registered below must be sorted into an existing order. They cover a place before and after a
  // known series of family m, and a new family at the front.
  EXPECT_EQ(prometheus(r), "# TYPE m counter\nm{k=\"2\"} 0\n\n# TYPE z gauge\nz 0\n");
  r.GetCounter("m(k=1)", "");
  r.GetCounter("m(k=3)", "");
  r.GetGauge("a", "");
  EXPECT_EQ(prometheus(r),
            "# TYPE a gauge\na 0\n\n"
            "# TYPE m counter\nm{k=\"1\"} 0\nm{k=\"2\"} 0\nm{k=\"3\"} 0\n\n"
            "# TYPE z gauge\nz 0\n");
  // Nothing new: the same text again.
  EXPECT_EQ(prometheus(r),
            "# TYPE a gauge\na 0\n\n"
            "# TYPE m counter\nm{k=\"1\"} 0\nm{k=\"2\"} 0\nm{k=\"3\"} 0\n\n"
            "# TYPE z gauge\nz 0\n");
}

TEST(PrometheusTest, NamesTheTextFormatRejectsAreRewritten) {
  Registry r;
  // Each name breaks a different rule. With "a-b" the whole series name, label part included, is
  // flattened into one family name. "1st" gets a leading underscore. Label a.b becomes a_b and so
  // collides with the real a_b, which moves to exported_a_b. A label called le would clash with
  // the bucket label and becomes exported_le. The byte 0xff is not valid UTF-8 and is replaced by
  // U+FFFD, while the valid pair C3 A9 stays.
  r.GetCounter("a-b(x=1)", "");
  r.GetCounter("1st", "");
  r.GetCounter("k(a.b=1 a_b=2)", "");
  r.GetTimerWithBuckets("t(le=x)", "", {1});
  r.GetGauge("u(v=\xff\xC3\xA9)", "bad \xfe help");
  EXPECT_EQ(prometheus(r),
            "# TYPE _1st counter\n"
            "_1st 0\n"
            "\n"
            "# TYPE a_b_x_1_ counter\n"
            "a_b_x_1_ 0\n"
            "\n"
            "# TYPE k counter\n"
            "k{a_b=\"1\",exported_a_b=\"2\"} 0\n"
            "\n"
            "# TYPE t histogram\n"
            "t_bucket{exported_le=\"x\",le=\"1\"} 0\n"
            "t_bucket{exported_le=\"x\",le=\"+Inf\"} 0\n"
            "t_sum{exported_le=\"x\"} 0\n"
            "t_count{exported_le=\"x\"} 0\n"
            "\n"
            "# HELP u bad \xEF\xBF\xBD help\n"
            "# TYPE u gauge\n"
            "u{v=\"\xEF\xBF\xBD\xC3\xA9\"} 0\n");
}

// A stream that fails once it has taken `limit` bytes.
class failingBuf : public std::streambuf {
 public:
  explicit failingBuf(size_t limit) : limit_(limit) {}
  // Bytes accepted so far, public so that the test can read it after the writing.
  size_t taken = 0;

 protected:
  // Takes a block whole or not at all. Returning fewer bytes than asked makes the ostream set its
  // badbit, which is how the failure reaches the writer. The data pointer is never read.
  std::streamsize xsputn(const char*, std::streamsize n) override {
    if (taken + static_cast<size_t>(n) > limit_) return 0;
    taken += static_cast<size_t>(n);
    return n;
  }
  // Single characters go through the same limit as a block of one byte; the null pointer is fine
  // because xsputn ignores it.
  int_type overflow(int_type c) override { return xsputn(nullptr, 1) == 1 ? c : traits_type::eof(); }

 private:
  size_t limit_;
};

TEST(PrometheusTest, StreamsInBlocksAndStopsAtTheFirstWriteError) {
  Registry r;
  // Two thousand series give well over 20000 bytes, so the 10000 byte limit below is reached in
  // the middle of the text and not at its end.
  for (int i = 0; i < 2000; ++i) r.GetCounter("big(i=" + std::to_string(i) + ")", "");
  std::string whole = prometheus(r);
  ASSERT_GT(whole.size(), 20000u);

  failingBuf fails(10000);
  std::ostream out(&fails);
  auto res = WritePrometheus(r, out);
  ASSERT_FALSE(res.has_value());
  EXPECT_LE(fails.taken, 10000u);

  // Here the stream is broken before the first byte, and both writers must report that too.
  std::ostringstream bad;
  bad.setstate(std::ios::badbit);
  EXPECT_FALSE(WritePrometheus(r, bad).has_value());
  EXPECT_FALSE(WriteJSON(r, bad, false).has_value());
}

TEST(JSONTest, CounterItemKeysInOrderAndHelpLeftOutWhenEmpty) {
  Registry r;
  r.GetCounter("c(x=1)", "Help <&>")->Add(3);
  r.GetGauge("g", "")->Store(-2);
  EXPECT_EQ(json(r, false),
            "[{\"Type\":\"counter\",\"Name\":\"c(x=1)\",\"Help\":\"Help \\u003c\\u0026\\u003e\",\"Value\":3},"
            "{\"Type\":\"gauge\",\"Name\":\"g\",\"Value\":-2}]");
}

TEST(JSONTest, HistogramReadings) {
  Registry r;
  r.GetTimerWithBuckets("t", "", {0.5, 1});
  // Without a boundary list the default boundaries come only with the first observation. Until
  // then Values is an empty array but Buckets is null, while the timer above already shows one
  // zero per boundary.
  r.GetHistogramWithBuckets("none", "", {});
  Histogram* h = r.GetHistogramWithBuckets("h", "", {1, 2});
  // Values is cumulative and has no +Inf entry: 2 and 3 for the boundaries 1 and 2, with the
  // observation 3.0 visible only in Count 4. Avg is 6 / 4 = 1.5. The items follow registration
  // order (t, none, h), not the sorted order of the text format.
  for (double v : {0.5, 1.0, 1.5, 3.0}) h->Value(v);
  EXPECT_EQ(json(r, false),
            "[{\"Type\":\"timer\",\"Name\":\"t\",\"Value\":{\"Max\":0,\"Min\":0,\"Avg\":0,\"Count\":0,"
            "\"Values\":[0,0],\"Buckets\":[0.5,1],\"Sum\":0}},"
            "{\"Type\":\"rate\",\"Name\":\"none\",\"Value\":{\"Max\":0,\"Min\":0,\"Avg\":0,\"Count\":0,"
            "\"Values\":[],\"Buckets\":null,\"Sum\":0}},"
            "{\"Type\":\"rate\",\"Name\":\"h\",\"Value\":{\"Max\":3,\"Min\":0.5,\"Avg\":1.5,\"Count\":4,"
            "\"Values\":[2,3],\"Buckets\":[1,2],\"Sum\":6}}]");
}

TEST(JSONTest, IndentedTwoBlanksPerLevel) {
  Registry r;
  r.GetCounter("c", "h")->Add(3);
  r.GetTimerWithBuckets("t", "", {1});
  // Covers empty arrays under indentation: "[]" stays on one line, while the one-element arrays
  // above are spread over three.
  r.GetHistogramWithBuckets("n", "", {});
  EXPECT_EQ(json(r, true),
            "[\n"
            "  {\n"
            "    \"Type\": \"counter\",\n"
            "    \"Name\": \"c\",\n"
            "    \"Help\": \"h\",\n"
            "    \"Value\": 3\n"
            "  },\n"
            "  {\n"
            "    \"Type\": \"timer\",\n"
            "    \"Name\": \"t\",\n"
            "    \"Value\": {\n"
            "      \"Max\": 0,\n"
            "      \"Min\": 0,\n"
            "      \"Avg\": 0,\n"
            "      \"Count\": 0,\n"
            "      \"Values\": [\n"
            "        0\n"
            "      ],\n"
            "      \"Buckets\": [\n"
            "        1\n"
            "      ],\n"
            "      \"Sum\": 0\n"
            "    }\n"
            "  },\n"
            "  {\n"
            "    \"Type\": \"rate\",\n"
            "    \"Name\": \"n\",\n"
            "    \"Value\": {\n"
            "      \"Max\": 0,\n"
            "      \"Min\": 0,\n"
            "      \"Avg\": 0,\n"
            "      \"Count\": 0,\n"
            "      \"Values\": [],\n"
            "      \"Buckets\": null,\n"
            "      \"Sum\": 0\n"
            "    }\n"
            "  }\n"
            "]");
  // An empty registry gives "[]" in both forms, with no line break inside the brackets.
  Registry empty;
  EXPECT_EQ(json(empty, true), "[]");
  EXPECT_EQ(json(empty, false), "[]");
}

TEST(JSONTest, EscapesAndFloatForms) {
  Registry r;
  r.GetCounter("a(k=\xff)", "line\u2028sep");
  // JSON numbers take an exponent for very small and very large values, boundaries included, and
  // the exponent is not padded: 1e-7 here, against 2.5e-05 in the text format.
  Histogram* h = r.GetHistogramWithBuckets("f", "", {1e-7, 0.5, 1e21});
  h->Value(1e-7);
  const std::string out = json(r, false);
  EXPECT_NE(out.find("\"Name\":\"a(k=\\ufffd)\",\"Help\":\"line\\u2028sep\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"Buckets\":[1e-7,0.5,1e+21]"), std::string::npos) << out;
  EXPECT_NE(out.find("\"Sum\":1e-7"), std::string::npos) << out;
}

TEST(JSONTest, UnencodableReadingsAreLeftOutAndReported) {
  ReportCapture reports;
  Registry r;
  r.GetCounter("before", "");
  // JSON has no NaN, so the whole item is dropped. It stands between two good counters to show
  // that the comma between its neighbours stays correct.
  r.GetHistogramWithBuckets("nan", "", {1})->Value(NAN);
  r.GetCounter("after", "");
  EXPECT_EQ(json(r, false),
            "[{\"Type\":\"counter\",\"Name\":\"before\",\"Value\":0},{\"Type\":\"counter\",\"Name\":\"after\","
            "\"Value\":0}]");
  // One dropped item gives exactly one debug report, and neither the writer's result nor the other
  // items are affected.
  ASSERT_EQ(reports.debug().size(), 1u);
  EXPECT_EQ(reports.debug()[0], "metrics: failed to marshal metric \"nan\". json: unsupported value: NaN");
  // The same registry still writes the NaN sum in the text format.
  EXPECT_NE(prometheus(r).find("nan_sum NaN\n"), std::string::npos);
}

// ---- Real parsers ---------------------------------------------------------

struct ShellRun {
  // The exit status, or -1 when the command could not be started or did not exit normally, for
  // example when a signal ended it.
  int status;
  std::string output;
};

// Standard error is merged into the output, so messages such as Python's "No module named" can be
// searched for there. The pipe is read to its end before pclose, so a child with much output is
// not cut off.
ShellRun runShell(const std::string& command) {
  ShellRun r{-1, ""};
  std::FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int status = ::pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// The process id and the test name keep parallel runs from overwriting each other's file. Must be
// called from a running test, since current_test_info() is null outside one. The caller removes
// the file.
std::string writeFile(const std::string& text) {
  std::string path = ::testing::TempDir() + "metrics_payload_" + std::to_string(::getpid()) + "_" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".prom";
  // The temporary stream is closed at the end of this statement, so the file is complete before a
  // parser opens it. Binary mode keeps the bytes as written.
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// promtool parses the payload, then lints it; exit status 3 means lint
// findings only (names without "_total" and the like), which a scraper does
// not care about.
void expectPromtoolAccepts(const std::string& path) {
  // GTEST_SKIP returns from this helper only. The calling test goes on, so its Python check and
  // its cleanup still run.
  if (::access("/usr/bin/promtool", X_OK) != 0) GTEST_SKIP() << "promtool is not installed";
  ShellRun run = runShell("/usr/bin/promtool check metrics < " + path);
  EXPECT_TRUE(run.status == 0 || run.status == 3) << run.output;
  // Status 3 is let through above, so the output is searched as well. Only its first 2000 bytes
  // are printed, as a large payload can bring a very long list of findings.
  EXPECT_EQ(run.output.find("error while linting"), std::string::npos) << run.output.substr(0, 2000);
  EXPECT_EQ(run.output.find("parsing error"), std::string::npos) << run.output.substr(0, 2000);
}

// The Python client's parser, as another scraper would read it: prints the
// number of samples.
ShellRun pythonSamples(const std::string& path) {
  // The empty newline argument stops Python from translating line ends; otherwise the raw carriage
  // return in the help of odd-name would be read as a line break.
  return runShell(
      "/usr/bin/python3 -c 'import sys\n"
      "from prometheus_client.parser import text_string_to_metric_families\n"
      "text = open(sys.argv[1], encoding=\"utf-8\", newline=\"\").read()\n"
      "print(sum(len(f.samples) for f in text_string_to_metric_families(text)))' " +
      path);
}

// Adds the own metrics, then `series` bulk series in a cycle of counter, gauge, timer and
// histogram, then four with odd names. Whoever changes the mix must also change the expected
// sample count in the ten thousand series test.
void fillLarge(Registry& r, int series) {
  r.registerSelfMetrics();
  int made = 0;
  for (int i = 0; made < series; ++i) {
    switch (i % 4) {
      case 0:
        // The index label holds i itself, so each pass makes a new series although output repeats
        // after seven.
        r.GetCounter("bulk_events_sent(output=out" + std::to_string(i % 7) + " index=idx" + std::to_string(i) + ")",
                     "Events sent per output and index.")
            ->Add(i);
        break;
      case 1:
        r.GetGauge("bulk_queue_depth(queue=q" + std::to_string(i) + ")", "Depth\nof \"queues\" \\ here.")->Store(-i);
        break;
      case 2:
        // "%-" stands for an empty label value. The durations stay below 2 s, so they spread over
        // the boundaries 0.5, 1 and 30.
        r.GetTimerWithBuckets("bulk_request_seconds(endpoint=e" + std::to_string(i) + " code=%-)", "Requests.",
                              {0.001, 0.5, 1, 30})
            ->Observe(std::chrono::milliseconds(i % 2000));
        break;
      default:
        r.GetHistogramWithBuckets("bulk_batch_bytes(source=s%20" + std::to_string(i) + ")", "",
                                  {0.000001, 1024, 1e9})
            ->Value(static_cast<double>(i) * 1.5);
        break;
    }
    ++made;
  }
  // Names only the rewriting makes acceptable.
  r.GetCounter("odd-name(x=1)", "carriage\rreturn");
  r.GetCounter("9lives", "");
  r.GetGauge("labels(a.b=1 c=\xff)", "");
  r.GetTimerWithBuckets("labelled(le=x)", "", {1});
}

TEST(ScraperTest, TenThousandSeriesPassPromtoolAndThePythonParser) {
  Registry r;
  fillLarge(r, 10000);
  const std::string text = prometheus(r);
  const std::string path = writeFile(text);
  expectPromtoolAccepts(path);

  ShellRun py = pythonSamples(path);
  // Looked at before the status, because a missing module also ends Python with an error. The file
  // is removed here since the skip leaves the test at once.
  if (py.output.find("No module named") != std::string::npos) {
    ::unlink(path.c_str());
    GTEST_SKIP() << "prometheus_client is not installed";
  }
  ASSERT_EQ(py.status, 0) << py.output.substr(0, 2000);
  // 2500 counters, 2500 gauges, 2500 timers of 4 boundaries and 2500
  // histograms of 3 (+Inf, sum and count add 3 samples each), 7 own samples
  // and the four odd ones (the timer with one boundary: 4 samples).
  const int expected = 2500 + 2500 + 2500 * 7 + 2500 * 6 + 7 + 3 + 4;
  // The sum is 2500 + 2500 + 17500 + 15000 + 7 + 3 + 4 = 37514. A sample lost or doubled by the
  // rewriting of names would show here even when the text still parses.
  EXPECT_EQ(std::stoi(py.output), expected) << py.output;
  ::unlink(path.c_str());
}

TEST(ScraperTest, ProcessRegistryPayloadPassesPromtool) {
  // Whatever the other tests of this program registered, including capped
  // and escaped families.
  NewCounterVec("scraper_vec", "Vec.", {"path"}).WithLabels({"/var/log/a b.log"})->Increment();
  std::ostringstream out;
  // This overload takes no registry and writes the process one, so the payload depends on which
  // tests ran before; only its acceptance is checked, not its text.
  ASSERT_TRUE(WritePrometheus(out).has_value());
  const std::string path = writeFile(out.str());
  expectPromtoolAccepts(path);
  ::unlink(path.c_str());
}

}}  // namespace
}  // namespace quorvand::core::metrics
