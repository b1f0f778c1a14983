// What the Docker benchmarks share: the containers they give the fake
// engine, and the process's peak RSS as a counter.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <string>

#include "tests/support/docker_engine/fake_engine.h"

namespace quorvand::bench::docker {

// Container i: a 64-character id and a name of its own, with two labels;
// `full` adds two more labels and a local volume, as an inspected
// application container carries them.
inline testsupport::FakeContainer Container(int i, bool full) {
  testsupport::FakeContainer c;
  c.ID = "c" + std::to_string(100000 + i) + std::string(57, 'f');
  c.Name = "web-" + std::to_string(i);
  c.Labels = {{"maintainer", "ops@example.com"}, {"com.example.service", "web"}};
  if (full) {
    c.Labels.emplace("quorvand.example/index", "main");
    c.Labels.emplace("org.opencontainers.image.version", "1.2.3");
    c.Mounts = {{"data", "/var/lib/docker/volumes/data/_data", "/data", "local"}};
  }
  return c;
}

inline void ReportPeakRSS(benchmark::State& state) {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["peak_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}

}  // namespace quorvand::bench::docker
