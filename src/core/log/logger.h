// Component logging.
//
// Every component writes its diagnostics through a named component logger
// with six level writers (TRACE, DEBUG, INFO, WARN, ERROR, FATAL) and one
// level threshold that the operator sets per component name. Fetch a logger
// once and keep it:
//
//   static auto& logger = log::ForPackage();          // "core/ini", ...
//   logger.Warn().Printf("unknown hash algorithm {}", text::Quote(name));
//   if (logger.DebugEnabled()) logger.Debug().Printf("{}", Costly());
//
// Formats use fmt's "{}" syntax, checked at compile time. The source location
// written in the line header is that of the Printf/Print call. A suppressed
// line costs one atomic load. Loggers live for the whole process and are
// safe to use from any thread.
#pragma once

#include <fmt/core.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

namespace quorvand::core::metrics {
class Counter;
}

namespace quorvand::core::log {

enum class Level : int { kTrace = 0, kDebug = 1, kInfo = 2, kWarn = 3, kError = 4, kFatal = 5 };

// A format string that also records where it was written.
template <typename... Args>
struct FormatAt {
  template <typename S>
  consteval FormatAt(const S& s, std::source_location loc = std::source_location::current())
      : fmt(s), where(loc) {}
  fmt::format_string<Args...> fmt;
  std::source_location where;
};

// One level writer of one component logger. Printf and Print write one line
// (header "WARN 2025/03/04 05:06:07.089012 /full/path/x.cpp:42: ") unless the
// component's threshold is above this level, in which case they return after
// one atomic load without formatting anything. Lines of TRACE, DEBUG and
// INFO go to standard output, WARN, ERROR and FATAL to standard error (see
// SetOutput); each is written in one call and counted in
// "logger_counter(level=...)". A FATAL line ends the process with status 1.
class L {
 public:
  template <typename... Args>
  void Printf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) const {
    if (threshold_->load(std::memory_order_relaxed) > level_) return;
    Write(f.where, fmt::vformat(fmt::string_view(f.fmt), fmt::make_format_args(args...)));
  }
  // Writes one value in its default textual form.
  template <typename T>
  void Print(const T& value, std::source_location where = std::source_location::current()) const {
    if (threshold_->load(std::memory_order_relaxed) > level_) return;
    Write(where, fmt::format("{}", value));
  }
  bool Enabled() const { return threshold_->load(std::memory_order_relaxed) <= level_; }

  // Writes an already formatted message as a line of this level with
  // `where` as its source location, for code that forwards messages made
  // elsewhere (the metrics registry's reports). Obeys the threshold.
  void PrintAt(const std::source_location& where, std::string_view message) const {
    if (threshold_->load(std::memory_order_relaxed) > level_) return;
    Write(where, std::string(message));
  }

 private:
  friend class Logger;
  L() = default;
  L(const std::atomic<int>* threshold, int level, const std::string* prefix)
      : threshold_(threshold), level_(level), prefix_(prefix) {}
  // Cuts over-long messages, builds the line with its header, writes it in
  // one call, counts it; FATAL then ends the process with status 1.
  void Write(const std::source_location& where, std::string message) const;

  const std::atomic<int>* threshold_ = nullptr;
  int level_ = 0;
  // The owning logger's prefix (shared between its copies), or null.
  const std::string* prefix_ = nullptr;
};

// A component logger: its name, its threshold and its six level writers.
class Logger {
 public:
  const L& Trace() const { return levels_[0]; }
  const L& Debug() const { return levels_[1]; }
  const L& Info() const { return levels_[2]; }
  const L& Warn() const { return levels_[3]; }
  const L& Error() const { return levels_[4]; }
  const L& Fatal() const { return levels_[5]; }
  bool TraceEnabled() const { return levels_[0].Enabled(); }
  bool DebugEnabled() const { return levels_[1].Enabled(); }
  bool InfoEnabled() const { return levels_[2].Enabled(); }
  bool WarnEnabled() const { return levels_[3].Enabled(); }
  bool ErrorEnabled() const { return levels_[4].Enabled(); }
  bool FatalEnabled() const { return true; }

  // Plain text and a newline to standard output: no header, level or count.
  template <typename... Args>
  void Printf(fmt::format_string<Args...> f, Args&&... args) const {
    PrintPlain(fmt::vformat(fmt::string_view(f), fmt::make_format_args(args...)));
  }

  // A logger of the same name sharing this one's threshold whose lines carry
  // `prefix` before the message. The caller owns the result; it may outlive
  // nothing but the process (its threshold lives as long as the registry).
  // The prefix is stored once, whatever the number of copies of the result.
  Logger WithPrefix(std::string prefix) const;

  const std::string& Name() const { return *name_; }

  Logger(std::string name, std::atomic<int>* threshold, std::string prefix);
  // Copies share the name and the prefix. A move is a copy, so that the
  // source keeps a prefix of its own.
  Logger(const Logger&) = default;
  Logger& operator=(const Logger&) = default;

 private:
  static void PrintPlain(std::string text);
  struct interned {};
  Logger(interned, const std::string* name, std::atomic<int>* threshold, std::string prefix);

  // Names are interned for the life of the process: a prefixed logger per
  // file or connection costs its prefix and nothing else.
  const std::string* name_;
  std::atomic<int>* threshold_;
  std::shared_ptr<const std::string> prefix_;
  L levels_[6];
};

// The logger registered under exactly `name`, created on first request.
// The reference stays valid for the life of the process.
Logger& ForName(std::string_view name);

// The logger of the calling code's package, derived from its source path:
// src/core/metrics/x.cpp gives "core/metrics", src/pipeline/watcher/x.cpp
// gives "quorvand/pipeline/watcher".
Logger& ForPackage(std::source_location where = std::source_location::current());

// Replaces the per-component level map (name -> level word); the entry with
// the empty name is the default level.
void SetLevels(const std::map<std::string, std::string>& levels);
// SetLevels with one entry: the default level.
void SetLevel(std::string_view word);
// Points the six level streams at `stream` (the diag command uses stderr).
// The stream must stay open for the rest of the process.
void SetOutput(std::FILE* stream);
// Points the levels back at their own streams: TRACE to INFO on standard
// output, WARN to FATAL on standard error.
void ResetOutput();

// The level writers of the default logger (empty component name).
const L& Debug();
const L& Info();
const L& Warn();
const L& Error();

// Plain text and a newline to standard output.
template <typename... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
  ForName("").Printf(f, std::forward<Args>(args)...);
}

// Level word to index, case-free: unknown words (and "warning") give info.
int LevelIndex(std::string_view word);
// Whether the word (case-free) is one of the six level words.
bool IsKnownLevel(std::string_view word);

}  // namespace quorvand::core::log
