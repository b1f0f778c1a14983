// Step 4 of Configure: one pipeline per [input.docker_api::<name>] section.
#include <gtest/gtest.h>

#include "configuration/general.h"
#include "configuration/inputs_stats.h"
#include "environment/docker/docker.h"
#include "pipeline/output/factory.h"
#include "pipeline/output/testing/fakes.h"
#include "tests/support/docker_engine/fake_engine.h"
#include "tests/support/process.h"

namespace quorvand::environment::docker {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
namespace fakes = pipeline::output::testing;

// Members are built in declaration order, and that order matters: the engine's socket lies inside
// dir, and the builder hands out the recording output created before it. Destruction runs the
// other way, so the engine goes before its directory.
struct DockerAPISetupTest : ::testing::Test {
  testsupport::TempDir dir;
  testsupport::FakeEngine engine{dir.path() / "docker.sock"};
  std::shared_ptr<configuration::Configuration> conf = std::make_shared<configuration::Configuration>();
  std::shared_ptr<pipeline::output::Factory> factory = pipeline::output::NewFactory();
  std::shared_ptr<fakes::RecordingOutput> out = std::make_shared<fakes::RecordingOutput>("splunk");
  std::shared_ptr<fakes::FakeBuilder> builder = std::make_shared<fakes::FakeBuilder>("splunk", out);
  SystemContext ctx;
  Environment env;

  void SetUp() override {
    conf->General = std::make_shared<configuration::GeneralConfig>();
    conf->General->Environment = "docker";
    conf->GeneralDocker = std::make_shared<configuration::GeneralDockerConfig>();
    conf->GeneralDocker->URL = engine.URL();
    conf->GeneralDocker->Timeout = 30s;
    // Sections that set no Output resolve to this builder, which is how their events end up in the
    // recording output.
    factory->Register("", builder);
    ctx.Configuration = conf;
    ctx.OutputFactory = factory;
    ctx.BaseFields = std::make_shared<pipeline::EventFields>();
    ctx.Annotations.Host = "node-1";
    // Passing false makes a missing socket an error here, where true would let InitDockerClient
    // fall back to the file-based client.
    auto c = InitDockerClient(*conf, false);
    ASSERT_TRUE(c) << c.error().Message();
    ctx.DockerClient = *c;
  }
  std::shared_ptr<configuration::InputDockerAPIConfig> section(const std::string& name, const std::string& path) {
    auto s = std::make_shared<configuration::InputDockerAPIConfig>();
    s->Path = path;
    // With an hour between polls, what a test observes comes from the first poll and the event
    // counts stay fixed.
    s->Interval = 1h;
    conf->InputDockerApi[name] = s;
    return s;
  }
  static void closeAll(std::vector<ContextClosable>& closers) {
    for (auto& c : closers) EXPECT_TRUE(c.Closer->Close());
  }
};

// One listing with two containers has to give two events, in listing order. The disabled section
// must leave no closer and send no request.
TEST_F(DockerAPISetupTest, OnePipelinePerSection) {
  for (const char* id : {"c1", "c2"}) {
    testsupport::FakeContainer c;
    c.ID = id;
    c.Name = std::string("name-") + id;
    engine.AddContainer(c);
  }
  auto containers = section("containers", "/containers/json");
  containers->Query = "all=true";
  section("off", "/nodes")->Disabled = true;
  auto closers = env.setupDockerAPI(ctx);
  ASSERT_TRUE(closers) << closers.error().Message();
  ASSERT_EQ(closers->size(), 1u);
  EXPECT_EQ((*closers)[0].Name, "containers-collector");
  EXPECT_EQ((*closers)[0].Order, 100);
  // Publishing happens apart from the test's thread, so the events are read only after both have
  // arrived.
  ASSERT_TRUE(out->WaitPublished(2));
  const auto events = out->Events();
  EXPECT_EQ(events[0]->Annotations.Source, "/docker/containers");
  EXPECT_EQ(events[0]->Annotations.Host, "node-1");
  EXPECT_EQ(events[0]->Annotations.Type, "docker_objects");
  EXPECT_NE(events[0]->Message.view().find("\"c1\""), std::string_view::npos);
  EXPECT_NE(events[1]->Message.view().find("\"c2\""), std::string_view::npos);
  closeAll(*closers);
  // Counted after closing, when no running pipeline could still add a request.
  EXPECT_EQ(engine.Calls("/nodes"), 0);
}

// Goes through Configure to show that the step's closers reach the contribution. The count of one
// also shows that no watcher is added when no factory has been filed.
TEST_F(DockerAPISetupTest, ConfigureHandsTheClosersBack) {
  section("tasks", "/tasks")->Source = "/swarm/tasks";
  auto c = env.Configure(ctx);
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_EQ(c->Closers.size(), 1u);
  EXPECT_EQ(c->Closers[0].Name, "tasks-collector");
  closeAll(c->Closers);
}

// Section "a" builds and "b" fails on its output. The single close on the recording output shows
// that the pipeline of "a" was ended before the error came back, since the test receives no
// closers to do it with.
TEST_F(DockerAPISetupTest, ABuildErrorClosesWhatWasBuilt) {
  section("a", "/info");
  auto b = section("b", "/info");
  b->Output = "broken";
  auto broken = std::make_shared<fakes::FakeBuilder>("broken", std::make_shared<fakes::RecordingOutput>("broken"));
  broken->buildError = core::Error("no such output");
  factory->Register("broken", broken);
  auto r = env.setupDockerAPI(ctx);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("no such output"), std::string::npos);
  EXPECT_EQ(out->Closes(), 1);
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::environment::docker
