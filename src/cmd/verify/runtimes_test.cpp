// The Kubernetes, CRI-O and containerd blocks of the verify report against
// the loopback API server, a CRI-O API on a unix socket and fixture trees
// of cgroups, kubelet folders and runtime state; and the helpers of the
// rootless check over mount-table text.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "cmd/verify/runtimes.h"
#include "cmd/verify/runtimes_testutil.h"
#include "tests/support/docker_engine/fake_engine.h"
#include "tests/support/kubeapi/kubeapi.h"
#include "tests/support/log_capture.h"

namespace quorvand::cmd::verify {
namespace { inline namespace QUORVAND_UNITY_ID {

using runtimetest::blockLines;
using runtimetest::hasBlock;
using Lines = std::vector<std::string>;

// ---- helpers of the rootless check -----------------------------------------

TEST(HostMountPointTest, TheTopDirectoryAllPatternsShare) {
  struct Case {
    std::vector<std::string> patterns;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"unix:///rootfs/run/user/*/podman/podman.sock"}, "/rootfs"},
      {{"unix:///rootfs/run/user/*/podman/podman.sock", "unix:///rootfs/home/*/.docker/run/docker.sock"}, "/rootfs"},
      {{"unix:///rootfs/run/user/*/podman/podman.sock", "unix:///host/run/user/*/podman/podman.sock"}, ""},
      {{"unix:///podman.sock"}, ""},
      {{"unix:///rootfs/./run/../run/user/*/p.sock"}, "/rootfs"},
      {{"unix:///rootfs/run/x.sock", "unix://%zz"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    // The patterns are printed on a failure, as the rows have no names.
    EXPECT_EQ(hostMountPoint(c.patterns), c.want) << ::testing::PrintToString(c.patterns);
  }
}

TEST(MountPropagatesTest, SharedOrSlaveMountsReceiveTheHostsMounts) {
  // Each line is one shape of the table. The line for /private has "-" right after its options, so
  // it has no optional fields. /tagged has two of them. /afterdash carries "shared:5" behind the
  // "-", where the file system type stands, so it must not count. "short line" has too few fields
  // to be read as a mount.
  const std::string table =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "35 22 8:1 / /rootfs ro,relatime master:1 - ext4 /dev/sda1 rw\n"
      "36 22 8:1 / /private ro,relatime - ext4 /dev/sda1 rw\n"
      "37 22 8:1 / /tagged rw shared:4 master:1 - ext4 /dev/sda1 rw\n"
      "38 22 8:1 / /afterdash rw - shared:5 /dev/sda1 rw\n"
      "short line\n"
      "39 22 0:5 / /proc rw,nosuid - proc proc rw\n";
  struct Case {
    std::string point;
    bool want;
  };
  // "line" is the second word of the short line and not a mount point, so it finds nothing, just
  // as "/missing" does.
  const std::vector<Case> cases = {
      {"/", true}, {"/rootfs", true}, {"/private", false}, {"/tagged", true}, {"/afterdash", false},
      {"/proc", false}, {"/missing", false}, {"line", false},
  };
  for (const auto& c : cases) EXPECT_EQ(mountPropagates(table, c.point), c.want) << c.point;
  // An empty table has no line to look at, which reads the same as a point that is not mounted.
  EXPECT_FALSE(mountPropagates("", "/rootfs"));
  // The first line for a point decides.
  EXPECT_FALSE(mountPropagates("1 0 0:1 / /x rw - t s rw\n2 0 0:1 / /x rw shared:1 - t s rw\n", "/x"));
}

// ---- Kubernetes block -------------------------------------------------------

class KubernetesBlockTest : public runtimetest::RuntimeChecksFixture {
 protected:
  // The nodes resource is registered here, ahead of the node that ServeNode applies.
  KubernetesBlockTest() { api_.AddResource(testsupport::kubeapi::Nodes()); }

  // The node of the loopback API server (replaced), whose runtime version
  // is runtime.
  void ServeNode(const std::string& runtime) {
    // The runtime text is spliced into the JSON as it stands, so it must hold no quote or
    // backslash. The two labels are the ones the first test expects back in nodeLabels.
    api_.Apply(R"({"apiVersion":"v1","kind":"Node","metadata":{"name":"node-1","labels":{"zone":"z1","role":"ingest"}},
                   "status":{"nodeInfo":{"containerRuntimeVersion":")" +
               runtime + R"(","kubeletVersion":"v1.29.0"}}})");
  }
  // [general.kubernetes] pointing at the server (or at url).
  std::string Kubernetes(const std::string& url = "", const std::string& extra = "") {
    // The configuration takes the token by path, so the server's token is first written to a file.
    const std::string token = Write("sa/token", api_.Token());
    // The section stays open at the end: extra adds keys to [general.kubernetes], and a caller
    // that appends more text starts with a section header of its own. An empty url means the
    // fixture's server.
    return "[general.kubernetes]\nserviceURL = " + (url.empty() ? api_.URL() : url) +
           "\nnodeName = node-1\ntokenPath = " + token + "\ncertPath = " + api_.CAFile() + "\ntimeout = 10s\n" +
           extra + "\n";
  }
  // Pod log files the kubelet writes for CRI-O and containerd containers.
  std::string KubeletLogs() {
    // The log lies two folders below the one returned, in a pod's folder and then a container's,
    // because criOPath names the root of all pods.
    Write("pods/default_web-0_1234/web/0.log", "{}\n");
    return P("pods");
  }
  // containerd's runc state of the namespace k8s.io.
  std::string ContainerdRoot() {
    // The folder returned is the one above "runc", which is what runtimePath expects; the
    // namespace is looked up below it.
    Mkdir("containerd/runc/k8s.io");
    return P("containerd");
  }

  // Each test gets a fixture of its own, so the server's request log starts empty and the tests
  // can count requests exactly.
  testsupport::kubeapi::FakeAPIServer api_;
};

// The Docker and CRI-O sections are filled in on purpose. Their blocks must still show nothing but
// the ignored lines, which shows that the node's runtime decides and not the presence of settings.
TEST_F(KubernetesBlockTest, AContainerdNodeLeavesTheOtherRuntimesAside) {
  ServeNode("containerd://1.7.2");
  verifyReport r(Load("kubernetes", Kubernetes() + "[general.docker]\nurl =\ndockerRootFolder = " + Mkdir("docker") +
                                        "\n[general.cri-o]\nurl = unix://" + P("crio.sock") +
                                        "\n[general.containerd]\nruntimePath = " + ContainerdRoot() +
                                        "\n[input.files]\npath = " + Mkdir("docker/containers") +
                                        "\ncriOPath = " + KubeletLogs() + "\n"));
  const std::string text = r.render();
  // Whole blocks are compared, so an unexpected line fails too. No cgroup or volumes lines appear
  // here, as neither [input.system_stats] nor [input.app_logs] is configured.
  EXPECT_EQ(blockLines(text, "  Kubernetes configuration:"),
            (Lines{"  + api: OK", "  + runtime: OK", "    containerd"}))
      << text;
  const Lines ignored = {"  - ignored: OK", "    kubernetes uses other container runtime"};
  EXPECT_EQ(blockLines(text, "  Docker configuration:"), ignored) << text;
  EXPECT_EQ(blockLines(text, "  CRI-O configuration:"), ignored) << text;
  EXPECT_EQ(blockLines(text, "  Containerd configuration:"), (Lines{"  + api: OK", "  + files: OK"})) << text;
  // The version is kept as the node gave it, while the report's line shows only "containerd".
  EXPECT_EQ(r.nodeRuntime, "containerd://1.7.2");
  ASSERT_NE(r.kubeClient, nullptr);
  // Asserted rather than expected, because the next check dereferences it.
  ASSERT_TRUE(r.nodeLabels.has_value());
  EXPECT_EQ(*r.nodeLabels, (core::kubernetes::labels::LabelSet{{"role", "ingest"}, {"zone", "z1"}}));
  EXPECT_EQ(r.errorCount(), 0) << text;
  // The node was read with one GET, named by the configuration.
  int gets = 0;
  for (const auto& req : api_.Requests())
    if (req.method == "GET" && req.path == "/api/v1/nodes/node-1") ++gets;
  EXPECT_EQ(gets, 1);
}

TEST_F(KubernetesBlockTest, TheRuntimeLineNamesWhatTheNodeRuns) {
  struct Case {
    std::string version;
    Lines want;
  };
  const std::vector<Case> cases = {
      {"cri-o://1.28.1", {"  + runtime: OK", "    cri-o"}},
      {"Docker://24.0.7", {"  + runtime: OK", "    docker"}},
      {"rkt://1.0", {"  x runtime: FAILED", "    unsupported runtime rkt://1.0"}},
  };
  for (const auto& c : cases) {
    // Applying the node again replaces the earlier one, so each pass sees only its own version.
    ServeNode(c.version);
    verifyReport r(Load("openshift", Kubernetes()));
    const Lines lines = blockLines(r.render(), "  Kubernetes configuration:");
    // The api line stays OK for rkt as well: the node was read, and only what it runs is refused.
    EXPECT_EQ(lines, (Lines{"  + api: OK", c.want[0], c.want[1]})) << c.version;
  }
}

TEST_F(KubernetesBlockTest, AnUnreachableServerLeavesEveryRuntimeCheckToRun) {
  // A port that refuses: the listener is closed before the check runs.
  std::string refused;
  {
    testsupport::kubeapi::FakeAPIServer gone;
    // The address is copied out, so it outlives the server that is closed at the end of this
    // block.
    refused = gone.URL();
  }
  const std::string docker = Mkdir("docker");
  // The container's folder exists but holds no log file. That is why the Docker block below
  // reports its path as OK and its files as FAILED.
  Mkdir("docker/containers/" + runtimetest::containerID('a'));
  verifyReport r(Load("kubernetes", Kubernetes(refused) + "[general.docker]\nurl =\ndockerRootFolder = " + docker +
                                        "\n[general.cri-o]\nurl = unix://" + P("crio.sock") +
                                        "\n[general.containerd]\nruntimePath = " + P("nothing") +
                                        "\n[input.files]\npath = " + P("docker/containers") +
                                        "\ncriOPath = " + KubeletLogs() + "\n"));
  const std::string text = r.render();
  const Lines kube = blockLines(text, "  Kubernetes configuration:");
  // The size is asserted before the lines are read by index, so a shorter block stops the test
  // instead of reading past its end.
  ASSERT_EQ(kube.size(), 4u) << text;
  EXPECT_EQ(kube[0], "  x api: FAILED");
  // Only the start is compared, as the rest is the text of the connection error.
  EXPECT_TRUE(kube[1].starts_with("    failed to connect (err = ")) << kube[1];
  EXPECT_EQ(kube[2], "  x runtime: FAILED");
  // The line ends in a space: the runtime that would follow is empty, because no node was read.
  EXPECT_EQ(kube[3], "    unsupported runtime ");
  EXPECT_EQ(r.kubeClient, nullptr);
  EXPECT_FALSE(r.nodeLabels.has_value());
  // The empty runtime is what makes the blocks below write real checks instead of the ignored
  // lines.
  EXPECT_EQ(r.nodeRuntime, "");

  const Lines docker8 = blockLines(text, "  Docker configuration:");
  // With an empty url there is no connection, so the logging driver is blank. The connect line has
  // an "x" but is N/A and is not among the five errors counted at the end.
  EXPECT_EQ(docker8, (Lines{"  x connect: N/A (empty URL)", "  + path: OK", "  x files: FAILED (logging driver = )"}))
      << text;
  const Lines crio = blockLines(text, "  CRI-O configuration:");
  ASSERT_EQ(crio.size(), 4u) << text;
  EXPECT_EQ(crio[0], "  x api: FAILED");
  EXPECT_TRUE(crio[1].starts_with("    could not connect (err = ")) << crio[1];
  EXPECT_EQ(crio[2], "    if you are using docker runtime, safe to ignore");
  EXPECT_EQ(crio[3], "  + files: OK");
  // The runtime state is missing but the files check passes: it looks under the same criOPath as
  // the CRI-O block, where KubeletLogs wrote a log.
  EXPECT_EQ(blockLines(text, "  Containerd configuration:"),
            (Lines{"  x api: FAILED", "    could not find containerd root under " + P("nothing") + " (namespace k8s.io)",
                   "  + files: OK"}));
  // api, runtime, files, CRI-O api, containerd api.
  EXPECT_EQ(r.errorCount(), 5) << text;
}

// Without a server URL the client takes the in-cluster address from the
// environment, which a process outside the cluster lacks.
TEST_F(KubernetesBlockTest, AClientThatCannotBeMade) {
  // Both variables must be gone before the report is made, or a test run inside a cluster would
  // find an address and not fail this way.
  testsupport::ScopedEnv host("KUBERNETES_SERVICE_HOST", std::nullopt);
  testsupport::ScopedEnv port("KUBERNETES_SERVICE_PORT", std::nullopt);
  verifyReport r(Load("kubernetes", "[general.kubernetes]\nnodeName = node-1\n"));
  EXPECT_EQ(blockLines(r.render(), "  Kubernetes configuration:"),
            (Lines{"  x api: FAILED",
                   "    failed to create kube api client (err = kubernetes/api: unable to load in-cluster "
                   "configuration, KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be defined)",
                   "  x runtime: FAILED", "    unsupported runtime "}));
  // With the containerd block's state directory, which is not on this host.
  EXPECT_EQ(r.errorCount(), 3);
}

// Cgroup trees of both versions: the statistics input's pod and container
// directories, found by the filters of [general.kubernetes].
TEST_F(KubernetesBlockTest, CgroupWalksOfBothVersions) {
  // The second pod sits one level deeper than the first, so finding both shows that the walk goes
  // down to any depth.
  const std::string pod1 = "kubepods.slice/kubepods-pod11.slice";
  const std::string pod2 = "kubepods.slice/kubepods-burstable.slice/kubepods-pod22.slice";
  // The same tree is built twice: right under the root for version 2 and under "cpu" for version
  // 1, where that walk starts. cron.service matches neither filter and must not be counted.
  for (const std::string& rel : {pod1 + "/cri-containerd-aa.scope", pod1 + "/cri-containerd-bb.scope",
                                 pod2 + "/cri-containerd-cc.scope", std::string("system.slice/cron.service")}) {
    Mkdir("v2/" + rel);
    Mkdir("v1/cpu/" + rel);
  }
  // This file marks the tree as version 2. The two version 1 trees lack it and have
  // memory.use_hierarchy instead.
  Write("v2/cgroup.controllers", "cpu memory\n");
  Write("v1/memory/memory.use_hierarchy", "1\n");
  // The blanks around the 0 are deliberate: the report must show the value without them.
  Write("v1-off/memory/memory.use_hierarchy", " 0 \n");
  // With a "cpu" folder present the walk succeeds and counts nothing, which is reported
  // differently from a root that cannot be read.
  Mkdir("v1-off/cpu/kubepods.slice");
  ServeNode("containerd://1.7.2");
  // The closing "$" keeps a pod's filter from matching the containers below it. That gives pod11
  // and pod22, so 2 pods, and the scopes aa, bb and cc, so 3 containers. "kubepods.slice" has no
  // digits after "pod" and is left out.
  const std::string filters =
      "podsCgroupFilter = pod[0-9]+\\.slice$\ncontainersCgroupFilter = cri-containerd-[0-9a-f]+\\.scope$\n";
  struct Case {
    std::string name;
    std::string pathCgroups;
    std::string extra;
    Lines want;
  };
  // The memory.use_hierarchy lines belong to version 1 only, so the first row expects none. In the
  // last row a count of zero is a failure, and its line names the filter to help find the cause.
  const std::vector<Case> cases = {
      {"v2", P("v2"), filters,
       {"  + api: OK", "  + pod cgroup: OK", "    pods = 2", "  + container cgroup: OK", "    containers = 3",
        "  + runtime: OK", "    containerd"}},
      {"v1", P("v1"), filters,
       {"  + api: OK", "  + pod cgroup: OK", "    pods = 2", "  + container cgroup: OK", "    containers = 3",
        "  + cgroup (memory.use_hierarchy): OK", "    memory.use_hierarchy is set to 1", "  + runtime: OK",
        "    containerd"}},
      {"v1 without hierarchy and no match", P("v1-off"), filters,
       {"  + api: OK", "  x pod cgroup: FAILED", "    pods = 0 (with cgroup filter = pod[0-9]+\\.slice$)",
        "  x container cgroup: FAILED",
        "    containers = 0 (with cgroup filter = cri-containerd-[0-9a-f]+\\.scope$)",
        "  x cgroup (memory.use_hierarchy): FAILED",
        "    memory.use_hierarchy is set to 0, 1 expected to show correct stats for the memory usage", "  + runtime: OK",
        "    containerd"}},
  };
  for (const auto& c : cases) {
    // The filters go in as extra, inside [general.kubernetes], before the statistics section is
    // opened.
    verifyReport r(Load("kubernetes", Kubernetes("", c.extra) + "[input.system_stats]\nstatsInterval = 10s\ndisabled.cgroup = false\n"
                                                                    "pathCgroups = " + c.pathCgroups + "\n"));
    EXPECT_EQ(blockLines(r.render(), "  Kubernetes configuration:"), c.want) << c.name;
  }
}

TEST_F(KubernetesBlockTest, CgroupRootThatCannotBeRead) {
  ServeNode("containerd://1.7.2");
  // There is neither a "cpu" folder nor a memory.use_hierarchy file, so both walks and the
  // hierarchy check fail, each for its own reason.
  Mkdir("v1/memory");
  verifyReport r(Load("kubernetes", Kubernetes() + "[input.system_stats]\nstatsInterval = 10s\ndisabled.cgroup = false\npathCgroups = " +
                                        P("v1") + "\n"));
  const Lines lines = blockLines(r.render(), "  Kubernetes configuration:");
  // Nine lines: api, three failed checks of two lines each, and the two lines of the runtime. The
  // runtime is still reported after the cgroup failures.
  ASSERT_EQ(lines.size(), 9u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[1], "  x pod cgroup: FAILED");
  EXPECT_TRUE(lines[2].starts_with("    failed to read " + P("v1") + "/cpu (error = ")) << lines[2];
  EXPECT_EQ(lines[3], "  x container cgroup: FAILED");
  EXPECT_EQ(lines[5], "  x cgroup (memory.use_hierarchy): FAILED");
  EXPECT_TRUE(lines[6].starts_with("    failed to read content of memory.use_hierarchy. ")) << lines[6];
}

TEST_F(KubernetesBlockTest, CgroupChecksNeedTheCgroupStatisticsOn) {
  ServeNode("containerd://1.7.2");
  // An empty file is enough here. The tree is readable, so if the checks ran they would write
  // lines and the comparison would fail.
  Write("v2/cgroup.controllers");
  // Leaving the key out must act like "disabled.cgroup = true": the cgroup checks are off unless
  // the key is set to false.
  for (const std::string& keys : {std::string(""), std::string("disabled.cgroup = true\n")}) {
    verifyReport r(Load("kubernetes", Kubernetes() + "[input.system_stats]\nstatsInterval = 10s\n" + keys + "pathCgroups = " + P("v2") + "\n"));
    EXPECT_EQ(blockLines(r.render(), "  Kubernetes configuration:"),
              (Lines{"  + api: OK", "  + runtime: OK", "    containerd"}))
        << keys;
  }
}

TEST_F(KubernetesBlockTest, VolumeRoot) {
  ServeNode("containerd://1.7.2");
  Mkdir("kubelet/pods/1234/volumes/kubernetes.io~empty-dir");
  // This pod has a folder but no volumes in it, which separates a root without volumes from one
  // that is missing.
  Mkdir("empty/pods/1234/containers");
  Write("file", "x");
  struct Case {
    std::string root;
    Lines want;
  };
  // Four outcomes: a volume is found, the root holds none, the root is a file, and the root does
  // not exist. The last one's text names the path twice, once from the report and once from the
  // failed stat.
  const std::vector<Case> cases = {
      {P("kubelet"), {"  + volumes root: OK"}},
      {P("empty"), {"  x volumes root: FAILED", "    failed to find any volumes under " + P("empty")}},
      {P("file"), {"  x volumes root: FAILED", "    folder not a dir " + P("file")}},
      {P("missing"),
       {"  x volumes root: FAILED", "    failed to access " + P("missing") + " (error = stat " + P("missing") +
                                        ": no such file or directory)"}},
  };
  for (const auto& c : cases) {
    verifyReport r(Load("kubernetes", Kubernetes("", "volumesRootDir = " + c.root + "\n") + "[input.app_logs]\n"));
    // The expected block is put together in the report's order, with the volume lines between api
    // and runtime. The runtime lines are wanted in every row, so a failed root must not stop the
    // block.
    Lines want = {"  + api: OK"};
    want.insert(want.end(), c.want.begin(), c.want.end());
    want.insert(want.end(), {"  + runtime: OK", "    containerd"});
    EXPECT_EQ(blockLines(r.render(), "  Kubernetes configuration:"), want) << c.root;
  }
}

// ---- CRI-O and containerd blocks ---------------------------------------------

TEST_F(KubernetesBlockTest, CRIOOverItsUnixSocket) {
  ServeNode("cri-o://1.28.1");
  // The socket lies in the test's own folder, and crio.URL() below passes its address to the
  // configuration.
  testsupport::FakeEngine crio(dir_.path() / "crio.sock");
  const std::string logs = KubeletLogs();
  // The pod's and the container's folders are there but no log file is, so the files check must
  // look for logs and not just for folders.
  Mkdir("nologs/default_web-0_1234/web");
  struct Case {
    std::string name;
    bool fails;
    std::string criOPath;
    Lines want;
  };
  // The api and files checks are independent: each of the last two rows fails one and passes the
  // other. The hint about the docker runtime follows either failure.
  const std::vector<Case> cases = {
      {"answers", false, logs, {"  + api: OK", "  + files: OK"}},
      {"no logs", false, P("nologs"),
       {"  + api: OK", "  x files: FAILED", "    could not find CRI-O logs under " + P("nologs"),
        "    if you are using docker runtime, safe to ignore"}},
      {"refuses", true, logs,
       {"  x api: FAILED", "    could not connect (err = ?)", "    {\"message\":\"crio is not ready\"})",
        "    if you are using docker runtime, safe to ignore", "  + files: OK"}},
  };
  for (const auto& c : cases) {
    // The handler is set again on each pass. It holds its own copy of the flag, as it stays with
    // the engine after the pass ends. Returning nothing leaves the answer to the engine itself,
    // which the first two rows need.
    crio.On("/info", [fails = c.fails](const testsupport::HTTPRequest&, int) -> std::optional<testsupport::HTTPAnswer> {
      if (fails) return testsupport::FakeEngine::Status(500, "crio is not ready");
      return std::nullopt;
    });
    // [input.files] disabled: the CRI-O path is checked all the same.
    verifyReport r(Load("kubernetes", Kubernetes() + "[general.cri-o]\nurl = " + crio.URL() +
                                          "\ntimeout = 5s\n[general.docker]\n[input.files]\ndisabled = true\ncriOPath = " +
                                          c.criOPath + "\n"));
    const std::string text = r.render();
    Lines got = blockLines(text, "  CRI-O configuration:");
    // The middle of the error text is masked so that only its start and the answer's body are
    // compared. The size is tested first, as a block without a detail line has no second entry.
    if (c.fails && got.size() > 1 && got[1].starts_with("    could not connect (err = ")) {
      // The error's text ends with the answer's body, on continuation
      // lines indented like the detail.
      got[1] = "    could not connect (err = ?)";
    }
    EXPECT_EQ(got, c.want) << c.name << "\n" << text;
    EXPECT_EQ(blockLines(text, "  Docker configuration:"),
              (Lines{"  - ignored: OK", "    kubernetes uses other container runtime"}))
        << c.name;
    EXPECT_EQ(blockLines(text, "  Containerd configuration:"),
              (Lines{"  - ignored: OK", "    kubernetes uses other container runtime"}))
        << c.name;
  }
}

TEST_F(KubernetesBlockTest, ContainerdStateAndLogs) {
  ServeNode("containerd://1.7.2");
  // Only the namespace "custom" has state, so a configuration that names none falls back to k8s.io
  // and fails.
  Mkdir("state/runc/custom");
  Mkdir("nologs");
  struct Case {
    std::string name;
    std::string containerd;
    std::string files;
    Lines want;
  };
  // The last row has no files line at all. Here a disabled [input.files] drops the check, unlike
  // in the CRI-O block, which makes it regardless.
  const std::vector<Case> cases = {
      {"own namespace", "runtimePath = " + P("state") + "\nnamespace = custom\n", "criOPath = " + KubeletLogs() + "\n",
       {"  + api: OK", "  + files: OK"}},
      {"default namespace missing", "runtimePath = " + P("state") + "\n", "criOPath = " + P("nologs") + "\n",
       {"  x api: FAILED", "    could not find containerd root under " + P("state") + " (namespace k8s.io)",
        "  x files: FAILED", "    could not find CRI-O/Containerd logs under " + P("nologs"),
        "    if you are using docker runtime, safe to ignore"}},
      {"files disabled", "runtimePath = " + P("state") + "\nnamespace = custom\n", "disabled = true\n",
       {"  + api: OK"}},
  };
  for (const auto& c : cases) {
    verifyReport r(Load("kubernetes", Kubernetes() + "[general.containerd]\n" + c.containerd + "[input.files]\n" + c.files));
    EXPECT_EQ(blockLines(r.render(), "  Containerd configuration:"), c.want) << c.name;
  }
  // An addon reads no runtime state of its own.
  verifyReport addon(Load("kubernetes", Kubernetes(), "addon = true\n"));
  // The block must be missing altogether, heading included, and not merely marked as ignored.
  EXPECT_FALSE(hasBlock(addon.render(), "  Containerd configuration:"));
}

// On docker and linux hosts there is no node to ask: the Docker block runs
// every check, the memory accounting included, and the Kubernetes, CRI-O and
// containerd blocks are not written.
TEST_F(KubernetesBlockTest, DockerAndLinuxEnvironmentsWriteNoKubernetesBlocks) {
  Write("v1/memory/memory.use_hierarchy", "1\n");
  // The walk starts at v1/cpu, so this folder's path for the filter is "/docker/" and the id,
  // which the pattern "^/docker/[0-9a-f]{64}$" takes whole. "/docker" alone does not match, hence
  // a count of 1.
  Mkdir("v1/cpu/docker/" + runtimetest::containerID('b'));
  for (const std::string env : {"docker", "linux"}) {
    // The Kubernetes settings are complete and point at a running server, so only the environment
    // can keep the report from asking it.
    verifyReport r(Load(env, Kubernetes() + "[general.docker]\nurl =\ndockerRootFolder = " + P("none") +
                                 "\ncontainersCgroupFilter = ^/docker/[0-9a-f]{64}$\n[general.cri-o]\nurl = unix://" +
                                 P("crio.sock") + "\n[general.containerd]\n[input.system_stats]\nstatsInterval = 10s\ndisabled.host = false\n"
                                 "pathCgroups = " + P("v1") + "\n"));
    const std::string text = r.render();
    EXPECT_FALSE(hasBlock(text, "  Kubernetes configuration:")) << env;
    EXPECT_FALSE(hasBlock(text, "  CRI-O configuration:")) << env;
    EXPECT_FALSE(hasBlock(text, "  Containerd configuration:")) << env;
    const Lines docker = blockLines(text, "  Docker configuration:");
    // Seven lines: connect, the failed path with its detail, the cgroup count with its detail, and
    // the hierarchy check with its detail.
    ASSERT_EQ(docker.size(), 7u) << text;
    EXPECT_EQ(docker[0], "  x connect: N/A (empty URL)");
    EXPECT_EQ(docker[1], "  x path: FAILED");
    EXPECT_EQ(docker[3], "  + cgroup: OK");
    EXPECT_EQ(docker[4], "    containers = 1");
    EXPECT_EQ(docker[5], "  + cgroup (memory.use_hierarchy): OK");
    EXPECT_EQ(r.kubeClient, nullptr);
    // The log is not cleared between passes, so zero after the second one covers both
    // environments.
    EXPECT_EQ(api_.Requests().size(), 0u);
  }
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::cmd::verify
