// Test fixture shared by the logger's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/log/logger.h"

namespace quorvand::core::log::testing {

// Everything written to `f` so far.
inline std::string ReadAll(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

// The lines of `text`, without their line ends.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Every leveled line goes to a temporary file for the test's length; the
// levels and the output are put back afterwards.
class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = std::tmpfile();
    ASSERT_NE(out_, nullptr);
    SetLevels({});
    SetOutput(out_);
  }
  void TearDown() override {
    SetLevels({});
    SetOutput(stderr);
    std::fclose(out_);
  }

  std::FILE* out_ = nullptr;
};

}  // namespace quorvand::core::log::testing
