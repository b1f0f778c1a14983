#include "pipeline/output/syslog/syslog.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "core/clock.h"
#include "core/metrics/metrics.h"
#include "pipeline/builder.h"
#include "pipeline/output/devnull/devnull.h"
#include "pipeline/park_testutil.h"
#include "pipeline/publish_group.h"
#include "pipeline/running_pipeline.h"
#include "pipeline/running_pipeline_pool.h"
#include "pipeline/runtime_testutil.h"
#include "tests/support/daemon/daemon.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"


namespace quorvand::pipeline::output::syslog {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

int64_t aborted() { return core::metrics::GetCounter("syslog_closing_aborted_events", "")->Get().Value; }

// An event whose acknowledgement or refusal is counted.
struct tally {
  std::atomic<int> acked{0};
  std::atomic<int> refused{0};
};

// The payload that hears of an event's acknowledgement or refusal.
struct fate final : AckPayload, AckFate {
  explicit fate(tally& t) : t(t) {}
  void Covered(const AckPayload*) noexcept override {}
  void Refused() noexcept override { t.refused++; }
  tally& t;
};

std::unique_ptr<Event> event(tally& t, std::string message, std::string format = "{{message}}") {
  auto ev = std::make_unique<Event>();
  ev->Message = message;
  ev->Annotations.Source = std::move(format);
  ev->SetAckFunc([](const AckValue& v) { v.Object.As<fate>()->t.acked++; }, AckValue{MakeAckPayload<fate>(t), 0});
  return ev;
}

bool eventually(const std::function<bool()>& f, std::chrono::milliseconds bound = 20s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

// A loopback or unix-socket receiver that keeps what arrives.
class receiver {
 public:
  // "tcp", "udp", "unix" or "unixgram".
  receiver(std::string network, const std::string& dir = "") : network_(std::move(network)) {
    const bool stream = network_ == "tcp" || network_ == "unix";
    if (network_ == "tcp" || network_ == "udp") {
      int port = 0;
      fd_ = testsupport::BindLoopback(stream ? SOCK_STREAM : SOCK_DGRAM, &port);
      address_ = "127.0.0.1:" + std::to_string(port);
    } else {
      fd_ = ::socket(AF_UNIX, stream ? SOCK_STREAM : SOCK_DGRAM, 0);
      address_ = dir + "/" + network_ + ".sock";
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::strncpy(a.sun_path, address_.c_str(), sizeof a.sun_path - 1);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (stream) ::listen(fd_, 8);
    // Waits end every 50 ms, so the thread sees its stop without racing
    // the close of a socket it is blocked on.
    timeval tv{0, 50000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    t_ = std::jthread([this, stream, tv](std::stop_token st) {
      auto again = [&st] { return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) && !st.stop_requested(); };
      while (!st.stop_requested()) {
        int c = stream ? ::accept(fd_, nullptr, nullptr) : fd_;
        if (c < 0) {
          if (again()) continue;
          return;
        }
        if (stream) {
          conns_++;
          ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        }
        char buf[65536];
        for (;;) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n < 0 && again()) continue;
          if (n <= 0) break;
          std::lock_guard lock(mu_);
          data_.append(buf, static_cast<size_t>(n));
          datagrams_++;
          if (stream && dropAfterFirst_) break;
        }
        if (!stream) return;
        ::close(c);
      }
    });
  }
  ~receiver() {
    t_.request_stop();
    t_.join();
    ::close(fd_);
  }
  const std::string& address() const { return address_; }
  std::string data() const {
    std::lock_guard lock(mu_);
    return data_;
  }
  int datagrams() const {
    std::lock_guard lock(mu_);
    return datagrams_;
  }
  // A stream connection is closed by the receiver after its first read.
  std::atomic<bool> dropAfterFirst_{false};
  std::atomic<int> conns_{0};

 private:
  std::string network_;
  std::string address_;
  int fd_ = -1;
  mutable std::mutex mu_;
  std::string data_;
  int datagrams_ = 0;
  std::jthread t_;
};

TEST(SyslogOutputTest, LinesFollowEachEventsOwnSource) {
  struct Case {
    std::string source;
    std::string message;
    std::string line;
  };
  const Case cases[] = {
      {"{{level}} {{message}}", "one", "INFO one\n"},
      {"{{level}} {{message}}", "two", "INFO two\n"},
      {"{{message}}", "", "\n"},                           // an empty message is still a line
      {"{{missing}}: {{message}}", "three", "-: three\n"},  // unresolved reads as "-"
      {"plain text", "four", "plain text\n"},
      {"{{level}} {{message}}", "five", "INFO five\n"},  // back to an earlier source
  };
  LineExpander lines;
  for (const auto& c : cases) {
    Event ev;
    ev.Message = c.message;
    ev.EventFields = std::make_shared<EventFields>();
    ev.EventFields->V.insert_or_assign("level", std::string("INFO"));
    ev.Annotations.Source = c.source;
    EXPECT_EQ(lines.Expand(ev), c.line) << c.source;
  }
}

TEST(SyslogOutputTest, RetryWaits) {
  EXPECT_EQ(RetryWait(2), 200ms);
  EXPECT_EQ(RetryWait(11), 1100ms);  // the tenth retry
  EXPECT_EQ(RetryWait(49), 4900ms);
  EXPECT_EQ(RetryWait(50), 5s);  // the 49th retry and every later one
  EXPECT_EQ(RetryWait(500), 5s);
}

class SyslogNetworkTest : public ::testing::TestWithParam<std::string> {};

TEST_P(SyslogNetworkTest, EveryLineArrivesOnceInOrderAsExpanded) {
  testsupport::TempDir dir;
  receiver r(GetParam(), dir.path().string());
  auto out = New(GetParam(), r.address());
  Context ctx(core::Background(), "syslog");
  ASSERT_TRUE(out->Initialize(ctx).has_value());
  tally t;
  std::string want;
  for (int i = 0; i < 200; ++i) {
    auto ev = event(t, "msg " + std::to_string(i), "{{level}} {{message}} {{missing}}");
    ev->EventFields = std::make_shared<EventFields>();
    ev->EventFields->V.insert_or_assign("level", FieldValue(std::string(i % 2 ? "info" : "warn")));
    out->Publish(ctx, std::move(ev));
    want += std::string(i % 2 ? "info" : "warn") + " msg " + std::to_string(i) + " -\n";
  }
  out->Publish(ctx, event(t, "   "));          // blank: acknowledged, not sent
  auto metric = event(t, "", "plain text");    // a metric event with no message is sent
  metric->Metrics.push_back(EventMetricValue{"m", 1});
  out->Publish(ctx, std::move(metric));
  want += "plain text\n";
  ASSERT_TRUE(eventually([&] { return t.acked.load() == 202; })) << t.acked.load();
  ASSERT_TRUE(eventually([&] { return r.data().size() == want.size(); })) << r.data().size();
  EXPECT_EQ(r.data(), want);
  if (GetParam() == "udp" || GetParam() == "unixgram") {
    EXPECT_EQ(r.datagrams(), 201);
  }
  ASSERT_TRUE(dynamic_cast<Closer&>(*out).Close().has_value());
}

INSTANTIATE_TEST_SUITE_P(Networks, SyslogNetworkTest, ::testing::Values("tcp", "udp", "unix", "unixgram"));

TEST(SyslogOutputTest, UnknownNetworkFailsEachDialAndPublishAfterCloseIsCounted) {
  testsupport::LogCapture logs;
  core::FakeClock clock;
  auto out = New("carrier-pigeon", "coop:1", clock);
  Context ctx(core::Background(), "syslog");
  ASSERT_TRUE(out->Initialize(ctx).has_value());
  tally t;
  out->Publish(ctx, event(t, "x"));
  ASSERT_TRUE(eventually([&] { return logs.Count("cannot open connection. dial carrier-pigeon coop:1: unknown network "
                                                 "carrier-pigeon") == 1; }))
      << logs.Text();
  // The retry waits 200 ms on the clock.
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(199ms);
  EXPECT_EQ(logs.Count("cannot open connection."), 1);
  clock.Advance(1ms);
  ASSERT_TRUE(eventually([&] { return logs.Count("cannot open connection.") == 2; }));
  const int64_t before = aborted();
  ASSERT_TRUE(dynamic_cast<Closer&>(*out).Close().has_value());
  out->Publish(ctx, event(t, "late"));
  EXPECT_EQ(aborted(), before + 1);
  EXPECT_EQ(t.acked.load(), 0);
}

TEST(SyslogOutputTest, AConnectionTheReceiverClosedIsDialledAgainBeforeTheNextLine) {
  testsupport::LogCapture logs;
  core::FakeClock clock;
  receiver r("tcp");
  auto out = New("tcp", r.address(), clock);
  Context ctx(core::Background(), "syslog");
  ASSERT_TRUE(out->Initialize(ctx).has_value());
  tally t;
  out->Publish(ctx, event(t, "one"));
  ASSERT_TRUE(eventually([&] { return t.acked.load() == 1; }));
  EXPECT_EQ(logs.Count("posted after"), 0);  // a first-time success logs nothing
  // The receiver closes the connection: the next line is not written into
  // it but into a new one.
  r.dropAfterFirst_ = true;
  out->Publish(ctx, event(t, "two"));
  ASSERT_TRUE(eventually([&] { return t.acked.load() == 2; }));
  ASSERT_TRUE(eventually([&] { return r.conns_.load() >= 1; }));
  // Wait until the receiver has dropped the connection, then send.
  ASSERT_TRUE(eventually([&] { return r.data() == "one\ntwo\n"; })) << r.data();
  std::this_thread::sleep_for(50ms);
  out->Publish(ctx, event(t, "three"));
  ASSERT_TRUE(eventually([&] { return t.acked.load() == 3; }));
  ASSERT_TRUE(eventually([&] { return r.data() == "one\ntwo\nthree\n"; })) << r.data();
  ASSERT_TRUE(dynamic_cast<Closer&>(*out).Close().has_value());
}

TEST(SyslogOutputTest, RetriesUntilTheReceiverListensThenLogsTheRetries) {
  testsupport::LogCapture logs;
  core::FakeClock clock;
  // A port that refuses, then a receiver on it.
  const int port = testsupport::FreePort();
  auto out = New("tcp", "127.0.0.1:" + std::to_string(port), clock);
  Context ctx(core::Background(), "syslog");
  ASSERT_TRUE(out->Initialize(ctx).has_value());
  tally t;
  out->Publish(ctx, event(t, "held"));
  ASSERT_TRUE(eventually([&] { return logs.Count("cannot open connection.") == 1; })) << logs.Text();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(fd, 1);
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(200ms);
  ASSERT_TRUE(eventually([&] { return t.acked.load() == 1; }));
  EXPECT_EQ(logs.Count("INFO", "posted after 1 retries"), 1) << logs.Text();
  int c = ::accept(fd, nullptr, nullptr);
  char buf[16] = {};
  EXPECT_EQ(::recv(c, buf, sizeof buf, 0), 5);
  EXPECT_STREQ(buf, "held\n");
  ::close(c);
  ::close(fd);
  ASSERT_TRUE(dynamic_cast<Closer&>(*out).Close().has_value());
}

TEST(SyslogOutputTest, CloseIsNotHeldByAReceiverThatStoppedReading) {
  // Accepts and never reads.
  int port = 0;
  int fd = testsupport::BindLoopback(SOCK_STREAM, &port);
  ::listen(fd, 1);
  auto out = New("tcp", "127.0.0.1:" + std::to_string(port));
  Context ctx(core::Background(), "syslog");
  ASSERT_TRUE(out->Initialize(ctx).has_value());
  tally t;
  const std::string big(1 << 20, 'x');
  for (int i = 0; i < 64; ++i) out->Publish(ctx, event(t, big));
  std::this_thread::sleep_for(100ms);  // let the socket buffers fill
  const int ackedBeforeClose = t.acked.load();
  EXPECT_LT(ackedBeforeClose, 64);
  std::atomic<bool> closed{false};
  std::jthread closer([&] {
    (void)dynamic_cast<Closer&>(*out).Close();
    closed = true;
  });
  EXPECT_TRUE(eventually([&] { return closed.load(); }, 10s));
  EXPECT_LT(t.acked.load(), 64);  // the held line and the queue stay unacknowledged
  // ...and are given back, those in the worker's hands too, so that the
  // pipeline's close need not wait for them.
  EXPECT_EQ(t.acked.load() + t.refused.load(), 64);
  ::close(fd);
}

// The connection of the output to a receiver, seen from the receiver's side:
// bytes in its kernel's receive queue, unread.
int unread(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// The send queue (unsent and unacknowledged bytes) that /proc/net/tcp shows
// for the loopback connection from local port `port`; -1 when not found.
long tcpSendQueue(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  char local[64], remote[64];
  unsigned st = 0;
  unsigned long tx = 0, rx = 0;
  while (std::getline(in, line)) {
    if (std::sscanf(line.c_str(), "%*d: %63s %63s %x %lx:%lx", local, remote, &st, &tx, &rx) != 5) continue;
    const char* colon = std::strchr(local, ':');
    if (colon && std::strtol(colon + 1, nullptr, 16) == port) return static_cast<long>(tx);
  }
  return -1;
}

// The line numbers that `text` holds whole ("line %07d\n" each).
void linesIn(const std::string& text, std::vector<char>& seen, int* count = nullptr) {
  size_t at = 0;
  for (;;) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) return;
    int i = std::atoi(text.c_str() + at + 5);
    if (i >= 0 && static_cast<size_t>(i) < seen.size()) seen[static_cast<size_t>(i)] = 1;
    if (count) ++*count;
    at = nl + 1;
  }
}

// A receiver that stops reading with the output's lines queued on both
// sides of the connection, then resets it (as a syslog daemon whose own
// destination stalled does) and reads everything on the next connection.
// Whatever had reached the receiving kernel before the reset is taken as
// received over TCP (it is peeked before the reset); every line must arrive
// at least once, and no line may be acknowledged before the receiver had it.
class SyslogResetTest : public ::testing::TestWithParam<std::string> {};

TEST_P(SyslogResetTest, AStalledThenResetReceiverGetsEveryLineAtLeastOnce) {
  const bool tcp = GetParam() == "tcp";
  testsupport::TempDir dir;
  int lfd = -1;
  std::string address;
  if (tcp) {
    int port = 0;
    lfd = testsupport::BindLoopback(SOCK_STREAM, &port);
    address = "127.0.0.1:" + std::to_string(port);
  } else {
    lfd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    address = (dir.path() / "r.sock").string();
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, address.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  // A small receive buffer, so that most of what waits sits in the
  // sender's queue.
  int small = 32 * 1024;
  ::setsockopt(lfd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_EQ(::listen(lfd, 4), 0);

  constexpr int kLines = 200000;
  auto out = New(GetParam(), address);
  Context ctx(core::Background(), "syslog");
  ASSERT_TRUE(out->Initialize(ctx).has_value());
  tally t;
  std::jthread publisher([&] {
    char buf[16];
    for (int i = 0; i < kLines; ++i) {
      std::snprintf(buf, sizeof buf, "line %07d", i);
      out->Publish(ctx, event(t, buf));
    }
  });

  std::vector<char> seen(kLines, 0);
  int c = ::accept(lfd, nullptr, nullptr);
  ASSERT_GE(c, 0);
  // Read the first thousand lines, then stop reading.
  std::string first;
  char buf[65536];
  while (first.size() < 1000 * 13) {
    ssize_t n = ::recv(c, buf, std::min(sizeof buf, 1000 * 13 - first.size()), 0);
    ASSERT_GT(n, 0);
    first.append(buf, static_cast<size_t>(n));
  }
  // Wait until lines wait unread at the receiver and, over TCP, unsent or
  // unacknowledged in the sender's queue.
  if (tcp) {
    sockaddr_in peer{};
    socklen_t pl = sizeof peer;
    ASSERT_EQ(::getpeername(c, reinterpret_cast<sockaddr*>(&peer), &pl), 0);
    const int senderPort = ntohs(peer.sin_port);
    ASSERT_TRUE(eventually([&] { return unread(c) > 0 && tcpSendQueue(senderPort) > 0; }, 60s));
  } else {
    ASSERT_TRUE(eventually([&] { return unread(c) > 0; }, 60s));
  }
  // Over TCP what the receiving kernel holds counts as received: its
  // acknowledgement is all a sender can know. Over a unix socket only what
  // the receiver read does.
  std::string peeked;
  if (tcp) {
    peeked.resize(static_cast<size_t>(unread(c)));
    ssize_t pn = ::recv(c, peeked.data(), peeked.size(), MSG_PEEK | MSG_DONTWAIT);
    ASSERT_GT(pn, 0);
    peeked.resize(static_cast<size_t>(pn));
  }
  int firstLines = 0;
  linesIn(first + peeked, seen, &firstLines);
  EXPECT_LE(t.acked.load(), firstLines) << "acknowledged lines the receiver never had";
  // Reset: close with unread data and no lingering.
  linger lg{1, 0};
  ::setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(c);

  // The next connections are read to the end.
  timeval tv{0, 50000};
  ::setsockopt(lfd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string rest;
  int conn = -1;
  auto all = [&] {
    linesIn(rest, seen);
    rest.erase(0, rest.rfind('\n') == std::string::npos ? 0 : rest.rfind('\n') + 1);
    return t.acked.load() == kLines && std::find(seen.begin(), seen.end(), 0) == seen.end();
  };
  const auto end = std::chrono::steady_clock::now() + 120s;
  while (!all() && std::chrono::steady_clock::now() < end) {
    if (conn < 0) {
      conn = ::accept(lfd, nullptr, nullptr);
      if (conn >= 0) ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      continue;
    }
    ssize_t n = ::recv(conn, buf, sizeof buf, 0);
    if (n > 0) {
      rest.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      ::close(conn);
      conn = -1;
      rest.clear();
    }
  }
  const auto missing = std::count(seen.begin(), seen.end(), 0);
  EXPECT_EQ(missing, 0) << "lines never received";
  EXPECT_EQ(t.acked.load(), kLines);
  publisher.join();
  ASSERT_TRUE(dynamic_cast<Closer&>(*out).Close().has_value());
  if (conn >= 0) ::close(conn);
  ::close(lfd);
}

INSTANTIATE_TEST_SUITE_P(Streams, SyslogResetTest, ::testing::Values("tcp", "unix"));

// The listening address's port, its accept queue full: a dial to it gets
// no answer to its SYN, as from a receiver behind a dropping firewall.
struct blackHole {
  int lfd = -1;
  int filler = -1;
  int port = 0;
  blackHole() {
    lfd = testsupport::BindLoopback(SOCK_STREAM, &port);
    ::listen(lfd, 0);
    filler = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~blackHole() {
    ::close(filler);
    ::close(lfd);
  }
  // Some socket is trying to connect to the port (SYN sent).
  bool dialling() const {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    char local[64], remote[64];
    unsigned st = 0;
    while (std::getline(in, line)) {
      if (std::sscanf(line.c_str(), "%*d: %63s %63s %x", local, remote, &st) != 3) continue;
      const char* colon = std::strchr(remote, ':');
      if (st == 2 && colon && std::strtol(colon + 1, nullptr, 16) == port) return true;
    }
    return false;
  }
};

TEST(SyslogOutputTest, CloseEndsADialThatNobodyAnswersAndGivesTheEventBack) {
  blackHole hole;
  auto out = New("tcp", "127.0.0.1:" + std::to_string(hole.port));
  Context ctx(core::Background(), "syslog");
  ASSERT_TRUE(out->Initialize(ctx).has_value());
  tally t;
  out->Publish(ctx, event(t, "unanswered"));
  ASSERT_TRUE(eventually([&] { return hole.dialling(); })) << "no dial seen";
  std::atomic<bool> closed{false};
  std::jthread closer([&] {
    (void)dynamic_cast<Closer&>(*out).Close();
    closed = true;
  });
  EXPECT_TRUE(eventually([&] { return closed.load(); }, 10s)) << "Close waits for the dial";
  closer.join();
  EXPECT_EQ(t.acked.load(), 0);
  EXPECT_EQ(t.refused.load(), 1);
}

TEST(SyslogOutputTest, AFullQueueHoldsPublishUntilCloseWhichCountsIt) {
  core::FakeClock clock;
  auto out = New("tcp", "127.0.0.1:1", clock);  // refused
  Context ctx(core::Background(), "syslog");
  ASSERT_TRUE(out->Initialize(ctx).has_value());
  tally t;
  // One in the worker's hands, 4096 queued.
  for (size_t i = 0; i < kQueueCapacity + 1; ++i) out->Publish(ctx, event(t, "q"));
  const int64_t before = aborted();
  std::atomic<bool> returned{false};
  std::jthread publisher([&] {
    out->Publish(ctx, event(t, "waits"));
    returned = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(returned.load());
  ASSERT_TRUE(dynamic_cast<Closer&>(*out).Close().has_value());
  ASSERT_TRUE(eventually([&] { return returned.load(); }));
  EXPECT_EQ(aborted(), before + 1);
  EXPECT_EQ(t.acked.load(), 0);
}

// A task that must not wait parks what finds the queue full, and everything
// after it; once the output closes, what it parked is refused, whether it is
// handed on then, handed on under an ended context, or never handed on.
TEST(SyslogOutputTest, EventsParkedOnAFullQueueAreRefusedOnceTheOutputCloses) {
  core::FakeClock clock;
  auto out = New("tcp", "127.0.0.1:1", clock);  // refused: nothing leaves the queue
  Context ctx(core::Background(), "syslog");
  ASSERT_TRUE(out->Initialize(ctx).has_value());
  tally queued;
  for (size_t i = 0; i < kQueueCapacity + 1; ++i) out->Publish(ctx, event(queued, "q"));
  tally t;
  std::vector<Parked> parked;
  {
    NoWaitScope noWait;
    for (int i = 0; i < 3; ++i) out->Publish(ctx, event(t, "parked"));
    ASSERT_TRUE(HasParked());
    parked = TakeParked();
  }
  ASSERT_EQ(parked.size(), 3u);
  EXPECT_FALSE(parked[0].wake.Closed()) << "no slot came back";
  EXPECT_TRUE(parked[1].wake.Closed()) << "parked behind the first, tried once it is handed on";
  core::Signal wake;
  EXPECT_FALSE(parked[0].records->TryHandOn(wake));
  EXPECT_FALSE(wake.Closed());
  EXPECT_EQ(t.refused.load() + t.acked.load(), 0);

  const int64_t before = aborted();
  ASSERT_TRUE(dynamic_cast<Closer&>(*out).Close().has_value());
  EXPECT_TRUE(wake.Closed()) << "the close wakes the parked task";
  EXPECT_TRUE(parked[0].records->TryHandOn(wake));
  parked[1].records->HandOn();
  parked.pop_back();  // never handed on
  EXPECT_EQ(t.refused.load(), 3);
  EXPECT_EQ(t.acked.load(), 0);
  EXPECT_EQ(aborted(), before + 3);
}

// A parked event handed on under an ended context is refused at once
// rather than waiting for a slot.
TEST(SyslogOutputTest, AParkedEventHandedOnAfterItsContextEndedIsRefused) {
  core::FakeClock clock;
  auto out = New("tcp", "127.0.0.1:1", clock);
  Context ctx(core::WithCancel(core::Background()), "syslog");
  ASSERT_TRUE(out->Initialize(ctx).has_value());
  tally queued;
  for (size_t i = 0; i < kQueueCapacity + 1; ++i) out->Publish(ctx, event(queued, "q"));
  tally t;
  std::vector<Parked> parked;
  {
    NoWaitScope noWait;
    out->Publish(ctx, event(t, "parked"));
    parked = TakeParked();
  }
  ASSERT_EQ(parked.size(), 1u);
  ctx.Cancel();
  parked[0].records->HandOn();
  EXPECT_EQ(t.refused.load(), 1);
  ASSERT_TRUE(dynamic_cast<Closer&>(*out).Close().has_value());
}

// A receiver on loopback that accepts connections and reads nothing until
// told to; then it keeps what arrives.
class stalledReceiver {
 public:
  stalledReceiver() {
    int port = 0;
    fd_ = testsupport::BindLoopback(SOCK_STREAM, &port);
    // A small window, so that the kernels hold little of what is sent.
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ::listen(fd_, 8);
    address_ = "127.0.0.1:" + std::to_string(port);
    timeval tv{0, 50000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    t_ = std::jthread([this, tv](std::stop_token st) {
      std::vector<int> conns;
      while (!st.stop_requested()) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c >= 0) {
          ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
          conns.push_back(c);
        }
        if (!reading_.load()) continue;
        for (int fd : conns) {
          char buf[65536];
          for (;;) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            std::lock_guard lock(mu_);
            data_.append(buf, static_cast<size_t>(n));
          }
        }
      }
      for (int fd : conns) ::close(fd);
    });
  }
  ~stalledReceiver() {
    t_.request_stop();
    t_.join();
    ::close(fd_);
  }
  const std::string& address() const { return address_; }
  void Read() { reading_ = true; }
  std::string data() const {
    std::lock_guard lock(mu_);
    return data_;
  }

 private:
  int fd_ = -1;
  std::string address_;
  std::atomic<bool> reading_{false};
  mutable std::mutex mu_;
  std::string data_;
  std::jthread t_;
};

// Pipelines on the read pool whose syslog receiver stopped reading park
// their events instead of holding a pool worker each: a devnull pipeline on
// the same pool reads all it has meanwhile, and once the receiver reads,
// every line of every pipeline arrives, in its source's order.
TEST(SyslogOutputTest, PooledPipelinesIntoAStalledReceiverHoldNoWorkerAndDeliverInOrderOnceItReads) {
  constexpr int kPipelines = 20;  // more than the pool's workers
  constexpr int kEach = 1500;  // far more than the queue and the kernels hold
  const std::string pad(1024, 'x');
  stalledReceiver rx;
  auto out = New("tcp", rx.address());
  tally t;
  std::vector<std::shared_ptr<fakes::CountingPolledInput>> inputs;
  std::vector<std::unique_ptr<Pipeline>> pipelines;
  for (int i = 0; i < kPipelines; ++i) {
    auto in = std::make_shared<fakes::CountingPolledInput>();
    for (int k = 0; k < kEach; ++k) in->Push(event(t, std::to_string(i) + " " + std::to_string(k) + " " + pad));
    auto p = PipelineBuilder("syslog-" + std::to_string(i)).SetInput(in).SetOutput(out).Build();
    ASSERT_TRUE(p.has_value());
    inputs.push_back(in);
    pipelines.push_back(std::move(*p));
  }
  // The pipelines stop reading once the queue and the kernels are full.
  const std::optional<int> read = fakes::WaitUntilReadingStops(inputs);
  ASSERT_TRUE(read.has_value()) << "the pipelines never stopped reading";
  ASSERT_LT(*read, kPipelines * kEach) << "the stalled receiver must hold the output up";

  tally dev;
  auto devIn = std::make_shared<fakes::CountingPolledInput>();
  for (int k = 0; k < 100; ++k) devIn->Push(event(dev, "dev"));
  auto devPipe = PipelineBuilder("devnull").SetInput(devIn).SetOutput(std::make_shared<devnull::Output>()).Build();
  ASSERT_TRUE(devPipe.has_value());
  EXPECT_TRUE(eventually([&] { return dev.acked.load() == 100; }))
      << dev.acked.load() << " of 100 read, " << ReadPoolStatsNow().threads << " workers: a pipeline of another output reads on while the receiver is stalled";
  EXPECT_TRUE(eventually([] {
    const ReadPoolStats s = ReadPoolStatsNow();
    return s.queued == 0 && s.idle == s.threads;
  })) << "no worker is held by a stalled pipeline: " << ReadPoolStatsNow().threads << " workers, "
     << ReadPoolStatsNow().idle << " idle, " << ReadPoolStatsNow().queued << " turns queued";

  rx.Read();
  ASSERT_TRUE(eventually([&] { return t.acked.load() == kPipelines * kEach; }, 60s))
      << t.acked.load() << " acknowledged, " << t.refused.load() << " refused";
  EXPECT_EQ(t.refused.load(), 0);
  std::map<int, std::vector<int>> seen;
  std::istringstream lines(rx.data());
  int i = 0;
  int k = 0;
  std::string rest;
  while (lines >> i >> k >> rest) seen[i].push_back(k);
  ASSERT_EQ(seen.size(), static_cast<size_t>(kPipelines));
  std::vector<int> want(kEach);
  for (int n = 0; n < kEach; ++n) want[static_cast<size_t>(n)] = n;
  for (auto& [p, ks] : seen) EXPECT_EQ(ks, want) << "pipeline " << p;
  ASSERT_TRUE((*devPipe)->Close().has_value());
  for (auto& p : pipelines) ASSERT_TRUE(p->Close().has_value());
}

}}  // namespace
}  // namespace quorvand::pipeline::output::syslog
