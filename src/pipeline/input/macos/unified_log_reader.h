// The unified-log reader of the `log-reader` child and the protocol it
// speaks with the daemon: the configuration line it reads, the ndjson lines
// it writes (entries, count records and its floor), the catch-ups of ranges
// its stream missed and the noise sampler.
//
//   wireSink sink(stdout);
//   logReader r(cfg, runner, sink, clock, stderr);
//   r.timesyncDir = dir;
//   auto res = r.run(ctx);        // until ctx ends
//
// The reader does all of its work on the task that calls run(); the `log`
// commands, a noise window's read and the streams' line readers hand their
// results to it through one queue.
#pragma once

#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/channel.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/signal.h"
#include "core/task.h"
#include "pipeline/input/macos/unified_log.h"

namespace quorvand::pipeline::input::macos {

// ---- The configuration line ----

// "enabled", "every", "window", "start_delay" (nanoseconds), "top",
// "samples".
struct NoiseConfig {
  bool Enabled = false;
  core::Duration Every{};
  core::Duration Window{};
  core::Duration StartDelay{};
  int64_t Top = 0;
  bool Samples = false;
};

// "packs", "rate_limit", "pack_rate_limit", "counts_only", "catch_up"
// (nanoseconds), "resume" (nanoseconds since the Unix epoch; 0 = none),
// "noise". Missing keys are zero, unknown keys are ignored.
struct LogReaderConfig {
  std::vector<LogPack> Packs;
  int64_t RateLimit = 0;
  int64_t PackRateLimit = 0;
  bool CountsOnly = false;
  core::Duration CatchUp{};
  int64_t Resume = 0;
  NoiseConfig Noise;
};

// Decodes one configuration line; the error is the decoder's message.
core::Result<LogReaderConfig> parseLogReaderConfig(std::string_view line);

// ---- Output lines ----

struct wireMetric {
  std::string Name;
  double Value = 0;
};

// One count record: "t", "name", "dims" (name, value pairs), "metrics".
struct wireRecord {
  int64_t At = 0;
  std::string Name;
  std::vector<std::pair<std::string, std::string>> Dims;
  std::vector<wireMetric> Metrics;

  // The daemon's side: the time and the record, every value kept.
  std::pair<core::WallTime, macos::record> record() const;
};

// The record as it goes on the wire; values that are not finite are left
// out.
wireRecord toWire(core::WallTime at, const macos::record& r);

// One output line: at most one of entry and record, and the floor (left out
// when 0).
struct logWire {
  std::optional<logOut> Entry;
  std::optional<wireRecord> Record;
  int64_t Floor = 0;
};

// Appends the line as compact JSON (no HTML escaping), without newline.
void appendWire(std::string& out, const logWire& w);

// Writes the reader's output to the daemon, one flushed line at a time,
// each stating the floor last given to floor(). After the first failed
// write everything later is dropped; error() tells the failure.
class wireSink final : public logSink {
 public:
  explicit wireSink(std::FILE* out);

  void entry(const logOut& out) override;
  void floor(int64_t floor) override;
  void record(core::WallTime at, const macos::record& r) override;

  std::optional<core::Error> error() const;

 private:
  void write(logWire w);

  mutable std::mutex mu_;
  int fd_;
  std::string buf_;
  std::optional<core::Error> err_;
  int64_t held_ = 0;
};

// ---- The reader ----

// The last 4096 distinct entry keys that reached the limiter.
class recentEntries {
 public:
  static constexpr size_t kCapacity = 4096;
  recentEntries();
  // False when the entry's key is already in the window.
  bool add(const logEntry& e);

 private:
  struct keyHash {
    size_t operator()(const entryKey& k) const;
  };
  std::unordered_set<entryKey, keyHash> keys_;
  std::vector<entryKey> order_;
  size_t next_ = 0;
};

// A sink that reports the reader's floor before everything it passes on,
// whenever the floor changed.
class floorSink final : public logSink {
 public:
  floorSink(logSink& out, std::function<int64_t()> floorOf) : out_(out), floorOf_(std::move(floorOf)) {}
  void entry(const logOut& out) override;
  void floor(int64_t floor) override { out_.floor(floor); }
  void record(core::WallTime at, const macos::record& r) override;
  void sync();

 private:
  logSink& out_;
  std::function<int64_t()> floorOf_;
  int64_t said_ = 0;
};

// A past range that is read with `log show` while the streams' entries are
// held back.
struct catchUp {
  core::WallTime from{};
  core::WallTime started{};
  std::vector<logEntry> held;
  size_t tail = 0;
  int failures = 0;
  core::WallTime retryAt{};
  std::vector<logEntry> heldInfo;
};

// Where a catch-up from `from` may start: never more than catchUp before
// now, and never after now.
core::WallTime catchUpFrom(core::WallTime from, core::WallTime now, core::Duration catchUp);

// "2006-01-02 15:04:05-0700" in the host's local time zone.
std::string logShowTime(core::WallTime t);

// One noise window's tallies.
struct noiseWindow {
  static constexpr size_t kMaxTemplates = 10000;
  struct tmpl {
    int64_t count = 0;
    logEntry first;
  };
  core::WallTime start{};
  int64_t entries = 0;
  int64_t errors = 0;
  int64_t packEntries = 0;
  std::map<templateKey, tmpl> templates;

  void add(const logEntry& e);
  void finish(core::WallTime end, int64_t top, bool samples, logSink& sink, bool complete) const;
};

struct noiseResult {
  std::shared_ptr<noiseWindow> window;
  core::WallTime end{};
  std::optional<core::Error> err;
  bool cut = false;
};

// What the reader's run task waits for, from whichever task has it.
struct readerEvent {
  enum class kind { tick, mainLine, mainEnd, infoLine, infoEnd, noise, launchdEntry, launchdEnd };
  kind k = kind::tick;
  int64_t gen = 0;
  std::string line;
  logEntry entry;
  std::optional<core::Error> err;
  bool cut = false;
};
using readerEvents = std::shared_ptr<core::Channel<readerEvent>>;

// launchd's own entries, read with `log show` in windows of 5 minutes into
// a limiter of their own.
class launchdRead {
 public:
  static constexpr core::Duration kEvery = std::chrono::minutes(5);

  // clock measures a read's time limit.
  explicit launchdRead(std::unique_ptr<logLimiter> limiter, core::Clock& clock = core::RealClock())
      : limiter_(std::move(limiter)), clock_(&clock) {}
  ~launchdRead();

  void begin(int64_t resume, core::Duration catchUp, core::WallTime now);
  bool due(core::WallTime now) const;
  // Starts one read on a task of its own; its entries and then its end go
  // to events, tagged with gen.
  void read(const core::Context& ctx, logRunner& runner, const std::vector<LogPack>& packs, core::Duration catchUp,
            core::WallTime now, const readerEvents& events, int64_t gen);
  void take(const std::vector<LogPack>& packs, const logEntry& e);
  void finish(const readerEvent& result, std::FILE* warn);
  void stop();
  // The earlier of the next window's start and the oldest held entry.
  core::WallTime oldest() const;
  bool running() const { return run_.has_value(); }
  int64_t gen() const { return run_ ? run_->gen : 0; }
  logLimiter& limiter() { return *limiter_; }
  core::WallTime from() const { return from_; }
  core::WallTime next() const { return next_; }

 private:
  struct runState {
    core::Context ctx;
    core::WallTime started{}, from{}, end{}, last{};
    int64_t gen = 0;
  };
  std::unique_ptr<logLimiter> limiter_;
  core::Clock* clock_;
  core::WallTime from_{};
  core::WallTime next_{};
  std::optional<runState> run_;
  core::Task task_;
};

class logReader {
 public:
  // The limits of the reader's own `log show` reads.
  static constexpr core::Duration kShowLimit = std::chrono::minutes(5);
  static constexpr core::Duration kNoiseLimit = std::chrono::seconds(300);
  // Events queued for the run task before their producers wait.
  static constexpr size_t kEventQueue = 1024;

  logReader(LogReaderConfig cfg, logRunner& runner, logSink& sink, core::Clock& clock, std::FILE* warn);
  ~logReader();

  // Runs until ctx ends; fails at once when a pack's pattern does not
  // compile.
  core::Result<void> run(const core::Context& ctx);

  // The current floor, nanoseconds since the Unix epoch; 0 = none.
  int64_t floor() const;

  // The info stream's arguments; empty when no pack asks for info or debug.
  std::vector<std::string> infoStreamArgs() const;
  std::vector<std::string> mainStreamArgs() const;

  std::filesystem::path timesyncDir = "/var/db/diagnostics/timesync";
  core::Duration tick = std::chrono::seconds(1);
  // Run at the end of every tick when set (tests).
  std::function<void()> afterTick;
  // Run after every event the run task handled, ticks included (tests).
  std::function<void()> afterEvent;

 private:
  using event = readerEvent;
  struct runState;

  void warnf(const std::string& text);
  void streamLine(std::string_view line);
  void infoLine(std::string_view line);
  void process(core::WallTime t, const logEntry& e);
  bool startMain(runState& rs);
  void startInfo(runState& rs);
  void mainEnded(runState& rs);
  void infoEnded(runState& rs);
  void onTick(runState& rs);
  void silence(runState& rs, bool busy);
  void shutdown(runState& rs);
  bool mainRuns(const runState& rs) const;

  // Catch-ups.
  void gap(core::WallTime from, core::WallTime now);
  bool catchUpDue(core::WallTime now) const;
  void finish(const core::Context& ctx, core::WallTime now);

  // launchd.
  bool launchdApart() const { return launchd_ != nullptr; }
  void launchdBegin(core::WallTime start);
  void launchdTick(runState& rs, core::WallTime now);
  void launchdEvent(runState& rs, const event& ev);
  void launchdStop(runState& rs);

  // Noise.
  void startNoiseRead(runState& rs, core::WallTime end);
  bool finishNoise(const noiseResult& r);

  LogReaderConfig cfg_;
  logRunner& runner_;
  std::unique_ptr<floorSink> sink_;
  core::Clock& clock_;
  std::FILE* warn_;
  std::unique_ptr<logLimiter> limiter_;
  std::string predicate_;
  std::vector<LogPack> infoPacks_;
  std::unique_ptr<launchdRead> launchd_;
  std::optional<core::Error> packsErr_;
  std::optional<catchUp> holding_;
  recentEntries recent_;
  core::WallTime lastStreamed_{};
  int64_t streamGen_ = 0;
  int64_t windowGen_ = 0;
  int64_t windowStreamed_ = 0;
  int64_t silentWindows_ = 0;
  core::WallTime silentSince_{};
  bool streamDown_ = false;
  std::optional<core::Signal> packsDone_;
  bool storeEmpty_ = false;
  core::WallTime aliveUntil_{};
  const core::Context* runCtx_ = nullptr;
};

// The run task's own state.
struct logReader::runState {
  // One running stream: its command, the task that hands its lines to the
  // run task, and the generation that tells its events from an earlier
  // stream's.
  struct streamRun {
    core::Context ctx;
    logStream s;
    int64_t gen = 0;
    core::Task fwd;
  };
  // A noise window in progress.
  struct noiseRun {
    core::WallTime start{};
    bool reading = false;
    core::Task task;
    std::shared_ptr<std::mutex> mu;
    std::shared_ptr<std::optional<noiseResult>> slot;
  };

  core::Context ctx;
  std::shared_ptr<core::Channel<event>> events = std::make_shared<core::Channel<event>>(logReader::kEventQueue);
  std::optional<streamRun> main, info;
  // Streams stopped for silence, kept so that shutdown awaits their end.
  std::vector<logStream> previous;
  int64_t gens = 0;
  core::WallTime streamRetry{}, infoRetry{}, nextWindow{}, lastWake{};
  std::optional<noiseRun> noise;
};

}  // namespace quorvand::pipeline::input::macos
