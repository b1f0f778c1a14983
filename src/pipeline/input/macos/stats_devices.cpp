// Device records: the GPU, disks, file systems and network interfaces.
// Disk and interface counters are cumulative, so their records are rates
// over the pair; GPU and file-system readings are levels of the current
// sample.
#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "pipeline/input/macos/stats_sample.h"

namespace quorvand::pipeline::input::macos {
namespace { inline namespace QUORVAND_UNITY_ID {

double unsignedValue(uint64_t v) { return static_cast<double>(v); }

// The order is that of the first dimension, so every record needs at least one and the name must
// come first in it. It compares text, which puts "disk10" before "disk2"; records with equal names
// keep their order.
void sortByName(std::vector<record>& records) {
  std::stable_sort(records.begin(), records.end(),
                   [](const record& a, const record& b) { return a.dims.front().value < b.dims.front().value; });
}

// A pattern that does not compile gives a default-built Regexp instead of an error.
core::regexpx::Regexp interfacePattern(std::string_view expr) {
  auto re = core::regexpx::Compile(expr);
  return re ? *re : core::regexpx::Regexp();
}

// The readings of the sample before by name; a later reading of a name
// replaces an earlier one.
template <typename Reading>
std::unordered_map<std::string_view, const Reading*> byName(const std::vector<Reading>& readings) {
  // Keys and values point into readings, so that vector must outlive the map and must not change
  // while the map is used.
  std::unordered_map<std::string_view, const Reading*> out;
  for (const auto& r : readings) out[r.name] = &r;
  return out;
}

// A counter set that went back anywhere: the device restarted its counting.
template <size_t N>
bool countersWentBack(const std::array<uint64_t, N>& prev, const std::array<uint64_t, N>& cur) {
  // Equal values are fine, since a quiet device does not move. The callers need this check before
  // they subtract: unsigned 5 - 8 would wrap to a number near 2^64 and show up as an enormous
  // rate.
  for (size_t k = 0; k < N; k++) {
    if (cur[k] < prev[k]) return true;
  }
  return false;
}

}}  // namespace

const std::set<std::string, std::less<>>& skippedFilesystemTypes() {
  // Built at the first call and shared after that; std::less<> allows a lookup by string_view
  // without making a string.
  static const std::set<std::string, std::less<>> kTypes{"devfs", "autofs", "devicefs"};
  return kTypes;
}

// Anchored at both ends with at least one digit: "en0" and "en12" match, "en" and "en0x" do not.
// The expression is compiled once, at the first call, as are the two below.
const core::regexpx::Regexp& physicalInterface() {
  static const core::regexpx::Regexp kRe = interfacePattern("^en[0-9]+$");
  return kRe;
}

const core::regexpx::Regexp& virtualInterface() {
  static const core::regexpx::Regexp kRe = interfacePattern("^(bridge|vmenet|vmnet)[0-9]+$");
  return kRe;
}

const core::regexpx::Regexp& tunnelInterface() {
  static const core::regexpx::Regexp kRe = interfacePattern("^(utun|ipsec|ppp)[0-9]+$");
  return kRe;
}

// Gives at most one record, filled from two independent sources: the GPU reading and the residency
// channel. Either is enough on its own, and only when both are missing is the result empty.
std::vector<record> gpuRecords(const gpuReading& gpu, bool ok, const frequencyTables& tables,
                               const std::vector<ioreportChannel>& channels) {
  const residencyResult freq = gpuFrequency(tables, channels);
  if (!ok && !freq.ok) return {};
  record r{"gpu", {}, {}};
  if (ok) {
    r.add("macos.gpu.cores", gpu.cores);
    r.add("macos.gpu.utilization_percent", gpu.utilization);
    r.add("macos.gpu.renderer_percent", gpu.renderer);
    r.add("macos.gpu.tiler_percent", gpu.tiler);
    r.add("macos.gpu.memory_used_bytes", gpu.used);
    r.add("macos.gpu.memory_allocated_bytes", gpu.allocated);
  }
  if (freq.ok) {
    r.add("macos.gpu.active_percent", round3(100 * freq.active));
    r.add("macos.gpu.frequency_mhz", std::round(freq.mhz));
  }
  double max = 0;
  for (double f : tables.gpu) max = std::max(max, f);
  // Comes from the table alone, so it is added whichever source is present; an empty table leaves
  // max at 0 and the metric out.
  if (max > 0) r.add("macos.gpu.max_mhz", std::round(max));
  std::vector<record> out;
  out.push_back(std::move(r));
  return out;
}

// The mean time of one operation: 6,000,000 ns over 3 operations is 2 ms. Without operations there
// is no mean, and kStatsNoValue takes the place of a division by zero.
double latencyMillis(double nanoseconds, double count) {
  if (!(count > 0)) return kStatsNoValue;
  return round3(nanoseconds / count / 1'000'000);
}

std::vector<record> diskRecords(const std::vector<diskReading>& prev, const std::vector<diskReading>& cur,
                                double seconds) {
  // Both samples could carry the same time, or the later one an earlier time; a rate over such a
  // span would be infinite or negative.
  if (!(seconds > 0)) return {};
  const auto before = byName(prev);
  std::vector<record> out;
  for (const auto& d : cur) {
    auto it = before.find(d.name);
    // A disk that has just appeared has nothing to be compared with and starts to report at the
    // next pair. One that has gone gives no record, as the loop follows the current sample.
    if (it == before.end() || countersWentBack(it->second->counters, d.counters)) continue;
    // The positions have a fixed meaning: 0 and 1 are bytes, 2 and 3 operations, 4 and 5
    // nanoseconds spent, each with reads before writes, and 6 and 7 are errors.
    std::array<double, 8> delta{};
    // Subtracted as integers before the conversion: a double cannot hold every integer above 2^53,
    // so large totals converted first could lose a small difference.
    for (size_t k = 0; k < delta.size(); k++) delta[k] = unsignedValue(d.counters[k] - it->second->counters[k]);
    record r{"disk", {{"macos.disk.name", d.name}, {"macos.disk.location", d.external ? "external" : "internal"}}, {}};
    r.add("macos.disk.read_bytes_per_sec", round3(delta[0] / seconds));
    r.add("macos.disk.write_bytes_per_sec", round3(delta[1] / seconds));
    r.add("macos.disk.reads_per_sec", round3(delta[2] / seconds));
    r.add("macos.disk.writes_per_sec", round3(delta[3] / seconds));
    r.add("macos.disk.read_latency_ms", latencyMillis(delta[4], delta[2]));
    r.add("macos.disk.write_latency_ms", latencyMillis(delta[5], delta[3]));
    // The count for the whole pair, unlike the rates above it.
    r.add("macos.disk.errors", delta[6] + delta[7]);
    out.push_back(std::move(r));
  }
  sortByName(out);
  return out;
}

std::vector<record> filesystemRecords(const std::vector<filesystemReading>& cur) {
  std::vector<record> out;
  out.reserve(cur.size());
  for (const auto& f : cur) {
    const double b = unsignedValue(f.blockSize);
    // If more blocks are free than exist, the subtraction would wrap, so nothing counts as used.
    const double usedBlocks = f.free > f.blocks ? 0 : unsignedValue(f.blocks - f.free);
    const double used = b * usedBlocks, available = b * unsignedValue(f.available);
    record r{"filesystem",
             {{"macos.filesystem.mount", f.mount}, {"macos.filesystem.type", f.typ}, {"macos.filesystem.device", f.device}},
             {}};
    r.add("macos.filesystem.total_bytes", b * unsignedValue(f.blocks));
    r.add("macos.filesystem.free_bytes", available);
    r.add("macos.filesystem.used_bytes", used);
    // The share is taken of used plus available, not of the total. With 100 blocks, 20 free and 10
    // available, 80 are used and the result is 80 / 90 = 88.889. The test avoids 0 / 0 on a file
    // system without blocks.
    if (used + available != 0) r.add("macos.filesystem.used_percent", round3(100 * used / (used + available)));
    r.add("macos.filesystem.files_total", unsignedValue(f.files));
    r.add("macos.filesystem.files_free", unsignedValue(f.filesFree));
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<record> networkRecords(const std::vector<interfaceReading>& prev,
                                   const std::vector<interfaceReading>& cur, double seconds) {
  if (!(seconds > 0)) return {};
  const auto before = byName(prev);
  std::vector<record> out;
  for (const auto& i : cur) {
    auto it = before.find(i.name);
    if (it == before.end() || !i.up) continue;
    // These are the packet totals, not their change: an interface that never carried a packet is
    // left out, while one that is merely quiet during this pair is reported with rates of 0.
    if (i.counters[2] == 0 && i.counters[3] == 0) continue;
    if (countersWentBack(it->second->counters, i.counters)) continue;
    // An inactive link is reported only when hadLink is set, and then with up at 0.
    if (i.link == linkState::inactive && !i.hadLink) continue;
    // A reported link state decides by itself; the running flag counts only when none is reported.
    // An inactive interface is thus not operational even if it is running.
    bool operational = false;
    if (i.link == linkState::active) {
      operational = true;
    } else if (i.link == linkState::notReported) {
      operational = i.running;
    }
    record r{"network",
             {{"macos.network.interface", i.name}, {"macos.network.kind", i.kind}, {"macos.network.medium", i.medium}},
             {}};
    // Name k belongs to counter k, so the order here must follow that of the counters.
    static constexpr std::string_view kRates[] = {
        "macos.network.rx_bytes_per_sec",  "macos.network.tx_bytes_per_sec",  "macos.network.rx_packets_per_sec",
        "macos.network.tx_packets_per_sec", "macos.network.rx_errors_per_sec", "macos.network.tx_errors_per_sec",
        "macos.network.rx_drops_per_sec"};
    for (size_t k = 0; k < std::size(kRates); k++) {
      r.add(kRates[k], round3(unsignedValue(i.counters[k] - it->second->counters[k]) / seconds));
    }
    // A Wi-Fi link's rate changes with the radio's conditions; what the
    // interface reports is not a link speed.
    if (operational && i.baudrate > 0 && i.medium != "wifi") r.add("macos.network.link_speed_bps", unsignedValue(i.baudrate));
    r.add("macos.network.up", boolValue(operational));
    out.push_back(std::move(r));
  }
  sortByName(out);
  return out;
}

}  // namespace quorvand::pipeline::input::macos
