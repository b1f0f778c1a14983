/*
 * Checks the tracker's hash table and text ids by comparing them with simple models. The table
 * goes through long random runs beside a std::unordered_map, with one hash that collides heavily
 * and one that does not. The id tests intern texts, mark some, sweep, and check that marked ids
 * keep their text while the others are freed for reuse.
 */
#include "pipeline/input/macos/connections_tables.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>

namespace quorvand::pipeline::input::macos {
namespace { inline namespace QUORVAND_UNITY_ID {

// A hash that sends many keys to the same slot, so probe chains wrap
// around the table and deletions must shift entries back across the end.
struct clusteringHash {
  // Seven hash values are possible, so keys 3 and 10 hash alike. The table's own mixing keeps
  // equal hashes equal, which leaves the key comparison to tell them apart.
  size_t operator()(uint64_t k) const noexcept { return k % 7; }
};

struct identityHash {
  size_t operator()(uint64_t k) const noexcept { return k; }
};

// Applies the same random operations to both containers. The fixed seed makes a failing run
// repeatable, and comparing sizes after each step shows a fault close to where it arose.
template <class Hash>
void checkAgainstAMap(uint32_t seed, uint64_t keyRange) {
  connFlatTable<uint64_t, uint64_t, Hash> t;
  std::unordered_map<uint64_t, uint64_t> want;
  std::mt19937 rng(seed);
  for (int step = 0; step < 20000; step++) {
    const uint64_t k = rng() % keyRange;
    switch (rng() % 10) {
      case 0:
      case 1:
      case 2:
      case 3: {
        auto [v, inserted] = t.insert(k);
        // Must come before want[k] below, which would add the key to the map and spoil the
        // comparison.
        EXPECT_EQ(inserted, !want.contains(k));
        if (inserted) {
          EXPECT_EQ(*v, 0u);
        }
        *v += step;
        want[k] += static_cast<uint64_t>(step);
        break;
      }
      case 4:
      case 5:
      case 6: {
        const uint64_t* v = t.find(k);
        ASSERT_EQ(v != nullptr, want.contains(k)) << k;
        if (v) {
          EXPECT_EQ(*v, want[k]);
        }
        break;
      }
      case 7:
      case 8: {
        // Removes about a third of the keys at once.
        const uint64_t r = rng() % 3;
        // The answer depends on the key alone, so an entry asked about again after moving gets the
        // same one.
        t.eraseIf([r](uint64_t key, uint64_t) { return key % 3 == r; });
        std::erase_if(want, [r](const auto& kv) { return kv.first % 3 == r; });
        break;
      }
      default:
        // Clears about once in 500 steps, 1/10 times 1/50, so that entries can build up in
        // between.
        if (rng() % 50 == 0) {
          t.clear();
          want.clear();
        }
    }
    ASSERT_EQ(t.size(), want.size());
  }
  size_t seen = 0;
  t.forEach([&](uint64_t k, uint64_t v) {
    seen++;
    ASSERT_TRUE(want.contains(k));
    EXPECT_EQ(want[k], v);
  });
  EXPECT_EQ(seen, want.size());
}

TEST(ConnFlatTableTest, AgreesWithAMapOverInsertsLookupsErasuresAndClears) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    checkAgainstAMap<clusteringHash>(seed, 200);
    checkAgainstAMap<identityHash>(seed, 5000);
  }
}

TEST(ConnFlatTableTest, AClearedTableKeepsItsStorageAndValuesStartAfresh) {
  connFlatTable<uint64_t, std::string, identityHash> t;
  t.reserve(1000);
  for (uint64_t k = 0; k < 1000; k++) *t.insert(k).first = "a value longer than a short string " + std::to_string(k);
  t.clear();
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(t.find(5), nullptr);
  // The slot where key 5 lands still holds a long text from before clear(), so the insertion has
  // to reset the value.
  auto [v, inserted] = t.insert(5);
  EXPECT_TRUE(inserted);
  EXPECT_EQ(*v, "");
}

TEST(ConnTextIdsTest, SameTextSameIdUnmarkedIdsAreFreedAndReused) {
  connTextIds ids;
  const std::string longText = "com.example.a-process-name-longer-than-a-short-string";
  const uint32_t a = ids.id("a"), l = ids.id(longText), b = ids.id("b");
  EXPECT_EQ(ids.id("a"), a);
  EXPECT_EQ(ids.id(longText), l);
  EXPECT_NE(a, b);
  EXPECT_EQ(ids.text(l), longText);

  ids.mark(a);
  ids.mark(l);
  ids.sweep();
  EXPECT_TRUE(ids.live(a));
  EXPECT_TRUE(ids.live(l));
  EXPECT_FALSE(ids.live(b));
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids.id("a"), a);

  // A new text takes the freed id, and the old text is not found under it.
  const uint32_t c = ids.id("c");
  EXPECT_EQ(c, b);
  EXPECT_EQ(ids.text(c), "c");
  // The text b lost its id to c, so it is interned anew under another one.
  EXPECT_NE(ids.id("b"), c);
  EXPECT_EQ(ids.text(ids.id("b")), "b");

  // Nothing marked: everything goes, and the texts can come back.
  ids.sweep();
  // The first sweep also removed the marks on a and l, so this one frees them too.
  EXPECT_EQ(ids.size(), 0u);
  EXPECT_EQ(ids.text(ids.id(longText)), longText);
  EXPECT_EQ(ids.size(), 1u);
}

TEST(ConnTextIdsTest, ManyTextsThatComeAndGoStayFindable) {
  connTextIds ids;
  for (int round = 0; round < 20; round++) {
    std::unordered_map<std::string, uint32_t> kept;
    for (int i = 0; i < 500; i++) {
      // Rounds overlap by half: round 0 interns peer-0 to peer-499, round 1 peer-250 to peer-749.
      // Some texts are thus found again while others take freed ids.
      const std::string t = "peer-" + std::to_string(round * 250 + i);
      const uint32_t id = ids.id(t);
      if (i % 2 == 0) kept[t] = id;
    }
    for (const auto& [t, id] : kept) {
      ASSERT_EQ(ids.id(t), id) << t;
      ids.mark(id);
    }
    ids.sweep();
    // Holds only if the sweep also freed texts kept by the previous round and not marked in this
    // one.
    ASSERT_EQ(ids.size(), kept.size());
    for (const auto& [t, id] : kept) ASSERT_EQ(ids.text(id), t);
  }
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::pipeline::input::macos
