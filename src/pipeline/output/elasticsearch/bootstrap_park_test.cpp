// The bootstrap gate on a task that must not wait: while the cluster
// refuses the bootstrap requests, an event is parked on the task instead of
// holding it at the gate; once the requests succeed what was parked is
// handed on in order (through the writer, which may park it in turn); a gate
// that stops or fails refuses what was parked; and pooled pipelines into a
// refused section hold no read-pool worker.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "core/httpx/client.h"
#include "pipeline/builder.h"
#include "pipeline/context.h"
#include "pipeline/handover_book.h"
#include "pipeline/output/elasticsearch/bootstrap.h"
#include "pipeline/output/elasticsearch/writer.h"
#include "pipeline/output/httpout/common/testing.h"
#include "pipeline/park_testutil.h"
#include "pipeline/publish_group.h"
#include "pipeline/running_pipeline.h"
#include "pipeline/running_pipeline_pool.h"
#include "pipeline/runtime_testutil.h"
#include "tests/support/es_bulk_server/es_bulk_server.h"

namespace quorvand::pipeline::output::elasticsearch {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using httpout::common::testing::eventually;
using httpout::common::testing::uniqueID;

// How long a publish that must not wait may take before the test calls it
// blocked.
constexpr auto kReturnsAtOnce = 10s;
constexpr std::string_view kPutPath = "/_index_template/logs";

class BootstrapParkTest : public ::testing::Test {
 protected:
  ~BootstrapParkTest() override {
    accept();
    es_.ReleaseDelayed();
    for (auto& p : pipelines_) EXPECT_TRUE(p->Close().has_value());
    for (auto& h : held_) EXPECT_TRUE(h->Close().has_value());
  }

  const core::log::Logger& log() {
    static const core::log::Logger l =
        core::log::ForName("quorvand/pipeline/output/elasticsearch").WithPrefix("output=\"elasticsearch\" ");
    return l;
  }

  // The cluster refuses the bootstrap request until accept.
  void refuse() { es_.SetPutStatus(std::string(kPutPath), 503); }
  void accept() { es_.SetPutStatus(std::string(kPutPath), 200, "{}"); }

  // A server that takes every bulk request and answers none until it is
  // released. Only once the gate opened: a PUT takes status faults only.
  void stallBulk() {
    testsupport::EsFault f;
    f.kind = testsupport::EsFault::Kind::kNormal;
    f.delay = 10min;
    es_.FailNext(f, 1000);
  }

  std::shared_ptr<bootstrapGate> gate(const core::Context& startup = core::Background()) {
    return startBootstrapGate(startup, log(), client_,
                              {{std::string(kPutPath), R"({"index_patterns":["logs-*"]})"}},
                              httpout::NewBackoff(5ms, 20ms));
  }

  // A writer into "logs-a" that posts every event at once, behind the gate.
  std::shared_ptr<heldOutput> heldWriter(std::shared_ptr<bootstrapGate> g, int64_t queueSize) {
    OutputConfig c{.SendFrequency = 10s,
                   .SendBytes = 1 << 30,
                   .SendEvents = 1,
                   .GZipCompressionLevel = 1,
                   .DataStream = "logs-a",
                   .DataStreamForFailedEvents = "",
                   .QueueSize = queueSize};
    auto w = NewElasticSearchPipelineOutput(client_, uniqueID("gate") + "datastream=logs-a ", "elasticsearch",
                                            std::move(c));
    auto h = std::make_shared<heldOutput>(w, std::move(g));
    EXPECT_TRUE(h->Initialize(pipeline::Context()));
    held_.push_back(h);
    return h;
  }

  // An event whose acknowledgement is noted.
  std::unique_ptr<pipeline::Event> named(const std::string& name) {
    auto ev = std::make_unique<pipeline::Event>();
    ev->Message = name;
    ev->Time = std::chrono::system_clock::now();
    ev->AckID = "gate-" + name;
    ev->SetAckClosure([this, name] {
      std::lock_guard l(mu_);
      acked_.push_back(name);
    });
    return ev;
  }
  // One that the hand-over book follows as well, so that a refusal shows.
  std::unique_ptr<pipeline::Event> handed(const std::string& name) {
    auto ev = named(name);
    book_->hand(*ev);
    return ev;
  }

  // Publishes `names` on a task of its own inside a NoWaitScope and takes
  // what the task parked; lets the bootstrap succeed when that blocks.
  std::optional<std::vector<Parked>> publishNoWait(heldOutput& out, const pipeline::Context& ctx,
                                                   const std::vector<std::string>& names) {
    std::vector<std::unique_ptr<pipeline::Event>> events;
    for (const auto& n : names) events.push_back(handed(n));
    return fakes::PublishNoWait(out, ctx, std::move(events), kReturnsAtOnce, [this] { accept(); });
  }

  std::vector<std::string> acked() {
    std::lock_guard l(mu_);
    return acked_;
  }

  // The messages stored in the data stream, in arrival order.
  std::vector<std::string> arrived() const {
    std::vector<std::string> out;
    for (const std::string& doc : es_.Documents("logs-a")) {
      const std::string key = R"("message":")";
      const size_t at = doc.find(key);
      if (at == std::string::npos) continue;
      const size_t from = at + key.size();
      out.push_back(doc.substr(from, doc.find('"', from) - from));
    }
    return out;
  }

  testsupport::EsBulkServer es_;
  // Longer than any test: a stalled post stays in flight until released.
  std::shared_ptr<core::httpx::Client> client_ = [this] {
    auto c = core::httpx::New({core::httpx::WithURL(core::httpx::ParseURL(es_.URL()).value()),
                               core::httpx::WithURLAsBase(), core::httpx::WithTimeout(10min)});
    return std::shared_ptr<core::httpx::Client>(std::move(*c));
  }();
  std::shared_ptr<pipeline::Handover> book_ = std::make_shared<pipeline::Handover>();
  std::mutex mu_;  // guards acked_
  std::vector<std::string> acked_;
  std::vector<std::shared_ptr<heldOutput>> held_;
  std::vector<std::unique_ptr<Pipeline>> pipelines_;
};

// While the bootstrap is refused, a publish that must not wait returns at
// once with the event parked, and every later one of its task parked
// behind it; once the bootstrap succeeds the signal closes and every event
// arrives once, in the order published.
TEST_F(BootstrapParkTest, ARefusedBootstrapParksTheEventAndEveryEventArrivesOnceInOrderOnceItSucceeds) {
  refuse();
  auto g = gate();
  auto out = heldWriter(g, 16);
  ASSERT_TRUE(es_.WaitForRequests(2)) << "the gate retries the refused request";
  auto parked = publishNoWait(*out, pipeline::Context(), {"e0", "e1", "e2", "e3"});
  ASSERT_TRUE(parked.has_value());
  ASSERT_EQ(parked->size(), 4u);
  EXPECT_FALSE((*parked)[0].wake.Closed()) << "the gate has not settled";
  core::Signal wake;
  EXPECT_FALSE((*parked)[0].records->TryHandOn(wake)) << "still refused";
  EXPECT_FALSE(wake.Closed());
  EXPECT_FALSE(g->open());

  accept();
  fakes::HandOnAll(*parked);
  EXPECT_TRUE(g->open());
  ASSERT_TRUE(es_.WaitForDocuments("logs-a", 4));
  ASSERT_TRUE(eventually([&] { return acked().size() == 4; }));
  const std::vector<std::string> want{"e0", "e1", "e2", "e3"};
  EXPECT_EQ(arrived(), want);
  EXPECT_EQ(acked(), want);
  EXPECT_EQ(book_->givenBack(), 0u);
}

// Once the gate opened, a held event is published into the writer on a
// task that still must not wait: a full queue parks it there, and what the
// writer parked is handed on through the held event once there is room.
TEST_F(BootstrapParkTest, WhatTheWriterParksOnceTheGateOpenedIsHandedOnInOrder) {
  refuse();
  auto g = gate();
  auto out = heldWriter(g, 4);
  ASSERT_TRUE(es_.WaitForRequests(1));
  std::vector<std::string> names;
  for (int i = 0; i < 8; ++i) names.push_back(fmt::format("e{}", i));
  auto parked = publishNoWait(*out, pipeline::Context(), names);
  ASSERT_TRUE(parked.has_value());
  ASSERT_EQ(parked->size(), 8u);

  accept();
  ASSERT_TRUE(g->wait(core::Background()));
  stallBulk();
  const int puts = es_.RequestCount();
  core::Signal wake;
  ASSERT_TRUE((*parked)[0].records->TryHandOn(wake));
  // The post of e0 has begun and stalls: the writer's task handed the
  // queue's room back, which e1 to e4 fill.
  ASSERT_TRUE(eventually([&] { return es_.RequestCount() == puts + 1; }));
  for (size_t i = 1; i <= 4; ++i) ASSERT_TRUE((*parked)[i].records->TryHandOn(wake)) << "e" << i;
  EXPECT_FALSE((*parked)[5].records->TryHandOn(wake)) << "the writer's queue is full";
  EXPECT_FALSE(wake.Closed()) << "the writer's signal, closed once it has room";
  EXPECT_FALSE((*parked)[5].records->TryHandOn(wake)) << "tried again, still no room";
  parked->erase(parked->begin(), parked->begin() + 5);

  es_.ReleaseDelayed();
  fakes::HandOnAll(*parked);
  ASSERT_TRUE(es_.WaitForDocuments("logs-a", 8));
  ASSERT_TRUE(eventually([&] { return acked().size() == 8; }));
  EXPECT_EQ(arrived(), names);
  EXPECT_EQ(acked(), names);
  EXPECT_EQ(book_->givenBack(), 0u);
}

// A gate that settles without opening wakes the task it parked; what was
// parked is then refused, not acknowledged: handed on when woken, handed on
// waiting, or never handed on at all.
struct ShutCase {
  std::string name;
  bool closeOutput;  // else the start-up context ends
};

class BootstrapParkShutTest : public BootstrapParkTest, public ::testing::WithParamInterface<ShutCase> {};

TEST_P(BootstrapParkShutTest, EventsParkedAtAGateThatStopsOrFailsAreRefused) {
  refuse();
  core::Context startup = core::WithCancel(core::Background());
  auto g = gate(startup);
  auto out = heldWriter(g, 16);
  ASSERT_TRUE(es_.WaitForRequests(1));
  auto parked = publishNoWait(*out, pipeline::Context(), {"p0", "p1", "p2"});
  ASSERT_TRUE(parked.has_value());
  ASSERT_EQ(parked->size(), 3u);
  core::Signal wake = (*parked)[0].wake;
  ASSERT_FALSE(wake.Closed());

  if (GetParam().closeOutput) {
    ASSERT_TRUE(out->Close().has_value());
  } else {
    startup.Cancel();
  }
  ASSERT_TRUE(wake.WaitFor(30s)) << "the gate settling wakes the parked task";
  EXPECT_FALSE(g->open());

  EXPECT_TRUE((*parked)[0].records->TryHandOn(wake));
  auto handing = std::async(std::launch::async, [&] { (*parked)[1].records->HandOn(); });
  ASSERT_EQ(handing.wait_for(kReturnsAtOnce), std::future_status::ready) << "the hand-on waited at a shut gate";
  parked->pop_back();  // never handed on
  EXPECT_EQ(book_->givenBack(), 3u);
  EXPECT_TRUE(acked().empty());
  EXPECT_TRUE(es_.Documents("logs-a").empty());
}

INSTANTIATE_TEST_SUITE_P(Shut, BootstrapParkShutTest,
                         ::testing::Values(ShutCase{"OutputClosed", true}, ShutCase{"StartUpEnded", false}),
                         [](const ::testing::TestParamInfo<ShutCase>& i) { return i.param.name; });

// A parked event handed on once its context ended (the pipeline closes) is
// refused at once rather than waiting at the gate.
TEST_F(BootstrapParkTest, AParkedEventHandedOnAfterItsContextEndedIsRefusedAtOnce) {
  refuse();
  auto g = gate();
  auto out = heldWriter(g, 16);
  pipeline::Context ctx(core::WithCancel(core::Background()), "elasticsearch");
  auto parked = publishNoWait(*out, ctx, {"p0"});
  ASSERT_TRUE(parked.has_value());
  ASSERT_EQ(parked->size(), 1u);
  ctx.Cancel();
  auto handing = std::async(std::launch::async, [&] { (*parked)[0].records->HandOn(); });
  if (handing.wait_for(kReturnsAtOnce) != std::future_status::ready) {
    accept();
    FAIL() << "the hand-on waited at the gate under an ended context";
  }
  EXPECT_EQ(book_->givenBack(), 1u);
  EXPECT_FALSE(g->open());
}

// More pooled pipelines than the read pool has workers publish into a
// section whose bootstrap is refused: each parks at the gate instead of
// holding a worker, so a pipeline into another output on the same pool
// reads all it has; once the bootstrap succeeds every event of every
// pipeline arrives once, in its source's order.
TEST_F(BootstrapParkTest, PooledPipelinesIntoARefusedBootstrapHoldNoWorkerAndDeliverInOrderOnceItSucceeds) {
  constexpr int kPipelines = static_cast<int>(kReadPoolMax) + 4;
  constexpr int kEach = 30;
  refuse();
  auto out = heldWriter(gate(), 8);
  std::vector<std::shared_ptr<fakes::CountingPolledInput>> inputs;
  for (int i = 0; i < kPipelines; ++i) {
    auto in = std::make_shared<fakes::CountingPolledInput>();
    for (int k = 0; k < kEach; ++k) in->Push(named(fmt::format("{} {}", i, k)));
    auto p = PipelineBuilder(fmt::format("elasticsearch-{}", i)).SetInput(in).SetOutput(out).Build();
    ASSERT_TRUE(p.has_value());
    inputs.push_back(in);
    pipelines_.push_back(std::move(*p));
  }
  // The pipelines stop reading at the gate.
  const std::optional<int> read = fakes::WaitUntilReadingStops(inputs);
  ASSERT_TRUE(read.has_value()) << "the pipelines never stopped reading";
  ASSERT_LT(*read, kPipelines * kEach) << "the refused bootstrap must hold the events up";

  auto other = std::make_shared<fakes::FakeOutput>();
  auto otherIn = std::make_shared<fakes::CountingPolledInput>();
  for (int k = 0; k < 100; ++k) otherIn->Push(fakes::NewEvent("other"));
  auto otherPipe = PipelineBuilder("other").SetInput(otherIn).SetOutput(other).Build();
  ASSERT_TRUE(otherPipe.has_value());
  if (!other->WaitPublished(100, 20s)) {
    const size_t threads = ReadPoolStatsNow().threads;
    // The pool's workers wait at the gate: they must be let go before the
    // other pipeline's close can end its read task.
    accept();
    FAIL() << other->Published() << " of 100 read, " << threads
           << " workers: a pipeline of another output reads on while the bootstrap is refused";
  }
  EXPECT_TRUE(eventually([] {
    const ReadPoolStats s = ReadPoolStatsNow();
    return s.queued == 0 && s.idle == s.threads;
  })) << "no worker is held by a pipeline at the gate: " << ReadPoolStatsNow().threads << " workers, "
      << ReadPoolStatsNow().idle << " idle";
  EXPECT_TRUE(es_.Documents("logs-a").empty());

  accept();
  ASSERT_TRUE(es_.WaitForDocuments("logs-a", static_cast<size_t>(kPipelines * kEach), 60s))
      << es_.Documents("logs-a").size() << " arrived";
  std::map<int, std::vector<int>> seen;
  for (const std::string& m : arrived()) {
    const size_t blank = m.find(' ');
    seen[std::stoi(m.substr(0, blank))].push_back(std::stoi(m.substr(blank + 1)));
  }
  ASSERT_EQ(seen.size(), static_cast<size_t>(kPipelines));
  std::vector<int> want(kEach);
  for (int k = 0; k < kEach; ++k) want[static_cast<size_t>(k)] = k;
  for (auto& [p, ks] : seen) EXPECT_EQ(ks, want) << "pipeline " << p;
  ASSERT_TRUE(eventually([&] { return acked().size() == static_cast<size_t>(kPipelines * kEach); }));
  ASSERT_TRUE((*otherPipe)->Close().has_value());
}

}}  // namespace
}  // namespace quorvand::pipeline::output::elasticsearch
