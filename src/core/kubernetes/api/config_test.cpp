/*
 * Tests the checks and defaults of Config, and the hold-off bookkeeping that decides whether a
 * watch list may be tried for a kind. Validation is table-driven: each case changes one valid
 * Config, optionally applies the defaults, and names the exact error text it wants. The hold-off
 * tests move a fake clock to the edges of the periods.
 */
#include "core/kubernetes/api/config.h"

#include <gtest/gtest.h>

#include "core/kubernetes/api/watch_list_support.h"

namespace quorvand::core::kubernetes::api {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

// One row of the table; the name becomes part of the test's name, so it must be unique and made of
// letters, digits or underscores.
struct ValidateCase {
  std::string name;
  std::function<void(Config&)> change;
  bool defaults;  // applied before validating, as the in-cluster constructor does
  std::string want;  // empty: valid
};

class ValidateTest : public ::testing::TestWithParam<ValidateCase> {};

TEST_P(ValidateTest, ReturnsTheFirstFailingCheck) {
  Config cfg;
  // The starting point is valid, so a failure comes from the case's own change.
  cfg.BearerTokenPath = "/token";
  GetParam().change(cfg);
  // Applied after the change, so that defaults fill just what the case left at zero.
  if (GetParam().defaults) cfg.ApplyDefaults();
  auto err = cfg.Validate();
  if (GetParam().want.empty()) {
    EXPECT_FALSE(err) << err->Message();
  } else {
    // Stops the test when there is no error, as the next line dereferences it.
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Message(), GetParam().want);
  }
}

const std::string kNoCredential =
    "kubernetes/api: at least one of Config.BearerToken, Config.BearerTokenPath, Config.TLS.ClientCertPath, or "
    "Config.TLS.ClientCertBytes is required";
const std::string kNegativeDuration =
    "kubernetes/api: Config.WatchReconnectBackoffMin, WatchReconnectBackoffMax and WatchHealthyDuration must be >= 0 "
    "(0 means the default)";
const std::string kMinAboveMax = "kubernetes/api: Config.WatchReconnectBackoffMin must be <= Config.WatchReconnectBackoffMax";

// Cases that break two rules at once, such as NoCredentialFirst and NegativeMaxResponse, pin the
// order of the checks. NegativeMax applies the defaults first to show that they do not hide a
// negative value. The backoff cases use 1 min, above the default maximum of 30 s, and 50 ms, below
// the default minimum of 100 ms; both pass while the other bound is zero and fail once it is
// filled in.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValidateTest,
    ::testing::Values(
        ValidateCase{"TokenPath", [](Config&) {}, false, ""},
        ValidateCase{"NoCredential", [](Config& c) { c.BearerTokenPath.clear(); }, false, kNoCredential},
        ValidateCase{"EmptyTokenCounts", [](Config& c) { c.BearerTokenPath.clear(); c.BearerToken = ""; }, false, ""},
        ValidateCase{"ClientCertPath", [](Config& c) { c.BearerTokenPath.clear(); c.TLS.ClientCertPath = "/c"; }, false, ""},
        ValidateCase{"ClientCertBytes", [](Config& c) { c.BearerTokenPath.clear(); c.TLS.ClientCertBytes = "x"; }, false, ""},
        ValidateCase{"NoCredentialFirst", [](Config& c) { c.BearerTokenPath.clear(); c.MaxResponseBytes = -1; }, false, kNoCredential},
        ValidateCase{"NegativeMaxResponse", [](Config& c) { c.MaxResponseBytes = -1; c.WatchQueueMaxBytes = -1; }, false,
                     "kubernetes/api: Config.MaxResponseBytes must be >= 0 (0 means unlimited)"},
        ValidateCase{"NegativeQueueBytes", [](Config& c) { c.WatchQueueMaxBytes = -1; }, false,
                     "kubernetes/api: Config.WatchQueueMaxBytes must be >= 0 (0 means the default)"},
        ValidateCase{"NegativeMin", [](Config& c) { c.WatchReconnectBackoffMin = -1ms; }, false, kNegativeDuration},
        ValidateCase{"NegativeMax", [](Config& c) { c.WatchReconnectBackoffMax = -1ms; }, true, kNegativeDuration},
        ValidateCase{"NegativeHealthy", [](Config& c) { c.WatchHealthyDuration = -1s; }, false, kNegativeDuration},
        ValidateCase{"MaxBelowMin", [](Config& c) { c.WatchReconnectBackoffMin = 2s; c.WatchReconnectBackoffMax = 1s; }, false, kMinAboveMax},
        ValidateCase{"EqualBounds", [](Config& c) { c.WatchReconnectBackoffMin = 1s; c.WatchReconnectBackoffMax = 1s; }, false, ""},
        // A zero bound stands for its default and is not compared...
        ValidateCase{"MinAboveDefaultMaxUnset", [](Config& c) { c.WatchReconnectBackoffMin = 1min; }, false, ""},
        ValidateCase{"MaxBelowDefaultMinUnset", [](Config& c) { c.WatchReconnectBackoffMax = 50ms; }, false, ""},
        // ...until the defaults are applied, as the in-cluster constructor does.
        ValidateCase{"MinAboveDefaultMax", [](Config& c) { c.WatchReconnectBackoffMin = 1min; }, true, kMinAboveMax},
        ValidateCase{"MaxBelowDefaultMin", [](Config& c) { c.WatchReconnectBackoffMax = 50ms; }, true, kMinAboveMax},
        ValidateCase{"DefaultsValid", [](Config&) {}, true, ""},
        ValidateCase{"NegativeListLimitPasses", [](Config& c) { c.ListLimit = -5; }, false, ""}),
    [](const auto& info) { return info.param.name; });

TEST(ConfigTest, DefaultsReplaceOnlyZeroFields) {
  Config cfg;
  cfg.ListLimit = 7;
  // Negative is not zero, so the default of 30 s must not replace it.
  cfg.WatchReconnectBackoffMax = -1s;
  cfg.ApplyDefaults();
  EXPECT_EQ(cfg.MetricsPrefix, "kubernetes_api");
  EXPECT_EQ(cfg.ListLimit, 7);
  EXPECT_EQ(cfg.WatchQueueMaxBytes, 33554432);
  EXPECT_EQ(cfg.SmartWatchBufferSize, 4096);
  EXPECT_EQ(cfg.WatchReconnectBackoffMin, 100ms);
  EXPECT_EQ(cfg.WatchReconnectBackoffMax, -1s);
  EXPECT_EQ(cfg.WatchHealthyDuration, 10s);
  EXPECT_EQ(cfg.DiscoveryTTL, 5min);
  // Zero is a meaning of its own here (unlimited), so it stays; the request timeout is likewise
  // left alone.
  EXPECT_EQ(cfg.MaxResponseBytes, 0);
  EXPECT_EQ(cfg.RequestTimeout, Duration::zero());
}

TEST(WatchListSupportTest, HoldOffsOnlyGrowAndExpire) {
  FakeClock clock;
  watchListSupport s(clock);
  // Keys are lower-cased, which is why the hold-off below for "V1" and "pod" meets the entry of
  // "v1" and "Pod".
  EXPECT_EQ(watchListKey("Apps/V1", "Deployment"), "apps/v1/deployment");
  EXPECT_TRUE(s.enabled("v1", "Pod"));
  s.markUnsupported("v1", "Pod");
  s.holdOff("V1", "pod");  // shorter: does not shorten the hour
  // The shorter hold-off would have ended after 1 min; still being off at 59 min shows that the
  // hour was kept.
  clock.Advance(59min);
  EXPECT_FALSE(s.enabled("v1", "Pod"));
  // A hold-off belongs to one kind: Node is not affected by Pod's.
  EXPECT_TRUE(s.enabled("v1", "Node"));
  // Exactly one hour after the mark, support is on again; the end of the period is not part of it.
  clock.Advance(1min);
  EXPECT_TRUE(s.enabled("v1", "Pod"));
  // With the hour over, the short hold-off counts by itself and ends after 1 min.
  s.holdOff("v1", "Pod");
  EXPECT_FALSE(s.enabled("v1", "Pod"));
  clock.Advance(1min);
  EXPECT_TRUE(s.enabled("v1", "Pod"));
}

TEST(WatchListSupportTest, AbsentSupportIsOffAndIgnoresHoldOffs) {
  EXPECT_FALSE(watchListEnabled(nullptr, "v1", "Pod"));
  // Must simply return: without a support object there is nowhere to record the hour.
  watchListAvoid(nullptr, "v1", "Pod", 1h);
  watchListSupport s;
  EXPECT_TRUE(watchListEnabled(&s, "v1", "Pod"));
}

}}  // namespace
}  // namespace quorvand::core::kubernetes::api
