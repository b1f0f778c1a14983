// The systemd units set-up: its switches, its refusal of a missing
// interval, and its defaults with a fixture script as `systemctl`.
#include "environment/systemd_units.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "configuration/configuration.h"
#include "configuration/general.h"
#include "configuration/inputs_stats.h"
#include "pipeline/event.h"
#include "pipeline/output/factory.h"
#include "pipeline/output/testing/fakes.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace quorvand::environment {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
namespace fakes = pipeline::output::testing;

// Every test starts with a new configuration, output factory and context. The recording output is
// registered as "splunk::units", the name Section() writes into the section, so what the pipeline
// publishes lands in output_, where a test can inspect it.
class SystemdUnitsSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conf_ = std::make_shared<configuration::Configuration>();
    conf_->General = std::make_shared<configuration::GeneralConfig>();
    factory_ = pipeline::output::NewFactory();
    output_ = std::make_shared<fakes::RecordingOutput>("splunk::units");
    factory_->Register("splunk::units", std::make_shared<fakes::FakeBuilder>("splunk::units", output_));
    ctx_.OutputFactory = factory_;
    ctx_.BaseFields = std::make_shared<pipeline::EventFields>();
    ctx_.Configuration = conf_;
  }
  // Installs an enabled, valid section in conf_ and returns the same object, so a test can change
  // a field after the call and the set-up sees it through ctx_.Configuration. Until it is called
  // the section is absent.
  std::shared_ptr<configuration::InputSystemdUnitsConfig> Section() {
    auto s = std::make_shared<configuration::InputSystemdUnitsConfig>();
    // An hour is far beyond the 30 s a test waits, so the event it sees comes from the run at
    // start, not from a later tick.
    s->Interval = 1h;
    s->Output = "splunk::units";
    conf_->InputSystemdUnits = s;
    return s;
  }

  std::shared_ptr<configuration::Configuration> conf_;
  std::shared_ptr<pipeline::output::Factory> factory_;
  std::shared_ptr<fakes::RecordingOutput> output_;
  PipelineContext ctx_;
  testsupport::TempDir dir_;
};

TEST_F(SystemdUnitsSetupTest, AbsentOrDisabledSectionBuildsNothing) {
  // The capture is at debug level because the message counted below is logged at DEBUG, and it
  // starts before the first set-up so that both calls are caught.
  testsupport::LogCapture log("", "debug");
  auto closers = setupSystemdUnits(ctx_);
  ASSERT_TRUE(closers);
  EXPECT_TRUE(closers->empty());
  Section()->Disabled = true;
  closers = setupSystemdUnits(ctx_);
  ASSERT_TRUE(closers);
  EXPECT_TRUE(closers->empty());
  // One line for the absent section and one for the disabled section.
  EXPECT_EQ(log.Count("DEBUG", "systemd units are disabled"), 2) << log.Text();
}

TEST_F(SystemdUnitsSetupTest, MissingIntervalStopsTheSetUp) {
  Section()->Interval = 0s;
  auto closers = setupSystemdUnits(ctx_);
  ASSERT_FALSE(closers);
  EXPECT_EQ(closers.error().Message(), "systemdunits: Interval must be positive");
}

TEST_F(SystemdUnitsSetupTest, DefaultsRunSystemctlWithItsTypeAndSource) {
  // The script ignores its arguments and prints one failed unit. The leading "*" is a marker and
  // must not end up in the unit's name.
  auto script = dir_.Write("bin/systemctl", "#!/bin/sh\necho '* bar.service loaded failed failed Bar'\n");
  ::chmod(script.c_str(), 0755);
  // The fixture's directory comes first, so a look-up by name meets the script before a real
  // systemctl.
  testsupport::ScopedEnv path("PATH", (dir_.path() / "bin").string() + ":/usr/bin:/bin");
  Section()->Index = "ops";
  ctx_.Annotations.Host = "h1";
  // "a" is in the base set alone while "b" is in both sets, so the event shows the merge: "a"
  // stays "base" and "b" becomes "host".
  ctx_.BaseFields->V.insert_or_assign("a", std::string("base"));
  ctx_.BaseFields->V.insert_or_assign("b", std::string("base"));
  ctx_.HostBaseFields = std::make_shared<pipeline::EventFields>();
  ctx_.HostBaseFields->V.insert_or_assign("b", std::string("host"));
  auto closers = setupSystemdUnits(ctx_);
  ASSERT_TRUE(closers) << closers.error().Message();
  ASSERT_EQ(closers->size(), 1u);
  EXPECT_EQ((*closers)[0].Name, "systemd-units");
  EXPECT_EQ((*closers)[0].Order, 100);
  // The event is awaited before the close, so that Events()[0] exists when it is read below.
  ASSERT_TRUE(output_->WaitPublished(1, 30s));
  EXPECT_TRUE((*closers)[0].Closer->Close());
  const pipeline::Event& ev = *output_->Events()[0];
  EXPECT_EQ(ev.Message.view(),
            R"({"failed":1,"units":[{"unit":"bar.service","load":"loaded","active":"failed","sub":"failed","description":"Bar"}]})");
  // The test sets neither type nor source, so these two are the set-up's defaults. The index comes
  // from the section and the host from the context.
  EXPECT_EQ(ev.Annotations.Type, "systemd_units");
  EXPECT_EQ(ev.Annotations.Source, "systemctl");
  EXPECT_EQ(ev.Annotations.Index, "ops");
  EXPECT_EQ(ev.Annotations.Host, "h1");
  EXPECT_EQ(std::get<std::string>(*ev.BaseFields->V.get("a")), "base");
  EXPECT_EQ(std::get<std::string>(*ev.BaseFields->V.get("b")), "host");
  // The context's own set is left as it was.
  EXPECT_EQ(std::get<std::string>(*ctx_.BaseFields->V.get("b")), "base");
}

}}  // namespace
}  // namespace quorvand::environment
