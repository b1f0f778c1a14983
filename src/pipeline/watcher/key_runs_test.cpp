/*
 * Checks how a record's queue changes as runs are planned, read ahead and built, and which units
 * runsTable files, skips or drops. The helper run makes units that share one key and source and
 * differ in reads, Before and fingerprint. readsOf reduces a list of units to their reads, so that
 * content and order are compared in one step.
 */
#include "pipeline/watcher/key_runs.h"

#include <gtest/gtest.h>

namespace quorvand::pipeline::watcher {
namespace { inline namespace QUORVAND_UNITY_ID {

Unit run(const std::string& reads, std::shared_ptr<const Unit> before = nullptr, const std::string& fp = "fp") {
  Unit u;
  u.Key = "k";
  u.Source = "/logs/c";
  u.Reads = reads;
  u.Fingerprint = fp;
  u.Before = std::move(before);
  return u;
}

std::vector<std::string> readsOf(const std::vector<Unit>& units) {
  std::vector<std::string> out;
  for (const auto& u : units) out.push_back(u.reads());
  return out;
}

using Reads = std::vector<std::string>;

TEST(KeyRunsTest, RunsPiledUpAreReadAheadInOrderThenTheCurrentIsBuilt) {
  runsTable t;
  auto r1 = std::make_shared<const Unit>(run("r1"));
  auto r2 = std::make_shared<const Unit>(run("r2", r1));
  auto r3 = run("r3", r2);
  t.planRuns("f", *r1);
  t.planRuns("f", *r2);
  t.planRuns("f", r3);
  keyRuns* k = t.runsOf("f", "k");
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->key, "k");
  EXPECT_EQ(readsOf(k->unread), (Reads{"r1", "r2", "r3"}));
  auto ahead = k->ahead(r3);
  EXPECT_EQ(readsOf(ahead), (Reads{"r1", "r2"}));
  for (const auto& r : ahead) k->readAhead(r);
  // readAhead moves `read` on with each run, so it stands at the last one read, while r3 still
  // waits in the queue.
  EXPECT_EQ(k->read, "r2");
  k->built(r3);
  EXPECT_TRUE(k->unread.empty());
  EXPECT_EQ(k->read, "r3");
}

TEST(KeyRunsTest, BeforeUnknownToTheRecordIsListedFirst) {
  keyRuns k;
  auto r1 = std::make_shared<const Unit>(run("r1"));
  // One call queues two units: Before is neither read nor listed, so it goes in first.
  k.plan(run("r2", r1));
  EXPECT_EQ(readsOf(k.unread), (Reads{"r1", "r2"}));
  EXPECT_EQ(k.latest, "r2");
}

TEST(KeyRunsTest, NewDescriptionOfARunReplacesItInPlace) {
  keyRuns k;
  k.plan(run("r1", nullptr, "a"));
  k.plan(run("r2", nullptr, "a"));
  // r1 keeps slot 0 although it is planned last; only `latest` goes back from r2 to r1.
  k.plan(run("r1", nullptr, "b"));
  ASSERT_EQ(readsOf(k.unread), (Reads{"r1", "r2"}));
  EXPECT_EQ(k.unread[0].Fingerprint, "b");
  EXPECT_EQ(k.latest, "r1");
}

TEST(KeyRunsTest, ReDescriptionWithBeforeOfTheSameRunAddsNothing) {
  keyRuns k;
  auto r1 = std::make_shared<const Unit>(run("r1", nullptr, "a"));
  k.plan(*r1);
  // Before has the same reads and is already listed, so plan returns ahead of the replacing step
  // and fingerprint "a" stays.
  k.plan(run("r1", r1, "b"));
  ASSERT_EQ(readsOf(k.unread), (Reads{"r1"}));
  EXPECT_EQ(k.unread[0].Fingerprint, "a");
}

TEST(KeyRunsTest, UnitBeingReadChangesOnlySourceAndLatest) {
  keyRuns k;
  // With `read` equal to the unit's reads, plan stops right after setting source and latest, and
  // r0 is left alone.
  k.read = "r1";
  k.unread.push_back(run("r0"));
  Unit u = run("r1");
  u.Source = "/logs/other";
  k.plan(u);
  EXPECT_EQ(k.source, "/logs/other");
  EXPECT_EQ(k.latest, "r1");
  EXPECT_EQ(readsOf(k.unread), (Reads{"r0"}));
  EXPECT_EQ(k.read, "r1");
}

TEST(KeyRunsTest, UnitsWithoutReadsOrEphemeralGetNoRecord) {
  runsTable t;
  Unit noReads = run("");
  Unit eph = run("r1");
  eph.Key = "e";
  eph.Ephemeral = true;
  t.planRuns("f", noReads);
  t.planRuns("f", eph);
  EXPECT_EQ(t.runsOf("f", "k"), nullptr);
  EXPECT_EQ(t.runsOf("f", "e"), nullptr);
  EXPECT_TRUE(aheadOf(nullptr, eph).empty());
  builtOf(nullptr, eph);  // no effect, no crash
}

TEST(KeyRunsTest, BuiltOfAnUnlistedRunThatIsNotLatestChangesNothing) {
  keyRuns k;
  k.plan(run("r1"));
  k.plan(run("r2"));
  // r9 is a run of its own but has no place in the queue, and latest is r2, so neither branch of
  // built applies.
  k.built(run("r9"));
  EXPECT_EQ(readsOf(k.unread), (Reads{"r1", "r2"}));
  EXPECT_EQ(k.read, "");
}

TEST(KeyRunsTest, AheadOfTheLatestWhenNotListedIsEverythingUnread) {
  keyRuns k;
  k.plan(run("r1"));
  auto r1 = std::make_shared<const Unit>(run("r1"));
  // The latest is a re-description of r1: not its own run.
  Unit again = run("r1", r1);
  // Since `again` is not its own run, its listing is not looked up; it matches latest and gets the
  // whole queue, the older description of r1 included.
  EXPECT_EQ(readsOf(k.ahead(again)), (Reads{"r1"}));
  k.built(again);
  EXPECT_TRUE(k.unread.empty());
  EXPECT_EQ(k.read, "r1");
  EXPECT_TRUE(k.ahead(run("r7")).empty());
}

TEST(KeyRunsTest, DropRunsKeepsPlannedAndHeldKeys) {
  runsTable t;
  for (const char* key : {"a", "b", "c"}) {
    Unit u = run("r1");
    u.Key = key;
    t.planRuns("f", u);
  }
  t.dropRuns("f", {"a"}, {"b"});
  EXPECT_NE(t.runsOf("f", "a"), nullptr);
  EXPECT_NE(t.runsOf("f", "b"), nullptr);
  EXPECT_EQ(t.runsOf("f", "c"), nullptr);
  // With both sets empty nothing is kept, so the factory's own entry goes along with its last
  // records.
  t.dropRuns("f", {}, {});
  EXPECT_EQ(t.runsOf("f", "a"), nullptr);
}

}}  // namespace
}  // namespace quorvand::pipeline::watcher
