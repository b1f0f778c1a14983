// A file truncated and written again before the reader looked: whatever the
// new content, every line of it is read, from the file's start.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <string>

#include "pipeline/errors.h"
#include "pipeline/input/file/reader/reader.h"
#include "pipeline/input/file/reader/reader_testutil.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::input::file::reader {
namespace { inline namespace QUORVAND_UNITY_ID {

using testsupport::LogCapture;

const char* kLogger = "quorvand/pipeline/input/file";

// Lines long enough that a few of them fill the checksum's bytes, each
// telling its writer and number.
std::string lines(const std::string& who, int from, int to) {
  std::string out;
  for (int i = from; i < to; ++i) out += fmt::format("{} line {:05} of a writer that logs a little text\n", who, i);
  return out;
}

struct RewriteCase {
  std::string name;
  // Lines of the first writer read (and acknowledged) before the truncation.
  int oldLines;
  // Whether the reader had reached the end of the file then.
  bool atEnd;
  // Lines of the first writer kept by the truncation.
  int kept;
  // Lines written after it, in one write.
  int newLines;
};

class ReaderRewriteTest : public testing::ReaderTest, public ::testing::WithParamInterface<RewriteCase> {};

TEST_P(ReaderRewriteTest, EveryLineWrittenAfterTheTruncationIsRead) {
  const RewriteCase& c = GetParam();
  LogCapture logs(kLogger, "debug");
  const std::string old = lines("old", 0, 1000);
  auto path = Write("app.log", old);
  auto f = Open(path);
  auto r = Started(f);
  std::vector<std::unique_ptr<pipeline::Event>> before;
  if (c.atEnd) {
    before = ReadAll(*r);
    ASSERT_EQ(before.size(), 1000u);
  } else {
    for (int i = 0; i < c.oldLines; ++i) {
      auto ev = r->Next(Ctx());
      ASSERT_TRUE(ev) << ev.error().Message();
      before.push_back(std::move(*ev));
    }
  }
  testing::AckThrough(before, before.size() - 1);

  // What the next read finds: kept lines of the old writer, then the new.
  const std::string keptText = lines("old", 0, c.kept);
  const std::string fresh = lines("new", 0, c.newLines);
  Truncate(path, static_cast<int64_t>(keptText.size()));
  Append(path, fresh);
  ASSERT_GT(keptText.size() + fresh.size(), static_cast<size_t>(r->ReadPos())) << "written past the read position";

  auto after = ReadAll(*r);
  std::map<std::string, int> seen;
  for (const auto& ev : after) ++seen[ev->Message.str()];
  for (int i = 0; i < c.newLines; ++i) {
    const std::string want = lines("new", i, i + 1);
    if (c.atEnd) {
      EXPECT_EQ(seen[want], 1) << want;
    } else {
      // Read on from the middle up to the end first, then from the start.
      EXPECT_GE(seen[want], 1) << want;
    }
  }
  // The last pass went over the whole file from its start.
  const std::string whole = keptText + fresh;
  std::string tail;
  for (auto it = after.rbegin(); it != after.rend() && tail.size() < whole.size(); ++it)
    tail.insert(0, (*it)->Message.str());
  EXPECT_EQ(tail, whole);
  EXPECT_EQ(r->ReadPos(), static_cast<int64_t>(whole.size()));
  EXPECT_EQ(logs.Count("WARN", r->id() + "(app.log) - " + path +
                                   " was truncated and written again; reading it from its start"),
            1)
      << logs.Text();
  EXPECT_EQ(Row(f).Pos, 0) << "the restart writes position 0 before the new lines are acknowledged";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReaderRewriteTest,
    ::testing::Values(
        // A program that empties its log and writes a burst.
        RewriteCase{"EmptiedAndWrittenTwiceAsLong", 1000, true, 0, 2000},
        // Truncated to a part of what it held (its first bytes stay), then
        // written past the old end.
        RewriteCase{"CutShorterAndWrittenPastTheOldEnd", 1000, true, 300, 1500},
        // Truncated while the reader was in the middle: read on to the end,
        // where the first bytes tell, then from the start.
        RewriteCase{"EmptiedWhileReadAndWrittenAgain", 400, false, 0, 2000}),
    [](const auto& info) { return info.param.name; });

class ReaderGrowTest : public testing::ReaderTest {};

TEST_F(ReaderGrowTest, AFileThatOnlyGrowsIsReadOnWithoutARestart) {
  LogCapture logs(kLogger, "debug");
  auto path = Write("app.log", lines("one", 0, 10));
  auto f = Open(path);
  auto r = Started(f);
  auto first = ReadAll(*r);
  ASSERT_EQ(first.size(), 10u);
  const uint64_t gen = r->generation();
  for (int round = 1; round < 5; ++round) {
    Append(path, lines("one", round * 10, round * 10 + 10));
    auto more = ReadAll(*r);
    ASSERT_EQ(more.size(), 10u);
    EXPECT_EQ(more.front()->Message.str(), lines("one", round * 10, round * 10 + 1));
  }
  EXPECT_EQ(r->generation(), gen);
  EXPECT_EQ(logs.Count("written again"), 0) << logs.Text();
}

// A copy-truncate under a writer without O_APPEND: the writer goes on at
// its own offset, the file reads as a hole up to there, and the reader goes
// on where it was, as it did before it compared what it had read.
TEST_F(ReaderGrowTest, AWriterGoingOnAtItsOffsetAfterACopyTruncateIsReadOnWhereItWas) {
  LogCapture logs(kLogger, "debug");
  const std::string old = lines("one", 0, 100);
  auto path = Write("app.log", old);
  auto f = Open(path);
  auto r = Started(f);
  ASSERT_EQ(ReadAll(*r).size(), 100u);
  Truncate(path, 0);
  const std::string more = lines("one", 100, 110);
  {
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, more.data(), more.size(), static_cast<off_t>(old.size())),
              static_cast<ssize_t>(more.size()));
    ::close(fd);
  }
  auto after = ReadAll(*r);
  std::string got;
  for (const auto& ev : after) got += ev->Message.str();
  EXPECT_EQ(got, more);
  EXPECT_EQ(logs.Count("written again"), 0) << logs.Text();
}

class ReaderForgetTest : public testing::ReaderTest {};

// A file removed and read to its end, and a new one that the file system
// gives the same identity, with the same first bytes (a header longer than
// the checksum): the new one is read from its start.
TEST_F(ReaderForgetTest, AForgottenFileLeavesNoPositionForTheNextFileOfItsIdentity) {
  const std::string header = "#Fields: " + std::string(200, 'h') + "\n";
  const std::string old = header + lines("old", 0, 100);
  auto f = Open(Write("app.log", old));
  auto r = Started(f);
  auto events = ReadAll(*r);
  ASSERT_EQ(events.size(), 101u);
  testing::AckThrough(events, events.size() - 1);
  r->persistAcked();
  ASSERT_EQ(Row(f).Pos, static_cast<int64_t>(old.size()));

  ASSERT_TRUE(r->Forget());
  EXPECT_TRUE(r->Retired());
  EXPECT_FALSE(Row(f).Found) << "the row of the gone file is dropped";
  r->persistAcked();
  EXPECT_FALSE(Row(f).Found) << "and the retired reader writes it no more";

  // The next file of the identity, longer than the old one.
  const std::string fresh = header + lines("new", 0, 300);
  auto path = Write("next.log", fresh);
  auto opened = Open(path);
  ASSERT_TRUE(opened);
  auto again = file::Adopt(path, f->ID, ::dup(opened->Fd()));
  auto next = Started(again);
  EXPECT_EQ(next->ReadPos(), 0);
  auto got = ReadAll(*next);
  std::string all;
  for (const auto& ev : got) all += ev->Message.str();
  EXPECT_EQ(all, fresh);
  (void)again->Close();
}

}  // namespace
}  // namespace
}  // namespace quorvand::pipeline::input::file::reader
