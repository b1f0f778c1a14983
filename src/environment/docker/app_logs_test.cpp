/*
 * Exercises the application-log step alone and through Configure, against a fake engine, an
 * acknowledgement store in a temporary database and outputs that record what they receive. The
 * direct tests look up the filed factory and inspect its configuration. The full test lets the
 * watcher find a container and follows lines from a volume file to the output. The fixture's
 * configuration is shared with ctx_ by pointer, so a test changes it in place before calling the
 * step.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "configuration/configuration.h"
#include "configuration/general.h"
#include "configuration/input_files.h"
#include "configuration/outputs.h"
#include "core/database/configuration.h"
#include "core/metrics/metrics.h"
#include "database/database.h"
#include "environment/docker/docker.h"
#include "pipeline/input/docker/watcher/factories/applogs/applogs.h"
#include "pipeline/input/file/db/sqlite_ack_db.h"
#include "pipeline/output/factory.h"
#include "pipeline/output/testing/fakes.h"
#include "pipeline/running_pipeline.h"
#include "tests/support/docker_engine/fake_engine.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace quorvand::environment::docker {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace dapplogs = ::quorvand::pipeline::input::docker::watcher::factories::applogs;
using pipeline::output::testing::FakeBuilder;
using pipeline::output::testing::RecordingOutput;

// Has 64 hexadecimal digits, the length of a full Docker container ID.
const std::string kAppID = "5a1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f7a8b9c0d1e2f3a4b5c6d7e8f9a0b1c";

class SetupApplicationLogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conf_ = std::make_shared<configuration::Configuration>();
    conf_->General = std::make_shared<configuration::GeneralConfig>();
    conf_->General->Environment = "docker";
    conf_->General->FieldsSeparator = "_";
    conf_->GeneralDocker = std::make_shared<configuration::GeneralDockerConfig>();
    conf_->GeneralDocker->URL = engine_.URL();
    conf_->GeneralDocker->Timeout = 30s;
    conf_->InputApplicationLogs = std::make_shared<configuration::InputApplicationLogsConfig>();
    auto& s = *conf_->InputApplicationLogs;
    s.Root = "/";
    s.Glob = "*.log";
    // Short intervals let the full test see new files and appended lines within milliseconds.
    s.PollingInterval = 10ms;
    s.WalkingInterval = 20ms;
    // The key "hec" selects a builder named "splunk", so the default case is not a syslog output
    // and expects verbosity 0.
    s.Output = "hec";
    splunk_ = std::make_shared<RecordingOutput>("splunk");
    syslog_ = std::make_shared<RecordingOutput>("syslog");
    auto outputs = pipeline::output::NewFactory();
    // Catches events that miss the configured output. Lines routed here would leave splunk_ short
    // and fail its wait.
    outputs->Register("", std::make_shared<FakeBuilder>("out", std::make_shared<RecordingOutput>("out")));
    outputs->Register("hec", std::make_shared<FakeBuilder>("splunk", splunk_));
    outputs->Register("syslog", std::make_shared<FakeBuilder>("syslog", syslog_));
    ctx_.OutputFactory = outputs;
    ctx_.BaseFields = std::make_shared<pipeline::EventFields>();
    ctx_.BaseFields->V.insert_or_assign("cluster", std::string("c1"));
    ctx_.Annotations.Host = "h1";
    ctx_.Configuration = conf_;
    auto client = InitDockerClient(*conf_, false);
    ASSERT_TRUE(client) << client.error().Message();
    ctx_.DockerClient = *client;
    auto db = database::New(false, (dir_.path() / "state.db").string(), dbName_);
    ASSERT_TRUE(db) << db.error().Message();
    db_ = *db;
    auto store = pipeline::input::file::db::NewAckDB(db_, {});
    ASSERT_TRUE(store) << store.error().Message();
    ackDB_ = std::shared_ptr<pipeline::input::file::db::AckDB>(std::move(*store));
    ctx_.AckDB = ackDB_;
  }
  void TearDown() override {
    // The store is closed before the database handle it was created on, and the named database
    // configuration is removed last. The null check covers a SetUp that stopped early.
    if (ackDB_) (void)ackDB_->Close();
    (void)db_.Close();
    core::database::RemoveConfiguration(dbName_);
  }

  // Gives null both when nothing is filed under "app_logs" and when the filed factory has another
  // type, so one check in a test covers both.
  const dapplogs::factory* filed() const {
    auto it = env_.watcherFactories().find("app_logs");
    if (it == env_.watcherFactories().end()) return nullptr;
    return dynamic_cast<const dapplogs::factory*>(it->second.get());
  }

  // The directory comes first because the socket and the database live in it. The environment
  // comes last and is destroyed first, while the context, store and engine it may use still exist.
  testsupport::TempDir dir_;
  testsupport::FakeEngine engine_{dir_.path() / "docker.sock"};
  // The fixture's address keeps the name distinct from that of another fixture alive in the same
  // process.
  std::string dbName_ = "docker-applogs-setup-" + std::to_string(reinterpret_cast<uintptr_t>(this));
  core::database::Handle db_;
  std::shared_ptr<pipeline::input::file::db::AckDB> ackDB_;
  std::shared_ptr<configuration::Configuration> conf_;
  std::shared_ptr<RecordingOutput> splunk_, syslog_;
  SystemContext ctx_;
  Environment env_;
};

// A null section and a disabled one must behave alike. The environment and the log capture are new
// in each pass, so the expected count of one is not affected by the pass before.
TEST_F(SetupApplicationLogsTest, NoFactoryWithoutTheSection) {
  for (bool missing : {true, false}) {
    testsupport::LogCapture logs("quorvand/environment/docker", "debug");
    Environment env;
    if (missing) {
      conf_->InputApplicationLogs = nullptr;
    } else {
      conf_->InputApplicationLogs = std::make_shared<configuration::InputApplicationLogsConfig>();
      conf_->InputApplicationLogs->Disabled = true;
    }
    ASSERT_TRUE(env.setupApplicationLogs(ctx_));
    EXPECT_TRUE(env.watcherFactories().empty());
    EXPECT_EQ(logs.Count("DEBUG", "app logs disabled"), 1) << logs.Text();
  }
}

// Each case changes one setting and checks what reaches the factory's configuration.
TEST_F(SetupApplicationLogsTest, TheFactorysValues) {
  struct Case {
    std::string name;
    std::function<void(configuration::Configuration&)> change;
    int verbose;
    core::Duration ackWait;
  };
  const Case cases[] = {
      {"defaults", nullptr, 0, 12500ms},
      {"verbose fields", [](configuration::Configuration& c) { c.InputApplicationLogs->VerboseFields = true; }, 3,
       12500ms},
      {"syslog output", [](configuration::Configuration& c) { c.InputApplicationLogs->Output = "syslog"; }, 1, 12500ms},
      {"splunk acknowledgements",
       [](configuration::Configuration& c) {
         // The expected 7502500us equals 2.5 times the sum of the 2s frequency and the 1001ms
         // timeout: 3001ms * 2.5 = 7502.5ms. The odd millisecond makes a result cut to whole
         // milliseconds fail.
         c.OutputSplunk = std::make_shared<configuration::OutputSplunkConfig>();
         c.OutputSplunk->Frequency = 2s;
         c.OutputSplunk->AckEnabled = true;
         c.OutputSplunk->AckTimeout = 1001ms;
       },
       0, 7502500us},
  };
  for (const auto& tc : cases) {
    Environment env;
    // The configuration outlives a pass, so the fields that cases change are reset first. Without
    // this the verbose case would still be in force for the syslog one.
    conf_->InputApplicationLogs->VerboseFields = false;
    conf_->InputApplicationLogs->Output = "hec";
    conf_->OutputSplunk = nullptr;
    if (tc.change) tc.change(*conf_);
    ASSERT_TRUE(env.setupApplicationLogs(ctx_)) << tc.name;
    auto it = env.watcherFactories().find("app_logs");
    ASSERT_NE(it, env.watcherFactories().end()) << tc.name;
    const auto* f = dynamic_cast<const dapplogs::factory*>(it->second.get());
    ASSERT_NE(f, nullptr);
    const dapplogs::Config& c = f->config();
    EXPECT_EQ(c.VerboseLevel, tc.verbose) << tc.name;
    EXPECT_EQ(c.AckWait, tc.ackWait) << tc.name;
    EXPECT_EQ(c.Product, "docker");
    EXPECT_EQ(c.Root, "/");
    EXPECT_EQ(c.Annotations.Host, "h1");
    ASSERT_TRUE(c.Fields);
    // A different pointer shows that the factory got a clone, so its changes cannot reach the
    // context's base fields.
    EXPECT_NE(c.Fields.get(), ctx_.BaseFields.get());
  }
}

// Configure files the factory; the watcher follows the engine's container,
// whose volume's lines reach the Splunk output once each with the volume
// source; closing the contribution ends the handler.
TEST_F(SetupApplicationLogsTest, ConfigureReadsAContainersVolume) {
  const fs::path data = dir_.path() / "volumes" / "appvol" / "_data";
  fs::create_directories(data);
  // The stream is a temporary that closes at the end of the statement, so both lines are on disk
  // before Configure starts.
  std::ofstream(data / "app.log") << "first\nsecond\n";
  testsupport::FakeContainer c;
  c.ID = kAppID;
  c.Name = "web";
  // The label's value matches the Name of the mount below, which ties the request for logs to this
  // volume.
  c.Labels = {{"quorvand.example/volume.v-logs-name", "appvol"}};
  c.Mounts = {{.Name = "appvol", .Source = data.string(), .Destination = "/data", .Driver = "local"}};
  engine_.AddContainer(c);

  auto* gauge = core::metrics::GetGauge("docker_handlers(name=app_logs)", "");
  // The gauge is shared by the whole process, so the test compares against its starting value
  // instead of expecting 1 and 0.
  const int64_t before = gauge->Get().Value;
  auto r = env_.Configure(ctx_);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_NE(filed(), nullptr);
  ASSERT_TRUE(splunk_->WaitPublished(2));
  // Appended only after the first two lines were published, so the third line can arrive only if
  // the file is still being followed.
  std::ofstream(data / "app.log", std::ios::app) << "third\n";
  ASSERT_TRUE(splunk_->WaitPublished(3));
  EXPECT_EQ(gauge->Get().Value, before + 1);
  // Closed in reverse, the order that closeAll uses after a failed start.
  for (auto it = r->Closers.rbegin(); it != r->Closers.rend(); ++it) EXPECT_TRUE(it->Closer->Close());
  EXPECT_EQ(gauge->Get().Value, before);
  // Read after closing, when the watcher no longer publishes.
  std::vector<std::string> lines;
  for (const auto* e : splunk_->Events()) {
    lines.emplace_back(e->Message.view());
    // With no Source configured, the name is made from the environment, the volume and the file.
    EXPECT_EQ(e->Annotations.Source, "/docker/logs/appvol:app.log");
    EXPECT_EQ(e->Annotations.Host, "h1");
  }
  // An exact sequence: a line read twice, lost or out of order fails here.
  EXPECT_THAT(lines, ::testing::ElementsAre("first", "second", "third"));
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::environment::docker
