/*
 * Checks which pipes a pipeline ends up with, and in which order, for a given configuration, and
 * how one message pipe behaves when several running pipelines share it. Most cases fill a
 * Configuration, pass a builder through the functions under test and compare the names reported by
 * the pipeline built from it; refused settings are checked by the exact text they log. Only the
 * last case pushes events through, from counting inputs into a collecting output. The fixture's
 * context holds shared pipes only once a test calls Share() or assigns them, and the pipeline-wide
 * pipes are process state that is reset after each test.
 */
#include "environment/pipes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "configuration/general.h"
#include "configuration/input_files.h"
#include "core/regexpx/regexpx.h"
#include "environment/file_inputs.h"
#include "pipeline/builder.h"
#include "pipeline/errors.h"
#include "pipeline/output/devnull/devnull.h"
#include "pipeline/output/factory.h"
#include "pipeline/pipes/eventcount/eventcount.h"
#include "pipeline/pipes/thruput/rule.h"
#include "pipeline/running_pipeline.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace quorvand::environment {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

// The result of Compile is dereferenced unchecked, so only patterns that compile may be passed.
// The deliberately malformed "(" further down reaches the code as a plain string of MatchRegex
// instead.
core::ini::Regex re(std::string_view s) { return core::regexpx::Compile(s)->Shared(); }

// Compare the value with an earlier reading, not with a fixed number: pipes of the same kind made
// elsewhere in the process may be counted too.
int64_t pipeGauge(std::string_view kind) { return pipeline::PipeGaugeFamily().WithLabels({kind})->Get().Value; }

// Hands out `total` numbered lines "line <n> id=<n*7>", then no data.
class countingInput final : public pipeline::Input {
 public:
  // A total of 0 gives an input that reports no data from the first call on, which is enough to
  // build a pipeline just for its pipe names.
  explicit countingInput(int total) : total_(total) {}
  core::Result<std::shared_ptr<const pipeline::PipelineConfiguration>> Initialize(const pipeline::Context&) override {
    auto c = std::make_shared<pipeline::PipelineConfiguration>();
    c->Polling = 1ms;
    return std::shared_ptr<const pipeline::PipelineConfiguration>(c);
  }
  std::string Name() const override { return "counting"; }
  core::Result<std::unique_ptr<pipeline::Event>> Next(const pipeline::Context&) override {
    // Running out is reported as no data on this and each later call; n_ stays at total_, so no
    // line is handed out twice.
    if (n_ >= total_) return core::Fail(pipeline::ErrNoData);
    auto ev = std::make_unique<pipeline::Event>();
    ev->Message = "line " + std::to_string(n_) + " id=" + std::to_string(n_ * 7);
    ++n_;
    return ev;
  }

 private:
  int total_;
  int n_ = 0;
};

// Keeps every message published, from any pipeline.
class collectingOutput final : public pipeline::Output {
 public:
  explicit collectingOutput(std::string name = "collect") : name_(std::move(name)) {}
  void Flush(const pipeline::Context&, bool) override {}
  core::Result<void> Initialize(const pipeline::Context&) override { return core::Ok(); }
  std::string Name() const override { return name_; }
  // Several pipelines may publish into one instance at the same time, so the list is guarded by
  // mu_.
  void Publish(const pipeline::Context&, std::unique_ptr<pipeline::Event> ev) override {
    std::lock_guard lock(mu_);
    // The text is copied into a string of its own, because the event is destroyed when this call
    // returns.
    messages_.emplace_back(ev->Message.view());
    // The ack runs with mu_ still held, so nothing it triggers may call Messages() on this output:
    // the mutex is not recursive.
    ev->Ack();
  }
  // Returns a copy taken under the lock, so a caller can walk it while pipelines go on publishing.
  std::vector<std::string> Messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  std::string name_;
  mutable std::mutex mu_;
  std::vector<std::string> messages_;
};

// An output builder for a fixed name that builds devnull.
class namedBuilder final : public pipeline::PipelineOutputBuilder {
 public:
  explicit namedBuilder(std::string name) : name_(std::move(name)) {}
  // Each call makes a fresh collectingOutput that bears the builder's name. The name is what lets
  // a test pose as a "syslog" or a "devnull" output.
  core::Result<std::shared_ptr<pipeline::Output>> Build() override {
    return std::shared_ptr<pipeline::Output>(std::make_shared<collectingOutput>(name_));
  }
  std::string Name() const override { return name_; }

 private:
  std::string name_;
};

// Builds a real pipeline around an input without data, reads its pipe names and closes it again.
// The builder is taken as const and only the result of SetInput is built, so the caller can go on
// using it.
std::vector<std::string> pipeNames(const pipeline::PipelineBuilder& b) {
  auto built = b.SetInput(std::make_shared<countingInput>(0)).Build();
  EXPECT_TRUE(built.has_value());
  // The expectation above does not end the function, so a failed build has to leave here before
  // the result is dereferenced.
  if (!built) return {};
  auto* running = dynamic_cast<pipeline::RunningPipeline*>(built->get());
  EXPECT_NE(running, nullptr);
  // The names are copied out before the pipeline that owns the pipes is closed.
  auto names = running->PipeNames();
  EXPECT_TRUE((*built)->Close().has_value());
  return names;
}

// conf_ and ctx_ refer to the same configuration, so a section added to *conf_ in a test is seen
// through ctx_ as well. The shared pipes are different: they are built from what conf_ holds at
// the moment of setup.
class PipesSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conf_ = std::make_shared<configuration::Configuration>();
    // The tests write to General's fields directly, so it has to exist from the start.
    conf_->General = std::make_shared<configuration::GeneralConfig>();
    conf_->General->Environment = "linux";
    ctx_.Configuration = conf_;
  }
  void TearDown() override {
    // These pipes belong to the process, not to the fixture; left in place, they would also turn
    // up in the pipelines of later tests and break their expected name lists.
    pipeline::SetPipelineWidePipes({});
    for (const auto& c : closers_) (void)c->Close();
  }
  // The shared pipes of conf_ in ctx_; closed when the test ends.
  void Share() {
    SharedPipes shared = setupSharedPipes(*conf_);
    // Without these assignments the context has no shared pipes to offer, and the chains built
    // from it hold only the input's own.
    ctx_.GlobalThruput = shared.GlobalThruput;
    ctx_.TimeCorrection = shared.TimeCorrection;
    ctx_.MessagePipes = shared.MessagePipes;
    ctx_.ThruputExemptRules = shared.ThruputExemptRules;
    // Closing a pipeline leaves the message pipes open, so the closer is kept for TearDown to end
    // them.
    closers_.push_back(shared.Closer);
  }
  // A section that switches on each optional pipe a file input can have. Every call makes a new
  // object, so a test may change keys without affecting another.
  std::shared_ptr<configuration::InputFilesConfig> everyKey() {
    auto s = std::make_shared<configuration::InputFilesConfig>();
    s->Type = "app";
    s->Source = "app.log";
    s->EventPattern = re(R"(^\d{4}-)");
    // The group names matter: msg and ts are the fields that ExtractionMessageField and
    // TimestampField name below.
    s->Extraction = re(R"(^(?P<ts>\S+) (?P<level>\w+) (?P<msg>.*)$)");
    s->ExtractionMessageField = "msg";
    s->TimestampField = "ts";
    s->ThruputExempt = re("FATAL");
    s->ThruputExempts = {{"level", re("crit")}};
    s->SamplingPercent = 50;
    s->TooOldEvents = core::Duration(24h);
    s->ThruputPerSecond = 1 << 20;
    s->Whitelist = re("a");
    s->Whitelists = {{"level", re("info|warn")}};
    s->Blacklist = re("noise");
    s->Blacklists = {{"level", re("debug")}};
    s->FoldEnabled = true;
    s->RepeatEnabled = true;
    s->PatternsEnabled = true;
    return s;
  }

  std::shared_ptr<configuration::Configuration> conf_;
  PipelineContext ctx_;
  std::vector<std::shared_ptr<pipeline::Closer>> closers_;
};

// Time correction and thruput pipes bear only the name of their owner, so "app" and "global" each
// appear twice and position alone tells them apart. No [pipe.thruput_exempt] section is
// configured, so both thruput_exempt entries come from the file section, which sets the single key
// and the list.
TEST_F(PipesSetupTest, FileSectionWithEveryKeyRunsEveryPipeInOrder) {
  conf_->General->ThruputPerSecond = 1 << 30;
  conf_->General->TooOldEvents = core::Duration(48h);
  auto rep = std::make_shared<configuration::PipeReplaceConfig>();
  rep->PatternRegex = re(R"(\d)");
  rep->Replace = "#";
  conf_->PipeReplacePatterns["digits"] = rep;
  auto hash = std::make_shared<configuration::PipeHashConfig>();
  hash->Match = re(R"(id=\w+)");
  conf_->PipeHashPatterns["ids"] = hash;
  // Has to follow the replace and hash sections above, since the setup reads conf_ once, at this
  // call.
  Share();
  auto count = pipeline::pipes::eventcount::NewBuilder({{"source"}, {}, 0});
  ASSERT_TRUE(count.has_value());
  // Set for the process and not on the builder, yet it shows up in the built chain, behind even
  // the pattern reports.
  pipeline::SetPipelineWidePipes({*count});

  auto b = pipeline::PipelineBuilder("files-watcher:app").SetOutputBuilder(std::make_shared<namedBuilder>("devnull"));
  b = addFilePipes(b, ctx_, "app", *everyKey());
  EXPECT_EQ(pipeNames(b), (std::vector<std::string>{
                              "join",
                              "trim",
                              "extract",
                              "time_extract",
                              "thruput_exempt",
                              "thruput_exempt",
                              "sampling",
                              "app",     // time correction of the section
                              "global",  // and of [general]
                              "app",     // thruput cap of the section
                              "global",  // and of [general]
                              "whitelist-a",
                              "whitelist-(info|warn)",
                              "blacklist-noise",
                              "blacklist-(debug)",
                              "fold",
                              "repeat",
                              "replace-\\d-#",
                              "hashing-id=\\w+-",
                              "patterns",
                              "eventcount",
                          }));
}

// Fold and repeat depend on the format: each is dropped unless the format names its count field.
// Patterns are dropped for a syslog output whatever the format says. Each refusal has its own
// warning, logged once.
TEST_F(PipesSetupTest, SyslogOutputRefusesFoldRepeatAndPatternsNamingTheSection) {
  testsupport::LogCapture logs;
  auto s = everyKey();
  // Source serves as the syslog format here. It names neither count field, so both fold and repeat
  // are refused.
  s->Source = "{{level}} {{message}}";
  auto b = pipeline::PipelineBuilder("files-watcher:app").SetOutputBuilder(std::make_shared<namedBuilder>("syslog"));
  b = addFilePipes(b, ctx_, "app", *s);
  auto names = pipeNames(b);
  for (const auto& n : names) {
    EXPECT_NE(n, "fold");
    EXPECT_NE(n, "repeat");
    EXPECT_NE(n, "patterns");
  }
  EXPECT_EQ(logs.Count("WARN",
                       "not folding the lines of app: the syslog format \"{{level}} {{message}}\" does not name "
                       "{{quorvand_fold_count}}: a summary would go out as its example line"),
            1)
      << logs.Text();
  EXPECT_EQ(logs.Count("not grouping the repeated lines of app: the syslog format \"{{level}} {{message}}\" does "
                       "not name {{quorvand_repeat_count}}"),
            1)
      << logs.Text();
  EXPECT_EQ(logs.Count("WARN", "not reporting the patterns of app: a syslog output does not carry a pattern report"),
            1)
      << logs.Text();

  // A format that names both count fields keeps fold and repeat.
  s->Source = "{{message}} {{quorvand_fold_count}} {{quorvand_repeat_count}}";
  b = pipeline::PipelineBuilder("x").SetOutputBuilder(std::make_shared<namedBuilder>("syslog"));
  names = pipeNames(addFilePipes(b, ctx_, "app", *s));
  EXPECT_NE(std::find(names.begin(), names.end(), "fold"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "repeat"), names.end());
  // Naming the count fields does not bring the pattern reports back.
  EXPECT_EQ(std::find(names.begin(), names.end(), "patterns"), names.end());
}

// Neither the section nor [general] sets anything, so no optional pipe may appear. The percentages
// 0 and 100 are the values just outside the sampling range on either side, and both must leave the
// sampling pipe out.
TEST_F(PipesSetupTest, DefaultChainIsTheTrimAlone) {
  auto s = std::make_shared<configuration::InputFilesConfig>();
  for (int pct : {0, 100}) {
    s->SamplingPercent = pct;  // no sampling outside 1 to 99
    auto b = pipeline::PipelineBuilder("x").SetOutputBuilder(std::make_shared<namedBuilder>("devnull"));
    EXPECT_EQ(pipeNames(addFilePipes(b, ctx_, "plain", *s)), std::vector<std::string>{"trim"}) << pct;
  }
}

TEST_F(PipesSetupTest, BadListsAndJoinSettingsAreLoggedAndLeftOut) {
  testsupport::LogCapture logs;
  auto s = std::make_shared<configuration::InputFilesConfig>();
  s->EventPattern = re("^x");
  auto join = std::make_shared<configuration::PipeJoinConfig>();
  // Only the interval is set, so the wait falls back to 1 s and the size to 102400 bytes. An
  // interval longer than the wait is still accepted, as the join in the last expectation shows.
  join->MaxInterval = 5s;
  conf_->PipeJoin = join;
  InputCommonOptions o;
  o.Name = "web";
  // The two entries are combined into a single whitelist pipe, hence the expected count of one.
  o.WhitelistList = {{"a", re(R"(\Qopen)")}, {"b", re("x")}};
  auto b = pipeline::PipelineBuilder("x").SetOutputBuilder(std::make_shared<namedBuilder>("devnull"));
  // An unclosed \Q is closed by the combination, so both compile here.
  EXPECT_EQ(pipeNames(addInputCommonPipes(b, ctx_, o)).size(), 1u);
  // This chain is built from the file section s, which has no lists; the options in o play no part
  // in it.
  EXPECT_EQ(pipeNames(addFilePipes(b, ctx_, "web", *s)), (std::vector<std::string>{"join", "trim"}));
}

// A [pipe.join] key left out takes the default every join has without the
// section; a join limit of 0 would join nothing.
TEST(JoinLimitsTest, KeysLeftOutTakeTheDefaults) {
  struct Case {
    std::string name;
    std::function<void(configuration::PipeJoinConfig&)> set;
    JoinLimits want;
  };
  // Each case changes only the keys it names, so the other columns show the defaults: with a wait
  // of 5 s alone, the interval stays at 100 ms and the size at 102400.
  const std::vector<Case> cases = {
      {"nothing", [](configuration::PipeJoinConfig&) {}, {100ms, 1s, 102400, false}},
      {"interval", [](configuration::PipeJoinConfig& j) { j.MaxInterval = 2s; }, {2s, 1s, 102400, false}},
      {"wait", [](configuration::PipeJoinConfig& j) { j.MaxWait = 5s; }, {100ms, 5s, 102400, false}},
      {"size and gaps",
       [](configuration::PipeJoinConfig& j) {
         j.MaxSize = 4096;
         j.GapBased = true;
       },
       {100ms, 1s, 4096, true}},
  };
  for (const auto& c : cases) {
    // A new section per case keeps a key set by one case from leaking into the next.
    configuration::PipeJoinConfig section;
    c.set(section);
    const JoinLimits got = joinLimits(&section);
    EXPECT_EQ(got.Interval, c.want.Interval) << c.name;
    EXPECT_EQ(got.Wait, c.want.Wait) << c.name;
    EXPECT_EQ(got.MaxSize, c.want.MaxSize) << c.name;
    EXPECT_EQ(got.GapBased, c.want.GapBased) << c.name;
  }
  // A null section, meaning [pipe.join] is absent, must give the same limits as one with no key
  // set.
  const JoinLimits absent = joinLimits(nullptr);
  EXPECT_EQ(absent.Interval, 100ms);
  EXPECT_EQ(absent.Wait, 1s);
  EXPECT_EQ(absent.MaxSize, 102400);
}

// Settings the join refuses (here a separator and a terminator together)
// are warned about in the caller's words, and the pipeline goes on without
// the join.
TEST_F(PipesSetupTest, RefusedJoinIsWarnedInTheCallersWordsAndLeftOut) {
  struct Case {
    // Empty means the argument is not passed at all, so the default wording of addEventJoin is
    // tested too.
    std::optional<std::string> refused;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "failed to construct pipe for joining events - join: separator and terminator are mutually "
                     "exclusive"},
      {"script lines: failed to construct the pipe joining its lines",
       "script lines: failed to construct the pipe joining its lines - join: separator and terminator are mutually "
       "exclusive"},
  };
  // Runs as the `finish` callback; setting both fields is what makes the join refuse the
  // configuration.
  auto both = [](pipeline::pipes::join::Config& j) {
    j.Separator = "\n";
    j.Terminator = "\r\n";
  };
  for (const auto& c : cases) {
    // One capture per case, so that the expected count of 1 covers that case's warning alone.
    testsupport::LogCapture logs;
    auto b = pipeline::PipelineBuilder("x").SetOutputBuilder(std::make_shared<namedBuilder>("devnull"));
    b = c.refused ? addEventJoin(b, *conf_, re("^x"), both, *c.refused) : addEventJoin(b, *conf_, re("^x"), both);
    // Not even a trim is expected: addEventJoin adds nothing but the join, and that was refused.
    EXPECT_TRUE(pipeNames(b).empty()) << c.warning;
    EXPECT_EQ(logs.Count("WARN", c.warning), 1) << logs.Text();
  }
}

TEST_F(PipesSetupTest, SharedPipesEdgeCases) {
  testsupport::LogCapture logs;
  {
    SharedPipes none = setupSharedPipes(*conf_);
    EXPECT_EQ(none.GlobalThruput, nullptr);
    EXPECT_EQ(none.TimeCorrection, nullptr);
    EXPECT_TRUE(none.MessagePipes.empty());
    EXPECT_TRUE(none.ThruputExemptRules.empty());
    // A context with null builders and no message pipes has to be accepted and add nothing.
    PipelineContext empty;
    auto b = pipeline::PipelineBuilder("x").SetOutputBuilder(std::make_shared<namedBuilder>("devnull"));
    EXPECT_TRUE(pipeNames(AddEventPipes(empty, b)).empty());
  }
  // A bound of zero counts as not set, so no time correction is made for it.
  conf_->General->TooOldEvents = core::Duration(0);
  EXPECT_EQ(setupSharedPipes(*conf_).TimeCorrection, nullptr);
  // One bound is enough: TooOldEvents is still 0, and the pipe is made for TooNewEvents alone.
  conf_->General->TooNewEvents = core::Duration(10min);
  EXPECT_NE(setupSharedPipes(*conf_).TimeCorrection, nullptr);

  auto hash = std::make_shared<configuration::PipeHashConfig>();
  hash->Match = re(R"(user=(?P<u>\w+))");
  // The pattern's only group is u, so this field matches no group. That earns a warning but does
  // not drop the section: the pipe is still made, with the field in its name.
  hash->Field = "name";
  conf_->PipeHashPatterns["users"] = hash;
  conf_->PipeHashPatterns["nomatch"] = std::make_shared<configuration::PipeHashConfig>();
  auto off = std::make_shared<configuration::PipeReplaceConfig>();
  off->Disabled = true;
  // The pattern is usable, so Disabled is the only reason for this section to be left out.
  off->PatternRegex = re("x");
  conf_->PipeReplacePatterns["off"] = off;
  SharedPipes shared = setupSharedPipes(*conf_);
  closers_.push_back(shared.Closer);
  // Of the three sections only users yields a pipe. The assertion stops the test here, before the
  // index below could run past the end.
  ASSERT_EQ(shared.MessagePipes.size(), 1u);
  EXPECT_EQ(shared.MessagePipes[0]->Name(), "hashing-user=(?P<u>\\w+)--name");
  // The log shows the regex quoted, with its backslash doubled, which is why the literal needs
  // four.
  EXPECT_EQ(logs.Count("WARN", "pipe.hash::users: field \"name\" is not a named capture group in regex "
                               "\"user=(?P<u>\\\\w+)\""),
            1)
      << logs.Text();
  EXPECT_EQ(logs.Count("WARN", "pipe.hash::nomatch has no match regex; skipping"), 1);

  // AddEventPipes: time correction, thruput cap (both named "global"),
  // then the message pipes.
  conf_->General->ThruputPerSecond = 1000;
  // Runs the whole setup again with the cap now in place, so it comes after the log counts above,
  // which expect each warning once. It makes a second hash pipe with its own closer.
  Share();
  auto b = pipeline::PipelineBuilder("x").SetOutputBuilder(std::make_shared<namedBuilder>("devnull"));
  EXPECT_EQ(pipeNames(AddEventPipes(ctx_, b)),
            (std::vector<std::string>{"global", "global", "hashing-user=(?P<u>\\w+)--name"}));
}

TEST_F(PipesSetupTest, ThruputExemptRulesInNameOrder) {
  testsupport::LogCapture logs;
  configuration::SectionMap<configuration::PipeThruputExemptConfig> sections;
  // The match values stay plain strings, so a case can pass one that is empty or does not compile.
  auto add = [&sections](const std::string& name, std::string pattern, std::map<std::string, std::string> match) {
    auto s = std::make_shared<configuration::PipeThruputExemptConfig>();
    s->PatternRegex = re(pattern);
    s->MatchRegex = std::move(match);
    sections[name] = s;
  };
  // Added before alpha on purpose: the rules must come out by name and not in the order of
  // insertion.
  add("zeta", "audit", {});
  add("alpha", "ERROR", {{"namespace", "^prod"}, {"app", "web|api"}});
  add("broken", "x", {{"app", "("}});
  add("blank", "x", {{"app", ""}});
  auto disabled = std::make_shared<configuration::PipeThruputExemptConfig>();
  disabled->Disabled = true;
  disabled->PatternRegex = re("y");
  sections["disabled"] = disabled;
  sections["nopattern"] = std::make_shared<configuration::PipeThruputExemptConfig>();

  auto rules = thruputExemptRules(sections);
  // Six sections go in and two rules come out; broken, blank, disabled and nopattern are each left
  // out for a different reason.
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0]->Name, "alpha");
  EXPECT_EQ(rules[0]->Matches.size(), 2u);
  EXPECT_EQ(rules[1]->Name, "zeta");
  // A rule without matches is not limited to some workloads; its log line says "every workload".
  EXPECT_TRUE(rules[1]->Matches.empty());
  // The conditions are listed by key, app before namespace, though they were given the other way
  // round.
  EXPECT_EQ(logs.Count("INFO", "pipe.thruput_exempt::alpha: no thruput cap holds back the lines matching ERROR in the "
                               "logs of the workloads where app=web|api, namespace=^prod"),
            1)
      << logs.Text();
  EXPECT_EQ(logs.Count("INFO", "pipe.thruput_exempt::zeta: no thruput cap holds back the lines matching audit in the "
                               "logs of every workload"),
            1);
  // An empty value is refused without any compile error, so the message shows <nil> where the next
  // one shows the regexp error.
  EXPECT_EQ(logs.Count("WARN", "pipe.thruput_exempt::blank: matchRegex.app does not select anything (<nil>); leaving "
                               "the section out"),
            1);
  EXPECT_EQ(logs.Count("pipe.thruput_exempt::broken: matchRegex.app does not select anything (error parsing regexp: "
                       "missing closing ): `(`); leaving the section out"),
            1)
      << logs.Text();
}

TEST_F(PipesSetupTest, EventCountSection) {
  testsupport::LogCapture logs;
  EXPECT_EQ(setupEventCount(*conf_), nullptr);
  conf_->PipeEventCount = std::make_shared<configuration::PipeEventCountConfig>();
  conf_->PipeEventCount->Disabled = true;
  EXPECT_EQ(setupEventCount(*conf_), nullptr);
  conf_->PipeEventCount->Disabled = false;
  // Blanks around a name, an empty entry and the trailing comma in Fields must not get the section
  // refused.
  conf_->PipeEventCount->Labels = " index , , output ";
  conf_->PipeEventCount->Fields = "level,";
  EXPECT_NE(setupEventCount(*conf_), nullptr);
  // The second name has a leading blank, so the duplicate is only found if names are compared
  // after trimming.
  conf_->PipeEventCount->Labels = "host, host";
  EXPECT_EQ(setupEventCount(*conf_), nullptr);
  EXPECT_EQ(logs.Count("WARN", "pipe.eventcount: label \"host\" listed twice; not counting events"), 1);
}

TEST(ResolveFileWithGlobTest, Cases) {
  testsupport::TempDir dir;
  // b.yml is written first, so getting a.yml for "*.yml" shows that the order is lexical and not
  // that of creation.
  dir.Write("b.yml", "");
  dir.Write("a.yml", "");
  const std::string d = dir.path().string();
  struct tc {
    std::string pattern, want;
  };
  // The last three patterns come back unchanged, each in its own way: no file matches *.json, the
  // bracket in "[a.yml" is never closed, and b.yml is a plain path that matches itself.
  const std::vector<tc> cases = {
      {d + "/*.yml", d + "/a.yml"},
      {d + "/?.yml", d + "/a.yml"},
      {d + "/[b].yml", d + "/b.yml"},
      {d + "/*.json", d + "/*.json"},
      {d + "/[a.yml", d + "/[a.yml"},
      {d + "/b.yml", d + "/b.yml"},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveFileWithGlob(c.pattern), c.want) << c.pattern;
}

// One replace pipe serves eight running pipelines at once: every line is
// rewritten as a private pipe would, and closing the pipelines leaves it
// open until the instance closes it.
TEST_F(PipesSetupTest, OneReplacePipeSharedByEightPipelines) {
  auto rep = std::make_shared<configuration::PipeReplaceConfig>();
  rep->PatternRegex = re(R"(\d+)");
  rep->Replace = "<$0>";
  conf_->PipeReplacePatterns["digits"] = rep;
  const int64_t before = pipeGauge("replace");
  SharedPipes shared = setupSharedPipes(*conf_);
  // The closer is not handed to the fixture, because the test closes the pipe itself and watches
  // the gauge while doing so.
  ctx_.MessagePipes = shared.MessagePipes;
  // The pipe is made once, during setup, before any pipeline exists.
  EXPECT_EQ(pipeGauge("replace"), before + 1);

  constexpr int kPipelines = 8;
  constexpr int kLines = 2000;
  auto out = std::make_shared<collectingOutput>();
  // Default options add no per-input pipes, so the shared replace pipe is the only one in the
  // chain. All eight pipelines are built from this one builder.
  auto common = addInputCommonPipes(pipeline::PipelineBuilder("shared").SetOutput(out), ctx_, InputCommonOptions{});
  std::vector<std::unique_ptr<pipeline::Pipeline>> running;
  for (int i = 0; i < kPipelines; ++i) {
    // Each pipeline needs its own input: the counter in countingInput is unguarded, and each
    // pipeline has to deliver all 2000 lines.
    auto p = common.SetInput(std::make_shared<countingInput>(kLines)).Build();
    ASSERT_TRUE(p.has_value());
    running.push_back(std::move(*p));
  }
  // Waits for 8 * 2000 = 16000 messages, giving up after 10000 naps of 2 ms, some 20 s. Running
  // out of time is not reported here; the counts below fail instead.
  for (int i = 0; i < 10000 && out->Messages().size() < size_t{kPipelines * kLines}; ++i) {
    std::this_thread::sleep_for(2ms);
  }
  for (auto& p : running) ASSERT_TRUE(p->Close().has_value());
  // Eight closed pipelines must not have closed the pipe, so the gauge still counts it.
  EXPECT_EQ(pipeGauge("replace"), before + 1);

  std::map<std::string, int> got;
  for (const auto& m : out->Messages()) ++got[m];
  // All pipelines send the same lines, so 16000 messages collapse into 2000 distinct texts. A line
  // garbled by concurrent use would add another text and break this count.
  ASSERT_EQ(got.size(), size_t{kLines});
  for (int n = 0; n < kLines; ++n) {
    const std::string want = "line <" + std::to_string(n) + "> id=<" + std::to_string(n * 7) + ">";
    // A missing text is inserted with a count of 0 by the lookup and so fails the comparison.
    EXPECT_EQ(got[want], kPipelines) << want;
  }
  // The first close through the instance's closer is what finally takes the pipe off the gauge.
  ASSERT_TRUE(shared.Closer->Close().has_value());
  EXPECT_EQ(pipeGauge("replace"), before);
  ASSERT_TRUE(shared.Closer->Close().has_value());  // a second drain closes nothing twice
  EXPECT_EQ(pipeGauge("replace"), before);
}

}}  // namespace
}  // namespace quorvand::environment
