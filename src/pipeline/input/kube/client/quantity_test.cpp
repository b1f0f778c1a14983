/*
 * Runs ParseKubeValue over a table of quantity texts, checking the number when a text parses, and
 * otherwise the error and its counter. The counters are process-wide, so each failing case
 * compares the count before and after its own call.
 */
#include "pipeline/input/kube/client/quantity.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorvand::pipeline::input::kube::client {
namespace { inline namespace QUORVAND_UNITY_ID {

struct QuantityCase {
  std::string text;
  // Not looked at when reason is set.
  double want;
  std::string reason;  // empty: parses
};

class ParseKubeValueTest : public ::testing::TestWithParam<QuantityCase> {};

TEST_P(ParseKubeValueTest, ValueOrCountedFailure) {
  const auto& c = GetParam();
  int64_t before = c.reason.empty() ? 0 : parserErrors(c.reason);
  auto got = ParseKubeValue(c.text);
  if (c.reason.empty()) {
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_DOUBLE_EQ(*got, c.want);
    return;
  }
  ASSERT_FALSE(got);
  // value_or gives back the -1, and -1 + 1 is 0.
  EXPECT_EQ(got.value_or(-1) + 1, 0);  // the error carries no value; callers take 0
  EXPECT_EQ(parserErrors(c.reason), before + 1) << c.reason;
  // These reasons report the whole text; mantissa_float and exponent_int quote just the part that
  // failed.
  if (c.reason == "regex_mismatch" || c.reason == "binary_suffix") {
    EXPECT_EQ(got.error().Message(), "could not parse " + c.text + " as size");
  }
}

// Near misses land under different reasons: "1Xi" has the shape of a binary suffix but an unknown
// letter, "1x" has no accepted shape, and "1ei" is read as an exponent whose digits are "i". Four
// hundred nines exceed the range of a double.
INSTANTIATE_TEST_SUITE_P(
    Quantities, ParseKubeValueTest,
    ::testing::Values(QuantityCase{"", 0, ""}, QuantityCase{"500m", 0.5, ""}, QuantityCase{"1Ki", 1024, ""},
                      QuantityCase{"2Gi", 2147483648.0, ""}, QuantityCase{"1k", 1000, ""}, QuantityCase{"1K", 1000, ""},
                      QuantityCase{"1M", 1000000, ""}, QuantityCase{"1m", 0.001, ""}, QuantityCase{"1e3", 1000, ""},
                      QuantityCase{"1.5e2", 150, ""}, QuantityCase{"3mi", 3.0 * 1024 * 1024, ""},
                      QuantityCase{"1Ei", std::pow(1024.0, 6), ""}, QuantityCase{"2E", 2e18, ""},
                      QuantityCase{"0.25", 0.25, ""}, QuantityCase{"1e", 0, "exponent_int"},
                      QuantityCase{"1ei", 0, "exponent_int"}, QuantityCase{"1Xi", 0, "binary_suffix"},
                      QuantityCase{"1x", 0, "regex_mismatch"}, QuantityCase{"-1", 0, "regex_mismatch"},
                      QuantityCase{" 1", 0, "regex_mismatch"}, QuantityCase{"1.", 0, "regex_mismatch"},
                      QuantityCase{std::string(400, '9'), 0, "mantissa_float"},
                      QuantityCase{"1e99999999999999999999", 0, "exponent_int"}));

// An exponent above 308 gives infinity without an error, while one too large for 64 bits fails as
// exponent_int.
TEST(ParseKubeValueTest, HugeExponentIsInfinity) {
  auto got = ParseKubeValue("1e400");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::numeric_limits<double>::infinity());
}

}}  // namespace
}  // namespace quorvand::pipeline::input::kube::client
