#include <gtest/gtest.h>

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "core/readfile.h"
#include "pipeline/input/docker/endpoints/endpoints.h"
#include "tests/support/process.h"

namespace quorvand::pipeline::input::docker::endpoints {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using Time = core::text::Time;

const std::string kID = "4f1e2d3c4b5a" + std::string(52, 'e');
const std::string kOther = "9a8b7c6d5e4f" + std::string(52, 'f');

Time wallNow() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

// A stat line of a process that began at `began`, in clock ticks after
// boot as the kernel counts them; its command holds a parenthesis and a
// blank, as a process may name itself.
std::string statBeganAt(Time began) {
  struct timespec real {}, boot {};
  ::clock_gettime(CLOCK_REALTIME, &real);
  ::clock_gettime(CLOCK_BOOTTIME, &boot);
  const int64_t bootNs = (int64_t{real.tv_sec} - boot.tv_sec) * 1000000000 + (int64_t{real.tv_nsec} - boot.tv_nsec);
  const int64_t afterBoot = began.time_since_epoch().count() - bootNs;
  const int64_t ticks = afterBoot / (1000000000 / ::sysconf(_SC_CLK_TCK));
  return "4242 (we) ird) S 1 4242 4242 0 -1 4194560 100 0 0 0 0 0 0 0 20 0 1 0 " + std::to_string(ticks) +
         " 1000 100 18446744073709551615\n";
}

struct row {
  std::string name;
  std::optional<std::string> cgroup;  // nullopt: no cgroup file
  std::optional<Time> began;          // nullopt: no stat file
  std::optional<Time> startedAt;      // the record's start
  std::string id = kID;
  bool mine = false;
  std::string error = "";  // part of the refusal
};

TEST(CheckContainerProcessTest, OnlyEvidenceThatCannotMatchByChanceCounts) {
  const Time now = wallNow();
  const std::vector<row> rows = {
      {"cgroup v2, systemd driver", "0::/system.slice/docker-" + kID + ".scope\n", std::nullopt, std::nullopt, kID,
       true},
      {"cgroup v1, cgroupfs driver", "12:memory:/docker/" + kID + "\n11:cpu,cpuacct:/docker/" + kID + "\n",
       std::nullopt, std::nullopt, kID, true},
      {"podman, a nested cgroup", "0::/machine.slice/libpod-" + kID + ".scope/container\n", std::nullopt,
       std::nullopt, kID, true},
      {"a path holding ':'", "0::/odd:name/docker-" + kID + ".scope\n", std::nullopt, std::nullopt, kID, true},
      // Another container's process that took the pid, begun after the run.
      {"another container's, begun later", "0::/system.slice/docker-" + kOther + ".scope\n", now - 5s, now - 60s,
       kID, false, "after the container's run"},
      {"the id only in the controllers", "12:" + kID + ":/user.slice\n", now - 5s, now - 60s, kID, false,
       "its cgroup does not name it"},
      {"the id split over elements", "0::/" + kID.substr(0, 30) + "/" + kID.substr(30) + "\n", now - 5s,
       now - 60s, kID, false, "its cgroup does not name it"},
      // Without the name, the start decides.
      {"begun before the run", "0::/user.slice\n", now - 60s, now - 58s, kID, true},
      {"no cgroup file, begun before the run", std::nullopt, now - 60s, now - 58s, kID, true},
      {"no cgroup file, begun after the run", std::nullopt, now - 5s, now - 60s, kID, false,
       "after the container's run"},
      {"the run's start unknown", "0::/user.slice\n", now - 60s, std::nullopt, kID, false,
       "the container's start is not known"},
      {"no stat file", "0::/user.slice\n", std::nullopt, now, kID, false, "open stat: no such file or directory"},
      {"a start past any boot", "0::/user.slice\n", std::nullopt, now, kID, false,
       "its stat file tells no start time"},
      // A short id names nothing, whatever holds it.
      {"a short id", "0::/system.slice/docker-4f1e2d.scope\n", now - 5s, now - 60s, "4f1e2d", false,
       "its cgroup does not name it"},
  };
  for (const auto& r : rows) {
    testsupport::TempDir dir;
    if (r.cgroup) dir.Write("4242/cgroup", *r.cgroup);
    if (r.began) dir.Write("4242/stat", statBeganAt(*r.began));
    if (r.name == "a start past any boot")
      dir.Write("4242/stat", "4242 (x) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 1152921504606846976 1 1\n");
    if (!r.cgroup && !r.began) std::filesystem::create_directories(dir.path() / "4242");
    auto root = PinProcess(dir.path().string(), 4242, nullptr);
    ASSERT_TRUE(root) << r.name << ": " << root.error().Message();
    auto mine = CheckContainerProcess(*root, 4242, r.id, r.startedAt);
    EXPECT_EQ(mine.has_value(), r.mine) << r.name << (mine ? "" : ": " + mine.error().Message());
    if (!mine && !r.error.empty()) {
      EXPECT_NE(mine.error().Message().find(r.error), std::string::npos) << r.name << ": " << mine.error().Message();
    }
  }
}

// Waits until the child runs its program (it starts as a copy of the test).
bool execed(pid_t pid) {
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto comm = core::ReadFile("/proc/" + std::to_string(pid) + "/comm");
    if (comm && *comm == "sleep\n") return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// A real process: the kernel's own start time against a run that began
// after it (the container's process) or before it (a later holder of the
// pid); once it has ended, nothing is read through its directory.
TEST(CheckContainerProcessTest, ARealProcessIsJudgedByTheKernelsStartTime) {
  const Time before = wallNow();
  testsupport::Process child({"/bin/sleep", "600"});
  ASSERT_TRUE(execed(child.pid()));
  auto root = PinProcess("/proc", child.pid(), nullptr);
  ASSERT_TRUE(root) << root.error().Message();
  // The run began once its process was there: it is the container's.
  EXPECT_TRUE(CheckContainerProcess(*root, child.pid(), kID, wallNow() + 1s));
  // A run that began before the process did: another's process holds
  // the pid now.
  auto other = CheckContainerProcess(*root, child.pid(), kID, before - 2s);
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().Message().find("process " + std::to_string(child.pid()) + " is not container " + kID +
                                         "'s: its cgroup does not name it, and it began "),
            std::string::npos)
      << other.error().Message();

  ::kill(child.pid(), SIGKILL);
  ASSERT_TRUE(child.Wait(30s));
  EXPECT_FALSE(root->ReadFile("net/dev"));
  EXPECT_FALSE(CheckContainerProcess(*root, child.pid(), kID, wallNow() + 1s));
}

}  // namespace
}  // namespace
}  // namespace quorvand::pipeline::input::docker::endpoints
