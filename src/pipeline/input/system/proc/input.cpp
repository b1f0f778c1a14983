/*
 * Reads the processes below a proc folder and turns the difference between two collections into
 * one event per process. Initialize takes the first readings as a baseline. Next hands out the
 * current batch one event at a time, answers ErrNoData when it is used up, and collects again on
 * the call after that. A collection with a usable CPU sample replaces the stored readings that the
 * following one is compared with. Close only raises a flag, which Next checks first.
 */
#include <dirent.h>
#include <sys/resource.h>
#include <sys/statfs.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <limits>
#include <unordered_map>

#include "core/syserr.h"
#include "pipeline/errors.h"
#include "pipeline/event.h"
#include "pipeline/input/system/cgroup/cgroup.h"
#include "pipeline/input/system/info.h"
#include "pipeline/input/system/proc/proc.h"
#include "pipeline/input/system/proc/process.h"

namespace quorvand::pipeline::input::system::proc {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Keys whose metrics-index form is a dimension field or nothing at all.
bool indexDimension(Key k) { return k == kUIDEffective || k == kGIDEffective || k == kNice || k == kPriority; }
bool indexOmitted(Key k) { return k == kSession || k == kTTYNr || k == kTPGid || k == kFlags || k == kVmPMD; }

const std::map<std::string, std::string, std::less<>>& indexRenames() {
  static const std::map<std::string, std::string, std::less<>> m{
      {"task_status_taskmax__capeff", "capabilities.effective"},
      {"task_status_taskmax__capprm", "capabilities.permitted"},
      {"task_status_taskmax__capamb", "capabilities.ambient"},
      {"task_status_taskmax__capbnd", "capabilities.bounding"}};
  return m;
}

const std::set<std::string, std::less<>>& indexOmit() {
  static const std::set<std::string, std::less<>> s{"period_sec", "cpuset", "task_status_taskmax__capinh"};
  return s;
}

// Rounded to three decimals, halves away from zero.
double round3(double v) { return std::round(v * 1000) / 1000; }

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

struct cpuKey {
  Key key;
  std::string_view percent;
  std::string_view cores;
};
// The order matters: indexShape takes entries 0 and 1 as user and system time and treats the rest
// in a loop from 2.
constexpr cpuKey kCPUKeys[] = {
    {kUtime, "cpu.user_percent", "cpu.user_cores"},
    {kStime, "cpu.system_percent", "cpu.system_cores"},
    {kCutime, "cpu.children_wait_user_percent", "cpu.children_wait_user_cores"},
    {kCstime, "cpu.children_wait_system_percent", "cpu.children_wait_system_cores"},
    {kGuestTime, "cpu.guest_percent", "cpu.guest_cores"},
    {kCguestTime, "cpu.children_guest_percent", "cpu.children_guest_cores"},
};

constexpr long kProcSuperMagic = 0x9fa0;

// How many descriptors the reader may keep open between collections: a
// quarter of the soft limit on open files, at most 16384, so that the rest
// of the agent (tailed files above all) keeps the larger share.
size_t keptBudget() {
  struct rlimit rl {};
  // An unreadable limit gives a budget of 0. A soft limit of 1024 gives 256, and from 65536 on the
  // cap of 16384 applies.
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_cur == RLIM_INFINITY) return 16384;
  return std::min<size_t>(16384, static_cast<size_t>(rl.rlim_cur / 4));
}

class input final : public Input, public Closer {
 public:
  explicit input(Options o)
      : info_(std::move(o.SystemInfo)),
        procPath_(std::move(o.ProcPath)),
        annotations_(std::move(o.Annotations)),
        interval_(o.Interval),
        prefix_(std::move(o.Prefix)),
        clkTck_(o.ClkTck == 0 ? sysconfClkTck() : o.ClkTck),
        cgroupRoot_(std::move(o.CgroupRoot)),
        reader_(readOptions{o.IncludeSystemThreads, o.SystemdUnit, cgroupRoot_ && cgroupRoot_->Version() == "2",
                            cgroupRoot_.get()}) {
    // The caller's fields are copied into a set of the input's own, so adding period_sec does not
    // change them. The events then share this one set as their base fields.
    fields_ = std::make_shared<EventFields>();
    if (o.Fields) fields_->V = o.Fields->V;
    const double secs = std::chrono::duration<double>(interval_).count();
    // llround takes halves away from zero, so an interval of 2.5 s is written as "3".
    fields_->V.insert_or_assign("period_sec", std::to_string(std::llround(secs)));
    if (annotations_.Type.empty()) annotations_.Type = "proc_stats";
    if (annotations_.Source.empty()) annotations_.Source = procPath_;
    for (const auto& c : kCPUKeys) {
      percentNames_.push_back(prefix_ + std::string(c.percent));
      coresNames_.push_back(prefix_ + std::string(c.cores));
    }
    totalCoresName_ = prefix_ + "cpu.total_cores";
    // The index in metricNames_ is the numeric value of the key, which buildEvents and indexShape
    // rely on.
    for (size_t i = 0; i < kReportedKeys; i++) metricNames_.push_back(prefix_ + std::string(MetricName(Key(i))));
  }

  std::string Name() const override { return "proc_stats"; }

  core::Result<std::shared_ptr<const PipelineConfiguration>> Initialize(const Context&) override {
    if (auto r = collect(); !r) return core::Fail(r.error());
    // The readings just taken are only a baseline: the batch stays (empty)
    // so that the first Next waits one interval before it collects again,
    // rather than difference two readings taken moments apart.
    if (!events_) events_ = std::make_unique<std::deque<std::unique_ptr<Event>>>();
    auto conf = std::make_shared<PipelineConfiguration>();
    conf->Polling = interval_;
    conf->MaxPolling = interval_;
    conf->Annotations = std::make_shared<const EventAnnotations>(annotations_);
    return std::shared_ptr<const PipelineConfiguration>(std::move(conf));
  }

  core::Result<std::unique_ptr<Event>> Next(const Context&) override {
    // Once closed, events still waiting in the batch are not handed out. The reader is released
    // here and not in Close, so that only the task calling Next touches it.
    if (closed_.load()) {
      // The files kept for the next collection are not needed any more.
      reader_.Release();
      return core::Fail(ErrExhausted);
    }
    if (!events_) {
      if (auto r = collect(); !r) return core::Fail(r.error());
    }
    if (events_ && !events_->empty()) {
      auto ev = std::move(events_->front());
      events_->pop_front();
      return ev;
    }
    // Dropping the empty batch is what makes the next call collect again.
    events_.reset();
    return core::Fail(ErrNoData);
  }

  core::Result<void> Close() override {
    closed_.store(true);
    return core::Ok();
  }

 private:
  core::Result<void> collect() {
    const Time now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    DIR* d = ::opendir(procPath_.c_str());
    if (d == nullptr) return core::Fail(core::SysError("open", procPath_, errno));
    struct statfs sfs {};
    // The file system is asked through the open folder, so the answer belongs to the folder that
    // is listed. A fixture tree on an ordinary disk gives false.
    const bool onProcfs = ::fstatfs(::dirfd(d), &sfs) == 0 && static_cast<long>(sfs.f_type) == kProcSuperMagic;
    std::vector<std::string> names;
    names.reserve(previous_.size() + 64);
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared before each call because the loop body may set it too.
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
      // Some file systems do not report an entry's type, so DT_UNKNOWN is let through and the name
      // alone decides.
      if ((e->d_type == DT_DIR || e->d_type == DT_UNKNOWN) && allDigits(e->d_name)) names.emplace_back(e->d_name);
      errno = 0;
    }
    // Saved at once, since closedir may change errno.
    const int listErr = errno;
    ::closedir(d);
    if (listErr != 0) return core::Fail(core::SysError("readdirent", procPath_, listErr));

    const system::CPUSample cpu = info_->CPUSample();
    std::unordered_map<std::string, process> current;
    current.reserve(names.size());
    std::string dir = procPath_;
    if (!dir.empty() && dir.back() != '/') dir.push_back('/');
    const size_t base = dir.size();
    reader_.BeginCollection(onProcfs, keptBudget());
    for (auto& name : names) {
      // One buffer serves all the paths: it is cut back to the folder and its slash, then the pid
      // is appended.
      dir.resize(base);
      dir.append(name);
      if (auto p = reader_.Read(dir)) current.emplace(std::move(name), std::move(*p));
    }
    reader_.EndCollection();
    // Without a CPU total no share can be computed. previous_ and previousCPU_ stay as they are,
    // so the next good collection is compared over the longer span.
    if (cpu.CPUTotal == 0) {
      events_.reset();
      return core::Ok();
    }
    buildEvents(current, cpu, now);
    // Stored only after buildEvents, which still needs the old readings.
    previous_ = std::move(current);
    previousCPU_ = cpu;
    return core::Ok();
  }

  void buildEvents(std::unordered_map<std::string, process>& current, const system::CPUSample& cpu, Time now) {
    events_ = std::make_unique<std::deque<std::unique_ptr<Event>>>();
    // Covers the baseline, and a CPU total that stood still or went back, which would otherwise
    // mean dividing by zero or a negative number. The batch is then empty, not null.
    if (previous_.empty() || cpu.CPUTotal <= previousCPU_.CPUTotal) return;
    const double d = static_cast<double>(cpu.CPUTotal - previousCPU_.CPUTotal);
    const double n = static_cast<double>(cpu.CPUCount);
    for (auto& [name, p] : current) {
      auto prev = previous_.find(name);
      // A pid alone does not identify a process, as it can be reused. With a new or different
      // start time there is nothing to subtract from, so these readings only become the baseline
      // for the next collection.
      if (prev == previous_.end() || prev->second.startTime != p.startTime) continue;
      if (p.startTime > 0 && clkTck_ != 0) {
        // Start time is in clock ticks after boot: with an uptime of 1000 s, a start at 5000 and
        // 100 ticks per second, the process is 1000 - 50 = 950 s old. Slightly later starts than
        // the sampled uptime give 0.
        const int64_t up = cpu.UptimeSeconds - p.startTime / clkTck_;
        p.s.Set(kUptimeSec, up < 0 ? 0 : up);
      }
      const sample df = diff(p.s, prev->second.s);
      // 100 means one CPU fully used. With 4 CPUs, a host total that grew by 400 ticks and a
      // process that used 50, the result is 100 * 4 * 50 / 400 = 50.
      auto percent = [&](Key k) { return df.Has(k) ? 100.0 * n * static_cast<double>(df.Get(k)) / d : kNaN; };

      auto ev = std::make_unique<Event>();
      ev->Time = now;
      ev->BaseFields = fields_;
      ev->EventFields = std::make_shared<EventFields>(*p.fields);
      ev->Annotations = annotations_;
      ev->Metrics.reserve(std::size(kCPUKeys) + kReportedKeys);
      for (size_t i = 0; i < std::size(kCPUKeys); i++) {
        ev->Metrics.push_back({percentNames_[i], round3(percent(kCPUKeys[i].key))});
      }
      for (size_t i = 0; i < kReportedKeys; i++) {
        const Key k = static_cast<Key>(i);
        // A value that could not be read is sent as NaN, so the events carry the same list of
        // metrics whatever was readable.
        ev->Metrics.push_back({metricNames_[i], df.Has(k) ? static_cast<double>(df.Get(k)) : kNaN});
      }
      indexShape(df, percent, *ev);
      ev->IndexRenames = indexRenames();
      ev->IndexOmit = indexOmit();
      events_->push_back(std::move(ev));
    }
  }

  // Builds the second form of the event, for the metrics index: CPU in cores instead of percent,
  // some keys as string fields, and unreadable keys left out instead of NaN.
  template <typename Percent>
  void indexShape(const sample& df, const Percent& percent, Event& ev) const {
    const double user = percent(kUtime), sys = percent(kStime);
    // The percent is rounded before the division, so 12.3456 becomes 12.346 and then 0.12346
    // cores.
    auto cores = [](double pct) { return round3(pct) / 100; };
    ev.IndexMetrics.reserve(7 + df.Size());
    ev.IndexMetrics.push_back({coresNames_[0], cores(user)});
    ev.IndexMetrics.push_back({coresNames_[1], cores(sys)});
    // The sum is formed from the unrounded shares, so it can differ in the last digit from the two
    // values above. If either is NaN, the total is NaN.
    ev.IndexMetrics.push_back({totalCoresName_, cores(user + sys)});
    for (size_t i = 2; i < std::size(kCPUKeys); i++) {
      ev.IndexMetrics.push_back({coresNames_[i], cores(percent(kCPUKeys[i].key))});
    }
    ev.IndexFields = std::make_shared<EventFields>();
    for (size_t i = 0; i < kReportedKeys; i++) {
      const Key k = static_cast<Key>(i);
      if (!df.Has(k) || indexOmitted(k)) continue;
      if (indexDimension(k)) {
        ev.IndexFields->V.insert_or_assign(KeyName(k), std::to_string(df.Get(k)));
        continue;
      }
      ev.IndexMetrics.push_back({metricNames_[i], static_cast<double>(df.Get(k))});
    }
  }

  std::shared_ptr<system::Info> info_;
  std::string procPath_;
  EventAnnotations annotations_;
  core::Duration interval_;
  std::shared_ptr<EventFields> fields_;
  std::string prefix_;
  int64_t clkTck_;
  // Must stay declared before reader_, which is built from it and given a bare pointer to it;
  // members are destroyed in reverse order, so the root outlives the reader's use.
  std::shared_ptr<cgroup::Root> cgroupRoot_;
  processReader reader_;
  std::vector<std::string> percentNames_, coresNames_, metricNames_;
  std::string totalCoresName_;

  std::atomic<bool> closed_{false};
  std::unordered_map<std::string, process> previous_;
  system::CPUSample previousCPU_;
  // Null tells Next to collect; an empty batch makes it answer ErrNoData once before that.
  std::unique_ptr<std::deque<std::unique_ptr<Event>>> events_;
};

}  // namespace

core::Result<std::shared_ptr<Input>> NewInput(Options o) {
  if (!o.SystemInfo) return core::Fail("proc: SystemInfo is required");
  if (o.ProcPath.empty()) return core::Fail("proc: ProcPath is required");
  return std::shared_ptr<Input>(std::make_shared<input>(std::move(o)));
}

}  // namespace quorvand::pipeline::input::system::proc
