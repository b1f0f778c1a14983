// The per-index separator over older writers: a writer per expanded index,
// bounded index labels, the idle cleaner and closing.
#include "pipeline/output/splunk/separator.h"

#include <gtest/gtest.h>

#include "pipeline/event_fields.h"
#include "pipeline/output/httpout/hec/metrics.h"
#include "pipeline/output/splunk/writer_testutil.h"

namespace quorvand::pipeline::output::splunk {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using namespace testing;
namespace ht = httpout::common::testing;

// Keeps the separators it hands out and closes them before the base fixture is torn down, because
// their writers and cleaners still use its clock. A test may close one earlier itself; the second
// Close does no harm.
class SeparatorTest : public WriterFixture {
 protected:
  std::shared_ptr<SplunkIndexSeparator> separator(std::string_view what, core::Duration cleanPeriod = {}) {
    WriterConfig c = config(what);
    auto s = NewSplunkIndexSeparator(std::move(c), cleanPeriod, clock_);
    EXPECT_TRUE(s.has_value());
    separators_.push_back(*s);
    return *s;
  }
  void TearDown() override {
    for (auto& s : separators_) (void)s->Close();
    WriterFixture::TearDown();
  }
  std::vector<std::shared_ptr<SplunkIndexSeparator>> separators_;
};

TEST_F(SeparatorTest, EachIndexGetsItsOwnWriterWithItsIdentity) {
  auto s = separator("sep");
  const std::string id = s->id();
  s->Publish(pipeline::Context(), event("a", &acks_, "main"));
  s->Publish(pipeline::Context(), event("b", &acks_, "main"));
  // No index given, so this one goes to the default writer, listed under the empty key.
  s->Publish(pipeline::Context(), event("c", &acks_));
  EXPECT_EQ(s->indexes(), (std::vector<std::string>{"", "main"}));
  EXPECT_EQ(ht::gauge("splunk_index_separator_outputs_counter"), 2);
  ASSERT_NE(s->writerOf("main"), nullptr);
  EXPECT_EQ(s->writerOf("main")->identity(), id + "index=main ");
  EXPECT_EQ(s->writerOf("")->identity(), id + "index=%- ");
  s->Flush(pipeline::Context(), true);
  ASSERT_TRUE(eventually([&] { return acks_.size() == 3; }));
  // Two writers, two requests.
  EXPECT_EQ(hec_.RequestCount(), 2);
  // Events a and b share one batch of the "main" writer, so its histogram sums to 2 while the
  // collector sees one request from it and one from the default writer.
  EXPECT_EQ(ht::histogram("splunk_post_events_count(" + id + "index=main )").Sum, 2);
}

TEST_F(SeparatorTest, AnIndexTemplateIsExpandedBeforeRouting) {
  auto s = separator("template");
  auto ev = event("x", &acks_, "logs-{{team}}");
  ev->EventFields = std::make_shared<pipeline::EventFields>();
  ev->EventFields->V.insert_or_assign("team", std::string("web"));
  s->Publish(pipeline::Context(), std::move(ev));
  s->Flush(pipeline::Context(), true);
  ASSERT_TRUE(hec_.WaitForEvents(1));
  EXPECT_EQ(hec_.Events()[0].Member("index"), "logs-web");
  EXPECT_NE(s->writerOf("logs-web"), nullptr);
}

TEST_F(SeparatorTest, PastTheLabelBoundWritersCountAsOtherButLogTheirIndex) {
  auto s = separator("bound");
  const std::string id = s->id();
  // Dropped events: nothing to post for the first 299 writers.
  for (int i = 0; i < 299; ++i) {
    auto ev = event("x", &acks_, "i" + std::to_string(i));
    // The separator routes by index without looking at whether an event was dropped, so a dropped
    // one still gets its index a writer and uses up a label.
    ev->Drop();
    s->Publish(pipeline::Context(), std::move(ev));
  }
  s->Publish(pipeline::Context(), event("last", &acks_, "i299"));
  // The 300 indexes i0 to i299 plus the default writer. The label bound limits names in metrics,
  // not the number of writers.
  EXPECT_EQ(s->indexes().size(), 301u);
  EXPECT_EQ(s->writerOf("i255")->identity(), id + "index=i255 ");
  EXPECT_EQ(s->writerOf("i256")->identity(), id + "index=other ");
  EXPECT_EQ(s->writerOf("i299")->identity(), id + "index=other ");
  s->writerOf("i299")->Flush(pipeline::Context(), true);
  ASSERT_TRUE(hec_.WaitForEvents(1));
  ASSERT_TRUE(eventually([&] { return lines("DEBUG", "Posted 1 events") == 1; }));
  // Its log lines name its own index, followed by one more blank.
  EXPECT_EQ(lines("DEBUG", id + "index=i299  Posting 1 events"), 1);
  EXPECT_EQ(lines("DEBUG", id + "index=other "), 0);
}

TEST_F(SeparatorTest, AnIdleWriterIsClosedAtTheNextPassAndARetryingOneNever) {
  const size_t timers = clock_.PendingTimers();
  auto s = separator("clean", 150s);
  // The cleaner's ticker is set on a thread of its own: the clock moves
  // only once it is, or a busy machine's ticker starts after the move and
  // its pass never comes.
  ASSERT_TRUE(clock_.BlockUntilTimers(timers + 1));
  s->Publish(pipeline::Context(), event("a", &acks_, "quiet"));
  s->Flush(pipeline::Context(), true);
  ASSERT_TRUE(eventually([&] { return acks_.size() == 1; }));
  // Far more failures than the test can use up, so the "stuck" writer keeps its event undelivered
  // to the end.
  hec_.FailNext(testsupport::HECFault::Status(503), 1000);
  s->Publish(pipeline::Context(), event("b", &acks_, "stuck"));
  s->Flush(pipeline::Context(), true);
  ASSERT_TRUE(eventually([&] { return s->writerOf("stuck") && s->writerOf("stuck")->tickWaits() == 1; }));
  // The clock has not moved since the events were published, so the writers have been idle for 0
  // seconds and this pass closes none.
  s->clean();
  EXPECT_EQ(s->indexes(), (std::vector<std::string>{"", "quiet", "stuck"}));
  // The cleaner's pass one period later.
  clock_.Advance(150s);
  ASSERT_TRUE(eventually([&] { return s->indexes().size() == 2; }));
  // "quiet" has been idle for exactly 150 s, equal to the clean period, and is closed, so the
  // limit is inclusive. "stuck" is just as old but still holds its event, and the default writer
  // stays although it was not used at all.
  EXPECT_EQ(s->indexes(), (std::vector<std::string>{"", "stuck"}));
  EXPECT_EQ(lines("DEBUG", "deleting outdated index 'quiet' (clean period = 2m30s, last used = 2m30s ago)"), 1);
  EXPECT_EQ(lines("DEBUG", "cleaned index 'quiet'"), 1);
  EXPECT_EQ(s->writerOf("stuck")->hasData(), 1);
}

TEST_F(SeparatorTest, AfterCloseAnEventForANewIndexIsWithdrawn) {
  auto s = separator("closed");
  s->Publish(pipeline::Context(), event("a", &acks_, "main"));
  // No Flush comes before this: the acknowledgement of "a" shows that Close itself posts what a
  // writer still holds.
  ASSERT_TRUE(s->Close().has_value());
  ASSERT_TRUE(eventually([&] { return acks_.size() == 1; }));
  s->Publish(pipeline::Context(), event("late", &acks_, "new"));
  // Close empties the map, the default writer included, and the late event must not bring a new
  // writer into it. The unchanged counts below show that it was neither acknowledged nor posted.
  EXPECT_TRUE(s->indexes().empty());
  EXPECT_EQ(acks_.size(), 1u);
  EXPECT_EQ(hec_.Events().size(), 1u);
}

}}  // namespace
}  // namespace quorvand::pipeline::output::splunk
