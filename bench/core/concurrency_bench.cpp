// Costs of the concurrency kit on the paths that run per event or per wait:
// channel hand-off (uncontended and between threads), context checks and
// derivations, and cancellable waits.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "core/channel.h"
#include "core/context.h"
#include "core/signal.h"

namespace quorvand::core {
namespace {

void BM_ChannelSendReceiveSameThread(benchmark::State& state) {
  Channel<int> ch(1024);
  for (auto _ : state) {
    ch.TrySend(1);
    benchmark::DoNotOptimize(ch.TryReceive());
  }
}
BENCHMARK(BM_ChannelSendReceiveSameThread);

// One producer per consumer thread pair; items per second through a bounded
// queue, blocking when full or empty.
void BM_ChannelProducerConsumer(benchmark::State& state) {
  const size_t capacity = static_cast<size_t>(state.range(0));
  const bool with_ctx = state.range(1) != 0;
  constexpr int kItems = 100000;
  for (auto _ : state) {
    Channel<int> ch(capacity);
    Context ctx = WithCancel(Background());
    std::thread producer([&] {
      for (int i = 0; i < kItems; ++i) {
        if (with_ctx) {
          ch.Send(ctx, i);
        } else {
          ch.Send(i);
        }
      }
      ch.Close();
    });
    long sum = 0;
    while (auto v = with_ctx ? ch.Receive(ctx) : ch.Receive()) sum += *v;
    producer.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_ChannelProducerConsumer)->Args({16, 0})->Args({4096, 0})->Args({16, 1})->Args({4096, 1})->UseRealTime();

void BM_ContextDone(benchmark::State& state) {
  Context ctx = WithCancel(Background());
  for (auto _ : state) benchmark::DoNotOptimize(ctx.Done());
}
BENCHMARK(BM_ContextDone);

void BM_ContextWithCancelAndCancel(benchmark::State& state) {
  Context parent = WithCancel(Background());
  for (auto _ : state) {
    Context child = WithCancel(parent);
    child.Cancel();
  }
}
BENCHMARK(BM_ContextWithCancelAndCancel);

void BM_ContextWithTimeoutDropped(benchmark::State& state) {
  Context parent = WithCancel(Background());
  for (auto _ : state) {
    Context child = WithTimeout(parent, std::chrono::hours(1));
    child.Cancel();
  }
}
BENCHMARK(BM_ContextWithTimeoutDropped);

void BM_WaitAnyAlreadyClosed(benchmark::State& state) {
  Signal s;
  s.Close();
  Context ctx = WithCancel(Background());
  for (auto _ : state) benchmark::DoNotOptimize(WaitAny({s}, ctx, std::chrono::seconds(1)));
}
BENCHMARK(BM_WaitAnyAlreadyClosed);

}  // namespace
}  // namespace quorvand::core

BENCHMARK_MAIN();
