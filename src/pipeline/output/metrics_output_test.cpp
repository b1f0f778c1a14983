/*
 * Tests the factory-level metrics rules and the default-index wrapper against a real factory
 * filled with fake builders. The fixture registers a default output, a devnull and an output with
 * a default metrics index, and adds user outputs through a table that tests can extend while they
 * run. Two parameterized suites cover the decision tables of CarriesMetrics and ResolvesToDevNull;
 * the other tests follow builders through Build and Close.
 */
#include "pipeline/output/metrics_output.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "pipeline/builder.h"
#include "pipeline/output/metrics_defaulting.h"
#include "pipeline/output/testing/fakes.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::output {
namespace { inline namespace QUORVAND_UNITY_ID {

using testing::DefaultingBuilder;
using testing::DefaultingOutput;
using testing::FakeBuilder;
using testing::RecordingOutput;

// User outputs from a table; names not in it fail.
class TableUserOutputs final : public UserOutputFactory {
 public:
  core::Result<std::shared_ptr<pipeline::Output>> FindOutput(std::string_view ns, std::string_view name,
                                                             std::string_view) override {
    // The key is "<ns>/<name>", as in "ns/plain" for "splunk::user/ns/plain"; the third argument
    // plays no part.
    auto it = outputs.find(std::string(ns) + "/" + std::string(name));
    if (it == outputs.end()) return core::Fail("not found");
    return it->second;
  }
  std::map<std::string, std::shared_ptr<pipeline::Output>> outputs;
};

// Holds the factory and the fakes behind it. The default output and "splunk" share the builder
// `plain`, so a fallback to the default shows up as the output named "s". `users` is shared with
// the factory, which lets a test add a user output after the factory exists.
class MetricsOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f = NewFactory(users);
    f->Register("", plain);
    f->Register("splunk", plain);
    f->Register("devnull", devnull);
    f->Register("splunk::metrics", defaulting);
    users->outputs["ns/plain"] = std::make_shared<RecordingOutput>("user-plain");
    users->outputs["ns/defaulting"] = std::make_shared<DefaultingOutput>("user-defaulting", "um");
  }

  std::shared_ptr<TableUserOutputs> users = std::make_shared<TableUserOutputs>();
  std::shared_ptr<FakeBuilder> plain = std::make_shared<FakeBuilder>("splunk", std::make_shared<RecordingOutput>("s"));
  std::shared_ptr<FakeBuilder> devnull =
      std::make_shared<FakeBuilder>("devnull", std::make_shared<RecordingOutput>("devnull"));
  std::shared_ptr<DefaultingBuilder> defaulting =
      std::make_shared<DefaultingBuilder>("splunk::metrics", std::make_shared<RecordingOutput>("m"), "metrics");
  std::shared_ptr<Factory> f;
  testsupport::LogCapture logs;
};

TEST_F(MetricsOutputTest, ResolveMetricsOutput) {
  auto [b1, ok1] = ResolveMetricsOutput(nullptr, "anything");
  EXPECT_EQ(b1, nullptr);
  EXPECT_TRUE(ok1);

  // Well formed, but neither registered nor a user output, so the factory does not resolve it.
  auto [b2, ok2] = ResolveMetricsOutput(f, "splunk::unknown");
  EXPECT_EQ(b2, nullptr);
  EXPECT_FALSE(ok2);

  // Resolves but is not a user output: the answer holds, without a builder to use.
  auto [b3, ok3] = ResolveMetricsOutput(f, "splunk::metrics");
  EXPECT_EQ(b3, nullptr);
  EXPECT_TRUE(ok3);

  auto [b4, ok4] = ResolveMetricsOutput(f, "splunk::user/ns/plain");
  ASSERT_NE(b4, nullptr);
  // The builder carries the name of the output found in the table, not the name asked for.
  EXPECT_EQ(b4->Name(), "user-plain");
  EXPECT_TRUE(ok4);

  // Well formed but not found: falls back to the default, which does not count.
  auto [b5, ok5] = ResolveMetricsOutput(f, "splunk::user/ns/missing");
  EXPECT_EQ(b5, nullptr);
  EXPECT_FALSE(ok5);
}

struct carriesCase {
  std::string name;
  bool carries;
  bool withBuilder;
};

// Joins the fixture with a parameter, so that each case gets its own freshly filled factory.
class CarriesMetricsTest : public MetricsOutputTest, public ::testing::WithParamInterface<carriesCase> {};

TEST_P(CarriesMetricsTest, TellsWhetherMetricsIndexRecordsCanGoThroughAnOutput) {
  const auto& c = GetParam();
  auto [b, carries] = CarriesMetrics(f, c.name);
  EXPECT_EQ(carries, c.carries) << c.name;
  EXPECT_EQ(b != nullptr, c.withBuilder) << c.name;
}

// A builder comes back just for the user output that exists. "splunk" resolves but names no
// default metrics index, so it carries nothing, and "splunk::user/ns" lacks the output's name
// after the namespace.
INSTANTIATE_TEST_SUITE_P(Names, CarriesMetricsTest,
                         ::testing::Values(carriesCase{"devnull", true, false},
                                           carriesCase{"splunk::metrics", true, false},
                                           carriesCase{"splunk", false, false},
                                           carriesCase{"splunk::unknown", false, false},
                                           carriesCase{"splunk::user/ns/plain", true, true},
                                           carriesCase{"splunk::user/ns/missing", false, false},
                                           carriesCase{"splunk::user/ns", false, false}));

// Uses a factory without user outputs. Both builders have the same type, so the differing answers
// can come only from the ready outputs inside them.
TEST_F(MetricsOutputTest, CarriesMetricsLooksAtTheReadyOutputOfANoOpBuilder) {
  auto bare = NewFactory();
  bare->Register("", plain);
  bare->Register("ready", std::make_shared<NoOpPipelineOutputBuilder>(std::make_shared<DefaultingOutput>("r", "x")));
  bare->Register("readyplain", std::make_shared<NoOpPipelineOutputBuilder>(std::make_shared<RecordingOutput>("r")));
  EXPECT_TRUE(CarriesMetrics(bare, "ready").second);
  EXPECT_FALSE(CarriesMetrics(bare, "readyplain").second);
}

TEST_F(MetricsOutputTest, MetricsRouteTakesTheFirstNameThatCarriesMetrics) {
  // The empty first name is skipped, and devnull is answered by the factory itself.
  auto [f1, n1] = MetricsRoute(f, "", "devnull");
  EXPECT_EQ(f1, f);
  EXPECT_EQ(n1, "devnull");

  // "splunk" names no default metrics index, so the second name wins.
  auto [f2, n2] = MetricsRoute(f, "splunk", "splunk::metrics");
  EXPECT_EQ(f2, f);
  EXPECT_EQ(n2, "splunk::metrics");

  // When neither name carries metrics, the empty name tells the caller so, and the factory comes
  // back unchanged.
  auto [f3, n3] = MetricsRoute(f, "splunk", "splunk::unknown");
  EXPECT_EQ(f3, f);
  EXPECT_EQ(n3, "");

  // A user output comes with a factory that answers it once with the
  // builder already found.
  auto [f4, n4] = MetricsRoute(f, "splunk::user/ns/plain", "devnull");
  EXPECT_EQ(n4, "splunk::user/ns/plain");
  ASSERT_NE(f4, f);
  auto* rf = dynamic_cast<resolvedFactory*>(f4.get());
  ASSERT_NE(rf, nullptr);
  auto first = f4->Get("splunk::user/ns/plain");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->Name(), "user-plain");
  // The builder found is given out once; the next Get looks the name up again. `first` is still
  // held here, so a different pointer means a different builder and not a reused address.
  EXPECT_NE(f4->Get("splunk::user/ns/plain"), first);
}

TEST_F(MetricsOutputTest, PerBuildResolvesUserOutputsAtEveryBuild) {
  // The output does not exist yet, and making the builder succeeds all the same because nothing is
  // looked up before Build.
  auto b = PerBuild(f, "splunk::user/ns/later");
  EXPECT_EQ(b->Name(), "splunk::user/ns/later");
  auto before = b->Build();
  ASSERT_TRUE(before);
  EXPECT_EQ((*before)->Name(), "s");  // the default output, for now

  auto later = std::make_shared<RecordingOutput>("later");
  // Added after `b` was made: the same builder must find it at its next Build.
  users->outputs["ns/later"] = later;
  auto after = b->Build();
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, later);

  // Names that are not user outputs are looked up at once, so both functions give back the
  // registered builder itself.
  EXPECT_EQ(PerBuild(f, "splunk::metrics"), defaulting);
  EXPECT_EQ(MetricsPerBuild(f, "splunk::metrics"), defaulting);
}

// Follows one builder through a failing and a succeeding Build: the refusal is not remembered, so
// the output can appear later without a new builder.
TEST_F(MetricsOutputTest, MetricsPerBuildRefusesTheDefaultOutput) {
  auto b = MetricsPerBuild(f, "splunk::user/ns/later");
  auto built = b->Build();
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().Message(),
            "metrics output splunk::user/ns/later does not resolve; not routing metrics-index records through the "
            "default output");
  users->outputs["ns/later"] = std::make_shared<RecordingOutput>("later");
  EXPECT_TRUE(b->Build());
}

// Builds a routing from the two settings that decide these cases; the rest keep their defaults.
MetricsRouting routed(std::string indexType, std::string metricsOutput) {
  MetricsRouting r;
  r.IndexType = std::move(indexType);
  r.MetricsOutput = std::move(metricsOutput);
  return r;
}

// One row of the decision table. `output` is the name passed in, with nullopt for none, and an
// empty `builderOutput` leaves the pipeline without an output builder.
struct devNullRouteCase {
  std::string label;
  MetricsRouting routing;
  std::optional<std::string> output;
  std::string builderOutput;
  bool want;
};

class ResolvesToDevNullTest : public MetricsOutputTest, public ::testing::WithParamInterface<devNullRouteCase> {};

TEST_P(ResolvesToDevNullTest, Decides) {
  const auto& c = GetParam();
  auto pb = PipelineBuilder("p");
  // An empty name sets no builder at all, which is the "no name, no output" case.
  if (!c.builderOutput.empty()) {
    pb = pb.SetOutputBuilder(std::make_shared<FakeBuilder>(c.builderOutput, nullptr));
  }
  EXPECT_EQ(ResolvesToDevNull(f, pb, c.output, c.routing), c.want) << c.label;
}

// In most rows the named output and the builder's output would give opposite answers, so the
// result shows which one decided. In the first two rows both point away from the wanted result,
// which proves that the metrics output decided. The "an index" row wants false although its name
// begins with devnull, since a name with an index hands the decision to the builder's output, here
// "splunk".
INSTANTIATE_TEST_SUITE_P(
    Cases, ResolvesToDevNullTest,
    ::testing::Values(
        devNullRouteCase{"metrics only into devnull", routed("metrics", "devnull"),
                         "splunk", "splunk", true},
        devNullRouteCase{"metrics output not devnull", routed("metrics", "splunk::metrics"),
                         "devnull", "devnull", false},
        devNullRouteCase{"both into devnull follows the output", routed("both", "devnull"),
                         "devnull", "splunk", true},
        devNullRouteCase{"both into devnull, real output", routed("both", "devnull"),
                         "splunk", "devnull", false},
        devNullRouteCase{"events ignore the metrics output", routed("events", "splunk"),
                         "devnull", "splunk", true},
        devNullRouteCase{"no name: the builder's output", {}, std::nullopt, "devnull", true},
        devNullRouteCase{"no name, no output", {}, std::nullopt, "", false},
        devNullRouteCase{"an index: the builder's output", {}, "devnull[main]", "splunk", false},
        devNullRouteCase{"two outputs: the builder's output", {}, "devnull,devnull", "devnull", true},
        devNullRouteCase{"named devnull", {}, "devnull", "splunk", true},
        devNullRouteCase{"named output", {}, "splunk::metrics", "devnull", false}),
    [](const ::testing::TestParamInfo<devNullRouteCase>& info) { return std::to_string(info.index); });

TEST_F(MetricsOutputTest, OwnOutputNeedsASingleNamedOutputTheFactoryResolves) {
  // Written with capitals and surrounding blanks on purpose: the exclusion must still match
  // "splunk::metrics".
  const std::vector<std::string> excluded{" Splunk::Metrics "};
  EXPECT_TRUE(OwnOutput(f, "splunk::user/ns/plain", excluded));
  EXPECT_FALSE(OwnOutput(f, "splunk::metrics", excluded));
  // The same name passes once nothing is excluded, so the refusal above came from the list.
  EXPECT_TRUE(OwnOutput(f, "splunk::metrics", {}));
  EXPECT_FALSE(OwnOutput(f, "splunk::unknown", {}));
  // Registered and resolvable, but without a "::name" part it does not count as an own output.
  EXPECT_FALSE(OwnOutput(f, "splunk", {}));
  EXPECT_FALSE(OwnOutput(f, "splunk::metrics[idx]", {}));
  EXPECT_FALSE(OwnOutput(f, "splunk::metrics,splunk::user/ns/plain", {}));
}

// Follows the index from the builder to a built output, then checks that name and close reach the
// wrapped output and that the factory rules recognise the wrapper.
TEST_F(MetricsOutputTest, DefaultingBuilderOffersTheTrimmedIndexOnItselfAndItsOutputs) {
  auto threadOut = std::make_shared<RecordingOutput>("splunk");
  auto inner = std::make_shared<FakeBuilder>("splunk", threadOut);
  auto b = NewMetricsDefaultingBuilder(inner, "  metrics_idx \t");
  EXPECT_EQ(b->DefaultMetricsIndex(), "metrics_idx");
  EXPECT_EQ(b->Name(), "splunk");
  auto built = b->Build();
  ASSERT_TRUE(built);
  auto* d = dynamic_cast<MetricsIndexDefaulter*>(built->get());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->DefaultMetricsIndex(), "metrics_idx");
  EXPECT_EQ((*built)->Name(), "splunk");
  // The built output is closed through its Closer role; the count on the wrapped output shows that
  // the call went through once.
  ASSERT_TRUE(dynamic_cast<Closer&>(**built).Close());
  EXPECT_EQ(threadOut->Closes(), 1);

  auto unset = NewMetricsDefaultingBuilder(inner, "");
  EXPECT_EQ(unset->DefaultMetricsIndex(), "");

  // The factory now sees an output that can carry metrics-index records.
  auto g = NewFactory();
  // "splunk::m" is not a user output, so the answer rests on the default-index role of `b` itself.
  g->Register("", plain);
  g->Register("splunk::m", b);
  EXPECT_TRUE(CarriesMetrics(g, "splunk::m").second);
}

// Covers the two paths on which the wrapper adds nothing: a build error keeps its message, and
// closing succeeds when the wrapped builder is not a Closer.
TEST_F(MetricsOutputTest, DefaultingBuilderPassesBuildFailuresAndClosesTheWrappedBuilder) {
  auto inner = std::make_shared<FakeBuilder>("splunk", nullptr);
  inner->buildError = core::Error("cannot build");
  auto b = NewMetricsDefaultingBuilder(inner, "m");
  auto built = b->Build();
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().Message(), "cannot build");
  EXPECT_TRUE(b->Close());  // the wrapped builder has no close: nothing to do
}

}}  // namespace
}  // namespace quorvand::pipeline::output
