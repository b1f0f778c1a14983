// The process-statistics enrich pipe against a map of 5,000 containers:
// records whose cgroup path names a container (64 characters and more, as
// the engines write them: one hit, one miss) and host records with short
// paths, which must cost next to nothing. Counters give records a second.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "pipeline/context.h"
#include "pipeline/event.h"
#include "pipeline/input/docker/watcher/factories/procstats/procstats.h"

namespace {

namespace procstats = quorvand::pipeline::input::docker::watcher::factories::procstats;
using quorvand::pipeline::Event;
using quorvand::pipeline::EventFields;

std::string idOf(int i) {
  std::string s = std::to_string(i);
  return std::string(64 - s.size(), 'a') + s;
}

// Makes a new record per pull, its cgroup path taken from the list in turn.
class cycle final : public quorvand::pipeline::Source {
 public:
  explicit cycle(std::vector<std::string> paths) : paths_(std::move(paths)) {}
  quorvand::core::Result<std::unique_ptr<Event>> Next(const quorvand::pipeline::Context&) override {
    auto ev = std::make_unique<Event>();
    ev->EventFields = std::make_shared<EventFields>();
    ev->EventFields->V.insert_or_assign("cpuset", paths_[i_++ % paths_.size()]);
    ev->EventFields->V.insert_or_assign("cmdline", std::string("/usr/bin/app --flag"));
    return ev;
  }

 private:
  std::vector<std::string> paths_;
  size_t i_ = 0;
};

procstats::Made made() {
  auto m = *procstats::NewFactory(nullptr, "splunk", "", "", false, {});
  for (int i = 0; i < 5000; ++i) {
    procstats::MetadataValue v;
    v.Fields = std::make_shared<EventFields>();
    v.Fields->V.insert_or_assign("container_id", idOf(i));
    v.Fields->V.insert_or_assign("container_name", "c" + std::to_string(i));
    v.Annotations.Source = "/docker/" + std::to_string(i);
    m.Metadata->Add(idOf(i), std::move(v));
  }
  return m;
}

void run(benchmark::State& state, std::vector<std::string> paths) {
  auto m = made();
  cycle src(std::move(paths));
  const quorvand::pipeline::Context ctx;
  for (auto _ : state) {
    auto ev = m.Pipe->Next(ctx, src);
    benchmark::DoNotOptimize(ev);
  }
  state.counters["records_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_EnrichContainerPaths(benchmark::State& state) {
  std::vector<std::string> paths;
  for (int i = 0; i < 64; ++i) {
    paths.push_back("/system.slice/docker-" + idOf(i * 70) + ".scope");
    paths.push_back("/machine.slice/libpod-" + std::string(64, 'f') + ".scope/container");  // a miss
  }
  run(state, std::move(paths));
}
BENCHMARK(BM_EnrichContainerPaths);

void BM_EnrichShortPaths(benchmark::State& state) {
  run(state, {"/system.slice/cron.service", "/user.slice/user-1000.slice/session-2.scope"});
}
BENCHMARK(BM_EnrichShortPaths);

// The record alone, without the pipe: what the two above pay for making it.
void BM_RecordOnly(benchmark::State& state) {
  cycle src({"/system.slice/cron.service"});
  const quorvand::pipeline::Context ctx;
  for (auto _ : state) {
    auto ev = src.Next(ctx);
    benchmark::DoNotOptimize(ev);
  }
  state.counters["records_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RecordOnly);

}  // namespace

BENCHMARK_MAIN();
