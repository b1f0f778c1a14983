/*
 * Checks the custody book by direct calls, and the feed through its two inputs with a shell script
 * as the child process. A feed test first writes the lines the child will print, then Initialize
 * starts the script, which appends the configuration it was sent to a file the test reads back.
 * Entries and records come out of Next; acknowledgements, saved values and captured log messages
 * show what the feed did. Two times run side by side: the feed's delays follow a fake clock moved
 * by hand, while the child and the polling helpers run in real time.
 */
#include "pipeline/input/macos/log_feed.h"

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "pipeline/input/macos/test_fixtures.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::input::macos {
namespace {

using namespace std::chrono_literals;

// A child that plays the log reader: it records its configuration line,
// replays the fixture lines, writes a warning on standard error and then,
// by its mode, waits for the end of its input, ignores it, writes an
// over-long line or exits with status 3. A child that ignores SIGTERM does
// so before it records its configuration, so that a test that saw the line
// knows a SIGTERM is ignored.
constexpr const char* kChildScript = R"(dir=$1; mode=$2
[ "$mode" = ignore ] && trap '' TERM
IFS= read -r cfg
printf '%s\n' "$cfg" >> "$dir/configs"
[ -f "$dir/lines" ] && cat "$dir/lines"
echo "a warning from the reader" >&2
case $mode in
  exit3) exit 3 ;;
  ignore) cat >/dev/null; while :; do sleep 0.05 </dev/null >/dev/null 2>&1; done ;;
  long) head -c 9000000 /dev/zero | tr '\0' a; echo; cat >/dev/null ;;
  *) cat >/dev/null ;;
esac
)";

// Polls in real time, since the child process does not follow the fake clock. The predicate runs
// once more after the bound, so a condition met during the last sleep still counts.
bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds bound = 20s) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// A file that does not exist yet reads as an empty string, so a test can poll for the child's
// output before the child has written it.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Counts newlines, not text: the script ends each configuration with one, so the result is the
// number of children that have recorded a complete configuration.
int countLines(const std::string& s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

class LogFeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in this buffer, so the string must be writable and holds the real
    // directory name afterwards. The space in the name also takes the child's arguments and paths
    // through the case of a path with a space.
    std::string tmpl = (std::filesystem::temp_directory_path() / "quorvand feed-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    std::ofstream(dir_ / "child.sh") << kChildScript;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Call it before Initialize: the child prints the file once, right after reading its
  // configuration. The temporary stream is flushed and closed at the end of the statement.
  void lines(const std::string& text) { std::ofstream(dir_ / "lines") << text; }

  LogsOptions options(const std::string& mode) {
    LogsOptions o;
    o.Annotations.Type = "macos_logs";
    o.SamplesType = "macos_log_samples";
    o.CountsAnnotations.Type = "macos_log_counts";
    LogPack pack;
    pack.Name = "security";
    o.Reader.Packs.push_back(pack);
    o.State = state_;
    // Captures the fixture, so the inputs must not start a child after the fixture is gone; the
    // tests hold them as locals, which end first.
    o.helper = [this, mode](const core::Context&) {
      core::childproc::Options c;
      c.Path = "/bin/sh";
      // With sh -c the argument after the script becomes $0, so "child" fills that place and the
      // directory and the mode arrive as $1 and $2.
      c.Args = {"-c", kChildScript, "child", dir_.string(), mode};
      return startChildHelper(std::move(c));
    };
    return o;
  }

  std::string configs() { return readFile(dir_ / "configs"); }

  // Events of the input until n are read (bounded).
  std::vector<std::unique_ptr<Event>> take(Input& in, size_t n) {
    std::vector<std::unique_ptr<Event>> out;
    // A failed Next is taken as nothing there yet and tried again. After the bound the list may
    // hold fewer than n events, so callers check its size before indexing.
    waitUntil([&] {
      auto ev = in.Next(Context());
      if (ev) out.push_back(std::move(*ev));
      return out.size() >= n;
    });
    return out;
  }

  std::filesystem::path dir_;
  std::shared_ptr<testing::faultyState> state_ = std::make_shared<testing::faultyState>();
  // The inputs keep using this clock through a pointer, so it lives in the fixture and outlasts
  // them.
  core::FakeClock clock_;
};

TEST(LogFeedBuild, NeedsAPackOrTheNoiseSampler) {
  LogsOptions o;
  // Passes a copy, so the same options can be extended and built again below. None of these inputs
  // is initialized, so no child starts.
  auto r = NewLogInputs(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "macos: the log input has no pack and no noise sampler");
  o.Reader.Noise.Enabled = true;
  auto ok = NewLogInputs(o);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->logs->Name(), "macos-logs");
  EXPECT_EQ(ok->counts, nullptr);
  o.Counts = true;
  auto both = NewLogInputs(o);
  ASSERT_TRUE(both);
  ASSERT_NE(both->counts, nullptr);
  EXPECT_EQ(both->counts->Name(), "macos-log-counts");
}

// The cast lets the helper work with whatever tick WallTime has; a tick coarser than a nanosecond
// would cut off the remainder.
core::WallTime at(int64_t ns) { return core::WallTime(std::chrono::duration_cast<core::WallTime::duration>(std::chrono::nanoseconds(ns))); }

TEST(CustodyBook, AcknowledgementsOutOfOrderReleaseOnlyTheAcknowledgedPrefix) {
  // The clock stands later than the three entry times, so the cap at the current time plays no
  // part here.
  core::FakeClock clock(at(1000));
  custodyBook b(clock);
  EXPECT_EQ(b.received(100, 0), 1u);
  EXPECT_EQ(b.received(200, 0), 2u);
  EXPECT_EQ(b.received(300, 0), 3u);
  // Handing entry 3 covers the ones before it too, which is why three are pending after a single
  // call.
  b.hand(3);
  EXPECT_EQ(b.pending(), 3u);
  b.ack(2);
  EXPECT_EQ(b.resume(), 100) << "entry 1 was never delivered";
  EXPECT_EQ(b.pending(), 2u);
  b.ack(1);
  // Acknowledging 1 releases 1 and 2 together, because 2 was already marked. The acknowledged
  // point becomes 200, and the minimum of 200 and entry 3's 300 is 200.
  EXPECT_EQ(b.resume(), 200);
  EXPECT_EQ(b.pending(), 1u);
  b.ack(3);
  EXPECT_EQ(b.resume(), 300);
  EXPECT_EQ(b.pending(), 0u);
  b.ack(3);  // twice, or unknown: nothing
  b.ack(99);
  EXPECT_EQ(b.resume(), 300);
}

TEST(CustodyBook, ResumeRules) {
  struct step {
    const char* name;
    std::function<void(custodyBook&)> run;
    int64_t resume;
    size_t pending;
  };
  // Each case runs on a new book with the clock at 1000 ns; the last two values are the expected
  // resume point and pending count.
  const std::vector<step> cases = {
      {"nothing", [](custodyBook&) {}, 0, 0},
      {"floor only", [](custodyBook& b) { b.setFloor(50); }, 50, 0},
      {"floor 0 is ignored",
       [](custodyBook& b) {
         b.received(100, 0);
         b.setFloor(0);
       },
       100, 0},
      {"floor below custody",
       [](custodyBook& b) {
         // The minimum of entry time 100 and floor 40 is 40. Nothing is pending because the entry
         // was never handed over.
         b.received(100, 40);
       },
       40, 0},
      {"entry later than the clock moves acked only to the clock",
       [](custodyBook& b) {
         // Releasing the entry at 5000 may not put the resume point in the future, where a
         // restarted child would skip entries still to come; it stops at the clock's 1000.
         b.received(5000, 0);
         b.hand(1);
         b.ack(1);
       },
       1000, 0},
      {"stored resume ahead of the clock dropped by the first release",
       [](custodyBook& b) {
         // After the release custody is empty, so only the acknowledged point is left. A result of
         // 100 shows that 9000 was replaced; keeping the larger of the two would have left 9000.
         b.setAcked(9000);
         b.received(100, 0);
         b.hand(1);
         b.ack(1);
       },
       100, 0},
      {"queued but not handed is not pending",
       [](custodyBook& b) {
         // Only entry 1 is handed over, so one is pending, yet the unhanded entry 2 is still in
         // custody and would hold the resume point after entry 1 is released.
         b.received(100, 0);
         b.received(200, 0);
         b.hand(1);
       },
       100, 1},
  };
  for (const auto& c : cases) {
    core::FakeClock clock(at(1000));
    custodyBook b(clock);
    c.run(b);
    EXPECT_EQ(b.resume(), c.resume) << c.name;
    EXPECT_EQ(b.pending(), c.pending) << c.name;
  }
}

TEST_F(LogFeedTest, EntriesSamplesAndRecordsReachTheirInputsAndTheResumePointIsSaved) {
  testsupport::LogCapture logs;
  // Stored before Initialize, because the resume point goes into the configuration sent to the
  // child at its start.
  ASSERT_TRUE(state_->SaveBytes(core::Background(), "macos.logs.resume", "150"));
  lines(R"({"entry":{"t":100,"pack":"security","level":"Error","process":"sshd","subsystem":"com.apple.x","category":"auth","message":"a <b> & c"},"floor":90}
{"entry":{"t":110,"sample":true,"pack":"noise","level":"Default","message":"sampled","repeats":7,"template":"sampled %d"}}
{"entry":{"t":200,"pack":"security","level":"Info","message":"two","repeats":0,"template":"ignored"}}
not json
{"record":{"t":300,"name":"log_pack","dims":[["macos.log.pack","security"]],"metrics":[{"n":"macos.log.entries","v":2}]}}
{"record":{"t":301,"name":"log_pack","metrics":null}}
{}
)");
  auto o = options("wait");
  o.Counts = true;
  auto ins = newLogInputs(std::move(o), &clock_);
  ASSERT_TRUE(ins) << ins.error().Message();
  auto& logsIn = *ins->logs;
  auto cfg = logsIn.Initialize(Context());
  ASSERT_TRUE(cfg);
  EXPECT_EQ((*cfg)->Polling, 1s);
  EXPECT_EQ((*cfg)->MaxPolling, 2s);
  EXPECT_EQ((*cfg)->Annotations->Type, "macos_logs");
  ASSERT_TRUE(ins->counts->Initialize(Context()));

  auto evs = take(logsIn, 3);
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_NE(configs().find("\"resume\":150"), std::string::npos) << configs();
  EXPECT_EQ(std::string_view(evs[0]->Message), "a <b> & c");
  EXPECT_EQ(evs[0]->AckID, "macos_logs");
  // Pack, level, process, subsystem and category; the message is kept apart from the fields.
  EXPECT_EQ(evs[0]->EventFields->V.size(), 5u);
  EXPECT_EQ(evs[0]->Annotations.Type, "macos_logs");
  EXPECT_EQ(evs[1]->Annotations.Type, "macos_log_samples");
  EXPECT_FALSE(evs[1]->CanAck());
  EXPECT_EQ(evs[1]->EventFields->V.size(), 3u) << "a sample has no pack; repeats and template";
  EXPECT_EQ(evs[2]->EventFields->V.size(), 2u) << "repeats 0 sets neither repeats nor template";
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(evs[0]->Time.time_since_epoch()).count(), 100);

  auto fully = dynamic_cast<AckWaiter*>(&logsIn);
  ASSERT_NE(fully, nullptr);
  EXPECT_FALSE(fully->IsFullyAcked());
  auto rec = take(*ins->counts, 1);
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0]->Metrics.size(), 1u);
  EXPECT_EQ(rec[0]->Annotations.Type, "macos_log_counts");
  EXPECT_FALSE(ins->counts->Next(Context())) << "the empty record is skipped";
  EXPECT_TRUE(waitUntil([&] { return logs.Count("macos_logs: the log reader wrote a line that is not JSON.") == 1; }));
  EXPECT_TRUE(waitUntil([&] { return logs.Count("WARN", "macos_logs: a warning from the reader") == 1; }));

  // Entry 2 acknowledged first: entry 1 keeps the resume point down.
  evs[2]->Ack();
  EXPECT_FALSE(fully->IsFullyAcked());
  evs[0]->Ack();
  // Both entries are acknowledged, and the sample, which cannot be, does not keep the input
  // waiting.
  EXPECT_TRUE(fully->IsFullyAcked());
  clock_.Advance(10s);
  EXPECT_FALSE(logsIn.Next(Context()));
  // Entry 200 was acknowledged first but counted only once entry 100 was too. The first line's
  // floor of 90 no longer holds the point down, as the later lines carry none.
  EXPECT_EQ(state_->stored("macos.logs.resume"), "200");

  const int saves = state_->saves;
  auto closer = dynamic_cast<Closer*>(&logsIn);
  ASSERT_TRUE(closer->Close());
  ASSERT_TRUE(closer->Close());
  // Compares with the count taken just before, and allows no save at all, since 200 is already
  // stored.
  EXPECT_LE(state_->saves - saves, 1);
  EXPECT_EQ(logs.Count("has not stopped"), 0) << "a child that ends on the end of its input gets no signal";
  ASSERT_TRUE(dynamic_cast<Closer*>(ins->counts.get())->Close());
}

TEST_F(LogFeedTest, ClosingTwiceSavesOnce) {
  lines(R"({"entry":{"t":100,"pack":"p","level":"Info","message":"m"}})" "\n");
  auto ins = newLogInputs(options("wait"), &clock_);
  ASSERT_TRUE(ins);
  ASSERT_TRUE(ins->logs->Initialize(Context()));
  auto evs = take(*ins->logs, 1);
  ASSERT_EQ(evs.size(), 1u);
  auto closer = dynamic_cast<Closer*>(ins->logs.get());
  const int before = state_->saves;
  ASSERT_TRUE(closer->Close());
  ASSERT_TRUE(closer->Close());
  EXPECT_EQ(state_->saves - before, 1);
  EXPECT_EQ(state_->stored("macos.logs.resume"), "100") << "the unacknowledged entry holds the resume point";
}

TEST_F(LogFeedTest, CountsOnlySendsResumeZeroAndAnUnparsableValueIsIgnored) {
  // Counts-only ignores even a valid stored value. "12x" must be refused as a whole; reading its
  // leading digits would send 12.
  for (auto [stored, countsOnly] : std::vector<std::pair<std::string, bool>>{{"12345", true}, {"12x", false}}) {
    ASSERT_TRUE(state_->SaveBytes(core::Background(), "macos.logs.resume", stored));
    // The script appends to this file, so the first round's line would otherwise satisfy the wait
    // below.
    std::filesystem::remove(dir_ / "configs");
    testsupport::LogCapture logs;
    auto o = options("wait");
    o.Reader.CountsOnly = countsOnly;
    auto ins = newLogInputs(std::move(o), &clock_);
    ASSERT_TRUE(ins->logs->Initialize(Context()));
    ASSERT_TRUE(waitUntil([&] { return countLines(configs()) == 1; }));
    EXPECT_NE(configs().find("\"resume\":0"), std::string::npos) << stored << ": " << configs();
    // The script's own warning is relayed at the same level, so it is subtracted; what remains
    // would be a warning about the stored value.
    EXPECT_EQ(logs.CountLevel("WARN") - logs.Count("a warning from the reader"), 0) << logs.Text();
    ASSERT_TRUE(dynamic_cast<Closer*>(ins->logs.get())->Close());
  }
}

TEST_F(LogFeedTest, UnreadableResumePointWarnsAndStartsWithout) {
  testsupport::LogCapture logs;
  state_->failReads = true;
  auto ins = newLogInputs(options("wait"), &clock_);
  ASSERT_TRUE(ins->logs->Initialize(Context()));
  ASSERT_TRUE(waitUntil([&] { return countLines(configs()) == 1; }));
  EXPECT_NE(configs().find("\"resume\":0"), std::string::npos);
  EXPECT_EQ(logs.Count("WARN",
                       "macos_logs: the resume point cannot be read from the state; no catch-up. database is locked"),
            1);
  state_->failReads = false;
  ASSERT_TRUE(dynamic_cast<Closer*>(ins->logs.get())->Close());
}

TEST_F(LogFeedTest, AChildThatExitsIsStartedAgainAfterTenSeconds) {
  testsupport::LogCapture logs;
  auto ins = newLogInputs(options("exit3"), &clock_);
  ASSERT_TRUE(ins->logs->Initialize(Context()));
  ASSERT_TRUE(waitUntil([&] {
    return logs.Count("WARN", "macos_logs: the log reader stopped, started again in 10s. exit status 3") == 1;
  }));
  EXPECT_EQ(logs.Count("WARN", "macos_logs: a warning from the reader"), 1) << "relayed before the exit is reported";
  EXPECT_EQ(countLines(configs()), 1);
  // The feed must already be waiting on the clock before it is moved; otherwise the 9 s would pass
  // first and the delay would be counted from the later time.
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  clock_.Advance(9s);
  EXPECT_EQ(countLines(configs()), 1);
  clock_.Advance(1s);
  EXPECT_TRUE(waitUntil([&] { return countLines(configs()) == 2; }));
  ASSERT_TRUE(dynamic_cast<Closer*>(ins->logs.get())->Close());
}

TEST_F(LogFeedTest, AChildThatIgnoresTheEndOfItsInputIsTerminatedThenKilled) {
  testsupport::LogCapture logs;
  auto ins = newLogInputs(options("ignore"), &clock_);
  ASSERT_TRUE(ins->logs->Initialize(Context()));
  ASSERT_TRUE(waitUntil([&] { return countLines(configs()) == 1; }));
  // Declared before the thread and the driver because locals are destroyed in reverse order: the
  // driver moves the clock until the close ends, the thread is joined, and only then does the flag
  // go.
  std::atomic<bool> closed{false};
  // Close blocks until the child has ended, and its delays pass only when the clock is moved, so
  // it needs a thread of its own.
  std::jthread closing([&] {
    (void)dynamic_cast<Closer*>(ins->logs.get())->Close();
    closed.store(true);
  });
  // On every way out, a failed check's too, the close's waits are driven to
  // their end (a bounded while) before the thread is joined.
  struct closeDriver {
    core::FakeClock& c;
    std::atomic<bool>& closed;
    ~closeDriver() {
      for (int i = 0; i < 2000 && !closed.load(); ++i) {
        c.Advance(1s);
        std::this_thread::sleep_for(5ms);
      }
    }
  } driver{clock_, closed};
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  // The first 5 s follow the closing of the child's input. The message is awaited before the clock
  // moves again, so the second 5 s count from the terminate signal.
  clock_.Advance(5s);
  ASSERT_TRUE(waitUntil([&] { return logs.Count("macos_logs: the log reader has not stopped; sending terminated") == 1; }));
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  clock_.Advance(5s);
  closing.join();
  EXPECT_EQ(logs.Count("WARN", "macos_logs: the log reader has not stopped; sending killed"), 1);
  EXPECT_EQ(logs.Count("started again"), 0) << "a run ended by closing is not a failure";
}

TEST_F(LogFeedTest, ALineOverEightMiBEndsTheRun) {
  testsupport::LogCapture logs;
  // The script writes 9,000,000 bytes before its newline, more than the 8,388,608 of 8 MiB, then
  // reads its input to the end, so closing that input is enough to stop it.
  auto ins = newLogInputs(options("long"), &clock_);
  ASSERT_TRUE(ins->logs->Initialize(Context()));
  ASSERT_TRUE(waitUntil([&] {
    return logs.Count(
               "WARN",
               "macos_logs: the log reader stopped, started again in 10s. the log reader wrote a line longer than 8 MiB") ==
           1;
  }));
  EXPECT_EQ(logs.Count("has not stopped"), 0) << "closing its input stops it";
  ASSERT_TRUE(dynamic_cast<Closer*>(ins->logs.get())->Close());
}

TEST_F(LogFeedTest, AStalledCountsPipelineDelaysTheEntriesOnceAndReportsTheDrops) {
  std::string text;
  // The counts input is never read. With 6 of 1030 records dropped, 1024 were queued: record 1025
  // waits out the 10 s, then it and the five after it are dropped without another wait, and the
  // entry gets through.
  for (int i = 0; i < 1030; ++i) {
    text += R"({"record":{"t":1,"name":"log_pack","metrics":[{"n":"x","v":1}]}})" "\n";
  }
  text += R"({"entry":{"t":100,"pack":"p","level":"Info","message":"after"}})" "\n";
  lines(text);
  testsupport::LogCapture logs;
  auto o = options("wait");
  o.Counts = true;
  auto ins = newLogInputs(std::move(o), &clock_);
  ASSERT_TRUE(ins->logs->Initialize(Context()));
  // Reached once the feed has its timer running on the full queue; moving the clock earlier would
  // not end that wait.
  ASSERT_TRUE(clock_.BlockUntilTimers(1));
  EXPECT_FALSE(ins->logs->Next(Context())) << "the entry waits behind the stalled record";
  clock_.Advance(10s);
  auto evs = take(*ins->logs, 1);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(logs.Count("WARN",
                       "macos_log_counts: the counts pipeline has taken no record for 10s; its records are dropped "
                       "until it takes them again, so the log events are not held up"),
            1);
  ASSERT_TRUE(dynamic_cast<Closer*>(ins->logs.get())->Close());
  // The total comes out on closing, because the counts pipeline never took a record again.
  EXPECT_EQ(logs.Count("WARN", "macos_log_counts: 6 count records were dropped while the counts pipeline took none"), 1);
  ASSERT_TRUE(dynamic_cast<Closer*>(ins->counts.get())->Close());
}

}  // namespace
}  // namespace quorvand::pipeline::input::macos
