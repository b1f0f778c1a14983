#include "core/readfile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "core/syserr.h"
#include "tests/support/process.h"

namespace quorvand::core {
namespace { inline namespace QUORVAND_UNITY_ID {

class ReadFileTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& content) { return tmp_.Write(name, content).string(); }

  testsupport::TempDir tmp_;
  const std::string dir_ = tmp_.path().string();
};

TEST_F(ReadFileTest, ReturnsTheWholeContentWhateverItsSize) {
  // Empty, one short line, and more than one read's worth with a zero byte.
  std::string big(200000, 'x');
  big[70000] = '\0';
  for (const std::string& content : {std::string(), std::string("max 1024\n"), big}) {
    auto got = ReadFile(write("f", content));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, content);
  }
}

TEST_F(ReadFileTest, FailuresNameTheCallAndThePath) {
  auto missing = ReadFile(dir_ + "/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + dir_ + "/none: no such file or directory");
  EXPECT_TRUE(IsNotExist(missing.error()));

  auto directory = ReadFile(dir_);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().Message(), "read " + dir_ + ": is a directory");
  EXPECT_EQ(ErrnoOf(directory.error()), EISDIR);
}

}}  // namespace
}  // namespace quorvand::core
