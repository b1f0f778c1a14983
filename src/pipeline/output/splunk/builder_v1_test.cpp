// The builder's threads with "httpEngine" v1: older writers, or per-index
// separators with dedicated clients per index, delivering to the loopback
// collector.
#include <gtest/gtest.h>

#include "pipeline/output/metrics_defaulting.h"
#include "pipeline/output/splunk/builder.h"
#include "pipeline/output/splunk/separator.h"
#include "pipeline/output/splunk/writer.h"
#include "pipeline/output/splunk/writer_testutil.h"
#include "pipeline/output/threads.h"

namespace quorvand::pipeline::output::splunk {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using namespace testing;

// Gives each test its own collector and log capture, so the event counts start at zero. The
// settings point at that collector, and threads() looks through the layers of a builder to the
// outputs its threads use.
class BuilderV1Test : public ::testing::Test {
 protected:
  Settings settings() {
    Settings s;
    s.URL = hec_.URL() + "/services/collector/event/1.0";
    s.Token = "tok";
    s.HTTPEngine = "v1";
    return s;
  }
  // Goes through two layers, metrics defaulting outside and the threads builder inside. A cast
  // that yields null means that this nesting has changed.
  std::vector<std::shared_ptr<pipeline::Output>> threads(const std::shared_ptr<pipeline::PipelineOutputBuilder>& b) {
    auto md = std::dynamic_pointer_cast<output::metricsDefaultingBuilder>(b);
    EXPECT_NE(md, nullptr);
    auto t = std::dynamic_pointer_cast<output::builder>(md->Wrapped());
    EXPECT_NE(t, nullptr);
    return t->Outputs();
  }

  testsupport::LogCapture logs_{"quorvand/pipeline/output/splunk", "debug"};
  testsupport::HECCollector hec_{testsupport::HECCollectorOptions{.token = "tok"}};
};

TEST_F(BuilderV1Test, TwoThreadsAreTwoOlderWritersThatDeliver) {
  Settings s = settings();
  s.Threads = 2;
  s.AccurateEstimate = true;
  auto b = CreateSplunkOutputBuilder(s, "", "splunk", "ua");
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  const auto outs = threads(*b);
  ASSERT_EQ(outs.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    auto w = std::dynamic_pointer_cast<writer>(outs[static_cast<size_t>(i)]);
    ASSERT_NE(w, nullptr);
    // The prefix passed to the builder is empty, so the identity starts with the index part;
    // thread numbers count from 0.
    EXPECT_EQ(w->identity(), fmt::format("index=* thread={} ", i));
    EXPECT_EQ(w->Name(), "splunk");
  }
  // accurateEstimate is the older writer's: no warning.
  EXPECT_EQ(logs_.Count("accurateEstimate has no effect"), 0);

  // The events hold a pointer to this log, so it has to live until their acknowledgements have
  // come in.
  ackLog acks;
  // Four builds against two thread outputs: more outputs are asked for than there are threads, and
  // each of them has to deliver.
  for (int i = 0; i < 4; ++i) {
    auto out = (*b)->Build();
    ASSERT_TRUE(out.has_value());
    (*out)->Publish(pipeline::Context(), event("e" + std::to_string(i), &acks));
    (*out)->Flush(pipeline::Context(), true);
  }
  ASSERT_TRUE(eventually([&] { return acks.size() == 4; }));
  EXPECT_EQ(hec_.EventCount(), 4);
  ASSERT_TRUE(dynamic_cast<pipeline::Closer&>(**b).Close().has_value());
}

TEST_F(BuilderV1Test, DedicatedClientsPerIndexMakeSeparatorsThatCleanAfterThirtyPeriods) {
  Settings s = settings();
  s.Threads = 2;
  s.DedicatedClientPerIndex = true;
  auto b = CreateSplunkOutputBuilder(s, "output=x ", "splunk::x", "ua");
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  const auto outs = threads(*b);
  ASSERT_EQ(outs.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    auto sep = std::dynamic_pointer_cast<SplunkIndexSeparator>(outs[static_cast<size_t>(i)]);
    ASSERT_NE(sep, nullptr);
    // The prefix given to the builder comes first, followed by the thread number, so two
    // separators of one output can be told apart in the log.
    EXPECT_EQ(sep->id(), fmt::format("output=x thread={} ", i));
    // Thirty periods of 5 s make 150 s; the settings above name no frequency.
    EXPECT_EQ(sep->cleanPeriod(), 150s);
    // The writer takes the id of its separator and appends the index part, so thread 1 gives
    // "output=x thread=1 index=%- ". A log line of the writer therefore leads back to its
    // separator.
    EXPECT_EQ(sep->writerOf("")->identity(), fmt::format("output=x thread={} index=%- ", i));
  }
  ASSERT_TRUE(dynamic_cast<pipeline::Closer&>(**b).Close().has_value());
}

TEST_F(BuilderV1Test, AUserDefinedOutputIsOneOlderWriter) {
  Settings s = settings();
  auto o = CreateSplunkOutput(s, "ns/name", "ua");
  ASSERT_TRUE(o.has_value()) << o.error().Message();
  // A single output has no threads builder: the wrapper holds the writer directly, so one
  // unwrapping is enough.
  auto md = std::dynamic_pointer_cast<output::metricsDefaultingOutput>(*o);
  ASSERT_NE(md, nullptr);
  auto w = std::dynamic_pointer_cast<writer>(md->Wrapped());
  ASSERT_NE(w, nullptr);
  // Only the fixed start is compared; what follows "instance=" is left open.
  EXPECT_TRUE(w->identity().starts_with("output=ns/name instance=")) << w->identity();
  ackLog acks;
  // Not initialized by the builder: the pipeline does that.
  ASSERT_TRUE((*o)->Initialize(pipeline::Context(core::Background(), "splunk::user/ns/name")).has_value());
  (*o)->Publish(pipeline::Context(), event("u", &acks));
  (*o)->Flush(pipeline::Context(), true);
  // Waits for the acknowledgement before closing, so the delivery does not depend on what a close
  // does with events still under way.
  ASSERT_TRUE(eventually([&] { return acks.size() == 1; }));
  ASSERT_TRUE(dynamic_cast<pipeline::Closer&>(**o).Close().has_value());
}

}}  // namespace
}  // namespace quorvand::pipeline::output::splunk
