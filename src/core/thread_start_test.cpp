#include "core/thread_start.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/signal.h"
#include "core/syserr.h"
#include "core/task.h"

namespace quorvand::core {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

// The warnings of failed starts, as the logger would get them.
std::mutex warnedMu;
std::vector<std::string>* warned = new std::vector<std::string>();

void keep(const std::source_location&, std::string_view line) {
  std::lock_guard lock(warnedMu);
  warned->emplace_back(line);
}

class ThreadStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetNoThreadWarner(&keep);
    std::lock_guard lock(warnedMu);
    warned->clear();
  }
  void TearDown() override { SetNoThreadWarner(nullptr); }
  std::vector<std::string> warnings() {
    std::lock_guard lock(warnedMu);
    return *warned;
  }
};

// Every way of starting a thread answers a refused start with an error and
// never runs (or, for the "or here" forms, runs here) what it was given.
TEST_F(ThreadStartTest, ARefusedStartIsAnErrorNeverAThrow) {
  FailThreadStartsAfter limit(0);
  std::atomic<int> ran{0};

  auto t = StartThread("test-joined", [&] { ran.fetch_add(1); });
  ASSERT_FALSE(t);
  EXPECT_TRUE(Is(t.error(), ErrNoThread));
  EXPECT_EQ(ErrnoOf(t.error()), EAGAIN);
  EXPECT_EQ(t.error().Message(), "unable to start a thread for test-joined: resource temporarily unavailable");

  auto d = StartDetached("test-detached", [&] { ran.fetch_add(1); });
  ASSERT_FALSE(d);
  EXPECT_TRUE(Is(d.error(), ErrNoThread));
  EXPECT_EQ(ran.load(), 0);

  EXPECT_FALSE(RunDetachedOrHere("test-here", [&] { ran.fetch_add(1); }));
  EXPECT_EQ(ran.load(), 1);
  std::jthread none = RunOnThreadOrHere("test-here", [&] { ran.fetch_add(1); });
  EXPECT_FALSE(none.joinable());
  EXPECT_EQ(ran.load(), 2);

  Task task;
  auto started = task.Start(Background(), [&](const Context&) { ran.fetch_add(1); });
  ASSERT_FALSE(started);
  EXPECT_TRUE(Is(started.error(), ErrNoThread));
  // As a task never started: nothing to wait for.
  EXPECT_TRUE(task.Finished().Closed());
  task.Stop();
  EXPECT_EQ(ran.load(), 2);
  EXPECT_EQ(limit.Refused(), 5);
}

TEST_F(ThreadStartTest, TheFirstStartsGoAndTheRestAreRefused) {
  std::atomic<int> ran{0};
  {
    FailThreadStartsAfter limit(2);
    std::vector<std::jthread> started;
    int refused = 0;
    for (int i = 0; i < 5; ++i) {
      if (auto t = StartThread("test-some", [&] { ran.fetch_add(1); })) {
        started.push_back(std::move(*t));
      } else {
        ++refused;
      }
    }
    EXPECT_EQ(started.size(), 2u);
    EXPECT_EQ(refused, 3);
    EXPECT_EQ(limit.Refused(), 3);
  }
  EXPECT_EQ(ran.load(), 2);
  // The limit gone, starts go again.
  auto t = StartThread("test-some", [&] { ran.fetch_add(1); });
  ASSERT_TRUE(t);
  t->join();
  EXPECT_EQ(ran.load(), 3);
}

// One warning a minute for each name, however many starts fail: a pool
// that asks for a thread at every job would otherwise fill the log.
TEST_F(ThreadStartTest, RefusalsAreWarnedOnceAMinuteForEachName) {
  FailThreadStartsAfter limit(0);
  for (int i = 0; i < 100; ++i) {
    (void)StartThread("test-warned-a", [] {});
    (void)StartDetached("test-warned-b", [] {});
  }
  const auto w = warnings();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0], "unable to start a thread for test-warned-a: resource temporarily unavailable");
  EXPECT_EQ(w[1], "unable to start a thread for test-warned-b: resource temporarily unavailable");
}

}}  // namespace
}  // namespace quorvand::core
