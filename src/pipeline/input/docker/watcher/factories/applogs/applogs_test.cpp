/*
 * Checks the factory that turns a container's volume log labels into units, pipelines and
 * handlers. A test describes a container with containerSpec, mounts volumes whose folders lie
 * below a temporary host root, and gets a factory from make(). Plan is judged by its units,
 * pipelineOf by its stage names and fields, and build by the events that reach the RecordingOutput
 * kept under the output's name. The fixture holds the ack store, the outputs and the fake clock,
 * so factories made within one test share them unless the test swaps them. Time limits on warnings
 * are passed by advancing the clock, while file reading runs in real time with short polling
 * intervals.
 */
#include "pipeline/input/docker/watcher/factories/applogs/applogs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "core/database/configuration.h"
#include "database/database.h"
#include "pipeline/input/docker/watcher/factories/containerlogs/containerlogs_testutil.h"
#include "pipeline/input/file/db/sqlite_ack_db.h"
#include "pipeline/input/file/dir/watcher.h"
#include "pipeline/output/factory.h"
#include "pipeline/output/testing/fakes.h"
#include "pipeline/pipes/partial/partial.h"
#include "pipeline/running_pipeline.h"
#include "pipeline/watcher/handler.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace quorvand::pipeline::input::docker::watcher::factories::applogs {
namespace {
inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
namespace pw = ::quorvand::pipeline::watcher;
namespace fs = std::filesystem;
using output::testing::FakeBuilder;
using output::testing::RecordingOutput;
using ::testing::ElementsAre;

// Outputs by name, each recording what it gets; "devnull" is the null
// output.
class namedOutputs final : public output::Factory {
 public:
  // Takes no lock itself: GetIndexed locks mu_, and a std::mutex must not be locked twice by one
  // thread.
  std::shared_ptr<PipelineOutputBuilder> Get(std::string_view name) override { return GetIndexed(name, ""); }
  std::shared_ptr<PipelineOutputBuilder> GetIndexed(std::string_view name, std::string_view) override {
    std::lock_guard lock(mu_);
    const std::string n(name);
    // One recorder is kept per name, whatever the index, so pipelines built for the same name
    // write into the same recorder and Of can hand it to the test.
    auto& o = made_[n];
    if (!o) o = std::make_shared<RecordingOutput>(n);
    return std::make_shared<FakeBuilder>(n, o);
  }
  bool IsDevNull(std::string_view name) override { return name == "devnull"; }
  void Register(std::string_view, std::shared_ptr<PipelineOutputBuilder>) override {}
  // Makes the recorder when the name is not known yet, so a test gets the same object whether it
  // asks before or after the pipeline is built.
  std::shared_ptr<RecordingOutput> Of(const std::string& name) {
    std::lock_guard lock(mu_);
    auto& o = made_[name];
    if (!o) o = std::make_shared<RecordingOutput>(name);
    return o;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<RecordingOutput>> made_;
};

using ackStore = containerlogs::testutil::AckStore;

// 64 hexadecimal digits, the length of a full Docker container ID.
const std::string kID = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr std::string_view kPrefix = "quorvand.example/";

// The defaults describe a running container without labels or mounts; a test names only what
// differs.
struct containerSpec {
  std::map<std::string, std::string> labels = {};  // without the prefix
  std::vector<client::MountInfo> mounts = {};
  bool running = true;
  int32_t pid = 4242;
  bool neverStarted = false;
  int rootless = 0;
};

// Builds the record as if the engine had reported it. A label "volume.1-logs-name" goes in as
// "quorvand.example/volume.1-logs-name", and a container that is not running gets pid 0 whatever
// the spec says.
std::shared_ptr<client::ContainerInfo> container(const containerSpec& s) {
  std::map<std::string, std::string> labels;
  for (const auto& [k, v] : s.labels) labels.emplace(std::string(kPrefix) + k, v);
  auto c = client::NewContainerInfo("2024-03-01T10:00:00.123456789Z", "2024-03-01T10:00:01Z", "", "_", labels, kID,
                                    "sha256:01", "busybox:latest", "web", s.mounts, s.running ? s.pid : 0, s.running,
                                    {}, "", 0, 0, 0, 0, 0);
  // The constructor above is given a start time in every case, so a container that never started
  // has both the flag and the time reset afterwards.
  if (s.neverStarted) {
    c->Started = false;
    c->StartedAt = client::kZeroTime;
  }
  c->RootlessUID = s.rootless;
  return c;
}

// The names of the pipes a builder makes, in order.
std::vector<std::string> pipeNames(const PipelineBuilder& b) {
  class emptyInput final : public Input {
   public:
    core::Result<std::shared_ptr<const PipelineConfiguration>> Initialize(const Context&) override {
      return std::make_shared<const PipelineConfiguration>();
    }
    std::string Name() const override { return "empty"; }
    core::Result<std::unique_ptr<Event>> Next(const Context&) override { return std::unexpected(ErrExhausted); }
  };
  // Build needs an input before the running pipeline can be asked for its pipes. This one is
  // exhausted at the first read, so no event passes through.
  auto built = b.SetInput(std::make_shared<emptyInput>()).Build();
  EXPECT_TRUE(built.has_value()) << built.error().Message();
  if (!built) return {};
  // The names are copied into a local, so they stay valid after the pipeline is closed.
  auto names = dynamic_cast<RunningPipeline*>(built->get())->PipeNames();
  (void)(*built)->Close();
  return names;
}

// The two placeholders make a missing or non-text field show up as a readable mismatch in a
// comparison instead of a null dereference or an exception.
std::string text(const FieldValue* v) {
  if (v == nullptr) return "<absent>";
  if (const auto* s = std::get_if<std::string>(v)) return *s;
  return "<not text>";
}

// A field of an event, its own over its base ones.
std::string fieldOf(const Event& e, std::string_view name) {
  if (const FieldValue* v = LookupField(e.EventFields.get(), name)) return text(v);
  return text(LookupField(e.BaseFields.get(), name));
}

// Binary mode keeps "\r\n" as written on every platform. The stream is a temporary, so the file is
// flushed and closed by the end of the statement and a reader can see the content once the call
// returns.
void appendTo(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::app) << content;
}

// Lays out a host root inside the store's temporary folder, with the volumes where Docker keeps
// them, and makes factories that look below that root.
class DockerAppLogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The space in the folder's name sends a path with a blank through all tests that use volumes.
    root_ = store_.dir.path() / "host root";
    volumes_ = root_ / "var/lib/docker/volumes";
    fs::create_directories(volumes_);
  }

  // The mount of a volume named `name` with a folder on the host.
  client::MountInfo mount(const std::string& name, bool create = true) {
    if (create) fs::create_directories(volumes_ / name / "_data");
    // The source is the path without the test's root in front. The factory has to join it to
    // Config.Root, which leads to the same place as folder(name).
    return {.Name = name, .Source = "/var/lib/docker/volumes/" + name + "/_data", .Destination = "/data"};
  }
  fs::path folder(const std::string& name) const { return volumes_ / name / "_data"; }

  // Makes a factory with working defaults. The template holds one partial stage and writes to
  // templateOutput; `change` may alter the configuration, and `options` go to NewFactory
  // unchanged.
  std::shared_ptr<factory> make(const std::string& templateOutput = "out",
                                const std::function<void(Config&)>& change = nullptr,
                                const std::vector<Option>& options = {}) {
    Config c;
    c.Product = "docker";
    c.Template = PipelineBuilder("applogs")
                     .AddPipeBuilder(pipes::partial::NewPipeBuilder(1s, 1s, 1 << 20))
                     .SetOutputBuilder(outs_->Get(templateOutput));
    c.Root = root_.string();
    c.Fields = std::make_shared<EventFields>();
    c.Fields->V.insert_or_assign("cluster", std::string("base"));
    c.Annotations.Host = "host-1";
    c.DefaultGlob = "*.log";
    // Short intervals let the reading tests see new lines and several folder walks within a
    // fraction of a second.
    c.PollingInterval = 10ms;
    c.WalkingInterval = 20ms;
    c.AckWait = 1s;
    c.FileInputBufferSize = 4096;
    c.FileInputLineMaxSize = 1 << 20;
    c.FileInputChecksumSize = 64;
    c.WalkerMaxDepth = 16;
    c.FileInputMaxFiles = 100;
    c.OutputFactory = outs_;
    c.AckDB = store_.ackdb;
    // Runs after the defaults, so a test can replace any of them, and before NewFactory takes the
    // configuration.
    if (change) change(c);
    auto f = NewFactory(std::move(c), options, clock_);
    EXPECT_TRUE(f.has_value());
    // The tests call pipelineOf, build and skip on the concrete type, so the result of NewFactory
    // is cast down.
    return std::dynamic_pointer_cast<factory>(*f);
  }

  // `name` is the part of the label between "volume." and "-logs", so "volume.1-logs-name" is
  // found under "1". It is not the name of the volume.
  static const DefinitionApplicationLogs& configurationOf(const client::ContainerInfo& r, const std::string& name) {
    return r.GetConfiguration()->Volume.at(name).Logs;
  }

  ackStore store_;
  fs::path root_, volumes_;
  std::shared_ptr<namedOutputs> outs_ = std::make_shared<namedOutputs>();
  core::FakeClock clock_;
};

// ---- Plan ----

TEST_F(DockerAppLogsTest, PlanInStringOrderSkippingDisabledAndUnnamed) {
  testsupport::LogCapture logs("quorvand/pipeline/input/docker", "debug");
  auto f = make();
  // The engine may report the source in any spelling: the host path is
  // cleaned after the join.
  client::MountInfo m = mount("appvol");
  // Joined to the root and cleaned, this becomes root/var/lib/docker/volumes/appvol/_data: the
  // double slash, the "." and the "x/.." pair drop out, and so does the slash at the end.
  m.Source = "/var/lib/docker//volumes/./x/../appvol/_data/";
  auto r = container({.labels = {{"volume.10-logs-name", "appvol"},
                                 {"volume.2-logs-name", "appvol"},
                                 {"volume.3-logs-name", "appvol"},
                                 {"volume.3-logs-disabled", "true"},
                                 {"volume.4-logs-glob", "*.txt"}},
                      .mounts = {m}});
  auto units = f->Plan(r);
  ASSERT_TRUE(units.has_value()) << units.error().Message();
  std::vector<std::string> keys;
  for (const auto& u : *units) keys.push_back(u.Key);
  // Keys are compared as strings, so "10" comes before "2". Configuration 3 is disabled and 4 has
  // a glob but no volume name, so neither gives a unit.
  EXPECT_THAT(keys, ElementsAre("10", "2"));
  const std::string host = folder("appvol").string();
  for (const auto& u : *units) {
    // Both units read one folder and so share a source. The NUL between ID and folder cannot occur
    // in a path, which keeps the two parts apart.
    EXPECT_EQ(u.Source, kID + '\0' + host);
    EXPECT_EQ(u.GoneWhenAbsent, host);
    // An absent volume folder is not taken as final, unlike the absent folder of a container's own
    // log.
    EXPECT_FALSE(u.AbsentIsFinal);
    EXPECT_FALSE(u.Finite);
    EXPECT_TRUE(u.Started.empty());
  }
  // The units share container and volume, so the fingerprint must also cover which configuration a
  // unit belongs to.
  EXPECT_NE((*units)[0].Fingerprint, (*units)[1].Fingerprint);
  EXPECT_EQ(logs.Count("3 disabled for " + kID), 1) << logs.Text();
  // The count is taken before any configuration is dropped: the disabled one and the unnamed one
  // are among the four.
  EXPECT_EQ(logs.Count("found 4 app logs configurations for " + kID), 1) << logs.Text();
}

TEST_F(DockerAppLogsTest, PlanWithoutUnits) {
  auto f = make();
  struct Case {
    std::string name;
    containerSpec spec;
    bool logs;  // whether anything is logged
  };
  // Both cases are ordinary states: the result is an empty list without an error and without a log
  // line, even at debug level.
  const Case cases[] = {
      {"no configuration", {.mounts = {mount("appvol")}}, false},
      {"not started yet", {.labels = {{"volume.1-logs-name", "appvol"}}, .mounts = {mount("appvol")},
                           .running = false, .neverStarted = true}, false},
  };
  for (const auto& c : cases) {
    testsupport::LogCapture logs("quorvand/pipeline/input/docker", "debug");
    auto units = f->Plan(container(c.spec));
    ASSERT_TRUE(units.has_value()) << c.name;
    EXPECT_TRUE(units->empty()) << c.name;
    EXPECT_EQ(!logs.Text().empty(), c.logs) << c.name << ": " << logs.Text();
  }
  struct other final : pw::Object {
    std::string Key() const override { return "x"; }
  };
  // An object that is not a container is an error, not an empty plan, so the two outcomes can be
  // told apart.
  auto wrong = f->Plan(std::make_shared<other>());
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Message(), "invalid type");
}

// The warnings of an absent volume and of a rootless container come once an
// hour per container (and volume).
TEST_F(DockerAppLogsTest, WarnedOnceAnHour) {
  struct Case {
    std::string name;
    containerSpec spec;
    std::string want;
  };
  const Case cases[] = {
      {"volume not mounted",
       {.labels = {{"volume.1-logs-name", "gone"}, {"volume.2-logs-name", "appvol"}}, .mounts = {mount("appvol")}},
       "volume is not attached with name gone to container " + kID},
      {"rootless",
       {.labels = {{"volume.1-logs-name", "appvol"}}, .mounts = {mount("appvol")}, .rootless = 1000},
       "container " + kID + " of rootless podman (uid 1000) configures volume logs, which quorvand does not read for "
                            "rootless containers"},
  };
  for (const auto& c : cases) {
    // Capture and factory are made anew for each case, so the counts below start from zero.
    testsupport::LogCapture logs("quorvand/pipeline/input/docker", "debug");
    auto f = make();
    auto r = container(c.spec);
    for (int i = 0; i < 3; ++i) {
      auto units = f->Plan(r);
      ASSERT_TRUE(units.has_value()) << c.name;
      // The mounted configuration still gets its unit.
      for (const auto& u : *units) EXPECT_EQ(u.Key, "2") << c.name;
      // An unmounted volume costs only its own configuration, which leaves one unit for "2". A
      // rootless container gets no unit at all, although its volume is mounted.
      EXPECT_EQ(units->size(), c.spec.rootless > 0 ? 0u : 1u) << c.name;
    }
    EXPECT_EQ(logs.Count("WARN", c.want), 1) << c.name << ": " << logs.Text();
    // Moves the fake clock just past the hour, after which the same plan may warn a second time.
    clock_.Advance(61min);
    ASSERT_TRUE(f->Plan(r).has_value());
    EXPECT_EQ(logs.Count("WARN", c.want), 2) << c.name << ": " << logs.Text();
  }
}

// What the container's fingerprint covers rebuilds every unit; its state
// alone rebuilds none.
TEST_F(DockerAppLogsTest, FingerprintsFollowLabelsAndMountsNotState) {
  auto f = make();
  const std::map<std::string, std::string> labels = {{"volume.1-logs-name", "appvol"},
                                                     {"volume.2-logs-name", "other"}};
  const std::vector<client::MountInfo> mounts = {mount("appvol"), mount("other")};
  // Plans the spec and returns the fingerprints in plan order, so index 0 belongs to configuration
  // 1 and index 1 to configuration 2.
  auto fingerprints = [&](const containerSpec& s) {
    auto units = f->Plan(container(s));
    EXPECT_TRUE(units.has_value());
    std::vector<std::string> out;
    for (const auto& u : *units) out.push_back(u.Fingerprint);
    EXPECT_EQ(out.size(), 2u);
    return out;
  };
  const auto base = fingerprints({.labels = labels, .mounts = mounts});
  // Only the running state differs here, and with it the pid, which container() sets to 0. A
  // fingerprint that covered either would rebuild the unit whenever the container stopped.
  const auto stopped = fingerprints({.labels = labels, .mounts = mounts, .running = false});
  EXPECT_EQ(stopped, base);
  EXPECT_EQ(fingerprints({.labels = labels, .mounts = mounts, .pid = 7}), base);

  auto relabelled = labels;
  // Only configuration 2 is altered, yet the fingerprint of unit 1 must change too, because each
  // fingerprint takes in the container's whole set of labels.
  relabelled["volume.2-logs-glob"] = "*.txt";
  const auto changed = fingerprints({.labels = relabelled, .mounts = mounts});
  EXPECT_NE(changed[0], base[0]);
  EXPECT_NE(changed[1], base[1]);
  auto remounted = mounts;
  // The same holds for mounts: moving the second volume inside the container changes the
  // fingerprints of both units, though the source on the host stays as it was.
  remounted[1].Destination = "/elsewhere";
  const auto moved = fingerprints({.labels = labels, .mounts = remounted});
  EXPECT_NE(moved[0], base[0]);
  EXPECT_NE(moved[1], base[1]);
}

// A container removed before it was seen started plans a unit only while
// its volume's folder is there; a removed container's unit is finite.
TEST_F(DockerAppLogsTest, RemovedBeforeSeenStarted) {
  auto f = make();
  for (bool there : {false, true}) {
    // The mount is listed in both rounds; `there` decides only whether its folder exists on the
    // host.
    client::MountInfo m = mount("appvol", there);
    auto r = container(
        {.labels = {{"volume.1-logs-name", "appvol"}}, .mounts = {m}, .running = false, .neverStarted = true});
    auto removed = r->Removed();
    // Makes sure the record is in the state this test is about, since other removed containers may
    // be planned by other rules.
    ASSERT_TRUE(removed->RemovedNotSeenStarted());
    auto units = f->Plan(removed);
    ASSERT_TRUE(units.has_value());
    ASSERT_EQ(units->size(), there ? 1u : 0u) << there;
    if (there) {
      EXPECT_TRUE((*units)[0].Finite);
    }
  }
}

// ---- The pipeline ----

TEST_F(DockerAppLogsTest, SourceOrVolumeFieldByOutput) {
  auto f = make();
  auto r = container({.labels = {{"volume.1-logs-name", "appvol"}, {"volume.1-logs-userfields.team", "blue"}},
                      .mounts = {mount("appvol")}});
  auto sourced = container({.labels = {{"volume.1-logs-name", "appvol"}, {"volume.1-logs-source", "mine"}},
                            .mounts = {mount("appvol")}});
  struct Case {
    std::string output;
    bool sourced;
    bool sourcePipe;
    std::string field;  // empty: neither field
  };
  // Splunk without a configured source gets the source stage and neither volume field. A
  // configured source removes the stage. Elasticsearch gets the dotted name "volume.name", the
  // others "volume_name", and a configured source does not take that field away. "splunk::hec"
  // must be treated like "splunk".
  const Case cases[] = {{"splunk", false, true, ""},           {"splunk::hec", false, true, ""},
                        {"splunk", true, false, ""},           {"elasticsearch", false, false, "volume.name"},
                        {"syslog", false, false, "volume_name"}, {"out", true, false, "volume_name"}};
  for (const auto& c : cases) {
    // The output comes from the template, so each row needs a factory of its own.
    auto g = make(c.output);
    const auto& rec = c.sourced ? *sourced : *r;
    auto p = g->pipelineOf(rec, "/h", configurationOf(rec, "1"));
    auto names = pipeNames(p.Builder);
    ASSERT_FALSE(names.empty()) << c.output;
    EXPECT_EQ(std::count(names.begin(), names.end(), "app-logs-source-update"), c.sourcePipe ? 1 : 0) << c.output;
    for (const char* field : {"volume.name", "volume_name"})
      EXPECT_EQ(p.Fields->Lookup(field) != nullptr, c.field == field) << c.output << " " << field;
    if (!c.field.empty()) {
      EXPECT_EQ(text(p.Fields->Lookup(c.field)), "appvol") << c.output;
    }
    EXPECT_EQ(p.Annotations.Host, "host-1");
  }
  // The container's fields go over the base ones, the user fields over all.
  auto p = f->pipelineOf(*r, "/h", configurationOf(*r, "1"));
  EXPECT_EQ(text(p.Fields->Lookup("cluster")), "base");
  EXPECT_EQ(text(p.Fields->Lookup("container_id")), kID);
  EXPECT_EQ(text(p.Fields->Lookup("team")), "blue");
}

TEST_F(DockerAppLogsTest, DevNullKeepsTheTemplatesStagesAndTheUserFields) {
  // Settings of these kinds add stages for the output "out" in StagesInOrder. For the null output
  // they must add none, whether they come from the configuration here or from the labels below.
  auto f = make("devnull", [](Config& c) {
    c.EventPatternRegex = core::regexpx::Compile("^\\d").value();
    c.ThruputPerSecond = 1000;
    c.TooOldEvents = 1h;
  });
  auto r = container({.labels = {{"volume.1-logs-name", "appvol"},
                                 {"volume.1-logs-userfields.team", "blue"},
                                 {"volume.1-logs-whitelist", "a"},
                                 {"volume.1-logs-sampling-percent", "50"}},
                      .mounts = {mount("appvol")}});
  auto p = f->pipelineOf(*r, "/h", configurationOf(*r, "1"));
  auto template_ = pipeNames(f->config().Template);
  // Compared with the template's own stages and not with a fixed list, so the test holds when the
  // template in make() changes.
  EXPECT_EQ(pipeNames(p.Builder), template_);
  EXPECT_EQ(text(p.Fields->Lookup("team")), "blue");
  // The user's field is kept for the null output, but the field that names the volume is not
  // added.
  EXPECT_EQ(p.Fields->Lookup("volume_name"), nullptr);
}

TEST_F(DockerAppLogsTest, StagesInOrder) {
  // Turns on a stage of each kind so that their order can be checked in one pass. The two replace
  // labels are given as r2 before r1, but the check below sees only that two replace stages follow
  // each other.
  auto f = make("out", [](Config& c) {
    c.ThruputPerSecond = 1000;
    c.TooOldEvents = 1h;
  });
  auto r = container({.labels = {{"volume.1-logs-name", "appvol"},
                                 {"volume.1-logs-eventpattern", "^\\d"},
                                 {"volume.1-logs-whitelist", "a"},
                                 {"volume.1-logs-blacklist", "b"},
                                 {"volume.1-logs-replace.r2-search", "y"},
                                 {"volume.1-logs-replace.r1-search", "x"},
                                 {"volume.1-logs-extraction", "(?P<k>\\w+)"},
                                 {"volume.1-logs-timestampfield", "k"},
                                 {"volume.1-logs-hashing.h-match", "(?P<u>\\w+)"},
                                 {"volume.1-logs-override.o-match", "z"},
                                 {"volume.1-logs-override.o-index", "i"},
                                 {"volume.1-logs-sampling-percent", "50"}},
                      .mounts = {mount("appvol")}});
  auto names = pipeNames(f->pipelineOf(*r, "/h", configurationOf(*r, "1")).Builder);
  std::string joined;
  for (const auto& n : names) joined += n + ",";
  // The last two stages carry the container ID and the volume in their names and are found by that
  // text.
  const std::string named = kID + ":appvol";
  const std::vector<std::string> order = {"partial", "join",     "trim",   "whitelist", "blacklist", "replace",
                                          "replace", "extract",  "time",   "hash",      "override",  "sampling",
                                          named,     named};
  size_t at = 0;
  for (const auto& want : order) {
    // Each search starts one character after the start of the previous match, so order counts and
    // a stage listed twice must occur twice. If the text begins "partial,join,", "partial" is
    // found at 0, the next search starts at 1 and finds "join" at 8. Stages that are not listed
    // may stand in between.
    size_t found = joined.find(want, at);
    ASSERT_NE(found, std::string::npos) << want << " after " << at << " in " << joined;
    at = found + 1;
  }
}

TEST_F(DockerAppLogsTest, SamplingOnlyBetweenZeroAndHundred) {
  auto f = make();
  struct Case {
    std::string percent;
    int stages;
  };
  // At 0 and at 100 percent no sampling stage is added. The smallest and largest whole numbers in
  // between, 1 and 99, each add one.
  for (const Case& c : {Case{"0", 0}, Case{"100", 0}, Case{"50", 1}, Case{"1", 1}, Case{"99", 1}}) {
    auto r = container({.labels = {{"volume.1-logs-name", "appvol"}, {"volume.1-logs-sampling-percent", c.percent}},
                        .mounts = {mount("appvol")}});
    auto names = pipeNames(f->pipelineOf(*r, "/h", configurationOf(*r, "1")).Builder);
    int n = 0;
    // Looks for the word inside the name, so a stage whose name holds more than "sampling" still
    // counts.
    for (const auto& name : names) n += name.find("sampling") != std::string::npos ? 1 : 0;
    EXPECT_EQ(n, c.stages) << c.percent;
  }
}

TEST(DockerAppLogsHoldTest, WholeSecondsOrNone) {
  struct Case {
    std::optional<core::Duration> configured;
    std::optional<core::Duration> want;
  };
  // Fractions are cut off and not rounded: 2700ms gives 2s and 900ms gives 0s. A hold of zero
  // seconds is still a value, distinct from no hold, which results from an unset or a negative
  // setting.
  const Case cases[] = {{2700ms, 2s}, {std::nullopt, std::nullopt}, {900ms, 0s}, {-2s, std::nullopt}};
  for (const auto& c : cases) {
    Leaf<core::Duration> leaf;
    // Without a configured value the leaf stays null, the form of a setting that no label gives.
    if (c.configured) leaf = std::make_shared<const core::Duration>(*c.configured);
    EXPECT_EQ(holdAfterClose(leaf), c.want);
  }
}

// ---- Builds and reading ----

TEST_F(DockerAppLogsTest, AbsentFolder) {
  testsupport::LogCapture logs("quorvand/pipeline/input/docker", "debug");
  auto f = make();
  // The mount is listed but its folder is not created.
  client::MountInfo m = mount("appvol", false);
  const std::string host = folder("appvol").string();
  auto running = container({.labels = {{"volume.1-logs-name", "appvol"}}, .mounts = {m}});
  // For a running container the missing folder is an error that names volume, container and host
  // path.
  auto h = f->build(*running, "1", m, {}, configurationOf(*running, "1"));
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().Message(), "volume appvol of container " + kID + " is not there at " + host);

  auto stopped = container({.labels = {{"volume.1-logs-name", "appvol"}}, .mounts = {m}, .running = false});
  // The branch below depends on the container counting as finished, so that is settled first.
  ASSERT_TRUE(stopped->IsFinished());
  for (int i = 0; i < 2; ++i) {
    auto none = f->build(*stopped, "1", m, {}, configurationOf(*stopped, "1"));
    ASSERT_TRUE(none.has_value()) << none.error().Message();
    // A finished container will write nothing more, so the result is a null handler and no error.
    // Callers must check the pointer as well as the result.
    EXPECT_EQ(*none, nullptr);
  }
  // Built twice without moving the clock, so the second warning is held back.
  EXPECT_EQ(logs.Count("WARN", "volume appvol of container " + kID + " is not there at " + host + "; nothing to read"),
            1)
      << logs.Text();
}

// A Splunk output without a configured source: every line of the volume's
// files once, with the source "/docker/logs/<volume>:<relative path>"; the
// gauge counts the handler until it closes.
TEST_F(DockerAppLogsTest, ReadsTheVolumeIntoSplunkWithItsSource) {
  testsupport::LogCapture logs("quorvand/pipeline/input/docker", "debug");
  auto f = make("splunk");
  client::MountInfo m = mount("appvol");
  // The first line ends in "\r\n" and the second in "\n"; both endings must be gone from the
  // messages.
  appendTo(folder("appvol") / "app.log", "one\r\ntwo\n");
  // Not matched by the default glob "*.log" from make(), so its line must never be published.
  appendTo(folder("appvol") / "skip.txt", "not selected\n");
  auto r = container({.labels = {{"volume.v-logs-name", "appvol"}, {"volume.v-logs-onvolumedatabase", "true"}},
                      .mounts = {m}});
  auto* gauge = core::metrics::GetGauge("docker_handlers(name=app_logs)", "");
  // The gauge is looked up by name and may already hold a value, so the checks compare with this
  // reading and not with zero.
  const int64_t before = gauge->Get().Value;
  auto units = f->Plan(r);
  ASSERT_TRUE(units.has_value());
  ASSERT_EQ(units->size(), 1u);
  auto h = (*units)[0].Build();
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  ASSERT_NE(*h, nullptr);
  EXPECT_EQ(gauge->Get().Value, before + 1);
  auto out = outs_->Of("splunk");
  // Waits for the first two lines before appending, so the third can arrive only if the reader
  // follows the file as it grows.
  ASSERT_TRUE(out->WaitPublished(2));
  appendTo(folder("appvol") / "app.log", "three\n");
  ASSERT_TRUE(out->WaitPublished(3));
  EXPECT_TRUE((*h)->Close().has_value());
  // A second close (the watcher's after a drain) lowers nothing more.
  (void)(*h)->Close();
  EXPECT_EQ(gauge->Get().Value, before);
  std::vector<std::string> lines;
  for (const Event* e : out->Events()) {
    lines.emplace_back(e->Message.view());
    EXPECT_EQ(e->Annotations.Source, "/docker/logs/appvol:app.log");
    EXPECT_EQ(e->Annotations.Host, "host-1");
    EXPECT_EQ(fieldOf(*e, "cluster"), "base");
  }
  // The exact list shows that the appended line did not cause the earlier two to be read again.
  EXPECT_THAT(lines, ElementsAre("one", "two", "three"));
  // The label is set on the configuration above; it yields one warning and the volume is still
  // read.
  EXPECT_EQ(logs.Count("WARN", "onVolumeDatabase is not supported for docker app logs"), 1) << logs.Text();
}

// A link that a container plants in its volume names a path of the
// container; on the host it would name another file. Even with
// followSymlinks the volume is read confined to its folder.
TEST_F(DockerAppLogsTest, ALinkOutOfTheVolumeIsNotFollowed) {
  auto f = make("out", [](Config& c) { c.FollowSymlinks = true; });
  client::MountInfo m = mount("appvol");
  // Lies outside the volume and outside the host root, but where the test process can read it, so
  // file permissions cannot be what keeps the line out.
  appendTo(store_.dir.path() / "host-secret.log", "secret\n");
  appendTo(folder("appvol") / "plain.log", "plain\n");
  // The link is called out.log and matches "*.log", so the glob does not exclude it; only the
  // confinement to the folder does.
  fs::create_symlink(store_.dir.path() / "host-secret.log", folder("appvol") / "out.log");
  auto r = container({.labels = {{"volume.1-logs-name", "appvol"}}, .mounts = {m}});
  auto h = f->build(*r, "1", m, {}, configurationOf(*r, "1"));
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  ASSERT_NE(*h, nullptr);
  auto out = outs_->Of("out");
  ASSERT_TRUE(out->WaitPublished(1));
  // Several walks pass before the close.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE((*h)->Close().has_value());
  // Waiting for one event proves only that at least one came. The count after the pause shows that
  // the link's target added none.
  EXPECT_EQ(out->Published(), 1);
  for (const Event* e : out->Events()) EXPECT_EQ(std::string(e->Message.view()), "plain");
}

// Configurations 10 and 2 select the same file into one output: 2 reads it
// (natural order), 10 leaves it and says so once an hour; configurations
// that select the same files say nothing.
TEST_F(DockerAppLogsTest, AFileTwoConfigurationsSelectIsReadByTheFirstInNaturalOrder) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> labels;
    int infoLines;
  };
  const Case cases[] = {
      {"overlapping selections",
       {{"volume.10-logs-name", "appvol"},
        {"volume.10-logs-glob", "*"},
        {"volume.10-logs-userfields.by", "ten"},
        {"volume.2-logs-name", "appvol"},
        {"volume.2-logs-userfields.by", "two"}},
       1},
      {"the same selection",
       {{"volume.10-logs-name", "appvol"},
        {"volume.10-logs-userfields.by", "ten"},
        {"volume.2-logs-name", "appvol"},
        {"volume.2-logs-userfields.by", "two"}},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture logs("quorvand/pipeline/input/docker", "debug");
    // A store and a set of outputs for each case: positions acknowledged in the first case cannot
    // affect the second, and published events are counted from zero. make() reads the fixture's
    // members, so they are swapped before it is called.
    ackStore store;
    store_.ackdb = store.ackdb;
    outs_ = std::make_shared<namedOutputs>();
    auto f = make();
    // The second case reads a folder of its own, "samesel". The mount is then renamed to "appvol"
    // so that the labels of both cases find it, while its source still leads to the separate
    // folder.
    client::MountInfo m = mount(c.name == "the same selection" ? "samesel" : "appvol");
    m.Name = "appvol";
    // The leading slash is dropped because joining an absolute path with operator/ would discard
    // root_.
    const fs::path dir = root_ / m.Source.substr(1);
    appendTo(dir / "app.log", "shared\n");
    auto r = container({.labels = c.labels, .mounts = {m}});
    auto units = f->Plan(r);
    ASSERT_TRUE(units.has_value());
    ASSERT_EQ(units->size(), 2u);
    EXPECT_EQ((*units)[0].Key, "10");
    std::vector<std::shared_ptr<pw::Handler>> handlers;
    // Built in plan order, so configuration 10 comes before 2. The file must still go to 2, which
    // means the choice cannot depend on who is built first.
    for (auto& u : *units) {
      auto h = u.Build();
      ASSERT_TRUE(h.has_value()) << h.error().Message();
      handlers.push_back(*h);
    }
    auto out = outs_->Of("out");
    ASSERT_TRUE(out->WaitPublished(1));
    // Both walk several times before the line is counted again.
    std::this_thread::sleep_for(200ms);
    for (auto& h : handlers) EXPECT_TRUE(h->Close().has_value());
    EXPECT_EQ(out->Published(), 1);
    // The user field "by" shows which configuration read the line.
    for (const Event* e : out->Events()) EXPECT_EQ(fieldOf(*e, "by"), "two");
    const std::string info = "volume.2-logs and volume.10-logs of container " + kID +
                             " both select app.log on volume appvol into output out: a file is read into an output "
                             "once, so volume.2-logs, the first by name, reads it, and volume.10-logs leaves it and "
                             "every other file both select";
    // With the glob "*" configuration 10 selects more than 2 does, and the overlap is reported
    // once. With equal selections nothing is reported.
    EXPECT_EQ(logs.Count("INFO", info), c.infoLines) << logs.Text();
    // Lets go of this case's database while `store`, which lives only for one round, still exists.
    store_.ackdb = nullptr;
  }
}

// A configuration of another volume with the same output keeps its files
// from a later configuration only where they are the same files; one with
// another output does not.
TEST_F(DockerAppLogsTest, SkipAcrossVolumesAndOutputs) {
  auto f = make();
  client::MountInfo a = mount("a");
  client::MountInfo b = mount("b");
  auto r = container({.labels = {{"volume.1-logs-name", "a"},
                                 {"volume.2-logs-name", "b"},
                                 {"volume.3-logs-name", "b"},
                                 {"volume.3-logs-output", "other"},
                                 {"volume.4-logs-name", "missing"}},
                      .mounts = {a, b}});
  const auto& table = r->GetConfiguration()->Volume;
  // Configuration 2 has one predecessor, configuration 1 on volume a.
  auto earlier = common::Before(table, "2");
  auto skip2 = f->skip(*r, "2", f->hostPath(b), "out", configurationOf(*r, "2"), earlier);
  // The result is a predicate over host paths. It is true for a file the earlier configuration
  // reads, here in volume a, and false for a file only this one selects.
  ASSERT_TRUE(skip2);
  EXPECT_TRUE(skip2((folder("a") / "x.log").string()));
  EXPECT_FALSE(skip2((folder("b") / "x.log").string()));
  // Another output: nothing earlier shares it.
  auto skip3 = f->skip(*r, "3", f->hostPath(b), "other", configurationOf(*r, "3"), common::Before(table, "3"));
  // An empty function, not one that returns false, tells that there is nothing to leave out.
  EXPECT_FALSE(skip3);
  // Nothing earlier at all.
  EXPECT_FALSE(f->skip(*r, "1", f->hostPath(a), "out", configurationOf(*r, "1"), common::Before(table, "1")));
}

TEST_F(DockerAppLogsTest, RefusedStagesWarnOnceAnHourAndTheRestRuns) {
  pipes::fold::Settings fold;
  fold.Enabled = true;
  fold.MaxBytes = 100;  // under the least budget: refused
  // The fold settings reach the factory as an option, not through the configuration or the labels.
  auto f = make("out", nullptr, {WithFold(fold)});
  auto r = container({.labels = {{"volume.1-logs-name", "appvol"}}, .mounts = {mount("appvol")}});
  testsupport::LogCapture logs("quorvand/pipeline/input/docker", "debug");
  // The warning names the volume, appvol, although the configuration's own key is 1.
  const std::string want =
      "not folding the lines of volume.appvol-logs of container " + kID + ": fold max bytes 100 is under 4096";
  std::vector<std::string> names;
  // Two builds within the hour give one warning. The names kept are those of the second build,
  // which must lack the stage even though nothing was logged for it.
  for (int i = 0; i < 2; ++i) names = pipeNames(f->pipelineOf(*r, "/h", configurationOf(*r, "1")).Builder);
  EXPECT_EQ(logs.Count("WARN", want), 1) << logs.Text();
  EXPECT_EQ(std::count(names.begin(), names.end(), "fold"), 0);
  // A refused stage is left out on its own; the stages around it are still built.
  EXPECT_EQ(std::count(names.begin(), names.end(), "trim"), 1) << ::testing::PrintToString(names);
  clock_.Advance(61min);
  (void)f->pipelineOf(*r, "/h", configurationOf(*r, "1"));
  EXPECT_EQ(logs.Count("WARN", want), 2) << logs.Text();
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::pipeline::input::docker::watcher::factories::applogs
