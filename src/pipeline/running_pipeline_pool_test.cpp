// The read task of a polled input on the shared read pool: back-off on the
// clock without a thread, wake-ups of the closes, many quiet pipelines on a
// few threads, and a blocked output that does not hold up the others.
#include "pipeline/running_pipeline_pool.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/text/text.h"
#include "pipeline/builder.h"
#include "pipeline/publish_group.h"
#include "pipeline/running_pipeline.h"
#include "pipeline/runtime_testutil.h"

namespace quorvand::pipeline {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using fakes::Eventually;
using fakes::FakeInput;
using fakes::FakeOutput;
using fakes::Journal;
using fakes::LogCapture;
using fakes::MarkPipe;

// A FakeInput whose pipeline reads on the pool, noting the tasks it was
// called on.
class PolledFakeInput : public FakeInput, public PolledInput {
 public:
  using FakeInput::FakeInput;
  core::Result<std::unique_ptr<Event>> Next(const Context& ctx) override {
    {
      std::lock_guard lock(mu_);
      tasks_.insert(std::this_thread::get_id());
    }
    return FakeInput::Next(ctx);
  }
  std::set<std::thread::id> Tasks() const {
    std::lock_guard lock(mu_);
    return tasks_;
  }

 private:
  mutable std::mutex mu_;
  std::set<std::thread::id> tasks_;
};

// An output whose Publish blocks until the gate opens.
class GateOutput : public FakeOutput {
 public:
  explicit GateOutput(std::shared_future<void> gate) : gate_(std::move(gate)) {}
  void Publish(const Context& ctx, std::unique_ptr<Event> event) override {
    entered_.fetch_add(1);
    gate_.wait();
    FakeOutput::Publish(ctx, std::move(event));
  }
  int Entered() const { return entered_.load(); }

 private:
  std::shared_future<void> gate_;
  std::atomic<int> entered_{0};
};

// An output with no room while it is stalled, as an HEC output whose
// collector is down: a task that must not wait has each event parked on it
// (publish_group.h), handed on once the output heals; nothing else
// publishes into it while it is stalled.
class ParkingOutput : public FakeOutput {
 public:
  using FakeOutput::FakeOutput;
  void Publish(const Context& ctx, std::unique_ptr<Event> event) override {
    if (!healed_.Closed()) {
      EXPECT_TRUE(PublishMayPark()) << "a pooled turn publishes without waiting";
      parked_.fetch_add(1);
      ParkPublish(std::make_shared<parked>(this, ctx, std::move(event)), healed_);
      return;
    }
    FakeOutput::Publish(ctx, std::move(event));
  }
  void Heal() { healed_.Close(); }
  // The next TryHandOn waits until ReleaseHandOn, with HandOnEntered closed
  // meanwhile.
  void HoldHandOn() { holdHandOn_.store(true); }
  const core::Signal& HandOnEntered() const { return handOnEntered_; }
  void ReleaseHandOn() { handOnReleased_.Close(); }
  int Parked() const { return parked_.load(); }
  int Refused() const { return refused_.load(); }

 private:
  struct parked final : ParkedPublish {
    parked(ParkingOutput* o, Context c, std::unique_ptr<Event> e) : out(o), ctx(std::move(c)), ev(std::move(e)) {}
    bool TryHandOn(core::Signal& wake) override {
      if (out->holdHandOn_.exchange(false)) {
        out->handOnEntered_.Close();
        EXPECT_TRUE(out->handOnReleased_.WaitFor(30s));
      }
      if (!out->healed_.Closed()) {
        wake = out->healed_;
        return false;
      }
      out->FakeOutput::Publish(ctx, std::move(ev));
      return true;
    }
    void HandOn() override {
      if (out->healed_.Closed()) {
        out->FakeOutput::Publish(ctx, std::move(ev));
        return;
      }
      EXPECT_TRUE(ctx.Done()) << "handed on without waiting only once its context ended";
      out->refused_.fetch_add(1);
      ev->Refuse();
    }
    ParkingOutput* out;
    Context ctx;
    std::unique_ptr<Event> ev;
  };

  core::Signal healed_;
  std::atomic<bool> holdHandOn_{false};
  core::Signal handOnEntered_;
  core::Signal handOnReleased_;
  std::atomic<int> parked_{0};
  std::atomic<int> refused_{0};
};

class ReadPoolTest : public ::testing::Test {
 protected:
  std::unique_ptr<Pipeline> build(std::shared_ptr<Input> in, std::shared_ptr<Output> out = nullptr,
                                  std::vector<std::shared_ptr<Pipe>> pipes = {}) {
    PipelineBuilder b("p");
    b = b.SetInput(std::move(in)).SetOutput(out ? std::move(out) : out_).WithClock(clock_);
    for (auto& pipe : pipes) b = b.AddPipe(pipe);
    auto p = b.Build();
    EXPECT_TRUE(p.has_value());
    return p ? std::move(*p) : nullptr;
  }

  // The loop of a pooled pipeline sleeps as a timer of its clock, not as a
  // thread waiting on it.
  void expectAsleep(size_t loops = 1) {
    EXPECT_TRUE(clock_.BlockUntilTimers(loops, 10s));
    EXPECT_EQ(clock_.Waiters(), 0u);
  }

  core::FakeClock clock_;
  Journal journal_;
  std::shared_ptr<FakeOutput> out_ = std::make_shared<FakeOutput>(&journal_);
};

TEST_F(ReadPoolTest, BackOffDoublesUpToTheCapAsTimersOfTheClock) {
  LogCapture logs("trace");
  auto in = std::make_shared<PolledFakeInput>();
  in->conf.Polling = 1s;
  in->conf.MaxPolling = 8s;
  for (int i = 0; i < 3; ++i) in->Push(fakes::NewEvent("e" + std::to_string(i)));
  auto p = build(in);
  EXPECT_TRUE(logs.WaitFor("running on the read pool"));
  const char* want[] = {"1s", "2s", "4s", "8s", "8s"};
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(logs.WaitFor("sleeping for", i + 1)) << logs.Text();
    expectAsleep();
    auto lines = logs.Lines("sleeping for");
    EXPECT_EQ(lines[static_cast<size_t>(i)].substr(lines[static_cast<size_t>(i)].rfind(' ') + 1), want[i]);
    EXPECT_EQ(in->Calls(), 4 + i) << "three events and a no-data, then one call per wake";
    // Just short of the sleep nothing happens.
    clock_.Advance(core::text::ParseDuration(want[i]).value() - 1ms);
    EXPECT_EQ(in->Calls(), 4 + i);
    clock_.Advance(1ms);
  }
  EXPECT_EQ(out_->Messages(), (std::vector<std::string>{"e0", "e1", "e2"}));
  ASSERT_TRUE(p->Close().has_value());
}

TEST_F(ReadPoolTest, CloseWakesTheSleepingLoopAtOnceAndLeavesNoTimer) {
  auto in = std::make_shared<PolledFakeInput>(&journal_);
  in->conf.Polling = 1h;  // a sleep no test would wait out
  auto p = build(in, nullptr, {MarkPipe("a", &journal_)});
  expectAsleep();
  EXPECT_EQ(in->Calls(), 1);

  ASSERT_TRUE(p->Close().has_value());
  EXPECT_EQ(in->Calls(), 1);
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  int closeOutput = journal_.IndexOf("close output");
  ASSERT_GE(closeOutput, 0);
  EXPECT_LT(journal_.IndexOf("close input"), closeOutput);
  EXPECT_LT(journal_.IndexOf("close pipe a"), closeOutput);
  EXPECT_EQ(journal_.Count("flush"), 2) << "the read task's flush and the close's";
}

TEST_F(ReadPoolTest, DrainAndCloseWakesTheLoopWhichReadsAgainAndEndsAtTheNextNoData) {
  auto in = std::make_shared<PolledFakeInput>();
  in->conf.Polling = 1h;
  auto p = build(in);
  expectAsleep();
  in->Push(fakes::NewEvent("late"));
  ASSERT_TRUE(p->DrainAndClose().has_value());
  EXPECT_EQ(out_->Messages(), (std::vector<std::string>{"late"}));
  auto seen = in->Seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_FALSE(seen[0].Closing || seen[0].Stopping);
  EXPECT_TRUE(seen[1].Closing && seen[1].Draining && seen[1].Stopping);
  EXPECT_TRUE(seen[2].Closing && seen[2].Draining);
}

TEST_F(ReadPoolTest, WaitingKeepsAClosingLoopAliveOnTheClock) {
  auto in = std::make_shared<PolledFakeInput>();
  std::atomic<int> waits{0};
  in->next = [&](const Context& ctx, int) -> core::Result<std::unique_ptr<Event>> {
    if (ctx.Closing && ++waits <= 4) return core::Fail(ErrWaiting);
    return core::Fail(ErrNoData);
  };
  auto p = build(in);
  expectAsleep();
  auto drain = std::async(std::launch::async, [&] { return p->DrainAndClose(); });
  ASSERT_TRUE(Eventually([&] { return waits.load() >= 1; }));
  // While closing, the waits are the clock's: nothing more without it.
  EXPECT_TRUE(clock_.BlockUntilTimers(1, 10s));
  EXPECT_EQ(waits.load(), 1);
  EXPECT_TRUE(fakes::Drive(clock_, [&] { return drain.wait_for(0s) == std::future_status::ready; }));
  EXPECT_TRUE(drain.get().has_value());
  EXPECT_EQ(waits.load(), 5);
}

TEST_F(ReadPoolTest, ACancelledDeadlineDrainWakesTheLoop) {
  auto in = std::make_shared<PolledFakeInput>();
  in->conf.Polling = 1h;
  in->whenEmpty = ErrWaiting;  // a drain that would never end by itself
  auto p = build(in);
  expectAsleep();
  auto* timed = dynamic_cast<StreamCloserWithTimeout*>(p.get());
  ASSERT_NE(timed, nullptr);
  auto drain = std::async(std::launch::async, [&] { return timed->DrainAndCloseWithTimeout(clock_.Now() + 5s); });
  ASSERT_TRUE(Eventually([&] { return in->Calls() >= 2; }));
  EXPECT_TRUE(fakes::Drive(clock_, [&] { return drain.wait_for(0s) == std::future_status::ready; }, 1s));
  auto r = drain.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(core::Is(r.error(), ErrDrainCutByDeadline)) << r.error().Message();
}

TEST(ReadPoolWakeTest, LongSleepsEndOnAGridOfTheirSizeNeverLaterShortOnesAsTheyAre) {
  const core::SteadyTime base{std::chrono::seconds(1024)};  // on every grid
  struct {
    core::Duration at, d, want;
  } cases[] = {
      {2s + 5ms, 2s, 1920ms},        // a 128 ms step: back to the step before
      {2048ms, 2s, 2048ms},          // on the grid already
      {8s + 300ms, 8s, 8192ms},      // the widest step, 256 ms
      {1s + 100ms, 1s, 1088ms},      // 64 ms
      {500ms + 40ms, 500ms, 512ms},  // 32 ms
      {250ms + 15ms, 250ms, 256ms},  // 16 ms: 250 ms is not a multiple of it
      {64ms + 3ms, 64ms, 64ms},      // four of the finest steps: moved
      {63ms + 3ms, 63ms, 66ms},      // shorter: kept
      {1ms, 1ms, 1ms},
  };
  for (const auto& c : cases) {
    const core::SteadyTime got = ReadPoolWake(base + c.at, c.d);
    EXPECT_EQ((got - base).count(), core::Duration(c.want).count()) << c.at.count();
    EXPECT_LE(got, base + c.at) << "never later";
    EXPECT_LE(base + c.at - got, c.d / 8) << "never more than an eighth of the sleep earlier";
  }
  // Every step is a multiple of the finer ones: loops of different sleeps
  // still wake together.
  for (core::Duration d : std::initializer_list<core::Duration>{64ms, 500ms, 1s, 2s, 8s, 1h}) {
    const core::Duration step = ReadPoolGrainOf(d);
    EXPECT_EQ(step % kReadPoolGrain, core::Duration::zero()) << d.count();
    EXPECT_LE(step, kReadPoolMaxGrain);
  }
}

// A job that notes it ran and holds its worker until `release` is ready.
struct heldJob final : ReadPoolJob {
  explicit heldJob(std::shared_future<void> release) : release(std::move(release)) {}
  void Run() override {
    started.store(true);
    release.wait();
  }
  std::shared_future<void> release;
  std::atomic<bool> started{false};
};

// A job woken from another task while its turn still runs, as a parked
// loop is by the task that closes its output's signal: each such post is
// one more turn, none is lost or merged with the turn under way.
struct wokenDuringItsTurn final : ReadPoolJob, std::enable_shared_from_this<wokenDuringItsTurn> {
  // Hands the job to the waker and returns only once the waker posted it.
  struct waker {
    std::mutex mu;  // guards queue
    std::condition_variable cv;
    std::deque<std::pair<std::shared_ptr<wokenDuringItsTurn>, std::promise<void>*>> queue;
  };
  wokenDuringItsTurn(waker& w, int turns) : w(w), turns(turns) {}
  void Run() override {
    if (runs.fetch_add(1) + 1 >= turns) return;
    std::promise<void> posted;
    {
      std::lock_guard lock(w.mu);
      w.queue.emplace_back(shared_from_this(), &posted);
    }
    w.cv.notify_one();
    posted.get_future().wait();
  }
  waker& w;
  const int turns;
  std::atomic<int> runs{0};
};

TEST(ReadPoolWakeDuringTurnTest, APostWhileTheJobsTurnRunsIsAnotherTurn) {
  constexpr int kJobs = 200, kTurns = 40;
  wokenDuringItsTurn::waker w;
  std::jthread waking([&](std::stop_token st) {
    for (;;) {
      std::unique_lock lock(w.mu);
      w.cv.wait(lock, [&] { return st.stop_requested() || !w.queue.empty(); });
      if (w.queue.empty()) return;
      auto [job, posted] = std::move(w.queue.front());
      w.queue.pop_front();
      lock.unlock();
      PostReadTurn(std::move(job));
      posted->set_value();
    }
  });
  std::vector<std::shared_ptr<wokenDuringItsTurn>> jobs;
  for (int i = 0; i < kJobs; ++i) {
    jobs.push_back(std::make_shared<wokenDuringItsTurn>(w, kTurns));
    PostReadTurn(jobs.back());
  }
  EXPECT_TRUE(Eventually(
      [&] {
        for (auto& j : jobs)
          if (j->runs.load() < kTurns) return false;
        return true;
      },
      30s));
  for (auto& j : jobs) EXPECT_EQ(j->runs.load(), kTurns);
  waking.request_stop();
  { std::lock_guard lock(w.mu); }  // the waker is waiting, or sees the stop before it does
  w.cv.notify_all();
}

TEST(ReadPoolIdleTest, AJobPostedIfIdleRunsAtOnceOrIsNotQueuedAtAll) {
  std::promise<void> gate;
  std::shared_future<void> release = gate.get_future().share();
  // Every worker busy, the ones that stay started: those idle now (left by
  // other tests too) and the ones the pool starts for the turns that wait.
  std::vector<std::shared_ptr<heldJob>> busy;
  while (busy.empty() || ReadPoolStatsNow().idle != 0 || ReadPoolStatsNow().threads < kReadPoolKeep) {
    busy.push_back(std::make_shared<heldJob>(release));
    PostReadTurn(busy.back());
    ASSERT_TRUE(Eventually([&] { return busy.back()->started.load(); }));
  }
  const size_t threads = ReadPoolStatsNow().threads;
  std::promise<void> open;
  open.set_value();
  auto job = std::make_shared<heldJob>(open.get_future().share());
  EXPECT_FALSE(PostReadTurnIfIdle(job));
  EXPECT_EQ(ReadPoolStatsNow().queued, 0u) << "nothing waits for a worker";
  std::this_thread::sleep_for(3 * kReadPoolStall);
  EXPECT_FALSE(job->started.load());
  EXPECT_EQ(ReadPoolStatsNow().threads, threads) << "no worker was started for it";

  gate.set_value();
  ASSERT_TRUE(Eventually([] { return ReadPoolStatsNow().idle != 0; }));
  EXPECT_TRUE(PostReadTurnIfIdle(job));
  EXPECT_TRUE(Eventually([&] { return job->started.load(); }));
}

// A turn that notes when it began among the others, and whether it is a close's.
struct laneJob final : ReadPoolJob {
  explicit laneJob(std::atomic<int>& seq, bool closing) : seq(seq), closing(closing) {}
  void Run() override { startedAt.store(seq.fetch_add(1)); }
  bool Closing() const noexcept override { return closing.load(); }
  std::atomic<int>& seq;
  std::atomic<bool> closing;
  std::atomic<int> startedAt{-1};
};

// Holds every worker the pool may have, so that what is posted next waits
// in its queue; open `gate` to let them go.
// When `firstGate` is given, one of them waits for it instead.
std::vector<std::shared_ptr<heldJob>> holdEveryWorker(const std::shared_future<void>& gate,
                                                      const std::shared_future<void>& firstGate = {}) {
  // As many held turns as the pool may have workers: once they all run,
  // no worker is left to take anything else.
  std::vector<std::shared_ptr<heldJob>> held;
  for (size_t i = 0; i < kReadPoolMax; i++) {
    held.push_back(std::make_shared<heldJob>(i == 0 && firstGate.valid() ? firstGate : gate));
    PostReadTurn(held.back());
  }
  for (auto& h : held) EXPECT_TRUE(Eventually([&] { return h->started.load(); }));
  return held;
}

TEST(ReadPoolLanesTest, ARunningPipelinesTurnGoesAheadOfTheClosesQueuedBeforeIt) {
  struct row {
    const char* name;
    bool closingWhenPosted;
  };
  for (const row& r : {row{"closing when posted", true}, row{"close begun while queued", false}}) {
    SCOPED_TRACE(r.name);
    // One worker is let go first and takes the whole queue alone, so that
    // the turns begin in the order they are taken: with every worker let go
    // at once, one preempted between its take and its turn's start on a
    // busy machine would show a turn taken early as begun late.
    std::promise<void> first, gate;
    auto held = holdEveryWorker(gate.get_future().share(), first.get_future().share());
    std::atomic<int> seq{0};
    constexpr int kCloses = 200, kRunning = 6;
    std::vector<std::shared_ptr<laneJob>> closes, running;
    for (int i = 0; i < kCloses; i++) {
      closes.push_back(std::make_shared<laneJob>(seq, r.closingWhenPosted));
      PostReadTurn(closes.back());
    }
    for (auto& c : closes) c->closing.store(true);
    for (int i = 0; i < kRunning; i++) {
      running.push_back(std::make_shared<laneJob>(seq, false));
      PostReadTurn(running.back());
    }
    first.set_value();
    ASSERT_TRUE(Eventually([&] { return seq.load() == kCloses + kRunning; }));
    gate.set_value();
    // Three of every four turns taken are the running pipelines' while
    // they wait.
    for (auto& j : running) EXPECT_LT(j->startedAt.load(), kCloses / 2);
    int closesFirst = 0;
    for (auto& c : closes) closesFirst += c->startedAt.load() < kRunning ? 1 : 0;
    EXPECT_LE(closesFirst, kRunning) << "the first turns are mostly the running pipelines'";
  }
}

// A job that posts itself again after each turn until told to stop: a
// running pipeline that always has data.
struct busyJob final : ReadPoolJob, std::enable_shared_from_this<busyJob> {
  void Run() override {
    turns.fetch_add(1);
    std::this_thread::sleep_for(200us);
    if (!stop.load()) PostReadTurn(shared_from_this());
  }
  std::atomic<bool> stop{false};
  std::atomic<int> turns{0};
};

TEST(ReadPoolLanesTest, ClosesStillRunWhileRunningPipelinesKeepEveryWorkerBusy) {
  std::promise<void> gate;
  auto held = holdEveryWorker(gate.get_future().share());
  std::vector<std::shared_ptr<busyJob>> busy;
  for (size_t i = 0; i < 4 * kReadPoolMax; i++) {
    busy.push_back(std::make_shared<busyJob>());
    PostReadTurn(busy.back());
  }
  std::atomic<int> seq{0};
  std::vector<std::shared_ptr<laneJob>> closes;
  for (int i = 0; i < 50; i++) {
    closes.push_back(std::make_shared<laneJob>(seq, true));
    PostReadTurn(closes.back());
  }
  gate.set_value();
  EXPECT_TRUE(Eventually([&] { return seq.load() == 50; }, 10s));
  for (auto& b : busy) b->stop.store(true);
  int busyTurns = 0;
  for (auto& b : busy) busyTurns += b->turns.load();
  EXPECT_GT(busyTurns, 0);
  EXPECT_TRUE(Eventually([] { return ReadPoolStatsNow().queued == 0; }));
}

TEST_F(ReadPoolTest, ManyQuietPipelinesShareAFewThreadsAndEachStillReadsNewEvents) {
  constexpr int kPipelines = 300;
  std::vector<std::shared_ptr<PolledFakeInput>> inputs;
  std::vector<std::unique_ptr<Pipeline>> pipelines;
  for (int i = 0; i < kPipelines; ++i) {
    auto in = std::make_shared<PolledFakeInput>();
    in->conf.Polling = 250ms;
    in->conf.MaxPolling = 2s;
    inputs.push_back(in);
    pipelines.push_back(build(in));
  }
  expectAsleep(kPipelines);
  std::set<std::thread::id> tasks;
  for (auto& in : inputs) {
    auto t = in->Tasks();
    tasks.insert(t.begin(), t.end());
  }
  // Extra workers start only for turns that waited (a loaded machine may
  // start a few); never one per pipeline.
  EXPECT_LE(tasks.size(), 16u);
  EXPECT_LE(ReadPoolStatsNow().threads, 16u);

  // A new event in one of them is read at its next wake, within the
  // polling interval as the back-off has it now (the first sleep is 250 ms).
  inputs[137]->Push(fakes::NewEvent("news"));
  clock_.Advance(250ms);
  ASSERT_TRUE(out_->WaitPublished(1));
  EXPECT_EQ(out_->Messages(), (std::vector<std::string>{"news"}));
  for (auto& p : pipelines) ASSERT_TRUE(p->Close().has_value());
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

TEST_F(ReadPoolTest, AnOutputBlockedInPublishDoesNotHoldUpTheOtherPipelines) {
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::vector<std::shared_ptr<GateOutput>> blocked;
  std::vector<std::unique_ptr<Pipeline>> pipelines;
  // More blocked pipelines than the workers that always stay.
  for (size_t i = 0; i < kReadPoolKeep + 2; ++i) {
    auto in = std::make_shared<PolledFakeInput>();
    in->Push(fakes::NewEvent("held"));
    auto out = std::make_shared<GateOutput>(gate);
    blocked.push_back(out);
    pipelines.push_back(build(in, out));
  }
  ASSERT_TRUE(Eventually([&] {
    for (auto& o : blocked)
      if (o->Entered() == 0) return false;
    return true;
  })) << "every blocked pipeline got a worker of its own";

  auto in = std::make_shared<PolledFakeInput>();
  in->Push(fakes::NewEvent("free"));
  auto free = build(in);
  ASSERT_TRUE(out_->WaitPublished(1));
  EXPECT_EQ(out_->Messages(), (std::vector<std::string>{"free"}));

  open.set_value();
  ASSERT_TRUE(free->Close().has_value());
  for (auto& p : pipelines) ASSERT_TRUE(p->DrainAndClose().has_value());
  for (auto& o : blocked) EXPECT_EQ(o->Messages(), (std::vector<std::string>{"held"}));
}

TEST_F(ReadPoolTest, AChildForkedWithoutExecReadsOnThreadsOfItsOwn) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "threads after fork are not supported under ThreadSanitizer";
#endif
  // The pool and the real clock's timer task were in use before the fork:
  // the child has neither.
  auto warm = std::make_shared<PolledFakeInput>();
  warm->Push(fakes::NewEvent("warm"));
  ASSERT_TRUE(PipelineBuilder("warm").SetInput(warm).SetOutput(out_).Build().value()->DrainAndClose().has_value());
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(30);  // a hang ends the child with SIGALRM
    auto in = std::make_shared<PolledFakeInput>();
    in->conf.Polling = 10ms;
    in->Push(fakes::NewEvent("in the child"));
    auto out = std::make_shared<FakeOutput>();
    auto p = PipelineBuilder("child").SetInput(in).SetOutput(out).Build();
    if (!p || !out->WaitPublished(1) || !(*p)->DrainAndClose().has_value()) ::_exit(1);
    ::_exit(ReadPoolUsable() ? 2 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(ReadPoolUsable()) << "the parent reads on the pool still";
}

TEST_F(ReadPoolTest, APipelineDroppedWithoutACloseIsClosed) {
  auto in = std::make_shared<PolledFakeInput>(&journal_);
  in->conf.Polling = 1h;
  {
    auto p = build(in);
    expectAsleep();
  }
  EXPECT_EQ(journal_.Count("close input"), 1);
  EXPECT_EQ(journal_.Count("close output"), 1);
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

// Many pipelines whose output has no room park what they read and give
// their worker back: the pool stays within its cap, a pipeline of another
// output reads all it has meanwhile, and once the output heals each parked
// pipeline hands on what it parked and reads on, in its source's order.
TEST_F(ReadPoolTest, PipelinesOfAStalledOutputHoldNoWorkerAndResumeInOrderOnceItHeals) {
  constexpr int kStalled = 200;
  constexpr int kEach = 3;
  auto stalled = std::make_shared<ParkingOutput>();
  std::vector<std::unique_ptr<Pipeline>> pipelines;
  for (int i = 0; i < kStalled; ++i) {
    auto in = std::make_shared<PolledFakeInput>();
    for (int k = 0; k < kEach; ++k) in->Push(fakes::NewEvent(fmt::format("{}-{}", i, k)));
    pipelines.push_back(build(in, stalled));
  }
  ASSERT_TRUE(Eventually([&] { return stalled->Parked() == kStalled; }));
  // Each parked at its first event, and waits without a worker.
  EXPECT_LE(ReadPoolStatsNow().threads, kReadPoolMax);
  EXPECT_TRUE(Eventually([] { return ReadPoolStatsNow().queued == 0; }));

  auto flowing = std::make_shared<FakeOutput>();
  auto in = std::make_shared<PolledFakeInput>();
  for (int k = 0; k < 100; ++k) in->Push(fakes::NewEvent(fmt::format("flowing-{}", k)));
  pipelines.push_back(build(in, flowing));
  ASSERT_TRUE(flowing->WaitPublished(100));
  EXPECT_EQ(stalled->Published(), 0);
  EXPECT_EQ(stalled->Parked(), kStalled) << "nothing read past a parked event";

  stalled->Heal();
  ASSERT_TRUE(stalled->WaitPublished(kStalled * kEach, 30s));
  std::map<int, std::vector<int>> seen;
  for (const std::string& m : stalled->Messages()) {
    const size_t dash = m.find('-');
    seen[std::stoi(m.substr(0, dash))].push_back(std::stoi(m.substr(dash + 1)));
  }
  ASSERT_EQ(seen.size(), static_cast<size_t>(kStalled));
  for (auto& [i, ks] : seen) EXPECT_EQ(ks, (std::vector<int>{0, 1, 2})) << i;
  EXPECT_EQ(stalled->Refused(), 0);
  for (auto& p : pipelines) ASSERT_TRUE(p->Close().has_value());
  EXPECT_LE(ReadPoolStatsNow().threads, kReadPoolMax);
}

// A close ends a pipeline parked at its output at once: the parked event is
// given back (read again after a restart), and nothing after it was read.
TEST_F(ReadPoolTest, ClosingAPipelineParkedAtItsOutputGivesTheParkedEventBack) {
  auto stalled = std::make_shared<ParkingOutput>();
  auto in = std::make_shared<PolledFakeInput>();
  in->Push(fakes::NewEvent("first"));
  in->Push(fakes::NewEvent("second"));
  auto p = build(in, stalled);
  ASSERT_TRUE(Eventually([&] { return stalled->Parked() == 1; }));
  ASSERT_TRUE(p->Close().has_value());
  EXPECT_EQ(stalled->Refused(), 1);
  EXPECT_EQ(stalled->Published(), 0);
  EXPECT_EQ(stalled->Parked(), 1);
}

// A close that comes while the loop hands on what it parked (it looked at
// its context already and is not yet waiting for its output's signal) is
// not lost: the loop ends at once and gives the parked event back, though
// its output stays without room and the loop's clock never moves.
TEST_F(ReadPoolTest, ACloseWhileTheLoopHandsOnWhatItParkedEndsItAtOnce) {
  LogCapture logs("debug");
  auto stalled = std::make_shared<ParkingOutput>();
  stalled->HoldHandOn();
  auto in = std::make_shared<PolledFakeInput>();
  in->Push(fakes::NewEvent("first"));
  in->Push(fakes::NewEvent("second"));
  auto p = build(in, stalled);
  ASSERT_TRUE(stalled->HandOnEntered().WaitFor(10s));
  auto closed = std::async(std::launch::async, [&] { return p->Close(); });
  // Logged once the close has cancelled the loop's context and poked it.
  ASSERT_TRUE(logs.WaitFor("closing pipeline, draining = false"));
  stalled->ReleaseHandOn();
  const bool ended = closed.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the close's wake-up was lost";
  if (!ended) stalled->Heal();  // lets the loop, and so the test, end
  EXPECT_TRUE(closed.get().has_value());
  if (ended) {
    EXPECT_EQ(stalled->Refused(), 1);
    EXPECT_EQ(stalled->Published(), 0);
  }
  EXPECT_EQ(stalled->Parked(), 1);
}


// The threads of the whole process (/proc/self/status), whoever made them.
int processThreads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// A ParkingOutput whose flush waits for room as a stalled output's does,
// here without any bound, unless it is called on a task that must not wait.
class StalledOutput : public ParkingOutput {
 public:
  void Flush(const Context& ctx, bool wait) override {
    if (wait && !PublishMayPark()) {
      waitingFlushes_.fetch_add(1);
      healed().Wait();
    }
    FakeOutput::Flush(ctx, wait);
  }
  void Heal() {
    healedSignal_.Close();
    ParkingOutput::Heal();
  }
  int WaitingFlushes() const { return waitingFlushes_.load(); }

 private:
  const core::Signal& healed() const { return healedSignal_; }
  core::Signal healedSignal_;
  std::atomic<int> waitingFlushes_{0};
};

// Closes are begun without waiting on `pipelines` of a stalled output; the
// results come back through `done`, and the process's threads are sampled
// meanwhile. Answers the most threads seen, or -1 when not every close
// ended within `bound` (the loop's clock moved by `drive` between looks).
struct closeRun {
  std::vector<std::optional<core::Result<void>>> results;
  std::vector<int> calls;
  std::vector<core::SteadyTime> at;  // on the pipelines' clock
  int maxThreads = 0;
  bool allDone = false;
};
closeRun beginCloses(std::vector<std::unique_ptr<Pipeline>>& pipelines, core::Clock& clock, CloseKind kind,
                     core::WallTime deadline, const std::function<void()>& drive) {
  closeRun run;
  const size_t n = pipelines.size();
  std::mutex mu;
  run.results.resize(n);
  run.calls.resize(n);
  run.at.resize(n);
  std::atomic<size_t> ended{0};
  for (size_t i = 0; i < n; ++i) {
    dynamic_cast<AsyncStreamCloser&>(*pipelines[i]).BeginClose(kind, deadline, [&, i](core::Result<void> r) {
      std::lock_guard lock(mu);
      run.results[i] = std::move(r);
      run.at[i] = clock.Steady();
      ++run.calls[i];
      ended.fetch_add(1);
    });
    run.maxThreads = std::max(run.maxThreads, processThreads());
  }
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (ended.load() < n && std::chrono::steady_clock::now() < until) {
    run.maxThreads = std::max(run.maxThreads, processThreads());
    if (drive) drive();
    std::this_thread::sleep_for(1ms);
  }
  run.allDone = ended.load() == n;
  // Late calls would be counted twice: give them a moment to show.
  std::this_thread::sleep_for(20ms);
  std::lock_guard lock(mu);
  return run;
}

// More pipelines than the pool has workers, each parked at an output that
// never has room and whose waiting flush never returns: every close ends,
// and the closes add no thread per pipeline (the pool's workers are all
// the process may gain).
TEST_F(ReadPoolTest, ClosingManyPipelinesParkedAtAStalledOutputAddsNoThreadPerPipeline) {
  constexpr int kPipelines = 3 * static_cast<int>(kReadPoolMax);
  auto stalled = std::make_shared<StalledOutput>();
  std::vector<std::unique_ptr<Pipeline>> pipelines;
  for (int i = 0; i < kPipelines; ++i) {
    auto in = std::make_shared<PolledFakeInput>();
    in->Push(fakes::NewEvent(fmt::format("{}-first", i)));
    in->Push(fakes::NewEvent(fmt::format("{}-second", i)));
    pipelines.push_back(build(in, stalled));
  }
  ASSERT_TRUE(Eventually([&] { return stalled->Parked() == kPipelines; }));
  ASSERT_TRUE(Eventually([] { return ReadPoolStatsNow().queued == 0; }));
  const int before = processThreads();

  closeRun run = beginCloses(pipelines, clock_, CloseKind::kClose, {}, nullptr);
  EXPECT_TRUE(run.allDone) << "closes of a stalled output did not end";
  EXPECT_LE(run.maxThreads, before + static_cast<int>(kReadPoolMax))
      << "threads before the closes: " << before << ", most during them: " << run.maxThreads;
  for (int i = 0; i < kPipelines; ++i) {
    EXPECT_EQ(run.calls[i], run.allDone ? 1 : run.calls[i]) << i;
    if (run.results[i]) {
      EXPECT_TRUE(run.results[i]->has_value()) << i;
    }
  }
  EXPECT_EQ(stalled->WaitingFlushes(), 0) << "a flush of the read task's end or of the close waited";
  EXPECT_EQ(stalled->Published(), 0);
  stalled->Heal();  // frees whatever still waits, so that the test ends
  if (run.allDone) {
    EXPECT_EQ(stalled->Refused(), kPipelines) << "each gave back what it parked";
  }
  pipelines.clear();
}

// A drain with a deadline, of pipelines parked at a stalled output, waits
// for its deadline as a timer of the pipeline's clock: nothing ends before
// it, everything is cut at it, and no thread is added per close.
TEST_F(ReadPoolTest, DrainsWithADeadlineOfAStalledOutputEndAtTheDeadlineWithoutAThreadEach) {
  constexpr int kPipelines = 2 * static_cast<int>(kReadPoolMax) + 4;
  auto stalled = std::make_shared<StalledOutput>();
  std::vector<std::unique_ptr<Pipeline>> pipelines;
  for (int i = 0; i < kPipelines; ++i) {
    auto in = std::make_shared<PolledFakeInput>();
    in->Push(fakes::NewEvent(fmt::format("{}-first", i)));
    pipelines.push_back(build(in, stalled));
  }
  ASSERT_TRUE(Eventually([&] { return stalled->Parked() == kPipelines; }));
  ASSERT_TRUE(Eventually([] { return ReadPoolStatsNow().queued == 0; }));
  const int before = processThreads();
  const core::SteadyTime start = clock_.Steady();
  const core::WallTime deadline = clock_.Now() + 5s;

  // Moves the clock 100 ms every fifth look.
  int looks = 0;
  closeRun run = beginCloses(pipelines, clock_, CloseKind::kDrainWithTimeout, deadline, [&] {
    if (++looks % 5 == 0) clock_.Advance(100ms);
  });
  EXPECT_TRUE(run.allDone) << "drains of a stalled output were not cut at their deadline";
  EXPECT_LE(run.maxThreads, before + static_cast<int>(kReadPoolMax))
      << "threads before the closes: " << before << ", most during them: " << run.maxThreads;
  for (int i = 0; i < kPipelines; ++i) {
    if (!run.results[i]) continue;
    EXPECT_EQ(run.calls[i], 1) << i;
    EXPECT_GE(run.at[i] - start, 5s) << "drain " << i << " ended before its deadline";
    ASSERT_FALSE(run.results[i]->has_value()) << i;
    EXPECT_TRUE(core::Is(run.results[i]->error(), ErrDrainCutByDeadline)) << run.results[i]->error().Message();
  }
  EXPECT_EQ(stalled->WaitingFlushes(), 0);
  stalled->Heal();
  pipelines.clear();
}

}}  // namespace
}  // namespace quorvand::pipeline
