// The macOS assembly: which sections are planned and in which order, what
// the pipelines get (annotations, event pipes or metrics routing), and what
// is released when one of them cannot be built.
#include "environment/macos/pipelines.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "configuration/configuration.h"
#include "configuration/general.h"
#include "environment/macos/mac_config_testutil.h"
#include "core/database/handle.h"
#include "database/database.h"
#include "environment/macos/macos.h"
#include "pipeline/input/macos/unsupported.h"
#include "pipeline/output/factory.h"
#include "pipeline/output/testing/fakes.h"
#include "settings/store.h"
#include "tests/support/process.h"

namespace quorvand::environment::macos {
namespace { inline namespace QUORVAND_UNITY_ID {

namespace fakes = pipeline::output::testing;


// Keeps the plan's order, so one comparison with a list checks both which sections are planned and
// where they stand.
std::vector<std::string> names(const std::vector<section>& plan) {
  std::vector<std::string> out;
  for (const auto& s : plan) out.push_back(s.name);
  return out;
}

// Runs sections() alone on each row. The state is null because planning only stores the build
// functions, and no row calls one. EXPECT_EQ with the row's name lets the later rows run after a
// mismatch.
TEST(MacOSAssembly, PlanTable) {
  struct row {
    const char* name;
    std::string ini;
    std::vector<std::string> want;
  };
  // The two rows with the noise sampler off differ in whether the sec pack is disabled. The logs
  // section is planned only when something is left to read, and the counts section drops out
  // together with it.
  const std::vector<row> rows = {
      {"no macOS section", "", {}},
      {"every section, in table order",
       "[input.macos_stats]\n[input.macos_processes]\n[input.macos_status]\n[input.macos_events]\n"
       "[input.macos_crash_reports]\n[input.macos_connections]\n[input.macos_apps]\n[input.macos_logs]\n"
       "[input.macos_log_counts]\n",
       {"macos-stats", "macos-processes", "macos-status", "macos-events", "macos-crash-reports", "macos-connections",
        "macos-apps", "macos-logs", "macos-log-counts"}},
      {"disabled sections are not planned",
       "[input.macos_stats]\ndisabled = true\n[input.macos_apps]\n[input.macos_events]\ndisabled = true\n",
       {"macos-apps"}},
      {"every pack disabled and the noise sampler off: neither logs nor counts",
       "[input.macos_logs]\nnoiseSampler = false\n[input.macos_logs::sec]\ndisabled = true\nsubsystem.a = "
       "com.apple.sshd\n[input.macos_log_counts]\n",
       {}},
      {"the noise sampler off with one enabled pack reads something",
       "[input.macos_logs]\nnoiseSampler = false\n[input.macos_logs::sec]\nsubsystem.a = com.apple.sshd\n",
       {"macos-logs"}},
      {"counts without the logs section: nothing, no error", "[input.macos_log_counts]\n", {}},
      {"counts disabled", "[input.macos_logs]\n[input.macos_log_counts]\ndisabled = true\n", {"macos-logs"}},
  };
  for (const auto& r : rows) {
    auto conf = testing::LoadMacOS(r.ini);
    EXPECT_EQ(names(sections(*conf, nullptr)), r.want) << r.name;
  }
}

TEST(MacOSAssembly, SectionsCopyTheirKeysAndMetricSectionsTheirRouting) {
  auto conf = testing::LoadMacOS(
      "[input.macos_status]\nsource = st\nindex = si\nmetricsIndex = mi\n"
      "[input.macos_events]\nsource = ev\nindex = ei\noutput = o2\n[input.macos_logs]\n[input.macos_log_counts]\n"
      "type = lc\n");
  auto plan = sections(*conf, nullptr);
  // Stops here when the plan has another shape, because the indices below rely on it: 0 is status,
  // 1 events, 2 logs, 3 counts.
  ASSERT_EQ(names(plan), (std::vector<std::string>{"macos-status", "macos-events", "macos-logs", "macos-log-counts"}));
  EXPECT_TRUE(plan[0].metrics);
  EXPECT_EQ(plan[0].typ, "macos_status");
  EXPECT_EQ(plan[0].source, "st");
  EXPECT_EQ(plan[0].index, "si");
  // The ini text gives this section no output key, so the name comes from the loaded
  // configuration.
  EXPECT_EQ(plan[0].output, "devnull");
  // A metrics section carries an index type even without such a key in the ini, while the events
  // section below must leave the field empty.
  EXPECT_EQ(plan[0].indexType, "metrics");
  EXPECT_EQ(plan[0].metricsIndex, "mi");
  EXPECT_TRUE(plan[0].metricsOutput.empty());
  EXPECT_EQ(plan[1].output, "o2");
  EXPECT_FALSE(plan[1].metrics);
  EXPECT_EQ(plan[1].typ, "macos_host_events");
  EXPECT_EQ(plan[1].source, "ev");
  EXPECT_TRUE(plan[1].indexType.empty());
  EXPECT_FALSE(plan[2].metrics);
  EXPECT_EQ(plan[2].typ, "macos_logs");
  EXPECT_TRUE(plan[3].metrics);
  // The section's own type key replaces the default, where the logs section without one keeps
  // macos_logs.
  EXPECT_EQ(plan[3].typ, "lc");
}

// Compares hub pointers, because the three inputs must hold the same object; separate hubs with
// equal contents would not pass.
TEST(MacOSAssembly, OneHubForProcessesStatusAndEventsOnlyWithTheEventsSection) {
  auto with =
      sections(*testing::LoadMacOS("[input.macos_processes]\n[input.macos_status]\n[input.macos_events]\n"), nullptr);
  ASSERT_EQ(with.size(), 3u);
  ASSERT_NE(with[0].hub, nullptr);
  EXPECT_EQ(with[1].hub, with[0].hub);
  EXPECT_EQ(with[2].hub, with[0].hub);

  // Here the events section is present but disabled: the other two are still planned, with a null
  // hub.
  auto without = sections(*testing::LoadMacOS("[input.macos_processes]\n[input.macos_status]\n[input.macos_events]\n"
                                               "disabled = true\n"),
                          nullptr);
  ASSERT_EQ(names(without), (std::vector<std::string>{"macos-processes", "macos-status"}));
  EXPECT_EQ(without[0].hub, nullptr);
  EXPECT_EQ(without[1].hub, nullptr);
}

// A pipe builder standing for the context's event pipes: counts the pipes
// it built, which pass every event on.
class countedPipe final : public pipeline::PipeBuilder, public pipeline::Pipe {
 public:
  // Returns a pointer that owns nothing: the aliasing constructor with an empty owner points at
  // this object without counting a reference. The object must therefore outlive the pipelines that
  // use the pipe, which the fixture ensures by holding it. Each build hands out this same object.
  core::Result<std::shared_ptr<pipeline::Pipe>> Build() override {
    ++builds;
    return std::shared_ptr<pipeline::Pipe>(std::shared_ptr<pipeline::Pipe>{}, this);
  }
  core::Result<void> Initialize(const pipeline::Context&,
                                const std::shared_ptr<const pipeline::PipelineConfiguration>&) override {
    return core::Ok();
  }
  std::string Name() const override { return "counted"; }
  core::Result<std::unique_ptr<pipeline::Event>> Next(const pipeline::Context& ctx, pipeline::Source& src) override {
    return src.Next(ctx);
  }
  std::atomic<int> builds{0};
};

// A recording output that notes in a shared log when it is closed.
class loggedOutput final : public fakes::RecordingOutput {
 public:
  // Keeps references to the log and the mutex, so both must still exist whenever Close runs.
  loggedOutput(std::string name, std::vector<std::string>& log, std::mutex& mu)
      : RecordingOutput(name), log_(log), mu_(mu) {}
  core::Result<void> Close() override {
    {
      // The inner scope releases the mutex before the base Close runs, so the lock covers only the
      // log entry.
      std::lock_guard lock(mu_);
      log_.push_back(Name());
    }
    return RecordingOutput::Close();
  }

 private:
  std::vector<std::string>& log_;
  std::mutex& mu_;
};

// Gives buildPipeline and pipelines a context with a real output factory and a real settings store
// on a temporary database, while the outputs are fakes. A test first registers its outputs with
// Output(), then builds, then reads the builders' counts or the close log. Configuration stays
// unset here; tests that call pipelines() set it themselves.
class MacOSAssemblyBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    factory_ = pipeline::output::NewFactory();
    ctx_.OutputFactory = factory_;
    ctx_.BaseFields = std::make_shared<pipeline::EventFields>();
    ctx_.Annotations.Host = "mac-1";
    ctx_.TimeCorrection = pipes_;
    auto h = database::New(false, (db_.path() / "state.db").string(), "macos-assembly-test");
    // A failed open ends SetUp before the result is dereferenced and leaves handle_ empty, which
    // TearDown checks for.
    ASSERT_TRUE(h) << h.error().Message();
    handle_ = *h;
    ctx_.Settings = std::make_shared<settings::Store>(*handle_);
  }
  void TearDown() override {
    // The store was made over the handle, so the context's reference to it goes before the handle
    // is closed.
    ctx_.Settings.reset();
    if (handle_) (void)handle_->Close();
  }
  // Must run before a pipeline naming this output is built, since the factory finds builders by
  // name. The builder is also kept in builders_, so a test can count its builds or make it fail.
  std::shared_ptr<loggedOutput> Output(const std::string& name) {
    auto out = std::make_shared<loggedOutput>(name, closed_, mu_);
    builders_[name] = std::make_shared<fakes::FakeBuilder>(name, out);
    factory_->Register(name, builders_[name]);
    return out;
  }
  // Returns a copy taken under the lock, so the caller can compare it without holding the mutex.
  std::vector<std::string> Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Declared before the handle, so it is destroyed after it and the directory outlives the open
  // database.
  testsupport::TempDir db_;
  std::optional<core::database::Handle> handle_;
  std::shared_ptr<pipeline::output::Factory> factory_;
  std::map<std::string, std::shared_ptr<fakes::FakeBuilder>> builders_;
  // The same object is the context's TimeCorrection, so its counter shows whether a pipeline asked
  // for the event pipes.
  std::shared_ptr<countedPipe> pipes_ = std::make_shared<countedPipe>();
  SystemContext ctx_;
  std::mutex mu_;
  std::vector<std::string> closed_;
};

TEST_F(MacOSAssemblyBuild, MetricPipelinesGetNoEventPipesAndEventPipelinesDo) {
  Output("metrics-out");
  Output("events-out");
  pipeline::EventAnnotations seen;
  auto in = std::make_shared<fakes::AckingInput>();
  section metric;
  metric.name = "macos-stats";
  metric.typ = "macos_stats";
  metric.source = "src";
  metric.index = "idx";
  metric.output = "metrics-out";
  metric.metrics = true;
  metric.indexType = "metrics";
  // The build function records the annotations it is given and checks that the base fields are the
  // context's own object, not a copy.
  metric.build = [&](const pipeline::EventAnnotations& a, const std::shared_ptr<pipeline::EventFields>& f) {
    seen = a;
    EXPECT_EQ(f, ctx_.BaseFields);
    return core::Result<std::shared_ptr<pipeline::Input>>(in);
  };
  auto m = buildPipeline(ctx_, metric);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Order, 100);
  EXPECT_EQ(m->Name, "macos-stats");
  EXPECT_EQ(pipes_->builds.load(), 0);
  EXPECT_EQ(seen.Source, "src");
  EXPECT_EQ(seen.Type, "macos_stats");
  EXPECT_EQ(seen.Index, "idx");
  EXPECT_EQ(seen.Host, "mac-1");
  // The output name stays out of the annotations, although the section names metrics-out; it only
  // selects the builder, whose count is checked next.
  EXPECT_TRUE(seen.Output.empty());
  EXPECT_EQ(builders_["metrics-out"]->Builds(), 1);

  // The copy keeps indexType "metrics", so the event pipe built below shows that the metrics flag
  // alone decides.
  section events = metric;
  events.name = "macos-events";
  events.metrics = false;
  events.output = "events-out";
  // Makes a fresh input, because the copied function would return the one the first pipeline
  // already holds.
  events.build = [](const pipeline::EventAnnotations&, const std::shared_ptr<pipeline::EventFields>&) {
    return core::Result<std::shared_ptr<pipeline::Input>>(std::make_shared<fakes::AckingInput>());
  };
  auto e = buildPipeline(ctx_, events);
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ(pipes_->builds.load(), 1);
  EXPECT_EQ(builders_["events-out"]->Builds(), 1);

  ASSERT_TRUE(m->Closer->Close());
  ASSERT_TRUE(e->Closer->Close());
  EXPECT_TRUE(in->Closed());
}

// Covers both ways a build can fail: the output's builder refuses after the input exists, and the
// input itself cannot be made. Both errors start with the section's name, and in the first case
// the input must be closed.
TEST_F(MacOSAssemblyBuild, AFailedBuildClosesTheInputAndNamesThePipeline) {
  Output("broken");
  builders_["broken"]->buildError = core::Error("cannot reach the collector");
  auto in = std::make_shared<fakes::AckingInput>();
  section s;
  s.name = "macos-apps";
  s.output = "broken";
  s.build = [&](const pipeline::EventAnnotations&, const std::shared_ptr<pipeline::EventFields>&) {
    return core::Result<std::shared_ptr<pipeline::Input>>(in);
  };
  auto r = buildPipeline(ctx_, s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "macos-apps: cannot reach the collector");
  EXPECT_TRUE(in->Closed());

  // With no input made there is nothing to close, so only the prefixed error is checked.
  s.build = [](const pipeline::EventAnnotations&, const std::shared_ptr<pipeline::EventFields>&) {
    return core::Result<std::shared_ptr<pipeline::Input>>(core::Fail("bad option"));
  };
  auto r2 = buildPipeline(ctx_, s);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().Message(), "macos-apps: bad option");
}

// Both sections are planned without complaint; the missing input shows only when the counts
// section's build function runs.
TEST_F(MacOSAssemblyBuild, TheCountsPipelineWithoutALogsInputFails) {
  auto conf = testing::LoadMacOS("[input.macos_logs]\n[input.macos_log_counts]\n");
  auto plan = sections(*conf, nullptr);
  ASSERT_EQ(names(plan), (std::vector<std::string>{"macos-logs", "macos-log-counts"}));
  // The logs pipeline was never built, so its cell holds no counts input.
  auto r = buildPipeline(ctx_, plan[1]);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "macos-log-counts: the log counts have no log input to count");
}

// On Linux as it is: the events and crash-reports inputs build, the
// connections input does not; the two built before are closed, in order,
// and the apps section after it is never built.
TEST_F(MacOSAssemblyBuild, OnLinuxTheConnectionsInputFailsAfterTwoWereBuilt) {
  // Each section gets an output of its own, so the close log tells which pipelines were released
  // and in which order.
  Output("events-out");
  Output("crash-out");
  Output("conn-out");
  Output("apps-out");
  auto conf = testing::LoadMacOS(
      "[input.macos_events]\noutput = events-out\n[input.macos_crash_reports]\noutput = crash-out\n"
      "[input.macos_connections]\noutput = conn-out\n[input.macos_apps]\noutput = apps-out\n");
  ctx_.Configuration = conf;
  auto r = pipelines(ctx_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "macos-connections: macos inputs run on macOS only");
  // The prefix with the pipeline's name must wrap the cause and not replace it, or callers could
  // no longer test for it.
  EXPECT_TRUE(core::Is(r.error(), pipeline::input::macos::ErrUnsupported));
  EXPECT_EQ(Closed(), (std::vector<std::string>{"events-out", "crash-out"}));
  // The input is made before the output is asked for, so a failed input leaves its output's
  // builder at zero builds.
  EXPECT_EQ(builders_["conn-out"]->Builds(), 0);
  EXPECT_EQ(builders_["apps-out"]->Builds(), 0);

  // The backend's Configure hands the same error back unchanged.
  Environment env;
  // Records a failure if it is called at all, then returns an empty list so the test can run to
  // its end.
  env.prometheus = [](const SystemContext&) -> core::Result<std::vector<ContextClosable>> {
    ADD_FAILURE() << "the Prometheus set-up runs after a failed assembly";
    return std::vector<ContextClosable>{};
  };
  auto c = env.Configure(ctx_);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "macos-connections: macos inputs run on macOS only");
}

// An empty configuration is a success with an empty list, not an error.
TEST_F(MacOSAssemblyBuild, NoSectionNoPipeline) {
  ctx_.Configuration = testing::LoadMacOS("");
  auto r = pipelines(ctx_);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->empty());
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::environment::macos
