/*
 * Pins the rules of the tables that tasks share while they handle compressed copies: a lock per
 * file identity and output, the records of copies still to be written, and the marks that start a
 * watermark over. The earlier tests build tables of their own and check one rule at a time; the
 * last two work on the process-wide instances. Those instances and the watermark store outlive a
 * single test, so the tests that touch them use output names of their own and compare with values
 * read beforehand, or prune what they put in.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "pipeline/input/file/file.h"
#include "pipeline/input/file/reader/watermark.h"
#include "pipeline/input/file/rotated/copy_tables.h"
#include "pipeline/input/file/rotated/rotated_testutil.h"

namespace quorvand::pipeline::input::file::rotated {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

// Device and parent hash are fixed, so two keys differ just by inode and output: key(1) and key(1,
// "other") are one file read for two outputs.
copyKey key(uint64_t inode, std::string output = "out") {
  return copyKey{.id = {.Dev = 1, .Inode = inode, .ParentDirHash = 7}, .output = std::move(output)};
}

TEST(KeyedLocksTest, OneKeyRunsOneAfterTheOtherAndOtherKeysDoNotWait) {
  keyedLocks locks;
  auto first = locks.lock(key(1));
  std::atomic<bool> secondIn{false};
  auto second = std::async(std::launch::async, [&] {
    auto unlock = locks.lock(key(1));
    secondIn = true;
  });
  // Another key is taken at once while key 1 is held and waited for.
  auto other = std::async(std::launch::async, [&] { auto unlock = locks.lock(key(2)); });
  ASSERT_EQ(other.wait_for(30s), std::future_status::ready);
  // A slow machine can only make this wait time out as well, so load does not fail the check; it
  // fails when the second task gets through while key 1 is held.
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
  EXPECT_FALSE(secondIn);
  first.unlock();
  ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(secondIn);
  // A future is ready after its lambda's guard was destroyed, so by now each holder has let go and
  // the entries must be gone with them.
  EXPECT_EQ(locks.size(), 0u);
}

TEST(KeyedLocksTest, NoEntryLeftAfterTheLastUnlock) {
  keyedLocks locks;
  {
    auto a = locks.lock(key(1));
    // Both locks are taken on one thread. Were the output not part of the key, this call would
    // wait for the line above it and hang.
    auto b = locks.lock(key(1, "other"));
    EXPECT_EQ(locks.size(), 2u);
  }
  EXPECT_EQ(locks.size(), 0u);
  std::vector<std::jthread> threads;
  // `inside` counts the threads within the locked section and `most` keeps the highest count seen;
  // a working lock leaves it at 1.
  std::atomic<int> inside{0}, most{0};
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&] {
      for (int k = 0; k < 200; k++) {
        auto unlock = locks.lock(key(3));
        int now = ++inside;
        int seen = most.load();
        // Raises the maximum without a lock. A failed exchange reloads `seen`: with now = 2 and
        // another thread having stored 3, the loop ends and the 3 stays.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        --inside;
      }
    });
  }
  // Destroying a jthread joins it, so the checks below read final values.
  threads.clear();
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(locks.size(), 0u);
}

TEST(PendingTest, OwedInByDirectoryAndOutput) {
  pending p;
  compressedCopy c{.id = {.Dev = 1, .Inode = 2, .ParentDirHash = 3}, .path = "/logs/a/0.log.1-1.gz"};
  p.put({c.id, "splunk"}, c, 10);
  EXPECT_EQ(p.owedIn("/logs/a", "splunk"), pending::owed::kWriting);
  EXPECT_EQ(p.owedIn("/logs/a", "es"), pending::owed::kNone);
  EXPECT_EQ(p.owedIn("/logs/b", "splunk"), pending::owed::kNone);
  // The directory has to be the direct parent of the copy's path; one further up owes nothing.
  EXPECT_EQ(p.owedIn("/logs", "splunk"), pending::owed::kNone);
  auto got = p.get({c.id, "splunk"});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->pos, 10);
  // A failed write of an older record leaves a later one on its way.
  p.put({c.id, "splunk"}, c, 20);
  // The position is compared with the record held now: 10 is not 20, so the failure is ignored,
  // while the next call with 20 takes effect.
  p.failedIf({c.id, "splunk"}, pendingRecord{.copy = c, .pos = 10});
  EXPECT_EQ(p.owedIn("/logs/a", "splunk"), pending::owed::kWriting);
  p.failedIf({c.id, "splunk"}, pendingRecord{.copy = c, .pos = 20});
  EXPECT_EQ(p.owedIn("/logs/a", "splunk"), pending::owed::kFailed);
  // Handed over again, it stays failed until a write succeeds; another
  // record of the key is on its way.
  p.put({c.id, "splunk"}, c, 20);
  EXPECT_EQ(p.owedIn("/logs/a", "splunk"), pending::owed::kFailed);
  p.put({c.id, "splunk"}, c, 30);
  EXPECT_EQ(p.owedIn("/logs/a", "splunk"), pending::owed::kWriting);
  EXPECT_EQ(p.get({c.id, "splunk"})->pos, 30);
  p.drop({c.id, "splunk"});
  EXPECT_FALSE(p.get({c.id, "splunk"}));
  EXPECT_EQ(p.owedIn("/logs/a", "splunk"), pending::owed::kNone);
}

TEST(PendingTest, PruneGoneDropsOnlyRecordsWhoseFileIsGone) {
  testsupport::TempDir tmp;
  const std::string dir = tmp.path().string();
  const std::string renamedFrom = tmp.Write("0.log.20240501-000000.gz", "a").string();
  const std::string deleted = tmp.Write("0.log.20240502-000000.gz", "b").string();
  const std::string listed = tmp.Write("0.log.20240503-000000.gz", "c").string();
  const std::string unlisted = tmp.Write("0.log.20240504-000000.gz", "d").string();
  auto look = [](const std::string& p) {
    return compressedCopy{.id = file::Stat(p)->ID, .path = p};
  };
  const auto cRenamed = look(renamedFrom), cDeleted = look(deleted), cListed = look(listed),
             cUnlisted = look(unlisted);
  pending p;
  for (const auto& c : {cRenamed, cDeleted, cListed, cUnlisted}) p.put({c.id, "out"}, c, 0);
  // The deleted file's identity again, which shows that pruning goes by output as well as by
  // identity.
  p.put({cDeleted.id, "other"}, cDeleted, 0);  // another output: not this prune's business

  const std::string renamedTo = dir + "/moved.gz";
  std::filesystem::rename(renamedFrom, renamedTo);
  std::filesystem::remove(deleted);
  // The listing given to the prune maps identity to present path. The deleted and the unlisted
  // file are both absent from it, so only a look at the path itself can tell them apart.
  std::unordered_map<db::FileID, std::string> now = {{cListed.id, listed}, {cRenamed.id, renamedTo}};
  p.pruneGone(dir, "out", now);

  EXPECT_TRUE(p.get({cRenamed.id, "out"})) << "its file is still there under another name";
  EXPECT_FALSE(p.get({cDeleted.id, "out"}));
  EXPECT_TRUE(p.get({cListed.id, "out"}));
  EXPECT_TRUE(p.get({cUnlisted.id, "out"})) << "no longer listed, but still at its path";
  EXPECT_TRUE(p.get({cDeleted.id, "other"}));
  EXPECT_EQ(copyLocks().size(), 0u);
}

TEST(MarksTest, StartsTheWatermarkOverOncePerSum) {
  marks m;
  // The watermark store is shared by the process, hence an inode and output name that no other
  // test here uses, and checks relative to gen0 rather than to zero.
  const copyKey k = key(4242, "marks-test");
  auto w = reader::WatermarkStore().Lookup(k.id, k.output);
  const uint64_t gen0 = w->generation.load();
  m.start(k, 5);
  EXPECT_EQ(w->generation.load(), gen0 + 1);
  m.start(k, 5);
  EXPECT_EQ(w->generation.load(), gen0 + 1);
  m.start(k, 6);
  EXPECT_EQ(w->generation.load(), gen0 + 2);
  // Once forgotten, the same sum 6 counts as new and moves the generation again.
  m.forget(k);
  m.start(k, 6);
  EXPECT_EQ(w->generation.load(), gen0 + 3);
  // Another output of the same copy has a mark of its own.
  auto w2 = reader::WatermarkStore().Lookup(k.id, "marks-test-2");
  const uint64_t other0 = w2->generation.load();
  m.start({k.id, "marks-test-2"}, 6);
  EXPECT_EQ(w2->generation.load(), other0 + 1);
  EXPECT_EQ(w->generation.load(), gen0 + 3);
}

TEST(TablesTest, ProcessWideTablesAreOne) {
  EXPECT_EQ(&copyLocks(), &copyLocks());
  EXPECT_EQ(&pendingRecords(), &pendingRecords());
  EXPECT_EQ(&markedCopies(), &markedCopies());
}

TEST(TablesTest, ManyTasksAtOnce) {
  testsupport::TempDir tmp;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; i++) {
        // Ten keys for eight threads, so that threads collide: t = 3, i = 7 gives inode 102 and
        // output "many-1".
        const copyKey k = key(100 + i % 5, "many-" + std::to_string(t % 2));
        compressedCopy c{.id = k.id, .path = tmp.path().string() + "/gone-" + std::to_string(i % 5) + ".gz"};
        {
          auto unlock = copyLocks().lock(k);
          pendingRecords().put(k, c, i);
          (void)pendingRecords().get(k);
        }
        (void)pendingRecords().owedIn(tmp.path().string(), k.output);
        // No file is ever created at these paths and the listing is empty, so each record found
        // here is one whose file is gone.
        pendingRecords().pruneGone(tmp.path().string(), k.output, {});
        markedCopies().start(k, static_cast<uint64_t>(i % 3));
        if (i % 7 == 0) markedCopies().forget(k);
      }
    });
  }
  threads.clear();
  // Each put was followed by a prune of the same output on the same thread, so once the threads
  // are joined no record can remain.
  EXPECT_EQ(pendingRecords().owedIn(tmp.path().string(), "many-0"), pending::owed::kNone);
  EXPECT_EQ(pendingRecords().owedIn(tmp.path().string(), "many-1"), pending::owed::kNone);
  EXPECT_EQ(copyLocks().size(), 0u);
}

}}  // namespace
}  // namespace quorvand::pipeline::input::file::rotated
