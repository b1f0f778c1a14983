/*
 * Checks address parsing, the connection tracker, the nettop parser and the finished input against
 * hand-written data. Small builders make socket rows; the tracker tests pass tables of them to one
 * tracker at chosen times and compare its events as short texts. A tracker carries groups, bytes
 * and due times from one reading to the next, so the order of readings within a test matters. The
 * input tests put a fake socket source, a fake traffic reader and a hand-moved clock under the
 * real input, drain it, and check events, log lines and read counts.
 */
#include "pipeline/input/macos/connections_input.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "core/clock.h"
#include "pipeline/errors.h"
#include "pipeline/field_names.h"
#include "pipeline/input/macos/unsupported.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::input::macos {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

// A text that does not parse fails the test but still yields a default address, as gtest's ASSERT
// macros cannot be used in a function that returns a value.
sockAddr at(std::string_view ip, uint16_t port) {
  auto a = ipAddr::parse(ip);
  EXPECT_TRUE(a) << ip;
  return sockAddr{a.value_or(ipAddr{}), port};
}

// The state decides what becomes of a TCP row: in the tests below 1 comes out as a listener, 4 as
// a connection, 2 as a connection that is also pending, and 0 or 10 give no event.
socketRow tcp(std::string process, int64_t state, sockAddr local, std::optional<sockAddr> remote = {},
              std::string iface = "en0") {
  socketRow r;
  r.process = std::move(process);
  r.tcpState = state;
  r.local = std::move(local);
  if (remote) {
    r.remote = std::move(*remote);
    r.hasRemote = true;
  }
  r.iface = std::move(iface);
  return r;
}

socketRow udp(std::string process, sockAddr local) {
  socketRow r = tcp(std::move(process), 0, std::move(local), std::nullopt, "");
  r.udp = true;
  return r;
}

// The reading times below follow from these values: a known connection group comes again after
// 900s, a listener after 1800s. MaxGroups is far above what the tests build, so groups fold where
// a test lowers it.
ConnectionsOptions options() {
  ConnectionsOptions o;
  o.Interval = 60s;
  o.IdleInterval = 900s;
  o.ListenersInterval = 1800s;
  o.MaxGroups = 1000;
  o.Traffic = true;
  o.TrafficInterval = 60s;
  return o;
}

// Puts the process, which message() leaves out, in front and marks closing events, so one
// comparison covers order, identity and counts.
std::vector<std::string> messages(const std::vector<connEvent>& es) {
  std::vector<std::string> out;
  for (const auto& e : es) out.push_back((e.closed ? "closed " : "") + e.key.process + " " + e.message());
  return out;
}

// Both clocks start at fixed origins and advance by the same d, so readings are repeatable and the
// clocks agree.
Instant instantAt(core::Duration d) {
  const core::WallTime w = core::WallTime{} + 1'700'000'000s + d;
  return Instant{w, core::SteadyTime{} + d};
}

TEST(AddressTest, TextsAndScopes) {
  struct tc {
    std::string in;
    std::string text;
    std::string scope;
  };
  for (const tc& c : std::vector<tc>{
           {"::ffff:192.0.2.1", "192.0.2.1", "internet"},
           {"fe80::1%en0", "fe80::1%en0", "lan"},
           {"100.64.0.1", "100.64.0.1", "lan"},
           {"100.127.255.255", "100.127.255.255", "lan"},
           {"100.128.0.1", "100.128.0.1", "internet"},
           {"224.0.0.251", "224.0.0.251", "lan"},
           {"ff02::fb", "ff02::fb", "lan"},
           {"10.1.2.3", "10.1.2.3", "lan"},
           {"172.31.0.1", "172.31.0.1", "lan"},
           {"172.32.0.1", "172.32.0.1", "internet"},
           {"192.168.1.1", "192.168.1.1", "lan"},
           {"169.254.3.4", "169.254.3.4", "lan"},
           {"fd00::5", "fd00::5", "lan"},
           {"127.0.0.1", "127.0.0.1", "loopback"},
           {"::1", "::1", "loopback"},
           {"0.0.0.0", "0.0.0.0", "loopback"},
           {"::", "::", "loopback"},
           {"::ffff:127.0.0.1", "127.0.0.1", "loopback"},
           {"203.0.113.10", "203.0.113.10", "internet"},
           {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", "internet"},
       }) {
    auto a = ipAddr::parse(c.in);
    ASSERT_TRUE(a) << c.in;
    EXPECT_EQ(a->text(), c.text) << c.in;
    EXPECT_EQ(addressScope(*a), c.scope) << c.in;
  }
  EXPECT_EQ(listenAddress(*ipAddr::parse("::")), "*");
  EXPECT_EQ(listenAddress(*ipAddr::parse("0.0.0.0")), "*");
  EXPECT_EQ(listenAddress(*ipAddr::parse("::ffff:127.0.0.1")), "127.0.0.1");
  EXPECT_FALSE(ipAddr::parse("1.2.3"));
  EXPECT_FALSE(ipAddr::parse("10.0.0.1%en0"));
  EXPECT_FALSE(ipAddr::parse(""));
}

// UDP port 5353 lies below ephemeralLow and is reported as a listener; 55000 lies above and is
// left out. The two curl peers, one plain and one mapped, form one group of 2. The second sshd row
// comes out as inbound and is named by its local port 22, not by the peer's 61000.
TEST(ConnTrackerTest, GroupsPendingInboundAndUDPListeners) {
  connTracker t(options());
  socketTable table;
  table.ephemeralLow = 49152;
  table.rows = {
      tcp("curl", 4, at("192.168.1.5", 50000), at("203.0.113.10", 443)),
      tcp("curl", 4, at("192.168.1.5", 50001), at("::ffff:203.0.113.10", 443)),
      tcp("sshd", 1, at("0.0.0.0", 22)),
      tcp("sshd", 4, at("192.168.1.5", 22), at("198.51.100.7", 61000)),
      udp("mDNSResponder", at("0.0.0.0", 5353)),
      udp("chrome", at("0.0.0.0", 55000)),
      tcp("gone", 0, at("192.168.1.5", 50002), at("203.0.113.10", 443)),
      tcp("gone", 10, at("192.168.1.5", 50003), at("203.0.113.10", 443)),
  };
  auto first = t.read(instantAt(0s), table, nullptr);
  EXPECT_EQ(messages(first), (std::vector<std::string>{"curl 203.0.113.10,443,2", "mDNSResponder *,5353",
                                                       "sshd *,22", "sshd 198.51.100.7,22,1"}));
  EXPECT_TRUE(first[3].key.inbound);
  EXPECT_TRUE(first[1].key.udp && first[1].key.listening);

  table.rows.push_back(tcp("curl", 2, at("192.168.1.5", 50004), at("203.0.113.10", 443)));
  // Within the idle interval only new groups come; curl's changed numbers
  // wait for its interval.
  EXPECT_TRUE(t.read(instantAt(60s), table, nullptr).empty());
  auto later = t.read(instantAt(900s), table, nullptr);
  // At 900s both connection groups are due again, curl with its third socket, while the listeners
  // wait for 1800s. The row in state 2 counts towards the 3 and is also the one pending socket.
  ASSERT_EQ(messages(later), (std::vector<std::string>{"curl 203.0.113.10,443,3", "sshd 198.51.100.7,22,1"}));
  EXPECT_EQ(later[0].group.pending, 1);
}

TEST(ConnTrackerTest, LoopbackPeersAreIgnoredUnlessAskedForListenersStay) {
  // Each of the four loopback or unspecified peers is a group of its own, so asking for them gives
  // 4 + 1 = 5 events. Without the option just the listener, which has no peer, remains.
  for (bool loopback : {false, true}) {
    auto o = options();
    o.Loopback = loopback;
    connTracker t(o);
    socketTable table;
    table.rows = {
        tcp("a", 4, at("127.0.0.1", 5000), at("127.0.0.1", 631)),
        tcp("a", 4, at("::1", 5001), at("::1", 631)),
        tcp("a", 4, at("0.0.0.0", 5002), at("0.0.0.0", 631)),
        tcp("a", 4, at("::", 5003), at("::", 631)),
        tcp("cupsd", 1, at("127.0.0.1", 631)),
    };
    const auto es = t.read(instantAt(0s), table, nullptr);
    EXPECT_EQ(es.size(), loopback ? 5u : 1u);
    EXPECT_EQ(messages(es).back(), "cupsd 127.0.0.1,631");
  }
}

TEST(ConnTrackerTest, FoldingConnectionsAndListeners) {
  auto o = options();
  o.MaxGroups = 1;
  connTracker t(o);
  socketTable table;
  // The local port comes from the table's size, so rows stay distinct sockets across calls: the
  // first call uses 50000 to 50002, the second starts at 50003.
  auto many = [&](std::string_view peer, int n) {
    for (int i = 0; i < n; i++)
      table.rows.push_back(tcp("app", 4, at("192.168.1.5", static_cast<uint16_t>(50000 + table.rows.size())),
                               at(peer, 443)));
  };
  many("203.0.113.1", 3);
  many("203.0.113.2", 5);
  many("203.0.113.3", 3);
  // With room for one group the largest, of 5 sockets, keeps its name; the other two merge into
  // one (other) group of 3 + 3 = 6 that names no port.
  EXPECT_EQ(messages(t.read(instantAt(0s), table, nullptr)),
            (std::vector<std::string>{"app (other),,6", "app 203.0.113.2,443,5"}));

  o.MaxGroups = 2;
  connTracker l(o);
  socketTable listeners;
  for (std::string p : {"c", "a", "b"})
    for (uint16_t port : {80, 81}) listeners.rows.push_back(tcp(p, 1, at("0.0.0.0", port)));
  const auto es = l.read(instantAt(0s), listeners, nullptr);
  // Listeners fold per process. Port 80 of a and of b keep their names; port 81 of each and both
  // ports of c go to their process's (other). That is five events under a limit of 2, so the
  // (other) groups do not count against it.
  EXPECT_EQ(messages(es),
            (std::vector<std::string>{"a (other),", "a *,80", "b (other),", "b *,80", "c (other),"}));
}

TEST(ConnTrackerTest, TrafficFirstStoresThenCountsNewSocketsCountInFull) {
  connTracker t(options());
  socketTable table;
  table.rows = {tcp("curl", 4, at("192.168.1.5", 50000), at("203.0.113.10", 443), "en0")};
  const sockKey s1 = newSockKey(table.rows[0]);
  trafficTable tr{{s1, {100, 10}}};
  // A socket's counters may include bytes from before the first reading, so that reading is just a
  // baseline and its event carries no traffic.
  auto first = t.read(instantAt(0s), table, &tr);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_FALSE(first[0].traffic);

  table.rows.push_back(tcp("curl", 4, at("192.168.1.5", 50001), at("203.0.113.10", 443), "utun3"));
  const sockKey s2 = newSockKey(table.rows[1]);
  tr = {{s1, {150, 20}}, {s2, {1000, 1000}}};
  // The group is not due yet, but this reading adds its bytes: 150 - 100 = 50 in and 20 - 10 = 10
  // out for s1, and the full 1000 each way for s2, which is new since the baseline. They must last
  // until the group is due at 900s.
  t.read(instantAt(60s), table, &tr);
  auto due = t.read(instantAt(900s), table, nullptr);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_TRUE(due[0].traffic);
  EXPECT_EQ(due[0].bytesIn, 50u + 1000u);
  EXPECT_EQ(due[0].bytesOut, 10u + 1000u);
  EXPECT_EQ(due[0].iface, "utun3");

  // Gone: reported closed once, with its bytes.
  auto closed = t.read(instantAt(960s), socketTable{}, nullptr);
  ASSERT_EQ(messages(closed), (std::vector<std::string>{"closed curl 203.0.113.10,443,2"}));
  // Byte counts are totals over the group's life: the 1050 reported at 900s is repeated here, not
  // reduced to what came since.
  EXPECT_EQ(closed[0].bytesIn, 1050u);
  EXPECT_TRUE(t.read(instantAt(1020s), socketTable{}, nullptr).empty());
}

// Closing does not wait for the idle interval: the reading right after the group vanishes reports
// it, and nothing of it stays tracked.
TEST(ConnTrackerTest, AGroupSeenOnceIsOpenedThenClosed) {
  connTracker t(options());
  socketTable table;
  table.rows = {tcp("x", 4, at("192.168.1.5", 50000), at("198.51.100.1", 443))};
  EXPECT_EQ(messages(t.read(instantAt(0s), table, nullptr)), (std::vector<std::string>{"x 198.51.100.1,443,1"}));
  EXPECT_EQ(messages(t.read(instantAt(60s), socketTable{}, nullptr)),
            (std::vector<std::string>{"closed x 198.51.100.1,443,1"}));
  EXPECT_EQ(t.tracked(), 0u);
}

TEST(ConnTrackerTest, PeersAndProcessesThatComeAndGoKeepTheirOwnNamesAcrossReadings) {
  ConnectionsOptions o = options();
  o.MaxGroups = 2;
  connTracker t(o);
  const std::string longName = "com.example.a-process-name-longer-than-a-short-string";
  // Each reading replaces the peers and one process of the last, so the
  // texts freed by one reading are taken by the next one's.
  std::string last;
  for (int n = 0; n < 6; n++) {
    SCOPED_TRACE(n);
    socketTable table;
    // Alternating short and long names covers strings held inside the object and on the heap, so a
    // view left pointing at reused storage is likely to show as a wrong name.
    const std::string proc = n % 2 ? longName + std::to_string(n) : "p" + std::to_string(n);
    const std::string peer = "2001:db8::" + std::to_string(100 + n);
    table.rows = {tcp(proc, 4, at("192.168.1.5", 50000), at(peer, 443)),
                  tcp(proc, 4, at("192.168.1.5", 50001), at(peer, 443)),
                  tcp("keep", 4, at("192.168.1.5", 50002), at("198.51.100.7", 80)),
                  tcp("keep", 4, at("192.168.1.5", 50003), at("198.51.100." + std::to_string(n), 80))};
    trafficTable tr;
    if (n % 2 == 0)
      for (const auto& r : table.rows) tr[newSockKey(r)] = sockTraffic{10, 1};
    const auto got = messages(t.read(instantAt(n * 60s), table, n % 2 == 0 ? &tr : nullptr));
    // The peer .7 ranks last and is folded away; its "(other)" group is
    // due again only after the idle interval.
    std::vector<std::string> expect{proc + " " + peer + ",443,2", "keep 198.51.100." + std::to_string(n) + ",80,1"};
    if (n == 0) expect.push_back("keep (other),,1");
    // The last reading's process and second keep peer must close under their old names even though
    // new texts have just arrived. For n = 3 these are p2 with 2001:db8::102 and keep with
    // 198.51.100.2.
    if (n > 0) {
      expect.push_back("closed " + last + " 2001:db8::" + std::to_string(100 + n - 1) + ",443,2");
      expect.push_back("closed keep 198.51.100." + std::to_string(n - 1) + ",80,1");
    }
    std::sort(expect.begin(), expect.end());
    auto sorted = got;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, expect);
    last = proc;
    // The groups of this reading, the folded one and its "(other)" group;
    // only the texts they are keyed by are kept: two processes, the empty
    // app, three peers and "(other)".
    EXPECT_EQ(t.tracked(), 4u);
    EXPECT_EQ(t.texts(), 7u);
  }
}

// Three of the six rows become entries. Rows that name no socket or hold an unreadable number are
// skipped without failing the parse. In the tcp6 row a dot sets off the port, as the address
// itself contains colons.
TEST(NettopTest, ParsesSocketRowsAndRejectsAHeaderWithoutByteColumns) {
  const std::string out =
      "time,,bytes_in,bytes_out,\n"
      "12:00:00.1,curl.501,1150,30,\n"
      "12:00:00.1,tcp4 192.168.1.5:50000<->203.0.113.10:443,1000,20,\n"
      "12:00:00.1,tcp6 fe80::1%en0.5000<->fe80::2%en0.443,7,8,\n"
      "12:00:00.1,udp4 *:*<->*:*,1,1,\n"
      "12:00:00.1,tcp4 garbage,1,1,\n"
      "12:00:00.1,tcp4 192.168.1.5:50001<->203.0.113.10:443,x,1,\n";
  auto t = parseNettop(out);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->size(), 3u);
  // The mapped local address must find the row nettop wrote as plain IPv4. The process is no part
  // of the key: the lookup below uses x and succeeds too.
  socketRow r = tcp("curl", 4, at("::ffff:192.168.1.5", 50000), at("203.0.113.10", 443));
  auto it = t->find(newSockKey(r));
  ASSERT_NE(it, t->end());
  EXPECT_EQ(it->second.in, 1000u);
  EXPECT_EQ(it->second.out, 20u);
  EXPECT_NE(t->find(newSockKey(tcp("x", 4, at("fe80::1%en0", 5000), at("fe80::2%en0", 443)))), t->end());

  // The error's identity matters: the input stops asking nettop after this one, but tries again
  // after other failures.
  for (std::string bad : {"time,,bytes,\n1,tcp4 1.2.3.4:1<->1.2.3.4:2,5,\n", ""}) {
    auto e = parseNettop(bad);
    ASSERT_FALSE(e);
    EXPECT_TRUE(core::Is(e.error(), errNettopColumns));
  }
}

// Returns a copy of table, so a test can change the rows or set fail between readings. Failed
// reads are counted too.
class queuedSource final : public socketSource {
 public:
  void close() override { closes++; }
  core::Result<socketTable> read() override {
    reads++;
    if (fail) return core::Fail("proc_pidinfo: operation not permitted");
    return table;
  }
  socketTable table;
  bool fail = false;
  int reads = 0;
  int closes = 0;
};

// Hands out the queued results in order, errors included, and then empty tables, so a test that
// queues nothing has traffic that succeeds but counts no bytes.
class queuedTraffic final : public trafficReader {
 public:
  core::Result<trafficTable> read(const core::Context&) override {
    reads++;
    if (!next.empty()) {
      auto r = std::move(next.front());
      next.pop_front();
      return r;
    }
    return trafficTable{};
  }
  std::deque<core::Result<trafficTable>> next;
  int reads = 0;
};

// Any error ends the loop, so an input that keeps failing cannot make it spin; one other than
// ErrNoData also fails the test.
std::vector<std::unique_ptr<Event>> drain(Input& in) {
  std::vector<std::unique_ptr<Event>> out;
  for (;;) {
    auto e = in.Next(Context{});
    if (!e) {
      EXPECT_TRUE(core::Is(e.error(), ErrNoData));
      return out;
    }
    out.push_back(std::move(*e));
  }
}

// Numbers become decimal text so that tests compare fields as strings, and a missing field gives a
// marker that sets it apart from an empty one.
std::string field(const Event& e, std::string_view part) {
  const std::string name = "macos" + std::string(FieldsSeparator()) + "connection" + std::string(FieldsSeparator()) +
                           std::string(part);
  const FieldValue* v = e.EventFields->Lookup(name);
  if (v == nullptr) return "<absent>";
  if (auto s = std::get_if<std::string>(v)) return *s;
  if (auto i = std::get_if<int64_t>(v)) return std::to_string(*i);
  if (auto u = std::get_if<uint64_t>(v)) return std::to_string(*u);
  return "<other>";
}

TEST(ConnectionsInputTest, ReadsOncePerHalfIntervalAndBuildsEvents) {
  testsupport::LogCapture log;
  core::FakeClock clock;
  auto source = std::make_shared<queuedSource>();
  source->table.ephemeralLow = 49152;
  source->table.rows = {tcp("sshd", 1, at("0.0.0.0", 22)),
                        tcp("curl", 2, at("192.168.1.5", 50000), at("203.0.113.10", 443))};
  source->table.rows[0].app = "";
  source->table.rows[1].app = "Terminal";
  auto traffic = std::make_shared<queuedTraffic>();
  auto in = newConnectionsInput(options(), source, traffic, &clock);
  EXPECT_EQ(in->Name(), "macos-connections");
  auto events = drain(*in);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]->Message, "203.0.113.10,443,1");
  EXPECT_EQ(field(*events[0], "app"), "Terminal");
  EXPECT_EQ(field(*events[0], "direction"), "outbound");
  EXPECT_EQ(field(*events[0], "scope"), "internet");
  EXPECT_EQ(field(*events[0], "pending"), "1");
  EXPECT_EQ(field(*events[0], "state"), "open");
  EXPECT_EQ(events[1]->Message, "*,22");
  // A listener has no peer, so direction, scope and pending are absent.
  EXPECT_EQ(events[1]->EventFields->V.size(), 4u);  // process, protocol, state, kind
  EXPECT_EQ(field(*events[1], "kind"), "listener");
  EXPECT_EQ(source->reads, 1);

  // The next read is due half an interval after the last: nothing at 29s, a read at 30s. At 50s
  // only 20s have passed since then, so the counters stand still.
  clock.Advance(29s);
  EXPECT_TRUE(drain(*in).empty());
  EXPECT_EQ(source->reads, 1);
  clock.Advance(1s);
  EXPECT_TRUE(drain(*in).empty());
  EXPECT_EQ(source->reads, 2);
  // Due again at the traffic interval less half an interval.
  EXPECT_EQ(traffic->reads, 2);
  clock.Advance(20s);
  drain(*in);
  EXPECT_EQ(source->reads, 2);
  EXPECT_EQ(traffic->reads, 2);

  // Each failed socket read is logged, so two failures give two warnings, unlike nettop's repeated
  // failures in the next test.
  source->fail = true;
  clock.Advance(60s);
  drain(*in);
  clock.Advance(60s);
  drain(*in);
  EXPECT_EQ(log.Count("WARN",
                      "macos_connections: the sockets cannot be read; tried again next interval. "
                      "proc_pidinfo: operation not permitted"),
            2);
  // A second Close succeeds without closing the source again, and Next afterwards reports no data.
  auto* closer = dynamic_cast<Closer*>(in.get());
  ASSERT_NE(closer, nullptr);
  ASSERT_TRUE(closer->Close());
  ASSERT_TRUE(closer->Close());
  EXPECT_TRUE(drain(*in).empty());
  EXPECT_EQ(source->closes, 1);
}

TEST(ConnectionsInputTest, NettopFailuresLogOnceAndColumnsTurnTrafficOff) {
  testsupport::LogCapture log;
  core::FakeClock clock;
  auto source = std::make_shared<queuedSource>();
  source->table.rows = {tcp("curl", 4, at("192.168.1.5", 50000), at("203.0.113.10", 443))};
  auto traffic = std::make_shared<queuedTraffic>();
  // Each drain takes one answer: two failures in a row, which share one warning, then a success,
  // which logs the recovery, then the column error. The last table stays queued because nettop is
  // not asked again.
  traffic->next = {core::Fail("exit status 1"), core::Fail("exit status 1"), trafficTable{},
                   core::Fail(errNettopColumns), trafficTable{}};
  auto in = newConnectionsInput(options(), source, traffic, &clock);
  for (int i = 0; i < 6; i++) {
    drain(*in);
    clock.Advance(60s);
  }
  EXPECT_EQ(log.Count("WARN",
                      "macos_connections: nettop failed, so this read counts no bytes; they wait for a read that "
                      "can. exit status 1"),
            1);
  EXPECT_EQ(log.Count("INFO", "macos_connections: nettop answers again"), 1);
  EXPECT_EQ(log.Count("WARN",
                      "macos_connections: nettop's output is not one this collector reads, so the connections carry "
                      "no bytes. nettop's header names no bytes_in and bytes_out columns"),
            1);
  // Six drains but four reads: the fifth and sixth go on without traffic.
  EXPECT_EQ(traffic->reads, 4);
}

// Bad options give the same messages on every platform, because they are checked before platform
// support is.
TEST(ConnectionsInputTest, ThePublicConstructorChecksItsOptionsFirst) {
  auto o = options();
  o.IdleInterval = 0s;
  EXPECT_EQ(NewConnectionsInput(o).error().Message(), "macos: the connections input needs its intervals");
  o = options();
  o.MaxGroups = 0;
  EXPECT_EQ(NewConnectionsInput(o).error().Message(), "macos: the connections input needs maxGroups");
  if (!PlatformSupported()) {
    EXPECT_TRUE(core::Is(NewConnectionsInput(options()).error(), ErrUnsupported));
  }
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::pipeline::input::macos
