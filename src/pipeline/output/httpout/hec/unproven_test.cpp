/*
 * Checks which answers count as proving nothing, first on the predicate alone and then through the
 * interpretation hook. The second test shares one UnprovenAnswers between two hooks and moves a
 * fake clock by hand, so that the counter, the single warning per minute and the tally of silent
 * answers can be compared exactly.
 */
#include "pipeline/output/httpout/hec/unproven.h"

#include <gtest/gtest.h>

#include "pipeline/output/httpout/common/testing.h"
#include "pipeline/output/httpout/hec/hec_testutil.h"
#include "pipeline/output/httpout/hec/hook.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::output::httpout::hec {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testing::answer;
using testing::batchOf;
namespace ht = httpout::common::testing;

constexpr std::string_view kComponent = "quorvand/pipeline/output/splunk";
constexpr std::string_view kCounter = "splunk_unproven_ok_response_counter";

// One row of the table below; provesNothing is the expected result and name labels a failure.
struct provesCase {
  const char* name;
  int status;
  std::string body;
  bool truncated;
  bool provesNothing;
};

TEST(UnprovenAnswersTest, OnlyOkAnswersThatAreNoCollectorAnswerProveNothing) {
  const std::string page = "<!DOCTYPE html><html><body>Down for maintenance</body></html>";
  // The cut answer begins with a valid collector object and parseBody ignores what follows it, so
  // only the truncation flag makes it prove nothing. An object without a code still passes, as
  // absent members are allowed.
  for (const provesCase& c : {
           provesCase{"html page", 200, page, false, true},
           provesCase{"text", 200, "OK", false, true},
           provesCase{"answer cut by the read bound", 200, R"({"text":"Success","code":0})" + std::string(5000, ' '),
                      true, true},
           provesCase{"JSON that is not an object", 200, "[1,2]", false, true},
           provesCase{"the collector's answer", 200, R"({"text":"Success","code":0})", false, false},
           provesCase{"an object without code", 200, R"({"text":"Success"})", false, false},
           provesCase{"empty", 200, "", false, false},
           provesCase{"blank", 200, " \r\n", false, false},
           provesCase{"html on another status", 503, page, false, false},
       }) {
    httpout::Response r = answer(c.status, c.body);
    r.BodyTruncated = c.truncated;
    EXPECT_EQ(UnprovenAnswers::ProvesNothing(r), c.provesNothing) << c.name;
  }
}

// Through the interpretation hook: every such answer is accepted and
// counted, one warning a minute tells it, with the status, the content
// type and the body's first 200 bytes; the collector's own answers are
// neither.
TEST(UnprovenAnswersTest, AcceptedCountedAndWarnedOnceAMinutePerOutput) {
  testsupport::LogCapture logs{std::string(kComponent), "debug"};
  core::FakeClock clock;
  auto unproven = std::make_shared<UnprovenAnswers>(clock);
  const auto log = core::log::ForName(kComponent).WithPrefix("output=\"splunk\" ");
  // Two threads of one output share the gate.
  interpretHook first(Interpreter{}, log, nullptr, unproven), second(Interpreter{}, log, nullptr, unproven);
  // Longer than the 200 bytes a warning quotes: the 6 bytes of "<html>" and 194 of the 300 letters
  // fill the quote.
  const std::string page = "<html>" + std::string(300, 'm') + "</html>";
  httpout::Response html = answer(200, page);
  html.ContentType = "text/html; charset=utf-8";
  auto b = batchOf({R"({"event":"a"})", R"({"event":"b"})"});
  // The counter is a static shared by the whole process, so the test compares differences rather
  // than totals.
  const int64_t before = ht::counter(std::string(kCounter));

  // Three answers at the same instant, alternating between the hooks: the first one warns and the
  // other two stay quiet. A gate per hook would have warned twice.
  for (const interpretHook* h : {&first, &second, &first}) {
    auto v = (*h)(html, *b);
    EXPECT_EQ(v.Action, httpout::ActionAccept);
    EXPECT_EQ(v.Accepted, 2);
  }
  // A proper collector answer is accepted as well, but leaves the counter at 3.
  EXPECT_EQ((first)(answer(200, R"({"text":"Success","code":0})"), *b).Action, httpout::ActionAccept);
  EXPECT_EQ(ht::counter(std::string(kCounter)) - before, 3);
  const std::string line = "output=\"splunk\" Ok response that proves nothing (status=200, contentType=\"text/html; "
                           "charset=utf-8\" body=\"<html>" +
                           std::string(194, 'm') +
                           "\"): accepted, as peers that speak HEC may answer oddly, but a proxy or a maintenance "
                           "page in the way may have taken the events without indexing them";
  EXPECT_EQ(logs.Count("Ok response that proves nothing"), 1) << logs.Text();
  EXPECT_EQ(logs.Count("WARN", line), 1) << logs.Text();

  // At 59 s the minute is not over, so this answer is counted silently and becomes the third quiet
  // one.
  clock.Advance(59s);
  second(html, *b);
  EXPECT_EQ(logs.Count("Ok response that proves nothing"), 1) << logs.Text();
  // Now 61 s after the first warning, so the next answer may warn again.
  clock.Advance(2s);
  httpout::Response cut = answer(200, "x");
  cut.BodyTruncated = true;
  second(cut, *b);
  EXPECT_EQ(logs.Count("Ok response that proves nothing"), 2) << logs.Text();
  // The tally of 3 is made up of two answers from the loop and the one at 59 s; the answer that
  // triggers the warning is not included.
  EXPECT_EQ(logs.Count("WARN", "output=\"splunk\" Ok response that proves nothing (status=200, contentType=\"\" body=\"x\", longer "
                               "than a HEC answer): accepted, as peers that speak HEC may answer oddly, but a proxy "
                               "or a maintenance page in the way may have taken the events without indexing them (3 "
                               "more such answers since the last warning)"),
            1)
      << logs.Text();
  // Three from the loop, one at 59 s and the cut one: each is counted, whether it was warned about
  // or not.
  EXPECT_EQ(ht::counter(std::string(kCounter)) - before, 5);
}

}}  // namespace
}  // namespace quorvand::pipeline::output::httpout::hec
