/*
 * Drives the log reader in-process, with a fake clock, a scripted `log` command and a sink that
 * records what comes out. A harness runs the reader on its own thread; the test thread advances
 * the clock or queues a line and then waits on counters raised by the reader's hooks, so one step
 * is finished before the next begins. Behaviour that depends on `log show` is scripted before the
 * reader starts, and stopping joins the thread, after which recorded results can be read without
 * their lock. The range, key-window, noise and launchd parts are also tested directly, without a
 * running reader.
 */
#include "pipeline/input/macos/unified_log_reader.h"

#include <stdlib.h>
#include <time.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/text/text.h"
#include "core/timefmt/timefmt.h"

namespace quorvand::pipeline::input::macos {
namespace {
inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

// Measured in real time, not on the fake clock: a step that never happens becomes a test failure
// after 20 seconds instead of a hang.
constexpr auto kWaitBound = 20s;
// 2026-03-01 09:00:00 UTC.
const core::WallTime kReaderStart{std::chrono::seconds(1772355600)};

// Gives the unit that both the configured resume point and the reported floor use, so tests can
// compare either with a clock time.
int64_t nanosOf(core::WallTime t) { return std::chrono::duration_cast<core::Duration>(t.time_since_epoch()).count(); }

// One ndjson line of `log`, stamped t (microseconds), in UTC.
std::string ndjsonLine(core::WallTime t, const std::string& message, uint64_t mach, int64_t pid = 42,
                       const std::string& type = "Default", const std::string& subsystem = "com.example.app") {
  static const core::timefmt::Layout kStamp("2006-01-02 15:04:05.000000-0700");
  std::string stamp;
  // UTC is passed explicitly so that a test which changes TZ still gets the same stamps:
  // kReaderStart becomes "2026-03-01 09:00:00.000000+0000".
  kStamp.AppendFormat(stamp, core::timefmt::Time(std::chrono::duration_cast<core::Duration>(t.time_since_epoch())),
                      core::timefmt::UTCZone());
  // The message is pasted in unescaped, as text and as format string, so it must hold no quotes or
  // backslashes. The thread is fixed at 7, which leaves time, mach stamp, pid and message to tell
  // two lines apart.
  return R"({"eventType":"logEvent","timestamp":")" + stamp + R"(","messageType":")" + type +
         R"(","eventMessage":")" + message + R"(","formatString":")" + message + R"(","subsystem":")" + subsystem +
         R"(","category":"c","processImagePath":"/usr/libexec/appd","processID":)" + std::to_string(pid) +
         R"(,"machTimestamp":)" + std::to_string(mach) + R"(,"threadID":7})";
}

// One line of launchd itself.
std::string launchdLine(core::WallTime t, const std::string& message, uint64_t mach) {
  std::string l = ndjsonLine(t, message, mach, 1, "Default", "");
  // 17 is the length of the path that ndjsonLine writes. If that path changes, find() returns npos
  // and replace() throws, so the two must be edited together.
  l.replace(l.find("/usr/libexec/appd"), 17, "/sbin/launchd");
  return l;
}

// Sets TZ for the test's lifetime.
class tzScope {
 public:
  explicit tzScope(const char* tz) {
    // The value is copied before setenv, because the pointer from getenv may no longer be valid
    // once the variable is overwritten.
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~tzScope() {
    // A TZ that was unset is unset again rather than set to an empty string, which the C library
    // would treat as a setting of its own.
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Runs `log` in-process: streams are queues the test fills, shows call the
// test's function.
class fakeLogRunner final : public logRunner {
 public:
  using showFn = std::function<core::Result<void>(const core::Context&, const std::vector<std::string>&,
                                                  const std::function<void(std::string_view)>&)>;

  core::Result<logStream> stream(const core::Context& ctx, const std::vector<std::string>& args) override {
    std::lock_guard lk(mu);
    // Arguments are recorded before the failure check, so streams() counts failed starts too. A
    // stream's index in streamArgs therefore matches its index in lines only while no start has
    // failed.
    streamArgs.push_back(args);
    if (failStreams) return core::Fail("log: cannot run");
    logStream s;
    s.lines = std::make_shared<core::Channel<std::string>>(4096);
    lines.push_back(s.lines);
    auto done = s.done;
    auto l = s.lines;
    // Cancelling the stream's context closes its lines first and signals done after that, so
    // whoever waits for done finds the line queue already closed.
    cancels.push_back(ctx.OnCancel([done, l]() mutable {
      l->Close();
      done.Close();
    }));
    return s;
  }
  core::Result<void> show(const core::Context& ctx, const std::vector<std::string>& args,
                          const std::function<void(std::string_view)>& line) override {
    // The function is copied under the lock and called outside it. A scripted show may block for
    // long, and holding mu meanwhile would also block shows(), streams() and any new stream.
    showFn fn;
    {
      std::lock_guard lk(mu);
      // Recorded before the call, so shows() tells that a read has begun, not that its result has
      // arrived; tests that need the result wait for a record or a warning as well.
      showArgs.push_back(args);
      fn = onShow;
    }
    // With no function set, a show succeeds without a single line, like a log store that has
    // nothing for the range.
    return fn ? fn(ctx, args, line) : core::Ok();
  }
  core::WallTime wakeTime() const override {
    std::lock_guard lk(mu);
    return wake;
  }

  size_t streams() {
    std::lock_guard lk(mu);
    return streamArgs.size();
  }
  size_t shows() {
    std::lock_guard lk(mu);
    return showArgs.size();
  }
  std::vector<std::string> show(size_t i) {
    std::lock_guard lk(mu);
    return showArgs.at(i);
  }
  std::shared_ptr<core::Channel<std::string>> streamLines(size_t i) {
    std::lock_guard lk(mu);
    return lines.at(i);
  }

  mutable std::mutex mu;
  bool failStreams = false;
  core::WallTime wake{};
  showFn onShow;
  std::vector<std::vector<std::string>> streamArgs, showArgs;
  std::vector<std::shared_ptr<core::Channel<std::string>>> lines;
  std::vector<core::Registration> cancels;
};

// Keeps what the reader emits.
class recordingSink final : public logSink {
 public:
  void entry(const logOut& out) override {
    std::lock_guard lk(mu);
    entries.push_back(out);
    said.push_back("entry " + out.Message);
  }
  void floor(int64_t f) override {
    std::lock_guard lk(mu);
    floors.push_back(f);
    said.push_back("floor " + std::to_string(f));
  }
  void record(core::WallTime at, const macos::record& r) override {
    std::lock_guard lk(mu);
    records.emplace_back(at, r);
    said.push_back("record " + r.name);
  }
  std::mutex mu;
  std::vector<logOut> entries;
  std::vector<int64_t> floors;
  std::vector<std::pair<core::WallTime, macos::record>> records;
  // One list across entries, floors and records, because the three separate vectors lose the order
  // in which the different kinds were emitted relative to each other.
  std::vector<std::string> said;
};

double metricOf(const macos::record& r, const std::string& name) {
  for (const auto& m : r.metrics) {
    if (m.Name == name) return m.Value;
  }
  // NaN equals nothing, not even itself, so an EXPECT_EQ on a missing metric fails even when the
  // expected value is 0.
  return std::nan("");
}

// With the default empty level the pack asks for neither info nor debug, so the reader starts only
// its main stream; passing "info" brings up a second one.
LogPack appsPack(const std::string& level = "") {
  LogPack p;
  p.Name = "apps";
  p.Subsystems = {{"com.example.app", level}};
  return p;
}

// A reader running on its own thread over a FakeClock, stepped by the test.
class ReaderHarness {
 public:
  ReaderHarness() : clock(kReaderStart) {
    // mkstemp replaces the six X's in place, so the string holds the real path afterwards. The
    // reader appends through this descriptor while warnings() opens the same path separately to
    // read it.
    std::string tmpl = (std::filesystem::temp_directory_path() / "quorvand reader warn-XXXXXX").string();
    int fd = ::mkstemp(tmpl.data());
    warnPath = tmpl;
    warn = ::fdopen(fd, "a");
  }
  ~ReaderHarness() {
    // The reader's thread must be joined before the warning stream it writes to is closed. stop()
    // does nothing if the test has already called it.
    stop();
    std::fclose(warn);
    std::filesystem::remove(warnPath);
  }

  void start(LogReaderConfig cfg) {
    reader = std::make_unique<logReader>(std::move(cfg), runner, sink, clock, warn);
    // Points at a directory that does not exist, so the result does not depend on the time-sync
    // files of the machine running the tests.
    reader->timesyncDir = "/nonexistent/timesync";
    // Both hooks are plain members that the reader's thread reads, so they are set before that
    // thread is created.
    reader->afterEvent = [this] {
      std::lock_guard lk(mu);
      events += 1;
      cv.notify_all();
    };
    reader->afterTick = [this] {
      std::lock_guard lk(mu);
      ticks += 1;
      cv.notify_all();
    };
    thread = std::thread([this] { result = reader->run(ctx); });
    // Waits until the reader has its timer pending. If the clock were advanced earlier, the timer
    // would be armed from the later time and the first tick would come a second late.
    ASSERT_TRUE(clock.BlockUntilTimers(1));
  }
  void stop() {
    if (!thread.joinable()) return;
    ctx.Cancel();
    thread.join();
  }
  // Advances the clock by one tick and waits for the reader to take it.
  void tick(int n = 1) {
    for (int i = 0; i < n; ++i) {
      // Both counts are taken before the clock moves, or a quick reader could pass them unseen.
      // Waiting for ticks alone would let the tick's own event be counted late, and a following
      // push() would mistake it for its line: events goes from 5 to 6 and push() returns before
      // the line is handled.
      int64_t before = countOf(ticks), eventsBefore = countOf(events);
      clock.Advance(1s);
      // The tick's event is counted after the tick's own steps.
      waitUntil([&] { return ticks > before && events > eventsBefore; });
    }
  }
  // Queues a line on stream i and waits until the reader handled it.
  void push(size_t i, const std::string& line) {
    int64_t before = countOf(events);
    ASSERT_TRUE(runner.streamLines(i)->Send(line));
    // Any event ends this wait, so it proves that the line was handled only when nothing else,
    // such as a noise result, is about to arrive.
    waitUntil([&] { return events > before; });
  }
  // Ends stream i and waits until the reader saw it.
  void end(size_t i) {
    int64_t before = countOf(events);
    // Closes only the lines and leaves the stream's context alive, which is how a `log` command
    // that exits by itself looks, as opposed to one the reader cancelled.
    runner.streamLines(i)->Close();
    waitUntil([&] { return events > before; });
  }
  void waitUntil(const std::function<bool()>& pred) {
    std::unique_lock lk(mu);
    // The predicate runs with mu held, so it reads events and ticks directly and must not call
    // countOf(), which would lock mu again. It is evaluated again when a hook notifies, so a
    // change that comes with no reader event may go unnoticed until the bound runs out.
    ASSERT_TRUE(cv.wait_for(lk, kWaitBound, pred));
  }
  // Waits for any event (a noise or launchd result).
  void waitEvents(int64_t atLeast) {
    waitUntil([&] { return events >= atLeast; });
  }
  // Takes a reference so that the counter is read under the lock; passed by value, it would be
  // read by the caller before the lock is taken.
  int64_t countOf(const int64_t& c) {
    std::lock_guard lk(mu);
    return c;
  }
  // What the reader wrote to its warning stream so far (it flushes every
  // line).
  std::string warnings() {
    std::ifstream in(warnPath);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  std::vector<std::string> saidCopy() {
    std::lock_guard lk(sink.mu);
    return sink.said;
  }

  core::FakeClock clock;
  fakeLogRunner runner;
  recordingSink sink;
  std::FILE* warn;
  std::filesystem::path warnPath;
  // Declared after the clock, runner and sink it refers to, so it is destroyed before them.
  std::unique_ptr<logReader> reader;
  core::Context ctx = core::WithCancel(core::Background());
  std::thread thread;
  core::Result<void> result;
  // Guards only the two counters; the sink and the runner each have a mutex of their own.
  // Predicates may take those while holding this one, never the other way round.
  std::mutex mu;
  std::condition_variable cv;
  int64_t events = 0, ticks = 0;
};

LogReaderConfig readerConfig(std::vector<LogPack> packs) {
  // Resume stays 0 and noise stays off, so a test that wants a catch-up at the start or noise
  // windows has to set them itself.
  LogReaderConfig c;
  c.Packs = std::move(packs);
  c.RateLimit = 1000;
  c.CatchUp = 1h;
  return c;
}

size_t countOccurrences(const std::string& s, const std::string& what) {
  size_t n = 0;
  // The search goes on one character after each hit, so overlapping matches count: "aa" is found
  // twice in "aaa".
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

// ---- Streams, de-duplication and the floor ----

TEST(UnifiedLogReaderTest, NoPackStartsNoStreamButNoiseWindowsRun) {
  ReaderHarness h;
  auto cfg = readerConfig({});
  cfg.Noise = {true, 10s, 2s, 0s, 5, false};
  h.start(cfg);
  h.tick(8);  // the window starts at the first tick, its read 2 s + 5 s later
  // A noise read runs on a task of its own, so after the ticks the test waits first for the show
  // to begin and then for its record.
  h.waitUntil([&] { return h.runner.shows() == 1; });
  h.waitUntil([&] {
    std::lock_guard lk(h.sink.mu);
    return !h.sink.records.empty();
  });
  h.stop();
  EXPECT_EQ(h.runner.streams(), 0u);
  auto args = h.runner.show(0);
  // Seven arguments mean a read without a predicate: the command, the style pair, the start pair
  // and the end pair. A catch-up has at least nine, and windowOf tells the two apart by this.
  ASSERT_EQ(args.size(), 7u);
  EXPECT_EQ(args[0], "show");
  EXPECT_EQ(args[5], "--end");
  EXPECT_EQ(h.sink.records.back().second.name, "log_noise");
  EXPECT_EQ(metricOf(h.sink.records.back().second, "macos.log.noise.window_sec"), 2);
}

TEST(UnifiedLogReaderTest, NoCatchUpWithoutResumeOrWithoutPack) {
  for (int variant = 0; variant < 2; ++variant) {
    ReaderHarness h;
    auto cfg = readerConfig(variant == 0 ? std::vector<LogPack>{appsPack()} : std::vector<LogPack>{});
    cfg.Resume = variant == 0 ? 0 : nanosOf(kReaderStart - 10min);
    h.start(cfg);
    // Seven ticks go past the fifth, at which an open catch-up with no streamed entry would have
    // been read.
    h.tick(7);
    EXPECT_EQ(h.runner.shows(), 0u) << variant;
    {
      std::lock_guard lk(h.sink.mu);
      EXPECT_TRUE(h.sink.floors.empty()) << variant;  // the floor stayed 0
    }
    h.stop();
  }
}

TEST(UnifiedLogReaderTest, AStreamEndRestartsAndCatchesUpFromWhereItWasAlive) {
  ReaderHarness h;
  h.start(readerConfig({appsPack()}));
  h.tick(2);
  const core::WallTime alive = h.clock.Now();
  h.end(0);
  EXPECT_NE(h.warnings().find("log stream ended, restarted in 5s\n"), std::string::npos) << h.warnings();
  // While it is down the floor holds at the last time it was alive.
  h.tick();
  EXPECT_EQ(h.sink.floors.back(), nanosOf(alive));
  // The stream ended at 2 s, so the fifth tick after that, at 7 s, brings the restart. The
  // catch-up is then read five ticks later, at 12 s, starting one second before the last time the
  // stream was alive.
  h.tick(4);
  EXPECT_EQ(h.runner.streams(), 2u);
  h.tick(5);  // no entry came: the catch-up reads up to now after 5 s
  ASSERT_EQ(h.runner.shows(), 1u);
  auto args = h.runner.show(0);
  ASSERT_GE(args.size(), 9u);
  EXPECT_EQ(args[4], logShowTime(alive - 1s));
  EXPECT_EQ(args[7], "--predicate");
  h.tick();
  {
    std::lock_guard lk(h.sink.mu);
    EXPECT_EQ(h.sink.floors.back(), 0);
    // The floor was never reported twice alike in a row.
    for (size_t i = 1; i < h.sink.floors.size(); ++i) EXPECT_NE(h.sink.floors[i], h.sink.floors[i - 1]);
  }
  h.stop();
}

TEST(UnifiedLogReaderTest, CountsOnlyFloorIgnoresTheDownStream) {
  ReaderHarness h;
  auto cfg = readerConfig({appsPack()});
  cfg.CountsOnly = true;
  h.start(cfg);
  h.tick(2);
  h.end(0);
  // In the test before this one, a single tick after the same stream end is enough to report a
  // floor; with counts only, two ticks must report none.
  h.tick(2);
  {
    std::lock_guard lk(h.sink.mu);
    EXPECT_TRUE(h.sink.floors.empty());
  }
  h.stop();
}

TEST(UnifiedLogReaderTest, SameStampThreadAndPidIsOneEntry) {
  ReaderHarness h;
  h.start(readerConfig({appsPack()}));
  h.push(0, ndjsonLine(kReaderStart, "one", 500));
  // Same time, mach stamp, thread and pid as "one", so it counts as a repeat although its text
  // differs.
  h.push(0, ndjsonLine(kReaderStart, "two", 500));
  // Without a mach stamp, time and message tell entries apart.
  h.push(0, ndjsonLine(kReaderStart, "three", 0));
  h.push(0, ndjsonLine(kReaderStart, "four", 0));
  h.push(0, ndjsonLine(kReaderStart, "four", 0));
  h.stop();
  std::vector<std::string> got;
  for (const auto& e : h.sink.entries) got.push_back(e.Message);
  EXPECT_EQ(got, (std::vector<std::string>{"one", "three", "four"}));
}

TEST(UnifiedLogReaderTest, LaunchdEntriesComeOnlyFromItsOwnReadsWhenAPackReadsIt) {
  for (bool apart : {false, true}) {
    ReaderHarness h;
    std::vector<LogPack> packs = {appsPack()};
    if (apart) {
      LogPack l;
      l.Name = "launchd";
      l.Processes = {{"launchd", ""}};
      packs.push_back(l);
    }
    h.start(readerConfig(packs));
    // Both lines carry the same process path, so the pid alone marks this one as launchd's.
    h.push(0, ndjsonLine(kReaderStart, "from pid 1", 1, 1));
    h.push(0, ndjsonLine(kReaderStart, "from pid 42", 2, 42));
    h.stop();
    std::vector<std::string> got;
    for (const auto& e : h.sink.entries) got.push_back(e.Message);
    if (apart) {
      EXPECT_EQ(got, (std::vector<std::string>{"from pid 42"}));
    } else {
      EXPECT_EQ(got, (std::vector<std::string>{"from pid 1", "from pid 42"}));
    }
  }
}

TEST(UnifiedLogReaderTest, TheWindowForgetsTheOldestKeyFirst) {
  recentEntries w;
  logEntry e;
  e.ThreadID = 1;
  for (uint64_t i = 1; i <= recentEntries::kCapacity; ++i) {
    e.MachTimestamp = i;
    ASSERT_TRUE(w.add(e));
  }
  e.MachTimestamp = 2;
  EXPECT_FALSE(w.add(e));
  e.MachTimestamp = recentEntries::kCapacity + 1;  // the 4097th key
  EXPECT_TRUE(w.add(e));
  e.MachTimestamp = 1;  // pushed out
  EXPECT_TRUE(w.add(e));
  // Adding 1 again pushed out 2, the oldest key left. That 3 is still present also shows that the
  // refused repeat of 2 did not renew its place; otherwise 3 would have been the oldest and gone.
  e.MachTimestamp = 3;  // still there
  EXPECT_FALSE(w.add(e));
}

TEST(UnifiedLogReaderTest, InfoStreamTakesOnlyInfoAndDebug) {
  ReaderHarness h;
  h.start(readerConfig({appsPack("info")}));
  // The main stream is started first, so index 0 is that one and index 1 is the info stream.
  ASSERT_EQ(h.runner.streams(), 2u);
  EXPECT_EQ(h.runner.streamArgs[1][4], "info");
  h.push(1, ndjsonLine(kReaderStart, "default", 1, 42, "Default"));
  h.push(1, ndjsonLine(kReaderStart, "error", 2, 42, "Error"));
  h.push(1, ndjsonLine(kReaderStart, "info", 3, 42, "Info"));
  h.push(1, ndjsonLine(kReaderStart, "debug", 4, 42, "Debug"));
  h.stop();
  std::vector<std::string> got;
  for (const auto& e : h.sink.entries) got.push_back(e.Message);
  // The pack asks for info, not debug: the pack drops the debug entry.
  EXPECT_EQ(got, (std::vector<std::string>{"info"}));
}

TEST(UnifiedLogReaderTest, InfoStreamLevelIsTheHighestAsked) {
  fakeLogRunner runner;
  recordingSink sink;
  core::FakeClock clock(kReaderStart);
  LogPack a = appsPack("info");
  LogPack b;
  b.Name = "b";
  b.Processes = {{"appd", "debug"}};
  // The arguments are settled by the configuration alone, so the reader is never run and needs no
  // warning stream.
  logReader both(readerConfig({a, b}), runner, sink, clock, nullptr);
  EXPECT_EQ(both.infoStreamArgs()[4], "debug");
  logReader none(readerConfig({appsPack()}), runner, sink, clock, nullptr);
  EXPECT_TRUE(none.infoStreamArgs().empty());
  EXPECT_EQ(none.mainStreamArgs()[4], "default");
}

TEST(UnifiedLogReaderTest, FloorIsReportedBeforeTheEntryAfterAChange) {
  ReaderHarness h;
  h.start(readerConfig({appsPack("info")}));
  // With an info pack the floor follows the newest streamed time.
  h.push(0, ndjsonLine(kReaderStart + 3s, "a", 1));
  // Stamped like "a", so the floor does not move and no second floor line may come between the two
  // entries.
  h.push(0, ndjsonLine(kReaderStart + 3s, "b", 2));
  h.stop();
  auto said = h.saidCopy();
  ASSERT_GE(said.size(), 3u);
  EXPECT_EQ(said[0], "floor " + std::to_string(nanosOf(kReaderStart + 3s)));
  EXPECT_EQ(said[1], "entry a");
  EXPECT_EQ(said[2], "entry b");
}

// Emits count pack entries inside the noise window its arguments name.
fakeLogRunner::showFn windowOf(const std::vector<int>& perWindow, std::shared_ptr<int> calls) {
  // The count is shared through a pointer because the runner copies the function for every show; a
  // plain int captured by value would start again at 0 in each copy.
  return [perWindow, calls](const core::Context&, const std::vector<std::string>& args,
                            const std::function<void(std::string_view)>& line) -> core::Result<void> {
    if (args.size() > 7) return core::Ok();  // a catch-up
    auto start = core::timefmt::Parse("2006-01-02 15:04:05-0700", args[4]);
    if (!start) return core::Fail(start.error());
    core::WallTime s{std::chrono::duration_cast<core::WallTime::duration>(start->ToTime().time_since_epoch())};
    // Windows past the end of the list are empty.
    int n = *calls < static_cast<int>(perWindow.size()) ? perWindow[*calls] : 0;
    *calls += 1;
    // The count has already gone up, so the first window uses mach stamps from 9100 and the second
    // from 9200; up to 100 entries per window stay distinct. The 100 ms offset keeps them inside
    // the window.
    for (int i = 0; i < n; ++i) line(ndjsonLine(s + 100ms, "noisy", 9000 + i + 100 * *calls));
    return core::Ok();
  };
}

TEST(UnifiedLogReaderTest, SilentStreamRestartsAfterTheSecondBusyWindow) {
  ReaderHarness h;
  auto cfg = readerConfig({appsPack()});
  cfg.Noise = {true, 10s, 2s, 0s, 0, false};
  // Busy, then too few to judge, then busy again.
  h.runner.onShow = windowOf({5, 4, 5}, std::make_shared<int>(0));
  // A window's result is judged when the reader takes it, which a slow run
  // (a sanitizer's) can leave behind the next ticks: wait for each.
  auto windowsTaken = [&] {
    std::lock_guard lk(h.sink.mu);
    size_t n = 0;
    for (const auto& [at, r] : h.sink.records) n += r.name == "log_noise" ? 1 : 0;
    return n;
  };
  h.start(cfg);
  h.tick(8);
  h.waitUntil([&] { return h.runner.shows() == 1 && windowsTaken() == 1; });
  h.tick(10);
  h.waitUntil([&] { return h.runner.shows() == 2 && windowsTaken() == 2; });
  h.tick(1);
  // Only the first window, with five entries, has counted as busy so far. The one with four
  // neither adds to the count nor resets it, as the warning after the third window shows by
  // speaking of 2.
  EXPECT_EQ(h.warnings().find("log stream delivered nothing"), std::string::npos);
  EXPECT_EQ(h.runner.streams(), 1u);
  // The reads fall on seconds 8, 18 and 28; this makes 8 + 10 + 1 + 9 = 28 ticks.
  h.tick(9);
  h.waitUntil([&] { return h.runner.shows() == 3; });
  h.waitUntil([&] { return h.warnings().find("log stream delivered nothing through 2 noise windows") != std::string::npos; });
  // The warning comes when the window's result is taken; one more tick gives the reader the chance
  // to start the new stream.
  h.tick();
  EXPECT_EQ(h.runner.streams(), 2u);
  h.stop();
}

// ---- Catch-up ----

TEST(CatchUpTest, FromIsClampedToTheCatchUpLimit) {
  const core::WallTime now = kReaderStart;
  // A start exactly at the limit is kept. One that lies after now, as when the clock was set back,
  // falls back to the full hour instead of giving an empty range.
  struct Case {
    core::WallTime from;
    core::WallTime want;
  } cases[] = {
      {now - 2h, now - 1h},
      {now - 30min, now - 30min},
      {now - 1h, now - 1h},
      {now + 1s, now - 1h},
  };
  for (const auto& c : cases) EXPECT_EQ(catchUpFrom(c.from, now, 1h), c.want);
}

TEST(CatchUpTest, EndBeforeStartReleasesAtOnce) {
  ReaderHarness h;
  auto cfg = readerConfig({appsPack()});
  cfg.Resume = nanosOf(kReaderStart - 10min);
  h.start(cfg);
  // This entry lies ten minutes before the start of the catch-up's range, so nothing is left to
  // read: the next tick releases it without a `log show`, instead of waiting for the fifth.
  h.push(0, ndjsonLine(kReaderStart - 20min, "early", 1));
  EXPECT_TRUE(h.sink.entries.empty());  // held while the catch-up is open
  h.tick();
  h.stop();
  EXPECT_EQ(h.runner.shows(), 0u);
  ASSERT_EQ(h.sink.entries.size(), 1u);
  EXPECT_EQ(h.sink.entries[0].Message, "early");
}

TEST(CatchUpTest, KeepsEntriesWithinASecondOfTheRangeAndUsesLocalTime) {
  tzScope tz("<+02>-2");
  ReaderHarness h;
  auto cfg = readerConfig({appsPack()});
  const core::WallTime from = kReaderStart - 10min;
  cfg.Resume = nanosOf(from);
  // No streamed entry arrives to mark the end of the range, so the fifth tick takes its own time
  // as the end.
  const core::WallTime end = kReaderStart + 5s;
  h.runner.onShow = [&](const core::Context&, const std::vector<std::string>&,
                        const std::function<void(std::string_view)>& line) -> core::Result<void> {
    // The script probes both edges: exactly one second outside the range is kept, one microsecond
    // more is dropped. The broken line in between must be skipped without failing the read.
    line(ndjsonLine(from - 1s - 1us, "too early", 1));
    line(ndjsonLine(from - 1s, "first", 2));
    line("not json");
    line(ndjsonLine(end + 1s, "last", 3));
    line(ndjsonLine(end + 1s + 1us, "too late", 4));
    return core::Ok();
  };
  h.start(cfg);
  h.tick(5);
  h.stop();
  ASSERT_EQ(h.runner.shows(), 1u);
  auto args = h.runner.show(0);
  // The range 08:50:00 to 09:00:05 UTC is asked for from one second earlier to two seconds later,
  // in local time. That is wider than what is kept, so the reader's own filter has the last word
  // at the end.
  EXPECT_EQ(args, (std::vector<std::string>{"show", "--style", "ndjson", "--start", "2026-03-01 10:49:59+0200", "--end",
                                            "2026-03-01 11:00:07+0200", "--predicate",
                                            logPredicate({appsPack()})}));
  std::vector<std::string> got;
  for (const auto& e : h.sink.entries) got.push_back(e.Message);
  EXPECT_EQ(got, (std::vector<std::string>{"first", "last"}));
}

TEST(CatchUpTest, FailuresAreRetriedFiveSecondsApartThenGivenUp) {
  ReaderHarness h;
  auto cfg = readerConfig({appsPack()});
  cfg.Resume = nanosOf(kReaderStart - 10min);
  std::vector<core::WallTime> at;
  h.runner.onShow = [&](const core::Context&, const std::vector<std::string>&,
                        const std::function<void(std::string_view)>&) -> core::Result<void> {
    at.push_back(h.clock.Now());
    return core::Fail("log: store busy");
  };
  h.start(cfg);
  h.tick(5);
  h.push(0, ndjsonLine(kReaderStart + 6s, "held", 1));
  // Reads fall on seconds 5, 10, 15, 20, 25 and 30, so these ticks reach the sixth and last
  // attempt. The pushed entry must stay held through all of them.
  h.tick(25);
  h.stop();
  ASSERT_EQ(at.size(), 6u);
  for (size_t i = 1; i < at.size(); ++i) EXPECT_EQ(at[i] - at[i - 1], 5s) << i;
  auto w = h.warnings();
  for (int i = 1; i <= 5; ++i) {
    EXPECT_NE(w.find("failed (attempt " + std::to_string(i) + " of 6), tried again in 5s: log: store busy\n"),
              std::string::npos)
        << w;
  }
  EXPECT_NE(w.find(" failed 6 times: the entries from "), std::string::npos) << w;
  ASSERT_EQ(h.sink.entries.size(), 1u);  // the held entry is released
  EXPECT_EQ(h.sink.entries[0].Message, "held");
}

TEST(CatchUpTest, AHungShowIsCutAfterFiveMinutesAndCounted) {
  ReaderHarness h;
  auto cfg = readerConfig({appsPack()});
  cfg.Resume = nanosOf(kReaderStart - 10min);
  std::atomic<bool> inShow{false};
  h.runner.onShow = [&](const core::Context& ctx, const std::vector<std::string>&,
                        const std::function<void(std::string_view)>&) -> core::Result<void> {
    inShow = true;
    // Blocks until the read's own time limit, or the reader's stop, ends the context, and then
    // hands back that error as a cut command would.
    ctx.Wait();
    return core::Fail(*ctx.Err());
  };
  h.start(cfg);
  for (int i = 0; i < 4; ++i) h.tick();
  int64_t before = h.countOf(h.ticks);
  // tick() cannot be used here: it waits for the tick to finish, and this one stays inside the
  // hanging read.
  h.clock.Advance(1s);  // the fifth tick starts the read, which hangs
  // The second timer is the read's time limit. Advancing before it is armed would start the five
  // minutes from the later time, and the limit would not be reached.
  ASSERT_TRUE(h.clock.BlockUntilTimers(2));
  // Polls in real time because entering the show raises no reader event, so waitUntil() would not
  // be woken by it.
  for (auto until = std::chrono::steady_clock::now() + kWaitBound;
       !inShow.load() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(inShow.load());
  h.clock.Advance(logReader::kShowLimit);
  h.waitUntil([&] { return h.ticks > before; });
  auto w = h.warnings();
  EXPECT_NE(w.find("failed (attempt 1 of 6), tried again in 5s: context deadline exceeded"), std::string::npos) << w;
  h.stop();
}

// ---- Noise ----

logEntry noiseEntry(const std::string& format, const std::string& type = "Default") {
  logEntry e;
  e.MessageType = type;
  e.FormatString = format;
  e.EventMessage = format;
  e.ProcessImagePath = "/bin/p";
  e.at = kReaderStart;
  return e;
}

TEST(NoiseWindowTest, PicksTheBusiestThenFurtherErrors) {
  noiseWindow w;
  w.start = kReaderStart;
  // With a top of 3, "ten" and both sevens are picked, the tie going by name although "seven b"
  // was added first. "two" falls out, while "bad" is added beyond the three because it is an
  // error. The entries sum to 10 + 7 + 7 + 2 + 1 = 27.
  for (auto [f, n] : std::vector<std::pair<std::string, int>>{{"ten", 10}, {"seven b", 7}, {"seven a", 7}, {"two", 2}}) {
    for (int i = 0; i < n; ++i) w.add(noiseEntry(f));
  }
  w.add(noiseEntry("bad", "Error"));
  recordingSink sink;
  w.finish(kReaderStart + 60s, 3, true, sink, true);
  std::vector<std::string> picked;
  for (const auto& [at, r] : sink.records) {
    if (r.name == "log_template") picked.push_back(r.dims[4].value);
  }
  EXPECT_EQ(picked, (std::vector<std::string>{"ten", "seven a", "seven b", "bad"}));
  ASSERT_EQ(sink.entries.size(), 4u);
  EXPECT_TRUE(sink.entries[0].Sample);
  EXPECT_EQ(sink.entries[0].Pack, "noise");
  EXPECT_EQ(sink.entries[0].Repeats, 10);
  EXPECT_EQ(sink.entries[0].Template, "ten");
  const auto& noise = sink.records.back().second;
  // The window's summary is written after its templates, which is why tests can look for it at the
  // back of the records.
  EXPECT_EQ(noise.name, "log_noise");
  EXPECT_EQ(metricOf(noise, "macos.log.noise.entries"), 27);
  EXPECT_EQ(metricOf(noise, "macos.log.noise.errors"), 1);
  EXPECT_EQ(metricOf(noise, "macos.log.noise.templates"), 5);
  EXPECT_EQ(metricOf(noise, "macos.log.noise.window_sec"), 60);
  EXPECT_EQ(metricOf(noise, "macos.log.noise.complete"), 1);

  recordingSink none;
  // A top of 0 leaves only the summary, and no samples although they are asked for. finish() does
  // not change the window, so the same tallies can be reported a second time.
  w.finish(kReaderStart + 60s, 0, true, none, false);
  ASSERT_EQ(none.records.size(), 1u);
  EXPECT_EQ(none.records[0].second.name, "log_noise");
  EXPECT_EQ(metricOf(none.records[0].second, "macos.log.noise.complete"), 0);
  EXPECT_TRUE(none.entries.empty());
}

TEST(NoiseWindowTest, TemplatesPastTheLimitCountAsOther) {
  noiseWindow w;
  for (size_t i = 0; i < noiseWindow::kMaxTemplates + 3; ++i) w.add(noiseEntry("t" + std::to_string(i)));
  // The first 10000 formats get a template each and the last three share one more, so the shared
  // one comes on top of the limit.
  EXPECT_EQ(w.templates.size(), noiseWindow::kMaxTemplates + 1);
  templateKey other{"noise", "(other)", "(other)", "(other)", "(other)"};
  ASSERT_TRUE(w.templates.contains(other));
  EXPECT_EQ(w.templates.at(other).count, 3);
}

TEST(UnifiedLogReaderTest, NoiseWarnsOnceAboutAnEmptyStoreAndReportsFailedReads) {
  ReaderHarness h;
  auto cfg = readerConfig({});
  cfg.Noise = {true, 10s, 2s, 0s, 5, false};
  auto calls = std::make_shared<int>(0);
  h.runner.onShow = [calls](const core::Context&, const std::vector<std::string>& args,
                            const std::function<void(std::string_view)>& line) -> core::Result<void> {
    // Calls 0 and 1 return nothing and must give a single warning, call 2 returns an entry and
    // ends that state, and call 3 returns an entry before it fails, so its window is reported as
    // incomplete but with its count.
    int n = (*calls)++;
    auto start = core::timefmt::Parse("2006-01-02 15:04:05-0700", args[4]);
    core::WallTime s{std::chrono::duration_cast<core::WallTime::duration>(start->ToTime().time_since_epoch())};
    if (n >= 2) line(ndjsonLine(s, "x", 1));
    if (n == 3) return core::Fail("log: gone");
    return core::Ok();
  };
  h.start(cfg);
  for (int window = 0; window < 4; ++window) {
    h.tick(window == 0 ? 8 : 10);
    h.waitUntil([&] {
      std::lock_guard lk(h.sink.mu);
      int n = 0;
      for (const auto& [at, r] : h.sink.records) n += r.name == "log_noise";
      return n > window;
    });
  }
  h.stop();
  auto w = h.warnings();
  EXPECT_EQ(countOccurrences(w, "read no entries: the log store returns none"), 1u) << w;
  EXPECT_EQ(countOccurrences(w, "read 1 entries: the log store returns entries again"), 1u) << w;
  EXPECT_EQ(countOccurrences(w, "failed; its counts are what it read: log: gone"), 1u) << w;
  ASSERT_EQ(h.sink.records.size(), 4u + 2u);  // two windows had a template
  const auto& last = h.sink.records.back().second;
  EXPECT_EQ(metricOf(last, "macos.log.noise.complete"), 0);
  EXPECT_EQ(metricOf(last, "macos.log.noise.entries"), 1);
}

// ---- launchd ----

class LaunchdReadTest : public ::testing::Test {
 protected:
  LaunchdReadTest()
      : limiterSink_(), read_(std::make_unique<logLimiter>(1000, 0, false, std::vector<std::string>{"l"}, limiterSink_,
                                                           kReaderStart)) {
    LogPack p;
    p.Name = "l";
    p.Processes = {{"launchd", "debug"}};
    packs_ = {p};
    // No logReader takes part in these tests, so the fixture compiles the packs itself.
    EXPECT_TRUE(compilePacks(packs_));
  }
  // Runs one read to its end and hands its events to the reader's side.
  readerEvent readAll(core::WallTime now, core::Duration catchUp = 1h) {
    auto events = std::make_shared<core::Channel<readerEvent>>(1024);
    read_.read(ctx_, runner_, packs_, catchUp, now, events, 1);
    // The read runs on a task of its own and sends its entries before its end. The end event is
    // returned without calling finish(), so each test decides when the window moves on.
    while (auto ev = events->Receive()) {
      if (ev->k == readerEvent::kind::launchdEnd) return *ev;
      read_.take(packs_, ev->entry);
    }
    return {};
  }

  // Declared before read_, whose limiter is built around it; members are initialised in the order
  // of their declaration.
  recordingSink limiterSink_;
  launchdRead read_;
  fakeLogRunner runner_;
  std::vector<LogPack> packs_;
  core::Context ctx_ = core::WithCancel(core::Background());
};

TEST_F(LaunchdReadTest, AnOldResumeReachesBackOnlyTheLookback) {
  tzScope tz("<+02>-2");
  read_.begin(nanosOf(kReaderStart - 2h), 30min, kReaderStart);
  EXPECT_EQ(read_.from(), kReaderStart - 30min);
  const core::WallTime now = kReaderStart + 5min;
  EXPECT_TRUE(read_.due(now));
  auto r = readAll(now, 30min);
  EXPECT_FALSE(r.err);
  auto args = runner_.show(0);
  const core::WallTime end = now - 5s;
  // The lookback is applied again at read time, counted from the window's end: 09:04:55 UTC less
  // 30 minutes is 08:34:55, later than the 08:30:00 that begin() had set. Entries in between are
  // given up.
  EXPECT_EQ(args, (std::vector<std::string>{"show", "--style", "ndjson", "--start", logShowTime(end - 30min), "--end",
                                            logShowTime(end + 1s), "--predicate", "processID == 1", "--info",
                                            "--debug"}));
  EXPECT_EQ(args[4], "2026-03-01 10:34:55+0200");
  EXPECT_EQ(args[6], "2026-03-01 11:04:56+0200");
  read_.finish(r, nullptr);
  EXPECT_EQ(read_.from(), end);
  EXPECT_EQ(read_.next(), now + 5min);
}

TEST_F(LaunchdReadTest, ClockSetBackIsDueAtOnce) {
  read_.begin(0, 1h, kReaderStart);
  EXPECT_FALSE(read_.due(kReaderStart + 4min));
  EXPECT_TRUE(read_.due(kReaderStart + 5min));
  // A clock behind the last start makes a read due at once; otherwise nothing would be read until
  // the clock had caught up, here for more than an hour.
  EXPECT_TRUE(read_.due(kReaderStart - 1h));
}

TEST_F(LaunchdReadTest, AnEntryAtTheEndWaitsAndAFailedReadResumesFromTheLastEntry) {
  tzScope tz("UTC0");
  read_.begin(0, 1h, kReaderStart);
  const core::WallTime now = kReaderStart + 5min, end = now - 5s;
  const core::WallTime t = kReaderStart + 1min;
  runner_.onShow = [&](const core::Context&, const std::vector<std::string>&,
                       const std::function<void(std::string_view)>& line) -> core::Result<void> {
    line(launchdLine(kReaderStart, "at start", 1));
    line(launchdLine(t, "later", 2));
    // The end belongs to the next window, which starts exactly there, so this entry is left for
    // that one, while the entry at the window's start is taken.
    line(launchdLine(end, "at end", 3));
    return core::Fail("log: interrupted");
  };
  auto r = readAll(now);
  ASSERT_TRUE(r.err);
  std::FILE* warn = std::tmpfile();
  read_.finish(r, warn);
  // After a failure the next window starts at the last entry that was taken, 09:01:00, not at the
  // end, so the unread rest is asked for again. It still waits for the regular five minutes.
  EXPECT_EQ(read_.from(), t);
  EXPECT_EQ(read_.next(), now + 5min);
  std::rewind(warn);
  // Zero-filled and read one byte short of its size, so the text is always terminated.
  char buf[1024] = {};
  (void)!std::fread(buf, 1, sizeof buf - 1, warn);
  std::fclose(warn);
  EXPECT_EQ(std::string(buf).rfind("launchd's log entries from 2026-03-01T09:00:00Z to ", 0), 0u) << buf;
  EXPECT_NE(std::string(buf).find("were read in part; the rest is read again from "), std::string::npos) << buf;
  EXPECT_NE(std::string(buf).find(": log: interrupted\n"), std::string::npos) << buf;
  // Two entries reached the limiter, the one at the end did not.
  EXPECT_EQ(limiterSink_.entries.size(), 2u);
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::pipeline::input::macos
