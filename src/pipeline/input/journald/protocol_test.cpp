/*
 * Checks that the two ways of decoding a result agree, and that a result survives encoding and
 * decoding. The table test runs each text through DecodeResultValue, which tries the direct scan
 * first, and through DecodeResult, which parses a document, then compares verdicts and records.
 * The round-trip test starts from a filled record and adds the optional entry members one after
 * another.
 */
#include "pipeline/input/journald/protocol.h"

#include <gtest/gtest.h>

#include <sstream>

namespace quorvand::pipeline::input::journald {
namespace { inline namespace QUORVAND_UNITY_ID {

// Lets the tests compare two records as text, so each member the encoder writes takes part in the
// comparison.
std::string encoded(const ExternalCommandResult& r) {
  std::string out;
  EncodeResult(r, out);
  return out;
}

// The daemon's decoder reads the encoder's own form straight into the
// record and hands anything else to the document decoder: both must agree
// on every value, accepted or refused.
class DecodeResultValueTest : public ::testing::TestWithParam<std::pair<const char*, bool>> {};

TEST_P(DecodeResultValueTest, AgreesWithTheDocumentDecoder) {
  auto [text, ok] = GetParam();
  auto fast = DecodeResultValue(text);
  std::istringstream in{std::string(text)};
  auto doc = DecodeResult(in);
  // The expected verdict is checked for each decoder on its own, so both being wrong in the same
  // way fails as well.
  ASSERT_EQ(fast.has_value(), ok) << text << (fast ? "" : ": " + fast.error().Message());
  // The inner optional matters too: an empty one would mean the stream had ended, not that a
  // result was read.
  ASSERT_EQ(doc.has_value() && doc->has_value(), ok) << text;
  if (ok) {
    // Compares contents, not just acceptance; a repeated field or an escape decoded differently
    // would show up here.
    EXPECT_EQ(encoded(*fast), encoded(**doc)) << text;
  }
}

// Each row pairs a reply with whether it must be accepted. Rows with spaces, lower-case names,
// another member order or 1e2 leave the encoder's form yet stay valid, so they cover the fallback.
// Among the refused strings, \xed\xa0\x80 is a surrogate written as UTF-8 and \xc0\xaf an overlong
// slash. Of the two last entry rows, one has a number as a field value and the other lacks Cursor,
// which is required. A new optional member needs rows both with and without it.
INSTANTIATE_TEST_SUITE_P(
    Values, DecodeResultValueTest,
    ::testing::Values(
        std::pair{R"({"Pos":1,"Entry":null,"Err":null})", true},
        std::pair{R"({"Pos":0,"Entry":null,"Err":null})", true},
        std::pair{R"({"Pos":18446744073709551615,"Entry":null,"Err":null})", true},
        std::pair{R"({"Pos":null,"Entry":null,"Err":"failed to sd_journal_next: Bad message"})", true},
        std::pair{R"({"Pos":null,"Entry":{"RealtimeUsec":1,"MonotonicUsec":2,"BootID":"b","Cursor":"c","Fields":{}},"Err":null})",
                  true},
        std::pair{R"({"Pos":null,"Entry":{"RealtimeUsec":1,"MonotonicUsec":2,"BootID":"b","Cursor":"c","Fields":{"A":"x=y","B":"\u00e9\ud83d\ude00\n\t\"\\\/\u0000"}},"Err":null})",
                  true},
        // fields left out of a damaged entry are counted
        std::pair{R"({"Pos":null,"Entry":{"RealtimeUsec":1,"MonotonicUsec":2,"BootID":"b","Cursor":"c","Fields":{"A":"1"},"Skipped":3},"Err":null})",
                  true},
        std::pair{R"({"Pos":null,"Entry":{"RealtimeUsec":1,"MonotonicUsec":2,"BootID":"b","Cursor":"c","Fields":{},"Skipped":2},"Err":null})",
                  true},
        // fields cut at the reader's maximum are named
        std::pair{R"({"Pos":null,"Entry":{"RealtimeUsec":1,"MonotonicUsec":2,"BootID":"b","Cursor":"c","Fields":{"A":"1","MESSAGE":"x"},"Skipped":1,"Cut":["MESSAGE","A"]},"Err":null})",
                  true},
        std::pair{R"({"Pos":null,"Entry":{"RealtimeUsec":1,"MonotonicUsec":2,"BootID":"b","Cursor":"c","Fields":{"MESSAGE":"x"},"Cut":["MESSAGE"]},"Err":null})",
                  true},
        std::pair{R"({"Pos":null,"Entry":{"RealtimeUsec":1,"MonotonicUsec":2,"BootID":"b","Cursor":"c","Fields":{},"Cut":[]},"Err":null})",
                  true},
        std::pair{R"({"Pos":null,"Entry":{"RealtimeUsec":1,"MonotonicUsec":2,"BootID":"b","Cursor":"c","Fields":{},"Cut":[1]},"Err":null})",
                  false},
        // and those cut to the entry's budget apart
        std::pair{R"({"Pos":null,"Entry":{"RealtimeUsec":1,"MonotonicUsec":2,"BootID":"b","Cursor":"c","Fields":{"A":"1","B":"2","MESSAGE":"x"},"Cut":["MESSAGE"],"CutToBudget":["A","B"]},"Err":null})",
                  true},
        std::pair{R"({"Pos":null,"Entry":{"RealtimeUsec":1,"MonotonicUsec":2,"BootID":"b","Cursor":"c","Fields":{"A":"1"},"CutToBudget":["A"]},"Err":null})",
                  true},
        // a repeated field keeps its last value in both
        std::pair{R"({"Pos":null,"Entry":{"RealtimeUsec":1,"MonotonicUsec":2,"BootID":"b","Cursor":"c","Fields":{"B":"1","A":"2","B":"3"}},"Err":null})",
                  true},
        std::pair{"{\"Pos\":null,\"Entry\":null,\"Err\":\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"}", true},
        // not the encoder's form: the document decoder's answer
        std::pair{R"( { "Pos" : 1 , "Entry" : null , "Err" : null } )", true},
        std::pair{R"({"pos":7,"entry":null,"err":null})", true},
        std::pair{R"({"Err":null,"Pos":3})", true},
        std::pair{R"({"Pos":1e2,"Entry":null,"Err":null})", true},
        // refused by both
        std::pair{R"({"Pos":01,"Entry":null,"Err":null})", false},
        std::pair{R"({"Pos":"1","Entry":null,"Err":null})", false},
        std::pair{R"({"Pos":null,"Entry":null,"Err":"\ud800"})", false},
        std::pair{R"({"Pos":null,"Entry":null,"Err":"\udc00"})", false},
        std::pair{"{\"Pos\":null,\"Entry\":null,\"Err\":\"\xff\"}", false},
        std::pair{"{\"Pos\":null,\"Entry\":null,\"Err\":\"\xed\xa0\x80\"}", false},
        std::pair{"{\"Pos\":null,\"Entry\":null,\"Err\":\"\xc0\xaf\"}", false},
        std::pair{"{\"Pos\":null,\"Entry\":null,\"Err\":\"a\nb\"}", false},
        std::pair{R"({"Pos":null,"Entry":{"RealtimeUsec":1,"MonotonicUsec":2,"BootID":"b","Cursor":"c","Fields":{"A":1}},"Err":null})",
                  false},
        std::pair{R"({"Pos":null,"Entry":{"RealtimeUsec":1,"MonotonicUsec":2,"BootID":"b","Fields":{}},"Err":null})", false},
        std::pair{R"([1])", false}));

TEST(DecodeResultValueTest, ReadsBackWhatTheEncoderWrote) {
  ExternalCommandResult r;
  r.Pos = 42;
  r.Entry.emplace();
  r.Entry->RealtimeUsec = 1700000000000001;
  r.Entry->MonotonicUsec = 99;
  r.Entry->BootID = "0123456789abcdef0123456789abcdef";
  r.Entry->Cursor = "s=1;i=2";
  // The message mixes what the encoder must treat specially: quotes, the HTML characters, a
  // control byte and 0xFF, which can't occur in UTF-8.
  r.Entry->Fields = {{"MESSAGE", "a \"b\" <c> & \x01 \xff end"}, {"_PID", "1"}};
  std::string line = encoded(r);
  // Drops the line feed; with it the direct scan would give up and the test would exercise the
  // general parser instead.
  auto got = DecodeResultValue(std::string_view(line).substr(0, line.size() - 1));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Pos, 42u);
  EXPECT_EQ(got->Entry->RealtimeUsec, 1700000000000001u);
  EXPECT_EQ(got->Entry->Cursor, "s=1;i=2");
  // The quotes, the HTML characters and the control byte come back unchanged, but 0xFF returns as
  // the three bytes of U+FFFD: the round trip is exact just for valid UTF-8.
  EXPECT_EQ(got->Entry->Fields.at("MESSAGE"), "a \"b\" <c> & \x01 \xef\xbf\xbd end");
  // A zero count isn't written at all, so this checks the value left when the member is absent.
  EXPECT_EQ(got->Entry->Skipped, 0u);
  // From here the same record gains one optional member per round, so the decoder meets none of
  // them, then Skipped, then Cut as well, then all three.
  r.Entry->Skipped = 7;
  line = encoded(r);
  got = DecodeResultValue(std::string_view(line).substr(0, line.size() - 1));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Entry->Skipped, 7u);
  // Still two: the new result replaces the old one, and the members after Fields don't disturb the
  // fields already read.
  EXPECT_EQ(got->Entry->Fields.size(), 2u);
  EXPECT_TRUE(got->Entry->Cut.empty());
  // The lists are vectors, so the order of the names is kept and compared below.
  r.Entry->Cut = {"MESSAGE", "_PID"};
  line = encoded(r);
  got = DecodeResultValue(std::string_view(line).substr(0, line.size() - 1));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Entry->Cut, (std::vector<std::string>{"MESSAGE", "_PID"}));
  EXPECT_TRUE(got->Entry->CutToBudget.empty());
  // Neither name is among the entry's fields; the decoder takes the lists as they are and doesn't
  // check them against Fields.
  r.Entry->CutToBudget = {"A", "_COMM"};
  line = encoded(r);
  got = DecodeResultValue(std::string_view(line).substr(0, line.size() - 1));
  ASSERT_TRUE(got) << got.error().Message();
  // Checked again beside CutToBudget, as the two lists have the same form and a mix-up would put
  // names in the wrong one.
  EXPECT_EQ(got->Entry->Cut, (std::vector<std::string>{"MESSAGE", "_PID"}));
  EXPECT_EQ(got->Entry->CutToBudget, (std::vector<std::string>{"A", "_COMM"}));
}

}}  // namespace
}  // namespace quorvand::pipeline::input::journald
