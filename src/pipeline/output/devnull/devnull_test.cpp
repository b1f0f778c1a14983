/*
 * Tests the discarding output alone, through the factory, and inside a running pipeline that is
 * drained and closed.
 */
#include "pipeline/output/devnull/devnull.h"

#include <gtest/gtest.h>

#include "pipeline/builder.h"
#include "pipeline/output/factory.h"
#include "pipeline/output/testing/fakes.h"

namespace quorvand::pipeline::output::devnull {
namespace { inline namespace QUORVAND_UNITY_ID {

using testing::AckingInput;
using testing::NewEvent;

TEST(DevnullTest, AcknowledgesEveryEventAtOnceAndSendsNothing) {
  auto b = NewBuilder();
  EXPECT_EQ(b->Name(), "devnull");
  auto out = b->Build();
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)->Name(), "devnull");
  Context ctx(core::Background(), "devnull");
  EXPECT_TRUE((*out)->Initialize(ctx));
  std::atomic<int> acks{0};
  for (int i = 0; i < 3; ++i) (*out)->Publish(ctx, NewEvent("line", &acks));
  // Checked before Flush and without waiting: each acknowledgement must have run by the time its
  // Publish returned.
  EXPECT_EQ(acks.load(), 3);
  (*out)->Flush(ctx, true);
  (*out)->Publish(ctx, nullptr);  // nothing to acknowledge
  // Still 3: neither the flush nor the null event may add an acknowledgement.
  EXPECT_EQ(acks.load(), 3);
}

TEST(DevnullTest, EveryBuildReturnsTheOneSharedOutput) {
  auto a = NewBuilder()->Build();
  auto b = NewBuilder()->Build();
  ASSERT_TRUE(a && b);
  // Compares the pointers, so two separate builders must yield the same instance.
  EXPECT_EQ(*a, *b);
  // An output shared by several pipelines must offer no Close that one of them could call on the
  // others.
  EXPECT_EQ(dynamic_cast<Closer*>(a->get()), nullptr);
}

TEST(DevnullTest, FactoryKnowsDevnullByName) {
  auto f = NewFactory();
  f->Register("", NewBuilder());
  f->Register("devnull", NewBuilder());
  EXPECT_TRUE(f->IsDevNull("devnull"));
  // This name was never registered, yet it must count as devnull too.
  EXPECT_TRUE(f->IsDevNull("unknown"));
}

TEST(DevnullTest, PipelineThroughDevnullAcknowledgesEverythingAndClosesCleanly) {
  auto f = NewFactory();
  f->Register("", NewBuilder());
  f->Register("devnull", NewBuilder());

  auto input = std::make_shared<AckingInput>();
  input->Push(500);
  auto builder = PipelineBuilder("devnull-pipeline").SetInput(input).SetOutputBuilder(f->Get("devnull"));
  EXPECT_TRUE(builder.IsOutputDevNull());
  auto pipeline = builder.Build();
  ASSERT_TRUE(pipeline) << pipeline.error().Message();
  // Settles the first batch, so that the next 20 events are left to the closing path.
  ASSERT_TRUE(input->WaitAcked(500));

  input->Push(20);  // read by the drain
  auto closed = (*pipeline)->DrainAndClose();
  EXPECT_TRUE(closed) << closed.error().Message();
  // 500 + 20 = 520: equal counts handed and acknowledged show that the drain lost nothing.
  EXPECT_EQ(input->Handed(), 520);
  EXPECT_EQ(input->Acked(), 520);
  EXPECT_TRUE(input->IsFullyAcked());
  EXPECT_TRUE(input->Closed());
}

}}  // namespace
}  // namespace quorvand::pipeline::output::devnull
