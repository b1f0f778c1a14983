// Reading one process over fixture proc trees: which processes are
// reported, the keys and fields each file gives, and files that are odd,
// truncated or missing.
#include "pipeline/input/system/proc/process.h"

#include <gtest/gtest.h>

#include "pipeline/input/system/proc/fixture_testutil.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace quorvand::pipeline::input::system::proc {
namespace { inline namespace QUORVAND_UNITY_ID {

using testing::FakeProcess;
using testing::FakeRoot;
using testing::WriteProcess;

// Integers come back as decimal text so that string and integer fields can be compared in the same
// way. The bracketed words stand for a missing key or another value type, so a failed expectation
// shows which of these it met.
std::string field(const process& p, std::string_view name) {
  const FieldValue* v = p.fields->V.get(name);
  if (v == nullptr) return "<absent>";
  if (auto* s = std::get_if<std::string>(v)) return *s;
  if (auto* i = std::get_if<int64_t>(v)) return std::to_string(*i);
  return "<other>";
}

class ProcessTest : public ::testing::Test {
 protected:
  // Writes the fixture tree first and then reads it with a new reader, so no reader state passes
  // from one call to the next. A test may change the same fixture and call this again, which
  // rewrites the directory of the same pid.
  std::optional<process> Read(const FakeProcess& p, readOptions o = {}) {
    WriteProcess(dir_.path(), p);
    processReader r(o);
    return r.Read((dir_.path() / p.pid).string());
  }
  // The test framework builds a new fixture object for each test, so each one starts with its own
  // directory.
  testsupport::TempDir dir_;
};

// A process name may itself hold blanks and parentheses, so splitting on blanks alone would shift
// the later fields. In the second case the name runs from the first "(" to the last ")", giving
// "x) Z 1 (y" and state R, not the Z inside the name. In ")odd(" the last close comes before the
// first open, so the line is refused.
TEST(ParseStatTest, CommIsBetweenTheFirstOpenAndTheLastCloseParenthesis) {
  struct Case {
    std::string text;
    bool ok;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"1234 (my (odd) proc) S 1", true, {"1234", "my (odd) proc", "S", "1"}},
      {"  7 (x) Z 1 (y) R 3\n", true, {"7", "x) Z 1 (y", "R", "3"}},
      {"9 () R", true, {"9", "", "R"}},
      {"1234 my proc S 1", false, {}},
      {"1234 )odd( S 1", false, {}},
      {"1234 (unterminated S 1", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string_view> out;
    EXPECT_EQ(parseStat(c.text, out), c.ok) << c.text;
    // For refused lines only the return value is checked; what is left in out is not part of what
    // this test fixes.
    if (!c.ok) continue;
    // Stops the test on a size mismatch, since the loop below indexes both vectors by the same
    // counter.
    ASSERT_EQ(out.size(), c.want.size()) << c.text;
    for (size_t i = 0; i < out.size(); i++) EXPECT_EQ(out[i], c.want[i]) << c.text;
  }
}

TEST(FormatCmdlineTest, NulsBecomeBlanksAndTrailingSpaceGoes) {
  // The explicit length is needed because a string built from a plain literal would end at the
  // first NUL. Of these 6 bytes, the inner NUL turns into a blank and the final one is trimmed
  // away.
  EXPECT_EQ(formatCmdline(std::string("a\0b c\0", 6)), "a b c");
  EXPECT_EQ(formatCmdline(std::string("a\0\0", 3)), "a");
  EXPECT_EQ(formatCmdline(std::string("\0", 1)), "");
  EXPECT_EQ(formatCmdline("nginx: worker process   "), "nginx: worker process");
  EXPECT_EQ(formatCmdline(""), "");
}

// Slices are skipped until another segment appears, and that segment settles the answer even when
// it is no unit: "kubepods" gives an empty result without looking deeper. Likewise "dev-sda1.swap"
// is taken although a service follows it. A leading underscore is dropped from the unit name, and
// a path made only of slices gives an empty string.
TEST(UnitOfTest, FirstSegmentThatIsNotASliceDecides) {
  const std::pair<std::string, std::string> cases[] = {
      {"/system.slice/docker-abc.scope", "docker-abc.scope"},
      {"/user.slice/user-1000.slice/run-u42.scope", "run-u42.scope"},
      {"/kubepods/burstable/pod1/abc", ""},
      {"/system.slice/cron.service", "cron.service"},
      {"/system.slice/_weird.socket", "weird.socket"},
      {"/system.slice/dev-sda1.swap/extra.service", "dev-sda1.swap"},
      {"//./../system.slice/home.mount", "home.mount"},
      {"/", ""},
      {"/system.slice", ""},
  };
  for (const auto& [path, unit] : cases) EXPECT_EQ(unitOf(path), unit) << path;
}

TEST(ParseSystemdCgroupTest, SystemdLineWinsElseTheLastUnifiedLine) {
  EXPECT_EQ(parseSystemdCgroup("0::/system.slice/docker-abc.scope\n", nullptr, true), "/system.slice/docker-abc.scope");
  // A version 1 file: the name=systemd line wins whatever the others say.
  EXPECT_EQ(parseSystemdCgroup("12:cpu:/other.service\n1:name=systemd:/system.slice/cron.service\n"
                               "0::/system.slice/else.service\n",
                               nullptr, false),
            "/system.slice/cron.service");
  // With no name=systemd line, a later "0::" line replaces an earlier one.
  EXPECT_EQ(parseSystemdCgroup("0::/a\n0::/b\n", nullptr, false), "/b");
  // Neither a line for another controller nor one without colons supplies a path, so the result is
  // empty rather than an error.
  EXPECT_EQ(parseSystemdCgroup("3:cpu:/x\nno colons\n", nullptr, false), std::nullopt);
  EXPECT_EQ(parseSystemdCgroup("", nullptr, false), std::nullopt);
  // The root takes the leading "/ns" off a path, but only when the last argument is true. With
  // false the same line comes back unchanged even though a root is given.
  FakeRoot root("2");
  EXPECT_EQ(parseSystemdCgroup("0::/ns/system.slice/a.service\n", &root, true), "/system.slice/a.service");
  EXPECT_EQ(parseSystemdCgroup("0::/ns/system.slice/a.service\n", &root, false), "/ns/system.slice/a.service");
}

// The second column is the soft limit, so 1024 is returned and 524288 ignored. "unlimited", a
// negative number, a line cut off before its value and a missing line all give no value, so
// callers cannot tell these cases apart by the result.
TEST(ParseNoFileLimitTest, SoftLimitOnly) {
  const std::string head = "Limit                     Soft Limit           Hard Limit           Units     \n";
  EXPECT_EQ(parseNoFileLimit(head + "Max open files            1024                 524288               files\n"), 1024);
  EXPECT_EQ(parseNoFileLimit(head + "Max open files            unlimited            unlimited            files\n"),
            std::nullopt);
  EXPECT_EQ(parseNoFileLimit(head + "Max open files            -5     10\n"), std::nullopt);
  EXPECT_EQ(parseNoFileLimit(head + "Max open files"), std::nullopt);
  EXPECT_EQ(parseNoFileLimit(head), std::nullopt);
}

// The conversion takes the system's answer as an argument, which lets the test supply the failure
// value -1. The real setting differs between machines, so the last check only asks that it be
// positive.
TEST(ClkTckTest, FailureGivesOneHundred) {
  testsupport::LogCapture log("quorvand/pipeline/input/system", "debug");
  EXPECT_EQ(clkTckFrom(-1), 100);
  EXPECT_EQ(log.Count("DEBUG", "failed to get _SC_CLK_TCK, using 100"), 1);
  EXPECT_EQ(clkTckFrom(250), 250);
  EXPECT_EQ(log.Count("DEBUG", "_SC_CLK_TCK = 250"), 1);
  EXPECT_GT(sysconfClkTck(), 0);
}

// Minor faults are a counter: 25 - 10 = 15. Major faults fell from 10 to 3, which would give -7,
// so the key is kept with 0. A counter without a previous value is left out, while the memory
// gauge keeps its current 4096 and ignores the earlier 1.
TEST(DiffTest, CountersDifferenceGaugesStay) {
  sample prev, cur;
  prev.Set(kMinflt, 10);
  cur.Set(kMinflt, 25);
  prev.Set(kMajflt, 10);
  cur.Set(kMajflt, 3);  // restarted
  cur.Set(kIORchar, 7);  // no previous value
  prev.Set(kVmRSS, 1);
  cur.Set(kVmRSS, 4096);
  // The current sample comes first; swapping the arguments would turn ordinary growth into an
  // apparent restart.
  const sample d = diff(cur, prev);
  EXPECT_EQ(d.Get(kMinflt), 15);
  EXPECT_TRUE(d.Has(kMajflt));
  EXPECT_EQ(d.Get(kMajflt), 0);
  EXPECT_FALSE(d.Has(kIORchar));
  EXPECT_EQ(d.Get(kVmRSS), 4096);
  EXPECT_EQ(d.Size(), 3u);
}

TEST_F(ProcessTest, ReadsEveryFile) {
  FakeProcess fp;
  fp.comm = "my (odd) proc";
  // Each thread lacks some of the capability lines, so the test shows both merging and gaps. The
  // effective sets combine as 1 | 2 = 3, the permitted and bounding sets come from one thread
  // each, and the two sets no thread lists are reported as sixteen zeros.
  fp.threads = {{"1234", "CapEff:\t0000000000000001\nCapPrm:\t00000000000000ff\n"},
                {"1235", "CapEff:\t0000000000000002\nCapBnd:\t000001ffffffffff\n"}};
  auto p = Read(fp, {.systemdUnit = true});
  ASSERT_TRUE(p);
  EXPECT_EQ(field(*p, "pid"), "1234");
  EXPECT_EQ(field(*p, "comm"), "my (odd) proc");
  EXPECT_EQ(field(*p, "state"), "S");
  EXPECT_EQ(field(*p, "ppid"), "1");
  EXPECT_EQ(field(*p, "pgrp"), "1234");
  EXPECT_EQ(field(*p, "starttime"), "5000");
  // The start time is kept twice: as an event field and as a number on the process itself.
  EXPECT_EQ(p->startTime, 5000);
  EXPECT_EQ(field(*p, "cmdline"), "/usr/bin/worker --flag");
  EXPECT_EQ(field(*p, "systemd_unit"), "worker.service");
  // No cgroup root and no cpuset file: the unified line.
  EXPECT_EQ(field(*p, "cpuset"), "/system.slice/worker.service");
  EXPECT_EQ(field(*p, "task_status_taskmax__capeff"), "0000000000000003");
  EXPECT_EQ(field(*p, "task_status_taskmax__capprm"), "00000000000000ff");
  EXPECT_EQ(field(*p, "task_status_taskmax__capbnd"), "000001ffffffffff");
  EXPECT_EQ(field(*p, "task_status_taskmax__capinh"), "0000000000000000");
  EXPECT_EQ(field(*p, "task_status_taskmax__capamb"), "0000000000000000");
  const sample& s = p->s;
  // The sample holds bytes: 2097152 is 2048 kB times 1024.
  EXPECT_EQ(s.Get(kVmRSS), 2097152);
  EXPECT_EQ(s.Get(kVmSwap), 0);
  // A reading of zero must be stored as a value, not treated as missing.
  EXPECT_TRUE(s.Has(kVmSwap));
  EXPECT_EQ(s.Get(kFDSize), 64);
  EXPECT_EQ(s.Get(kVoluntaryCtxtSwitches), 17);
  EXPECT_EQ(s.Get(kNonvoluntaryCtxtSwitches), 3);
  EXPECT_EQ(s.Get(kUIDEffective), 1001);
  EXPECT_EQ(s.Get(kGIDEffective), 51);
  EXPECT_EQ(s.Get(kIORchar), 100);
  EXPECT_EQ(s.Get(kIOCancelledWriteBytes), 0);
  EXPECT_TRUE(s.Has(kIOCancelledWriteBytes));
  EXPECT_EQ(s.Get(kOOMScore), 666);
  EXPECT_EQ(s.Get(kUtime), 100);
  EXPECT_EQ(s.Get(kStime), 20);
  EXPECT_EQ(s.Get(kMinflt), 10);
  // This stat field can be negative, so it has to be parsed as a signed number.
  EXPECT_EQ(s.Get(kTPGid), -1);
  EXPECT_EQ(s.Get(kTTYNr), 34816);
  EXPECT_EQ(s.Get(kNumThreads), 2);
  // 4194560 is 0x400100, which lacks the kernel thread bit 0x00200000.
  EXPECT_EQ(s.Get(kFlags), 4194560);
  EXPECT_EQ(s.Get(kFilesOpen), 3);
  EXPECT_EQ(s.Get(kFilesLimit), 1024);
  EXPECT_FALSE(s.Has(kUptimeSec));  // the input sets it
}

TEST_F(ProcessTest, ZombiesAndDeadProcessesAreNeverReported) {
  // Kernel threads are allowed here so that a refusal can only come from the state, not from the
  // thread filter.
  for (const char* state : {"Z", "X", "x"}) {
    FakeProcess fp;
    fp.state = state;
    EXPECT_FALSE(Read(fp, {.includeSystemThreads = true})) << state;
  }
}

TEST_F(ProcessTest, KernelThreadsOnlyWhenAskedAndWithAnEmptyCommandLine) {
  FakeProcess fp;
  fp.comm = "kworker/0:1";
  // This value contains the bit 0x00200000 that marks a kernel thread. Together with the empty
  // command line it makes the process reportable only when system threads are asked for.
  fp.flags = 0x00208040;
  fp.cmdline = "";
  EXPECT_FALSE(Read(fp));
  auto p = Read(fp, {.includeSystemThreads = true});
  ASSERT_TRUE(p);
  EXPECT_EQ(field(*p, "cmdline"), "");
  EXPECT_EQ(field(*p, "comm"), "kworker/0:1");
  // A user process with an empty command line is left out either way.
  fp.flags = 0x400100;
  // 0x400100 does not have the kernel thread bit, so the empty command line alone keeps this
  // process out, even with the option on.
  EXPECT_FALSE(Read(fp, {.includeSystemThreads = true}));
  // Flags that do not parse: not a kernel thread.
  FakeProcess odd;
  // The ninth field, the flags, is not a number. Only that key is lost: reading goes on and still
  // finds 77 in the twenty-second field as the start time.
  odd.stat = "1234 (odd) S 1 1 1 0 -1 notanumber 0 0 0 0 1 1 0 0 20 0 1 0 77\n";
  auto q = Read(odd);
  ASSERT_TRUE(q);
  EXPECT_FALSE(q->s.Has(kFlags));
  EXPECT_EQ(q->startTime, 77);
}

TEST_F(ProcessTest, UnreadableCommandLineIsNotReported) {
  // The capture has to exist before the read, because the messages are counted after it.
  testsupport::LogCapture log("quorvand/pipeline/input/system", "debug");
  FakeProcess fp;
  // An absent value means the fixture has no such file. That differs from an empty command line,
  // which a kernel thread may have.
  fp.cmdline = std::nullopt;
  EXPECT_FALSE(Read(fp));
  EXPECT_EQ(log.Count("failed to read " + (dir_.path() / "1234" / "cmdline").string() + ". open "), 1)
      << log.Text();
}

TEST_F(ProcessTest, ShortOrUnparsableStatIsNotReported) {
  testsupport::LogCapture log("quorvand/pipeline/input/system", "debug");
  const std::string statPath = (dir_.path() / "1234" / "stat").string();
  FakeProcess fp;
  fp.stat = "1234 (short) S 1 2 3 4 5 6 7 8 9 10 11\n";  // 14 fields
  EXPECT_FALSE(Read(fp));
  EXPECT_EQ(log.Count("DEBUG", "not enough fields in " + statPath), 1);
  // Without parentheses the line cannot be split, so it logs both "unparsable" and "not enough
  // fields".
  fp.stat = "1234 short S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15\n";
  EXPECT_FALSE(Read(fp));
  EXPECT_EQ(log.Count("DEBUG", "unparsable " + statPath), 1);
  // Counts add up over the whole test: one message came from the line with 14 fields and one from
  // this line.
  EXPECT_EQ(log.Count("DEBUG", "not enough fields in " + statPath), 2);
  // Exactly fifteen fields are enough; what is missing stays absent.
  fp.stat = "1234 (fifteen) R 1 2 3 4 5 0 7 8 9 10 11 12\n";
  auto p = Read(fp);
  ASSERT_TRUE(p);
  // The fifteenth field is the last one present, so system time is read as 12 while the children's
  // time after it stays absent. The start time lies further on, hence 0 on the process and no
  // event field.
  EXPECT_EQ(p->s.Get(kStime), 12);
  EXPECT_FALSE(p->s.Has(kCutime));
  EXPECT_EQ(p->startTime, 0);
  EXPECT_EQ(field(*p, "starttime"), "<absent>");
  // A process directory that vanished before its stat was read.
  processReader r({});
  // A reader is called directly because the fixture's Read would first create the directory.
  EXPECT_FALSE(r.Read((dir_.path() / "999999").string()));
}

TEST_F(ProcessTest, OddFilesLeaveTheirKeysAbsentAndTheRestIsRead) {
  testsupport::LogCapture log("quorvand/pipeline/input/system", "debug");
  FakeProcess fp;
  // The "x" stands in the minor faults field, the tenth. The fields after it keep their positions,
  // so user time is still 50.
  fp.stat = "1234 (odd) S 1 1 1 0 -1 0 x 0 0 0 50 10 0 0 20 0 1 0 5000\n";
  // The Uid line has three values and the Gid line five, and neither is accepted. The other lines
  // cover a value that is no number, a missing value, a missing or unknown unit, and lines without
  // a colon.
  fp.status =
      "Uid:\t1000\t1001\t1000\nGid:\t1\t2\t3\t4\t5\nVmRSS:\tlots kB\nVmSize:\n"
      "VmLck:\t12\nVmPin:\t3 MB\nnot a status line\nFDSize 64\n\n";
  // Only the first line is usable. The others have a value that is no number, no colon, nothing at
  // all, or a name without a value.
  fp.io = "rchar: 12\nwchar: many\nsyscr 5\n\nread_bytes:\n";
  fp.oomScore = "high\n";
  fp.limits = "Max open files";
  fp.threads = {{"1234", "CapEff:\tzz\nCapPrm:\t0000000000000004\n"}};
  auto p = Read(fp);
  ASSERT_TRUE(p);
  const sample& s = p->s;
  EXPECT_FALSE(s.Has(kMinflt));
  EXPECT_EQ(s.Get(kUtime), 50);
  EXPECT_FALSE(s.Has(kUIDEffective));
  EXPECT_FALSE(s.Has(kGIDEffective));
  EXPECT_FALSE(s.Has(kVmRSS));
  EXPECT_FALSE(s.Has(kVmSize));
  EXPECT_EQ(s.Get(kVmLck), 12);
  EXPECT_EQ(s.Get(kVmPin), 3);  // only "kB" scales
  EXPECT_FALSE(s.Has(kFDSize));
  EXPECT_EQ(s.Get(kIORchar), 12);
  EXPECT_FALSE(s.Has(kIOWchar));
  EXPECT_FALSE(s.Has(kIOSyscr));
  EXPECT_FALSE(s.Has(kIOReadBytes));
  EXPECT_FALSE(s.Has(kOOMScore));
  EXPECT_FALSE(s.Has(kFilesLimit));
  // An unreadable set counts as zero instead of removing the key, and the permitted set of the
  // same thread is still read.
  EXPECT_EQ(field(*p, "task_status_taskmax__capeff"), "0000000000000000");
  EXPECT_EQ(field(*p, "task_status_taskmax__capprm"), "0000000000000004");
  const std::string d = (dir_.path() / "1234").string();
  // The wording is compared in full, including the quoted value and the path. The message for the
  // io file below leaves out the value before "in", so the formats are not interchangeable.
  EXPECT_EQ(log.Count("DEBUG", "failed to parse minflt \"x\" in " + d + "/stat. strconv.ParseInt: parsing \"x\": "
                                   "invalid syntax"),
            1)
      << log.Text();
  EXPECT_EQ(log.Count("DEBUG", "failed to parse VmRSS \"lots\" in " + d + "/status. strconv.ParseInt: parsing "
                                   "\"lots\": invalid syntax"),
            1);
  EXPECT_EQ(log.Count("DEBUG", "failed to parse wchar in " + d + "/io. strconv.ParseInt: parsing \"many\": invalid "
                                   "syntax"),
            1);
  EXPECT_EQ(log.Count("DEBUG", "failed to parse " + d + "/oom_score. strconv.ParseInt: parsing \"high\": invalid "
                                   "syntax"),
            1);
  EXPECT_EQ(log.Count("failed to parse CapEff \"zz\" in " + d + "/status."), 1);
  // Odd content in these files is logged at debug level only.
  EXPECT_EQ(log.CountLevel("WARN") + log.CountLevel("INFO") + log.CountLevel("ERROR"), 0);
}

TEST_F(ProcessTest, MissingFilesLeaveTheirKeysAbsent) {
  testsupport::LogCapture log("quorvand/pipeline/input/system", "debug");
  FakeProcess fp;
  fp.status = std::nullopt;
  fp.io = std::nullopt;
  fp.oomScore = std::nullopt;
  fp.cgroup = std::nullopt;
  fp.limits = std::nullopt;
  // With no threads there is nothing to combine, so the capability fields are absent. This differs
  // from a thread with an unreadable set, which gives zeros.
  fp.threads.clear();
  auto p = Read(fp, {.systemdUnit = true});
  ASSERT_TRUE(p);
  for (Key k : {kVmRSS, kUIDEffective, kIORchar, kOOMScore, kFilesLimit}) EXPECT_FALSE(p->s.Has(k)) << KeyName(k);
  // Open descriptors are counted independently of the limits file, so this key survives while the
  // limit is missing.
  EXPECT_EQ(p->s.Get(kFilesOpen), 3);
  EXPECT_EQ(field(*p, "cpuset"), "<absent>");
  EXPECT_EQ(field(*p, "systemd_unit"), "<absent>");
  EXPECT_EQ(field(*p, "task_status_taskmax__capeff"), "<absent>");
  const std::string d = (dir_.path() / "1234").string();
  EXPECT_EQ(log.Count("DEBUG", "failed to read " + d + "/io. open " + d + "/io: no such file or directory"), 1)
      << log.Text();
  EXPECT_EQ(log.Count("failed to read the cgroup path of " + d + ". "), 1);
}

TEST_F(ProcessTest, CgroupPathByVersion) {
  FakeProcess fp;
  fp.cpuset = "/docker/abc\n";
  fp.cgroup = "0::/ns/kubepods/pod1\n";
  // The options hold plain pointers to these roots, so they must outlive the reads below.
  FakeRoot v1("1"), v2("2");
  // Version 1: the cpuset file.
  auto p = Read(fp, {.cgroupV2 = false, .cgroupRoot = &v1});
  ASSERT_TRUE(p);
  EXPECT_EQ(field(*p, "cpuset"), "/docker/abc");
  // Version 2: the unified line, through the root.
  p = Read(fp, {.cgroupV2 = true, .cgroupRoot = &v2});
  EXPECT_EQ(field(*p, "cpuset"), "/kubepods/pod1");
  // No root and no cpuset file: once more as version 2, unresolved.
  fp.cpuset = std::nullopt;
  // Default options carry no root, so "/ns" stays in the path.
  p = Read(fp);
  EXPECT_EQ(field(*p, "cpuset"), "/ns/kubepods/pod1");
  // With a version 1 root there is no retry.
  p = Read(fp, {.cgroupV2 = false, .cgroupRoot = &v1});
  // The cgroup file still has a usable "0::" line, yet it is not consulted.
  EXPECT_EQ(field(*p, "cpuset"), "<absent>");
}

TEST_F(ProcessTest, SystemdUnitOnlyWhenAsked) {
  FakeProcess fp;
  fp.cgroup = "0::/system.slice/docker-abc.scope\n";
  // The path does contain a unit, so its absence here comes from the option being off.
  EXPECT_EQ(field(*Read(fp), "systemd_unit"), "<absent>");
  EXPECT_EQ(field(*Read(fp, {.systemdUnit = true}), "systemd_unit"), "docker-abc.scope");
  fp.cgroup = "0::/user.slice/user-1000.slice/run-u42.scope\n";
  EXPECT_EQ(field(*Read(fp, {.systemdUnit = true}), "systemd_unit"), "run-u42.scope");
  fp.cgroup = "0::/kubepods/burstable/pod1/abc\n";
  // When the path has no unit the field is left out, not set to an empty string.
  EXPECT_EQ(field(*Read(fp, {.systemdUnit = true}), "systemd_unit"), "<absent>");
  fp.cgroup = "4:memory:/x\n1:name=systemd:/system.slice/cron.service\n0::/system.slice/other.service\n";
  EXPECT_EQ(field(*Read(fp, {.systemdUnit = true}), "systemd_unit"), "cron.service");
}

TEST_F(ProcessTest, UnlimitedOpenFilesGiveNoLimit) {
  FakeProcess fp;
  fp.limits = "Max open files            unlimited            unlimited            files     \n";
  // Zero open descriptors must still be reported, in contrast to the unlimited limit, which gives
  // no key.
  fp.openFiles = 0;
  auto p = Read(fp);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->s.Has(kFilesLimit));
  EXPECT_TRUE(p->s.Has(kFilesOpen));
  EXPECT_EQ(p->s.Get(kFilesOpen), 0);
}

}}  // namespace
}  // namespace quorvand::pipeline::input::system::proc
