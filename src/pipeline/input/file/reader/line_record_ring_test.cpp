// A record's look for a line's like (unique, tail) against the plain
// answer, over records that wrap around the ring, repeat lines and hold
// lines whose checksums share the byte compared first.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipeline/input/file/reader/line_record.h"

namespace quorvand::pipeline::input::file::reader {
namespace { inline namespace QUORVAND_UNITY_ID {

// Runs shorter than a record, as an acknowledgement batch passes them,
// and runs longer than one, whose oldest lines need not be pushed.
constexpr size_t kTestRun = 64;
constexpr size_t kLongRun = 2 * kRecordLines + 5;

// A line with content of `len` bytes and checksum `sum`, after the last.
struct line {
  uint32_t len;
  uint32_t sum;
  bool content = true;
};

lineRecord recordOf(const std::vector<line>& ls) {
  lineRecord rec;
  int64_t at = 0;
  for (const line& l : ls) {
    rec.push({at, l.len | (l.content ? lineSum::kContent : 0U), l.sum});
    at += l.len;
  }
  return rec;
}

// The answers read off every entry.
bool plainUnique(const lineRecord& r, size_t i) {
  for (size_t j = 0; j < r.size(); ++j)
    if (j != i && r[j].sameAs(r[i])) return false;
  return true;
}
size_t plainTail(const lineRecord& r) {
  size_t found = 0;
  for (size_t i = r.size(); i-- > 0;)
    if (r[i].content() && plainUnique(r, i) && ++found == kEvidenceNeeded) return i;
  return r.size();
}

// `n` distinct lines from `from`, every checksum ending in the same byte.
std::vector<line> sameLowByte(uint32_t from, size_t n) {
  std::vector<line> out;
  for (size_t i = 0; i < n; ++i) out.push_back({40, (from + static_cast<uint32_t>(i)) << 8 | 0x5a});
  return out;
}

struct RingRow {
  std::string name;
  std::vector<line> lines;
  size_t uniques;  // how many of the record's lines are met once
};

void PrintTo(const RingRow& r, std::ostream* os) { *os << r.name; }

std::vector<RingRow> ringRows() {
  std::vector<RingRow> r;
  r.push_back({"OneLine", {{10, 7}}, 1});
  r.push_back({"ChecksumsSharingTheirFirstByteAreNoRepeat", sameLowByte(1, 10), 10});
  {
    auto ls = sameLowByte(1, 10);
    ls.push_back(ls[3]);
    r.push_back({"ARepeatAmongChecksumsSharingTheirFirstByte", ls, 9});
  }
  r.push_back({"SameChecksumOtherLength", {{40, 0x15a}, {41, 0x15a}, {40, 0x25a}}, 3});
  {
    // More lines than the ring holds: the record's lines lie in two runs
    // of the ring, and a repeat spans them.
    auto ls = sameLowByte(1, kRecordLines + 30);
    ls.push_back(ls[kRecordLines + 2]);
    ls.push_back(ls[45]);
    r.push_back({"RepeatsAcrossTheRingsWrap", ls, kRecordLines - 4});
  }
  {
    // The newest lines repeat: evidence comes from further back.
    auto ls = sameLowByte(1, kRecordLines + 5);
    for (int i = 0; i < 4; ++i) ls.push_back({12, 0x99, true});
    ls.push_back({1, 0x0a, false});
    r.push_back({"NewestLinesRepeatedOrWithoutContent", ls, kRecordLines - 4});
  }
  return r;
}

class LineRecordRingTest : public ::testing::TestWithParam<RingRow> {};

TEST_P(LineRecordRingTest, LikesAreFoundAsByReadingEveryEntry) {
  const RingRow& row = GetParam();
  const lineRecord rec = recordOf(row.lines);
  size_t uniques = 0;
  for (size_t i = 0; i < rec.size(); ++i) {
    EXPECT_EQ(rec.unique(i), plainUnique(rec, i)) << "line " << i;
    uniques += rec.unique(i) ? 1 : 0;
  }
  EXPECT_EQ(uniques, row.uniques);
  EXPECT_EQ(rec.tail(), plainTail(rec));
  // A copy, and the record of a prefix, look alike.
  const lineRecord copy = rec;
  EXPECT_EQ(copy.tail(), rec.tail());
  const lineRecord head = rec.prefix(rec.size() / 2 + 1);
  for (size_t i = 0; i < head.size(); ++i) EXPECT_EQ(head.unique(i), plainUnique(head, i)) << "prefix line " << i;
  EXPECT_EQ(head.tail(), plainTail(head));
}

// The tail a record found is forgotten by the next push, whether the line
// is new, repeats one, or grows the newest (a line in pieces), and by a
// clear: asked after each, it is the tail read off every entry.
TEST_P(LineRecordRingTest, TheTailFoundIsForgottenByEachChange) {
  const RingRow& row = GetParam();
  lineRecord rec;
  int64_t at = 0;
  for (const line& l : row.lines) {
    rec.push({at, l.len | (l.content ? lineSum::kContent : 0U), l.sum});
    ASSERT_EQ(rec.tail(), plainTail(rec)) << "after the line at " << at;
    // The newest line grown in place, then back as it was.
    rec.push({at, (l.len + 1) | lineSum::kContent, l.sum ^ 0x100});
    ASSERT_EQ(rec.tail(), plainTail(rec)) << "after the line at " << at << " grew";
    rec.push({at, (l.len + 2) | (l.content ? lineSum::kContent : 0U), l.sum});
    ASSERT_EQ(rec.tail(), plainTail(rec)) << "after the line at " << at << " grew again";
    at += l.len + 2;
  }
  rec.clear();
  EXPECT_EQ(rec.tail(), rec.size());
}

INSTANTIATE_TEST_SUITE_P(Rows, LineRecordRingTest, ::testing::ValuesIn(ringRows()),
                         [](const auto& info) { return info.param.name; });

TEST(SharedRecordTest, HoldersReadTheRecordAndLetGoAlone) {
  const lineRecord rec = recordOf(sameLowByte(1, 5));
  const sharedRecord a(rec);
  const sharedRecord b = a;
  EXPECT_TRUE(a.get() == rec);
  EXPECT_TRUE(b.get() == rec);
  EXPECT_EQ(a.end(), rec.end());
  sharedRecord c = b;
  c.clear();
  EXPECT_TRUE(c.get().empty());
  EXPECT_EQ(c.end(), 0);
  EXPECT_TRUE(b.get() == rec);
  EXPECT_TRUE(sharedRecord(lineRecord{}).get().empty());
}

// Every record handed out by the lines passed reads, whatever was passed
// after it, as the record that pushing the same lines made: across the
// renewals of the block the records share, a full record whose oldest
// lines drop, a line handed out in pieces (its entry replaced), and a
// start from a record or from none.
struct passedRow {
  const char* name;
  size_t before;  // lines of the record passed lines start from
  size_t after;   // lines passed
  bool piece;     // the first line passed is the record's last line grown
  size_t every = 1;  // a record is handed out after every this many lines
  // The lines of each record come as one run, oldest first, through the
  // lines pending for it (an acknowledgement run passes them so).
  bool runs = false;
  // From this many lines on, a record is handed out after every line (a
  // file gone quiet after a burst); 0: never.
  size_t quietAfter = 0;
};

class PassedLinesTest : public ::testing::TestWithParam<passedRow> {};

TEST_P(PassedLinesTest, EveryRecordHandedOutReadsAsTheRecordPushedAlike) {
  const passedRow& row = GetParam();
  lineRecord whole;
  int64_t at = 0;
  auto next = [&](size_t i) {
    const std::string line = "line " + std::to_string(i) + " of a writer\n";
    const lineSum l = SumOf(at, line);
    at += static_cast<int64_t>(line.size());
    return l;
  };
  for (size_t i = 0; i < row.before; ++i) whole.push(next(i));
  passedLines passed;
  passed.reset(whole);
  std::vector<std::pair<sharedRecord, lineRecord>> handedOut{{passed.share(), whole}};
  pendingLines<kTestRun> run;
  for (size_t i = 0; i < row.after; ++i) {
    lineSum l = next(row.before + i);
    if (i == 0 && row.piece && !whole.empty()) {
      const lineSum last = whole[whole.size() - 1];
      l = SumOf(last.start, std::string(static_cast<size_t>(last.len()) + 7, 'g'));
      at = l.end();
    }
    whole.push(l);
    if (row.runs) {
      if (run.full()) run.moveTo(passed);
      run.push(l);
    } else {
      passed.push(l);
    }
    const bool quiet = row.quietAfter != 0 && i >= row.quietAfter;
    if (quiet || (i + 1) % row.every == 0) {
      run.moveTo(passed);
      handedOut.emplace_back(passed.share(), whole);
    }
  }
  run.moveTo(passed);
  handedOut.emplace_back(passed.share(), whole);
  for (size_t i = 0; i < handedOut.size(); ++i) {
    const auto& [shared, expected] = handedOut[i];
    ASSERT_TRUE(shared.get() == expected) << "record handed out " << i;
    ASSERT_EQ(shared.end(), expected.end()) << "record handed out " << i;
    const sharedRecord copy = shared;
    ASSERT_TRUE(copy.get() == expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PassedLinesTest,
    ::testing::Values(passedRow{"NothingPassed", 5, 0, false}, passedRow{"AFewPassed", 5, 3, false},
                      passedRow{"AsManyAsABlockHolds", 5, kRecordDelta, false},
                      passedRow{"SeveralBlocks", 5, 3 * kRecordDelta + 1, false},
                      passedRow{"AFullRecordDropsItsOldest", kRecordLines, 2 * kRecordDelta + 5, false},
                      passedRow{"ALineGrownInPieces", 10, 4, true}, passedRow{"NoRecordBefore", 0, 6, false},
                      passedRow{"NoRecordBeforeAndSeveralBlocks", 0, 4 * kRecordDelta, false},
                      passedRow{"HandedOutEveryThirdLine", 5, 3 * kRecordDelta + 5, false, 3},
                      passedRow{"HandedOutABatchAtATime", 20, 400, false, 50},
                      passedRow{"HandedOutOnceAtTheEnd", 20, 200, false, 1000},
                      passedRow{"RunsOfABatch", 20, 400, false, 64, true},
                      passedRow{"RunsLongerThanARecord", 20, 400, false, kRecordLines + 9, true},
                      passedRow{"RunsOfManyBatches", 20, 800, false, 5 * kTestRun + 3, true},
                      passedRow{"RunsOfABlockAndOneMore", 5, 200, false, kRecordDelta + 1, true},
                      passedRow{"RunsStartingWithALineGrown", 10, 40, true, 7, true},
                      passedRow{"OneRunOfEveryLine", 0, 500, false, 1000, true},
                      passedRow{"RunsOfABatchThenLinesOneByOne", 20, 1400, false, 64, true, 1300},
                      passedRow{"ABacklogThenLinesOneByOne", 0, 700, false, 1000, true, 600}),
    [](const auto& info) { return std::string(info.param.name); });

// The record that takes lines as they waited (a reader's handed record
// looked at now and then, a record given runs of lines, or all of them at
// once) is, at every look and after it, the record that pushing and
// settling each line made: over lines handed out in pieces, a piece
// shorter than the one before (a line begun again), lines too long for the
// footer's span, and more lines between two looks than a run or a record
// holds.
struct pendingRow {
  const char* name;
  size_t before;      // lines pushed before
  size_t lines;       // lines pushed after
  size_t every;       // the record is looked at after every this many
  size_t pieceEvery;  // every this many lines come in three growing pieces (0: none)
  size_t longEvery;   // every this many lines is longer than kFooterSpan (0: none)
  bool shorterPiece = false;  // a piece is followed by a shorter one at its start
};

void PrintTo(const pendingRow& r, std::ostream* os) { *os << r.name; }

// The entries of line i from `at` on (its pieces, then the line), moving `at` past it.
std::vector<lineSum> entriesOf(const pendingRow& row, size_t i, int64_t& at) {
  const bool longLine = row.longEvery != 0 && i % row.longEvery == row.longEvery - 1;
  const auto len = static_cast<uint32_t>(longLine ? kFooterSpan + 4000 : 30 + (i * 37) % 300);
  const auto sum = static_cast<uint32_t>(i * 2654435761U);
  std::vector<lineSum> out;
  if (row.pieceEvery != 0 && i % row.pieceEvery == 0) {
    out.push_back({at, len / 3, sum ^ 1});
    if (row.shorterPiece) out.push_back({at, len / 4, sum ^ 2});
    out.push_back({at, len / 2, sum ^ 3});
  }
  out.push_back({at, len | lineSum::kContent, sum});
  at += len;
  return out;
}

class PendingLinesTest : public ::testing::TestWithParam<pendingRow> {};

TEST_P(PendingLinesTest, TheRecordTakingWaitingLinesIsTheOnePushedLineByLine) {
  const pendingRow& row = GetParam();
  int64_t at = 0;
  lineRecord whole;
  for (size_t i = 0; i < row.before; ++i)
    for (const lineSum& l : entriesOf(row, i, at)) whole.push(l);
  handedRecord handed;
  handed = whole;
  lineRecord byRuns = whole, byAll = whole;
  pendingLines<kLongRun> run;
  std::vector<lineSum> all;
  auto same = [](const lineRecord& got, const lineRecord& want) {
    return got == want && got.encode() == want.encode() && got.tail() == want.tail() &&
           got.TailFrom() == want.TailFrom() && got.firstCompared() == want.firstCompared();
  };
  for (size_t i = 0; i < row.lines; ++i) {
    for (const lineSum& l : entriesOf(row, row.before + i, at)) {
      whole.push(l);
      handed.push(l);
      if (run.full()) run.moveTo(byRuns);
      run.push(l);
      all.push_back(l);
    }
    if ((i + 1) % row.every != 0 && i + 1 != row.lines) continue;
    ASSERT_TRUE(same(handed.get(), whole)) << "after line " << i;
    run.moveTo(byRuns);
    ASSERT_TRUE(run.empty());
    ASSERT_TRUE(same(byRuns, whole)) << "after line " << i;
    byAll.pushAll(all.data(), all.size());
    all.clear();
    ASSERT_TRUE(same(byAll, whole)) << "after line " << i;
    if (i % 3 == 0) handed.trim();
  }
  ASSERT_FALSE(whole.empty());
  // A record given again drops the lines that waited for the one before.
  handed.push({at, 10 | lineSum::kContent, 7});
  handed = whole.prefix(3);
  EXPECT_TRUE(same(handed.get(), whole.prefix(3)));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PendingLinesTest,
    ::testing::Values(pendingRow{"EveryLineLookedAt", 5, 100, 1, 0, 0},
                      pendingRow{"FewerThanARecordBetweenLooks", 5, 300, kRecordLines - 1, 0, 0},
                      pendingRow{"AsManyAsARecordBetweenLooks", 5, 300, kRecordLines, 0, 0},
                      pendingRow{"ManyMoreThanARecordBetweenLooks", 30, 2000, 500, 0, 0},
                      pendingRow{"AsManyAsARunBetweenLooks", 30, 500, kLongRun, 0, 0},
                      pendingRow{"NoRecordBefore", 0, 200, 150, 0, 0},
                      pendingRow{"LinesInPieces", 10, 500, 90, 3, 0},
                      pendingRow{"EveryLineInPieces", 10, 400, 100, 1, 0},
                      pendingRow{"APieceBegunAgainShorter", 10, 400, 100, 2, 0, true},
                      pendingRow{"LinesLongerThanTheFooterSpan", 10, 400, 100, 0, 37},
                      pendingRow{"LongLinesInPieces", 10, 400, 80, 5, 7},
                      pendingRow{"LongLinesLookedAtOften", 10, 200, 3, 4, 11}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::pipeline::input::file::reader
