/*
 * Checks that the allow list empties messages its expression does not find, without dropping the
 * event or losing its fields and annotations. The table calls the processor directly; the other
 * tests go through the pipe around it, fed by a fake source, because chaining and the bypass for
 * dropped events happen there.
 */
#include "pipeline/pipes/whitelist/whitelist.h"

#include <gtest/gtest.h>

#include "pipeline/pipes/thruput/fake_source_testutil.h"

namespace quorvand::pipeline::pipes::whitelist {
namespace { inline namespace QUORVAND_UNITY_ID {

using testutil::FakeSource;
using testutil::Link;
using testutil::MessageEvent;

// Unwraps the compile result unchecked, so the expression must be valid.
core::regexpx::Regexp re(std::string_view s) { return *core::regexpx::Compile(s); }

TEST(WhitelistTest, KeepsOnlyMatchingMessages) {
  struct Case {
    std::string expr;
    std::string message;
    std::string after;
  };
  // An emptied message and one that was empty from the start look the same afterwards, so the rows
  // with empty input cannot tell a match from a miss.
  const Case cases[] = {
      {"ERROR|WARN", "disk ERROR 5", "disk ERROR 5"},
      {"ERROR|WARN", "WARN low memory", "WARN low memory"},
      {"ERROR|WARN", "all fine", ""},
      {"ERROR|WARN", "", ""},   // an empty message does not match an expression that needs characters
      {"^x*$", "", ""},         // one that matches the empty text leaves it empty too
      {"^GET ", "POST GET /", ""},  // anchors hold at the ends of the message
  };
  for (const Case& c : cases) {
    auto proc = NewProcessor(re(c.expr));
    EXPECT_EQ(proc->Name(), "whitelist-" + c.expr);
    auto ev = MessageEvent(c.message);
    ev->Annotations.Source = "src";
    ev->EventFields = std::make_shared<EventFields>(FieldMap{{"f", std::string("v")}});
    proc->Process(Context{}, *ev);
    EXPECT_EQ(ev->Message, c.after) << c.expr << " on " << c.message;
    EXPECT_FALSE(ev->Dropped()) << "the allow list never marks events dropped";
    EXPECT_EQ(ev->Annotations.Source, "src");
    EXPECT_TRUE(ev->EventFields->V.contains("f"));
  }
}

TEST(WhitelistTest, TwoListsInARowKeepOnlyLinesMatchingBoth) {
  auto single = NewPipe(re("ERROR"));
  auto named = NewPipe(re("disk"));
  FakeSource src;
  for (const char* m : {"disk ERROR", "net ERROR", "disk fine"}) src.Push(MessageEvent(m));
  // The link makes the first pipe the source of the second, so each Next on the second pulls one
  // event through both.
  Link first(*single, src);
  std::vector<std::string> out;
  for (int i = 0; i < 3; ++i) {
    auto r = named->Next(Context{}, first);
    ASSERT_TRUE(r && *r);
    out.push_back((*r)->Message.str());
  }
  // "net ERROR" passes the first list and is emptied by the second; "disk fine" is emptied by the
  // first and stays empty. Three events still come out, so the count is unchanged.
  EXPECT_EQ(out, (std::vector<std::string>{"disk ERROR", "", ""}));
}

TEST(WhitelistTest, DroppedEventsNeverReachTheProcessor) {
  auto pipe = NewPipe(re("ERROR"));
  FakeSource src;
  auto dropped = MessageEvent("");
  dropped->Drop();
  // Set after Drop(), which empties the message. The text does not contain ERROR, so the processor
  // would have cleared it had the event reached it.
  dropped->Message = "nothing to see";
  src.Push(std::move(dropped));
  auto r = pipe->Next(Context{}, src);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->Message, "nothing to see");
}

TEST(WhitelistTest, GaugeFromMakingToClose) {
  auto gauge = PipeGaugeFamily().WithLabels({"whitelist"});
  int64_t before = gauge->Get().Value;
  auto pipe = NewPipe(re("x"));
  EXPECT_EQ(gauge->Get().Value, before + 1);
  EXPECT_EQ(pipe->Name(), "whitelist-x");
  // The pipe passes Close on to its processor, which gives the gauge unit back.
  ASSERT_TRUE(dynamic_cast<Closer*>(pipe.get())->Close());
  EXPECT_EQ(gauge->Get().Value, before);
}

}}  // namespace
}  // namespace quorvand::pipeline::pipes::whitelist
