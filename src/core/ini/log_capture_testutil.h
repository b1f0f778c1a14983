// Captures the lines written through the component loggers during a test.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "core/log/logger.h"

namespace quorvand::core::ini::testing {

class LogCapture {
 public:
  explicit LogCapture(const std::string& level = "trace") : file_(std::tmpfile()) {
    log::SetOutput(file_);
    log::SetLevels({{"core/ini", level}});
  }
  ~LogCapture() {
    log::SetOutput(stdout);
    log::SetLevels({});
    std::fclose(file_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const {
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    std::fseek(file_, 0, SEEK_END);
    return out;
  }

  // Number of lines of `level` ("WARN", "DEBUG", ...) whose message is
  // exactly `message`.
  int Count(std::string_view level, std::string_view message) const {
    int count = 0;
    std::string text = Text();
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      if (nl == std::string::npos) nl = text.size();
      std::string_view line(text.data() + pos, nl - pos);
      pos = nl + 1;
      if (line.substr(0, level.size() + 1) != std::string(level) + " ") continue;
      // Header: LEVEL date time file:line: message
      size_t colon = line.find(": ");
      if (colon == std::string_view::npos) continue;
      if (line.substr(colon + 2) == message) ++count;
    }
    return count;
  }

  // Number of lines of `level` at all.
  int CountLevel(std::string_view level) const {
    int count = 0;
    std::string text = Text();
    std::string prefix = std::string(level) + " ";
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      if (nl == std::string::npos) nl = text.size();
      if (text.compare(pos, prefix.size(), prefix) == 0) ++count;
      pos = nl + 1;
    }
    return count;
  }

 private:
  std::FILE* file_;
};

}  // namespace quorvand::core::ini::testing
