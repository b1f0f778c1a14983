// Test helpers of the process package: proc trees written into a temporary
// folder, a host-information source whose CPU sample the test sets, and a
// cgroup root that maps unified paths by a prefix.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/input/system/cgroup/cgroup.h"
#include "pipeline/input/system/info.h"

namespace quorvand::pipeline::input::system::proc::testing {

// One process of a fixture tree. Files left std::nullopt are not written.
struct FakeProcess {
  std::string pid = "1234";
  std::string comm = "worker";
  std::string state = "S";
  uint64_t flags = 4194560;
  int64_t minflt = 10, utime = 100, stime = 20, cutime = 0, cstime = 0, guest = 0, cguest = 0;
  int64_t starttime = 5000;
  std::optional<std::string> stat;  // replaces the generated stat line
  std::optional<std::string> cmdline = std::string("/usr/bin/worker\0--flag\0", 23);
  std::optional<std::string> status =
      "Name:\tworker\nUid:\t1000\t1001\t1000\t1000\nGid:\t50\t51\t50\t50\nFDSize:\t64\nVmRSS:\t    2048 kB\n"
      "VmSwap:\t       0 kB\nvoluntary_ctxt_switches:\t17\nnonvoluntary_ctxt_switches:\t3\n";
  std::optional<std::string> io =
      "rchar: 100\nwchar: 200\nsyscr: 3\nsyscw: 4\nread_bytes: 4096\nwrite_bytes: 8192\ncancelled_write_bytes: 0\n";
  std::optional<std::string> oomScore = "666\n";
  std::optional<std::string> cgroup = "0::/system.slice/worker.service\n";
  std::optional<std::string> cpuset;
  std::optional<std::string> limits =
      "Limit                     Soft Limit           Hard Limit           Units     \n"
      "Max open files            1024                 524288               files     \n";
  // Thread id to the status text of that thread.
  std::map<std::string, std::string> threads = {{"1234", "CapInh:\t0000000000000000\nCapEff:\t0000000000000001\n"}};
  int openFiles = 3;

  std::string StatLine() const;
};

// Writes p below root/<pid>.
void WriteProcess(const std::filesystem::path& root, const FakeProcess& p);

// Header-only, so that the set-up tests and the benchmark use it too.
class FakeInfo final : public system::Info {
 public:
  system::CPUSample CPUSample() override {
    calls++;
    system::CPUSample s;
    s.CPUTotal = total += step;
    s.CPUCount = count;
    s.UptimeSeconds = uptime;
    return s;
  }
  system::KernelSample KernelSample() override { return {}; }
  system::LoadSample LoadSample() override { return {}; }
  system::MemorySample MemorySample() override { return {}; }
  system::OSInformation OSInformation() override { return {}; }
  std::string ProcPath() override { return "/proc"; }
  system::VMStatSample VMStatSample() override { return {}; }

  std::atomic<int64_t> total{1000};
  // Added to total at every reading (a host clock that moves on by itself).
  int64_t step = 0;
  int64_t count = 4;
  int64_t uptime = 1000;
  std::atomic<int> calls{0};
};

class FakeRoot final : public cgroup::Root {
 public:
  explicit FakeRoot(std::string version) : version_(std::move(version)) {}
  core::Result<std::shared_ptr<cgroup::Collector>> Resolve(const std::string&, const re2::RE2*) override {
    return core::Fail("not here");
  }
  core::Result<std::shared_ptr<cgroup::Collector>> ResolveByPID(int32_t, cgroup::PIDType, const std::string&,
                                                                const re2::RE2*) override {
    return core::Fail("not here");
  }
  // Strips a leading "/ns" (a cgroup namespace's view).
  std::string ResolveV2Path(const std::string& path) override {
    return path.starts_with("/ns/") ? path.substr(3) : path;
  }
  std::string Version() override { return version_; }

 private:
  std::string version_;
};

}  // namespace quorvand::pipeline::input::system::proc::testing
