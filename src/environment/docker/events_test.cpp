/*
 * Runs setupDockerEvents against a fake engine and checks three outcomes: nothing to run, a
 * refused window, and a working pipeline. The fixture points the configuration at the engine's
 * socket, makes a client from it, and gives the context a recording output and a settings store on
 * a temporary database. Tests alter that state where needed and then call the set-up themselves.
 * In the full run an event written to the engine's stream comes out at the recording output, and
 * its position is read back from the store.
 */
#include <gtest/gtest.h>

#include "configuration/configuration.h"
#include "configuration/general.h"
#include "configuration/inputs_stats.h"
#include "core/database/configuration.h"
#include "database/database.h"
#include "environment/docker/docker.h"
#include "pipeline/output/factory.h"
#include "pipeline/output/testing/fakes.h"
#include "settings/store.h"
#include "tests/support/docker_engine/fake_engine.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace quorvand::environment::docker {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using pipeline::output::testing::FakeBuilder;
using pipeline::output::testing::RecordingOutput;

class SetupDockerEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conf_ = std::make_shared<configuration::Configuration>();
    conf_->General = std::make_shared<configuration::GeneralConfig>();
    conf_->GeneralDocker = std::make_shared<configuration::GeneralDockerConfig>();
    conf_->GeneralDocker->URL = engine_.URL();
    conf_->GeneralDocker->Timeout = 30s;
    conf_->InputDocker = std::make_shared<configuration::InputDockerConfig>();
    conf_->InputDocker->Type = "docker_events";
    conf_->InputDocker->Index = "events";
    out_ = std::make_shared<RecordingOutput>("recording");
    auto factory = pipeline::output::NewFactory();
    factory->Register("", std::make_shared<FakeBuilder>("recording", out_));
    ctx_.OutputFactory = factory;
    ctx_.BaseFields = std::make_shared<pipeline::EventFields>();
    ctx_.BaseFields->V.insert_or_assign("host", std::string("h1"));
    ctx_.Annotations.Host = "h1";
    ctx_.Configuration = conf_;
    // By now conf_ has to hold the engine's URL, since the client is made from it.
    auto client = InitDockerClient(*conf_, false);
    ASSERT_TRUE(client) << client.error().Message();
    ctx_.DockerClient = *client;
    auto db = database::New(false, (dir_.path() / "state.db").string(), dbName_);
    ASSERT_TRUE(db) << db.error().Message();
    db_ = *db;
    ctx_.Settings = std::make_shared<settings::Store>(db_);
  }
  void TearDown() override {
    (void)db_.Close();
    core::database::RemoveConfiguration(dbName_);
  }

  // Declared before engine_, whose socket path comes from it; destruction runs in reverse, so the
  // directory outlives the engine.
  testsupport::TempDir dir_;
  testsupport::FakeEngine engine_{dir_.path() / "docker.sock"};
  // The fixture's address makes the name differ from that of another fixture alive in this
  // process.
  std::string dbName_ = "docker-events-setup-" + std::to_string(reinterpret_cast<uintptr_t>(this));
  core::database::Handle db_;
  std::shared_ptr<configuration::Configuration> conf_;
  std::shared_ptr<RecordingOutput> out_;
  SystemContext ctx_;
  Environment env_;
};

TEST_F(SetupDockerEventsTest, NothingWhenDisabledWithoutTypeOrClient) {
  struct Case {
    std::string name;
    std::function<void(SystemContext&)> change;
  };
  // The context holds its configuration as a pointer to const. The object itself was created
  // non-const in SetUp, so casting that away to change it is well defined.
  const Case cases[] = {
      {"no section", [](SystemContext& c) { std::const_pointer_cast<configuration::Configuration>(c.Configuration)->InputDocker = nullptr; }},
      {"no type", [](SystemContext& c) { std::const_pointer_cast<configuration::Configuration>(c.Configuration)->InputDocker->Type.clear(); }},
      {"disabled", [](SystemContext& c) { std::const_pointer_cast<configuration::Configuration>(c.Configuration)->InputDocker->Disabled = true; }},
      {"no client", [](SystemContext& c) { c.DockerClient = nullptr; }},
  };
  for (const auto& tc : cases) {
    // Gives the case a new configuration and client, so a section removed or disabled by the case
    // before does not carry over.
    SetUp();
    // Made anew for each case, so the count of 1 below covers that case's call alone.
    testsupport::LogCapture logs("quorvand/environment/docker", "debug");
    tc.change(ctx_);
    auto r = env_.setupDockerEvents(ctx_);
    ASSERT_TRUE(r) << tc.name;
    EXPECT_TRUE(r->empty()) << tc.name;
    EXPECT_EQ(logs.Count("DEBUG", "docker events collection is disabled"), 1) << tc.name;
    TearDown();
  }
}

TEST_F(SetupDockerEventsTest, AZeroWindowIsRefused) {
  // After the 8/10 step these become 0, 0 and -8 s: the first is lost to integer division, the
  // second is zero from the start, the third is negative.
  for (core::Duration timeout : {core::Duration(1ns), core::Duration(0ns), core::Duration(-10s)}) {
    // ctx_.Configuration points at the same object as conf_, so the set-up sees the change.
    conf_->GeneralDocker->Timeout = timeout;
    auto r = env_.setupDockerEvents(ctx_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "general docker configuration cannot have 0 timeout");
  }
}

TEST_F(SetupDockerEventsTest, BuildsTheEventsCollectorThatSendsAndSavesEvents) {
  auto r = env_.setupDockerEvents(ctx_);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->at(0).Name, "docker-events");
  EXPECT_EQ(r->at(0).Order, 100);
  // The request list is read only after a stream has opened; otherwise at(0) could find it empty.
  auto stream = engine_.WaitEvents(1);
  ASSERT_NE(stream, nullptr);
  // The window is 8/10 of the client's 30 s.
  const auto q = engine_.EventsRequests().at(0).query;
  EXPECT_NE(q.find("since=0"), std::string::npos) << q;
  // The two time members do not reach the published message; timeNano shows up instead as the
  // saved dockerevents_acktimestamp.
  stream->Write(R"({"status":"start","id":"abc","time":1700000000,"timeNano":1700000000000000001})" "\n");
  ASSERT_TRUE(out_->WaitPublished(1));
  const auto* ev = out_->Events().at(0);
  EXPECT_EQ(std::string(ev->Message.view()), R"({"id":"abc","status":"start"})");
  EXPECT_EQ(ev->Annotations.Type, "docker_events");
  EXPECT_EQ(ev->Annotations.Index, "events");
  EXPECT_EQ(ev->Annotations.Source, "/docker");
  EXPECT_EQ(ev->Annotations.Host, "h1");
  EXPECT_EQ(ctx_.Settings->GetInt64(core::Background(), "dockerevents_acktimestamp").value(), 1700000000000000001);
  EXPECT_EQ(ctx_.Settings->GetBytes(core::Background(), "dockerevents_acksha").value().size(), 32u);
  EXPECT_TRUE(r->at(0).Closer->Close());
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::environment::docker
