#include "pipeline/output/syslog/syslog.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "core/clock.h"
#include "core/metrics/metrics.h"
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
};

std::unique_ptr<Event> event(tally& t, std::string message, std::string format = "{{message}}") {
  auto ev = std::make_unique<Event>();
  ev->Message = message;
  ev->Annotations.Source = std::move(format);
  ev->SetAckClosure([&t] { t.acked++; });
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
  ::close(fd);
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

}}  // namespace
}  // namespace quorvand::pipeline::output::syslog
