/*
 * Checks the ordering from the bottom up, first bare names, then records, then the directory
 * settle check. Name cases are lists already in the expected order, which the test reverses, sorts
 * and compares pair by pair. Record tests build bare fileWrapper objects and set just the fields
 * that orderKey reads. The settle tests mix real temporary directories, whose modification time is
 * set explicitly, with made-up times, and pass look as an argument, so no test has to wait for a
 * clock.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "pipeline/input/file/rotated/order.h"
#include "pipeline/input/file/rotated/patterns.h"
#include "tests/support/process.h"

namespace quorvand::pipeline::input::file::rotated {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

// Both flags are set: the counter rule takes names such as x-json.log.2, and AscendingOrder then
// applies to whatever is left, such as dated names.
Config dockerConfig() {
  return Config{.Path = "/c/x-json.log", .AscendingOrder = true, .NumericSuffixCounter = true};
}

Config kubeletConfig() {
  return Config{.Path = "/d/1.log", .AscendingOrder = true, .EarlierLiveFiles = true};
}

std::vector<std::string> sortedNewestFirst(const Config& cfg, std::vector<std::string> names) {
  std::sort(names.begin(), names.end(),
            [&](const std::string& a, const std::string& b) { return compareNewestFirst(cfg, a, b) < 0; });
  return names;
}

struct NameOrderCase {
  std::string name;
  Config cfg;
  std::vector<std::string> names;  // in the expected order, newest first
};

class NameOrderTest : public ::testing::TestWithParam<NameOrderCase> {};

TEST_P(NameOrderTest, SortsNewestFirst) {
  const auto& tc = GetParam();
  auto shuffled = tc.names;
  // Starting from the exact reverse means a comparison that calls everything equal cannot pass by
  // leaving the list untouched.
  std::reverse(shuffled.begin(), shuffled.end());
  EXPECT_EQ(sortedNewestFirst(tc.cfg, shuffled), tc.names);
  // Every pair agrees with the list, both ways.
  for (size_t i = 0; i < tc.names.size(); i++) {
    EXPECT_EQ(compareNewestFirst(tc.cfg, tc.names[i], tc.names[i]), 0);
    for (size_t j = i + 1; j < tc.names.size(); j++) {
      EXPECT_LT(compareNewestFirst(tc.cfg, tc.names[i], tc.names[j]), 0) << tc.names[i] << " " << tc.names[j];
      EXPECT_GT(compareNewestFirst(tc.cfg, tc.names[j], tc.names[i]), 0) << tc.names[j] << " " << tc.names[i];
    }
  }
}

// The 1, 2, 10 rows fail under plain text order, which would put 10 before 2.
// DockerCounterBeforeDash mixes both kinds of name, with counters rising and dates falling.
// KubeletLaterRunFirst needs the run number to outrank the date: 1.log.20240503-000000 comes
// before 0.log although it is a rotated file.
INSTANTIATE_TEST_SUITE_P(
    Table, NameOrderTest,
    ::testing::Values(
        NameOrderCase{"DockerCounters", dockerConfig(),
                      {"/c/x-json.log.1", "/c/x-json.log.2", "/c/x-json.log.10"}},
        NameOrderCase{"DockerCounterBeforeDash", dockerConfig(),
                      {"/c/x-json.log.1", "/c/x-json.log.2", "/c/x-json.log-2024.05.02", "/c/x-json.log-2024.05.01"}},
        NameOrderCase{"KubeletRunOwnGenerations", kubeletConfig(),
                      {"/d/0.log", "/d/0.log.20240502-000000", "/d/0.log.20240501-120000"}},
        NameOrderCase{"KubeletLaterRunFirst", kubeletConfig(),
                      {"/d/2.log", "/d/1.log", "/d/1.log.20240503-000000", "/d/0.log", "/d/0.log.20240502-000000"}},
        NameOrderCase{"AscendingOnly", Config{.Path = "/l/a.log", .AscendingOrder = true},
                      {"/l/a.log-20240102", "/l/a.log-20240101"}},
        NameOrderCase{"Descending", Config{.Path = "/l/a.log"}, {"/l/a.log.1", "/l/a.log.2", "/l/a.log.10"}}),
    [](const auto& info) { return info.param.name; });

// The rejected names each break one part of the rule: no digits after the dot, no suffix at all, a
// trailing letter, a dash for the dot, or a different base. Leading zeros are accepted.
TEST(CounterNameTest, Table) {
  struct {
    std::string_view name;
    bool want;
  } cases[] = {{"/c/x.log.1", true},   {"/c/x.log.0042", true}, {"/c/x.log.", false},
               {"/c/x.log", false},    {"/c/x.log.1a", false},  {"/c/x.log-1", false},
               {"/c/x.logs.1", false}, {"/c/y.log.1", false}};
  for (const auto& c : cases) EXPECT_EQ(isCounterName("/c/x.log", c.name), c.want) << c.name;
}

std::shared_ptr<fileWrapper> record(std::string path) {
  auto w = std::make_shared<fileWrapper>();
  w->path = std::move(path);
  return w;
}

// Both records have the key /d/1.log.20240503-000000, one through newerThan and one through its
// path, so the names cannot decide and the live mark does. Comparing each record with itself must
// give 0, as std::sort needs.
TEST(RecordOrderTest, FormerLiveFileWinsATieOfKeys) {
  Config cfg = kubeletConfig();
  auto gen = record("/d/1.log.20240503-000000");
  auto former = record("/d/1.log");
  former->newerThan = gen->path;
  former->placed = true;
  EXPECT_LT(compareOrderNewestFirst(cfg, *former, *gen), 0);
  EXPECT_GT(compareOrderNewestFirst(cfg, *gen, *former), 0);
  EXPECT_EQ(compareOrderNewestFirst(cfg, *gen, *gen), 0);
  EXPECT_EQ(compareOrderNewestFirst(cfg, *former, *former), 0);
}

// Even a generation of an earlier run ranks ahead of a live record that was placed without a
// neighbour.
TEST(RecordOrderTest, EmptyKeySortsLast) {
  Config cfg = kubeletConfig();
  auto former = record("/d/1.log");  // placed with no generation before it
  former->placed = true;
  auto old = record("/d/0.log.20240101-000000");
  EXPECT_GT(compareOrderNewestFirst(cfg, *former, *old), 0);
  EXPECT_LT(compareOrderNewestFirst(cfg, *old, *former), 0);
}

// The attached record's own path is dated 0501, but its compressed file's name, 0504, is what
// counts. That puts it ahead of the 0503 copy; by its own path it would come behind the 0502
// record.
TEST(RecordOrderTest, CopiesSortByTheirPlainName) {
  Config cfg = kubeletConfig();
  auto copyRec = record("/d/1.log.20240503-000000.gz");
  copyRec->copy = std::make_shared<copyRead>();
  auto attached = record("/d/1.log.20240501-000000");
  attached->compressed = std::make_shared<compressedCopy>(compressedCopy{.path = "/d/1.log.20240504-000000.gz"});
  auto plain = record("/d/1.log.20240502-000000");
  EXPECT_EQ(orderKey(cfg, *copyRec), std::make_pair(std::string("/d/1.log.20240503-000000"), false));
  EXPECT_EQ(orderKey(cfg, *attached), std::make_pair(std::string("/d/1.log.20240504-000000"), false));
  EXPECT_LT(compareOrderNewestFirst(cfg, *attached, *copyRec), 0);
  EXPECT_LT(compareOrderNewestFirst(cfg, *copyRec, *plain), 0);
}

// The live record in previous is passed over because it is live-marked, which leaves g2 as the
// newest candidate. The new generation is in records but not in previous, so it stays ahead of the
// former live file.
TEST(RecordOrderTest, PlaceFormerLiveBeforeTheNewestPreviousGeneration) {
  Config cfg = kubeletConfig();
  auto g1 = record("/d/1.log.20240501-000000");
  auto g2 = record("/d/1.log.20240502-000000");
  auto live = record("/d/1.log");
  std::vector<std::shared_ptr<fileWrapper>> previous = {live, g2, g1};

  auto newGen = record("/d/1.log.20240503-000000");
  auto formerLive = record("/d/1.log");
  auto copyAtLive = record("/d/1.log");
  copyAtLive->copy = std::make_shared<copyRead>();
  std::vector<std::shared_ptr<fileWrapper>> records = {newGen, formerLive, copyAtLive, g2, g1};
  placeFormerLive(cfg, records, previous);
  EXPECT_TRUE(formerLive->placed);
  EXPECT_EQ(formerLive->newerThan, g2->path);
  EXPECT_FALSE(copyAtLive->placed);

  std::vector<std::shared_ptr<fileWrapper>> sorted = {g1, formerLive, newGen, g2};
  std::sort(sorted.begin(), sorted.end(),
            [&](const auto& a, const auto& b) { return compareOrderNewestFirst(cfg, *a, *b) < 0; });
  EXPECT_EQ(sorted, (std::vector<std::shared_ptr<fileWrapper>>{newGen, formerLive, g2, g1}));

  // Placed once: a later pass leaves it where it was.
  placeFormerLive(cfg, records, {newGen});
  // Had the second pass placed the record again, newerThan would now be newGen's path, dated 0503.
  EXPECT_EQ(formerLive->newerThan, g2->path);
}

// The one previous record is live-marked, so there is no candidate. The record is still marked
// placed, which keeps a later pass from moving it.
TEST(RecordOrderTest, PlaceFormerLiveWithoutGenerationsGivesTheEmptyKey) {
  Config cfg = kubeletConfig();
  auto formerLive = record("/d/1.log");
  placeFormerLive(cfg, {formerLive}, {record("/d/1.log")});
  EXPECT_TRUE(formerLive->placed);
  EXPECT_EQ(formerLive->newerThan, "");
}

// The rows with 10 need numeric comparison: 9.log.20240101-000000 is earlier than run 10.log,
// though as plain text it would sort after it.
TEST(FromRunTest, Table) {
  struct {
    std::string_view run, name;
    bool want;
  } cases[] = {
      {"/d/1.log", "/d/1.log", true},
      {"/d/1.log", "/d/1.log.20240101-000000", true},
      {"/d/1.log", "/d/2.log", true},
      {"/d/1.log", "/d/10.log", true},
      {"/d/1.log", "/d/0.log", false},
      {"/d/1.log", "/d/0.log.20240101-000000", false},
      {"/d/10.log", "/d/9.log.20240101-000000", false},
  };
  for (const auto& c : cases) EXPECT_EQ(fromRun(c.run, c.name), c.want) << c.run << " " << c.name;
}

// ---- settle check ----------------------------------------------------------------

core::WallTime setMod(const std::string& dir, core::WallTime t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  EXPECT_EQ(::utimensat(AT_FDCWD, dir.c_str(), times, 0), 0);
  return t;
}

TEST(SettleTest, RealDirectoryTimes) {
  testsupport::TempDir tmp;
  const std::string dir = tmp.path().string();
  // The extra 500 ms leaves every modification time in the table with a sub-second part, from .35
  // to .55, so the 100 ms tick applies in each row.
  const core::WallTime look = core::WallTime(std::chrono::seconds(1714557600) + 500ms);
  struct {
    std::string name;
    core::Duration before;  // mod = look - before
    bool wantTooRecent;
  } cases[] = {
      {"50ms", 50ms, true},
      {"exactly100ms", 100ms, false},
      {"150ms", 150ms, false},
      {"ahead50ms", -50ms, true},
  };
  for (const auto& c : cases) {
    setMod(dir, look - c.before);
    auto [mod, known] = dirModTime(dir);
    ASSERT_TRUE(known);
    // Holds only where the filesystem keeps sub-second times; otherwise the rows would be measured
    // against the longer tick.
    EXPECT_EQ(mod, look - c.before) << c.name;
    // Passing the same time for both looks rules out a change, so the result depends on recency
    // alone.
    auto b = settledBracket(mod, mod, true, true, look);
    EXPECT_EQ(b.tooRecent, c.wantTooRecent) << c.name;
    EXPECT_EQ(b.settled, !c.wantTooRecent) << c.name;
  }
}

// One millisecond separates the two outcomes around the 1.1 s limit. A look one second before the
// modification is also within it.
TEST(SettleTest, WholeSecondTimesHaveATickOfOnePointOneSeconds) {
  testsupport::TempDir tmp;
  const std::string dir = tmp.path().string();
  const core::WallTime whole = core::WallTime(std::chrono::seconds(1714557600));
  setMod(dir, whole);
  auto [mod, known] = dirModTime(dir);
  ASSERT_TRUE(known);
  EXPECT_TRUE(tooRecentToTell(mod, whole + 1099ms));
  EXPECT_FALSE(tooRecentToTell(mod, whole + 1100ms));
  EXPECT_TRUE(tooRecentToTell(mod, whole - 1s));
  // The same distance with a sub-second time is past its 100 ms tick.
  EXPECT_FALSE(tooRecentToTell(mod + 1ns, whole + 1099ms));
}

// The look is 10 s away, far beyond either tick, so recency cannot explain the results. In the
// second case the times are equal and the unknown first look alone prevents settling.
TEST(SettleTest, ChangedOrUnknownIsNeitherSettledNorTooRecent) {
  const core::WallTime t = core::WallTime(std::chrono::seconds(1714557600) + 1ms);
  const core::WallTime look = t + 10s;
  auto changed = settledBracket(t, t + 1ms, true, true, look);
  EXPECT_FALSE(changed.settled);
  EXPECT_FALSE(changed.tooRecent);
  auto unknown = settledBracket(t, t, false, true, look);
  EXPECT_FALSE(unknown.settled);
  EXPECT_FALSE(unknown.tooRecent);
}

// Two missing looks give equal zero times that are both known, and tooRecentToTell returns false
// for the zero time, so the bracket settles.
TEST(SettleTest, MissingDirectoryAtBothLooksCountsAsSettled) {
  testsupport::TempDir tmp;
  const std::string dir = (tmp.path() / "gone").string();
  auto [before, knownBefore] = dirModTime(dir);
  auto [after, knownAfter] = dirModTime(dir);
  EXPECT_TRUE(knownBefore);
  EXPECT_EQ(before, core::WallTime{});
  auto b = settledBracket(before, after, knownBefore, knownAfter, core::WallTime(std::chrono::seconds(5)));
  EXPECT_TRUE(b.settled);
  EXPECT_FALSE(b.tooRecent);
}

// The time is zero as for a missing directory, so callers must look at the known flag to tell the
// two apart.
TEST(SettleTest, OtherStatErrorIsNotKnown) {
  testsupport::TempDir tmp;
  auto f = tmp.Write("plain", "x");
  // A path through a regular file fails with ENOTDIR, not a missing name.
  auto [mod, known] = dirModTime((f / "sub").string());
  EXPECT_FALSE(known);
  EXPECT_EQ(mod, core::WallTime{});
}

}}  // namespace
}  // namespace quorvand::pipeline::input::file::rotated
