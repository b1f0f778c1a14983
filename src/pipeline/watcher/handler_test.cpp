/*
 * Checks that a group of closers is closed in parallel, exactly once, and with each closer's
 * errors and roles respected. The fake closers record each call under a mutex and can be held at a
 * gate or made to fail, so a test can stop a close halfway, look at what has started and then let
 * it finish. Signals are copied into the fakes and still closed from the test, since copies share
 * one state. The later tests begin a second close during or after a first one and check that it
 * fails without touching the closers, the end callback or a newer metadata entry.
 */
#include "pipeline/watcher/handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>

#include "core/metrics/metrics.h"
#include "core/text/text.h"
#include "pipeline/input/docker/watcher/factories/procstats/procstats.h"
#include "pipeline/input/kube/client/pod_info.h"
#include "pipeline/input/kube/watcher/factories/procstats/procstats.h"
#include "pipeline/watcher/read_on.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::watcher {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

// A closer that records the calls it gets; optionally has a deadline
// variant, a Done of its own, or fails.
class Plain : public virtual pipeline::StreamCloser {
 public:
  core::Result<void> Close() override { return call("close"); }
  core::Result<void> DrainAndClose() override { return call("drain"); }

  // Returns a copy taken under the lock, because closer tasks may be appending while the test
  // reads.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  // Read without the lock, so a test sets it before the close begins. The call is recorded even
  // when it fails.
  std::optional<core::Error> fail;
  // When set, calls wait for it (to show that closes run in parallel).
  std::optional<core::Signal> gate;
  // Closed once a call has been recorded, so a test that waited for it finds the call in Calls().
  core::Signal entered;

 protected:
  core::Result<void> call(std::string what) {
    {
      std::lock_guard lock(mu);
      calls.push_back(std::move(what));
    }
    entered.Close();
    // Waits with the mutex released; otherwise Calls() would block for as long as the closer is
    // held.
    if (gate) gate->Wait();
    if (fail) return core::Fail(*fail);
    return core::Ok();
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

class Timed : public Plain, public pipeline::StreamCloserWithTimeout, public pipeline::StreamCloserUntilAcked,
              public pipeline::LastReader, public pipeline::RunLeaver, public DoneHandler {
 public:
  core::Result<void> DrainAndCloseWithTimeout(core::WallTime) override { return call("drain-deadline"); }
  core::Result<void> DrainAndCloseUntilAcked() override { return call("drain-until-acked"); }
  // Only the recording matters here, so the result is dropped.
  void ReadAsLast() override { (void)call("read-as-last"); }
  void LeaveRun(const std::string& run, std::function<void(std::vector<pipeline::OpenLog>)> give) override {
    (void)call("leave " + run);
    // Answers at once with an empty list, which lets a test count how many closers were asked.
    give({});
  }
  core::Signal Done() override { return done; }
  // Stays open until a test closes it, and holds back the Done of a handler over this closer for
  // that long.
  core::Signal done;
};

// The null entry is skipped, so the count BeginClose starts with is the only one. It drops from 1
// to 0 within the call, which runs onClose and, with no signals to wait for, closes Done too.
TEST(HandlerTest, NoClosersClosesDoneAtOnce) {
  int onClose = 0;
  auto h = HandlerFrom("u", {nullptr}, [&] { ++onClose; });
  EXPECT_TRUE(h->Close().has_value());
  EXPECT_EQ(onClose, 1);
  EXPECT_TRUE(h->Done().WaitFor(30s));
}

TEST(HandlerTest, BothClosersAwaitedAndTheErrorReturned) {
  auto a = std::make_shared<Plain>();
  auto b = std::make_shared<Plain>();
  core::Signal gate;
  a->gate = gate;
  b->fail = core::Error::Sentinel("b failed");
  std::atomic<bool> returned{false};
  auto h = HandlerFrom("u", {a, b});
  // DrainAndClose blocks until both closers have ended, so it needs a thread of its own while the
  // test holds a at the gate.
  std::jthread closing([&] {
    auto r = h->DrainAndClose();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(core::Is(r.error(), *b->fail));
    // The exact text shows that a lone error is passed on as it is, not wrapped in a joined one.
    EXPECT_EQ(r.error().Message(), "b failed");
    returned = true;
  });
  ASSERT_TRUE(a->entered.WaitFor(30s));
  ASSERT_TRUE(b->entered.WaitFor(30s));  // both started while a is held: in parallel
  // b does not wait at a gate and fails early, yet its failure must not end the operation while a
  // is still held.
  EXPECT_FALSE(returned.load());
  gate.Close();
  closing.join();
  EXPECT_TRUE(returned.load());
  EXPECT_TRUE(h->Done().WaitFor(30s));
}

TEST(HandlerTest, TwoFailuresAreJoined) {
  auto a = std::make_shared<Plain>();
  auto b = std::make_shared<Plain>();
  a->fail = core::Error::Sentinel("a failed");
  b->fail = core::Error::Sentinel("b failed");
  // Two recorded errors take the joining branch, and core::Is must still find each of them in the
  // result.
  auto r = HandlerFrom("u", {a, b})->Close();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(core::Is(r.error(), *a->fail));
  EXPECT_TRUE(core::Is(r.error(), *b->fail));
}

TEST(HandlerTest, OperationsReachEachCloserByItsRoles) {
  testsupport::LogCapture logs("quorvand/pipeline/watcher", "debug");
  auto plain = std::make_shared<Plain>();
  auto timed = std::make_shared<Timed>();
  // Closed beforehand, so that no handler made below has its Done held back by this closer.
  timed->done.Close();
  // A handler is closed once: each operation gets one of its own.
  auto make = [&] { return HandlerFrom("docker_container_logs(abc)", {plain, timed}); };
  auto h = make();
  auto deadline = core::WallTime(std::chrono::seconds(1704164645));  // 2024-01-02T03:04:05Z
  EXPECT_TRUE(h->DrainAndCloseWithTimeout(deadline).has_value());
  // plain has no deadline variant, so its kind was lowered to a plain drain, while timed got the
  // operation asked for.
  EXPECT_EQ(plain->Calls(), (std::vector<std::string>{"drain"}));
  EXPECT_EQ(timed->Calls(), (std::vector<std::string>{"drain-deadline"}));
  h = make();
  EXPECT_TRUE(h->DrainAndCloseUntilAcked().has_value());
  // Both closers are shared by all handlers made here, so their calls add up and only the latest
  // one counts.
  EXPECT_EQ(plain->Calls().back(), "drain");
  EXPECT_EQ(timed->Calls().back(), "drain-until-acked");
  // The handler is already closed at this point: ReadAsLast and LeaveRun are passed on without
  // looking at whether a close has begun.
  h->ReadAsLast();
  int given = 0;
  h->LeaveRun("run2", [&](std::vector<pipeline::OpenLog>) { ++given; });
  EXPECT_EQ(timed->Calls().back(), "leave run2");
  EXPECT_EQ(given, 1);
  EXPECT_EQ(plain->Calls().size(), 2u);  // no roles: neither asked
  EXPECT_EQ(logs.Count("DEBUG",
                       "docker_container_logs(abc) - draining and closing with the deadline at 2024-01-02T03:04:05Z"),
            1)
      << logs.Text();
  EXPECT_EQ(logs.Count("DEBUG", "docker_container_logs(abc) - draining and closing, waiting for every acknowledgement"),
            1);
  // Two handlers have been closed so far. The line is logged before the blocking call returns, so
  // no wait is needed before counting.
  EXPECT_EQ(logs.Count("DEBUG", "docker_container_logs(abc) - closed"), 2);
  EXPECT_TRUE(make()->Close().has_value());
  EXPECT_TRUE(make()->DrainAndClose().has_value());
  EXPECT_EQ(logs.Count("DEBUG", "docker_container_logs(abc) - closing"), 1);
  // The deadline and until-acked messages begin with the same words, so a count of 1 holds only
  // when whole messages are compared.
  EXPECT_EQ(logs.Count("DEBUG", "docker_container_logs(abc) - draining and closing"), 1);
}

TEST(HandlerTest, DoneWaitsForEveryCloserDone) {
  auto a = std::make_shared<Timed>();
  auto b = std::make_shared<Timed>();
  int onClose = 0;
  auto h = HandlerFrom("u", {a, b}, [&] { ++onClose; });
  EXPECT_TRUE(h->Close().has_value());
  // Close has returned although both signals are open: it waits for the closes, not for Done. The
  // handler's count started at 3 and stands at 2, one for each closer.
  EXPECT_FALSE(h->Done().WaitFor(20ms));
  b->done.Close();
  // b took the count from 2 to 1, so the signal of a alone still holds Done back, whatever the
  // order of the closers.
  EXPECT_FALSE(h->Done().WaitFor(20ms));
  a->done.Close();
  EXPECT_TRUE(h->Done().WaitFor(30s));
  // onClose belongs to the end of the closes, so the later Done signals must not run it again.
  EXPECT_EQ(onClose, 1);
}

// A closer that begins its close without a thread: the close ends when the
// test ends it, with the closer's error.
class Begun : public Timed, public pipeline::AsyncStreamCloser {
 public:
  void BeginClose(pipeline::CloseKind kind, core::WallTime, std::function<void(core::Result<void>)> done) override {
    // These names differ from those of the blocking operations Begun inherits, so the recorded
    // call shows which of the two ways the handler took.
    static const std::map<pipeline::CloseKind, std::string> names = {
        {pipeline::CloseKind::kClose, "begin close"},
        {pipeline::CloseKind::kDrain, "begin drain"},
        {pipeline::CloseKind::kDrainUntilAcked, "begin drain-until-acked"},
        {pipeline::CloseKind::kDrainWithTimeout, "begin drain-deadline"}};
    {
      // Recorded directly and not through call(), which would wait at the gate and so block the
      // thread that begins the close.
      std::lock_guard lock(mu);
      calls.push_back(names.at(kind));
    }
    // The registration is kept in a member so that it lasts beyond this call, until the test
    // closes end.
    reg = end.OnClose([this, done = std::move(done)] {
      if (fail) {
        done(core::Fail(*fail));
      } else {
        done(core::Ok());
      }
    });
  }
  core::Signal end;
  core::Registration reg;
};

TEST(HandlerTest, BeginCloseCallsDoneOnceWithTheJoinedErrorsForEachKind) {
  struct kindCase {
    pipeline::CloseKind kind;
    // The call each closer should record. The plain column has "drain" for the last three kinds,
    // as that closer has neither the until-acked nor the deadline operation.
    std::string begun, timed, plain;
  };
  const std::vector<kindCase> cases = {
      {pipeline::CloseKind::kClose, "begin close", "close", "close"},
      {pipeline::CloseKind::kDrain, "begin drain", "drain", "drain"},
      {pipeline::CloseKind::kDrainUntilAcked, "begin drain-until-acked", "drain-until-acked", "drain"},
      {pipeline::CloseKind::kDrainWithTimeout, "begin drain-deadline", "drain-deadline", "drain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.begun);
    auto begun = std::make_shared<Begun>();
    auto timed = std::make_shared<Timed>();
    auto plain = std::make_shared<Plain>();
    // Two of the three closers fail and the one between them succeeds, so the result must hold
    // exactly the errors of the failing ones, whichever order they end in.
    begun->fail = core::Error::Sentinel("begun failed");
    plain->fail = core::Error::Sentinel("plain failed");
    core::Signal gate;
    timed->gate = gate;
    // Atomic because the callbacks may run on a closer task while the test thread reads the
    // counts.
    std::atomic<int> onClose{0}, calls{0};
    std::promise<core::Result<void>> result;
    auto h = HandlerFrom("u", {begun, nullptr, timed, plain}, [&] { ++onClose; });
    h->BeginClose(c.kind, core::WallTime(std::chrono::seconds(1704164645)), [&](core::Result<void> r) {
      // Only the first call may set the promise, since a second set_value would throw. A repeated
      // callback shows up in the count instead.
      if (calls.fetch_add(1) == 0) result.set_value(std::move(r));
    });
    // Every closer's close is under way at once; none has ended.
    ASSERT_TRUE(timed->entered.WaitFor(30s));
    ASSERT_TRUE(plain->entered.WaitFor(30s));
    // Needs no wait: a closer that can begin its own close is begun on the calling thread, before
    // h->BeginClose returns.
    EXPECT_EQ(begun->Calls(), (std::vector<std::string>{c.begun}));
    EXPECT_EQ(timed->Calls(), (std::vector<std::string>{c.timed}));
    EXPECT_EQ(plain->Calls(), (std::vector<std::string>{c.plain}));
    auto f = result.get_future();
    // plain may have ended by now, but timed is at the gate and begun waits for its end signal, so
    // at least two counts are open.
    EXPECT_EQ(f.wait_for(20ms), std::future_status::timeout);
    gate.Close();
    EXPECT_EQ(f.wait_for(20ms), std::future_status::timeout) << "done before the begun closer ended";
    // onClose belongs to the last closer, and begun is still open.
    EXPECT_EQ(onClose.load(), 0);
    begun->end.Close();
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    auto r = f.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(core::Is(r.error(), *begun->fail));
    EXPECT_TRUE(core::Is(r.error(), *plain->fail));
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(onClose.load(), 1);
    // Done waits for the closers' own Done signals, without a task.
    EXPECT_FALSE(h->Done().Closed());
    begun->done.Close();
    EXPECT_FALSE(h->Done().Closed());
    timed->done.Close();
    // Checked without a wait: the callback on the last signal closes the handler's Done within
    // that Close call.
    EXPECT_TRUE(h->Done().Closed());
  }
}

}}  // namespace
}  // namespace quorvand::pipeline::watcher

namespace quorvand::pipeline::watcher {
namespace { inline namespace QUORVAND_UNITY_ID {

// Every closer the watcher is handed follows the rule of a running pipeline:
// a second close of any kind, while the first still runs or after it, fails
// at once with "already closed" and changes nothing (no closer closed
// again, no onClose again, no wait for the first).
TEST(SecondCloseTest, FailsAtOnceAndChangesNothingForEveryCloser) {
  const pipeline::CloseKind kinds[] = {pipeline::CloseKind::kClose, pipeline::CloseKind::kDrain,
                                       pipeline::CloseKind::kDrainUntilAcked,
                                       pipeline::CloseKind::kDrainWithTimeout};
  // Two closers under test times four kinds gives eight cases, each with fresh objects.
  for (const bool wrapper : {false, true}) {
    for (const pipeline::CloseKind kind : kinds) {
      SCOPED_TRACE(std::string(wrapper ? "read-on wrapper" : "handler") + ", second close of kind " +
                   std::to_string(static_cast<int>(kind)));
      auto inner = std::make_shared<Timed>();
      core::Signal gate;
      inner->gate = gate;
      // Closed from the start, so that this test depends on the closes alone and not on a
      // background read ending.
      inner->done.Close();
      int onClose = 0;
      std::shared_ptr<pipeline::AsyncStreamCloser> c;
      if (wrapper) {
        // The check passed here answers false each time it is asked.
        c = ReadOn(inner, [] { return false; });
      } else {
        c = HandlerFrom("u", {inner}, [&] { ++onClose; });
      }
      const core::WallTime deadline = core::WallTime(std::chrono::seconds(1704164645));
      auto first = std::async(std::launch::async, [&] { return CloseAndWait(*c, pipeline::CloseKind::kDrain, {}); });
      // Once inner has been entered, the first close has surely begun and is held at the gate, so
      // the next one is certain to be the second.
      inner->entered.Wait();
      auto second = std::async(std::launch::async, [&] { return CloseAndWait(*c, kind, deadline); });
      // Kept in a variable and checked after the gate is open. Leaving the test here would hang,
      // because the future of a std::async task waits for its task when destroyed, and the first
      // close would still be held.
      const bool atOnce = second.wait_for(10s) == std::future_status::ready;
      gate.Close();
      EXPECT_TRUE(atOnce) << "the second close waited for the first";
      auto r = second.get();
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), "already closed");
      EXPECT_TRUE(first.get().has_value());
      // The same kind once more, now that the first close has ended: the refusal must not depend
      // on a close still running.
      auto after = CloseAndWait(*c, kind, deadline);
      ASSERT_FALSE(after.has_value());
      EXPECT_EQ(after.error().Message(), "already closed");
      // One entry from the first drain, although three closes were asked for.
      EXPECT_EQ(inner->Calls(), (std::vector<std::string>{"drain"}));
      if (!wrapper) {
        EXPECT_EQ(onClose, 1);
      }
    }
  }
}

// A close of `kind` on a handler that has no BeginClose.
core::Result<void> closeOf(Handler& h, pipeline::CloseKind kind, core::WallTime deadline) {
  switch (kind) {
    case pipeline::CloseKind::kClose:
      return h.Close();
    case pipeline::CloseKind::kDrain:
      return h.DrainAndClose();
    case pipeline::CloseKind::kDrainUntilAcked:
      // Asked for by a cast, with a plain drain for a handler that lacks the role; the deadline
      // variant is called on Handler directly.
      if (auto* u = dynamic_cast<pipeline::StreamCloserUntilAcked*>(&h)) return u->DrainAndCloseUntilAcked();
      return h.DrainAndClose();
    case pipeline::CloseKind::kDrainWithTimeout:
      return h.DrainAndCloseWithTimeout(deadline);
  }
  return h.Close();
}

// The handlers of the process-statistics factories: each holds an entry of
// a metadata map while it lives. A second close must neither remove the
// entry a newer handler of the same container stored since, nor run the
// handler's own end again.
TEST(SecondCloseTest, FailsAtOnceAndChangesNothingForEveryStatsHandler) {
  namespace dockerstats = input::docker::watcher::factories::procstats;
  namespace kubestats = input::kube::watcher::factories::procstats;
  using dockerstats::MetadataMap;
  using dockerstats::MetadataValue;
  const std::string id = "c1";
  // What each case needs to judge a close. A maker that fails returns it empty, because a fatal
  // assertion cannot be used in a function that returns a value; the loop below checks the
  // pointers.
  struct made {
    std::shared_ptr<Handler> handler;
    std::shared_ptr<MetadataMap> map;
    // How many times the handler's own end ran.
    std::function<int64_t()> ended;
  };
  const std::vector<std::pair<std::string, std::function<made()>>> handlers = {
      {"docker procstats",
       [&] {
         auto m = std::make_shared<MetadataMap>();
         m->Add(id, MetadataValue{});
         // Shared by the end callback and the reader, since both outlive this function.
         auto ended = std::make_shared<int64_t>(0);
         auto h = std::make_shared<dockerstats::Handler>(std::vector<std::string>{id}, m, [ended] { ++*ended; });
         return made{h, m, [ended] { return *ended; }};
       }},
      {"kubernetes procstats",
       [&] {
         auto f = kubestats::NewFactory("secondclosetest", nullptr, "splunk", "stats", "procs", false, {});
         if (!f) return made{};
         auto c = std::make_shared<input::kube::client::ContainerInfo>();
         c->Runtime = "containerd";
         c->ID = id;
         c->Name = "web";
         c->State = "Running";
         c->StatFields = std::make_shared<pipeline::EventFields>();
         auto pod = std::make_shared<input::kube::client::PodInfo>();
         pod->ID = "pod-uid";
         pod->Name = "web-0";
         pod->Namespace = "shop";
         pod->Phase = "Running";
         pod->Containers[c->ID] = c;
         auto units = f->Factory->Plan(pod);
         // One container in the pod must give exactly one unit; any other number makes the case
         // fail in the loop below.
         if (!units || units->size() != 1) return made{};
         auto h = (*units)[0].Build();
         if (!h || !*h) return made{};
         // Its end lowers the factory's gauge of live handlers.
         auto* g = core::metrics::GetGauge("secondclosetest_handlers(name=procstats)", "");
         // Read after the handler was built, so its own share is included. If the gauge stands at
         // 1 here and at 0 after the close, ended() gives 1; a second lowering would give 2.
         const int64_t live = static_cast<int64_t>(g->Get().Value);
         return made{*h, f->Metadata, [g, live] { return live - static_cast<int64_t>(g->Get().Value); }};
       }},
  };
  const pipeline::CloseKind kinds[] = {pipeline::CloseKind::kClose, pipeline::CloseKind::kDrain,
                                       pipeline::CloseKind::kDrainUntilAcked,
                                       pipeline::CloseKind::kDrainWithTimeout};
  const core::WallTime deadline = core::WallTime(std::chrono::seconds(1704164645));
  for (const auto& [name, make] : handlers) {
    for (const pipeline::CloseKind kind : kinds) {
      SCOPED_TRACE(name + ", second close of kind " + std::to_string(static_cast<int>(kind)));
      // A new handler for each kind, since its first close uses it up.
      made m = make();
      ASSERT_TRUE(m.handler && m.map);
      // The entry must be there before the close, or its absence afterwards would prove nothing.
      ASSERT_TRUE(m.map->Find(id));
      ASSERT_TRUE(closeOf(*m.handler, pipeline::CloseKind::kDrain, {}));
      EXPECT_EQ(m.ended(), 1);
      EXPECT_FALSE(m.map->Find(id));
      // A newer handler of the same container stored its entry since.
      m.map->Add(id, MetadataValue{});
      // The map now holds an entry under the same id that this handler did not store, so removing
      // by id again would take away the wrong one.
      auto r = closeOf(*m.handler, kind, deadline);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), "already closed");
      EXPECT_TRUE(m.map->Find(id)) << "the second close removed a newer entry";
      // Still 1, the value after the first close: the refused one did not run the handler's end.
      EXPECT_EQ(m.ended(), 1);
    }
  }
}

}}  // namespace
}  // namespace quorvand::pipeline::watcher
