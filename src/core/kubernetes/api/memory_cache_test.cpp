/*
 * Tests the in-memory cache through its public interface, with a fake clock so that ages and
 * sweeps fall on exact times. The cases cover defaults, ttl limits, key hashing, eviction at the
 * cap, the list writer's states, replay errors and the sweeper's schedule. Only the sweeper case
 * waits in real time, because the sweeps happen on another thread. The last two cases check the
 * metric labels and the order of the counter snapshot.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "core/kubernetes/api/cache.h"
#include "core/metrics/exposition.h"

namespace quorvand::core::kubernetes::api {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

// Only the name varies, so two keys from here differ in one field unless a test changes more.
// IdentityHash stays empty.
GetKey getKey(const std::string& name) {
  GetKey k;
  k.ServerURL = "https://127.0.0.1:6443";
  k.Namespace = "default";
  k.Kind = "Pod";
  k.APIVersion = "v1";
  k.Name = name;
  k.Accept = "application/json";
  return k;
}

// Different limits give separate cache entries, which lets one test use several lists side by
// side.
ListKey listKey(int64_t limit = 0) {
  ListKey k;
  k.ServerURL = "https://127.0.0.1:6443";
  k.Kind = "Pod";
  k.APIVersion = "v1";
  k.Limit = limit;
  k.NormalizedQuery = "labelSelector=app%3Dweb";
  return k;
}

// Collects the replayed items and hands back the status separately, because an empty result alone
// can't tell a miss from a stored empty list.
std::vector<std::string> replay(Cache& c, const ListKey& k, Duration ttl, LookupStatus& status) {
  std::vector<std::string> out;
  auto r = c.ReplayList(k, ttl, nullptr, [&](std::string_view item) -> std::optional<Error> {
    out.emplace_back(item);
    return std::nullopt;
  });
  status = r.status;
  return out;
}

class MemoryCacheTest : public ::testing::Test {
 protected:
  // Belongs to the fixture, so it outlives the caches that the tests create as locals and that
  // refer to it.
  FakeClock clock_;
};

TEST_F(MemoryCacheTest, DefaultsAndSweepPeriods) {
  auto c = NewMemoryCache(0, 0s, 0s, clock_);
  auto s = SettingsOf(*c);
  EXPECT_EQ(s.max, 8192);
  EXPECT_EQ(s.maxAge, 1h);
  // A quarter of the default hour.
  EXPECT_EQ(s.interval, 15min);
  auto c2 = NewMemoryCache(0, 2min, 0s, clock_);
  EXPECT_EQ(SettingsOf(*c2).interval, 30s);
  // Three ticks divided by four is zero in integer arithmetic, which leads to the 60-second
  // fallback.
  auto c3 = NewMemoryCache(0, Duration(3), 0s, clock_);
  EXPECT_EQ(SettingsOf(*c3).interval, 60s);
}

TEST_F(MemoryCacheTest, GetHitStaleAndMiss) {
  auto c = NewMemoryCache(0, 0s, 0s, clock_);
  c->PutItem(getKey("a"), "body-a");
  clock_.Advance(10s);
  auto hit = c->GetItem(getKey("a"), 10s);  // an age equal to the ttl is a hit
  EXPECT_EQ(hit.status, LookupStatus::LookupHit);
  ASSERT_TRUE(hit.body);
  EXPECT_EQ(*hit.body, "body-a");
  EXPECT_EQ(hit.age, 10s);
  // The same entry at the same age of 10 s, now one second over the ttl: the age is reported but
  // the body is withheld.
  auto stale = c->GetItem(getKey("a"), 9s);
  EXPECT_EQ(stale.status, LookupStatus::LookupStale);
  EXPECT_FALSE(stale.body);
  EXPECT_EQ(stale.age, 10s);
  EXPECT_EQ(c->GetItem(getKey("a"), 11s).status, LookupStatus::LookupHit);  // stale entries stay
  auto miss = c->GetItem(getKey("b"), 1h);
  EXPECT_EQ(miss.status, LookupStatus::LookupMiss);
  EXPECT_EQ(miss.age, 0s);
}

TEST_F(MemoryCacheTest, KeysDifferByEveryField) {
  GetKey a = getKey("a"), accept = getKey("a"), identity = getKey("a");
  accept.Accept = "application/yaml";
  identity.IdentityHash = "alice";
  EXPECT_NE(hashGetKey(a), hashGetKey(accept));
  EXPECT_NE(hashGetKey(a), hashGetKey(identity));
  // The limit is part of the list key, so pages of different sizes never share an entry.
  EXPECT_NE(hashListKey(listKey(0)), hashListKey(listKey(3)));
  EXPECT_NE(hashListKey(listKey(-3)), hashListKey(listKey(3)));
  // Lengths are written, so moving bytes between fields changes the key.
  GetKey x = getKey("ab"), y = getKey("ab");
  // Joined without lengths, Namespace and Kind would read "defaultaPod" for both keys.
  x.Namespace = "defaulta";
  x.Kind = "Pod";
  y.Namespace = "default";
  y.Kind = "aPod";
  EXPECT_NE(hashGetKey(x), hashGetKey(y));
  EXPECT_EQ(hashGetKey(a).size(), 64u);
  // An all-empty GET key is SHA-256 of seven 8-byte zero lengths.
  EXPECT_EQ(hashGetKey(GetKey{}), "d4817aa5497628e7c77e6b606107042bbba3130888c5f47a375e6179be789fbb");
  // Pins the exact hash of a filled key, so a change to the field order or the length encoding
  // fails here. Accept and IdentityHash are left empty and still add their zero lengths.
  GetKey known;
  known.ServerURL = "https://x";
  known.Namespace = "ns";
  known.Kind = "Pod";
  known.APIVersion = "v1";
  known.Name = "web-0";
  EXPECT_EQ(hashGetKey(known), "3facdd420ac8b7a363efeba6d4675620d01c727966f85f39379c541d3e44b0c9");
}

TEST_F(MemoryCacheTest, CapTwoEvictsFromTheFullerTable) {
  auto c = NewMemoryCache(2, 0s, 0s, clock_);
  c->PutItem(getKey("a"), "a");
  c->PutItem(getKey("b"), "b");
  auto w = c->OpenListWriter(listKey()).value();
  ASSERT_TRUE(w->WriteItem("{}"));
  // Two GETs and no LIST already meet the cap of 2, so this commit evicts one GET and leaves one
  // entry in each table.
  ASSERT_TRUE(w->Commit());
  // One GET went (the GET table held more); the LIST is there.
  int gets = (c->GetItem(getKey("a"), 1h).status.IsHit() ? 1 : 0) + (c->GetItem(getKey("b"), 1h).status.IsHit() ? 1 : 0);
  EXPECT_EQ(gets, 1);
  LookupStatus st;
  replay(*c, listKey(), 1h, st);
  EXPECT_TRUE(st.IsHit());
  // Replacing a present key removes nothing.
  std::string present = c->GetItem(getKey("a"), 1h).status.IsHit() ? "a" : "b";
  c->PutItem(getKey(present), "again");
  EXPECT_EQ(*c->GetItem(getKey(present), 1h).body, "again");
  replay(*c, listKey(), 1h, st);
  EXPECT_TRUE(st.IsHit());
  // Equal tables at the cap: a new entry of either kind removes the LIST.
  std::string absent = present == "a" ? "b" : "a";
  // One GET and one LIST are at the cap with equal tables. The tie takes the LIST, and both GETs
  // then fit.
  c->PutItem(getKey(absent), "x");
  replay(*c, listKey(), 1h, st);
  EXPECT_EQ(st, LookupStatus::LookupMiss);
  EXPECT_TRUE(c->GetItem(getKey("a"), 1h).status.IsHit());
  EXPECT_TRUE(c->GetItem(getKey("b"), 1h).status.IsHit());
}

TEST_F(MemoryCacheTest, ListWriterCommitAbortAndFinalized) {
  auto c = NewMemoryCache(0, 0s, 0s, clock_);
  auto empty = c->OpenListWriter(listKey(1)).value();
  // Committing without items still stores a list, and the second Commit succeeds without storing
  // again.
  ASSERT_TRUE(empty->Commit());
  EXPECT_TRUE(empty->Commit());
  auto err = empty->WriteItem("{}");
  ASSERT_FALSE(err);
  EXPECT_TRUE(Is(err.error(), ErrWriterFinalized));
  EXPECT_EQ(err.error().Message(), "api: list writer already finalized");
  empty->Abort();  // after Commit: nothing
  LookupStatus st;
  // No items but a hit: the empty list was stored, and the late Abort didn't remove it.
  EXPECT_TRUE(replay(*c, listKey(1), 1h, st).empty());
  EXPECT_TRUE(st.IsHit());

  auto aborted = c->OpenListWriter(listKey(2)).value();
  ASSERT_TRUE(aborted->WriteItem("{\"a\":1}"));
  aborted->Abort();
  EXPECT_FALSE(aborted->WriteItem("{}"));
  // Commit after Abort reports success yet stores nothing, which the miss below confirms.
  ASSERT_TRUE(aborted->Commit());
  replay(*c, listKey(2), 1h, st);
  EXPECT_EQ(st, LookupStatus::LookupMiss);
}

TEST_F(MemoryCacheTest, ReplayStopsAtTheConsumersError) {
  auto c = NewMemoryCache(0, 0s, 0s, clock_);
  auto w = c->OpenListWriter(listKey()).value();
  for (const char* item : {"{\"n\":1}", "{\"n\":2}", "{\"n\":3}"}) ASSERT_TRUE(w->WriteItem(item));
  ASSERT_TRUE(w->Commit());
  clock_.Advance(3s);
  std::vector<std::string> seen;
  // Starts at a value no real age takes, so the 3 s check below proves that the hit callback ran.
  Duration hitAge{-1};
  const Error stop("stop here");
  auto r = c->ReplayList(listKey(), 1h, [&](Duration age) { hitAge = age; },
                         [&](std::string_view item) -> std::optional<Error> {
                           seen.emplace_back(item);
                           // Stops on the second of three items. The item that caused the error is
                           // counted as seen, and the third is never delivered.
                           if (seen.size() == 2) return stop;
                           return std::nullopt;
                         });
  EXPECT_EQ(r.status, LookupStatus::LookupHit);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err->SameAs(stop));
  EXPECT_EQ(seen, (std::vector<std::string>{"{\"n\":1}", "{\"n\":2}"}));
  EXPECT_EQ(hitAge, 3s);
  // At 3 s old with a 2 s ttl the list is stale, so the hit callback must not run and fails the
  // test if it does.
  auto stale = c->ReplayList(listKey(), 2s, [&](Duration) { ADD_FAILURE(); },
                             [&](std::string_view) -> std::optional<Error> { return std::nullopt; });
  EXPECT_EQ(stale.status, LookupStatus::LookupStale);
  EXPECT_EQ(stale.age, 3s);
}

// Advances the clock by d and waits until the sweeper has run `sweeps` times in all.
void advanceAndSweep(FakeClock& clock, Cache& c, Duration d, int64_t sweeps) {
  clock.Advance(d);
  // The sweeper runs on a real thread, so the count is polled, with at least 30 seconds of real
  // waiting before giving up. The count rises only after a sweep has finished, so once it matches,
  // the removals are visible.
  for (int i = 0; i < 30000 && SettingsOf(c).sweeps < sweeps; ++i) std::this_thread::sleep_for(1ms);
  // A failed ASSERT here returns from this helper only; the calling test goes on.
  ASSERT_EQ(SettingsOf(c).sweeps, sweeps);
}

TEST_F(MemoryCacheTest, SweeperRemovesEntriesOlderThanMaxAge) {
  auto c = NewMemoryCache(0, 2min, 0s, clock_);  // sweeps every 30 s
  c->PutItem(getKey("old"), "x");
  // The sweeper must already be asleep before the clock moves. Otherwise it could compute its
  // first due time from the advanced clock and miss sweeps that the counts below expect.
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  // One jump of 90 s passes the due times 30, 60 and 90, and each gets its own sweep.
  advanceAndSweep(clock_, *c, 90s, 3);
  c->PutItem(getKey("new"), "y");
  advanceAndSweep(clock_, *c, 30s, 4);  // the sweep at 120 s: "old" is exactly 2 min old and stays
  EXPECT_EQ(c->GetItem(getKey("old"), 1h).status, LookupStatus::LookupHit);
  // "old" is now 150 s old, over the 120 s limit, while "new", stored at 90 s, is only 60 s old.
  advanceAndSweep(clock_, *c, 30s, 5);  // the sweep at 150 s removes it
  EXPECT_EQ(c->GetItem(getKey("old"), 1h).status, LookupStatus::LookupMiss);
  EXPECT_EQ(c->GetItem(getKey("new"), 1h).status, LookupStatus::LookupHit);
  EXPECT_TRUE(c->Close());
  EXPECT_TRUE(c->Close());
  clock_.Advance(1h);  // no sweep after Close
  EXPECT_EQ(SettingsOf(*c).sweeps, 5);
  // By now "new" is an hour and a minute old, far past maxAge, so a running sweeper would have
  // removed it. Closing keeps the entry readable.
  EXPECT_EQ(c->GetItem(getKey("new"), 2h).status, LookupStatus::LookupHit);
}

TEST(CacheMetricsTest, UnknownClusterLabelWhenNoneConfigured) {
  static int run = 0;
  // A new prefix per run gives fresh counters when the test is repeated in one process, so the
  // expected value stays 1.
  std::string prefix = "kcache" + std::to_string(++run);
  auto m = newCacheMetrics(prefix, "");
  m->recordHit("get");
  m->recordMiss("list");
  std::ostringstream out;
  ASSERT_TRUE(metrics::WritePrometheus(out));
  // The expected text lists cluster before layer, although the labels are declared the other way
  // round.
  EXPECT_NE(out.str().find(prefix + "_cache_hits_total{cluster=\"unknown\",layer=\"get\"} 1"), std::string::npos)
      << out.str();
  EXPECT_NE(out.str().find(prefix + "_cache_misses_total{cluster=\"unknown\",layer=\"list\"} 1"), std::string::npos);
}

TEST(CacheStatsTest, SnapshotInOrder) {
  cacheCounters c;
  // Different values in two counters show that each lands in its own field, which a swapped
  // position would break.
  c.getHits = 3;
  c.listStale = 2;
  CacheStats s = statsOf(c);
  EXPECT_EQ(s.GetHits, 3);
  EXPECT_EQ(s.ListStale, 2);
  EXPECT_EQ(s.DiscoveryHits, 0);
}

}}  // namespace
}  // namespace quorvand::core::kubernetes::api
