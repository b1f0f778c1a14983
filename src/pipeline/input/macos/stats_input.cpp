/*
 * Turns pairs of hardware samples into records. Each read takes a sample, compares it with the one
 * kept from the read before and then keeps the new one, so the first read gives nothing.
 * statsRecords runs the families that the options switch on, after removing energy readings that
 * cannot be relied on. newStatsInput ties a sampler to a batch input through two callbacks, one to
 * read and one to close.
 */
#include "pipeline/input/macos/stats_input.h"

#include <chrono>
#include <limits>
#include <optional>

#include "pipeline/input/macos/batch_input.h"
#include "pipeline/input/macos/unsupported.h"

namespace quorvand::pipeline::input::macos {
namespace { inline namespace QUORVAND_UNITY_ID {

void appendRecords(std::vector<record>& out, std::vector<record> more) {
  for (auto& r : more) out.push_back(std::move(r));
}

// What the read function keeps between passes: the sample before.
struct statsReader {
  StatsOptions options;
  std::shared_ptr<statsSampler> sampler;
  std::optional<statsSample> prev;

  std::vector<record> read(const Instant& at) {
    statsSample cur = sampler->sample(at);
    std::vector<record> out;
    if (prev) out = statsRecords(sampler->static_(), options, *prev, cur);
    // Replaced only after statsRecords has used both samples, and even when the pair gave no
    // records, so a gap in one sample affects only the two pairs it belongs to.
    prev = std::move(cur);
    return out;
  }
};

}}  // namespace

// Needs at least one CPU energy channel, all of them at 0 joules. Without such a channel the
// answer is false, because nothing shows that the counters stopped.
bool socEnergyFrozen(const std::vector<ioreportChannel>& channels) {
  bool any = false;
  for (const auto& c : channels) {
    if (!c.energy || !cpuEnergyChannel(c.name)) continue;
    if (c.joules != 0) return false;
    any = true;
  }
  return any;
}

// Channels that carry no energy stay, so active shares and frequencies are still reported when the
// energy is dropped.
std::vector<ioreportChannel> withoutSoCEnergy(const std::vector<ioreportChannel>& channels) {
  std::vector<ioreportChannel> out;
  for (const auto& c : channels) {
    if (!c.energy || c.name == "GPU Energy") out.push_back(c);
  }
  return out;
}

std::vector<record> statsRecords(const statsStatic& facts, const StatsOptions& options, const statsSample& prev,
                                 const statsSample& cur) {
  // The distance between the due times, used for disks and interfaces; channel energies are
  // divided by the sample's own channelSeconds instead.
  const double seconds = std::chrono::duration<double>(cur.at - prev.at).count();
  // A sampler that marks its energy stale, or whose CPU energy counters all
  // stood still, gives deltas that would read as a machine drawing no power
  // (or a burst after the freeze): only the GPU's own counter is kept.
  std::optional<std::vector<ioreportChannel>> kept;
  if (cur.energyStale || socEnergyFrozen(cur.channels)) kept = withoutSoCEnergy(cur.channels);
  // Binds to the filtered list or to the sample's own, so nothing is copied in the ordinary case;
  // kept has to live as long as this reference.
  const std::vector<ioreportChannel>& channels = kept ? *kept : cur.channels;

  std::vector<record> out;
  if (options.CPU && prev.coresOK && cur.coresOK) {
    // Runs even when per-core records are off, because the cluster totals need the busy shares.
    auto [cores, busy] = coreRecords(facts.topology, prev.cores, cur.cores);
    if (options.CPUPerCore) appendRecords(out, std::move(cores));
    appendRecords(out, clusterRecords(facts, channels, cur.channelSeconds, busy));
  }
  if (options.GPU) appendRecords(out, gpuRecords(cur.gpu, cur.gpuOK, facts.tables, channels));
  if (options.Power) appendRecords(out, powerRecords(channels, cur.channelSeconds, cur.smcOK ? cur.smc.systemWatts : kStatsNoValue));
  if (options.Thermals) appendRecords(out, thermalRecords(cur.pressure, cur.smcOK ? cur.smc : smcReading{}));
  if (options.Disks) appendRecords(out, diskRecords(prev.disks, cur.disks, seconds));
  if (options.Filesystems) appendRecords(out, filesystemRecords(cur.filesystems));
  if (options.Network) appendRecords(out, networkRecords(prev.interfaces, cur.interfaces, seconds));
  return out;
}

std::shared_ptr<Input> newStatsInput(StatsOptions options, std::shared_ptr<statsSampler> sampler,
                                     const core::Clock* clock) {
  // Fields, annotations and interval must be taken out before options is moved into the reader
  // below. The clone keeps later changes to the caller's fields out of the events.
  auto fields = options.Fields ? options.Fields->Clone() : std::make_shared<EventFields>();
  EventAnnotations annotations = options.Annotations;
  const core::Duration interval = options.Interval;
  // Owned by the read function alone, which the batch input runs under its
  // mutex; the release runs under the same mutex, once.
  auto reader = std::make_shared<statsReader>(statsReader{std::move(options), sampler, std::nullopt});
  return std::make_shared<batchInput>(
      "macos-stats", std::move(annotations), interval, std::move(fields),
      [reader](const core::Context&, const Instant& at) { return reader->read(at); },
      [sampler = std::move(sampler)] { sampler->close(); }, clock);
}

core::Result<std::shared_ptr<Input>> NewStatsInput(StatsOptions options) {
  if (options.Interval <= core::Duration::zero()) return core::Fail("macos: the stats input needs an interval");
  if (!PlatformSupported()) return core::Fail(ErrUnsupported);
  auto sampler = platformStatsSampler(options);
  if (!sampler) return core::Fail(ErrUnsupported);
  return newStatsInput(std::move(options), std::move(sampler));
}

}  // namespace quorvand::pipeline::input::macos
