// Events per second through one running pipeline: an input that makes an
// event per line, 10 pass-through pipes and an output that counts and
// acknowledges at once, with and without an input that waits for its
// acknowledgements (which puts every event through the hand-over book).
//
// Each iteration builds a pipeline over kEvents lines, drains it to the end
// and closes it, so the figure covers the read task, the pipes, publishing,
// the book and the acknowledgement chain end to end.
//
// Lines come from QUORVAND_BENCH_LOG (a file of the reference workload, for
// example containers.plain.log of shared/bench/gen_logs.py) when it is set,
// otherwise from a few built-in lines of the same shape.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "pipeline/builder.h"

#include "bench/support/workload.h"

namespace quorvand::pipeline {
namespace {

constexpr int64_t kEvents = 1'000'000;

const std::vector<std::string>& lines() { return bench::WorkloadLines(); }

// The shared state of a reader, the payload of every event it makes: the
// callback advances its acknowledged position, as a file reader's does.
class readerState : public AckPayload {
 public:
  static void OnAck(const AckValue& v) {
    auto* r = v.Object.As<readerState>();
    r->acked.store(v.Number, std::memory_order_relaxed);
  }
  std::atomic<int64_t> acked{0};
};

// Makes one event per line until kEvents, then is exhausted.
class LineInput : public Input {
 public:
  explicit LineInput(bool acks) : acks_(acks) {}

  core::Result<std::shared_ptr<const PipelineConfiguration>> Initialize(const Context&) override {
    auto conf = std::make_shared<PipelineConfiguration>();
    conf->Polling = std::chrono::milliseconds(10);
    return conf;
  }
  std::string Name() const override { return "lines"; }
  core::Result<std::unique_ptr<Event>> Next(const Context&) override {
    if (made_ == kEvents) return core::Fail(ErrExhausted);
    const std::string& line = lines_[next_];
    if (++next_ == lines_.size()) next_ = 0;
    auto ev = std::make_unique<Event>();
    ev->Message = line;
    ev->AckID = "/var/log/containers/checkout-7d9f8c6b5-x2lmq_shop_checkout-0123456789abcdef.log";
    ++made_;
    if (acks_) ev->SetAckFunc(&readerState::OnAck, AckValue{ref_, made_});
    return ev;
  }

 protected:
  int64_t made_ = 0;
  readerState* state_ = new readerState();
  AckPayloadRef ref_{state_};

 private:
  bool acks_;
  const std::vector<std::string>& lines_ = lines();
  size_t next_ = 0;
};

// The same input, waiting for its acknowledgements.
class AckWaitingInput final : public LineInput, public AckWaiter {
 public:
  AckWaitingInput() : LineInput(true) {}
  bool IsFullyAcked() override { return state_->acked.load(std::memory_order_relaxed) == made_; }
};

class PassThrough final : public PipeProcessor {
 public:
  std::string Name() const override { return "pass"; }
  void Process(const Context&, Event& ev) override { benchmark::DoNotOptimize(ev.Message.size()); }
};

class CountingOutput final : public Output {
 public:
  void Flush(const Context&, bool) override {}
  core::Result<void> Initialize(const Context&) override { return core::Ok(); }
  std::string Name() const override { return "counting"; }
  void Publish(const Context&, std::unique_ptr<Event> ev) override {
    ev->Ack();
    count.fetch_add(1, std::memory_order_relaxed);
  }
  std::atomic<int64_t> count{0};
};

void run(benchmark::State& state, bool acks, int pipes) {
  int64_t total = 0;
  for (auto _ : state) {
    std::shared_ptr<Input> in;
    if (acks) {
      in = std::make_shared<AckWaitingInput>();
    } else {
      in = std::make_shared<LineInput>(false);
    }
    auto out = std::make_shared<CountingOutput>();
    PipelineBuilder b = PipelineBuilder("bench").SetInput(in).SetOutput(out);
    for (int i = 0; i < pipes; ++i) b = b.AddPipe(std::make_shared<PipeStream>(std::make_shared<PassThrough>()));
    auto p = b.Build();
    if (!p) {
      state.SkipWithError(p.error().Message().c_str());
      return;
    }
    auto r = (*p)->DrainAndClose();
    if (!r || out->count.load() != kEvents) {
      state.SkipWithError("the pipeline did not deliver every event");
      return;
    }
    total += kEvents;
  }
  state.SetItemsProcessed(total);
}

void BM_Pipeline10Pipes(benchmark::State& state) { run(state, false, 10); }
void BM_Pipeline10PipesAckWaiting(benchmark::State& state) { run(state, true, 10); }
void BM_PipelineNoPipesAckWaiting(benchmark::State& state) { run(state, true, 0); }

BENCHMARK(BM_Pipeline10Pipes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Pipeline10PipesAckWaiting)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PipelineNoPipesAckWaiting)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quorvand::pipeline

BENCHMARK_MAIN();
