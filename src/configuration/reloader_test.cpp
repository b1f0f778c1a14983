/*
 * Exercises Reloader against real files in a temporary directory, with a fake clock deciding when
 * the periodic reload and the change watch tick. Those tasks run on threads of their own; the
 * tests keep in step with them through the clock's waiter count, the captured log and a counter
 * fed by the reload callbacks. The usual order is to write the files, build the Reloader, start
 * the task, let it fall asleep, and only then change files or advance the clock. Log levels and
 * the applied pipeline naming belong to the whole process, so the fixture resets them around each
 * test.
 */
#include "configuration/reloader.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "configuration/field_names.h"
#include "core/clock.h"
#include "core/log/logger.h"
#include "core/syserr.h"
#include "pipeline/field_names.h"
#include "tests/support/log_capture.h"

namespace quorvand::configuration {
namespace { inline namespace QUORVAND_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Leaves the [general] section open: tests append further lines such as "hostname = one" and these
// still belong to it.
constexpr std::string_view kGeneral = "[general]\nenvironment = linux\ndefaultOutput = devnull\n";
// The watch's discovery logs "scanning conf directory" at DEBUG on every
// tick, which lets a test see that a tick was taken.
constexpr const char* kWatchLevels = "logLevel = info\nlogLevel.quorvand.configuration = debug\n";
constexpr std::string_view kScanLine = "scanning conf directory";

// Generous bound on waiting for a task that runs in real time.
constexpr auto kBound = 20s;

// A temporary directory that lives as long as the object and is removed with everything in it.
class Dir {
 public:
  Dir() {
    // mkdtemp replaces the X characters in place, so it needs a writable string, and path_ can be
    // taken from it only afterwards.
    std::string tmpl = (fs::temp_directory_path() / "qv-reload-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~Dir() {
    // With an error code remove_all reports a file error instead of throwing, which would end the
    // process from a destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }
  std::string write(std::string_view rel, std::string_view text) const {
    std::string p = *this / rel;
    // Replaces an existing file. The temporary stream is closed at the end of this statement, so
    // the whole text is in the file before the path is returned.
    std::ofstream(p) << text;
    return p;
  }

 private:
  std::string path_;
};

using LogLines = testsupport::LogCapture;

// Counts the records the callbacks got and lets a test wait for the n-th.
class Reloads {
 public:
  // The returned function keeps a pointer to this object and runs on whichever thread reloads, so
  // a Reloads must outlive the Reloader that holds the callback.
  Reloader::Callback callback() {
    return [this](const std::shared_ptr<const Configuration>& c) {
      std::lock_guard lock(mu_);
      last_ = c;
      ++count_;
      cv_.notify_all();
    };
  }
  // n is the total since construction, not a number of further reloads; a reload that finished
  // before the call counts too. Returns false once kBound has passed.
  bool WaitFor(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kBound, [&] { return count_ >= n; });
  }
  int count() {
    std::lock_guard lock(mu_);
    return count_;
  }
  std::shared_ptr<const Configuration> last() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  // Guards count_ and last_, which the reloading thread writes while the test thread reads them.
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
  // Null until the first successful reload.
  std::shared_ptr<const Configuration> last_;
};

class ReloaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset();
    // The scan line is a DEBUG message, so TickSeen would wait in vain at a higher level. A test
    // whose callback applies the file's own levels needs kWatchLevels in that file to keep it on.
    core::log::SetLevels({{"quorvand/configuration", "debug"}});
  }
  void TearDown() override {
    reset();
    core::log::SetLevels({});
  }
  // These values outlive a test that shares the process with others. They are cleared on both
  // sides, so neither an earlier test nor this one decides what the next load finds already
  // applied.
  static void reset() {
    detail::ResetAppliedEnvironmentForTest();
    detail::ResetAppliedFieldsSeparatorForTest();
    pipeline::detail::ResetFieldNamesForTest();
  }

  // A task running fn on the fake clock; ending it (at the end of the
  // scope, declared after everything fn uses) cancels and joins it.
  class Running {
   public:
    Running(ReloaderTest* t, std::function<void(const core::Context&)> fn)
        : ctx_(core::WithCancel(t->ctx_)), thread_([fn = std::move(fn), ctx = ctx_] { fn(ctx); }) {}
    ~Running() { Stop(); }
    // May be called more than once: after the first join the thread is no longer joinable, so the
    // destructor only cancels again.
    void Stop() {
      ctx_.Cancel();
      if (thread_.joinable()) thread_.join();
    }

   private:
    // Must stay declared before thread_, because members are initialised in declaration order and
    // the thread's function copies this context while it is being built.
    core::Context ctx_;
    std::thread thread_;
  };

  // Waits (with a bound) until `needle` has been logged at least n times.
  static bool WaitLog(const LogLines& log, std::string_view needle, int n) {
    // Real time, since the fake clock moves only when a test advances it and could never end this
    // loop.
    auto deadline = std::chrono::steady_clock::now() + kBound;
    while (log.Count(needle) < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // Moves the clock by d once the watch sleeps, waits until it has taken
  // the tick (its discovery logged the scan line, so it is awake) and has
  // gone back to sleep: the tick, and any reload it caused, are over, and the
  // test may change files without racing the fingerprint.
  void TickSeen(const LogLines& log, core::Duration d) {
    // The task computes its first deadline from the clock before it sleeps. Advancing by 1 s
    // before that would put the deadline at 2 s instead of 1 s, and the tick would not come.
    ASSERT_TRUE(clock_.BlockUntilWaiters(1));
    // Counted before the advance, because the woken task may log its line at once.
    int before = log.Count(kScanLine);
    clock_.Advance(d);
    ASSERT_TRUE(WaitLog(log, kScanLine, before + 1));
    ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  }

  Dir dir_;
  core::FakeClock clock_;
  // Built from clock_, which therefore has to be declared first.
  core::Context ctx_ = core::WithClock(core::Background(), clock_);
};

TEST_F(ReloaderTest, ReloadHandsTheNewRecordToEveryCallbackInOrder) {
  dir_.write("a.conf", std::string(kGeneral) + "logLevel = info\nhostname = one\n");
  std::vector<std::string> calls;
  // Both callbacks append to one list, so the comparison below checks their order as well as that
  // each ran once.
  Reloader r({.ConfFile = dir_.path()}, {
                                            [&](const auto& c) { calls.push_back("first " + c->General->Hostname); },
                                            [&](const auto& c) { calls.push_back("second " + c->General->Hostname); },
                                        });
  ASSERT_TRUE(r.Reload());
  EXPECT_EQ(calls, (std::vector<std::string>{"first one", "second one"}));
}

TEST_F(ReloaderTest, FailedReloadCallsNoCallbackAndReturnsTheLoadError) {
  // The load gets as far as decoding and fails on the value, which the error prefix checked below
  // confirms.
  dir_.write("a.conf", std::string(kGeneral) + "logLevel = info\nhttpServerLog = maybe\n");
  Reloads reloads;
  Reloader r({.ConfFile = dir_.path()}, {reloads.callback()});
  auto result = r.Reload();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Message().starts_with("decode configuration: ")) << result.error().Message();
  EXPECT_EQ(reloads.count(), 0);
}

TEST_F(ReloaderTest, TouchingAConfFileReloadsOnceAndChangesOnlyTheLogLevels) {
  std::string file = dir_.write("a.conf", std::string(kGeneral) + kWatchLevels);
  Options opts{.ConfFile = dir_.path()};
  // Plays the daemon's start: this load comes first, and the "_" separator it leaves in force is
  // what the later reload must not change.
  auto running = Load(opts);
  ASSERT_TRUE(running) << running.error().Message();
  (*running)->ApplyLogLevels("");
  ASSERT_EQ(pipeline::FieldsSeparator(), "_");
  ASSERT_FALSE(core::log::ForName("core/ini").TraceEnabled());

  Reloads reloads;
  // The levels are applied before the counter moves, so once WaitFor returns the new levels are
  // already in force.
  Reloader r(opts, {[](const auto& c) { c->ApplyLogLevels(""); }, reloads.callback()});
  LogLines log;
  Running task(this, [&](const core::Context& ctx) { r.WatchFast(ctx, 1s); });

  TickSeen(log, 1s);  // nothing changed yet
  EXPECT_EQ(reloads.count(), 0);
  // Appending makes the file larger, so the fingerprint differs even if the modification time is
  // too coarse to show it.
  std::ofstream(file, std::ios::app) << "logLevel.core.ini = trace\nfieldsSeparator = .\nhostname = h\n";
  TickSeen(log, 1s);
  ASSERT_TRUE(reloads.WaitFor(1));
  EXPECT_TRUE(core::log::ForName("core/ini").TraceEnabled());
  // A sibling component that the new line does not name keeps the general level.
  EXPECT_FALSE(core::log::ForName("core/log").DebugEnabled());

  // The running pipelines keep their naming; the record says what was asked.
  EXPECT_EQ(pipeline::FieldsSeparator(), "_");
  EXPECT_EQ(reloads.last()->General->FieldsSeparator, ".");
  EXPECT_EQ(log.Count("[general] fieldsSeparator changed from \"_\" to \".\"; the change takes effect after a "
                      "restart"),
            1);
  EXPECT_EQ(pipeline::ConfiguredEnvironment(), "linux");

  for (int i = 0; i < 5; ++i) TickSeen(log, 1s);  // no change: no reload
  EXPECT_EQ(reloads.count(), 1);
  // A new file raises the path count from 1 to 2, and its hostname replaces the "h" set in a.conf.
  std::ofstream(dir_ / "b.conf") << "[general]\nhostname = b\n";
  TickSeen(log, 1s);
  ASSERT_TRUE(reloads.WaitFor(2));
  EXPECT_EQ(reloads.last()->General->Hostname, "b");
  TickSeen(log, 1s);
  TickSeen(log, 1s);
  EXPECT_EQ(reloads.count(), 2);
}

TEST_F(ReloaderTest, RemovingAConfFileIsAChange) {
  dir_.write("a.conf", std::string(kGeneral) + kWatchLevels);
  std::string extra = dir_.write("b.conf", "[general]\nhostname = b\n");
  Reloads reloads;
  Reloader r({.ConfFile = dir_.path()}, {reloads.callback()});
  LogLines log;
  Running task(this, [&](const core::Context& ctx) { r.WatchFast(ctx, 1s); });
  TickSeen(log, 1s);
  EXPECT_EQ(reloads.count(), 0);
  // The watch compares for inequality, so a drop counts as a change too: the path count goes from
  // 2 to 1.
  fs::remove(extra);
  TickSeen(log, 1s);
  ASSERT_TRUE(reloads.WaitFor(1));
  // Only b.conf set a hostname. It is empty now because a reload builds a new record and keeps
  // nothing of the previous one.
  EXPECT_EQ(reloads.last()->General->Hostname, "");
}

TEST_F(ReloaderTest, FailedReloadIsLoggedAndNotRetriedUntilTheFilesChange) {
  std::string file = dir_.write("a.conf", std::string(kGeneral) + kWatchLevels);
  Reloads reloads;
  Reloader r({.ConfFile = dir_.path()}, {reloads.callback()});
  LogLines log;
  Running task(this, [&](const core::Context& ctx) { r.WatchFast(ctx, 1s); });
  constexpr std::string_view kFailed =
      "config reload failed: decode configuration: section [general], key='httpserverlog'";
  TickSeen(log, 1s);
  std::ofstream(file, std::ios::app) << "httpServerLog = maybe\n";
  TickSeen(log, 1s);
  ASSERT_TRUE(WaitLog(log, kFailed, 1)) << log.Text();
  // The watch remembered the broken file's fingerprint although the load failed, so these four
  // ticks find it equal and do not load.
  for (int i = 0; i < 4; ++i) TickSeen(log, 1s);
  EXPECT_EQ(log.Count(kFailed), 1) << log.Text();
  // The 22 bytes of the bad line give way to the 17 of the hostname line, so the total size falls
  // by 5 and the next tick reloads.
  std::ofstream(file, std::ios::trunc) << kGeneral << kWatchLevels << "hostname = fixed\n";
  TickSeen(log, 1s);
  ASSERT_TRUE(reloads.WaitFor(1));
  EXPECT_EQ(reloads.last()->General->Hostname, "fixed");
  EXPECT_EQ(log.Count(kFailed), 1);
}

TEST_F(ReloaderTest, PeriodicReloadComesEveryIntervalWithoutChanges) {
  dir_.write("a.conf", std::string(kGeneral) + "logLevel = info\n");
  Reloads reloads;
  Reloader r({.ConfFile = dir_.path()}, {reloads.callback()});
  Running task(this, [&](const core::Context& ctx) { r.Run(ctx, 300s); });
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  clock_.Advance(299s);
  EXPECT_EQ(reloads.count(), 0);
  // 299 s and 1 s make exactly the 300 s of the first deadline.
  clock_.Advance(1s);
  ASSERT_TRUE(reloads.WaitFor(1));
  // No wait for the task to sleep again is needed. Its next deadline is counted from the previous
  // one, 300 + 300 = 600 s, so if the clock reaches 600 s first, the task finds the deadline due
  // and reloads without sleeping.
  clock_.Advance(300s);
  ASSERT_TRUE(reloads.WaitFor(2));
}

TEST_F(ReloaderTest, PeriodicReloadLogsFailures) {
  Reloads reloads;
  Reloader r({.ConfFile = dir_ / "missing"}, {reloads.callback()});
  LogLines log;
  Running task(this, [&](const core::Context& ctx) { r.Run(ctx, 300s); });
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  clock_.Advance(300s);
  EXPECT_TRUE(WaitLog(log, "config reload failed: stat " + (dir_ / "missing") + ": no such file or directory", 1))
      << log.Text();
  EXPECT_EQ(reloads.count(), 0);
}

TEST_F(ReloaderTest, RunAndWatchEndWithTheirContext) {
  dir_.write("a.conf", std::string(kGeneral) + "logLevel = info\n");
  Reloader r({.ConfFile = dir_.path()}, {});
  std::atomic<int> ended = 0;
  Running run(this, [&](const core::Context& ctx) {
    r.Run(ctx, 300s);
    ++ended;
  });
  Running watch(this, [&](const core::Context& ctx) {
    r.WatchFast(ctx, 1s);
    ++ended;
  });
  // With both tasks asleep and the clock left alone, only the cancellation can wake them.
  ASSERT_TRUE(clock_.BlockUntilWaiters(2));
  run.Stop();
  watch.Stop();
  EXPECT_EQ(ended.load(), 2);
}

TEST_F(ReloaderTest, FingerprintCountsFilesAndExtraPaths) {
  // Not valid configuration text, which does not matter here: a fingerprint looks files up but
  // does not parse them.
  std::string a = dir_.write("a.conf", "12345");
  Reloader r({.ConfFile = dir_.path()}, {});
  confFingerprint one = r.fingerprint();
  EXPECT_EQ(one.pathCount, 1);
  EXPECT_EQ(one.totalSize, 5);
  EXPECT_GT(one.latestModification, 0);

  std::string extra = dir_ / "managed.plist";
  r.AddWatchPath({extra, "", dir_ / "absent"});
  EXPECT_EQ(r.fingerprint(), one);  // missing and empty paths are ignored
  std::ofstream(extra) << "abc";
  // The extra path was added before its file existed and is looked up afresh each time: 2 paths, 5
  // + 3 = 8 bytes.
  confFingerprint two = r.fingerprint();
  EXPECT_EQ(two.pathCount, 2);
  EXPECT_EQ(two.totalSize, 8);

  // Same size, older time: not seen by the watch.
  auto newest = fs::last_write_time(extra);
  std::ofstream(a, std::ios::trunc) << "54321";
  // The rewrite gave a.conf a new time, so it is set an hour before the extra file's. The latest
  // time is then still that of the extra file, and count and size stay at 2 and 8.
  fs::last_write_time(a, newest - 1h);
  EXPECT_EQ(r.fingerprint(), two);
}

TEST_F(ReloaderTest, MissingConfFileLeavesOnlyTheExtraPaths) {
  std::string extra = dir_.write("managed.plist", "abcd");
  Reloader r({.ConfFile = dir_ / "missing"}, {});
  r.AddWatchPath(std::vector<std::string>{extra});
  // Discovery fails for the missing path and adds nothing, which leaves the 4 bytes of the extra
  // file.
  confFingerprint fp = r.fingerprint();
  EXPECT_EQ(fp.pathCount, 1);
  EXPECT_EQ(fp.totalSize, 4);
  // Extra paths only feed the fingerprint; the load does not read them and still fails on the
  // missing file.
  auto result = r.Reload();
  ASSERT_FALSE(result);
  EXPECT_TRUE(core::IsNotExist(result.error()));
}

TEST_F(ReloaderTest, ChangedExtraPathTriggersAReload) {
  dir_.write("a.conf", std::string(kGeneral) + kWatchLevels);
  std::string plist = dir_ / "managed.plist";
  Reloads reloads;
  Reloader r({.ConfFile = dir_.path()}, {reloads.callback()});
  r.AddWatchPath({plist});
  LogLines log;
  Running task(this, [&](const core::Context& ctx) { r.WatchFast(ctx, 10s); });
  TickSeen(log, 10s);
  EXPECT_EQ(reloads.count(), 0);
  // The watched path did not exist at the start; its appearance alone changes the fingerprint.
  std::ofstream(dir_ / "managed.plist") << "<plist/>";
  TickSeen(log, 10s);
  ASSERT_TRUE(reloads.WaitFor(1));
}

TEST_F(ReloaderTest, ReloadsNeverOverlap) {
  dir_.write("a.conf", std::string(kGeneral) + "logLevel = info\n");
  std::atomic<int> inside = 0, most = 0, done = 0;
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  // inside counts the callbacks running at this moment, most keeps the highest value seen and done
  // counts the finished ones.
  Reloader r({.ConfFile = dir_.path()}, {[&](const auto&) {
               int now = ++inside;
               most = std::max(most.load(), now);
               // done stays 0 until the first callback ends, so only that one waits at the gate.
               // The wait is bounded, so a failing test still ends.
               if (done.load() == 0) {  // the first reload is slow
                 std::unique_lock lock(gate_mu);
                 gate_cv.wait_for(lock, kBound, [&] { return open; });
               }
               --inside;
               ++done;
             }});
  std::jthread first([&] { ASSERT_TRUE(r.Reload()); });
  while (inside.load() == 0) std::this_thread::yield();
  std::jthread second([&] { ASSERT_TRUE(r.Reload()); });  // the hang-up during a slow reload
  // Give the second reload a moment to queue behind the first; the check
  // below holds either way.
  std::this_thread::sleep_for(20ms);
  {
    std::lock_guard lock(gate_mu);
    open = true;
  }
  gate_cv.notify_all();
  first.join();
  second.join();
  // Both requests load in full: the second is neither dropped nor merged into the first.
  EXPECT_EQ(done.load(), 2);
  EXPECT_EQ(most.load(), 1);
}

}}  // namespace
}  // namespace quorvand::configuration
