/*
 * Runs the factory against a temporary pod-log tree, a real ack store and recording outputs, and
 * checks what it plans, what its builds read and what it warns about. Small builders make
 * containers, pods and log lines; the fixture wires them to the settings a factory is made from. A
 * typical test makes the factory, writes log files, calls Plan on a pod and then Build on a unit,
 * waits for published events and closes the handler. Metrics are found by name, so tests compare
 * them with a value taken beforehand. The handler must be finished before the fixture closes the
 * ack store it writes to.
 */
#include "pipeline/input/kube/watcher/factories/containerlogs/containerlogs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/metrics/metrics.h"
#include "core/database/configuration.h"
#include "database/database.h"
#include "pipeline/input/docker/client/client.h"
#include "pipeline/input/file/db/sqlite_ack_db.h"
#include "pipeline/input/kube/client/pod_info.h"
#include "pipeline/output/factory.h"
#include "pipeline/output/testing/fakes.h"
#include "pipeline/pipes/thruput/thruput.h"
#include "pipeline/pipes/timecorrection/timecorrection.h"
#include "pipeline/watcher/factories/containerlogs/stream.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace quorvand::pipeline::input::kube::watcher::factories::containerlogs {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using client::ContainerInfo;
using client::ContainerRun;
using client::PodInfo;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace pw = pipeline::watcher;

// The defaults describe a healthy first run: running, started and never restarted. State, started
// and restarts are set apart from each other because the factory picks the log file from their
// combination, and tests need mixtures such as a waiting container that has started before.
std::shared_ptr<ContainerInfo> container(const std::string& id, const std::string& name, const std::string& runtime,
                                         const std::string& state = "Running", bool started = true, int restarts = 0) {
  auto c = std::make_shared<ContainerInfo>();
  c->Runtime = runtime;
  c->ID = id;
  c->Name = name;
  c->State = state;
  c->Started = started;
  c->RestartCount = restarts;
  // This path comes back as the tail of the event source: with the product "kubetest" and the id
  // "c1", stdout lines are expected under /kubetest/logs/c1/web/nginx:1/web-0/shop.stdout.
  c->Path = id + "/" + name + "/nginx:1/web-0/shop";
  c->Fields = std::make_shared<pipeline::EventFields>();
  c->Fields->V.insert_or_assign("container_name", name);
  c->Fields->V.insert_or_assign("container_id", id);
  return c;
}

// The namespace, name and uid are fixed, and the fixture's dir() spells the same namespace and
// name into its folder, so a change here must be made there too. Phase "Running" keeps units
// unfinished unless the container's state or a test's change says otherwise.
std::shared_ptr<PodInfo> pod(std::vector<std::shared_ptr<ContainerInfo>> cs,
                             std::map<std::string, std::string> annotations = {}) {
  auto p = std::make_shared<PodInfo>();
  p->ID = "pod-uid";
  p->Name = "web-0";
  p->Namespace = "shop";
  p->Phase = "Running";
  p->Metadata.Annotations = std::move(annotations);
  // Containers are keyed by ID: two given the same ID would leave just the later one in the pod,
  // so tests with several containers use distinct IDs.
  for (auto& c : cs) p->Containers[c->ID] = c;
  return p;
}

// One line as a CRI runtime writes it: time, stream, the tag F for a complete line, then the text.
// The time is the same for all lines, so an expected order of events comes from the files and the
// lines in them, not from their times.
std::string cri(std::string_view stream, std::string_view text) {
  return "2026-12-13T10:00:00.000000001Z " + std::string(stream) + " F " + std::string(text) + "\n";
}

// Appends, so a second call on one path adds lines rather than replacing them. The stream is
// closed on return, which puts the content in the file before a later build opens it.
void write(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << content;
}

// A stand-in for the Docker-tree factory: plans `units` units per container
// whose build answers `handler`.
class dockerFactory final : public pw::Factory {
 public:
  int units = 1;
  // Left null, a planned build succeeds with a null handler, which is how the Docker side says
  // that there is nothing to read yet.
  std::shared_ptr<pw::Handler> handler;
  // The object handed to the latest Plan, kept so that a test can check what the Kubernetes
  // container was turned into.
  std::shared_ptr<const pw::Object> seen;
  std::string Name() const override { return "docker_logs"; }
  core::Result<std::vector<pw::Unit>> Plan(std::shared_ptr<const pw::Object> object) override {
    seen = object;
    std::vector<pw::Unit> out;
    for (int i = 0; i < units; ++i) {
      pw::Unit u;
      u.Key = "docker-" + std::to_string(i);
      u.Fingerprint = "fp";
      u.Source = "/var/lib/docker/containers/x";
      u.GoneWhenAbsent = u.Source;
      u.AbsentIsFinal = true;
      // The handler is copied into the build at planning time. Changing the field later does not
      // reach units already planned, so a test that swaps the handler has to call Plan again.
      u.Build = [h = handler]() -> core::Result<std::shared_ptr<pw::Handler>> { return h; };
      out.push_back(std::move(u));
    }
    return out;
  }
};

// Both draining forms go through Close, so the count covers whichever way the wrapper ends the
// handler, and a handler ended twice shows as 2.
class closeCounter final : public pw::Handler {
 public:
  int closes = 0;
  core::Result<void> Close() override {
    ++closes;
    return {};
  }
  core::Result<void> DrainAndClose() override { return Close(); }
  core::Result<void> DrainAndCloseWithTimeout(core::WallTime) override { return Close(); }
};

class KubeContainerLogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = database::New(false, (tmp_.path() / "db").string(), dbConfig_);
    ASSERT_TRUE(h) << h.error().Message();
    db_ = *h;
    auto store = file::db::NewAckDB(db_, {});
    ASSERT_TRUE(store) << store.error().Message();
    ackDB_ = std::shared_ptr<file::db::SQLiteAckDB>(std::move(*store));
    root_ = (tmp_.path() / "pods").string();
    std::filesystem::create_directories(root_);
    // The default output and "splunk" share one recorder, so events land in splunk_ whether a pod
    // names that output or leaves the choice to the template.
    outputs_->Register("", std::make_shared<output::testing::FakeBuilder>("splunk", splunk_));
    outputs_->Register("splunk", std::make_shared<output::testing::FakeBuilder>("splunk", splunk_));
    outputs_->Register("devnull", std::make_shared<output::testing::FakeBuilder>("devnull", devnull_));
    outputs_->Register("splunk2", broken_);
    // The builder is registered by shared pointer, so the error set here still applies to it. A
    // unit that does not ask for "splunk2" is not affected by it.
    broken_->buildError = core::Error("the second output is down");
  }
  void TearDown() override {
    // The tap set by the stage test holds a reference to a local map of that test. It has to be
    // removed before another test builds a pipeline, or it would write to a map that no longer
    // exists.
    TraceStagesForTest(nullptr);
    // GoogleTest runs TearDown even after a failed assertion in SetUp, so the store may not exist
    // yet. It is closed before the database handle beneath it, and the configuration name is given
    // up last.
    if (ackDB_) (void)ackDB_->Close();
    (void)db_.Close();
    core::database::RemoveConfiguration(dbConfig_);
  }

  // Returns a fresh value on each call, so a test can alter its copy before moving it into the
  // factory. The Docker root stays empty here, which means that no symbolic link of a run file is
  // followed unless a test sets one.
  Settings settings() {
    Settings s;
    s.DockerFactory = docker_;
    s.Product = "kubetest";
    s.Template = pipeline::PipelineBuilder("containerlogs").SetOutputBuilder(outputs_->Get(""));
    s.Root = root_;
    s.Fields = std::make_shared<const pipeline::EventFields>(pipeline::FieldMap{{"node_name", std::string("n1")}});
    // A short interval lets followed files be looked at many times within a test's brief waits;
    // the link test counts on that to show that a warning is not repeated.
    s.PollingInterval = 5ms;
    s.OutputFactory = outputs_;
    s.AckWait = 30s;
    s.MaxFilesPerContainer = 10;
    s.RetainedLogsMinFreeSpacePercent = -1;
    s.AckDB = ackDB_;
    return s;
  }
  // Takes the value without checking the result, which holds because NewFactory never fails.
  std::shared_ptr<pw::Factory> make(Settings s) { return *NewFactory(std::move(s)); }
  // The kubelet's folder for a container of the pod made by pod(): the uid "pod-uid" and the
  // container "web" give <root>/shop_web-0_pod-uid/web. It is a plain string join, so tests can
  // pass another uid to name a different pod folder.
  std::string dir(const std::string& uid, const std::string& container) {
    return (std::filesystem::path(root_) / ("shop_web-0_" + uid) / container).string();
  }

  // Declared first and so destroyed last: the directory outlives the database and the ack store,
  // which keep their files in it.
  testsupport::TempDir tmp_;
  std::string root_;
  std::shared_ptr<output::Factory> outputs_ = output::NewFactory();
  std::shared_ptr<output::testing::RecordingOutput> splunk_ =
      std::make_shared<output::testing::RecordingOutput>("splunk");
  std::shared_ptr<output::testing::RecordingOutput> devnull_ =
      std::make_shared<output::testing::RecordingOutput>("devnull");
  std::shared_ptr<output::testing::FakeBuilder> broken_ = std::make_shared<output::testing::FakeBuilder>(
      "splunk2", std::make_shared<output::testing::RecordingOutput>("splunk2"));
  std::shared_ptr<dockerFactory> docker_ = std::make_shared<dockerFactory>();
  const std::string dbConfig_ = "kube-containerlogs-test";
  core::database::Handle db_;
  std::shared_ptr<file::db::SQLiteAckDB> ackDB_;
};

// A null object has to come back as an error, not as an empty plan, since an empty plan is the
// valid answer for a pod with no logs to read.
TEST_F(KubeContainerLogsTest, NameAndNonPods) {
  auto f = make(settings());
  EXPECT_EQ(f->Name(), "container_logs");
  EXPECT_EQ(f->Plan(nullptr).error().Message(), "invalid type");
}

// The file number follows from the restart count and whether the current run has started. With
// count 2, a started container reads 2.log; one still waiting reads 1.log, the last run that wrote
// anything. With count 0 and no start there is no such run, so a deleted pod gets no unit. A unit
// is finite once its run can write no more: the container ended, or the pod succeeded or was
// deleted.
TEST_F(KubeContainerLogsTest, PlansTheRunsOfEachContainer) {
  auto f = make(settings());
  struct Case {
    std::string name;
    std::shared_ptr<ContainerInfo> c;
    std::function<void(PodInfo&)> change;
    std::string reads;        // file name, "" = no unit
    std::string beforeReads;  // "" = no predecessor
    bool finite = false;
  };
  // The recorded last run is what yields a predecessor unit. The case "restarted once" has a
  // restart count but no such record, and so expects none.
  auto restarted = [](std::shared_ptr<ContainerInfo> c) {
    c->LastRun = std::make_shared<ContainerRun>(ContainerRun{.ID = "old", .Path = "old/path", .Fields = {}});
    return c;
  };
  const std::vector<Case> cases = {
      {"running", container("c1", "web", "containerd"), nullptr, "0.log", "", false},
      {"restart 2 running", restarted(container("c1", "web", "cri-o", "Running", true, 2)), nullptr, "2.log", "1.log",
       false},
      {"restart 2 waiting", restarted(container("c1", "web", "containerd", "Waiting", false, 2)), nullptr, "1.log",
       "1.log", false},
      {"restart 2 waiting, pod deleted", restarted(container("c1", "web", "containerd", "Waiting", false, 2)),
       [](PodInfo& p) { p.Deleted = true; }, "1.log", "1.log", true},
      {"terminated", container("c1", "web", "containerd", "Terminated"), nullptr, "0.log", "", true},
      {"waiting after a start", container("c1", "web", "containerd", "Waiting", true), nullptr, "0.log", "", true},
      {"pod succeeded", container("c1", "web", "containerd"), [](PodInfo& p) { p.Phase = "Succeeded"; }, "0.log", "",
       true},
      {"deleted, never started", container("c1", "web", "containerd", "Waiting", false),
       [](PodInfo& p) { p.Deleted = true; }, "", "", false},
      {"deleted, never started, restarted once", container("c1", "web", "containerd", "Waiting", false, 1),
       [](PodInfo& p) { p.Deleted = true; }, "0.log", "", true},
      {"logs disabled", container("c1", "web", "containerd"),
       [](PodInfo& p) { p.Metadata.Annotations["quorvand.example/web--logs-disabled"] = "true"; }, "", "", false},
  };
  for (const auto& c : cases) {
    auto p = pod({c.c});
    if (c.change) c.change(*p);
    auto units = f->Plan(p);
    ASSERT_TRUE(units) << c.name << ": " << units.error().Message();
    // An empty file name means that no unit is expected, so the checks that look into the first
    // unit have to be skipped.
    if (c.reads.empty()) {
      EXPECT_THAT(*units, IsEmpty()) << c.name;
      continue;
    }
    ASSERT_EQ(units->size(), 1u) << c.name;
    const pw::Unit& u = (*units)[0];
    EXPECT_EQ(u.Key, "web") << c.name;
    EXPECT_EQ(u.Source, dir("pod-uid", "web")) << c.name;
    EXPECT_EQ(u.Reads, dir("pod-uid", "web") + "/" + c.reads) << c.name;
    // The folder is both the source and the path whose absence ends the unit. With legacy support
    // off, that absence counts as final.
    EXPECT_EQ(u.GoneWhenAbsent, u.Source) << c.name;
    EXPECT_TRUE(u.AbsentIsFinal) << c.name;
    EXPECT_EQ(u.Finite, c.finite) << c.name;
    EXPECT_TRUE(u.Build && u.BuildHanded) << c.name;
    if (c.beforeReads.empty()) {
      EXPECT_FALSE(u.Before) << c.name;
    } else {
      // A fatal check, because the lines after it look into the predecessor. It shares the key of
      // the main unit, so both belong to the same container.
      ASSERT_TRUE(u.Before) << c.name;
      EXPECT_EQ(u.Before->Reads, dir("pod-uid", "web") + "/" + c.beforeReads) << c.name;
      EXPECT_EQ(u.Before->Key, "web") << c.name;
    }
  }
}

// Equal input has to give an equal fingerprint, while a restart or a changed annotation has to
// give another one. The first check guards against a fingerprint that differs on each planning and
// would make an unchanged container look changed.
TEST_F(KubeContainerLogsTest, FingerprintFollowsRestartsAndPodMetadata) {
  auto f = make(settings());
  auto fp = [&](int restarts, std::map<std::string, std::string> ann) {
    auto units = f->Plan(pod({container("c1", "web", "containerd", "Running", true, restarts)}, std::move(ann)));
    return (*units)[0].Fingerprint;
  };
  EXPECT_EQ(fp(0, {}), fp(0, {}));
  EXPECT_NE(fp(0, {}), fp(1, {}));
  EXPECT_NE(fp(0, {}), fp(0, {{"quorvand.example/logs-index", "other"}}));
}

// The kubelet names the folder of a static pod after its config hash, not the uid the API server
// reports. A hash that is empty, is "..", or holds a slash cannot name one folder, so the uid is
// used instead.
TEST_F(KubeContainerLogsTest, ConfigHashNamesTheDirectoryOnlyWhenItIsOnePlainComponent) {
  auto f = make(settings());
  struct Case {
    std::string hash;
    std::string uid;
  };
  for (const Case& c : std::vector<Case>{{"abc123-def", "abc123-def"}, {"../x", "pod-uid"}, {"a/b", "pod-uid"},
                                         {"", "pod-uid"}, {"..", "pod-uid"}}) {
    testsupport::LogCapture logs;
    auto units = f->Plan(pod({container("c1", "web", "containerd")},
                             {{"kubernetes.io/config.hash", c.hash}, {"kubernetes.io/config.mirror", c.hash}}));
    ASSERT_TRUE(units);
    ASSERT_EQ(units->size(), 1u);
    EXPECT_EQ((*units)[0].Source, dir(c.uid, "web")) << c.hash;
  }
}

// A container name, pod uid or namespace from the API server is a folder
// below the kubelet's log root: one that climbs out of the pod's folder or
// names another would have its logs shipped under this pod.
TEST_F(KubeContainerLogsTest, NamesThatAreNotOnePlainPathElementAreRefusedOnceWarned) {
  auto f = make(settings());
  // What the names would reach: another pod's folder, a folder beside the
  // log root, and the pod's own folder one level down.
  write(std::filesystem::path(root_) / "x" / "app" / "0.log", cri("stdout", "other pod"));
  write(tmp_.path() / "y" / "app" / "0.log", cri("stdout", "outside"));
  write(std::filesystem::path(dir("pod-uid", "a")) / "b" / "0.log", cri("stdout", "nested"));
  write(std::filesystem::path(dir("pod-uid", "web")) / "0.log", cri("stdout", "own"));
  struct Case {
    std::string name;  // container name
    std::function<void(PodInfo&)> change;
    std::string refused;  // the value the warning quotes
  };
  const std::string abs = (tmp_.path() / "y" / "app").string();
  // The first rows spoil one container's name, the last three the pod itself. The row with a NUL
  // byte gives its length, 5, because a plain literal would end at the NUL and leave the harmless
  // name "app"; its warning shows the byte in escaped form.
  const std::vector<Case> cases = {
      {"../x/app", nullptr, "\"../x/app\""},
      {"../../y/app", nullptr, "\"../../y/app\""},
      {abs, nullptr, "\"" + abs + "\""},
      {"/abs/app", nullptr, "\"/abs/app\""},
      {"a/b", nullptr, "\"a/b\""},
      {"..", nullptr, "\"..\""},
      {".", nullptr, "\".\""},
      {"", nullptr, "\"\""},
      {std::string("app\0x", 5), nullptr, "\"app\\x00x\""},
      {"web", [](PodInfo& p) { p.ID = "../x"; }, "pod uid \"../x\""},
      {"web", [](PodInfo& p) { p.Namespace = "a/b"; }, "namespace \"a/b\""},
      {"web", [](PodInfo& p) { p.Name = ".."; }, "pod name \"..\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refused);
    testsupport::LogCapture logs;
    // The same factory plans an equal pod twice, as it would on repeated updates. The warning is
    // then expected once, so the factory has to remember what it has already told.
    for (int i = 0; i < 2; ++i) {
      auto p = pod({container("c1", c.name, "containerd"), container("c2", "web", "containerd")});
      if (c.change) c.change(*p);
      auto units = f->Plan(p);
      ASSERT_TRUE(units) << units.error().Message();
      // Nothing is planned below a refused name; a plain one beside it is.
      for (const auto& u : *units) {
        EXPECT_EQ(u.Key, "web");
        EXPECT_EQ(u.Reads, dir(p->ID, "web") + "/0.log");
      }
      // A bad pod-level name spoils the folder of both containers, so nothing is planned; a bad
      // container name costs that container alone and leaves "web".
      EXPECT_EQ(units->size(), c.change ? 0u : 1u);
    }
    EXPECT_EQ(logs.Count(c.refused + " given by the API server is not one plain path element"), 1) << logs.Text();
  }
}

// A runtime the factory cannot read is no error of the whole pod: Plan still succeeds and the
// neighbour keeps its unit.
TEST_F(KubeContainerLogsTest, UnsupportedRuntimesAreWarnedAboutAndSkipped) {
  auto f = make(settings());
  testsupport::LogCapture logs;
  auto units = f->Plan(pod({container("c1", "web", "rkt"), container("c2", "db", "containerd")}));
  ASSERT_TRUE(units);
  ASSERT_EQ(units->size(), 1u);
  EXPECT_EQ((*units)[0].Key, "db");
  EXPECT_EQ(logs.Count("WARN", "unsupported container runtime rkt, container c1"), 1);
}

TEST_F(KubeContainerLogsTest, DockerContainersArePlannedByTheDockerFactoryAndWrapped) {
  auto f = make(settings());
  auto inner = std::make_shared<closeCounter>();
  docker_->handler = inner;
  auto* gauge = core::metrics::GetGauge("kubetest_handlers(name=container_logs)", "");
  auto units = f->Plan(pod({container("d1", "web", "docker"), container("c2", "db", "containerd")}));
  ASSERT_TRUE(units);
  ASSERT_EQ(units->size(), 2u);
  // The Docker unit is second although its container was given first, so a unit's place in the
  // plan does not follow the order of the arguments to pod().
  const pw::Unit& u = (*units)[1];
  EXPECT_EQ(u.Key, "web");
  EXPECT_EQ(u.Source, "/var/lib/docker/containers/x");
  EXPECT_TRUE(u.AbsentIsFinal);
  // The wrapper takes over source and absence from the inner unit but has the container's name as
  // key in place of "docker-0". It names no run file and accepts no opened files.
  EXPECT_TRUE(u.Reads.empty());
  EXPECT_FALSE(u.BuildHanded);
  // The Docker factory receives its own kind of container object, not the Kubernetes one; the cast
  // yields null if the conversion is lost.
  auto seen = std::dynamic_pointer_cast<const input::docker::client::ContainerInfo>(docker_->seen);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->ID, "d1");
  EXPECT_TRUE(seen->Running);

  const int64_t before = gauge->Get().Value;
  auto h = u.Build();
  ASSERT_TRUE(h) << h.error().Message();
  ASSERT_TRUE(*h);
  EXPECT_EQ(gauge->Get().Value, before + 1);
  ASSERT_TRUE((*h)->Close());
  // One close of the wrapper reaches the inner handler exactly once and lowers the gauge again; a
  // path that skipped either would leak a handler or leave the gauge too high.
  EXPECT_EQ(inner->closes, 1);
  EXPECT_EQ(gauge->Get().Value, before);

  // No handler yet from the Docker unit: retried while running, nothing to
  // do once finished.
  docker_->handler = nullptr;
  // Planned anew because the earlier unit still holds the old handler. The same null answer now
  // gives two outcomes: an error while the container runs, so that the build is tried again, and
  // success with no handler once it has terminated, since no log will come.
  units = f->Plan(pod({container("d1", "web", "docker")}));
  auto none = (*units)[0].Build();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "the logs of container pod-uid/web are not there yet");
  units = f->Plan(pod({container("d1", "web", "docker", "Terminated")}));
  none = (*units)[0].Build();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// One container must map to one unit, as its name is the unit's key; two would share the key
// "web". The container is dropped with a warning, and the rest of the pod is still planned.
TEST_F(KubeContainerLogsTest, TwoDockerUnitsForOneContainerSkipOnlyThatContainer) {
  auto f = make(settings());
  docker_->units = 2;
  testsupport::LogCapture logs;
  auto units = f->Plan(pod({container("d1", "web", "docker"), container("c2", "db", "containerd")}));
  ASSERT_TRUE(units);
  ASSERT_EQ(units->size(), 1u);
  EXPECT_EQ((*units)[0].Key, "db");
  EXPECT_EQ(logs.Count("WARN",
                       "failed to plan the logs of container d1. the docker factory planned 2 units for one container"),
            1);
}

TEST_F(KubeContainerLogsTest, ReadsTheKubeletFilesWithStreamSourcesAndCountsTheHandler) {
  auto f = make(settings());
  auto c = container("c1", "web", "containerd");
  const std::string d = dir("pod-uid", "web");
  // A rotated generation beside the live file. Its two lines are expected before the live file's
  // "three", so older generations are read first, and both streams of one file keep their order.
  write(d + "/0.log.20261213-100000", cri("stdout", "one") + cri("stderr", "two"));
  write(d + "/0.log", cri("stdout", "three"));
  auto* gauge = core::metrics::GetGauge("kubetest_handlers(name=container_logs)", "");
  auto* used = core::metrics::GetCounter("kube_containerd_used", "");
  const int64_t g0 = gauge->Get().Value;
  const auto u0 = used->Get().Value;

  auto units = f->Plan(pod({c}));
  auto h = (*units)[0].Build();
  ASSERT_TRUE(h) << h.error().Message();
  ASSERT_TRUE(*h);
  EXPECT_EQ(gauge->Get().Value, g0 + 1);
  EXPECT_EQ(used->Get().Value, u0 + 1);
  // Reading goes on after Build returns, so the test waits for all three events before it closes
  // the handler and looks at the recorder.
  ASSERT_TRUE(splunk_->WaitPublished(3, 30s)) << splunk_->Published();
  ASSERT_TRUE((*h)->Close());
  EXPECT_EQ(gauge->Get().Value, g0);

  std::vector<std::string> got;
  for (const Event* e : splunk_->Events()) {
    got.push_back(e->Message.str() + "|" + e->Annotations.Source);
    ASSERT_TRUE(e->BaseFields);
  }
  // The source is made per event: a common stem from product and container path, then the line's
  // stream as suffix. That is why lines of the same file differ in their source.
  const std::string src = "/kubetest/logs/c1/web/nginx:1/web-0/shop";
  EXPECT_THAT(got, ElementsAre("one|" + src + ".stdout", "two|" + src + ".stderr", "three|" + src + ".stdout"));
}

// The folder is not created here. For a running container that is an error, which asks for another
// attempt; for a terminated one Build succeeds with a null handler, so callers must test the
// handler as well as the result.
TEST_F(KubeContainerLogsTest, MissingLogsAreRetriedWhileRunningAndNothingOnceFinished) {
  auto f = make(settings());
  auto units = f->Plan(pod({container("c1", "web", "containerd")}));
  auto h = (*units)[0].Build();
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Message(),
            "the logs of container pod-uid/web are not there at " + dir("pod-uid", "web"));
  units = f->Plan(pod({container("c1", "web", "containerd", "Terminated")}));
  h = (*units)[0].Build();
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_FALSE(*h);
}

// A pod deleted before it was built: its run's log is opened as the
// deletion comes, and read after the kubelet removed its folder. A link in
// the log's place, and a missing log, are not opened.
TEST_F(KubeContainerLogsTest, ARunOpenedEarlyIsReadAfterItsFolderWentAndLinksAreNotOpened) {
  auto f = make(settings());
  const std::string d = dir("pod-uid", "web");
  write(d + "/0.log", cri("stdout", "written before the deletion"));
  auto units = f->Plan(pod({container("c1", "web", "containerd", "Terminated")}));
  ASSERT_TRUE(units);
  ASSERT_TRUE((*units)[0].OpenRun);
  auto logs = (*units)[0].OpenRun();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].Path, d + "/0.log");
  // Removes the whole pod folder, as the kubelet does. On POSIX systems an open descriptor keeps
  // the removed file's content readable, which is why the run is opened before this step.
  std::filesystem::remove_all(std::filesystem::path(d).parent_path());
  auto h = (*units)[0].BuildHanded(logs);
  // The descriptor stays the caller's, who closes it: closed twice, its
  // number, taken again meanwhile, would be another reader's.
  EXPECT_NE(::fcntl(logs[0].File.Get(), F_GETFD), -1);
  pipeline::CloseLogs(logs);
  ASSERT_TRUE(h) << h.error().Message();
  ASSERT_TRUE(*h);
  ASSERT_TRUE(splunk_->WaitPublished(1, 30s));
  EXPECT_EQ(splunk_->Events()[0]->Message.str(), "written before the deletion");
  ASSERT_TRUE((*h)->Close());
  // The source is gone: the close returns at once and the pipeline reads
  // on in the background to the end of what it holds open, writing its
  // positions to the ack store until Done closes. The store is closed with
  // the fixture, so the test waits for it, as the watcher does.
  auto* done = dynamic_cast<pw::DoneHandler*>(h->get());
  ASSERT_NE(done, nullptr);
  done->Done().Wait();

  // Two ways to get nothing: first the folder is gone, then the name exists but is a link. The
  // link's target is a readable file, so the empty answer comes from the refusal to follow it and
  // not from a failed open.
  EXPECT_TRUE((*units)[0].OpenRun().empty());
  write(tmp_.path() / "elsewhere.log", cri("stdout", "not the pod's"));
  std::filesystem::create_directories(d);
  std::filesystem::create_symlink(tmp_.path() / "elsewhere.log", d + "/0.log");
  EXPECT_TRUE((*units)[0].OpenRun().empty());
}

// The outputs are built in the order the annotation lists them, so the first is already open when
// the second fails. The build has to close it before returning the error, or each new attempt
// would leave another open output behind.
TEST_F(KubeContainerLogsTest, AFailingSecondOutputClosesTheFirst) {
  auto f = make(settings());
  write(dir("pod-uid", "web") + "/0.log", cri("stdout", "x"));
  auto units =
      f->Plan(pod({container("c1", "web", "containerd")}, {{"quorvand.example/logs-output", "splunk,splunk2"}}));
  ASSERT_TRUE(units);
  const int closesBefore = splunk_->Closes();
  auto h = (*units)[0].Build();
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Message(), "the second output is down");
  EXPECT_EQ(splunk_->Closes(), closesBefore + 1);
}

TEST_F(KubeContainerLogsTest, StagesRunInTheirOrderAndDevNullKeepsOnlyTimeCorrectionAndThruput) {
  Settings s = settings();
  // Without an age limit and a throughput limit, the two stages that the devnull case expects to
  // keep would have nothing to do. Both are set so that the two traces can be compared.
  s.TooOldEvents = 24h;
  s.ThruputPerSecond = 1 << 20;
  auto f = make(std::move(s));
  write(dir("pod-uid", "web") + "/0.log", cri("stdout", "x"));
  std::map<std::string, std::vector<TracedStage>> traces;
  // Traces are stored by output name, so each build of the loop below fills its own entry. The map
  // is captured by reference and is read only after both handlers were closed.
  TraceStagesForTest([&](const std::string& output, std::vector<TracedStage> stages) { traces[output] = stages; });

  for (const std::string out : {"splunk", "devnull"}) {
    auto units = f->Plan(pod({container("c1", "web", "containerd")}, {{"quorvand.example/logs-output", out}}));
    auto h = (*units)[0].Build();
    ASSERT_TRUE(h) << h.error().Message();
    ASSERT_TRUE((*h)->Close());
  }
  // The matcher compares the full sequence, so an added, missing or moved stage fails here. The
  // parser has to come first because the later stages work on the message it takes out of the CRI
  // line.
  EXPECT_THAT(traces["splunk"],
              ElementsAre(TracedStage{0, "crio_parser"}, TracedStage{0, "stages"}, TracedStage{0, "source_pipe"},
                          TracedStage{0, "overrides"}, TracedStage{0, "timecorrection"}, TracedStage{0, "fold"},
                          TracedStage{101, "repeat"}, TracedStage{300, "patterns"}, TracedStage{0, "thruput"}));
  EXPECT_THAT(traces["devnull"], ElementsAre(TracedStage{0, "timecorrection"}, TracedStage{0, "thruput"}));
}

// The kubelet links a run's file to the container's json log under the
// Docker root (a CRI shim); a run file linking to another container's log
// is not read, and the one WARN names the link and where it leads.
TEST_F(KubeContainerLogsTest, ARunFileLinkingToAnotherContainersLogIsRefusedWithOneWarning) {
  testsupport::LogCapture logs;
  const std::filesystem::path docker = tmp_.path() / "docker";
  write(docker / "c1" / "c1-json.log", R"({"log":"own\n","stream":"stdout","time":"2024-03-01T10:00:02Z"})" "\n");
  write(docker / "c2" / "c2-json.log", R"({"log":"SECRET\n","stream":"stdout","time":"2024-03-01T10:00:02Z"})" "\n");
  const std::string d = dir("pod-uid", "web");
  std::filesystem::create_directories(d);
  std::filesystem::create_symlink(docker / "c2" / "c2-json.log", d + "/0.log");
  Settings s = settings();
  // With a Docker root set, a link may be followed if it leads to the container's own log. The
  // refusal is thus due to the target c2 not matching the container c1, not to links being off
  // altogether.
  s.DockerRoot = docker.string();
  auto f = make(std::move(s));
  auto units = f->Plan(pod({container("c1", "web", "containerd")}));
  ASSERT_TRUE(units);
  auto h = (*units)[0].Build();
  ASSERT_TRUE(h) << h.error().Message();
  ASSERT_TRUE(*h);
  // Looked at again and again: still one warning.
  for (int i = 0; i < 100 && logs.CountLevel("WARN") == 0; ++i) std::this_thread::sleep_for(10ms);
  // At a polling interval of 5 ms this leaves room for about twenty more looks at the link, enough
  // for a repeated warning or a late event to show up.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE((*h)->Close());
  EXPECT_EQ(splunk_->Published(), 0);
  EXPECT_EQ(logs.Count(d + "/0.log is a symbolic link to " + (docker / "c2" / "c2-json.log").string()), 1)
      << logs.Text();
  EXPECT_EQ(logs.CountLevel("WARN"), 1) << logs.Text();
}


// Through the Docker factory (runtime docker), whose build finds the
// container's own log not there yet: a run file of the kubelet linking to
// another container's json log is told once, with its target; one linking
// to the container's own log is nothing to tell.
TEST_F(KubeContainerLogsTest, ADockerRunFileLinkingToAnotherContainersLogIsToldOnce) {
  testsupport::LogCapture logs;
  const std::filesystem::path docker = tmp_.path() / "docker";
  const std::string d = dir("pod-uid", "web");
  std::filesystem::create_directories(d);
  Settings s = settings();
  s.DockerRoot = docker.string();
  auto f = make(std::move(s));
  docker_->handler = nullptr;

  // Neither log under the Docker root is created in this test, so both links dangle. The check
  // therefore goes by the path a link holds and works before the target exists.
  std::filesystem::create_symlink(docker / "d1" / "d1-json.log", d + "/0.log");
  for (int i = 0; i < 3; ++i) {
    auto units = f->Plan(pod({container("d1", "web", "docker")}));
    ASSERT_TRUE(units);
    auto none = (*units)[0].Build();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().Message(), "the logs of container pod-uid/web are not there yet");
  }
  EXPECT_EQ(logs.CountLevel("WARN"), 0) << logs.Text();

  // The old link has to go first, since creating a link fails where the name is taken. The factory
  // stays the same, so the rounds without a warning must not keep it from telling about the new
  // target.
  std::filesystem::remove(d + "/0.log");
  std::filesystem::create_symlink(docker / "d2" / "d2-json.log", d + "/0.log");
  for (int i = 0; i < 3; ++i) {
    auto units = f->Plan(pod({container("d1", "web", "docker")}));
    ASSERT_TRUE(units);
    auto none = (*units)[0].Build();
    ASSERT_FALSE(none);
  }
  EXPECT_EQ(logs.Count("WARN", "the kubelet's run file " + d + "/0.log of container pod-uid/web is a symbolic link to " +
                                   (docker / "d2" / "d2-json.log").string() +
                                   ", which is not the container's own log " + (docker / "d1" / "d1-json.log").string() +
                                   "; it is not read"),
            1)
      << logs.Text();
  // The total is checked besides the exact text, so a second warning in other words would fail as
  // well.
  EXPECT_EQ(logs.CountLevel("WARN"), 1) << logs.Text();
}

}}  // namespace
}  // namespace quorvand::pipeline::input::kube::watcher::factories::containerlogs
