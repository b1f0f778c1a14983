/*
 * Exercises the set-up of file inputs from configuration to running watchers, and the two helpers
 * that derive the watcher configuration and the acknowledgement wait. The fixture holds one
 * configuration and one context; a test adds sections, changes them through the returned pointer,
 * then either starts real watchers through Setup or calls a helper directly. Outputs discard their
 * events and the position store keeps nothing, so the tests look at closers, errors, log lines and
 * configuration values. Tests that start watchers successfully end by closing them and waiting
 * until they are done.
 */
#include "environment/file_inputs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "configuration/general.h"
#include "configuration/input_files.h"
#include "configuration/outputs.h"
#include "pipeline/input/file/db/ack_db.h"
#include "pipeline/input/file/dir/watcher.h"
#include "pipeline/output/devnull/devnull.h"
#include "pipeline/output/factory.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace quorvand::environment {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace db = pipeline::input::file::db;

// A store that keeps nothing: the set-up only hands it to the watchers.
class nullAckDB final : public db::AckDB {
 public:
  // Every lookup answers a default position, whatever was saved before.
  core::Result<db::FileAckPoint> GetPosForOutput(const db::FileID&, std::string_view) override {
    return db::FileAckPoint{};
  }
  void Hold(const db::FileID&) override {}
  void Keep(const db::FileID&, const std::vector<std::string>&, db::GoneFunc) override {}
  void Release(const db::FileID&) override {}
  core::Result<void> SavePosForOutput(const db::FileID&, std::string_view, const db::FileAckPoint&) override {
    return core::Ok();
  }
  core::Result<void> Touch(const db::FileID&) override { return core::Ok(); }
  core::Result<void> Close() override { return core::Ok(); }
  core::Result<db::JournaldPos> GetJournaldPosForOutput(std::string_view, std::string_view) override {
    return db::JournaldPos{};
  }
  core::Result<void> SaveJournaldPosForOutput(std::string_view, std::string_view, std::string_view, std::uint64_t,
                                              std::uint64_t) override {
    return core::Ok();
  }
};

// devnull under another name.
class renamed final : public pipeline::PipelineOutputBuilder {
 public:
  explicit renamed(std::string name) : name_(std::move(name)) {}
  core::Result<std::shared_ptr<pipeline::Output>> Build() override {
    return pipeline::output::devnull::NewBuilder()->Build();
  }
  std::string Name() const override { return name_; }

 private:
  std::string name_;
};

// The general values set here are small and distinct, so that a test can tell which one reached
// which watcher setting. Node labels stay null, which stands for a deployment off Kubernetes;
// tests of a node set them.
class FileInputsSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conf_ = std::make_shared<configuration::Configuration>();
    conf_->General = std::make_shared<configuration::GeneralConfig>();
    conf_->General->Environment = "linux";
    conf_->General->WalkerMaximumDepth = 3;
    conf_->General->FileInputMaxFiles = 7;
    conf_->General->AutoSkipGzipFiles = true;
    conf_->General->FileInputBufferSize = 4096;
    auto factory = pipeline::output::NewFactory();
    factory->Register("", pipeline::output::devnull::NewBuilder());
    factory->Register("devnull", pipeline::output::devnull::NewBuilder());
    factory->Register("syslog", std::make_shared<renamed>("syslog"));
    ctx_.OutputFactory = factory;
    ctx_.AckDB = std::make_shared<nullAckDB>();
    ctx_.BaseFields = std::make_shared<pipeline::EventFields>();
    ctx_.BaseFields->V.insert_or_assign("host", std::string("h1"));
    ctx_.Annotations.Host = "h1";
  }
  // Registers an enabled section under the name and creates its directory. The pointer returned is
  // the one the configuration holds, so changes made through it before Setup take effect.
  std::shared_ptr<configuration::InputFilesConfig> Section(const std::string& name) {
    auto s = std::make_shared<configuration::InputFilesConfig>();
    s->Path = (tmp_.path() / name).string();
    fs::create_directories(s->Path);
    s->Glob = "*.log";
    s->WalkingInterval = 5s;
    s->PollingInterval = 250ms;
    conf_->InputFiles[name] = s;
    return s;
  }
  std::vector<ContextClosable> Setup(std::optional<core::Error>& err) {
    // The context gets its configuration only here, so tests that call a helper with the context
    // directly must assign it themselves.
    ctx_.Configuration = conf_;
    return setupLogs(ctx_, err);
  }
  // Close alone does not mean a watcher has finished, so each one is also waited for through its
  // RunsOn side, for up to ten seconds.
  static void CloseAll(std::vector<ContextClosable>& closers) {
    for (auto& c : closers) {
      EXPECT_TRUE(c.Closer->Close().has_value());
      auto* runs = dynamic_cast<RunsOn*>(c.Closer.get());
      ASSERT_NE(runs, nullptr);
      EXPECT_TRUE(runs->Done().WaitFor(10s));
    }
  }

  // Declared first and so destroyed last: the directory outlives the configuration and the
  // context.
  testsupport::TempDir tmp_;
  std::shared_ptr<configuration::Configuration> conf_;
  PipelineContext ctx_;
};

TEST_F(FileInputsSetupTest, WithoutSectionsNothingStarts) {
  // The message is logged at debug level, so the capture has to include that level.
  testsupport::LogCapture logs("", "debug");
  std::optional<core::Error> err;
  auto closers = Setup(err);
  EXPECT_FALSE(err);
  EXPECT_TRUE(closers.empty());
  EXPECT_EQ(logs.Count("DEBUG", "logs collection is disabled"), 1);
}

TEST_F(FileInputsSetupTest, OneWatcherPerEnabledSectionAtOrderHundred) {
  Section("syslog");
  Section("apps");
  Section("off")->Disabled = true;
  std::optional<core::Error> err;
  auto closers = Setup(err);
  ASSERT_FALSE(err) << err->Message();
  ASSERT_EQ(closers.size(), 2u);
  std::vector<std::string> names;
  for (const auto& c : closers) {
    names.push_back(c.Name);
    EXPECT_EQ(c.Order, 100);
  }
  // Sorted so that the check does not depend on the order in which sections are visited.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"logs:apps", "logs:syslog"}));
  CloseAll(closers);
}

// The disabled check comes before the selector is evaluated, so a selector that could not be
// parsed raises no error.
TEST_F(FileInputsSetupTest, ADisabledSectionWithAnUnreadableNodeSelectorIsSkippedQuietly) {
  auto s = Section("off");
  s->Disabled = true;
  s->NodeSelector = "((( not a selector";
  std::optional<core::Error> err;
  auto closers = Setup(err);
  EXPECT_FALSE(err);
  EXPECT_TRUE(closers.empty());
}

TEST_F(FileInputsSetupTest, ANodeSelectorOffKubernetesEndsTheSetUp) {
  // With null node labels, a selector on an enabled section is an error rather than a mismatch,
  // since skipping the section would hide that it can never match.
  Section("apps")->NodeSelector = "role=web";
  std::optional<core::Error> err;
  auto closers = Setup(err);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(),
            "[input.files::apps] `nodeSelector` matches the labels of a Kubernetes node, which this deployment has "
            "none of");
  EXPECT_TRUE(closers.empty());
}

TEST_F(FileInputsSetupTest, OnANodeOnlySectionsWhoseSelectorMatchesAreRead) {
  testsupport::LogCapture logs("", "info");
  ctx_.NodeLabels = std::make_shared<const std::map<std::string, std::string>>(
      std::map<std::string, std::string>{{"role", "web"}, {"zone", "a"}});
  // Both terms must hold: the role is "web", and zone "a" is in the listed set. The section "all"
  // has no selector and is read on any node.
  Section("web")->NodeSelector = "role = web, zone in (a, b)";
  Section("db")->NodeSelector = "role=db";
  Section("all");
  std::optional<core::Error> err;
  auto closers = Setup(err);
  ASSERT_FALSE(err) << err->Message();
  std::vector<std::string> names;
  for (const auto& c : closers) names.push_back(c.Name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"logs:all", "logs:web"}));
  EXPECT_EQ(logs.Count("INFO", "[input.files::db] not read on this node: its labels do not match nodeSelector "
                               "\"role=db\""),
            1)
      << logs.Text();
  CloseAll(closers);
}

TEST_F(FileInputsSetupTest, AnUnparsableSelectorOnANodeEndsTheSetUp) {
  // An empty label set is not a null one: this is a node without labels, so the selector gets as
  // far as being parsed.
  ctx_.NodeLabels = std::make_shared<const std::map<std::string, std::string>>();
  Section("good");
  Section("x")->NodeSelector = "a in (b";
  std::optional<core::Error> err;
  auto closers = Setup(err);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "[input.files::x] nodeSelector: label selector \"a in (b\": unbalanced parentheses");
  // Selectors are all evaluated before the first watcher starts, so the valid section "good" has
  // not been started either and there is nothing to close.
  EXPECT_TRUE(closers.empty());
}

TEST_F(FileInputsSetupTest, TheSelectorIsExpandedFromTheEnvironmentFirst) {
  ::setenv("QUORVAND_TEST_ROLE", "web", 1);
  ctx_.NodeLabels = std::make_shared<const std::map<std::string, std::string>>(
      std::map<std::string, std::string>{{"role", "web"}});
  Section("web")->NodeSelector = "role=${QUORVAND_TEST_ROLE}";
  std::optional<core::Error> err;
  auto closers = Setup(err);
  ::unsetenv("QUORVAND_TEST_ROLE");
  // The variable is already unset at this point, so a failed assertion cannot leave it behind for
  // other tests.
  ASSERT_FALSE(err) << err->Message();
  EXPECT_EQ(closers.size(), 1u);
  CloseAll(closers);
}

TEST_F(FileInputsSetupTest, ARefusedWatcherEndsTheSetUpAndHandsBackTheStartedOnes) {
  Section("a");
  // An empty path makes the watcher refuse its configuration. Section "a" is visited first and is
  // already running by then, hence the one closer below.
  Section("b")->Path.clear();
  std::optional<core::Error> err;
  auto closers = Setup(err);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "failed to create watcher. dir: root is required");
  EXPECT_EQ(closers.size(), 1u);
  CloseAll(closers);

  // Section "b" is removed so that its empty path cannot fail first; now "a" is refused for want
  // of a store.
  ctx_.AckDB.reset();
  conf_->InputFiles.erase("b");
  closers = Setup(err);
  ASSERT_TRUE(err);
  // The error from the first call is still in the variable, so it is this different text that
  // proves the second call failed too.
  EXPECT_EQ(err->Message(), "failed to create watcher. dir: ack database is required");
}

TEST_F(FileInputsSetupTest, SixtyFourBitGeneralValuesReachTheWatcherAndReadersUnchanged) {
  auto s = Section("apps");
  // Cut to 32 bits, 4294967301 would become 5, and the depth of 4294967296 below would become 0.
  // The line and checksum sizes would become 100 and 1, so a narrowing anywhere on the way shows
  // up as a wrong value.
  conf_->General->FileInputMaxFiles = 4294967301;
  conf_->General->WalkerMaximumDepth = 4294967296;
  conf_->General->FileInputLineMaxSize = 4294967396;
  conf_->General->FileInputChecksumSize = 4294967297;
  conf_->General->FileInputBufferSize = 2147479552;
  ctx_.Configuration = conf_;
  auto c = fileInputWatcherConfig(ctx_, "apps", *s, "devnull");
  EXPECT_EQ(c.MaxFiles, 4294967301);
  EXPECT_EQ(c.MaxDepth, 4294967296);
  EXPECT_EQ(c.Reader.MaxLineSize, 4294967396);
  EXPECT_EQ(c.Reader.ChecksumSize, 4294967297);
  EXPECT_EQ(c.Reader.BufferSize, 2147479552);
  EXPECT_TRUE(c.Reader.Validate()) << "nothing is taken for negative";
  EXPECT_EQ(c.Reader.WithDefaults().MaxLineSize, 4294967396);
}

TEST_F(FileInputsSetupTest, TheWatcherConfigurationFollowsTheSectionAndGeneral) {
  auto s = Section("apps");
  s->Recursive = true;
  s->Type = "app";
  s->Index = "idx";
  s->Source = "src";
  ctx_.Configuration = conf_;
  auto c = fileInputWatcherConfig(ctx_, "apps", *s, "devnull");
  EXPECT_EQ(c.Name, "apps");
  EXPECT_EQ(c.Root, s->Path);
  EXPECT_EQ(c.Glob, "*.log");
  EXPECT_TRUE(c.Recursive);
  EXPECT_EQ(c.MaxDepth, 3);
  EXPECT_EQ(c.MaxFiles, 7);
  EXPECT_TRUE(c.AutodetectGzip);
  EXPECT_TRUE(c.FollowSymlinks);
  EXPECT_FALSE(c.WithLock);
  EXPECT_FALSE(c.RelativeFilePath);
  EXPECT_FALSE(c.MaxHoldAfterClose);
  EXPECT_EQ(c.WalkPolling, 5s);
  EXPECT_EQ(c.Annotations.Source, "src");
  EXPECT_EQ(c.Annotations.Type, "app");
  EXPECT_EQ(c.Annotations.Index, "idx");
  EXPECT_EQ(c.Annotations.Host, "h1");
  EXPECT_EQ(c.Annotations.Output, "");
  ASSERT_TRUE(c.Fields);
  // The fields must be a copy: a different object from the shared base fields that still holds
  // their "host" entry.
  EXPECT_NE(c.Fields, ctx_.BaseFields);
  EXPECT_NE(c.Fields->Lookup("host"), nullptr);
  EXPECT_EQ(c.Reader.Polling, 250ms);
  EXPECT_EQ(c.Reader.BufferSize, 4096);
  EXPECT_EQ(c.Reader.VerboseLevel, 0);
  // The output's name alone raises the level from 0 to 1 for syslog; with verbose fields on,
  // devnull gets 3.
  EXPECT_EQ(fileInputWatcherConfig(ctx_, "apps", *s, "syslog").Reader.VerboseLevel, 1);
  s->VerboseFields = true;
  EXPECT_EQ(fileInputWatcherConfig(ctx_, "apps", *s, "devnull").Reader.VerboseLevel, 3);
}

TEST_F(FileInputsSetupTest, ReadersWaitTwoAndAHalfTimesTheSplunkCycleForAcknowledgements) {
  // Without a Splunk output the sum is zero and falls back to 5 s, and 2.5 times that is 12.5 s. A
  // Splunk section with no values set gives the same.
  EXPECT_EQ(fileInputAckWait(*conf_), 12500ms);
  conf_->OutputSplunk = std::make_shared<configuration::OutputSplunkConfig>();
  EXPECT_EQ(fileInputAckWait(*conf_), 12500ms);
  conf_->OutputSplunk->Frequency = 10s;
  conf_->OutputSplunk->AckTimeout = 30s;
  // The time-out does not count until acknowledgements are enabled: 10 s times 2.5 is 25 s. Once
  // they are, 10 s plus 30 s gives 100 s.
  EXPECT_EQ(fileInputAckWait(*conf_), 25s);
  conf_->OutputSplunk->AckEnabled = true;
  EXPECT_EQ(fileInputAckWait(*conf_), 100s);
  // Three nanoseconds times 5 is 15, and halving that as an integer gives 7. The tiny sum is not
  // zero, so the 5 s fallback stays out of it.
  conf_->OutputSplunk->Frequency = core::Duration(3);
  conf_->OutputSplunk->AckTimeout = core::Duration(0);
  EXPECT_EQ(fileInputAckWait(*conf_), core::Duration(7));  // truncated toward zero
}

}}  // namespace
}  // namespace quorvand::environment
