#include "pipeline/watcher/watcher.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/text/text.h"
#include "pipeline/builder.h"
#include "pipeline/errors.h"
#include "pipeline/runtime_testutil.h"
#include "pipeline/stop.h"
#include "pipeline/watcher/engine.h"
#include "pipeline/watcher/handler.h"
#include "pipeline/watcher/read_on.h"
#include "pipeline/watcher/watcher_testutil.h"
#include "tests/support/driven_clock.h"
#include "tests/support/process.h"

namespace quorvand::pipeline::watcher {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace testing;
using namespace std::chrono_literals;

class WatcherTest : public ::testing::Test {
 public:  // for the tables of scenarios below
  void TearDown() override {
    if (w_) {
      closeDriving();
      EXPECT_TRUE(w_->Done().WaitFor(30s));
      w_.reset();
      expectEveryLossLoggedAndCounted();
    }
  }

  // Whatever a scenario lost was logged with its tag and counted: one loss
  // line per count, per reason and factory, and no loss line otherwise.
  void expectEveryLossLoggedAndCounted() {
    int64_t counted = 0;
    // Never-read units and tails given up at a stop beyond the first few of
    // an interval are summed up in one line, which carries the reason's tag
    // without an input.
    const int64_t summedUnits = summedUp(), summedTails = summedUp(kTailsSummary);
    const int sums = logs_.Count(" more units were never read:") + logs_.Count(kTailsSummary);
    EXPECT_EQ(logs_.Count("in that time) [loss=unit_unread]"), logs_.Count(" more units were never read:"))
        << logs_.Text();
    EXPECT_EQ(logs_.Count("in that time) [loss=tail_unread]"), logs_.Count(kTailsSummary)) << logs_.Text();
    for (const auto& f : names_) {
      const int64_t units = counter(m_->unitsUnread, f), tails = counter(m_->tailsUnread, f);
      if (summedUnits == 0) {
        EXPECT_EQ(logs_.Count(" [loss=unit_unread input=" + f + "]"), units) << "factory " << f << "\n" << logs_.Text();
      }
      if (summedTails == 0) {
        EXPECT_EQ(logs_.Count(" [loss=tail_unread input=" + f + "]"), tails) << "factory " << f << "\n" << logs_.Text();
      }
      counted += units + tails;
    }
    EXPECT_EQ(logs_.Count(" [loss=") - sums + summedUnits + summedTails, counted) << logs_.Text();
  }

  static constexpr const char* kTailsSummary =
      " more drains of deleted objects' units left a tail that nobody reads again:";

  // The units (or tails) the summaries of never-read units (or of tails
  // given up) counted.
  int64_t summedUp(const std::string& what = " more units were never read:") {
    int64_t n = 0;
    const std::string text = logs_.Text();
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
      size_t from = at;
      while (from > 0 && std::isdigit(static_cast<unsigned char>(text[from - 1]))) --from;
      n += std::stoll(text.substr(from, at - from));
    }
    return n;
  }

  // Starts a watcher over the factories named.
  void start(std::vector<std::string> factories = {"f1"}, std::function<void(Config&)> tune = nullptr) {
    name_ = uniqueName("wt");
    names_ = factories;
    Config conf;
    conf.Name = name_;
    conf.Source = source_;
    for (const auto& f : factories) {
      auto tf = std::make_shared<testFactory>(f, lab_);
      factories_[f] = tf;
      conf.Factories.push_back(tf);
    }
    if (tune) tune(conf);
    auto w = New(std::move(conf), ctx_);
    ASSERT_TRUE(w) << w.error().Message();
    w_ = std::move(*w);
    m_ = newMetrics(name_, factories);
    sink_ = &source_->sink();
  }

  // Waits for the transitions, then checks that every gauge counts the
  // states carrying its flag.
  void settle() {
    ASSERT_TRUE(w_->Quiet(30s)) << "a transition did not end";
    for (const auto& f : names_) {
      gaugeView flags{0, 0, 0, 0};
      for (const auto& key : keys_) {
        for (const auto& u : w_->Units(key)) {
          if (u.Factory != f) continue;
          flags.live += u.Running;
          flags.drained += u.Drained;
          flags.owed += u.Owed;
          flags.idle += u.Idle;
        }
      }
      EXPECT_EQ(gauges(f), flags) << "factory " << f << "\n" << logs_.Text();
    }
  }

  gaugeView gauges(const std::string& f) {
    return {m_->live.WithLabels({f})->Get().Value, m_->drained.WithLabels({f})->Get().Value,
            m_->owed.WithLabels({f})->Get().Value, m_->idle.WithLabels({f})->Get().Value};
  }
  int64_t counter(const core::metrics::CounterVec& v, const std::string& f) { return v.WithLabels({f})->Get().Value; }
  int64_t objects() { return m_->objects->Get().Value; }

  void upsert(std::shared_ptr<const Object> o) {
    keys_.insert(o->Key());
    sink_->Upsert(std::move(o));
  }

  std::optional<Watcher::UnitView> unit(const std::string& objectKey, const std::string& f, const std::string& k) {
    for (const auto& u : w_->Units(objectKey))
      if (u.Factory == f && u.Key == k) return u;
    return std::nullopt;
  }

  // Object "a" with one unit, f1/logs, deleted while its drain ends with
  // `drainErr` (by default: its output does not acknowledge): the unit owes
  // its drain, and its source goes meanwhile.
  void oweADrainOfADeletedObjectWhoseSourceWent(core::Error drainErr = pipeline::ErrDrainAcksNotSettled) {
    start();
    lab_->set("f1/logs", {.drainErr = drainErr});
    upsert(object("a", {{"f1", {{.key = "logs", .source = "/a"}}}}));
    settle();
    sink_->Delete("a");
    settle();
    ASSERT_TRUE(unit("a", "f1", "logs")->Owed);
    lab_->set("f1/logs", {.kind = behaviour::idle});
  }

  // Waits until factory f has planned n times in all.
  void waitPlans(const std::string& f, int n) {
    for (int i = 0; i < 30000 && factories_[f]->plans.load() < n; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_GE(factories_[f]->plans.load(), n);
  }

  // n objects whose units' drains end with their sources gone (reading on
  // until `readOnDone` closes) are upserted and deleted: each unit owes
  // what its reading on leaves. The next drains finish at once.
  void deleteObjectsReadingOn(int n, const core::Signal& readOnDone) {
    lab_->set("f1/logs", {.drainErr = pipeline::ErrDrainReadingOn, .done = readOnDone});
    for (int i = 0; i < n; ++i)
      upsert(object("o" + std::to_string(i), {{"f1", {{.key = "logs", .source = "/logs/" + std::to_string(i)}}}}));
    settle();
    for (int i = 0; i < n; ++i) sink_->Delete("o" + std::to_string(i));
    settle();
    auto u = unit("o0", "f1", "logs");
    ASSERT_TRUE(u);
    EXPECT_TRUE(u->Owed);
    lab_->set("f1/logs", {.kind = behaviour::idle});
  }

  std::string line(const std::string& msg) { return name_ + " - " + msg; }
  int logged(const char* level, const std::string& msg) { return logs_.Count(level, line(msg)); }

  // Starts a watcher (drain timeout 1 h, no configured stop deadline) whose
  // "f1" units are real pipelines, each with one event held by an output
  // that never acknowledges; a unit's source runs dry after it when
  // runsDry(key), else it waits for more. Returns the output.
  std::shared_ptr<fakes::FakeOutput> startBehindAStalledOutput(std::function<bool(const std::string&)> runsDry) {
    start({"f1"}, [](Config& c) {
      c.DrainTimeout = 1h;
      c.ShutdownDrainTimeout = -1s;  // the stop's own bound
    });
    auto out = std::make_shared<fakes::FakeOutput>();
    out->SetMode(fakes::FakeOutput::Mode::kHold);
    factories_["f1"]->builder = [this, out, runsDry](const std::string& key, const std::string&) {
      auto in = std::make_shared<fakes::AckingInput>();
      in->PushAcked("held " + key);
      if (!runsDry(key)) in->whenEmpty = pipeline::ErrWaiting;
      auto p = PipelineBuilder("f1/" + key).SetInput(in).SetOutput(out).WithClock(clock_).Build();
      if (!p) return core::Result<std::shared_ptr<Handler>>(std::unexpected(p.error()));
      std::shared_ptr<pipeline::StreamCloser> pipe(std::move(*p));
      return core::Result<std::shared_ptr<Handler>>(std::shared_ptr<Handler>(HandlerFrom("f1/" + key, {pipe})));
    };
    return out;
  }

  // Closes the watcher while moving the clock, so that a shutdown deadline
  // can pass.
  void closeDriving(core::Duration step = 1s) {
    std::atomic<bool> closed{false};
    std::jthread closing([&] {
      (void)w_->Close();
      closed = true;
    });
    for (int i = 0; i < 3000 && !closed; ++i) {
      std::this_thread::sleep_for(1ms);
      clock_.Advance(step / 100);
    }
  }

  // One object "d" whose unit holds an event the stalled output keeps,
  // deleted: its drain waits for more from its source when this returns.
  std::shared_ptr<fakes::FakeOutput> aDeletedUnitDrainingBehindAStalledOutput() {
    auto out = startBehindAStalledOutput([](const std::string&) { return false; });
    upsert(object("d", {{"f1", {{.key = "logs", .source = "/d"}}}}));
    settle();
    EXPECT_TRUE(out->WaitPublished(1));
    sink_->Delete("d");
    for (int i = 0; i < 30000 && !logs_.Count("draining f1/logs for d"); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(logs_.Count("draining f1/logs for d"), 1) << logs_.Text();
    return out;
  }

  // Closes the watcher while the clock moves 20 ms at a time until the
  // close ends; returns how much time passed on the clock meanwhile.
  // `n` deleted objects d0… owe a drain (cut by its deadline) of sources
  // /logs/0…, which live objects h0… then hold through units "live" whose
  // closes wait for `closeGate`.
  void oweDrainsOverSourcesLiveUnitsHold(int n, const core::Signal& closeGate) {
    start();
    auto source = [](int i) { return "/logs/" + std::to_string(i); };
    lab_->set("f1/logs", {.drainErr = pipeline::ErrDrainCutByDeadline});
    for (int i = 0; i < n; ++i) upsert(object("d" + std::to_string(i), {{"f1", {{.key = "logs", .source = source(i)}}}}));
    settle();
    for (int i = 0; i < n; ++i) sink_->Delete("d" + std::to_string(i));
    settle();
    ASSERT_TRUE(unit("d0", "f1", "logs") && unit("d0", "f1", "logs")->Owed);
    lab_->set("f1/logs", {});
    lab_->set("f1/live", {.closeGate = closeGate});
    for (int i = 0; i < n; ++i) upsert(object("h" + std::to_string(i), {{"f1", {{.key = "live", .source = source(i)}}}}));
    settle();
    ASSERT_EQ(lab_->count("build f1/live@"), n);
  }

  // The close's first line after it set its deadline from the clock.
  static constexpr const char* kCloseDeadlineRead = "closing: waiting for the source";

  // Whether the watcher's close ends with the clock moved no further than
  // `bound`: the clock goes there in steps and then holds still. The close
  // has ended either way when this returns.
  bool closesWithin(core::Duration bound) {
    std::atomic<bool> closed{false};
    const int began = logs_.Count(kCloseDeadlineRead);
    const core::SteadyTime from = clock_.Steady();
    std::jthread closing([&] {
      (void)w_->Close();
      closed = true;
    });
    // The clock stays until the close has read it for its deadline: a close
    // whose thread starts late on a loaded machine would otherwise count
    // its bound from a clock already moved on, and end past this one.
    for (int i = 0; i < 30000 && logs_.Count(kCloseDeadlineRead) == began && !closed; ++i)
      std::this_thread::sleep_for(1ms);
    const bool inTime = testsupport::EndsWithoutMoreClock(clock_, [&] { return closed.load(); }, from + bound, 20ms);
    for (int i = 0; i < 30000 && !closed; ++i) {
      std::this_thread::sleep_for(1ms);
      clock_.Advance(20ms);
    }
    closing.join();
    return inTime;
  }

  testsupport::LogCapture logs_{"quorvand/pipeline/watcher", "trace"};
  core::FakeClock clock_;
  core::Context ctx_ = core::WithClock(core::Background(), clock_);
  std::shared_ptr<lab> lab_ = std::make_shared<lab>();
  std::shared_ptr<drivenSource> source_ = std::make_shared<drivenSource>();
  std::map<std::string, std::shared_ptr<testFactory>> factories_;
  std::vector<std::string> names_;
  std::set<std::string> keys_;
  std::string name_;
  std::unique_ptr<Watcher> w_;
  std::optional<watcherMetrics> m_;
  Sink* sink_ = nullptr;
};

// ---- configuration and life cycle ----------------------------------------------

TEST_F(WatcherTest, NewRefusesAnInvalidConfigurationAndStartsNothing) {
  Config conf;
  conf.Name = "x";
  conf.Source = source_;
  auto w = New(conf, ctx_);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "watcher: at least one factory is required");
}

TEST_F(WatcherTest, CloseTwiceReturnsAtOnceAndDoneCloses) {
  start();
  EXPECT_TRUE(w_->Close());
  EXPECT_TRUE(w_->Close());
  EXPECT_TRUE(w_->Done().WaitFor(30s));
  EXPECT_EQ(logged("DEBUG", "closed"), 1);
}

TEST_F(WatcherTest, AFailingSourceRestartsWithBackoffThroughTheWatcher) {
  struct failing : Source {
    core::Result<void> Run(const core::Context&, Sink& s) override {
      sink = &s;
      runs++;
      return core::Fail("engine gone");
    }
    std::atomic<Sink*> sink{nullptr};
    std::atomic<int> runs{0};
  };
  auto src = std::make_shared<failing>();
  name_ = uniqueName("wt");
  Config conf;
  conf.Name = name_;
  conf.Source = src;
  conf.Factories = {std::make_shared<testFactory>("f1", lab_)};
  auto w = New(conf, ctx_);
  ASSERT_TRUE(w);
  auto m = newMetrics(name_, {"f1"});
  auto waitRuns = [&](int n) {
    for (int i = 0; i < 30000 && src->runs.load() < n; ++i) std::this_thread::sleep_for(1ms);
    return src->runs.load() >= n;
  };
  int runs = 1;
  for (core::Duration pause : {100ms, 200ms, 400ms, 800ms, 1600ms}) {
    ASSERT_TRUE(waitRuns(runs));
    ASSERT_TRUE(clock_.BlockUntilWaiters(1));
    clock_.Advance(pause);
    ++runs;
  }
  ASSERT_TRUE(waitRuns(6));
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  EXPECT_EQ(src->runs.load(), 6);
  EXPECT_EQ(m.sourceRestarts.WithLabels({"error"})->Get().Value, 6);
  EXPECT_EQ(logs_.Count("DEBUG", line("source failed, restarting in 800ms. engine gone")), 1);
  EXPECT_EQ(logs_.Count("WARN", line("source failed, restarting in 1.6s. engine gone")), 1);
  (*w)->Close();
}

// ---- the sink ------------------------------------------------------------------

TEST_F(WatcherTest, AnObjectWithoutAKeyIsIgnored) {
  start();
  sink_->Upsert(object("", {{"f1", {{.key = "logs"}}}}));
  settle();
  EXPECT_EQ(logs_.Count("WARN", line("ignoring an object without a key")), 1);
  EXPECT_FALSE(w_->HasEntry(""));
  EXPECT_EQ(objects(), 0);
}

TEST_F(WatcherTest, UpsertDeleteUpsertWhileTheFirstTransitionRunsIsOneTransition) {
  start();
  core::Signal gate;
  lab_->set("f1/logs", {.buildGate = gate});
  std::set<std::thread::id> planners;
  std::mutex pm;
  factories_["f1"]->onPlan = [&] {
    std::lock_guard lock(pm);
    planners.insert(std::this_thread::get_id());
  };
  auto a = object("a", {{"f1", {{.key = "logs", .source = "/a"}}}});
  upsert(a);
  ASSERT_TRUE(lab_->waitFor("build f1/logs@"));
  sink_->Delete("a");
  upsert(a);
  gate.Close();
  settle();
  EXPECT_EQ(logged("INFO", "watching a"), 1);
  EXPECT_EQ(logged("INFO", "closing a"), 1);
  EXPECT_EQ(logged("INFO", "watching a again"), 1);
  EXPECT_EQ(planners.size(), 1u) << "one transition task handled all three";
  EXPECT_EQ(objects(), 1);
  auto u = unit("a", "f1", "logs");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->Running || u->Awaiting);
}

// Units may be asked at any time, also while transitions store what their
// steps left: it answers from what the last step of each left, under the
// watcher's lock (a run under ThreadSanitizer sees any read of the unit
// tables that races a step storing its results).
TEST_F(WatcherTest, UnitsMayBeAskedWhileTransitionsRun) {
  start();
  const std::vector<std::string> keys = {"a", "b", "c", "d"};
  std::atomic<bool> stop{false};
  std::jthread asker([&] {
    while (!stop.load()) {
      for (const auto& k : keys) {
        for (const auto& u : w_->Units(k)) EXPECT_EQ(u.Factory, "f1");
      }
    }
  });
  for (int round = 0; round < 40; ++round) {
    for (const auto& k : keys) {
      upsert(object(k, {{"f1", {{.key = "logs", .fp = "fp" + std::to_string(round % 2)}}}}));
    }
  }
  settle();
  stop.store(true);
  asker.join();
  for (const auto& k : keys) {
    auto u = unit(k, "f1", "logs");
    ASSERT_TRUE(u) << k;
    EXPECT_EQ(u->Fingerprint, "fp1") << k;
    EXPECT_TRUE(u->Running) << k;
  }
}

TEST_F(WatcherTest, AnEnumerationSweepsWhatItDidNotReport) {
  start();
  for (const char* k : {"a", "b", "c"}) upsert(object(k, {{"f1", {{.key = "logs"}}}}));
  settle();
  sink_->BeginEnumeration();
  upsert(object("a", {{"f1", {{.key = "logs"}}}}));
  upsert(object("b", {{"f1", {{.key = "logs"}}}}));
  sink_->EndEnumeration();
  settle();
  EXPECT_EQ(logged("INFO", "closing c: not observed by enumeration 1"), 1);
  EXPECT_EQ(logged("DEBUG", "enumeration 1 ended, 1 objects swept, 2 wanted"), 1);
  EXPECT_EQ(objects(), 2);
  EXPECT_FALSE(w_->HasEntry("c"));
  EXPECT_EQ(lab_->count("f1/logs@ drain-deadline"), 1);
}

TEST_F(WatcherTest, DeleteFinalOfAKeyNeverSeenIsNotWantedAndNotSwept) {
  start();
  core::Signal gate;
  lab_->set("f1/logs", {.buildGate = gate});
  keys_.insert("d");
  sink_->DeleteFinal(object("d", {{"f1", {{.key = "logs", .reads = "r1"}}}}));
  ASSERT_TRUE(lab_->waitFor("build f1/logs@r1"));
  EXPECT_EQ(logged("INFO", "closing d: first observed deleted"), 1);
  EXPECT_EQ(objects(), 0);
  sink_->BeginEnumeration();
  sink_->EndEnumeration();
  EXPECT_EQ(logged("DEBUG", "enumeration 1 ended, 0 objects swept, 0 wanted"), 1);
  gate.Close();
  settle();
  // Its never-read unit was read as the last reader of its run.
  EXPECT_EQ(lab_->count("f1/logs@r1 read-as-last"), 1);
  EXPECT_EQ(lab_->count("f1/logs@r1 drain-deadline"), 1);
  EXPECT_FALSE(w_->HasEntry("d"));
}

TEST_F(WatcherTest, AFinalObjectWithoutAFinalStateIsAPlainDeletion) {
  start();
  upsert(object("a", {{"f1", {{.key = "logs", .reads = "r1"}}}}));
  settle();
  auto fo = std::make_shared<finalTestObject>();
  fo->key = "a";
  sink_->DeleteFinal(fo);
  settle();
  EXPECT_EQ(logged("INFO", "closing a"), 1);
  EXPECT_EQ(lab_->count("build f1/logs@r1"), 1) << "nothing read as a final unit";
  EXPECT_EQ(lab_->count("f1/logs@r1 read-as-last"), 1);
  EXPECT_FALSE(w_->HasEntry("a"));
}

TEST_F(WatcherTest, AFilterRejectionClosesTheObject) {
  name_.clear();
  std::atomic<bool> pass{true};
  start({"f1"}, [&](Config& c) { c.Filter = [&](const Object&) { return pass.load(); }; });
  upsert(object("a", {{"f1", {{.key = "logs"}}}}));
  settle();
  pass = false;
  upsert(object("a", {{"f1", {{.key = "logs"}}}}));
  settle();
  EXPECT_EQ(logged("TRACE", "ignoring a: rejected by the filter"), 1);
  EXPECT_EQ(logged("INFO", "closing a"), 1);
  EXPECT_FALSE(w_->HasEntry("a"));
}

// ---- planning ------------------------------------------------------------------

TEST_F(WatcherTest, SameFingerprintIsLeftRunning) {
  start();
  upsert(object("a", {{"f1", {{.key = "logs", .source = "/a"}}}}));
  settle();
  upsert(object("a", {{"f1", {{.key = "logs", .source = "/a"}}}}));
  settle();
  EXPECT_EQ(lab_->count("build f1/logs@"), 1);
  auto u = unit("a", "f1", "logs");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->Running);
}

TEST_F(WatcherTest, AChangedFingerprintIsDrainedBeforeItsReplacementAndParkedWhenThatFails) {
  start();
  upsert(object("a", {{"f1", {{.key = "logs", .source = "/a"}}}}));
  settle();
  lab_->set("f1/logs", {.kind = behaviour::fail});
  upsert(object("a", {{"f1", {{.key = "logs", .fp = "fp2", .source = "/a"}}}}));
  settle();
  EXPECT_EQ(logged("DEBUG", "f1/logs changed for a, replacing"), 1);
  EXPECT_EQ(logged("WARN", "failed to build f1/logs for a. no such container"), 1);
  auto u = unit("a", "f1", "logs");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->Awaiting);
  EXPECT_EQ(u->Fingerprint, "fp2");
  lab_->set("f1/logs", {});
  upsert(object("a", {{"f1", {{.key = "logs", .fp = "fp2", .source = "/a"}}}}));
  settle();
  u = unit("a", "f1", "logs");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->Running);
  auto ev = lab_->events();
  EXPECT_LT(lab_->index("f1/logs@ drain-deadline"), lab_->count("build f1/logs@") > 0 ? 1000 : 0);
  // Drained first, built after.
  int drained = lab_->index("f1/logs@ closed");
  int rebuilt = -1;
  for (size_t i = 0; i < ev.size(); ++i)
    if (ev[i] == "build f1/logs@" && static_cast<int>(i) > drained) rebuilt = static_cast<int>(i);
  EXPECT_GT(rebuilt, drained);
}

TEST_F(WatcherTest, ASourceTakenOverFromAnotherObjectWaitsForItsOwner) {
  start();
  core::Signal drainGate;
  lab_->set("f1/old", {.drainGate = drainGate});
  upsert(object("a", {{"f1", {{.key = "old", .source = "/logs/x"}}}}));
  settle();
  const int64_t waitsBefore = m_->handoffWaits->Get().Value;
  sink_->Delete("a");
  ASSERT_TRUE(lab_->waitFor("f1/old@ drain-deadline"));
  const int plans = factories_["f1"]->plans.load();
  upsert(object("b", {{"f1", {{.key = "new", .source = "/logs/x"}}}}));
  // Planned; its build now waits for the source.
  waitPlans("f1", plans + 1);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(lab_->count("build f1/new@"), 0) << "built while the previous owner still held the source";
  drainGate.Close();
  settle();
  EXPECT_EQ(lab_->count("build f1/new@"), 1);
  EXPECT_LT(lab_->index("f1/old@ closed"), lab_->index("build f1/new@"));
  EXPECT_EQ(logged("DEBUG", "f1/new for b waited for the previous owner of /logs/x"), 1);
  EXPECT_EQ(m_->handoffWaits->Get().Value - waitsBefore, 1);
}

TEST_F(WatcherTest, TwoFactoriesWithOneSourceDoNotWait) {
  start({"f1", "f2"});
  core::Signal drainGate;
  lab_->set("f1/old", {.drainGate = drainGate});
  upsert(object("a", {{"f1", {{.key = "old", .source = "/logs/x"}}}}));
  settle();
  sink_->Delete("a");
  ASSERT_TRUE(lab_->waitFor("f1/old@ drain-deadline"));
  upsert(object("b", {{"f2", {{.key = "new", .source = "/logs/x"}}}}));
  ASSERT_TRUE(lab_->waitFor("build f2/new@"));
  drainGate.Close();
  settle();
  EXPECT_EQ(logs_.Count("waited for the previous owner"), 0);
}

TEST_F(WatcherTest, AFailingPlanKeepsItsUnits) {
  start({"f1", "f2"});
  upsert(object("a", {{"f1", {{.key = "logs"}}}, {"f2", {{.key = "stats"}}}}));
  settle();
  auto o = std::make_shared<testObject>("a", std::map<std::string, std::vector<spec>>{{"f2", {{.key = "net"}}}});
  o->failing.insert("f1");
  upsert(o);
  settle();
  EXPECT_EQ(logged("WARN", "f1 failed to plan for a, keeping its current units. the API did not answer"), 1);
  EXPECT_TRUE(unit("a", "f1", "logs"));
  EXPECT_FALSE(unit("a", "f2", "stats"));
  EXPECT_TRUE(unit("a", "f2", "net"));
}

TEST_F(WatcherTest, PlanWarningsSkipBadUnits) {
  start();
  upsert(object("a", {{"f1",
                       {{.key = ""},
                        {.key = "nobuild", .noBuild = true},
                        {.key = "twice"},
                        {.key = "twice", .fp = "other"},
                        {.key = "before", .reads = "r2", .before = "r1", .beforeNoBuild = true}}}}));
  settle();
  EXPECT_EQ(logged("WARN", "f1 planned a unit without a key for a, ignoring it"), 1);
  EXPECT_EQ(logged("WARN", "f1 planned unit nobuild without a build for a, ignoring it"), 1);
  EXPECT_EQ(logged("WARN", "f1 planned unit twice twice for a, keeping the first"), 1);
  EXPECT_EQ(logged("WARN", "f1 planned unit before for a with a run before it and no build for that run, ignoring "
                           "the run before"),
            1);
  EXPECT_EQ(lab_->count("build f1/before@r2"), 1);
  EXPECT_EQ(lab_->count("build f1/before@r1"), 0);
  EXPECT_EQ(lab_->count("build f1/twice@"), 1);
}

TEST_F(WatcherTest, AKeyReadingAnotherRunInAnotherSourceIsSetAside) {
  start();
  upsert(object("a", {{"f1", {{.key = "logs", .source = "/s1", .reads = "r1"}}}}));
  settle();
  core::Signal gate;
  lab_->set("f1/logs@r1", {.drainGate = gate});
  upsert(object("a", {{"f1", {{.key = "logs", .source = "/s2", .reads = "r2"}}}}));
  ASSERT_TRUE(lab_->waitFor("f1/logs@r1 drain-deadline"));
  // While the first is still draining, a third run moves the second aside.
  upsert(object("a", {{"f1", {{.key = "logs", .source = "/s1", .reads = "r1"}}}}));
  gate.Close();
  settle();
  EXPECT_EQ(logged("DEBUG", "f1/logs for a reads another run now; the one it read goes as logs (\"r1\")"), 1);
  EXPECT_EQ(logs_.Count("the one it read goes as logs (\\\"r2\\\")") +
                logs_.Count("the one it read goes as logs (\"r2\")"),
            1);
}

TEST_F(WatcherTest, SetAsideNamesCountUpWhileTaken) {
  start();
  // Drains of the r1 run are cut, so its set-aside state stays (owed).
  lab_->set("f1/logs@r1", {.drainErr = pipeline::ErrDrainCutByDeadline});
  upsert(object("a", {{"f1", {{.key = "logs", .source = "/s1", .reads = "r1"}}}}));
  settle();
  upsert(object("a", {{"f1", {{.key = "logs", .source = "/s2", .reads = "r2"}}}}));
  settle();
  ASSERT_TRUE(unit("a", "f1", "logs (\"r1\")"));
  EXPECT_TRUE(unit("a", "f1", "logs (\"r1\")")->Owed);
  upsert(object("a", {{"f1", {{.key = "logs", .source = "/s1", .reads = "r1"}}}}));
  settle();
  EXPECT_EQ(logged("DEBUG", "f1/logs (\"r1\") for a owes a drain behind its successor over /s1; later"), 1);
  upsert(object("a", {{"f1", {{.key = "logs", .source = "/s2", .reads = "r2"}}}}));
  settle();
  EXPECT_EQ(logged("DEBUG", "f1/logs for a reads another run now; the one it read goes as logs (\"r1\")"), 1);
  EXPECT_EQ(logged("DEBUG", "f1/logs for a reads another run now; the one it read goes as logs (\"r2\")"), 1);
  EXPECT_EQ(logged("DEBUG", "f1/logs for a reads another run now; the one it read goes as logs (\"r1\", 2)"), 1)
      << logs_.Text();
}

TEST_F(WatcherTest, AnIdleUnitIsBuiltAgainOnlyWhenItsFingerprintChanges) {
  start();
  lab_->set("f1/logs", {.kind = behaviour::idle});
  upsert(object("a", {{"f1", {{.key = "logs", .source = "/a"}}}}));
  settle();
  EXPECT_EQ(logged("DEBUG", "f1/logs for a has nothing to run"), 1);
  ASSERT_TRUE(unit("a", "f1", "logs")->Idle);
  upsert(object("a", {{"f1", {{.key = "logs", .source = "/a"}}}}));
  settle();
  EXPECT_EQ(lab_->count("build f1/logs@"), 1);
  lab_->set("f1/logs", {});
  upsert(object("a", {{"f1", {{.key = "logs", .fp = "fp2", .source = "/a"}}}}));
  settle();
  EXPECT_EQ(lab_->count("build f1/logs@"), 2);
  EXPECT_TRUE(unit("a", "f1", "logs")->Running);
}

TEST_F(WatcherTest, AFiniteUnitIsDrainedAndBuiltAgainWhenItStartsAgain) {
  start();
  upsert(object("a", {{"f1", {{.key = "logs", .source = "/a", .started = "t1", .finite = true}}}}));
  settle();
  auto u = unit("a", "f1", "logs");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->Drained);
  EXPECT_EQ(lab_->count("f1/logs@ drain-deadline"), 1);
  // Planned again alike: it stays drained.
  upsert(object("a", {{"f1", {{.key = "logs", .source = "/a", .started = "t1", .finite = true}}}}));
  settle();
  EXPECT_EQ(lab_->count("build f1/logs@"), 1);
  // Running again: built again, not finite.
  upsert(object("a", {{"f1", {{.key = "logs", .source = "/a", .started = "t2"}}}}));
  settle();
  EXPECT_EQ(lab_->count("build f1/logs@"), 2);
  EXPECT_TRUE(unit("a", "f1", "logs")->Running);
  // Finite for the same run while running: drained to its end.
  upsert(object("a", {{"f1", {{.key = "logs", .source = "/a", .started = "t2", .finite = true}}}}));
  settle();
  EXPECT_TRUE(unit("a", "f1", "logs")->Drained);
  EXPECT_EQ(lab_->count("f1/logs@ drain-deadline"), 2);
}

// An ended object (a finished pod) is kept while its units read, and only
// that long: once each has read to its end, or found nothing to read, the
// watcher forgets it with its states. A unit that still runs, owes its
// tail or waits to be built keeps it.
struct endedCase {
  std::string name;
  behaviour b;
  spec u;
  bool forgotten;
};

class WatcherEndedTest : public WatcherTest, public ::testing::WithParamInterface<endedCase> {};

TEST_P(WatcherEndedTest, AnEndedObjectIsKeptOnlyWhileItsUnitsRead) {
  const auto& c = GetParam();
  start();
  lab_->set("f1/logs", c.b);
  upsert(endedObject("a", {{"f1", {c.u}}}));
  settle();
  EXPECT_EQ(lab_->count("build f1/logs@"), 1);
  EXPECT_EQ(w_->HasEntry("a"), !c.forgotten) << logs_.Text();
  EXPECT_EQ(objects(), c.forgotten ? 0 : 1);
  EXPECT_EQ(logged("DEBUG", "closing a: it has ended, and its units have read all it left"), c.forgotten ? 1 : 0);
  if (c.forgotten) {
    EXPECT_EQ(gauges("f1"), (gaugeView{0, 0, 0, 0})) << "its states were released";
    EXPECT_EQ(lab_->count("f1/logs@ read-as-last"), 0) << "read once, as planned";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Units, WatcherEndedTest,
    ::testing::Values(endedCase{"ReadToItsEnd", {}, {.key = "logs", .source = "/a", .finite = true}, true},
                      endedCase{"NothingToRead", {.kind = behaviour::idle}, {.key = "logs", .source = "/a", .finite = true}, true},
                      endedCase{"StillRunning", {}, {.key = "logs", .source = "/a"}, false},
                      endedCase{"OwesItsTail",
                                {.drainErr = pipeline::ErrDrainCutByDeadline},
                                {.key = "logs", .source = "/a", .finite = true},
                                false},
                      endedCase{"NotBuiltYet", {.kind = behaviour::fail}, {.key = "logs", .source = "/a", .finite = true}, false}),
    [](const auto& info) { return info.param.name; });

TEST_F(WatcherTest, AnEndedObjectOwingItsTailIsForgottenOnceTheTailIsRead) {
  start();
  lab_->set("f1/logs", {.drainErr = pipeline::ErrDrainCutByDeadline});
  upsert(endedObject("a", {{"f1", {{.key = "logs", .source = "/a", .finite = true}}}}));
  settle();
  ASSERT_TRUE(unit("a", "f1", "logs")->Owed);
  lab_->set("f1/logs", {});
  clock_.Advance(60s);
  settle();
  EXPECT_EQ(lab_->count("build f1/logs@"), 2) << "the tail was read again";
  EXPECT_FALSE(w_->HasEntry("a")) << logs_.Text();
  EXPECT_EQ(objects(), 0);
}

// What could not be built or planned keeps an ended object, so that its
// next report tries again; an enumeration that no longer reports an ended
// object the watcher still holds closes it as a deletion (its units read
// as the last readers of their runs).
TEST_F(WatcherTest, AnEndedObjectWhoseUnitWasNotBuiltOrPlannedIsKeptForItsNextReport) {
  start({"f1", "f2"});
  lab_->set("f1/logs", {.kind = behaviour::fail});
  auto ended = [](bool f2Fails) {
    auto o = std::make_shared<testObject>(
        "a", std::map<std::string, std::vector<spec>>{{"f1", {{.key = "logs", .source = "/a", .finite = true}}},
                                                      {"f2", {{.key = "vol", .source = "/v", .finite = true}}}});
    o->ended = true;
    if (f2Fails) o->failing.insert("f2");
    return std::shared_ptr<const Object>(o);
  };
  upsert(ended(false));
  settle();
  EXPECT_TRUE(w_->HasEntry("a")) << "f1/logs was not built";
  EXPECT_FALSE(unit("a", "f1", "logs"));
  EXPECT_TRUE(unit("a", "f2", "vol")->Drained);
  lab_->set("f1/logs", {});
  upsert(ended(true));
  settle();
  EXPECT_TRUE(w_->HasEntry("a")) << "f2 failed to plan";
  EXPECT_TRUE(unit("a", "f1", "logs")->Drained);
  upsert(ended(false));
  settle();
  EXPECT_FALSE(w_->HasEntry("a")) << logs_.Text();
  EXPECT_EQ(lab_->count("build f1/logs@"), 2);
  EXPECT_EQ(lab_->count("build f2/vol@"), 1);
  EXPECT_EQ(objects(), 0);

  // Held while its unit reads, then left out of an enumeration: closed as
  // deleted, its unit read to its end as the last reader.
  core::Signal gate;
  lab_->set("f1/logs", {.drainGate = gate});
  upsert(endedObject("b", {{"f1", {{.key = "logs", .source = "/b", .finite = true}}}}));
  ASSERT_TRUE(lab_->waitFor("f1/logs@ drain-deadline"));
  sink_->BeginEnumeration();
  sink_->EndEnumeration();
  EXPECT_EQ(logged("INFO", "closing b: not observed by enumeration 1"), 1);
  gate.Close();
  settle();
  EXPECT_FALSE(w_->HasEntry("b")) << logs_.Text();
}

TEST_F(WatcherTest, AnEphemeralUnitIsReplacedWithoutDrainingAndNeverOwed) {
  start();
  lab_->set("f1/stats", {.closeErr = core::Error::Sentinel("closed badly")});
  upsert(object("a", {{"f1", {{.key = "stats", .source = "/cg", .ephemeral = true}}}}));
  settle();
  upsert(object("a", {{"f1", {{.key = "stats", .fp = "fp2", .source = "/cg", .ephemeral = true}}}}));
  settle();
  EXPECT_EQ(lab_->count("f1/stats@ close"), 1);
  EXPECT_EQ(lab_->count("f1/stats@ drain-deadline"), 0);
  EXPECT_EQ(logged("WARN", "failed to close f1/stats for a. closed badly"), 1);
  lab_->set("f1/stats", {.drainErr = pipeline::ErrDrainCutByDeadline});
  upsert(object("a", {{"f1", {{.key = "stats", .fp = "fp3", .source = "/cg", .ephemeral = true}}}}));
  settle();
  sink_->Delete("a");
  settle();
  EXPECT_FALSE(w_->HasEntry("a")) << "an ephemeral unit is never kept owing";
}

// A key that is no longer planned while its object is still wanted, in each
// state it can be in: drained and let go when it runs (its successor over
// the same source waits for that), repaid when it owes a drain, let go when
// drained or idle, owed and repaid when it waited for its turn (dropped when
// ephemeral). Each row arranges the state of f1/a for object o; the plan
// then names only f1/b, over another source.
struct droppedCase {
  const char* name;
  std::function<void(WatcherTest&)> arrange;
  int builds;   // builds of f1/a in all
  int retries;  // repays of f1/a
  const char* last;  // the last thing f1/a's reader was asked, or nullptr
};

class WatcherNoLongerPlannedTest : public WatcherTest, public ::testing::WithParamInterface<droppedCase> {};

TEST_P(WatcherNoLongerPlannedTest, TheStateIsSettledAndLetGo) {
  const auto& c = GetParam();
  start();
  c.arrange(*this);
  settle();
  ASSERT_TRUE(unit("o", "f1", "a")) << "arranged no state";
  upsert(object("o", {{"f1", {{.key = "b", .source = "/other"}}}}));
  settle();
  EXPECT_FALSE(unit("o", "f1", "a")) << logs_.Text();
  EXPECT_TRUE(unit("o", "f1", "b")->Running);
  EXPECT_EQ(lab_->count("build f1/a@"), c.builds);
  EXPECT_EQ(counter(m_->drainRetries, "f1"), c.retries);
  if (c.last) {
    EXPECT_EQ(lab_->count(c.last), 1) << c.last;
  }
  EXPECT_EQ(gauges("f1"), (gaugeView{1, 0, 0, 0}));
}

INSTANTIATE_TEST_SUITE_P(
    States, WatcherNoLongerPlannedTest,
    ::testing::Values(
        droppedCase{"running",
                    [](WatcherTest& t) { t.upsert(object("o", {{"f1", {{.key = "a", .source = "/a"}}}})); }, 1, 0,
                    "f1/a@ drain-deadline"},
        droppedCase{"owed",
                    [](WatcherTest& t) {
                      t.lab_->set("f1/a", {.drainErr = pipeline::ErrDrainCutByDeadline});
                      t.upsert(object("o", {{"f1", {{.key = "a", .source = "/a"}}}}));
                      t.settle();
                      t.upsert(object("o", {{"f1", {{.key = "a", .source = "/a", .finite = true}}}}));
                      t.settle();
                      t.lab_->set("f1/a", {});
                    },
                    2, 1, nullptr},
        droppedCase{"drained",
                    [](WatcherTest& t) {
                      t.upsert(object("o", {{"f1", {{.key = "a", .source = "/a", .finite = true}}}}));
                    },
                    1, 0, nullptr},
        droppedCase{"idle",
                    [](WatcherTest& t) {
                      t.lab_->set("f1/a", {.kind = behaviour::idle});
                      t.upsert(object("o", {{"f1", {{.key = "a", .source = "/a"}}}}));
                    },
                    1, 0, nullptr},
        droppedCase{"awaiting",
                    [](WatcherTest& t) {
                      t.upsert(object("o", {{"f1", {{.key = "a", .source = "/a"}}}}));
                      t.settle();
                      t.lab_->set("f1/a", {.kind = behaviour::fail});
                      t.upsert(object("o", {{"f1", {{.key = "a", .fp = "fp2", .source = "/a"}}}}));
                      t.settle();
                      t.lab_->set("f1/a", {});
                    },
                    3, 1, nullptr},
        droppedCase{"awaiting_ephemeral",
                    [](WatcherTest& t) {
                      t.upsert(object("o", {{"f1", {{.key = "a", .source = "/a", .ephemeral = true}}}}));
                      t.settle();
                      t.lab_->set("f1/a", {.kind = behaviour::fail});
                      t.upsert(object("o", {{"f1", {{.key = "a", .fp = "fp2", .source = "/a", .ephemeral = true}}}}));
                      t.settle();
                      t.lab_->set("f1/a", {});
                    },
                    2, 0, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WatcherTest, ARunningUnitNoLongerPlannedIsDrainedBeforeItsSuccessorOverTheSameSource) {
  start();
  core::Signal drainGate;
  lab_->set("f1/a", {.drainGate = drainGate});
  upsert(object("o", {{"f1", {{.key = "a", .source = "/s"}}}}));
  settle();
  upsert(object("o", {{"f1", {{.key = "b", .source = "/s"}}}}));
  ASSERT_TRUE(lab_->waitFor("f1/a@ drain-deadline"));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(lab_->count("build f1/b@"), 0) << "the successor was built while its predecessor still read";
  drainGate.Close();
  settle();
  EXPECT_LT(lab_->index("f1/a@ closed"), lab_->index("build f1/b@"));
  EXPECT_FALSE(unit("o", "f1", "a"));
  EXPECT_TRUE(unit("o", "f1", "b")->Running);
  // The same object holds the source: no wait for another owner.
  EXPECT_EQ(logs_.Count("waited for the previous owner"), 0);
}

TEST_F(WatcherTest, AnIdleUnitPlannedForAnotherRunThatIsGoneTooIsReportedNeverRead) {
  start();
  lab_->set("f1/a", {.kind = behaviour::idle});
  upsert(object("o", {{"f1", {{.key = "a", .source = "/a", .reads = "r1"}}}}));
  settle();
  upsert(object("o", {{"f1", {{.key = "a", .fp = "fp2", .source = "/a", .reads = "r2"}}}}));
  settle();
  EXPECT_EQ(logged("WARN", "f1/a for o was never read: its source was gone before its reader was built "
                           "[loss=unit_unread input=f1]"),
            1)
      << logs_.Text();
  EXPECT_EQ(counter(m_->unitsUnread, "f1"), 1);
  EXPECT_TRUE(unit("o", "f1", "a")->Idle);
}

// Without a configured deadline a stop still ends: a shutdown repay waits
// for a build slot only up to the stop's own bound, then the unit is told
// as still owing.
TEST_F(WatcherTest, WithoutAShutdownDeadlineAShutdownRepayWaitsForABuildSlotUpToTheStopsBound) {
  start({"f1"}, [](Config& c) {
    c.ShutdownDrainTimeout = -1s;
    c.MaxParallelBuilds = 1;
  });
  lab_->set("f1/owed", {.drainErr = pipeline::ErrDrainCutByDeadline});
  upsert(object("b", {{"f1", {{.key = "owed", .source = "/b"}}}}));
  settle();
  sink_->Delete("b");
  settle();
  ASSERT_TRUE(unit("b", "f1", "owed")->Owed);
  lab_->set("f1/owed", {});
  // The only build slot is taken by a build that waits.
  core::Signal slotHolder;
  lab_->set("f1/hog", {.buildGate = slotHolder});
  upsert(object("other", {{"f1", {{.key = "hog"}}}}));
  ASSERT_TRUE(lab_->waitFor("build f1/hog@"));
  std::atomic<bool> closed{false};
  std::jthread closing([&] {
    (void)w_->Close();
    closed = true;
  });
  // The stop's bound passes on the clock: the repay gives up its wait.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!logs_.Count("f1/owed for b still owes a drain at shutdown") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
    clock_.Advance(1s);
  }
  EXPECT_EQ(logged("WARN", "f1/owed for b still owes a drain at shutdown; its object is gone, so what it left "
                           "unacknowledged is not read again [loss=tail_unread input=f1]"),
            1)
      << logs_.Text();
  EXPECT_EQ(lab_->count("build f1/owed@"), 1);
  slotHolder.Close();
  closing.join();
  EXPECT_TRUE(closed.load());
  EXPECT_EQ(lab_->count("build f1/owed@"), 1) << logs_.Text();
  EXPECT_EQ(gauges("f1"), (gaugeView{0, 0, 0, 0}));
}

TEST_F(WatcherTest, AFinalStateTheFilterRejectsIsAPlainDeletion) {
  start({"f1"}, [](Config& c) {
    c.Filter = [](const Object& o) { return dynamic_cast<const finalTestObject*>(&o) == nullptr &&
                                            !dynamic_cast<const testObject&>(o).plans.contains("f2"); };
  });
  upsert(object("a", {{"f1", {{.key = "logs", .reads = "r1"}}}}));
  settle();
  sink_->DeleteFinal(object("a", {{"f1", {{.key = "logs", .reads = "r2"}}}, {"f2", {}}}));
  sink_->DeleteFinal(object("", {{"f1", {}}}));
  settle();
  EXPECT_EQ(logged("TRACE", "ignoring the final state of a: rejected by the filter"), 1);
  EXPECT_EQ(logged("WARN", "ignoring an object without a key"), 1);
  EXPECT_EQ(logged("INFO", "closing a"), 1);
  EXPECT_EQ(lab_->count("build f1/logs@r2"), 0) << "a rejected final state was read";
  EXPECT_FALSE(w_->HasEntry("a"));
}

// ---- owed drains -----------------------------------------------------------------

struct drainCase {
  const char* name;
  core::Error err;
  const char* level;
  const char* message;
  // The same for a deleted object's unit, whose tail only a retry of this
  // process reads again (no later process observes the object).
  const char* goneMessage;
};

class WatcherDrainCauseTest : public WatcherTest, public ::testing::WithParamInterface<drainCase> {};

TEST_P(WatcherDrainCauseTest, EachCauseLogsAtItsLevelCountsAndOwes) {
  const auto& c = GetParam();
  for (const bool deleted : {false, true}) {
    SCOPED_TRACE(deleted ? "object deleted" : "unit no longer planned");
    const std::string key = deleted ? "d" : "a";
    lab_->set("f1/logs", {.drainErr = c.err});
    if (!w_) start();
    upsert(object(key, {{"f1", {{.key = "logs", .source = "/" + key, .reads = "r1"}}}}));
    settle();
    if (deleted) {
      sink_->Delete(key);
    } else {
      upsert(object(key, {{"f1", {}}}));
    }
    settle();
    const std::string msg = deleted ? c.goneMessage : c.message;
    EXPECT_EQ(logs_.Count(c.level, line(fmt::format(fmt::runtime(msg), "f1/logs for " + key, c.err.Message()))), 1)
        << logs_.Text();
    EXPECT_EQ(counter(m_->drainsCut, "f1"), deleted ? 2 : 1);
    auto u = unit(key, "f1", "logs");
    ASSERT_TRUE(u);
    EXPECT_TRUE(u->Owed);
    if (deleted) {
      EXPECT_EQ(logged("DEBUG", "keeping " + key + ": 1 units owe a drain, retrying in 1m0s"), 1);
    }
    // Nothing is lost yet: the retry reads it again.
    EXPECT_EQ(counter(m_->tailsUnread, "f1"), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Causes, WatcherDrainCauseTest,
    ::testing::Values(
        drainCase{"deadline", pipeline::ErrDrainCutByDeadline, "WARN",
                  "draining {} did not finish within its deadline; what it left unacknowledged is read again from the "
                  "acknowledged position",
                  "draining {} did not finish within its deadline; its object is gone, so what it left unacknowledged "
                  "is drained once more from the acknowledged position by a retry while its source lasts, and told as "
                  "lost if the source or this process goes first"},
        drainCase{"readfailed", pipeline::ErrDrainReadFailed, "WARN",
                  "draining {} stopped on a read error; what it left unacknowledged is read again from the "
                  "acknowledged position. {}",
                  "draining {} stopped on a read error; its object is gone, so what it left unacknowledged is drained "
                  "once more from the acknowledged position by a retry while its source lasts, and told as lost if "
                  "the source or this process goes first. {}"},
        drainCase{"acks", pipeline::ErrDrainAcksNotSettled, "INFO",
                  "draining {} read its source to the end, but the output had not acknowledged all of it within the "
                  "settle window (which a stalled output and a merely slow one both reach); the unacknowledged tail is "
                  "read again from the acknowledged position",
                  "draining {} read its source to the end, but the output had not acknowledged all of it in time; its "
                  "object is gone, so what it left unacknowledged is drained once more from the acknowledged position "
                  "by a retry while its source lasts, and told as lost if the source or this process goes first"},
        drainCase{"readingon", pipeline::ErrDrainReadingOn, "DEBUG",
                  "draining {} returned early: its source is gone and the descriptors it holds open are reading on; "
                  "the unit is rebuilt to settle what that leaves",
                  "draining {} returned early: its source is gone and the descriptors it holds open are reading on; "
                  "the unit is rebuilt to settle what that leaves"},
        drainCase{"other", core::Error::Wrap("drain did not complete: odd", pipeline::ErrDrainIncomplete), "WARN",
                  "draining {} did not complete; what it left unacknowledged is read again from the acknowledged "
                  "position. {}",
                  "draining {} did not complete; its object is gone, so what it left unacknowledged is drained once "
                  "more from the acknowledged position by a retry while its source lasts, and told as lost if the "
                  "source or this process goes first. {}"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WatcherTest, OwedUnitRepaidWithAnUnchangedFingerprintKeepsRunning) {
  start();
  lab_->set("f1/logs", {.drainErr = pipeline::ErrDrainCutByDeadline});
  upsert(object("a", {{"f1", {{.key = "logs", .source = "/a"}}}}));
  settle();
  // A finite plan of the same run drains it; the drain is cut: owed.
  upsert(object("a", {{"f1", {{.key = "logs", .source = "/a", .finite = true}}}}));
  settle();
  ASSERT_TRUE(unit("a", "f1", "logs")->Owed);
  lab_->set("f1/logs", {});
  upsert(object("a", {{"f1", {{.key = "logs", .source = "/a"}}}}));
  settle();
  auto u = unit("a", "f1", "logs");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->Running);
  EXPECT_FALSE(u->Owed);
  EXPECT_EQ(counter(m_->drainRetries, "f1"), 1);
}

TEST_F(WatcherTest, OwedUnitWithAChangedFingerprintIsRepaidBeforeTheNewOneIsBuilt) {
  start();
  lab_->set("f1/logs", {.drainErr = pipeline::ErrDrainCutByDeadline});
  upsert(object("a", {{"f1", {{.key = "logs", .source = "/a", .reads = "r1"}}}}));
  settle();
  upsert(object("a", {{"f1", {{.key = "logs", .source = "/a", .reads = "r1", .finite = true}}}}));
  settle();
  ASSERT_TRUE(unit("a", "f1", "logs")->Owed);
  lab_->set("f1/logs", {});
  upsert(object("a", {{"f1", {{.key = "logs", .fp = "fp2", .source = "/a", .reads = "r1"}}}}));
  settle();
  auto u = unit("a", "f1", "logs");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->Running);
  EXPECT_EQ(u->Fingerprint, "fp2");
  // Builds: the first, the finite repay of the old tail, then the new unit.
  EXPECT_EQ(lab_->count("build f1/logs@r1"), 3);
  EXPECT_EQ(counter(m_->drainRetries, "f1"), 1);
}

TEST_F(WatcherTest, RepaysThatFailStretchTheRetryDelay) {
  start();
  lab_->set("f1/logs", {.drainErr = pipeline::ErrDrainCutByDeadline});
  upsert(object("a", {{"f1", {{.key = "logs", .source = "/a", .reads = "r1"}}}}));
  settle();
  lab_->set("f1/logs", {.kind = behaviour::fail, .drainErr = pipeline::ErrDrainCutByDeadline});
  sink_->Delete("a");
  settle();
  const char* delays[] = {"1m0s", "2m0s", "4m0s", "8m0s", "16m0s", "32m0s", "1h0m0s", "1h0m0s"};
  const core::Duration steps[] = {60s, 120s, 240s, 480s, 960s, 1920s, 3600s};
  EXPECT_EQ(logged("DEBUG", std::string("keeping a: 1 units owe a drain, retrying in ") + delays[0]), 1);
  for (int i = 0; i < 7; ++i) {
    clock_.Advance(steps[i] - 1s);
    settle();
    EXPECT_EQ(lab_->count("build f1/logs@r1"), 1 + i) << "retried early at " << i;
    clock_.Advance(1s);
    settle();
    EXPECT_EQ(lab_->count("build f1/logs@r1"), 2 + i);
    EXPECT_GE(logged("DEBUG", std::string("keeping a: 1 units owe a drain, retrying in ") + delays[i + 1]), 1)
        << "after " << i + 1 << " failed repays";
    EXPECT_EQ(unit("a", "f1", "logs")->FailedBuilds, i + 1);
  }
  EXPECT_EQ(logged("DEBUG", "a: retrying the drains it owes"), 7);
}

TEST_F(WatcherTest, AcksThatDidNotSettleLaterSettleWithoutATailLoss) {
  ASSERT_NO_FATAL_FAILURE(oweADrainOfADeletedObjectWhoseSourceWent());
  clock_.Advance(60s);
  settle();
  EXPECT_FALSE(w_->HasEntry("a"));
  EXPECT_EQ(counter(m_->tailsUnread, "f1"), 0);
  EXPECT_EQ(logged("DEBUG", "f1/logs for a has nothing left to run: its source is gone, and what its drain left was "
                            "delivered"),
            1);
}

// The output gives up what it still holds at a stop: a deleted object's
// tail that was waiting for acknowledgements is lost once the stop finds
// its source gone, as a deleted container's removed volume is.
TEST_F(WatcherTest, AcksThatDidNotSettleAreATailLossWhenAStopFindsTheSourceGone) {
  ASSERT_NO_FATAL_FAILURE(oweADrainOfADeletedObjectWhoseSourceWent());
  (void)w_->Close();
  EXPECT_TRUE(w_->Done().WaitFor(30s));
  EXPECT_EQ(counter(m_->tailsUnread, "f1"), 1);
  EXPECT_EQ(logged("WARN", "f1/logs for a has nothing left to run at shutdown: its source and its object are gone, so "
                           "what its drain left unacknowledged is not read again [loss=tail_unread input=f1]"),
            1)
      << logs_.Text();
  EXPECT_EQ(logs_.Count("what its drain left was delivered"), 0);
}

// Many deleted objects whose acknowledgements never settled, repaid at a
// stop that finds their sources gone: each is counted, a few are told in
// full and the rest in one sum, as every tail a stop gives up.
TEST_F(WatcherTest, ManyUnsettledTailsGivenUpAtAStopAreToldAFewThenInASum) {
  constexpr int kObjects = 9;
  start();
  lab_->set("f1/logs", {.drainErr = pipeline::ErrDrainAcksNotSettled});
  for (int i = 0; i < kObjects; ++i) {
    const std::string k = "a" + std::to_string(i);
    upsert(object(k, {{"f1", {{.key = "logs", .source = "/" + k}}}}));
  }
  settle();
  for (int i = 0; i < kObjects; ++i) sink_->Delete("a" + std::to_string(i));
  settle();
  lab_->set("f1/logs", {.kind = behaviour::idle});
  (void)w_->Close();
  EXPECT_TRUE(w_->Done().WaitFor(30s));
  EXPECT_EQ(counter(m_->tailsUnread, "f1"), kObjects);
  EXPECT_EQ(logs_.Count("has nothing left to run at shutdown: its source and its object are gone"),
            pipeline::ReportLimiter::kInFull)
      << logs_.Text();
  EXPECT_EQ(summedUp(kTailsSummary), kObjects - pipeline::ReportLimiter::kInFull) << logs_.Text();
  // The sum tells a loss too: it carries the tag.
  EXPECT_EQ(logs_.Count("one by one in that time) [loss=tail_unread]"), 1) << logs_.Text();
}

TEST_F(WatcherTest, ACutDrainWhoseSourceWentCountsItsTailOnce) {
  ASSERT_NO_FATAL_FAILURE(oweADrainOfADeletedObjectWhoseSourceWent(pipeline::ErrDrainCutByDeadline));
  clock_.Advance(60s);
  settle();
  EXPECT_EQ(counter(m_->tailsUnread, "f1"), 1);
  EXPECT_EQ(logs_.Count(" [loss=tail_unread input=f1]"), 1);
}

TEST_F(WatcherTest, ADrainReadingOnReleasesItsSourceOnlyAfterTheBackgroundRead) {
  start();
  core::Signal readOnDone;
  lab_->set("f1/old", {.drainErr = pipeline::ErrDrainReadingOn, .done = readOnDone});
  upsert(object("a", {{"f1", {{.key = "old", .source = "/logs/x"}}}}));
  settle();
  sink_->Delete("a");
  settle();
  const int plans = factories_["f1"]->plans.load();
  upsert(object("b", {{"f1", {{.key = "new", .source = "/logs/x"}}}}));
  waitPlans("f1", plans + 1);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(lab_->count("build f1/new@"), 0) << "a successor built while the old reader still read on";
  readOnDone.Close();
  settle();
  EXPECT_EQ(lab_->count("build f1/new@"), 1);
  EXPECT_EQ(logged("DEBUG", "f1/new for b waited for the previous owner of /logs/x"), 1);
}

// A unit whose source went while it drained owes only the settling of what
// its reading on leaves: it is settled as soon as that reading ends, not a
// retry interval later (the clock stands still here). A burst of deleted
// pods would otherwise keep every entry, its object and its units for the
// interval.
TEST_F(WatcherTest, AUnitOwedWhileReadingOnIsSettledAsSoonAsThatReadingEnds) {
  start();
  constexpr int kObjects = 50;
  core::Signal readOnDone;
  ASSERT_NO_FATAL_FAILURE(deleteObjectsReadingOn(kObjects, readOnDone));
  readOnDone.Close();
  // The retries are posted as each reading's end releases its source.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (counter(m_->drainRetries, "f1") < kObjects && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  settle();
  for (int i = 0; i < kObjects; ++i)
    EXPECT_FALSE(unit("o" + std::to_string(i), "f1", "logs")) << "o" << i << " kept for the retry interval";
  EXPECT_EQ(counter(m_->drainRetries, "f1"), kObjects);
  EXPECT_EQ(counter(m_->tailsUnread, "f1"), 0);
}

// Retries of many deleted units whose handlers still end in the background
// (drains parked behind a stalled output) do not wait for those ends on
// the task set's threads: an object added meanwhile is built at once.
TEST_F(WatcherTest, RetriesOfDeletedUnitsDoNotKeepANewUnitFromBeingBuilt) {
  start();
  constexpr int kObjects = 40;  // more than the task set has threads
  core::Signal stillEnding;
  lab_->set("f1/logs", {.drainErr = pipeline::ErrDrainCutByDeadline, .done = stillEnding});
  for (int i = 0; i < kObjects; ++i)
    upsert(object("o" + std::to_string(i), {{"f1", {{.key = "logs", .source = "/logs/" + std::to_string(i)}}}}));
  settle();
  for (int i = 0; i < kObjects; ++i) sink_->Delete("o" + std::to_string(i));
  settle();
  ASSERT_TRUE(unit("o0", "f1", "logs")->Owed);
  lab_->set("f1/logs", {.kind = behaviour::idle});
  // Every retry comes due.
  clock_.Advance(120s);
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until && !w_->Quiet(10ms)) {
  }
  upsert(object("new", {{"f1", {{.key = "fresh", .source = "/new"}}}}));
  EXPECT_TRUE(lab_->waitFor("build f1/fresh@", 30s)) << "the new object waited behind the retries";
  stillEnding.Close();
  // Their ends retry them, without waiting for the interval.
  const auto settledBy = std::chrono::steady_clock::now() + 30s;
  while (counter(m_->drainRetries, "f1") < kObjects && std::chrono::steady_clock::now() < settledBy)
    std::this_thread::sleep_for(1ms);
  settle();
  for (int i = 0; i < kObjects; ++i) EXPECT_FALSE(unit("o" + std::to_string(i), "f1", "logs")) << "o" << i;
}

// The end of the reading on retries a unit once: a retry that fails leaves
// it to the retry interval instead of trying again at once.
TEST_F(WatcherTest, AFailedRetryAtTheEndOfAReadingOnWaitsForTheInterval) {
  start();
  core::Signal readOnDone;
  lab_->set("f1/logs", {.drainErr = pipeline::ErrDrainReadingOn, .done = readOnDone});
  upsert(object("a", {{"f1", {{.key = "logs", .source = "/logs/a", .reads = "r1"}}}}));
  settle();
  sink_->Delete("a");
  settle();
  lab_->set("f1/logs", {.kind = behaviour::fail});
  readOnDone.Close();
  settle();
  std::this_thread::sleep_for(50ms);
  settle();
  // The first build and one retry.
  EXPECT_EQ(lab_->count("build f1/logs@r1"), 2);
  auto u = unit("a", "f1", "logs");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->Owed);
  lab_->set("f1/logs", {.kind = behaviour::idle});
  clock_.Advance(120s);
  settle();
  EXPECT_FALSE(unit("a", "f1", "logs"));
}

// ---- runs --------------------------------------------------------------------------

TEST_F(WatcherTest, RunsPilingUpAreEachReadByTheirOwnReaderInOrder) {
  start({"f1"}, [](Config& c) { c.MaxParallelBuilds = 1; });
  core::Signal slotHolder;
  lab_->set("f1/hog", {.buildGate = slotHolder});
  upsert(object("other", {{"f1", {{.key = "hog"}}}}));
  ASSERT_TRUE(lab_->waitFor("build f1/hog@"));
  // The container restarts three times while the only build slot is held.
  // Each run is planned (and its build abandoned for the next) before the
  // next restart is reported.
  upsert(object("c", {{"f1", {{.key = "logs", .source = "/c", .reads = "r1"}}}}));
  waitPlans("f1", 2);
  upsert(object("c", {{"f1", {{.key = "logs", .source = "/c", .reads = "r2", .before = "r1"}}}}));
  waitPlans("f1", 3);
  upsert(object("c", {{"f1", {{.key = "logs", .source = "/c", .reads = "r3", .before = "r2"}}}}));
  waitPlans("f1", 4);
  upsert(object("c", {{"f1", {{.key = "logs", .source = "/c", .reads = "r4", .before = "r3"}}}}));
  waitPlans("f1", 5);
  slotHolder.Close();
  settle();
  int r1 = lab_->index("build f1/logs@r1"), r2 = lab_->index("build f1/logs@r2"),
      r3 = lab_->index("build f1/logs@r3"), r4 = lab_->index("build f1/logs@r4");
  ASSERT_GE(r1, 0) << logs_.Text();
  EXPECT_LT(r1, r2);
  EXPECT_LT(r2, r3);
  EXPECT_LT(r3, r4);
  for (const char* r : {"r1", "r2", "r3"}) {
    EXPECT_EQ(lab_->count(std::string("build f1/logs@") + r), 1) << r;
    EXPECT_EQ(lab_->count(std::string("f1/logs@") + r + " drain-deadline"), 1) << r << " not read to its end";
  }
  EXPECT_GE(logged("DEBUG", "f1/logs for c reads another run first, by its own reader: logs (\"r1\")"), 1);
  auto u = unit("c", "f1", "logs");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->Running);
  EXPECT_EQ(u->Reads, "r4");
}

// ---- final states and losses --------------------------------------------------------

TEST_F(WatcherTest, ANeverReadUnitWhoseSourceIsGoneIsReportedOnce) {
  start();
  lab_->set("f1/logs", {.kind = behaviour::fail});
  keys_.insert("d");
  sink_->DeleteFinal(object("d", {{"f1", {{.key = "logs", .reads = "r1", .gone = "/nonexistent/quorvand/d"}}}}));
  settle();
  EXPECT_EQ(logged("WARN", "f1/logs for d was never read: its object was deleted before it was built, and "
                           "/nonexistent/quorvand/d was gone by the time it was [loss=unit_unread input=f1]"),
            1)
      << logs_.Text();
  EXPECT_EQ(counter(m_->unitsUnread, "f1"), 1);
  EXPECT_FALSE(w_->HasEntry("d"));
}

TEST_F(WatcherTest, AnUntrustedFinalStateWarnsOnce) {
  start();
  keys_.insert("d");
  auto fo = std::make_shared<finalTestObject>();
  fo->key = "d";
  fo->state = object("d", {{"f1", {{.key = "logs", .reads = "r1"}}}});
  fo->trusted = false;
  sink_->DeleteFinal(fo);
  settle();
  EXPECT_EQ(logged("WARN", "f1/logs for d was never read: its object was deleted before it was built, and how it was "
                           "configured when it went is not known, so it is not read [loss=unit_unread input=f1]"),
            1);
  EXPECT_EQ(counter(m_->unitsUnread, "f1"), 1);
  EXPECT_EQ(lab_->count("build f1/logs@r1"), 0);
}

TEST_F(WatcherTest, ADeletedObjectsUnreadRunIsReadAsAFinalUnit) {
  start({"f1"}, [](Config& c) { c.MaxParallelBuilds = 1; });
  core::Signal slotHolder;
  lab_->set("f1/hog", {.buildGate = slotHolder});
  upsert(object("other", {{"f1", {{.key = "hog"}}}}));
  ASSERT_TRUE(lab_->waitFor("build f1/hog@"));
  upsert(object("c", {{"f1", {{.key = "logs", .source = "/c", .reads = "r1"}}}}));
  waitPlans("f1", 2);
  sink_->Delete("c");
  slotHolder.Close();
  settle();
  // The run never built is read to its end by a reader of its own.
  EXPECT_EQ(lab_->count("build f1/logs@r1"), 1) << logs_.Text();
  EXPECT_EQ(lab_->count("f1/logs@r1 drain-deadline"), 1);
  EXPECT_EQ(lab_->count("f1/logs@r1 read-as-last"), 1);
  EXPECT_FALSE(w_->HasEntry("c"));
}

// ---- logs handed over between runs -------------------------------------------------

// The run before holds the next run's log open; the runtime deletes that log
// before the next run's reader is built. The object then goes with a final
// state naming the next run: the old reader leaves its run, handing the open
// log into the bequest, and the final unit is built over it.
class WatcherHandedLogsTest : public WatcherTest {
 protected:
  void SetUp() override {
    r2_ = (tmp_.path() / "r2.log").string();
    std::string text;
    for (int i = 0; i < 5; ++i) text += "r2 line " + std::to_string(i) + "\n";
    tmp_.Write("r2.log", text);
  }

  // c runs r1, which holds r2's log open; the runtime deletes r2's log
  // (unless told not to), and c goes with r2 as its final state.
  void runThenGo(bool deleteLog, spec final) {
    auto held = std::make_shared<heldLogs>();
    lab_->set("f1/logs@r1", {.leave = held});
    upsert(object("c", {{"f1", {{.key = "logs", .source = "/c", .reads = "r1", .handed = true}}}}));
    settle();
    held->hold(r2_);
    if (deleteLog) std::filesystem::remove(r2_);
    sink_->DeleteFinal(object("c", {{"f1", {final}}}));
  }
  static spec finalRun() {
    return {.key = "logs", .source = "/c", .reads = "r2", .before = "r1", .handed = true};
  }

  int linesRead() {
    int n = 0;
    for (int i = 0; i < 5; ++i) n += lab_->count("line r2 line " + std::to_string(i));
    return n;
  }
  std::string handedUnreadLine() {
    return "f1/logs for c: the logs of its run the runtime deleted, held open by the reader of the run before and "
           "handed over, are let go of unread: its reader was not built in time [loss=unit_unread input=f1]";
  }

  testsupport::TempDir tmp_;
  std::string r2_;
};

TEST_F(WatcherHandedLogsTest, ADeletedLogHandedOverIsReadByTheFinalUnit) {
  start();
  runThenGo(true, finalRun());
  settle();
  EXPECT_EQ(logged("DEBUG", "f1/logs for c reads another run now; the one it read goes as logs (\"r1\")"), 1);
  EXPECT_EQ(lab_->count("f1/logs@r1 leave r2"), 1);
  EXPECT_EQ(lab_->count("build-handed f1/logs@r2 1"), 1) << logs_.Text();
  EXPECT_EQ(lab_->count("handed " + r2_ + " deleted"), 1);
  EXPECT_LT(lab_->index("f1/logs@r1 leave r2"), lab_->index("build-handed f1/logs@r2 1"));
  EXPECT_EQ(linesRead(), 5) << "the deleted log was not read from the handed descriptor";
  // It reads last and is drained to its end.
  EXPECT_EQ(lab_->count("f1/logs@r2 read-as-last"), 1);
  EXPECT_EQ(lab_->count("f1/logs@r2 drain-deadline"), 1);
  EXPECT_EQ(logs_.Count(" [loss="), 0);
  EXPECT_EQ(counter(m_->unitsUnread, "f1"), 0);
  EXPECT_EQ(openDescriptorsOf(r2_), 0) << "a handed descriptor was left open";
  EXPECT_FALSE(w_->HasEntry("c"));
}

TEST_F(WatcherHandedLogsTest, AFailedBuildLetsTheDeletedLogGoAndCountsItOnce) {
  start();
  lab_->set("f1/logs@r2", {.kind = behaviour::fail});
  runThenGo(true, finalRun());
  settle();
  EXPECT_EQ(lab_->count("build-handed f1/logs@r2 1"), 1);
  EXPECT_EQ(logged("WARN", handedUnreadLine()), 1) << logs_.Text();
  EXPECT_EQ(counter(m_->unitsUnread, "f1"), 1);
  EXPECT_EQ(openDescriptorsOf(r2_), 0) << "a handed descriptor was left open";
  auto u = unit("c", "f1", "logs");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->Owed);
  EXPECT_FALSE(u->Unread) << "the loss is counted once, not again when the unit is settled";
  // Repays that fail again, and then one that finds nothing to run, count
  // nothing more. The failed final build already stretched the delay.
  EXPECT_EQ(logged("DEBUG", "keeping c: 1 units owe a drain, retrying in 2m0s"), 1);
  clock_.Advance(120s);
  settle();
  EXPECT_EQ(lab_->count("build f1/logs@r2"), 1);
  lab_->set("f1/logs@r2", {.kind = behaviour::idle});
  clock_.Advance(240s);
  settle();
  EXPECT_FALSE(w_->HasEntry("c")) << logs_.Text();
  EXPECT_EQ(counter(m_->unitsUnread, "f1"), 1);
  EXPECT_EQ(logs_.Count(" [loss="), 1);
}

TEST_F(WatcherHandedLogsTest, ALogStillOnDiskIsNotALossWhenTheBuildFails) {
  start();
  lab_->set("f1/logs@r2", {.kind = behaviour::fail});
  runThenGo(false, finalRun());
  settle();
  EXPECT_EQ(lab_->count("handed " + r2_ + " linked"), 1);
  EXPECT_EQ(logs_.Count("let go of unread"), 0);
  EXPECT_EQ(counter(m_->unitsUnread, "f1"), 0);
  auto u = unit("c", "f1", "logs");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->Owed);
  EXPECT_TRUE(u->Unread);
  // The repay reads the run by its name.
  lab_->set("f1/logs@r2", {});
  clock_.Advance(120s);
  settle();
  EXPECT_EQ(lab_->count("f1/logs@r2 read-as-last"), 1);
  EXPECT_EQ(lab_->count("f1/logs@r2 drain-deadline"), 1) << logs_.Text();
  EXPECT_FALSE(w_->HasEntry("c"));
  EXPECT_EQ(logs_.Count(" [loss="), 0);
}

TEST_F(WatcherHandedLogsTest, ABuildThatFailsOverAGoneRunCountsItAsNeverRead) {
  start();
  lab_->set("f1/logs@r2", {.kind = behaviour::fail});
  spec final = finalRun();
  final.gone = r2_;
  runThenGo(true, final);
  settle();
  EXPECT_EQ(logged("WARN", "f1/logs for c was never read: its object was deleted before it was built, and " + r2_ +
                               " was gone by the time it was [loss=unit_unread input=f1]"),
            1)
      << logs_.Text();
  EXPECT_EQ(logs_.Count("let go of unread"), 0);
  EXPECT_EQ(counter(m_->unitsUnread, "f1"), 1);
  EXPECT_EQ(openDescriptorsOf(r2_), 0);
  EXPECT_FALSE(w_->HasEntry("c"));
}

TEST_F(WatcherHandedLogsTest, AFinalReadGivenUpLetsTheHandedLogGoAndCountsIt) {
  start();
  core::Signal drainGate;
  lab_->set("f1/logs@r1", {});
  auto held = std::make_shared<heldLogs>();
  lab_->set("f1/logs@r1", {.drainGate = drainGate, .leave = held});
  upsert(object("c", {{"f1", {{.key = "logs", .source = "/c", .reads = "r1", .handed = true}}}}));
  settle();
  held->hold(r2_);
  std::filesystem::remove(r2_);
  sink_->DeleteFinal(object("c", {{"f1", {finalRun()}}}));
  // While the old reader still drains, the object is back: the final read
  // waiting behind it gives up, with the deleted log handed to it.
  ASSERT_TRUE(lab_->waitFor("f1/logs@r1 drain-deadline"));
  upsert(object("c", {{"f1", {{.key = "logs", .source = "/c", .reads = "r2", .before = "r1", .handed = true}}}}));
  for (int i = 0; i < 30000 && logs_.Count("let go of unread") == 0; ++i) std::this_thread::sleep_for(1ms);
  drainGate.Close();
  settle();
  EXPECT_EQ(logged("WARN", handedUnreadLine()), 1) << logs_.Text();
  EXPECT_EQ(counter(m_->unitsUnread, "f1"), 1);
  EXPECT_EQ(openDescriptorsOf(r2_), 0);
  EXPECT_EQ(logged("INFO", "watching c again"), 1);
  // The owed unit of the run is repaid and keeps running.
  auto u = unit("c", "f1", "logs");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->Running);
  EXPECT_EQ(u->Reads, "r2");
}

TEST_F(WatcherHandedLogsTest, AnEarlierRunsReaderHandsItsHeldLogToTheFinalUnit) {
  start({"f1"}, [](Config& c) { c.MaxParallelBuilds = 1; });
  core::Signal slotHolder;
  lab_->set("f1/hog", {.buildGate = slotHolder});
  upsert(object("other", {{"f1", {{.key = "hog"}}}}));
  ASSERT_TRUE(lab_->waitFor("build f1/hog@"));
  // Two runs planned while the only build slot is held; the second run's
  // reader, once built, holds the third run's log, which the runtime deletes.
  std::string r3 = (tmp_.path() / "r3.log").string();
  tmp_.Write("r3.log", "r3 line 0\nr3 line 1\n");
  auto held = std::make_shared<heldLogs>();
  held->hold(r3);
  std::filesystem::remove(r3);
  lab_->set("f1/logs@r2", {.leave = held});
  upsert(object("c", {{"f1", {{.key = "logs", .source = "/c", .reads = "r1", .handed = true}}}}));
  waitPlans("f1", 2);
  upsert(object("c", {{"f1", {{.key = "logs", .source = "/c", .reads = "r2", .before = "r1", .handed = true}}}}));
  waitPlans("f1", 3);
  // Gone, with a third run as its final state.
  sink_->DeleteFinal(
      object("c", {{"f1", {{.key = "logs", .source = "/c", .reads = "r3", .before = "r2", .handed = true}}}}));
  waitPlans("f1", 4);
  slotHolder.Close();
  settle();
  int r1 = lab_->index("build f1/logs@r1"), r2 = lab_->index("build f1/logs@r2"),
      r3b = lab_->index("build-handed f1/logs@r3 1");
  ASSERT_GE(r1, 0) << logs_.Text();
  EXPECT_LT(r1, r2);
  EXPECT_LT(r2, r3b) << logs_.Text();
  EXPECT_EQ(lab_->count("f1/logs@r1 leave r3"), 1);
  EXPECT_EQ(lab_->count("f1/logs@r2 leave r3"), 1);
  EXPECT_EQ(lab_->count("handed " + r3 + " deleted"), 1);
  EXPECT_EQ(lab_->count("line r3 line 0") + lab_->count("line r3 line 1"), 2);
  EXPECT_EQ(lab_->count("f1/logs@r3 read-as-last"), 1);
  EXPECT_EQ(logs_.Count(" [loss="), 0);
  EXPECT_EQ(openDescriptorsOf(r3), 0);
  EXPECT_FALSE(w_->HasEntry("c"));
}

// ---- shutdown -----------------------------------------------------------------------

TEST_F(WatcherTest, ShutdownClosesRunningUnitsWithoutDrainingAndRepaysOwedOnes) {
  start();
  lab_->set("f1/owed", {.drainErr = pipeline::ErrDrainCutByDeadline});
  upsert(object("a", {{"f1", {{.key = "run", .source = "/a"}}}}));
  upsert(object("b", {{"f1", {{.key = "owed", .source = "/b"}}}}));
  settle();
  sink_->Delete("b");
  settle();
  ASSERT_TRUE(unit("b", "f1", "owed")->Owed);
  lab_->set("f1/owed", {});
  closeDriving();
  EXPECT_EQ(lab_->count("f1/run@ close"), 1);
  EXPECT_EQ(lab_->count("f1/run@ drain-deadline"), 0);
  // The owed tail was built again and drained within the shutdown deadline.
  EXPECT_EQ(lab_->count("build f1/owed@"), 2);
  EXPECT_EQ(lab_->count("f1/owed@ drain-deadline"), 2);
  EXPECT_EQ(gauges("f1"), (gaugeView{0, 0, 0, 0}));
  EXPECT_EQ(objects(), 0);
}

TEST_F(WatcherTest, ShutdownReportsWhatStillOwesAndWhatWasNotDrained) {
  start();
  lab_->set("f1/owed", {.drainErr = pipeline::ErrDrainCutByDeadline});
  upsert(object("b", {{"f1", {{.key = "owed", .source = "/b"}}}}));
  settle();
  sink_->Delete("b");
  settle();
  closeDriving();
  // The stop drained it once more and was cut: its object is gone, so the
  // first warning of that drain tells the loss, once.
  EXPECT_EQ(logged("WARN", "draining f1/owed for b did not finish within its deadline; its object is gone, so what "
                           "it left unacknowledged is not read again [loss=tail_unread input=f1]"),
            1)
      << logs_.Text();
  EXPECT_EQ(logs_.Count("still owes a drain at shutdown"), 0) << logs_.Text();
  EXPECT_EQ(counter(m_->tailsUnread, "f1"), 1);
  EXPECT_EQ(gauges("f1"), (gaugeView{0, 0, 0, 0}));
}

// A deleted unit's drain begun before the stop keeps its own deadline (the
// drain timeout) behind an output that takes nothing; the stop brings it
// forward to its own bound, so the stop ends and the cut is told and
// counted.
TEST_F(WatcherTest, AStopBringsForwardTheDeadlineOfADrainBegunBeforeIt) {
  // The source has more, which the drain waits for until its deadline.
  auto out = aDeletedUnitDrainingBehindAStalledOutput();
  if (HasFailure()) return;
  std::atomic<bool> closed{false};
  std::jthread closing([&] {
    (void)w_->Close();
    closed = true;
  });
  // Far less than the drain's own deadline passes on the clock.
  for (int i = 0; i < 3000 && !closed; ++i) {
    std::this_thread::sleep_for(1ms);
    clock_.Advance(20ms);
  }
  EXPECT_TRUE(closed.load()) << "the stop waited for the drain's own deadline\n" << logs_.Text();
  // Lets the test end either way.
  for (int i = 0; i < 30000 && !closed; ++i) {
    std::this_thread::sleep_for(1ms);
    clock_.Advance(1min);
  }
  closing.join();
  // Cut at the stop's deadline, its object gone: nothing reads it again,
  // and the first warning says so.
  EXPECT_EQ(logged("WARN", "draining f1/logs for d did not finish within its deadline; its object is gone, so what "
                           "it left unacknowledged is not read again [loss=tail_unread input=f1]"),
            1)
      << logs_.Text();
  EXPECT_EQ(logs_.Count("read again from the acknowledged position"), 0) << logs_.Text();
  EXPECT_EQ(counter(m_->drainsCut, "f1"), 1);
  // What the cut left of the deleted object is given up, told and counted.
  EXPECT_EQ(logs_.Count(" [loss=tail_unread input=f1]"), 1) << logs_.Text();
  EXPECT_EQ(counter(m_->tailsUnread, "f1"), 1);
}


// A stop over several deleted units behind an output that takes nothing
// ends by one deadline: drains begun before it (brought forward), and the
// repay of an owed unit that the stop itself drains, each read or cut by
// the stop's deadline and then wait for the output no longer than it, so
// the waits do not add up.
TEST_F(WatcherTest, AStopOverSeveralDeletedUnitsBehindAStalledOutputEndsByOneDeadline) {
  // "owed" reads its source to the end; the others wait for more until
  // their drain is cut.
  auto out = startBehindAStalledOutput([](const std::string& key) { return key == "owed"; });
  upsert(object("o", {{"f1", {{.key = "owed", .source = "/o"}}}}));
  upsert(object("d1", {{"f1", {{.key = "logs1", .source = "/d1"}}}}));
  upsert(object("d2", {{"f1", {{.key = "logs2", .source = "/d2"}}}}));
  settle();
  ASSERT_TRUE(out->WaitPublished(3));
  // Its drain reads to the end and waits out its settle window: owed.
  sink_->Delete("o");
  for (int i = 0; i < 30000 && !(unit("o", "f1", "owed") && unit("o", "f1", "owed")->Owed); ++i) {
    std::this_thread::sleep_for(1ms);
    clock_.Advance(20ms);
  }
  ASSERT_TRUE(unit("o", "f1", "owed") && unit("o", "f1", "owed")->Owed) << logs_.Text();
  sink_->Delete("d1");
  sink_->Delete("d2");
  for (int i = 0; i < 30000 && logs_.Count("draining f1/logs") < 2; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(logs_.Count("draining f1/logs"), 2) << logs_.Text();

  // The stop's bound is 10 s; a wait for the output after it would make 20.
  EXPECT_TRUE(closesWithin(10500ms)) << logs_.Text();
  // The owed unit was read again within the stop, and what every cut left
  // of the deleted objects is given up, told and counted.
  EXPECT_EQ(lab_->count("build f1/owed@"), 2);
  EXPECT_EQ(logs_.Count(" [loss=tail_unread input=f1]"), 3) << logs_.Text();
  EXPECT_EQ(counter(m_->tailsUnread, "f1"), 3);
  out->RefuseHeld();
}

// The process's stop, begun before the watcher's close, bounds it: the
// watcher's drains end by the stop's deadline, not by a bound of their own
// counted from the watcher's close, so what closes after it keeps its share.
TEST_F(WatcherTest, TheProcessStopsDeadlineBoundsTheWatchersStop) {
  auto out = aDeletedUnitDrainingBehindAStalledOutput();
  if (HasFailure()) return;
  struct stopScope {
    ~stopScope() { pipeline::EndStop(); }
  } endsStop;
  pipeline::BeginStop(clock_.Now() + 3s);
  EXPECT_TRUE(closesWithin(3500ms)) << logs_.Text();
  EXPECT_EQ(counter(m_->tailsUnread, "f1"), 1);
  out->RefuseHeld();
}

// A source cancelled inside a look-up that never answers (an API server
// partitioned away) does not hold the stop: the close waits for it up to
// the stop's deadline, then goes on without it, and what the source
// converts after that is not taken.
TEST_F(WatcherTest, AStopWhoseSourceBlocksInALookUpEndsByTheStopsBound) {
  core::Signal answered;
  source_->onStop = [answered](Sink& sink) {
    answered.Wait();
    sink.DeleteFinal(object("late", {{"f1", {{.key = "logs", .source = "/late"}}}}));
  };
  start();
  upsert(object("a", {{"f1", {{.key = "logs", .source = "/a"}}}}));
  settle();
  std::atomic<bool> closed{false};
  std::jthread closing([&] {
    (void)w_->Close();
    closed = true;
  });
  // The clock moves only once the close has set its bound on it: moved
  // before (a close thread slow to start on a busy machine), the bound
  // would lie past the time the clock is moved to, and never come.
  for (int i = 0; i < 30000 && logs_.Count("closing: waiting for the source") == 0; ++i)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(logs_.Count("closing: waiting for the source"), 1) << logs_.Text();
  const bool inTime = testsupport::EndsWithoutMoreClock(clock_, [&] { return closed.load(); },
                                                        clock_.Steady() + pipeline::kStopBound + 500ms, 20ms);
  answered.Close();
  closing.join();
  EXPECT_TRUE(inTime) << logs_.Text();
  EXPECT_EQ(logged("WARN", "closing: the source had not ended by the stop's deadline; not waiting for it any longer "
                           "(what it had not handed over is listed again by the next process)"),
            1)
      << logs_.Text();
  // The daemon learns that something let go still runs, and ends the
  // process without destroying it.
  EXPECT_TRUE(pipeline::LetGoAtStop());
  w_.reset();  // joins the source
  EXPECT_EQ(logs_.Count("closing late"), 0) << logs_.Text();
}

TEST_F(WatcherTest, AnObjectGoneDuringShutdownIsDrainedAsTheLastReaderAndReported) {
  source_->onStop = [](Sink& sink) { sink.DeleteFinal(object("d", {{"f1", {{.key = "logs", .source = "/d"}}}})); };
  start({"f1"}, [](Config& c) { c.ShutdownDrainTimeout = -1s; });
  lab_->set("f1/logs", {.drainErr = pipeline::ErrDrainCutByDeadline});
  upsert(object("d", {{"f1", {{.key = "logs", .source = "/d"}}}}));
  settle();
  (void)w_->Close();
  // No shutdown deadline configured: the drain has the stop's own.
  EXPECT_EQ(lab_->count("f1/logs@ read-as-last"), 1);
  EXPECT_EQ(lab_->count("f1/logs@ drain-deadline"), 1) << logs_.Text();
  EXPECT_EQ(logged("WARN", "draining f1/logs for d did not finish within its deadline; its object is gone, so what "
                           "it left unacknowledged is not read again [loss=tail_unread input=f1]"),
            1)
      << logs_.Text();
  EXPECT_EQ(logs_.Count("was not drained to its end at shutdown"), 0) << logs_.Text();
  EXPECT_EQ(counter(m_->tailsUnread, "f1"), 1);
  EXPECT_EQ(gauges("f1"), (gaugeView{0, 0, 0, 0}));
}

// A stop that lands before a deleted object's close: the unit's drain
// finds its source gone and returns at once to read on in the background
// (an empty container log whose folder went first). What it left is
// judged once that reading has ended, not as the drain returns: nothing is
// told of a reading on that delivered all it read, and one that has not
// ended by the stop's deadline is judged then, the stop ending by it: told
// unless it has delivered all it read and only the write of its positions
// waits (for a disk that hangs).
struct readingOnAtStopCase {
  const char* name;
  // The reading on ends before the stop's deadline.
  bool ends;
  // What it read was all acknowledged.
  bool delivered;
  // It says so before its end.
  bool deliveredBeforeDone;
  int told;
};

class WatcherReadingOnAtStopTest : public WatcherTest, public ::testing::WithParamInterface<readingOnAtStopCase> {};

TEST_P(WatcherReadingOnAtStopTest, ATailIsJudgedOnceTheReadingOnEnded) {
  const auto& c = GetParam();
  core::Signal readOnDone;
  source_->onStop = [](Sink& sink) { sink.DeleteFinal(object("d", {{"f1", {{.key = "logs", .source = "/d"}}}})); };
  start({"f1"}, [](Config& conf) { conf.ShutdownDrainTimeout = 5s; });
  lab_->set("f1/logs", {.drainErr = pipeline::ErrDrainReadingOn,
                        .done = readOnDone,
                        .delivered = c.delivered,
                        .deliveredBeforeDone = c.deliveredBeforeDone});
  upsert(object("d", {{"f1", {{.key = "logs", .source = "/d"}}}}));
  settle();
  const std::string tag = " [loss=tail_unread input=f1]";
  if (!c.ends) {
    EXPECT_TRUE(closesWithin(5s + 500ms)) << logs_.Text();
    readOnDone.Close();
  } else {
    std::atomic<bool> closed{false};
    std::jthread closing([&] {
      (void)w_->Close();
      closed = true;
    });
    // The reading on ends on any way out, before the close is joined.
    struct ender {
      core::Signal s;
      ~ender() { s.Close(); }
    } endsReading{readOnDone};
    const std::string early = "draining f1/logs for d returned early";
    for (int i = 0; i < 30000 && logs_.Count(early) == 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(logs_.Count(early), 1) << logs_.Text();
    // Told, if at all, as the drain returned: right behind the line above.
    for (int i = 0; i < 200 && logs_.Count(tag) == 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(logs_.Count(tag), 0) << "told before its reading on ended\n" << logs_.Text();
    readOnDone.Close();
    for (int i = 0; i < 30000 && !closed; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(closed.load()) << "the close waited for more than the reading on\n" << logs_.Text();
  }
  EXPECT_EQ(logged("WARN", "f1/logs for d was not drained to its end at shutdown; its object is gone, so what it left "
                           "unacknowledged is not read again" + tag),
            c.told)
      << logs_.Text();
  EXPECT_EQ(counter(m_->tailsUnread, "f1"), c.told);
  EXPECT_EQ(lab_->count("f1/logs@ owner-told-loss"), c.told);
}

INSTANTIATE_TEST_SUITE_P(Cases, WatcherReadingOnAtStopTest,
                         ::testing::Values(readingOnAtStopCase{"DeliveredAll", true, true, false, 0},
                                           readingOnAtStopCase{"LeftSomeUnacknowledged", true, false, false, 1},
                                           readingOnAtStopCase{"StillReadingAtTheDeadline", false, true, false, 1},
                                           readingOnAtStopCase{"OnlyItsPositionsLeftAtTheDeadline", false, true, true,
                                                               0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Many deleted objects' units given up at a stop: each counted and told
// with its tag (a few in full, the rest in one summary), and none said to
// be read again, as nothing observes a deleted object after this process.
TEST_F(WatcherTest, TailsOfDeletedObjectsGivenUpAtAStopAreToldAsLostAFewInFull) {
  constexpr int kObjects = 8;
  source_->onStop = [](Sink& sink) {
    for (int i = 0; i < kObjects; ++i) {
      const std::string k = "d" + std::to_string(i);
      sink.DeleteFinal(object(k, {{"f1", {{.key = "logs", .source = "/" + k}}}}));
    }
  };
  start({"f1"}, [](Config& c) { c.ShutdownDrainTimeout = -1s; });
  lab_->set("f1/logs", {.drainErr = pipeline::ErrDrainCutByDeadline});
  for (int i = 0; i < kObjects; ++i) {
    const std::string k = "d" + std::to_string(i);
    upsert(object(k, {{"f1", {{.key = "logs", .source = "/" + k}}}}));
  }
  settle();
  (void)w_->Close();
  EXPECT_EQ(lab_->count("f1/logs@ drain-deadline"), kObjects);
  EXPECT_EQ(counter(m_->tailsUnread, "f1"), kObjects);
  EXPECT_EQ(logs_.Count("its object is gone, so what it left unacknowledged is not read again [loss=tail_unread "
                        "input=f1]"),
            pipeline::ReportLimiter::kInFull)
      << logs_.Text();
  EXPECT_EQ(summedUp(kTailsSummary), kObjects - pipeline::ReportLimiter::kInFull) << logs_.Text();
  EXPECT_EQ(logs_.Count("read again from"), 0) << logs_.Text();
  EXPECT_EQ(logs_.Count("read again only if"), 0) << logs_.Text();
}

TEST_F(WatcherTest, AnOwedUnitBehindAReaderThatDoesNotLetGoInTimeIsReportedAtShutdown) {
  start();
  core::Signal closeGate;
  lab_->set("f1/a", {.closeGate = closeGate});
  lab_->set("f1/b", {.drainErr = pipeline::ErrDrainCutByDeadline});
  upsert(object("o", {{"f1", {{.key = "a", .source = "/s"}, {.key = "b", .source = "/s"}}}}));
  settle();
  upsert(object("o", {{"f1", {{.key = "a", .source = "/s"}}}}));
  settle();
  ASSERT_TRUE(unit("o", "f1", "b")->Owed);
  std::jthread release([&] {
    // Lets the first reader go only after the shutdown deadline passed.
    lab_->waitFor("f1/a@ close");
    for (int i = 0; i < 3000 && logs_.Count("behind a reader of") == 0; ++i) std::this_thread::sleep_for(1ms);
    closeGate.Close();
  });
  closeDriving();
  EXPECT_EQ(logged("WARN", "f1/b for o still owes a drain at shutdown, behind a reader of /s that did not let go in "
                           "time; what it left unacknowledged is read again only if the next process observes the "
                           "object"),
            1)
      << logs_.Text();
  EXPECT_EQ(gauges("f1"), (gaugeView{0, 0, 0, 0}));
}

// More units than the task set has threads owe a drain while they read on
// when the shutdown comes: each one's settling waits for its reading to
// end. The end of a reading must release its source without a thread of
// the set, every one of which may be waiting so; otherwise the units are
// settled only by the shutdown deadline, as still owing.
TEST_F(WatcherTest, AtShutdownUnitsOwedWhileReadingOnAreRepaidAsTheirReadingEnds) {
  start();
  constexpr int kObjects = 50;
  core::Signal readOnDone;
  ASSERT_NO_FATAL_FAILURE(deleteObjectsReadingOn(kObjects, readOnDone));
  std::jthread ending([&] {
    // Once the shutdown's settling waits, well before its deadline (10 s
    // of a clock driven 10 ms a millisecond).
    std::this_thread::sleep_for(200ms);
    readOnDone.Close();
  });
  closeDriving();
  EXPECT_EQ(logs_.Count("still owes a drain at shutdown"), 0) << logs_.Text().substr(0, 2000);
  EXPECT_EQ(counter(m_->drainRetries, "f1"), kObjects);
  EXPECT_EQ(gauges("f1"), (gaugeView{0, 0, 0, 0}));
}

TEST_F(WatcherTest, ANeverReadUnitStillUnreadAtShutdownIsReported) {
  source_->onStop = [](Sink& sink) {
    sink.DeleteFinal(object("d", {{"f1", {{.key = "logs", .source = "/d", .reads = "r1"}}}}));
  };
  start();
  lab_->set("f1/logs", {.kind = behaviour::fail});
  keys_.insert("d");
  closeDriving();
  EXPECT_EQ(logged("WARN", "f1/logs for d was never read, and at shutdown still is not; its object is gone, so "
                           "nothing will read it [loss=unit_unread input=f1]"),
            1)
      << logs_.Text();
  EXPECT_EQ(gauges("f1"), (gaugeView{0, 0, 0, 0}));
}

// ---- re-entry -----------------------------------------------------------------------

TEST_F(WatcherTest, SinkCallsFromPlanAndFromAHandlersCloseDoNotDeadlock) {
  start();
  std::atomic<int> reentered{0};
  factories_["f1"]->onPlan = [&] {
    if (reentered++ == 0) sink_->Upsert(object("side", {{"f1", {}}}));
  };
  keys_.insert("side");
  lab_->set("f1/logs", {.onClose = [&] { sink_->Upsert(object("side", {{"f1", {}}})); }});
  upsert(object("a", {{"f1", {{.key = "logs"}}}}));
  settle();
  sink_->Delete("a");
  settle();
  EXPECT_FALSE(w_->HasEntry("a"));
  EXPECT_TRUE(w_->HasEntry("side"));
}


// ---- many objects at once ------------------------------------------------------------

TEST_F(WatcherTest, AFloodOfObjectsRunsOnAFixedNumberOfThreadsAndBuildsEveryOne) {
  start();
  core::Signal gate;
  lab_->set("f1/logs", {.buildGate = gate});
  constexpr int kObjects = 300;
  for (int i = 0; i < kObjects; ++i)
    upsert(object("o" + std::to_string(i), {{"f1", {{.key = "logs", .source = "/logs/" + std::to_string(i)}}}}));
  // Four builds hold their slots; the other transitions wait for one.
  for (int i = 0; i < 30000 && lab_->events().size() < 4; ++i) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(lab_->events().size(), 4u) << "more builds at once than the build slots";
  EXPECT_LE(w_->Threads(), taskSet::kMaxThreads);
  gate.Close();
  settle();
  for (int i = 0; i < kObjects; ++i) {
    auto u = unit("o" + std::to_string(i), "f1", "logs");
    ASSERT_TRUE(u && u->Running) << i;
  }
  for (int i = 0; i < kObjects; ++i) sink_->Delete("o" + std::to_string(i));
  settle();
  EXPECT_EQ(lab_->count("f1/logs@ closed"), kObjects);
  EXPECT_LE(w_->PeakThreads(), taskSet::kMaxThreads);
}

// More objects than the task set has threads take over sources whose
// previous owner, a deleted object's unit, still drains. Each build waits
// for that owner without holding a thread: the set stays within its cap,
// and every build runs once its source is let go.
TEST_F(WatcherTest, BuildsWaitingForTheirSourcesPreviousOwnerHoldNoThreadAndRunOnceItLetsGo) {
  start();
  constexpr int kSources = static_cast<int>(taskSet::kMaxThreads) + 8;
  core::Signal drainGate;
  std::vector<spec> held;
  for (int i = 0; i < kSources; ++i) {
    held.push_back({.key = "old" + std::to_string(i), .source = "/logs/" + std::to_string(i)});
    lab_->set("f1/old" + std::to_string(i), {.drainGate = drainGate});
  }
  upsert(object("holder", {{"f1", held}}));
  settle();
  sink_->Delete("holder");
  ASSERT_TRUE(lab_->waitFor("f1/old0@ drain-deadline"));
  const int plans = factories_["f1"]->plans.load();
  for (int i = 0; i < kSources; ++i)
    upsert(object("w" + std::to_string(i), {{"f1", {{.key = "new", .source = "/logs/" + std::to_string(i)}}}}));
  waitPlans("f1", plans + kSources);
  // Every build found its source held: each waits, by registration or (as
  // this test guards against) on a thread beyond the set's cap.
  for (int i = 0; i < 30000; ++i) {
    if (logs_.Count("waits for the previous owner of") >= kSources) break;
    if (w_->Threads() > taskSet::kMaxThreads) break;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_LE(w_->Threads(), taskSet::kMaxThreads) << "a thread waits for each source's previous owner";
  EXPECT_EQ(lab_->count("build f1/new@"), 0) << "built while the previous owner still held the source";
  drainGate.Close();
  settle();
  EXPECT_EQ(lab_->count("build f1/new@"), kSources);
  for (int i = 0; i < kSources; ++i) {
    auto u = unit("w" + std::to_string(i), "f1", "new");
    ASSERT_TRUE(u && u->Running) << i;
  }
  EXPECT_EQ(logs_.Count("waited for the previous owner of"), kSources);
  EXPECT_LE(w_->PeakThreads(), taskSet::kMaxThreads);
}

// At a stop, more deleted objects than the task set has threads owe a
// drain over sources that live objects' units hold, whose closes take a
// while. Each repay waits for that unit without a thread, and is made as
// soon as it let go, well before the stop's deadline.
TEST_F(WatcherTest, AtShutdownRepaysWaitingForAnotherObjectsUnitHoldNoThreadAndRunOnceItLetsGo) {
  constexpr int kSources = static_cast<int>(taskSet::kMaxThreads) + 8;
  core::Signal closeGate;
  ASSERT_NO_FATAL_FAILURE(oweDrainsOverSourcesLiveUnitsHold(kSources, closeGate));
  const int64_t retries = counter(m_->drainRetries, "f1");
  std::atomic<size_t> threads{0};
  std::jthread release([&] {
    // Once every repay found its source held (or, as this test guards
    // against, the waits took threads beyond the cap).
    for (int i = 0; i < 30000; ++i) {
      threads = std::max<size_t>(threads, w_->Threads());
      if (logs_.Count("waits for the previous owner of") >= kSources) break;
      if (w_->Threads() > taskSet::kMaxThreads) break;
      std::this_thread::sleep_for(1ms);
    }
    threads = std::max<size_t>(threads, w_->Threads());
    closeGate.Close();
  });
  closeDriving();
  release.join();
  EXPECT_LE(threads.load(), taskSet::kMaxThreads) << "a thread waits for each source's previous owner";
  EXPECT_EQ(logs_.Count("still owes a drain at shutdown"), 0) << logs_.Text().substr(0, 3000);
  EXPECT_EQ(counter(m_->drainRetries, "f1") - retries, kSources);
  EXPECT_EQ(logs_.Count("waited for the previous owner of"), kSources);
  EXPECT_LE(w_->PeakThreads(), taskSet::kMaxThreads);
  EXPECT_EQ(gauges("f1"), (gaugeView{0, 0, 0, 0}));
}

// The same, but the units in the way let go only after the stop's
// deadline: the waiting transitions are resumed by the deadline itself, and
// each repay still owed is told and counted as lost.
TEST_F(WatcherTest, AtShutdownRepaysStillWaitingForAnotherObjectsUnitAtTheDeadlineAreToldLost) {
  constexpr int kSources = 3;
  core::Signal closeGate;
  ASSERT_NO_FATAL_FAILURE(oweDrainsOverSourcesLiveUnitsHold(kSources, closeGate));
  const int64_t tails = counter(m_->tailsUnread, "f1");
  std::jthread release([&] {
    // Only once the deadline told every repay still waiting.
    for (int i = 0; i < 30000 && logs_.Count("still owes a drain at shutdown") < kSources; ++i)
      std::this_thread::sleep_for(1ms);
    closeGate.Close();
  });
  closeDriving();
  release.join();
  EXPECT_EQ(logs_.Count("waited for the previous owner of"), 0);
  EXPECT_EQ(logs_.Count("still owes a drain at shutdown; its object is gone, so what it left unacknowledged is not "
                        "read again [loss=tail_unread input=f1]"),
            kSources)
      << logs_.Text().substr(0, 3000);
  EXPECT_EQ(counter(m_->tailsUnread, "f1") - tails, kSources);
  EXPECT_EQ(gauges("f1"), (gaugeView{0, 0, 0, 0}));
}

// An object first seen deleted as the stop comes needs its final state's
// unit read, over a source another object's unit holds until its close
// ends: the final read waits for that close without a thread and is made
// once it let go.
TEST_F(WatcherTest, AFinalReadAtShutdownWaitsForTheSourcesOwnerAndIsMadeOnceItLetsGo) {
  source_->onStop = [](Sink& sink) { sink.DeleteFinal(object("d", {{"f1", {{.key = "logs", .source = "/s"}}}})); };
  start();
  keys_.insert("d");
  core::Signal closeGate;
  lab_->set("f1/live", {.closeGate = closeGate});
  upsert(object("h", {{"f1", {{.key = "live", .source = "/s"}}}}));
  settle();
  std::jthread release([&] {
    for (int i = 0; i < 30000 && logs_.Count("f1/logs for d waits for the previous owner of /s") == 0; ++i)
      std::this_thread::sleep_for(1ms);
    closeGate.Close();
  });
  closeDriving();
  release.join();
  EXPECT_EQ(logged("DEBUG", "f1/logs for d waited for the previous owner of /s"), 1) << logs_.Text().substr(0, 3000);
  EXPECT_LT(lab_->index("f1/live@ closed"), lab_->index("build f1/logs@"));
  EXPECT_EQ(lab_->count("f1/logs@ read-as-last"), 1);
  EXPECT_EQ(counter(m_->unitsUnread, "f1") + counter(m_->tailsUnread, "f1"), 0) << logs_.Text().substr(0, 3000);
  EXPECT_EQ(gauges("f1"), (gaugeView{0, 0, 0, 0}));
}

// Reports handed over in a batch start their work together at its end:
// every object's early open and final read run, none is lost.
TEST_F(WatcherTest, ABatchOfReportsStartsAllItsWorkAtItsEnd) {
  start();
  std::atomic<int> opened{0};
  factories_["f1"]->opener = [&](const std::string&) {
    opened.fetch_add(1);
    return std::vector<pipeline::OpenLog>{};
  };
  constexpr int kObjects = 30;
  sink_->BeginBatch();
  for (int i = 0; i < kObjects; ++i) {
    const std::string key = "o" + std::to_string(i);
    auto o = object(key, {{"f1", {{.key = "logs", .source = "/logs/" + key, .reads = "r1", .handed = true}}}});
    upsert(o);
    sink_->DeleteFinal(o);
  }
  sink_->EndBatch();
  settle();
  EXPECT_EQ(opened.load(), kObjects) << logs_.Text();
  EXPECT_EQ(lab_->count("build f1/logs@r1"), kObjects) << logs_.Text();
  for (int i = 0; i < kObjects; ++i) EXPECT_FALSE(w_->HasEntry("o" + std::to_string(i))) << i;
  EXPECT_EQ(logs_.Count(" [loss="), 0);
}

// The logs of a deleted object are opened while every other thread of the
// watcher waits for a build slot: the opening thread is one of the cap's.
TEST_F(WatcherTest, EarlyOpensRunWithinTheWatchersThreadCap) {
  start();
  core::Signal builds, opens;
  std::atomic<int> opening{0};
  lab_->set("f1/logs", {.buildGate = builds});
  factories_["f1"]->opener = [&](const std::string&) {
    opening.fetch_add(1);
    opens.Wait();
    return std::vector<pipeline::OpenLog>{};
  };
  sink_->DeleteFinal(object("gone", {{"f1", {{.key = "logs", .source = "/logs/gone", .reads = "r1", .handed = true}}}}));
  for (int i = 0; i < 30000 && opening.load() < 1; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(opening.load(), 1) << "the deleted object's logs were not opened";
  constexpr int kObjects = 100;
  for (int i = 0; i < kObjects; ++i)
    upsert(object("o" + std::to_string(i), {{"f1", {{.key = "logs", .source = "/logs/" + std::to_string(i)}}}}));
  // Builds hold their slots and the other transitions wait for one, each on
  // a thread, until every thread the watcher may have is taken.
  for (int i = 0; i < 30000 && w_->Threads() < taskSet::kMaxThreads; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_LE(w_->PeakThreads(), taskSet::kMaxThreads);
  opens.Close();
  builds.Close();
  settle();
  EXPECT_LE(w_->PeakThreads(), taskSet::kMaxThreads);
}

TEST_F(WatcherTest, UnitsReadingOnAfterTheirCloseHoldNoThreadAndReleaseTheirSourceWhenDone) {
  start();
  core::Signal readOnDone;
  lab_->set("f1/logs", {.drainErr = pipeline::ErrDrainReadingOn, .done = readOnDone});
  constexpr int kObjects = 100;
  for (int i = 0; i < kObjects; ++i)
    upsert(object("o" + std::to_string(i), {{"f1", {{.key = "logs", .source = "/logs/" + std::to_string(i)}}}}));
  settle();
  for (int i = 0; i < kObjects; ++i) sink_->Delete("o" + std::to_string(i));
  settle();
  EXPECT_LE(w_->Threads(), taskSet::kMaxThreads) << "a thread waits for each unit still reading on";
  const int plans = factories_["f1"]->plans.load();
  upsert(object("next", {{"f1", {{.key = "later", .source = "/logs/0"}}}}));
  waitPlans("f1", plans + 1);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(lab_->count("build f1/later@"), 0) << "a successor built while the old reader still read on";
  readOnDone.Close();
  settle();
  EXPECT_EQ(lab_->count("build f1/later@"), 1);
  EXPECT_LE(w_->PeakThreads(), taskSet::kMaxThreads);
}

// The threads of this process right now.
long processThreads() {
  std::ifstream in("/proc/self/status");
  for (std::string l; std::getline(in, l);)
    if (l.rfind("Threads:", 0) == 0) return std::stol(l.substr(8));
  return -1;
}

// A unit's pipeline whose close completes only when the test releases it.
// Blocking: each close waits for the release on the caller's thread.
class heldPipeline : public pipeline::StreamCloserWithTimeout,
                     public pipeline::StreamCloserUntilAcked,
                     public pipeline::DrainLifter {
 public:
  heldPipeline(core::Signal release, std::atomic<int>& begun) : release_(std::move(release)), begun_(begun) {}
  core::Result<void> Close() override { return held(); }
  core::Result<void> DrainAndClose() override { return held(); }
  core::Result<void> DrainAndCloseWithTimeout(core::WallTime) override { return held(); }
  core::Result<void> DrainAndCloseUntilAcked() override { return held(); }
  void DrainOn() override {}
  void LiftDrainWhen(std::function<bool()>) override {}

 protected:
  virtual core::Result<void> held() {
    begun_.fetch_add(1);
    release_.Wait();
    return core::Ok();
  }
  core::Signal release_;
  std::atomic<int>& begun_;
};

// The same, beginning its close without a thread: the release ends it.
class asyncHeldPipeline final : public heldPipeline, public pipeline::AsyncStreamCloser {
 public:
  using heldPipeline::heldPipeline;
  void BeginClose(pipeline::CloseKind, core::WallTime, std::function<void(core::Result<void>)> done) override {
    begun_.fetch_add(1);
    core::Registration r = release_.OnClose([done = std::move(done)] { done(core::Ok()); });
    std::lock_guard lock(mu_);
    regs_.push_back(std::move(r));
  }

 private:
  core::Result<void> held() override { return CloseAndWait(*this, pipeline::CloseKind::kDrain, {}); }
  std::mutex mu_;  // guards regs_
  std::vector<core::Registration> regs_;
};

class WatcherHeldClosesTest : public WatcherTest, public ::testing::WithParamInterface<bool> {};

TEST_P(WatcherHeldClosesTest, HundredsOfUnitsWhoseSourceGoesAfterTheirCloseHoldABoundedNumberOfThreads) {
  const bool async = GetParam();
  start();
  // Shared with the builds and probes, which may outlive this body.
  struct held {
    core::Signal release;
    std::atomic<bool> gone{false};
    std::atomic<int> begun{0};
    ~held() { release.Close(); }
  };
  auto h = std::make_shared<held>();
  core::Signal release = h->release;
  std::atomic<int>& begun = h->begun;
  factories_["f1"]->builder = [h, async](const std::string&,
                                         const std::string&) -> core::Result<std::shared_ptr<Handler>> {
    std::shared_ptr<pipeline::StreamCloser> p;
    if (async) {
      p = std::make_shared<asyncHeldPipeline>(h->release, h->begun);
    } else {
      p = std::make_shared<heldPipeline>(h->release, h->begun);
    }
    return std::shared_ptr<Handler>(HandlerFrom("u", {ReadOn(p, [h] { return h->gone.load(); })}));
  };
  constexpr int kObjects = 300;
  for (int i = 0; i < kObjects; ++i)
    upsert(object("o" + std::to_string(i), {{"f1", {{.key = "logs", .source = "/logs/" + std::to_string(i)}}}}));
  settle();
  long most = processThreads();
  auto sample = [&] { most = std::max(most, processThreads()); };
  for (int i = 0; i < kObjects; ++i) sink_->Delete("o" + std::to_string(i));
  // Blocking closes run on the bounded closer tasks: only as many begin.
  const int expected = async ? kObjects : static_cast<int>(kClosingThreads);
  for (int i = 0; i < 10000 && begun.load() < expected; ++i) {
    if (i % 10 == 0) sample();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_GE(begun.load(), expected) << "closes that wait held the watcher's threads";
  for (int i = 0; i < 20; ++i) {
    sample();
    std::this_thread::sleep_for(10ms);
  }
  // The sources go while the closes wait: every drain is lifted and reads
  // on, its source held until the release.
  h->gone = true;
  for (int i = 0; i < 30000 && !w_->Quiet(1ms); ++i)
    if (i % 10 == 0) sample();
  settle();
  sample();
  EXPECT_LE(most, 64) << "threads while " << kObjects << " closes waited";
  EXPECT_EQ(gauges("f1"), (gaugeView{0, 0, kObjects, 0})) << "each drain read on, and its unit owes a drain";
  release.Close();
  for (int i = 0; i < 30000 && begun.load() < kObjects; ++i) std::this_thread::sleep_for(1ms);
  // Each reading's end retries its unit at once: this fake builds it again
  // (a real factory finds the source gone), and it is drained once more.
  EXPECT_GE(begun.load(), kObjects);
  for (int i = 0; i < 30000 && !w_->Quiet(1ms); ++i)
    if (i % 10 == 0) sample();
  EXPECT_LE(most, 64) << "threads while the units were retried";
  closeDriving();
  EXPECT_TRUE(w_->Done().WaitFor(30s));
}

INSTANTIATE_TEST_SUITE_P(Closers, WatcherHeldClosesTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return std::string(i.param ? "begun" : "blocking");
                         });

// Closes its signal however the scope is left: drains a failed test left
// waiting on it end.
struct closeOnExit {
  core::Signal s;
  ~closeOnExit() { s.Close(); }
};

// The 2000 objects o0… of the floods below, each with a unit f1/logs over
// /logs/<i>, whose drains wait for the gate.
constexpr int kFlood = 2000;
void upsertFlood(WatcherTest& t, lab& l, const core::Signal& gate, bool ended) {
  l.set("f1/logs", {.drainGate = gate});
  for (int i = 0; i < kFlood; ++i) {
    const std::string key = "o" + std::to_string(i);
    const spec u{.key = "logs", .source = "/logs/" + std::to_string(i), .finite = ended};
    t.upsert(ended ? endedObject(key, {{"f1", {u}}}) : object(key, {{"f1", {u}}}));
  }
}

TEST_F(WatcherTest, ANewObjectIsBuiltWhileThousandsOfClosesOfDeletedOnesWait) {
  start();
  core::Signal gate;
  closeOnExit guard{gate};
  constexpr int kObjects = kFlood;
  upsertFlood(*this, *lab_, gate, false);
  settle();
  for (int i = 0; i < kObjects; ++i) sink_->Delete("o" + std::to_string(i));
  ASSERT_TRUE(lab_->waitFor("f1/logs@ drain-deadline"));
  upsert(object("new", {{"f1", {{.key = "fresh", .source = "/logs/new"}}}}));
  EXPECT_TRUE(lab_->waitFor("build f1/fresh@")) << "the new object waited behind the closes";
  EXPECT_EQ(lab_->count("f1/logs@ closed"), 0) << "the closes were still held";
  gate.Close();
  settle();
  EXPECT_EQ(lab_->count("f1/logs@ closed"), kObjects);
  ASSERT_TRUE(unit("new", "f1", "fresh").has_value());
  EXPECT_TRUE(unit("new", "f1", "fresh")->Running);
}

// A node's thousands of finished pods, each with a log to read to its end
// behind a slow output, do not keep a pod that runs from being built: it
// takes the first thread one of their drains lets go.
TEST_F(WatcherTest, ARunningObjectIsBuiltWhileThousandsOfEndedOnesWaitToBeRead) {
  start();
  core::Signal gate;
  closeOnExit guard{gate};
  constexpr int kObjects = kFlood;
  upsertFlood(*this, *lab_, gate, true);
  ASSERT_TRUE(lab_->waitFor("f1/logs@ drain-deadline"));
  upsert(object("new", {{"f1", {{.key = "fresh", .source = "/logs/new"}}}}));
  gate.Close();
  settle();
  // The ended objects built before it: those that held a thread when it
  // came, and those other threads took up as it took one (more on a busy
  // machine, where the thread that took it may wait to run while others
  // go on; behind all of them it would come after nearly 2000).
  size_t before = 0;
  bool built = false;
  for (const auto& ev : lab_->events()) {
    if (ev == "build f1/fresh@") {
      built = true;
      break;
    }
    if (ev == "build f1/logs@") ++before;
  }
  EXPECT_TRUE(built);
  EXPECT_LE(before, static_cast<size_t>(kObjects / 10)) << "the running object waited behind the ended ones";
  EXPECT_EQ(lab_->count("f1/logs@ closed"), kObjects);
  EXPECT_EQ(objects(), 1);
  EXPECT_TRUE(unit("new", "f1", "fresh")->Running);
}

TEST_F(WatcherTest, AFloodOfObjectsDeletedBeforeTheirBuildWarnsAFewTimesAndSumsUpTheRest) {
  start();
  constexpr int kObjects = 40;
  for (int i = 0; i < kObjects; ++i) {
    const std::string key = "d" + std::to_string(i);
    keys_.insert(key);
    auto fo = std::make_shared<finalTestObject>();
    fo->key = key;
    fo->state = object(key, {{"f1", {{.key = "logs", .reads = "r1"}}}});
    fo->trusted = false;
    sink_->DeleteFinal(fo);
  }
  settle();
  const std::string phrase =
      "was never read: its object was deleted before it was built, and how it was configured when it went is not "
      "known, so it is not read [loss=unit_unread input=f1]";
  EXPECT_EQ(logs_.Count(phrase), ReportLimiter::kInFull) << logs_.Text();
  EXPECT_EQ(counter(m_->unitsUnread, "f1"), kObjects);
  EXPECT_EQ(logs_.Count("more units were never read"), 0) << "summed up before the interval ended";
  clock_.Advance(ReportLimiter::kInterval);
  EXPECT_EQ(logged("WARN", fmt::format("{} more units were never read: their objects were deleted before they were "
                                       "built (within 1m0s; at most 5 such warnings are written one by one in that "
                                       "time) [loss=unit_unread]",
                                       kObjects - ReportLimiter::kInFull)),
            1)
      << logs_.Text();
  // A new interval writes its first ones in full again.
  keys_.insert("late");
  auto fo = std::make_shared<finalTestObject>();
  fo->key = "late";
  fo->state = object("late", {{"f1", {{.key = "logs", .reads = "r1"}}}});
  fo->trusted = false;
  sink_->DeleteFinal(fo);
  settle();
  EXPECT_EQ(logged("WARN", "f1/logs for late " + phrase), 1);
}


TEST_F(WatcherTest, BuildsThatFailInAFloodWarnAFewTimesAndSumUpTheRest) {
  start();
  lab_->set("f1/logs", {.kind = behaviour::fail});
  constexpr int kObjects = 12;
  for (int i = 0; i < kObjects; ++i)
    upsert(object("o" + std::to_string(i), {{"f1", {{.key = "logs", .source = "/logs/" + std::to_string(i)}}}}));
  settle();
  EXPECT_EQ(lab_->count("build f1/logs@"), kObjects);
  EXPECT_EQ(logs_.Count("failed to build f1/logs for o"), ReportLimiter::kInFull) << logs_.Text();
  clock_.Advance(ReportLimiter::kInterval);
  EXPECT_EQ(logged("WARN", fmt::format("{} more units failed to build (within 1m0s; at most 5 such warnings are "
                                       "written one by one in that time)",
                                       kObjects - ReportLimiter::kInFull)),
            1)
      << logs_.Text();
}

// The handlers told that their unit's tail was told as given up, by the
// lines the lab recorded.
int ownerToldLossCount(const lab& l) {
  int n = 0;
  for (const auto& e : l.events()) n += e.ends_with(" owner-told-loss") ? 1 : 0;
  return n;
}

// A unit whose tail a stop tells as given up tells its handler too (the one
// its drain let go, still reading on), once: the handler's own parts (a
// folder watcher's removed files) then do not tell those lines again under
// a tag of their own.
TEST_F(WatcherTest, ATailGivenUpAtAStopIsToldToTheUnitsHandlerStillReadingOn) {
  start();
  constexpr int kObjects = 3;
  core::Signal readOnDone;
  ASSERT_NO_FATAL_FAILURE(deleteObjectsReadingOn(kObjects, readOnDone));
  EXPECT_EQ(ownerToldLossCount(*lab_), 0);
  closeDriving();
  EXPECT_EQ(logs_.Count("still owes a drain at shutdown; its object is gone"), kObjects) << logs_.Text();
  EXPECT_EQ(counter(m_->tailsUnread, "f1"), kObjects);
  EXPECT_EQ(ownerToldLossCount(*lab_), kObjects) << logs_.Text();
  readOnDone.Close();
}

}}  // namespace
}  // namespace quorvand::pipeline::watcher
