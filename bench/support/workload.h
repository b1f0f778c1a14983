// Benchmark support: the log lines benchmarks feed through the agent.
//
// With QUORVAND_BENCH_LOG naming a file made by gen_logs.py (the shared
// workload), its first 100,000 lines; otherwise a few lines of the same
// shapes, so a benchmark runs anywhere.
#pragma once

#include <string>
#include <vector>

namespace quorvand::bench {

// Loaded once per process; the reference stays valid until exit.
const std::vector<std::string>& WorkloadLines();

}  // namespace quorvand::bench
