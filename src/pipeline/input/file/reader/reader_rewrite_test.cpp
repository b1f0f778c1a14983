// A file truncated and written again before the reader looked: whatever the
// new content, every line of it is read, from the file's start.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <regex>
#include <string>

#include "pipeline/errors.h"
#include "pipeline/input/file/reader/line_record.h"
#include "pipeline/input/file/reader/reader.h"
#include "pipeline/input/file/reader/reader_testutil.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::input::file::reader {
namespace { inline namespace QUORVAND_UNITY_ID {

using testing::Messages;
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

// Writes `text` at `offset` of the file, without O_APPEND.
void writeAt(const std::string& path, const std::string& text, int64_t offset) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::pwrite(fd, text.data(), text.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

class ReaderGrowTest : public testing::ReaderTest {
 protected:
  // app.log's 100 lines read to its end by a started reader, the file then
  // truncated to nothing (the copy of a copy-truncate made); `old` what it
  // held.
  struct CopyTruncated {
    std::string old;
    std::string path;
    std::shared_ptr<file::File> f;
    std::shared_ptr<Reader> r;
  };
  void copyTruncated(CopyTruncated& out) {
    out.old = lines("one", 0, 100);
    out.path = Write("app.log", out.old);
    out.f = Open(out.path);
    out.r = Started(out.f);
    ASSERT_EQ(ReadAll(*out.r).size(), 100u);
    Truncate(out.path, 0);
  }
};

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

// Acknowledged a line at a time, as a small writer's lines are, and then in
// a batch: each move of the position hands on the record of the lines
// before it, and the row saved at the end holds the record of the file's
// last lines exactly as a record pushed with every line would, well past
// the lines a move carries on top of the record it shares.
TEST_F(ReaderGrowTest, LinesAcknowledgedOneByOneSaveTheRecordOfTheLastLines) {
  auto path = Write("app.log", lines("one", 0, 50));
  auto f = Open(path);
  auto r = Started(f);
  auto ackEach = [&] {
    auto events = ReadAll(*r);
    for (auto& e : events) e->Ack();
    return events.size();
  };
  ASSERT_EQ(ackEach(), 50u);
  for (int i = 50; i < 150; ++i) {
    Append(path, lines("one", i, i + 1));
    ASSERT_EQ(ackEach(), 1u) << i;
  }
  Append(path, lines("one", 150, 170));
  auto batch = ReadAll(*r);
  ASSERT_EQ(batch.size(), 20u);
  testing::AckThrough(batch, batch.size() - 1);
  for (int i = 170; i < 180; ++i) {
    Append(path, lines("one", i, i + 1));
    ASSERT_EQ(ackEach(), 1u) << i;
  }
  r->persistAcked();
  const db::FileAckPoint row = Row(f);
  const std::string all = lines("one", 0, 180);
  ASSERT_EQ(row.Pos, static_cast<int64_t>(all.size()));
  lineRecord want;
  for (size_t at = 0; at < all.size();) {
    const size_t nl = all.find('\n', at);
    want.push(SumOf(static_cast<int64_t>(at), std::string_view(all).substr(at, nl + 1 - at)));
    at = nl + 1;
  }
  EXPECT_TRUE(lineRecord::decode(row.Lines, row.Pos) == want);
  r->Retire();
}

// A copy-truncate under a writer without O_APPEND: the writer goes on at
// its own offset, the file reads as a hole up to there, and the reader goes
// on where it was, as it did before it compared what it had read.
TEST_F(ReaderGrowTest, AWriterGoingOnAtItsOffsetAfterACopyTruncateIsReadOnWhereItWas) {
  LogCapture logs(kLogger, "debug");
  CopyTruncated ct;
  ASSERT_NO_FATAL_FAILURE(copyTruncated(ct));
  const auto& [old, path, f, r] = ct;
  const std::string more = lines("one", 100, 110);
  ASSERT_NO_FATAL_FAILURE(writeAt(path, more, static_cast<int64_t>(old.size())));
  auto after = ReadAll(*r);
  std::string got;
  for (const auto& ev : after) got += ev->Message.str();
  EXPECT_EQ(got, more);
  EXPECT_EQ(logs.Count("written again"), 0) << logs.Text();
}

// ---- writers that rewrite bytes in place while the file only grows -------------------

int64_t sizeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return static_cast<int64_t>(st.st_size);
}

struct WriterCase {
  std::string name;
  // The file as the writer starts it.
  std::string initial;
  // The writer's steps: step i writes record i (ids from 1), in one or
  // more writes; `read` lets the reader look in between.
  std::function<void(const std::string& path, int i, const std::function<void()>& read)> step;
  // The writer rewrites the file's first line at each step: while the
  // file's lines fit a record (kRecordLines), that reads as a truncation
  // followed by the same lines, and the file is read again from its start
  // at each step (a record is sent once a step while the file is small).
  bool firstLineRewritten = false;
};

class ReaderWriterTest : public testing::ReaderTest, public ::testing::WithParamInterface<WriterCase> {};

// Each record carries "id=<n>": every one is read, and none more than
// twice (a last line rewritten in place may be sent once more).
TEST_P(ReaderWriterTest, EveryRecordIsReadAndNoneMoreThanTwice) {
  constexpr int kSteps = 150;
  const WriterCase& c = GetParam();
  LogCapture logs(kLogger, "debug");
  auto path = Write("app.log", c.initial);
  auto f = Open(path);
  auto r = Started(f);
  std::map<int, int> seen;
  std::string sent;
  auto read = [&] {
    for (const auto& ev : ReadAll(*r)) {
      const std::string m = ev->Message.str();
      sent += m;
      static const std::regex id("id=([0-9]+)");
      for (auto it = std::sregex_iterator(m.begin(), m.end(), id); it != std::sregex_iterator(); ++it)
        ++seen[std::stoi((*it)[1].str())];
    }
  };
  read();
  for (int i = 1; i <= kSteps; ++i) {
    c.step(path, i, read);
    read();
  }
  for (int i = 1; i <= kSteps; ++i) {
    EXPECT_GE(seen[i], 1) << "record " << i << " never read";
    const int most = c.firstLineRewritten && i < static_cast<int>(kRecordLines) ? static_cast<int>(kRecordLines) - i + 2 : 2;
    EXPECT_LE(seen[i], most) << "record " << i << " read " << seen[i] << " times";
  }
  if (c.firstLineRewritten) {
    EXPECT_LE(logs.Count("written again"), 5) << "warned a few times for the file";
  } else {
    EXPECT_EQ(logs.Count("written again"), 0) << logs.Text().substr(0, 2000);
  }
  EXPECT_EQ(logs.Count("Restarting from beginning"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Writers, ReaderWriterTest,
    ::testing::Values(
        // Each entry seeks back over "\n]" and writes ",\n{...}\n]": the
        // newline of the line before the last becomes a comma.
        WriterCase{"JsonArray", "[\n{\"id=0\": \"the first entry of an array\"}\n]",
                   [](const std::string& path, int i, const std::function<void()>&) {
                     writeAt(path, fmt::format(",\n{{\"id={}\": \"an entry of a JSON array log\"}}\n]", i),
                             sizeOf(path) - 2);
                   }},
        // A partial last line, read as it is, rewritten in place and then
        // completed.
        WriterCase{"PartialLineRewrittenThenCompleted", "",
                   [](const std::string& path, int i, const std::function<void()>& read) {
                     const int64_t at = sizeOf(path);
                     writeAt(path, fmt::format("id={} state=starting", i), at);
                     read();
                     writeAt(path, fmt::format("id={} state=finished and then some more\n", i), at);
                   }},
        // A header longer than the checksum whose counter is rewritten in
        // place while lines are appended.
        WriterCase{"HeaderCounterRewrittenInPlace",
                   fmt::format("# written by a tool that counts its lines: {:08} {}\n", 0, std::string(90, '-')),
                   [](const std::string& path, int i, const std::function<void()>&) {
                     writeAt(path, fmt::format("# written by a tool that counts its lines: {:08}", i), 0);
                     writeAt(path, fmt::format("row id={} of a file with a counting header\n", i), sizeOf(path));
                   },
                   true},
        // Progress shown in pieces ended by a carriage return, read as they
        // come, then the line's end.
        WriterCase{"ProgressPiecesWithCarriageReturns", "",
                   [](const std::string& path, int i, const std::function<void()>& read) {
                     for (int p = 25; p <= 100; p += 25) {
                       writeAt(path, fmt::format("progress {}%\r", p), sizeOf(path));
                       read();
                     }
                     writeAt(path, fmt::format(" id={} done\n", i), sizeOf(path));
                   }}),
    [](const auto& info) { return info.param.name; });

// ---- truncations wherever the reader is ------------------------------------------------

// A CSV with a header longer than the checksum, read while its output
// stalls (the reader parked with lines buffered), truncated and written
// again with the same header and more rows than it had.
TEST_F(ReaderGrowTest, ATruncationWhileParkedBehindAStalledOutputIsReadFromTheStart) {
  LogCapture logs(kLogger, "debug");
  const std::string header = "timestamp,host,service,level,request_id,latency_ms,bytes_in,bytes_out,status,path," +
                             std::string(120, 'x') + ",user_agent,referrer,region,zone,message\n";
  ASSERT_GT(header.size(), 200u);
  std::string old = header;
  for (int i = 0; i < 3000; ++i) old += fmt::format("old,{:06},a row the first writer wrote\n", i);
  auto path = Write("app.csv", old);
  auto f = Open(path);
  auto r = Started(f);
  // Read a little, then nothing more while the output stalls.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(r->Next(Ctx()));
  std::string fresh = header;
  for (int i = 0; i < 5000; ++i) fresh += fmt::format("new,{:06},a row the second writer wrote\n", i);
  Truncate(path, 0);
  Append(path, fresh);
  std::map<std::string, int> seen;
  for (const auto& ev : ReadAll(*r)) ++seen[ev->Message.str()];
  for (int i = 0; i < 5000; ++i) {
    const std::string want = fmt::format("new,{:06},a row the second writer wrote\n", i);
    ASSERT_GE(seen[want], 1) << want;
  }
  EXPECT_EQ(logs.Count("WARN", r->id() + "(app.csv) - " + path +
                                   " was truncated and written again; reading it from its start"),
            1)
      << logs.Text();
}

// A file rewritten to exactly the size it had: its modification time moves.
TEST_F(ReaderGrowTest, AFileRewrittenToItsOldSizeIsReadFromTheStartOnceItsTimeMoves) {
  LogCapture logs(kLogger, "debug");
  const std::string old = lines("old", 0, 1000);
  auto path = Write("app.log", old);
  auto f = Open(path);
  auto r = Started(f);
  ASSERT_EQ(ReadAll(*r).size(), 1000u);
  const std::string fresh = lines("new", 0, 1000);
  ASSERT_EQ(fresh.size(), old.size());
  writeAt(path, fresh, 0);
  // A time of its own: a file system's clock may not have ticked.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  auto got = Messages(ReadAll(*r));
  ASSERT_EQ(got.size(), 1000u) << logs.Text().substr(0, 2000);
  EXPECT_EQ(got.front(), lines("new", 0, 1));
  EXPECT_EQ(got.back(), lines("new", 999, 1000));
}

// ---- truncations while nobody reads -----------------------------------------------------

struct StoppedCase {
  std::string name;
  // The file as read and acknowledged before the stop.
  std::string before;
  // What the file is at the start: the same file changed in place, or
  // (remade) a new one in its place that must get the same identity.
  std::string after;
  bool remade;
  // The new lines, each of which must be read.
  int from, to;
};

std::string header200() { return "#Fields: " + std::string(190, 'h') + "\n"; }

class ReaderStoppedTest : public testing::ReaderTest, public ::testing::WithParamInterface<StoppedCase> {};

TEST_P(ReaderStoppedTest, EveryLineWrittenWhileStoppedIsRead) {
  const StoppedCase& c = GetParam();
  auto path = Write("app.log", c.before);
  auto f = Open(path);
  {
    auto r = Started(f);
    auto events = ReadAll(*r);
    ASSERT_FALSE(events.empty());
    testing::AckThrough(events, events.size() - 1);
    r->persistAcked();
    ASSERT_EQ(Row(f).Pos, static_cast<int64_t>(c.before.size()));
    r->Retire();
  }
  std::shared_ptr<file::File> g = f;
  if (c.remade) {
    const ino_t was = f->ID.Inode;
    (void)f->Close();
    ASSERT_EQ(::unlink(path.c_str()), 0);
    path = Write("app.log", c.after);
    g = Open(path);
    if (g->ID.Inode != was) GTEST_SKIP() << "the file system gave the new file another inode";
  } else {
    Truncate(path, 0);
    Append(path, c.after);
  }
  // A new process: nothing of the reader before is left in memory.
  WatermarkStore().clearForTest();
  LogCapture logs(kLogger, "debug");
  auto r = Started(g);
  std::map<std::string, int> seen;
  for (const auto& ev : ReadAll(*r)) ++seen[ev->Message.str()];
  for (int i = c.from; i < c.to; ++i) {
    const std::string want = lines("new", i, i + 1);
    ASSERT_EQ(seen[want], 1) << want << logs.Text();
  }
  EXPECT_EQ(logs.Count("WARN", fmt::format("{}(app.log) - {} was truncated and written again since position {} was "
                                           "saved; reading it from its start",
                                           r->id(), path, c.before.size())),
            1)
      << logs.Text();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReaderStoppedTest,
    ::testing::Values(
        // Cut to 300 of 2,000 lines and grown past the old end.
        StoppedCase{"CutAndGrownPastTheOldEnd", lines("old", 0, 2000),
                    lines("old", 0, 300) + lines("new", 0, 2000), false, 0, 2000},
        // Emptied and written again with the same header.
        StoppedCase{"EmptiedAndRewrittenWithTheSameHeader", header200() + lines("old", 0, 1000),
                    header200() + lines("new", 0, 1500), false, 0, 1500},
        // Removed and made again, with the same inode and header.
        StoppedCase{"RemadeWithTheSameInodeAndHeader", header200() + lines("old", 0, 1000),
                    header200() + lines("new", 0, 1500), true, 0, 1500}),
    [](const auto& info) { return info.param.name; });

// A row with the bytes before its position, and the file unchanged but for
// its first line rewritten in place: read on where it was.
TEST_F(ReaderGrowTest, AStartAfterTheHeaderWasRewrittenInPlaceReadsOnWhereItWas) {
  const std::string before = fmt::format("# counter {:08} {}\n", 1, std::string(150, '-')) + lines("one", 0, 100);
  auto path = Write("app.log", before);
  auto f = Open(path);
  {
    auto r = Started(f);
    auto events = ReadAll(*r);
    testing::AckThrough(events, events.size() - 1);
    r->persistAcked();
    ASSERT_FALSE(Row(f).Lines.empty()) << "the row keeps the record of the lines before its position";
    r->Retire();
  }
  writeAt(path, fmt::format("# counter {:08}", 2), 0);
  Append(path, lines("one", 100, 110));
  WatermarkStore().clearForTest();
  LogCapture logs(kLogger, "debug");
  auto r = Started(f);
  std::vector<std::string> want;
  for (int i = 100; i < 110; ++i) want.push_back(lines("one", i, i + 1));
  EXPECT_EQ(Messages(ReadAll(*r)), want);
  EXPECT_EQ(logs.Count("written again"), 0) << logs.Text();
}

// ---- NUL bytes where nothing was written ---------------------------------------------

struct HoleCase {
  std::string name;
  bool allocate;  // posix_fallocate, else a sparse size (truncate -s)
};

class ReaderPreallocatedTest : public testing::ReaderTest, public ::testing::WithParamInterface<HoleCase> {};

TEST_P(ReaderPreallocatedTest, LinesWrittenOverThePreallocatedRangeAreAllReadAndNoEventHoldsANul) {
  auto path = Write("app.log", "");
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    if (GetParam().allocate) {
      const int rc = ::posix_fallocate(fd, 0, 4 << 20);
      if (rc != 0) {
        ::close(fd);
        GTEST_SKIP() << "the file system does not preallocate: " << rc;
      }
    } else {
      ASSERT_EQ(::ftruncate(fd, 4 << 20), 0);
    }
    ::close(fd);
  }
  auto f = Open(path);
  auto r = Started(f);
  std::vector<std::string> got;
  int64_t at = 0;
  for (int i = 0; i < 40; ++i) {
    const std::string text = lines("one", 3 * i, 3 * i + 3);
    writeAt(path, text, at);
    at += static_cast<int64_t>(text.size());
    // The writes of a second may share one modification time.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000 + i, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    for (auto& m : Messages(ReadAll(*r))) got.push_back(std::move(m));
  }
  for (const auto& m : got) ASSERT_EQ(m.find('\0'), std::string::npos) << "an event holds NUL bytes";
  ASSERT_EQ(got.size(), 120u);
  for (int i = 0; i < 120; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], lines("one", i, i + 1));
}

INSTANTIATE_TEST_SUITE_P(Cases, ReaderPreallocatedTest,
                         ::testing::Values(HoleCase{"Fallocated", true}, HoleCase{"SparseSize", false}),
                         [](const auto& info) { return info.param.name; });

// A copy-truncate under a writer without O_APPEND, with the reader looking
// at the empty file before the writer goes on at its offset: the hole
// before what it writes is skipped, with a warning.
TEST_F(ReaderGrowTest, ACopyTruncateSeenEmptyFirstSkipsTheHoleTheWriterLeaves) {
  LogCapture logs(kLogger, "debug");
  CopyTruncated ct;
  ASSERT_NO_FATAL_FAILURE(copyTruncated(ct));
  const auto& [old, path, f, r] = ct;
  EXPECT_TRUE(ReadAll(*r).empty());
  const std::string more = lines("one", 100, 110);
  writeAt(path, more, static_cast<int64_t>(old.size()));
  auto got = Messages(ReadAll(*r));
  std::string all;
  for (const auto& m : got) {
    EXPECT_EQ(m.find('\0'), std::string::npos) << "an event holds NUL bytes";
    all += m;
  }
  EXPECT_EQ(all, more);
  EXPECT_EQ(logs.Count("WARN", fmt::format("{}(app.log) - skipped {} NUL bytes at offset 0 of {}: a hole where "
                                           "nothing was written",
                                           r->id(), old.size(), path)),
            1)
      << logs.Text();
}

// A line that merely holds a NUL byte is a line.
TEST_F(ReaderGrowTest, ALineHoldingANulByteIsKept) {
  const std::string text = std::string("a\0b\n", 4) + "next\n";
  auto f = Open(Write("app.log", text));
  auto r = Started(f);
  EXPECT_EQ(Messages(ReadAll(*r)), (std::vector<std::string>{std::string("a\0b\n", 4), "next\n"}));
}

// A file whose reported size stays below what it returns (a /proc file):
// read once, not again and again.
TEST_F(ReaderGrowTest, AFileReportingLessThanItReturnsIsReadOnce) {
  auto f = file::Open("/proc/self/status");
  ASSERT_TRUE(f) << f.error().Message();
  auto r = Started(*f);
  auto first = ReadAll(*r, Ctx(), 1000);
  ASSERT_FALSE(first.empty());
  ASSERT_LT(first.size(), 1000u) << "read again and again";
  for (int i = 0; i < 5; ++i) {
    clock_.Advance(std::chrono::seconds(1));
    EXPECT_LE(ReadAll(*r, Ctx(), 1000).size(), 1u) << "read again";
  }
  (void)(*f)->Close();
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
