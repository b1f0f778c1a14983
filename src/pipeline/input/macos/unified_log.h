// The pieces of the unified-log reader that run inside the `log-reader`
// child: log packs and the predicate they give the `log` command, the
// entries read from its ndjson output, the per-minute limiter between the
// packs and the sink, and the runner of the `log` command itself.
//
//   if (auto r = compilePacks(packs); !r) return r.error();
//   std::string pred = logPredicate(packs);            // for --predicate
//   logEntry e;
//   if (parseLogLine(line, e)) {
//     std::string_view pack = matchPack(packs, e);     // "" = no pack takes it
//     if (!pack.empty()) limiter.add(pack, now, e);    // forwards to the sink
//   }
//   limiter.tick(now);                                 // once a second
//
// Packs, entries and the limiter are used from the reader's one run task and
// have no lock; compiled packs may be read from any number of tasks. The
// runner is safe from any task.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/channel.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/regexpx/regexpx.h"
#include "core/signal.h"
#include "pipeline/input/macos/record.h"

namespace quorvand::pipeline::input::macos {

// ---- Packs (the configuration line's "packs") ----

// One selector: "name" and "level" ("error", "info", "debug" or anything
// else for the default level).
struct LogSelector {
  std::string Name;
  std::string Level;
};

// One pack: "name", "subsystems", "processes", "whitelist", "blacklist".
// whitelist and blacklist are the compiled patterns (compilePacks).
struct LogPack {
  std::string Name;
  std::vector<LogSelector> Subsystems;
  std::vector<LogSelector> Processes;
  std::vector<std::string> Whitelist;
  std::vector<std::string> Blacklist;
  std::vector<core::regexpx::Regexp> whitelist;
  std::vector<core::regexpx::Regexp> blacklist;

  // An empty compiled whitelist or one match in it, and no blacklist match.
  bool admits(std::string_view message) const;
};

// One forwarded entry ("entry" on the wire): "t", "sample", "pack",
// "level", "process", "subsystem", "category", "message", "repeats",
// "template".
struct logOut {
  int64_t Time = 0;  // nanoseconds since the Unix epoch
  bool Sample = false;
  std::string Pack;
  std::string Level;
  std::string Process;
  std::string Subsystem;
  std::string Category;
  std::string Message;
  int64_t Repeats = 0;
  std::string Template;

  friend bool operator==(const logOut&, const logOut&) = default;
};

// "error" -1, "info" 1, "debug" 2, every other word 0 (compared exactly).
int levelRank(std::string_view level);

// The compiled non-empty patterns, in order; the first compile error.
core::Result<std::vector<core::regexpx::Regexp>> compileEach(const std::vector<std::string>& patterns);
// Fills every pack's whitelist and blacklist, in order; the first failure
// ends it ("[input.macos_logs::<pack>] whitelist: <error>") and later packs
// stay uncompiled.
core::Result<void> compilePacks(std::vector<LogPack>& packs);

// s as a double-quoted predicate string literal.
std::string predicateString(std::string_view s);
// The predicate of the `log` command over every selector of the packs; ""
// when there is none.
std::string logPredicate(const std::vector<LogPack>& packs);

// The file name of a path ("" for "", "/" for slashes only).
std::string_view executable(std::string_view path);

struct logEntry;

// Whether one of the pack's selectors matches the entry and admits its
// level; process is the entry's process name.
bool selects(const LogPack& pack, std::string_view process, const logEntry& e);
// The name of the first pack that selects the entry and admits its
// message; "" when none does or when the entry runs from another place than
// a selected absolute path of its name. A view of the pack's name.
std::string_view matchPack(const std::vector<LogPack>& packs, const logEntry& e);

// "--info" (and "--debug") when a selector asks for info (debug) entries.
std::vector<std::string> showLevelFlags(const std::vector<LogPack>& packs);
// The packs cut to their info and debug selectors, without patterns; packs
// left without a selector are dropped.
std::vector<LogPack> infoSelected(const std::vector<LogPack>& packs);
// Whether a process selector names launchd.
bool readsLaunchd(const std::vector<LogPack>& packs);

// ---- Entries ----

// The identity of an entry: the mach stamp, thread and process, and only
// without a mach stamp also the time and the FNV-1a 64 hash of the message.
struct entryKey {
  uint64_t mach = 0;
  uint64_t thread = 0;
  int64_t pid = 0;
  int64_t at = 0;
  uint64_t message = 0;

  friend bool operator==(const entryKey&, const entryKey&) = default;
};

// The template of an entry within a pack, ordered field by field as byte
// strings.
struct templateKey {
  std::string pack;
  std::string process;
  std::string subsystem;
  std::string level;
  std::string format;  // at most 200 bytes, cut at a character boundary

  friend bool operator==(const templateKey&, const templateKey&) = default;
  friend std::strong_ordering operator<=>(const templateKey&, const templateKey&) = default;
};

// The most bytes of a format string a template keeps.
inline constexpr size_t kTemplateFormatMax = 200;

// One line of `log stream` / `log show --style ndjson`.
struct logEntry {
  std::string EventType;
  std::string Timestamp;
  std::string MessageType;
  std::string EventMessage;
  std::string FormatString;
  std::string Subsystem;
  std::string Category;
  std::string ProcessImagePath;
  int64_t ProcessID = 0;
  uint64_t MachTimestamp = 0;
  uint64_t ThreadID = 0;
  core::WallTime at{};  // Timestamp parsed

  // The process image's file name.
  std::string_view process() const { return executable(ProcessImagePath); }
  // MessageType is exactly "Error" or "Fault".
  bool errorLevel() const { return MessageType == "Error" || MessageType == "Fault"; }
  entryKey key() const;
  templateKey templateOf(std::string_view pack) const;
};

// Reads one output line into e (its earlier values replaced); false when the
// line is no entry: not a JSON object, a value of the wrong type, another
// event type than "logEvent", or a timestamp not in the layout
// "2006-01-02 15:04:05.000000-0700". Never an error.
bool parseLogLine(std::string_view line, logEntry& e);

// The boot time of a time-sync file's 48-byte boot record; nothing when the
// file cannot be read or the record's signature is not 0xBBB0.
std::optional<core::WallTime> timesyncBoot(const std::filesystem::path& file);
// The first pair of "*.timesync" files of dir whose names sort against
// their modification times or boot times, described; "" when they are in
// order or cannot be read.
std::string timesyncDisorder(const std::filesystem::path& dir);

// ---- Limiter ----

// Where the reader's output goes: forwarded entries, its floor (nanoseconds
// since the Unix epoch, 0 = nothing held) and count records.
class logSink {
 public:
  virtual ~logSink() = default;
  virtual void entry(const logOut& out) = 0;
  virtual void floor(int64_t floor) = 0;
  virtual void record(core::WallTime at, const macos::record& r) = 0;
};

// One pack's tallies in the current minute.
struct packCounts {
  int64_t entries = 0;
  int64_t forwarded = 0;
  int64_t folded = 0;
  int64_t errors = 0;
  int64_t held = 0;
};

// The forwarded form of an entry taken by pack.
logOut newLogOut(std::string_view pack, const logEntry& e);

// Per calendar minute: the first rateLimit entries of a template are
// forwarded as they come, the rest folded into one entry with a repeat
// count at the minute's end; a folded template holds its entries back and
// is released once it stays within the limit for a minute; a pack forwards
// at most packRateLimit entries a minute (0 or less: no limit). Every minute
// end writes a "log_pack" record per pack and a "log_template" record per
// folded or capped template. Memory is bounded per pack: 1000 templates
// (then "(other)"), a held budget of at most 1000 entries.
class logLimiter {
 public:
  logLimiter(int64_t rateLimit, int64_t packRateLimit, bool countsOnly, std::vector<std::string> packs,
             logSink& sink, core::WallTime now);

  // Counts e for pack in the minute of t (ending an earlier minute first)
  // and forwards, holds or folds it.
  void add(std::string_view pack, core::WallTime t, const logEntry& e);
  // Ends the current minute when t lies in another one; only that minute,
  // however many passed.
  void tick(core::WallTime t);
  // The earliest time of an entry held back; the epoch when none is.
  core::WallTime oldestHeld() const;
  // Adds another limiter's tallies of pack into the next "log_pack" record.
  void absorb(const std::string& pack, const packCounts& c);
  // Moves the minute back to t's when nothing was counted yet.
  void rewind(core::WallTime t);

  // When set, each pack's tallies go here at a minute's end instead of into
  // a record (the launchd limiter hands them to the main one's absorb).
  std::function<void(const std::string& pack, const packCounts& c)> counted;

  int64_t minute() const { return minute_; }

 private:
  struct templateState {
    int64_t count = 0;
    int64_t over = 0;
    int64_t capped = 0;
    int64_t unheld = 0;
    bool folded = false;
    std::optional<logEntry> first;
    std::vector<logEntry> held;
  };

  int64_t heldBudget() const;
  void roll(core::WallTime end);
  void forward(std::string_view pack, packCounts& c, templateState& s, const logEntry& e);
  void fold(const templateKey& k, const logEntry& rep, int64_t n, packCounts& c);
  void templateRecord(core::WallTime end, const templateKey& k, int64_t count);

  int64_t rateLimit_;
  int64_t packRateLimit_;
  bool countsOnly_;
  std::vector<std::string> packs_;
  logSink& sink_;
  int64_t minute_;
  bool rolled_ = false;
  std::map<std::string, packCounts, std::less<>> counts_;
  std::map<templateKey, templateState> templates_;
  std::map<std::string, int64_t, std::less<>> perPack_;
  std::optional<std::map<std::string, packCounts, std::less<>>> absorbed_;
  templateKey scratch_;  // the key of the entry being added, reused
};

// ---- Runner of the `log` command ----

// A running `log stream`: its output lines (closed at the end of output)
// and a signal closed once the command has exited. Dropping the last copy
// stops the command and joins its task.
struct logStream {
  std::shared_ptr<core::Channel<std::string>> lines;
  core::Signal done;
  std::shared_ptr<void> owner;  // the command's task
};

// Runs the `log` command by its absolute path, without a shell, in the
// given environment (nothing inherited); each run leads its own process
// group, which cancelling kills whole.
class logRunner {
 public:
  static constexpr std::string_view kDefaultPath = "/usr/bin/log";
  static std::vector<std::string> defaultEnv();

  explicit logRunner(std::string path = std::string(kDefaultPath), std::vector<std::string> env = defaultEnv());
  virtual ~logRunner() = default;

  // Runs the command to its end, calling line for each output line, in
  // order, on this task. Errors: the command cannot start or fails
  // ("exit status 1" and its standard error), or ctx ended.
  virtual core::Result<void> show(const core::Context& ctx, const std::vector<std::string>& args,
                                  const std::function<void(std::string_view)>& line);
  // Starts the command and returns at once; ctx's end stops it.
  virtual core::Result<logStream> stream(const core::Context& ctx, const std::vector<std::string>& args);
  // When the host last woke from sleep; the epoch when unknown (always here:
  // only macOS tells).
  virtual core::WallTime wakeTime() const { return core::WallTime{}; }

 private:
  std::string path_;
  std::vector<std::string> env_;
};

}  // namespace quorvand::pipeline::input::macos
