// The reader as the input of a real pipeline: read to the end, delivered
// once, acknowledged, and the position written when the pipeline closes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "pipeline/builder.h"
#include "pipeline/input/file/reader/reader.h"
#include "pipeline/input/file/reader/reader_testutil.h"

namespace quorvand::pipeline::input::file::reader {
namespace { inline namespace QUORVAND_UNITY_ID {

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

}}  // namespace
}  // namespace quorvand::pipeline::input::file::reader

namespace quorvand::pipeline::input::file::reader {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

// What the output does with each line it is handed.
enum class Fate { kAck, kRefuse, kHoldThenAck, kAckInReverse };

struct OutputScript {
  std::string name;
  // The fate of the line with this message; every other line is
  // acknowledged at once.
  std::string line;
  Fate fate = Fate::kAck;
};

// An output that acknowledges, refuses, holds (acknowledging 30 s later on
// the pipeline's clock) or acknowledges in reverse order at each flush, and
// records what it acknowledged.
class ScriptedOutput final : public pipeline::Output {
 public:
  ScriptedOutput(OutputScript script, core::FakeClock& clock) : script_(std::move(script)), clock_(clock) {}
  core::Result<void> Initialize(const pipeline::Context&) override { return core::Ok(); }
  std::string Name() const override { return "splunk"; }
  void Publish(const pipeline::Context&, std::unique_ptr<pipeline::Event> event) override {
    const std::string msg = event->Message.str();
    std::lock_guard lock(mu_);
    if (script_.fate == Fate::kAckInReverse) {
      held_.push_back(std::move(event));
      return;
    }
    if (msg != script_.line || script_.fate == Fate::kAck) {
      ackLocked(*event);
    } else if (script_.fate == Fate::kRefuse) {
      event->Refuse();
    } else {
      auto cb = event->GetAckFunc();
      clock_.Schedule(core::SteadyAfter(clock_.Steady(), 30s), [this, cb, msg] {
        cb();
        std::lock_guard lock(mu_);
        acked_.push_back(msg);
      });
    }
  }
  void Flush(const pipeline::Context&, bool) override {
    std::lock_guard lock(mu_);
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) ackLocked(**it);
    held_.clear();
  }
  std::vector<std::string> acked() {
    std::lock_guard lock(mu_);
    return acked_;
  }

 private:
  void ackLocked(pipeline::Event& e) {
    e.Ack();
    acked_.push_back(e.Message.str());
  }
  OutputScript script_;
  core::FakeClock& clock_;
  std::mutex mu_;
  std::vector<std::unique_ptr<pipeline::Event>> held_;
  std::vector<std::string> acked_;
};

enum class CloseMode { kClose, kDrain, kDrainUntilAcked, kDrainWithTimeout };

struct DeliveryCase {
  OutputScript script;
  CloseMode mode;
};

std::string caseName(const ::testing::TestParamInfo<DeliveryCase>& info) {
  static const char* modes[] = {"Close", "Drain", "DrainUntilAcked", "DrainWithTimeout"};
  return info.param.script.name + "_" + modes[static_cast<int>(info.param.mode)];
}

class ReaderDeliveryTest : public testing::ReaderTest, public ::testing::WithParamInterface<DeliveryCase> {};

// Whatever the output did and however the pipeline closed, the saved row
// ends exactly where the first line not acknowledged begins, and a new
// reader reads every such line again.
TEST_P(ReaderDeliveryTest, TheSavedRowNeverPassesALineThatWasNotAcknowledged) {
  const std::vector<std::string> lines = {"first\n", "second\n", "third\n", "fourth\n"};
  std::string content;
  std::vector<int64_t> starts;
  for (const auto& l : lines) {
    starts.push_back(static_cast<int64_t>(content.size()));
    content += l;
  }
  auto f = Open(Write("a.log", content));
  auto r = Make(f, {.Polling = 10ms, .AckWait = 1s, .AckWriteInterval = 1h});
  auto out = std::make_shared<ScriptedOutput>(GetParam().script, clock_);
  auto running = pipeline::PipelineBuilder("a.log").SetInput(r).SetOutput(out).WithClock(clock_).Build();
  ASSERT_TRUE(running) << running.error().Message();

  // Time moves on by itself while the pipeline reads, settles and closes.
  std::atomic<bool> closing{false};
  std::atomic<bool> stop{false};
  std::jthread pump([&] {
    while (!stop.load()) {
      // A close that does not wait for acknowledgements is over long
      // before the held line's 30 s, so that line stays held.
      if (closing.load() || GetParam().mode == CloseMode::kDrainUntilAcked) clock_.Advance(50ms);
      std::this_thread::sleep_for(1ms);
    }
  });
  // Let the read task read everything before a close without drain.
  for (int i = 0; i < 5000 && r->ReadPos() < static_cast<int64_t>(content.size()); ++i)
    std::this_thread::sleep_for(1ms);
  closing.store(true);
  auto* p = running->get();
  core::Result<void> closed;
  switch (GetParam().mode) {
    case CloseMode::kClose: closed = p->Close(); break;
    case CloseMode::kDrain: closed = p->DrainAndClose(); break;
    case CloseMode::kDrainUntilAcked:
      closed = dynamic_cast<pipeline::StreamCloserUntilAcked*>(p)->DrainAndCloseUntilAcked();
      break;
    case CloseMode::kDrainWithTimeout:
      closed = dynamic_cast<pipeline::StreamCloserWithTimeout*>(p)->DrainAndCloseWithTimeout(clock_.Now() + 1h);
      break;
  }
  stop.store(true);
  pump.join();

  const std::vector<std::string> acked = out->acked();
  size_t k = 0;
  while (k < lines.size() && std::find(acked.begin(), acked.end(), lines[k]) != acked.end()) ++k;
  const int64_t expected = k < lines.size() ? starts[k] : static_cast<int64_t>(content.size());
  EXPECT_EQ(Row(f).Pos, expected) << "acknowledged: " << ::testing::PrintToString(acked);
  if (GetParam().mode != CloseMode::kClose) {
    EXPECT_EQ(static_cast<bool>(closed), k == lines.size())
        << "a drain that left a line unacknowledged says so: " << (closed ? "" : closed.error().Message());
  }

  // A new process reads again exactly what was not acknowledged.
  WatermarkStore().clearForTest();
  auto again = Started(f);
  auto reread = testing::Messages(ReadAll(*again));
  EXPECT_EQ(reread, std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(k), lines.end()));
}

std::vector<DeliveryCase> deliveryCases() {
  const OutputScript scripts[] = {
      {"AcksInOrder", "", Fate::kAck},
      {"RefusesTheFirst", "first\n", Fate::kRefuse},
      {"RefusesTheSecond", "second\n", Fate::kRefuse},
      {"HoldsTheFirst", "first\n", Fate::kHoldThenAck},
      {"HoldsTheThird", "third\n", Fate::kHoldThenAck},
      {"AcksInReverse", "", Fate::kAckInReverse},
  };
  std::vector<DeliveryCase> out;
  for (const auto& s : scripts)
    for (CloseMode m : {CloseMode::kClose, CloseMode::kDrain, CloseMode::kDrainUntilAcked, CloseMode::kDrainWithTimeout})
      out.push_back({s, m});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Outputs, ReaderDeliveryTest, ::testing::ValuesIn(deliveryCases()), caseName);

class ReaderTrailingWriteTest : public testing::ReaderTest {};

TEST_F(ReaderTrailingWriteTest, ABurstAcknowledgedWithinTheIntervalIsWrittenOneIntervalLater) {
  std::string content;
  for (int i = 0; i < 1000; ++i) content += "line " + std::to_string(1000 + i) + "\n";
  auto f = Open(Write("a.log", content));
  auto r = Started(f, {.AckWriteInterval = 5s});
  // Past the first interval after the start, whose writes come closer.
  clock_.Advance(5s);
  auto events = ReadAll(*r);
  ASSERT_EQ(events.size(), 1000u);
  const int saves = store_->saves;
  for (auto& e : events) e->Ack();
  EXPECT_EQ(Row(f).Pos, 10) << "the first acknowledgement is written, the rest wait for the interval";
  EXPECT_EQ(store_->saves, saves + 1);
  clock_.Advance(4900ms);
  EXPECT_EQ(Row(f).Pos, 10);
  clock_.Advance(100ms);
  EXPECT_EQ(Row(f).Pos, static_cast<int64_t>(content.size())) << "no later acknowledgement came: the timer wrote";
  EXPECT_EQ(store_->saves, saves + 2);
  clock_.Advance(1h);
  EXPECT_EQ(store_->saves, saves + 2) << "nothing new, nothing written";
}

}}  // namespace
}  // namespace quorvand::pipeline::input::file::reader
