// The start position: stored rows checked by checksums, the in-process
// watermark, start-overs with their reset writes, and the ownership of rows
// between readers of one file and output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "pipeline/errors.h"
#include "pipeline/input/file/reader/reader.h"
#include "pipeline/input/file/reader/reader_testutil.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::input::file::reader {
namespace { inline namespace QUORVAND_UNITY_ID {

using testsupport::LogCapture;
using namespace std::chrono_literals;

// Pins down where a reader begins in a file and which reader may write that file's stored row. The
// tests put a row in the store, start a reader through the fixture, then compare its position, the
// events it gives and the row afterwards. Two sources decide a start: the row, checked against the
// file's size and leading bytes, and a watermark shared within the process per file identity and
// output. Because of that sharing, some tests clear the watermarks before a second start, or the
// position in memory could decide instead of the row.
const char* kLogger = "quorvand/pipeline/input/file";

// n lines of exactly `width` bytes (newline included), numbered so that
// different seeds give different leading bytes.
std::string lines(int n, int width, char seed = 'a') {
  std::string out;
  for (int i = 0; i < n; ++i) {
    std::string l = std::string(1, seed) + std::to_string(i);
    // resize cuts as well as pads, so width - 1 must have room for the seed and the number, or
    // lines become alike. lines(3, 20) gives a0, a1 and a2, each filled with dots to 19 bytes
    // before the newline.
    l.resize(static_cast<size_t>(width - 1), '.');
    out += l + "\n";
  }
  return out;
}

class ReaderPositionTest : public testing::ReaderTest {};

TEST_F(ReaderPositionTest, ResumesAtTheStoredPositionWhenTheChecksumMatches) {
  LogCapture logs(kLogger, "debug");
  std::string content = lines(16, 50);  // 800 bytes
  auto f = Open(Write("a.log", content));
  PutRow(f, {.Pos = 500, .CheckSum = Checksum(content.substr(0, 128)), .State = db::RowState::kOpen});
  auto r = Started(f);
  EXPECT_EQ(r->ReadPos(), 500);
  EXPECT_EQ(r->AckedPos(), 500);
  EXPECT_EQ(r->Checksum(), Checksum(content.substr(0, 128)));
  auto events = ReadAll(*r);
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[0]->FileInfo.Pos, 500);
  EXPECT_EQ(events[0]->Message.view(), content.substr(500, 50));
  EXPECT_EQ(logs.Count("DEBUG", r->id() + "(a.log) - setPos: starting at pos=500, file=" + f->Path), 1) << logs.Text();
}

TEST_F(ReaderPositionTest, StartsOverAndWritesZeroWhenTheFileIsShorterThanTheRow) {
  std::string content = lines(8, 50);  // 400 bytes
  auto f = Open(Write("a.log", content));
  // The checksum is that of the file as it is now, so only the size can refuse this row: 400 bytes
  // cannot hold position 500.
  PutRow(f, {.Pos = 500, .CheckSum = Checksum(content.substr(0, 128)), .State = db::RowState::kOpen});
  auto r = Started(f);
  EXPECT_EQ(r->ReadPos(), 0);
  db::FileAckPoint row = Row(f);
  EXPECT_EQ(row.Pos, 0) << "written before anything is read";
  EXPECT_EQ(row.CheckSum, Checksum(content.substr(0, 128)));
  EXPECT_EQ(row.State, db::RowState::kOpen);
  EXPECT_EQ(ReadAll(*r).size(), 8u);
}

TEST_F(ReaderPositionTest, StartsOverWhenTheLeadingBytesChanged) {
  LogCapture logs(kLogger, "debug");
  std::string old = lines(16, 50, 'a');
  // 1000 bytes, more than the stored 500, so the size raises no doubt and the changed leading
  // bytes alone force the start-over.
  std::string fresh = lines(20, 50, 'b');
  auto f = Open(Write("a.log", fresh));
  PutRow(f, {.Pos = 500, .CheckSum = Checksum(old.substr(0, 128)), .State = db::RowState::kOpen});
  auto r = Started(f);
  EXPECT_EQ(r->ReadPos(), 0);
  EXPECT_EQ(Row(f).Pos, 0);
  EXPECT_EQ(Row(f).CheckSum, Checksum(fresh.substr(0, 128)));
  EXPECT_EQ(logs.Count(fmt::format("checksum mismatch - stored={} calculated={}, treating as new file",
                                   Checksum(old.substr(0, 128)), Checksum(fresh.substr(0, 128)))),
            1);
}

// A file truncated and written again while no reader ran, under a row
// saved without the record of its last lines (a row of an older version):
// read from its start, and said at WARN as with a record.
struct StoppedRow {
  std::string name;
  std::string content;  // the file now
  db::FileAckPoint row;
  bool warned;
};
// googletest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of
// StoppedRow. Without it a failing case would be shown as raw bytes instead of its name.
void PrintTo(const StoppedRow& r, std::ostream* os) { *os << r.name; }
class ReaderStoppedRowTest : public ReaderPositionTest, public ::testing::WithParamInterface<StoppedRow> {};

TEST_P(ReaderStoppedRowTest, ATruncationFoundAtAStartIsWarned) {
  const StoppedRow& c = GetParam();
  LogCapture logs(kLogger, "debug");
  auto f = Open(Write("a.log", c.content));
  PutRow(f, c.row);
  auto r = Started(f);
  EXPECT_EQ(r->ReadPos(), 0);
  EXPECT_EQ(logs.Count("was truncated and written again since position"), c.warned ? 1 : 0) << logs.Text();
}

// The name of each row becomes the end of its test's name through the lambda, so names must be
// unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Rows, ReaderStoppedRowTest,
    ::testing::Values(
        StoppedRow{"ShorterThanTheRow", lines(8, 50),
                   {.Pos = 500, .CheckSum = Checksum(lines(8, 50).substr(0, 128)), .State = db::RowState::kOpen}, true},
        StoppedRow{"LeadingBytesChanged", lines(20, 50, 'b'),
                   {.Pos = 500, .CheckSum = Checksum(lines(16, 50, 'a').substr(0, 128)), .State = db::RowState::kOpen},
                   true},
        StoppedRow{"ShortFileWithAnotherPrefix", lines(3, 20),
                   {.Pos = 40, .Prefix = Checksum("something else"), .State = db::RowState::kOpen}, true},
        // Nothing to compare: the row proves no truncation.
        StoppedRow{"ShortFileWithoutChecksumOrPrefix", lines(3, 20), {.Pos = 40, .State = db::RowState::kOpen}, false}),
    [](const auto& info) { return info.param.name; });

TEST_F(ReaderPositionTest, ShortFileResumesThroughItsPrefixChecksum) {
  std::string content = lines(3, 20);  // 60 bytes
  auto path = Write("a.log", content);
  auto f = Open(path);
  // The file is too short for a checksum over 128 bytes, so the row is proved by Prefix instead,
  // the sum over exactly the bytes before Pos, here 0 to 40.
  PutRow(f, {.Pos = 40, .Prefix = Checksum(content.substr(0, 40)), .State = db::RowState::kOpen});
  auto r = Started(f);
  EXPECT_EQ(r->ReadPos(), 40);
  EXPECT_EQ(r->Checksum(), 0u);
  // The file grows past the checksum size: its checksum is computed from
  // the leading bytes held since the start plus the new ones.
  std::string more = lines(6, 20, 'z');
  // 60 + 120 bytes make 180, and from 40 on that is seven lines of 20. The checksum then takes the
  // 60 old bytes and 68 of the new ones, including 0 to 40, which this reader never gives out as
  // events.
  Append(path, more);
  auto events = ReadAll(*r);
  ASSERT_EQ(events.size(), 7u);
  EXPECT_EQ(events[0]->FileInfo.Pos, 40);
  std::string whole = content + more;
  EXPECT_EQ(r->Checksum(), Checksum(whole.substr(0, 128)));
  testing::AckThrough(events, events.size() - 1);
  EXPECT_EQ(Row(f).CheckSum, Checksum(whole.substr(0, 128)));
}

TEST_F(ReaderPositionTest, ShortFileWithAnotherPrefixStartsOver) {
  std::string content = lines(3, 20);
  auto f = Open(Write("a.log", content));
  // Position 40 lies inside the 60 bytes, so the size check passes and only the prefix refuses the
  // row.
  PutRow(f, {.Pos = 40, .Prefix = Checksum("something else"), .State = db::RowState::kOpen});
  auto r = Started(f);
  EXPECT_EQ(r->ReadPos(), 0);
  EXPECT_EQ(Row(f).Pos, 0);
}

TEST_F(ReaderPositionTest, ShortFileResumedAtItsPrefixWritesThePrefixAgain) {
  std::string content = lines(3, 20);
  auto f = Open(Write("a.log", content));
  PutRow(f, {.Pos = 20, .Prefix = Checksum(content.substr(0, 20)), .State = db::RowState::kOpen});
  auto r = Started(f);
  ASSERT_EQ(r->ReadPos(), 20);
  auto events = ReadAll(*r);
  ASSERT_EQ(events.size(), 2u);
  // This event ends at 40. The new prefix has to cover 0 to 40 although reading began at 20: a sum
  // over only the bytes read since the start would make the next start refuse the row.
  events[0]->Ack();
  EXPECT_EQ(Row(f).Pos, 40);
  EXPECT_EQ(Row(f).Prefix, Checksum(content.substr(0, 40))) << "the leading bytes were gathered from the start";
}

TEST_F(ReaderPositionTest, RowWithoutChecksumOrPrefixBelowTheChecksumSizeStartsOver) {
  auto f = Open(Write("a.log", lines(3, 20)));
  // The same position resumes at 40 when a matching prefix is stored. With neither sum, nothing
  // shows that the bytes before 40 are the ones read earlier.
  PutRow(f, {.Pos = 40, .State = db::RowState::kOpen});
  auto r = Started(f);
  EXPECT_EQ(r->ReadPos(), 0);
}

TEST_F(ReaderPositionTest, RowWithoutChecksumBeyondTheChecksumSizeTakesTheComputedOne) {
  std::string content = lines(100, 50);  // 5000 bytes
  auto f = Open(Write("a.log", content));
  // Past the first 128 bytes a row without a checksum is believed, unlike the one at position 40
  // in the test before.
  PutRow(f, {.Pos = 4100, .State = db::RowState::kOpen});
  auto r = Started(f);
  EXPECT_EQ(r->ReadPos(), 4100);
  EXPECT_EQ(Row(f).Pos, 4100);
  EXPECT_EQ(Row(f).CheckSum, Checksum(content.substr(0, 128))) << "the row is written again with it";
}

TEST_F(ReaderPositionTest, SettledRowIsWrittenOpenWhenResumed) {
  std::string content = lines(16, 50);
  const uint64_t sum = Checksum(content.substr(0, 128));
  auto f = Open(Write("a.log", content));
  PutRow(f, {.Pos = 500, .CheckSum = sum, .State = db::RowState::kSettled});
  auto r = Started(f);
  EXPECT_EQ(r->ReadPos(), 500);
  EXPECT_EQ(Row(f).State, db::RowState::kOpen);
  EXPECT_TRUE(r->Persisted());

  // The first start left a watermark and turned the row to kOpen. Both are undone, so that the
  // second start meets the settled row alone; with NoRowState it resumes at the same position but
  // leaves the state as stored.
  WatermarkStore().clearForTest();
  PutRow(f, {.Pos = 500, .CheckSum = sum, .State = db::RowState::kSettled});
  auto s = Started(f, {.NoRowState = true});
  EXPECT_EQ(s->ReadPos(), 500);
  EXPECT_EQ(Row(f).State, db::RowState::kSettled);
}

TEST_F(ReaderPositionTest, NoRowStartsAtZeroAndWritesIt) {
  LogCapture logs(kLogger, "debug");
  auto f = Open(Write("a.log", lines(3, 50)));
  auto r = Started(f);
  EXPECT_EQ(r->ReadPos(), 0);
  EXPECT_TRUE(Row(f).Found);
  EXPECT_EQ(Row(f).Pos, 0);
  EXPECT_EQ(logs.Count("no stored position, starting from 0"), 1);
}

// The reset of a start is handed to the saver, never waited for: a file
// whose write fails is read from its start at once, the failure is told,
// and the row is written once the store answers again.
TEST_F(ReaderPositionTest, AFailedResetWriteIsToldAndTriedAgainWhileTheFileIsRead) {
  struct startCase {
    const char* name;
    std::optional<db::FileAckPoint> stored;
  };
  const startCase cases[] = {
      {"no row", std::nullopt},
      {"a row of other first bytes", db::FileAckPoint{.Pos = 500, .CheckSum = 12345, .State = db::RowState::kOpen}},
  };
  const std::string content = lines(16, 50);
  for (const startCase& c : cases) {
    SCOPED_TRACE(c.name);
    WatermarkStore().clearForTest();
    auto f = Open(Write(std::string(c.name) + ".log", content));
    if (c.stored) PutRow(f, *c.stored);
    LogCapture logs;
    // Set after the row is stored and before the reader starts, so the first write to fail is the
    // reset itself.
    store_->failSaves = true;
    auto r = Make(f);
    ASSERT_TRUE(r->Initialize(Ctx()));
    EXPECT_EQ(r->ReadPos(), 0);
    const auto events = ReadAll(*r);
    EXPECT_EQ(events.size(), 16u) << "read from its start while its row is not written";
    Saved();
    EXPECT_EQ(logs.Count("failed to save pos=0 of " + f->Path), 1) << logs.Text();
    // A failed write leaves the store as it was: still no row in the first case, still 500 in the
    // second.
    EXPECT_EQ(Row(f).Found, c.stored.has_value());
    if (c.stored) {
      EXPECT_EQ(Row(f).Pos, 500);
    }

    store_->failSaves = false;
    // No event has been acknowledged, so a row at 0 after this can come only from the reset being
    // tried again.
    clock_.Advance(1h);
    const db::FileAckPoint row = Row(f);
    ASSERT_TRUE(row.Found);
    EXPECT_EQ(row.Pos, 0) << "written once the store answers";
    EXPECT_NE(row.CheckSum, 12345u);
  }
}

// A store that cannot answer is no "no row": the file was read before, and
// starting over sends its lines again, which the operator is told.
TEST_F(ReaderPositionTest, UnreadableStoreStartsOverAndSaysSoAtWarn) {
  LogCapture logs(kLogger, "info");
  auto f = Open(Write("a.log", lines(16, 50)));
  // A failed look-up does not fail the start: the reader is still handed out, at 0, with exactly
  // one warning.
  store_->failReads = true;
  auto r = Started(f);
  EXPECT_EQ(r->ReadPos(), 0);
  EXPECT_EQ(logs.CountLevel("WARN"), 1) << logs.Text();
  EXPECT_EQ(logs.Count("failed to look up the saved position of " + f->Path +
                                   " in the ack database: it is read from its start, and lines sent before are "
                                   "sent again. the store cannot be read"),
            1)
      << logs.Text();
}

TEST_F(ReaderPositionTest, ANewReaderStartsAtTheWatermarkBeyondTheRow) {
  LogCapture logs(kLogger, "debug");
  std::string content = lines(10, 100);  // 1000 bytes
  auto f = Open(Write("a.log", content));
  auto a = Started(f, {.AckWriteInterval = 1h});
  auto events = ReadAll(*a);
  testing::AckThrough(events, 4);
  EXPECT_EQ(Row(f).Pos, 500);
  for (int i = 5; i < 9; ++i) events[i]->Ack();
  EXPECT_EQ(a->AckedPos(), 900);
  EXPECT_EQ(Row(f).Pos, 500) << "within the write interval";

  auto b = Started(f);
  EXPECT_EQ(b->ReadPos(), 900);
  EXPECT_EQ(logs.Count("watermark advances seek from 500 to 900 (file=" + f->Path + ")"), 1) << logs.Text();
  auto rest = ReadAll(*b);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0]->FileInfo.Pos, 900);
}

TEST_F(ReaderPositionTest, AWatermarkBeyondTheFileMeansATruncationSinceItWasRead) {
  std::string content = lines(10, 100);
  auto path = Write("a.log", content);
  auto f = Open(path);
  auto a = Started(f, {.AckWriteInterval = 1h});
  auto events = ReadAll(*a);
  testing::AckThrough(events, 4);
  for (int i = 5; i < 9; ++i) events[i]->Ack();
  ASSERT_EQ(Row(f).Pos, 500);
  // 700 lies between the row and the watermark. The row at 500 with unchanged leading bytes would
  // still pass its checks; only the watermark at 900 shows that the file was cut. Seven lines of
  // 100 bytes are left to read from 0.
  Truncate(path, 700);

  auto b = Started(f);
  EXPECT_EQ(b->ReadPos(), 0);
  EXPECT_EQ(Row(f).Pos, 0);
  EXPECT_TRUE(a->Orphaned()) << "the truncation took a new generation";
  EXPECT_FALSE(b->Orphaned());
  EXPECT_EQ(ReadAll(*b).size(), 7u);
}

TEST_F(ReaderPositionTest, StartOverMarkSupersedesTheReaderAndTheNextStartsFromTheRow) {
  std::string content = lines(10, 100);
  auto f = Open(Write("a.log", content));
  auto a = Started(f, {.AckWriteInterval = 1h});
  auto events = ReadAll(*a);
  testing::AckThrough(events, 2);
  ASSERT_EQ(Row(f).Pos, 300);
  EXPECT_FALSE(a->Orphaned());

  // The mark names a file and an output, not a reader, yet the running reader is orphaned at once.
  // From here on its acknowledgements move only its own position.
  StartOverMark(f->ID, "splunk");
  EXPECT_TRUE(a->Orphaned());
  testing::AckThrough(events, 6);
  EXPECT_EQ(a->AckedPos(), 700) << "its own acknowledgements still count";
  a->persistAcked();
  EXPECT_EQ(Row(f).Pos, 300) << "but it writes nothing";

  auto b = Started(f);
  EXPECT_EQ(b->ReadPos(), 300);
}

TEST_F(ReaderPositionTest, EvictedWatermarkIsPutBackBeforeTheNextWrite) {
  std::string content = lines(10, 100);
  auto f = Open(Write("a.log", content));
  // With an interval of 1ns the first acknowledgement is written at once, and the later ones once
  // the test has advanced the clock.
  auto a = Started(f, {.AckWriteInterval = 1ns});
  auto events = ReadAll(*a);
  events[0]->Ack();
  ASSERT_EQ(Row(f).Pos, 100);
  auto& store = WatermarkStore();
  auto mine = store.current(f->ID, "splunk");
  ASSERT_NE(mine, nullptr);

  store.evictForTest(f->ID, "splunk");
  // Orphaned() is more than a query: when the watermark is missing but the row is still what this
  // reader wrote, it puts the watermark back. The check on the next line depends on this call.
  EXPECT_FALSE(a->Orphaned()) << "the row is still what it wrote";
  EXPECT_EQ(store.current(f->ID, "splunk"), mine) << "asking put it back";

  store.evictForTest(f->ID, "splunk");
  clock_.Advance(1s);
  events[1]->Ack();
  EXPECT_EQ(Row(f).Pos, 200) << "the write put the watermark back first";
  EXPECT_EQ(store.current(f->ID, "splunk"), mine);

  // Evicted again, and meanwhile someone else wrote the row.
  store.evictForTest(f->ID, "splunk");
  // The reader last wrote 200, so a row at 50 shows another writer. Saving 300 now would overwrite
  // that writer's position, so the reader counts the acknowledgement for itself and gives up the
  // row.
  PutRow(f, {.Pos = 50, .CheckSum = 0, .State = db::RowState::kOpen});
  clock_.Advance(1s);
  events[2]->Ack();
  EXPECT_EQ(a->AckedPos(), 300);
  EXPECT_EQ(Row(f).Pos, 50) << "the reader stopped writing";
  EXPECT_TRUE(a->Orphaned());
  EXPECT_EQ(store.current(f->ID, "splunk"), nullptr);
}

TEST_F(ReaderPositionTest, EvictedWatermarkWhosePairWasTakenMeanwhileIsNotPutBack) {
  auto f = Open(Write("a.log", lines(10, 100)));
  auto a = Started(f, {.AckWriteInterval = 1ns});
  auto events = ReadAll(*a);
  auto& store = WatermarkStore();
  store.evictForTest(f->ID, "splunk");
  // The row still holds the 0 this reader wrote, so comparing rows would find nothing amiss; it is
  // the pair now belonging to another watermark that stops the reader. Otherwise two readers could
  // write one row.
  auto other = store.Lookup(f->ID, "splunk");  // a reader built later took the pair
  events[0]->Ack();
  EXPECT_EQ(a->AckedPos(), 100);
  EXPECT_EQ(Row(f).Pos, 0) << "only the start-over write of the start";
  EXPECT_TRUE(a->Orphaned());
  EXPECT_EQ(store.current(f->ID, "splunk"), other);
}

TEST_F(ReaderPositionTest, StoreLookupEvictsOneEntryOnlyWhenFull) {
  auto& store = WatermarkStore();
  std::vector<std::shared_ptr<watermark>> held;
  // held keeps an evicted watermark alive, so that its flag can be read and it can be restored
  // below. The store has to be empty before this loop, or it would be full early and evict during
  // the fill.
  for (uint64_t i = 0; i < kMaxWatermarks; ++i) held.push_back(store.Lookup({2, i, 2}, "x"));
  EXPECT_EQ(store.Size(), kMaxWatermarks);
  EXPECT_EQ(store.Lookup({2, 0, 2}, "x"), held[0]) << "an existing pair is found, nothing is evicted";
  EXPECT_EQ(store.Size(), kMaxWatermarks);
  auto fresh = store.Lookup({3, 0, 3}, "x");
  EXPECT_EQ(store.Size(), kMaxWatermarks);
  EXPECT_EQ(store.current({3, 0, 3}, "x"), fresh);
  EXPECT_EQ(fresh->generation.load(), 0u);
  int evicted = 0;
  // Which entry had to leave is not fixed, so all are searched and only their number is pinned.
  // Its evicted flag is set on leaving and cleared again by restore.
  for (uint64_t i = 0; i < kMaxWatermarks; ++i) {
    if (store.current({2, i, 2}, "x") == nullptr) {
      ++evicted;
      EXPECT_TRUE(held[i]->evicted.load());
      EXPECT_TRUE(store.restore({2, i, 2}, "x", held[i])) << "a missing pair takes its watermark back";
      EXPECT_FALSE(held[i]->evicted.load());
    }
  }
  EXPECT_EQ(evicted, 1);
  // Passes when restore refuses the foreign watermark, and also when it returns true but pair 5
  // still has its own. What may not happen is that a present watermark is replaced by another.
  EXPECT_FALSE(store.restore({2, 5, 2}, "x", std::make_shared<watermark>()) &&
               store.current({2, 5, 2}, "x") != held[5]);
}

TEST_F(ReaderPositionTest, TwoOutputsOfOneFileKeepTheirOwnRows) {
  auto f = Open(Write("a.log", lines(4, 50)));
  auto a = Started(f, {}, "splunk");
  auto b = Started(f, {}, "elasticsearch");
  // Each context names the output of its reader. Both read the same four lines; four acknowledged
  // give 200 and one gives 50, which a row kept per file alone could not hold side by side.
  auto ea = ReadAll(*a, Ctx("splunk"));
  auto eb = ReadAll(*b, Ctx("elasticsearch"));
  testing::AckThrough(ea, 3);
  eb[0]->Ack();
  EXPECT_EQ(Row(f, "splunk").Pos, 200);
  EXPECT_EQ(Row(f, "elasticsearch").Pos, 50);
}

TEST_F(ReaderPositionTest, RenamedFileResumesFromItsRowAndAFileInItsPlaceStartsAtZero) {
  std::string content = lines(16, 50);
  auto path = Write("a.log", content);
  auto f = Open(path);
  auto a = Started(f);
  auto events = ReadAll(*a);
  testing::AckThrough(events, 9);
  ASSERT_EQ(Row(f).Pos, 500);
  a.reset();
  events.clear();
  ASSERT_TRUE(f->Close());

  std::filesystem::rename(path, path + ".1");
  WatermarkStore().clearForTest();  // as in a new process
  auto moved = Open(path + ".1");
  EXPECT_EQ(moved->ID, f->ID) << "a rename inside the directory keeps the identity";
  auto b = Started(moved);
  EXPECT_EQ(b->ReadPos(), 500);

  std::string fresh = lines(20, 50, 'n');
  // The renamed file still exists, so the file system cannot give its inode to the new one. The
  // new file has 1000 bytes, so its size alone would not rule out the old position 500.
  Write("a.log", fresh);
  auto replaced = Open(path);
  EXPECT_NE(replaced->ID, f->ID);
  auto c = Started(replaced);
  EXPECT_EQ(c->ReadPos(), 0);
  auto all = ReadAll(*c);
  ASSERT_EQ(all.size(), 20u);
  EXPECT_EQ(all[0]->Message.view(), fresh.substr(0, 50));
}

TEST_F(ReaderPositionTest, StoppedShortOnlyAfterADrainReachedTheEnd) {
  auto path = Write("a.log", lines(2, 50));
  auto f = Open(path);
  auto r = Started(f);
  ReadAll(*r);
  EXPECT_FALSE(r->StoppedShort());
  auto ctx = Ctx();
  // The earlier ReadAll also reached the end, but without draining. This context makes the next
  // call a drain that finds nothing left, and as long as the file does not grow the reader has not
  // stopped short.
  ctx.Closing = ctx.Draining = true;
  (void)r->Next(ctx);
  EXPECT_FALSE(r->StoppedShort());
  Append(path, "more\n");
  // Nothing is read between the append and this call, so the answer has to come from the file as
  // it is now: 105 bytes, of which 100 were read.
  EXPECT_TRUE(r->StoppedShort());
}

}}  // namespace
}  // namespace quorvand::pipeline::input::file::reader
