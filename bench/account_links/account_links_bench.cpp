// What an account's links cost the host-files walker, run as root over a
// real tree with a second account made by chown:
//   BM_OpenThroughAnAccountsLink: one open through an account's link to its
//     own file (walked and opened as the account): the per-open cost.
//   BM_RunAsAlone: one call on the actor that does nothing: the hand-over
//     and the switches there and back.
//   BM_ThreadPerOpen: what an open as the account cost when each started a
//     thread of its own (the way it was done before the actor): a thread
//     that takes the identity, drops its capabilities, opens the file and
//     ends. For comparison with BM_OpenThroughAnAccountsLink on the same
//     machine at the same time.
//   BM_WalkAFolderOfAccountLinks: one walk of a root that holds a folder of
//     the account's with kLinks links (to its own file) beside a folder of
//     root's: the walk's time, and the process's CPU time per walk
//     (cpu_s_per_walk, every thread's; divided by 5 it is the share of a
//     core at the default 5 s walks).
//   BM_NewRootFileWait: walks back to back over the same tree; a new file of
//     root's in the sibling folder is made and the time until the walker
//     adds it is measured (wait_s).
// Skipped with a message when not run as root.
//
//   build/bench/account_links_bench [--benchmark_filter=...]
//   QUORVAND_BENCH_LINKS=100000 (the default) sets the number of links.
//   QUORVAND_BENCH_PLAIN=1 puts plain files of the account's in their place,
//   for the walk's time without links.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "core/confined/as_account.h"
#include "core/confined/link_owners.h"
#include "pipeline/input/file/dir/walker.h"

namespace {

using namespace quorvand;
using namespace quorvand::pipeline::input::file;
namespace fs = std::filesystem;

constexpr uid_t kUser = 65534;

int linksWanted() {
  if (const char* n = std::getenv("QUORVAND_BENCH_LINKS"); n != nullptr && std::atoi(n) > 0) return std::atoi(n);
  return 100000;
}

// root/            root's, walked recursively
// root/u/          the account's: own.log and the links l<N> -> own.log
// root/r/          root's: app.log
struct tree {
  fs::path top;
  fs::path root;
  int links = 0;

  tree() {
    std::string tmpl = (fs::temp_directory_path() / "quorvand-links-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    top = tmpl;
    fs::permissions(top, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    root = top / "root";
    fs::create_directories(root / "u");
    fs::create_directories(root / "r");
    std::ofstream(root / "u/own.log") << "own line\n";
    std::ofstream(root / "r/app.log") << "root's line\n";
    (void)::lchown((root / "u/own.log").c_str(), kUser, kUser);
    links = linksWanted();
    const bool plain = std::getenv("QUORVAND_BENCH_PLAIN") != nullptr;
    for (int i = 0; i < links; ++i) {
      const fs::path l = root / "u" / ("l" + std::to_string(i) + ".log");
      if (plain) {
        const int fd = ::open(l.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) std::abort();
        ::close(fd);
      } else if (::symlink("own.log", l.c_str()) != 0) {
        std::abort();
      }
      if (::lchown(l.c_str(), kUser, kUser) != 0) std::abort();
    }
    (void)::lchown((root / "u").c_str(), kUser, kUser);
  }
  ~tree() {
    std::error_code ec;
    fs::remove_all(top, ec);
  }
};

tree& theTree() {
  static tree t;
  return t;
}

class countingReceiver final : public dir::watcherReceiver {
 public:
  int drainingCount() override { return 0; }
  core::Result<void> onAdded(const std::shared_ptr<File>& f) override {
    std::lock_guard lock(mu);
    if (f->Path.ends_with("/new.log")) newAdded = std::chrono::steady_clock::now();
    ++added;
    return core::Ok();
  }
  core::Result<void> onRemoved(const std::shared_ptr<File>&) override { return core::Ok(); }
  std::mutex mu;
  int added = 0;
  std::optional<std::chrono::steady_clock::time_point> newAdded;
};

dir::Config walkerConfig() {
  dir::Config c;
  c.Root = theTree().root.string();
  c.Recursive = true;
  c.MaxDepth = dir::kDefaultMaxDepth;
  c.MaxFiles = dir::kDefaultMaxFiles;
  c.FollowSymlinks = true;
  return c;
}

bool needRoot(benchmark::State& state) {
  if (::geteuid() == 0) return true;
  state.SkipWithError("needs root: the tree's folder and links are given to a second uid by chown");
  return false;
}

void BM_OpenThroughAnAccountsLink(benchmark::State& state) {
  if (!needRoot(state)) return;
  const std::string link = (theTree().root / "u/l0.log").string();
  for (auto _ : state) {
    auto f = core::confined::OpenAsLinkOwners(AT_FDCWD, link, O_RDONLY);
    if (f.Fd < 0) {
      state.SkipWithError("the account's link was not opened");
      return;
    }
    ::close(f.Fd);
  }
}
BENCHMARK(BM_OpenThroughAnAccountsLink)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RunAsAlone(benchmark::State& state) {
  if (!needRoot(state)) return;
  const auto id = core::confined::IdentityOf(kUser, kUser);
  for (auto _ : state) {
    if (core::confined::RunAs(id, [] {}) != 0) {
      state.SkipWithError("the actor did not act");
      return;
    }
  }
}
BENCHMARK(BM_RunAsAlone)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ThreadPerOpen(benchmark::State& state) {
  if (!needRoot(state)) return;
  const std::string own = (theTree().root / "u/own.log").string();
  const gid_t groups[] = {kUser};
  for (auto _ : state) {
    int fd = -1;
    std::jthread t([&] {
      if (::syscall(SYS_setgroups, 1, groups) != 0) return;
      ::syscall(SYS_setfsgid, kUser);
      ::syscall(SYS_setfsuid, kUser);
      __user_cap_header_struct head{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
      __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
      if (::syscall(SYS_capget, &head, data) != 0) return;
      for (auto& d : data) d.effective = 0;
      if (::syscall(SYS_capset, &head, data) != 0) return;
      fd = ::open(own.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    });
    t.join();
    if (fd < 0) {
      state.SkipWithError("the thread did not open the file");
      return;
    }
    ::close(fd);
  }
  (void)::prctl(PR_SET_DUMPABLE, 1);
}
BENCHMARK(BM_ThreadPerOpen)->Unit(benchmark::kMicrosecond)->UseRealTime();

double cpuSeconds() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

void BM_WalkAFolderOfAccountLinks(benchmark::State& state) {
  if (!needRoot(state)) return;
  countingReceiver rx;
  dir::walker w(rx, nullptr, walkerConfig());
  // The first walk opens what it finds; the ones measured find it again,
  // as every walk after a start does.
  w.walk();
  const double before = cpuSeconds();
  int walks = 0;
  for (auto _ : state) {
    w.walk();
    ++walks;
  }
  state.counters["cpu_s_per_walk"] = (cpuSeconds() - before) / std::max(walks, 1);
  state.counters["links"] = theTree().links;
  w.closeAll();
}
BENCHMARK(BM_WalkAFolderOfAccountLinks)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_NewRootFileWait(benchmark::State& state) {
  if (!needRoot(state)) return;
  const fs::path fresh = theTree().root / "r/new.log";
  double worst = 0;
  for (auto _ : state) {
    countingReceiver rx;
    dir::walker w(rx, nullptr, walkerConfig());
    std::atomic<bool> stop{false};
    std::jthread walks([&] {
      while (!stop.load()) w.walk();
    });
    // Made while a walk is under way, a little into it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto made = std::chrono::steady_clock::now();
    std::ofstream(fresh) << "new line\n";
    std::optional<std::chrono::steady_clock::time_point> seen;
    const auto until = made + std::chrono::minutes(10);
    while (!seen && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::lock_guard lock(rx.mu);
      seen = rx.newAdded;
    }
    stop = true;
    walks.join();
    w.closeAll();
    fs::remove(fresh);
    const double wait = std::chrono::duration<double>((seen ? *seen : until) - made).count();
    worst = std::max(worst, wait);
    state.SetIterationTime(wait);
  }
  state.counters["worst_wait_s"] = worst;
}
BENCHMARK(BM_NewRootFileWait)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
