// The process statistics set-up over this machine's /proc: the section's
// switches, the metrics-only short-cut into devnull, the multi-output
// router between output.host and the outputs events name, and the
// backends' pipes in their order.
#include "environment/proc_stats.h"

#include <gtest/gtest.h>
#include <unistd.h>


#include "configuration/configuration.h"
#include "configuration/general.h"
#include "configuration/inputs_stats.h"
#include "environment/systemd_units.h"
#include "pipeline/event.h"
#include "pipeline/input/system/info.h"
#include "pipeline/input/system/proc/fixture_testutil.h"
#include "pipeline/output/factory.h"
#include "pipeline/output/testing/fakes.h"
#include "tests/support/log_capture.h"

namespace quorvand::environment {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
namespace fakes = pipeline::output::testing;
namespace sys = pipeline::input::system;

// Appends its name to the event field "trail"; names the output
// "splunk::other" for the events of this test's own process when asked.
class markingPipe final : public pipeline::Pipe {
 public:
  markingPipe(std::string name, bool routeOwn) : name_(std::move(name)), routeOwn_(routeOwn) {}
  core::Result<void> Initialize(const pipeline::Context&,
                                const std::shared_ptr<const pipeline::PipelineConfiguration>&) override {
    return core::Ok();
  }
  std::string Name() const override { return name_; }
  // Takes the next event from the source and marks it on the way through, so a test can read from
  // the event which pipes ran and in what order.
  core::Result<std::unique_ptr<pipeline::Event>> Next(const pipeline::Context& ctx, pipeline::Source& source) override {
    auto ev = source.Next(ctx);
    // An error and an empty result both pass through unchanged, since there is no event to mark.
    if (!ev || !*ev) return ev;
    auto& f = (*ev)->EventFields->V;
    const pipeline::FieldValue* trail = f.get("trail");
    // The old trail is copied out before the field is overwritten. With no trail the pipe "first"
    // writes "first"; the pipe "second" then reads that and writes "first,second".
    std::string t = trail ? std::get<std::string>(*trail) + "," : "";
    f.insert_or_assign("trail", t + name_);
    // routeOwn_ is tested first, so a pipe that does not route never looks at the pid field. A
    // pipe that does needs the input to have set pid as text.
    if (routeOwn_ && std::get<std::string>(*f.get("pid")) == std::to_string(::getpid())) {
      (*ev)->Annotations.Output = "splunk::other";
    }
    return ev;
  }

 private:
  std::string name_;
  bool routeOwn_;
};

// Reads a text field for comparison. A missing field comes back as a visible marker, so the
// expectation fails with a readable message instead of a null dereference; a field of another type
// makes std::get throw.
std::string fieldText(const pipeline::Event& ev, std::string_view name) {
  const pipeline::FieldValue* v = ev.EventFields->V.get(name);
  return v ? std::get<std::string>(*v) : "<absent>";
}

// Gives each test a context with two recording outputs, a base field and a host annotation, but no
// process section. A test adds one through Section(), adjusts it, and then calls setupProcStats,
// which reads the configuration at that moment.
class ProcStatsSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conf_ = std::make_shared<configuration::Configuration>();
    conf_->General = std::make_shared<configuration::GeneralConfig>();
    conf_->General->Environment = "linux";
    factory_ = pipeline::output::NewFactory();
    for (const char* name : {"splunk::prod", "splunk::other"}) {
      outputs_[name] = std::make_shared<fakes::RecordingOutput>(name);
      factory_->Register(name, std::make_shared<fakes::FakeBuilder>(name, outputs_[name]));
    }
    ctx_.OutputFactory = factory_;
    ctx_.BaseFields = std::make_shared<pipeline::EventFields>();
    ctx_.BaseFields->V.insert_or_assign("base", std::string("b"));
    ctx_.Annotations.Host = "h1";
    // A host clock that moves on by one interval's ticks at every reading,
    // so every collection after the first reports what it saw before.
    auto info = std::make_shared<sys::proc::testing::FakeInfo>();
    info->step = 800;
    ctx_.SystemInfo = info;
    // The context shares conf_ by pointer, so a section installed after SetUp is seen through ctx_
    // as well.
    ctx_.Configuration = conf_;
  }
  // Installs a section that is valid as it stands and returns it, so a test needs to change only
  // the setting it is about. The short interval makes several collections fit into a test.
  std::shared_ptr<configuration::InputProcConfig> Section() {
    auto s = std::make_shared<configuration::InputProcConfig>();
    s->StatsInterval = 50ms;
    s->PathProc = "/proc";
    s->Type = "linux_proc_stats_v2";
    s->IndexHost = "procs";
    s->SourceHost = "proc_host";
    s->OutputHost = "splunk::prod";
    conf_->InputProc = s;
    return s;
  }
  // Closes every closer and waits for the outputs to be closed.
  void CloseAll(std::vector<ContextClosable>& closers) {
    for (auto& c : closers) EXPECT_TRUE(c.Closer->Close());
  }

  std::shared_ptr<configuration::Configuration> conf_;
  std::shared_ptr<pipeline::output::Factory> factory_;
  std::map<std::string, std::shared_ptr<fakes::RecordingOutput>> outputs_;
  SystemContext ctx_;
};

// The set-up runs twice, first with no section and then with a disabled one. The log capture spans
// both runs, which is why the message is expected twice.
TEST_F(ProcStatsSetupTest, AbsentOrDisabledSectionBuildsNothing) {
  testsupport::LogCapture log("", "debug");
  auto closers = setupProcStats(ctx_);
  ASSERT_TRUE(closers);
  EXPECT_TRUE(closers->empty());
  // The section is otherwise complete, so the empty result can come only from the switch.
  Section()->Disabled = true;
  closers = setupProcStats(ctx_);
  ASSERT_TRUE(closers);
  EXPECT_TRUE(closers->empty());
  EXPECT_EQ(log.Count("DEBUG", "proc stats disabled"), 2) << log.Text();
}

// The section has a usable default output, so only the routing can stop the set-up. The mixed case
// in "DevNull" also requires the name to be recognized regardless of case.
TEST_F(ProcStatsSetupTest, MetricsOnlyIntoDevnullStartsNothing) {
  testsupport::LogCapture log("", "debug");
  auto s = Section();
  s->IndexType = "metrics";
  s->MetricsOutput = "DevNull";
  auto closers = setupProcStats(ctx_);
  ASSERT_TRUE(closers) << closers.error().Message();
  EXPECT_TRUE(closers->empty());
  EXPECT_EQ(log.Count("DEBUG", "proc stats: the metrics-only routing goes to devnull, sampler not started"), 1)
      << log.Text();
  // The default output was never initialized, which shows that the set-up returned before any
  // pipeline was running.
  EXPECT_EQ(outputs_["splunk::prod"]->Initialized(), 0);
}

// The fixture supplies system information, so the empty path is not used to create any and reaches
// the input's own check. The input's message must appear both in the returned error and in the
// debug log.
TEST_F(ProcStatsSetupTest, RefusedInputEndsTheSetUp) {
  testsupport::LogCapture log("", "debug");
  Section()->PathProc.clear();
  auto closers = setupProcStats(ctx_);
  ASSERT_FALSE(closers);
  EXPECT_EQ(closers.error().Message(), "failed to construct proc stats input. proc: ProcPath is required");
  EXPECT_EQ(log.Count("DEBUG", "failed to create input proc. proc: ProcPath is required"), 1);
}

TEST_F(ProcStatsSetupTest, EventsGoToTheOutputTheyNameElseToOutputHost) {
  Section();
  // Only the first pipe redirects events. The second leaves the routing alone and is there to make
  // the order of the pipes visible in the trail.
  ctx_.ProcStatPipes = {std::make_shared<markingPipe>("first", true), std::make_shared<markingPipe>("second", false)};
  auto closers = setupProcStats(ctx_);
  ASSERT_TRUE(closers) << closers.error().Message();
  ASSERT_EQ(closers->size(), 1u);
  EXPECT_EQ((*closers)[0].Name, "procstats");
  EXPECT_EQ((*closers)[0].Order, 50);
  // This process's event names splunk::other; every other process goes to
  // the default output.
  ASSERT_TRUE(outputs_["splunk::other"]->WaitPublished(1, 30s));
  // Both outputs must have received something before the pipeline is closed. The 30 s are an upper
  // limit for a slow machine; at a 50 ms interval the events normally arrive much sooner.
  ASSERT_TRUE(outputs_["splunk::prod"]->WaitPublished(1, 30s));
  // The pipeline is closed before the recorded events are examined, so the loops below work on
  // what was published up to then.
  CloseAll(*closers);
  for (const pipeline::Event* ev : outputs_["splunk::other"]->Events()) {
    EXPECT_EQ(fieldText(*ev, "pid"), std::to_string(::getpid()));
  }
  const auto prod = outputs_["splunk::prod"]->Events();
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(prod.empty());
  for (const pipeline::Event* ev : prod) {
    EXPECT_NE(fieldText(*ev, "pid"), std::to_string(::getpid()));
    // The backends' pipes ran in the order of the context's list.
    EXPECT_EQ(fieldText(*ev, "trail"), "first,second");
    EXPECT_EQ(ev->Annotations.Type, "linux_proc_stats_v2");
    EXPECT_EQ(ev->Annotations.Index, "procs");
    EXPECT_EQ(ev->Annotations.Source, "proc_host");
    EXPECT_EQ(ev->Annotations.Host, "h1");
    // The exact count and the name of the first metric are pinned, so adding, removing or
    // reordering the input's metrics has to be matched here.
    EXPECT_EQ(ev->Metrics.size(), 47u);
    EXPECT_EQ(ev->Metrics[0].Name, "linux.process.cpu.user_percent");
    ASSERT_TRUE(ev->BaseFields);
    EXPECT_TRUE(ev->BaseFields->V.contains("base"));
    EXPECT_TRUE(ev->BaseFields->V.contains("period_sec"));
  }
}

// With a null SystemInfo the set-up creates its own from the section's proc path, here the
// machine's real /proc. The test covers construction and closing; it does not wait for an event.
TEST_F(ProcStatsSetupTest, WithoutSystemInformationTheProcPathIsRead) {
  Section();
  ctx_.SystemInfo = nullptr;
  auto closers = setupProcStats(ctx_);
  ASSERT_TRUE(closers) << closers.error().Message();
  ASSERT_EQ(closers->size(), 1u);
  CloseAll(*closers);
}

// Both set-ups read the same context and each returns its own closer. Order 50 against 100 puts
// the process statistics first when closers are run in ascending order.
TEST_F(ProcStatsSetupTest, BothSectionsGiveTwoClosersInTheirOrders) {
  Section();
  auto units = std::make_shared<configuration::InputSystemdUnitsConfig>();
  // The long interval keeps periodic runs out of the test, and /bin/true stands in for systemctl:
  // it exits with success and prints nothing.
  units->Interval = 1h;
  units->Systemctl = "/bin/true";
  units->Output = "splunk::prod";
  conf_->InputSystemdUnits = units;
  auto procs = setupProcStats(ctx_);
  auto unitClosers = setupSystemdUnits(ctx_);
  ASSERT_TRUE(procs);
  ASSERT_TRUE(unitClosers);
  ASSERT_EQ(procs->size(), 1u);
  ASSERT_EQ(unitClosers->size(), 1u);
  EXPECT_EQ((*procs)[0].Name, "procstats");
  EXPECT_EQ((*procs)[0].Order, 50);
  EXPECT_EQ((*unitClosers)[0].Name, "systemd-units");
  EXPECT_EQ((*unitClosers)[0].Order, 100);
  CloseAll(*procs);
  CloseAll(*unitClosers);
}

}}  // namespace
}  // namespace quorvand::environment
