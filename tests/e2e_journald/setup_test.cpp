// setupJournald over real journal directories: what it reads, from where
// and from when, and what it logs when there is no journal.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "configuration/configuration.h"
#include "configuration/general.h"
#include "configuration/input_files.h"
#include "environment/journald.h"
#include "pipeline/input/journald/journal_testutil.h"
#include "pipeline/output/devnull/devnull.h"
#include "pipeline/output/factory.h"
#include "pipeline/output/testing/fakes.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace quorvand::environment {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using pipeline::input::journald::testutil::WriteJournal;
namespace fs = std::filesystem;
namespace ot = pipeline::output::testing;

// Calls setupJournald directly on a hand-built context, with recording outputs in place of real
// ones, and checks which journal it reads, how far back it starts and what it attaches to the
// events. The fixture fills the context once, and a test then changes the shared section before
// setup runs. journal() writes a directory of entries with chosen ages, and run() carries one
// pipeline from setup to close and returns the messages the output received. Tests in which
// nothing should be built call setupJournald themselves, since run() expects exactly one closer.
uint64_t usecAgo(core::Duration d) {
  auto t = std::chrono::system_clock::now() - d;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count());
}

class JournaldSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conf_ = std::make_shared<configuration::Configuration>();
    conf_->General = std::make_shared<configuration::GeneralConfig>();
    section_ = std::make_shared<configuration::InputJournaldConfig>();
    section_->Output = "rec";
    // The configuration and the fixture hold the same section object, so what a test later sets
    // through section_ is seen by setupJournald.
    conf_->InputJournald = section_;
    auto factory = pipeline::output::NewFactory();
    factory->Register("", pipeline::output::devnull::NewBuilder());
    rec_ = std::make_shared<ot::RecordingOutput>("rec");
    syslog_ = std::make_shared<ot::RecordingOutput>("syslog");
    factory->Register("rec", std::make_shared<ot::FakeBuilder>("rec", rec_));
    factory->Register("syslog", std::make_shared<ot::FakeBuilder>("syslog", syslog_));
    ctx_.OutputFactory = factory;
    ctx_.Configuration = conf_;
    ctx_.BaseFields = std::make_shared<pipeline::EventFields>();
    ctx_.BaseFields->V.insert_or_assign("host", std::string("h1"));
    ctx_.Annotations.Host = "h1";
  }

  // Entries are expected oldest first, because the monotonic stamp counts up from 1 in list order.
  // An empty list gives a directory without a journal file.
  std::string journal(const std::string& name, std::vector<std::pair<uint64_t, std::string>> entries) {
    auto d = tmp_.path() / name;
    fs::create_directories(d);
    std::vector<pipeline::input::journald::testutil::TestEntry> es;
    uint64_t mono = 1;
    for (auto& [t, msg] : entries) es.push_back({t, mono++, {{"MESSAGE", msg}}});
    if (!es.empty()) WriteJournal(d / "x.journal", es);
    return d.string();
  }

  // Runs the set-up, waits for n events on `out`, closes the pipeline.
  std::vector<std::string> run(ot::RecordingOutput& out, int n, std::vector<const pipeline::Event*>* events = nullptr) {
    auto closers = setupJournald(ctx_);
    EXPECT_TRUE(closers) << closers.error().Message();
    // Without exactly one closer the result is empty and *events stays untouched, so callers check
    // the size before they index into it.
    if (!closers || closers->size() != 1) return {};
    EXPECT_EQ((*closers)[0].Order, 100);
    EXPECT_EQ((*closers)[0].Name, "journald");
    EXPECT_TRUE(out.WaitPublished(n));
    std::this_thread::sleep_for(100ms);  // room for an unwanted extra event
    // Closed before the events are read, so the recorded list is taken from a finished pipeline.
    EXPECT_TRUE((*closers)[0].Closer->Close());
    std::vector<std::string> msgs;
    // Copies the text out of the event, so the result does not depend on the event's lifetime.
    for (auto* e : out.Events()) msgs.emplace_back(e->Message.view());
    if (events) *events = out.Events();
    return msgs;
  }

  testsupport::TempDir tmp_;
  std::shared_ptr<configuration::Configuration> conf_;
  std::shared_ptr<configuration::InputJournaldConfig> section_;
  // Held here as well as by the builders, so a test can still look at the recorded events after
  // run() has closed the pipeline.
  std::shared_ptr<ot::RecordingOutput> rec_, syslog_;
  PipelineContext ctx_;
};

TEST_F(JournaldSetupTest, DisabledBuildsAndLogsNothing) {
  testsupport::LogCapture logs;
  section_->Disabled = true;
  // A readable journal is in place, so an empty result can come only from the Disabled flag and
  // not from a missing directory.
  section_->Path = journal("j", {{usecAgo(1min), "a"}});
  auto closers = setupJournald(ctx_);
  ASSERT_TRUE(closers);
  EXPECT_TRUE(closers->empty());
  EXPECT_EQ(logs.Text(), "");
}

TEST_F(JournaldSetupTest, NoDirectoryWarnsAndBuildsNothing) {
  testsupport::LogCapture logs;
  auto closers = setupJournald(ctx_);
  // Finding no journal is a success with nothing to close, not an error.
  ASSERT_TRUE(closers);
  EXPECT_TRUE(closers->empty());
  EXPECT_EQ(logs.Count("WARN",
                       "journald input: could not locate journald path (): no host logs are read from a journal; on a "
                       "host without journald, set disabled = false in [input.files::syslog] and disabled = true in "
                       "[input.journald]"),
            1);
  section_->Path = (tmp_.path() / "missing").string();
  section_->Paths = {{"b", "/nonexistent/b"}, {"a", "/nonexistent/a"}};
  // Path comes first, then the named paths in order of their names: "a" precedes "b" although it
  // is listed second. Directories that do not exist are still in the list.
  EXPECT_EQ(journaldPaths(*section_),
            (std::vector<std::string>{(tmp_.path() / "missing").string(), "/nonexistent/a", "/nonexistent/b"}));
}

TEST_F(JournaldSetupTest, TheNamedDirectoryWithTheNewestEntryIsRead) {
  // A missing Path must not end the search: the named directories are still considered.
  section_->Path = (tmp_.path() / "missing").string();
  auto older = journal("older", {{usecAgo(10min), "older"}});
  auto newer = journal("newer", {{usecAgo(5min), "newer"}});
  section_->Paths = {{"a", older}, {"b", newer}};
  std::vector<const pipeline::Event*> evs;
  EXPECT_EQ(run(*rec_, 1, &evs), (std::vector<std::string>{"newer"}));
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]->Annotations.Source, newer);
}

TEST_F(JournaldSetupTest, EqualNewestEntriesGoToTheFirstName) {
  // Taken once for both journals; two calls to usecAgo could differ by microseconds, and there
  // would be no tie.
  uint64_t t = usecAgo(5min);
  auto x = journal("x", {{t, "from x"}});
  auto y = journal("y", {{t, "from y"}});
  // The name "a" belongs to the directory listed second, so a choice by listing order would give
  // "from x" and fail.
  section_->Paths = {{"b", x}, {"a", y}};
  EXPECT_EQ(run(*rec_, 1), (std::vector<std::string>{"from y"}));
}

// An unset duration and a zero one are separate cases; with either in the section, the general
// value applies.
struct StartCase {
  std::optional<core::Duration> section;
  std::optional<core::Duration> general;
};

// The base is already a ::testing::Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class JournaldStart : public JournaldSetupTest, public ::testing::WithParamInterface<StartCase> {};

// Entries two hours, forty and five minutes old: an hour back reads the
// last two, ten minutes back the last one.
TEST_P(JournaldStart, StartsTheConfiguredTimeBack) {
  section_->TooOldEvents = GetParam().section;
  conf_->General->TooOldEvents = GetParam().general;
  section_->Path = journal("j", {{usecAgo(2h), "2h"}, {usecAgo(40min), "40m"}, {usecAgo(5min), "5m"}});
  // Holds for the cases below, where a non-zero section value is an hour in either direction. A
  // case with another section value needs its own expected list.
  bool hour = GetParam().section && GetParam().section->count() != 0;
  std::vector<std::string> want = hour ? std::vector<std::string>{"40m", "5m"} : std::vector<std::string>{"5m"};
  // run() waits a little after the expected count, so a "2h" entry read by mistake would show up
  // in the comparison.
  EXPECT_EQ(run(*rec_, static_cast<int>(want.size())), want);
}

// The sign is ignored: 1h and -1h both give "40m" and "5m". A section of 0 falls back to the
// general 10min, and an unset one to -10min, and both of these give "5m" alone.
INSTANTIATE_TEST_SUITE_P(Cases, JournaldStart,
                         ::testing::Values(StartCase{core::Duration(1h), std::nullopt},
                                           StartCase{core::Duration(-1h), std::nullopt},
                                           StartCase{core::Duration(0), core::Duration(10min)},
                                           StartCase{std::nullopt, core::Duration(-10min)}));

TEST_F(JournaldSetupTest, SyslogOutputGetsTheConfiguredPathAsFilePath) {
  section_->Output = "syslog";
  auto j = journal("j", {{usecAgo(1min), "a"}});
  section_->Path = j;
  std::vector<const pipeline::Event*> evs;
  // Also guards evs[0] below, since an empty result leaves evs empty.
  ASSERT_EQ(run(*syslog_, 1, &evs).size(), 1u);
  auto* v = evs[0]->BaseFields->V.get("file_path");
  ASSERT_NE(v, nullptr);
  // The value is the configured directory, not the x.journal file inside it. std::get throws if
  // the field holds anything but a string.
  EXPECT_EQ(std::get<std::string>(*v), j);
  EXPECT_EQ(evs[0]->Annotations.Host, "h1");
}

TEST_F(JournaldSetupTest, OtherOutputsGetNoFilePath) {
  section_->Path = journal("j", {{usecAgo(1min), "a"}});
  std::vector<const pipeline::Event*> evs;
  ASSERT_EQ(run(*rec_, 1, &evs).size(), 1u);
  EXPECT_EQ(evs[0]->BaseFields->V.get("file_path"), nullptr);
  // The context's base fields are shared, so a field added there would reach whatever else is
  // built from the same context.
  EXPECT_EQ(ctx_.BaseFields->V.get("file_path"), nullptr);
}

}}  // namespace
}  // namespace quorvand::environment
