#include "pipeline/same_bytes.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvand::pipeline {
namespace { inline namespace QUORVAND_UNITY_ID {

// Every length up to a few words, with one byte changed at every position
// (including the bytes only the overlapping last word reaches), and texts
// that differ in length only.
TEST(SameBytesTest, AgreesWithStringEqualityAtEveryLengthAndPosition) {
  for (size_t n = 0; n <= 70; ++n) {
    std::string a;
    for (size_t i = 0; i < n; ++i) a.push_back(static_cast<char>('a' + i % 26));
    const std::string same = a;
    EXPECT_TRUE(SameBytes(a, same)) << n;
    for (size_t at = 0; at < n; ++at) {
      for (unsigned char flip : {0x01, 0x80}) {
        std::string b = a;
        b[at] = static_cast<char>(static_cast<unsigned char>(b[at]) ^ flip);
        EXPECT_FALSE(SameBytes(a, b)) << "length " << n << ", byte " << at;
      }
    }
    EXPECT_FALSE(SameBytes(a, a + "x")) << n;
    if (n != 0) {
      EXPECT_FALSE(SameBytes(a, std::string_view(a).substr(1))) << n;
    }
  }
  EXPECT_TRUE(SameBytes({}, {}));
}

}}  // namespace
}  // namespace quorvand::pipeline
