/*
 * Checks the number readers against fixed tables and, for decimals, against strtod on thousands of
 * generated texts. The short decimal reader is tested both through ParseFloat and alone, since it
 * must either give the same bits as a full conversion or decline and leave its output as it was.
 */
#include "core/text/numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace quorvand::core::text {
namespace { inline namespace QUORVAND_UNITY_ID {

struct FloatCase {
  std::string text;
  // Empty when the text must be refused.
  std::optional<double> want;
};

TEST(Numbers, FloatForms) {
  // "-0X1.8P1" is -(1.5 * 2) = -3, while "0x1" fails for want of an exponent. The two range ends
  // differ: "1e400" is refused, "1e-400" becomes 0.
  const std::vector<FloatCase> cases{
      {"1", 1},           {"-2.5e-3", -2.5e-3}, {".5", 0.5},        {"5.", 5},          {"+3", 3},
      {"0x1p4", 16},      {"0x_1p4", 16},       {"-0X1.8P1", -3},   {"0x1", std::nullopt},
      {"Infinity", INFINITY}, {"-INF", -INFINITY}, {"+inf", INFINITY}, {"1e400", std::nullopt},
      {"1e-400", 0},      {"", std::nullopt},   {"+", std::nullopt}, {"1_000", std::nullopt},
      {"nan1", std::nullopt}, {"+NaN", std::nullopt}, {"1e", std::nullopt}, {" 1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseFloat(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.text;
    }
  }
  // Kept out of the table because NaN compares unequal even to itself.
  auto nan = ParseFloat("nAn");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
}

// Decimals read by the short path equal a full conversion's, bit for bit,
// also at its limits (2^53, 22 powers of ten, 19 digits).
TEST(Numbers, PlainDecimalsRoundAsAFullConversion) {
  std::vector<std::string> texts{"0.1", "0.3", "9007199254740992", "9007199254740993", "1e22", "1e23",
                                 "123456789012345678", "1234567890123456789", "12345678901234567890",
                                 "0.000000000000000000001", "4.9e-22", "1.7976931348623157e308", "00012.5000",
                                 "2.5E-3", "7e+0", "0e999", "0.0", "-0", "123.456e-7"};
  // The fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20000; ++i) {
    // The random shift of 0 to 63 bits varies the length; unshifted values would nearly all have
    // 18 to 20 digits.
    const uint64_t mant = rng() >> (rng() % 64);
    const int point = static_cast<int>(rng() % 22);
    std::string t = std::to_string(mant);
    // With "1234", a point of 2 gives "12.34" and a point of 0 gives "1234.".
    if (point < static_cast<int>(t.size())) t.insert(t.size() - point, ".");
    // Exponents run from -25 to 24, past the short path's limit of 22 on both sides.
    if (rng() % 3 == 0) t += "e" + std::to_string(static_cast<int>(rng() % 50) - 25);
    texts.push_back(t);
  }
  int plain = 0;
  for (std::string t : texts) {
    // Texts that already have a minus are left alone, as a second sign would make them invalid.
    if (t[0] != '-' && rng() % 2 == 0) t.insert(0, rng() % 2 ? "-" : "+");
    auto got = ParseFloat(t);
    ASSERT_TRUE(got) << t;
    const double want = std::strtod(t.c_str(), nullptr);
    // Compared as bytes because == would accept 0 for -0.
    EXPECT_EQ(std::memcmp(&*got, &want, sizeof want), 0) << t << " " << *got << " " << want;
    // The fast reader alone either declines or gives the very same bits.
    double fast = 12345;
    if (ParsePlainDecimal(t, fast)) {
      ++plain;
      EXPECT_EQ(std::memcmp(&fast, &want, sizeof want), 0) << t << " " << fast << " " << want;
    } else {
      EXPECT_EQ(fast, 12345) << t;
    }
  }
  // Without this floor, a short reader that declined everything would pass.
  EXPECT_GT(plain, 10000) << "most generated texts are plain decimals";
}

TEST(Numbers, PlainDecimalReaderDeclinesEveryOtherForm) {
  // The last four are well-formed numbers that each exceed a limit: the power of ten, the 19
  // digits or 2^53.
  for (const char* t : {"", "+", "-", ".", "e5", "1e", "1e+", "NaN", "Inf", "-Infinity", "0x1p4", "1_000", " 1",
                        "1 ", "1.2.3", "--1", "1e23", "1e-23", "12345678901234567890", "9007199254740993"}) {
    double v = 7;
    EXPECT_FALSE(ParsePlainDecimal(t, v)) << t;
    EXPECT_EQ(v, 7) << t;
  }
  double v = 7;
  ASSERT_TRUE(ParsePlainDecimal("-0", v));
  EXPECT_TRUE(std::signbit(v)) << "negative zero keeps its sign";
}

TEST(Numbers, Int64Forms) {
  EXPECT_EQ(ParseInt64("+12"), 12);
  // The magnitude here is one more than INT64_MAX, so it fits only with the minus; the same digits
  // unsigned are refused below.
  EXPECT_EQ(ParseInt64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(ParseInt64("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(ParseInt64("9223372036854775808"), std::nullopt);
  EXPECT_EQ(ParseInt64("17e3"), std::nullopt);
  EXPECT_EQ(ParseInt64("1.0"), std::nullopt);
  EXPECT_EQ(ParseInt64("-"), std::nullopt);
}

}}  // namespace
}  // namespace quorvand::core::text
