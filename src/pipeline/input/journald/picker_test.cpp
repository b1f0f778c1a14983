// The picker over real journal directories, with the in-process reader and
// with the child reader of the built executable.
#include "pipeline/input/journald/picker.h"

#include <gtest/gtest.h>

#include "pipeline/input/journald/child_reader.h"
#include "pipeline/input/journald/journal_testutil.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace quorvand::pipeline::input::journald {
namespace { inline namespace QUORVAND_UNITY_ID {

using testutil::WriteJournal;

// 2024-05-01 12:30:00.25 UTC
constexpr uint64_t kT = 1714566600250000;

// Runs each test twice: parameter false reads in process, true through the child executable, so
// both readers must lead to the same picks.
class PickerTest : public ::testing::TestWithParam<bool> {
 protected:
  testsupport::TempDir tmp;
  // Counts calls of factory, to show whether a pick opened a reader at all.
  int opened = 0;
  ReaderFactory factory = [this](const std::string& dir) {
    opened++;
    if (GetParam()) {
      ChildReaderOptions o;
      o.Program = QUORVAND_BINARY;
      return OpenJournalAsChildReader(dir, o);
    }
    return OpenJournal(dir);
  };

  // A directory holding a journal whose newest entry is at `newest`
  // (no journal file when newest is 0).
  std::string dir(const std::string& name, uint64_t newest) {
    auto d = tmp.path() / name;
    std::filesystem::create_directories(d);
    // The older entry, 10 microseconds before, makes a pick depend on reading from the tail.
    // Without a file the directory still exists, so it passes the directory check and is found
    // empty.
    if (newest != 0)
      WriteJournal(d / "x.journal", {{newest - 10, 1, {{"MESSAGE", "old"}}}, {newest, 2, {{"MESSAGE", "new"}}}});
    return d.string();
  }
  std::string missing() { return (tmp.path() / "missing").string(); }
};

TEST_P(PickerTest, ConfiguredPathThatExistsWinsWithoutOpening) {
  testsupport::LogCapture logs("quorvand/pipeline/input/journald", "debug");
  auto conf = dir("conf", kT);
  // One millisecond newer than conf, so it would win if the candidates were compared.
  auto newer = dir("newer", kT + 1000);
  auto p = PickWorkingPath(conf, {{"a", newer}}, factory);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, conf);
  EXPECT_EQ(opened, 0);
  EXPECT_EQ(logs.Text(), "");
}

TEST_P(PickerTest, NothingToPickIsNotLocated) {
  testsupport::LogCapture logs("quorvand/pipeline/input/journald", "debug");
  auto p = PickWorkingPath(missing(), {}, factory);
  ASSERT_FALSE(p);
  EXPECT_TRUE(core::Is(p.error(), errNotLocated));
  EXPECT_EQ(p.error().Message(), "could not locate journald path");
  EXPECT_EQ(logs.Count("DEBUG", "path " + missing() + " does not exist or is not a dir"), 1);
}

TEST_P(PickerTest, NewestJournalWinsAndIsNamed) {
  testsupport::LogCapture logs("quorvand/pipeline/input/journald", "debug");
  auto a = dir("a", kT - 5000000);
  auto b = dir("b", kT);
  // The third candidate doesn't exist and is passed over; two journals with entries remain, which
  // is what the INFO line needs.
  auto p = PickWorkingPath(missing(), {{"1", a}, {"2", b}, {"3", missing()}}, factory);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, b);
  EXPECT_EQ(logs.Count("INFO", "journald logs exist in multiple paths, using " + b +
                                   " (newest record at 2024-05-01 12:30:00.25 +0000 UTC)"),
            1);
}

TEST_P(PickerTest, OnlyEmptyJournalsGiveTheFirstByNameWithoutInfo) {
  testsupport::LogCapture logs("quorvand/pipeline/input/journald", "debug");
  auto x = dir("x", 0);
  auto y = dir("y", 0);
  // The names run against the directory names: "a" stands for y. Both times are 0, so expecting y
  // shows that the map key decides the tie, not the directory or the order written here.
  auto p = PickWorkingPath("", {{"b", x}, {"a", y}}, factory);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, y);
  // Empty journals don't add to the count, so no choice between journals is reported.
  EXPECT_EQ(logs.CountLevel("INFO"), 0);
  EXPECT_EQ(logs.Count("DEBUG", "the journal in " + x + " has no entries"), 1);
}

TEST_P(PickerTest, TieGoesToTheEarlierNameUnlessTheLaterIsCurrent) {
  auto a = dir("a", kT);
  auto b = dir("b", kT);
  std::map<std::string, std::string> c{{"1", a}, {"2", b}};
  EXPECT_EQ(*PickWorkingPath("", c, factory), a);
  auto again = Repicker("", c, factory);
  EXPECT_EQ(*again(b), b);
  EXPECT_EQ(*again(a), a);
  // A current directory that is no candidate favours none of them, and the tie falls back to the
  // earlier name.
  EXPECT_EQ(*again("/elsewhere"), a);
}

TEST_P(PickerTest, CandidateThatCannotBeOpenedIsSkippedEvenWhenCurrent) {
  testsupport::LogCapture logs("quorvand/pipeline/input/journald", "debug");
  auto a = dir("a", kT);
  // One microsecond newer and passed as current below, so b would win on both grounds if it could
  // be opened.
  auto b = dir("b", kT + 1);
  // Fails for b before the real factory is reached; a is still read from its real journal.
  ReaderFactory failing = [&](const std::string& d) -> core::Result<std::unique_ptr<JournalReader>> {
    if (d == b) return core::Fail("cannot open");
    return factory(d);
  };
  auto again = Repicker("", {{"1", a}, {"2", b}}, failing);
  EXPECT_EQ(*again(b), a);
  // The opening error must reach the log with its own message, and under the wording for failed
  // reads, not the one for empty journals.
  EXPECT_EQ(logs.Count("DEBUG", "could not read the newest record of the journal in " + b + ": cannot open"), 1);
}

// The suffix names the reader in the test's name, so a failure tells which of the two it came
// from.
INSTANTIATE_TEST_SUITE_P(Factories, PickerTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Child" : "InProcess"; });

}}  // namespace
}  // namespace quorvand::pipeline::input::journald
