#include "pipeline/input/file/reader/line_buffer.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace quorvand::pipeline::input::file::reader {
namespace { inline namespace QUORVAND_UNITY_ID {

using Status = lineBuffer::Status;

class LineBufferTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = (dir_.path() / "f").string(); }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
    detail::SetPreadForTest(nullptr);
  }
  int open(const std::string& content) {
    dir_.Write("f", content);
    fd_ = ::open(path_.c_str(), O_RDONLY);
    return fd_;
  }
  void append(const std::string& content) {
    std::ofstream out(path_, std::ios::app | std::ios::binary);
    out << content;
  }
  testsupport::TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

TEST_F(LineBufferTest, SplitsAtNewlinesWithinTheWindow) {
  lineBuffer b(open("ab\ncd\n\nxyz"), 0, 4);
  auto s = b.readSlice();
  EXPECT_EQ(s.bytes, "ab\n");
  EXPECT_EQ(s.status, Status::kLine);
  EXPECT_EQ(b.readSlice().bytes, "cd\n");
  EXPECT_EQ(b.readSlice().bytes, "\n");
  s = b.readSlice();
  EXPECT_EQ(s.bytes, "xyz");
  EXPECT_EQ(s.status, Status::kEOF);
  s = b.readSlice();
  EXPECT_EQ(s.bytes, "");
  EXPECT_EQ(s.status, Status::kEOF);
  EXPECT_EQ(b.offset(), 10);
}

TEST_F(LineBufferTest, ReturnsExactlyOneWindowWhenNoNewlineIsWithinIt) {
  lineBuffer b(open("0123456789\nab\n"), 0, 4);
  std::vector<std::pair<std::string, Status>> got;
  for (;;) {
    auto s = b.readSlice();
    if (s.status == Status::kEOF) break;
    got.emplace_back(std::string(s.bytes), s.status);
  }
  std::vector<std::pair<std::string, Status>> want = {
      {"0123", Status::kFull}, {"4567", Status::kFull}, {"89\n", Status::kLine}, {"ab\n", Status::kLine}};
  EXPECT_EQ(got, want);
}

TEST_F(LineBufferTest, ALineOfExactlyTheWindowWithoutItsNewlineIsFull) {
  lineBuffer b(open("abcd\n"), 0, 4);
  auto s = b.readSlice();
  EXPECT_EQ(s.bytes, "abcd");
  EXPECT_EQ(s.status, Status::kFull);
  s = b.readSlice();
  EXPECT_EQ(s.bytes, "\n");
}

TEST_F(LineBufferTest, GrowsOnABacklogAndShrinksBackAtTheEnd) {
  std::string content;
  for (int i = 0; i < 200000; ++i) content += "some line of a log\n";
  lineBuffer b(open(content), 0, 4096);
  size_t lines = 0, biggest = 0;
  for (;;) {
    auto s = b.readSlice();
    biggest = std::max(biggest, b.capacity());
    if (s.status == Status::kEOF) {
      EXPECT_TRUE(s.bytes.empty());
      break;
    }
    ASSERT_EQ(s.bytes, "some line of a log\n");
    ++lines;
  }
  EXPECT_EQ(lines, 200000u);
  EXPECT_EQ(biggest, kMaxReadSize);
  EXPECT_EQ(b.capacity(), 0u) << "caught up: no buffer while nothing comes";
  EXPECT_EQ(b.readSlice().status, Status::kEOF);
  append("tail\n");
  EXPECT_EQ(b.readSlice().bytes, "tail\n");
  EXPECT_EQ(b.capacity(), 4096u) << "bytes again: one window";
  EXPECT_EQ(b.offset(), static_cast<int64_t>(content.size() + 5));
}

TEST_F(LineBufferTest, ResetDropsWhatIsBufferedAndGoesOnAtTheOffset) {
  lineBuffer b(open("one\ntwo\nthree\n"), 0, 64);
  EXPECT_EQ(b.readSlice().bytes, "one\n");
  EXPECT_EQ(b.offset(), 4);
  EXPECT_EQ(b.buffered(), 10u);
  b.reset(8);
  EXPECT_EQ(b.readSlice().bytes, "three\n");
  lineBuffer from(fd_, 4, 64);
  EXPECT_EQ(from.readSlice().bytes, "two\n");
}

// A read that returns at most shortReadMax bytes, as a pipe or a file being
// written may: a line then arrives over several reads, and the search for
// its newline goes on where the last one stopped.
size_t shortReadMax = 1;
ssize_t shortRead(int fd, void* buf, size_t count, off_t offset) {
  return ::pread(fd, buf, std::min(count, shortReadMax), offset);
}

std::vector<std::pair<std::string, Status>> slicesOf(lineBuffer& b) {
  std::vector<std::pair<std::string, Status>> got;
  for (;;) {
    auto s = b.readSlice();
    got.emplace_back(std::string(s.bytes), s.status);
    if (s.status == Status::kEOF || s.status == Status::kError) return got;
  }
}

TEST_F(LineBufferTest, ALineOverSeveralShortReadsIsSplitAsFromOneRead) {
  // Lines shorter than, as long as and longer than the window of 8, an
  // empty one and a last one without its newline.
  const std::string content = "ab\n0123456\n01234567\n0123456789abcdefXY\n\nlast";
  const std::vector<std::pair<std::string, Status>> want = {
      {"ab\n", Status::kLine},       {"0123456\n", Status::kLine}, {"01234567", Status::kFull},
      {"\n", Status::kLine},         {"01234567", Status::kFull},  {"89abcdef", Status::kFull},
      {"XY\n", Status::kLine},       {"\n", Status::kLine},        {"last", Status::kEOF}};
  open(content);
  lineBuffer whole(fd_, 0, 8);
  EXPECT_EQ(slicesOf(whole), want);
  for (size_t n : {1, 2, 3, 5, 7, 9}) {
    SCOPED_TRACE("reads of at most " + std::to_string(n) + " bytes");
    shortReadMax = n;
    detail::SetPreadForTest(&shortRead);
    lineBuffer b(fd_, 0, 8);
    EXPECT_EQ(slicesOf(b), want);
    EXPECT_EQ(b.offset(), static_cast<int64_t>(content.size()));
    detail::SetPreadForTest(nullptr);
  }
}

ssize_t failOnce(int, void*, size_t, off_t) {
  errno = EIO;
  return -1;
}

TEST_F(LineBufferTest, AReadErrorConsumesNothing) {
  lineBuffer b(open("one\ntwo"), 0, 4);
  EXPECT_EQ(b.readSlice().bytes, "one\n");
  detail::SetPreadForTest(&failOnce);
  auto s = b.readSlice();
  EXPECT_EQ(s.status, Status::kError);
  EXPECT_EQ(s.errnum, EIO);
  EXPECT_EQ(b.offset(), 4);
  detail::SetPreadForTest(nullptr);
  s = b.readSlice();
  EXPECT_EQ(s.bytes, "two");
  EXPECT_EQ(s.status, Status::kEOF);
}

}}  // namespace
}  // namespace quorvand::pipeline::input::file::reader
