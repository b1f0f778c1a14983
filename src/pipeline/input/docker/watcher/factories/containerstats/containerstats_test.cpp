/*
 * Checks the stats factory without reading any cgroup: containers are made from a small spec, and
 * a fake output factory stands in for real destinations. The tests follow the factory's own path,
 * from limit conversion through Plan's units and fingerprints to the options prepare hands to the
 * input, and end with what build returns on failure or for the null output. The fixture's
 * factories have a null cgroup root, so a test that calls build must replace newInput or use the
 * null output.
 */
#include "pipeline/input/docker/watcher/factories/containerstats/containerstats.h"

#include <gtest/gtest.h>

#include "pipeline/definition.h"
#include "pipeline/output/factory.h"
#include "pipeline/output/testing/fakes.h"
#include "tests/support/log_capture.h"

namespace quorvand::pipeline::input::docker::watcher::factories::containerstats {
namespace {

namespace pw = ::quorvand::pipeline::watcher;
using output::testing::FakeBuilder;
using output::testing::RecordingOutput;

// Answers any name with a fresh recording fake and ignores the index. An empty name becomes
// "splunk", the default output here, and only "devnull" counts as the null output.
class outputs final : public output::Factory {
 public:
  std::shared_ptr<PipelineOutputBuilder> Get(std::string_view name) override { return GetIndexed(name, ""); }
  std::shared_ptr<PipelineOutputBuilder> GetIndexed(std::string_view name, std::string_view) override {
    const std::string n = name.empty() ? "splunk" : std::string(name);
    return std::make_shared<FakeBuilder>(n, std::make_shared<RecordingOutput>(n));
  }
  bool IsDevNull(std::string_view name) override { return name == "devnull"; }
  void Register(std::string_view, std::shared_ptr<PipelineOutputBuilder>) override {}
};

// The defaults describe a running container with 1.5 CPUs (150 percent), 512 shares (50 percent)
// and a memory limit of 64 MiB. A test changes only the values it is about.
struct spec {
  std::string id = std::string(64, 'c');
  bool running = true;
  int32_t pid = 4242;
  int64_t nanoCPU = 1500000000, shares = 512, memory = 67108864, reservation = 0;
  std::map<std::string, std::string> labels;
  int rootless = 0;
};

// The rootless uid is not among the constructor's arguments, so it is set afterwards.
std::shared_ptr<client::ContainerInfo> container(const spec& s) {
  auto c = client::NewContainerInfo("2024-03-01T10:00:00Z", "2024-03-01T10:00:01Z", "", "_", s.labels, s.id,
                                    "sha256:01", "busybox:latest", "web", {}, s.pid, s.running, {}, "", s.memory,
                                    s.reservation, s.nanoCPU, s.shares, 0);
  c->RootlessUID = s.rootless;
  return c;
}

class ContainerStatsTest : public ::testing::Test {
 protected:
  // The index holds a template so that expansion can be seen in the prepared options. An empty
  // source makes prepare fill in its "/docker/container/<id>" default.
  std::shared_ptr<factory> make(const std::string& output = "splunk", std::string source = "") {
    auto fields = std::make_shared<EventFields>();
    fields->V.insert_or_assign("docker_stats_object", std::string("container"));
    fields->V.insert_or_assign("host_field", std::string("h"));
    EventAnnotations a;
    a.Source = std::move(source);
    a.Index = "idx-{{container_name}}";
    auto f = NewFactory(PipelineBuilder("stats").SetOutputBuilder(outputs_->Get(output)), nullptr, nullptr, fields,
                        std::chrono::seconds(10), nullptr, a, "docker", {}, outputs_);
    EXPECT_TRUE(f);
    return std::dynamic_pointer_cast<factory>(*f);
  }
  std::shared_ptr<outputs> outputs_ = std::make_shared<outputs>();
};

TEST_F(ContainerStatsTest, LimitsInPercent) {
  struct Case {
    int64_t nano, shares;
    double limit, request;
  };
  // The middle case has no CPU limit and negative shares, which must come out as 0 and not as a
  // negative percentage. In the last, a quarter of a CPU gives 25 and 1024 shares give exactly
  // 100.
  const std::vector<Case> cases = {{1500000000, 512, 150, 50}, {0, -2, 0, 0}, {250000000, 1024, 25, 100}};
  for (const auto& c : cases) {
    spec s;
    s.nanoCPU = c.nano;
    s.shares = c.shares;
    const Limits l = limitsOf(*container(s));
    EXPECT_DOUBLE_EQ(l.CPULimitPercent, c.limit);
    EXPECT_DOUBLE_EQ(l.CPURequestPercent, c.request);
    EXPECT_DOUBLE_EQ(l.MemoryLimit, 67108864);
  }
}

TEST_F(ContainerStatsTest, PlanUnitsAndWhatReplacesThem) {
  auto f = make();
  EXPECT_EQ(f->Name(), "stats");
  // A null object fails the cast to a container and so takes the same path as an object of a wrong
  // type.
  EXPECT_EQ(f->Plan(nullptr).error().Message(), "invalid type");
  spec stopped;
  stopped.running = false;
  EXPECT_TRUE(f->Plan(container(stopped))->empty());
  spec disabled;
  disabled.labels = {{"quorvand.example/stats-disabled", "true"}};
  EXPECT_TRUE(f->Plan(container(disabled))->empty());
  spec devnull;
  devnull.labels = {{"quorvand.example/stats-output", "devnull"}};
  EXPECT_TRUE(f->Plan(container(devnull))->empty());

  auto base = f->Plan(container(spec{}));
  ASSERT_TRUE(base);
  ASSERT_EQ(base->size(), 1u);
  EXPECT_EQ((*base)[0].Key, "container");
  EXPECT_EQ((*base)[0].Source, "cgroup:" + std::string(64, 'c'));
  EXPECT_TRUE((*base)[0].Ephemeral);
  // Planning an equal container again must give the same fingerprint; without this, the
  // differences checked below would prove nothing.
  EXPECT_EQ((*f->Plan(container(spec{})))[0].Fingerprint, (*base)[0].Fingerprint);

  // Each change touches one of the five numbers that Plan adds to the fingerprint, so dropping one
  // of them there fails at its index.
  const std::vector<std::function<void(spec&)>> changes = {
      [](spec& s) { s.pid = 99; },           [](spec& s) { s.nanoCPU = 1; },
      [](spec& s) { s.shares = 2; },         [](spec& s) { s.memory = 3; },
      [](spec& s) { s.reservation = 4; },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    spec s;
    changes[i](s);
    EXPECT_NE((*f->Plan(container(s)))[0].Fingerprint, (*base)[0].Fingerprint) << i;
  }
  spec rootless;
  rootless.rootless = 1000;
  // The source carries the uid of a rootless container, which keeps it apart from a container of
  // the same id without one.
  EXPECT_EQ((*f->Plan(container(rootless)))[0].Source, "cgroup:rootless/1000/" + std::string(64, 'c'));
}

TEST_F(ContainerStatsTest, InputOptions) {
  auto f = make();
  spec s;
  // One label brings a new field, the other names a field that the factory already has. The same
  // labels are used again below for a rootless container, where the second must lose.
  s.labels = {{"quorvand.example/stats-userfields.extra", "x"}, {"quorvand.example/stats-userfields.host_field", "mine"}};
  auto c = container(s);
  auto p = f->prepare(*c, *c->GetConfiguration());
  EXPECT_EQ(p.Input.Annotations.Source, "/docker/container/" + s.id);
  EXPECT_EQ(p.Input.Annotations.Index, "idx-web") << "templates do not see the user fields";
  EXPECT_EQ(p.Input.Prefix, "docker.container.");
  EXPECT_EQ(p.Input.PID, 4242);
  EXPECT_EQ(p.Input.Within, "");
  EXPECT_DOUBLE_EQ(p.Input.CPULimit, 150);
  EXPECT_DOUBLE_EQ(p.Input.CPURequest, 50);
  EXPECT_DOUBLE_EQ(p.Input.MemoryLimit, 67108864);
  EXPECT_FALSE(p.Input.CalculateLimits);
  EXPECT_EQ(p.Input.Interval, std::chrono::seconds(10));
  auto text = [&](const std::string& name) {
    const auto* v = p.Input.Fields->V.get(name);
    // A missing field gives a marker text instead of a null dereference, so the comparison fails
    // with a readable message.
    return v ? std::get<std::string>(*v) : std::string("<none>");
  };
  EXPECT_EQ(text("docker_stats_object"), "container");
  EXPECT_EQ(text("extra"), "x");
  EXPECT_EQ(text("host_field"), "mine");

  // Only the uid differs from the container above, so the changed path restriction and the kept
  // host_field follow from it alone.
  s.rootless = 1000;
  auto r = container(s);
  auto pr = f->prepare(*r, *r->GetConfiguration());
  EXPECT_EQ(pr.Input.Within, "/user.slice/user-1000.slice/");
  const auto* own = pr.Input.Fields->V.get("host_field");
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(std::get<std::string>(*own), "h") << "a rootless container's labels never replace a field";
  EXPECT_NE(pr.Input.Fields->V.get("extra"), nullptr);

  // A configured source replaces the default one and is expanded as a template too, here with the
  // container's id.
  auto configured = make("splunk", "/stats/{{container_id}}");
  auto pc = configured->prepare(*c, *c->GetConfiguration());
  EXPECT_EQ(pc.Input.Annotations.Source, "/stats/" + s.id);
}

TEST_F(ContainerStatsTest, IndexedOutputWarnsAndKeepsTheDefault) {
  testsupport::LogCapture logs;
  auto f = make();
  spec s;
  // Two outputs in one label are more than the stats pipeline can take, so prepare warns once and
  // keeps the builder's default.
  s.labels = {{"quorvand.example/stats-output", "splunk::a,splunk::b"}};
  auto c = container(s);
  auto p = f->prepare(*c, *c->GetConfiguration());
  EXPECT_EQ(p.Builder.GetOutputName(), "splunk");
  EXPECT_EQ(logs.Count("container stats do not support index override with output"), 1);
}

TEST_F(ContainerStatsTest, BuildErrorsAndTheGauge) {
  auto f = make();
  auto* gauge = core::metrics::GetGauge("docker_handlers(name=stats)", "");
  // The gauge is looked up by name and shared with the factory, so the test compares with the
  // value found here and does not assume zero.
  const int64_t before = gauge->Get().Value;
  // The replaced hook fails in place of the real input; build must put its prefix before the
  // message and leave the gauge alone.
  f->newInput = [](system::cgroup::InputConfig) -> core::Result<std::shared_ptr<Input>> {
    return core::Fail("no cgroup");
  };
  auto c = container(spec{});
  auto h = f->build(*c, *c->GetConfiguration());
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Message(), "failed to construct input. no cgroup");
  EXPECT_EQ(gauge->Get().Value, before);

  // This factory keeps the real newInput although its cgroup root is null. build returns before
  // reaching it, because the output is the null one.
  auto dn = make("devnull");
  auto none = dn->build(*c, *c->GetConfiguration());
  ASSERT_TRUE(none);
  // The result is a success that holds a null handler, which a caller has to tell apart from an
  // error.
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace quorvand::pipeline::input::docker::watcher::factories::containerstats
