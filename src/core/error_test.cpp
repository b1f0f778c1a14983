/*
 * Pins down how errors are told apart and how Result hands them on. A sentinel is matched by
 * identity, so it is found behind prefixes, joins and copies, while another error with the same
 * text is not. Typed details are looked up by their type through the chain of causes.
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace quorvand::core {
namespace { inline namespace QUORVAND_UNITY_ID {

const Error ErrTestSentinel = Error::Sentinel("sentinel");

struct Code {
  int value;
};

TEST(ErrorTest, IsFindsSentinelThroughWrapsAndJoins) {
  Error wrapped = Error::WrapPrefix("outer: ", Error::WrapPrefix("inner: ", ErrTestSentinel));
  EXPECT_EQ(wrapped.Message(), "outer: inner: sentinel");
  EXPECT_TRUE(Is(wrapped, ErrTestSentinel));

  Error joined = Error::Join({Error("a"), wrapped});
  EXPECT_EQ(joined.Message(), "a\nouter: inner: sentinel");
  EXPECT_TRUE(Is(joined, ErrTestSentinel));
}

TEST(ErrorTest, SameTextIsNotSameIdentity) {
  Error lookalike("sentinel");
  EXPECT_FALSE(Is(lookalike, ErrTestSentinel));
  EXPECT_FALSE(Is(Error::Wrap("x", lookalike), ErrTestSentinel));
}

TEST(ErrorTest, CopiesKeepIdentity) {
  Error copy = ErrTestSentinel;
  EXPECT_TRUE(Is(copy, ErrTestSentinel));
}

TEST(ErrorTest, AsFindsTypedDetailInCauses) {
  Error inner = Error::WithDetail("code 7", Code{7});
  // The outer error holds no Code itself, so As has to walk to its cause to find the 7. Asking for
  // int finds nothing: the match is on the type Code, not on its int member.
  Error outer = Error::Wrap("failed: code 7", inner);
  const Code* c = As<Code>(outer);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->value, 7);
  EXPECT_EQ(As<int>(outer), nullptr);
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Fail("nope");
    return 3;
  };
  EXPECT_EQ(f(true).value(), 3);
  EXPECT_EQ(f(false).error().Message(), "nope");
  Result<void> r = Ok();
  EXPECT_TRUE(r.has_value());
}

}}  // namespace
}  // namespace quorvand::core
