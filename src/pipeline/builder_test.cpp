/*
 * Drives PipelineBuilder through whole pipelines made of fakes and checks what reaches the output,
 * which stages are built or closed, and what is logged. Ordering is read from the marks that pipes
 * leave on an event, mostly through the fixture's marksThrough. Failure tests read a Journal of
 * close calls instead, whose sequence shows how far construction got before it was undone. The
 * process-wide pipe list and the pipelines gauge outlive a single test, so the fixture clears the
 * list after each test and gauge checks compare with a value read beforehand.
 */
#include "pipeline/builder.h"

#include <gtest/gtest.h>

#include "core/clock.h"
#include "pipeline/runtime_testutil.h"

namespace quorvand::pipeline {
namespace { inline namespace QUORVAND_UNITY_ID {

using fakes::FakeInput;
using fakes::FakeOutput;
using fakes::Journal;
using fakes::LogCapture;
using fakes::MarkPipe;

// A pipe builder that makes a fresh mark pipe per build, and, asked for an
// output, remembers which.
class MarkBuilder : public OutputAwareBuilder {
 public:
  explicit MarkBuilder(std::string name, Journal* journal = nullptr) : name_(std::move(name)), journal_(journal) {}
  core::Result<std::shared_ptr<Pipe>> Build() override {
    // Counts only this path; BuildFor leaves it alone, so a test can tell which of the two the
    // pipeline used.
    ++builds;
    return MarkPipe(name_, journal_);
  }
  core::Result<std::shared_ptr<Pipe>> BuildFor(const std::shared_ptr<Output>& output) override {
    // Kept as a bare address for comparing identity. It does not keep the output alive, so compare
    // it while the test still holds the output.
    builtFor.push_back(output.get());
    return MarkPipe(name_, journal_);
  }
  int builds = 0;
  std::vector<Output*> builtFor;

 private:
  std::string name_;
  Journal* journal_;
};

// The counterpart of MarkBuilder that is not output-aware, so a pipeline can only obtain its pipe
// through Build.
class PlainBuilder : public PipeBuilder {
 public:
  explicit PlainBuilder(std::string name) : name_(std::move(name)) {}
  core::Result<std::shared_ptr<Pipe>> Build() override {
    ++builds;
    return MarkPipe(name_);
  }
  int builds = 0;

 private:
  std::string name_;
};

// Fails before a pipe exists, so nothing of its own is left to close. FailingPipe covers the other
// case, a pipe that exists but cannot start.
class FailingBuilder : public PipeBuilder {
 public:
  core::Result<std::shared_ptr<Pipe>> Build() override { return core::Fail("cannot build"); }
};

// A pipe whose Initialize fails.
class FailingPipe : public Pipe, public Closer {
 public:
  explicit FailingPipe(Journal* journal) : journal_(journal) {}
  core::Result<void> Initialize(const Context&, const std::shared_ptr<const PipelineConfiguration>&) override {
    return core::Fail("pipe refuses");
  }
  std::string Name() const override { return "failing"; }
  core::Result<std::unique_ptr<Event>> Next(const Context& ctx, Source& source) override { return source.Next(ctx); }
  core::Result<void> Close() override {
    // This entry proves that a stage whose own Initialize failed is closed too, not just the
    // stages before it.
    journal_->Add("close pipe failing");
    return core::Ok();
  }

 private:
  Journal* journal_;
};

// Carries a name independent of its output's name, so a test can see which of the two wins, and
// counts builds to show when the output is really asked for.
class NamedOutputBuilder : public PipelineOutputBuilder {
 public:
  NamedOutputBuilder(std::string name, std::shared_ptr<Output> out) : name_(std::move(name)), out_(std::move(out)) {}
  core::Result<std::shared_ptr<Output>> Build() override {
    ++builds;
    return out_;
  }
  std::string Name() const override { return name_; }
  int builds = 0;

 private:
  std::string name_;
  std::shared_ptr<Output> out_;
};

class PipelineBuilderTest : public ::testing::Test {
 protected:
  // A list left behind would add its marks to the pipelines of later tests, or, with a
  // FailingBuilder in it, make their builds fail.
  void TearDown() override { SetPipelineWidePipes({}); }

  // Builds `b` with a fresh input holding one event and a fresh output,
  // reads the event and closes; returns the event's marks.
  std::string marksThrough(const PipelineBuilder& b) {
    // `b` must not have an input yet, since a second SetInput is fatal. Any output it has is
    // replaced. `b` itself stays unchanged, so one builder can be passed in repeatedly.
    auto in = std::make_shared<FakeInput>();
    in->Push(fakes::NewEvent("line"));
    auto out = std::make_shared<FakeOutput>();
    auto p = b.SetInput(in).SetOutput(out).WithClock(clock_).Build();
    // ASSERT macros need a function returning void, so the failure travels back as text and shows
    // up in the caller's comparison.
    if (!p) return "build failed: " + p.error().Message();
    // Waiting before the close keeps the marks independent of what a close does with input not yet
    // read.
    EXPECT_TRUE(out->WaitPublished(1));
    EXPECT_TRUE((*p)->Close().has_value());
    auto marks = out->Marks();
    // An empty result can mean an unmarked event or no event at all; the wait above fails the test
    // in the second case.
    return marks.empty() ? "" : marks[0];
  }

  core::FakeClock clock_;
  Journal journal_;
};

TEST_F(PipelineBuilderTest, PipesRunByAscendingOrderAndInOrderAddedWithinOne) {
  PipelineBuilder b("p");
  // Orders -5, 0 and 10 are added out of sequence. AddPipe, AddPipeBuilder and an explicit order 0
  // all land in the same list, so ready pipes and builders mix there as added: zero-a, zero-b,
  // zero-c. Each mark ends in a comma, hence the trailing one in the expected text.
  b = b.AddPipeWithOrder(MarkPipe("ten"), 10)
          .AddPipeWithOrder(MarkPipe("minus-five"), -5)
          .AddPipe(MarkPipe("zero-a"))
          .AddPipeBuilder(std::make_shared<MarkBuilder>("zero-b"))
          .AddPipeBuilderWithOrder(std::make_shared<MarkBuilder>("zero-c"), 0);
  EXPECT_EQ(marksThrough(b), "minus-five,zero-a,zero-b,zero-c,ten,");
}

TEST_F(PipelineBuilderTest, APipeAddedToADerivedBuilderStaysOutOfTheTemplateAndItsSiblings) {
  PipelineBuilder tmpl =
      PipelineBuilder("template").AddPipeBuilderWithOrder(std::make_shared<MarkBuilder>("common"), 5);
  // Shares order 5 with the template's own pipe, so appending to the template's list in place
  // would show up as "common,first," when the template is built below. The sibling uses order 1
  // and therefore runs ahead of "common".
  PipelineBuilder first = tmpl.AddPipeBuilderWithOrder(std::make_shared<MarkBuilder>("first"), 5);
  PipelineBuilder second = tmpl.Rename("second").AddPipeBuilderWithOrder(std::make_shared<MarkBuilder>("second"), 1);
  EXPECT_EQ(marksThrough(first), "common,first,");
  EXPECT_EQ(marksThrough(second), "second,common,");
  EXPECT_EQ(marksThrough(tmpl), "common,");
  EXPECT_EQ(tmpl.Name(), "template");
  EXPECT_EQ(second.Name(), "second");
}

TEST_F(PipelineBuilderTest, WithoutPipesThePipelineReadsStraightFromTheInput) {
  EXPECT_EQ(marksThrough(PipelineBuilder("bare")), "");
}

TEST_F(PipelineBuilderTest, OutputNameComesFromTheBuilderThenTheOutput) {
  PipelineBuilder b("p");
  EXPECT_EQ(b.GetOutputName(), "");
  EXPECT_FALSE(b.IsOutputDevNull());

  auto devnull = std::make_shared<FakeOutput>(nullptr, "devnull");
  PipelineBuilder withOutput = b.SetOutput(devnull);
  EXPECT_EQ(withOutput.GetOutputName(), "devnull");
  EXPECT_TRUE(withOutput.IsOutputDevNull());
  EXPECT_EQ(b.GetOutputName(), "");

  // Wraps the very output named "devnull", yet the builder's name takes precedence, so
  // IsOutputDevNull turns false.
  auto builder = std::make_shared<NamedOutputBuilder>("splunk::prod", devnull);
  PipelineBuilder withBuilder = withOutput.SetOutputBuilder(builder);
  EXPECT_EQ(withBuilder.GetOutputName(), "splunk::prod");
  EXPECT_FALSE(withBuilder.IsOutputDevNull());
  EXPECT_EQ(builder->builds, 0);  // asking the name builds nothing

  auto other = std::make_shared<FakeOutput>(nullptr, "other");
  // SetOutput has to drop the builder, not merely add an output beside it, or the builder's name
  // would still win here.
  EXPECT_EQ(withBuilder.SetOutput(other).GetOutputName(), "other");
}

TEST_F(PipelineBuilderTest, SetOutputReplacesAnEarlierOutputBuilder) {
  // Has an output of its own, so an event sent there would never reach `out` and the wait below
  // would fail.
  auto never = std::make_shared<NamedOutputBuilder>("never", std::make_shared<FakeOutput>());
  auto in = std::make_shared<FakeInput>();
  in->Push(fakes::NewEvent("x"));
  auto out = std::make_shared<FakeOutput>();
  auto p = PipelineBuilder("p").SetInput(in).SetOutputBuilder(never).SetOutput(out).WithClock(clock_).Build();
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(out->WaitPublished(1));
  EXPECT_TRUE((*p)->Close().has_value());
  EXPECT_EQ(never->builds, 0);
}

TEST_F(PipelineBuilderTest, TheBuildContextCarriesTheOutputNameTakenBeforeTheOutputIsBuilt) {
  class RecordingInput : public FakeInput {
   public:
    core::Result<std::shared_ptr<const PipelineConfiguration>> Initialize(const Context& ctx) override {
      seenName = ctx.OutputName;
      // Folds the four flags into one value: false afterwards means that none of them was set
      // during the build.
      seenFlags = ctx.Closing || ctx.Draining || ctx.Stopping || ctx.ReadOn;
      return FakeInput::Initialize(ctx);
    }
    std::string seenName;
    // Starts as true so that the test also fails if Initialize is never called.
    bool seenFlags = true;
  };
  auto in = std::make_shared<RecordingInput>();
  auto builder = std::make_shared<NamedOutputBuilder>("splunk::prod", std::make_shared<FakeOutput>());
  auto p = PipelineBuilder("p").SetInput(in).SetOutputBuilder(builder).WithClock(clock_).Build();
  ASSERT_TRUE(p.has_value());
  // The input is initialised ahead of the output's construction, so this name can only have come
  // from the output builder.
  EXPECT_EQ(in->seenName, "splunk::prod");
  EXPECT_FALSE(in->seenFlags);
  EXPECT_EQ(builder->builds, 1);
  EXPECT_TRUE((*p)->Close().has_value());
}

TEST_F(PipelineBuilderTest, PipelineWidePipesRunLastAndAreBuiltForEachPipelinesOutput) {
  auto aware = std::make_shared<MarkBuilder>("count");
  auto plain = std::make_shared<PlainBuilder>("wide");
  // Null entries stand both first and between real ones, to show that dropping them keeps the
  // order of the rest.
  SetPipelineWidePipes({nullptr, aware, nullptr, plain});

  auto in = std::make_shared<FakeInput>();
  in->Push(fakes::NewEvent("x"));
  auto out = std::make_shared<FakeOutput>();
  auto p = PipelineBuilder("p")
               .SetInput(in)
               .AddPipeWithOrder(MarkPipe("late"), 100)
               .SetOutput(out)
               .WithClock(clock_)
               .Build();
  ASSERT_TRUE(p.has_value());
  ASSERT_TRUE(out->WaitPublished(1));
  // Even order 100 comes before the pipeline-wide pipes, which follow in list order.
  EXPECT_EQ(out->Marks()[0], "late,count,wide,");
  // The output-aware builder is asked once, through BuildFor and with this pipeline's output,
  // while the plain one goes through Build.
  ASSERT_EQ(aware->builtFor.size(), 1u);
  EXPECT_EQ(aware->builtFor[0], out.get());
  EXPECT_EQ(aware->builds, 0);
  EXPECT_EQ(plain->builds, 1);

  // A pipeline already running keeps what it was built with.
  SetPipelineWidePipes({});
  in->Push(fakes::NewEvent("y"));
  // The fake clock stands still by itself, so it is advanced on every attempt: a single advance
  // made before the task fell asleep would not wake it.
  ASSERT_TRUE(fakes::Eventually([&] {
    clock_.Advance(std::chrono::seconds(1));  // wakes the read task whenever it sleeps
    return out->Published() == 2;
  }));
  EXPECT_EQ(out->Marks()[1], "late,count,wide,");
  EXPECT_TRUE((*p)->Close().has_value());

  // The cleared list does apply to a pipeline built after the change.
  EXPECT_EQ(marksThrough(PipelineBuilder("after")), "");
}

TEST_F(PipelineBuilderTest, AFailingPipeInitialisationNamesItsPlaceAndClosesWhatWasBuiltInReverse) {
  LogCapture logs("debug");
  auto in = std::make_shared<FakeInput>(&journal_);
  // The gauge is shared by the whole process, so only the difference from this value means
  // anything.
  auto before = PipelinesNum()->Get().Value;
  auto p = PipelineBuilder("web")
               .SetInput(in)
               .AddPipeWithOrder(MarkPipe("first", &journal_), -1)
               .AddPipeWithOrder(MarkPipe("second", &journal_), 3)
               .AddPipeWithOrder(std::make_shared<FailingPipe>(&journal_), 3)
               .AddPipeWithOrder(MarkPipe("never", &journal_), 7)
               .SetOutput(std::make_shared<FakeOutput>(&journal_))
               .WithClock(clock_)
               .Build();
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Message(), "pipe refuses");
  // The pipe number counts from 0 within one order: in order 3, "second" is 0 and the failing pipe
  // is 1. The pipe at order -1 does not count towards it.
  EXPECT_EQ(logs.Count("web - failed to stream to pipe 1 (order 3) - failing"), 1);
  // "never" and the output were handed over as ready instances with the same journal, but the
  // build had not reached them, so they get no close.
  EXPECT_EQ(journal_.Entries(),
            (std::vector<std::string>{"close pipe failing", "close pipe second", "close pipe first", "close input"}));
  // A build that fails must leave the gauge as it found it.
  EXPECT_EQ(PipelinesNum()->Get().Value, before);
}

TEST_F(PipelineBuilderTest, EachFailingStepLogsItsLineAndReturnsTheStagesOwnError) {
  struct Case {
    const char* name;
    // Takes the journal as a parameter so that each case records into a fresh one.
    std::function<PipelineBuilder(Journal&)> builder;
    std::string line;
    std::string error;
    std::vector<std::string> closed;
  };
  auto out = [](Journal& j) { return std::make_shared<FakeOutput>(&j); };
  const Case cases[] = {
      {"input builder fails",
       [&](Journal& j) {
         class FailingInputBuilder : public PipelineInputBuilder {
          public:
           // No input comes into being, so the expected list of closes is empty.
           core::Result<std::shared_ptr<Input>> Build() override { return core::Fail("no input today"); }
         };
         return PipelineBuilder("n").SetInputBuilder(std::make_shared<FailingInputBuilder>()).SetOutput(out(j));
       },
       "n - failed to construct input",
       "no input today",
       {}},
      {"input initialisation fails",
       [&](Journal& j) {
         auto in = std::make_shared<FakeInput>(&j);
         // Here the input exists and only its start fails, so it is closed, unlike in the case
         // above.
         in->initError = core::Error("cannot open");
         return PipelineBuilder("n").SetInput(in).SetOutput(out(j));
       },
       "n - failed to get input stream",
       "cannot open",
       {"close input"}},
      {"pipe builder fails",
       [&](Journal& j) {
         // "a" takes place 0 of order 2, which makes the failing builder pipe 1. The journalled
         // output is missing from the expected closes because construction stops before it.
         return PipelineBuilder("n")
             .SetInput(std::make_shared<FakeInput>(&j))
             .AddPipeWithOrder(MarkPipe("a", &j), 2)
             .AddPipeBuilderWithOrder(std::make_shared<FailingBuilder>(), 2)
             .SetOutput(out(j));
       },
       "n - failed to construct pipe 1 (order 2)",
       "cannot build",
       {"close pipe a", "close input"}},
      {"output builder fails",
       [&](Journal& j) {
         class FailingOutputBuilder : public PipelineOutputBuilder {
          public:
           core::Result<std::shared_ptr<Output>> Build() override { return core::Fail("no output"); }
           std::string Name() const override { return "x"; }
         };
         return PipelineBuilder("n")
             .SetInput(std::make_shared<FakeInput>(&j))
             .AddPipe(MarkPipe("a", &j))
             .SetOutputBuilder(std::make_shared<FailingOutputBuilder>());
       },
       "n - failed to construct output",
       "no output",
       {"close pipe a", "close input"}},
      {"output initialisation fails",
       [&](Journal& j) {
         auto o = out(j);
         // The output exists by the time it refuses, so it heads the reverse sequence of closes.
         o->initError = core::Error("output refuses");
         return PipelineBuilder("n").SetInput(std::make_shared<FakeInput>(&j)).AddPipe(MarkPipe("a", &j)).SetOutput(o);
       },
       "n - failed to stream to output",
       "output refuses",
       {"close output", "close pipe a", "close input"}},
  };
  for (const Case& c : cases) {
    // The cases share the pipeline name "n", so a capture per case keeps an earlier case's lines
    // out of the count.
    LogCapture logs("debug");
    Journal j;
    auto p = c.builder(j).WithClock(clock_).Build();
    ASSERT_FALSE(p.has_value()) << c.name;
    EXPECT_EQ(p.error().Message(), c.error) << c.name;
    EXPECT_EQ(logs.Count(c.line), 1) << c.name << "\n" << logs.Text();
    EXPECT_EQ(j.Entries(), c.closed) << c.name;
  }
}

TEST_F(PipelineBuilderTest, AFailingPipelineWidePipeIsLoggedWithItsPosition) {
  LogCapture logs("debug");
  SetPipelineWidePipes({std::make_shared<MarkBuilder>("ok"), std::make_shared<FailingBuilder>()});
  auto p = PipelineBuilder("n")
               .SetInput(std::make_shared<FakeInput>())
               .SetOutput(std::make_shared<FakeOutput>())
               .WithClock(clock_)
               .Build();
  ASSERT_FALSE(p.has_value());
  // Positions count from 0: "ok" is 0 and the failing builder is 1.
  EXPECT_EQ(logs.Count("n - failed to construct pipeline-wide pipe 1"), 1);
}

TEST_F(PipelineBuilderTest, BuildingMovesThePipelinesGaugeAndClosingMovesItBack) {
  auto before = PipelinesNum()->Get().Value;
  auto p = PipelineBuilder("p")
               .SetInput(std::make_shared<FakeInput>())
               .SetOutput(std::make_shared<FakeOutput>())
               .WithClock(clock_)
               .Build();
  ASSERT_TRUE(p.has_value());
  // One pipeline raises the gauge by exactly one, and its close takes that one back.
  EXPECT_EQ(PipelinesNum()->Get().Value, before + 1);
  EXPECT_TRUE((*p)->Close().has_value());
  EXPECT_EQ(PipelinesNum()->Get().Value, before);
}

TEST_F(PipelineBuilderTest, NoOpOutputBuilderHandsOutItsOutput) {
  auto out = std::make_shared<FakeOutput>(nullptr, "ready");
  NoOpPipelineOutputBuilder b(out);
  EXPECT_EQ(b.Name(), "ready");
  auto built = b.Build();
  ASSERT_TRUE(built.has_value());
  // Compares addresses, because the same output object must come back rather than an equal one.
  EXPECT_EQ(built->get(), out.get());
}

using PipelineBuilderDeathTest = PipelineBuilderTest;

// GoogleTest runs suites whose names end in DeathTest before the others, which is why the fixture
// has an alias.
TEST_F(PipelineBuilderDeathTest, ProgrammingErrorsAreFatal) {
  // This style runs the test binary afresh for each death check instead of continuing in a forked
  // copy, which matters in a process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto in = std::make_shared<FakeInput>();
  EXPECT_DEATH(PipelineBuilder("p").SetInput(in).SetInput(in),
               "internal: pipelineBuilder: SetInput called after input was already set");
  EXPECT_DEATH((void)PipelineBuilder("p").SetOutput(std::make_shared<FakeOutput>()).Build(),
               "internal: pipelineBuilder: Build called without input set");
  // The input is set here so that the check for a missing output is the one that fires.
  EXPECT_DEATH((void)PipelineBuilder("p").SetInput(in).Build(),
               "internal: pipelineBuilder: Build called without output set");
}

TEST_F(PipelineBuilderDeathTest, AnUnknownStreamingModeIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto in = std::make_shared<FakeInput>();
  // The cast forces a value meant to match neither mode named in the expected message.
  in->conf.Streaming = static_cast<StreamingType>(7);
  // The expected text is a regular expression, so its parentheses are escaped.
  EXPECT_DEATH((void)PipelineBuilder("p").SetInput(in).SetOutput(std::make_shared<FakeOutput>()).Build(),
               "internal: pipeline: unexpected Streaming mode \\(must be StreamingPaused or StreamingContinues\\)");
}

}}  // namespace
}  // namespace quorvand::pipeline
