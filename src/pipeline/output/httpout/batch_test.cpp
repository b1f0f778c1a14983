#include "pipeline/output/httpout/batch.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "pipeline/output/httpout/httpout_testutil.h"
#include "pipeline/output/httpout/parallel_gzip.h"
#include "pipeline/output/httpout/payload.h"
#include "tests/support/process.h"

namespace quorvand::pipeline::output::httpout {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

Record rec(std::string payload, std::string ackID = "", std::function<void()> ack = nullptr,
           core::WallTime t = {}) {
  Record r;
  r.Payload = std::move(payload);
  r.Meta.AckID = std::move(ackID);
  r.Meta.Ack = std::move(ack);
  r.Meta.Time = t;
  r.Meta.RawBytes = static_cast<int64_t>(r.Payload.size()) + 1;
  return r;
}

std::string gunzip(std::string_view gz) { return testutil::GunzipOneMember(gz); }

std::vector<std::string> payloads(const Batch& b) {
  std::vector<std::string> out;
  for (int i = 0; i < b.WireCount(); ++i) out.push_back(b.WireRecord(i).Payload);
  return out;
}

TEST(BatchTest, BodyAtLevelZeroIsTheConcatenationAndAtSixAGzipStreamOfIt) {
  for (int level : {0, 6}) {
    auto b = NewBatch("p", 0, {rec("abc"), rec(""), rec("defgh")}, level);
    EXPECT_EQ(b->WireCount(), 2);
    EXPECT_EQ(b->CohortCount(), 1);
    EXPECT_EQ(b->PayloadBytes(), 8);
    EXPECT_EQ(b->RawBytes(), 4 + 6);
    EXPECT_EQ(b->Payload(), "abcdefgh");
    auto body = b->Compressed();
    ASSERT_TRUE(body.has_value());
    if (level == 0) {
      EXPECT_EQ(*body, "abcdefgh");
      EXPECT_EQ(b->CompressedSize(), 8);
    } else {
      EXPECT_EQ(gunzip(*body), "abcdefgh");
      EXPECT_EQ(b->CompressedSize(), static_cast<int64_t>(body->size()));
    }
  }
}

TEST(BatchTest, CompressedIsMadeOnceAndAHalfCompressesOnlyItsOwnRecords) {
  auto b = NewBatch("p", 0, {rec("one"), rec("two"), rec("three")}, 6);
  auto first = b->Compressed();
  auto second = b->Compressed();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->data(), second->data()) << "the same stored body";
  auto [left, right] = b->SplitHalves();
  EXPECT_EQ(gunzip(*left->Compressed()), "one");
  EXPECT_EQ(gunzip(*right->Compressed()), "twothree");
  // Each half sums only its own records (raw bytes: payload plus one).
  EXPECT_EQ(left->PayloadBytes(), 3);
  EXPECT_EQ(left->RawBytes(), 4);
  EXPECT_EQ(right->PayloadBytes(), 8);
  EXPECT_EQ(right->RawBytes(), 4 + 6);
  EXPECT_FALSE(left->IsRoot());
  EXPECT_EQ(&left->State(), &b->State());
}

TEST(BatchTest, ConcurrentFirstCallsMakeOneBody) {
  std::string big(1 << 20, 'x');
  auto b = NewBatch("p", 0, {rec(big), rec(big)}, 1);
  std::vector<const char*> seen(4);
  {
    std::vector<std::jthread> ts;
    for (size_t i = 0; i < seen.size(); ++i) ts.emplace_back([&, i] { seen[i] = b->Compressed()->data(); });
  }
  for (const char* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_TRUE(b->HasBody());
}

TEST(BatchTest, PreparedHalvesAreTheOnesTheFirstSplitTakes) {
  auto b = NewBatch("p", 0, {rec("one"), rec(""), rec("two"), rec("three")}, 1);
  auto [pl, pr] = b->PrepareHalves();
  ASSERT_TRUE(pl && pr);
  EXPECT_FALSE(b->PrepareHalves().first) << "made once";
  (void)pr->Compressed();
  auto [l, r] = b->SplitHalves();
  EXPECT_EQ(l, pl);
  EXPECT_EQ(r, pr);
  EXPECT_TRUE(r->HasBody()) << "a body made ahead comes with the half";
  EXPECT_EQ(gunzip(*r->Compressed()), "twothree");
  auto [l2, r2] = b->SplitHalves();
  EXPECT_NE(l2, l) << "a later split makes halves of its own";
  EXPECT_EQ(payloads(*l2), payloads(*l));
  EXPECT_EQ(payloads(*r2), payloads(*r));

  auto split = NewBatch("p", 0, {rec("a"), rec("b")}, 1);
  (void)split->SplitHalves();
  EXPECT_FALSE(split->PrepareHalves().first) << "nothing is made ahead for a batch already split";
  EXPECT_FALSE(NewBatch("p", 0, {rec("a"), rec("")}, 1)->PrepareHalves().first) << "one wire record";
}

struct halvesCase {
  int n;
  int left;
  int right;
};

class SplitHalvesTest : public ::testing::TestWithParam<halvesCase> {};

TEST_P(SplitHalvesTest, FirstHalfTruncates) {
  std::vector<Record> rs;
  for (int i = 0; i < GetParam().n; ++i) rs.push_back(rec("r" + std::to_string(i)));
  auto b = NewBatch("p", 0, std::move(rs), 0);
  auto [l, r] = b->SplitHalves();
  EXPECT_EQ(l->WireCount(), GetParam().left);
  EXPECT_EQ(r->WireCount(), GetParam().right);
  if (r->WireCount() > 0) {
    EXPECT_EQ(r->WireRecord(0).Payload, "r" + std::to_string(GetParam().left));
  }
}

INSTANTIATE_TEST_SUITE_P(Counts, SplitHalvesTest,
                         ::testing::Values(halvesCase{5, 2, 3}, halvesCase{1, 0, 1}, halvesCase{2, 1, 1},
                                           halvesCase{4, 2, 2}));

struct editsCase {
  std::string name;
  std::vector<int> drop;
  std::vector<Replacement> replace;
  std::vector<std::string> want;  // payloads, or the error message
  bool fails;
};

class WithEditsTest : public ::testing::TestWithParam<editsCase> {};

TEST_P(WithEditsTest, ValidatesThenDerives) {
  const auto& c = GetParam();
  auto b = NewBatch("p", 0, {rec("p0", "a"), rec("p1", "b"), rec("p2", "c"), rec("p3", "d")}, 0);
  auto got = b->WithEdits(c.drop, c.replace);
  if (c.fails) {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.want[0]);
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(payloads(**got), c.want);
  EXPECT_FALSE((*got)->IsRoot());
  EXPECT_EQ(b->WireCount(), 4) << "the batch itself is unchanged";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WithEditsTest,
    ::testing::Values(
        editsCase{"DropOneReplaceTwo", {1}, {{2, "new"}}, {"p0", "new", "p3"}, false},
        editsCase{"RepeatedDropsAccepted", {1, 1}, {}, {"p0", "p2", "p3"}, false},
        editsCase{"DropOutOfRange", {4}, {}, {"drop index 4 out of range (4 wire records)"}, true},
        editsCase{"DropNegative", {-1}, {}, {"drop index -1 out of range (4 wire records)"}, true},
        editsCase{"ReplaceOutOfRange", {}, {{7, "x"}}, {"replace index 7 out of range (4 wire records)"}, true},
        editsCase{"DroppedAndReplaced", {1}, {{1, "x"}}, {"record 1 both dropped and replaced"}, true},
        editsCase{"EmptyReplacement", {}, {{2, ""}}, {"replace index 2 with an empty payload (use drop)"}, true},
        editsCase{"ReplacedTwice", {}, {{0, "x"}, {0, "y"}}, {"record 0 replaced twice"}, true}),
    [](const auto& info) { return info.param.name; });

TEST(BatchTest, ReplacedRecordKeepsItsMetadataAndOutlivesTheBatchItCameFrom) {
  auto b = NewBatch("p", 0, {rec("p0", "a"), rec("p1", "b"), rec("p2", "c")}, 0);
  auto edited = b->WithEdits(std::vector<int>{}, std::vector<Replacement>{{1, "NEW"}});
  ASSERT_TRUE(edited);
  auto again = (*edited)->WithEdits(std::vector<int>{0}, std::vector<Replacement>{});
  ASSERT_TRUE(again);
  edited->reset();
  EXPECT_EQ(payloads(**again), (std::vector<std::string>{"NEW", "p2"}));
  EXPECT_EQ((*again)->WireRecord(0).Meta.AckID, "b");
}

// A part the destination took whole gives its payloads back at level 0
// only, and never for the sealed batch: the sealed batch's sums and size,
// the other half and every record's metadata stay as they were.
struct releaseCase {
  const char* name;
  int level;
  bool root;  // release the sealed batch itself instead of its first half
  bool freed;
};

class ReleasePayloadsTest : public ::testing::TestWithParam<releaseCase> {};

TEST_P(ReleasePayloadsTest, FreesOnlyADerivedPartAtLevelZero) {
  const releaseCase& c = GetParam();
  const auto t = core::WallTime(std::chrono::seconds(1000));
  auto b = NewBatch("p", 0, {rec("aaaa", "A", nullptr, t), rec("bb"), rec("cccccc"), rec("d")}, c.level);
  auto [l, r] = b->SplitHalves();
  const std::vector<std::string> kept = payloads(*l);
  std::shared_ptr<Batch> part = c.root ? b : l;
  part->ReleasePayloads();
  if (c.freed) {
    EXPECT_EQ(payloads(*l), (std::vector<std::string>{"", ""}));
  } else {
    EXPECT_EQ(payloads(*l), kept);
  }
  EXPECT_EQ(payloads(*r), (std::vector<std::string>{"cccccc", "d"}));
  EXPECT_EQ(b->PayloadBytes(), 13);
  EXPECT_EQ(b->RawBytes(), 17);
  EXPECT_EQ(l->PayloadBytes(), 6);
  EXPECT_EQ(l->WireCount(), 2);
  EXPECT_EQ(l->WireRecord(0).Meta.AckID, "A");
  EXPECT_EQ(b->MinTime(), t);
  if (c.level == 0) {
    EXPECT_EQ(b->CompressedSize(), std::optional<int64_t>(13));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReleasePayloadsTest,
                         ::testing::Values(releaseCase{"HalfAtLevelZero", 0, false, true},
                                           releaseCase{"HalfAtLevelOne", 1, false, false},
                                           releaseCase{"SealedBatch", 0, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BatchTest, MinTime) {
  const core::WallTime t0{};
  const auto t1 = core::WallTime(std::chrono::seconds(1000));
  const auto t2 = core::WallTime(std::chrono::seconds(2000));
  const auto t3 = core::WallTime(std::chrono::seconds(3000));
  EXPECT_EQ(NewBatch("p", 0, {rec("a"), rec("b")}, 0)->MinTime(), t0);
  EXPECT_EQ(NewBatch("p", 0, {rec("a", "", nullptr, t3), rec("b", "", nullptr, t2)}, 0)->MinTime(), t2);
  auto b = NewBatch("p", 0, {rec("a", "", nullptr, t3), rec("", "c", nullptr, t1), rec("b", "", nullptr, t2)}, 0);
  EXPECT_EQ(b->MinTime(), t1) << "the cohort record's earlier time wins";
  auto [l, r] = b->SplitHalves();
  EXPECT_EQ(r->MinTime(), t1) << "a half counts the cohorts of the whole sealed batch";
}

// The sealed batch's MinTime, found at the seal, against the same records
// asked of a batch derived from it (which walks them): zero times are no
// times, a cohort record counts, and so does a time before the epoch.
struct minTimeCase {
  const char* name;
  std::vector<int64_t> wire;    // seconds, 0: no time
  std::vector<int64_t> cohort;  // seconds of the cohort records, sealed after the wire ones
  int64_t want;
};

class RootMinTimeTest : public ::testing::TestWithParam<minTimeCase> {};

TEST_P(RootMinTimeTest, FoundAtTheSealAsADerivedBatchFindsIt) {
  const minTimeCase& c = GetParam();
  std::vector<Record> sealed;
  auto at = [](int64_t s) { return s == 0 ? core::WallTime{} : core::WallTime(std::chrono::seconds(s)); };
  for (size_t i = 0; i < c.wire.size(); ++i) sealed.push_back(rec("w" + std::to_string(i), "", nullptr, at(c.wire[i])));
  for (size_t i = 0; i < c.cohort.size(); ++i) sealed.push_back(rec("", "c" + std::to_string(i), nullptr, at(c.cohort[i])));
  for (int level : {0, 1}) {
    auto b = NewBatch("p", 0, sealed, level);
    EXPECT_EQ(b->MinTime(), at(c.want)) << "level " << level;
    auto same = b->WithEdits({}, {});
    ASSERT_TRUE(same.has_value());
    EXPECT_FALSE((*same)->IsRoot());
    EXPECT_EQ((*same)->MinTime(), b->MinTime()) << "level " << level;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RootMinTimeTest,
    ::testing::Values(minTimeCase{"NoTimes", {0, 0}, {}, 0}, minTimeCase{"NoRecords", {}, {}, 0},
                      minTimeCase{"ZeroFirstIsSkipped", {0, 30, 20}, {}, 20},
                      minTimeCase{"EarliestInTheMiddle", {30, 10, 20, 0}, {}, 10},
                      minTimeCase{"CohortEarliest", {30, 20}, {0, 5}, 5},
                      minTimeCase{"OnlyCohortsHaveTimes", {0, 0}, {7, 9}, 7},
                      minTimeCase{"BeforeTheEpoch", {30, -40, 0}, {-5}, -40}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BatchTest, CallbacksOnePerIdentityAtItsFirstPositionHoldingTheLast) {
  std::string calls;
  auto f = [&calls](std::string s) { return [&calls, s] { calls += s; }; };
  auto b = NewBatch("p", 0,
                    {rec("1", "A", f("f1")), rec("2", "B", f("f2")), rec("", "A", f("f3")), rec("3", "", f("n1")),
                     rec("4", "", nullptr), rec("5", "", f("n2"))},
                    0);
  auto [l, r] = b->SplitHalves();
  for (const auto& fn : r->Callbacks()) fn();  // any batch of the tree gives the sealed batch's
  EXPECT_EQ(calls, "f3f2n1n2");
}

TEST(PayloadTest, GzipOutOfRangeLevelIsTheDefaultAndAnEmptySequenceIsAValidStream) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i % 37) + " of some log text\n";
  std::vector<std::string_view> parts{text};
  auto at42 = Gzip(42, parts);
  auto atDefault = Gzip(-1, parts);
  auto at6 = Gzip(6, parts);
  ASSERT_TRUE(at42 && atDefault && at6);
  EXPECT_EQ(*at42, *atDefault);
  EXPECT_EQ(*at42, *at6);
  EXPECT_EQ(gunzip(*at42), text);
  auto empty = Gzip(6, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(gunzip(*empty), "");
  for (int level : {-2, 0, 1, 9}) {
    auto gz = Gzip(level, parts);
    ASSERT_TRUE(gz);
    EXPECT_EQ(gunzip(*gz), text) << level;
  }
  // A pooled writer is reused for a second, different stream.
  auto again = Gzip(6, std::vector<std::string_view>{"abc", "def"});
  EXPECT_EQ(gunzip(*again), "abcdef");
}

TEST(PayloadTest, EncodePayloadReturnsTheBytesOrTheEncodersError) {
  auto ok = EncodePayload([](BufferedWriter& w) -> core::Result<void> {
    w.Write("{\"a\":");
    w.WriteByte('1');
    w.Write(std::string(5000, 'x'));
    w.WriteByte('}');
    return core::Ok();
  });
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "{\"a\":1" + std::string(5000, 'x') + "}");
  EXPECT_EQ(ok->capacity() < 5100, true);

  const core::Error boom("boom");
  auto bad = EncodePayload([&](BufferedWriter& w) -> core::Result<void> {
    w.Write("partial");
    return std::unexpected(boom);
  });
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().SameAs(boom));
  auto after = EncodePayload([](BufferedWriter& w) -> core::Result<void> {
    w.Write("clean");
    return core::Ok();
  });
  EXPECT_EQ(*after, "clean") << "a failed call leaves nothing behind";
}

TEST(PayloadTest, ScratchOfA100KiBRecordIsNotReused) {
  auto encode = [](size_t n, size_t* capacityBefore) {
    return EncodePayload([=](BufferedWriter& w) -> core::Result<void> {
      *capacityBefore = w.Capacity();
      w.Write(std::string(n, 'b'));
      return core::Ok();
    });
  };
  size_t cap = 0;
  ASSERT_TRUE(encode(40 * 1024, &cap));
  ASSERT_TRUE(encode(10, &cap));
  EXPECT_GE(cap, 40u * 1024) << "a scratch buffer up to 64 KiB goes back and is reused";
  ASSERT_TRUE(encode(100 * 1024, &cap));
  ASSERT_TRUE(encode(10, &cap));
  EXPECT_LE(cap, 64u * 1024) << "the 100 KiB scratch buffer was dropped";
}

// A large body compressed in parallel chunks is one gzip member that zlib
// and the gzip program both read back whole.
TEST(ParallelGzipTest, ChunksFormOneStandardMember) {
  std::vector<std::string> lines;
  size_t total = 0;
  for (int i = 0; total < 3 * (1u << 20) + 12345; ++i) {
    lines.push_back("2026-12-13T10:00:00Z level=info req=" + std::to_string(i * 7919 % 100003) +
                    " path=/api/v1/items/" + std::to_string(i % 977) + " took=" + std::to_string(i % 31) + "ms\n");
    total += lines.back().size();
  }
  std::vector<std::string_view> parts(lines.begin(), lines.end());
  std::string whole;
  for (auto p : parts) whole.append(p);
  for (int level : {1, 6, 9, -1}) {
    auto gz = gzipParallel(level, parts);
    ASSERT_TRUE(gz) << level;
    EXPECT_EQ(gunzip(*gz), whole) << level;
    // The gzip program reads it as one stream; a folder of this test's own,
    // since test processes run side by side.
    const testsupport::TempDir dir;
    const std::string path = dir.Write("parallel.gz", *gz).string();
    const auto out = testsupport::Run({"/bin/gzip", "-dc", path});
    EXPECT_EQ(out.status, 0) << level << ": " << out.err;
    EXPECT_EQ(out.out.size(), whole.size()) << level;
    const auto test = testsupport::Run({"/bin/gzip", "-t", path});
    EXPECT_EQ(test.status, 0) << "gzip -t accepts it: " << test.err;
  }
  // Inputs of one chunk and levels 0 and -2 take the one-pass path: same bytes.
  std::vector<std::string_view> small{"abc", "def"};
  EXPECT_EQ(*gzipParallel(6, small), *Gzip(6, small));
  EXPECT_EQ(*gzipParallel(0, parts), *Gzip(0, parts));
}

TEST(ParallelGzipTest, ABatchBodyIsOneMemberMadeOnce) {
  std::vector<Record> rs;
  std::string expect;
  for (int i = 0; i < 25000; ++i) {
    rs.push_back(rec("{\"event\":\"line " + std::to_string(i) + " of a larger batch body\",\"n\":" +
                     std::to_string(i * 31 % 1000) + "}\n"));
    expect += rs.back().Payload;
  }
  for (int level : {1, 6, -1, 42}) {
    auto whole = gzipWhole(level, expect);
    ASSERT_TRUE(whole);
    EXPECT_EQ(gunzip(*whole), expect);
  }
  auto b = NewBatch("p", 0, std::move(rs), 1);
  auto body = b->Compressed();
  ASSERT_TRUE(body);
  EXPECT_EQ(gunzip(*body), expect);
  EXPECT_EQ(b->Compressed()->data(), body->data());
}

// A root planned as pieces: its body and those of the halves of every
// level are each one standard gzip member of exactly their records, with
// sizes known before the bodies are put together. Halves that fall between
// pieces share them (their sizes add up to the parent's plus one header and
// trailer, less the 4 or 5 bytes that reopened the left half's last piece in
// the parent, or, at level 1, whose pieces are open as they are made, plus
// the 2 bytes of the left half's empty final block: nothing was compressed
// again); halves inside one piece, and
// edited batches, compress on their own. The same holds when the pieces
// that the expected bodies join (the root's, or those of parts of a given
// size) were reopened as they were made.
TEST(ParallelGzipTest, PiecesMakeTheBodiesOfARootAndOfEveryHalf) {
  struct tc {
    int level;
    size_t target;
    size_t body;  // bodyBytes of the plan
  };
  for (tc c : {tc{1, 4096, 0}, tc{6, 4096, 0}, tc{-1, 5000, 0}, tc{1, size_t{1} << 20, 0}, tc{1, 4096, 9000},
               tc{6, 4096, size_t{1} << 30}}) {
    SCOPED_TRACE(::testing::Message() << "level " << c.level << " target " << c.target << " body " << c.body);
    std::vector<Record> rs;
    for (int i = 0; i < 999; ++i) {
      rs.push_back(rec("{\"event\":\"line " + std::to_string(i * 7919 % 10007) + "\"}\n"));
      if (i % 100 == 0) rs.push_back(rec(""));  // cohort records take no part
    }
    auto root = NewBatch("p", 0, std::move(rs), c.level);
    root->PlanPieces(c.target, c.body);
    const std::optional<int64_t> rootSize = root->CompressedSize();
    ASSERT_TRUE(rootSize);
    EXPECT_FALSE(root->HasBody()) << "the size alone puts no body together";
    int shared = 0;
    std::vector<std::shared_ptr<Batch>> todo{root};
    while (!todo.empty()) {
      auto b = todo.back();
      todo.pop_back();
      const std::optional<int64_t> size = b->CompressedSize();
      auto body = b->Compressed();
      ASSERT_TRUE(size && body);
      EXPECT_EQ(*size, static_cast<int64_t>(body->size()));
      EXPECT_EQ(gunzip(*body), b->Payload());
      if (b->WireCount() < 60) continue;  // a few levels deep is enough
      auto [l, r] = b->SplitHalves();
      const int64_t halves = *l->CompressedSize() + *r->CompressedSize();
      const bool open = c.level == 1 && igzipAvailable();
      if (open ? halves == *size + 20 : halves >= *size + 13 && halves <= *size + 14) ++shared;
      todo.push_back(r);
      todo.push_back(l);
    }
    if (c.target < 10000) {
      EXPECT_GE(shared, 3) << "the top levels of halves share the root's pieces";
    } else {
      EXPECT_EQ(shared, 0) << "a root of one piece has no pieces to share";
    }
    auto edited = root->WithEdits(std::vector<int>{0}, {});
    ASSERT_TRUE(edited);
    EXPECT_EQ(gunzip(*(*edited)->Compressed()), (*edited)->Payload());
  }
  // The gzip program reads a body put together from pieces.
  std::vector<Record> rs;
  for (int i = 0; i < 3000; ++i) rs.push_back(rec("piece line " + std::to_string(i * 31 % 977) + "\n"));
  auto root = NewBatch("p", 0, std::move(rs), 1);
  root->PlanPieces(4096);
  auto body = root->Compressed();
  ASSERT_TRUE(body);
  const testsupport::TempDir dir;
  const auto test = testsupport::Run({"/bin/gzip", "-t", dir.Write("pieces.gz", std::string(*body)).string()});
  EXPECT_EQ(test.status, 0) << "gzip -t accepts it: " << test.err;
}

// How large a root's pieces are: half of each body expected to be posted
// when the root is expected to be split, a quarter of the root when it is
// expected to be posted whole, never so small that the dispatch costs more
// than the work. And the payload of the bodies expected to be posted (with
// an eighth's room for uneven records), whose pieces are reopened as made.
// Inputs of the shapes a level-1 coder meets: nothing, one byte, lines,
// bytes that do not compress (stored blocks), long runs, and a record
// longer than igzip's blocks.
struct coderInput {
  const char* name;
  std::string bytes;
};

std::vector<coderInput> coderInputs() {
  std::mt19937 rng(17);
  std::string lines;
  for (int i = 0; lines.size() < (300u << 10); ++i) {
    lines += "{\"event\":\"line " + std::to_string(rng() % 100000) + " status=" + std::to_string(200 + rng() % 4 * 100) +
             "\",\"time\":\"" + std::to_string(1797266617 + i) + "\"}";
  }
  std::string random(200u << 10, '\0');
  for (char& c : random) c = static_cast<char>(rng());
  std::string longRecord;
  while (longRecord.size() < (150u << 10)) longRecord += "k=" + std::to_string(rng() % 1000) + " ";
  return {{"Empty", ""}, {"OneByte", "x"}, {"Lines", lines}, {"Random", random},
          {"Zeros", std::string(100u << 10, '\0')}, {"LongRecord", longRecord}};
}

class LevelOneCoderTest : public ::testing::TestWithParam<coderInput> {};

// At level 1 the pieces come from igzip, open as they are made: a body of
// any run of them is one member of exactly their bytes, its size known
// exactly without putting it together, with nothing to reopen; a whole
// body at level 1 comes from igzip too. Asked at another level, the igzip
// coder reads as libdeflate. (Without igzip's library, level 1 is made by
// libdeflate: its bodies still read back, but the build's machines install
// the library, so its absence fails here.)
TEST_P(LevelOneCoderTest, PiecesAndWholeBodiesReadBackExactly) {
  const std::string& in = GetParam().bytes;
  const bool igzip = igzipAvailable();
  EXPECT_TRUE(igzip) << "libisal2 (scripts/install-deps) is missing: level 1 is made by libdeflate";
  EXPECT_EQ(piecesCoder(1), pieceCoder::isal);
  EXPECT_EQ(piecesCoder(6), pieceCoder::libdeflate);
  EXPECT_EQ(piecesCoder(-1), pieceCoder::libdeflate);

  auto whole = gzipWhole(1, in);
  ASSERT_TRUE(whole);
  EXPECT_EQ(gunzip(*whole), in);

  // Records of about 1 KiB (one record for the shortest inputs).
  std::vector<std::string_view> parts;
  for (size_t at = 0; at < in.size(); at += 1000) parts.push_back(std::string_view(in).substr(at, 1000));
  if (parts.empty()) parts.push_back("");
  auto set = compressPieces(1, parts, 16u << 10, piecesCoder(1));
  ASSERT_FALSE(set->err);
  for (size_t i = 0; i < set->count(); ++i) EXPECT_EQ(set->closed[i] != 0, !igzip) << "piece " << i;
  auto records = [&](size_t from, size_t to) {
    std::string out;
    for (size_t k = set->starts[from]; k < set->starts[to]; ++k) out.append(parts[k]);
    return out;
  };
  const size_t n = set->count();
  for (auto [from, to] : {std::pair<size_t, size_t>{0, n}, {0, 1}, {n - 1, n}, {n / 3, n - n / 3}}) {
    if (from >= to) continue;
    SCOPED_TRACE(::testing::Message() << "pieces " << from << ".." << to << " of " << n);
    auto body = set->gzip(from, to);
    ASSERT_TRUE(body);
    EXPECT_EQ(gunzip(*body), records(from, to));
    const auto [lo, hi] = set->gzipSizeBounds(from, to);
    if (igzip) {
      EXPECT_EQ(lo, static_cast<int64_t>(body->size()));
      EXPECT_EQ(hi, lo);
    }
  }

  auto other = compressPieces(6, parts, 16u << 10, pieceCoder::isal);
  ASSERT_FALSE(other->err);
  EXPECT_TRUE(other->closed[0]) << "libdeflate's piece at level 6";
  EXPECT_EQ(gunzip(*other->gzip(0, other->count())), in);
}

INSTANTIATE_TEST_SUITE_P(Inputs, LevelOneCoderTest, ::testing::ValuesIn(coderInputs()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ParallelGzipTest, PieceSizesFollowTheBodiesExpectedToBePosted) {
  struct tc {
    int64_t payload;
    int64_t expect;
    int64_t max;
    size_t want;
    size_t body;
  };
  constexpr int64_t MiB = 1 << 20;
  constexpr int64_t KiB = 1 << 10;
  for (tc c : {tc{4 * MiB, 815 * KiB, 768 * KiB, 1280 * KiB, 2304 * KiB},    // split once: halves of two pieces
               tc{16 * MiB, 3200 * KiB, 768 * KiB, 1280 * KiB, 2304 * KiB},  // split three times
               tc{4 * MiB, 700 * KiB, 768 * KiB, 1280 * KiB, 4096 * KiB},    // posted whole: four pieces
               tc{4 * MiB, -1, 0, 1280 * KiB, 4096 * KiB},                   // no limit, nothing seen yet
               tc{400 * KiB, 90 * KiB, 768 * KiB, 256 * KiB, 400 * KiB},     // small: one piece's worth
               tc{4 * MiB, 4 * MiB, 4 * KiB, 4 * KiB, 4608}}) {              // tiny limit: pieces of the limit
    SCOPED_TRACE(::testing::Message() << c.payload << " " << c.expect << " " << c.max);
    EXPECT_EQ(planTarget(c.payload, c.expect, c.max), c.want);
    EXPECT_EQ(planBody(c.payload, c.expect, c.max), c.body);
  }
}

// Whether a body made of pieces is over a limit is mostly told from the
// bounds of its size, without reopening a piece; the answer is always the
// one its exact size gives, at the limits around it and at the bounds.
TEST(ParallelGzipTest, OverALimitAgreesWithTheExactSizeOfABodyOfPieces) {
  auto root = [](int level) {
    std::vector<Record> rs;
    for (int i = 0; i < 2000; ++i) rs.push_back(rec("{\"event\":\"line " + std::to_string(i * 7919 % 10007) + "\"}\n"));
    auto b = NewBatch("p", 0, std::move(rs), level);
    b->PlanPieces(4096);
    return b;
  };
  for (int level : {1, 6}) {
    SCOPED_TRACE(level);
    auto measured = root(level);
    const std::optional<int64_t> size = measured->CompressedSize();
    ASSERT_TRUE(size);
    auto [l, r] = measured->SplitHalves();
    const std::optional<int64_t> left = l->CompressedSize();
    ASSERT_TRUE(left);
    for (int64_t limit : {*size - 1, *size, *size + 1, *size - 40, *size + 40, *left - 1, *left, int64_t{0}}) {
      SCOPED_TRACE(limit);
      auto fresh = root(level);
      EXPECT_EQ(fresh->CompressedOver(limit), std::optional<bool>(*size > limit)) << "the root";
      auto [fl, fr] = fresh->SplitHalves();
      EXPECT_EQ(fl->CompressedOver(limit), std::optional<bool>(*left > limit)) << "its left half";
      EXPECT_EQ(*fresh->CompressedSize(), *size);
      EXPECT_FALSE(fresh->HasBody());
    }
  }
  // At level 0 the payload length decides.
  auto plain = NewBatch("p", 0, {rec("abc"), rec("de")}, 0);
  EXPECT_EQ(plain->CompressedOver(4), std::optional<bool>(true));
  EXPECT_EQ(plain->CompressedOver(5), std::optional<bool>(false));
}

// Payloads of mixed sizes that compress about as log lines do.
std::string logLine(int i) {
  std::string s = "{\"event\":\"" + std::to_string(i * 7919 % 100003) + " GET /api/v" + std::to_string(i % 7) + "/items/" +
                  std::to_string(i * 104729 % 999983) + " status=" + std::to_string(200 + i % 5 * 100) + "\"";
  s.append(static_cast<size_t>(i * 31 % 400), static_cast<char>('a' + i % 26));
  return s + "}";
}

// A stream's pieces, added as runs of records arrive and then finished
// with the records after them: the starts fall where the runs ended and
// then every pieceBytes of the rest, and the body of every run of pieces
// (the root's, or a half's that falls between two) is one gzip member of
// exactly its records. Added pieces no worker took are made by finish.
TEST(PieceStreamTest, AddedRunsThenTheRestMakeEveryBody) {
  std::vector<std::string> lines;
  for (int i = 0; i < 3000; ++i) lines.push_back(logLine(i));
  std::vector<std::string_view> all(lines.begin(), lines.end());
  struct tc {
    std::vector<size_t> runs;  // records of each added piece
    size_t pieceBytes;
    std::vector<size_t> starts;  // of the finished set
  };
  // 3000 lines of 40-440 bytes, about 720 KiB.
  for (const tc& c : {tc{{}, size_t{1} << 30, {0}},                      // nothing added, one piece
                      tc{{1000, 1000}, size_t{1} << 30, {0, 1000, 2000}},  // the rest in one piece
                      tc{{1000, 2000}, 4096, {0, 1000}},                 // nothing left after them
                      tc{{3}, 100000, {}}}) {                           // the rest in pieces of 100000
    SCOPED_TRACE(::testing::Message() << c.runs.size() << " runs, pieces of " << c.pieceBytes);
    pieceStream stream(1, c.pieceBytes);
    size_t at = 0;
    for (size_t n : c.runs) {
      stream.add(std::vector<std::string_view>(all.begin() + static_cast<ptrdiff_t>(at),
                                               all.begin() + static_cast<ptrdiff_t>(at + n)));
      at += n;
    }
    EXPECT_EQ(stream.records(), at);
    auto set = stream.finish(all);
    ASSERT_FALSE(set->err);
    std::vector<size_t> starts(set->starts.begin(), set->starts.end() - 1);
    if (!c.starts.empty()) {
      EXPECT_EQ(starts, c.starts);
    } else {
      ASSERT_GE(set->count(), 3u);
      EXPECT_EQ(set->starts[1], 3u);
      // Each piece of the rest but the last is the first run of records to
      // reach pieceBytes; the last holds what is left.
      for (size_t i = 1; i < set->count(); ++i) {
        size_t bytes = 0;
        for (size_t k = set->starts[i]; k < set->starts[i + 1]; ++k) bytes += all[k].size();
        if (i + 1 < set->count()) {
          EXPECT_GE(bytes, c.pieceBytes);
          EXPECT_LT(bytes - all[set->starts[i + 1] - 1].size(), c.pieceBytes);
        } else {
          EXPECT_GT(bytes, 0u);
        }
      }
    }
    EXPECT_EQ(set->starts.back(), all.size());
    for (size_t from = 0; from < set->count(); ++from) {
      for (size_t to = from + 1; to <= set->count(); ++to) {
        auto body = set->gzip(from, to);
        ASSERT_TRUE(body);
        std::string want;
        for (size_t k = set->starts[from]; k < set->starts[to]; ++k) want.append(all[k]);
        EXPECT_EQ(gunzip(*body), want) << "pieces " << from << " to " << to;
        EXPECT_EQ(*set->gzipSize(from, to), static_cast<int64_t>(body->size()));
      }
    }
  }
}

// The batcher's side: records appended one by one to a vector that grows
// (moving them), among them cohort records and payloads short enough to
// live inside their record, are compressed in pieces while the batch is
// open, when its body is expected to be posted whole; the root made with
// them has the body of exactly its payloads, and so do its halves. A root
// expected over the limit gets no pieces before its seal.
TEST(OpenPiecesTest, AnOpenBatchExpectedWholeIsCompressedAsItComes) {
  constexpr int64_t MiB = 1 << 20;
  struct tc {
    int level;
    int64_t seenPer64KiB;  // body bytes of 64 KiB of payload seen before
    int64_t maxCompressed;
    bool early;
  };
  for (tc c : {tc{3, 8 << 10, 768 << 10, true},    // 1 MiB expected as 128 KiB: posted whole
               tc{4, 8 << 10, 0, true},            // no limit
               tc{3, 60 << 10, 768 << 10, false}}) {  // expected over the limit: split, planned at the seal
    SCOPED_TRACE(::testing::Message() << "level " << c.level << " limit " << c.maxCompressed);
    noteBodySize(c.level, 64 << 10, c.seenPer64KiB);
    openPieces early(c.level, 1 * MiB, c.maxCompressed);
    std::vector<Record> open;  // not reserved: grows and moves its records
    int64_t bytes = 0;
    for (int i = 0; bytes < 1 * MiB; ++i) {
      Record& r = open.emplace_back(rec(i % 50 == 7 ? "" : i % 37 == 5 ? "short" + std::to_string(i % 10) : logLine(i)));
      bytes += static_cast<int64_t>(r.Payload.size());
      early.appended(open);
    }
    std::shared_ptr<pieceStream> stream = early.take();
    EXPECT_EQ(stream != nullptr, c.early);
    if (stream) {
      EXPECT_GT(stream->records(), 0u);
      EXPECT_LT(stream->records(), open.size());
    }
    auto root = NewBatch("p", 0, std::move(open), c.level, {}, stream);
    stream.reset();
    auto body = root->Compressed();
    ASSERT_TRUE(body);
    EXPECT_EQ(gunzip(*body), root->Payload());
    EXPECT_EQ(root->CompressedSize(), static_cast<int64_t>(body->size()));
    auto [l, r] = root->SplitHalves();
    EXPECT_EQ(gunzip(*l->Compressed()), l->Payload());
    EXPECT_EQ(gunzip(*r->Compressed()), r->Payload());
    EXPECT_FALSE(early.take()) << "the next open batch starts without pieces";
  }
}

// Pieces still being made when their records go away: a root dropped
// before its body was asked for, a batch sealed at level 0 with pieces
// (whose stream the root drops), and an open batch whose batcher ends
// without a seal. Each waits for the pieces that a worker took and drops
// the others; nothing reads a freed payload (the sanitizer builds tell).
TEST(OpenPiecesTest, PiecesOfRecordsThatGoAwayAreWaitedForOrDropped) {
  noteBodySize(2, 64 << 10, 8 << 10);
  auto fill = [](openPieces& early, std::vector<Record>& open) {
    for (int i = 0; i < 12000; ++i) {
      open.emplace_back(rec(logLine(i)));
      early.appended(open);
    }
  };
  for (int round = 0; round < 3; ++round) {
    {
      openPieces early(2, 1 << 20, 768 << 10);
      std::vector<Record> open;
      fill(early, open);
      auto stream = early.take();
      ASSERT_TRUE(stream);
      auto root = NewBatch("p", 0, std::move(open), 2, {}, std::move(stream));
    }
    {
      openPieces early(2, 1 << 20, 768 << 10);
      std::vector<Record> open;
      fill(early, open);
      auto root = NewBatch("p", 0, std::move(open), 0, {}, early.take());
      EXPECT_EQ(*root->Compressed(), root->Payload());
    }
    {
      std::vector<Record> open;
      openPieces early(2, 1 << 20, 768 << 10);
      fill(early, open);
    }
  }
}

// A task handed over while every worker sleeps, or while they are busy with
// others, is taken by a worker without the caller joining it: a wake-up
// lost between a worker's look at the queue and its sleep would leave it
// there. The callers hand tasks over one at a time with pauses (the
// workers asleep), and several callers in bursts at once.
TEST(BackgroundTaskTest, WorkersTakeEveryTaskWithoutItsCallerJoining) {
  struct shape {
    const char* name;
    int callers;
    int tasks;  // per caller, handed over together
    int rounds;
    std::chrono::microseconds pause;
  };
  const shape shapes[] = {
      {"one at a time, workers asleep", 1, 1, 40, 2000us},
      {"bursts from one caller", 1, 32, 20, 500us},
      {"bursts from several callers", 4, 16, 20, 0us},
  };
  for (const shape& c : shapes) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < c.rounds; ++round) {
      std::this_thread::sleep_for(c.pause);
      std::atomic<int> ran{0};
      std::atomic<int> onCaller{0};
      std::vector<std::jthread> callers;
      for (int k = 0; k < c.callers; ++k) {
        callers.emplace_back([&] {
          const std::thread::id self = std::this_thread::get_id();
          std::vector<std::unique_ptr<backgroundTask>> tasks;
          for (int i = 0; i < c.tasks; ++i) {
            tasks.push_back(std::make_unique<backgroundTask>([&, self] {
              if (std::this_thread::get_id() == self) onCaller.fetch_add(1);
              ran.fetch_add(1);
            }));
          }
          // Not joined until every task ran: the workers must take them.
          const auto bound = std::chrono::steady_clock::now() + 30s;
          while (ran.load() < c.callers * c.tasks && std::chrono::steady_clock::now() < bound) {
            std::this_thread::sleep_for(100us);
          }
          for (auto& t : tasks) t->join();
        });
      }
      callers.clear();
      ASSERT_EQ(ran.load(), c.callers * c.tasks) << "round " << round;
      EXPECT_EQ(onCaller.load(), 0) << "round " << round;
    }
  }
}

}}  // namespace
}  // namespace quorvand::pipeline::output::httpout
