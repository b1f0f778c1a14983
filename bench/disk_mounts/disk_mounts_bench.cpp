// Cost of one reading of the host parsers: a diskstats table of N devices
// and the mount choice over a mountinfo table of N mounts (parsing,
// visibility, filtering and the one-per-filesystem keep).
#include <benchmark/benchmark.h>

#include <string>

#include "core/log/logger.h"
#include "pipeline/input/system/diskstats/diskstats.h"
#include "pipeline/input/system/mounts/mounts.h"

namespace {

using namespace quorvand::pipeline::input::system;

std::string diskTable(int n) {
  std::string s;
  for (int i = 0; i < n; i++)
    s += "   8 " + std::to_string(i) + " sd" + std::to_string(i) +
         " 123456 789 98765432 4321 654321 987 12345678 8765 0 43210 98765 0 0 0 0 1234 567\n";
  return s;
}

std::string mountTable(int n) {
  std::string s = "20 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n";
  for (int i = 0; i < n; i++) {
    const std::string id = std::to_string(100 + i);
    s += id + " 20 8:" + std::to_string(2 + i % 8) + " / /data/vol\\040" + std::to_string(i) +
         " rw,relatime shared:1 - " + (i % 3 == 0 ? "tmpfs" : "xfs") + " /dev/sd" + std::to_string(i) + " rw\n";
  }
  return s;
}

void BM_DiskstatsParse(benchmark::State& state) {
  quorvand::core::log::SetLevels({{"", "fatal"}});
  const std::string t = diskTable(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(diskstats::parse(t, "diskstats"));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DiskstatsParse)->Arg(16)->Arg(256);

void BM_MountVisibleAndParse(benchmark::State& state) {
  const std::string t = mountTable(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(mounts::visible(mounts::parseTable(t)));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MountVisibleAndParse)->Arg(32)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
