#include "core/log/logger.h"

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

namespace quorvand::core::log {
namespace {

constexpr const char* kPrefixes[6] = {"TRACE ", "DEBUG ", "INFO ", "WARN ", "ERROR ", "FATAL "};
constexpr size_t kMaxMessage = 10240;
constexpr size_t kCutAt = 9216;

struct Streams {
  std::mutex mu[6];
  std::FILE* out[6] = {stdout, stdout, stdout, stderr, stderr, stderr};
};
Streams& streams() {
  static Streams s;
  return s;
}

struct Registry {
  std::shared_mutex mu;
  std::unordered_map<std::string, std::unique_ptr<std::atomic<int>>> thresholds;
  std::unordered_map<std::string, std::unique_ptr<Logger>> loggers;
  std::map<std::string, std::string> levels;
};
Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: loggers outlive static teardown
  return *r;
}

int resolveLevel(const std::map<std::string, std::string>& levels, std::string name) {
  for (;;) {
    if (auto it = levels.find(name); it != levels.end()) return LevelIndex(it->second);
    auto slash = name.rfind('/');
    if (slash == std::string::npos) break;
    name.resize(slash);
  }
  if (auto it = levels.find(""); it != levels.end()) return LevelIndex(it->second);
  return 2;
}

}  // namespace

int LevelIndex(std::string_view word) {
  std::string w(word);
  for (auto& c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static constexpr std::string_view kWords[6] = {"trace", "debug", "info", "warn", "error", "fatal"};
  for (int i = 0; i < 6; ++i)
    if (w == kWords[i]) return i;
  return 2;
}

void L::Write(const std::source_location& where, std::string message) const {
  if (!prefix_.empty()) message.insert(0, prefix_);
  if (message.size() > kMaxMessage) {
    size_t pos = kCutAt;
    while (pos > 0 && (static_cast<unsigned char>(message[pos]) & 0xC0) == 0x80) --pos;
    message.resize(pos);
    message += "... (truncated)";
  }
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  std::tm tm{};
  localtime_r(&t, &tm);
  std::string line = fmt::format("{}{:04}/{:02}/{:02} {:02}:{:02}:{:02}.{:06} {}:{}: ", kPrefixes[level_],
                                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                                 tm.tm_sec, us, where.file_name(), where.line());
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  {
    auto& s = streams();
    std::lock_guard lock(s.mu[level_]);
    std::FILE* f = s.out[level_];
    std::fwrite(line.data(), 1, line.size(), f);
    std::fflush(f);
  }
  if (level_ == 5) std::_Exit(1);
}

Logger::Logger(std::string name, std::atomic<int>* threshold, std::string prefix)
    : name_(std::move(name)), threshold_(threshold) {
  for (int i = 0; i < 6; ++i) levels_[i] = L(threshold_, i, prefix);
}

Logger Logger::WithPrefix(std::string prefix) const { return Logger(name_, threshold_, std::move(prefix)); }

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

Logger& ForPackage(std::source_location where) {
  std::string_view path = where.file_name();
  auto src = path.rfind("/src/");
  if (src == std::string_view::npos) return ForName("");
  path.remove_prefix(src + 5);
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ForName("");
  std::string name(path.substr(0, slash));
  if (!name.starts_with("core/") && name != "core") name = "quorvand/" + name;
  return ForName(name);
}

void SetLevels(const std::map<std::string, std::string>& levels) {
  std::map<std::string, std::string> next;
  std::vector<std::string> unknown;
  for (const auto& [n, w] : levels) {
    std::string name = n, word = w;
    while (!name.empty() && name.back() == '/') name.pop_back();
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (auto& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (LevelIndex(word) == 2 && word != "info") unknown.push_back(name + "=" + word);
    next[name] = word;
  }
  auto& r = registry();
  {
    std::unique_lock lock(r.mu);
    r.levels = std::move(next);
    for (auto& [name, th] : r.thresholds) th->store(resolveLevel(r.levels, name));
  }
  for (auto& u : unknown)
    Warn().Printf("log: unrecognized level \"{}\"; defaulting to info \u2014 fix the configuration", u);
}

void SetLevel(std::string_view word) { SetLevels({{"", std::string(word)}}); }

void SetOutput(std::FILE* stream) {
  auto& s = streams();
  for (int i = 0; i < 6; ++i) {
    std::lock_guard lock(s.mu[i]);
    s.out[i] = stream;
  }
}

const L& Debug() { return ForName("").Debug(); }
const L& Info() { return ForName("").Info(); }
const L& Warn() { return ForName("").Warn(); }
const L& Error() { return ForName("").Error(); }

}  // namespace quorvand::core::log
