// Indexer acknowledgement against the loopback collector: the channel's
// epochs, the poller's rounds on a driven clock, the confirm hook in the
// engine output, and a collector that forgets its ids mid-delivery.
#include "pipeline/output/httpout/hec/confirm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/httpx/client.h"
#include "core/metrics/metrics.h"
#include "pipeline/event.h"
#include "pipeline/output/httpout/hec/hec_testutil.h"
#include "pipeline/output/httpout/hec/output.h"
#include "pipeline/output/httpout/hec/response_body.h"
#include "tests/support/hec_collector/hec_collector.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::output::httpout::hec {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

constexpr const char* kChannel = "11111111-2222-4333-8444-555555555555";

template <typename Pred>
bool eventually(Pred pred, std::chrono::seconds bound = 20s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::shared_ptr<core::httpx::Client> collectorClient(const testsupport::HECCollector& hec,
                                                     std::vector<core::httpx::Option> extra = {}) {
  core::httpx::Header h;
  h.Set("Authorization", "Splunk tok");
  h.Set("X-Splunk-Request-Channel", kChannel);
  std::vector<core::httpx::Option> opts{core::httpx::WithURL(core::httpx::ParseURL(hec.URL()).value()),
                                        core::httpx::WithURLAsBase(), core::httpx::WithHeaders(h)};
  for (auto& o : extra) opts.push_back(std::move(o));
  auto c = core::httpx::New(opts);
  EXPECT_TRUE(c.has_value());
  return std::shared_ptr<core::httpx::Client>(std::move(*c));
}

// ---- the channel ----

TEST(AckChannelTest, RestartAdvancesOnceAndForgetsTheOldEpoch) {
  AckChannel ch;
  auto [e0, changed0] = ch.current();
  EXPECT_EQ(e0, 0u);
  ch.hold(0, 5);
  ch.hold(0, 5);
  ch.pass(0, 5);
  EXPECT_TRUE(ch.held(0, 5));
  EXPECT_TRUE(ch.passed(0, 5));
  ch.release(0, 5);
  EXPECT_TRUE(ch.held(0, 5)) << "one of two batches on 5 still waits";
  ch.release(0, 5);
  EXPECT_FALSE(ch.held(0, 5));
  EXPECT_FALSE(ch.passed(0, 5)) << "the last release forgets the answer";

  ch.hold(0, 7);
  auto [e1, advanced] = ch.restart(0, 3);
  EXPECT_EQ(e1, 1u);
  EXPECT_TRUE(advanced);
  EXPECT_TRUE(changed0.Closed());
  EXPECT_FALSE(ch.held(1, 7));
  EXPECT_TRUE(ch.held(1, 3));
  // A second restart for the same old epoch only counts the id.
  auto [e2, again] = ch.restart(0, 4);
  EXPECT_EQ(e2, 1u);
  EXPECT_FALSE(again);
  EXPECT_TRUE(ch.held(1, 4));
  // Operations on a stale epoch do nothing.
  ch.hold(0, 9);
  ch.pass(0, 3);
  EXPECT_FALSE(ch.held(1, 9));
  EXPECT_FALSE(ch.passed(1, 3));
  ch.pass(1, 8);  // nobody waits on 8
  EXPECT_FALSE(ch.passed(1, 8));
}

TEST(AckRequestBodyTest, IdsWithoutBlanks) {
  EXPECT_EQ(ackRequestBody({3, 4, 7}), R"({"acks":[3,4,7]})");
  EXPECT_EQ(ackRequestBody({}), R"({"acks":[]})");
}

// ---- the registry on a driven clock ----

class AckPollsTest : public ::testing::Test {
 protected:
  // A wait in a task of its own. Going away ends the wait (a failed
  // assertion must not leave the test joining a wait that never ends).
  struct pendingWait {
    ~pendingWait() {
      stop.Cancel();
      if (task.joinable()) task.join();
    }
    std::atomic<int> result{-1};
    core::Context stop;
    std::jthread task;
  };

  void SetUp() override { make({}); }

  void make(ConfirmConfig c, std::shared_ptr<AckChannel> channel = nullptr) {
    c.Client = client_;
    c.Owner = "thread=0 ";
    c.AckPath = "/services/collector/ack";
    if (c.AckTimeout == core::Duration::zero()) c.AckTimeout = 30s;
    c.Channel = channel ? channel : channel_;
    hook_ = newConfirmWith(std::move(c), &polls_);
  }

  // Posts one event on the channel; the ackId the collector gave it.
  int64_t post() {
    httpout::Response r = httpout::Response{};
    core::httpx::ClientRequest req;
    req.Method = "POST";
    req.URL = core::httpx::ParseURL("/services/collector/event").value();
    req.Body = std::make_shared<core::httpx::BytesReader>(R"({"event":"x"})");
    auto resp = client_->Do(std::move(req));
    EXPECT_TRUE(resp.has_value());
    auto body = (*resp)->BodyBytes();
    (void)(*resp)->Close();
    auto parsed = parseBody(body.value());
    EXPECT_TRUE(parsed.body.AckID.has_value()) << body.value();
    return parsed.body.AckID.value_or(-1);
  }

  // Starts a wait on `id` (issued on `partition` first) in a task of its own.
  std::unique_ptr<pendingWait> start(int64_t id, const std::string& partition = "", ackPolls* polls = nullptr) {
    if (polls == nullptr) polls = polls_.get();
    const uint64_t epoch = polls->issued(partition, id);
    return startIssued(id, epoch, partition, polls);
  }
  std::unique_ptr<pendingWait> startIssued(int64_t id, uint64_t epoch, const std::string& partition,
                                           ackPolls* polls = nullptr) {
    if (polls == nullptr) polls = polls_.get();
    auto p = std::make_unique<pendingWait>();
    p->stop = waitsCtx_;
    p->task = std::jthread([this, p = p.get(), polls, id, epoch, partition] {
      p->result = polls->wait(waitsCtx_, closing_, id, epoch, partition);
    });
    return p;
  }

  // Waits until the poller sleeps: `waits` wait tasks and the poller
  // tasks blocked on the clock, the poller of "" asleep on a time still to
  // come (so it has seen every advance so far).
  void asleep(size_t waits) {
    ASSERT_TRUE(eventually([&] {
      auto until = polls_->sleepingUntil("");
      return clock_.Waiters() >= waits + 1 && until && *until > clock_.Steady();
    })) << clock_.Waiters() << " polls=" << hec_.AckPolls() << " pollers=" << polls_->pollers();
  }

  // What the poller of "" and the clock are doing, for failure messages.
  std::string state() const {
    auto until = polls_->sleepingUntil("");
    return fmt::format("clock waiters={} steady={}ms poller sleeping until={}ms polls={} pollers={}", clock_.Waiters(),
                       clock_.Steady().time_since_epoch().count() / 1000000,
                       until ? until->time_since_epoch().count() / 1000000 : -1, hec_.AckPolls(),
                       polls_->pollers());
  }

  // Waits until the collector has answered `n` ack polls in all.
  void polled(int n) { ASSERT_TRUE(eventually([&] { return hec_.AckPolls() >= n; })) << hec_.AckPolls(); }

  std::vector<std::string> ackBodies() const {
    std::vector<std::string> out;
    for (const auto& r : hec_.Requests())
      if (r.path == "/services/collector/ack") out.push_back(r.body);
    return out;
  }

  core::FakeClock clock_;
  testsupport::LogCapture logs_{"quorvand/pipeline/output/splunk", "debug"};
  testsupport::HECCollector hec_{testsupport::HECCollectorOptions{.token = "tok", .clock = &clock_, .ack = true}};
  std::shared_ptr<core::httpx::Client> client_ = collectorClient(hec_);
  core::Context ctx_ = core::WithClock(core::Background(), clock_);
  // The context of the waits: ended when a wait handle goes away.
  core::Context waitsCtx_ = core::WithCancel(ctx_);
  core::Signal closing_;
  std::shared_ptr<AckChannel> channel_ = std::make_shared<AckChannel>();
  std::shared_ptr<ackPolls> polls_;
  ConfirmHook hook_;
};

TEST_F(AckPollsTest, WaitersOfOnePartitionShareOnePollWithSortedUniqueIds) {
  hec_.SetAckDelay(1h);
  // Waits of one epoch, as batches of several threads or partitions of a
  // channel may hold them.
  auto w7 = startIssued(7, 0, "");
  polled(1);  // the first waiter is asked at once
  asleep(1);
  auto w3 = startIssued(3, 0, "");
  auto w4 = startIssued(4, 0, "");
  auto w4b = startIssued(4, 0, "");
  asleep(4);
  clock_.Advance(250ms);
  polled(2);
  asleep(4);
  auto bodies = ackBodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], R"({"acks":[7]})");
  EXPECT_EQ(bodies[1], R"({"acks":[3,4,7]})");
  EXPECT_EQ(w7->result.load(), -1);
  polls_.reset();  // ends the pollers: every waiter gives up
  hook_ = nullptr;
  for (auto* w : {w7.get(), w3.get(), w4.get(), w4b.get()}) {
    w->task.join();
    EXPECT_EQ(w->result.load(), httpout::ConfirmAbandoned);
  }
}

TEST_F(AckPollsTest, IndexedIdIsConfirmedAndAnUnindexedOneBacksOffTo5s) {
  for (int i = 0; i < 5; ++i) post();
  hec_.SetAckDelay(1h);
  ASSERT_EQ(post(), 5);
  auto w4 = start(4);
  w4->task.join();
  EXPECT_EQ(w4->result.load(), httpout::Confirmed);
  auto w5 = start(5);
  asleep(1);
  clock_.Advance(250ms);  // the interval after the round of 4
  polled(2);
  asleep(1);
  // 5 was found unindexed at t0. Its own back-off then says when it is
  // asked again (100 ms, 200 ms, ... 5 s after each round), never sooner
  // than the 250 ms interval: +250 ms, +500, +750, +1150 (400),
  // +1950 (800), +3550 (1.6 s), +6750 (3.2 s), then every 5 s.
  const std::vector<core::Duration> gaps{250ms, 250ms, 400ms, 800ms, 1600ms, 3200ms, 5s, 5s};
  int n = 2;
  for (core::Duration gap : gaps) {
    clock_.Advance(gap - 1ms);
    asleep(1);
    EXPECT_EQ(hec_.AckPolls(), n) << "polled before its time, gap " << gap.count();
    clock_.Advance(1ms);
    polled(++n);
    asleep(1);
  }
  auto bodies = ackBodies();
  EXPECT_EQ(bodies.front(), R"({"acks":[4]})");
  for (size_t i = 1; i < bodies.size(); ++i) EXPECT_EQ(bodies[i], R"({"acks":[5]})");
  EXPECT_EQ(w5->result.load(), -1);
  closing_.Close();
  w5->task.join();
  EXPECT_EQ(w5->result.load(), httpout::ConfirmAbandoned) << "already polled: abandoned at once on close";
}

TEST_F(AckPollsTest, IdGoingBackStartsANewEpochAndRepostsTheOldWaiters) {
  hec_.SetAckDelay(1h);
  auto w6 = start(6);
  polled(1);
  asleep(1);
  auto w3 = start(3);  // 3 after 6 on the same partition
  w6->task.join();
  EXPECT_EQ(w6->result.load(), httpout::ConfirmRepost);
  EXPECT_EQ(logs_.Count("WARN",
                        "index acknowledgement ids started over (ackId=3 after ackId=6, partition=\"\"): the HEC "
                        "restarted, or the output failed over to another url, so the batches waiting on the ids it "
                        "gave before are posted again"),
            1)
      << logs_.Text();
  EXPECT_EQ(logs_.Count("WARN", "1 batches wait on index acknowledgement ids the HEC forgot (partition=\"\"): reposting them"), 1);
  EXPECT_EQ(channel_->current().first, 1u);
  EXPECT_TRUE(channel_->held(1, 3));
  // 3 waits in the new epoch and is confirmed once indexed.
  hec_.ForgetAcks();
  hec_.SetAckDelay(0ms);
  for (int i = 0; i < 4; ++i) post();  // the collector issues 0..3 now
  asleep(1);
  clock_.Advance(5s);
  w3->task.join();
  EXPECT_EQ(w3->result.load(), httpout::Confirmed);
}

// Two collectors behind one output, each numbering its ids from 0 on the
// same channel. Once the client failed over from A to B, a batch that A
// took still waits on A's id: it is asked of A, whose id it is, not of B,
// whose "true" for the same number is about a batch of B's own. And the
// first id B gives starts a new epoch: A's waiters are posted again.
TEST_F(AckPollsTest, IdsAreAskedOfTheCollectorThatGaveThemAndAnotherCollectorsIdStartsAnEpoch) {
  testsupport::HECCollector b{testsupport::HECCollectorOptions{.token = "tok", .clock = &clock_, .ack = true}};
  auto toB = collectorClient(b);
  // B gave 0..3 and indexed them.
  for (int i = 0; i < 4; ++i) {
    core::httpx::ClientRequest req;
    req.URL = core::httpx::ParseURL("/services/collector/event").value();
    req.Body = std::make_shared<core::httpx::BytesReader>(R"({"event":"b"})");
    auto resp = toB->Do(std::move(req));
    ASSERT_TRUE(resp.has_value());
    (void)(*resp)->Close();
  }
  const auto endpointOf = [](const std::string& url) {
    core::httpx::URL u = core::httpx::ParseURL(url).value();
    core::httpx::URL e;
    e.scheme = u.scheme;
    e.host = u.host;
    return e;
  };
  const core::httpx::URL a = endpointOf(hec_.URL());
  const core::httpx::URL bEnd = endpointOf(b.URL());
  // The client fails over to B: its relative requests now go there.
  {
    core::httpx::Header h;
    h.Set("Authorization", "Splunk tok");
    h.Set("X-Splunk-Request-Channel", kChannel);
    auto c = core::httpx::New({core::httpx::WithMultiURL({core::httpx::ParseURL(hec_.URL()).value(),
                                                          core::httpx::ParseURL(b.URL()).value()},
                                                         "round-robin"),
                               core::httpx::WithHeaders(h)});
    ASSERT_TRUE(c.has_value());
    client_ = std::shared_ptr<core::httpx::Client>(std::move(*c));
  }
  make({});
  testsupport::HECFault reset;
  reset.reset = true;
  hec_.FailNext(reset);
  {
    core::httpx::ClientRequest req;
    req.URL = core::httpx::ParseURL("/services/collector/health").value();
    EXPECT_FALSE(client_->Do(std::move(req)).has_value());
  }
  ASSERT_EQ(client_->ResolveURL(core::httpx::ParseURL("/x").value())->host, bEnd.host);

  // A took a batch and gave it id 3, which A never indexes.
  hec_.SetAckDelay(1h);
  auto w3 = std::make_unique<pendingWait>();
  w3->stop = waitsCtx_;
  const uint64_t epoch = polls_->issued("", 3, a);
  w3->task = std::jthread([&, p = w3.get()] { p->result = polls_->wait(waitsCtx_, closing_, 3, epoch, "", a); });
  polled(1);
  asleep(1);
  EXPECT_EQ(w3->result.load(), -1) << "confirmed by a collector that never took the batch";
  EXPECT_EQ(b.AckPolls(), 0);
  for (auto r : hec_.Requests()) {
    if (r.path != "/services/collector/ack") continue;
    EXPECT_EQ(r.body, R"({"acks":[3]})");
    // A small body in memory: framed by its length, not chunked.
    EXPECT_EQ(r.headers["content-length"], "12");
    EXPECT_EQ(r.headers.count("transfer-encoding"), 0u);
  }

  // B answers a post: its ids are not A's.
  const uint64_t next = polls_->issued("", 4, bEnd);
  EXPECT_EQ(next, epoch + 1);
  w3->task.join();
  EXPECT_EQ(w3->result.load(), httpout::ConfirmRepost);
  EXPECT_EQ(logs_.Count("WARN", fmt::format("index acknowledgement ids started over (ackId=4 from {} while the ids "
                                            "waited on came from {}, partition=\"\"): the HEC restarted, or the output "
                                            "failed over to another url, so the batches waiting on the ids it gave "
                                            "before are posted again",
                                            b.URL(), hec_.URL())),
            1)
      << logs_.Text();
}

TEST_F(AckPollsTest, IdGivenAgainToAnotherThreadWhileABatchWaitsOnItStartsANewEpoch) {
  hec_.SetAckDelay(1h);
  std::shared_ptr<ackPolls> first = polls_;
  ConfirmHook firstHook = hook_;
  make({});  // a second thread of the same output: same channel
  std::shared_ptr<ackPolls> second = polls_;
  auto w9 = start(9, "", first.get());
  polled(1);
  auto w9b = start(9, "", second.get());
  w9->task.join();
  EXPECT_EQ(w9->result.load(), httpout::ConfirmRepost);
  EXPECT_EQ(logs_.Count("index acknowledgement ids started over (ackId=9 given again while a batch waits on it, "
                        "partition=\"\")"),
            1)
      << logs_.Text();
  EXPECT_EQ(channel_->current().first, 1u);
  closing_.Close();
  w9b->task.join();
  EXPECT_NE(w9b->result.load(), -1);
}

TEST_F(AckPollsTest, WaitOlderThanAckTimeoutIsPostedAgain) {
  hec_.SetAckDelay(1h);
  auto w = start(post());
  polled(1);
  for (int i = 0; i < 10 && w->result.load() == -1; ++i) {
    // The wait may end just after the last advance was seen (its task then
    // no longer waits on the clock): that ends the loop too.
    ASSERT_TRUE(eventually([&] {
      auto until = polls_->sleepingUntil("");
      return w->result.load() != -1 || (clock_.Waiters() >= 2 && until && *until > clock_.Steady());
    })) << state();
    if (w->result.load() != -1) break;
    clock_.Advance(5s);
    ASSERT_TRUE(eventually([&] {
      auto until = polls_->sleepingUntil("");
      return w->result.load() != -1 || (until && *until > clock_.Steady());
    }));
  }
  w->task.join();
  EXPECT_EQ(w->result.load(), httpout::ConfirmRepost);
  EXPECT_EQ(logs_.Count("WARN", "index acknowledgement timed out after 30s (ackId=0): reposting the batch"), 1)
      << logs_.Text();
}

TEST_F(AckPollsTest, AfterAnOutageTheOldestWaiterOfTheEpochIsProbed) {
  hec_.SetAckDelay(1h);
  // Both waits start at the same instant of the driven clock, so the oldest
  // is the one that joined first: b starts only once a waits.
  auto a = start(post());
  asleep(1);
  auto b = start(post());
  asleep(2);
  // Both are polled once while the collector answers.
  clock_.Advance(250ms);
  asleep(2);
  const core::SteadyTime from = clock_.Steady() + 1ms;
  hec_.FailAcksDuring(from, from + 12s, testsupport::HECFault::Status(503, R"({"text":"Server is busy","code":9})"));
  const int before = hec_.AckPolls();
  // Walk through the outage in small steps; the failing polls widen the
  // interval to 5 s.
  for (int i = 0; i < 14 * 4; ++i) {
    clock_.Advance(250ms);
    // The probe ends a's wait task.
    ASSERT_TRUE(eventually([&] {
      auto until = polls_->sleepingUntil("");
      const size_t waits = a->result.load() == -1 ? 2 : 1;
      return clock_.Waiters() >= waits + 1 && until && *until > clock_.Steady();
    })) << "step " << i << ": " << state() << " a=" << a->result.load() << " b=" << b->result.load() << "\n"
        << logs_.Text();
  }
  EXPECT_GT(hec_.AckPolls(), before);
  EXPECT_GE(logs_.Count("index acknowledgement poll failed, asking again (2 batches waiting, partition=\"\"; each "
                        "reposts once ackTimeout=30s passes unacknowledged)."),
            1)
      << logs_.Text();
  ASSERT_TRUE(eventually([&] { return a->result.load() != -1; })) << logs_.Text();
  a->task.join();
  EXPECT_EQ(a->result.load(), httpout::ConfirmRepost);
  EXPECT_EQ(b->result.load(), -1) << "only the oldest is probed";
  EXPECT_EQ(logs_.Count("index acknowledgement polls answered again after "), 1) << logs_.Text();
  EXPECT_EQ(logs_.Count("and ackId=0 is still unacknowledged with nothing posted since: reposting it"), 1);
  closing_.Close();
  b->task.join();
}

TEST_F(AckPollsTest, ClosingAbandonsPolledWaitersAndGivesTheOthersOneMoreRound) {
  hec_.SetAckDelay(1h);
  auto old = start(post());
  polled(1);
  asleep(1);
  hec_.SetAckDelay(0ms);
  auto fresh = start(post());  // joins; its first round is 250 ms away
  asleep(2);
  const int before = hec_.AckPolls();
  closing_.Close();
  old->task.join();
  EXPECT_EQ(old->result.load(), httpout::ConfirmAbandoned);
  fresh->task.join();
  EXPECT_EQ(fresh->result.load(), httpout::Confirmed) << "asked once more while closing";
  EXPECT_EQ(hec_.AckPolls(), before + 1);
  EXPECT_EQ(ackBodies().back(), R"({"acks":[1]})");
  ASSERT_TRUE(eventually([&] { return polls_->pollers() == 0; }));
}

TEST_F(AckPollsTest, EndOfTheContextAbandonsEveryWaiterAndStopsThePollers) {
  hec_.SetAckDelay(1h);
  core::Context ctx = core::WithCancel(ctx_);
  std::vector<std::unique_ptr<pendingWait>> ws;
  for (const std::string partition : {"a", "b"}) {
    const int64_t id = post();
    const uint64_t epoch = polls_->issued(partition, id);
    auto p = std::make_unique<pendingWait>();
    p->task = std::jthread([this, p = p.get(), ctx, id, epoch, partition] {
      p->result = polls_->wait(ctx, closing_, id, epoch, partition);
    });
    ws.push_back(std::move(p));
  }
  polled(2);
  ASSERT_TRUE(eventually([&] { return polls_->pollers() == 2; }));
  ctx.Cancel();
  for (auto& w : ws) {
    w->task.join();
    EXPECT_EQ(w->result.load(), httpout::ConfirmAbandoned);
  }
  ASSERT_TRUE(eventually([&] { return polls_->pollers() == 0; }));
}

TEST_F(AckPollsTest, ConnectionWaitIsLoggedAtDebugAndDoesNotWidenTheInterval) {
  // One connection per host: a post the collector holds keeps the poll
  // waiting for the connection for the whole request timeout.
  auto capped = collectorClient(hec_, {core::httpx::WithMaxConnsPerHost(1), core::httpx::WithTimeout(20s)});
  ConfirmConfig cc;
  cc.AckTimeout = 600s;
  make(cc);
  ConfirmConfig withCap = polls_->conf();
  withCap.Client = capped;
  hook_ = newConfirmWith(std::move(withCap), &polls_);
  hec_.SetAckDelay(1h);
  auto w = start(post());
  polled(1);
  asleep(1);

  testsupport::HECFault hold;
  hold.delay = 60s;
  hec_.FailNext(hold);
  std::jthread holder([&] {
    core::httpx::ClientRequest req;
    req.Method = "POST";
    req.URL = core::httpx::ParseURL("/services/collector/event").value();
    req.Body = std::make_shared<core::httpx::BytesReader>(R"({"event":"held"})");
    req.SkipCheckStatus = true;
    auto resp = capped->Do(std::move(req));
    if (resp) (void)(*resp)->Close();
  });
  ASSERT_TRUE(hec_.WaitForDelayed(1));
  clock_.Advance(250ms);  // the round starts and waits for the connection
  const std::string notAsked = "index acknowledgement not asked (1 batches waiting, partition=\"\").";
  ASSERT_TRUE(eventually([&] {
    clock_.Advance(1s);
    return logs_.Count(notAsked) == 1;
  })) << logs_.Text();
  EXPECT_EQ(logs_.Count("index acknowledgement poll failed"), 0);
  EXPECT_EQ(hec_.AckPolls(), 1) << "the poll never reached the collector";
  hec_.ReleaseDelayed();
  holder.join();
  // No failure was counted: the next round is due at most one plain
  // interval after the round that waited. Which advance ended that round
  // depends on timing, so the poller either polled already or sleeps
  // until a time no more than 250 ms ahead.
  ASSERT_TRUE(eventually([&] {
    auto until = polls_->sleepingUntil("");
    return hec_.AckPolls() >= 2 || (until && clock_.Waiters() >= 2);
  })) << hec_.AckPolls();
  if (hec_.AckPolls() < 2) {
    const core::SteadyTime until = polls_->sleepingUntil("").value();
    ASSERT_LE(until - clock_.Steady(), core::Duration(250ms)) << "the interval was widened";
    clock_.Advance(until - clock_.Steady());
  }
  polled(2);
  asleep(1);
  EXPECT_EQ(logs_.Count("index acknowledgement poll failed"), 0);
  closing_.Close();
  w->task.join();
}

// ---- the poll ----

TEST_F(AckPollsTest, AnswerLongerThan65536BytesFailsThePoll) {
  const int64_t id = post();
  hec_.SetAckAnswerBytes(65537);
  auto r = polls_->conf().poll(ctx_, {id}, "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "ack response exceeded 65536 bytes");
  hec_.SetAckAnswerBytes(65536);
  auto ok = polls_->conf().poll(ctx_, {id}, "");
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_TRUE(ok->at(std::to_string(id)));
}

TEST_F(AckPollsTest, PollFailuresAreErrors) {
  struct tc {
    std::string name;
    testsupport::HECFault fault;
  };
  for (const tc& c : std::vector<tc>{{"busy", testsupport::HECFault::Status(503, R"({"text":"Server is busy","code":9})")},
                                     {"not json", testsupport::HECFault::Status(200, "<html>")},
                                     {"acks not an object", testsupport::HECFault::Status(200, R"({"acks":[1]})")},
                                     {"flag not a boolean", testsupport::HECFault::Status(200, R"({"acks":{"1":1}})")}}) {
    const core::SteadyTime now = clock_.Steady();
    hec_.FailAcksDuring(now, now + 1ms, c.fault);
    auto r = polls_->conf().poll(ctx_, {1}, "");
    EXPECT_FALSE(r.has_value()) << c.name;
    clock_.Advance(1ms);
  }
  // Without acknowledgement on the collector the poll is refused.
  testsupport::HECCollector off{testsupport::HECCollectorOptions{.token = "tok"}};
  ConfirmConfig cc = polls_->conf();
  cc.Client = collectorClient(off);
  auto r = cc.poll(ctx_, {1}, "");
  ASSERT_FALSE(r.has_value());
}

TEST_F(AckPollsTest, CollectorAnswersTheAckProtocolErrors) {
  // Posts without a channel, or with a malformed one, are refused.
  for (auto [channel, want] : std::vector<std::pair<std::string, std::string>>{
           {"", R"({"text":"Data channel is missing","code":10})"},
           {"not-a-uuid", R"({"text":"Invalid data channel","code":11})"}}) {
    core::httpx::Header h;
    h.Set("Authorization", "Splunk tok");
    if (!channel.empty()) h.Set("X-Splunk-Request-Channel", channel);
    auto c = core::httpx::New({core::httpx::WithURL(core::httpx::ParseURL(hec_.URL()).value()),
                               core::httpx::WithURLAsBase(), core::httpx::WithHeaders(h)});
    ASSERT_TRUE(c.has_value());
    core::httpx::ClientRequest req;
    req.Method = "POST";
    req.URL = core::httpx::ParseURL("/services/collector/event").value();
    req.Body = std::make_shared<core::httpx::BytesReader>(R"({"event":"x"})");
    req.SkipCheckStatus = true;
    auto resp = (*c)->Do(std::move(req));
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ((*resp)->Raw().StatusCode, 400);
    EXPECT_EQ((*resp)->BodyBytes().value(), want);
    (void)(*resp)->Close();
  }
  // Ids count per channel from 0.
  EXPECT_EQ(post(), 0);
  EXPECT_EQ(post(), 1);
}

// ---- the engine output ----

class AckOutputTest : public ::testing::Test {
 protected:
  Config config(std::string_view what) {
    static std::atomic<int> n{0};
    Config c;
    c.OutputName = "splunk";
    c.ID = fmt::format("test=ack{}{} thread=0 ", what, n.fetch_add(1));
    c.ClientID = "client=" + c.ID.substr(5, c.ID.find(' ') - 5) + " ";
    c.Client = client_;
    c.PostPath = "/services/collector/event";
    c.AckPath = "/services/collector/ack";
    c.AckEnabled = true;
    c.AckTimeout = 30s;
    c.InstallRequestHook = true;
    c.Engine.GzipLevel = 1;
    c.Engine.Frequency = 10s;
    c.Engine.BackoffCap = 5ms;
    c.Engine.MaxEvents = 1;  // one batch per event
    c.Engine.MaxPartitions = 256;
    c.Engine.MaxActivePartitions = 64;
    c.Engine.MemoryBudget = 64 << 20;
    return c;
  }

  // Events of one source, each with its own position: the engine must
  // release them in this order.
  std::unique_ptr<pipeline::Event> event(int i) {
    auto ev = std::make_unique<pipeline::Event>();
    ev->Message = "line " + std::to_string(i);
    ev->AckID = source_;
    ev->SplitAckID("/" + std::to_string(i));
    ev->SetAckClosure([this, i] {
      std::lock_guard lock(mu_);
      acked_.push_back(i);
      ackedAt_[i] = std::chrono::steady_clock::now();
    });
    return ev;
  }

  size_t acked() {
    std::lock_guard lock(mu_);
    return acked_.size();
  }

  // Every event's acknowledgement came after the collector first answered
  // true for an id that carried it.
  void expectAckedOnlyAfterIndexed(int n) {
    std::map<std::string, core::SteadyTime> firstTrue;
    for (const auto& e : hec_.Events()) {
      if (!e.acked_at) continue;
      auto [it, fresh] = firstTrue.emplace(e.Member("event"), *e.acked_at);
      if (!fresh && *e.acked_at < it->second) it->second = *e.acked_at;
    }
    std::lock_guard lock(mu_);
    for (int i = 0; i < n; ++i) {
      auto it = firstTrue.find("line " + std::to_string(i));
      ASSERT_NE(it, firstTrue.end()) << "line " << i << " was never confirmed";
      ASSERT_TRUE(ackedAt_.count(i)) << i;
      EXPECT_LE(it->second, ackedAt_[i]) << "line " << i << " acknowledged before its id was answered true";
    }
  }

  testsupport::LogCapture logs_{"quorvand/pipeline/output/splunk", "info"};
  testsupport::HECCollector hec_{testsupport::HECCollectorOptions{.token = "tok", .ack = true}};
  std::shared_ptr<core::httpx::Client> client_ = collectorClient(hec_);
  std::string source_ = "file-" + std::to_string(reinterpret_cast<uintptr_t>(this));
  std::mutex mu_;
  std::vector<int> acked_;
  std::map<int, std::chrono::steady_clock::time_point> ackedAt_;
};

// A few hundred batches, each waiting for its poll: seconds here, a minute
// or more under ThreadSanitizer on a busy machine. Only a failure waits this
// long.
constexpr std::chrono::seconds kDeliveryBound{180};

TEST_F(AckOutputTest, EventsAreAcknowledgedInCutOrderOnlyAfterTheirIdWasIndexed) {
  // Ids turn true in a random order within 0-40 ms; 64 batches in flight.
  hec_.SetAckDelay(0ms, 40ms, 7);
  auto out = New(core::Background(), config("order"));
  EXPECT_EQ(out->engineConfig().ConfirmWindow, 64);
  const int n = 300;
  for (int i = 0; i < n; ++i) out->Publish(pipeline::Context(), event(i));
  out->Flush(pipeline::Context(), false);
  ASSERT_TRUE(eventually([&] { return acked() == static_cast<size_t>(n); }, kDeliveryBound)) << acked() << logs_.Text();
  ASSERT_TRUE(out->Close());
  {
    std::lock_guard lock(mu_);
    for (int i = 0; i < n; ++i) ASSERT_EQ(acked_[i], i);
  }
  expectAckedOnlyAfterIndexed(n);
  EXPECT_GT(hec_.AckPolls(), 0);
}

// A token without indexer acknowledgement answers without an ackId: the
// batch is acknowledged on the answer alone, and the operator is told once
// that nothing is being confirmed, each such batch counted.
TEST_F(AckOutputTest, AnswerWithoutAckIdIsAcknowledgedAtOnceWithoutAPoll) {
  testsupport::HECCollector plain{testsupport::HECCollectorOptions{.token = "tok"}};
  Config c = config("noackid");
  c.Client = collectorClient(plain);
  const std::string id = c.ID;
  auto out = New(core::Background(), std::move(c));
  for (int i = 0; i < 3; ++i) out->Publish(pipeline::Context(), event(i));
  out->Flush(pipeline::Context(), false);
  ASSERT_TRUE(eventually([&] { return acked() == 3; }));
  ASSERT_TRUE(out->Close());
  EXPECT_EQ(plain.AckPolls(), 0);
  for (const auto& r : plain.Requests()) EXPECT_NE(r.path, "/services/collector/ack");
  EXPECT_EQ(logs_.Count("the HEC accepted a batch without an ackId although ackEnabled is set (partition=\"\"): its "
                        "events are acknowledged on the answer alone, without indexer acknowledgement — check that the "
                        "token has indexer acknowledgement enabled"),
            1)
      << logs_.Text();
  EXPECT_EQ(core::metrics::GetCounter("splunk_ack_missing_id_batches(" + id + ")", "")->Get().Value, 3);
}

TEST_F(AckOutputTest, CollectorForgettingItsIdsMidDeliveryLosesNothing) {
  hec_.SetAckDelay(5ms, 30ms, 11);
  auto out = New(core::Background(), config("forget"));
  const int n = 400;
  for (int i = 0; i < n; ++i) {
    out->Publish(pipeline::Context(), event(i));
    if (i == n / 2) hec_.ForgetAcks();  // the collector restarts
    if (i == 3 * n / 4) hec_.ForgetAcks();
  }
  out->Flush(pipeline::Context(), false);
  ASSERT_TRUE(eventually([&] { return acked() == static_cast<size_t>(n); }, kDeliveryBound)) << acked() << logs_.Text();
  ASSERT_TRUE(out->Close());
  std::set<std::string> arrived;
  for (const auto& e : hec_.Events()) arrived.insert(e.Member("event"));
  for (int i = 0; i < n; ++i) EXPECT_TRUE(arrived.count("line " + std::to_string(i))) << i;
  expectAckedOnlyAfterIndexed(n);
  {
    std::lock_guard lock(mu_);
    for (int i = 0; i < n; ++i) ASSERT_EQ(acked_[i], i);
  }
}

}}  // namespace
}  // namespace quorvand::pipeline::output::httpout::hec
