/*
 * Tests the container-log factory through what Plan returns, what a unit's Build starts and how
 * one output's pipeline is put together. A fixture holds temporary folders, an acknowledgement
 * store and recording outputs, and its make() turns the current settings into a factory. Reading
 * tests write engine-style lines to real files, plan a container, build its unit and wait until
 * the recorder has the expected number of events. Stage tests ask builderForOutput instead and
 * inspect the input's settings or, through pipeNames, the built pipes. The handler gauge is shared
 * by the process, so it is compared with a value taken earlier.
 */
#include "pipeline/input/docker/watcher/factories/containerlogs/containerlogs.h"
#include "pipeline/input/docker/watcher/factories/containerlogs/containerlogs_testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/database/configuration.h"
#include "core/text/text.h"
#include "database/database.h"
#include "pipeline/definition.h"
#include "pipeline/input/file/db/sqlite_ack_db.h"
#include "pipeline/input/file/rotated/input.h"
#include "pipeline/output/factory.h"
#include "pipeline/output/testing/fakes.h"
#include "pipeline/pipes/partial/partial.h"
#include "pipeline/running_pipeline.h"
#include "pipeline/watcher/handler.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace quorvand::pipeline::input::docker::watcher::factories::containerlogs {
namespace {

using namespace std::chrono_literals;
namespace pw = ::quorvand::pipeline::watcher;
namespace fs = std::filesystem;
using output::testing::FakeBuilder;
using output::testing::RecordingOutput;

// Stands for an output that can be looked up but not built: GetIndexed returns it without
// complaint and the error appears when Build runs, by which time an earlier output of the same
// container may already be running.
class refusingBuilder final : public PipelineOutputBuilder {
 public:
  core::Result<std::shared_ptr<Output>> Build() override { return core::Fail("output refused"); }
  std::string Name() const override { return "bad"; }
};

// Outputs by name; "bad" builds with an error.
class outputs final : public output::Factory {
 public:
  std::shared_ptr<PipelineOutputBuilder> Get(std::string_view name) override { return GetIndexed(name, ""); }
  // The index is ignored, so requests that differ only in it share one recorder. Outside "bad", a
  // call returns a new builder around the recorder kept for that name, which is how a test can
  // later read through Of what a pipeline published.
  std::shared_ptr<PipelineOutputBuilder> GetIndexed(std::string_view name, std::string_view) override {
    std::lock_guard lock(mu_);
    const std::string n(name);
    if (n == "bad") return std::make_shared<refusingBuilder>();
    auto& o = made_[n];
    // Tests for a null pointer rather than an absent key, because Of can have left a null entry
    // under this name.
    if (!o) o = std::make_shared<RecordingOutput>(n);
    return std::make_shared<FakeBuilder>(n, o);
  }
  bool IsDevNull(std::string_view name) override { return name == "devnull"; }
  void Register(std::string_view, std::shared_ptr<PipelineOutputBuilder>) override {}
  // Gives null for a name that no builder was requested for, and the lookup itself leaves a null
  // entry behind. Call it once the output has been requested, or assert the result.
  std::shared_ptr<RecordingOutput> Of(const std::string& name) {
    std::lock_guard lock(mu_);
    return made_[name];
  }

 private:
  // Guards made_ alone; the recorders are handed out as shared pointers and used after the lock is
  // released.
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<RecordingOutput>> made_;
};

// 64 hexadecimal digits, a length idOf relies on when it replaces positions 60 to 63.
const std::string kID = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The parts of a container that the tests vary; the defaults describe a running json-file
// container of the primary engine. Call sites use designated initializers, which C++ accepts only
// in declaration order, so moving a field breaks them.
struct containerSpec {
  std::string id = kID;
  std::string driver = "json-file";
  bool podman = false;
  std::string logPath = "";
  int rootless = 0;
  bool running = true;
  std::string startedAt = "2024-03-01T10:00:01.5Z";
  std::shared_ptr<Definition> def = {};
};

// A startedAt of "never" is a marker and not a time: a parseable start is passed to
// NewContainerInfo and then overwritten below. The creation time is fixed at 10:00:00.123456789,
// and JournalContainers derives its expected start from it.
std::shared_ptr<client::ContainerInfo> container(const containerSpec& s) {
  auto c = client::NewContainerInfo("2024-03-01T10:00:00.123456789Z",
                                    s.startedAt == "never" ? "2024-03-01T10:00:01Z" : s.startedAt, "", "_", {}, s.id,
                                    "sha256:01", "busybox:latest", "web", {}, s.running ? 4242 : 0, s.running, {}, "",
                                    0, 0, 0, 0, 0);
  if (s.startedAt == "never") {
    // Created and never started: the engine reports the zero time.
    c->Started = false;
    c->StartedAt = client::kZeroTime;
  }
  c->LogDriver = s.driver;
  c->LogPath = s.logPath;
  c->Podman = s.podman;
  // A uid other than 0 is enough for the factory to treat the container as a rootless engine's;
  // the rootless cases leave podman false.
  c->RootlessUID = s.rootless;
  c->SetDefinition(s.def ? s.def : std::make_shared<Definition>());
  return c;
}

// Declare it before the factories a test makes, so that they are destroyed before the temporary
// folder. Within it, c shares the acknowledgement database of st and is declared last, so it goes
// first.
struct fixture {
  explicit fixture(std::string templateOutput = "splunk") {
    root = st.dir.path() / "containers";
    fs::create_directories(root);
    c.Product = "docker";
    // An empty output name in builderForOutput leaves this template output in place, so the
    // constructor argument decides what tests that pass "" run against.
    c.Template = PipelineBuilder("containerlogs").SetOutputBuilder(outs->Get(templateOutput));
    c.Root = root.string();
    c.Fields = std::make_shared<EventFields>();
    // The base field that user fields compete with: a definition's "cluster" replaces it on the
    // primary engine but not on a rootless one.
    c.Fields->V.insert_or_assign("cluster", std::string("base"));
    c.PollingInterval = 10ms;
    // ReaderSettingsOfJSONFileInputs expects this same value in the input's reader settings, so
    // the two change together.
    c.AckWait = 12500ms;
    c.OutputFactory = outs;
    c.LoggingDriver = "json-file";
    c.MaxFilesPerContainer = 10;
    c.AckDB = st.ackdb;
  }
  // NewFactory takes the settings by value, so later changes to c reach only factories made
  // afterwards; a test that alters a setting calls make() again. The cast gives access to build,
  // builderForOutput and the journal hook of the concrete class.
  std::shared_ptr<factory> make() {
    auto f = NewFactory(c);
    EXPECT_TRUE(f);
    return std::dynamic_pointer_cast<factory>(*f);
  }
  // Appends, so repeated calls extend the same file: an empty suffix is the live log, ".1" a
  // rotated generation. In the raw string \n stays two characters, the JSON escape that ends the
  // message, while the last "\n" is the real line feed that ends the record. Lines are not
  // escaped, so pass none with quotes or backslashes.
  void writeLog(const std::string& id, const std::string& suffix, const std::vector<std::string>& lines,
                const std::string& stream = "stdout") {
    fs::create_directories(root / id);
    std::ofstream out(root / id / (id + "-json.log" + suffix), std::ios::app);
    for (const auto& l : lines)
      out << R"({"log":")" << l << R"(\n","stream":")" << stream << R"(","time":"2024-03-01T10:00:02.000000001Z"})"
          << "\n";
  }
  testutil::AckStore st;
  fs::path root;
  std::shared_ptr<outputs> outs = std::make_shared<outputs>();
  Config c;
};

// Must use the exact name the factory registers, or it would read another gauge.
int64_t gauge() {
  return core::metrics::GetGauge("docker_handlers(name=container_logs)", "")->Get().Value;
}

// A file container is identified by the folder of its log, which is also the path whose absence
// means its end. A journal container has a "journald:" source and no such path, so AbsentIsFinal
// must be false for it.
TEST(PlanTest, UnitsByDriverEngineAndState) {
  fixture fx;
  fx.c.LoggingDriver = "journald";  // the engine's effective driver
  auto f = fx.make();
  // This folder is not created in the test, so a planned unit does not depend on it; the absence
  // is noticed by Build (see GoneFolders).
  const std::string folder = (fx.root / kID).string();
  const std::string userdata = "/var/lib/containers/storage/overlay-containers/" + kID + "/userdata";
  const std::string ctrLog = userdata + "/ctr.log";
  struct Case {
    std::string name;
    containerSpec spec;
    bool unit;
    std::string source;
    std::string gonePath;
  };
  const Case cases[] = {
      {"docker json-file", {.driver = "json-file"}, true, folder, folder},
      {"journald driver", {.driver = "journald"}, true, "journald:" + kID, ""},
      // Podman's compatible API says "json-file" for both of its file
      // drivers, which write the file it names.
      {"podman json-file reads its log file", {.driver = "json-file", .podman = true, .logPath = ctrLog}, true,
       userdata, userdata},
      {"podman k8s-file reads its log file", {.driver = "k8s-file", .podman = true, .logPath = ctrLog}, true,
       userdata, userdata},
      {"podman json-file naming no file", {.driver = "json-file", .podman = true}, false, "", ""},
      {"podman journald", {.driver = "journald", .podman = true, .logPath = ctrLog}, true, "journald:" + kID, ""},
      {"podman without a driver takes the engine's", {.driver = "", .podman = true}, true, "journald:" + kID, ""},
      {"podman none", {.driver = "none", .podman = true}, false, "", ""},
      {"rootless journald", {.driver = "journald", .rootless = 1000}, true, "journald:rootless/1000/" + kID, ""},
      {"rootless json-file naming no file", {.driver = "json-file", .rootless = 1000}, false, "", ""},
      {"created, never started", {.running = false, .startedAt = "never"}, false, "", ""},
  };
  for (const auto& tc : cases) {
    auto units = f->Plan(container(tc.spec));
    ASSERT_TRUE(units) << tc.name << ": " << units.error().Message();
    if (!tc.unit) {
      EXPECT_TRUE(units->empty()) << tc.name;
      continue;
    }
    ASSERT_EQ(units->size(), 1u) << tc.name;
    const pw::Unit& u = (*units)[0];
    EXPECT_EQ(u.Key, "container") << tc.name;
    EXPECT_EQ(u.Source, tc.source) << tc.name;
    EXPECT_EQ(u.GoneWhenAbsent, tc.gonePath) << tc.name;
    EXPECT_EQ(u.AbsentIsFinal, !tc.gonePath.empty()) << tc.name;
    EXPECT_EQ(u.Started, "2024-03-01T10:00:01.5Z") << tc.name;
    EXPECT_EQ(u.Fingerprint.size(), 64u) << tc.name;
    EXPECT_FALSE(u.Finite) << tc.name;
  }
}

TEST(PlanTest, RefusalsAndWarnings) {
  testsupport::LogCapture logs("quorvand/pipeline/input/docker", "debug");
  fixture fx;
  auto f = fx.make();

  // An object that is no container: Plan must answer with an error, whereas a container it merely
  // does not read yields an empty list.
  class other final : public pw::Object {
   public:
    std::string Key() const override { return "x"; }
  };
  auto bad = f->Plan(std::make_shared<other>());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid type");

  auto def = std::make_shared<Definition>();
  def->Logs.Disabled = MakeLeaf(true);
  auto disabled = f->Plan(container({.def = def}));
  ASSERT_TRUE(disabled);
  EXPECT_TRUE(disabled->empty());
  EXPECT_EQ(logs.Count("disabled for " + kID), 1) << logs.Text();

  // Removed, never seen started, its folder gone.
  auto removed = f->Plan(container({.running = false, .startedAt = "never"})->Removed());
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed->empty());

  // Warned once per container per hour, however often it is planned.
  for (int i = 0; i < 3; ++i) {
    auto r = f->Plan(container({.driver = "passthrough", .rootless = 1000}));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
  }
  EXPECT_EQ(logs.Count("container " + kID + " of rootless podman (uid 1000) logs with \"passthrough\", quorvand "
                       "reads the logs of rootless containers from the journal or from their k8s-file or json-file "
                       "log only"),
            1)
      << logs.Text();
}

// The engine's container ID is the name of the container's folder: one
// that is not a plain folder name would read another folder.
TEST(PlanTest, AnIDThatIsNotOnePlainPathElementIsRefusedOnceWarned) {
  testsupport::LogCapture logs;
  fixture fx;
  auto f = fx.make();
  // Puts a log in the folder that an ID such as "x/../" plus kID would resolve to, so an ID used
  // unchecked as a path would have something to find.
  fx.writeLog(kID, "", {"other container"});
  for (const std::string& id : {"../" + kID, "x/../" + kID, "/" + kID, std::string(".."), std::string(".")}) {
    // Two plans and a count of one show that the warning is limited per ID: the next ID is still
    // warned about although another was just refused.
    for (int i = 0; i < 2; ++i) {
      auto units = f->Plan(container({.id = id, .driver = "json-file"}));
      ASSERT_TRUE(units) << id << ": " << units.error().Message();
      EXPECT_TRUE(units->empty()) << id;
    }
    EXPECT_EQ(logs.Count("container " + core::text::QuoteRunes(id, 128) + ": the engine gave an ID that is not one plain path "
                         "element"),
              1)
        << id << "\n" << logs.Text();
  }
  // Journal containers are read by their ID as a field, not a path.
  auto journal = f->Plan(container({.id = "a/b", .driver = "journald"}));
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->size(), 1u);
}

TEST(BuildTest, JSONFileContainerReadsLiveAndRotatedLogsWithItsFields) {
  fixture fx;
  // The rotated file holds "one" and the live file "two" and "three", so the expected stdout order
  // holds only if the rotated generation is read first. The stderr line lies in the same live file
  // and is told apart by its source.
  fx.writeLog(kID, ".1", {"one"});
  fx.writeLog(kID, "", {"two", "three"});
  fx.writeLog(kID, "", {"oops"}, "stderr");
  auto f = fx.make();
  const int64_t before = gauge();
  auto units = f->Plan(container({}));
  ASSERT_TRUE(units);
  ASSERT_EQ(units->size(), 1u);
  auto h = (*units)[0].Build();
  ASSERT_TRUE(h) << h.error().Message();
  ASSERT_TRUE(*h);
  EXPECT_EQ(gauge(), before + 1);
  auto out = fx.outs->Of("splunk");
  // Reading goes on in the background, so the test waits for all four messages, the stderr line
  // included, before it looks at them.
  ASSERT_TRUE(out->WaitPublished(4)) << out->Published();
  std::map<std::string, std::string> sources;
  std::vector<std::string> stdoutLines;
  for (const Event* ev : out->Events()) {
    std::string msg(ev->Message.view());
    sources[msg] = ev->Annotations.Source;
    if (ev->Annotations.Source.ends_with(".stdout")) stdoutLines.push_back(msg);
    ASSERT_TRUE(ev->BaseFields);
    const FieldValue* id = ev->BaseFields->Lookup("container_id");
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(std::get<std::string>(*id), kID);
    EXPECT_NE(ev->BaseFields->Lookup("cluster"), nullptr);
  }
  EXPECT_EQ(stdoutLines, (std::vector<std::string>{"one", "two", "three"}));
  // Composed of Product "docker", the container's ID, its name "web", its image and the stream.
  EXPECT_EQ(sources["two"], "/docker/logs/" + kID + "/web/busybox:latest.stdout");
  EXPECT_EQ(sources["oops"], "/docker/logs/" + kID + "/web/busybox:latest.stderr");
  EXPECT_TRUE((*h)->Close());
  EXPECT_FALSE((*h)->Close());  // a second close is refused and lowers the gauge no further
  EXPECT_EQ(gauge(), before);
}

// An absent folder is an error for a running container. For a finished one build succeeds with a
// null handler, which a caller must check before use. A folder that cannot be examined is an error
// of its own and must not be taken for gone.
TEST(BuildTest, GoneFolders) {
  fixture fx;
  auto f = fx.make();
  auto running = container({});
  auto r = f->build(*running, Definition{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "the logs of container " + kID + " are not there at " + (fx.root / kID).string());

  auto finished = container({.running = false});
  auto none = f->build(*finished, Definition{});
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(*none);

  // A folder whose presence cannot be told.
  if (::geteuid() != 0) {
    // The container's folder would lie inside "locked"; without search permission there, the
    // lookup fails with a permission error instead of "not found". Root bypasses such checks, so
    // the block runs only for other users.
    fs::create_directories(fx.root / "locked");
    fs::permissions(fx.root / "locked", fs::perms::none);
    fx.c.Root = (fx.root / "locked").string();
    auto g = fx.make();
    auto err = g->build(*running, Definition{});
    // Restores the permissions before the assertions, which may leave the test early, so that the
    // temporary folder can be removed.
    fs::permissions(fx.root / "locked", fs::perms::owner_all);
    ASSERT_FALSE(err);
    EXPECT_TRUE(err.error().Message().starts_with("cannot tell whether the logs of container " + kID + " are there: "))
        << err.error().Message();
  }
}

// Outputs are built in the order named, so "good" exists when "bad" fails. build must then close
// what it has already made and return the error, or the first pipeline would run on with no
// handler to close it.
TEST(BuildTest, SecondOutputFailingClosesTheFirst) {
  fixture fx;
  fx.writeLog(kID, "", {"x"});
  auto f = fx.make();
  auto def = std::make_shared<Definition>();
  def->Logs.Output = MakeLeaf(std::string("good,bad"));
  auto c = container({.def = def});
  auto h = f->build(*c, *def);
  ASSERT_FALSE(h);
  auto good = fx.outs->Of("good");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->Closes(), 1);

  def->Logs.Output = MakeLeaf(std::string("good,other"));
  auto two = f->build(*c, *def);
  ASSERT_TRUE(two) << two.error().Message();
  ASSERT_TRUE(fx.outs->Of("other")->WaitPublished(1));
  EXPECT_TRUE((*two)->Close());
}

// Builds the real pipeline to learn the order of its pipes and closes it before returning the
// names. A function that returns a value cannot use the ASSERT macros, so failures are recorded
// with EXPECT and answered with an empty list.
std::vector<std::string> pipeNames(factory& f, const std::string& output, const Definition& d,
                                   const client::ContainerInfo& c) {
  auto b = f.builderForOutput(output, "", d, c);
  EXPECT_TRUE(b) << b.error().Message();
  if (!b) return {};
  auto built = b->Builder.Build();
  EXPECT_TRUE(built) << built.error().Message();
  if (!built) return {};
  auto names = dynamic_cast<RunningPipeline*>(built->get())->PipeNames();
  EXPECT_TRUE((*built)->Close());
  return names;
}

// The index of the first pipe of that name, or names.size() if there is none, which the tests use
// to check absence. An empty list gives 0, the same as a match in front, so an index of 0 means
// something only for a list with entries.
size_t at(const std::vector<std::string>& names, const std::string& name) {
  return static_cast<size_t>(std::find(names.begin(), names.end(), name) - names.begin());
}

TEST(PipelineTest, OrderOfStages) {
  fixture fx;
  fx.writeLog(kID, "", {"x"});
  // Partial-line reassembly would stand before the parser and take index 0, which this test
  // expects the parser to have.
  fx.c.FilePartial = nullptr;
  // This setting and the next bring in the time-correction and throughput stages; the end of the
  // test clears both and the stages are gone.
  fx.c.TooOldEvents = 1h;
  fx.c.ThruputPerSecond = 1 << 20;
  fx.c.Stages.JoinPartialEvents = true;
  auto f = fx.make();
  auto c = container({});
  auto names = pipeNames(*f, "", Definition{}, *c);
  ASSERT_FALSE(names.empty());
  // json parser, then the definition's stages, stream tagging, time
  // correction and throughput, all before the output.
  const size_t parser = at(names, "docker_json_parser");
  const size_t source = at(names, "source_pipe");
  const size_t tc = at(names, "timecorrection-" + kID);
  const size_t thruput = at(names, "thruput-" + kID);
  ASSERT_LT(parser, names.size()) << testing::PrintToString(names);
  ASSERT_LT(source, names.size()) << testing::PrintToString(names);
  ASSERT_LT(tc, names.size()) << testing::PrintToString(names);
  ASSERT_LT(thruput, names.size()) << testing::PrintToString(names);
  EXPECT_EQ(parser, 0u) << testing::PrintToString(names);
  EXPECT_LT(parser, source);
  EXPECT_LT(source, tc);
  EXPECT_LT(tc, thruput);
  EXPECT_EQ(at(names, "ownfields"), names.size()) << "not rootless";

  // devnull: only the factory's own partial, time correction and
  // throughput stages.
  fixture dn("devnull");
  dn.writeLog(kID, "", {"x"});
  dn.c.TooOldEvents = 1h;
  dn.c.ThruputPerSecond = 1 << 20;
  dn.c.FilePartial = pipes::partial::NewPipeBuilder(100ms, 100ms, 1 << 20);
  auto g = dn.make();
  EXPECT_EQ(pipeNames(*g, "", Definition{}, *c),
            (std::vector<std::string>{"partial", "timecorrection-" + kID, "thruput-" + kID}));
  dn.c.TooOldEvents.reset();
  dn.c.ThruputPerSecond = 0;
  dn.c.FilePartial = nullptr;
  EXPECT_TRUE(pipeNames(*dn.make(), "", Definition{}, *c).empty());
}

// The verbose level is 0 by default, 1 for the output named "syslog" and 3 for "splunk" once
// VerboseFields is on. "syslog2" staying at 0 shows that the whole name must match, not just its
// beginning.
TEST(PipelineTest, ReaderSettingsOfJSONFileInputs) {
  fixture fx;
  fx.writeLog(kID, "", {"x"});
  auto c = container({});
  struct Case {
    std::string output;
    bool verbose;
    int level;
  };
  const Case cases[] = {{"splunk", false, 0}, {"syslog", false, 1}, {"syslog2", false, 0}, {"splunk", true, 3}};
  for (const auto& tc : cases) {
    fx.c.VerboseFields = tc.verbose;
    auto f = fx.make();
    auto b = f->builderForOutput(tc.output, "", Definition{}, *c);
    ASSERT_TRUE(b);
    // Borrowed from b, which has to outlive the pointer.
    auto* in = dynamic_cast<file::rotated::Input*>(b->In.get());
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->config().Reader.VerboseLevel, tc.level) << tc.output << " " << tc.verbose;
    EXPECT_EQ(in->config().Path, (fx.root / kID / (kID + "-json.log")).string());
    EXPECT_TRUE(in->config().AscendingOrder);
    EXPECT_TRUE(in->config().NumericSuffixCounter);
    EXPECT_FALSE(in->config().EarlierLiveFiles);
    EXPECT_EQ(in->config().Reader.AckWait, 12500ms);
    // The pattern picks out rotated generations. It must not match the live path, which the input
    // already has as Path, or the live file would count as a generation too.
    EXPECT_TRUE(in->config().Pattern.Match(in->config().Path + ".1"));
    EXPECT_FALSE(in->config().Pattern.Match(in->config().Path));
  }
  // User fields replace fields of a container of the primary engine.
  auto def = std::make_shared<Definition>();
  def->Logs.UserFields["cluster"] = "mine";
  auto f = fx.make();
  auto b = f->builderForOutput("", "", *def, *c);
  ASSERT_TRUE(b);
  auto* in = dynamic_cast<file::rotated::Input*>(b->In.get());
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(std::get<std::string>(*in->config().Fields->Lookup("cluster")), "mine");
}

// Builds the journal input for one definition twice, for a container of the primary engine and for
// one of uid 1000, and compares the options each received. The test creates no journal folder; a
// path that is set is enough to build the input.
TEST(PipelineTest, JournalContainers) {
  fixture fx;
  auto f0 = fx.make();
  auto journalContainer = container({.driver = "journald"});
  auto none = f0->builderForOutput("", "", Definition{}, *journalContainer);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "journald path is not set");

  fx.c.JournaldPath = (fx.st.dir.path() / "journal").string();
  fx.c.JournaldWriterUID = 0;
  fx.c.ThruputPerSecond = 1000;
  auto f = fx.make();
  std::vector<journald::InputOptions> made;
  // Records the options and still returns a real input, so pipeNames can build a pipeline from it.
  // The copy must be stored before o is moved from.
  f->newJournalInput = [&](journald::InputOptions o) {
    made.push_back(o);
    return journald::NewInput(std::move(o));
  };
  auto def = std::make_shared<Definition>();
  // "cluster" collides with a base field and "team" does not, so together they show that a
  // rootless container can add fields but not replace them.
  def->Logs.UserFields["cluster"] = "mine";
  def->Logs.UserFields["team"] = "a";

  // This call fills made[0] and the one inside pipeNames made[1], so the order of the two fixes
  // the indices used below.
  auto primary = f->builderForOutput("", "", *def, *journalContainer);
  ASSERT_TRUE(primary) << primary.error().Message();
  auto rootless = container({.driver = "journald", .rootless = 1000});
  auto names = pipeNames(*f, "", *def, *rootless);
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0].WriterUID, 0);
  EXPECT_EQ(made[0].RootlessUID, 0);
  EXPECT_EQ(made[0].ContainerID, kID);
  ASSERT_TRUE(made[0].StartFrom);
  // Creation at 10:00:00.123456789 less one minute; the nanoseconds must survive.
  EXPECT_EQ(core::text::FormatRFC3339Nano(
                std::chrono::time_point_cast<std::chrono::nanoseconds>(*made[0].StartFrom)),
            "2024-03-01T09:59:00.123456789Z");
  EXPECT_EQ(std::get<std::string>(*made[0].Fields->Lookup("cluster")), "mine");
  // The primary container takes the configured JournaldWriterUID, 0 here, while a rootless one
  // must be checked against its own user's uid whatever that setting says.
  EXPECT_EQ(made[1].WriterUID, 1000);
  EXPECT_EQ(made[1].RootlessUID, 1000);
  // A rootless engine's user fields never replace fields.
  EXPECT_EQ(std::get<std::string>(*made[1].Fields->Lookup("cluster")), "base");
  EXPECT_EQ(std::get<std::string>(*made[1].Fields->Lookup("team")), "a");
  EXPECT_LT(at(names, "ownfields"), names.size()) << testing::PrintToString(names);
  EXPECT_EQ(at(names, "docker_json_parser"), names.size());
  EXPECT_EQ(at(names, "partial"), names.size());
}

// One line as Podman's k8s-file and json-file drivers write it: time,
// stream, tag ("P" for a piece of a longer line, "F" for the rest) and the
// text, each record closed by a line feed.
std::string criLine(const std::string& stream, const std::string& tag, const std::string& text) {
  return "2024-03-01T10:00:02.000000001+00:00 " + stream + " " + tag + " " + text + "\n";
}

// Creates the file if needed but not its folder. The stream closes on return, so the text is in
// the file before the caller's next step.
void append(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::app | std::ios::binary);
  out << text;
}

// The messages published so far, with ".stdout" or ".stderr" of their
// source after a space.
std::vector<std::string> published(const RecordingOutput& out) {
  std::vector<std::string> got;
  for (const Event* ev : out.Events()) {
    // Cuts after the last dot, so a source ending in "busybox:latest.stdout" gives "stdout",
    // whatever dots come before.
    const std::string& src = ev->Annotations.Source;
    got.push_back(std::string(ev->Message.view()) + " " + src.substr(src.rfind('.') + 1));
  }
  return got;
}

// Follows one log file through a first read, a replacement by rename and a truncation. The waits
// in between belong to the sequence: truncating before the reader has taken "two" to "two-c" would
// lose those lines.
TEST(BuildTest, PodmanLogFileReadsCRILinesAcrossRotationAndTruncation) {
  fixture fx;
  fx.c.Stages.JoinPartialEvents = true;
  // An hour keeps the time limits out of play, so the pieces are joined by the "F" record that
  // ends them and not by a timeout.
  fx.c.Stages.PartialMaxInterval = 1h;
  fx.c.Stages.PartialMaxWait = 1h;
  fx.c.Stages.PartialMaxSize = 1 << 20;
  // Lies outside the factory's Root on purpose of the check: the factory learns this path only
  // from the container's LogPath.
  const fs::path userdata = fx.st.dir.path() / "storage" / "vfs-containers" / kID / "userdata";
  fs::create_directories(userdata);
  const fs::path log = userdata / "ctr.log";
  // Five records make three events: "one", "oops", and the stdout pieces "piece-a" and "piece-b",
  // held until "piece-c" with its "F" tag completes them.
  append(log, criLine("stdout", "F", "one") + criLine("stdout", "P", "piece-a") + criLine("stderr", "F", "oops") +
                  criLine("stdout", "P", "piece-b") + criLine("stdout", "F", "piece-c"));
  auto f = fx.make();
  auto c = container({.driver = "json-file", .podman = true, .logPath = log.string()});
  auto units = f->Plan(c);
  ASSERT_TRUE(units) << units.error().Message();
  ASSERT_EQ(units->size(), 1u);
  EXPECT_EQ((*units)[0].GoneWhenAbsent, userdata.string());
  auto h = (*units)[0].Build();
  ASSERT_TRUE(h) << h.error().Message();
  ASSERT_TRUE(*h);
  auto out = fx.outs->Of("splunk");
  ASSERT_TRUE(out->WaitPublished(3)) << testing::PrintToString(published(*out));
  // The pieces of stdout join across the stderr line between them.
  auto got = published(*out);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"one stdout", "oops stderr", "piece-apiece-bpiece-c stdout"}));
  for (const Event* ev : out->Events()) {
    // criLine writes the offset as +00:00 and the event prints it as Z: the same instant, taken
    // from the line and not from the time of reading.
    EXPECT_EQ(core::text::FormatRFC3339Nano(ev->Time), "2024-03-01T10:00:02.000000001Z");
    EXPECT_EQ(std::get<std::string>(*ev->BaseFields->Lookup("container_id")), kID);
    EXPECT_TRUE(ev->Annotations.Source.starts_with("/docker/logs/" + kID + "/web/busybox:latest."))
        << ev->Annotations.Source;
  }

  // The engine rotates by writing the file anew and renaming it into place.
  const fs::path tmp = userdata / "ctr.log.tmp";
  append(tmp, criLine("stdout", "F", "two") + criLine("stdout", "F", "two-b") + criLine("stdout", "F", "two-c"));
  // Puts another file under the same name, so the reader has to notice a change of file rather
  // than growth.
  fs::rename(tmp, log);
  ASSERT_TRUE(out->WaitPublished(6)) << testing::PrintToString(published(*out));
  // Cut back to nothing and written again.
  fs::resize_file(log, 0);
  append(log, criLine("stdout", "F", "three"));
  ASSERT_TRUE(out->WaitPublished(7)) << testing::PrintToString(published(*out));
  got = published(*out);
  // Skips the first three events, whose mutual order was left open by the sort, and holds the
  // later four to the order written.
  EXPECT_EQ(std::vector<std::string>(got.begin() + 3, got.end()),
            (std::vector<std::string>{"two stdout", "two-b stdout", "two-c stdout", "three stdout"}));
  EXPECT_TRUE((*h)->Close());
}

TEST(PipelineTest, PodmanLogFileInput) {
  fixture fx;
  const fs::path userdata = fx.st.dir.path() / "userdata";
  fs::create_directories(userdata);
  auto c = container({.driver = "k8s-file", .podman = true, .logPath = (userdata / "ctr.log").string()});
  auto f = fx.make();
  auto b = f->builderForOutput("", "", Definition{}, *c);
  ASSERT_TRUE(b) << b.error().Message();
  auto* in = dynamic_cast<file::rotated::Input*>(b->In.get());
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->config().Path, (userdata / "ctr.log").string());
  // No generations: neither the engine's temporary file nor another.
  EXPECT_FALSE(in->config().Pattern.Match(in->config().Path + ".tmp"));
  EXPECT_FALSE(in->config().Pattern.Match(in->config().Path + ".1"));
  auto names = pipeNames(*f, "", Definition{}, *c);
  EXPECT_EQ(at(names, "crio_parser"), 0u) << testing::PrintToString(names);
  EXPECT_EQ(at(names, "docker_json_parser"), names.size());
}

// A rootless engine's log file is read only when it is the user's own file
// beneath the user's container storage, reached without links.
TEST(RootlessLogTest, OnlyTheUsersOwnFileBeneathItsStorageIsRead) {
  testsupport::LogCapture logs("quorvand/pipeline/input/docker", "debug");
  const bool root = ::geteuid() == 0;
  // Only root can give files to another user. As root the test plays uid 1000, otherwise its own
  // uid, and then the foreign-owner case cannot be arranged and is skipped.
  const int uid = root ? 1000 : static_cast<int>(::geteuid());
  fixture fx;
  const fs::path home = fx.st.dir.path() / "home";
  const fs::path storage = home / ".local/share/containers/storage";
  const fs::path outside = fx.st.dir.path() / "outside";
  fs::create_directories(storage);
  fs::create_directories(outside);
  // Replaces the lookup of the user's storage and checks that it is asked for the container's uid.
  fx.c.RootlessStorage = [&](int u) -> core::Result<std::string> {
    EXPECT_EQ(u, uid);
    return storage.string();
  };
  // lchown changes a link itself and not its target, which the link cases need. Without root
  // nothing is done, since files made here already belong to uid.
  auto own = [&](const fs::path& p, int owner) {
    if (root) {
      EXPECT_EQ(::lchown(p.c_str(), owner, owner), 0) << p;
    }
  };
  // A container folder of the storage with its log file.
  auto logOf = [&](const std::string& id) { return storage / "overlay-containers" / id / "userdata" / "ctr.log"; };
  auto makeLog = [&](const std::string& id, int owner) {
    const fs::path log = logOf(id);
    fs::create_directories(log.parent_path());
    // Walks up from "userdata" to the storage folder itself and gives each folder to uid, so that
    // the log file alone carries the owner under test.
    for (fs::path p = log.parent_path(); p != storage.parent_path(); p = p.parent_path()) own(p, uid);
    append(log, criLine("stdout", "F", "hello-" + id.substr(60)));
    own(log, owner);
    return log;
  };
  // Keeps the ID at 64 digits and varies the last four: idOf(2) ends in 0002, idOf(99) in 0063.
  // Warnings are limited per container, so each case needs an ID of its own.
  auto idOf = [](int i) {
    std::string id = kID;
    id.replace(60, 4, fmt::format("{:04x}", i));
    return id;
  };

  struct Case {
    std::string name;
    std::function<fs::path(const std::string& id)> make;  // the LogPath it reports
    std::string refusal;                                  // empty: read
    bool rootOnly = false;
  };
  // A case's position becomes its ID. Index 0 is the owned file read after the loop and index 2
  // leaves the link target used for the later swap, so add new cases at the end.
  const std::vector<Case> cases = {
      {"owned file", [&](const std::string& id) { return makeLog(id, uid); }, ""},
      {"foreign owner",
       [&](const std::string& id) { return makeLog(id, 2000); },
       "belongs to uid 2000, not 1000", true},
      {"link to a file outside the storage",
       [&](const std::string& id) {
         // The target written below belongs to uid and holds a valid line, so neither owner nor
         // content gives a reason to refuse.
         const fs::path log = makeLog(id, uid);
         fs::remove(log);
         append(outside / ("target-" + id), criLine("stdout", "F", "secret"));
         own(outside / ("target-" + id), uid);
         fs::create_symlink(outside / ("target-" + id), log);
         own(log, uid);
         return log;
       },
       "is reached through a symbolic link"},
      {"linked folder on the way",
       [&](const std::string& id) {
         // The link leads to a proper log folder inside the storage, owned by uid: a link on the
         // way is refused even when it does not lead out.
         const fs::path real = makeLog(idOf(99), uid).parent_path();
         const fs::path dir = storage / "overlay-containers" / id;
         fs::create_directories(dir);
         own(dir, uid);
         fs::create_symlink(real, dir / "userdata");
         own(dir / "userdata", uid);
         return dir / "userdata" / "ctr.log";
       },
       "is reached through a symbolic link"},
      {"file outside the storage",
       [&](const std::string& id) {
         const fs::path log = outside / id / "ctr.log";
         fs::create_directories(log.parent_path());
         own(log.parent_path(), uid);
         append(log, criLine("stdout", "F", "x"));
         own(log, uid);
         return log;
       },
       "is not beneath the container storage of uid"},
      {"dot-dot out of the storage",
       [&](const std::string& id) {
         append(outside / ("dots-" + id), criLine("stdout", "F", "x"));
         own(outside / ("dots-" + id), uid);
         return storage / ".." / ".." / ".." / ".." / "outside" / ("dots-" + id);
       },
       "is not beneath the container storage of uid"},
      {"fifo in the file's place",
       [&](const std::string& id) {
         // A blocking open of a fifo for reading hangs until a writer comes, so it also matters
         // that Plan returns here at all.
         const fs::path log = logOf(id);
         makeLog(id, uid);
         fs::remove(log);
         EXPECT_EQ(::mkfifo(log.c_str(), 0600), 0);
         own(log, uid);
         return log;
       },
       "is not a regular file"},
  };
  auto f = fx.make();
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& tc = cases[i];
    if (tc.rootOnly && !root) continue;
    const std::string id = idOf(static_cast<int>(i));
    const fs::path logPath = tc.make(id);
    for (int n = 0; n < 3; ++n) {
      auto units = f->Plan(container({.id = id, .driver = "json-file", .logPath = logPath.string(), .rootless = uid}));
      ASSERT_TRUE(units) << tc.name << ": " << units.error().Message();
      EXPECT_EQ(units->size(), tc.refusal.empty() ? 1u : 0u) << tc.name;
    }
    const std::string warning = fmt::format("container {} of rootless podman (uid {}) logs to {}, which quorvand does "
                                            "not read: ",
                                            id, uid, logPath.string());
    EXPECT_EQ(logs.Count(warning), tc.refusal.empty() ? 0 : 1) << tc.name << "\n" << logs.Text();
    if (!tc.refusal.empty()) {
      std::string refusal = tc.refusal;
      if (refusal.find("not 1000") != std::string::npos) refusal = fmt::format("belongs to uid 2000, not {}", uid);
      const std::string text = logs.Text();
      const size_t at = text.find(warning);
      ASSERT_NE(at, std::string::npos) << tc.name;
      // Cuts out this container's own line, so a reason logged for another case cannot satisfy the
      // check.
      const std::string line = text.substr(at, text.find('\n', at) - at);
      EXPECT_NE(line.find(refusal), std::string::npos) << tc.name << ": " << line;
    }
  }

  // The owned file is read, as a rootless container's: the agent's own
  // fields cannot be overwritten.
  const std::string id = idOf(0);
  auto c = container({.id = id, .driver = "json-file", .logPath = logOf(id).string(), .rootless = uid});
  auto units = f->Plan(c);
  ASSERT_TRUE(units);
  ASSERT_EQ(units->size(), 1u);
  auto h = (*units)[0].Build();
  ASSERT_TRUE(h) << h.error().Message();
  ASSERT_TRUE(*h);
  auto out = fx.outs->Of("splunk");
  ASSERT_TRUE(out->WaitPublished(1));
  EXPECT_EQ(published(*out), (std::vector<std::string>{"hello-" + id.substr(60) + " stdout"}));
  const auto names = pipeNames(*f, "", Definition{}, *c);
  EXPECT_LT(at(names, "ownfields"), names.size()) << testing::PrintToString(names);
  EXPECT_TRUE((*h)->Close());

  // Swapped for a link after planning: the build refuses it.
  fs::remove(logOf(id));
  // The target was written by case 2 and still exists, so this is no dangling link. Build is
  // called again on the unit planned earlier, which shows that it repeats the check instead of
  // relying on Plan's verdict.
  fs::create_symlink(outside / ("target-" + idOf(2)), logOf(id));
  auto refused = (*units)[0].Build();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("is reached through a symbolic link"), std::string::npos)
      << refused.error().Message();

  // A file not there (a removed container) is no reason to warn.
  const std::string gone = idOf(50);
  auto none = f->Plan(container({.id = gone, .driver = "json-file", .logPath = logOf(gone).string(), .rootless = uid}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(logs.Count("container " + gone + " of rootless podman"), 0) << logs.Text();
}

// Names are compared by their key, so "Container_ID" matches "container_id" and "cluster.name"
// matches "Cluster__Name", while "stream" matches neither and stays.
TEST(OwnFieldsPipeTest, RemovesFieldsOfTheAgentsNames) {
  EventFields own;
  own.V.insert_or_assign("container_id", std::string("x"));
  own.V.insert_or_assign("Cluster__Name", std::string("x"));
  auto p = newOwnFieldsPipe(own);
  EXPECT_EQ(p->Name(), "ownfields");
  Event ev;
  ev.EventFields = std::make_shared<EventFields>();
  ev.EventFields->V.insert_or_assign("Container_ID", std::string("forged"));
  ev.EventFields->V.insert_or_assign("cluster.name", std::string("forged"));
  ev.EventFields->V.insert_or_assign("stream", std::string("stdout"));
  // A second holder of the same set: Process must give the event a changed copy, since removing
  // fields in place would alter them for other holders.
  auto shared = ev.EventFields;
  p->Process(Context{}, ev);
  ASSERT_TRUE(ev.EventFields);
  EXPECT_EQ(ev.EventFields->V.size(), 1u);
  EXPECT_NE(ev.EventFields->Lookup("stream"), nullptr);
  EXPECT_EQ(shared->V.size(), 3u) << "a shared set is not changed";
  EXPECT_FALSE(ev.Dropped());

  Event bare;
  p->Process(Context{}, bare);
  EXPECT_FALSE(bare.EventFields);
}

// The zero time must give no start at all, not a minute before zero; 120 seconds gives 60.
TEST(JournalStartTest, OneMinuteBeforeCreation) {
  EXPECT_FALSE(journalStart(client::kZeroTime));
  const client::Time t = client::Time(std::chrono::seconds(120));
  auto s = journalStart(t);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->time_since_epoch(), std::chrono::seconds(60));
}

}  // namespace
}  // namespace quorvand::pipeline::input::docker::watcher::factories::containerlogs
