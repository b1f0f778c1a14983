/*
 * Builds container-log pipelines from small definitions and checks both which stages they hold and
 * what those stages do to events. Most tests take a builder from base, pass it through setup
 * operations of a Pipeline, then either list the stage names with pipeNames or push events through
 * with run and read what the recording output kept for a stream. The events carry their stream
 * name as a text field, which the stages route by. Log captures are created before the setup calls
 * whose messages they count. A builder can be given to pipeNames and then to run, since both take
 * it as const and build a pipeline of their own.
 */
#include "pipeline/watcher/factories/containerlogs/pipeline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "pipeline/running_pipeline.h"
#include "pipeline/watcher/factories/containerlogs/stream.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::watcher::factories::containerlogs {
namespace { inline namespace QUORVAND_UNITY_ID {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// A pattern that does not compile records a failure with its text and gives a null Regexp, so the
// calling test goes on instead of reading an empty result.
core::regexpx::Regexp re(std::string_view s) {
  auto r = core::regexpx::Compile(s);
  EXPECT_TRUE(r.has_value()) << s;
  return r ? *r : core::regexpx::Regexp();
}
Leaf<core::regexpx::Regexp> reLeaf(std::string_view s) { return MakeLeaf(re(s)); }

// Makes the smallest event the stages can route: a message and a "stream" text field. The message
// is kept as given, so a test that needs a line end must write it.
std::unique_ptr<Event> line(std::string_view stream, std::string_view message) {
  auto ev = std::make_unique<Event>();
  ev->Message = message;
  ev->EventFields = std::make_shared<EventFields>();
  ev->EventFields->V["stream"] = std::string(stream);
  return ev;
}

// Hands out its queue, then ends the source.
class queueInput final : public Input {
 public:
  void Push(std::unique_ptr<Event> ev) { queue_.push_back(std::move(ev)); }
  core::Result<std::shared_ptr<const PipelineConfiguration>> Initialize(const Context&) override {
    return std::make_shared<const PipelineConfiguration>();
  }
  std::string Name() const override { return "queue"; }
  core::Result<std::unique_ptr<Event>> Next(const Context&) override {
    // An empty queue answers ErrExhausted rather than a null event; this is what lets
    // DrainAndClose in run come to an end.
    if (queue_.empty()) return std::unexpected(ErrExhausted);
    auto ev = std::move(queue_.front());
    queue_.pop_front();
    return ev;
  }

 private:
  std::deque<std::unique_ptr<Event>> queue_;
};

struct received {
  std::string stream;
  std::string message;
  Time time;
};

class recordingOutput final : public Output {
 public:
  explicit recordingOutput(std::string name) : name_(std::move(name)) {}
  void Flush(const Context&, bool) override {}
  core::Result<void> Initialize(const Context&) override { return core::Ok(); }
  std::string Name() const override { return name_; }
  void Publish(const Context&, std::unique_ptr<Event> ev) override {
    std::lock_guard lock(mu_);
    // Dropped events and events with no text left are not recorded, so a test of a filter sees its
    // effect as a missing message. The check stands under the lock with the append below.
    if (ev->Dropped() || ev->Message.empty()) return;
    got_.push_back({std::string(StreamByField(*ev, "stream").value_or("")), std::string(ev->Message.view()),
                    ev->Time});
  }
  std::vector<received> Got() const {
    // Returns a copy made under the lock, so the caller can walk it while Publish may still
    // append.
    std::lock_guard lock(mu_);
    return got_;
  }
  // Messages of one stream, in order.
  std::vector<std::string> Of(std::string_view stream) const {
    std::vector<std::string> out;
    for (const auto& r : Got())
      if (r.stream == stream) out.push_back(r.message);
    return out;
  }

 private:
  std::string name_;
  mutable std::mutex mu_;
  std::vector<received> got_;
};

// The output name is a parameter because the fold and pattern stages look at it when they are set
// up: "syslog" makes them refuse. run later puts in an output named "out", which does not change
// stages already chosen.
PipelineBuilder base(std::string outputName = "out") {
  return PipelineBuilder("test").SetOutput(std::make_shared<recordingOutput>(std::move(outputName)));
}

std::vector<std::string> pipeNames(const PipelineBuilder& b) {
  // The names are read from a built pipeline, not from the builder, so they come in running order.
  // The input is empty, as no event is needed, and the pipeline is closed again before returning.
  auto built = b.SetInput(std::make_shared<queueInput>()).Build();
  EXPECT_TRUE(built.has_value());
  if (!built) return {};
  auto* running = dynamic_cast<RunningPipeline*>(built->get());
  // PipeNames belongs to RunningPipeline and not to the interface Build returns, hence the cast;
  // it relies on Build making exactly that type.
  auto names = running->PipeNames();
  EXPECT_TRUE((*built)->Close().has_value());
  return names;
}

// Runs `events` through the stages of `b` to the end of the source.
std::shared_ptr<recordingOutput> run(const PipelineBuilder& b, std::vector<std::unique_ptr<Event>> events) {
  // Everything is queued before the build, so the source ends by itself after the last event.
  // DrainAndClose then lets stages that hold lines back, such as a join, give them out before the
  // output is read. A failed build returns an output with nothing recorded.
  auto input = std::make_shared<queueInput>();
  for (auto& ev : events) input->Push(std::move(ev));
  auto output = std::make_shared<recordingOutput>("out");
  auto built = b.SetInput(input).SetOutput(output).Build();
  EXPECT_TRUE(built.has_value());
  if (built) {
    EXPECT_TRUE((*built)->DrainAndClose().has_value());
  }
  return output;
}

// Takes the events by value and moves them one by one, because a unique_ptr cannot be copied out
// of an initializer list. The comma fold keeps the argument order, which the join tests depend on.
template <typename... T>
std::vector<std::unique_ptr<Event>> events(T... ev) {
  std::vector<std::unique_ptr<Event>> out;
  (out.push_back(std::move(ev)), ...);
  return out;
}

TEST(ContainerLogsPipelineTest, AnEmptyDefinitionGivesAckStreamAndTrimOnly) {
  Pipeline tpl;
  Definition def;
  auto b = tpl.SetupWithDefinition(def, nullptr, base(), 0, {}, "c1");
  // These two stages come with every set-up in this file that goes through SetupWithDefinition, so
  // the other name lists start with them.
  EXPECT_THAT(pipeNames(b), ElementsAre("ack_stream", "trim"));
}

TEST(ContainerLogsPipelineTest, TrimRemovesLineEndsOfBothStreams) {
  Pipeline tpl;
  auto out = run(tpl.SetupWithDefinition(Definition{}, nullptr, base(), 0, {}, "c1"),
                 events(line("stdout", "a\r\n"), line("stderr", "b\n\n"), line("stderr", "c \n")));
  // Only line ends go, however many there are: "b\n\n" becomes "b", while "c \n" keeps its blank
  // and becomes "c ".
  EXPECT_THAT(out->Of("stdout"), ElementsAre("a"));
  EXPECT_THAT(out->Of("stderr"), ElementsAre("b", "c "));
}

TEST(ContainerLogsPipelineTest, FoldRepeatAndPatternsRunAtTheirOrders) {
  Pipeline tpl;
  tpl.Fold.Enabled = true;
  tpl.Repeat.Enabled = true;
  tpl.Patterns.Enabled = true;
  tpl.Patterns.Type = "app_patterns";
  Definition def;
  auto b = tpl.SetupWithDefinition(def, nullptr, base(), 0, {}, "c1");
  b = tpl.SetupPatternsPipe(def, b, "c1");  // added first, runs last
  b = tpl.SetupRepeatPipe(def, b, "src", true, "c1");
  b = tpl.SetupFoldPipe(def, b, "src", true, "c1");
  // A stage added with no order given lands at order 0. It must come after fold, which has the
  // same order and was added earlier, but before repeat at 101 although repeat was added first.
  b = b.AddPipe(std::make_shared<PipeStream>(std::make_shared<ackStream>("late-order-0")));
  auto names = pipeNames(b);
  // ASSERT and not EXPECT, since the lines below index the list up to 5.
  ASSERT_EQ(names.size(), 6u) << ::testing::PrintToString(names);
  EXPECT_EQ(names[0], "ack_stream");
  EXPECT_EQ(names[1], "trim");
  EXPECT_EQ(names[2], "stream_pipe");  // fold, order 0
  EXPECT_EQ(names[3], "ack_stream");   // the caller's order-0 stage
  EXPECT_EQ(names[4], "stream_pipe");  // repeat, order 101
  EXPECT_NE(names[5], "stream_pipe");  // patterns, order 300, one common pipe
}

TEST(ContainerLogsPipelineTest, JoinsStderrOnlyAndStdoutPassesUnchanged) {
  Pipeline tpl;
  // All three limits are set because a join without interval, wait and size joins nothing. A
  // minute is far longer than the test runs, so groups are cut by the pattern and not by time.
  tpl.EventPatternMaxWait = std::chrono::seconds(60);
  tpl.EventPatternMaxInterval = std::chrono::seconds(60);
  tpl.EventPatternMaxSize = 1 << 20;
  Definition def;
  def.StdErr.Logs.JoinMultiLine = MakeLeaf(true);
  // A line that starts with a non-blank character begins a new event. "E1\n" and "  e2\n"
  // therefore form one event and "E3\n" starts the next.
  def.StdErr.Logs.EventPattern = reLeaf(R"(^\S)");
  testsupport::LogCapture logs("quorvand/pipeline/watcher", "debug");
  auto b = tpl.SetupWithDefinition(def, nullptr, base(), 0, {}, "c1");
  EXPECT_THAT(pipeNames(b), ElementsAre("ack_stream", "stream_pipe", "trim"));
  EXPECT_EQ(logs.Count("DEBUG", "using pattern ^\\S for stderr"), 1);
  // Counting the message without a stream shows that stdout, which has no join set, logged no
  // pattern either.
  EXPECT_EQ(logs.Count("using pattern"), 1);
  // Lines arrive with their line ends; the join keeps them and the trim
  // after it removes only the last.
  auto out = run(b, events(line("stderr", "E1\n"), line("stdout", "o1\n"), line("stderr", "  e2\n"),
                           line("stdout", "  o2\n"), line("stderr", "E3\n")));
  EXPECT_THAT(out->Of("stdout"), ElementsAre("o1", "  o2"));
  EXPECT_THAT(out->Of("stderr"), ElementsAre("E1\n  e2", "E3"));
}

// Pieces of one line (all but the last without a line feed) join into one
// event only where the partial join has limits: its own, or else the
// event-pattern ones.
TEST(ContainerLogsPipelineTest, PartialJoinTakesItsOwnLimitsBeforeTheEventPatternOnes) {
  // A function and not a vector, because run moves the events away and each set-up needs a fresh
  // set. The stderr line between "a-" and "b-" checks that the other stream does not break a
  // group.
  auto pieces = [] {
    return events(line("stdout", "a-"), line("stderr", "err\n"), line("stdout", "b-"), line("stdout", "c\n"),
                  line("stdout", "d\n"));
  };
  Pipeline none;
  none.JoinPartialEvents = true;
  EXPECT_THAT(run(none.SetupWithDefinition(Definition{}, nullptr, base(), 0, {}, "c1"), pieces())->Of("stdout"),
              ElementsAre("a-", "b-", "c", "d"))
      << "no limits at all join nothing";

  // The copy keeps JoinPartialEvents on, so the limits are the only difference from the set-up
  // above.
  Pipeline own = none;
  own.PartialMaxInterval = std::chrono::seconds(60);
  own.PartialMaxWait = std::chrono::seconds(60);
  own.PartialMaxSize = 1 << 20;
  auto out = run(own.SetupWithDefinition(Definition{}, nullptr, base(), 0, {}, "c1"), pieces());
  EXPECT_THAT(out->Of("stdout"), ElementsAre("a-b-c", "d"));
  EXPECT_THAT(out->Of("stderr"), ElementsAre("err"));

  Pipeline pattern = none;
  pattern.EventPatternMaxInterval = std::chrono::seconds(60);
  pattern.EventPatternMaxWait = std::chrono::seconds(60);
  pattern.EventPatternMaxSize = 1 << 20;
  EXPECT_THAT(run(pattern.SetupWithDefinition(Definition{}, nullptr, base(), 0, {}, "c1"), pieces())->Of("stdout"),
              ElementsAre("a-b-c", "d"));
  // Its own limits win: a size the pieces pass cuts the group.
  pattern.PartialMaxSize = 4;
  // With a limit of 4, "a-" and "b-" fill the group exactly and "c\n" would bring it to 6, so it
  // starts a new one. The interval and wait are still unset here and keep coming from the
  // EventPattern values, which shows that each limit falls back by itself.
  EXPECT_THAT(run(pattern.SetupWithDefinition(Definition{}, nullptr, base(), 0, {}, "c1"), pieces())->Of("stdout"),
              ElementsAre("a-b-", "c", "d"));
}

TEST(ContainerLogsPipelineTest, NoPatternAnywhereAddsNoJoinStage) {
  Pipeline tpl;
  tpl.JoinMultiLineEvents = true;
  tpl.EventPatternRules.push_back({{{"app", re("web")}}, re("^x")});  // the container has no "app"
  EventFields fields;
  fields.V["other"] = std::string("web");
  // Joining is switched on, but the only rule asks for a field "app" that the container lacks and
  // there is no default pattern. The stage is then left out instead of being built without a
  // pattern.
  auto b = tpl.SetupWithDefinition(Definition{}, &fields, base(), 0, {}, "c1");
  EXPECT_THAT(pipeNames(b), ElementsAre("ack_stream", "trim"));
}

TEST(ContainerLogsPipelineTest, FindPatternTakesTheFirstMatchingRule) {
  EventFields fields;
  fields.V["app"] = std::string("web");
  fields.V["count"] = int64_t{3};
  // The first two rules must be skipped: ".*" does not match a field that is absent, and "3" does
  // not match a count held as a number, since only text fields are compared. The expressions are
  // searched for, not anchored, so "err" matches "stderr".
  const std::vector<EventPatternRule> rules{
      {{{"missing", re(".*")}}, re("missing")},
      {{{"count", re("3")}}, re("not-a-text")},
      {{{"stream", re("err")}}, re("stderr-only")},
      {{{"docker_stream", re("out")}, {"app", re("^web$")}}, re("stdout-web")},
      {{}, re("any")},
  };
  EXPECT_EQ(findPattern(rules, "stderr", &fields).String(), "stderr-only");
  EXPECT_EQ(findPattern(rules, "stdout", &fields).String(), "stdout-web");
  // Without fields the "app" entry of the fourth rule cannot match although its stream entry does,
  // so the search goes on to the rule with no entries.
  EXPECT_EQ(findPattern(rules, "stdout", nullptr).String(), "any");
  EXPECT_TRUE(findPattern({}, "stdout", &fields).IsNull());
}

TEST(ContainerLogsPipelineTest, ARuleKeyedStreamJoinsStderrOnly) {
  Pipeline tpl;
  tpl.JoinMultiLineEvents = true;
  tpl.EventPatternMaxWait = std::chrono::seconds(60);
  tpl.EventPatternMaxInterval = std::chrono::seconds(60);
  tpl.EventPatternMaxSize = 1 << 20;
  tpl.EventPatternRules.push_back({{{"stream", re("^stderr$")}}, re(R"(^\S)")});
  // Null fields are enough here, since a "stream" entry is compared with the stream being set up
  // and not with the container's fields. Stdout finds neither a rule nor a default pattern and
  // passes unjoined.
  auto b = tpl.SetupWithDefinition(Definition{}, nullptr, base(), 0, {}, "c1");
  auto out = run(b, events(line("stdout", "o1\n"), line("stdout", " o2\n"), line("stderr", "E1\n"),
                           line("stderr", " e2\n")));
  EXPECT_THAT(out->Of("stdout"), ElementsAre("o1", " o2"));
  EXPECT_THAT(out->Of("stderr"), ElementsAre("E1\n e2"));
}

TEST(ContainerLogsPipelineTest, SamplingOnlyBetweenOneAndNinetyNine) {
  struct Case {
    std::optional<int64_t> common, out, err;
    int64_t fallback;
    size_t stages;
  };
  // A stream's own percentage wins over the common one, and that over the factory's. In the fourth
  // case stdout samples at 50 while stderr takes the common 100 and samples nothing. In the fifth
  // the common 0 hides the factory's 50 for stdout and -5 is out of range for stderr. In the last
  // both streams sample, at the edges 1 and 99, and still share one stage.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, 0, 0},
      {std::nullopt, std::nullopt, std::nullopt, 100, 0},
      {std::nullopt, std::nullopt, std::nullopt, 50, 1},
      {int64_t{100}, int64_t{50}, std::nullopt, 0, 1},
      {int64_t{0}, std::nullopt, int64_t{-5}, 50, 0},
      {std::nullopt, int64_t{1}, int64_t{99}, 0, 1},
  };
  for (const Case& c : cases) {
    Definition def;
    if (c.common) def.Logs.Sampling.Percent = MakeLeaf(*c.common);
    if (c.out) def.StdOut.Logs.Sampling.Percent = MakeLeaf(*c.out);
    if (c.err) def.StdErr.Logs.Sampling.Percent = MakeLeaf(*c.err);
    auto names = pipeNames(Pipeline{}.SetupWithDefinition(def, nullptr, base(), c.fallback, {}, "c1"));
    // The 2 stands for the ack_stream and trim stages.
    EXPECT_EQ(names.size(), 2 + c.stages) << ::testing::PrintToString(names);
  }
}

TEST(ContainerLogsPipelineTest, FiftyPercentOnStdoutSamplesStdoutOnly) {
  Definition def;
  def.StdOut.Logs.Sampling.Percent = MakeLeaf(int64_t{50});
  std::vector<std::unique_ptr<Event>> evs;
  for (int i = 0; i < 200; ++i) {
    evs.push_back(line("stdout", "o" + std::to_string(i)));
    evs.push_back(line("stderr", "e" + std::to_string(i)));
  }
  auto out = run(Pipeline{}.SetupWithDefinition(def, nullptr, base(), 0, {}, "c1"), std::move(evs));
  EXPECT_EQ(out->Of("stderr").size(), 200u);
  // The bounds ask only that some stdout events are lost and some kept; the number kept is not
  // tied to 100. Stderr must arrive complete.
  EXPECT_LT(out->Of("stdout").size(), 200u);
  EXPECT_GT(out->Of("stdout").size(), 0u);
}

TEST(ContainerLogsPipelineTest, ReplaceNamesOnDifferentStreamsGiveStagesInNameOrder) {
  Definition def;
  def.StdOut.Logs.Replace["b"] = {reLeaf("a"), MakeLeaf(std::string("A"))};
  // A search with no replacement text deletes what it matches, so "xa" on stderr becomes "a".
  def.StdErr.Logs.Replace["a"] = {reLeaf("x"), nullptr};
  def.StdErr.Logs.Replace["c"] = {nullptr, MakeLeaf(std::string("never"))};  // no Search: no stage
  auto b = Pipeline{}.SetupWithDefinition(def, nullptr, base(), 0, {}, "c1");
  EXPECT_THAT(pipeNames(b), ElementsAre("ack_stream", "trim", "stream_processor", "stream_processor"));
  // Both streams get the same text to show that each replacement stays on its side: if both ran on
  // one line, "xa" would end as "A".
  auto out = run(b, events(line("stdout", "xa"), line("stderr", "xa")));
  EXPECT_THAT(out->Of("stdout"), ElementsAre("xA"));
  EXPECT_THAT(out->Of("stderr"), ElementsAre("a"));
}

TEST(ContainerLogsPipelineTest, AnEmptyTimestampFormatTakesTheDefaultLayout) {
  Definition def;
  def.StdOut.Logs.TimestampField = MakeLeaf(std::string("ts"));
  def.StdOut.Logs.TimestampFormat = MakeLeaf(std::string());
  // The extraction stage runs before the timestamp stage and fills the "ts" field that the latter
  // reads; in the other order there would be nothing to parse.
  def.StdOut.Logs.Extraction = reLeaf(R"(^(?P<ts>\S+) )");
  auto ev = line("stdout", "2024-01-02T03:04:05.5Z hello");
  auto out = run(Pipeline{}.SetupWithDefinition(def, nullptr, base(), 0, {}, "c1"), events(std::move(ev)));
  auto got = out->Got();
  ASSERT_EQ(got.size(), 1u);
  const auto want = std::chrono::sys_days(std::chrono::year(2024) / 1 / 2) + std::chrono::hours(3) +
                    std::chrono::minutes(4) + std::chrono::milliseconds(5500);
  // The event was made without a time of its own, so this value can come only from the text: 5500
  // milliseconds are the "05.5" seconds.
  EXPECT_EQ(got[0].time, Time(want));
}

TEST(ContainerLogsPipelineTest, LineFiltersPerStreamAndTheirMessages) {
  testsupport::LogCapture logs("quorvand/pipeline/watcher", "debug");
  Definition def;
  def.StdOut.Logs.Whitelist["a"] = reLeaf("keep");
  def.StdErr.Logs.Blacklist["a"] = reLeaf("x");
  def.StdErr.Logs.Blacklist["b"] = reLeaf("y");
  auto b = Pipeline{}.SetupWithDefinition(def, nullptr, base(), 0, {}, "c1");
  EXPECT_THAT(pipeNames(b), ElementsAre("ack_stream", "trim", "stream_processor", "stream_processor"));
  EXPECT_EQ(logs.Count("DEBUG", "stdout whitelist = (keep)"), 1);
  EXPECT_EQ(logs.Count("DEBUG", "stderr blacklist = (x)|(y)"), 1);
  // "x keep" passes on stdout though it holds the "x" refused on stderr, and "keep x" is refused
  // on stderr though it holds "keep". Each list acts on its own stream alone.
  auto out = run(b, events(line("stdout", "keep me"), line("stdout", "drop me"), line("stderr", "y"),
                           line("stderr", "keep x"), line("stderr", "z"), line("stdout", "x keep")));
  EXPECT_THAT(out->Of("stdout"), ElementsAre("keep me", "x keep"));
  EXPECT_THAT(out->Of("stderr"), ElementsAre("z"));
}

TEST(ContainerLogsPipelineTest, ThruputExemptionPerStream) {
  testsupport::LogCapture logs("quorvand/pipeline/watcher", "debug");
  Pipeline tpl;
  auto rule = std::make_shared<pipes::thruput::Rule>();
  rule->Name = "r";
  // The rule names stderr, so only that stream gets an exemption and a log message, while the
  // stage list still shows one stage.
  rule->Matches["stream"] = re("stderr");
  rule->Pattern = re("urgent");
  tpl.ThruputExemptRules.push_back(rule);
  auto b = tpl.SetupWithDefinition(Definition{}, nullptr, base(), 0, {}, "c1");
  EXPECT_THAT(pipeNames(b), ElementsAre("ack_stream", "trim", "thruput_exempt"));
  EXPECT_EQ(logs.Count("thruput exemption for stderr of container c1 = "), 1);
  EXPECT_EQ(logs.Count("thruput exemption for stdout"), 0);
}

TEST(ContainerLogsPipelineTest, BothStreamsRefusedByFoldGiveOneWarning) {
  testsupport::LogCapture logs;
  Pipeline tpl;
  tpl.Fold.Enabled = true;
  auto b = base("syslog");
  // Asks the fold settings directly for their refusal, so the expected warning is put together
  // from the real reason and need not repeat its wording.
  auto [none, reason] = tpl.Fold.Builder(nullptr, "syslog", {"src"});
  ASSERT_FALSE(none);
  ASSERT_FALSE(reason.empty());
  auto after = tpl.SetupFoldPipe(Definition{}, b, "src", false, "c1");
  // SetupWithDefinition was not called, so an empty list means that the fold set-up itself added
  // nothing.
  EXPECT_THAT(pipeNames(after), ElementsAre());
  EXPECT_EQ(logs.Count("WARN", "not folding the lines of container c1: stdout: " + reason + "; stderr: " + reason), 1);
}

TEST(ContainerLogsPipelineTest, FoldOffForOneStreamBuildsTheOther) {
  testsupport::LogCapture logs;
  Pipeline tpl;
  tpl.Repeat.Enabled = true;
  Definition def;
  // Switches repeat off for stderr only; stdout keeps the factory's setting and its side is still
  // built. Being switched off is not a refusal, which is why no "not grouping" message may appear.
  def.StdErr.Logs.Repeat.Enabled = MakeLeaf(false);
  auto names = pipeNames(tpl.SetupRepeatPipe(def, base(), "src", false, "c1"));
  EXPECT_THAT(names, ElementsAre("stream_pipe"));
  EXPECT_EQ(logs.Count("not grouping"), 0);
}

TEST(ContainerLogsPipelineTest, PatternsRefusedForASyslogOutput) {
  testsupport::LogCapture logs;
  Pipeline tpl;
  Definition def;
  def.StdOut.Logs.Patterns.Enabled = MakeLeaf(true);
  tpl.Patterns.Type = "p";
  auto names = pipeNames(tpl.SetupPatternsPipe(def, base("syslog"), "c1"));
  EXPECT_THAT(names, ElementsAre());
  // One stage serves both streams, so the warning names the container and no stream.
  EXPECT_EQ(logs.Count("WARN", "not reporting the patterns of container c1: a syslog output does not carry a pattern report"),
            1);
  // With reports off everywhere the builder comes back as it was, on an output that would accept
  // them.
  EXPECT_THAT(pipeNames(Pipeline{}.SetupPatternsPipe(Definition{}, base(), "c1")), ElementsAre());
}

TEST(ContainerLogsPipelineTest, OverrideRendersOverTheContainersFields) {
  Definition def;
  def.StdErr.Logs.Override["z"] = {reLeaf("boom"), MakeLeaf(std::string("idx-{{app}}")), nullptr, nullptr};
  EventFields fields;
  fields.V["app"] = std::string("web");
  auto b = Pipeline{}.SetupOverridePipes(def, base(), &fields, EventAnnotations{});
  EXPECT_THAT(pipeNames(b), ElementsAre("stream_processor"));
  auto input = std::make_shared<queueInput>();
  input->Push(line("stderr", "boom"));
  input->Push(line("stdout", "boom"));
  // recordingOutput does not keep annotations, so this output stores the index of each event, also
  // when none was set.
  struct idxOutput final : Output {
    std::mutex mu;
    std::vector<std::string> idx;
    void Flush(const Context&, bool) override {}
    core::Result<void> Initialize(const Context&) override { return core::Ok(); }
    std::string Name() const override { return "o"; }
    void Publish(const Context&, std::unique_ptr<Event> ev) override {
      std::lock_guard lock(mu);
      idx.push_back(ev->Annotations.Index);
    }
  };
  auto output = std::make_shared<idxOutput>();
  auto built = b.SetInput(input).SetOutput(output).Build();
  ASSERT_TRUE(built.has_value());
  ASSERT_TRUE((*built)->DrainAndClose().has_value());
  // "{{app}}" is filled from the container's fields given at set-up, not from the event, which
  // holds only "stream". The stdout event has the same message but no override, so its index stays
  // empty.
  EXPECT_THAT(output->idx, ElementsAre("idx-web", ""));
}

TEST(ContainerLogsPipelineTest, OptionsStoreTheirSettings) {
  Pipeline p;
  pipes::repeat::Settings r;
  r.Enabled = true;
  pipes::fold::Settings f;
  f.Enabled = true;
  pipes::patterns::Settings s;
  s.Enabled = true;
  s.Type = "t";
  // Each option writes only its own member, so all three can be applied to one Pipeline and are
  // then checked together.
  for (const Option& o : {WithRepeat(r), WithFold(f), WithPatterns(s)}) o(p);
  EXPECT_TRUE(p.Repeat.Enabled);
  EXPECT_TRUE(p.Fold.Enabled);
  EXPECT_EQ(p.Patterns.Type, "t");
}

}}  // namespace
}  // namespace quorvand::pipeline::watcher::factories::containerlogs
