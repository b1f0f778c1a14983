// Test support: captures every line the component loggers write while it
// lives, and sets environment variables for the length of a test.
#pragma once

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quorvand::testsupport {

class LogCapture {
 public:
  // Points all log levels at a temporary file; `levels` (component -> word)
  // is applied with SetLevels and reset to the default on destruction.
  LogCapture() : LogCapture(std::map<std::string, std::string>{}) {}
  explicit LogCapture(std::map<std::string, std::string> levels);
  // One component at one level: LogCapture("core/ini", "trace").
  LogCapture(const std::string& component, const std::string& level)
      : LogCapture(std::map<std::string, std::string>{{component, level}}) {}
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged so far.
  std::string Text() const;
  // Number of lines that contain `needle`.
  int Count(std::string_view needle) const;
  // Number of lines of `level` ("WARN", "DEBUG", ...) whose message (after
  // the header) is exactly `message`.
  int Count(std::string_view level, std::string_view message) const;
  // Number of lines of `level`.
  int CountLevel(std::string_view level) const;

 private:
  std::FILE* file_;
};

// Sets (or, with nullopt, unsets) an environment variable while it lives.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace quorvand::testsupport
