// Whether a file is still the one whose lines were handed out, asked
// wherever the reader is: writers that truncate and write again, or rewrite
// their last lines, against a reader at the end of the file, behind it,
// stopped, or with its acknowledgements lagging. Every record carries
// "id=<n>"; each one written must be read, and none more than twice.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <regex>
#include <string>

#include "pipeline/input/file/reader/line_buffer.h"
#include "pipeline/input/file/reader/reader.h"
#include "pipeline/input/file/reader/reader_testutil.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::input::file::reader {
namespace { inline namespace QUORVAND_UNITY_ID {

using testsupport::LogCapture;

const char* kLogger = "quorvand/pipeline/input/file";

// 150 bytes every record ends with (the fixed fields of a JSON log line).
const std::string& commonTail() {
  static const std::string t = [] {
    std::string s = R"(", "service": "checkout", "env": "production", "region": "eu-west-1", "host": "node-17", "version": "4.2.1"})";
    s.resize(149, ' ');
    return s + "\n";
  }();
  return t;
}

// Records [from, to) of each writer's shape.
std::string tailed(int from, int to) {
  std::string out;
  for (int i = from; i < to; ++i) out += fmt::format(R"({{"id={:06}", "msg": "event{})", i, commonTail());
  return out;
}
// Records of 215 bytes whose last 150 are alike.
std::string padded(int from, int to) {
  std::string out;
  for (int i = from; i < to; ++i) {
    std::string r = fmt::format("id={:06} ", i);
    r.resize(65, '.');
    out += r + commonTail();
  }
  return out;
}
// A JSON array closed by "]" without a newline.
std::string jsonArray(int from, int to) {
  std::string out = "[\n";
  for (int i = from; i < to; ++i) out += fmt::format(R"({}{{"id={:06}", "msg": "an entry of an array"}})", i == from ? "" : ",\n", i);
  return out + "\n]";
}
// Records written newline first: the file always ends in a partial line.
std::string newlineFirst(int from, int to) {
  std::string out;
  for (int i = from; i < to; ++i) out += fmt::format("\n{{\"id={:06}\", \"msg\": \"a record written newline first\"}}", i);
  return out;
}
// Records with a blank line before every tenth (the last eight lines of
// 1,000 records begin with one).
std::string blankEveryTen(int from, int to) {
  std::string out;
  for (int i = from; i < to; ++i) out += fmt::format("{}id={:06} an event\n", i % 10 == 3 ? "\n" : "", i);
  return out;
}
// Records with three identical lines before every fifth (the last eight
// lines of 1,000 records begin with them).
std::string afterHeartbeats(int from, int to) {
  std::string out;
  for (int i = from; i < to; ++i)
    out += fmt::format("{}id={:06}\n", i % 5 == 0 ? "heartbeat ok\nheartbeat ok\nheartbeat ok\n" : "", i);
  return out;
}
// Records of 2,500 bytes written newline first.
std::string longNewlineFirst(int from, int to) {
  std::string out;
  for (int i = from; i < to; ++i) {
    std::string r = fmt::format("\n{{\"id={:06}\", \"pad\": \"", i);
    r.resize(2497, 'p');
    out += r + "\"}";
  }
  return out;
}
// A service in a crash loop through `app > app.log`: three timestamped
// start-up lines of the same lengths, then the same trace each time, then
// (when more are asked for) the lines it logs after.
std::string crashLoop(int from, int to) {
  std::string out;
  for (int i = from; i < std::min(to, from + 3); ++i) out += fmt::format("2026-12-18T07:00:{:02}Z id={:06} starting worker\n", i % 60, i);
  for (int i = 0; i < 27; ++i) out += fmt::format("    at com.example.worker.Stage{}.run(Stage{}.java:{})\n", i, i, 7 * i + 3);
  for (int i = from + 3; i < to; ++i) out += fmt::format("2026-12-18T07:01:{:02}Z id={:06} worker running\n", i % 60, i);
  return out;
}
// A cron job through `job > job.log`: a line of its own, the same report
// each run, then (when more are asked for) lines of its own after it.
std::string cronReport(int from, int to) {
  std::string out = fmt::format("run id={:06} started\n", from);
  for (int i = 0; i < 40; ++i) out += fmt::format("table {:02}: checked, {} rows, ok\n", i, 1000 + 37 * i);
  for (int i = from + 1; i < to; ++i) out += fmt::format("run id={:06} note\n", i);
  return out;
}
// JSON lines of 4.2 KB whose record sits between envelopes of 2 KiB.
std::string enveloped(int from, int to) {
  std::string out;
  const std::string head(2048, 'e'), tail(2048, 't');
  for (int i = from; i < to; ++i) out += fmt::format(R"({{"envelope": "{}", "msg": "id={:06}", "trailer": "{}"}})", head, i, tail) + "\n";
  return out;
}
void writeAt(const std::string& path, const std::string& text, int64_t offset) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::pwrite(fd, text.data(), text.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

int64_t sizeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return static_cast<int64_t>(st.st_size);
}

enum class Moment {
  kAtEnd,    // read to the end and acknowledged
  kBehind,   // a tenth read
  kStopped,  // read, acknowledged and saved; a new reader starts after the write
  kLagging,  // read to the end, acknowledged only after the write; then a new reader
};

std::string momentName(Moment m) {
  switch (m) {
    case Moment::kAtEnd: return "AtEnd";
    case Moment::kBehind: return "Behind";
    case Moment::kStopped: return "Stopped";
    case Moment::kLagging: return "Lagging";
  }
  return "";
}

struct TruncationRow {
  std::string name;
  std::function<std::string(int, int)> records;
  int oldCount;
  int newCount;
  Moment moment;
};
void PrintTo(const TruncationRow& r, std::ostream* os) { *os << r.name; }

class ReaderCheckTest : public testing::ReaderTest {
 protected:
  // Counts every "id=<n>" of the events read.
  void count(const std::vector<std::unique_ptr<pipeline::Event>>& events) {
    static const std::regex id("id=([0-9]+)");
    for (const auto& ev : events) {
      const std::string m = ev->Message.str();
      for (auto it = std::sregex_iterator(m.begin(), m.end(), id); it != std::sregex_iterator(); ++it)
        ++seen[std::stoi((*it)[1].str())];
    }
  }
  void expectEachOnceOrTwice(int from, int to) {
    for (int i = from; i < to; ++i) {
      ASSERT_GE(seen[i], 1) << "record " << i << " never read";
      ASSERT_LE(seen[i], 2) << "record " << i << " read " << seen[i] << " times";
    }
  }
  // A new process: nothing of the reader before is left in memory.
  std::shared_ptr<Reader> restarted(const std::shared_ptr<file::File>& f, std::shared_ptr<Reader>& old) {
    old->Retire();
    old.reset();
    WatermarkStore().clearForTest();
    return Started(f);
  }
  std::map<int, int> seen;
};

class ReaderTruncationTest : public ReaderCheckTest, public ::testing::WithParamInterface<TruncationRow> {};

// The file is truncated and written again with other records, at least as
// long as before: every new record is read.
TEST_P(ReaderTruncationTest, EveryRecordWrittenAfterATruncationIsRead) {
  const TruncationRow& c = GetParam();
  LogCapture logs(kLogger, "debug");
  constexpr int kNew = 100000;
  auto path = Write("app.log", c.records(0, c.oldCount));
  auto f = Open(path);
  auto r = Started(f);
  std::vector<std::unique_ptr<pipeline::Event>> before;
  if (c.moment == Moment::kBehind) {
    for (int i = 0; i < std::max(1, c.oldCount / 10); ++i) {
      auto ev = r->Next(Ctx());
      ASSERT_TRUE(ev) << ev.error().Message();
      before.push_back(std::move(*ev));
    }
  } else {
    before = ReadAll(*r);
  }
  ASSERT_FALSE(before.empty());
  if (c.moment != Moment::kLagging) testing::AckThrough(before, before.size() - 1);
  if (c.moment == Moment::kStopped) {
    // The process stops; the next one starts after the write below.
    r->persistAcked();
    r->Retire();
    r.reset();
  }
  Truncate(path, 0);
  Append(path, c.records(kNew, kNew + c.newCount));
  ASSERT_GE(sizeOf(path), static_cast<int64_t>(c.records(0, c.oldCount).size()));
  if (c.moment == Moment::kLagging) {
    // The output acknowledges the old lines after the file was written again.
    testing::AckThrough(before, before.size() - 1);
    r->persistAcked();
    r = restarted(f, r);
  } else if (c.moment == Moment::kStopped) {
    WatermarkStore().clearForTest();
    r = Started(f);
  }
  count(ReadAll(*r));
  expectEachOnceOrTwice(kNew, kNew + c.newCount);
  EXPECT_LE(logs.Count("truncated and written again"), 1) << "one warning per truncation";
}

std::vector<TruncationRow> truncationRows() {
  struct shape {
    std::string name;
    std::function<std::string(int, int)> records;
    int oldCount, newCount;
  };
  const std::vector<shape> shapes = {
      // Lines ending in 150 alike bytes, written again twice as long.
      {"CommonTail", tailed, 1000, 2000},
      // The same written again to the same size.
      {"CommonTailSameSize", tailed, 1000, 1000},
      // Records of 215 bytes with a common 150-byte tail.
      {"PaddedRecords", padded, 800, 800},
      // A JSON array closed without a final newline, cut and regrown longer.
      {"JsonArrayWithoutFinalNewline", jsonArray, 1000, 2000},
      // Records written newline first, cut and regrown longer.
      {"NewlineFirstRecords", newlineFirst, 1000, 2000},
      // A blank line after every tenth record, written again at the same
      // offsets: blank lines prove nothing.
      {"BlankLineEveryTenRecords", blankEveryTen, 1000, 2000},
      // Identical lines between the records.
      {"RecordsBetweenIdenticalLines", afterHeartbeats, 1000, 2000},
      // Records longer than a short window, written newline first.
      {"NewlineFirstRecordsOf2500Bytes", longNewlineFirst, 200, 400},
      // A crash loop whose start-up lines are as long as the last's and
      // whose trace comes back alike, at the same size and with more lines.
      {"CrashLoopSameSize", crashLoop, 3, 3},
      {"CrashLoopLonger", crashLoop, 3, 15},
      // A cron job's report written again alike.
      {"CronReportSameSize", cronReport, 1, 1},
      {"CronReportLonger", cronReport, 1, 20},
      // Long lines of one shape that differ only in their middle.
      {"LongLinesDifferingInTheMiddleSameSize", enveloped, 30, 30},
      {"LongLinesDifferingInTheMiddleLonger", enveloped, 30, 60},
  };
  std::vector<TruncationRow> rows;
  for (const auto& s : shapes)
    for (Moment m : {Moment::kAtEnd, Moment::kBehind, Moment::kStopped, Moment::kLagging})
      rows.push_back({s.name + "_" + momentName(m), s.records, s.oldCount, s.newCount, m});
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Writers, ReaderTruncationTest, ::testing::ValuesIn(truncationRows()),
                         [](const auto& info) { return info.param.name; });

// ---- lines handed out from a buffer filled before the file changed ----------------------

// Records with ids, a run of alike heartbeats longer than a record reaches
// and than a buffer holds, and records after it: the same shape written
// again with other ids at the same lengths leaves the run where it was.
std::string aroundHeartbeats(int from, int to) {
  std::string out;
  for (int i = from; i < from + 20; ++i) out += fmt::format("2026-12-18T07:00:00Z id={:06} job started\n", i);
  for (int i = 0; i < 700; ++i) out += "heartbeat ok\n";
  for (int i = from + 20; i < to; ++i) out += fmt::format("2026-12-18T07:05:00Z id={:06} job done\n", i);
  return out;
}

struct BehindRow {
  std::string name;
  // Truncated past the reader's position and grown longer first, then the
  // same shape written again at the size it had then (else at the old
  // size: `job > job.log`).
  bool grownFirst;
};
void PrintTo(const BehindRow& r, std::ostream* os) { *os << r.name; }

class ReaderBehindBufferTest : public ReaderCheckTest, public ::testing::WithParamInterface<BehindRow> {};

// A reader behind the lines it buffered: the file is written again under
// it, and the buffered old lines go out, ending in the run the new content
// holds alike at the same offsets. What was written again before the run
// is read all the same.
TEST_P(ReaderBehindBufferTest, LinesWrittenAgainUnderTheBufferAreRead) {
  constexpr int kNew = 100000;
  LogCapture logs(kLogger, "debug");
  const std::string old = aroundHeartbeats(0, 40);
  auto path = Write("app.log", old);
  auto f = Open(path);
  auto r = Started(f);
  auto first = r->Next(Ctx());
  ASSERT_TRUE(first) << first.error().Message();
  std::string fresh = aroundHeartbeats(kNew, kNew + 40);
  ASSERT_EQ(fresh.size(), old.size());
  if (GetParam().grownFirst) {
    Truncate(path, static_cast<int64_t>(old.size() / 2));
    Append(path, std::string(old.size(), 'x') + "\n");
    fresh += std::string(old.size() - old.size() / 2, 'y') + "\n";
  }
  Truncate(path, 0);
  Append(path, fresh);
  // A time of its own: a file system's clock may not have ticked.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  count(ReadAll(*r));
  expectEachOnceOrTwice(kNew, kNew + 40);
  EXPECT_EQ(logs.Count("truncated and written again"), 1) << "the truncation is told once";
}

INSTANTIATE_TEST_SUITE_P(Writes, ReaderBehindBufferTest,
                         ::testing::Values(BehindRow{"SameShapeAtTheSameSize", false},
                                           BehindRow{"TruncatedPastThePositionThenTheSameShapeAgain", true}),
                         [](const auto& info) { return info.param.name; });

// A line written in pieces and read across a stop is handed out in two
// parts, the second by the next reader from inside the line. Of a run of
// alike lines, such a rest ("k\n", "beat ok\n") is met once in the record,
// yet the same shape written again puts it back where it was: it is no
// evidence that the file still holds what was handed out, so a changed
// line after two of them is a truncation, not a rewritten last line.
TEST_F(ReaderCheckTest, TheRestOfALineReadFromInsideItIsNoEvidence) {
  LogCapture logs(kLogger, "debug");
  std::string run;
  for (int i = 0; i < 110; ++i) run += "heartbeat ok\n";
  auto shape = [&](int id) { return fmt::format("id={:06} start\n", id) + run + fmt::format("id={:06} end\n", id + 1); };
  const std::string old = shape(0);
  // Written in pieces, each read to the end by a reader of its own: cut
  // after "heartbeat o" of the 101st line and after "heart" of the 106th.
  const std::vector<size_t> cuts = {16 + 100 * 13 + 11, 16 + 105 * 13 + 5, old.size()};
  auto path = Write("app.log", old.substr(0, cuts[0]));
  auto f = Open(path);
  std::shared_ptr<Reader> r;
  for (size_t i = 0; i < cuts.size(); ++i) {
    if (i > 0) Append(path, old.substr(cuts[i - 1], cuts[i] - cuts[i - 1]));
    WatermarkStore().clearForTest();
    r = Started(f);
    auto events = ReadAll(*r);
    ASSERT_FALSE(events.empty()) << i;
    count(events);
    testing::AckThrough(events, events.size() - 1);
    r->persistAcked();
    if (i + 1 < cuts.size()) {
      r->Retire();
      r.reset();
    }
  }
  ASSERT_EQ(r->ReadPos(), static_cast<int64_t>(old.size()));
  r->Retire();
  r.reset();
  // The same shape with other ids, at the same size, while nobody reads.
  const std::string fresh = shape(100000);
  ASSERT_EQ(fresh.size(), old.size());
  Truncate(path, 0);
  Append(path, fresh);
  WatermarkStore().clearForTest();
  r = Started(f);
  count(ReadAll(*r));
  expectEachOnceOrTwice(100000, 100002);
  EXPECT_EQ(logs.Count("truncated and written again"), 1) << "the truncation is told once";
}

// ---- writers that rewrite their last lines -----------------------------------------------

struct FooterRow {
  std::string name;
  std::string head;
  std::string footer;
  bool stopped;
  // The size of an entry (0: its text alone).
  size_t entrySize = 0;
};

std::string xmlFooter(int n) {
  std::string out = "  </events>\n";
  for (int i = 1; i < n - 1; ++i) out += fmt::format("  <summary field=\"{}\"/>\n", i);
  return out + "</log>\n";
}
std::string bigFooter() {
  std::string a = "  <summary a=\"", b = "  <summary b=\"";
  a.resize(2500, 'a');
  b.resize(2500, 'b');
  return a + "\"/>\n" + b + "\"/>\n";
}

class ReaderFooterTest : public ReaderCheckTest, public ::testing::WithParamInterface<FooterRow> {};

// Each entry seeks back over the footer and writes itself and the footer
// again: no entry is read more than twice (the first entry not at every
// append).
TEST_P(ReaderFooterTest, EntriesBeforeARewrittenFooterAreNotReadAgain) {
  const FooterRow& c = GetParam();
  constexpr int kAppends = 50;
  auto entry = [&c](int i) {
    std::string e = fmt::format("  <event id={:06}>something happened", i);
    if (c.entrySize > e.size() + 9) e.resize(c.entrySize - 9, '.');
    return e + "</event>\n";
  };
  auto path = Write("app.log", c.head + entry(0) + c.footer);
  auto f = Open(path);
  auto r = Started(f);
  auto read = [&] {
    auto events = ReadAll(*r);
    count(events);
    if (!events.empty()) testing::AckThrough(events, events.size() - 1);
  };
  read();
  for (int i = 1; i <= kAppends; ++i) {
    if (c.stopped) {
      r->persistAcked();
      r->Retire();
      r.reset();
    }
    writeAt(path, entry(i) + c.footer, sizeOf(path) - static_cast<int64_t>(c.footer.size()));
    if (c.stopped) {
      WatermarkStore().clearForTest();
      r = Started(f);
    }
    read();
  }
  expectEachOnceOrTwice(0, kAppends + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Writers, ReaderFooterTest,
    ::testing::Values(FooterRow{"XmlTwoLineFooter_AtEnd", "<log>\n  <events>\n", "  </events>\n</log>\n", false},
                      FooterRow{"XmlTwoLineFooter_Stopped", "<log>\n  <events>\n", "  </events>\n</log>\n", true},
                      FooterRow{"JsonThreeLineFooter_AtEnd", "{\n  \"events\": [\n", "\n  ]\n}\n", false},
                      FooterRow{"JsonThreeLineFooter_Stopped", "{\n  \"events\": [\n", "\n  ]\n}\n", true},
                      FooterRow{"XmlTwelveLineFooter_AtEnd", "<log>\n  <events>\n", xmlFooter(12), false},
                      FooterRow{"XmlTwelveLineFooter_Stopped", "<log>\n  <events>\n", xmlFooter(12), true},
                      FooterRow{"TwoFooterLinesOf2500Bytes_AtEnd", "<log>\n  <events>\n", bigFooter(), false},
                      FooterRow{"TwoFooterLinesOf2500Bytes_Stopped", "<log>\n  <events>\n", bigFooter(), true},
                      FooterRow{"OneLineFooterAfter5KBEntries_AtEnd", "<log>\n", "</log>\n", false, 5000},
                      FooterRow{"TwoLineFooterAfter5KBEntries_Stopped", "<log>\n  <events>\n", "  </events>\n</log>\n",
                                true, 5000}),
    [](const auto& info) { return info.param.name; });

// ---- single cases ---------------------------------------------------------------------

// Truncated, preallocated and written from 0 while the reader is at its
// end, the reader looking in between: zeros where read lines stood are a
// change.
TEST_F(ReaderCheckTest, ZerosOverReadLinesAreAChange) {
  auto path = Write("app.log", tailed(0, 1000));
  auto f = Open(path);
  auto r = Started(f);
  auto before = ReadAll(*r);
  ASSERT_EQ(before.size(), 1000u);
  testing::AckThrough(before, before.size() - 1);
  Truncate(path, 0);
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const int rc = ::posix_fallocate(fd, 0, 1 << 20);
    ::close(fd);
    if (rc != 0) GTEST_SKIP() << "the file system does not preallocate: " << rc;
  }
  const std::string first = tailed(100000, 100500);
  writeAt(path, first, 0);
  count(ReadAll(*r));
  writeAt(path, tailed(100500, 102000), static_cast<int64_t>(first.size()));
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  count(ReadAll(*r));
  expectEachOnceOrTwice(100000, 102000);
}

// The last lines rewritten while only the first lines read were
// acknowledged: the lines read again join a record that still holds the
// lines between the acknowledged ones and the rewrite, so that after a
// restart the next rewrite of the last line is read again from it, not
// taken for a truncation (the lines missing from the record read as bytes
// skipped there, and changed).
TEST_F(ReaderCheckTest, ARewriteBehindLaggingAcknowledgementsIsReadAgainFromItAfterARestart) {
  LogCapture logs(kLogger, "debug");
  const std::string head = tailed(0, 17);
  auto path = Write("app.log", head + tailed(17, 22));
  auto f = Open(path);
  auto r = Started(f);
  auto first = ReadAll(*r);
  ASSERT_EQ(first.size(), 22u);
  count(first);
  testing::AckThrough(first, 9);
  r->persistAcked();
  Truncate(path, static_cast<int64_t>(head.size()));
  Append(path, tailed(100, 105));
  auto again = ReadAll(*r);
  count(again);
  ASSERT_FALSE(again.empty());
  testing::AckThrough(again, again.size() - 1);
  r->persistAcked();
  r = restarted(f, r);
  Truncate(path, static_cast<int64_t>((head + tailed(100, 104)).size()));
  Append(path, tailed(200, 202));
  count(ReadAll(*r));
  expectEachOnceOrTwice(0, 17);
  expectEachOnceOrTwice(100, 104);
  expectEachOnceOrTwice(200, 202);
  EXPECT_EQ(logs.Count("truncated and written again"), 0) << logs.Text();
}

// A reader behind, its buffer holding the first part of a long line still
// unread, when the file is truncated inside that line and written again:
// the parts of the line it goes on to gather were read before the
// truncation, and the lines now written at their offsets are read, not
// skipped for what the old line held there.
TEST_F(ReaderCheckTest, ALongLineTruncatedWhileItsFirstPartWasBufferedIsReadAgain) {
  auto path = Write("app.log", tailed(0, 40));
  auto f = Open(path);
  auto r = Started(f);
  auto before = ReadAll(*r);
  ASSERT_EQ(before.size(), 40u);
  testing::AckThrough(before, before.size() - 1);
  Append(path, tailed(40, 42));
  const auto longStart = static_cast<int64_t>(tailed(0, 42).size());
  Append(path, "id=000042 " + std::string(30000, 'x') + "\n" + tailed(43, 45));
  // Behind: one line handed out, the long line's first part buffered.
  auto one = r->Next(Ctx());
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ((*one)->Message.str(), tailed(40, 41));
  Truncate(path, longStart + 100);
  Append(path, "\n" + tailed(100000, 100300));
  count(ReadAll(*r));
  expectEachOnceOrTwice(100000, 100300);
}

// A file of one long line replaced by a longer one in one write: the new
// line is read whole, not its end as a fragment.
TEST_F(ReaderCheckTest, AOneLineFileReplacedInOneWriteIsReadWhole) {
  const std::string old = "id=000001 " + std::string(10 * 1024, 'a') + "\n";
  const std::string fresh = "id=000002 " + std::string(12 * 1024, 'b') + "\n";
  auto path = Write("app.log", old);
  auto f = Open(path);
  auto r = Started(f);
  ASSERT_EQ(testing::Messages(ReadAll(*r)), std::vector<std::string>{old});
  writeAt(path, fresh, 0);
  EXPECT_EQ(testing::Messages(ReadAll(*r)), std::vector<std::string>{fresh});
}

// The modification time a writer leaves, moved on by a second at each
// call: a rewrite at the same size is told by it.
void touch(const std::string& path) {
  static std::atomic<int64_t> t{1700000000};
  struct timespec times[2] = {{0, UTIME_OMIT}, {t.fetch_add(1), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A status file of one line rewritten in place to the same length: every
// value is read, each once or twice.
TEST_F(ReaderCheckTest, AOneLineStatusFileRewrittenAtItsLengthIsReadAgainEachTime) {
  auto status = [](int i) { return fmt::format("status=ok id={:06}\n", i); };
  auto path = Write("status.log", status(0));
  auto f = Open(path);
  auto r = Started(f);
  count(ReadAll(*r));
  for (int i = 1; i < 40; ++i) {
    writeAt(path, status(i), 0);
    touch(path);
    count(ReadAll(*r));
  }
  expectEachOnceOrTwice(0, 40);
}

// A two-line header rewritten in place. On a file the record reaches from
// its start, the rewrite reads like a truncation followed by the same
// lines, and the file is read again from its start at each rewrite (a
// duplicate of its few lines, warned a few times for the file); on a
// longer file the record holds no header, and nothing is read again.
struct HeaderRow {
  std::string name;
  int rows;
  int timesEachRow;  // each row read this many times after 40 rewrites
};
void PrintTo(const HeaderRow& r, std::ostream* os) { *os << r.name; }
class ReaderHeaderTest : public ReaderCheckTest, public ::testing::WithParamInterface<HeaderRow> {};

TEST_P(ReaderHeaderTest, AHeaderRewrittenInPlaceCostsARereadOnlyWhileTheFileIsSmall) {
  const HeaderRow& c = GetParam();
  LogCapture logs(kLogger, "debug");
  auto header = [](int i) { return fmt::format("#updated id={:06}\n#rows {:06}\n", i, i); };
  std::string rows;
  for (int i = 0; i < c.rows; ++i) rows += fmt::format("id={:06} a row\n", i);
  auto path = Write("table.log", header(900000) + rows);
  auto f = Open(path);
  auto r = Started(f);
  count(ReadAll(*r));
  for (int i = 1; i <= 40; ++i) {
    writeAt(path, header(900000 + i), 0);
    touch(path);
    count(ReadAll(*r));
  }
  for (int i = 0; i < c.rows; ++i) ASSERT_EQ(seen[i], c.timesEachRow) << "row " << i;
  EXPECT_EQ(seen[900000], 1);
  EXPECT_LE(logs.Count("was truncated and written again"), c.timesEachRow > 1 ? 5 : 0) << "warned a few times a file";
}

INSTANTIATE_TEST_SUITE_P(Files, ReaderHeaderTest,
                         ::testing::Values(HeaderRow{"FiveRows", 5, 41}, HeaderRow{"SeventyRows", 70, 41},
                                           HeaderRow{"TwoHundredRows", 200, 1}),
                         [](const auto& info) { return info.param.name; });

// A JSON array written with CRLF newlines, each entry put before "]":
// each entry read once or twice.
TEST_F(ReaderCheckTest, EntriesOfACrlfJsonArrayAreReadAtMostTwice) {
  auto path = Write("array.json", "[\r\n{\"id=000000\"}\r\n]");
  auto f = Open(path);
  auto r = Started(f);
  count(ReadAll(*r));
  for (int i = 1; i <= 40; ++i) {
    writeAt(path, fmt::format(",\r\n{{\"id={:06}\"}}\r\n]", i), sizeOf(path) - 3);
    touch(path);
    count(ReadAll(*r));
  }
  expectEachOnceOrTwice(0, 41);
}

// Byte-identical records written again over the same bytes hide the
// truncation (documented): the reader reads on at its position.
TEST_F(ReaderCheckTest, ByteIdenticalContentHidesATruncation) {
  std::string same;
  for (int i = 0; i < 1000; ++i) same += "the very same line\n";
  auto path = Write("app.log", same);
  auto f = Open(path);
  auto r = Started(f);
  ASSERT_EQ(ReadAll(*r).size(), 1000u);
  Truncate(path, 0);
  Append(path, same + same);
  EXPECT_EQ(ReadAll(*r).size(), 1000u);
}

// The acknowledgement's path and every position write leave the log file
// alone: no read of it happens while lines are acknowledged and saved.
std::atomic<int> preads{0};
ssize_t countingPread(int fd, void* buf, size_t n, off_t off) {
  preads.fetch_add(1);
  return ::pread(fd, buf, n, off);
}

TEST_F(ReaderCheckTest, AcknowledgementsAndPositionWritesReadNothingOfTheFile) {
  auto path = Write("app.log", tailed(0, 200));
  auto f = Open(path);
  auto r = Started(f);
  auto events = ReadAll(*r);
  ASSERT_EQ(events.size(), 200u);
  detail::SetPreadForTest(&countingPread);
  preads.store(0);
  // Acknowledged in pieces, each written (forced) and with the timer's.
  for (size_t i = 0; i < events.size(); ++i) {
    events[i]->Ack();
    if (i % 50 == 49) r->persistAcked();
    clock_.Advance(std::chrono::seconds(1));
  }
  r->persistAcked();
  r->MarkFinished();
  r->Settle();
  const int seen = preads.load();
  detail::SetPreadForTest(nullptr);
  EXPECT_EQ(seen, 0) << "the log file was read on the acknowledgement path";
  EXPECT_EQ(Row(f).Pos, sizeOf(path));
}

// A sparse hole of 1 TiB before ten lines: stepped over, not read through.
std::atomic<int64_t> bytesRead{0};
ssize_t byteCountingPread(int fd, void* buf, size_t n, off_t off) {
  const ssize_t got = ::pread(fd, buf, n, off);
  if (got > 0) bytesRead.fetch_add(got);
  return got;
}

TEST_F(ReaderCheckTest, AHoleOfATebibyteIsSteppedOverNotRead) {
  auto path = Write("app.log", "");
  const int64_t hole = int64_t{1} << 40;
  if (::truncate(path.c_str(), hole) != 0) GTEST_SKIP() << "the file system holds no file of 1 TiB";
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += fmt::format("id={:06} after the hole\n", i);
  writeAt(path, ten, hole);
  {
    // A file system that tells no holes (SEEK_DATA answers every offset
    // as data) leaves nothing to step over.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const off_t data = ::lseek(fd, 0, SEEK_DATA);
    ::close(fd);
    if (data < hole / 2) GTEST_SKIP() << "the file system tells no holes";
  }
  auto f = Open(path);
  auto r = Started(f);
  bytesRead.store(0);
  detail::SetPreadForTest(&byteCountingPread);
  auto got = testing::Messages(ReadAll(*r, Ctx(), 1000));
  detail::SetPreadForTest(nullptr);
  ASSERT_EQ(got.size(), 10u);
  EXPECT_EQ(got.front(), fmt::format("id={:06} after the hole\n", 0));
  EXPECT_LT(bytesRead.load(), int64_t{64} << 20) << "the hole was read through";
}

// A writer through a shared mapping that never calls msync moves neither
// the size nor the modification time: every line is read all the same.
TEST_F(ReaderCheckTest, AMappedWriterWithoutMsyncIsReadAtTheNextLook) {
  constexpr size_t kSize = 1 << 16;
  auto path = Write("app.log", "");
  ASSERT_EQ(::truncate(path.c_str(), kSize), 0);
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  void* m = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  ASSERT_NE(m, MAP_FAILED);
  char* map = static_cast<char*>(m);
  size_t at = 0;
  auto put = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      const std::string l = fmt::format("id={:06} written through a mapping\n", i);
      std::memcpy(map + at, l.data(), l.size());
      at += l.size();
    }
  };
  put(0, 10);
  auto f = Open(path);
  auto r = Started(f);
  count(ReadAll(*r));
  for (int round = 1; round < 10; ++round) {
    put(round * 10, round * 10 + 10);
    // One look of the pipeline's poll, and a second.
    count(ReadAll(*r));
    count(ReadAll(*r));
  }
  ::munmap(m, kSize);
  expectEachOnceOrTwice(0, 100);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], 1) << i;
}

}  // namespace
}  // namespace
}  // namespace quorvand::pipeline::input::file::reader
