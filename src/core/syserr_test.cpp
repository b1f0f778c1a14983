/*
 * Checks the message text and that the errno can be read back from the error, also once it is
 * wrapped; the expected reasons follow the C library's wording.
 */
#include "core/syserr.h"

#include <gtest/gtest.h>

namespace quorvand::core {
namespace { inline namespace QUORVAND_UNITY_ID {

TEST(SysErrorTest, WritesOperationPathAndLowerCaseReason) {
  Error e = SysError("open", "/x/lock", ENOENT);
  EXPECT_EQ(e.Message(), "open /x/lock: no such file or directory");
  EXPECT_TRUE(IsNotExist(e));
  EXPECT_TRUE(IsNotExist(Error::WrapPrefix("could not: ", e)));
  EXPECT_FALSE(IsNotExist(SysError("open", "/x", EACCES)));
  // 0 stands for no errno, so such an error cannot pass for ENOENT.
  EXPECT_EQ(ErrnoOf(Error("plain")), 0);
}

TEST(SysErrorTest, KeepsAcronymsAsTheyAre) {
  EXPECT_EQ(ErrnoText(EIO), "input/output error");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
}

}}  // namespace
}  // namespace quorvand::core
