/*
 * Checks the socket table reader against small tables written below a temporary directory and, in
 * the last test, against the live proc file system. The fixture's root plays the proc directory:
 * EphemeralPorts is given the root itself, ReadTable its net subdirectory. Tests compose a table
 * as text, write it, read it back folded or unfolded, and look groups up by the exact Record
 * expected as key, so a wrong port or inode in a key shows as a missing group. The parsers also
 * have case tables of their own that need no files.
 */
#include "pipeline/input/system/netsockettable/netsockettable.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace quorvand::pipeline::input::system::netsockettable {
namespace { inline namespace QUORVAND_UNITY_ID {

namespace fs = std::filesystem;

// The column names need not match the kind of table: the udp6 test below uses this line too.
constexpr std::string_view kTCPHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

class NetSocketTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run at the same time in separate processes
    // out of each other's files.
    dir_ = fs::temp_directory_path() / ("nst-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // An earlier process with the same id may have ended before TearDown, and its leftover tables
    // would spoil the tests for missing files.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "net");
    fs::create_directories(dir_ / "sys/net/ipv4");
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Write(const std::string& rel, std::string_view text) {
    // The stream is a temporary, so it is flushed and closed before Write returns and a Read right
    // after sees the whole text. Opening truncates, so a second Write replaces the table.
    std::ofstream(dir_ / rel, std::ios::binary) << text;
  }
  // One table line with the columns the kernel writes.
  static std::string Line(int sl, std::string_view local, std::string_view remote, std::string_view st,
                          std::string_view inode = "0") {
    // The inode is the tenth column, counting the slot number as the first. It is passed as text
    // so that a test can write one that is not a number.
    return fmt::format("{:4}: {} {} {} 00000000:00000000 00:00000000 00000000     0        0 {} 1 0000000000000000\n",
                       sl, local, remote, st, inode);
  }
  std::optional<Table> Read(std::string_view table, bool fold, PortRange eph = DefaultEphemeralPorts) {
    return ReadTable((dir_ / "net").string(), table, 10, 10, fold, eph);
  }

  fs::path dir_;
};

// Little-endian hex of an IPv4 address as the kernel writes it.
std::string Hex4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return fmt::format("{:02X}{:02X}{:02X}{:02X}", d, c, b, a); }
// Ports are not byte-swapped as addresses are: 80 gives 0050 and 40001 gives 9C41.
std::string Port(int p) { return fmt::format("{:04X}", p); }

TEST(ParseAddressTest, Table) {
  struct Case {
    std::string_view field;
    std::optional<std::pair<std::string, int>> want;
  } cases[] = {
      {"0100007F:0050", std::make_pair(std::string("127.0.0.1"), 80)},
      {"00000000:0000", std::make_pair(std::string("0.0.0.0"), 0)},
      {"00000000000000000000000001000000:0016", std::make_pair(std::string("::1"), 22)},
      {"0000000000000000FFFF00000100007F:1F90", std::make_pair(std::string("127.0.0.1"), 8080)},
      {"00000000000000000000000000000000:0000", std::make_pair(std::string("::"), 0)},
      // 2001:db8::1 written word by word, least significant byte first.
      {"B80D0120000000000000000001000000:01BB", std::make_pair(std::string("2001:db8::1"), 443)},
      // A single zero group is not compressed; the first of equal runs is.
      {"B80D0120000000000000010001000000:0001", std::make_pair(std::string("2001:db8::1:0:0:1"), 1)},
      {"B80D01200100000000000000FFFF0000:FFFF", std::make_pair(std::string("2001:db8:0:1::ffff"), 65535)},
      {"0100007F", std::nullopt},
      {"0100007F:", std::nullopt},
      {"0100007F:10000", std::nullopt},
      {"0100007F:00G0", std::nullopt},
      {"0100007:0050", std::nullopt},
      {"0100007Z:0050", std::nullopt},
      {"0000000000000000FFFF00000100:0050", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseAddress(c.field), c.want) << c.field;
}

// A tab or a space may separate the numbers. A third number refuses the whole text; the first two
// are not used on their own.
TEST(PortRangeTest, Table) {
  EXPECT_EQ(portRange(443, 443), "443");
  EXPECT_EQ(portRange(50000, 50990), "50000-50990");
  struct Case {
    std::string_view text;
    std::optional<PortRange> want;
  } cases[] = {
      {"32768\t60999\n", PortRange{32768, 60999}},
      {"1024 1024", PortRange{1024, 1024}},
      {"61000 32768", std::nullopt},
      {"0 100", std::nullopt},
      {"1 65536", std::nullopt},
      {"1 2 3", std::nullopt},
      {"1", std::nullopt},
      {"a b", std::nullopt},
      {"-1 5", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parsePortRange("x", c.text), c.want) << c.text;
}

// The missing file must be tried before the first Write. A reversed range is not swapped into
// order: 61000 32768 gives the default.
TEST_F(NetSocketTableTest, EphemeralPortsReadsTheRangeOrFallsBackToTheDefault) {
  EXPECT_EQ(EphemeralPorts(dir_.string()), DefaultEphemeralPorts);  // missing file
  Write("sys/net/ipv4/ip_local_port_range", "40000\t50000\n");
  EXPECT_EQ(EphemeralPorts(dir_.string()), (PortRange{40000, 50000}));
  Write("sys/net/ipv4/ip_local_port_range", "61000 32768\n");
  EXPECT_EQ(EphemeralPorts(dir_.string()), DefaultEphemeralPorts);
}

TEST_F(NetSocketTableTest, ListenerOnLoopback) {
  Write("net/tcp", std::string(kTCPHeader) + Line(0, "0100007F:0050", "00000000:0000", "0A", "12345"));
  auto t = Read("tcp", true);
  ASSERT_TRUE(t);
  ASSERT_EQ(t->Listen.size(), 1u);
  auto& [key, rec] = *t->Listen.begin();
  EXPECT_EQ(key, (Record{"127.0.0.1", 80, "", 0, "", 0}));
  EXPECT_EQ(rec, (Record{"127.0.0.1", 80, "0.0.0.0", 0, "LISTEN", 12345}));
  EXPECT_TRUE(t->Groups.empty());
}

TEST_F(NetSocketTableTest, FoldingGroupsConnectionsBetweenTwoAddresses) {
  std::string text(kTCPHeader);
  int sl = 0;
  // The ports are out of order on purpose: taking the first and last read would give 40001-40003,
  // and only a true minimum and maximum give 40001-40007.
  for (int p : {40001, 40007, 40003})
    text += Line(sl++, Hex4(10, 0, 0, 5) + ":" + Port(p), Hex4(10, 0, 0, 9) + ":" + Port(443), "01", std::to_string(100 + p));
  Write("net/tcp", text);

  auto t = Read("tcp", true);
  ASSERT_TRUE(t);
  ASSERT_EQ(t->Groups.size(), 1u);
  auto& [key, g] = *t->Groups.begin();
  // Both ports are zero in the key, even the remote 443 that all three share; it survives only in
  // the group's range.
  EXPECT_EQ(key, (Record{"10.0.0.5", 0, "10.0.0.9", 0, "ESTABLISHED", 0}));
  EXPECT_EQ(portRange(g.minLocalPort, g.maxLocalPort), "40001-40007");
  EXPECT_EQ(portRange(g.minRemotePort, g.maxRemotePort), "443");
  EXPECT_EQ(g.connections, 3);
  // The first line read has port 40001, hence inode 100 + 40001.
  EXPECT_EQ(g.inode, 40101);

  auto unfolded = Read("tcp", false);
  ASSERT_TRUE(unfolded);
  ASSERT_EQ(unfolded->Groups.size(), 3u);
  auto it = unfolded->Groups.find(Record{"10.0.0.5", 40007, "10.0.0.9", 443, "ESTABLISHED", 40107});
  ASSERT_NE(it, unfolded->Groups.end());
  EXPECT_EQ(it->second.connections, 1);
  EXPECT_EQ(it->second.inode, 40107);
}

TEST_F(NetSocketTableTest, InboundConnectionsKeepTheListenersPortOnlyForAnExactListener) {
  struct Case {
    std::string listener;
    int wantPort;
  } cases[] = {{Hex4(10, 0, 0, 5), 8080}, {Hex4(0, 0, 0, 0), 0}};
  for (const auto& c : cases) {
    std::string text(kTCPHeader);
    text += Line(0, c.listener + ":" + Port(8080), "00000000:0000", "0A");
    text += Line(1, Hex4(10, 0, 0, 5) + ":" + Port(8080), Hex4(10, 0, 0, 7) + ":" + Port(50001), "01");
    text += Line(2, Hex4(10, 0, 0, 5) + ":" + Port(8080), Hex4(10, 0, 0, 7) + ":" + Port(50009), "01");
    text += Line(3, Hex4(10, 0, 0, 5) + ":" + Port(8080), Hex4(10, 0, 0, 8) + ":" + Port(50002), "01");
    Write("net/tcp", text);
    auto t = Read("tcp", true);
    ASSERT_TRUE(t);
    ASSERT_EQ(t->Groups.size(), 2u) << c.listener;
    auto it = t->Groups.find(Record{"10.0.0.5", c.wantPort, "10.0.0.7", 0, "ESTABLISHED", 0});
    ASSERT_NE(it, t->Groups.end()) << c.listener;
    EXPECT_EQ(it->second.connections, 2);
    EXPECT_EQ(portRange(it->second.minRemotePort, it->second.maxRemotePort), "50001-50009");
  }
}

// Ports 40000 and 40500 lie within 32768-60999 and fold into one group with local port 0, while 53
// stays in its key.
TEST_F(NetSocketTableTest, UnconnectedUDPKeepsPortsOutsideTheEphemeralRange) {
  std::string text = "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n";
  text += Line(0, Hex4(0, 0, 0, 0) + ":" + Port(53), "00000000:0000", "07");
  text += Line(1, Hex4(0, 0, 0, 0) + ":" + Port(40000), "00000000:0000", "07");
  text += Line(2, Hex4(0, 0, 0, 0) + ":" + Port(40500), "00000000:0000", "07");
  Write("net/udp", text);
  auto t = Read("udp", true);
  ASSERT_TRUE(t);
  ASSERT_EQ(t->Groups.size(), 2u);
  auto dns = t->Groups.find(Record{"0.0.0.0", 53, "0.0.0.0", 0, "", 0});
  ASSERT_NE(dns, t->Groups.end());
  EXPECT_EQ(dns->second.connections, 1);
  auto eph = t->Groups.find(Record{"0.0.0.0", 0, "0.0.0.0", 0, "", 0});
  ASSERT_NE(eph, t->Groups.end());
  EXPECT_EQ(eph->second.connections, 2);
  EXPECT_EQ(portRange(eph->second.minLocalPort, eph->second.maxLocalPort), "40000-40500");

  // With a narrower range, 40500 lies outside and keeps its own port.
  auto narrow = Read("udp", true, PortRange{40000, 40100});
  ASSERT_TRUE(narrow);
  // The three groups are 53, 40500 with its own port, and 40000 alone under port 0.
  EXPECT_EQ(narrow->Groups.size(), 3u);
}

// Read unfolded, so that each surviving line can be found by its own ports and inode.
TEST_F(NetSocketTableTest, UnknownStateIsKeptAndMalformedLinesAreSkipped) {
  std::string text(kTCPHeader);
  text += Line(0, "0100007F:0050", "0100007F:9C40", "0E", "7");
  text += "   1: 0100007F:0050 0100007F:9C41\n";                 // too few fields
  text += Line(2, "0100007F", "0100007F:9C40", "01");             // bad local
  text += Line(3, "0100007F:0050", "zz:9C40", "01");              // bad remote
  text += Line(4, "0100007F:0051", "0100007F:9C42", "01", "x1");  // bad inode counts as 0
  text += "   5: 0100007F:0052 0100007F:9C43 01\n";              // four fields: inode 0
  Write("net/tcp", text);
  auto t = Read("tcp", false);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Groups.size(), 3u);
  EXPECT_TRUE(t->Groups.contains(Record{"127.0.0.1", 80, "127.0.0.1", 40000, "0E", 7}));
  EXPECT_TRUE(t->Groups.contains(Record{"127.0.0.1", 81, "127.0.0.1", 40002, "ESTABLISHED", 0}));
  EXPECT_TRUE(t->Groups.contains(Record{"127.0.0.1", 82, "127.0.0.1", 40003, "ESTABLISHED", 0}));
}

// Code 07 leaves State empty for a udp table. In the local address only the last word is set, and
// 01000000 with its bytes reversed is 1, hence ::1.
TEST_F(NetSocketTableTest, UDPHasNoStateAndTCP6IsDecoded) {
  Write("net/udp6", std::string(kTCPHeader) + Line(0, "00000000000000000000000001000000:0035", "00000000000000000000000000000000:0000", "07", "9"));
  auto t = Read("udp6", false);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->Groups.contains(Record{"::1", 53, "::", 0, "", 9}));
}

// The missing table must be read before the first Write. A header with no sockets is a valid empty
// reading, unlike a file with no header.
TEST_F(NetSocketTableTest, UnreadableOrHeaderlessOrOverlongTablesYieldNothing) {
  EXPECT_FALSE(Read("tcp", true));  // missing
  Write("net/tcp", "");
  EXPECT_FALSE(Read("tcp", true));  // no header line
  // One overlong line gives up the whole table, where a malformed line of ordinary length is
  // merely skipped.
  Write("net/tcp", std::string(kTCPHeader) + std::string(70000, 'x') + "\n");
  EXPECT_FALSE(Read("tcp", true));  // a line over 64 KiB
  Write("net/tcp", std::string(kTCPHeader));
  auto empty = Read("tcp", true);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Groups.empty());
  // Through a replaced open.
  auto t = ReadTable("/nowhere", "tcp", 0, 0, true, DefaultEphemeralPorts,
                     [&](const std::string& p) -> core::Result<int> {
                       // A replaced open gets the joined path, directory and table name.
                       EXPECT_EQ(p, "/nowhere/tcp");
                       return core::Fail("open /nowhere/tcp: injected");
                     });
  EXPECT_FALSE(t);
}

// Uses real sockets to show that the inode fstat reports for a descriptor is the one the table
// lists.
TEST(NetSocketTableLiveTest, OwnConnectedSocketIsFoundByInodeInLiveProc) {
  int srv = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(srv, 0);
  // The port stays 0, so the kernel picks a free one; getsockname then writes it back into the
  // same variable for connect and the checks below.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(srv, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(srv, 1), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(srv, reinterpret_cast<sockaddr*>(&a), &len), 0);
  int cli = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // This succeeds without an accept, because the kernel completes the handshake for a listening
  // socket by itself. The client is therefore already ESTABLISHED when the table is read.
  ASSERT_EQ(::connect(cli, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  struct stat st{};
  ASSERT_EQ(::fstat(cli, &st), 0);

  // The path below self shows the network namespace of this process. Unfolded reading matters: a
  // folded group keeps only the inode of its first socket, which may be another's.
  auto t = ReadTable("/proc/self/net", "tcp", 0, 0, false, DefaultEphemeralPorts);
  ASSERT_TRUE(t);
  bool found = false;
  for (auto& [key, g] : t->Groups) {
    // The table also lists other sockets of the host and the server's end of this connection; only
    // the client's own line is checked.
    if (g.inode != static_cast<int64_t>(st.st_ino)) continue;
    found = true;
    EXPECT_EQ(key.LocalAddr, "127.0.0.1");
    EXPECT_EQ(key.RemoteAddr, "127.0.0.1");
    EXPECT_EQ(key.RemotePort, ntohs(a.sin_port));
    EXPECT_EQ(key.State, "ESTABLISHED");
  }
  EXPECT_TRUE(found);
  Record lk{"127.0.0.1", ntohs(a.sin_port), "", 0, "", 0};
  EXPECT_TRUE(t->Listen.contains(lk));
  ::close(cli);
  ::close(srv);
}

}}  // namespace
}  // namespace quorvand::pipeline::input::system::netsockettable
