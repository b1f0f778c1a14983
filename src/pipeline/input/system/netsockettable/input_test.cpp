// The socket table input over table and process fixtures built here, and
// over this test's own /proc/self/net with a listening child as the owner.
#include "pipeline/input/system/netsockettable/input.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pipeline/errors.h"
#include "tests/support/process.h"

namespace quorvand::pipeline::input::system::netsockettable {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// ReadTable discards the first line of a table unread, so a fixture without this header would lose
// its first socket.
const std::string kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

std::string line(int sl, const std::string& local, const std::string& remote, const std::string& st,
                 int64_t inode) {
  return fmt::format("{:4}: {} {} {} 00000000:00000000 00:00000000 00000000     0        0 {} 1 0000000000000000\n",
                     sl, local, remote, st, inode);
}

// Drains one round. The final call that answers ErrNoData also resets the input, so calling this
// again makes a new collection.
std::vector<std::unique_ptr<Event>> collect(Input& in) {
  std::vector<std::unique_ptr<Event>> out;
  for (;;) {
    auto e = in.Next(Context());
    if (!e) {
      EXPECT_TRUE(core::Is(e.error(), ErrNoData));
      return out;
    }
    out.push_back(std::move(*e));
  }
}

// The marker keeps a field that is not set apart from one set to an empty string.
std::string field(const Event& e, const std::string& name) {
  auto* v = e.EventFields ? e.EventFields->V.get(name) : nullptr;
  return v ? std::get<std::string>(*v) : "<absent>";
}

// Returns the first match, or null. The pointer leads into evs, so with a temporary vector it may
// be used only within the same full expression, as the EXPECT_EQ calls below do.
const Event* withMessage(const std::vector<std::unique_ptr<Event>>& evs, std::string_view prefix) {
  for (auto& e : evs)
    if (e->Message.view().starts_with(prefix)) return e.get();
  return nullptr;
}

struct Fixture : ::testing::Test {
  testsupport::TempDir tmp;
  core::FakeClock clock;
  std::string net() const { return (tmp.path() / "net").string(); }
  std::string procs() const { return (tmp.path() / "procs").string(); }
  void SetUp() override {
    // sshd (812) listening on 0.0.0.0:22; DNS on udp 53 and an ephemeral
    // udp 41000, both owned by 900; a connection to 10.1.2.3.
    tmp.Write("net/tcp", kHeader + line(0, "00000000:0016", "00000000:0000", "0A", 5001) +
                             line(1, "0100007F:9C40", "0302010A:01BB", "01", 5002));
    // With tcp and udp written and no tcp6 or udp6, each collection also passes over missing
    // tables.
    tmp.Write("net/udp", kHeader + line(0, "00000000:0035", "00000000:0000", "07", 6001) +
                             line(1, "00000000:A028", "00000000:0000", "07", 6002));
    process(812, "sshd\n", {5001});
    // The name holds a comma, a control character, DEL, a byte that is not UTF-8 and the trailing
    // line feed, one for each rule of readComm.
    process(900, "my,app\x01\x7f\xff\n", {6001, 6002});
  }
  void process(int pid, const std::string& comm, const std::vector<int64_t>& inodes) {
    auto dir = tmp.path() / "procs" / std::to_string(pid);
    fs::create_directories(dir / "fd");
    tmp.Write("procs/" + std::to_string(pid) + "/comm", comm);
    int fd = 3;
    // The links dangle on purpose: the input reads only their target text. The /dev/null link
    // added after them must be ignored as not being a socket.
    for (int64_t i : inodes) fs::create_symlink("socket:[" + std::to_string(i) + "]", dir / "fd" / std::to_string(fd++));
    fs::create_symlink("/dev/null", dir / "fd" / std::to_string(fd++));
  }
  // The input keeps a pointer to the fixture's clock, so time moves only through Advance. Next
  // does not itself enforce Interval, which lets tests collect whenever they like.
  std::shared_ptr<Input> make(bool owners, std::shared_ptr<IPResolver> r = nullptr) {
    Config c;
    c.Path = net();
    c.Resolver = std::move(r);
    c.OwnersProcPath = owners ? procs() : "";
    c.Interval = 10s;
    c.Clock = &clock;
    auto in = NewInput(std::move(c));
    EXPECT_TRUE(in);
    EXPECT_TRUE((*in)->Initialize(Context()));
    return *in;
  }
};

TEST_F(Fixture, ListenersAndGroupsWithOwnersAndNames) {
  auto resolver = NewIPResolver();
  resolver->Store("10.1.2.3", "web-0");
  auto in = make(true, resolver);
  auto evs = collect(*in);
  ASSERT_EQ(evs.size(), 4u);
  auto* sshd = withMessage(evs, "0.0.0.0,22,");
  ASSERT_NE(sshd, nullptr);
  EXPECT_EQ(sshd->Message.view(), "0.0.0.0,22,0.0.0.0,0,,1,812,sshd");
  EXPECT_EQ(field(*sshd, "protocol"), "tcp");
  EXPECT_EQ(field(*sshd, "tcp_state"), "LISTEN");
  EXPECT_EQ(sshd->Annotations.Type, "net_socket_table");
  auto* conn = withMessage(evs, "127.0.0.1,");
  ASSERT_NE(conn, nullptr);
  // No owner columns follow the count, since an established connection is never looked up.
  EXPECT_EQ(conn->Message.view(), "127.0.0.1,40000,10.1.2.3,443,web-0,1");
  EXPECT_EQ(field(*conn, "tcp_state"), "ESTABLISHED");
  auto* dns = withMessage(evs, "0.0.0.0,53,");
  ASSERT_NE(dns, nullptr);
  // "my,app" followed by bytes 01, 7F and FF becomes "my_app", two underscores and U+FFFD; the
  // line feed is gone.
  EXPECT_EQ(dns->Message.view(), "0.0.0.0,53,0.0.0.0,0,,1,900,my_app__\xEF\xBF\xBD");
  EXPECT_EQ(field(*dns, "protocol"), "udp");
  EXPECT_EQ(field(*dns, "tcp_state"), "<absent>");
  auto* eph = withMessage(evs, "0.0.0.0,41000,");
  ASSERT_NE(eph, nullptr);
  EXPECT_EQ(eph->Message.view(), "0.0.0.0,41000,0.0.0.0,0,,1");  // ephemeral: no owner
  // Listeners come first within the table.
  EXPECT_EQ(evs[0].get(), sshd);
}

TEST_F(Fixture, WithoutAnOwnersProcPathSixColumns) {
  auto in = make(false);
  auto evs = collect(*in);
  auto* sshd = withMessage(evs, "0.0.0.0,22,");
  ASSERT_NE(sshd, nullptr);
  EXPECT_EQ(sshd->Message.view(), "0.0.0.0,22,0.0.0.0,0,,1");
}

// The scans fall at 0 s, 61 s and 731 s on the fake clock. At 1 s the owner is dropped, but the 60
// s ration forbids a scan, so the miss is recorded only at 61 s.
TEST_F(Fixture, AnExitedOwnerIsDroppedAndAMissIsNotSearchedAgainSoon) {
  auto in = make(true);
  EXPECT_EQ(withMessage(collect(*in), "0.0.0.0,22,")->Message.view(), "0.0.0.0,22,0.0.0.0,0,,1,812,sshd");
  fs::remove_all(tmp.path() / "procs" / "812");
  clock.Advance(1s);
  // The process directory is gone: the owner is dropped at once.
  EXPECT_EQ(withMessage(collect(*in), "0.0.0.0,22,")->Message.view(), "0.0.0.0,22,0.0.0.0,0,,1");
  // The next allowed scan finds nobody: a miss.
  clock.Advance(60s);
  EXPECT_EQ(withMessage(collect(*in), "0.0.0.0,22,")->Message.view(), "0.0.0.0,22,0.0.0.0,0,,1");
  // A new holder is not searched for within 600 s of the miss.
  process(813, "sshd2\n", {5001});
  // At 131 s the last scan is 70 s old, so a scan would be allowed; only the miss, also 70 s old,
  // holds the search back.
  clock.Advance(70s);
  EXPECT_EQ(withMessage(collect(*in), "0.0.0.0,22,")->Message.view(), "0.0.0.0,22,0.0.0.0,0,,1");
  // At 731 s the miss is 670 s old and the inode is searched for again.
  clock.Advance(600s);
  EXPECT_EQ(withMessage(collect(*in), "0.0.0.0,22,")->Message.view(), "0.0.0.0,22,0.0.0.0,0,,1,813,sshd2");
}

TEST_F(Fixture, UnchangedCollectionsScanOnce) {
  auto in = make(true);
  (void)collect(*in);
  // A new holder of sshd's socket with a lower pid would win a new scan:
  // none happens while the owner is known and within the re-check period.
  process(5, "early\n", {5001});
  // Both later rounds, at 10 s and 20 s, stay under the 60 s deep check, so pid 812 is only tested
  // for existence.
  clock.Advance(10s);
  EXPECT_EQ(withMessage(collect(*in), "0.0.0.0,22,")->Message.view(), "0.0.0.0,22,0.0.0.0,0,,1,812,sshd");
  clock.Advance(10s);
  EXPECT_EQ(withMessage(collect(*in), "0.0.0.0,22,")->Message.view(), "0.0.0.0,22,0.0.0.0,0,,1,812,sshd");
}

TEST(ResolverTest, CompareAndDelete) {
  auto r = NewIPResolver();
  r->Store("10.0.0.1", "a");
  // A name that does not match must leave the entry in place.
  r->CompareAndDelete("10.0.0.1", "b");
  EXPECT_EQ(r->Resolve("10.0.0.1"), "a");
  r->CompareAndDelete("10.0.0.1", "a");
  EXPECT_EQ(r->Resolve("10.0.0.1"), "");
  r->Store("x", "y");
  r->Delete("x");
  EXPECT_EQ(r->Resolve("x"), "");
}

TEST(InputTest, PathIsRequired) { EXPECT_EQ(NewInput(Config{}).error().Message(), "netsockettable: Path is required"); }

// A child that renamed itself "qv,test" listens on 127.0.0.1; the table is
// this process's own, the owners come from /proc.
TEST(ThisMachineTest, ListenerOwnedByARenamedChild) {
  // The pipe carries the port and also orders the two processes: the parent's read returns only
  // once the child is listening.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    int fd = ::open("/proc/self/comm", O_WRONLY);
    if (fd >= 0) {
      // Seven bytes without a line feed rename the child; the comma is there to be replaced by
      // readComm.
      ssize_t w = ::write(fd, "qv,test", 7);
      (void)w;
      ::close(fd);
    }
    // Created after the fork, so the child alone holds this socket and the scan cannot name
    // another process.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port is left zero, so the kernel picks a free one and getsockname reports it.
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 1) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      ::_exit(1);
    int port = ntohs(a.sin_port);
    // The child then pauses with the socket open, because both the table line and its fd link must
    // exist while the parent collects.
    ssize_t w = ::write(p[1], &port, sizeof port);
    (void)w;
    ::pause();
    ::_exit(0);
  }
  ::close(p[1]);
  int port = 0;
  // If the child exits early this read returns 0 instead of blocking, since the parent has closed
  // its own write end first.
  ASSERT_EQ(::read(p[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  ::close(p[0]);
  Config c;
  c.Path = "/proc/self/net";
  c.OwnersProcPath = "/proc";
  c.Interval = 1s;
  auto in = NewInput(std::move(c));
  ASSERT_TRUE(in);
  // Collecting has to come before the kill, which closes the socket and removes the child's
  // process directory.
  auto evs = collect(**in);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  std::string want = "127.0.0.1," + std::to_string(port) + ",0.0.0.0,0,,1," + std::to_string(pid) + ",qv_test";
  const Event* found = nullptr;
  for (auto& e : evs)
    if (e->Message.view() == want) found = e.get();
  ASSERT_NE(found, nullptr) << want;
  EXPECT_EQ(field(*found, "protocol"), "tcp");
  EXPECT_EQ(field(*found, "tcp_state"), "LISTEN");
}

}}  // namespace
}  // namespace quorvand::pipeline::input::system::netsockettable
