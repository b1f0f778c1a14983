/*
 * Checks the deny list at two levels: the processor alone, over a table of expressions and
 * messages, and the whole pipe reading from a scripted source. The pipe test also follows the
 * gauge from construction to Close.
 */
#include "pipeline/pipes/blacklist/blacklist.h"

#include <gtest/gtest.h>

#include "pipeline/pipes/thruput/fake_source_testutil.h"

namespace quorvand::pipeline::pipes::blacklist {
namespace { inline namespace QUORVAND_UNITY_ID {

using testutil::FakeSource;
using testutil::MessageEvent;

core::regexpx::Regexp re(std::string_view s) { return *core::regexpx::Compile(s); }

TEST(BlacklistTest, EmptiesMatchingMessages) {
  struct Case {
    std::string expr;
    std::string message;
    std::string after;
  };
  const Case cases[] = {
      {"healthz", "GET /healthz 200", ""},
      {"healthz", "GET /api 200", "GET /api 200"},
      {"x*", "", ""},         // an empty message matched by an expression of the empty text stays empty
      {"healthz", "", ""},
      {"(?i)DEBUG", "debug: cache miss", ""},
  };
  for (const Case& c : cases) {
    auto proc = NewProcessor(re(c.expr));
    EXPECT_EQ(proc->Name(), "blacklist-" + c.expr);
    auto ev = MessageEvent(c.message);
    int acked = 0;
    // The closure counts calls, so the check after Ack shows that Process neither acknowledged the
    // event early nor lost its closure, even when it emptied the message.
    ev->SetAckClosure([&] { ++acked; });
    proc->Process(Context{}, *ev);
    EXPECT_EQ(ev->Message, c.after) << c.expr << " on " << c.message;
    EXPECT_FALSE(ev->Dropped()) << "the deny list never marks events dropped";
    ev->Ack();
    EXPECT_EQ(acked, 1) << "the acknowledgement stays";
  }
}

TEST(BlacklistTest, PipeSkipsDroppedEventsAndPassesErrors) {
  // The gauge is shared by the process, so the test compares it with the value read before the
  // pipe was built, not with zero.
  auto gauge = PipeGaugeFamily().WithLabels({"blacklist"});
  int64_t before = gauge->Get().Value;
  auto pipe = NewPipe(re("secret"));
  EXPECT_EQ(gauge->Get().Value, before + 1);
  FakeSource src;
  src.PushError(ErrNoData);
  auto dropped = MessageEvent("");
  dropped->Drop();
  // Set after Drop so that the dropped event surely holds a matching text; that it comes out as
  // "secret" shows the processor was not run on it.
  dropped->Message = "secret";
  src.Push(std::move(dropped));
  src.Push(MessageEvent("a secret"));
  auto err = pipe->Next(Context{}, src);
  ASSERT_FALSE(err);
  EXPECT_TRUE(core::Is(err.error(), ErrNoData));
  auto d = pipe->Next(Context{}, src);
  ASSERT_TRUE(d && *d);
  EXPECT_EQ((*d)->Message, "secret");
  auto e = pipe->Next(Context{}, src);
  ASSERT_TRUE(e && *e);
  EXPECT_EQ((*e)->Message, "");
  ASSERT_TRUE(dynamic_cast<Closer*>(pipe.get())->Close());
  EXPECT_EQ(gauge->Get().Value, before);
}

}}  // namespace
}  // namespace quorvand::pipeline::pipes::blacklist
