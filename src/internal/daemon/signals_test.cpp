#include "internal/daemon/signals.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "tests/support/log_capture.h"

namespace quorvand::internal::daemon {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

// A context that gives up after a generous real bound, so a missing signal
// fails the test instead of hanging it.
core::Context bounded() { return core::WithTimeout(core::Background(), 10s); }

TEST(SignalNameTest, NamesAsMessagesWriteThem) {
  EXPECT_EQ(SignalName(SIGINT), "interrupt");
  EXPECT_EQ(SignalName(SIGTERM), "terminated");
  EXPECT_EQ(SignalName(SIGHUP), "hangup");
  EXPECT_EQ(SignalName(SIGUSR1), "user defined signal 1");
  EXPECT_EQ(SignalName(SIGUSR2), "user defined signal 2");
  EXPECT_EQ(SignalName(SIGPIPE), "signal 13");
}

TEST(SignalFanOutTest, EverySubscriberOfTheSignalGetsIt) {
  auto a = NotifySignals({SIGHUP});
  auto b = NotifySignals({SIGHUP, SIGUSR1});
  auto c = NotifySignals({SIGUSR2});
  deliverSignal(SIGHUP);
  EXPECT_EQ(a->Receive(bounded()), SIGHUP);
  EXPECT_EQ(b->Receive(bounded()), SIGHUP);
  c->Stop();
  EXPECT_EQ(c->Receive(bounded()), std::nullopt);  // nothing was queued for it
}

TEST(SignalFanOutTest, ABurstLeavesOneSignalQueued) {
  auto s = NotifySignals({SIGHUP});
  for (int i = 0; i < 5; ++i) deliverSignal(SIGHUP);
  s->Stop();  // a stopped subscription still hands out what it had queued
  EXPECT_EQ(s->Receive(bounded()), SIGHUP);
  EXPECT_EQ(s->Receive(bounded()), std::nullopt);
}

// A diagnostics request with profiles right after one without: the second
// kind is not lost behind the first one still waiting.
TEST(SignalFanOutTest, AnotherKindIsNotLostBehindOneWaiting) {
  auto s = NotifySignals({SIGUSR1, SIGUSR2});
  deliverSignal(SIGUSR1);
  deliverSignal(SIGUSR1);
  deliverSignal(SIGUSR2);
  EXPECT_EQ(s->Receive(bounded()), SIGUSR1);
  EXPECT_EQ(s->Receive(bounded()), SIGUSR2);
  // Taken signals can come again.
  deliverSignal(SIGUSR1);
  EXPECT_EQ(s->Receive(bounded()), SIGUSR1);
  s->Stop();
  EXPECT_EQ(s->Receive(bounded()), std::nullopt);
}

TEST(SignalFanOutTest, StoppedSubscriptionNoLongerReceives) {
  auto keep = NotifySignals({SIGUSR1});
  auto gone = NotifySignals({SIGUSR1});
  gone->Stop();
  deliverSignal(SIGUSR1);
  EXPECT_EQ(keep->Receive(bounded()), SIGUSR1);
  EXPECT_EQ(gone->Receive(bounded()), std::nullopt);
}

TEST(SignalFanOutTest, UnsubscribedHangupAndUserSignalsAreDroppedNotFatal) {
  testsupport::LogCapture logs("", "debug");
  deliverSignal(SIGHUP);
  deliverSignal(SIGUSR1);
  deliverSignal(SIGUSR2);
  EXPECT_EQ(logs.Count("DEBUG", "signal hangup ignored: nothing handles it at the moment"), 1) << logs.Text();
  EXPECT_EQ(logs.Count("DEBUG", "signal user defined signal 2 ignored: nothing handles it at the moment"), 1);
}

TEST(SignalHandlerTest, HandlerRunsPerSignalUntilTheContextEnds) {
  core::Context ctx = core::WithCancel(core::Background());
  core::Channel<int> seen(8);
  core::Task task = installSignalHandler(ctx, [&](int sig) { seen.TrySend(sig); }, {SIGUSR1, SIGUSR2});
  deliverSignal(SIGUSR2);
  EXPECT_EQ(seen.Receive(bounded()), SIGUSR2);
  deliverSignal(SIGUSR1);
  EXPECT_EQ(seen.Receive(bounded()), SIGUSR1);
  ctx.Cancel();
  task.Join();
  // The handler's subscription went with it: the signal is now nobody's.
  testsupport::LogCapture logs("", "debug");
  deliverSignal(SIGUSR1);
  EXPECT_EQ(logs.Count("signal user defined signal 1 ignored"), 1);
}

TEST(SignalContextTest, FirstSignalEndsTheContextWithItsName) {
  SignalContext sc(core::Background(), {SIGINT, SIGTERM});
  EXPECT_FALSE(sc.ctx().Done());
  deliverSignal(SIGINT);
  sc.ctx().Wait();
  ASSERT_TRUE(sc.ctx().Err());
  EXPECT_EQ(sc.ctx().Err()->Message(), "interrupt signal received");
  EXPECT_TRUE(core::Is(*sc.ctx().Err(), core::ErrCanceled));
  // Later signals of the set are still taken (they do not end the process).
  deliverSignal(SIGTERM);
  EXPECT_EQ(sc.ctx().Err()->Message(), "interrupt signal received");
  sc.Stop();
}

// A context that gives up soon: for what must not arrive.
core::Context brief() { return core::WithTimeout(core::Background(), 200ms); }

// A second signal that comes before the next handler of the set has
// subscribed (the shutdown's, made once the first has ended the context)
// is kept for it: whether it came before the context had taken the first
// or after, and whatever its kind.
struct LaterSignalCase {
  const char* name;
  int first, second;
  bool afterTheContextEnded;
};

class SignalContextLaterTest : public ::testing::TestWithParam<LaterSignalCase> {};

TEST_P(SignalContextLaterTest, ReachesTheNextSubscriptionOnce) {
  const auto& c = GetParam();
  SignalContext sc(core::Background(), {SIGINT, SIGTERM});
  deliverSignal(c.first);
  if (c.afterTheContextEnded) sc.ctx().Wait();
  deliverSignal(c.second);
  sc.ctx().Wait();
  EXPECT_EQ(sc.ctx().Err()->Message(), SignalName(c.first) + " signal received");
  auto handler = NotifySignals({SIGINT, SIGTERM});
  EXPECT_EQ(handler->Receive(bounded()), c.second);
  EXPECT_EQ(handler->Receive(brief()), std::nullopt);
  // Handed over once: a later subscription does not get it again.
  auto another = NotifySignals({SIGINT, SIGTERM});
  EXPECT_EQ(another->Receive(brief()), std::nullopt);
  // With a handler there, a further one goes to it and is not kept.
  deliverSignal(c.second);
  EXPECT_EQ(handler->Receive(bounded()), c.second);
  handler->Stop();
  another->Stop();
  auto last = NotifySignals({SIGINT, SIGTERM});
  EXPECT_EQ(last->Receive(brief()), std::nullopt);
  sc.Stop();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SignalContextLaterTest,
    ::testing::Values(LaterSignalCase{"SameKindBeforeTheContextTookTheFirst", SIGTERM, SIGTERM, false},
                      LaterSignalCase{"SameKindAfterTheContextEnded", SIGTERM, SIGTERM, true},
                      LaterSignalCase{"OtherKindBeforeTheContextTookTheFirst", SIGTERM, SIGINT, false},
                      LaterSignalCase{"OtherKindAfterTheContextEnded", SIGINT, SIGTERM, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SignalContextTest, WhatItKeptIsDroppedWhenItStops) {
  SignalContext sc(core::Background(), {SIGINT, SIGTERM});
  deliverSignal(SIGINT);
  sc.ctx().Wait();
  deliverSignal(SIGTERM);
  sc.Stop();
  // Nothing keeps the set now; a subscription made afterwards gets nothing
  // from before it.
  auto handler = NotifySignals({SIGINT, SIGTERM});
  EXPECT_EQ(handler->Receive(brief()), std::nullopt);
  handler->Stop();
}

// Real signals, in a child process that starts with one thread, as the
// daemon does.
class RealSignalTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(RealSignalTest, ProcessDirectedSignalReachesTheSubscriber) {
  EXPECT_EXIT(
      {
        CatchSignals();
        auto s = NotifySignals({SIGHUP});
        ::kill(::getpid(), SIGHUP);
        std::exit(s->Receive(bounded()) == SIGHUP ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(RealSignalTest, HangupWithoutSubscriberDoesNotEndTheProcess) {
  EXPECT_EXIT(
      {
        CatchSignals();
        ::kill(::getpid(), SIGHUP);
        ::kill(::getpid(), SIGUSR1);
        ::kill(::getpid(), SIGUSR2);
        // A signal sent after them arrives after them: once it is here the
        // three were dealt with.
        auto s = NotifySignals({SIGTERM});
        ::kill(::getpid(), SIGTERM);
        std::exit(s->Receive(bounded()) == SIGTERM ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(RealSignalTest, TerminateWithoutSubscriberKeepsItsDefaultEffect) {
  EXPECT_EXIT(
      {
        CatchSignals();
        {
          SignalContext sc(core::Background(), {SIGINT, SIGTERM});
          ::kill(::getpid(), SIGTERM);
          sc.ctx().Wait();
          ::kill(::getpid(), SIGTERM);  // taken, does nothing
        }
        ::kill(::getpid(), SIGTERM);  // nobody subscribed any more
        core::Background().WaitFor(30s);
        std::exit(3);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

TEST_F(RealSignalTest, ForkedChildrenGetTheSignalsUnblocked) {
  EXPECT_EXIT(
      {
        CatchSignals();
        pid_t pid = ::fork();
        if (pid == 0) {
          sigset_t mask;
          ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
          ::_exit(sigismember(&mask, SIGTERM) || sigismember(&mask, SIGHUP) ? 1 : 0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        std::exit(WIFEXITED(status) ? WEXITSTATUS(status) : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

}}  // namespace
}  // namespace quorvand::internal::daemon
