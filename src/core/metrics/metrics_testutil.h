// Test helpers of core/metrics: capture what the registry reports.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/metrics/metrics.h"

namespace quorvand::core::metrics::testing {

// Installs debug, error and warning hooks that keep the messages, and
// empties the slots again when destroyed.
class ReportCapture {
 public:
  ReportCapture() {
    SetDebugLogger([this](std::string_view m, const std::source_location&) { add(debug_, m); });
    SetErrorLogger([this](std::string_view m, const std::source_location&) { add(errors_, m); });
    SetWarnLogger([this](std::string_view m, const std::source_location&) { add(warnings_, m); });
  }
  ~ReportCapture() {
    SetDebugLogger(nullptr);
    SetErrorLogger(nullptr);
    SetWarnLogger(nullptr);
  }
  std::vector<std::string> debug() const { return get(debug_); }
  std::vector<std::string> errors() const { return get(errors_); }
  std::vector<std::string> warnings() const { return get(warnings_); }

 private:
  void add(std::vector<std::string>& to, std::string_view m) {
    std::lock_guard lock(mu_);
    to.emplace_back(m);
  }
  std::vector<std::string> get(const std::vector<std::string>& from) const {
    std::lock_guard lock(mu_);
    return from;
  }
  mutable std::mutex mu_;
  std::vector<std::string> debug_, errors_, warnings_;
};

// A POSIX extended regular expression that matches `text` literally, for
// the messages of death tests.
inline std::string Literal(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::string_view(".[]{}()*+?^$|\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace quorvand::core::metrics::testing
