#include "core/log/logger.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/log/hold.h"
#include "core/metrics/metrics.h"
#include "core/metrics/package_path.h"
#include "core/text/text.h"
#include "core/thread_start.h"

namespace quorvand::core::log {
namespace {

// Failed thread starts are warned by the component that asked for the
// thread, at the place it asked.
[[maybe_unused]] const bool noThreadWarnerSet = [] {
  core::SetNoThreadWarner([](const std::source_location& where, std::string_view line) {
    ForPackage(where).Warn().PrintAt(where, line);
  });
  return true;
}();

constexpr std::string_view kWords[6] = {"trace", "debug", "info", "warn", "error", "fatal"};
constexpr std::string_view kPrefixes[6] = {"TRACE ", "DEBUG ", "INFO ", "WARN ", "ERROR ", "FATAL "};
constexpr int kInfo = 2;
constexpr int kFatal = 5;
constexpr size_t kMaxMessage = 10240;
constexpr size_t kCutAt = 9216;

// One shared line writer per level: its stream, and a lock that keeps its
// lines whole and in order.
struct sharedLogger {
  std::mutex mu;
  std::FILE* out;
};

struct Shared {
  sharedLogger loggers[6] = {{{}, stdout}, {{}, stdout}, {{}, stdout}, {{}, stderr}, {{}, stderr}, {{}, stderr}};
  metrics::Counter* counters[6] = {};
};

// Component loggers and the level map, under one reader-writer lock.
struct Registry {
  std::shared_mutex mu;
  std::unordered_map<std::string, std::unique_ptr<std::atomic<int>>> thresholds;
  std::unordered_map<std::string, std::unique_ptr<Logger>> loggers;
  std::map<std::string, std::string> levels;
};

// The lines an open Hold keeps back, with their levels, in the order they
// were written.
struct HeldLines {
  std::mutex mu;
  // Whether a hold is open; read without the lock by every line written.
  std::atomic<bool> on{false};
  // Counts the holds opened, so that a Hold releases only its own.
  uint64_t generation = 0;
  // The thread writing a releasing hold's lead lines, which go straight out.
  std::thread::id leading;
  std::vector<std::pair<int, std::string>> lines;
  size_t bytes = 0;
};

HeldLines& held() {
  static auto* h = new HeldLines();
  return *h;
}

// Full source paths of the file names the compiler recorded, resolved once.
struct SourcePaths {
  std::shared_mutex mu;
  std::unordered_map<const char*, std::string> paths;
};

Shared& shared();

// Everything the package sets up at start, in order: the shared writers,
// the counters, then the metrics registry's reporting hooks. Never
// destroyed: loggers are used until the process ends.
Shared* setUp() {
  auto* s = new Shared();
  static constexpr std::string_view kHelp =
      "Number of log lines emitted at the named severity, process-wide; lines suppressed by the per-component level "
      "threshold are not counted.";
  for (int i = 0; i < 6; ++i) {
    s->counters[i] = metrics::GetCounter(fmt::format("logger_counter(level={})", kWords[i]), kHelp);
  }
  return s;
}

Shared& shared() {
  static Shared* s = setUp();
  return *s;
}

Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

void installMetricsHooks() {
  // The registry reports through the component logger of the metrics
  // package; the hooks are installed only after that logger exists.
  const Logger& m = ForName("core/metrics");
  metrics::SetDebugLogger([&m](std::string_view msg, const std::source_location& at) { m.Debug().PrintAt(at, msg); });
  metrics::SetErrorLogger([&m](std::string_view msg, const std::source_location& at) { m.Error().PrintAt(at, msg); });
  metrics::SetWarnLogger([&m](std::string_view msg, const std::source_location& at) { m.Warn().PrintAt(at, msg); });
  metrics::SetFatalLogger([&m](std::string_view msg, const std::source_location& at) { m.Fatal().PrintAt(at, msg); });
}

// Runs the set-up when the program starts, so the counters and hooks exist
// even before the first line is logged. It runs ahead of the other packages'
// start-up code whatever order the linker lays them out in, so the logger's
// counters are the first families after the registry's own (/metrics/json
// lists families in the order they were registered).
struct starter {
  starter() {
    shared();
    installMetricsHooks();
  }
};
[[maybe_unused]] __attribute__((init_priority(60000))) const starter kStarted;

// Logger names, kept for the life of the process: loggers point at them.
const std::string& internName(std::string name) {
  struct names {
    std::mutex mu;
    std::unordered_set<std::string> set;
  };
  static names* n = new names();
  std::lock_guard lock(n->mu);
  // Elements of an unordered_set stay where they are when it grows.
  return *n->set.insert(std::move(name)).first;
}

const std::string& sourcePath(const char* fileName) {
  static SourcePaths* cache = new SourcePaths();
  {
    std::shared_lock lock(cache->mu);
    if (auto it = cache->paths.find(fileName); it != cache->paths.end()) return it->second;
  }
  std::string full = metrics::SourcePath(fileName);
  std::unique_lock lock(cache->mu);
  return cache->paths.try_emplace(fileName, std::move(full)).first->second;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

int resolveLevel(const std::map<std::string, std::string>& levels, std::string name) {
  for (;;) {
    if (auto it = levels.find(name); it != levels.end()) return LevelIndex(it->second);
    auto slash = name.rfind('/');
    if (slash == std::string::npos) break;
    name.resize(slash);
  }
  if (auto it = levels.find(""); it != levels.end()) return LevelIndex(it->second);
  return kInfo;
}

// Cuts a message over kMaxMessage bytes to at most kCutAt bytes, at the
// start of a UTF-8 character, and marks it.
void truncateUTF8(std::string& message) {
  if (message.size() <= kMaxMessage) return;
  size_t pos = kCutAt;
  while (pos > 0 && (static_cast<unsigned char>(message[pos]) & 0xC0) == 0x80) --pos;
  message.resize(pos);
  message += "... (truncated)";
}

// The width of the control character (C0, DEL or C1) at s[i], 0 when
// there is none. C1 characters count in their UTF-8 form (C2 80 to C2 9F).
size_t controlWidth(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x20 || c == 0x7F) return 1;
  if (c == 0xC2 && i + 1 < s.size()) {
    auto d = static_cast<unsigned char>(s[i + 1]);
    if (d >= 0x80 && d <= 0x9F) return 2;
  }
  return 0;
}

// A record is one line whatever its arguments hold: a file name, a path or
// a remote answer with a newline in it would otherwise end the line early
// and forge the next one, and an escape sequence would steer the terminal
// showing the log. Control characters are written as %q writes them
// ("\n", "\x1b", "\u009b"); a message without any is left as it is, and
// one newline at the very end stays the line's end.
void escapeControls(std::string& message) {
  const size_t end = !message.empty() && message.back() == '\n' ? message.size() - 1 : message.size();
  const std::string_view body(message.data(), end);
  size_t i = 0;
  while (i < end && controlWidth(body, i) == 0) ++i;
  if (i == end) return;
  std::string out;
  out.reserve(message.size() + 16);
  out.append(message, 0, i);
  while (i < end) {
    size_t w = controlWidth(body, i);
    if (w == 0) {
      out.push_back(message[i++]);
      continue;
    }
    std::string quoted = text::Quote(body.substr(i, w));
    out.append(quoted, 1, quoted.size() - 2);
    i += w;
  }
  out.append(message, end);
  message = std::move(out);
}

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a line that cannot be written is lost
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void appendDigits(std::string& out, long v, int width) {
  char buf[8];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf, static_cast<size_t>(width));
}

// Writes one finished line to its level's stream in one call.
void emit(Shared& s, int level, std::string_view line) {
  sharedLogger& w = s.loggers[level];
  std::lock_guard lock(w.mu);
  std::FILE* f = w.out;
  std::fflush(f);  // whatever stdio holds for the stream goes first
  int fd = ::fileno(f);
  if (fd >= 0) {
    writeAll(fd, line);
  } else {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fflush(f);
  }
}

// Writes the held lines and ends the hold; h.mu is held.
void writeHeldLocked(HeldLines& h) {
  Shared& s = shared();
  for (const auto& [level, line] : h.lines) emit(s, level, line);
  h.lines.clear();
  h.lines.shrink_to_fit();
  h.bytes = 0;
  h.on.store(false, std::memory_order_release);
}

// Keeps the line while a hold is open, unless it is a lead line of the
// releasing thread; returns whether it was kept. A FATAL line, or one that
// would take the held lines over their bound, ends the hold first and is
// then written by the caller.
bool keepHeld(int level, std::string& line) {
  HeldLines& h = held();
  std::lock_guard lock(h.mu);
  if (!h.on.load(std::memory_order_relaxed) || h.leading == std::this_thread::get_id()) return false;
  if (level == kFatal || h.bytes + line.size() > Hold::kMaxHeldBytes) {
    writeHeldLocked(h);
    return false;
  }
  h.bytes += line.size();
  h.lines.emplace_back(level, std::move(line));
  return true;
}

}  // namespace

int LevelIndex(std::string_view word) {
  std::string w = lower(word);
  for (int i = 0; i < 6; ++i) {
    if (w == kWords[i]) return i;
  }
  return kInfo;
}

bool IsKnownLevel(std::string_view word) {
  std::string w = lower(word);
  for (auto k : kWords) {
    if (w == k) return true;
  }
  return false;
}

void L::Write(const std::source_location& where, std::string message) const {
  if (prefix_ != nullptr) message.insert(0, *prefix_);
  escapeControls(message);
  truncateUTF8(message);

  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  if (us < 0) us += 1000000;
  std::tm tm{};
  localtime_r(&t, &tm);
  const std::string& path = sourcePath(where.file_name());

  std::string line;
  line.reserve(kPrefixes[level_].size() + 28 + path.size() + 10 + message.size() + 1);
  line += kPrefixes[level_];
  appendDigits(line, tm.tm_year + 1900, 4);
  line += '/';
  appendDigits(line, tm.tm_mon + 1, 2);
  line += '/';
  appendDigits(line, tm.tm_mday, 2);
  line += ' ';
  appendDigits(line, tm.tm_hour, 2);
  line += ':';
  appendDigits(line, tm.tm_min, 2);
  line += ':';
  appendDigits(line, tm.tm_sec, 2);
  line += '.';
  appendDigits(line, static_cast<long>(us), 6);
  line += ' ';
  line += path;
  line += ':';
  line += std::to_string(where.line());
  line += ": ";
  line += message;
  if (message.empty() || message.back() != '\n') line += '\n';

  Shared& s = shared();
  if (!held().on.load(std::memory_order_acquire) || !keepHeld(level_, line)) emit(s, level_, line);
  if (metrics::Counter* c = s.counters[level_]; c != nullptr) c->Increment();
  if (level_ == kFatal) std::_Exit(1);
}

Logger::Logger(std::string name, std::atomic<int>* threshold, std::string prefix)
    : Logger(interned{}, &internName(std::move(name)), threshold, std::move(prefix)) {}

Logger::Logger(interned, const std::string* name, std::atomic<int>* threshold, std::string prefix)
    : name_(name), threshold_(threshold) {
  if (!prefix.empty()) prefix_ = std::make_shared<const std::string>(std::move(prefix));
  for (int i = 0; i < 6; ++i) levels_[i] = L(threshold_, i, prefix_.get());
}

Logger Logger::WithPrefix(std::string prefix) const {
  return Logger(interned{}, name_, threshold_, std::move(prefix));
}

void Logger::PrintPlain(std::string text) {
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

Logger& ForName(std::string_view name) {
  auto& r = registry();
  {
    std::shared_lock lock(r.mu);
    if (auto it = r.loggers.find(std::string(name)); it != r.loggers.end()) return *it->second;
  }
  std::unique_lock lock(r.mu);
  auto key = std::string(name);
  if (auto it = r.loggers.find(key); it != r.loggers.end()) return *it->second;
  auto th = std::make_unique<std::atomic<int>>(resolveLevel(r.levels, key));
  auto logger = std::make_unique<Logger>(key, th.get(), "");
  r.thresholds[key] = std::move(th);
  auto& ref = *logger;
  r.loggers[key] = std::move(logger);
  return ref;
}

Logger& ForPackage(std::source_location where) { return ForName(metrics::PackagePath(where.file_name())); }

void SetLevels(const std::map<std::string, std::string>& levels) {
  std::map<std::string, std::string> next;
  std::vector<std::string> unknown;
  for (const auto& [n, w] : levels) {
    std::string name = lower(n);
    while (!name.empty() && name.back() == '/') name.pop_back();
    std::string word = lower(w);
    if (!IsKnownLevel(word)) unknown.push_back(name + "=" + word);
    next[name] = word;
  }
  auto& r = registry();
  {
    std::unique_lock lock(r.mu);
    r.levels = std::move(next);
    for (auto& [name, th] : r.thresholds) th->store(resolveLevel(r.levels, name));
  }
  for (auto& u : unknown) {
    Warn().Printf("log: unrecognized level {}; defaulting to info \u2014 fix the configuration", text::Quote(u));
  }
}

void SetLevel(std::string_view word) { SetLevels({{"", std::string(word)}}); }

void SetOutput(std::FILE* stream) {
  auto& s = shared();
  for (auto& w : s.loggers) {
    std::lock_guard lock(w.mu);
    w.out = stream;
  }
}

void ResetOutput() {
  auto& s = shared();
  for (int i = 0; i < 6; ++i) {
    std::lock_guard lock(s.loggers[i].mu);
    s.loggers[i].out = i < 3 ? stdout : stderr;
  }
}

const L& Debug() { return ForName("").Debug(); }
const L& Info() { return ForName("").Info(); }
const L& Warn() { return ForName("").Warn(); }
const L& Error() { return ForName("").Error(); }

Hold::Hold() {
  HeldLines& h = held();
  std::lock_guard lock(h.mu);
  if (h.on.load(std::memory_order_relaxed)) return;  // another hold is open
  generation_ = ++h.generation;
  h.on.store(true, std::memory_order_release);
}

Hold::~Hold() { Release(); }

void Hold::Release(const std::function<void()>& first) {
  std::call_once(released_, [&] {
    HeldLines& h = held();
    bool mine = false;
    {
      std::lock_guard lock(h.mu);
      mine = generation_ != 0 && h.generation == generation_ && h.on.load(std::memory_order_relaxed);
      if (mine) h.leading = std::this_thread::get_id();
    }
    if (first) first();
    if (!mine) return;
    std::lock_guard lock(h.mu);
    h.leading = {};
    if (h.generation == generation_ && h.on.load(std::memory_order_relaxed)) writeHeldLocked(h);
  });
}

}  // namespace quorvand::core::log
