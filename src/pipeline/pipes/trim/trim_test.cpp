/*
 * Checks the trim processor against a table of sides, cutsets and messages, and its hold on the
 * pipe gauge. Each case builds its own processor, passes one event through it and compares the
 * message left over.
 */
#include "pipeline/pipes/trim/trim.h"

#include <gtest/gtest.h>

#include "pipeline/pipes/thruput/fake_source_testutil.h"

namespace quorvand::pipeline::pipes::trim {
namespace { inline namespace QUORVAND_UNITY_ID {

TEST(TrimTest, SidesAndCutsets) {
  struct Case {
    Side side;
    std::string cutset;
    std::string message;
    std::string after;
  };
  const std::string longLine = std::string(300, 'x') + "\r\n";  // past the inline buffer
  // The cutset is a set of bytes and not a suffix: "line\n\n\n" loses all three newlines, and
  // terminators inside a message stay. An empty cutset matches nothing. Sides 0 and 4 are outside
  // the enumeration and must select neither end.
  const Case cases[] = {
      {Side::kEnd, "\r\n", "line\r\n", "line"},
      {Side::kEnd, "\r\n", "line\n\n\n", "line"},
      {Side::kEnd, "\r\n", "line \n", "line "},   // a space is not in the cutset
      {Side::kEnd, "\r\n", "line ", "line "},
      {Side::kEnd, "\r\n", "\n\n\n", ""},
      {Side::kEnd, "\r\n", "\r\nmid\r\ndle\r\n", "\r\nmid\r\ndle"},
      {Side::kEnd, "\r\n", "", ""},
      {Side::kEnd, "\r\n", longLine, std::string(300, 'x')},
      {Side::kStart, "\r\n", "\r\nline\r\n", "line\r\n"},
      {Side::kStart, " \t", " \t line", "line"},
      {Side::kBoth, " ", "  both  ", "both"},
      {Side::kBoth, " ", "      ", ""},
      {Side::kBoth, " ", "end  ", "end"},
      {Side::kBoth, " ", "  start", "start"},
      {Side::kBoth, " ", " x ", "x"},
      {Side::kBoth, "", "\nnothing\n", "\nnothing\n"},
      {static_cast<Side>(0), "\n", "\nzero\n", "\nzero\n"},
      {static_cast<Side>(4), "\n", "\nfour\n", "\nfour\n"},
  };
  for (const Case& c : cases) {
    pipe p(c.side, c.cutset);
    auto ev = testutil::MessageEvent(c.message);
    p.Process(Context{}, *ev);
    EXPECT_EQ(ev->Message, c.after) << static_cast<int>(c.side) << " " << testing::PrintToString(c.message);
  }
}

TEST(TrimTest, NameAndGauge) {
  auto gauge = PipeGaugeFamily().WithLabels({"trim"});
  int64_t before = gauge->Get().Value;
  {
    auto p = std::make_shared<pipe>(Side::kEnd, "\r\n");
    EXPECT_EQ(p->Name(), "trim");
    EXPECT_EQ(gauge->Get().Value, before + 1);
    PipeStream stream(p);
    // Closing the stream must reach the processor inside it, which then returns its gauge unit.
    ASSERT_TRUE(stream.Close());
    EXPECT_EQ(gauge->Get().Value, before);
  }
  // Destroying a processor that is already closed must not return the unit a second time.
  EXPECT_EQ(gauge->Get().Value, before);
}

}}  // namespace
}  // namespace quorvand::pipeline::pipes::trim
