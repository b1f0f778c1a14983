// The cost of one script run through the script-runner child: /bin/true
// started by the real agent executable, as a scripted input runs it. Wall
// time per run, and the CPU this process (the daemon side) spends on it.
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include "pipeline/input/script/run.h"
#include "tests/support/paths.h"

namespace {

using namespace std::chrono_literals;
namespace script = quorvand::pipeline::input::script;

double cpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void BM_RunTrue(benchmark::State& state) {
  std::vector<std::string> argv = {QUORVAND_BINARY, "script-runner"};
  script::Spec spec;
  spec.path = "/bin/true";
  spec.env = {"PATH=/usr/bin:/bin"};
  spec.dir = "/";
  spec.grace = 5'000'000'000;
  double cpu0 = cpuSeconds();
  for (auto _ : state) {
    auto o = script::Run(quorvand::core::Background(), argv, spec, 60s, 1 << 20);
    if (o.result != "ok") state.SkipWithError(("run ended as " + o.result).c_str());
  }
  state.counters["daemon_cpu_ms_per_run"] =
      benchmark::Counter((cpuSeconds() - cpu0) * 1000.0 / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_RunTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
