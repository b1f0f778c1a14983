// Cost of one reading of the macOS processes input over 5,000 processes
// and of one connections reading over 20,000 sockets, with the samples and
// socket tables made up front (the platform readers are not part of it).
// Reports time and allocations per reading: all of them, and those beyond
// the output records (all less what a copy of the output costs).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench/support/alloc_count.h"
#include "pipeline/input/macos/connections_input.h"
#include "pipeline/input/macos/processes_input.h"

namespace {

using namespace quorvand;
using namespace quorvand::pipeline::input::macos;
using namespace std::chrono_literals;

constexpr int kProcesses = 5000;
constexpr int kSockets = 20000;

// Allocations a deep copy of the value makes: what its output records cost.
template <class T>
int64_t copyAllocations(const T& v) {
  // The count is read again while the copy is still alive, so the difference holds just what
  // making the copy allocated.
  const int64_t a0 = bench::Allocations();
  T copy = v;
  benchmark::DoNotOptimize(copy);
  return bench::Allocations() - a0;
}

// Counters grow in proportion to n, so samples 1 and 2 differ by one 30 s interval of activity.
// For i = 5 the user value goes from 50,000,000 to 100,000,000.
procSample processSample(int n) {
  procSample s;
  const core::WallTime w = core::WallTime{} + 1'700'000'000s + n * 30s;
  s.at = Instant{w, core::SteadyTime{} + n * 30s};
  s.abstime = static_cast<uint64_t>(n + 1) * 1000;
  s.energy = true;
  for (int i = 0; i < kProcesses; i++) {
    procUsage p;
    // Keys are distinct within a sample and the same in every sample, which lets a process be
    // matched between two of them.
    p.key = {i + 1, 1};
    // Names repeat: 5000 = 4 * 1200 + 200, so proc0 to proc199 have five processes and the other
    // names four. As 300 divides 1200, processes of one name share one group.
    p.name = "proc" + std::to_string(i % 1200);
    p.group = "group" + std::to_string(i % 300);
    p.user = static_cast<uint64_t>(n) * static_cast<uint64_t>(i % 97) * 10'000'000;
    p.system = static_cast<uint64_t>(n) * static_cast<uint64_t>(i % 13) * 1'000'000;
    p.footprint = static_cast<uint64_t>(i) * 4096;
    p.resident = p.footprint / 2;
    p.readBytes = p.writeBytes = p.wakeups = p.energy = static_cast<uint64_t>(n) * 1000;
    p.threads = 4;
    s.processes.push_back(std::move(p));
  }
  s.listed = kProcesses;
  // The total goes from 25,000 in sample 1 to 49,000 in sample 2, a step of 24,000, of which User
  // takes 9,000.
  s.cpu.CPUTotal = 1000 + n * 8 * 3000;
  s.cpu.CPUCount = 8;
  s.cpu.User = static_cast<uint64_t>(n) * 9000;
  return s;
}

void BM_ProcessesReading(benchmark::State& state) {
  ProcessesOptions o;
  o.Top = 20;
  o.VMs = true;
  const procSample a = processSample(1), b = processSample(2);
  // The tracker lives across all iterations and meets the same pair of samples each time. The
  // callback returns an empty detail, so no lookup cost enters the figures.
  busyTracker busy(BusyOptions{0.9, 5, 900s, 30s}, true, [](const procKey&) { return procDetail{}; });
  procScratch scratch;
  int64_t allocs = 0, readings = 0, output = 0;
  for (auto _ : state) {
    const int64_t a0 = bench::Allocations();
    auto events = busy.step(a, b);
    auto rs = processRecords(o, a, b, scratch);
    allocs += bench::Allocations() - a0;
    readings++;
    // Measured after allocs is updated, so the copies do not count as part of the reading. The
    // first reading's output stands for all of them.
    if (readings == 1) output = copyAllocations(events) + copyAllocations(rs);
    benchmark::DoNotOptimize(rs);
    benchmark::DoNotOptimize(events);
  }
  const double perReading = static_cast<double>(allocs) / static_cast<double>(readings);
  state.counters["allocs_per_reading"] = perReading;
  state.counters["allocs_beyond_output"] = perReading - static_cast<double>(output);
}

socketTable sockets() {
  socketTable t;
  t.ephemeralLow = 49152;
  for (int i = 0; i < kSockets; i++) {
    socketRow r;
    r.process = "proc" + std::to_string(i % 400);
    r.app = i % 3 == 0 ? "App" + std::to_string(i % 50) : "";
    r.udp = i % 10 == 0;
    r.tcpState = i % 50 == 0 ? 1 : 4;
    // Even rows give the same address in its IPv4-mapped IPv6 form. The result is dereferenced
    // unchecked, so the literals must stay parseable.
    r.local.ip = *ipAddr::parse(i % 2 ? "192.168.1.5" : "::ffff:192.168.1.5");
    // Ports of rows without a remote end stay below ephemeralLow, the others start at it. The
    // highest is 49152 + 15999 = 65151, which still fits 16 bits.
    r.local.port = static_cast<uint16_t>(i % 50 == 0 ? 1000 + i % 200 : 49152 + i % 16000);
    if (r.tcpState != 1) {
      r.hasRemote = true;
      r.remote.ip = *ipAddr::parse(i % 7 ? "203.0.113." + std::to_string(i % 250)
                                        : "2001:db8::" + std::to_string(i % 90));
      r.remote.port = static_cast<uint16_t>(443 + i % 5);
    }
    r.iface = "en0";
    t.rows.push_back(std::move(r));
  }
  return t;
}

void BM_ConnectionsReading(benchmark::State& state) {
  ConnectionsOptions o;
  o.IdleInterval = 900s;
  o.ListenersInterval = 1800s;
  o.MaxGroups = 1000;
  connTracker t(o);
  const socketTable table = sockets();
  trafficTable traffic;
  // Rows with equal keys share one entry. The totals stay the same for every reading.
  for (const auto& r : table.rows) traffic[newSockKey(r)] = sockTraffic{1000, 2000};
  int n = 0;
  // Two readings first: the first stores the traffic, the second sizes the
  // tables a reading fills anew.
  (void)t.read(Instant{core::WallTime{} + 1s, core::SteadyTime{} + 1s}, table, &traffic);
  (void)t.read(Instant{core::WallTime{} + 2s, core::SteadyTime{} + 2s}, table, &traffic);
  int64_t allocs = 0, readings = 0, output = 0;
  for (auto _ : state) {
    ++n;
    // The first timed reading is at 60 s, after the two at 1 s and 2 s, so the tracker's clock
    // only moves forward.
    const Instant now{core::WallTime{} + n * 60s, core::SteadyTime{} + n * 60s};
    const int64_t a0 = bench::Allocations();
    auto events = t.read(now, table, &traffic);
    allocs += bench::Allocations() - a0;
    readings++;
    state.PauseTiming();
    // Summed at every reading and averaged below, so readings with outputs of different sizes are
    // still accounted for. The copy is made with the timer paused and after allocs is updated.
    output += copyAllocations(events);
    state.ResumeTiming();
    benchmark::DoNotOptimize(events);
  }
  const double perReading = static_cast<double>(allocs) / static_cast<double>(readings);
  state.counters["allocs_per_reading"] = perReading;
  state.counters["allocs_beyond_output"] = perReading - static_cast<double>(output) / static_cast<double>(readings);
}

BENCHMARK(BM_ProcessesReading)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConnectionsReading)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
