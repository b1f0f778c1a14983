// What the stats sampler reads from a Mac, and the pure functions that turn
// two consecutive samples into the records of the "macos-stats" input.
//
// A sample holds cumulative counters (per-CPU ticks, disk and interface
// counters), deltas the sampler measured itself over `channelSeconds`
// (IOReport energy and state residencies) and levels (GPU, file systems,
// thermal readings). Every builder below is a function of its arguments
// alone, so a pair of samples always gives the same records:
//
//   auto [cores, busy] = coreRecords(facts.topology, prev.cores, cur.cores);
//   auto clusters = clusterRecords(facts, cur.channels, cur.channelSeconds, busy);
//
// A value that cannot be worked out is NaN; the batch input leaves out a
// record without one finite value. Everything here is safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/regexpx/regexpx.h"
#include "pipeline/input/macos/helpers.h"
#include "pipeline/input/macos/record.h"

namespace quorvand::pipeline::input::macos {

// The value of a metric that cannot be worked out.
inline constexpr double kStatsNoValue = std::numeric_limits<double>::quiet_NaN();

// ---- Processor cores and clusters ----

// Cumulative tick counters of one logical CPU. The kernel keeps them as
// 32-bit counters, which wrap on a busy machine within days.
struct coreTicks {
  uint32_t user = 0, system = 0, idle = 0, nice = 0;

  // this - earlier per counter, modulo 2^32: a counter that wrapped once
  // between the two readings still gives the right difference.
  coreTicks sub(const coreTicks& earlier) const;
};

// The share (0-1) of one CPU's ticks in user mode (nice included) and in
// system mode; ok is false when the CPU's counters did not move.
struct coreBusy {
  double user = 0;
  double system = 0;
  bool ok = false;
};

struct coreInfo {
  std::string cluster;
  uint8_t kind = 0;
  // The CPU type label ("macos.cpu.type").
  std::string tier;
};

struct clusterInfo {
  std::string name;
  uint8_t kind = 0;
  int place = 0;
  std::string tier;
  std::vector<int> cpus;
};

struct coreTopology {
  std::map<int, coreInfo> byCPU;
  // By cluster name; std::map keeps the names in byte order.
  std::map<std::string, clusterInfo> clusters;
};

// Frequencies in MHz. A cluster's value at index i is that of its states
// named "V<i>P..."; the GPU's value at index i that of its state "P<i>".
struct frequencyTables {
  std::map<std::string, std::vector<double>> clusters;
  std::vector<double> gpu;
};

struct ioreportState {
  std::string name;
  // Time in the state, in the channel's own unit; only ratios are used.
  int64_t residency = 0;
};

// One IOReport channel of a sample: an energy channel (joules used over
// the sample's channelSeconds) or a residency channel (time per state over
// the same interval).
struct ioreportChannel {
  std::string name;
  bool energy = false;
  double joules = 0;
  std::vector<ioreportState> states;
};

// What the cluster records gather per cluster from the channels.
struct reading {
  std::vector<ioreportState> requested;
  std::vector<ioreportState> delivered;
  double joules = 0;
  bool haveJoules = false;
};

// The frequency (MHz) of a state, when the state has one.
using stateFrequency = std::function<std::optional<double>(std::string_view state)>;

// The residency-weighted mean frequency over the active states (NaN when
// some active time has no known frequency, or there is none), the active
// share of all time, and whether anything was measured at all.
struct residencyResult {
  double mhz = 0;
  double active = 0;
  bool ok = false;
};

// (user share, system share, computed) of one CPU between two readings.
coreBusy busyOf(const coreTicks& prev, const coreTicks& cur);

// The "cpu_core" records of the CPUs both lists hold (the common prefix),
// in CPU order, and the busy shares of the CPUs whose counters moved.
std::pair<std::vector<record>, std::map<int, coreBusy>> coreRecords(const coreTopology& topology,
                                                                    const std::vector<coreTicks>& prev,
                                                                    const std::vector<coreTicks>& cur);

// A residency channel's cluster: a name with "CPM" names the delivered
// residency of the cluster with that "CPM" read as "CPU" ("ECPM" -> "ECPU",
// true); any other name comes back as it is (false).
std::pair<std::string, bool> clusterOfChannel(std::string_view name);

// An accelerator-complex name, "[DIE_<n>_]<A-Z>ACC[<digits>]", split into
// its die prefix ("DIE_<n>_" or empty), kind letter and digits ("0" counts
// as none).
struct accName {
  std::string prefix;
  char kind = 0;
  std::string digits;
};
std::optional<accName> accCluster(std::string_view name);

// The cluster an energy channel "<acc>_CPU" belongs to ("PACC1_CPU" ->
// "PCPU1"); empty when it names none.
std::string clusterOfEnergy(std::string_view name);

// State frequencies of a cluster ("V<i>P...", 0 <= i < size) and of the GPU
// ("P<i>", 1 <= i < size, value above 0).
stateFrequency cpuState(std::vector<double> freqs);
stateFrequency gpuState(std::vector<double> freqs);

// The idle states "IDLE", "DOWN" and "OFF" count to the total but not to
// the active time.
residencyResult residencyMHz(const std::vector<ioreportState>& states, const stateFrequency& freq);

// The GPU's residency from the first residency channel named "GPUPH"; not
// ok without one.
residencyResult gpuFrequency(const frequencyTables& tables, const std::vector<ioreportChannel>& channels);

struct statsStatic;

// One "cpu_cluster" record per cluster of the topology, in byte order of
// their names, whether or not a channel mentions it.
std::vector<record> clusterRecords(const statsStatic& facts, const std::vector<ioreportChannel>& channels,
                                   double channelSeconds, const std::map<int, coreBusy>& busy);

// ---- Devices ----

struct gpuReading {
  double cores = 0;
  double utilization = 0;  // percent
  double renderer = 0;     // percent
  double tiler = 0;        // percent
  double used = 0;         // bytes
  double allocated = 0;    // bytes
};

struct diskReading {
  std::string name;
  bool external = false;
  // Cumulative: bytes read, bytes written, reads, writes, read time (ns),
  // write time (ns), read errors, write errors.
  std::array<uint64_t, 8> counters{};
};

struct filesystemReading {
  std::string mount;
  std::string typ;
  std::string device;
  uint64_t blockSize = 0;
  uint64_t blocks = 0;
  uint64_t free = 0;
  // Blocks available to unprivileged users.
  uint64_t available = 0;
  uint64_t files = 0;
  uint64_t filesFree = 0;
};

enum class linkState : uint8_t {
  notReported = 0,
  active = 1,
  inactive = 2,
};

struct interfaceReading {
  std::string name;
  std::string kind;
  // "wifi" for Wi-Fi.
  std::string medium;
  bool up = false;
  bool running = false;
  linkState link = linkState::notReported;
  // The interface had an active link at some earlier time.
  bool hadLink = false;
  // Cumulative: bytes in, bytes out, packets in, packets out, errors in,
  // errors out, drops in.
  std::array<uint64_t, 7> counters{};
  uint64_t baudrate = 0;  // bits per second
};

// File-system types the sampler leaves out: "devfs", "autofs", "devicefs".
const std::set<std::string, std::less<>>& skippedFilesystemTypes();
// Interface name classes for the sampler: physical "^en[0-9]+$", virtual
// "^(bridge|vmenet|vmnet)[0-9]+$" and tunnel "^(utun|ipsec|ppp)[0-9]+$".
const core::regexpx::Regexp& physicalInterface();
const core::regexpx::Regexp& virtualInterface();
const core::regexpx::Regexp& tunnelInterface();

// No record, or one "gpu" record: the reading's values when ok, the
// residency of the "GPUPH" channel when there is one.
std::vector<record> gpuRecords(const gpuReading& gpu, bool ok, const frequencyTables& tables,
                               const std::vector<ioreportChannel>& channels);

// Milliseconds per operation; NaN without operations.
double latencyMillis(double nanoseconds, double count);

// Rates of the disks both samples hold, sorted by name; a disk whose
// counters went back is left out for the interval.
std::vector<record> diskRecords(const std::vector<diskReading>& prev, const std::vector<diskReading>& cur,
                                double seconds);

// One record per file system, in the sampler's order.
std::vector<record> filesystemRecords(const std::vector<filesystemReading>& cur);

// Rates of the interfaces that are up, moved packets and are in both
// samples, sorted by name.
std::vector<record> networkRecords(const std::vector<interfaceReading>& prev,
                                   const std::vector<interfaceReading>& cur, double seconds);

// ---- Thermal ----

struct fanReading {
  int id = 0;
  double rpm = 0;  // NaN when not read
  double target = 0;
  double minimum = 0;
  double maximum = 0;
};

struct smcReading {
  // Temperatures (°C) by sensor group.
  std::map<std::string, std::vector<double>> sensors;
  std::vector<fanReading> fans;
  // The whole system's draw; NaN when the SMC gave none.
  double systemWatts = std::numeric_limits<double>::quiet_NaN();
};

// The group of an SMC temperature key by its first two characters, for the
// sampler: "Tp" and "Te" cpu, "Tg" gpu, "Tm" memory, "TH" storage, "TB"
// battery.
const std::map<std::string, std::string, std::less<>>& sensorGroups();

// 1 < t <= 150; NaN is not.
bool plausibleCelsius(double t);

// "thermal" (when pressure >= 0), then "temperature" per group in byte
// order of the names, then "fan" per fan with a known speed.
std::vector<record> thermalRecords(int64_t pressure, const smcReading& smc);

// ---- Power ----

// The energy gathered for one die.
struct parts {
  double cpu = 0, ane = 0, dram = 0;
  bool haveCPU = false, haveANE = false, haveDRAM = false;
};

// The processor's energy: "CPU Energy", or per die "..._CPU Energy".
bool cpuEnergyChannel(std::string_view name);
// "media", "memory_controller", "fabric", "display" or empty.
std::string railOf(std::string_view name);
// The die of "DIE_<n>_..." (0 otherwise), and of "..._<n>" (0 otherwise).
int dieOfPrefix(std::string_view name);
int dieOfSuffix(std::string_view name);

// No record, "power", or "power" and one "power_die" per die when there
// are two or more. Watts are joules over channelSeconds.
std::vector<record> powerRecords(const std::vector<ioreportChannel>& channels, double channelSeconds,
                                 double systemWatts);

// ---- The sample pair ----

struct statsSample {
  // The batch input's due time.
  Instant at;
  // Index = CPU number.
  std::vector<coreTicks> cores;
  bool coresOK = false;
  std::vector<ioreportChannel> channels;
  // The interval the channel deltas cover.
  double channelSeconds = 0;
  // The sampler does not trust this sample's energy deltas.
  bool energyStale = false;
  gpuReading gpu;
  bool gpuOK = false;
  smcReading smc;
  bool smcOK = false;
  // Thermal pressure level; negative when unknown.
  int64_t pressure = -1;
  std::vector<diskReading> disks;
  std::vector<filesystemReading> filesystems;
  std::vector<interfaceReading> interfaces;
};

// Facts read once that do not change while the agent runs.
struct statsStatic {
  coreTopology topology;
  frequencyTables tables;
};

// Every "CPU Energy" channel (exact, or "..._CPU Energy") reads 0 J, and
// there is at least one: the SoC's energy counters stood still.
bool socEnergyFrozen(const std::vector<ioreportChannel>& channels);
// The residency channels and "GPU Energy", in their order.
std::vector<ioreportChannel> withoutSoCEnergy(const std::vector<ioreportChannel>& channels);

}  // namespace quorvand::pipeline::input::macos
