// Cost of one enumeration pass of a watcher over 1,000 objects with three
// factories: a pass that reports every object unchanged (each is planned
// again and nothing is built), and a pass that changes every fingerprint
// (every unit is drained and built again). Handlers close at once, so the
// figures are the engine's own. Each iteration is one full pass: the
// enumeration, then every transition it started, to the end. peak_threads
// is the largest thread count of the process seen during the passes, and
// cpu_ms_per_pass the CPU time of the whole process (every thread, user and
// system) per pass, which a loaded machine stretches less than the wall time;
// switches_per_pass counts the process's context switches (voluntary and not)
// per pass: the thread wake-ups a pass costs.
//
//   build/bench/watcher/watcher_bench
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/watcher/watcher.h"

namespace {

using namespace quorvand;
using namespace quorvand::pipeline::watcher;
using namespace std::chrono_literals;

constexpr int kObjects = 1000;
const char* const kFactories[] = {"logs", "stats", "net"};

class noopHandler final : public Handler {
 public:
  core::Result<void> Close() override { return core::Ok(); }
  core::Result<void> DrainAndClose() override { return core::Ok(); }
  core::Result<void> DrainAndCloseWithTimeout(core::WallTime) override { return core::Ok(); }
};

struct container final : Object {
  container(std::string k, int v) : key(std::move(k)), version(v) {}
  std::string Key() const override { return key; }
  std::string key;
  int version;
};

class factory final : public Factory {
 public:
  explicit factory(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  core::Result<std::vector<Unit>> Plan(std::shared_ptr<const Object> o) override {
    const auto& c = static_cast<const container&>(*o);
    Unit u;
    u.Key = c.key;
    u.Fingerprint = std::to_string(c.version);
    u.Source = "/var/log/containers/" + c.key;
    u.Build = []() -> core::Result<std::shared_ptr<Handler>> { return std::make_shared<noopHandler>(); };
    return std::vector<Unit>{std::move(u)};
  }

 private:
  std::string name_;
};

class heldSource final : public Source {
 public:
  core::Result<void> Run(const core::Context& ctx, Sink& sink) override {
    {
      std::lock_guard lock(mu_);
      sink_ = &sink;
      cv_.notify_all();
    }
    ctx.Wait();
    return core::Ok();
  }
  Sink& sink() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return sink_ != nullptr; });
    return *sink_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Sink* sink_ = nullptr;
};

struct usage {
  double cpuMs;
  double switches;
};

usage processUsage() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return {ms(ru.ru_utime) + ms(ru.ru_stime), static_cast<double>(ru.ru_nvcsw + ru.ru_nivcsw)};
}

size_t threadCount() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// Samples the process's thread count while it lives.
class threadPeak {
 public:
  threadPeak()
      : t_([this](std::stop_token st) {
          while (!st.stop_requested()) {
            size_t n = threadCount();
            size_t p = peak_.load();
            while (n > p && !peak_.compare_exchange_weak(p, n)) {
            }
            std::this_thread::sleep_for(5ms);
          }
        }) {}
  size_t peak() const { return peak_.load(); }

 private:
  std::atomic<size_t> peak_{0};
  std::jthread t_;
};

void pass(Sink& sink, Watcher& w, int version) {
  sink.BeginEnumeration();
  for (int i = 0; i < kObjects; ++i) sink.Upsert(std::make_shared<container>("c" + std::to_string(i), version));
  sink.EndEnumeration();
  if (!w.Quiet(600s)) std::abort();
}

void run(benchmark::State& state, bool change) {
  auto source = std::make_shared<heldSource>();
  Config conf;
  conf.Name = change ? "bench_changed_watcher" : "bench_unchanged_watcher";
  conf.Source = source;
  for (const char* f : kFactories) conf.Factories.push_back(std::make_shared<factory>(f));
  auto w = New(std::move(conf));
  if (!w) std::abort();
  Sink& sink = source->sink();
  int version = 0;
  pass(sink, **w, version);  // every unit built once
  threadPeak peak;
  const usage before = processUsage();
  for (auto _ : state) pass(sink, **w, change ? ++version : version);
  const usage after = processUsage();
  const auto passes = static_cast<double>(state.iterations());
  state.counters["peak_threads"] = static_cast<double>(peak.peak());
  state.counters["cpu_ms_per_pass"] = (after.cpuMs - before.cpuMs) / passes;
  state.counters["switches_per_pass"] = (after.switches - before.switches) / passes;
  state.counters["objects"] = kObjects;
  (void)(*w)->Close();
  (*w)->Done().Wait();
}

void BM_EnumerationUnchanged(benchmark::State& state) { run(state, false); }
void BM_EnumerationEveryFingerprintChanged(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_EnumerationUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EnumerationEveryFingerprintChanged)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
