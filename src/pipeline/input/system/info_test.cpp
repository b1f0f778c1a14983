// The host readers over fixture proc trees built here (exact values) and
// over this machine's /proc (no warning, plausible values).
#include "pipeline/input/system/info.h"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>

#include <gtest/gtest.h>

#include "pipeline/input/system/kernel.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace quorvand::pipeline::input::system {
namespace { inline namespace QUORVAND_UNITY_ID {

namespace fs = std::filesystem;
// Has to equal the name used by the readers, since the captures attach to it; with another name
// the checks for zero warnings would pass without seeing anything.
const char* kLogger = "quorvand/pipeline/input/system";

// Gives a test its own temporary directory holding a made-up proc tree. Paths passed to write are
// relative to that tree, and proc() is what the readers get as their proc path.
struct ProcTree : ::testing::Test {
  testsupport::TempDir tmp;
  std::string proc() const { return (tmp.path() / "proc").string(); }
  void write(const std::string& rel, const std::string& content) { tmp.Write("proc/" + rel, content); }
};

TEST_F(ProcTree, CpuLinesEightAndElevenColumns) {
  // The first eight columns add up to 36 and the uptime is 150 - 100 = 50. Two per-CPU lines are
  // counted, the total line not among them.
  auto c8 = parse::CPU("cpu  1 2 3 4 5 6 7 8\ncpu0 1 2 3 4 5 6 7 8\ncpu1 0 0 0 0 0 0 0 0\nbtime 100\n", "s", 150);
  EXPECT_EQ(c8.CPUTotal, 36);
  EXPECT_EQ(c8.Guest, 0u);
  EXPECT_EQ(c8.GuestNice, 0u);
  EXPECT_EQ(c8.CPUCount, 2);
  EXPECT_EQ(c8.UptimeSeconds, 50);
  // Guest and GuestNice are filled from columns nine and ten but leave the total at 36, and the
  // eleventh value is dropped.
  auto c11 = parse::CPU("cpu  1 2 3 4 5 6 7 8 9 10 11\n", "s", 0);
  EXPECT_EQ(c11.CPUTotal, 36);
  EXPECT_EQ(c11.Guest, 9u);
  EXPECT_EQ(c11.GuestNice, 10u);
}

TEST_F(ProcTree, BtimeBeforeTheCpuLinesEndsTheReading) {
  // The scan stops at the first line, so the uptime of 200 - 100 is the one value set.
  auto c = parse::CPU("btime 100\ncpu  1 2 3 4 5 6 7 8\ncpu0 1 2 3 4 5 6 7 8\n", "s", 200);
  EXPECT_EQ(c.CPUCount, 0);
  EXPECT_EQ(c.CPUTotal, 0);
  EXPECT_EQ(c.UptimeSeconds, 100);
}

TEST_F(ProcTree, UnparsableCpuLineZeroesTheSample) {
  testsupport::LogCapture logs(kLogger, "debug");
  // The per-CPU lines stand before the bad line on purpose: the count has reached 2 by then, and
  // the comparison with an empty sample shows that it is thrown away too. It also shows that btime
  // was never reached.
  write("stat", "cpu0 1 2 3\ncpu1 1 2 3\ncpu  1 2 x 4\nbtime 5\n");
  auto c = NewInfo(proc())->CPUSample();
  EXPECT_EQ(c, CPUSample{});
  EXPECT_EQ(logs.Count("WARN", "failed to parse the cpu line of " + proc() + "/stat: \"cpu  1 2 x 4\""), 1);
}

TEST_F(ProcTree, UnparsableBtimeIsLoggedAndKeepsTheRest) {
  testsupport::LogCapture logs(kLogger, "debug");
  // Unlike a bad cpu line, a bad btime costs the uptime alone; the eight ones still total 8.
  auto c = parse::CPU("cpu  1 1 1 1 1 1 1 1\nbtime soon\n", "/p/stat", 0);
  EXPECT_EQ(c.CPUTotal, 8);
  EXPECT_EQ(logs.Count("WARN", "failed to parse btime in /p/stat. strconv.ParseInt: parsing \"soon\": invalid syntax"),
            1);
}

TEST_F(ProcTree, MeminfoUnitsAndKeys) {
  testsupport::LogCapture logs(kLogger, "debug");
  // 1000 kB becomes 1024000 bytes while a bare 1000 stays as it is, and Cached takes 7 * 1024 =
  // 7168 rather than the SwapCached value. The unknown unit and the empty value are the two
  // warnings expected; keys outside the table pass silently.
  auto m = parse::Memory(
      "MemTotal: 1000 kB\nMemFree: 1000\nHugepagesize: 2048 kB\nSwapCached: 5 kB\nCached: 7 kB\nDirty: 1000 MB\n"
      "Buffers:\n",
      "/p/meminfo");
  EXPECT_EQ(m.MemTotal, 1024000);
  EXPECT_EQ(m.MemFree, 1000);
  EXPECT_EQ(m.Cached, 7168);
  EXPECT_EQ(m.Dirty, 0);
  EXPECT_EQ(m.Buffers, 0);
  EXPECT_EQ(logs.Count("WARN", "failed to parse Dirty in /p/meminfo: \"Dirty: 1000 MB\""), 1);
  EXPECT_EQ(logs.Count("WARN", "failed to parse Buffers in /p/meminfo: \"Buffers:\""), 1);
  EXPECT_EQ(logs.CountLevel("WARN"), 2);
}

TEST_F(ProcTree, LoadWithTwoFieldsOrNoFile) {
  write("loadavg", "0.5 1.5\n");
  // procs_running appears twice to pin down that the later line wins, hence 4. The missing third
  // load field must stay NaN instead of turning into 0, which would look like an idle machine.
  write("stat", "cpu  1 1 1 1 1 1 1 1\nprocs_running 3\nprocs_blocked 1\nprocs_running 4\n");
  auto l = NewInfo(proc())->LoadSample();
  EXPECT_EQ(l.Load1, 0.5);
  EXPECT_EQ(l.Load5, 1.5);
  EXPECT_TRUE(std::isnan(l.Load15));
  EXPECT_EQ(l.ProcsRunning, 4);
  EXPECT_EQ(l.ProcsBlocked, 1);
  // With loadavg gone, the process counts must still arrive from stat.
  fs::remove(tmp.path() / "proc" / "loadavg");
  auto n = NewInfo(proc())->LoadSample();
  EXPECT_TRUE(std::isnan(n.Load1) && std::isnan(n.Load5) && std::isnan(n.Load15));
  EXPECT_EQ(n.ProcsRunning, 4);
}

TEST_F(ProcTree, VmstatNeedsAllThree) {
  auto v = parse::VMStat("pswpin 1\npswpout 2\npgmajfault 3\nother 4\n");
  EXPECT_TRUE(v.OK);
  EXPECT_EQ(v.MajorFaults, 3u);
  // One unparsable value brings the count of parsed lines to 2, which is enough to clear OK.
  EXPECT_FALSE(parse::VMStat("pswpin 1\npswpout x\npgmajfault 3\n").OK);
}

TEST_F(ProcTree, OperatingSystemFactsAreTrimmedAndReadOnce) {
  testsupport::LogCapture logs(kLogger, "debug");
  write("sys/kernel/osrelease", " 6.1.0-test\n");
  auto i = NewInfo(proc());
  EXPECT_EQ(i->OSInformation().Release, "6.1.0-test");
  EXPECT_EQ(i->OSInformation().Type, "");
  // The single warning belongs to ostype, which this tree lacks.
  EXPECT_EQ(logs.CountLevel("WARN"), 1);
  // Rewriting the file after construction shows that later calls return the stored string and
  // don't read again.
  write("sys/kernel/osrelease", "other");
  EXPECT_EQ(i->OSInformation().Release, "6.1.0-test");
  EXPECT_EQ(i->ProcPath(), proc());
}

TEST(InfoTest, DeltaWrapsAndUnitesUnkept) {
  CPUSample a, b;
  a.User = 10;
  a.CPUTotal = 10;
  a.Unkept = kCPUSteal;
  b.User = 5;
  b.CPUTotal = 20;
  b.CPUCount = 4;
  b.Unkept = kCPUIowait;
  // b is the newer sample. User goes from 10 to 5 and wraps modulo 2^64, while CPUTotal is
  // subtracted on its own and not recomputed from the columns, giving 20 - 10 = 10. Either
  // sample's Unkept bit is enough to make Keeps false.
  auto d = b.Delta(a);
  EXPECT_EQ(d.User, static_cast<uint64_t>(-5));
  EXPECT_EQ(d.CPUTotal, 10);
  EXPECT_EQ(d.CPUCount, 4);
  EXPECT_FALSE(d.Keeps(kCPUIowait));
  EXPECT_FALSE(d.Keeps(kCPUSteal));
  EXPECT_TRUE(CPUSample{}.Keeps(kCPUSteal | kCPUIowait));
}

struct RootCase {
  std::string proc, root;
};
class HostRootTest : public ::testing::TestWithParam<RootCase> {};
TEST_P(HostRootTest, FollowsTheProcPath) { EXPECT_EQ(HostRoot(GetParam().proc), GetParam().root); }
// The cases cover trailing slashes, "." and ".." elements, doubled slashes, a relative path and a
// last element that merely begins with "proc".
INSTANTIATE_TEST_SUITE_P(Paths, HostRootTest,
                         ::testing::Values(RootCase{"", ""}, RootCase{"/proc", ""}, RootCase{"/proc/", ""},
                                           RootCase{"/host/proc", "/host"}, RootCase{"/rootfs/proc/", "/rootfs"},
                                           RootCase{"/host/proc2", ""}, RootCase{"proc", "."},
                                           RootCase{"/a/../host//proc/.", "/host"}, RootCase{"/x/proc/../proc", "/x"}));

TEST_F(ProcTree, CgroupPathOfBothVersions) {
  // The unified line sits between two version 1 lines, so the search has to go by its "0::" prefix
  // and not by position. Its trailing blank checks that the path is trimmed.
  write("7/cgroup", "12:memory:/a\n0::/system.slice/x.service \n1:name=systemd:/b\n");
  write("7/cpuset", "  /docker/abc\n");
  write("8/cgroup", "12:memory:/a\n");
  EXPECT_EQ(*ProcessCgroupPath(proc() + "/7", true), "/system.slice/x.service");
  EXPECT_EQ(*ProcessCgroupPath(proc() + "/7", false), "/docker/abc");
  auto none = ProcessCgroupPath(proc() + "/8", true);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), proc() + "/8/cgroup: no unified cgroup hierarchy line");
  auto missing = ProcessCgroupPath(proc() + "/9", true);
  ASSERT_FALSE(missing);
  // The errno must survive the trip through Result, so that a caller can tell a vanished process
  // from other failures.
  auto* ec = core::As<std::error_code>(missing.error());
  ASSERT_NE(ec, nullptr);
  EXPECT_EQ(ec->value(), ENOENT);
}

TEST(PressureTest, TotalsAndErrors) {
  auto cpu = parse::Pressure("some avg10=0.00 avg60=0.00 avg300=0.00 total=123\n", "cpu");
  ASSERT_TRUE(cpu);
  EXPECT_EQ(cpu->Some, 123u);
  EXPECT_FALSE(cpu->HasFull);
  // The blank line between the two entries must not end the parsing.
  auto both = parse::Pressure("some total=1\n\nfull avg10=1 total=2\n", "m");
  ASSERT_TRUE(both);
  EXPECT_TRUE(both->HasFull);
  EXPECT_EQ(both->Full, 2u);
  // A "some" total is required: a "full" line alone, a missing or non-numeric total and empty text
  // all give the same error.
  for (const char* bad : {"some avg10=0.00\n", "full total=5\n", "some total=x\n", ""}) {
    auto r = parse::Pressure(bad, "/p/cpu");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "/p/cpu: no pressure totals");
  }
}

// A complete tree in which the parts read from files succeed. A test then removes or rewrites one
// file and checks what that does to its own part and to the others.
struct KernelTree : ProcTree {
  void SetUp() override {
    write("pressure/cpu", "some avg10=0.00 total=11\nfull avg10=0.00 total=0\n");
    write("pressure/memory", "some total=21\nfull total=22\n");
    write("pressure/io", "some total=31\nfull total=32\n");
    // A protocol has a line of names followed by a line of values, matched by position: CurrEstab
    // is the fifth name and so takes the fifth value, 7. MaxConn is -1, which an unsigned parse
    // can't take.
    write("1/net/snmp",
          "Ip: Forwarding DefaultTTL\nIp: 1 64\n"
          "Tcp: RtoAlgorithm MaxConn ActiveOpens AttemptFails CurrEstab InSegs OutSegs RetransSegs OutRsts\n"
          "Tcp: 1 -1 5 6 7 8 9 10 11\n"
          "Udp: InDatagrams InErrors RcvbufErrors SndbufErrors\nUdp: 1 2 3 4\n");
    write("1/net/snmp6", "Udp6InErrors 100\nUdp6RcvbufErrors 200\nUdp6SndbufErrors 300\nbroken\n");
    write("1/net/netstat", "TcpExt: ListenOverflows ListenDrops\nTcpExt: 40 41\n");
    // The values are hexadecimal, so 1a is 26. Both rows carry the same entries figure, and the
    // expected 26, not 52, shows that rows are not added up.
    write("1/net/stat/nf_conntrack", "entries searched found\n0000001a 00000000 00000000\n0000001a 1 1\n");
    write("sys/net/netfilter/nf_conntrack_max", "262144\n");
    // The last column is the largest int64_t, which must come through without overflow.
    write("sys/fs/file-nr", "1024\t0\t9223372036854775807\n");
  }
  int joins = 0;
  // Stands in for joinNetNamespace. It counts the attempts and fails without running the
  // operation, so a test can tell whether a join was tried at all.
  JoinFunc failingJoin = [this](const std::string&, const std::function<core::Result<void>()>&) -> core::Result<void> {
    joins++;
    return core::Fail("setns: operation not permitted");
  };
};

TEST_F(KernelTree, ReadsEveryPart) {
  auto k = readKernelSample(proc(), failingJoin);
  EXPECT_TRUE(k.Pressure.OK);
  EXPECT_EQ(k.Pressure.CPUSome, 11u);
  EXPECT_EQ(k.Pressure.MemoryFull, 22u);
  EXPECT_EQ(k.Pressure.IOFull, 32u);
  EXPECT_TRUE(k.Net.SNMPOK);
  EXPECT_EQ(k.Net.TCPEstablished, 7u);  // MaxConn -1 is only left out
  EXPECT_EQ(k.Net.TCPOutSegments, 9u);
  EXPECT_EQ(k.Net.TCPRetransmitted, 10u);
  EXPECT_EQ(k.Net.TCPOutResets, 11u);
  EXPECT_EQ(k.Net.TCPAttemptFails, 6u);
  // UDP errors are the IPv4 and IPv6 figures added together: 2 + 100, then 3 + 200 and 4 + 300
  // below. The malformed last line of snmp6 doesn't disturb the sums.
  EXPECT_EQ(k.Net.UDPInErrors, 102u);
  EXPECT_EQ(k.Net.UDPRcvbufErrors, 203u);
  EXPECT_EQ(k.Net.UDPSndbufErrors, 304u);
  EXPECT_TRUE(k.Net.NetstatOK);
  EXPECT_EQ(k.Net.TCPListenDrops, 41u);
  EXPECT_TRUE(k.Conntrack.OK);
  EXPECT_EQ(k.Conntrack.Entries, 26);
  EXPECT_EQ(k.Conntrack.Max, 262144);
  // The statistics file answered the question, so no namespace had to be joined.
  EXPECT_EQ(joins, 0);
  EXPECT_TRUE(k.Files.OK);
  EXPECT_EQ(k.Files.Open, 1024);
  EXPECT_EQ(k.Files.Max, 9223372036854775807);
}

TEST_F(KernelTree, AMissingPressureFileZeroesThePressure) {
  fs::remove(tmp.path() / "proc/pressure/memory");
  auto k = readKernelSample(proc(), failingJoin);
  EXPECT_FALSE(k.Pressure.OK);
  // The cpu file still holds 11, but pressure is reported as a whole or not at all.
  EXPECT_EQ(k.Pressure.CPUSome, 0u);
  EXPECT_TRUE(k.Net.SNMPOK);
}

TEST_F(KernelTree, SnmpWithoutUdpLeavesTheProtocolsUnreadAndSnmp6Alone) {
  // The Tcp lines are valid, yet without Udp nothing from this file is kept. UDPInErrors stays 0
  // instead of 100, so the IPv6 figures are not added to a failed read either.
  write("1/net/snmp", "Tcp: CurrEstab OutSegs RetransSegs OutRsts AttemptFails\nTcp: 1 2 3 4 5\n");
  auto k = readKernelSample(proc(), failingJoin);
  EXPECT_FALSE(k.Net.SNMPOK);
  EXPECT_EQ(k.Net.TCPEstablished, 0u);
  EXPECT_EQ(k.Net.UDPInErrors, 0u);
  EXPECT_TRUE(k.Net.NetstatOK);
}

TEST_F(KernelTree, FileNrWithTwoFieldsIsNotOK) {
  write("sys/fs/file-nr", "1024 0\n");
  EXPECT_FALSE(readKernelSample(proc(), failingJoin).Files.OK);
}

TEST_F(KernelTree, WithoutStatisticsAndInAnotherNamespaceTheJoinFailureIsLoggedOnce) {
  testsupport::LogCapture logs(kLogger, "debug");
  fs::remove(tmp.path() / "proc/1/net/stat/nf_conntrack");
  write("sys/net/netfilter/nf_conntrack_count", "5\n");
  // No ns links in the tree: the namespaces count as different.
  auto a = readKernelSample(proc(), failingJoin);
  // The second call tries the join again, so joins reaches 2, but the message must appear once: a
  // reader polled at intervals would otherwise fill the log with it.
  auto b = readKernelSample(proc(), failingJoin);
  EXPECT_FALSE(a.Conntrack.OK);
  EXPECT_FALSE(b.Conntrack.OK);
  EXPECT_EQ(joins, 2);
  EXPECT_EQ(logs.Count("failed to join the host's network namespace through " + proc() +
                       "/1/ns/net, conntrack entries are not reported. setns: operation not permitted"),
            1);
}

TEST_F(KernelTree, InTheSameNamespaceTheCountIsReadDirectly) {
  fs::remove(tmp.path() / "proc/1/net/stat/nf_conntrack");
  write("sys/net/netfilter/nf_conntrack_count", "5\n");
  // Both ns/net links below lead to this one file, which is how two processes in the same
  // namespace look to the comparison.
  write("ns", "");
  fs::create_directories(tmp.path() / "proc/1/ns");
  fs::create_directories(tmp.path() / "proc/self/ns");
  fs::create_symlink(tmp.path() / "proc/ns", tmp.path() / "proc/1/ns/net");
  fs::create_symlink(tmp.path() / "proc/ns", tmp.path() / "proc/self/ns/net");
  EXPECT_TRUE(sameNetNamespace(proc()));
  // The join function would fail, so a count of 5 can only have come from reading the file
  // directly.
  auto k = readKernelSample(proc(), failingJoin);
  EXPECT_EQ(joins, 0);
  EXPECT_TRUE(k.Conntrack.OK);
  EXPECT_EQ(k.Conntrack.Entries, 5);
}

TEST(ClockTest, OffsetsFollowStaNano) {
  JoinFunc noJoin = [](const std::string&, const std::function<core::Result<void>()>&) -> core::Result<void> {
    return core::Fail("no");
  };
  // The hook is shared by the whole process, so the original is kept here and put back before the
  // results are checked.
  auto saved = adjtimexFunc;
  adjtimexFunc = [](struct timex* tx) {
    // STA_NANO makes the offset nanoseconds, so 1500000 is 0.0015 s. The maximum error remains in
    // microseconds under this flag: 250000 is 0.25 s.
    tx->status = STA_NANO;
    tx->offset = 1500000;
    tx->maxerror = 250000;
    return TIME_OK;
  };
  auto nano = readKernelSample("/nonexistent", noJoin).Clock;
  adjtimexFunc = [](struct timex* tx) {
    // Without STA_NANO the offset is in microseconds, so 1500 is the same 0.0015 s. The call
    // reports TIME_OK here, which leaves the status flag as the sign of a lost sync.
    tx->status = STA_UNSYNC;
    tx->offset = 1500;
    return TIME_OK;
  };
  auto micro = readKernelSample("/nonexistent", noJoin).Clock;
  // The reverse case: the return value alone reports the unsynchronised clock. The reading itself
  // still counts as successful, so OK stays true.
  adjtimexFunc = [](struct timex*) { return TIME_ERROR; };
  auto error = readKernelSample("/nonexistent", noJoin).Clock;
  adjtimexFunc = saved;
  EXPECT_TRUE(nano.OK);
  EXPECT_TRUE(nano.Synced);
  EXPECT_DOUBLE_EQ(nano.OffsetSeconds, 0.0015);
  EXPECT_DOUBLE_EQ(nano.MaxErrorSeconds, 0.25);
  EXPECT_FALSE(micro.Synced);
  EXPECT_DOUBLE_EQ(micro.OffsetSeconds, 0.0015);
  EXPECT_FALSE(error.Synced);
  EXPECT_TRUE(error.OK);
}

TEST(ThisMachineTest, ReadsTheRealProcWithoutWarnings) {
  testsupport::LogCapture logs(kLogger, "info");
  auto i = NewInfo("/proc");
  auto c = i->CPUSample();
  EXPECT_GT(c.CPUTotal, 0);
  EXPECT_GT(c.CPUCount, 0);
  EXPECT_GT(c.UptimeSeconds, 0);
  EXPECT_GT(i->MemorySample().MemTotal, 0);
  EXPECT_FALSE(std::isnan(i->LoadSample().Load1));
  EXPECT_FALSE(i->OSInformation().Release.empty());
  EXPECT_EQ(i->OSInformation().Type, "Linux");
  // Pressure and conntrack are not checked, because both depend on how the running kernel is
  // configured.
  auto k = i->KernelSample();
  EXPECT_TRUE(k.Files.OK);
  EXPECT_TRUE(k.Clock.OK);
  EXPECT_TRUE(k.Net.SNMPOK);
  EXPECT_EQ(logs.CountLevel("WARN"), 0) << logs.Text();
}

// A child that unshared its own network namespace reads the count inside
// process 1's namespace through the runner.
TEST(ThisMachineTest, OutsideTheHostNamespaceTheCountIsReadInsideIt) {
  if (!fs::exists("/proc/sys/net/netfilter/nf_conntrack_count")) GTEST_SKIP() << "no connection tracking here";
  std::error_code ec;
  (void)fs::read_symlink("/proc/1/ns/net", ec);
  if (ec) GTEST_SKIP() << "process 1's namespace may not be entered here: " << ec.message();
  // Carries a one-letter verdict out of the child, since expectations recorded there would be lost
  // with its memory.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // unshare changes the calling process, so it is done in a child and the test runner keeps its
  // own network namespace.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    // Stays 'u' if unshare is refused, which the parent turns into a skip.
    char r = 'u';
    if (::unshare(CLONE_NEWNET) == 0) {
      bool same = sameNetNamespace("/proc");
      int joined = 0;
      bool readInside = false;
      // Without the statistics file: a tree whose 1/ns, self and sys are
      // this machine's.
      testsupport::TempDir t;
      // This tree has no 1/net/stat/nf_conntrack, which forces the reader onto the count file and
      // so into the join. The directory is removed at the end of the enclosing block, which
      // matters because _exit runs no destructors.
      fs::create_directories(t.path() / "proc/1");
      fs::create_symlink("/proc/1/ns", t.path() / "proc/1/ns");
      fs::create_symlink("/proc/self", t.path() / "proc/self");
      fs::create_symlink("/proc/sys", t.path() / "proc/sys");
      JoinFunc counting = [&](const std::string& ns, const std::function<core::Result<void>()>& op) {
        joined++;
        // Wraps the real join and looks for the count file from inside the operation, while the
        // host's namespace is in effect.
        return joinNetNamespace(ns, [&]() -> core::Result<void> {
          readInside = fs::exists("/proc/sys/net/netfilter/nf_conntrack_count");
          return op();
        });
      };
      (void)readKernelSample((t.path() / "proc").string(), counting);
      // Failures are packed into a letter from 'a' to 'h', clear of 'u' and 'y'. For example, a
      // different namespace joined once without finding the file gives 'a' + 2 = 'c'.
      r = (!same && joined == 1 && readInside) ? 'y' : static_cast<char>('a' + (same ? 1 : 0) + (joined == 1 ? 2 : 0) + (readInside ? 4 : 0));
    }
    ssize_t w = ::write(p[1], &r, 1);
    (void)w;
    ::_exit(0);
  }
  ::close(p[1]);
  char r = 0;
  // The parent's write end is already closed, so a child that dies early makes this read return 0
  // instead of blocking.
  ASSERT_EQ(::read(p[0], &r, 1), 1);
  ::close(p[0]);
  ::waitpid(pid, nullptr, 0);
  if (r == 'u') GTEST_SKIP() << "cannot unshare a network namespace here";
  EXPECT_EQ(r, 'y') << "same namespace +1, joined once +2, count file inside +4, from 'a'";
}

}}  // namespace
}  // namespace quorvand::pipeline::input::system
