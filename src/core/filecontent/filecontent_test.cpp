/*
 * Exercises the cached reader on real files in a temporary folder, with a fake clock that ages the
 * content by explicit steps. The tests cover expiry, failed reads, binary content and callers on
 * several threads. Log lines are captured to count failed reads, which the returned text alone
 * would not show.
 */
#include "core/filecontent/filecontent.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "core/log/logger.h"
#include "tests/support/log_capture.h"

namespace quorvand::core::filecontent {
namespace { inline namespace QUORVAND_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testsupport::LogCapture;

class FileContentTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/filecontent_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "token").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Write(const std::string& content) {
    // Replace the file as token rotation does: write aside, rename over.
    std::string tmp = path_ + ".new";
    { std::ofstream(tmp, std::ios::binary) << content; }
    // The temporary stream is destroyed, and so flushed and closed, before this rename. Whoever
    // opens the path finds the old file or the complete new one.
    fs::rename(tmp, path_);
  }

  fs::path dir_;
  std::string path_;
  FakeClock clock_;
};

TEST_F(FileContentTest, ReadsOncePerTimeToLive) {
  Write("token-1");
  auto r = NewReader(path_, 60s, clock_);
  EXPECT_EQ(r->GetContent(), "token-1");
  Write("token-2");
  clock_.Advance(30s);
  EXPECT_EQ(r->GetContent(), "token-1");
  clock_.Advance(30s);  // exactly the time-to-live: still fresh
  EXPECT_EQ(r->GetContent(), "token-1");
  clock_.Advance(1ms);
  EXPECT_EQ(r->GetContent(), "token-2");
  Write("token-3");
  // The last read was at 60.001s, so the content is now 59s old and token-3 is not picked up yet.
  clock_.Advance(59s);
  EXPECT_EQ(r->GetContent(), "token-2");  // the time counts from the last read
}

TEST_F(FileContentTest, KeepsTheLastContentAndLogsEachFailedRead) {
  Write("token-1");
  auto r = NewReader(path_, 60s, clock_);
  ASSERT_EQ(r->GetContent(), "token-1");
  fs::remove(path_);
  LogCapture logs;
  EXPECT_EQ(r->GetContent(), "token-1");  // within the time-to-live: no read
  EXPECT_EQ(logs.Text(), "");
  // From here each call finds the content expired, reads and fails, which gives three log lines
  // for three calls.
  clock_.Advance(61s);
  EXPECT_EQ(r->GetContent(), "token-1");
  EXPECT_EQ(r->GetContent(), "token-1");
  EXPECT_EQ(r->GetContent(), "token-1");
  const std::string line = "failed to read content from " + path_ + ": open " + path_ + ": no such file or directory";
  EXPECT_EQ(logs.Count(line), 3) << logs.Text();
  EXPECT_EQ(logs.Count("ERROR "), 3);

  // Once the file is back, the next call reads it.
  Write("token-2");
  // The clock need not move: the stored time is still that of the first read, 61s ago.
  EXPECT_EQ(r->GetContent(), "token-2");
  EXPECT_EQ(logs.Count("ERROR "), 3);
}

TEST_F(FileContentTest, NothingReadYetGivesEmptyTextAndRetriesEveryCall) {
  LogCapture logs;
  auto r = NewReader(path_, 60s, clock_);
  EXPECT_EQ(r->GetContent(), "");
  // No time has passed since the first call, but nothing was loaded, so the age is not even looked
  // at.
  EXPECT_EQ(r->GetContent(), "");
  EXPECT_EQ(logs.Count("failed to read content from " + path_), 2);
  Write("late");
  EXPECT_EQ(r->GetContent(), "late");
}

TEST_F(FileContentTest, ReadsBinaryAndLargeContentWhole) {
  std::string big;
  // The bytes 0 to 250 repeat, so zero bytes and newlines occur all through; stopping at either
  // would shorten the result.
  for (int i = 0; i < 100000; ++i) big.push_back(static_cast<char>(i % 251));
  Write(big);
  auto r = NewReader(path_, 1s, clock_);
  EXPECT_EQ(r->GetContent(), big);
}

TEST_F(FileContentTest, ConcurrentCallersAllGetTheContent) {
  Write("shared");
  // The clock stands still, so the age stays 0, which is not greater than a time-to-live of 0:
  // content once loaded is served again.
  auto r = NewReader(path_, 0s, clock_);
  std::atomic<int> wrong{0};
  {
    // The vector's destructor joins the threads at the end of this block, so wrong is final when
    // it is checked.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
          if (r->GetContent() != "shared") ++wrong;
        }
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);
}

}}  // namespace
}  // namespace quorvand::core::filecontent
