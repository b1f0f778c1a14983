// The collectors and the root over cgroup and proc fixture trees made in a
// temp dir, with a host info whose CPU and memory samples the test sets.
#include "pipeline/input/system/cgroup/cgroup.h"

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>
#include <filesystem>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "core/syserr.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace quorvand::pipeline::input::system::cgroup {
namespace { inline namespace QUORVAND_UNITY_ID {

namespace fs = std::filesystem;
using testsupport::TempDir;

// Stands in for the host in these tests. The fixture shares one instance with the roots and
// collectors it builds, so a test moves the host on by changing the fields between two Sample
// calls. Collectors turn cgroup ticks into percentages against the growth of CPUTotal, scaled by
// CPUCount, so both numbers feed the expected values below.
struct FakeInfo : system::Info {
  system::CPUSample cpu;
  system::MemorySample mem;
  std::string proc;
  FakeInfo() {
    // Must not be 0: a host CPU total of 0 counts as an invalid reading and turns percentages into
    // NaN, which V1InvalidHostCPUDropsTicksAndPercentages brings about on purpose.
    cpu.CPUTotal = 1000;
    cpu.CPUCount = 4;
    mem.MemTotal = 8 << 20;
  }
  system::CPUSample CPUSample() override { return cpu; }
  system::KernelSample KernelSample() override { return {}; }
  system::LoadSample LoadSample() override { return {}; }
  system::MemorySample MemorySample() override { return mem; }
  system::OSInformation OSInformation() override { return {"6.1.0", "Linux"}; }
  // Empty until a test sets it, and an empty path makes ResolveByPID fail with "proc path is not
  // known". Tests that look up processes must therefore set proc first.
  std::string ProcPath() override { return proc; }
  system::VMStatSample VMStatSample() override { return {}; }
};

// The temp dir itself plays the mount point, so the first path element is a controller directory
// in version 1 tests and a cgroup in version 2 tests. Files can be rewritten between readings to
// imitate the kernel's counters moving.
struct CgroupTest : ::testing::Test {
  TempDir tmp;
  std::shared_ptr<FakeInfo> info = std::make_shared<FakeInfo>();
  std::string mount() { return tmp.path().string(); }
  void write(const std::string& rel, const std::string& content) { tmp.Write(rel, content); }
  void mkdir(const std::string& rel) { fs::create_directories(tmp.path() / rel); }
  // Records a failure and returns null when NewRoot refuses, because a fatal googletest assertion
  // cannot be used in a function that returns a value.
  std::shared_ptr<Root> root(const std::string& v) {
    auto r = NewRoot(info, mount(), v);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    return r ? *r : nullptr;
  }
};

// ------------------------------------------------------------- version 1

struct V1Case {
  const char* name;
  // Raw file contents, written as they stand. An empty string still creates the file, so such a
  // case covers an empty file and not an absent one.
  std::string shares, quota, period, limit, usage, hierarchy, stat;
  // NaN as an expected value means that the collector must report the figure as not computable.
  double sharesPercent, quotaPercent;
  int64_t limitOut, workingSet;
};

class V1Values : public CgroupTest, public ::testing::WithParamInterface<V1Case> {};

// Covers what a single reading can give. Shares, quota, memory and total CPU time are absolute and
// come out at once, while user and system percentages need a second reading to compare with. The
// root's shares are passed in as 1024, so no root file takes part.
TEST_P(V1Values, FirstSample) {
  const V1Case& c = GetParam();
  std::string cpu = "cpu/kubepods/ctr/", mem = "memory/kubepods/ctr/";
  write(cpu + "cpu.shares", c.shares);
  write(cpu + "cpu.cfs_quota_us", c.quota);
  write(cpu + "cpu.cfs_period_us", c.period);
  write(cpu + "cpu.stat", "nr_periods 10\nnr_throttled 2\nthrottled_time 5\n");
  // Nanoseconds: 2500000000 becomes the 2.5 seconds expected in TimeSeconds.
  write("cpuacct/kubepods/ctr/cpuacct.usage", "2500000000\n");
  write("cpuacct/kubepods/ctr/cpuacct.stat", "user 10\nsystem 5\n");
  write(mem + "memory.limit_in_bytes", c.limit);
  write(mem + "memory.usage_in_bytes", c.usage);
  write(mem + "memory.use_hierarchy", c.hierarchy);
  write(mem + "memory.stat", c.stat);
  write(mem + "memory.max_usage_in_bytes", "999\n");
  auto col = newV1(info, mount(), "/kubepods/ctr", 1024);
  EXPECT_TRUE(col->Exists());
  EXPECT_EQ(col->Name(), "/kubepods/ctr");
  Sample s = col->Sample();
  EXPECT_TRUE(s.First);
  EXPECT_EQ(s.Period.count(), 0);
  EXPECT_TRUE(std::isnan(s.CPU.UserPercent));
  EXPECT_TRUE(std::isnan(s.CPU.SystemPercent));
  // NaN compares unequal to everything, itself included, so an expected NaN needs a branch of its
  // own here and for the quota.
  if (std::isnan(c.sharesPercent)) EXPECT_TRUE(std::isnan(s.CPU.SharesPercent));
  else EXPECT_DOUBLE_EQ(s.CPU.SharesPercent, c.sharesPercent);
  if (std::isnan(c.quotaPercent)) EXPECT_TRUE(std::isnan(s.CPU.QuotaPercent));
  else EXPECT_DOUBLE_EQ(s.CPU.QuotaPercent, c.quotaPercent);
  EXPECT_DOUBLE_EQ(s.CPU.TimeSeconds, 2.5);
  EXPECT_EQ(s.Memory.Limit, c.limitOut);
  EXPECT_EQ(s.Memory.WorkingSet, c.workingSet);
  EXPECT_EQ(s.Memory.Peak, 999);
  EXPECT_FALSE(s.IO.HasBytes);
  EXPECT_FALSE(s.IO.HasWait);
  EXPECT_FALSE(s.Pressure.CPU.OK);
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int64_t kMiB = 1 << 20;

// HalfShares gives 4 CPUs * 100 * 512 / 1024 = 200 percent and a working set of 1000 - 300 = 700.
// RootShares equals the root's 1024 and so counts as no share setting, and its limit, one above
// the case before, already reads as none. With use_hierarchy 1 the total_ line is subtracted: 100
// - 30 = 70 MiB. In UnlimitedKernelValue the 120 MiB of inactive files exceed the usage, so
// nothing is subtracted and 100 MiB stay. NoUsage ends at 0, not at -300.
INSTANTIATE_TEST_SUITE_P(
    Table, V1Values,
    ::testing::Values(
        V1Case{"HalfShares", "512\n", "-1\n", "100000\n", "7999999999998\n", "1000\n", "0\n", "inactive_file 300\n",
               200, kNaN, 7999999999998, 700},
        V1Case{"RootShares", "1024\n", "50000\n", "100000\n", "7999999999999\n", "1000\n", "0\n",
               "inactive_file 300\n", kNaN, 50, 0, 700},
        V1Case{"UnlimitedKernelValue", "0\n", "garbage\n", "100000\n", "9223372036854771712\n",
               std::to_string(100 * kMiB), "1\n",
               "inactive_file 1\ntotal_inactive_file " + std::to_string(120 * kMiB) + "\n", kNaN, kNaN, 0,
               100 * kMiB},
        V1Case{"HierarchyUsesTotal", "", "", "", "", std::to_string(100 * kMiB), "1\n",
               "inactive_file 1\ntotal_inactive_file " + std::to_string(30 * kMiB) + "\n", kNaN, kNaN, 0,
               70 * kMiB},
        V1Case{"NoUsage", "2048", "", "", "", "0\n", "0\n", "inactive_file 300\n", 800, kNaN, 0, 0},
        V1Case{"EmptyFiles", "", "", "", "", "", "", "", kNaN, kNaN, 0, 0}),
    [](const auto& i) { return std::string(i.param.name); });

// Both CPU controllers live in one "cpu,cpuacct" directory here, and the root has to find it by
// itself. Three readings follow: a baseline, a normal step, and a step whose numbers contradict
// each other.
TEST_F(CgroupTest, V1CombinedControllerDirectoryAndRates) {
  std::string d = "cpu,cpuacct/docker/abc/";
  write(d + "cpu.shares", "512\n");
  write(d + "cpu.stat", "nr_periods 10\nnr_throttled 2\n");
  write(d + "cpuacct.stat", "user 100\nsystem 50\n");
  write(d + "cpuacct.usage", "1000\n");
  // Differs from the 1024 used elsewhere so that the result shows where the value came from: 4 *
  // 100 * 512 / 2048 is 100 percent, while 1024 would give 200.
  write("cpu,cpuacct/cpu.shares", "2048\n");
  write("blkio/docker/abc/blkio.io_service_bytes_recursive", "8:0 Read 100\n8:0 Write 10\n8:0 Sync 7\nTotal 110\n");
  write("blkio/docker/abc/blkio.io_wait_time_recursive", "8:0 Read 1000\n8:0 Write 0\n");
  auto r = root("");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Version(), "1");
  auto col = r->Resolve("abc", nullptr);
  ASSERT_TRUE(col.has_value()) << col.error().Message();
  EXPECT_EQ((*col)->Name(), "/docker/abc");
  Sample s1 = (*col)->Sample();
  EXPECT_DOUBLE_EQ(s1.CPU.SharesPercent, 4 * 100 * 512.0 / 2048);  // the root's shares were read

  info->cpu.CPUTotal += 400;  // 400 host ticks pass
  write(d + "cpuacct.stat", "user 180\nsystem 70\n");
  write(d + "cpu.stat", "nr_periods 15\nnr_throttled 1\n");
  write("blkio/docker/abc/blkio.io_service_bytes_recursive", "8:0 Read 150\n8:0 Write 10\n8:16 Read 40\n");
  Sample s2 = (*col)->Sample();
  EXPECT_FALSE(s2.First);
  EXPECT_EQ(s2.System.CPU.CPUTotal, 400);
  // User ticks went from 100 to 180 while the host counted 400 over 4 CPUs, so 80 * 4 * 100 / 400
  // is 80 percent of one core. System time went from 50 to 70 and gives 20 percent.
  EXPECT_DOUBLE_EQ(s2.CPU.UserPercent, 80 * 4 * 100 / 400.0);
  EXPECT_DOUBLE_EQ(s2.CPU.SystemPercent, 20 * 4 * 100 / 400.0);
  EXPECT_EQ(s2.CPU.Periods, 5);
  // The counter fell from 2 to 1. The difference is held at 0, so consumers don't see a negative
  // count.
  EXPECT_EQ(s2.CPU.ThrottledPeriods, 0);  // went backwards
  EXPECT_TRUE(s2.IO.HasBytes);
  EXPECT_EQ(s2.IO.ReadBytes, 50 + 40);  // a new device counts whole
  EXPECT_EQ(s2.IO.WriteBytes, 0);
  // The wait file was not rewritten, so both readings hold the same totals. HasWait says that the
  // figures were available, not that they changed.
  EXPECT_TRUE(s2.IO.HasWait);
  EXPECT_EQ(s2.IO.ReadWait.count(), 0);

  // More ticks in the cgroup than on the host: no percentages.
  info->cpu.CPUTotal += 10;
  // User time grows by 100 ticks against 10 on the host, which would work out at 4000 percent. The
  // collector answers NaN instead of passing on such a figure.
  write(d + "cpuacct.stat", "user 280\nsystem 70\n");
  Sample s3 = (*col)->Sample();
  EXPECT_TRUE(std::isnan(s3.CPU.UserPercent));
}

TEST_F(CgroupTest, V1InvalidHostCPUDropsTicksAndPercentages) {
  info->cpu.CPUTotal = 0;
  write("cpu/x/cpuacct.stat", "user 100\n");
  auto col = newV1(info, mount(), "/x", 1024);
  col->Sample();
  Sample s = col->Sample();
  EXPECT_TRUE(std::isnan(s.CPU.UserPercent));
  EXPECT_TRUE(std::isnan(s.CPU.TimeSeconds));
  // The cgroup directory is there, but no cpu.stat was written into it, and that file alone
  // decides existence.
  EXPECT_FALSE(col->Exists());
}

// ------------------------------------------------------------- version 2

TEST_F(CgroupTest, V2ReadsAndKeepsPreviousValues) {
  std::string d = "kubepods/pod1/ctr/";
  write("cgroup.controllers", "cpu memory io\n");
  // User and system time add up to 3000000 microseconds, the 3.0 seconds expected in TimeSeconds.
  write(d + "cpu.stat", "usage_usec 3000000\nuser_usec 2000000\nsystem_usec 1000000\nnr_periods 4\nnr_throttled 1\n");
  write(d + "memory.max", "max\n");
  write(d + "memory.current", "5000\n");
  write(d + "memory.peak", "7000\n");
  write(d + "memory.stat", "anon 1\ninactive_file 1000\n");
  write(d + "io.stat", "8:0 rbytes=100 wbytes=20 rios=1 wios=1\n");
  write(d + "cpu.pressure", "some avg10=0.00 avg60=0.00 avg300=0.00 total=100\n");
  write(d + "memory.pressure",
        "some avg10=0.00 avg60=0.00 avg300=0.00 total=10\nfull avg10=0.00 avg60=0.00 avg300=0.00 total=5\n");
  write(d + "io.pressure", "some avg10=0.00 avg60=0.00 avg300=0.00 total=50\n");
  auto col = newV2(info, mount(), "/kubepods/pod1/ctr");
  Sample s1 = col->Sample();
  EXPECT_TRUE(s1.First);
  EXPECT_DOUBLE_EQ(s1.CPU.TimeSeconds, 3.0);
  EXPECT_TRUE(std::isnan(s1.CPU.QuotaPercent));
  EXPECT_TRUE(std::isnan(s1.CPU.SharesPercent));
  EXPECT_EQ(s1.Memory.Limit, 0);
  EXPECT_EQ(s1.Memory.Usage, 5000);
  EXPECT_EQ(s1.Memory.WorkingSet, 4000);
  EXPECT_EQ(s1.Memory.Peak, 7000);
  // The io.stat and pressure files are present, but their values are running totals. Only the
  // difference between two readings is reported, so the first sample carries none.
  EXPECT_FALSE(s1.IO.HasBytes);
  EXPECT_FALSE(s1.Pressure.CPU.OK);

  info->cpu.CPUTotal += 100;
  // Leaves out usage_usec. The 3.5 seconds expected in the third sample are user plus system time
  // from this file, 2.5 + 1.0, so the total does not depend on that line.
  write(d + "cpu.stat", "user_usec 2500000\nsystem_usec 1000000\nnr_periods 6\nnr_throttled 3\n");
  // Differences are taken per device and then summed. Device 8:0 adds 160 - 100 = 60 read and 0
  // written bytes, and 8:16, new in this reading, adds its whole 9 written bytes.
  write(d + "io.stat", "8:0 rbytes=160 wbytes=20\n8:16 rbytes=0 wbytes=9\n");
  write(d + "cpu.pressure", "some avg10=0.00 avg60=0.00 avg300=0.00 total=1600100\n");
  write(d + "memory.pressure",
        "some avg10=0.00 avg60=0.00 avg300=0.00 total=5\nfull avg10=0.00 avg60=0.00 avg300=0.00 total=8\n");
  fs::remove(tmp.path() / d / "io.pressure");
  write(d + "memory.max", "1073741824\n");
  Sample s2 = col->Sample();
  EXPECT_GT(s2.Period.count(), 0);
  // User time rose by 500000 microseconds, but only the sign is checked, not an exact percentage.
  // System time did not move, so that figure must be exactly 0.
  EXPECT_GT(s2.CPU.UserPercent, 0);
  EXPECT_EQ(s2.CPU.SystemPercent, 0);
  EXPECT_EQ(s2.CPU.Periods, 2);
  EXPECT_EQ(s2.CPU.ThrottledPeriods, 2);
  EXPECT_EQ(s2.IO.ReadBytes, 60);
  EXPECT_EQ(s2.IO.WriteBytes, 9);
  EXPECT_FALSE(s2.IO.HasWait);
  EXPECT_EQ(s2.Memory.Limit, 1073741824);
  EXPECT_TRUE(s2.Pressure.CPU.OK);
  EXPECT_FALSE(s2.Pressure.CPU.FullOK);
  // The totals are microseconds: 1600100 - 100 = 1600000.
  EXPECT_EQ(s2.Pressure.CPU.Some, std::chrono::microseconds(1600000));
  EXPECT_TRUE(s2.Pressure.Memory.FullOK);
  EXPECT_EQ(s2.Pressure.Memory.Some.count(), 0);  // went down
  // Some and full are handled apart: some fell from 10 to 5 and is held at 0, while full rose from
  // 5 to 8 and still yields 3.
  EXPECT_EQ(s2.Pressure.Memory.Full, std::chrono::microseconds(3));
  EXPECT_FALSE(s2.Pressure.IO.OK);  // gone now

  // cpu.stat unreadable: the previous values stay, so nothing was used.
  info->cpu.CPUTotal += 100;
  fs::remove(tmp.path() / d / "cpu.stat");
  // Memory usage has no fallback to the previous value: unparsable text reads as 0, whereas the
  // missing cpu.stat keeps the CPU figures of the last good reading.
  write(d + "memory.current", "garbage");
  Sample s3 = col->Sample();
  EXPECT_EQ(s3.CPU.UserPercent, 0);
  EXPECT_EQ(s3.CPU.SystemPercent, 0);
  EXPECT_DOUBLE_EQ(s3.CPU.TimeSeconds, 3.5);
  EXPECT_EQ(s3.Memory.Usage, 0);
  EXPECT_FALSE(col->Exists());
}

TEST_F(CgroupTest, V2MissingPeakAndPressureAreTriedInTheFirstReadingOnly) {
  std::string d = "ctr/";
  write(d + "cpu.stat", "user_usec 1\n");
  write(d + "memory.current", "10\n");
  testsupport::LogCapture log("quorvand/pipeline/input/system", "debug");
  auto col = newV2(info, mount(), "/ctr");
  col->Sample();
  EXPECT_EQ(log.Count("memory.peak"), 1);
  // The files appear only after the first reading. The collector has already given up on them by
  // then, so they must have no effect for the rest of its life.
  write(d + "memory.peak", "70\n");
  for (const char* f : {"cpu.pressure", "memory.pressure", "io.pressure"})
    write(d + f, "some avg10=0.00 avg60=0.00 avg300=0.00 total=1\n");
  // Two more readings are needed for a meaningful check. Pressure is a difference, so had the new
  // files been picked up here, only the following sample could show it.
  col->Sample();
  Sample s = col->Sample();
  EXPECT_EQ(s.Memory.Peak, 0);
  EXPECT_FALSE(s.Pressure.CPU.OK);
  EXPECT_EQ(log.Count("memory.peak"), 1);
}

TEST_F(CgroupTest, V2PressureMissingLaterIsStillTried) {
  std::string d = "ctr/";
  write(d + "cpu.stat", "user_usec 1\n");
  write(d + "cpu.pressure", "some avg10=0.00 avg60=0.00 avg300=0.00 total=1\n");
  auto col = newV2(info, mount(), "/ctr");
  col->Sample();  // only one of three present: keep trying
  write(d + "io.pressure", "some avg10=0.00 avg60=0.00 avg300=0.00 total=1\n");
  // Becomes the baseline for io.pressure, with a total of 1. The next reading finds 4 and reports
  // 4 - 1 = 3 microseconds.
  col->Sample();
  write(d + "io.pressure", "some avg10=0.00 avg60=0.00 avg300=0.00 total=4\n");
  Sample s = col->Sample();
  EXPECT_TRUE(s.Pressure.IO.OK);
  EXPECT_EQ(s.Pressure.IO.Some, std::chrono::microseconds(3));
}

// ------------------------------------------------------------------ root

TEST_F(CgroupTest, VersionDetectionAndUnknownVersions) {
  EXPECT_EQ(root("")->Version(), "1");
  // An empty file is enough, since detection looks at its presence and not its contents. A new
  // root is made afterwards because the version is settled at creation.
  write("cgroup.controllers", "");
  EXPECT_EQ(root("")->Version(), "2");
  // "12" starts with a valid version but is refused as well: the whole string has to match.
  for (const char* v : {"3", "12"}) {
    auto r = NewRoot(info, mount(), v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), std::string("cgroup: unknown version \"") + v + "\"");
  }
  auto r = NewRoot(nullptr, mount(), "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "cgroup: system info is required");
}

TEST_F(CgroupTest, ControllersLookupErrorOtherThanAbsenceCountsAsVersion2) {
  // A mount that is a plain file: the look-up fails with "not a directory".
  write("file", "x");
  auto r = NewRoot(info, (tmp.path() / "file").string(), "");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->Version(), "2");
}

// The mount does not exist, yet both creating the root and resolving "/" succeed, since neither
// lists a directory. A search by name must list the mount, and its failure has to stay
// distinguishable from ErrNotFound, which means that a completed search found nothing.
TEST_F(CgroupTest, ResolveRootNeedsNoListing) {
  auto r = NewRoot(info, (tmp.path() / "absent").string(), "1");
  ASSERT_TRUE(r);
  auto c = (*r)->Resolve("/", nullptr);
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->Name(), "/");
  auto miss = (*r)->Resolve("abc", nullptr);
  ASSERT_FALSE(miss);
  EXPECT_FALSE(core::Is(miss.error(), ErrNotFound));  // the listing error of the search root
}

struct SearchCase {
  const char* name;
  std::vector<std::string> dirs;
  // An empty filter is passed as a null pointer, and an empty want means that the search must end
  // in ErrNotFound.
  std::string id, filter, want;
};

class Search : public CgroupTest, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(Search, FindsTheShallowestFirstMatch) {
  const SearchCase& c = GetParam();
  write("cgroup.controllers", "");
  for (auto& d : c.dirs) mkdir(d);
  write("a-file-abc", "");  // regular files are never chosen
  auto r = root("2");
  std::unique_ptr<RE2> filter;
  if (!c.filter.empty()) filter = std::make_unique<RE2>(c.filter);
  auto col = r->Resolve(c.id, filter.get());
  if (c.want.empty()) {
    ASSERT_FALSE(col);
    EXPECT_TRUE(core::Is(col.error(), ErrNotFound));
    EXPECT_EQ(col.error().Message(), "cgroup not found");
    return;
  }
  ASSERT_TRUE(col) << col.error().Message();
  EXPECT_EQ((*col)->Name(), c.want);
}

// Children of a directory are checked in name order before any of them is entered, so a/abc2 beats
// a/0/abc3 although "0" sorts first. Branches are then entered one after the other, so /a/b/abc3
// is found before the shallower /b/abc2. The filter sees the full path: "^/abc/" rejects /abc,
// which has no trailing slash, but accepts /abc/abc below it.
INSTANTIATE_TEST_SUITE_P(
    Table, Search,
    ::testing::Values(
        SearchCase{"SiblingsFirstInNameOrder", {"k/x-abc-2", "k/x-abc-1"}, "abc", "", "/k/x-abc-1"},
        SearchCase{"ShallowerLevelWins", {"z/y/abc/abc"}, "abc", "", "/z/y/abc"},
        SearchCase{"Level2OverLevel3", {"a/0/abc3", "a/abc2"}, "abc", "", "/a/abc2"},
        // Depth first: an earlier sibling's subtree is searched before a later one.
        SearchCase{"EarlierBranchFirst", {"a/b/abc3", "b/abc2"}, "abc", "", "/a/b/abc3"},
        SearchCase{"PodUIDWithUnderscores",
                   {"kubepods.slice/kubepods-besteffort.slice/kubepods-besteffort-pod1234_ab.slice"},
                   "1234-ab",
                   "",
                   "/kubepods.slice/kubepods-besteffort.slice/kubepods-besteffort-pod1234_ab.slice"},
        SearchCase{"FilterRejectsButChildrenSearched", {"abc/abc"}, "abc", "^/abc/", "/abc/abc"},
        SearchCase{"FilterOnPath", {"system/abc", "kube/abc"}, "abc", "kube", "/kube/abc"},
        SearchCase{"Miss", {"a/b", "c"}, "zzz", "", ""}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(CgroupTest, CachedSearchAndRewalkOnMiss) {
  write("cgroup.controllers", "");
  mkdir("k/one");
  mkdir("k/two");
  auto r = root("2");
  // Walks the tree and remembers what it listed, the sibling "two" included. Later searches try
  // that memory first, so a resolved name does not prove that the directory still exists.
  ASSERT_TRUE(r->Resolve("one", nullptr));
  // Gone from disk but still in the cache of the last walk.
  fs::remove(tmp.path() / "k/two");
  auto c = r->Resolve("two", nullptr);
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->Name(), "/k/two");
  // A miss walks again and replaces the cache.
  mkdir("k/three");
  // "three" was created after the last walk, so the cache misses and the tree is read afresh. The
  // new listing replaces the old one as a whole, which is why "two" can no longer be found.
  ASSERT_TRUE(r->Resolve("three", nullptr));
  EXPECT_FALSE(r->Resolve("two", nullptr));
}

TEST_F(CgroupTest, SearchFollowsLinkedDirectoriesAndSkipsOnlyLeaves) {
  write("cgroup.controllers", "");
  mkdir("real/inner/abc");
  mkdir("leaf-a");
  mkdir("leaf-b");
  // "link" sorts before "real", so the same directory is reached through the link first, and the
  // resulting name keeps the link's path.
  fs::create_directory_symlink(tmp.path() / "real", tmp.path() / "link");
  auto r = root("2");
  // "link" sorts first and is searched through the link.
  auto c = r->Resolve("abc", nullptr);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ((*c)->Name(), "/link/inner/abc");
  // The walk cached every directory it listed, leaves included.
  ASSERT_TRUE(r->Resolve("leaf-b", nullptr));
  EXPECT_EQ((*r->Resolve("leaf-b", nullptr))->Name(), "/leaf-b");
}

// The root is shared by every statistics input of the host and the
// runtimes; their pipelines resolve at once.
TEST_F(CgroupTest, ConcurrentResolutionsShareOneRoot) {
  write("cgroup.controllers", "");
  for (int i = 0; i < 8; i++) mkdir("kubepods/pod" + std::to_string(i) + "/ctr-" + std::to_string(i));
  auto r = root("2");
  // The tasks only count mismatches, and the total is checked once they have ended.
  std::atomic<int> wrong{0};
  {
    // The jthreads join when this vector is destroyed at the end of the inner block, so the count
    // is final when it is compared.
    std::vector<std::jthread> tasks;
    for (int t = 0; t < 4; t++) {
      tasks.emplace_back([&, t] {
        for (int k = 0; k < 50; k++) {
          // Staggers the tasks: task 0 begins with pod 0 and task 3 with pod 6, and with 50 rounds
          // each task passes all 8 pods several times.
          const int i = (t * 2 + k) % 8;
          auto hit = r->Resolve("ctr-" + std::to_string(i), nullptr);
          if (!hit || (*hit)->Name() != "/kubepods/pod" + std::to_string(i) + "/ctr-" + std::to_string(i)) wrong++;
          // A miss forces a new walk and replaces the cache while other tasks may be searching it,
          // which makes this the call that puts the sharing under strain.
          auto miss = r->Resolve("absent-" + std::to_string(t), nullptr);
          if (miss || !core::Is(miss.error(), ErrNotFound)) wrong++;
        }
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(CgroupTest, ResolveV2PathAgainstOwnCgroup) {
  write("cgroup.controllers", "");
  EXPECT_EQ(root("2")->ResolveV2Path("/x/y"), "/x/y");  // no own cgroup
  // The test's own process id sits on the second line with spaces around it and must still be
  // recognised. The cgroup listing it becomes the base for relative paths.
  write("kubepods/pod1/ctr/cgroup.procs", "1\n " + std::to_string(::getpid()) + " \n");
  write("kubepods/cgroup.procs", "2\n");
  auto r = root("2");
  EXPECT_EQ(r->ResolveV2Path("/"), "/kubepods/pod1/ctr");
  // The path is joined to the own cgroup and then normalised: /kubepods/pod1/ctr plus /../ctr2
  // gives /kubepods/pod1/ctr2. A path that doesn't climb, such as /other, is returned unchanged.
  EXPECT_EQ(r->ResolveV2Path("/../ctr2"), "/kubepods/pod1/ctr2");
  EXPECT_EQ(r->ResolveV2Path("/other"), "/other");
}

struct PIDCase {
  const char* name;
  std::string version, cgroupLine;
  // Kept as an int so that a case can hold 2, which names no PIDType. The cast in the test is well
  // defined because the enum has int as its fixed underlying type.
  int pidType;
  std::string id, filter, want, error;
};

class ByPID : public CgroupTest, public ::testing::WithParamInterface<PIDCase> {};

TEST_P(ByPID, WalksUpToTheMatch) {
  const PIDCase& c = GetParam();
  info->proc = (tmp.path() / "proc").string();
  // Version 2 takes the path from the process's "cgroup" file, where it follows "0::", and version
  // 1 from "cpuset", which holds the bare path.
  write(c.version == "2" ? "proc/123/cgroup" : "proc/123/cpuset", c.cgroupLine + "\n");
  if (c.version == "2") write("cgroup.controllers", "");
  auto r = root(c.version);
  std::unique_ptr<RE2> filter;
  if (!c.filter.empty()) filter = std::make_unique<RE2>(c.filter);
  auto col = r->ResolveByPID(123, static_cast<PIDType>(c.pidType), c.id, filter.get());
  if (!c.error.empty()) {
    ASSERT_FALSE(col);
    EXPECT_EQ(col.error().Message(), c.error);
    return;
  }
  ASSERT_TRUE(col) << col.error().Message();
  EXPECT_EQ((*col)->Name(), c.want);
}

// WalksUp starts at /docker/abc/inner/deeper and climbs two levels until the last element matches.
// ContainerChild stays on the "container" child although only its parent carries the id. With the
// parent type the search starts one level up, so "ctr" no longer matches and the error names
// /kubepods/pod1, the path where the search began.
INSTANTIATE_TEST_SUITE_P(
    Table, ByPID,
    ::testing::Values(
        PIDCase{"Own", "2", "0::/kubepods/pod1/ctr", 0, "ctr", "", "/kubepods/pod1/ctr", ""},
        PIDCase{"ParentOfContainer", "2", "0::/kubepods/pod1/ctr", 1, "pod1", "", "/kubepods/pod1", ""},
        PIDCase{"ParentDoesNotMatchChild", "2", "0::/kubepods/pod1/ctr", 1, "ctr", "", "",
                "cgroup /kubepods/pod1 does not belong to ctr"},
        PIDCase{"ContainerChild", "2", "0::/system.slice/crio-abc.scope/container", 0, "abc", "",
                "/system.slice/crio-abc.scope/container", ""},
        PIDCase{"WalksUp", "1", "/docker/abc/inner/deeper", 0, "abc", "", "/docker/abc", ""},
        PIDCase{"NotBelonging", "1", "/docker/abc", 0, "zzz", "", "",
                "cgroup /docker/abc does not belong to zzz"},
        PIDCase{"FilterMismatch", "2", "0::/kubepods/pod1/ctr", 0, "ctr", "^/system", "",
                "cgroup /kubepods/pod1/ctr does not match filter ^/system"},
        PIDCase{"UnknownPIDType", "2", "0::/a", 2, "a", "", "", "cgroup: unknown pid type 2"}),
    [](const auto& i) { return std::string(i.param.name); });

// The pid is checked before the proc path: the first call lacks both and complains about the pid.
TEST_F(CgroupTest, ResolveByPIDNeedsPidAndProc) {
  auto r = root("1");
  EXPECT_EQ(r->ResolveByPID(0, PIDType::Own, "a", nullptr).error().Message(), "cgroup: pid is not known");
  EXPECT_EQ(r->ResolveByPID(5, PIDType::Own, "a", nullptr).error().Message(), "cgroup: proc path is not known");
  // Set after the root was made and still honoured, so the path is asked for on each call. Nothing
  // exists below it, and the not-exist error of the failed read reaches the caller, who can tell a
  // vanished process from a mismatch.
  info->proc = (tmp.path() / "proc").string();
  auto gone = r->ResolveByPID(5, PIDType::Own, "a", nullptr);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(core::IsNotExist(gone.error()));
}

// An empty id matches any name. The underscore form is tried because pod ids are written with "-"
// while slice names may hold "_", as in 1234-ab against pod1234_ab.
TEST(MatchID, Rules) {
  EXPECT_TRUE(matchID("anything", ""));
  EXPECT_TRUE(matchID("docker-abc.scope", "abc"));
  EXPECT_TRUE(matchID("kubepods-pod1234_ab.slice", "1234-ab"));
  EXPECT_FALSE(matchID("kubepods-pod1234_ab.slice", "1234-ac"));
}

TEST(Readers, BadFilesReadAsZero) {
  TempDir t;
  auto p = [&](const std::string& rel, const std::string& c) { return t.Write(rel, c).string(); };
  EXPECT_EQ(readInt64File(p("a", " 42\n")), 42);
  EXPECT_EQ(readInt64File(p("b", "max\n")), 0);
  EXPECT_EQ(readInt64File(p("c", "")), 0);
  // The whole text must be a number once surrounding whitespace is gone. Leading digits are not
  // salvaged, so this reads as 0 and not as 12.
  EXPECT_EQ(readInt64File(p("d", "12abc")), 0);
  EXPECT_EQ(readInt64File((t.path() / "none").string()), 0);
  EXPECT_EQ(readInt64File(p("e", "-1")), -1);
  // Counters are unsigned and report failure as an error instead of 0, so a caller can tell a bad
  // file from a counter that stands at zero.
  EXPECT_FALSE(readCounterFile(p("f", "-1")));
  EXPECT_EQ(*readCounterFile(p("g", "18446744073709551615\n")), UINT64_MAX);
  int lines = 0;
  EXPECT_TRUE(eachLine(p("h", "a 1\n\n   \nb  2 3\n"), [&](auto& f) { lines += static_cast<int>(f.size()); }));
  // Sums the fields handed to the callback: 2 from "a 1" and 3 from "b  2 3". Blank lines and
  // doubled spaces add none.
  EXPECT_EQ(lines, 5);
  EXPECT_FALSE(eachLine((t.path() / "none").string(), [&](auto&) {}));
}

}}  // namespace
}  // namespace quorvand::pipeline::input::system::cgroup
