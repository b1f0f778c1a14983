#include "core/readfile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <utility>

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

// A bound at the exact size passes; one byte less fails, also when the
// excess comes in a later read (a pipe written in two pieces).
TEST_F(ReadFileTest, ReadAllKeepsItsBoundAcrossReads) {
  const std::string content(100000, 'y');
  for (auto [max, ok] : {std::pair<size_t, bool>{100000, true}, {99999, false}, {0, false}}) {
    int fd = ::open(write("f", content).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto got = ReadAll(fd, "f", max);
    ::close(fd);
    ASSERT_EQ(bool(got), ok) << max;
    if (ok) EXPECT_EQ(*got, content);
    else EXPECT_EQ(got.error().Message(), "read f: larger than " + std::to_string(max) + " bytes");
  }
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ASSERT_EQ(::write(p[1], "abc", 3), 3);
  std::thread writer([&] {
    (void)!::write(p[1], "def", 3);
    ::close(p[1]);
  });
  auto got = ReadAll(p[0], "pipe", 4);
  writer.join();
  ::close(p[0]);
  // The first read may already hold all six bytes; either way past 4 fails.
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "read pipe: larger than 4 bytes");
}

}}  // namespace
}  // namespace quorvand::core
