// Test fixture shared by the logger's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>

#include "core/log/logger.h"

namespace quorvand::core::log::testing {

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
