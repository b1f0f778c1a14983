// The network statistics input over net/dev texts and link directories made
// by the test, and over a network namespace made with iproute2 whose
// loopback carries traffic from curl.
#include "pipeline/input/system/netstats/netstats.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "pipeline/errors.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace quorvand::pipeline::input::system::netstats {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
const char* kLogger = "quorvand/pipeline/input/system";

// Builds a net/dev text with its two header lines. Each interface gets 16 columns: 0 to 7 are the
// receive side and 8 to 15 the transmit side, so sent bytes are c[8] and sent packets c[9].
std::string dev(const std::vector<std::pair<std::string, std::vector<uint64_t>>>& ifs) {
  std::string s =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier "
      "compressed\n";
  for (auto& [name, c] : ifs) {
    s += name + ":";
    // A list shorter than 16 is filled up with zeros, so {1} stands for one received byte and
    // nothing else.
    for (int i = 0; i < 16; i++) s += " " + std::to_string(i < static_cast<int>(c.size()) ? c[i] : 0);
    s += "\n";
  }
  return s;
}

// A net/dev the test sets; an empty text reads as a missing file.
struct FakeDev {
  // Guards text, which set replaces and the function from fsys reads.
  std::mutex mu;
  std::string text;
  void set(std::string t) {
    std::lock_guard lk(mu);
    text = std::move(t);
  }
  // The returned function keeps a pointer to this object, so the FakeDev must outlive the input
  // that holds the function. The tests declare it before the input for that reason.
  std::function<core::Result<std::string>(const std::string&)> fsys() {
    return [this](const std::string& p) -> core::Result<std::string> {
      std::lock_guard lk(mu);
      if (text.empty()) return core::Fail("open " + p + ": no such file or directory");
      return text;
    };
  }
};

// Looks a metric up by its full name, prefix included. The answer for an absent one is -12345,
// which tells it apart from a real 0 and from the NaN of an unknown value.
double metric(const Event& e, const std::string& name) {
  for (auto& m : e.Metrics)
    if (m.Name == name) return m.Value;
  return -12345;
}

// Reads a string field from the event's own fields, or from the base fields when base is true.
// std::get throws if the value holds another type, so a field that stops being a string fails the
// test.
std::string field(const Event& e, const std::string& name, bool base = false) {
  auto& set = base ? e.BaseFields : e.EventFields;
  auto* v = set ? set->V.get(name) : nullptr;
  return v ? std::get<std::string>(*v) : "<absent>";
}

// Plays one round of the pipeline: calls Next until it fails, and expects that failure to be
// ErrNoData. The events gathered are those of a single reading, so two calls to poll stand for two
// intervals.
std::vector<std::unique_ptr<Event>> poll(Input& in, bool draining = false) {
  Context ctx;
  ctx.Draining = draining;
  std::vector<std::unique_ptr<Event>> out;
  for (;;) {
    auto e = in.Next(ctx);
    if (!e) {
      EXPECT_TRUE(core::Is(e.error(), ErrNoData));
      return out;
    }
    out.push_back(std::move(*e));
  }
}

// Creates and initializes the input. Initialize already takes a reading, so the source must be set
// before this call; the tests with FromZero depend on it.
std::shared_ptr<Input> make(Config c) {
  auto in = NewInput(std::move(c));
  EXPECT_TRUE(in) << in.error().Message();
  EXPECT_TRUE((*in)->Initialize(Context()));
  return *in;
}

TEST(NetstatsTest, PathIsRequired) {
  auto in = NewInput(Config{});
  ASSERT_FALSE(in);
  EXPECT_EQ(in.error().Message(), "netstats: Path is required");
}

TEST(NetstatsTest, DifferencesResetsAndNewInterfaces) {
  FakeDev d;
  d.set(dev({{"eth0", {1000, 10, 0, 0, 0, 0, 0, 0, 500, 5}}}));
  Config c;
  c.Path = "/x/net/dev";
  c.Fsys = d.fsys();
  c.Prefix = "q.host.net.";
  c.Interval = 30s;
  auto in = make(c);
  EXPECT_TRUE(poll(*in).empty());  // the baseline answers no data
  // Received bytes fall from 1000 to 400, which counts as a restart and gives 0 rather than a
  // negative number. The other counters are judged on their own: packets 15 - 10 = 5, sent bytes
  // 700 - 500 = 200.
  d.set(dev({{"eth0", {400, 15, 0, 0, 0, 0, 0, 0, 700, 5}}, {"eth1", {1, 1}}}));
  auto evs = poll(*in);
  ASSERT_EQ(evs.size(), 1u);  // eth1 only sets its baseline
  EXPECT_EQ(field(*evs[0], "device"), "eth0");
  EXPECT_EQ(metric(*evs[0], "q.host.net.receive.bytes"), 0);  // re-created: 1000 then 400
  EXPECT_EQ(metric(*evs[0], "q.host.net.receive.packets"), 5);
  EXPECT_EQ(metric(*evs[0], "q.host.net.transmit.bytes"), 200);
  EXPECT_EQ(metric(*evs[0], "q.host.net.link.carrier"), -12345);  // no link directory
  EXPECT_EQ(field(*evs[0], "period_sec", true), "30");
  EXPECT_EQ(evs[0]->Annotations.Type, "net_stats");
  EXPECT_TRUE(evs[0]->IndexOmit.contains("period_sec"));
  // eth1 was given its baseline by the previous poll, so this time both interfaces yield an event.
  d.set(dev({{"eth0", {400, 15}}, {"eth1", {11, 2}}}));
  evs = poll(*in);
  EXPECT_EQ(evs.size(), 2u);
}

// Ties go to the even neighbour: 2.5 s becomes "2" while 3.5 s becomes "4". Rounding halves up
// would give "3" for the first.
struct PeriodCase {
  core::Duration interval;
  std::string text;
};
class Period : public ::testing::TestWithParam<PeriodCase> {};
TEST_P(Period, RoundsHalfToEven) {
  FakeDev d;
  d.set(dev({{"lo", {1}}}));
  Config c;
  c.Path = "p";
  c.Fsys = d.fsys();
  c.Interval = GetParam().interval;
  auto in = make(c);
  (void)poll(*in);
  // The text has not changed since the baseline, yet an event is expected: an idle interface is
  // still reported.
  auto evs = poll(*in);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(field(*evs[0], "period_sec", true), GetParam().text);
}
INSTANTIATE_TEST_SUITE_P(Intervals, Period,
                         ::testing::Values(PeriodCase{2500ms, "2"}, PeriodCase{3500ms, "4"}, PeriodCase{90s, "90"},
                                           PeriodCase{30s, "30"}));

TEST(NetstatsTest, ParsingSplitsAtTheLastColonAndSkipsBadLines) {
  testsupport::LogCapture logs(kLogger, "debug");
  // The first two lines yield no entry, as the header of a real net/dev must not. The x line has
  // only 12 numbers and is accepted, while the line with 3 is dropped.
  auto r = parseStats(
      "h1\nh2\n veth:a: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\nshort: 1 2 3\nnocolon\n"
      "x: 1 y 3 4 5 6 7 8 9 10 11 12\n",
      "src");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r["veth:a"].v[0], 1u);
  // The numbers equal their column positions, which shows the mapping: v[4] is the ninth column,
  // sent bytes, and v[7] the twelfth, sent drops. Columns five to eight are passed over.
  EXPECT_EQ(r["veth:a"].v[4], 9u);
  EXPECT_EQ(r["veth:a"].v[7], 12u);
  // A number that cannot be parsed counts as 0 and is logged; the interface itself is kept.
  EXPECT_EQ(r["x"].v[1], 0u);
  EXPECT_EQ(logs.Count("DEBUG", "unexpected number of fields in src: \"short: 1 2 3\""), 1);
  EXPECT_EQ(logs.Count("DEBUG", "unexpected line in src: \"nocolon\""), 1);
  EXPECT_EQ(logs.Count("DEBUG",
                       "failed to parse receive.packets in src: \"y\". strconv.ParseUint: parsing \"y\": invalid syntax"),
            1);
}

TEST(NetstatsTest, LinkStateFromTheLinkDirectory) {
  testsupport::TempDir tmp;
  // Neither interface has a carrier file, and eth1 also lacks mtu and carrier_changes, so the test
  // covers both missing files and a speed of -1.
  tmp.Write("net/eth0/speed", "-1\n");
  tmp.Write("net/eth0/operstate", "up\n");
  tmp.Write("net/eth0/mtu", "1500\n");
  tmp.Write("net/eth0/carrier_changes", "3\n");
  tmp.Write("net/eth1/speed", "1000\n");
  tmp.Write("net/eth1/operstate", "down\n");
  FakeDev d;
  d.set(dev({{"eth0", {1}}, {"eth1", {1}}}));
  Config c;
  c.Path = "p";
  c.Fsys = d.fsys();
  c.SysClassNet = (tmp.path() / "net").string();
  auto in = make(c);
  (void)poll(*in);
  // Carrier changes are reported as a difference like the traffic counters: 5 - 3 = 2.
  tmp.Write("net/eth0/carrier_changes", "5\n");
  auto evs = poll(*in);
  ASSERT_EQ(evs.size(), 2u);
  // The events are matched by device name, so the test does not depend on their order.
  const Event& e0 = field(*evs[0], "device") == "eth0" ? *evs[0] : *evs[1];
  const Event& e1 = field(*evs[0], "device") == "eth0" ? *evs[1] : *evs[0];
  EXPECT_TRUE(std::isnan(metric(e0, "link.speed_mbps")));
  EXPECT_TRUE(std::isnan(metric(e0, "link.carrier")));
  EXPECT_EQ(metric(e0, "mtu"), 1500);
  EXPECT_EQ(metric(e0, "link.carrier_changes"), 2);
  EXPECT_EQ(metric(e1, "link.speed_mbps"), 1000);
  // An operstate of "down" is enough to report carrier 0, whereas "up" without a carrier file
  // leaves eth0's carrier unknown, NaN.
  EXPECT_EQ(metric(e1, "link.carrier"), 0);
  EXPECT_TRUE(std::isnan(metric(e1, "link.carrier_changes")));
  EXPECT_TRUE(std::isnan(metric(e1, "mtu")));
}

TEST(NetstatsTest, FromZeroHeldEventsAreReportedWhenTheSourceIsGoneAtTheDrain) {
  FakeDev d;
  d.set(dev({{"eth0", {700, 7}}}));
  Config c;
  c.Path = "p";
  c.Fsys = d.fsys();
  c.FromZero = true;
  auto in = make(c);
  d.set("");  // the container exited before the first poll
  EXPECT_TRUE(poll(*in).empty());
  // Only the draining poll hands out the held event. Its value is counted from zero, so the full
  // 700 bytes appear although a single reading succeeded.
  auto evs = poll(*in, true);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(metric(*evs[0], "receive.bytes"), 700);
  EXPECT_TRUE(poll(*in, true).empty());
}

TEST(NetstatsTest, FromZeroOnALivingContainerReportsEverythingOnceAtTheFirstPoll) {
  FakeDev d;
  d.set(dev({{"eth0", {700, 7}}}));
  Config c;
  c.Path = "p";
  c.Fsys = d.fsys();
  c.FromZero = true;
  auto in = make(c);
  EXPECT_TRUE(poll(*in).empty());
  d.set(dev({{"eth0", {900, 9}}}));
  // The difference is taken from zero and not from the 700 read at the start, hence 900 and not
  // 200.
  auto evs = poll(*in);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(metric(*evs[0], "receive.bytes"), 900);
  // The held event was dropped: the drain brings the regular one only.
  evs = poll(*in, true);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(metric(*evs[0], "receive.bytes"), 0);
}

TEST(NetstatsTest, APodInTheHostsNamespaceIsNeverRead) {
  testsupport::LogCapture logs(kLogger, "debug");
  testsupport::TempDir tmp;
  // Both links lead to this one file, so the process's namespace and the host's compare as the
  // same.
  tmp.Write("proc/ns", "");
  fs::create_directories(tmp.path() / "proc/7/ns");
  fs::create_directories(tmp.path() / "proc/1/ns");
  fs::create_symlink(tmp.path() / "proc/ns", tmp.path() / "proc/7/ns/net");
  fs::create_symlink(tmp.path() / "proc/ns", tmp.path() / "proc/1/ns/net");
  FakeDev d;
  d.set(dev({{"eth0", {1}}}));
  Config c;
  c.Path = "p";
  c.Fsys = d.fsys();
  c.NsPath = (tmp.path() / "proc/7/ns/net").string();
  c.HostNSPath = (tmp.path() / "proc/1/ns/net").string();
  auto in = make(c);
  // The source does offer eth0, so the empty polls show that its data is withheld, at the drain
  // too.
  EXPECT_TRUE(poll(*in).empty());
  EXPECT_TRUE(poll(*in, true).empty());
  // The message is expected once although the input was initialized and polled twice.
  EXPECT_EQ(logs.Count("DEBUG", c.NsPath +
                                    " names the host's network, not the pod's: its pid is another process's. not "
                                    "reading it"),
            1);
}

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// A process inside a namespace of the test's own, whose loopback carries
// traffic; skipped where namespaces cannot be made.
class InNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid in the name keeps test processes that run at the same time from using one another's
    // namespace.
    name_ = "qvst" + std::to_string(::getpid());
    if (sh("ip netns add " + name_) != 0) GTEST_SKIP() << "cannot make a network namespace here";
    made_ = true;
    ASSERT_EQ(sh("ip netns exec " + name_ + " ip link set lo up"), 0);
    // The child replaces itself with ip, or leaves through _exit, so that it never runs on into
    // the parent's test code or exit handlers.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("ip", "ip", "netns", "exec", name_.c_str(), "sleep", "600", nullptr);
      ::_exit(127);
    }
    // ip netns exec execs sleep in place: wait until the pid is in the namespace.
    for (int i = 0; i < 500; i++) {
      // A failed read of either link may not end the wait, which is why ec is tested after the
      // comparison. The loop waits at most 500 times 10 ms, about 5 seconds.
      std::error_code ec;
      if (fs::read_symlink("/proc/" + std::to_string(pid_) + "/ns/net", ec) !=
              fs::read_symlink("/proc/self/ns/net", ec) &&
          !ec)
        break;
      ::usleep(10000);
    }
  }
  void TearDown() override {
    // TearDown runs after a skipped SetUp as well. The check matters because kill with pid -1
    // would signal every process the test may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (made_) sh("ip netns del " + name_);
  }
  void traffic() {
    // curl to a closed port on the namespace's own loopback: the SYN and
    // the reset cross lo.
    sh("ip netns exec " + name_ + " curl -s --max-time 2 http://127.0.0.1:9/");
  }
  std::string name_;
  bool made_ = false;
  pid_t pid_ = -1;
};

TEST_F(InNamespace, ReadsTheNamespaceAndKeepsReadingItAfterTheProcessEnded) {
  testsupport::LogCapture logs(kLogger, "debug");
  const std::string proc = "/proc/" + std::to_string(pid_);
  Config c;
  c.Path = proc + "/net/dev";
  c.NsPath = proc + "/ns/net";
  c.HostNSPath = "/proc/1/ns/net";
  auto in = make(c);
  EXPECT_TRUE(poll(*in).empty());
  traffic();
  auto evs = poll(*in);
  ASSERT_EQ(evs.size(), 1u);  // lo only: the agent's own interfaces are not there
  EXPECT_EQ(field(*evs[0], "device"), "lo");
  EXPECT_GT(metric(*evs[0], "receive.bytes"), 0);
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  // The process has been killed and reaped, so its /proc folder is gone and the path can no longer
  // be read. Resetting pid_ keeps TearDown from signalling a pid that may belong to another
  // process by then.
  pid_ = -1;
  traffic();
  evs = poll(*in);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_GT(metric(*evs[0], "receive.bytes"), 0);  // read inside the held namespace
  EXPECT_TRUE(dynamic_cast<Closer&>(*in).Close());
}

}}  // namespace
}  // namespace quorvand::pipeline::input::system::netstats

namespace quorvand::pipeline::input::system::netstats {
namespace { inline namespace QUORVAND_UNITY_ID {

// The process link repointed to another namespace (the pid was reused):
// the readings come from inside the held namespace, not through the path.
TEST_F(InNamespace, ALinkRepointedElsewhereIsReadInsideTheHeldNamespace) {
  testsupport::TempDir tmp;
  fs::create_directories(tmp.path() / "proc/7/ns");
  // ip netns keeps the named namespace under /run/netns, so this link reaches it without going
  // through the sleeping process.
  fs::create_symlink("/run/netns/" + name_, tmp.path() / "proc/7/ns/net");
  // What the path shows once the pid belongs to someone else.
  tmp.Write("proc/7/net/dev", dev({{"other0", {1}}}));
  Config c;
  c.Path = (tmp.path() / "proc/7/net/dev").string();
  // HostNSPath stays unset, so no host check interferes when the link is later pointed at the
  // test's own namespace.
  c.NsPath = (tmp.path() / "proc/7/ns/net").string();
  auto in = make(c);
  EXPECT_TRUE(poll(*in).empty());
  // The old link has to go first, since create_symlink fails on a name that exists.
  fs::remove(tmp.path() / "proc/7/ns/net");
  fs::create_symlink("/proc/self/ns/net", tmp.path() / "proc/7/ns/net");
  // The first reading inside sets lo's baseline (the path showed other0).
  EXPECT_TRUE(poll(*in).empty());
  traffic();
  auto evs = poll(*in);
  ASSERT_EQ(evs.size(), 1u);  // lo of the held namespace; other0 was never in it
  EXPECT_EQ(field(*evs[0], "device"), "lo");
  EXPECT_GT(metric(*evs[0], "receive.bytes"), 0);
}

}}  // namespace
}  // namespace quorvand::pipeline::input::system::netstats
