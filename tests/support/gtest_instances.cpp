// The one home of the comparisons that gtest_instances.h declares.
#include "tests/support/gtest_instances.h"

// The empty prefix leaves out extern, so the header's list, expanded again here, defines what it
// only declared there: EQ(int, int) now generates Compare<int, int>.
#define QUORVAND_GTEST_DEFINE_EQ(T1, T2) QUORVAND_GTEST_EQ(, T1, T2)
#define QUORVAND_GTEST_DEFINE_OP(op, T1, T2) QUORVAND_GTEST_OP(, op, T1, T2)
// LITERAL(3) gives char[3], the type of a two-character literal.
#define QUORVAND_GTEST_DEFINE_LITERAL(n) QUORVAND_GTEST_EQ(, std::string, char[n])

QUORVAND_GTEST_INSTANCES(QUORVAND_GTEST_DEFINE_EQ, QUORVAND_GTEST_DEFINE_OP, QUORVAND_GTEST_DEFINE_LITERAL)

template ::testing::internal::SetUpTearDownSuiteFuncType
    testing::internal::SuiteApiResolver<::testing::Test>::GetSetUpCaseOrSuite(const char*, int);
template ::testing::internal::SetUpTearDownSuiteFuncType
    testing::internal::SuiteApiResolver<::testing::Test>::GetTearDownCaseOrSuite(const char*, int);
