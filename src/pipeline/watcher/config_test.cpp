/*
 * Checks how a watcher's settings are completed and validated. Each test starts from a small valid
 * configuration, changes a few fields, then applies the defaults or validates and compares the
 * outcome. The stub source and factories do no work; validation needs them only as non-null
 * pointers, and the factories for their names. Validation failures are compared by their full
 * message, so a change of wording or of check order shows up here.
 */
#include "pipeline/watcher/config.h"

#include <gtest/gtest.h>

namespace quorvand::pipeline::watcher {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

class nullSource : public Source {
 public:
  core::Result<void> Run(const core::Context&, Sink&) override { return core::Ok(); }
};

class namedFactory : public Factory {
 public:
  explicit namedFactory(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  core::Result<std::vector<Unit>> Plan(std::shared_ptr<const Object>) override { return std::vector<Unit>{}; }

 private:
  std::string name_;
};

// Sets just what Validate requires and leaves the timings and build slots at zero, so a test sees
// defaults wherever it assigns nothing.
Config minimal() {
  Config c;
  c.Name = "test_watcher";
  c.Source = std::make_shared<nullSource>();
  c.Factories = {std::make_shared<namedFactory>("logs")};
  return c;
}

TEST(WatcherConfigTest, MinimalConfigGetsEveryDefault) {
  Config c = minimal();
  c.ApplyDefaults();
  EXPECT_EQ(c.DrainTimeout, 120s);
  EXPECT_EQ(c.DrainRetryInterval, 60s);
  EXPECT_EQ(c.MaxDrainRetryInterval, 3600s);
  EXPECT_EQ(c.ShutdownDrainTimeout, 10s);
  EXPECT_EQ(c.MaxParallelBuilds, 4);
  EXPECT_EQ(c.RestartPause, 100ms);
  EXPECT_EQ(c.MinBackoff, 100ms);
  EXPECT_EQ(c.MaxBackoff, 10s);
  EXPECT_EQ(c.WatchdogGrace, 300s);
  EXPECT_TRUE(c.Validate().has_value());
}

// ShutdownDrainTimeout is compared with exactly zero, while the other settings treat anything at
// or below zero as unset.
TEST(WatcherConfigTest, NegativeValuesTakeDefaultsExceptTheShutdownDeadline) {
  Config c = minimal();
  c.DrainTimeout = -1s;
  c.DrainRetryInterval = -1s;
  c.MaxDrainRetryInterval = -1s;
  // One nanosecond below zero is enough to count as negative and be kept.
  c.ShutdownDrainTimeout = -1ns;
  c.MaxParallelBuilds = -3;
  c.RestartPause = -1ms;
  c.MinBackoff = -1ms;
  c.MaxBackoff = -1ms;
  c.WatchdogGrace = -1s;
  c.ApplyDefaults();
  EXPECT_EQ(c.DrainTimeout, 120s);
  EXPECT_EQ(c.DrainRetryInterval, 60s);
  EXPECT_EQ(c.MaxDrainRetryInterval, 3600s);
  EXPECT_EQ(c.ShutdownDrainTimeout, -1ns) << "no shutdown deadline is kept";
  EXPECT_EQ(c.MaxParallelBuilds, 4);
  EXPECT_EQ(c.RestartPause, 100ms);
  EXPECT_EQ(c.MinBackoff, 100ms);
  EXPECT_EQ(c.MaxBackoff, 10s);
  EXPECT_EQ(c.WatchdogGrace, 300s);
}

// Covers caps that are too low against an explicit interval, against a defaulted one, and when the
// cap itself is a default.
TEST(WatcherConfigTest, CapsAreRaisedToWhatTheyCap) {
  Config c = minimal();
  c.DrainRetryInterval = 60s;
  c.MaxDrainRetryInterval = 30s;
  // MinBackoff stays unset here: it becomes 100 ms first, and the 50 ms cap, positive and so kept
  // until then, is raised to match.
  c.MaxBackoff = 50ms;
  c.ApplyDefaults();
  EXPECT_EQ(c.MaxDrainRetryInterval, 60s);
  EXPECT_EQ(c.MaxBackoff, 100ms);

  Config d = minimal();
  d.MinBackoff = 2s;
  d.MaxBackoff = 1s;
  // MaxDrainRetryInterval is left unset, so it takes 3600 s before the comparison with 7200 s
  // raises it.
  d.DrainRetryInterval = 7200s;
  d.ApplyDefaults();
  EXPECT_EQ(d.MaxBackoff, 2s);
  EXPECT_EQ(d.MaxDrainRetryInterval, 7200s) << "the default cap is raised too";
}

// Each cap here lies above its interval (8 s over 2 s, 90 ms over 9 ms), so the raising step
// leaves them alone as well.
TEST(WatcherConfigTest, ExplicitValuesAreKept) {
  Config c = minimal();
  c.DrainTimeout = 5s;
  c.DrainRetryInterval = 2s;
  c.MaxDrainRetryInterval = 8s;
  c.ShutdownDrainTimeout = 3s;
  c.MaxParallelBuilds = 1;
  c.RestartPause = 7ms;
  c.MinBackoff = 9ms;
  c.MaxBackoff = 90ms;
  c.WatchdogGrace = 11s;
  c.ApplyDefaults();
  EXPECT_EQ(c.DrainTimeout, 5s);
  EXPECT_EQ(c.DrainRetryInterval, 2s);
  EXPECT_EQ(c.MaxDrainRetryInterval, 8s);
  EXPECT_EQ(c.ShutdownDrainTimeout, 3s);
  EXPECT_EQ(c.MaxParallelBuilds, 1);
  EXPECT_EQ(c.RestartPause, 7ms);
  EXPECT_EQ(c.MinBackoff, 9ms);
  EXPECT_EQ(c.MaxBackoff, 90ms);
  EXPECT_EQ(c.WatchdogGrace, 11s);
}

// One row of the table below: change breaks a fresh minimal configuration, and message is the
// exact error expected.
struct validateCase {
  const char* name;
  std::function<void(Config&)> change;
  const char* message;  // nullptr: valid
};

// Rows with two faults pin the order of the checks: name, source, empty factory list, then the
// factories one by one in list order.
TEST(WatcherConfigTest, ValidateReportsTheFirstFailure) {
  // Declared before the table because the rows that build factories capture it by reference and
  // run later, in the loop.
  auto f = [](const char* n) { return std::make_shared<namedFactory>(n); };
  const validateCase cases[] = {
      {"valid", [](Config&) {}, nullptr},
      {"no name", [](Config& c) { c.Name.clear(); }, "watcher: name is required"},
      {"no name wins over no source",
       [](Config& c) {
         c.Name.clear();
         c.Source.reset();
       },
       "watcher: name is required"},
      {"no source", [](Config& c) { c.Source.reset(); }, "watcher: source is required"},
      {"no source wins over no factories",
       [](Config& c) {
         c.Source.reset();
         c.Factories.clear();
       },
       "watcher: source is required"},
      {"no factories", [](Config& c) { c.Factories.clear(); }, "watcher: at least one factory is required"},
      {"nil factory among valid ones", [&](Config& c) { c.Factories = {f("a"), nullptr, f("b")}; },
       "watcher: nil factory"},
      {"unnamed factory", [&](Config& c) { c.Factories = {f("a"), f("")}; }, "watcher: factory without a name"},
      {"duplicate name", [&](Config& c) { c.Factories = {f("logs"), f("stats"), f("logs")}; },
       "watcher: duplicate factory name \"logs\""},
      {"duplicate name is quoted", [&](Config& c) { c.Factories = {f("a\"b"), f("a\"b")}; },
       "watcher: duplicate factory name \"a\\\"b\""},
      {"factories in order: unnamed before a later nil", [&](Config& c) { c.Factories = {f(""), nullptr}; },
       "watcher: factory without a name"},
      {"durations are not validated",
       [](Config& c) {
         c.DrainTimeout = -5s;
         c.MaxBackoff = -1s;
       },
       nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh configuration per row keeps one row's change from leaking into the next.
    Config c = minimal();
    tc.change(c);
    auto r = c.Validate();
    if (tc.message == nullptr) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a successful result.
      EXPECT_TRUE(r.has_value()) << r.error().Message();
    } else {
      // An assertion, not an expectation: it leaves the test at once, since the next line reads an
      // error that a successful result does not hold.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), tc.message);
    }
  }
}

}}  // namespace
}  // namespace quorvand::pipeline::watcher
