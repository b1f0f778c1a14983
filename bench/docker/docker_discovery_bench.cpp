// The Docker discovery source against the fake engine on a unix socket:
// container events applied per second through one engine's follower (each
// event costs one inspection), and one listing cycle over 1,000 listed
// containers (its time, and the process's peak RSS).
//
//   build/bench/docker_discovery_bench
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "bench/docker/bench_fixtures.h"
#include "pipeline/input/docker/client/http/client.h"
#include "pipeline/input/docker/watcher/source.h"
#include "tests/support/docker_engine/fake_engine.h"
#include "tests/support/process.h"

namespace quorvand::pipeline::input::docker::watcher {
namespace {

using namespace std::chrono_literals;

// Gives the same ID for the same i on each call: the event lines are built from a second call and
// must name containers the engine already lists.
testsupport::FakeContainer container(int i) { return bench::docker::Container(i, false); }

// Counts what the source reports.
class countingSink final : public pipeline::watcher::Sink {
 public:
  void BeginEnumeration() override {}
  void EndEnumeration() override { bump(ends); }
  void Upsert(std::shared_ptr<const pipeline::watcher::Object>) override { bump(upserts); }
  void Delete(const std::string&) override {}
  void DeleteFinal(std::shared_ptr<const pipeline::watcher::Object>) override {}
  // Waits until the counter reaches n, a running total and not an increment; false means 60 s
  // passed first.
  bool waitFor(std::atomic<int64_t>& what, int64_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, [&] { return what.load() >= n; });
  }
  std::atomic<int64_t> upserts{0}, ends{0};

 private:
  // The count changes under the mutex so that a waiter cannot test it, miss the notification and
  // then sleep on.
  void bump(std::atomic<int64_t>& what) {
    std::lock_guard lock(mu);
    ++what;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
};

void BM_EventsApplied(benchmark::State& state) {
  testsupport::TempDir dir;
  testsupport::FakeEngine engine(dir.path() / "docker.sock", false);
  constexpr int kContainers = 100;
  for (int i = 0; i < kContainers; ++i) engine.AddContainer(container(i));
  auto c = client::http::NewClient(engine.URL(), "", "_", 30s, "", "auto").value();
  auto src = NewSource(c, 1h).value();
  countingSink sink;
  core::Context ctx = core::WithCancel(core::Background());
  auto run = std::async(std::launch::async, [&] { return src->Run(ctx, sink); });
  auto stream = engine.WaitEvents();
  // The first listing has to end before a target is taken, or its own upserts would pass for
  // applied events.
  if (!stream || !sink.waitFor(sink.ends, 1)) {
    state.SkipWithError("the cycle did not start");
    ctx.Cancel();
    // The task holds references to ctx, sink and src, so it has to finish before they go out of
    // scope.
    run.wait();
    return;
  }
  constexpr int kEvents = 2000;
  std::string batch;
  // The 2,000 events go round the 100 containers, 20 for each; event 250 names container 50.
  for (int i = 0; i < kEvents; ++i)
    batch += R"({"status":"start","Type":"container","id":")" + container(i % kContainers).ID + "\"}\n";
  for (auto _ : state) {
    // Read before the write, since events applied in between would raise the target beyond what
    // can arrive. With 100 upserts from the listing, the first target is 2,100.
    const int64_t target = sink.upserts.load() + kEvents;
    stream->Write(batch);
    if (!sink.waitFor(sink.upserts, target)) state.SkipWithError("events were lost");
  }
  state.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kEvents, benchmark::Counter::kIsRate);
  ctx.Cancel();
  run.wait();
  bench::docker::ReportPeakRSS(state);
}
// The events are applied on other threads, so the rate has to come from wall time, not this
// thread's CPU time.
BENCHMARK(BM_EventsApplied)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CycleOver1000Containers(benchmark::State& state) {
  testsupport::TempDir dir;
  testsupport::FakeEngine engine(dir.path() / "docker.sock", false);
  for (int i = 0; i < 1000; ++i) engine.AddContainer(container(i));
  auto c = client::http::NewClient(engine.URL(), "", "_", 30s, "", "auto").value();
  auto src = NewSource(c, 1h).value();
  int n = 0;
  for (auto _ : state) {
    // Each pass has its own sink, so both counts start at 0, while the source and client are
    // reused.
    countingSink sink;
    core::Context ctx = core::WithCancel(core::Background());
    auto run = std::async(std::launch::async, [&] { return src->Run(ctx, sink); });
    // Each run opens a new events stream on the same engine, so pass 3 waits for the third.
    auto stream = engine.WaitEvents(++n);
    if (!stream || !sink.waitFor(sink.ends, 1)) {
      state.SkipWithError("the cycle did not end its enumeration");
      ctx.Cancel();
      run.wait();
      break;
    }
    if (sink.upserts.load() != 1000) state.SkipWithError("not every container was reported");
    // Nothing cancels ctx on this path: the end of the stream is what lets Run return, and get()
    // would block without it.
    stream->End();
    auto r = run.get();
    if (!r) state.SkipWithError(r.error().Message().c_str());
  }
  bench::docker::ReportPeakRSS(state);
}
BENCHMARK(BM_CycleOver1000Containers)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quorvand::pipeline::input::docker::watcher

BENCHMARK_MAIN();
