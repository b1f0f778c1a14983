/*
 * Checks how records become events and whether the catalogue is consistent. The record tests fill
 * a record by hand, convert it and inspect the resulting fields and metrics, reading fields
 * through the text helper. The separator is state shared between tests, so the test that changes
 * it resets it before each case and again at the end. The catalogue test walks all the rows once
 * and then looks at a few of them by name.
 */
#include "pipeline/input/macos/record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "pipeline/field_names.h"

namespace quorvand::pipeline::input::macos {
namespace { inline namespace QUORVAND_UNITY_ID {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Returns a marker instead of failing, so a missing field and a field of another type show up
// differently in the failed comparison.
std::string text(const EventFields& f, std::string_view name) {
  for (const auto& [n, v] : f.V) {
    if (n == name) {
      const auto* s = std::get_if<std::string>(&v);
      return s ? *s : "<not text>";
    }
  }
  return "<absent>";
}

TEST(RecordTest, DimensionsBecomeFieldsUnderTheConfiguredSeparator) {
  struct Case {
    std::string separator;
    std::string field;
  };
  for (const Case& c : {Case{"_", "macos_cpu_core"}, Case{".", "macos.cpu.core"}}) {
    SCOPED_TRACE(c.separator);
    detail::ResetFieldNamesForTest();
    ASSERT_TRUE(SetFieldsSeparator(c.separator));
    // The second dimension is empty on purpose: the field count of 1 below proves that it was left
    // out.
    record r{"cpu_core", {{"macos.cpu.core", "3"}, {"macos.cpu.type", ""}}, {}};
    r.add("macos.cpu.user_percent", 12.5);
    auto base = std::make_shared<EventFields>();
    EventAnnotations a;
    a.Type = "macos_stats";
    const pipeline::Time t{std::chrono::seconds(1700000000)};
    auto ev = r.event(base, t, a);
    ASSERT_NE(ev->EventFields, nullptr);
    EXPECT_EQ(ev->EventFields->V.size(), 1u);
    EXPECT_EQ(text(*ev->EventFields, c.field), "3");
    // Compares pointers, which shows that the base set is shared and not copied.
    EXPECT_EQ(ev->BaseFields, base);
    EXPECT_EQ(ev->Time, t);
    EXPECT_EQ(ev->Annotations.Type, "macos_stats");
    EXPECT_EQ(ev->Message.size(), 0u);
    EXPECT_FALSE(ev->CanAck());
    EXPECT_TRUE(ev->AckID.empty());
  }
  // Puts the default back for the tests that follow; the next one expects the name macos_a_b.
  detail::ResetFieldNamesForTest();
}

TEST(RecordTest, ALaterDimensionOfTheSameFieldWins) {
  // Neither the kind nor the names are in the catalogue, which works because a record is never
  // checked against it.
  record r{"x", {{"macos.a.b", "1"}, {"macos.a.b", "2"}}, {{"m", 1}}};
  auto ev = r.event(nullptr, {}, {});
  EXPECT_EQ(text(*ev->EventFields, "macos_a_b"), "2");
}

TEST(RecordTest, OnlyRecordsWithAFiniteValueAreNotEmptyAndEveryValueIsKept) {
  struct Case {
    std::vector<double> values;
    bool empty;
  };
  // The edge cases are a list with no values, lists with nothing finite, one finite value after a
  // NaN, and a lone zero, which must not count as empty.
  const Case cases[] = {
      {{}, true}, {{kNaN}, true}, {{kNaN, kInf, -kInf}, true}, {{kNaN, 2}, false}, {{0}, false},
  };
  for (const auto& c : cases) {
    record r{"gpu", {}, {}};
    for (double v : c.values) r.add("macos.gpu.cores", v);
    EXPECT_EQ(r.empty(), c.empty) << ::testing::PrintToString(c.values);
    auto ev = r.event(nullptr, {}, {});
    ASSERT_EQ(ev->Metrics.size(), c.values.size());
    for (size_t i = 0; i < c.values.size(); i++) {
      // NaN is unequal to itself, so it needs its own check; infinities compare equal and take the
      // other branch.
      if (std::isnan(c.values[i])) {
        EXPECT_TRUE(std::isnan(ev->Metrics[i].Value));
      } else {
        EXPECT_EQ(ev->Metrics[i].Value, c.values[i]);
      }
    }
  }
}

TEST(RecordTest, TheCatalogueNamesEveryKindOnceUnderMacOSNames) {
  const auto rows = recordCatalogue();
  ASSERT_EQ(rows.size(), 28u);
  EXPECT_EQ(rows.front().name, "host");
  EXPECT_EQ(rows.back().name, "log_noise");
  // Both sets live outside the loop, so a metric name repeated in two different rows is caught,
  // not just a repeat within one row.
  std::set<std::string_view> names, metrics;
  for (const auto& row : rows) {
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    // Comparing addresses shows that the lookup returns the table's own row and that no earlier
    // row has the same name.
    EXPECT_EQ(catalogueRowOf(row.name), &row);
    EXPECT_FALSE(row.metrics.empty()) << row.name;
    for (auto m : row.metrics) {
      EXPECT_TRUE(m.starts_with("macos.")) << m;
      EXPECT_TRUE(metrics.insert(m).second) << m;
    }
    for (auto d : row.dims) EXPECT_TRUE(d.starts_with("macos.")) << d;
  }
  EXPECT_EQ(catalogueRowOf("nope"), nullptr);
  const auto* host = catalogueRowOf("host");
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(host->metrics.size(), 34u);
  EXPECT_EQ(host->sourceType, "macos_stats_host");
  EXPECT_EQ(host->section, "[input.system_stats]");
  EXPECT_EQ(catalogueRowOf("process")->sourceType, "macos_proc_stats");
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::pipeline::input::macos
