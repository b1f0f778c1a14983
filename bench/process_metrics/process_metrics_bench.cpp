// Cost of one sample of the process-metrics collector while the process
// holds a given number of idle threads (as it does with one reader thread
// per quiet tailed file). Each sample reads this process's own procfs files.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "environment/process_metrics.h"

namespace {

using namespace quorvand;

// Threads that sleep on a condition variable until the pool goes away.
class idlePool {
 public:
  explicit idlePool(int n) {
    threads_.reserve(n);
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return done_; });
      });
  }
  ~idlePool() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::vector<std::jthread> threads_;
};

void BM_ReadProcessSample(benchmark::State& state) {
  idlePool pool(static_cast<int>(state.range(0)));
  const core::WallTime startedAt = core::RealClock().Now();
  int64_t threads = 0;
  for (auto _ : state) {
    environment::ProcessSample s = environment::readProcessSample(startedAt, core::RealClock().Now());
    threads = s.numThreadsLive;
    benchmark::DoNotOptimize(s);
  }
  state.counters["threads"] = static_cast<double>(threads);
}
BENCHMARK(BM_ReadProcessSample)->Arg(0)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
