// Pooled read loops parked on a real engine: hundreds of pipelines on the
// shared read pool publish into one engine with little room (a small byte
// budget, a short staging queue, a partition cap) while its transport
// stalls, then heals. Every loop must resume on its output's wake-up alone:
// the pipelines run on a clock that never moves, so the loop's periodic
// retry never fires and a lost wake-up leaves its loop parked for good.
// Also the budget's wake-ups on their own, as a parked loop uses them.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/signal.h"
#include "pipeline/builder.h"
#include "pipeline/handover_book.h"
#include "pipeline/output/httpout/engine.h"
#include "pipeline/output/httpout/engine_impl.h"
#include "pipeline/running_pipeline_pool.h"
#include "pipeline/runtime_testutil.h"
#include "tests/support/parking_race.h"

namespace quorvand::pipeline::output::httpout {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

// A fake input read on the pool, reading in acknowledgement batches (so
// that its loop publishes in groups, as a file's does).
class polledInput final : public fakes::FakeInput, public PolledInput, public AckBatcher {
 public:
  void BeginAckBatch() noexcept override {}
  void EndAckBatch() noexcept override {}
};

// A transport that stalls (every post waits, as against a collector that
// accepts and never answers) until healed, and notes each payload posted.
class stallingTransport {
 public:
  void stall() {
    std::lock_guard lock(mu_);
    stalled_ = true;
  }
  void heal() {
    {
      std::lock_guard lock(mu_);
      stalled_ = false;
    }
    cv_.notify_all();
  }
  int waiting() const {
    std::lock_guard lock(mu_);
    return waiting_;
  }
  Response post(const core::Context& ctx, std::string_view body) {
    {
      std::unique_lock lock(mu_);
      ++waiting_;
      while (stalled_ && !ctx.Done()) cv_.wait_for(lock, 10ms);
      --waiting_;
      // Each payload is "[source:number]" and padding.
      for (size_t at = body.find('['); at != std::string_view::npos; at = body.find('[', at + 1)) {
        const size_t end = body.find(']', at);
        ++posted_[std::string(body.substr(at + 1, end - at - 1))];
      }
    }
    Response r;
    r.StatusCode = ctx.Done() ? 0 : 200;
    return r;
  }
  // How often each payload was posted.
  std::map<std::string, int> posted() const {
    std::lock_guard lock(mu_);
    return posted_;
  }

 private:
  mutable std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  bool stalled_ = false;
  int waiting_ = 0;
  std::map<std::string, int> posted_;
};

// The pipelines' output: each event becomes a record of the engine whose
// callback notes its number under its source. Not a Closer: the engine
// outlives the pipelines of a round.
class engineOutput final : public Output {
 public:
  struct seenLog {
    std::mutex mu;  // guards acked
    std::map<std::string, std::vector<int>> acked;
  };
  engineOutput(Engine* e, seenLog* seen, int keys) : e_(e), seen_(seen), keys_(keys) {}

  void Flush(const Context& ctx, bool wait) override { e_->Flush(ctx, wait); }
  core::Result<void> Initialize(const Context&) override { return core::Ok(); }
  std::string Name() const override { return "engine"; }
  void Publish(const Context& ctx, std::unique_ptr<Event> event) override {
    const std::string msg(std::string_view(event->Message));
    const size_t colon = msg.find(':');
    const std::string source = msg.substr(0, colon);
    const int number = std::stoi(msg.substr(colon + 1));
    Record r;
    r.Payload = "[" + msg + "]" + std::string(300, 'x');
    r.Meta.Source = source;
    r.Meta.AckID = msg;
    r.Meta.Partition = keys_ > 1 ? fmt::format("k{}", std::hash<std::string>{}(source) % static_cast<size_t>(keys_)) : "";
    r.Meta.Ack = [seen = seen_, source, number] {
      std::lock_guard lock(seen->mu);
      seen->acked[source].push_back(number);
    };
    published_.fetch_add(1);
    if (!e_->Publish(ctx, std::move(r))) refused_.fetch_add(1);
  }
  int published() const { return published_.load(); }
  int refused() const { return refused_.load(); }

 private:
  Engine* e_;
  seenLog* seen_;
  int keys_;
  std::atomic<int> published_{0};
  std::atomic<int> refused_{0};
};

struct parkCase {
  const char* name;
  int64_t budget;     // MemoryBudget
  int64_t queue;      // QueueSize
  int64_t cap;        // MaxPartitions
  int keys;           // partition keys the sources spread over
};

class ParkedLoopsTest : public ::testing::TestWithParam<parkCase> {};

// Rounds of: the transport stalls, a few hundred pipelines read their
// sources into the engine until every one is parked (or its source is
// read), the transport heals. Every record then arrives once and every
// source's callbacks run in its order, though nothing but the engine's
// wake-ups can move a parked loop.
TEST_P(ParkedLoopsTest, EveryParkedLoopResumesOnItsWakeUpAndDeliversInOrder) {
  const parkCase& c = GetParam();
  // More records a source than a read loop holds back in one group, so
  // that loops park in the middle of their sources.
#if defined(__SANITIZE_THREAD__)
  // Instrumented, every turn is several times slower: fewer loops, which
  // still outnumber the pool's workers many times.
  constexpr int kRounds = 2, kPipelines = 60, kEach = 80;
#else
  constexpr int kRounds = 3, kPipelines = 200, kEach = 80;
#endif
  static_assert(kEach > static_cast<int>(kMaxHeld));
  stallingTransport transport;
  EngineConfig conf;
  conf.MemoryBudget = c.budget;
  conf.QueueSize = c.queue;
  conf.MaxPartitions = c.cap;
  conf.MaxEvents = 16;
  conf.Frequency = 20ms;
  conf.IdleSweep = 40ms;
  Hooks h;
  h.Interpret = [](const Response&, const Batch& b) {
    TransitionResult v;
    v.Accepted = b.WireCount();
    return v;
  };
  std::atomic<int> refusedByHook{0};
  h.OnRefused = [&](Record&) { refusedByHook.fetch_add(1); };
  auto engine = NewEngine(core::Background(), conf,
                          [&](const core::Context& ctx, const Batch&, std::string_view body) {
                            return transport.post(ctx, body);
                          },
                          h);
  engineOutput::seenLog seen;
  auto out = std::make_shared<engineOutput>(engine.get(), &seen, c.keys);
  // The pipelines' clock never moves: their back-off and the parked loops'
  // periodic retry never fire.
  core::FakeClock clock;

  for (int round = 0; round < kRounds; ++round) {
    transport.stall();
    std::vector<std::unique_ptr<Pipeline>> pipelines;
    std::vector<std::shared_ptr<polledInput>> inputs;
    for (int i = 0; i < kPipelines; ++i) {
      auto in = inputs.emplace_back(std::make_shared<polledInput>());
      for (int k = 0; k < kEach; ++k) in->Push(fakes::NewEvent(fmt::format("r{}s{}:{}", round, i, k)));
      auto p = PipelineBuilder("p").SetInput(in).SetOutput(out).WithClock(clock).Build();
      ASSERT_TRUE(p.has_value());
      pipelines.push_back(std::move(*p));
    }
    // Nothing moves any more: each loop is parked or has read all it had.
    auto reads = [&] {
      int n = 0;
      for (auto& in : inputs) n += in->Calls();
      return n;
    };
    int last = -1;
    int still = 0;
    ASSERT_TRUE(fakes::Eventually(
        [&] {
          const int now = reads();
          still = now == last ? still + 1 : 0;
          last = now;
          return still >= 50;
        },
        30s));
    // A loop that read to the end of its source asked once more and found
    // nothing; a parked one stopped before.
    int parked = 0;
    for (auto& in : inputs) parked += in->Calls() <= kEach ? 1 : 0;
    EXPECT_GT(parked, 0) << "the stall left no loop parked in its source";
    transport.heal();

    const size_t want = static_cast<size_t>(round + 1) * kPipelines * kEach;
    auto delivered = [&] {
      std::lock_guard lock(seen.mu);
      size_t n = 0;
      for (auto& [s, v] : seen.acked) n += v.size();
      return n;
    };
    // Waited for as long as records keep arriving: a busy machine delivers
    // slowly, a lost wake-up not at all. Stuck means nothing more arrived
    // in 30 s (20 such windows at most).
    bool all = false;
    for (int window = 0; window < 20 && !all; ++window) {
      const size_t before = delivered();
      all = fakes::Eventually([&] { return delivered() == want; }, 30s);
      if (!all && delivered() == before) break;
    }
    if (!all) {
      std::lock_guard lock(seen.mu);
      int stuck = 0;
      for (int i = 0; i < kPipelines; ++i) {
        if (seen.acked[fmt::format("r{}s{}", round, i)].size() != static_cast<size_t>(kEach)) ++stuck;
      }
      ADD_FAILURE() << "round " << round << ": " << stuck << " of " << kPipelines
                    << " sources not delivered once the transport healed (a lost wake-up)";
    }
    // Ended before the checks: a loop still parked is given back.
    for (auto& p : pipelines) ASSERT_TRUE(p->Close().has_value());
    pipelines.clear();
    ASSERT_TRUE(all);
  }

  std::lock_guard lock(seen.mu);
  ASSERT_EQ(seen.acked.size(), static_cast<size_t>(kRounds * kPipelines));
  for (auto& [source, numbers] : seen.acked) {
    std::vector<int> want(kEach);
    for (int k = 0; k < kEach; ++k) want[static_cast<size_t>(k)] = k;
    ASSERT_EQ(numbers, want) << source << ": each record once, in its source's order";
  }
  for (auto& [payload, n] : transport.posted()) ASSERT_EQ(n, 1) << payload << " posted more than once";
  EXPECT_EQ(transport.posted().size(), static_cast<size_t>(kRounds * kPipelines * kEach));
  EXPECT_EQ(out->refused(), 0);
  EXPECT_EQ(refusedByHook.load(), 0);
  engine->Close();
  EXPECT_EQ(engine->internals().budget ? engine->internals().budget->avail() : 0, c.budget);
}

INSTANTIATE_TEST_SUITE_P(
    Room, ParkedLoopsTest,
    ::testing::Values(parkCase{"Budget", 40 << 10, 1024, 0, 1},
                      parkCase{"BudgetShares", 40 << 10, 1024, 0, 8},
                      parkCase{"StagingQueue", 0, 4, 0, 1},
                      parkCase{"PartitionCap", 0, 1024, 2, 6},
                      parkCase{"Everything", 24 << 10, 4, 3, 8}),
    [](const auto& info) { return std::string(info.param.name); });

// The budget's wake-ups alone, as parked loops use them: tasks that must
// not wait take charges with tryAcquire, and when one does not fit register
// on the signal it answers and give their worker back; returns come as
// releases, settles (some bytes held for callbacks) and held releases.
// Every task gets all its charges through: no return is lost between a
// take that came up short and the registration that follows it.
TEST(ByteBudgetParkTest, TasksParkedOnTheBudgetAllResumeWhateverKindOfReturnWakesThem) {
  constexpr int kTasks = 96, kTakes = 150, kWorkers = 4, kAccounts = 3;
  constexpr int64_t kCharge = 1000;
  byteBudget budget(8 * kCharge, 0, nullptr);
  std::array<budgetAccount, kAccounts> accounts{};
  std::vector<int> done(kTasks, 0);
  const bool all = testsupport::RunParkingTasks(
      kTasks, kWorkers,
      [&](int t, core::Signal& wake) {
        int& n = done[static_cast<size_t>(t)];
        if (n == kTakes) return testsupport::Step::kDone;
        budgetAccount& acct = accounts[static_cast<size_t>(t % kAccounts)];
        if (!budget.tryAcquire(acct, kCharge, nullptr, wake)) return testsupport::Step::kPark;
        ++n;
        // Returned as a delivered batch would return it: whole, or with a
        // part kept for held callbacks that are then let go, each return
        // waking the tasks parked so far.
        if (n % 2 == 0) {
          budget.release(acct, kCharge);
        } else {
          budget.settle(acct, kCharge / 2, kCharge / 2);
          budget.releaseHeld(kCharge / 2);
        }
        return n % 8 == 0 ? testsupport::Step::kYield : testsupport::Step::kAgain;
      },
      30s);
  EXPECT_TRUE(all) << "a parked task missed its return";
  EXPECT_EQ(budget.avail(), budget.total());
  EXPECT_EQ(budget.held(), 0);
}

}}  // namespace
}  // namespace quorvand::pipeline::output::httpout
