// Fuzz target for the channel-name rules of the stats records: any list of
// IOReport channel and state names (cluster, accelerator, rail and die
// names, "V<i>P..." and "P<i>" states) gives records of the catalogue,
// never a crash, and finite energy gives finite watts.
//
// The input is lines: "E<name>" an energy channel of 1 J, "R<name>" a
// residency channel whose states follow as "S<name>" lines (10 units each).
//
// Built and run with libFuzzer by scripts/fuzz, and replayed over its seed
// corpus (fuzz_corpus/stats_names_fuzz/) by the test run.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/input/macos/record.h"
#include "pipeline/input/macos/stats_sample.h"

namespace {

using namespace quorvand::pipeline::input::macos;

void check(bool ok) {
  if (!ok) std::abort();
}

void checkRecords(const std::vector<record>& records) {
  for (const auto& r : records) {
    const catalogueRow* row = catalogueRowOf(r.name);
    check(row != nullptr && r.dims.size() <= row->dims.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<ioreportChannel> channels;
  while (!in.empty()) {
    const size_t end = in.find('\n');
    const std::string_view line = in.substr(0, end);
    in = end == std::string_view::npos ? std::string_view() : in.substr(end + 1);
    if (line.empty()) continue;
    const std::string_view name = line.substr(1);
    if (line[0] == 'E') {
      channels.push_back(ioreportChannel{std::string(name), true, 1, {}});
    } else if (line[0] == 'R') {
      channels.push_back(ioreportChannel{std::string(name), false, 0, {}});
    } else if (line[0] == 'S' && !channels.empty() && !channels.back().energy) {
      channels.back().states.push_back(ioreportState{std::string(name), 10});
    }
  }

  statsStatic facts;
  for (const char* name : {"ECPU", "PCPU", "PCPU1", "DIE_1_PCPU"}) {
    facts.topology.clusters[name] = clusterInfo{name, 0, 0, "T", {0}};
    facts.tables.clusters[name] = {600, 1200, 2400};
  }
  facts.tables.gpu = {0, 400, 800};
  std::map<int, coreBusy> busy{{0, coreBusy{0.25, 0.25, true}}};

  checkRecords(clusterRecords(facts, channels, 1, busy));
  checkRecords(gpuRecords(gpuReading{}, false, facts.tables, channels));
  const auto power = powerRecords(channels, 1, std::nan(""));
  checkRecords(power);
  for (const auto& r : power) {
    for (const auto& m : r.metrics) check(std::isnan(m.Value) || std::isfinite(m.Value));
  }
  for (const auto& c : channels) {
    (void)railOf(c.name);
    (void)dieOfPrefix(c.name);
    (void)dieOfSuffix(c.name);
    (void)clusterOfChannel(c.name);
    (void)accCluster(c.name);
  }
  return 0;
}
