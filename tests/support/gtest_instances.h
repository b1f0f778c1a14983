// GoogleTest's comparisons of the built-in and standard types that most
// tests compare (EXPECT_EQ of two ints, of a string and a literal, EXPECT_GE
// of two sizes, ...), generated once in a library of their own
// (gtest_instances.cpp, the target quorvand_test_instances) instead of in
// every test unit.
//
// At -O0 a unit generates every template function it uses, and each of these
// brings its failure-message printers with it: the same few hundred
// functions were generated again in up to 93 of the 100 test units. The test
// units see these declarations through their precompiled header
// (cmake/test_pch.cmake), which is also what links the library that defines
// them; a unit compiled without the header generates its own copies, as any
// unit does for the comparisons not listed here.
//
// A comparison is worth a line once a dozen or so units make it.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace quorvand::testsupport::gtest_instances {

// The helpers take their operands by const reference; spelled through an
// alias so that an array type (a string literal's) fits the same line.
template <class T>
using Ref = const T&;

// A type whose name holds a comma, which a macro argument cannot.
using StringMap = std::map<std::string, std::string>;

}  // namespace quorvand::testsupport::gtest_instances

// QUORVAND_GTEST_INSTANCES(EQ, OP, LITERAL) lists the comparisons:
// EQ(T1, T2) for {EXPECT,ASSERT}_EQ(T1, T2), OP(NE|LT|LE|GT|GE, T1, T2) for
// the others, LITERAL(N) for EXPECT_EQ of a std::string and a literal of N
// chars (with its terminating zero).
#define QUORVAND_GTEST_INSTANCES(EQ, OP, LITERAL)                                                  \
  EQ(int, int)                                                                                     \
  EQ(long, int)                                                                                    \
  EQ(long, long)                                                                                   \
  EQ(unsigned int, unsigned int)                                                                   \
  EQ(unsigned long, unsigned int)                                                                  \
  EQ(unsigned long, unsigned long)                                                                 \
  EQ(bool, bool)                                                                                   \
  EQ(char, char)                                                                                   \
  EQ(double, int)                                                                                  \
  EQ(double, double)                                                                               \
  EQ(std::string, std::string)                                                                     \
  EQ(std::string, const char*)                                                                     \
  EQ(std::string, std::string_view)                                                                \
  EQ(std::string_view, std::string)                                                                \
  EQ(std::vector<std::string>, std::vector<std::string>)                                           \
  EQ(std::vector<int>, std::vector<int>)                                                           \
  EQ(quorvand::testsupport::gtest_instances::StringMap, quorvand::testsupport::gtest_instances::StringMap) \
  EQ(std::chrono::nanoseconds, std::chrono::nanoseconds)                                           \
  EQ(std::chrono::nanoseconds, std::chrono::milliseconds)                                          \
  EQ(std::chrono::nanoseconds, std::chrono::seconds)                                               \
  EQ(std::chrono::system_clock::time_point, std::chrono::system_clock::time_point)                 \
  EQ(std::optional<std::string>, std::nullopt_t)                                                   \
  EQ(std::optional<long>, int)                                                                     \
  OP(NE, int, int)                                                                                 \
  OP(NE, unsigned long, unsigned long)                                                             \
  OP(NE, std::string, std::string)                                                                 \
  OP(LT, int, int)                                                                                 \
  OP(LT, unsigned long, unsigned int)                                                              \
  OP(LT, unsigned long, unsigned long)                                                             \
  OP(LE, int, int)                                                                                 \
  OP(LE, long, long)                                                                               \
  OP(LE, unsigned long, unsigned int)                                                              \
  OP(GT, int, int)                                                                                 \
  OP(GT, long, int)                                                                                \
  OP(GT, unsigned long, unsigned int)                                                              \
  OP(GE, int, int)                                                                                 \
  OP(GE, long, int)                                                                                \
  OP(GE, unsigned long, unsigned int)                                                              \
  LITERAL(1) LITERAL(2) LITERAL(3) LITERAL(4) LITERAL(5) LITERAL(6) LITERAL(7) LITERAL(8)          \
  LITERAL(9) LITERAL(10) LITERAL(11) LITERAL(12) LITERAL(13) LITERAL(14) LITERAL(15) LITERAL(16)   \
  LITERAL(17) LITERAL(18) LITERAL(19) LITERAL(20) LITERAL(21) LITERAL(22) LITERAL(23) LITERAL(24)  \
  LITERAL(25) LITERAL(26) LITERAL(27) LITERAL(28) LITERAL(29) LITERAL(30) LITERAL(31) LITERAL(32)  \
  LITERAL(33) LITERAL(34) LITERAL(35) LITERAL(36) LITERAL(37) LITERAL(38) LITERAL(39) LITERAL(40)

#define QUORVAND_GTEST_EQ(prefix, T1, T2)                                                          \
  prefix template ::testing::AssertionResult testing::internal::EqHelper::Compare<T1, T2>(         \
      const char*, const char*, ::quorvand::testsupport::gtest_instances::Ref<T1>,                 \
      ::quorvand::testsupport::gtest_instances::Ref<T2>);
#define QUORVAND_GTEST_OP(prefix, op, T1, T2)                                                      \
  prefix template ::testing::AssertionResult testing::internal::CmpHelper##op<T1, T2>(             \
      const char*, const char*, ::quorvand::testsupport::gtest_instances::Ref<T1>,                 \
      ::quorvand::testsupport::gtest_instances::Ref<T2>);

#define QUORVAND_GTEST_EXTERN_EQ(T1, T2) QUORVAND_GTEST_EQ(extern, T1, T2)
#define QUORVAND_GTEST_EXTERN_OP(op, T1, T2) QUORVAND_GTEST_OP(extern, op, T1, T2)
#define QUORVAND_GTEST_EXTERN_LITERAL(n) QUORVAND_GTEST_EQ(extern, std::string, char[n])

// At global scope: an explicit instantiation belongs to a namespace that
// encloses its template's.
QUORVAND_GTEST_INSTANCES(QUORVAND_GTEST_EXTERN_EQ, QUORVAND_GTEST_EXTERN_OP, QUORVAND_GTEST_EXTERN_LITERAL)

// Every TEST and TEST_F asks this for its suite's set-up and tear-down.
extern template ::testing::internal::SetUpTearDownSuiteFuncType
    testing::internal::SuiteApiResolver<::testing::Test>::GetSetUpCaseOrSuite(const char*, int);
extern template ::testing::internal::SetUpTearDownSuiteFuncType
    testing::internal::SuiteApiResolver<::testing::Test>::GetTearDownCaseOrSuite(const char*, int);
