// The scripted inputs set-up: pipelines per section in name order, and
// nothing left running when a later section fails.
#include "environment/scripts.h"

#include <gtest/gtest.h>

#include <thread>

#include "configuration/configuration.h"
#include "configuration/general.h"
#include "configuration/inputs_stats.h"
#include "pipeline/output/factory.h"
#include "pipeline/output/testing/fakes.h"

namespace quorvand::environment {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
namespace fakes = pipeline::output::testing;

// Each test starts from a fresh configuration, output factory and context. Section adds to conf_
// and registers a recording output, Run hands conf_ to the context and calls the set-up, and
// WaitClosed watches the recorder.
class ScriptsSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conf_ = std::make_shared<configuration::Configuration>();
    conf_->General = std::make_shared<configuration::GeneralConfig>();
    factory_ = pipeline::output::NewFactory();
    ctx_.OutputFactory = factory_;
    ctx_.BaseFields = std::make_shared<pipeline::EventFields>();
  }
  // A section whose first run is an hour away: the set-up is tested, not
  // the runs (the real runs are tested with the agent's executable).
  std::shared_ptr<configuration::InputScriptConfig> Section(const std::string& name) {
    auto s = std::make_shared<configuration::InputScriptConfig>();
    // The path is absolute because the set-up refuses a relative one, as the failing section below
    // shows.
    s->Command = "/bin/true";
    s->Interval = 10s;
    s->StartDelay = 1h;
    s->Format = "event";
    s->Output = "out-" + name;
    // The recorder is kept under the section's name and registered under the output's name, so a
    // test can ask what became of a section's output.
    auto out = std::make_shared<fakes::RecordingOutput>(s->Output);
    outputs_[name] = out;
    factory_->Register(s->Output, std::make_shared<fakes::FakeBuilder>(s->Output, out));
    // The configuration shares the returned section, so a change made after this call, such as
    // Disabled = true, still counts in a later Run.
    conf_->InputScripts[name] = s;
    return s;
  }
  core::Result<std::vector<ContextClosable>> Run() {
    ctx_.Configuration = conf_;
    return setupScripts(ctx_);
  }
  // Polls for about 10 s (2000 times 5 ms). The name must have gone through Section before, since
  // operator[] would insert a null pointer for an unknown one.
  bool WaitClosed(const std::string& name) {
    for (int i = 0; i < 2000; i++) {
      if (outputs_[name]->Closes() > 0) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  std::shared_ptr<configuration::Configuration> conf_;
  std::shared_ptr<pipeline::output::Factory> factory_;
  std::map<std::string, std::shared_ptr<fakes::RecordingOutput>> outputs_;
  PipelineContext ctx_;
};

TEST_F(ScriptsSetupTest, SectionsAreBuiltInNameOrder) {
  // Section "b" is added before "a", so the ascending result cannot come from the order of these
  // calls.
  Section("b");
  Section("a");
  Section("c")->Disabled = true;
  Section("p")->Format = "prometheus";
  auto closers = Run();
  ASSERT_TRUE(closers) << closers.error().Message();
  ASSERT_EQ(closers->size(), 3u);
  EXPECT_EQ((*closers)[0].Name, "script-a");
  EXPECT_EQ((*closers)[1].Name, "script-b");
  EXPECT_EQ((*closers)[2].Name, "script-p");
  for (auto& c : *closers) {
    EXPECT_EQ(c.Order, 100);
    EXPECT_TRUE(c.Closer->Close());
  }
  EXPECT_TRUE(WaitClosed("a"));
  EXPECT_TRUE(WaitClosed("b"));
  // A disabled section must not only be left out of the closers: its output is not even
  // initialized.
  EXPECT_EQ(outputs_["c"]->Initialized(), 0);
}

TEST_F(ScriptsSetupTest, FailingSectionClosesWhatWasBuiltBefore) {
  Section("a");
  // The name "b" sorts after "a", so the pipeline of "a" is already built when this relative path
  // is refused.
  Section("b")->Command = "bin/x";
  auto closers = Run();
  ASSERT_FALSE(closers);
  EXPECT_EQ(closers.error().Message(), "script: Command \"bin/x\" must be an absolute path");
  // A failed set-up returns no closers, so the recorder is the only way to see that "a" was
  // closed.
  EXPECT_TRUE(WaitClosed("a"));
}

TEST_F(ScriptsSetupTest, HostBaseFieldsWinAndAnnotationsAreFilled) {
  // Field "a" is only in the base set and "b" is in both, so the merge must give "base" for "a"
  // and "host" for "b".
  ctx_.BaseFields->V.insert_or_assign("a", std::string("base"));
  ctx_.BaseFields->V.insert_or_assign("b", std::string("base"));
  ctx_.HostBaseFields = std::make_shared<pipeline::EventFields>();
  ctx_.HostBaseFields->V.insert_or_assign("b", std::string("host"));
  ctx_.Annotations.Host = "h1";
  ctx_.Version = "9.9";
  // This test calls scriptOptions directly and not through Run, so it sets the configuration
  // itself.
  ctx_.Configuration = conf_;
  conf_->General->Environment = "docker";
  auto s = Section("x");
  s->Source = "src";
  s->Type = "st";
  auto o = scriptOptions("x", *s, ctx_, "/rootfs");
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ(std::get<std::string>(*o->Fields->V.get("a")), "base");
  EXPECT_EQ(std::get<std::string>(*o->Fields->V.get("b")), "host");
  EXPECT_EQ(std::get<std::string>(*ctx_.BaseFields->V.get("b")), "base");  // the context's set is not changed
  EXPECT_EQ(o->Annotations.Host, "h1");
  EXPECT_EQ(o->Annotations.Source, "src");
  EXPECT_EQ(o->Annotations.Type, "st");
  EXPECT_EQ(o->Environment, "docker");
  EXPECT_EQ(o->Version, "9.9");
  EXPECT_EQ(o->HostRoot, "/rootfs");
}

TEST_F(ScriptsSetupTest, HostRootFollowsTheProcPath) {
  // With neither section the proc path is "/proc", which leaves an empty root; "/host/proc" below
  // leaves "/host".
  EXPECT_EQ(scriptsHostRoot(*conf_), "");
  conf_->InputProc = std::make_shared<configuration::InputProcConfig>();
  conf_->InputProc->PathProc = "/host/proc";
  EXPECT_EQ(scriptsHostRoot(*conf_), "/host");
  // Both sections are set from here on, and the path of InputSystem wins over that of InputProc.
  conf_->InputSystem = std::make_shared<configuration::InputSystemConfig>();
  conf_->InputSystem->PathProc = "/rootfs/proc";
  EXPECT_EQ(scriptsHostRoot(*conf_), "/rootfs");
}

TEST_F(ScriptsSetupTest, WithoutSectionsNothingIsBuilt) {
  auto closers = Run();
  ASSERT_TRUE(closers);
  EXPECT_TRUE(closers->empty());
}

}}  // namespace
}  // namespace quorvand::environment
