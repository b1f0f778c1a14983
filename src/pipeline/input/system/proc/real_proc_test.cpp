// The process reader and input over this machine's real /proc: a child
// whose name mimics a stat line, processes that start and end while
// collections run, and the test's own process.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "pipeline/errors.h"
#include "pipeline/event.h"
#include "pipeline/input/system/proc/fixture_testutil.h"
#include "pipeline/input/system/proc/proc.h"
#include "pipeline/input/system/proc/process.h"
#include "pipeline/input/system/procfile.h"
#include "tests/support/log_capture.h"

extern char** environ;

namespace quorvand::pipeline::input::system::proc {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

std::string field(const std::shared_ptr<EventFields>& f, std::string_view name) {
  const FieldValue* v = f->V.get(name);
  if (v == nullptr) return "<absent>";
  if (auto* s = std::get_if<std::string>(v)) return *s;
  if (auto* i = std::get_if<int64_t>(v)) return std::to_string(*i);
  return "<other>";
}

// A child that renames itself through /proc/self/comm, says so on a pipe
// and then waits for its standard input to close.
class renamedChild {
 public:
  explicit renamedChild(const std::string& name) {
    int ready[2], hold[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(hold), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      int fd = ::open("/proc/self/comm", O_WRONLY);
      if (fd < 0 || ::write(fd, name.data(), name.size()) != static_cast<ssize_t>(name.size())) ::_exit(2);
      ::close(fd);
      char c = 'r';
      if (::write(ready[1], &c, 1) != 1) ::_exit(3);
      while (::read(hold[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    char c;
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
  }
  ~renamedChild() {
    ::close(hold_);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
};

TEST(RealProcTest, ChildNamedLikeAStatLineKeepsItsNameAndTrueState) {
  renamedChild child("x) Z 1 (y");
  processReader r({});
  std::optional<process> p;
  // The child blocks in read right after saying it is ready; wait for the
  // kernel to show it sleeping.
  for (int i = 0; i < 2000; i++) {
    p = r.Read("/proc/" + std::to_string(child.pid()));
    ASSERT_TRUE(p);
    if (field(p->fields, "state") == "S") break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(field(p->fields, "comm"), "x) Z 1 (y");
  EXPECT_EQ(field(p->fields, "state"), "S");
  EXPECT_EQ(field(p->fields, "pid"), std::to_string(child.pid()));
  EXPECT_EQ(field(p->fields, "ppid"), std::to_string(::getpid()));
  EXPECT_GT(p->startTime, 0);
}

TEST(RealProcTest, OwnProcessShowsItsCgroupPathAndOpenDescriptors) {
  const std::string dir = "/proc/" + std::to_string(::getpid());
  for (bool systemdUnit : {false, true}) {
    processReader r({.systemdUnit = systemdUnit});
    auto p = r.Read(dir);
    ASSERT_TRUE(p);
    EXPECT_NE(field(p->fields, "cpuset"), "<absent>");
    EXPECT_EQ(field(p->fields, "cpuset").front(), '/');
    ASSERT_TRUE(p->s.Has(kFilesOpen));
    EXPECT_GE(p->s.Get(kFilesOpen), 3);
    EXPECT_TRUE(p->s.Has(kFilesLimit));
    EXPECT_TRUE(p->s.Has(kVmRSS));
    EXPECT_GT(p->s.Get(kVmRSS), 0);
    EXPECT_EQ(p->s.Get(kUIDEffective), static_cast<int64_t>(::geteuid()));
    EXPECT_EQ(field(p->fields, "task_status_taskmax__capbnd").size(), 16u);
    EXPECT_NE(field(p->fields, "cmdline").find("pipeline_input_system_proc_test"), std::string::npos);
  }
  // The descriptor count follows what the process holds.
  processReader r({});
  const int64_t before = r.Read(dir)->s.Get(kFilesOpen);
  int extra[2];
  ASSERT_EQ(::pipe(extra), 0);
  EXPECT_EQ(r.Read(dir)->s.Get(kFilesOpen), before + 2);
  ::close(extra[0]);
  ::close(extra[1]);
}

// CapEff of every thread of this process, OR-ed, read straight from the
// task entries.
uint64_t capEffOverThreads() {
  uint64_t all = 0;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(t.path() / "status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("CapEff:", 0) == 0) all |= std::stoull(line.substr(7), nullptr, 16);
    }
  }
  return all;
}

// Lowers (or raises again, from the permitted set) one capability in the
// effective set of the calling thread only.
bool setOwnEffective(int cap, bool on) {
  __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct d[2]{};
  if (::syscall(SYS_capget, &h, d) != 0) return false;
  if (on) {
    d[cap / 32].effective |= 1u << (cap % 32);
  } else {
    d[cap / 32].effective &= ~(1u << (cap % 32));
  }
  return ::syscall(SYS_capset, &h, d) == 0;
}

// The capability sets are OR-ed over every thread, the leader's included
// (on a procfs its sets come from the process's own status): a capability
// only the leader has, or only another thread has, is reported either way.
TEST(RealProcTest, CapabilitiesAreOredOverTheLeaderAndTheOtherThreads) {
  const std::string dir = "/proc/" + std::to_string(::getpid());
  if ((capEffOverThreads() & (1ull << CAP_NET_RAW)) == 0) {
    GTEST_SKIP() << "needs CAP_NET_RAW";
  }
  for (bool leaderDrops : {false, true}) {
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false, done = false;
    std::thread other([&] {
      if (!leaderDrops) setOwnEffective(CAP_NET_RAW, false);
      std::unique_lock lock(mu);
      ready = true;
      cv.notify_all();
      cv.wait(lock, [&] { return done; });
    });
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return ready; });
    }
    if (leaderDrops) {
      EXPECT_TRUE(setOwnEffective(CAP_NET_RAW, false));
    }
    const uint64_t want = capEffOverThreads();
    EXPECT_NE(want & (1ull << CAP_NET_RAW), 0u) << leaderDrops;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(want));
    processReader kept({});
    kept.BeginCollection(true, 1000);
    auto k = kept.Read(dir);
    kept.EndCollection();
    processReader fresh({});
    auto f = fresh.Read(dir);
    if (leaderDrops) setOwnEffective(CAP_NET_RAW, true);
    {
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_all();
    other.join();
    ASSERT_TRUE(k && f);
    EXPECT_EQ(field(k->fields, "task_status_taskmax__capeff"), hex) << leaderDrops;
    EXPECT_EQ(field(f->fields, "task_status_taskmax__capeff"), hex) << leaderDrops;
  }
}

int openDescriptors() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    n++;
  }
  return n;
}

// Within collections on a procfs the reader keeps each process's files open
// and reads them again in place: what it reports must be what a fresh read
// reports, for processes and threads that come and go.
TEST(RealProcTest, KeptFilesReadFreshValuesAndGoWithTheirProcesses) {
  const std::string self = "/proc/" + std::to_string(::getpid());
  const int baseline = openDescriptors();
  processReader kept({.systemdUnit = true});
  processReader fresh({.systemdUnit = true});
  auto collect = [&](const std::vector<std::string>& dirs) {
    std::vector<std::optional<process>> out;
    kept.BeginCollection(true, 1000);
    for (const auto& d : dirs) out.push_back(kept.Read(d));
    kept.EndCollection();
    return out;
  };
  // Extra threads, so that the capabilities come from every thread's status.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; i++) {
    threads.emplace_back([&] {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return done; });
    });
  }
  auto child = std::make_unique<renamedChild>("kept-child");
  const std::string childDir = "/proc/" + std::to_string(child->pid());

  auto first = collect({self, childDir});
  ASSERT_TRUE(first[0] && first[1]);
  EXPECT_EQ(field(first[1]->fields, "comm"), "kept-child");
  const size_t keptFirst = kept.Kept();
  EXPECT_GE(keptFirst, 2u * 8u);  // two processes' files, and the threads
  for (const char* f : {"cmdline", "cpuset", "comm", "pid", "starttime", "task_status_taskmax__capeff",
                        "task_status_taskmax__capbnd"}) {
    EXPECT_EQ(field(first[0]->fields, f), field(fresh.Read(self)->fields, f)) << f;
  }
  EXPECT_EQ(first[0]->s.Size(), fresh.Read(self)->s.Size());

  // New values come through the kept files: a new name in stat, two more
  // open descriptors.
  std::string comm;
  std::getline(std::ifstream("/proc/self/comm"), comm);
  std::ofstream("/proc/self/comm") << "kept-renamed";
  int extra[2];
  ASSERT_EQ(::pipe(extra), 0);
  auto second = collect({self, childDir});
  ASSERT_TRUE(second[0]);
  EXPECT_EQ(field(second[0]->fields, "comm"), "kept-renamed");
  std::ofstream("/proc/self/comm") << comm;
  ::close(extra[0]);
  ::close(extra[1]);
  auto secondAgain = collect({self, childDir});
  ASSERT_TRUE(secondAgain[0]);
  EXPECT_EQ(field(secondAgain[0]->fields, "comm"), comm);
  EXPECT_EQ(second[0]->s.Get(kFilesOpen) - secondAgain[0]->s.Get(kFilesOpen), 2);

  // The child ends: its kept files fail, it is not reported, and what was
  // kept for it is closed. The threads end: theirs are closed too.
  child.reset();
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  for (auto& t : threads) t.join();
  auto third = collect({self, childDir});
  ASSERT_TRUE(third[0]);
  EXPECT_FALSE(third[1]);
  auto fourth = collect({self});
  ASSERT_TRUE(fourth[0]);
  EXPECT_LT(kept.Kept(), keptFirst);
  EXPECT_EQ(field(fourth[0]->fields, "task_status_taskmax__capeff"),
            field(fresh.Read(self)->fields, "task_status_taskmax__capeff"));

  // Out of a collection, or with no budget, nothing is kept.
  kept.Release();
  EXPECT_EQ(kept.Kept(), 0u);
  EXPECT_EQ(openDescriptors(), baseline);
  ASSERT_TRUE(kept.Read(self));
  kept.BeginCollection(true, 0);
  ASSERT_TRUE(kept.Read(self));
  kept.EndCollection();
  EXPECT_EQ(kept.Kept(), 0u);
  // A budget caps what is kept.
  kept.BeginCollection(true, 5);
  ASSERT_TRUE(kept.Read(self));
  kept.EndCollection();
  EXPECT_EQ(kept.Kept(), 5u);
  kept.Release();
  EXPECT_EQ(openDescriptors(), baseline);
}

// The directories of this machine's kernel threads (stat flag 0x00200000).
std::vector<std::string> kernelThreadDirs() {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat;
    std::getline(std::ifstream(e.path() / "stat"), stat);
    std::vector<std::string_view> f;
    uint64_t flags = 0;
    if (parseStat(stat, f) && f.size() > 8 && system::parseUint(f[8], flags) && (flags & 0x00200000) != 0) {
      out.push_back(e.path().string());
    }
  }
  return out;
}

TEST(RealProcTest, KernelThreadsStayLeftOutAcrossKeptCollections) {
  const auto dirs = kernelThreadDirs();
  if (dirs.empty()) GTEST_SKIP() << "no kernel thread visible here";
  processReader kept({});
  processReader withThreads({.includeSystemThreads = true});
  for (int round = 0; round < 3; round++) {
    kept.BeginCollection(true, 1000);
    for (const auto& d : dirs) EXPECT_FALSE(kept.Read(d)) << d << " round " << round;
    kept.EndCollection();
  }
  // What is kept for them is their directory and stat.
  EXPECT_LE(kept.Kept(), 2 * dirs.size());
  size_t reported = 0;
  for (const auto& d : dirs) {
    if (auto p = withThreads.Read(d)) {
      reported++;
      EXPECT_EQ(field(p->fields, "cmdline"), "") << d;
    }
  }
  EXPECT_GT(reported, 0u);
  kept.Release();
}

TEST(RealProcTest, ShortLivedProcessesWhileCollectionsRun) {
  testsupport::LogCapture log("quorvand/pipeline/input/system", "debug");
  auto info = std::make_shared<testing::FakeInfo>();
  Options o;
  o.SystemInfo = info;
  o.ProcPath = "/proc";
  o.Interval = 1s;
  o.SystemdUnit = true;
  o.IncludeSystemThreads = true;
  auto in = NewInput(o);
  ASSERT_TRUE(in);
  Context ctx;
  ASSERT_TRUE((*in)->Initialize(ctx));

  // Four spawners of 50 short-lived processes each.
  std::atomic<int> running{4};
  std::atomic<int> started{0};
  std::vector<std::thread> spawners;
  for (int t = 0; t < 4; t++) {
    spawners.emplace_back([&] {
      for (int i = 0; i < 50; i++) {
        pid_t pid;
        char prog[] = "/bin/true";
        char* argv[] = {prog, nullptr};
        if (::posix_spawn(&pid, prog, nullptr, nullptr, argv, environ) == 0) {
          started++;
          int st;
          ::waitpid(pid, &st, 0);
        }
      }
      running--;
    });
  }
  int events = 0, collections = 0;
  while (running.load() > 0 || collections < 3) {
    info->total += 800;
    for (;;) {
      auto ev = (*in)->Next(ctx);
      if (!ev) {
        ASSERT_TRUE(core::Is(ev.error(), ErrNoData)) << ev.error().Message();
        break;
      }
      const Event& e = **ev;
      ASSERT_EQ(e.Metrics.size(), 47u);
      for (const char* f : {"pid", "comm", "state", "ppid", "pgrp", "cmdline"}) {
        ASSERT_NE(field(e.EventFields, f), "<absent>") << f;
      }
      ASSERT_NE(field(e.EventFields, "starttime"), "<absent>");
      events++;
    }
    collections++;
  }
  for (auto& t : spawners) t.join();
  EXPECT_EQ(started.load(), 200);
  EXPECT_GT(events, 0);
  EXPECT_EQ(log.CountLevel("INFO") + log.CountLevel("WARN") + log.CountLevel("ERROR"), 0) << log.Text();
}

}}  // namespace
}  // namespace quorvand::pipeline::input::system::proc
