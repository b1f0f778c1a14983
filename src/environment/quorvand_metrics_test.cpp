/*
 * Checks the own-metrics set-up from configuration to published event, plus the two helpers it
 * shares with other inputs. The fixture sends output to a RecordingOutput, so a test can wait for
 * a publication and read the event's annotations and fields. RunSetup copies conf_ into the
 * context first, so sections are put in place before it is called.
 */
#include "environment/quorvand_metrics.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "configuration/configuration.h"
#include "pipeline/output/factory.h"
#include "pipeline/output/testing/fakes.h"
#include "tests/support/log_capture.h"

namespace quorvand::environment {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using pipeline::output::testing::FakeBuilder;
using pipeline::output::testing::RecordingOutput;

class QuorvandMetricsSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conf_ = std::make_shared<configuration::Configuration>();
    conf_->General = std::make_shared<configuration::GeneralConfig>();
    out_ = std::make_shared<RecordingOutput>("recording");
    auto factory = pipeline::output::NewFactory();
    factory->Register("", std::make_shared<FakeBuilder>("recording", out_));
    ctx_.OutputFactory = factory;
    ctx_.BaseFields = std::make_shared<pipeline::EventFields>();
    // A field already in the base, to show that seeding adds to the fields instead of replacing
    // them.
    ctx_.BaseFields->V.insert_or_assign("host", std::string("h1"));
    ctx_.Annotations.Host = "h1";
    ctx_.InstanceID = "abc";
  }
  core::Result<std::vector<ContextClosable>> RunSetup() {
    ctx_.Configuration = conf_;
    return setupQuorvandMetrics(ctx_);
  }

  std::shared_ptr<configuration::Configuration> conf_;
  std::shared_ptr<RecordingOutput> out_;
  PipelineContext ctx_;
};

TEST_F(QuorvandMetricsSetupTest, WithoutSectionNothingIsBuilt) {
  testsupport::LogCapture logs("quorvand/environment", "debug");
  auto closers = RunSetup();
  ASSERT_TRUE(closers);
  EXPECT_TRUE(closers->empty());
  EXPECT_EQ(logs.Count("DEBUG", "not quorvand metrics"), 1) << logs.Text();
  // The log count is taken before this second run, because a disabled section logs the same line
  // and would make it two.
  conf_->InputQuorvandMetrics = std::make_shared<configuration::QuorvandMetricsConfig>();
  conf_->InputQuorvandMetrics->Disabled = true;
  closers = RunSetup();
  ASSERT_TRUE(closers);
  EXPECT_TRUE(closers->empty());
}

TEST_F(QuorvandMetricsSetupTest, AddonSourceDefaultTypeSeedAndTheUnsetIntervalWarning) {
  testsupport::LogCapture logs("quorvand/environment", "debug");
  conf_->General->Addon = true;
  conf_->InputQuorvandMetrics = std::make_shared<configuration::QuorvandMetricsConfig>();
  // Source and host are set only to show that they have no effect: the event below carries the
  // instance's source and the context's host.
  conf_->InputQuorvandMetrics->Source = "ignored";
  conf_->InputQuorvandMetrics->Host = "ignored";
  auto closers = RunSetup();
  ASSERT_TRUE(closers) << closers.error().Message();
  ASSERT_EQ(closers->size(), 1u);
  EXPECT_EQ((*closers)[0].Order, 100);
  EXPECT_EQ((*closers)[0].Name, "quorvand_metrics");
  EXPECT_EQ(logs.Count("WARN", "interval is not set for [input.quorvand_metrics], using 300s by default"), 1);
  // The assertion also guards the next line, which reads the first event and needs at least one to
  // exist.
  ASSERT_TRUE(out_->WaitPublished(1));
  const pipeline::Event* ev = out_->Events()[0];
  EXPECT_EQ(ev->Annotations.Source, "quorvand:abc:addon");
  EXPECT_EQ(ev->Annotations.Type, "prometheus");
  EXPECT_EQ(ev->Annotations.Host, "h1");
  ASSERT_TRUE(ev->BaseFields);
  EXPECT_TRUE(ev->BaseFields->V.contains("seed"));
  EXPECT_TRUE(ev->BaseFields->V.contains("host"));
  // The seed went into a copy, so the context's own fields stay as they were.
  EXPECT_FALSE(ctx_.BaseFields->V.contains("seed"));
  EXPECT_TRUE((*closers)[0].Closer->Close());
}

TEST_F(QuorvandMetricsSetupTest, FilterThatDoesNotCompileFailsTheSetUp) {
  conf_->InputQuorvandMetrics = std::make_shared<configuration::QuorvandMetricsConfig>();
  conf_->InputQuorvandMetrics->Interval = 1s;
  // RE2 does not throw on a bad pattern; it yields an object that reports itself as not ok. The
  // error therefore surfaces only when the set-up compiles its filters.
  conf_->InputQuorvandMetrics->Blacklists["x"] = std::make_shared<const re2::RE2>("(");
  auto closers = RunSetup();
  ASSERT_FALSE(closers);
  EXPECT_TRUE(closers.error().Message().starts_with("failed to compile blacklist. "));
}

TEST(PrometheusRouting, ProxyFollowsMultioutputAsync) {
  configuration::GeneralConfig g;
  // The async option is still unset here, which must not block.
  EXPECT_FALSE(prometheusRouting(&g, "metrics", "", "").Proxy.Blocking);
  g.MultioutputAsync = false;
  g.MultioutputAsyncBufferSize = 7;
  auto r = prometheusRouting(&g, "both", "mi", "mo");
  EXPECT_TRUE(r.Proxy.Blocking);
  EXPECT_EQ(r.Proxy.BufferSize, 7);
  EXPECT_EQ(r.MetricsIndex, "mi");
  EXPECT_EQ(r.MetricsOutput, "mo");
  // A null base is allowed and still gets a seed, and two calls give different ones.
  EXPECT_NE(std::get<std::string>(*seededFields(nullptr)->V.get("seed")),
            std::get<std::string>(*seededFields(nullptr)->V.get("seed")));
}

}}  // namespace
}  // namespace quorvand::environment
