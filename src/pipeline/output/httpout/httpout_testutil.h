// Helpers shared by the delivery engine's tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tests/support/gzip.h"

namespace quorvand::pipeline::output::httpout::testutil {

// The decoded bytes of `gz`, with a test failure unless it is exactly one
// complete gzip member, as every request body the engine makes must be.
inline std::string GunzipOneMember(std::string_view gz) {
  std::string out;
  size_t members = 0;
  EXPECT_TRUE(testsupport::Gunzip(gz, out, &members)) << "a complete gzip stream";
  EXPECT_EQ(members, 1u) << "one gzip member, nothing after it";
  return out;
}

}  // namespace quorvand::pipeline::output::httpout::testutil
