// Name searches of the cgroup root over a version 2 fixture tree of 10,000
// directories (100 slices of 99 scopes each): an id found nowhere, which
// walks the whole tree every time, and an id answered from the cache of
// the last walk.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "pipeline/input/system/cgroup/cgroup.h"

namespace {

namespace fs = std::filesystem;
namespace cg = quorvand::pipeline::input::system::cgroup;

struct fixture {
  fs::path dir;
  std::shared_ptr<cg::Root> root;
  fixture() {
    dir = fs::temp_directory_path() / ("cgroup-resolve-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream(dir / "cgroup.controllers") << "cpu memory io\n";
    for (int i = 0; i < 100; i++) {
      fs::path slice = dir / fmt::format("kubepods-pod{:04}.slice", i);
      fs::create_directories(slice);
      std::ofstream(slice / "cpu.stat") << "usage_usec 0\n";
      for (int j = 0; j < 99; j++) fs::create_directories(slice / fmt::format("cri-containerd-{:04}{:04}.scope", i, j));
    }
    root = *cg::NewRoot(quorvand::pipeline::input::system::NewInfo("/proc"), dir.string(), "2");
  }
  ~fixture() { fs::remove_all(dir); }
};

fixture& fx() {
  static fixture f;
  return f;
}

void BM_ResolveMiss(benchmark::State& st) {
  auto& f = fx();
  for (auto _ : st) {
    auto r = f.root->Resolve("no-such-container", nullptr);
    benchmark::DoNotOptimize(r);
  }
  st.counters["dirs"] = 10000;
}
BENCHMARK(BM_ResolveMiss)->Unit(benchmark::kMillisecond);

void BM_ResolveCachedHit(benchmark::State& st) {
  auto& f = fx();
  (void)f.root->Resolve("no-such-container", nullptr);  // fills the cache
  for (auto _ : st) {
    auto r = f.root->Resolve("00990098", nullptr);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ResolveCachedHit)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
