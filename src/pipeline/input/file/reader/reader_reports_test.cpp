// Warnings that could repeat without end stay within a few lines a minute:
// failed position writes of an input's files (a full disk), and pieces of
// over-long lines of a file.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "pipeline/input/file/reader/reader.h"
#include "pipeline/input/file/reader/reader_testutil.h"
#include "pipeline/report_limiter.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::input::file::reader {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using testsupport::LogCapture;

class ReaderReportsTest : public testing::ReaderTest {};

TEST_F(ReaderReportsTest, FiftyFilesFailingTheirSavesForAMinuteWriteAFewLinesAndOneSum) {
  constexpr int kFiles = 50;
  constexpr int kRounds = 12;  // a forced write every 5 s for a minute
  std::vector<std::shared_ptr<Reader>> readers;
  for (int i = 0; i < kFiles; ++i) {
    auto f = Open(Write(fmt::format("f{:02}.log", i), "aaaaaaaaa\nbbbbbbbbb\n"));
    readers.push_back(Started(f));
    ASSERT_EQ(ReadAll(*readers.back()).size(), 2u);
  }
  LogCapture logs;
  const int64_t before = AckWriteFailures()->Get().Value;
  store_->failSaves = true;
  for (int round = 0; round < kRounds; ++round) {
    for (auto& r : readers) r->persistAcked();
    clock_.Advance(5s);
  }
  EXPECT_EQ(AckWriteFailures()->Get().Value, before + kFiles * kRounds) << "every failure is counted";
  EXPECT_EQ(logs.Count("failed to save pos=0 of "), ReportLimiter::kInFull) << logs.Text();
  EXPECT_EQ(logs.Count("failed to save pos=0 of " + readers[0]->File()->Path +
                       " to the ack database; after a restart it is read again from the last position saved (from its "
                       "start when none was saved, or when the database is found damaged and set aside). disk "
                       "I/O error [loss=position_not_saved]"),
            1)
      << logs.Text();
  EXPECT_EQ(logs.Count("WARN", fmt::format("{} more failed saves of the positions of {} files to the ack database "
                                           "(within 1m0s; at most 5 such warnings are written one by one in that "
                                           "time); after a restart they are read again from the last positions "
                                           "saved (from their start when none was saved, or when the database "
                                           "is found damaged and set aside). Last error: disk I/O error [loss=position_not_saved]",
                                           kFiles * kRounds - ReportLimiter::kInFull, kFiles)),
            1)
      << logs.Text();
  EXPECT_EQ(logs.CountLevel("WARN"), ReportLimiter::kInFull + 1) << logs.Text();

  // The next minute tells a few in full again.
  for (auto& r : readers) r->persistAcked();
  EXPECT_EQ(logs.Count("failed to save pos=0 of "), 2 * ReportLimiter::kInFull);
}

// Per input, not per file: at a thousand files, a limiter of each would
// write thousands of lines a minute.
TEST_F(ReaderReportsTest, FilesOfManyOverLongLinesWarnAFewTimesAMinuteThenOneSumNamingThem) {
  constexpr int kLines = 100;
  std::string text;
  for (int i = 0; i < kLines; ++i) text += std::string(100, static_cast<char>('a' + i % 26)) + "\n";
  auto f = Open(Write("long.log", text));
  auto g = Open(Write("other.log", text));
  LogCapture logs;
  auto r = Started(f, {.BufferSize = 16, .MaxLineSize = 32});
  auto s = Started(g, {.BufferSize = 16, .MaxLineSize = 32});
  ASSERT_EQ(ReadAll(*r).size(), 4u * kLines) << "32, 32, 32 and the last 4 bytes with the newline";
  ASSERT_EQ(ReadAll(*s).size(), 4u * kLines);
  const std::string prefix = r->id() + "(long.log) - ";
  EXPECT_EQ(logs.Count("WARN", prefix + "(splunk) line longer than 32 bytes, splitting it into several events"),
            ReportLimiter::kInFull)
      << logs.Text();
  clock_.Advance(1min);
  EXPECT_EQ(logs.Count("WARN", fmt::format("{} more pieces of over-long lines in 2 files were split into several "
                                           "events (within 1m0s; at most 5 such warnings are written one by one in "
                                           "that time), among them {}, {}",
                                           2 * 3 * kLines - ReportLimiter::kInFull, f->Path, g->Path)),
            1)
      << logs.Text();
  EXPECT_EQ(logs.CountLevel("WARN"), ReportLimiter::kInFull + 1) << logs.Text();
}

// A store that cannot answer fails the look-up of every file of an input at
// once: a few are told in full, then one sum naming some of them.
TEST_F(ReaderReportsTest, FilesWhosePositionsCannotBeLookedUpWarnAFewTimesThenOneSum) {
  constexpr int kFiles = 12;
  LogCapture logs;
  store_->failReads = true;
  std::vector<std::shared_ptr<Reader>> readers;
  for (int i = 0; i < kFiles; ++i) {
    readers.push_back(Started(Open(Write(fmt::format("f{:02}.log", i), "aaaaaaaaa\n"))));
    EXPECT_EQ(readers.back()->ReadPos(), 0);
  }
  EXPECT_EQ(logs.Count("failed to look up the saved position of "), ReportLimiter::kInFull) << logs.Text();
  clock_.Advance(1min);
  // Which five of the seven it names is the limiter's choice.
  EXPECT_EQ(logs.Count(fmt::format("{} more look-ups of the saved positions of {} files failed and they were read "
                                   "from their start (within 1m0s; at most 5 such warnings are written one by one "
                                   "in that time), among them ",
                                   kFiles - ReportLimiter::kInFull, kFiles - ReportLimiter::kInFull)),
            1)
      << logs.Text();
  EXPECT_EQ(logs.CountLevel("WARN"), ReportLimiter::kInFull + 1) << logs.Text();
}

TEST_F(ReaderReportsTest, ARestartWithAnUnchangedFileReadsNothingAgain) {
  const std::string text = "aaaaaaaaa\nbbbbbbbbb\n" + std::string(200, 'c') + "\n";
  const auto size = static_cast<int64_t>(text.size());
  auto path = Write("app.log", text);
  auto f = Open(path);
  {
    auto r = Started(f);
    auto events = ReadAll(*r);
    ASSERT_EQ(events.size(), 3u);
    testing::AckThrough(events, 2);
    r->persistAcked();
    ASSERT_EQ(Row(f).Pos, size);
  }
  // A new process: no watermark of the earlier one.
  WatermarkStore().clearForTest();
  auto again = Open(path);
  auto r = Started(again);
  EXPECT_EQ(r->ReadPos(), size);
  EXPECT_TRUE(ReadAll(*r).empty());
}

}  // namespace
}  // namespace
}  // namespace quorvand::pipeline::input::file::reader
