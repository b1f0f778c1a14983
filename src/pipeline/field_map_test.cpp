#include "pipeline/field_map.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace quorvand::pipeline {
namespace { inline namespace QUORVAND_UNITY_ID {

using entries = std::vector<std::pair<std::string, std::string>>;

// The map as read: names and text values in iteration order.
entries read(const FieldMap& m) {
  entries out;
  for (const auto& [name, value] : m) {
    const auto* s = std::get_if<std::string>(&value);
    out.emplace_back(name, s != nullptr ? *s : std::string("<other>"));
  }
  return out;
}

std::shared_ptr<const FieldMap> base() {
  return std::make_shared<const FieldMap>(FieldMap{{"a", "A"}, {"c", "C"}, {"e", "E"}});
}

// base() with a layer that adds b and f and overrides c.
FieldMap layer(const std::shared_ptr<const FieldMap>& under) {
  FieldMap m(under, 3);
  m.insert_or_assign("f", "F");
  m.insert_or_assign("c", "c-layer");
  m.insert_or_assign("b", "B");
  return m;
}

const entries kLayered = {{"a", "A"}, {"b", "B"}, {"c", "c-layer"}, {"e", "E"}, {"f", "F"}};

TEST(FieldMapLayerTest, ReadsAsOneMapInNameOrderWithItsOwnEntriesWinning) {
  auto under = base();
  const FieldMap m = layer(under);
  EXPECT_EQ(read(m), kLayered);
  EXPECT_EQ(m.size(), 5u);
  EXPECT_FALSE(m.empty());
  EXPECT_EQ(m.base(), under.get());
  EXPECT_EQ(std::get<std::string>(*m.get("c")), "c-layer");
  EXPECT_EQ(std::get<std::string>(*m.get("a")), "A");
  EXPECT_EQ(m.get("d"), nullptr);
  EXPECT_TRUE(m.contains("e"));
  EXPECT_FALSE(m.contains("z"));
  // find stands where iteration would: on the winning entry, then on.
  auto it = m.find("c");
  ASSERT_NE(it, m.end());
  EXPECT_EQ(std::get<std::string>(it->second), "c-layer");
  ++it;
  ASSERT_NE(it, m.end());
  EXPECT_EQ(it->first, "e");
  EXPECT_EQ(m.find("d"), m.end());
  EXPECT_EQ(m.find("a")->first, "a");
  // Equal to the plain map of the same entries, either way round.
  const FieldMap plain{{"a", "A"}, {"b", "B"}, {"c", "c-layer"}, {"e", "E"}, {"f", "F"}};
  EXPECT_TRUE(m == plain);
  EXPECT_TRUE(plain == m);
  EXPECT_FALSE(m == *under);
  // The base is untouched and a copy shares it.
  EXPECT_EQ(read(*under), (entries{{"a", "A"}, {"c", "C"}, {"e", "E"}}));
  const FieldMap copy = m;
  EXPECT_EQ(copy.base(), under.get());
  EXPECT_EQ(read(copy), kLayered);
}

TEST(FieldMapLayerTest, EmptyLayersAndBases) {
  const FieldMap overNothing(nullptr, 2);
  EXPECT_TRUE(overNothing.empty());
  EXPECT_EQ(overNothing.begin(), overNothing.end());
  const FieldMap overEmpty(std::make_shared<const FieldMap>(), 0);
  EXPECT_EQ(overEmpty.base(), nullptr);
  EXPECT_TRUE(overEmpty.empty());
  const FieldMap bare(base(), 0);
  EXPECT_EQ(bare.size(), 3u);
  EXPECT_EQ(read(bare), (entries{{"a", "A"}, {"c", "C"}, {"e", "E"}}));
}

// Every change made to a layer gives what the same change gives on a plain
// map of the same entries, returns the same, and leaves the base as it was.
TEST(FieldMapLayerTest, ChangesActLikeOnAPlainMapAndLeaveTheBase) {
  struct change {
    const char* what;
    std::function<size_t(FieldMap&)> apply;  // returns what the operation returned
  };
  const change changes[] = {
      {"insert a new name", [](FieldMap& m) { return size_t{m.insert_or_assign("d", "D")}; }},
      {"assign a base name", [](FieldMap& m) { return size_t{m.insert_or_assign("a", "a2")}; }},
      {"assign a layer name", [](FieldMap& m) { return size_t{m.insert_or_assign("b", "b2")}; }},
      {"try a base name", [](FieldMap& m) { return size_t{m.try_emplace("e", "no")}; }},
      {"try a shadowed name", [](FieldMap& m) { return size_t{m.try_emplace("c", "no")}; }},
      {"try a new name", [](FieldMap& m) { return size_t{m.try_emplace("0", "zero")}; }},
      {"erase a base name", [](FieldMap& m) { return m.erase("a"); }},
      {"erase a shadowed name", [](FieldMap& m) { return m.erase("c"); }},
      {"erase a layer name", [](FieldMap& m) { return m.erase("f"); }},
      {"erase an absent name", [](FieldMap& m) { return m.erase("zz"); }},
      {"erase_if", [](FieldMap& m) { return m.erase_if([](std::string_view n, const FieldValue&) { return n < "c"; }); }},
      {"for_each_value",
       [](FieldMap& m) {
         m.for_each_value([](std::string_view, FieldValue& v) { std::get<std::string>(v) += "!"; });
         return size_t{0};
       }},
      {"operator[] on a base name",
       [](FieldMap& m) {
         std::get<std::string>(m["e"]) += "-changed";
         return size_t{0};
       }},
      {"operator[] on a new name",
       [](FieldMap& m) {
         m["d"] = std::string("new");
         return size_t{0};
       }},
      {"merge a plain map in",
       [](FieldMap& m) {
         m.merge_from(FieldMap{{"a", "merged"}, {"g", "G"}});
         return size_t{0};
       }},
      {"clear",
       [](FieldMap& m) {
         m.clear();
         return size_t{0};
       }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    auto under = base();
    FieldMap layered = layer(under);
    FieldMap plain{{"a", "A"}, {"b", "B"}, {"c", "c-layer"}, {"e", "E"}, {"f", "F"}};
    EXPECT_EQ(c.apply(layered), c.apply(plain));
    EXPECT_EQ(read(layered), read(plain));
    EXPECT_EQ(layered.size(), plain.size());
    EXPECT_EQ(read(*under), (entries{{"a", "A"}, {"c", "C"}, {"e", "E"}}));
  }
}

TEST(FieldMapLayerTest, MergingALayerIntoAPlainMapTakesWhatItReads) {
  auto under = base();
  const FieldMap m = layer(under);
  FieldMap target{{"0", "zero"}, {"c", "target"}};
  target.merge_from(m);
  EXPECT_EQ(target.base(), nullptr);
  entries want = kLayered;
  want.insert(want.begin(), {"0", "zero"});
  EXPECT_EQ(read(target), want);
  FieldMap empty;
  empty.merge_from(m);
  EXPECT_EQ(read(empty), kLayered);
}

// Reading through a writable map copies nothing into the layer: sets shared
// between tasks are read that way, and what they read is the base's entry.
TEST(FieldMapLayerTest, ReadingThroughAWritableMapChangesNothing) {
  auto under = base();
  FieldMap m = layer(under);
  const FieldValue* v = m.get("a");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v, under->get("a"));
  EXPECT_EQ(m.get("zz"), nullptr);
  EXPECT_EQ(read(m), kLayered);
  EXPECT_EQ(std::get<std::string>(*m.get("c")), "c-layer");
}

// Layers stacked deeper than the iterator walks read through a flat copy of
// the lower ones, with the same result.
TEST(FieldMapLayerTest, DeepStacksReadTheSame) {
  std::shared_ptr<const FieldMap> top = std::make_shared<const FieldMap>(FieldMap{{"k", "0"}});
  FieldMap plain{{"k", "0"}};
  for (int i = 1; i <= 3 * static_cast<int>(FieldMap::kMaxLevels); ++i) {
    FieldMap next(top, 2);
    next.insert_or_assign("k", std::to_string(i));
    next.insert_or_assign("n" + std::to_string(i % 10) + std::to_string(i), std::to_string(i));
    plain.insert_or_assign("k", std::to_string(i));
    plain.insert_or_assign("n" + std::to_string(i % 10) + std::to_string(i), std::to_string(i));
    top = std::make_shared<const FieldMap>(std::move(next));
    ASSERT_EQ(read(*top), read(plain)) << i;
    ASSERT_EQ(top->size(), plain.size());
  }
}

}}  // namespace
}  // namespace quorvand::pipeline
