// The cgroup input over this machine's own cgroup mount: a cgroup made by
// the test (the same path under every version 1 controller, cpuset
// included, as runtimes make them; or one directory for version 2) with a
// child process moved in. Skipped when the mount cannot be written.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "pipeline/errors.h"
#include "pipeline/event.h"
#include "pipeline/input/system/cgroup/input.h"
#include "pipeline/input/system/procfile.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::input::system::cgroup {
namespace { inline namespace QUORVAND_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* kMount = "/sys/fs/cgroup";

// The flush comes before the check because the kernel refuses a bad cgroup write only when the
// text reaches it; unflushed, the stream would still look good.
bool writeFile(const fs::path& p, const std::string& s) {
  std::ofstream f(p);
  f << s;
  f.flush();
  return static_cast<bool>(f);
}

// An unreadable file and an empty one both give "".
std::string readText(const fs::path& p) {
  auto t = readFile(p.string());
  return t ? std::string(trim(*t)) : "";
}

// One cgroup with one sleeping child in it; removed on destruction.
struct RealCgroup {
  // Holds just the directories this object made, so remove() leaves others alone.
  std::vector<fs::path> dirs;
  std::string name;
  pid_t child = -1;
  bool ok = false;

  // Each early return leaves ok false; the object still counts as constructed, so the destructor
  // clears a half-made cgroup.
  explicit RealCgroup(const std::string& n) : name(n) {
    // Version 2 has a single hierarchy: the one empty name makes base the mount itself.
    bool v2 = fs::exists(fs::path(kMount) / "cgroup.controllers");
    std::vector<std::string> ctrls = v2 ? std::vector<std::string>{""}
                                        : std::vector<std::string>{"cpu", "cpuacct", "memory", "blkio", "cpuset"};
    for (auto& c : ctrls) {
      fs::path base = fs::path(kMount) / c;
      if (!fs::is_directory(base)) continue;
      fs::path d = base / name;
      std::error_code ec;
      // An existing directory also gives false, so a cgroup left under the same name is not taken
      // over.
      if (!fs::create_directory(d, ec)) return;
      dirs.push_back(d);
      // A new version 1 cpuset has no CPUs or memory nodes, and the kernel lets no process in
      // until both are set. They are copied from the parent before the child is moved.
      if (c == "cpuset") {
        writeFile(d / "cpuset.cpus", readText(base / "cpuset.cpus"));
        writeFile(d / "cpuset.mems", readText(base / "cpuset.mems"));
      }
    }
    child = ::fork();
    if (child == 0) {
      ::pause();
      ::_exit(0);
    }
    for (auto& d : dirs)
      if (!writeFile(d / "cgroup.procs", std::to_string(child))) return;
    ok = !dirs.empty();
  }
  void kill() {
    // Waiting for the child matters: a cgroup with a live process cannot be removed. The reset to
    // -1 keeps a second call from signalling a pid that may have been reused.
    if (child > 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
      child = -1;
    }
  }
  void remove() {
    kill();
    // Plain rmdir, because the control files inside cannot be unlinked one by one.
    for (auto& d : dirs) ::rmdir(d.c_str());
    dirs.clear();
  }
  ~RealCgroup() { remove(); }
};

core::Result<std::unique_ptr<Event>> next(Input& in, bool draining = false) {
  Context ctx;
  ctx.Draining = draining;
  return in.Next(ctx);
}

double metric(const Event& e, const std::string& name) {
  for (auto& m : e.Metrics)
    if (m.Name == name) return m.Value;
  // NaN would not do for a missing metric, since the tests below expect NaN from a metric that is
  // there.
  return -12345;
}

std::shared_ptr<Input> make(std::shared_ptr<Root> root, const std::string& id, int32_t pid, core::Duration iv) {
  InputConfig c;
  c.Root = std::move(root);
  c.ID = id;
  c.PID = pid;
  c.Interval = iv;
  return *NewInput(std::move(c));
}

TEST(RealCgroup, ResolvesByPidAndByName) {
  std::string name = "quorvand-test-" + std::to_string(::getpid());
  RealCgroup cg(name);
  if (!cg.ok) GTEST_SKIP() << "cannot make a cgroup under " << kMount;
  auto root = NewRoot(NewInfo("/proc"), kMount, "");
  ASSERT_TRUE(root);
  // ResolveByPID refuses a pid of 0, so the second round has only the name to go by.
  for (int32_t pid : {static_cast<int32_t>(cg.child), 0}) {
    auto in = make(*root, name, pid, 1ns);
    EXPECT_FALSE(next(*in));
    auto e = next(*in);
    ASSERT_TRUE(e) << e.error().Message();
    EXPECT_TRUE(std::isnan(metric(**e, "stopped")));
    EXPECT_FALSE(std::isnan(metric(**e, "cpu.time_sec")));
  }
  // A live cgroup drained: a final event, every time it is asked.
  auto in = make(*root, name, cg.child, 1h);
  EXPECT_FALSE(next(*in));
  auto d = next(*in, true);
  ASSERT_TRUE(d);
  EXPECT_EQ(metric(**d, "stopped"), 1);
}

TEST(RealCgroup, RemovedAfterFirstPoll) {
  std::string name = "quorvand-test-gone-" + std::to_string(::getpid());
  RealCgroup cg(name);
  if (!cg.ok) GTEST_SKIP() << "cannot make a cgroup under " << kMount;
  // Captured at debug level from before the first poll, so the message about the vanished cgroup
  // is counted.
  testsupport::LogCapture log("quorvand/pipeline/input/system", "debug");
  auto root = NewRoot(NewInfo("/proc"), kMount, "");
  ASSERT_TRUE(root);
  auto in = make(*root, name, cg.child, 1h);
  EXPECT_FALSE(next(*in));
  cg.remove();
  EXPECT_FALSE(next(*in));
  EXPECT_GE(log.Count("does not exist"), 1);
  auto d = next(*in, true);
  ASSERT_TRUE(d);
  EXPECT_EQ(metric(**d, "stopped"), 1);
  // Unlike the live cgroup above, a removed one gives its final event once.
  EXPECT_FALSE(next(*in, true));
}

TEST(RealCgroup, HostCPUCountMatchesProcStat) {
  auto info = NewInfo("/proc");
  auto root = NewRoot(info, kMount, "");
  ASSERT_TRUE(root);
  // "/" without a filter goes straight to a collector, with no name search.
  auto col = (*root)->Resolve("/", nullptr);
  ASSERT_TRUE(col);
  auto in = *NewInputForHost(info, *col, {}, 1ns, nullptr, "linux.host.", {}, {});
  (void)next(*in);
  auto e = next(*in);
  if (!e) GTEST_SKIP() << "the root cgroup has no cpu.stat here";
  int cpus = 0;
  auto stat = readFile("/proc/stat");
  ASSERT_TRUE(stat);
  // A digit must follow "cpu": "cpu0" and "cpu12" count, the summary line "cpu " does not.
  forEachLine(*stat, [&](std::string_view l) {
    if (l.size() > 3 && l.starts_with("cpu") && l[3] >= '0' && l[3] <= '9') cpus++;
    return true;
  });
  EXPECT_EQ(metric(**e, "linux.host.cpu.count"), cpus);
}

}}  // namespace
}  // namespace quorvand::pipeline::input::system::cgroup
