// The "macos-processes" input: the process table of a Mac as metric
// records. Every interval the process sampler takes one sample; the pair of
// the latest listed sample and this one gives one "process" record per
// reported group (name and group name), an "(other)" record of the groups
// not reported on their own, an "(exited)" estimate of the CPU of processes
// that came and went in between, one "vm" record per guest and the
// "processes" totals:
//
//   ProcessesOptions o;
//   o.Interval = 30s;
//   o.Top = 20;
//   o.Busy = BusyOptions{0.9, 5, 900s};
//   o.Events = hub;
//   auto in = NewProcessesInput(o);  // ErrUnsupported where macOS is not
//
// The same pair of samples drives the busy-process tracker, which posts
// "busy_process" episode messages to the host-events hub.
//
// The input is a batchInput: the sampler, the readings and the tracker are
// used only by its read function, under the batch input's mutex.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/jsonx/writer.h"
#include "core/regexpx/regexpx.h"
#include "pipeline/contracts.h"
#include "pipeline/input/macos/helpers.h"
#include "pipeline/input/macos/record.h"
#include "pipeline/input/system/info.h"

namespace quorvand::pipeline::input::macos {

class HostEvents;

// One process across samples; a reused pid has another start.
struct procKey {
  int64_t pid = 0;
  // Start time in the host's absolute-clock units.
  uint64_t start = 0;
  friend bool operator==(const procKey&, const procKey&) = default;
};

struct procKeyHash {
  size_t operator()(const procKey& k) const noexcept {
    return std::hash<int64_t>{}(k.pid) ^ (std::hash<uint64_t>{}(k.start) * 0x9e3779b97f4a7c15ULL);
  }
};

// One readable process of a sample. Counters are cumulative; footprint,
// resident and threads are current values.
struct procUsage {
  procKey key;
  std::array<uint8_t, 16> image{};
  std::string name;
  std::string group;
  uint64_t user = 0;    // ns
  uint64_t system = 0;  // ns
  uint64_t footprint = 0;
  uint64_t resident = 0;
  uint64_t readBytes = 0;
  uint64_t writeBytes = 0;
  uint64_t wakeups = 0;
  uint64_t energy = 0;  // nJ
  uint64_t threads = 0;
};

// The processes of a sample by key: one sorted array, so that looking up
// thousands of processes per reading allocates once. Points into the
// sample, which must outlive it.
class procIndex {
 public:
  procIndex() = default;
  explicit procIndex(const std::vector<procUsage>& ps) { reset(ps); }
  // Indexes another sample, keeping the storage.
  void reset(const std::vector<procUsage>& ps);
  // The process with the key, or null.
  const procUsage* find(const procKey& k) const;

 private:
  std::vector<std::pair<procKey, const procUsage*>> v_;
};

// One running virtual machine and the key of its host process.
struct vmGuest {
  procKey key;
  std::string name;
  std::string app;
};

// One reading of the process table.
struct procSample {
  Instant at;
  uint64_t abstime = 0;
  // Processes the table listed, readable or not; 0 = not listed.
  int64_t listed = 0;
  std::vector<procUsage> processes;
  std::vector<vmGuest> vms;
  // Whether the energy counters are valid in this reading.
  bool energy = false;
  system::CPUSample cpu;
};

// What the detail lookup finds of a process.
struct procDetail {
  std::string path;
  std::string user;
  int64_t uid = 0;
  // The zero time when unknown.
  core::WallTime start{};
};

// The platform's process sampler (Mach task and process information).
class processSampler {
 public:
  virtual ~processSampler() = default;
  // A sample whose `at` is the given time; never fails (listed 0 when the
  // table cannot be listed, unreadable processes left out).
  virtual procSample sample(const Instant& at) = 0;
  // Path, user and start of a process; nothing when gone or unreadable.
  virtual std::optional<procDetail> detail(const procKey& key) = 0;
};

// Busy-process tracking settings.
struct BusyOptions {
  // A reading is busy at this many cores or more.
  double Cores = 0;
  // Most episodes announced at once.
  int64_t Processes = 0;
  // Period of the "busy" repeats of an announced episode.
  core::Duration Every{0};
  // The processes input's sampling interval.
  core::Duration interval{0};

  // The longest a consumer should wait for the next message of an
  // announced episode: (ceil(Every / interval) + 1) * interval, or Every
  // without an interval.
  core::Duration maxSilence() const;
};

// The JSON body of one episode message; optional keys are left out when
// empty, zero or false.
struct busyProcessEvent {
  std::string state;
  int64_t pid = 0;
  std::string name;
  std::string path;
  std::string user;
  int64_t uid = 0;
  std::string processStartTime;
  std::string busySince;
  int64_t durationSec = 0;
  double cpuCoresAvg = 0;
  double cpuCoresPeak = 0;
  uint64_t threads = 0;
  uint64_t memoryFootprintBytes = 0;
  bool exited = false;
  std::string execName;
  bool yielded = false;
  int64_t maxSilenceSec = 0;

  // The object, keys in their fixed order, "event" first.
  void write(core::jsonx::Writer& w) const;
};

// One tracked process.
struct busyRun {
  Instant since;
  Instant until;
  double cpu = 0;
  double cpuThen = 0;
  double gap = 0;
  double gapThen = 0;
  double peak = 0;
  double last = 0;
  int64_t over = 0;
  int64_t under = 0;
  int64_t swappedAt = 0;
  int64_t yieldedAt = 0;
  // The reading whose CPU increase of the process is known.
  int64_t validAt = 0;
  // Zero = not announced.
  core::WallTime sent{};
  std::string name;
  std::array<uint8_t, 16> image{};
  procDetail detail;

  bool announced() const { return sent != core::WallTime{}; }
  // The message fields the run knows itself.
  busyProcessEvent event(const procKey& key, std::string_view state) const;
};

using busyRuns = std::unordered_map<procKey, busyRun, procKeyHash>;

// Of the announced runs not excluded, the key of the one with the lowest
// `last`, ties to the lowest pid; nothing when there is none.
std::optional<procKey> quietestEpisode(const busyRuns& runs, const std::function<bool(const procKey&)>& excluded);

class busyTracker {
 public:
  using detailFunc = std::function<std::optional<procDetail>(const procKey&)>;

  busyTracker(BusyOptions o, bool skipVMs, detailFunc detail)
      : o_(o), skipVMs_(skipVMs), detail_(std::move(detail)) {}

  // The messages of one reading: ends, then slot assignments (a yielded
  // end before the start that displaced it), then repeats.
  std::vector<busyProcessEvent> step(const procSample& prev, const procSample& cur);

  const busyRuns& runs() const { return runs_; }

 private:
  BusyOptions o_;
  bool skipVMs_;
  detailFunc detail_;
  busyRuns runs_;
  int64_t reading_ = 0;
  // Indexes of the two samples of a step, kept so a step does not
  // allocate them again.
  procIndex before_, now_;
};

struct ProcessesOptions {
  EventAnnotations Annotations;
  // Must be positive.
  core::Duration Interval{0};
  // Copied when the input is built; null means none.
  std::shared_ptr<EventFields> Fields;
  // Groups each of the two rankings (CPU, memory) selects; not negative.
  int64_t Top = 0;
  // Groups whose name it matches are always reported; null matches none.
  core::regexpx::Regexp Include;
  // Report guests; the busy tracker then skips the VM host processes.
  bool VMs = false;
  std::optional<BusyOptions> Busy;
  std::shared_ptr<HostEvents> Events;
};

// The cumulative counters of a process, or their increase between samples.
struct procCounters {
  uint64_t user = 0;    // ns
  uint64_t system = 0;  // ns
  uint64_t readBytes = 0;
  uint64_t writeBytes = 0;
  uint64_t wakeups = 0;
  uint64_t energy = 0;  // nJ
};

// The increase of one current process over the previous sample: the six
// counters as differences; nothing when a counter went backwards, or when
// the process is new but started before the previous reading.
std::optional<procCounters> procDelta(const procIndex& prev, const procUsage& cur, uint64_t prevAbstime);

// One group during a reading; footprint, resident and threads are current
// sums, the rest sums of increases. The names point into the sample.
struct procTotals {
  std::string_view name;
  std::string_view group;
  int64_t count = 0;
  uint64_t user = 0, system = 0, footprint = 0, resident = 0, readBytes = 0, writeBytes = 0, wakeups = 0,
           energy = 0, threads = 0;

  void addCounters(const procTotals& o);
};

// The working tables of processRecords, kept between readings so that a
// reading allocates only its records once they are sized.
struct procScratch {
  procIndex before;
  std::vector<const procUsage*> byGroup;
  std::vector<procTotals> groups;
  std::vector<std::pair<procKey, const procUsage*>> vmHosts;
  std::vector<std::pair<procKey, procCounters>> vmIncrease;
  std::vector<bool> chosen;
  std::vector<size_t> order;
  std::vector<const procTotals*> picked;
};

// The records of a sample pair; none when the time did not advance.
std::vector<record> processRecords(const ProcessesOptions& o, const procSample& prev, const procSample& cur);
std::vector<record> processRecords(const ProcessesOptions& o, const procSample& prev, const procSample& cur,
                                   procScratch& scratch);

// What one input keeps between readings.
class processReadings {
 public:
  processReadings(ProcessesOptions o, std::unique_ptr<busyTracker> busy)
      : o_(std::move(o)), busy_(std::move(busy)) {}

  // The records of one sample against the previous listed one.
  std::vector<record> read(procSample s);

 private:
  ProcessesOptions o_;
  std::unique_ptr<busyTracker> busy_;
  std::optional<procSample> prev_;
  bool failed_ = false;
  procScratch scratch_;
};

// Fails with "macos: the processes input needs an interval", then with
// ErrUnsupported where macOS is not.
core::Result<std::shared_ptr<Input>> NewProcessesInput(ProcessesOptions options);

// The input over a given sampler (interval positive); clock null means the
// real clock.
std::shared_ptr<Input> newProcessesInput(ProcessesOptions options, std::shared_ptr<processSampler> sampler,
                                         const core::Clock* clock = nullptr);

// The platform's sampler; null where there is none.
std::shared_ptr<processSampler> platformProcessSampler();

}  // namespace quorvand::pipeline::input::macos
