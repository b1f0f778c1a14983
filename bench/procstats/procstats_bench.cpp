// Cost of one collection of the process statistics input: over this
// machine's /proc, and over a generated tree of 1,000 processes with four
// threads each; beside it, reading every process alone, and `ps` listing
// the same machine's processes (one run of the command per iteration).
// "s_per_1000_procs" puts the figures on one (wall-clock) scale,
// "cpu_ms_per_1000_procs" gives this process's CPU time on the same scale.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/log/logger.h"
#include "pipeline/errors.h"
#include "pipeline/event.h"
#include "pipeline/input/system/info.h"
#include "pipeline/input/system/proc/proc.h"
#include "pipeline/input/system/proc/fixture_testutil.h"
#include "pipeline/input/system/proc/process.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvand::pipeline;
using namespace quorvand::pipeline::input::system;

int countProcesses(const std::string& root) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(root)) {
    const std::string name = e.path().filename().string();
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) n++;
  }
  return n;
}

void write(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

// 1,000 processes of four threads, with every file the reader opens.
const std::string& fixtureTree() {
  static std::string root = [] {
    fs::path dir = fs::temp_directory_path() / ("quorvand-bench-procstats-" + std::to_string(::getpid()));
    std::string status;
    {
      std::ifstream f("/proc/self/status");
      status.assign(std::istreambuf_iterator<char>(f), {});
    }
    std::string limits;
    {
      std::ifstream f("/proc/self/limits");
      limits.assign(std::istreambuf_iterator<char>(f), {});
    }
    for (int i = 0; i < 1000; i++) {
      const std::string pid = std::to_string(10000 + i);
      const fs::path p = dir / pid;
      write(p / "stat", pid + " (worker " + pid + ") S 1 " + pid + " " + pid +
                            " 0 -1 4194560 812 0 3 0 150 42 0 0 20 0 4 0 " + std::to_string(5000 + i) +
                            " 12345678 567 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0 0 0 0 0 0 0 0 0\n");
      write(p / "cmdline", std::string("/usr/bin/worker\0--id\0", 21) + pid + std::string("\0", 1));
      write(p / "status", status);
      write(p / "io", "rchar: 100\nwchar: 200\nsyscr: 3\nsyscw: 4\nread_bytes: 4096\nwrite_bytes: 8192\n"
                      "cancelled_write_bytes: 0\n");
      write(p / "oom_score", "666\n");
      write(p / "cgroup", "0::/system.slice/worker-" + pid + ".service\n");
      write(p / "limits", limits);
      for (int t = 0; t < 4; t++) write(p / "task" / std::to_string(10000 + i * 10 + t) / "status", status);
      for (int f = 0; f < 8; f++) write(p / "fd" / std::to_string(f), "");
    }
    std::atexit([] { fs::remove_all(root); });
    return dir.string();
  }();
  return root;
}

double processCPUSeconds() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One collection and the hand-out of its batch per iteration.
void collections(benchmark::State& state, const std::string& root) {
  quorvand::core::log::SetLevels({{"", "fatal"}});
  proc::Options o;
  // The host clock moves on by one interval at every collection, so each
  // one differences every process it saw before.
  auto info = std::make_shared<proc::testing::FakeInfo>();
  info->step = 800;
  info->count = 8;
  o.SystemInfo = info;
  o.ProcPath = root;
  o.Interval = std::chrono::seconds(10);
  o.Prefix = "linux.process.";
  o.SystemdUnit = true;
  auto in = proc::NewInput(o);
  Context ctx;
  if (!in || !(*in)->Initialize(ctx)) {
    state.SkipWithError("cannot start the input");
    return;
  }
  (void)(*in)->Next(ctx);  // the empty first batch
  const int procs = countProcesses(root);
  int64_t events = 0;
  const double cpu0 = processCPUSeconds();
  for (auto _ : state) {
    for (;;) {
      auto ev = (*in)->Next(ctx);
      if (!ev) break;
      events++;
      benchmark::DoNotOptimize(ev);
    }
  }
  const double cpu = processCPUSeconds() - cpu0;
  state.counters["cpu_ms_per_1000_procs"] =
      cpu * 1e3 / static_cast<double>(state.iterations()) / (static_cast<double>(procs) / 1000.0);
  state.counters["processes"] = procs;
  state.counters["events_per_collection"] = static_cast<double>(events) / static_cast<double>(state.iterations());
  state.counters["s_per_1000_procs"] =
      benchmark::Counter(procs / 1000.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_CollectRealProc(benchmark::State& state) { collections(state, "/proc"); }
BENCHMARK(BM_CollectRealProc)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_CollectFixture1000x4(benchmark::State& state) { collections(state, fixtureTree()); }
BENCHMARK(BM_CollectFixture1000x4)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// The reader alone over every process of /proc, as one collection each
// time: with Arg 1 keeping each process's files open between collections
// (as the input does on a procfs), with Arg 0 opening and closing every file.
void BM_ReadEveryRealProcess(benchmark::State& state) {
  quorvand::core::log::SetLevels({{"", "fatal"}});
  proc::processReader r({.systemdUnit = true});
  std::vector<std::string> dirs;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) dirs.push_back(e.path());
  }
  const bool keep = state.range(0) == 1;
  const auto read = [&] {
    r.BeginCollection(keep, keep ? 16384 : 0);
    for (const auto& d : dirs) benchmark::DoNotOptimize(r.Read(d));
    r.EndCollection();
  };
  read();  // what is kept is opened here
  const double cpu0 = processCPUSeconds();
  for (auto _ : state) read();
  const double cpu = processCPUSeconds() - cpu0;
  state.counters["processes"] = static_cast<double>(dirs.size());
  state.counters["kept_fds"] = static_cast<double>(r.Kept());
  state.counters["cpu_ms_per_1000_procs"] =
      cpu * 1e3 / static_cast<double>(state.iterations()) / (static_cast<double>(dirs.size()) / 1000.0);
}
BENCHMARK(BM_ReadEveryRealProcess)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// The same machine's processes listed by ps (a child process per run, so
// its CPU time is counted as wall time here).
void BM_PsListing(benchmark::State& state) {
  const int procs = countProcesses("/proc");
  for (auto _ : state) {
    if (std::system("ps -eo pid,ppid,stat,rss,vsz,nlwp,cmd > /dev/null") != 0) {
      state.SkipWithError("ps failed");
      return;
    }
  }
  state.counters["processes"] = procs;
  state.counters["s_per_1000_procs"] =
      benchmark::Counter(procs / 1000.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PsListing)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
