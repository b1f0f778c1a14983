/*
 * Runs the application-log factory against a fake Kubernetes API server and a temporary tree that
 * holds a kubelet directory and a host root. The tests go the way a pod goes: Plan turns its
 * annotations and volumes into units, resolve finds the directory to read, setup opens the ack
 * database and starts an instance, and eventBase with addPipes shape the events. One base fixture
 * holds the directories, API server, recording output and clock, and derived fixtures add claims
 * or a database on the volume. Tests that wait for published events replace the fake clock with a
 * null one, so that reading runs in real time.
 */
#include "pipeline/input/kube/watcher/factories/applogs/applogs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <nlohmann/json.hpp>

#include "core/database/configuration.h"
#include "core/filelock/filelock.h"
#include "core/kubernetes/api/client.h"
#include "database/database.h"
#include "pipeline/input/file/db/raw_ack_db.h"
#include "pipeline/input/kube/client/client_testutil.h"
#include "pipeline/input/kube/client/kubelet_dir.h"
#include "pipeline/input/kube/watcher/factories/applogs/internal.h"
#include "pipeline/output/factory.h"
#include "pipeline/output/testing/fakes.h"
#include "pipeline/running_pipeline.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace quorvand::pipeline::input::kube::watcher::factories::applogs {
namespace { inline namespace QUORVAND_UNITY_ID {

namespace fs = std::filesystem;
namespace pw = quorvand::pipeline::watcher;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testsupport::kubeapi::FakeAPIServer;
using namespace std::chrono_literals;

// Prepended by pod() to the keys it is given, so tests write "volume.1-logs-name" for short.
// Annotations of Kubernetes itself, such as config.hash, must be set on the pod directly or they
// would get this prefix too.
constexpr const char* kPrefix = "quorvand.example/";

void mkdirs(const fs::path& p) { fs::create_directories(p); }

// Opens in append mode: a second call on the same path makes the file grow, as a log does, and a
// call with empty content creates the file without harming what is there.
void writeFile(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::app) << content;
}

// Shared state for the tests below. Each test gets a fresh fixture, so directories, API objects
// and recorded events do not carry over from one to the next.
class AppLogsTest : public ::testing::Test {
 protected:
  // The resource kinds are registered before the client is made from the server. A derived fixture
  // that overrides this must call it first, since kubelet_ and host_ are empty until then.
  void SetUp() override {
    api_.AddResource(client::testing::Kind("", "PersistentVolumeClaim", "persistentvolumeclaims"));
    // Persistent volumes and nodes belong to no namespace in Kubernetes; they are the two kinds
    // registered with the extra false.
    api_.AddResource(client::testing::Kind("", "PersistentVolume", "persistentvolumes", false));
    api_.AddResource(client::testing::Kind("", "Node", "nodes", false));
    api_.AddResource(client::testing::Kind("", "Pod", "pods"));
    client_ = client::testing::ClientFor(api_);
    kubelet_ = tmp_.path() / "kubelet";
    host_ = tmp_.path() / "host";
    mkdirs(kubelet_);
    mkdirs(host_);
    outputs_ = output::NewFactory();
    out_ = std::make_shared<output::testing::RecordingOutput>("out");
    // Four names lead to one recording output, so out_ counts events whichever was chosen. The
    // builders differ in the name they report: "hec" reports "splunk" and "null" reports
    // "devnull", and the field tests depend on those names.
    outputs_->Register("", std::make_shared<output::testing::FakeBuilder>("out", out_));
    outputs_->Register("es", std::make_shared<output::testing::FakeBuilder>("elasticsearch", out_));
    outputs_->Register("hec", std::make_shared<output::testing::FakeBuilder>("splunk", out_));
    outputs_->Register("null", std::make_shared<output::testing::FakeBuilder>("devnull", out_));
  }

  // Builds a factory from defaults that suit the temporary tree. The result is cast to the
  // concrete type because the tests call resolve and setup on it as well as Plan.
  std::shared_ptr<factory> make(const std::function<void(Settings&)>& change = nullptr) {
    Settings s;
    s.Product = "kubernetes";
    s.Pipeline = PipelineBuilder("applogs").SetOutputBuilder(outputs_->Get(""));
    s.Root = host_.string();
    s.KubeletRoot = kubelet_.string();
    // Files need the .log ending to be picked up unless an annotation gives another pattern; the
    // symlink tests rely on this to keep a .txt file from being read directly.
    s.DefaultGlob = "*.log";
    s.WalkerMaxDepth = 16;
    // Polling and walking every few milliseconds keeps the tests that wait for events short.
    s.PollingInterval = 10ms;
    s.WalkingInterval = 20ms;
    s.AckWait = 1s;
    s.FileInputBufferSize = 4096;
    s.FileInputLineMaxSize = 1 << 20;
    s.FileInputChecksumSize = 64;
    s.FileInputMaxFiles = 100;
    s.OutputFactory = outputs_;
    s.AckWriteInterval = 0s;
    // Null in these tests, so a volume that does not ask for its own database has nowhere to keep
    // its positions.
    s.AckDB = ackDB_;
    // The factory gets a pointer into the fixture and must not outlive it. DatabaseTest's f_ meets
    // this because members of a derived class are destroyed before those of its base.
    s.Clock = &clock_;
    // Runs after the defaults are set, so a test can override any of them, the clock included.
    if (change) change(s);
    auto f = NewFactory(client_, std::move(s));
    EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().Message());
    return std::static_pointer_cast<factory>(*f);
  }

  // A running pod with one container mounting each volume.
  std::shared_ptr<client::PodInfo> pod(std::map<std::string, std::string> annotations,
                                       std::vector<client::VolumeInfo> volumes, std::string uid = "uid-1") {
    // The pod starts out Running and not deleted; tests for ended or deleted pods change Phase or
    // Deleted afterwards.
    auto p = std::make_shared<client::PodInfo>();
    p->ID = uid;
    p->Name = "web";
    p->Namespace = "ns";
    p->NodeName = "node-1";
    p->Phase = "Running";
    p->Metadata.Fields = std::make_shared<EventFields>();
    p->Metadata.Fields->V["pod_name"] = std::string("web");
    auto c = std::make_shared<client::ContainerInfo>();
    c->ID = "c1";
    c->Name = "app";
    c->State = "Running";
    c->Fields = std::make_shared<EventFields>();
    c->Fields->V["container_name"] = std::string("app");
    // The key must equal the container id written into each volume below, since that is what ties
    // a volume to this container.
    p->Containers["c1"] = c;
    for (auto& [k, v] : annotations) p->Metadata.Annotations[kPrefix + k] = v;
    for (auto& v : volumes) {
      // Overwrites whatever containers the caller listed, so every volume is mounted by c1.
      v.Containers = {"c1"};
      // Volumes are keyed by name: of two with the same name the later one would replace the
      // earlier.
      p->Volumes[v.Name] = std::make_shared<client::VolumeInfo>(v);
    }
    return p;
  }

  // Gets the log settings by having a throwaway pod parse the annotations, so tests use the same
  // parser as Plan. The name is the number inside the keys: "volume.1-logs-name" is found under
  // "1", and annotations without that number leave nothing to look up.
  DefinitionApplicationLogs def(std::map<std::string, std::string> annotations, const std::string& name = "1") {
    auto p = pod(std::move(annotations), {});
    return p->GetConfiguration().at("").Volume.at(name).Logs;
  }

  // Mirrors the kubelet's layout, pods/<uid>/volumes/<plugin>/<volume>, and returns the part up to
  // "volumes" without creating it.
  fs::path podsDir(const std::string& uid) const { return kubelet_ / "pods" / uid / "volumes"; }

  // Declared first and so destroyed last: the directory is still there while the client and the
  // factories' shared objects are torn down.
  testsupport::TempDir tmp_;
  FakeAPIServer api_;
  std::shared_ptr<core::kubernetes::api::Client> client_;
  fs::path kubelet_, host_;
  std::shared_ptr<output::Factory> outputs_;
  std::shared_ptr<output::testing::RecordingOutput> out_;
  // No test assigns this, which is what NoOnVolumeDatabaseWritesNothingThere counts on.
  std::shared_ptr<file::db::FileAckDB> ackDB_;
  // Moves when a test advances it, which lets the hourly warning limit be checked without waiting.
  core::FakeClock clock_;
};

// ---- Plan ----

TEST_F(AppLogsTest, PlanOrdersUnitsByKeyAndSkipsDisabledAndUnnamed) {
  auto f = make();
  // Entries 10 and 2 are complete and name the same volume. Entry 3 is named but disabled, and
  // entry 4 has a glob but no volume name, so neither of those becomes a unit.
  auto p = pod({{"volume.10-logs-name", "data"},
                {"volume.2-logs-name", "data"},
                {"volume.3-logs-name", "data"},
                {"volume.3-logs-disabled", "true"},
                {"volume.4-logs-glob", "*.txt"}},
               {{.Name = "data", .Type = "emptyDir"}});
  auto units = f->Plan(p);
  ASSERT_TRUE(units.has_value()) << units.error().Message();
  std::vector<std::string> keys;
  for (const auto& u : *units) keys.push_back(u.Key);
  // Keys are ordered as text, not as numbers: "10" comes before "2" because '1' sorts before '2'.
  EXPECT_THAT(keys, ElementsAre("10", "2"));
  const auto& u = (*units)[0];
  // The source is the pod's directory id and the volume name with a NUL byte between them. It is
  // joined with + because a plain string literal would end at the NUL when turned into a
  // std::string.
  EXPECT_EQ(u.Source, std::string("uid-1") + '\0' + "data");
  EXPECT_EQ(u.GoneWhenAbsent, (podsDir("uid-1") / "kubernetes.io~empty-dir" / "data").string());
  // An emptyDir's path is fully known from the plan, so its absence is final; the claim in
  // ConfigHashNamesTheKubeletDirectoriesButNotTheClaims shows the other case.
  EXPECT_TRUE(u.AbsentIsFinal);
  EXPECT_FALSE(u.Finite);
  // The two units have the same pod, volume and settings and differ in their key alone, so the key
  // has to enter the fingerprint.
  EXPECT_NE((*units)[0].Fingerprint, (*units)[1].Fingerprint);

  // A volume without annotations is not an error: the plan succeeds and is empty.
  auto none = f->Plan(pod({}, {{.Name = "data", .Type = "emptyDir"}}));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

// Plan accepts the general Object type, so it has to check for a pod itself; anything else comes
// back as an error value.
TEST_F(AppLogsTest, PlanOfAnotherObjectFails) {
  struct other final : pw::Object {
    std::string Key() const override { return "x"; }
  };
  auto r = make()->Plan(std::make_shared<other>());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "invalid type for app logs factory");
}

// The annotation names a volume the pod does not list, so there is no unit, and the warning has to
// explain why. The explanation comes from the pod's UnreadVolumes, keyed by volume name.
TEST_F(AppLogsTest, UnreadVolumeWarnedOncePerHourPerPodAndVolume) {
  struct Case {
    // No value means that UnreadVolumes stays unset, which gives the "not attached" text. An empty
    // string is different: the volume is recorded, but without a source name to report.
    std::optional<std::string> reason;
    std::string want;
  };
  const Case cases[] = {
      {"image", "volume img of pod uid-1 is an image volume: read-only content"},
      {"hostPath", "volume img of pod uid-1 is a hostPath that is not a directory"},
      {"", "volume img of pod uid-1 is declared with a source quorvand does not read logs from"},
      {"configMap", "volume img of pod uid-1 is declared as configMap, which quorvand does not read logs from; it reads "
                    "emptyDir"},
      {std::nullopt, "volume is not attached with name img to pod uid-1"},
  };
  for (const auto& c : cases) {
    testsupport::LogCapture logs("quorvand/pipeline/input/kube", "debug");
    // All cases use the same pod uid and volume name, so each gets its own factory and log capture
    // and its counts stand for that case alone.
    auto f = make();
    auto p = pod({{"volume.1-logs-name", "img"}}, {});
    if (c.reason) p->UnreadVolumes = std::make_shared<client::StringMap>(client::StringMap{{"img", *c.reason}});
    // The fake clock stands still here, so three plans fall at the same instant and may produce a
    // single warning between them.
    for (int i = 0; i < 3; ++i) {
      auto units = f->Plan(p);
      ASSERT_TRUE(units.has_value());
      EXPECT_TRUE(units->empty());
    }
    EXPECT_EQ(logs.Count(c.want), 1) << logs.Text();
    // One minute past the hour lets the warning out again, taking the count from 1 to 2.
    clock_.Advance(61min);
    ASSERT_TRUE(f->Plan(p).has_value());
    EXPECT_EQ(logs.Count(c.want), 2) << logs.Text();
  }
}

// The kubelet keeps a static pod's directories under the config hash, while the API shows the
// mirror pod under another uid. Paths and source of the emptyDir therefore use hash-1, not uid-1.
TEST_F(AppLogsTest, ConfigHashNamesTheKubeletDirectoriesButNotTheClaims) {
  auto f = make();
  auto p = pod({{"volume.1-logs-name", "data"}, {"volume.2-logs-name", "claim"}},
               {{.Name = "data", .Type = "emptyDir"}, {.Name = "claim", .Type = "persistentVolumeClaim"}});
  // Set directly on the map because pod() would put kPrefix in front.
  p->Metadata.Annotations["kubernetes.io/config.hash"] = "hash-1";
  p->Metadata.Annotations["kubernetes.io/config.mirror"] = "hash-1";
  auto units = f->Plan(p);
  ASSERT_TRUE(units.has_value());
  ASSERT_EQ(units->size(), 2u);
  EXPECT_EQ((*units)[0].Source, std::string("hash-1") + '\0' + "data");
  EXPECT_EQ((*units)[0].GoneWhenAbsent, (podsDir("hash-1") / "kubernetes.io~empty-dir" / "data").string());
  // A claim's plugin directory is not known when planning, so the unit watches the whole volumes
  // directory. It stays under uid-1, and its absence is not final.
  EXPECT_EQ((*units)[1].GoneWhenAbsent, podsDir("uid-1").string());
  EXPECT_FALSE((*units)[1].AbsentIsFinal);

  // Created only now: Plan above worked without the directory, whereas resolve reports an error
  // for a live pod when it is missing.
  mkdirs(podsDir("hash-1") / "kubernetes.io~empty-dir" / "data");
  auto where = f->resolve(*p, def({{"volume.1-logs-name", "data"}}), *p->Volumes.at("data"));
  ASSERT_TRUE(where.has_value()) << where.error().Message();
  ASSERT_TRUE(where->has_value());
  EXPECT_EQ((*where)->watchedRoot, (podsDir("hash-1") / "kubernetes.io~empty-dir" / "data").string());
}

// A pod that names another pod's uid as its config.hash (and as its
// config.mirror, to pass for a static pod's mirror) reads its own folders
// once the watcher knows that pod, and its unit is planned anew: another
// source and fingerprint.
TEST_F(AppLogsTest, AConfigHashNamingAnotherPodOfTheNodeNamesNoFolder) {
  // Captures from before the first Plan, so the count at the end covers the whole course of the
  // test.
  testsupport::LogCapture logs;
  auto f = make();
  auto book = std::make_shared<client::KubeletPods>();
  auto mallory = pod({{"volume.1-logs-name", "data"}}, {{.Name = "data", .Type = "emptyDir"}}, "mallory-uid");
  mallory->Metadata.Annotations["kubernetes.io/config.hash"] = "bank-uid";
  mallory->Metadata.Annotations["kubernetes.io/config.mirror"] = "bank-uid";
  mallory->NodePods = book;
  // The first pod is entered in the book alone, so nothing there contradicts its claim to
  // "bank-uid" yet and the plan below still uses the hash.
  book->Put(mallory, true);
  auto before = f->Plan(mallory);
  ASSERT_TRUE(before.has_value());
  ASSERT_EQ(before->size(), 1u);
  EXPECT_EQ((*before)[0].Source, std::string("bank-uid") + '\0' + "data");

  auto bank = pod({}, {{.Name = "data", .Type = "emptyDir"}}, "bank-uid");
  // Put hands back the pods whose directories have to be judged anew now that this one is known.
  // The first pod is among them because its hash equals the new pod's uid.
  auto again = book->Put(bank, true);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]->ID, "mallory-uid");
  auto after = f->Plan(mallory);
  ASSERT_TRUE(after.has_value());
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0].Source, std::string("mallory-uid") + '\0' + "data");
  EXPECT_EQ((*after)[0].GoneWhenAbsent, (podsDir("mallory-uid") / "kubernetes.io~empty-dir" / "data").string());
  EXPECT_NE((*after)[0].Fingerprint, (*before)[0].Fingerprint);

  // Both directories exist, so the root found below shows which id resolve chose, not merely which
  // directory happened to be there.
  mkdirs(podsDir("bank-uid") / "kubernetes.io~empty-dir" / "data");
  mkdirs(podsDir("mallory-uid") / "kubernetes.io~empty-dir" / "data");
  auto where = f->resolve(*mallory, def({{"volume.1-logs-name", "data"}}), *mallory->Volumes.at("data"));
  ASSERT_TRUE(where.has_value()) << where.error().Message();
  ASSERT_TRUE(where->has_value());
  EXPECT_EQ((*where)->watchedRoot, (podsDir("mallory-uid") / "kubernetes.io~empty-dir" / "data").string());
  // Plan and resolve both turned the hash down after the second pod arrived, yet it is reported
  // once.
  EXPECT_EQ(logs.Count("annotation kubernetes.io/config.hash value \"bank-uid\" is the uid of another pod"), 1)
      << logs.Text();
}

// A pod in phase Succeeded writes no more, so its unit is marked Finite; the Running pod in the
// first plan test has it false.
TEST_F(AppLogsTest, EndedPodsAreFinite) {
  auto f = make();
  auto p = pod({{"volume.1-logs-name", "data"}}, {{.Name = "data", .Type = "emptyDir"}});
  p->Phase = "Succeeded";
  auto units = f->Plan(p);
  ASSERT_TRUE(units.has_value());
  ASSERT_EQ(units->size(), 1u);
  EXPECT_TRUE((*units)[0].Finite);
}

// ---- Resolution ----

TEST_F(AppLogsTest, EmptyDirAndHostPathAndAbsentCases) {
  // The calls below show the three outcomes of resolve: an error when the volume should be there
  // but is not, success without a value when there is nothing to read, and success with the
  // directories to use.
  auto f = make();
  auto p = pod({}, {});
  client::VolumeInfo empty{.Name = "data", .Type = "emptyDir"};
  auto d = def({{"volume.1-logs-name", "data"}});

  // The pod is live and its directory has not been made, which counts as a failure so that the
  // volume can be tried again.
  auto missing = f->resolve(*p, d, empty);
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().Message(), HasSubstr("volume data of pod uid-1 is not there at"));

  p->Deleted = true;
  // The same missing directory is no failure once the pod is deleted: nothing will appear there
  // any more, so the result is empty.
  auto deleted = f->resolve(*p, d, empty);
  ASSERT_TRUE(deleted.has_value());
  EXPECT_FALSE(deleted->has_value());

  p->Deleted = false;
  mkdirs(podsDir("uid-1") / "kubernetes.io~empty-dir" / "data");
  auto there = f->resolve(*p, d, empty);
  ASSERT_TRUE(there.has_value());
  ASSERT_TRUE(there->has_value());
  // For an emptyDir the log files and the on-volume database share one directory; the CSI test
  // below shows them apart.
  EXPECT_EQ((*there)->databaseRoot, (*there)->watchedRoot);

  mkdirs(host_ / "var" / "app");
  // A host path is taken relative to Settings.Root even though it is absolute: "/var/app" becomes
  // <host_>/var/app.
  auto hp = f->resolve(*p, d, {.Name = "h", .Type = "hostPath", .HostPath = "/var/app"});
  ASSERT_TRUE(hp.has_value());
  ASSERT_TRUE(hp->has_value());
  EXPECT_EQ((*hp)->watchedRoot, (host_ / "var" / "app").string());

  // The message names the volume that was passed in, "x", although the settings in d were parsed
  // for "data".
  auto odd = f->resolve(*p, d, {.Name = "x", .Type = "secret"});
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().Message(), "unsupported volume type secret, volume x, pod uid-1");
}

// CSI keeps the data in a "mount" folder below the volume's directory. Reading normally starts in
// that folder, so patterns need not mention it; a pattern that does spell out "mount/" is still
// served by starting one level higher, with a warning to drop the prefix.
TEST_F(AppLogsTest, CSIMountRule) {
  const fs::path csi = podsDir("uid-1") / "kubernetes.io~csi" / "vol";
  struct Case {
    std::map<std::string, std::string> annotations;
    // Sets IgnoreCSIMountFolderForDiscovery, which starts at the upper directory whatever the
    // pattern says and gives no warning.
    bool ignore;
    // True when reading should start at the volume's CSI directory, false when it should start at
    // "mount" below it.
    bool atCSIDir;
    std::string warning;  // the pattern named in the warning; empty: none
  };
  // The match rows probe what counts as the prefix. "(?i)MOUNT/x" counts through its case flag and
  // "mount(/a|/b)" although the slash sits inside the group. "mountain/x" does not, as the folder
  // name must be whole, nor does a bare "mount" without a slash.
  const Case cases[] = {
      {{{"volume.1-logs-match", R"(^mount/.*\.log$)"}}, false, true, "match"},
      {{{"volume.1-logs-match", "(?i)MOUNT/x"}}, false, true, "match"},
      {{{"volume.1-logs-match", "mount(/a|/b)"}}, false, true, "match"},
      {{{"volume.1-logs-match", "mountain/x"}}, false, false, ""},
      {{{"volume.1-logs-match", "mnt/x"}}, false, false, ""},
      {{{"volume.1-logs-match", "mount"}}, false, false, ""},
      {{{"volume.1-logs-glob", "mount/*.log"}}, false, true, "glob"},
      {{{"volume.1-logs-glob", "*.log"}}, false, false, ""},
      {{{"volume.1-logs-glob", "mount/*.log"}}, true, true, ""},
      {{{"volume.1-logs-match", "^x"}}, true, true, ""},
  };
  auto p = pod({}, {});
  client::VolumeInfo v{.Name = "vol", .Type = "csi"};
  {
    auto f = make();
    // Made without "mount" at first: the CSI directory alone does not make the volume present, and
    // the error names the missing subfolder.
    mkdirs(csi);
    auto r = f->resolve(*p, def({{"volume.1-logs-name", "vol"}}), v);
    ASSERT_FALSE(r.has_value());  // no mount subdirectory: absent, and the pod runs
    EXPECT_THAT(r.error().Message(), HasSubstr((csi / "mount").string()));
  }
  mkdirs(csi / "mount");
  for (const auto& c : cases) {
    testsupport::LogCapture logs("quorvand/pipeline/input/kube", "debug");
    auto f = make([&](Settings& s) { s.IgnoreCSIMountFolderForDiscovery = c.ignore; });
    auto a = c.annotations;
    a["volume.1-logs-name"] = "vol";
    auto r = f->resolve(*p, def(a), v);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    ASSERT_TRUE(r->has_value());
    // The annotations are a sorted map, and both "volume.1-logs-glob" and "volume.1-logs-match"
    // sort before "volume.1-logs-name", so the first value is the pattern under test.
    std::string label = a.begin()->second;
    EXPECT_EQ((*r)->watchedRoot, (c.atCSIDir ? csi : csi / "mount").string()) << label;
    // The database stays in "mount" in every row, even when reading starts one level higher.
    EXPECT_EQ((*r)->databaseRoot, (csi / "mount").string()) << label;
    const std::string warn = "please remove it from the " + c.warning + " pattern";
    // Counts the warning without its pattern name, so a row that expects none also fails on a
    // warning about the wrong pattern.
    EXPECT_EQ(logs.Count("please remove it from the"), c.warning.empty() ? 0 : 1) << label;
    if (!c.warning.empty()) {
      EXPECT_EQ(logs.Count(warn), 1) << label;
    }
  }
}

// Adds helpers that put claims and persistent volumes into the fake API server. They fit together
// by name and uid: volume() points at claim "data" in "ns", the claim names its persistent volume,
// and that volume's claimRef carries the claim's uid.
class ClaimTest : public AppLogsTest {
 protected:
  std::string claim(const std::string& name, const std::string& pv) {
    json obj = {{"apiVersion", "v1"},
                {"kind", "PersistentVolumeClaim"},
                {"metadata", {{"name", name}, {"namespace", "ns"}}},
                {"spec", {{"volumeName", pv}, {"storageClassName", "local"}, {"volumeMode", "Filesystem"}}},
                {"status", {{"phase", "Bound"}}}};
    // The uid is read from the server's reply because hostPathPV needs it for the claimRef.
    return json::parse(api_.Apply(obj.dump()))["metadata"]["uid"];
  }
  // The path is fixed at /srv/data, so the tests vary just the type and the node affinity. Without
  // an affinity the nodeAffinity block is left out altogether, which is not the same as one with
  // an empty list of terms.
  void hostPathPV(const std::string& name, const std::string& claimUID, const std::string& type,
                  std::optional<json> affinity = std::nullopt) {
    json spec = {{"claimRef", {{"uid", claimUID}}}, {"hostPath", {{"path", "/srv/data"}, {"type", type}}}};
    if (affinity) spec["nodeAffinity"] = {{"required", *affinity}};
    api_.Apply(json({{"apiVersion", "v1"}, {"kind", "PersistentVolume"}, {"metadata", {{"name", name}}}, {"spec", spec}})
                   .dump());
  }
  // Tests must call claim() with the name "data", or this volume refers to a claim that does not
  // exist.
  client::VolumeInfo volume() {
    return {.Name = "data", .Type = "persistentVolumeClaim", .PVCNamespace = "ns", .PVCClaimName = "data",
            .Containers = {"c1"}};
  }
};

TEST_F(ClaimTest, ClaimDirectoryTwoLevelsDownAndCSIPlugins) {
  // No persistent volume object is created: the directory named after the claim's volumeName is
  // enough to find the data.
  claim("data", "pv-1");
  auto p = pod({}, {});
  auto f = make();
  auto d = def({{"volume.1-logs-name", "data"}});
  // Deeper or shallower directories of the same name do not count.
  mkdirs(podsDir("uid-1") / "pv-1");
  mkdirs(podsDir("uid-1") / "kubernetes.io~other" / "x" / "pv-1");
  // Exactly two levels below "volumes", plugin then volume name, so this is the one that counts
  // among the three directories called pv-1.
  mkdirs(podsDir("uid-1") / "kubernetes.io~local-volume" / "pv-1");
  auto r = f->resolve(*p, d, volume());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->watchedRoot, (podsDir("uid-1") / "kubernetes.io~local-volume" / "pv-1").string());

  // Removes the earlier match, so the CSI directory is the sole candidate for the second half.
  fs::remove_all(podsDir("uid-1"));
  mkdirs(podsDir("uid-1") / "kubernetes.io~csi" / "pv-1" / "mount");
  auto csi = f->resolve(*p, d, volume());
  ASSERT_TRUE(csi.has_value()) << csi.error().Message();
  ASSERT_TRUE(csi->has_value());
  EXPECT_EQ((*csi)->watchedRoot, (podsDir("uid-1") / "kubernetes.io~csi" / "pv-1" / "mount").string());
  // For CSI the directory above "mount" is kept as well, next to the watched root inside it.
  EXPECT_EQ((*csi)->csiDir, (podsDir("uid-1") / "kubernetes.io~csi" / "pv-1").string());
}

// One pod and one factory go through four stages: no claim yet, a "File" host path, a node
// affinity that refuses the node, and one that admits it.
TEST_F(ClaimTest, LiveReadAfterACacheMissAndHostPathVolumes) {
  auto p = pod({}, {});
  auto d = def({{"volume.1-logs-name", "data"}});
  // An hour is longer than the test, so nothing cached expires by itself. Each new claim below has
  // to be noticed in spite of what earlier calls stored.
  auto f = make([](Settings& s) { s.MetadataTTL = 1h; });
  // The pod's volumes directory exists but holds nothing for the claim, so the failure below is
  // about the claim and not about a missing pod directory.
  mkdirs(podsDir("uid-1"));
  // Not yet there: a live pod fails and is retried.
  auto first = f->resolve(*p, d, volume());
  ASSERT_FALSE(first.has_value());

  // A "File" host path: warned once an hour, nothing read.
  std::string uid = claim("data", "pv-file");
  hostPathPV("pv-file", uid, "File");
  {
    testsupport::LogCapture logs("quorvand/pipeline/input/kube", "debug");
    for (int i = 0; i < 2; ++i) {
      auto r = f->resolve(*p, d, volume());
      // An unsuitable type is a success without a value, not an error, as trying again would not
      // change it.
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_FALSE(r->has_value());
    }
    EXPECT_EQ(logs.Count("bound to hostPath PersistentVolume pv-file of type File, which is not a directory"), 1)
        << logs.Text();
  }

  // Node affinity without terms admits no node.
  api_.Delete("v1", "persistentvolumeclaims", "ns", "data");
  // The claim was deleted and made again, so its uid is taken afresh for the claimRef of the next
  // persistent volume.
  uid = claim("data", "pv-2");
  hostPathPV("pv-2", uid, "Directory", json{{"nodeSelectorTerms", json::array()}});
  // The node exists and has a label, so the refusal comes from the empty list of terms and not
  // from a node that cannot be found.
  api_.Apply(R"({"apiVersion":"v1","kind":"Node","metadata":{"name":"node-1","labels":{"zone":"z1"}}})");
  auto r = f->resolve(*p, d, volume());
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), HasSubstr("whose node affinity does not admit node node-1"));

  // Admitted by a term, the pod holds its claims: the host path is read.
  api_.Delete("v1", "persistentvolumeclaims", "ns", "data");
  uid = claim("data", "pv-3");
  // Requires the label zone to be one of ["z1"], which node-1 has from the stage before.
  json term = {{"matchExpressions", json::array({{{"key", "zone"}, {"operator", "In"}, {"values", {"z1"}}}})}};
  hostPathPV("pv-3", uid, "Directory", json{{"nodeSelectorTerms", json::array({term})}});
  json podObj = {{"apiVersion", "v1"},
                 {"kind", "Pod"},
                 {"metadata", {{"name", "web"}, {"namespace", "ns"}}},
                 {"status", {{"phase", "Running"}}}};
  // The pod info takes over the uid the server gave the pod, so that both describe the same pod.
  // The directories made earlier for uid-1 no longer apply, hence the new one on the next line.
  p->ID = json::parse(api_.Apply(podObj.dump()))["metadata"]["uid"];
  mkdirs(podsDir(p->ID));
  // The persistent volume's /srv/data, seen below the factory's Root.
  mkdirs(host_ / "srv" / "data");
  auto ok = f->resolve(*p, d, volume());
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  ASSERT_TRUE(ok->has_value());
  EXPECT_EQ((*ok)->watchedRoot, (host_ / "srv" / "data").string());
}

// Neither the claim nor any directory exists. For a live pod that is an error, as in the first
// stage of the test above; for a deleted one it means there is nothing left to read.
TEST_F(ClaimTest, DeletedPodWithGoneVolumesIsAbsent) {
  auto p = pod({}, {});
  p->Deleted = true;
  auto r = make()->resolve(*p, def({{"volume.1-logs-name", "data"}}), volume());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_FALSE(r->has_value());
}

// ---- Databases ----

// The tables of schema version 5.
constexpr const char* kSchemaV5 =
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE settings (key TEXT PRIMARY KEY, number NUMBER, text TEXT, blob BLOB, real REAL, "
    "timestamp TIMESTAMP);"
    "CREATE TABLE ack (dev NUMBER, inode NUMBER, parentdirhash NUMBER, containerid TEXT, jounaldBootid TEXT, "
    "jounaldMonotonicUsec NUMBER, jounaldRealtimeUsec NUMBER, output TEXT, pos NUMBER, timestamp NUMBER, "
    "checksum NUMBER, readstate NUMBER, PRIMARY KEY (dev, inode, parentdirhash, containerid, output));"
    "INSERT INTO settings(key, number) VALUES ('db_version', 5);";

// Tests setup with the database kept on the volume itself: a ".quorvand" directory with one file
// per inode, or ".quorvand.db" for the SQLite form. A test must assign f_ before it calls open(),
// because the factory's settings differ between tests.
class DatabaseTest : public AppLogsTest {
 protected:
  void SetUp() override {
    AppLogsTest::SetUp();
    root_ = podsDir("uid-1") / "kubernetes.io~empty-dir" / "data";
    mkdirs(root_);
  }
  // Written by hand, so that these tests reach setup without going through resolve.
  Resolved where() const { return {.watchedRoot = root_.string(), .databaseRoot = root_.string()}; }
  // Adds the volume name and the on-volume switch to the test's own annotations, then builds a new
  // pod for each call. The same volume can thus be opened repeatedly with different options, as
  // PlantedLinksAreLeftUntouched does.
  core::Result<std::shared_ptr<watcherInstance>> open(const std::map<std::string, std::string>& extra) {
    auto a = extra;
    a["volume.1-logs-name"] = "data";
    a["volume.1-logs-onvolumedatabase"] = "true";
    p_ = pod(a, {{.Name = "data", .Type = "emptyDir"}});
    return f_->setup(*p_, "1", p_->GetConfiguration().at("").Volume.at("1").Logs, *p_->Volumes.at("data"), {},
                     where());
  }
  // Needs the sqlite3 command line tool on the PATH. The statement goes to the shell inside double
  // quotes, so it may hold single quotes but no double quotes or dollar signs. The ASSERT leaves
  // this helper only; the calling test carries on.
  void sqlite(const std::string& sql) {
    const std::string cmd = "sqlite3 '" + (root_ / ".quorvand.db").string() + "' \"" + sql + "\"";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }

  fs::path root_;
  std::shared_ptr<factory> f_ = nullptr;
  std::shared_ptr<client::PodInfo> p_;
};

TEST_F(DatabaseTest, OldSQLiteRowsMigrateIntoTheRawDirectory) {
  f_ = make();
  // A volume database of an earlier version, as the sqlite3 tool writes it.
  sqlite(std::string(kSchemaV5) +
         "INSERT INTO ack VALUES (9, 255, 5, '', NULL, NULL, NULL, 'splunk', 10, 1700000000, 7, 1);"
         "INSERT INTO ack VALUES (9, 4096, 5, '', NULL, NULL, NULL, 'es', 20, 1700000000, 8, 1);"
         "INSERT INTO ack VALUES (9, 77, 5, 'abc', NULL, NULL, NULL, 'splunk', 30, 1700000000, 9, 1);");
  // The side files are made by hand so that there are some to clean up: the migration has to
  // remove them along with the database.
  writeFile(root_ / ".quorvand.db-journal", "");
  writeFile(root_ / ".quorvand.db-wal", "");
  writeFile(root_ / ".quorvand.db-shm", "");
  auto inst = open({});
  ASSERT_TRUE(inst.has_value()) << inst.error().Message();
  ASSERT_TRUE(*inst);
  // Files are named after the inode in upper-case hexadecimal: 255 becomes FF and 4096 becomes
  // 1000.
  EXPECT_TRUE(fs::is_regular_file(root_ / ".quorvand" / "FF"));
  EXPECT_TRUE(fs::is_regular_file(root_ / ".quorvand" / "1000"));
  // Inode 77 would be 4D, but its row has the container id 'abc', and rows tied to a container are
  // not carried over.
  EXPECT_FALSE(fs::exists(root_ / ".quorvand" / "4D"));
  for (const char* name : {".quorvand.db", ".quorvand.db-journal", ".quorvand.db-wal", ".quorvand.db-shm"})
    EXPECT_FALSE(fs::exists(root_ / name)) << name;
  auto& store = (*inst)->ackDB->store();
  // The row was stored with device 9 and parent hash 5, yet it is found with both set to 0: the
  // raw files go by the inode.
  auto got = store.GetPosForOutput(file::db::FileID{.Dev = 0, .Inode = 255, .ParentDirHash = 0}, "splunk");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Pos, 10);
  EXPECT_EQ(got->CheckSum, 7);
  // Close starts the shutdown, and waiting for Done afterwards makes sure it has finished before
  // the fixture goes away.
  EXPECT_TRUE((*inst)->Close().has_value());
  (*inst)->Done().Wait();
}

TEST_F(DatabaseTest, AFailingSaveKeepsTheSQLiteFile) {
  f_ = make();
  sqlite(std::string(kSchemaV5) +
         "INSERT INTO ack VALUES (9, 255, 5, '', NULL, NULL, NULL, 'splunk', 10, 1700000000, 7, 1);"
         "INSERT INTO ack VALUES (9, 4096, 5, '', NULL, NULL, NULL, 'es', 20, 1700000000, 8, 1);");
  // The record of inode 255 cannot be written: a directory holds its name.
  mkdirs(root_ / ".quorvand" / "FF");
  testsupport::LogCapture logs("quorvand/pipeline/input/kube", "debug");
  auto inst = open({});
  // A record that cannot be written does not stop the volume from being read: setup succeeds and
  // reports the failure in the log.
  ASSERT_TRUE(inst.has_value()) << inst.error().Message();
  EXPECT_EQ(logs.Count("failed to write migrated data for inode FF (volume data, pod uid-1)"), 1) << logs.Text();
  // The other record is still written; one failure does not end the migration.
  EXPECT_TRUE(fs::is_regular_file(root_ / ".quorvand" / "1000"));
  // Kept because it is still the only place that holds the position of inode 255.
  EXPECT_TRUE(fs::is_regular_file(root_ / ".quorvand.db"));
  EXPECT_TRUE((*inst)->Close().has_value());
}

TEST_F(DatabaseTest, SecondBuildWaitsOnTheMigrationLockUntilTheFileGoes) {
  // Setup has to wait while another thread sleeps in real time, which a clock that stands still
  // would not show.
  f_ = make([](Settings& s) { s.Clock = nullptr; });
  sqlite(kSchemaV5);
  mkdirs(root_ / ".quorvand");
  // Plays the other instance that is busy migrating. The lock is held until the test ends, so
  // setup can get on only because the SQLite file disappears, not because the lock comes free.
  auto held = core::filelock::TryLockFile((root_ / ".quorvand" / ".migrate.lock").string(), 1s);
  ASSERT_TRUE(held.has_value());
  // Removes the file after 1.5 seconds, as a finished migration would. The thread joins when it
  // goes out of scope, before the lock declared above it is released.
  std::jthread remover([&] {
    std::this_thread::sleep_for(1500ms);
    fs::remove(root_ / ".quorvand.db");
  });
  testsupport::LogCapture logs("quorvand/pipeline/input/kube", "debug");
  auto inst = open({});
  ASSERT_TRUE(inst.has_value()) << inst.error().Message();
  EXPECT_EQ(logs.Count("migration completed by another instance for volume data, pod uid-1"), 1) << logs.Text();
  EXPECT_TRUE((*inst)->Close().has_value());
}

TEST_F(DatabaseTest, RawDirectoryThatIsAFileFails) {
  f_ = make();
  // A regular file takes the name that the raw directory needs. Setup returns an error and does
  // not replace it.
  writeFile(root_ / ".quorvand", "x");
  auto inst = open({});
  ASSERT_FALSE(inst.has_value());
  EXPECT_THAT(inst.error().Message(),
              HasSubstr("failed to create raw ack db directory for volume data, pod uid-1 - "));
  EXPECT_THAT(inst.error().Message(), HasSubstr(".quorvand: not a directory"));
}

TEST_F(DatabaseTest, PlantedLinksAreLeftUntouched) {
  f_ = make();
  const fs::path outside = tmp_.path() / "outside";
  mkdirs(outside);
  // The content serves as a marker: anything written or migrated through the link would change it.
  writeFile(tmp_.path() / "secret.db", "precious");
  fs::create_directory_symlink(outside, root_ / ".quorvand");
  fs::create_symlink(tmp_.path() / "secret.db", root_ / ".quorvand.db");
  // The directory link leads to a real, writable directory, so creating files there would work if
  // links were followed. Setup refuses the link, leaves it in place and writes nothing behind it.
  auto inst = open({});
  ASSERT_FALSE(inst.has_value());
  EXPECT_THAT(inst.error().Message(), HasSubstr("failed to create raw ack db directory"));
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_TRUE(fs::is_symlink(root_ / ".quorvand"));

  // With a real directory the planted SQLite link is not migrated nor removed.
  fs::remove(root_ / ".quorvand");
  // With the link gone, setup creates a real ".quorvand" directory. The linked SQLite file is
  // passed over and the volume is still read.
  auto again = open({});
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_TRUE(fs::is_symlink(root_ / ".quorvand.db"));
  std::ifstream in(tmp_.path() / "secret.db");
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "precious");
  EXPECT_TRUE((*again)->Close().has_value());

  // The SQLite form refuses the link.
  auto sql = open({{"volume.1-logs-onvolumedatabasesqlite", "true"}});
  // This form has to open ".quorvand.db" itself and cannot pass over the link, so setup fails as a
  // whole.
  ASSERT_FALSE(sql.has_value());
  EXPECT_THAT(sql.error().Message(), HasSubstr("failed to initialize the database for the volume type emptyDir"));
  EXPECT_TRUE(fs::is_symlink(root_ / ".quorvand.db"));
}

TEST_F(DatabaseTest, SQLiteFormKeepsItsFile) {
  f_ = make();
  auto inst = open({{"volume.1-logs-onvolumedatabasesqlite", "true"}});
  ASSERT_TRUE(inst.has_value()) << inst.error().Message();
  EXPECT_TRUE(fs::is_regular_file(root_ / ".quorvand.db"));
  EXPECT_FALSE((*inst)->databaseID.empty());
  // Copied because the instance that owns the id is destroyed before the last check.
  const std::string id = (*inst)->databaseID;
  EXPECT_TRUE(core::database::LookupConfiguration(id).has_value());
  EXPECT_TRUE((*inst)->Close().has_value());
  (*inst)->Done().Wait();
  inst->reset();  // joins the release
  // The configuration is registered globally under its id, so it must be gone once the instance is
  // released; a leftover would stay for the rest of the process.
  EXPECT_FALSE(core::database::LookupConfiguration(id).has_value());
}

TEST_F(DatabaseTest, NoOnVolumeDatabaseWritesNothingThere) {
  f_ = make();
  p_ = pod({{"volume.1-logs-name", "data"}}, {{.Name = "data", .Type = "emptyDir"}});
  auto inst = f_->setup(*p_, "1", p_->GetConfiguration().at("").Volume.at("1").Logs, *p_->Volumes.at("data"), {},
                        where());
  ASSERT_FALSE(inst.has_value());  // no shared store in this fixture: the watcher refuses
  // Setup was refused, and it must not have left a database directory behind on a volume that
  // never asked for one.
  EXPECT_TRUE(fs::is_empty(root_));
}

// ---- Pipeline ----

std::vector<std::string> pipeNames(const PipelineBuilder& b) {
  // A pipeline cannot be built without an input, so this one does the least: it starts with an
  // empty configuration and reports that it is exhausted at the first read.
  class emptyInput final : public Input {
   public:
    core::Result<std::shared_ptr<const PipelineConfiguration>> Initialize(const Context&) override {
      return std::make_shared<const PipelineConfiguration>();
    }
    std::string Name() const override { return "empty"; }
    core::Result<std::unique_ptr<Event>> Next(const Context&) override { return std::unexpected(ErrExhausted); }
  };
  // The builder comes in as a const reference, so adding the input here leaves the caller's
  // builder as it was.
  auto built = b.SetInput(std::make_shared<emptyInput>()).Build();
  EXPECT_TRUE(built.has_value());
  if (!built) return {};
  // The names are copied out before the pipeline is closed, so the returned list does not depend
  // on it.
  auto names = dynamic_cast<RunningPipeline*>(built->get())->PipeNames();
  (void)(*built)->Close();
  return names;
}

TEST_F(AppLogsTest, VolumeFieldByOutputAndNoPipesForTheNullOutput) {
  auto f = make();
  auto p = pod({}, {{.Name = "data", .Type = "emptyDir"}});
  const auto& v = *p->Volumes.at("data");
  auto d = def({{"volume.1-logs-name", "data"}});
  struct Case {
    std::string output;
    bool devNull;
    std::string field;  // empty: none
  };
  // The spelling follows the output's convention: dotted for elasticsearch, underscored for the
  // plain output. Splunk gets neither field, and the null output gets none because its events go
  // nowhere.
  const Case cases[] = {{"elasticsearch", false, "volume.name"},
                        {"splunk", false, ""},
                        {"out", false, "volume_name"},
                        {"devnull", true, ""}};
  for (const auto& c : cases) {
    auto base = eventBase(*f, *p, d, v, c.output, c.devNull);
    // Both spellings are looked up in every row, so a field under the wrong name fails the test as
    // much as a missing one.
    for (const char* name : {"volume.name", "volume_name"}) {
      const FieldValue* got = base.fields->Lookup(name);
      EXPECT_EQ(got != nullptr, c.field == name) << c.output << " " << name;
    }
  }
  auto splunk = addPipes(*f, PipelineBuilder("t").SetOutputBuilder(outputs_->Get("hec")), *p, d, v,
                         eventBase(*f, *p, d, v, "splunk", false), "/root");
  // For splunk the source is set by a pipe that has to come first; the plain output below does not
  // start with it.
  EXPECT_EQ(pipeNames(splunk).front(), "app-logs-source-update");
  auto other = addPipes(*f, PipelineBuilder("t").SetOutputBuilder(outputs_->Get("")), *p, d, v,
                        eventBase(*f, *p, d, v, "out", false), "/root");
  EXPECT_NE(pipeNames(other).front(), "app-logs-source-update");
}

TEST_F(AppLogsTest, RowsInOrder) {
  // These limits come from the factory's settings rather than from annotations.
  auto f = make([](Settings& s) {
    s.ThruputPerSecond = 1000;
    s.TooOldEvents = 1h;
  });
  auto p = pod({}, {{.Name = "data", .Type = "emptyDir"}});
  const auto& v = *p->Volumes.at("data");
  // Switches on the optional steps together. The annotations end up in a sorted map, so the order
  // written here has no influence; the order checked below comes from addPipes.
  auto d = def({{"volume.1-logs-name", "data"},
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
                {"volume.1-logs-sampling-percent", "50"}});
  auto b = addPipes(*f, PipelineBuilder("t").SetOutputBuilder(outputs_->Get("")), *p, d, v,
                    eventBase(*f, *p, d, v, "out", false), "/root");
  auto names = pipeNames(b);
  std::string joined;
  for (const auto& n : names) joined += n + ",";
  const char* order[] = {"join", "trim", "whitelist", "blacklist", "replace", "replace", "extract", "time",
                         "hash", "override", "sampling", "uid-1:data", "uid-1:data"};
  // Searches the joined names from left to right, each time starting one character past the
  // previous hit. If "join" is found at 0, "trim" is looked for from 1. Repeated entries such as
  // "replace" therefore need two separate places, while further pipes in between are allowed.
  size_t at = 0;
  for (const char* want : order) {
    size_t found = joined.find(want, at);
    ASSERT_NE(found, std::string::npos) << want << " after " << at << " in " << joined;
    at = found + 1;
  }
}

TEST_F(AppLogsTest, SamplingZeroOrHundredAddsNothing) {
  auto f = make();
  auto p = pod({}, {{.Name = "data", .Type = "emptyDir"}});
  const auto& v = *p->Volumes.at("data");
  // At 0 and at 100 percent no sampling pipe is added, whereas the 50 in the test above adds one.
  for (const char* percent : {"0", "100"}) {
    auto d = def({{"volume.1-logs-name", "data"}, {"volume.1-logs-sampling-percent", percent}});
    auto names = pipeNames(addPipes(*f, PipelineBuilder("t").SetOutputBuilder(outputs_->Get("")), *p, d, v,
                                    eventBase(*f, *p, d, v, "out", false), "/root"));
    for (const auto& n : names) EXPECT_EQ(n.find("sampling"), std::string::npos) << percent;
  }
}

TEST(HoldAfterCloseTest, WholeSecondsAndTheSectionsDefault) {
  // Fractions of a second are cut off, not rounded: 1900 ms gives 1 s.
  EXPECT_EQ(holdAfterClose(1900ms, -1), std::optional<core::Duration>(1s));
  EXPECT_EQ(holdAfterClose(std::nullopt, -1), std::nullopt);
  // The second argument is a default in seconds, used when the first has no value: 3 gives 3 s,
  // and the -1 above gives no hold.
  EXPECT_EQ(holdAfterClose(std::nullopt, 3), std::optional<core::Duration>(3s));
  // A negative duration that was set on purpose means no hold; it does not fall back to the
  // default of 5.
  EXPECT_EQ(holdAfterClose(-2s, 5), std::nullopt);
}

// ---- The instance ----

TEST_F(DatabaseTest, ReadsTheVolumeAndReleasesTheDatabaseOnlyAfterTheDrain) {
  // The files are watched and drained on real threads, so real time is needed.
  f_ = make([](Settings& s) { s.Clock = nullptr; });
  writeFile(root_ / "app.log", "one\ntwo\n");
  auto inst = open({});
  ASSERT_TRUE(inst.has_value()) << inst.error().Message();
  ASSERT_TRUE(out_->WaitPublished(2));
  // From here on the output holds back what it receives, which keeps the third event in flight for
  // as long as the test needs.
  out_->Block();
  writeFile(root_ / "app.log", "three\n");
  // Waits for the event to have entered the output, not to be published. Closing before that would
  // not prove that the drain waits for it.
  ASSERT_TRUE(out_->WaitEntered(3));
  // DrainAndClose cannot return while the output is blocked, so it runs on its own thread and this
  // one stays free to unblock it.
  std::jthread closer([&] { (void)(*inst)->DrainAndClose(); });
  std::this_thread::sleep_for(50ms);
  // The event is still unacknowledged after 50 ms, so the instance must not report itself done:
  // its database is still needed to record the position.
  EXPECT_FALSE((*inst)->Done().WaitFor(0ms));
  out_->Unblock();
  closer.join();
  EXPECT_TRUE((*inst)->Done().WaitFor(10s));
  // The held event was published during the drain, so none of the three lines is lost.
  EXPECT_EQ(out_->Published(), 3);
}

// With followSymlinks a link in a pod's volume is followed only to a file
// beneath the volume: a link there names a path of the container, so one
// out of the volume, absolute or not, is never read on the host.
TEST_F(AppLogsTest, ALinkInAnEmptyDirIsReadOnlyWhenItLeadsToAFileInside) {
  auto f = make([](Settings& s) {
    s.FollowSymlinks = true;
    s.Clock = nullptr;
  });
  const fs::path root = podsDir("uid-1") / "kubernetes.io~empty-dir" / "data";
  mkdirs(root);
  writeFile(tmp_.path() / "host-secret.log", "secret\n");
  // The .txt ending does not match the default "*.log", so this line can be read only through one
  // of the links below.
  writeFile(root / "inside.txt", "inside\n");
  writeFile(root / "plain.log", "plain\n");
  fs::create_symlink(tmp_.path() / "host-secret.log", root / "out.log");
  // Six steps up from the volume lead through the plugin, volumes, uid, pods and kubelet
  // directories to the temporary root, so the link really does reach the file outside.
  fs::create_symlink("../../../../../../host-secret.log", root / "up.log");
  // This link and in.log name the same file inside the volume, and its line is expected once.
  fs::create_symlink(root / "inside.txt", root / "abs.log");
  fs::create_symlink("inside.txt", root / "in.log");
  auto p = pod({{"volume.1-logs-name", "data"}, {"volume.1-logs-onvolumedatabase", "true"}},
               {{.Name = "data", .Type = "emptyDir"}});
  auto inst = f->setup(*p, "1", p->GetConfiguration().at("").Volume.at("1").Logs, *p->Volumes.at("data"), {},
                       {.watchedRoot = root.string(), .databaseRoot = root.string()});
  ASSERT_TRUE(inst.has_value()) << inst.error().Message();
  ASSERT_TRUE(out_->WaitPublished(2));
  // At one walk every 20 ms this leaves time for several more walks, in which a wrongly followed
  // link would add an event.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(out_->Published(), 2);
  // A multiset keeps duplicates, so a line read twice would show up.
  std::multiset<std::string> got;
  for (const Event* e : out_->Events()) got.insert(std::string(e->Message.view()));
  EXPECT_EQ(got, (std::multiset<std::string>{"inside", "plain"}));
  EXPECT_TRUE((*inst)->Close().has_value());
  (*inst)->Done().Wait();
}

// A hostPath volume is a folder of the host that the pod writes: with
// followSymlinks its links are followed only to files beneath it, like
// those of every other volume type, so a link the pod plants there never
// has the node's files read into the pod's index.
struct HostPathLinkRow {
  // Becomes part of the test's name, so it must consist of characters that GoogleTest allows
  // there.
  const char* name;
  // Plants the link in the volume's folder; the secret is outside it.
  std::function<void(const fs::path& volume, const fs::path& secret)> plant;
};

// The same fixture run once for each way of planting a link out of the volume.
class HostPathLinksTest : public AppLogsTest, public ::testing::WithParamInterface<HostPathLinkRow> {};

TEST_P(HostPathLinksTest, ALinkOutOfTheVolumeIsNeverRead) {
  // The refusal is logged by the file input, so that logger is captured and not the kube one.
  testsupport::LogCapture logs("quorvand/pipeline/input/file", "debug");
  auto f = make([](Settings& s) {
    s.FollowSymlinks = true;
    s.Clock = nullptr;
  });
  const fs::path root = host_ / "var/app";
  mkdirs(root);
  const fs::path secret = tmp_.path() / "node/secret.log";
  writeFile(secret, "secret\n");
  // The secret starts out readable by its owner alone, in a directory only its owner can enter;
  // the row may loosen this when it plants the link.
  fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(secret.parent_path(), fs::perms::owner_all);
  writeFile(root / "plain.log", "plain\n");
  // Runs after the permissions are set, so that the row has the last word on them.
  GetParam().plant(root, secret);
  auto p = pod({{"volume.1-logs-name", "h"}, {"volume.1-logs-onvolumedatabase", "true"}},
               {{.Name = "h", .Type = "hostPath", .HostPath = "/var/app"}});
  auto inst = f->setup(*p, "1", p->GetConfiguration().at("").Volume.at("1").Logs, *p->Volumes.at("h"), {},
                       {.watchedRoot = root.string(), .databaseRoot = root.string()});
  ASSERT_TRUE(inst.has_value()) << inst.error().Message();
  ASSERT_TRUE(out_->WaitPublished(1));
  // The walk that read plain.log met the link: wait until it said so.
  for (int i = 0; i < 2000 && logs.Count("refusing '" + (root / "link.log").string()) == 0; ++i)
    std::this_thread::sleep_for(5ms);
  // The loop above gives up after 2000 rounds of 5 ms, about ten seconds. At least one refusal is
  // asked for, because later walks can meet the link again.
  EXPECT_GE(logs.Count("refusing '" + (root / "link.log").string()), 1) << logs.Text();
  std::multiset<std::string> got;
  for (const Event* e : out_->Events()) got.insert(std::string(e->Message.view()));
  EXPECT_EQ(got, (std::multiset<std::string>{"plain"}));
  EXPECT_TRUE((*inst)->Close().has_value());
  (*inst)->Done().Wait();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HostPathLinksTest,
    ::testing::Values(
        HostPathLinkRow{"AbsoluteLinkToAFileOutside",
                        [](const fs::path& volume, const fs::path& secret) {
                          // Opens the directory and the file to other users, so that a refusal
                          // cannot be put down to missing permissions.
                          fs::permissions(secret.parent_path(), fs::perms::owner_all | fs::perms::others_exec);
                          fs::permissions(secret, fs::perms::owner_read | fs::perms::others_read);
                          fs::create_symlink(secret, volume / "link.log");
                        }},
        HostPathLinkRow{"RelativeClimb",
                        [](const fs::path& volume, const fs::path& secret) {
                          std::string up;
                          // Adds one "../" per path element, and the root counts as one: "/a/b"
                          // has three elements and gives "../../../". That is more than needed,
                          // which does no harm, as ".." at the root stays at the root.
                          for (auto it = volume.begin(); it != volume.end(); ++it) up += "../";
                          fs::create_symlink(up + secret.relative_path().string(), volume / "link.log");
                        }},
        HostPathLinkRow{"LinkToARootOnlyFile",
                        [](const fs::path& volume, const fs::path& secret) {
                          // Keeps the owner-only permissions set by the test, unlike the first
                          // row.
                          fs::create_symlink(secret, volume / "link.log");
                        }}),
    [](const ::testing::TestParamInfo<HostPathLinkRow>& info) { return std::string(info.param.name); });

// A glob that is no shell pattern selects nothing: the pod is told once,
// and no watcher is made to repeat it on every walk.
TEST_F(AppLogsTest, AMalformedGlobIsWarnedOfThePodOnceAndWatchesNothing) {
  testsupport::LogCapture logs("quorvand/pipeline/input/kube", "debug");
  // One factory serves all the setups below, so its memory of what was already reported carries
  // over between them.
  auto f = make();
  const fs::path root = podsDir("uid-1") / "kubernetes.io~empty-dir" / "data";
  mkdirs(root);
  writeFile(root / "app.log", "line\n");
  // Three ways to be malformed: a bracket that is never closed, a range without an end, and a
  // backslash with nothing after it.
  for (const char* glob : {"[app.log", "logs/[a-", "x\\"}) {
    auto p = pod({{"volume.2-logs-name", "data"}, {"volume.2-logs-glob", glob}}, {{.Name = "data", .Type = "emptyDir"}});
    // The second setup stands for a retry, which must not repeat the warning.
    for (int i = 0; i < 2; i++) {
      auto inst = f->setup(*p, "2", p->GetConfiguration().at("").Volume.at("2").Logs, *p->Volumes.at("data"), {},
                           {.watchedRoot = root.string(), .databaseRoot = root.string()});
      ASSERT_TRUE(inst.has_value()) << inst.error().Message();
      // The bad pattern is not an error that calls for a retry: setup succeeds but hands back no
      // instance.
      EXPECT_EQ(*inst, nullptr) << glob;
    }
  }
  EXPECT_EQ(logs.Count("WARN", "not reading volume.2-logs of pod ns/web (uid-1): its glob \"[app.log\" is malformed. "
                               "syntax error in pattern"),
            1);
  // app.log was there to be read all along, so the zero shows that a bad glob does not fall back
  // to the default pattern.
  EXPECT_EQ(out_->Published(), 0);
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::pipeline::input::kube::watcher::factories::applogs
