#include "environment/process_metrics.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/log/logger.h"
#include "core/thread_start.h"
#include "core/timer.h"

namespace quorvand::environment {

namespace {

using namespace std::chrono_literals;

std::mutex hooksMu;  // guards softLimitHook, afterSampleHook
std::function<int64_t()> softLimitHook;
std::function<void()> afterSampleHook;

struct gaugeSpec {
  const char* name;
  const char* help;
};

// Registered in this order.
constexpr gaugeSpec kGauges[9] = {
    {"mem_usage",
     "Bytes of memory the process has obtained from the operating system for its heap, stacks and allocator "
     "structures (resident anonymous memory, from /proc/self/status RssAnon)."},
    {"gc_pause_total_ns",
     "Nanoseconds, summed since start, during which all tasks were stopped to reclaim memory; this runtime frees "
     "memory without such pauses, so it stays 0."},
    {"uptime_seconds", "Seconds elapsed since the quorvand process started."},
    {"num_tasks", "Tasks (threads) currently alive in the process, from /proc/self/status Threads."},
    {"num_threads",
     "Operating-system threads the process has had at most at once since it started, from the samples of "
     "/proc/self/status Threads."},
    {"mem_limit", "The soft memory limit in force in bytes, set by the daemon from the cgroup limit; 0 when none."},
    {"gc_limiter_last_enabled_cycle",
     "The reclamation cycle in which the memory manager last hit its processor-time limit under memory-limit "
     "pressure; a rising value means the process is thrashing against its memory limit (0 in this runtime)."},
    {"num_threads_live", "Operating-system threads the process owns now, from /proc/self/status Threads."},
    {"num_tasks_runnable",
     "Threads ready to run that wait for a processor, from /proc/self/task/*/stat; a persistently high value "
     "means the pipelines are short of processor time."},
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The number of a "Key:   123 kB" line of a status file (kB scaled to bytes).
int64_t statusValue(std::string_view status, std::string_view key) {
  size_t pos = 0;
  while (pos < status.size()) {
    size_t end = status.find('\n', pos);
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(pos, end - pos);
    pos = end + 1;
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
    std::string_view rest = line.substr(key.size() + 1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    int64_t v = 0;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
    if (ec != std::errc()) return 0;
    if (std::string_view(p, rest.data() + rest.size()).find("kB") != std::string_view::npos) v *= 1024;
    return v;
  }
  return 0;
}

// Threads in state R other than the calling one. The state of each thread
// is only in its own stat file (the process's stat shows the main thread's),
// so this is the one figure that reads a file per thread; it does so
// through the task directory's descriptor into a stack buffer, so a sample
// over a thousand threads makes no allocation per thread and resolves no
// full path.
int64_t runnableThreads(const std::string& procSelf) {
  const int taskFd = ::open((procSelf + "/task").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (taskFd < 0) return 0;
  DIR* d = ::fdopendir(taskFd);
  if (d == nullptr) {
    ::close(taskFd);
    return 0;
  }
  char self[24];
  std::snprintf(self, sizeof self, "%ld", static_cast<long>(::syscall(SYS_gettid)));
  int64_t n = 0;
  char path[NAME_MAX + 8];
  // The name of a thread is at most 16 bytes, so the state follows the
  // thread number well within this; a stat line cut short here still holds it.
  char buf[256];
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.' || std::strcmp(self, e->d_name) == 0) continue;
    std::snprintf(path, sizeof path, "%s/stat", e->d_name);
    const int fd = ::openat(taskFd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // the thread ended since the listing
    const ssize_t got = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (got <= 0) continue;
    const std::string_view stat(buf, static_cast<size_t>(got));
    const auto close = stat.rfind(')');
    if (close != std::string_view::npos && close + 2 < stat.size() && stat[close + 2] == 'R') ++n;
  }
  ::closedir(d);  // closes taskFd
  return n;
}

std::atomic<int64_t> peakThreads{0};

}  // namespace

void SetProcessMemoryHooks(std::function<int64_t()> softLimit, std::function<void()> afterSample) {
  std::lock_guard lock(hooksMu);
  softLimitHook = std::move(softLimit);
  afterSampleHook = std::move(afterSample);
}

ProcessSample readProcessSample(core::WallTime startedAt, core::WallTime now, const std::string& procSelf) {
  ProcessSample s;
  const std::string status = readFile(procSelf + "/status");
  s.memUsage = statusValue(status, "RssAnon");
  s.gcPauseTotalNs = 0;
  auto up = std::chrono::duration_cast<std::chrono::seconds>(now - startedAt).count();
  s.uptimeSeconds = up < 0 ? 0 : up;
  int64_t live = statusValue(status, "Threads");
  if (live < 1) live = 1;
  s.numTasks = live;
  int64_t peak = peakThreads.load();
  while (live > peak && !peakThreads.compare_exchange_weak(peak, live)) {
  }
  s.numThreads = std::max(peak, live);
  {
    std::lock_guard lock(hooksMu);
    s.memLimit = softLimitHook ? softLimitHook() : 0;
  }
  if (s.memLimit < 0) s.memLimit = 0;
  s.gcLimiterLastEnabledCycle = 0;
  s.numThreadsLive = live;
  s.numTasksRunnable = runnableThreads(procSelf);
  return s;
}

processMetricsCollector::~processMetricsCollector() { (void)Close(); }

core::Result<void> processMetricsCollector::Close() {
  quit_.Cancel();
  if (task_.joinable()) task_.join();
  return core::Ok();
}

void processMetricsCollector::run(core::WallTime startedAt, core::Clock& clock) {
  core::log::ForName("").Debug().Printf("starting process metrics collector");
  core::Ticker tick(10s, clock);
  while (tick.C().Receive(quit_)) {
    ProcessSample s = readProcessSample(startedAt, clock.Now());
    const int64_t values[9] = {s.memUsage,      s.gcPauseTotalNs,           s.uptimeSeconds,
                               s.numTasks,      s.numThreads,               s.memLimit,
                               s.gcLimiterLastEnabledCycle, s.numThreadsLive, s.numTasksRunnable};
    for (int i = 0; i < 9; ++i) gauges_[i]->Store(values[i]);
    std::function<void()> after;
    {
      std::lock_guard lock(hooksMu);
      after = afterSampleHook;
    }
    if (after) after();
  }
}

std::shared_ptr<processMetricsCollector> newProcessMetricsCollector(core::WallTime startedAt, core::Clock& clock) {
  std::shared_ptr<processMetricsCollector> c(new processMetricsCollector());
  for (int i = 0; i < 9; ++i) c->gauges_[i] = core::metrics::GetGauge(kGauges[i].name, kGauges[i].help);
  c->quit_ = core::WithCancel(core::WithClock(core::Background(), clock));
  // Without a thread the process's gauges stay unset; the rest runs on.
  if (auto t = core::StartThread("the process metrics", [raw = c.get(), startedAt, &clock] { raw->run(startedAt, clock); }))
    c->task_ = std::move(*t);
  return c;
}

}  // namespace quorvand::environment
