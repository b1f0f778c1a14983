// The check's own table: a record made from the lines a reader handed out,
// the file's bytes now, and what the check answers. Each finding of a
// writer the check once took for another is a row.
#include "pipeline/input/file/reader/line_record.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvand::pipeline::input::file::reader {
namespace { inline namespace QUORVAND_UNITY_ID {

// The record of the lines of `handed` (from offset 0), as the read that
// handed them out makes it.
lineRecord recordOf(std::string_view handed) {
  lineRecord rec;
  size_t at = 0;
  while (at < handed.size()) {
    size_t nl = handed.find('\n', at);
    const size_t end = nl == std::string_view::npos ? handed.size() : nl + 1;
    rec.push(SumOf(static_cast<int64_t>(at), handed.substr(at, end - at)));
    at = end;
  }
  return rec;
}

recordCheck checkAgainst(const lineRecord& rec, std::string_view now) {
  const auto end = static_cast<size_t>(rec.end());
  bytesView file(0, now);
  return Check(rec, file, now.size() > end && now[end] != '\0');
}

struct CheckRow {
  std::string name;
  std::string handed;  // the file's bytes that were handed out
  std::string now;     // the file's bytes at the check
  recordCheck::Verdict verdict;
  // kRewritten: the handed-out bytes from where the read starts again.
  std::string readAgain;
};

void PrintTo(const CheckRow& r, std::ostream* os) { *os << r.name; }

std::string lines(int from, int to, std::string_view fmtLine = "{{\"id\": {:06}, \"msg\": \"an event\"}}\n") {
  std::string out;
  for (int i = from; i < to; ++i) out += fmt::format(fmt::runtime(fmtLine), i);
  return out;
}
std::string padTo(std::string s, size_t n, char c = '.') {
  const bool nl = !s.empty() && s.back() == '\n';
  if (nl) s.pop_back();
  s.resize(n - (nl ? 1 : 0), c);
  return nl ? s + "\n" : s;
}
// Records with a blank line after every ninth.
std::string blankEveryTen(int from, int to) {
  std::string out;
  for (int i = from; i < to; ++i) out += i % 10 == 9 ? std::string("\n") : fmt::format("id={:06} an event\n", i);
  return out;
}
// Identical lines with a record after every four.
std::string heartbeats(int from, int to) {
  std::string out;
  for (int i = from; i < to; ++i) out += "heartbeat ok\nheartbeat ok\nheartbeat ok\nheartbeat ok\n" + fmt::format("id={:06}\n", i);
  return out;
}
// Records of about `size` bytes written newline first.
std::string newlineFirst(int from, int to, size_t size) {
  std::string out;
  for (int i = from; i < to; ++i) out += "\n" + padTo(fmt::format("{{\"id\": {:06}, \"pad\": \"", i), size - 3) + "\"}";
  return out;
}
std::string xmlEntries(int from, int to, size_t size = 40) {
  std::string out;
  for (int i = from; i < to; ++i) out += padTo(fmt::format("  <event id=\"{:06}\">", i), size - 9) + "</event>\n";
  return out;
}
std::string xmlFooter(int n) {
  std::string out = "  </events>\n";
  for (int i = 1; i < n - 1; ++i) out += fmt::format("  <summary field=\"{}\"/>\n", i);
  return out + "</log>\n";
}
std::string jsonArray(int from, int to, std::string_view nl) {
  std::string out = "[" + std::string(nl);
  for (int i = from; i < to; ++i) out += fmt::format("{}{{\"id\": {:06}}}", i == from ? "" : "," + std::string(nl), i);
  return out + std::string(nl) + "]";
}

std::vector<CheckRow> rows() {
  std::vector<CheckRow> r;
  const std::string base = lines(0, 100);
  // ---- the common cases ----
  r.push_back({"Grown", base, base + lines(100, 110), recordCheck::kSame, ""});
  r.push_back({"Unchanged", base, base, recordCheck::kSame, ""});
  r.push_back({"TruncatedAndWrittenAgainLonger", base, lines(1000, 1200), recordCheck::kTruncated, ""});
  r.push_back({"TruncatedAndWrittenAgainShorter", base, lines(1000, 1050), recordCheck::kTruncated, ""});
  r.push_back({"TruncatedAndWrittenAgainEmpty", base, "", recordCheck::kTruncated, ""});
  r.push_back({"LastLineRewritten", base, lines(0, 99) + "{\"id\": 000099, \"msg\": \"an evenT\"}\n" + lines(100, 102),
               recordCheck::kRewritten, lines(99, 100)});
  r.push_back({"CutInTheMiddleOfTheRecordAndWrittenAgain", base, lines(0, 90) + lines(500, 600),
               recordCheck::kRewritten, lines(90, 100)});
  r.push_back({"CutBeforeTheRecordAndWrittenAgain", base, lines(0, 10) + lines(500, 600), recordCheck::kTruncated, ""});
  const std::string changed95 = "{\"id\": 000095, \"msg\": \"an evenT\"}\n";
  const std::string changed99 = "{\"id\": 000099, \"msg\": \"an evenT\"}\n";
  r.push_back({"ChangedLineBetweenEvidence", base, lines(0, 95) + changed95 + lines(96, 99) + changed99,
               recordCheck::kTruncated, ""});
  // While the newest evidence line and those after it stand, nothing
  // before them is read (a file that only grows costs no read).
  r.push_back({"OlderLineChangedBehindAnUnchangedTail", base, lines(0, 95) + changed95 + lines(96, 101),
               recordCheck::kSame, ""});
  r.push_back({"WrittenAgainByteIdenticalThenGrown", base, base + "more\n", recordCheck::kSame, ""});
  r.push_back({"ZerosOverTheLinesWithDataAfter", base, std::string(base.size(), '\0') + lines(100, 101),
               recordCheck::kSame, ""});
  // Truncated, preallocated and written from 0, with bytes appended after
  // the zeros: not a copy-truncate (the file's start holds data).
  r.push_back({"ZerosOverTheLinesWrittenFromTheStartWithDataAfter", base,
               lines(900, 905) + std::string(base.size() - lines(900, 905).size(), '\0') + lines(100, 101),
               recordCheck::kTruncated, ""});
  r.push_back({"ZerosOverTheLinesAlone", base, std::string(base.size(), '\0'), recordCheck::kTruncated, ""});
  r.push_back({"ZerosOverTheLastLinesOnly", base, lines(0, 98) + std::string(lines(98, 100).size(), '\0'),
               recordCheck::kRewritten, lines(98, 100)});
  // A long line changed in its middle alone is changed: a line of up to
  // kWholeCompared bytes is compared by all of them.
  {
    const std::string longLine = "start " + std::string(5000, 'x') + " end\n";
    std::string changed = longLine;
    changed[2500] = 'y';
    r.push_back({"LongLineChangedInItsMiddleOnly", base + longLine, base + changed + "next\n", recordCheck::kRewritten,
                 longLine});
    std::string head = longLine;
    head[1] = 'T';
    r.push_back({"LongLineChangedInItsFirstBytes", base + longLine, base + head, recordCheck::kRewritten, longLine});
    // Lines of one shape longer than 2 KiB (an envelope of 2 KiB before
    // and after the message), truncated and written again alike.
    const std::string shape = "{\"envelope\": \"" + std::string(2048, 'e') + "\", \"id\": {:06}, \"tail\": \"" +
                              std::string(2048, 't') + "\"}}\n";
    r.push_back({"LinesOfOneShapeDifferingInTheirMiddle", lines(0, 30, "{" + shape),
                 lines(500, 560, "{" + shape), recordCheck::kTruncated, ""});
    r.push_back({"LinesOfOneShapeDifferingInTheirMiddleGrown", lines(0, 30, "{" + shape),
                 lines(0, 31, "{" + shape), recordCheck::kSame, ""});
    // Beyond kWholeCompared a line is compared by its first and last
    // kLongPart bytes and its length: a change between them is not seen.
    const std::string huge = "start " + std::string(static_cast<size_t>(kWholeCompared), 'x') + " end\n";
    std::string hugeChanged = huge;
    hugeChanged[huge.size() / 2] = 'y';
    r.push_back({"LineOverAMebibyteChangedInItsMiddleOnly", base + huge, base + hugeChanged + "next\n",
                 recordCheck::kSame, ""});
    std::string hugeNearEnd = huge;
    hugeNearEnd[huge.size() - static_cast<size_t>(kLongPart) + 10] = 'y';
    r.push_back({"LineOverAMebibyteChangedWithinItsLastPart", base + huge, base + hugeNearEnd, recordCheck::kRewritten,
                 huge});
  }
  // ---- the findings ----
  // The oldest line a short window compared was blank, the rest changed.
  r.push_back({"BlankOldestLine", blankEveryTen(0, 17), blankEveryTen(100000, 100030), recordCheck::kTruncated, ""});
  r.push_back({"OnlyBlankLinesUnchanged", blankEveryTen(0, 200), blankEveryTen(100000, 100300), recordCheck::kTruncated,
               ""});
  // Identical lines at the head of the window, later lines changed.
  {
    const std::string beats = "heartbeat ok\nheartbeat ok\nheartbeat ok\n";
    r.push_back({"RepeatedHeadLines", lines(0, 10) + beats + lines(10, 15), lines(500, 510) + beats + lines(510, 530),
                 recordCheck::kTruncated, ""});
  }
  r.push_back({"IdenticalLinesBetweenRecords", heartbeats(0, 20), heartbeats(100000, 100030), recordCheck::kTruncated, ""});
  r.push_back({"RepeatedLinesOnlyGrown", heartbeats(0, 20), heartbeats(0, 30), recordCheck::kSame, ""});
  // Records over a short window's span, written newline first: the last,
  // partial line alone was compared.
  r.push_back({"NewlineFirstRecordsOf2500Bytes", newlineFirst(0, 40, 2500), newlineFirst(100000, 100080, 2500),
               recordCheck::kTruncated, ""});
  r.push_back({"NewlineFirstRecordsOf2500BytesGrown", newlineFirst(0, 40, 2500), newlineFirst(0, 41, 2500),
               recordCheck::kSame, ""});
  r.push_back({"LinesOf5000BytesTruncated", lines(0, 30, "{{\"id\": {:06}, " + std::string(5000, 'p') + "}}\n"),
               lines(500, 600, "{{\"id\": {:06}, " + std::string(5000, 'p') + "}}\n"), recordCheck::kTruncated, ""});
  // Footers a short window could not reach past.
  {
    const std::string head = "<log>\n  <events>\n";
    const std::string f = xmlFooter(12);
    r.push_back({"XmlFooterOf12Lines", head + xmlEntries(0, 200) + f, head + xmlEntries(0, 201) + f,
                 recordCheck::kRewritten, f});
    const std::string f64 = xmlFooter(64);
    r.push_back({"XmlFooterOf64Lines", head + xmlEntries(0, 200) + f64, head + xmlEntries(0, 201) + f64,
                 recordCheck::kRewritten, f64});
    const std::string big = padTo("  <summary a=\"", 2500) + "\n" + padTo("  <summary b=\"", 2500) + "\n";
    r.push_back({"FooterOfTwoLinesOf2500Bytes", head + xmlEntries(0, 50) + big, head + xmlEntries(0, 51) + big,
                 recordCheck::kRewritten, big});
    const std::string f64k = padTo("  <summary blob=\"", 65000) + "\n";
    r.push_back({"FooterOf64KiB", head + xmlEntries(0, 50) + f64k, head + xmlEntries(0, 51) + f64k,
                 recordCheck::kRewritten, f64k});
    r.push_back({"OneLineFooterAfter5KBEntries", head + xmlEntries(0, 20, 5000) + "</log>\n",
                 head + xmlEntries(0, 21, 5000) + "</log>\n", recordCheck::kRewritten, "</log>\n"});
    r.push_back({"TwoLineFooterAfter5KBEntries", head + xmlEntries(0, 20, 5000) + "  </events>\n</log>\n",
                 head + xmlEntries(0, 21, 5000) + "  </events>\n</log>\n", recordCheck::kRewritten,
                 "  </events>\n</log>\n"});
    // A long line before the footer is the evidence (by its parts).
    const std::string longEntry = padTo("  <event id=\"long\">", 300000) + "\n";
    r.push_back({"FooterAfterALineOf300KB", head + longEntry + f, head + longEntry + xmlEntries(0, 1) + f,
                 recordCheck::kRewritten, f});
  }
  // A status file of one line rewritten in place to its length.
  r.push_back({"OneLineStatusFileRewrittenAtItsLength", "status=ok count=0001\n", "status=ok count=0002\n",
               recordCheck::kRewritten, "status=ok count=0001\n"});
  r.push_back({"OneLineFileGrown", "status=ok count=0001\n", "status=ok count=0001\nmore\n", recordCheck::kSame, ""});
  // A two-line header rewritten in place on a short file: the same bytes
  // as a file truncated and written again whose later lines came back
  // alike, read from its start.
  r.push_back({"TwoLineHeaderOfAShortFileRewrittenInPlace", "#updated=0001\n#lines=0005\n" + lines(0, 5),
               "#updated=0002\n#lines=0006\n" + lines(0, 6), recordCheck::kTruncated, ""});
  // A service in a crash loop through `app > app.log`: timestamped start-up
  // lines of the same lengths, then the same trace each time; written
  // again to the same size, or longer. The trace's lines are the newest
  // evidence and stand: the changed first lines still tell.
  {
    std::string trace;
    for (int i = 0; i < 27; ++i) trace += fmt::format("    at com.example.worker.Stage{}.run(Stage{}.java:{})\n", i, i, 7 * i + 3);
    const std::string startup = "{:06} 2026-12-18T07:00:00Z starting worker\n";
    r.push_back({"CrashLoopWrittenAgainToTheSameSize", lines(0, 3, startup) + trace, lines(100, 103, startup) + trace,
                 recordCheck::kTruncated, ""});
    r.push_back({"CrashLoopWrittenAgainLonger", lines(0, 3, startup) + trace,
                 lines(100, 103, startup) + trace + lines(103, 115, startup), recordCheck::kTruncated, ""});
    // A cron job's report through `job > job.log`: one line of its own,
    // then the same report.
    std::string report;
    for (int i = 0; i < 40; ++i) report += fmt::format("table {:02}: checked, {} rows, ok\n", i, 1000 + 37 * i);
    r.push_back({"CronReportWrittenAgain", lines(0, 1, "run {:06}\n") + report, lines(7, 8, "run {:06}\n") + report,
                 recordCheck::kTruncated, ""});
    // Its first line alike, a later one changed: read again from it (the
    // bytes before it are what was handed out).
    const std::string same = "run started\n";
    r.push_back({"CronReportWithItsFirstLineAlike", same + report.substr(0, 30) + "x" + report.substr(31), same + report.substr(0, 30) + "y" + report.substr(31),
                 recordCheck::kTruncated, ""});
  }
  // The same changes where the record does not begin the file: no header.
  r.push_back({"FirstLinesOfARecordChangedAwayFromTheFilesStart", lines(0, 200),
               lines(0, 128) + lines(700, 702) + lines(130, 199) + lines(799, 800), recordCheck::kTruncated, ""});
  // A JSON array, CRLF: the entry before "]" gains a comma.
  r.push_back({"CrlfJsonArrayAppendedTo", jsonArray(0, 20, "\r\n"), jsonArray(0, 21, "\r\n"), recordCheck::kRewritten,
               "{\"id\": 000019}\r\n]"});
  // Written again with other entries: only its first line stands, and one
  // line alone proves nothing; but a record that reaches the file's start
  // and whose first line stands is read again after that line, which loses
  // nothing: the bytes before it are what was handed out.
  r.push_back({"CrlfJsonArrayWrittenAgain", jsonArray(0, 20, "\r\n"), jsonArray(100, 140, "\r\n"),
               recordCheck::kRewritten, jsonArray(0, 20, "\r\n").substr(3)});
  // Written again where one closing tag met once in the record lands at the
  // same offset by chance (a history the model found).
  r.push_back({"OneLineMatchingByChanceIsNoEvidence", "#4:abc\n#1:defgh\n  </events>\n#7:ijk\n#8:lmn\n",
               "#19:opq\n#20:r\n  </events>\n#21:stu\n#22:vw\n", recordCheck::kTruncated, ""});
  // The last part of a long line being gathered, compared after the lines
  // handed out: a truncation inside the line and other lines written
  // there read the line again from its start (a history the model found);
  // the line grown on is the same.
  const std::string part = "id=000100 " + std::string(2000, 'x');
  r.push_back({"PartOfALineBeingGatheredTruncatedAndWrittenOver", base + part,
               base + part.substr(0, 50) + "\n" + lines(500, 600), recordCheck::kRewritten, part});
  r.push_back({"PartOfALineBeingGatheredGrownOn", base + part, base + part + "yyyy\n" + lines(101, 110),
               recordCheck::kSame, ""});
  return r;
}

class LineRecordCheckTest : public ::testing::TestWithParam<CheckRow> {};

TEST_P(LineRecordCheckTest, Verdict) {
  const CheckRow& c = GetParam();
  const lineRecord rec = recordOf(c.handed);
  const recordCheck got = checkAgainst(rec, c.now);
  EXPECT_EQ(got.verdict, c.verdict);
  if (c.verdict == recordCheck::kRewritten) {
    ASSERT_TRUE(c.handed.ends_with(c.readAgain));
    const auto from = static_cast<int64_t>(c.handed.size() - c.readAgain.size());
    EXPECT_EQ(got.from, from);
    // The kept lines end where the read starts again.
    EXPECT_EQ(rec.prefix(got.kept).end(), from);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, LineRecordCheckTest, ::testing::ValuesIn(rows()),
                         [](const auto& info) { return info.param.name; });

// Records of lines handed out in pieces or after skipped bytes (rows of
// writer histories the model found).
struct PieceRow {
  std::string name;
  std::vector<std::pair<int64_t, std::string>> handed;  // (start, bytes) each
  std::string now;
  recordCheck::Verdict verdict;
  int64_t from;  // kRewritten
};
void PrintTo(const PieceRow& r, std::ostream* os) { *os << r.name; }

class LineRecordPieceTest : public ::testing::TestWithParam<PieceRow> {};

TEST_P(LineRecordPieceTest, Verdict) {
  const PieceRow& c = GetParam();
  lineRecord rec;
  for (const auto& [start, bytes] : c.handed) rec.push(SumOf(start, bytes));
  const recordCheck got = checkAgainst(rec, c.now);
  EXPECT_EQ(got.verdict, c.verdict);
  if (c.verdict == recordCheck::kRewritten) {
    EXPECT_EQ(got.from, c.from);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LineRecordPieceTest,
    ::testing::Values(
        // A piece of one byte handed out at the end, then the rest of its
        // line: the file truncated and written again begins with the same
        // byte, which proves nothing.
        PieceRow{"APieceOfALineIsNoEvidence",
                 {{0, "#"}, {1, "#5:abcdef\r\n"}, {13, "#6:ghijkl\r\n"}},
                 "#16:zyxwvu\r\n#17:tsrqpo\r\n",
                 recordCheck::kTruncated,
                 0},
        // NUL bytes skipped between two lines: the lines changed after the
        // unchanged one are read again from its end, the skipped bytes
        // included.
        PieceRow{"ReadAgainFromTheEndOfTheLastUnchangedLine",
                 {{0, "#1:first line\n"}, {14, "#2:second line\n"}, {500, "#3:after a hole\n"}},
                 "#1:first line\n#2:second line\n#9:written over the hole\n",
                 recordCheck::kRewritten,
                 29},
        // A piece handed out at the end and the line written over it
        // beginning with the same byte: the piece is byte-identical to what
        // replaced it, so the read goes on after it (the line's bytes are
        // all sent, its first in the piece's event).
        PieceRow{"APieceByteIdenticalToWhatReplacedItIsKept",
                 {{0, "#1:first line\n"}, {14, "#2:second\n"}, {24, "#"}, {25, "#16:abc\n"}},
                 "#1:first line\n#2:second\n#17:defgh\n",
                 recordCheck::kRewritten,
                 25},
        // NUL bytes skipped before a blank last line, then the file cut
        // inside them and written again up to the same size: the skipped
        // bytes are compared too, and read again from their start.
        PieceRow{"TruncatedInsideSkippedBytesAndWrittenAgainToTheSameSize",
                 {{0, "#1:first line\n"}, {14, "#2:second line\n"}, {29, "#3:third line\n"}, {5000, "\n"}},
                 "#1:first line\n#2:second line\n#3:third line\n" + std::string(4500 - 43, '\0') +
                     padTo("#9:written after the cut\n", 501),
                 recordCheck::kRewritten,
                 43},
        // Lines written where the reader stepped over zeros, before them.
        PieceRow{"SkippedBytesWrittenOverAtTheirStart",
                 {{0, "#1:first line\n"}, {14, "#2:second line\n"}, {29, "#3:third line\n"}, {5000, "\n"}},
                 "#1:first line\n#2:second line\n#3:third line\n#9:written over the hole\n" +
                     std::string(5000 - 68, '\0') + "\n",
                 recordCheck::kRewritten,
                 43},
        // Skipped bytes still NUL, the file grown: the same.
        PieceRow{"SkippedBytesStillZerosAndGrown",
                 {{0, "#1:first line\n"}, {14, "#2:second line\n"}, {29, "#3:third line\n"}, {5000, "\n"}},
                 "#1:first line\n#2:second line\n#3:third line\n" + std::string(5000 - 43, '\0') + "\n#4:more\n",
                 recordCheck::kSame,
                 0}),
    [](const auto& info) { return info.param.name; });

// How far back a record reaches: past the last kFooterLines lines and
// kFooterSpan bytes, kEvidenceLines lines more.
TEST(LineRecordTest, ReachesPastTheLargestFooterByItsEvidenceLines) {
  lineRecord rec = recordOf(lines(0, 1000));
  EXPECT_EQ(rec.size(), kRecordLines);
  rec = recordOf(xmlEntries(0, 100, 4096));
  // 16 lines of 4 KiB begin within 64 KiB of the end.
  EXPECT_EQ(rec.size(), 16 + kEvidenceLines);
  rec = recordOf(xmlEntries(0, 20, 300000));
  EXPECT_EQ(rec.size(), kEvidenceLines);
}

// The reach holds line by line whatever the lengths: short lines, then
// lines long enough that the span, not the count, decides, then short
// again, and after a prefix taken from the record.
TEST(LineRecordTest, TheReachFollowsEveryLineOfMixedLengths) {
  std::vector<lineSum> all;
  lineRecord rec;
  int64_t at = 0;
  uint32_t seed = 7;
  size_t dropped = 0;  // lines gone before a prefix was taken
  auto check = [&](const lineRecord& r, size_t n, const char* when) {
    // The first line kept: kEvidenceLines before the oldest line that is
    // among the last kFooterLines and begins within kFooterSpan of the end.
    size_t f = n > kFooterLines ? n - kFooterLines : 0;
    while (f < n && all[n - 1].end() - all[f].start > kFooterSpan) ++f;
    const size_t first = std::max(f > kEvidenceLines ? f - kEvidenceLines : 0, dropped);
    ASSERT_EQ(r.size(), n - first) << when << " after line " << n;
    ASSERT_EQ(r.from(), all[first].start) << when << " after line " << n;
  };
  for (size_t i = 0; i < 600; ++i) {
    seed = seed * 1103515245 + 12345;
    const size_t phase = i / 150;
    const size_t len = phase == 1 ? 2000 + seed % 9000 : phase == 2 ? 1 + seed % 40000 : 20 + seed % 80;
    const lineSum l{at, static_cast<uint32_t>(len) | lineSum::kContent, seed};
    at += static_cast<int64_t>(len);
    all.push_back(l);
    rec.push(l);
    check(rec, all.size(), "pushed");
  }
  // A prefix keeps its lines and reaches on from them as it grows (lines
  // dropped before it do not come back).
  const size_t k = rec.size() - 3;
  lineRecord pre = rec.prefix(k);
  all.resize(all.size() - 3);
  dropped = all.size() - k;
  at = all.back().end();
  for (size_t i = 0; i < 100; ++i) {
    const lineSum l{at, 30 | lineSum::kContent, static_cast<uint32_t>(i)};
    at += 30;
    all.push_back(l);
    pre.push(l);
    check(pre, all.size(), "pushed after a prefix");
  }
}

// A start, or a file found written again at its size, compares the whole
// record: a line changed behind an unchanged tail is a truncation there,
// where a read of new data, which compares the tail first, reads on.
TEST(LineRecordTest, AWholeCheckSeesALineChangedBehindAnUnchangedTail) {
  const std::string handed = lines(0, 100);
  const std::string now = lines(0, 95) + "{\"id\": 000095, \"msg\": \"an evenT\"}\n" + lines(96, 100);
  const lineRecord rec = recordOf(handed);
  ASSERT_NE(rec.from(), 0);
  bytesView file(0, now);
  EXPECT_EQ(Check(rec, file, false).verdict, recordCheck::kSame);
  bytesView again(0, now);
  EXPECT_EQ(Check(rec, again, false, false, true).verdict, recordCheck::kTruncated);
}

// A line handed out in pieces (a partial last line sent before its end,
// a line longer than one read) has one entry, whatever the number of
// pieces: its sum at each piece is the sum of the line so far.
TEST(LineRecordTest, ALineHandedOutInPiecesSumsAsTheLineSoFar) {
  constexpr auto whole = static_cast<size_t>(kWholeCompared);
  for (const size_t len : {size_t{10}, size_t{2048}, size_t{2049}, size_t{3000}, size_t{40000}, whole, whole + 1,
                           whole + 70000}) {
    for (const size_t step : {size_t{1}, size_t{7}, size_t{1024}, size_t{5000}, size_t{100000}}) {
      if (len / step > 5000) continue;
      std::string line;
      for (size_t i = 0; i + 1 < len; ++i) line.push_back(static_cast<char>('a' + (i * 7 + i / 13) % 26));
      line.push_back('\n');
      gatheredLine g;
      for (size_t at = 0; at < len; at += step) {
        const size_t n = std::min(step, len - at);
        const lineSum got = g.add(100 + static_cast<int64_t>(at), std::string_view(line).substr(at, n));
        const lineSum want = SumOf(100, std::string_view(line).substr(0, at + n));
        ASSERT_EQ(got.start, want.start) << len << "/" << step << " at " << at;
        ASSERT_TRUE(got.sameAs(want)) << len << "/" << step << " at " << at;
      }
      // The line ended: the next one begins where it ends, alone.
      const lineSum next = g.add(100 + static_cast<int64_t>(len), "#next\n");
      EXPECT_EQ(next.start, 100 + static_cast<int64_t>(len));
      EXPECT_TRUE(next.sameAs(SumOf(0, "#next\n")));
    }
  }
  // A piece that does not follow the last begins a line of its own.
  gatheredLine g;
  g.add(0, "abc");
  const lineSum apart = g.add(50, "def\n");
  EXPECT_EQ(apart.start, 50);
  EXPECT_TRUE(apart.sameAs(SumOf(0, "def\n")));
}

// The read's own path for a whole line gives what SumOf gives, content
// bit included, whatever the line begins with or however long it is.
TEST(LineRecordTest, AWholeLineSumsAsSumOfWhateverItBeginsWith) {
  constexpr auto whole = static_cast<size_t>(kWholeCompared);
  const std::string body = "request served status=200\n";
  for (const std::string& first : {std::string("x"), std::string(" "), std::string("\t"), std::string("\r"),
                                   std::string(1, '\0'), std::string("\x7f"), std::string("\xc3\xa9"),
                                   std::string("!"), std::string("\v"), std::string("\f")}) {
    for (const size_t len : {size_t{0}, size_t{1}, size_t{100}, whole - first.size() - body.size(),
                             whole + 1 - first.size() - body.size(), whole + 5000}) {
      const std::string line = first + std::string(len, ' ') + body;
      const lineSum got = SumOfWhole(42, line);
      const lineSum want = SumOf(42, line);
      ASSERT_EQ(got.start, want.start);
      ASSERT_TRUE(got.sameAs(want)) << static_cast<int>(static_cast<unsigned char>(first[0])) << " " << line.size();
    }
  }
  // Blank and whitespace-only lines have no content either way.
  for (const std::string& line :
       std::vector<std::string>{"\n", " \n", "\r\n", std::string("\0\0\n", 3), std::string(3000, ' ') + "\n"}) {
    EXPECT_FALSE(SumOfWhole(0, line).content());
    EXPECT_TRUE(SumOfWhole(0, line).sameAs(SumOf(0, line)));
  }
}

// A long line being gathered (taken, not yet handed out) when lines are
// written before it and it moves along: its last bytes, a run of one
// letter, read the same at the old offsets. Its entry covers it from its
// start, so the lines written where it began are told.
TEST(LineRecordTest, AGatheredLineMovedAlongIsToldByItsStart) {
  const std::string head = lines(0, 3);
  const std::string piece = "#98:" + std::string(35000, 'h');
  const std::string now = head + "#99:a new line\n#100:another\n" + piece + "h\n";
  lineRecord rec = recordOf(head);
  gatheredLine g;
  for (size_t at = 0; at < piece.size(); at += 4096)
    rec.push(g.add(static_cast<int64_t>(head.size() + at), std::string_view(piece).substr(at, 4096)));
  ASSERT_EQ(rec.size(), 4u);
  bytesView file(0, now);
  const recordCheck c = Check(rec, file, true, true);
  EXPECT_EQ(c.verdict, recordCheck::kRewritten);
  EXPECT_EQ(c.from, static_cast<int64_t>(head.size()));
  // Still there as it was, the line reads on.
  const std::string grown = head + piece + "hh\n";
  bytesView same(0, grown);
  EXPECT_EQ(Check(rec, same, true, true).verdict, recordCheck::kSame);
}

// A 40 KB line handed out in a hundred pieces after ten lines, then written
// again: the ten lines stay in the record as evidence, and the line is
// read again from its start, not the whole file from 0.
TEST(LineRecordTest, ALongLineInPiecesLeavesTheLinesBeforeItAsEvidence) {
  const std::string head = lines(0, 10);
  std::string line(40000, 'p');
  line.back() = '\n';
  for (const bool ended : {true, false}) {
    const std::string handed = head + (ended ? line : line.substr(0, line.size() - 1));
    lineRecord rec = recordOf(head);
    gatheredLine g;
    for (size_t at = 0; at < handed.size() - head.size(); at += 400) {
      const size_t n = std::min<size_t>(400, handed.size() - head.size() - at);
      rec.push(g.add(static_cast<int64_t>(head.size() + at), std::string_view(handed).substr(head.size() + at, n)));
    }
    EXPECT_EQ(rec.size(), 11u) << "ended " << ended;
    std::string now = head + std::string(40000, 'q');
    now.back() = '\n';
    const recordCheck c = checkAgainst(rec, now);
    EXPECT_EQ(c.verdict, recordCheck::kRewritten) << "ended " << ended;
    EXPECT_EQ(c.from, static_cast<int64_t>(head.size())) << "ended " << ended;
    EXPECT_EQ(checkAgainst(rec, handed + "#more\n").verdict, recordCheck::kSame) << "ended " << ended;
  }
}

TEST(LineRecordTest, StoredFormRoundTripsAndOlderOrDamagedFormsReadAsNone) {
  const std::string text = lines(0, 5) + "\n" + std::string(5000, 'x') + "\n" + lines(5, 100);
  const lineRecord rec = recordOf(text);
  const std::string stored = rec.encode();
  EXPECT_LE(stored.size(), 1 + kRecordLines * 8) << "compact: a few bytes a line";
  EXPECT_EQ(lineRecord::decode(stored, rec.end()), rec);
  for (size_t cut = 0; cut < stored.size(); ++cut) EXPECT_TRUE(lineRecord::decode(stored.substr(0, cut), rec.end()).empty());
  // The form of version 1 (checksums without the newline).
  std::string older = stored;
  older[0] = 1;
  EXPECT_TRUE(lineRecord::decode(older, rec.end()).empty());
  // Version 2 summed a line over 2 KiB by its first and last KiB alone:
  // its records of shorter lines hold the same sums and are read, a record
  // with a longer line is none.
  const lineRecord withLong = recordOf(lines(0, 5) + std::string(5000, 'x') + "\n" + lines(5, 20));
  std::string longVersion2 = withLong.encode();
  longVersion2[0] = 2;
  EXPECT_TRUE(lineRecord::decode(longVersion2, withLong.end()).empty());
  const lineRecord shortLines = recordOf(lines(0, 100));
  std::string version2 = shortLines.encode();
  version2[0] = 2;
  EXPECT_EQ(lineRecord::decode(version2, shortLines.end()), shortLines);
}

}  // namespace
}  // namespace
}  // namespace quorvand::pipeline::input::file::reader
