// The syslog output against a real syslog-ng receiver.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pipeline/output/syslog/syslog.h"
#include "tests/support/log_capture.h"
#include "tests/support/syslog_ng/syslog_ng.h"

namespace quorvand::pipeline::output::syslog {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

// The source annotation is the bare message placeholder, so the line sent is the message plus the
// final newline. The closure holds the counter by reference, so the counter has to live until the
// event is acknowledged.
std::unique_ptr<Event> line(std::atomic<int>& acked, std::string message) {
  auto ev = std::make_unique<Event>();
  ev->Message = std::move(message);
  ev->Annotations.Source = "{{message}}";
  ev->SetAckClosure([&acked] { acked++; });
  return ev;
}

// Polls for up to 1500 x 20 ms, about 30 s of sleeping, then calls the condition once more for the
// result. A condition should therefore stay true once met, as a growing count does.
bool eventually(const std::function<bool()>& f) {
  for (int i = 0; i < 1500 && !f(); ++i) std::this_thread::sleep_for(20ms);
  return f();
}

struct transport {
  std::string network;
  // A function rather than a string, because the parameters are built before the test body has
  // started a receiver to ask.
  std::string (*address)(const testsupport::SyslogNg&);
};

class SyslogNgTest : public ::testing::TestWithParam<transport> {};

TEST_P(SyslogNgTest, EveryLineArrivesOnceInOrder) {
  testsupport::SyslogNg ng;
  ASSERT_TRUE(ng.Ok()) << ng.Why();
  auto out = New(GetParam().network, GetParam().address(ng));
  Context ctx(core::Background(), "syslog");
  ASSERT_TRUE(out->Initialize(ctx).has_value());
  std::atomic<int> acked{0};
  std::vector<std::string> want;
  // In batches that a datagram receiver's socket buffer holds: past it the
  // kernel drops datagrams, which no sender can tell.
  for (int batch = 0; batch < 6; ++batch) {
    // Indexes run on across batches (batch 2 sends 100 to 149), giving 300 distinct lines in the
    // end.
    for (int i = batch * 50; i < (batch + 1) * 50; ++i) {
      want.push_back("event " + std::to_string(i) + " of " + GetParam().network);
      out->Publish(ctx, line(acked, want.back()));
    }
    ASSERT_TRUE(eventually([&] { return acked.load() == static_cast<int>(want.size()); }));
    // An acknowledgement over UDP means only that the local socket took the line, so arrival is
    // checked separately before the next batch adds more.
    ASSERT_EQ(ng.WaitMessages(want.size()).size(), want.size());
  }
  // Comparing whole vectors catches a lost, repeated or reordered line alike.
  EXPECT_EQ(ng.Messages(), want);
  ASSERT_TRUE(dynamic_cast<Closer&>(*out).Close().has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Transports, SyslogNgTest,
    ::testing::Values(transport{"tcp", [](const testsupport::SyslogNg& n) { return n.TCPAddress(); }},
                      transport{"udp", [](const testsupport::SyslogNg& n) { return n.UDPAddress(); }},
                      transport{"unix", [](const testsupport::SyslogNg& n) { return n.StreamPath(); }},
                      transport{"unixgram", [](const testsupport::SyslogNg& n) { return n.DgramPath(); }}),
    [](const auto& info) { return info.param.network; });

// A multi-line event is one datagram, so one message over UDP; over TCP
// each embedded line is a message of its own.
TEST(SyslogNgBoundaryTest, AMultiLineEventIsOneMessageOverUDPAndOnePerLineOverTCP) {
  testsupport::SyslogNg ng;
  ASSERT_TRUE(ng.Ok()) << ng.Why();
  Context ctx(core::Background(), "syslog");
  std::atomic<int> acked{0};
  auto udp = New("udp", ng.UDPAddress());
  ASSERT_TRUE(udp->Initialize(ctx).has_value());
  udp->Publish(ctx, line(acked, "first\nsecond"));
  // The UDP message has to be in before TCP starts, since nothing orders two separate connections
  // and the last comparison expects it first.
  ASSERT_TRUE(eventually([&] { return acked.load() == 1; }));
  ASSERT_EQ(ng.WaitMessages(1), (std::vector<std::string>{"first\nsecond"}));
  auto tcp = New("tcp", ng.TCPAddress());
  ASSERT_TRUE(tcp->Initialize(ctx).has_value());
  tcp->Publish(ctx, line(acked, "third\nfourth"));
  EXPECT_EQ(ng.WaitMessages(3), (std::vector<std::string>{"first\nsecond", "third", "fourth"}));
  ASSERT_TRUE(dynamic_cast<Closer&>(*udp).Close().has_value());
  ASSERT_TRUE(dynamic_cast<Closer&>(*tcp).Close().has_value());
}

TEST(SyslogNgRestartTest, LinesPublishedWhileTheReceiverRestartsAllArrive) {
  testsupport::LogCapture logs;
  testsupport::SyslogNg ng;
  ASSERT_TRUE(ng.Ok()) << ng.Why();
  auto out = New("tcp", ng.TCPAddress());
  Context ctx(core::Background(), "syslog");
  ASSERT_TRUE(out->Initialize(ctx).has_value());
  std::atomic<int> acked{0};
  std::vector<std::string> want;
  auto publish = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      want.push_back("line " + std::to_string(i));
      out->Publish(ctx, line(acked, want.back()));
    }
  };
  publish(0, 50);
  // With the first 50 acknowledged, none is written again on the next connection, where a
  // duplicate would break the exact comparison below.
  ASSERT_TRUE(eventually([&] { return acked.load() == 50; }));
  // Over TCP the receiving kernel acknowledges, not the program, so this waits until the receiver
  // has the lines before stopping it.
  ASSERT_EQ(ng.WaitMessages(50).size(), 50u);
  ng.Stop();
  // Returns without a receiver: 50 events fit in the 4096-event queue while the worker retries.
  publish(50, 100);  // while it is down
  ASSERT_TRUE(ng.Start()) << ng.Why();
  ASSERT_TRUE(eventually([&] { return acked.load() == 100; })) << acked.load();
  EXPECT_EQ(ng.WaitMessages(want.size()), want);
  // Logged only when an attempt after the first succeeds, so it shows that the retry path ran.
  EXPECT_GE(logs.Count("posted after"), 1) << logs.Text();
  ASSERT_TRUE(dynamic_cast<Closer&>(*out).Close().has_value());
}

}}  // namespace
}  // namespace quorvand::pipeline::output::syslog
