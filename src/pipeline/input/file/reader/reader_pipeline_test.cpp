// The reader as the input of a real pipeline: read to the end, delivered
// once, acknowledged, and the position written when the pipeline closes.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "pipeline/builder.h"
#include "pipeline/input/file/reader/reader.h"
#include "pipeline/input/file/reader/reader_testutil.h"

namespace quorvand::pipeline::input::file::reader {
namespace {

// Acknowledges every event as it is published and keeps its message.
class AckingOutput final : public pipeline::Output {
 public:
  void Flush(const pipeline::Context&, bool) override {}
  core::Result<void> Initialize(const pipeline::Context&) override { return core::Ok(); }
  std::string Name() const override { return "splunk"; }
  void Publish(const pipeline::Context&, std::unique_ptr<pipeline::Event> event) override {
    std::lock_guard lock(mu);
    messages.push_back(event->Message.str());
    event->Ack();
  }
  std::mutex mu;
  std::vector<std::string> messages;
};

class ReaderPipelineTest : public testing::ReaderTest {};

TEST_F(ReaderPipelineTest, DrainReadsTheFileOnceAndWritesItsEnd) {
  std::string content;
  std::vector<std::string> lines;
  for (int i = 0; i < 5000; ++i) {
    lines.push_back("line " + std::to_string(i) + "\n");
    content += lines.back();
  }
  auto f = Open(Write("a.log", content));
  auto r = Make(f, {.Polling = std::chrono::milliseconds(5), .AckWait = std::chrono::seconds(30),
                    .AckWriteInterval = std::chrono::hours(1)});
  auto out = std::make_shared<AckingOutput>();
  auto running = pipeline::PipelineBuilder("a.log").SetInput(r).SetOutput(out).Build();
  ASSERT_TRUE(running) << running.error().Message();
  auto closed = (*running)->DrainAndClose();
  EXPECT_TRUE(closed) << closed.error().Message();
  {
    std::lock_guard lock(out->mu);
    EXPECT_EQ(out->messages, lines);
  }
  EXPECT_EQ(r->AckedPos(), static_cast<int64_t>(content.size()));
  EXPECT_EQ(Row(f).Pos, static_cast<int64_t>(content.size())) << "the close persisted the acknowledged position";
  EXPECT_TRUE(r->Persisted());
}

}  // namespace
}  // namespace quorvand::pipeline::input::file::reader
