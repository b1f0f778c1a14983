// The Docker block of the verify report against the fake engine, a real
// Podman service and rootless engines served as other users, over fixture
// trees of the engine's root folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "cmd/verify/runtimes.h"
#include "cmd/verify/runtimes_testutil.h"
#include "pipeline/input/docker/client/http/client.h"
#include "tests/support/docker_engine/fake_engine.h"
#include "tests/support/docker_engine/podman.h"
#include "tests/support/log_capture.h"

namespace quorvand::cmd::verify {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
using runtimetest::blockLines;
using runtimetest::containerID;
using testsupport::FakeEngine;
using Lines = std::vector<std::string>;

// Each test gets a fake engine on a socket inside the fixture's temporary folder. dir_ belongs to
// the base class and so exists before engine_ is built and outlives it.
class DockerBlockTest : public runtimetest::RuntimeChecksFixture {
 protected:
  DockerBlockTest() : engine_(dir_.path() / "docker.sock") {}

  // An engine root folder with two containers' folders (one with its log),
  // and a folder whose name is no container id.
  std::string RootWithLogs() {
    // One log file is enough for the check to pass, so container b, which has a folder but no log,
    // costs a warning and not the OK.
    Write("root/containers/" + containerID('a') + "/" + containerID('a') + "-json.log", "{}\n");
    Mkdir("root/containers/" + containerID('b'));
    Mkdir("root/containers/not-a-container");
    Mkdir("root/image");
    return P("root");
  }
  std::string RootWithoutLogs() {
    // The containers folder is not empty, so the listing succeeds and a json-file check fails at
    // the search for logs, not earlier.
    Mkdir("bare/containers/" + containerID('c'));
    return P("bare");
  }
  void Info(const std::string& driver, bool podman = false) {
    // The two raw strings close around the driver: "json-file" gives
    // {"ServerVersion":"24.0.7","LoggingDriver":"json-file"}. The driver is inserted as it is, so
    // it must not contain quotes.
    engine_.SetInfo(R"({"ServerVersion":"24.0.7","LoggingDriver":")" + driver + R"("})");
    engine_.SetPodman(podman ? "4.9.3" : "");
  }
  std::string Docker(const std::string& url, const std::string& root, const std::string& extra = "") {
    // extra is placed last so that its lines still belong to [general.docker]. A test that needs
    // another section appends it to the returned text, after extra.
    return "[general.docker]\nurl = " + url + "\ndockerRootFolder = " + root + "\ntimeout = 10s\n" + extra;
  }
  // The lines of the connection check without the API version report.
  static Lines WithoutVersions(Lines lines) {
    // The prefixes include the four spaces of a detail line, so check lines such as "  + connect:
    // OK" can never be dropped. Tests that count lines or compare whole blocks rely on this, as
    // the version lines depend on the client.
    std::erase_if(lines, [](const std::string& l) {
      return l.starts_with("    api_version.") || l.starts_with("    daemon.");
    });
    return lines;
  }

  FakeEngine engine_;
};

// The id is containerID(digit), the same function the tests use for folder names and request
// paths, so one digit ties a container to its folder and its inspect address.
testsupport::FakeContainer running(char digit, const std::string& name) {
  testsupport::FakeContainer c;
  c.ID = containerID(digit);
  c.Name = name;
  return c;
}

// The full good case: connection, root folder and [input.files] path all pass. The block is
// compared without the version lines first, then the raw lines are searched for one of them.
TEST_F(DockerBlockTest, JSONLogsUnderTheRootAndTheFilesPath) {
  Info("json-file");
  engine_.AddContainer(running('a', "web"));
  const std::string root = RootWithLogs();
  verifyReport r(Load("docker", Docker(engine_.URL(), root) + "[input.files]\npath = " + root + "/containers\n"));
  const std::string text = r.render();
  const Lines lines = blockLines(text, "  Docker configuration:");
  EXPECT_EQ(WithoutVersions(lines), (Lines{"  + connect: OK", "    engine = docker 24.0.7", "    containers = 1",
                                           "    loggingDriver = json-file", "  + path: OK", "  + files: OK"}))
      << text;
  // The client's API version report follows the connection's lines.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "    api_version.setting = auto"), lines.end()) << text;
  EXPECT_EQ(r.errorCount(), 0);
}

TEST_F(DockerBlockTest, APartialListingWarnsAndTheChecksGoOn) {
  // The mixed case is deliberate: the report must show "json-file", and the path check must treat
  // the driver as such.
  Info("JSON-File");
  engine_.AddContainer(running('a', "web"));
  engine_.AddContainer(running('d', "db"));
  // Inspecting container d fails while the listing itself works, so one of the two containers can
  // be described. That is why the report below says containers = 1.
  engine_.On("/containers/" + containerID('d') + "/json",
             [](const testsupport::HTTPRequest&, int) -> std::optional<testsupport::HTTPAnswer> {
               return FakeEngine::Status(500, "inspect failed");
             });
  testsupport::LogCapture logs;
  verifyReport r(Load("docker", Docker(engine_.URL(), RootWithLogs())));
  const std::string text = r.render();
  const Lines lines = WithoutVersions(blockLines(text, "  Docker configuration:"));
  // One warning line and five ordinary ones. No [input.files] section is configured, so there is
  // no files line.
  ASSERT_EQ(lines.size(), 6u) << text;
  // Only the start is compared, because details of the failed container may follow.
  EXPECT_TRUE(lines[0].starts_with("  ! connect: some containers could not be described")) << lines[0];
  EXPECT_EQ(Lines(lines.begin() + 1, lines.end()),
            (Lines{"  + connect: OK", "    engine = docker 24.0.7", "    containers = 1", "    loggingDriver = json-file",
                   "  + path: OK"}));
  EXPECT_EQ(logs.Count("listed containers with gaps."), 1) << logs.Text();
  // The gap is reported and logged, but it does not count as an error of the command.
  EXPECT_EQ(r.errorCount(), 0);
}

TEST_F(DockerBlockTest, ListingFailures) {
  Info("json-file");
  // Affects only the first case, the one that reaches the fake engine; the other two fail before a
  // request is sent.
  engine_.On("/containers/json", [](const testsupport::HTTPRequest&, int) -> std::optional<testsupport::HTTPAnswer> {
    return FakeEngine::Status(500, "listing failed");
  });
  struct Case {
    std::string name;
    std::string url;
    std::string wantDetail;
  };
  // One case for each place the connection can fail: the listing request, the stat of the socket,
  // and the building of the client. The last URL has an unclosed bracket and a password, so only
  // the start of its detail line is fixed here.
  const std::vector<Case> cases = {
      {"engine error", engine_.URL(), "    url = " + engine_.URL() + ", err = "},
      {"no socket", "unix://" + P("gone.sock"),
       "    url = unix://" + P("gone.sock") + ", err = stat " + P("gone.sock") + ": no such file or directory"},
      {"bad URL", "tcp://user:secret@[::1", "    url = "},
  };
  for (const auto& c : cases) {
    verifyReport r(Load("docker", Docker(c.url, RootWithLogs())));
    const std::string text = r.render();
    const Lines lines = blockLines(text, "  Docker configuration:");
    // The engine's answer may follow the error on lines of its own.
    ASSERT_GE(lines.size(), 3u) << c.name << "\n" << text;
    EXPECT_EQ(lines[0], "  x connect: FAILED") << c.name;
    EXPECT_TRUE(lines[1].starts_with(c.wantDetail)) << c.name << ": " << lines[1];
    // The password of the malformed URL must not appear anywhere in the report, neither in the url
    // part nor in the error text.
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    // Without a driver the root path is only listed.
    EXPECT_EQ(lines.back(), "  + path: OK") << c.name;
    // The failed connection is the single error: the path check passes on listing alone, and no
    // files check is configured.
    EXPECT_EQ(r.errorCount(), 1) << c.name;
  }
}

// Runs the path and files checks over the same tree for several drivers and folder states. Both
// look at the same containers folder, but their failures name different places: the path check
// names the root when no logs are found, the files check names its configured path.
TEST_F(DockerBlockTest, RootPathAndContainerFiles) {
  const std::string withLogs = RootWithLogs();
  const std::string withoutLogs = RootWithoutLogs();
  Mkdir("emptyroot");
  // The image folder makes the root non-empty, so the path check gets past the root and fails on
  // the missing containers folder.
  Write("norootcontainers/image/x");
  Mkdir("emptycontainers/containers");
  struct Case {
    std::string name;
    std::string driver;
    std::string root;
    Lines want;
  };
  // The rows for journald and syslog show that the driver decides whether logs matter: the path
  // check passes without any log file under journald, while under syslog the files check fails
  // although the logs are there. The missing root fails even under journald, since the folder is
  // listed for every driver.
  const std::vector<Case> cases = {
      {"json logs", "json-file", withLogs, {"  + path: OK", "  + files: OK"}},
      {"no logs", "json-file", withoutLogs,
       {"  x path: FAILED", "    no container logs under " + withoutLogs, "  x files: FAILED",
        "    no container logs under " + withoutLogs + "/containers"}},
      {"journald", "journald", withoutLogs, {"  + path: OK", "  - files: N/A (journald logging driver)"}},
      {"other driver", "syslog", withLogs, {"  + path: OK", "  x files: FAILED (logging driver = syslog)"}},
      {"empty root", "json-file", P("emptyroot"),
       {"  x path: FAILED", "    folder empty " + P("emptyroot"), "  x files: FAILED",
        "    cannot access " + P("emptyroot") + "/containers, err = open " + P("emptyroot") +
            "/containers: no such file or directory"}},
      {"no containers folder", "json-file", P("norootcontainers"),
       {"  x path: FAILED",
        "    cannot access " + P("norootcontainers") + "/containers, err = open " + P("norootcontainers") +
            "/containers: no such file or directory",
        "  x files: FAILED",
        "    cannot access " + P("norootcontainers") + "/containers, err = open " + P("norootcontainers") +
            "/containers: no such file or directory"}},
      {"empty containers folder", "json-file", P("emptycontainers"),
       {"  x path: FAILED", "    folder empty " + P("emptycontainers") + "/containers", "  x files: FAILED",
        "    folder empty " + P("emptycontainers") + "/containers"}},
      {"missing root", "journald", P("missing"),
       {"  x path: FAILED",
        "    cannot access " + P("missing") + ", err = open " + P("missing") + ": no such file or directory",
        "  - files: N/A (journald logging driver)"}},
  };
  for (const auto& c : cases) {
    // Changes the answer of the shared engine, so it has to come before render, which is when the
    // check asks for it.
    Info(c.driver);
    verifyReport r(Load("docker", Docker(engine_.URL(), c.root) + "[input.files]\npath = " + c.root + "/containers\n"));
    Lines lines = WithoutVersions(blockLines(r.render(), "  Docker configuration:"));
    ASSERT_GE(lines.size(), 4u) << c.name;
    // Skips the four lines of the connection check: connect, engine, containers and loggingDriver.
    // The size assertion above keeps begin() + 4 inside the vector.
    EXPECT_EQ(Lines(lines.begin() + 4, lines.end()), c.want) << c.name;
  }
}

// A container entry whose log file cannot be looked at for another reason
// than its absence (here a file where the container's folder would be, so
// the look-up fails with "not a directory") counts as a container with its
// log.
TEST_F(DockerBlockTest, ALogFileThatCannotBeLookedAtCounts) {
  Info("json-file");
  // The entry's name has the form of a container id, so it passes the name test and the look-up
  // for its log is really made.
  Write("odd/containers/" + containerID('e'), "not a folder");
  verifyReport r(Load("docker", Docker(engine_.URL(), P("odd"))));
  const Lines lines = WithoutVersions(blockLines(r.render(), "  Docker configuration:"));
  // Four connection lines and the path line; without an [input.files] section nothing follows.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[4], "  + path: OK");
}

// An empty URL is reported as not applicable and is no error in itself. It does leave the driver
// unknown: the path check passes on listing alone, and the files check fails with nothing after
// "logging driver =".
TEST_F(DockerBlockTest, AnEmptyURLIsNoFailure) {
  testsupport::LogCapture logs;
  verifyReport r(Load("docker", Docker("", RootWithLogs()) + "[input.files]\npath = " + P("root/containers") + "\n"));
  const std::string text = r.render();
  EXPECT_EQ(blockLines(text, "  Docker configuration:"),
            (Lines{"  x connect: N/A (empty URL)", "  + path: OK", "  x files: FAILED (logging driver = )"}));
  EXPECT_EQ(logs.Count("WARN", "docker does not have URL specified"), 1) << logs.Text();
  EXPECT_EQ(r.errorCount(), 1) << text;  // the files check only
}

TEST_F(DockerBlockTest, DockerCgroups) {
  Info("json-file");
  // A cgroup.controllers file at the root is the mark of the unified cgroup v2 hierarchy, so the
  // checks walk this one tree instead of a folder for each controller.
  Write("v2/cgroup.controllers");
  // Two scopes match the filter and user.slice does not, which gives the 2 expected in the "found"
  // case.
  Mkdir("v2/system.slice/docker-" + containerID('a') + ".scope");
  Mkdir("v2/system.slice/docker-" + containerID('b') + ".scope");
  Mkdir("v2/user.slice");
  // The doubled backslash is C++ escaping; the configuration receives \. and so matches a literal
  // dot before "scope" at the end of the path.
  const std::string filter = "containersCgroupFilter = docker-[0-9a-f]{64}\\.scope$\n";
  struct Case {
    std::string name;
    std::string env;
    std::string docker;
    std::string stats;
    Lines want;
  };
  // The environment "docker" leaves the runtime empty, so zero matches are FAILED and not IGNORED.
  // An unreadable root fails twice: first when the cgroups are counted, then in the separate
  // memory accounting check, which also runs when no orchestrator is in use. With host statistics
  // off, neither check prints anything.
  const std::vector<Case> cases = {
      {"found", "docker", filter, "disabled.host = false\npathCgroups = " + P("v2") + "\n",
       {"  + cgroup: OK", "    containers = 2"}},
      {"none", "docker", "containersCgroupFilter = ^/nomatch$\n", "disabled.host = false\npathCgroups = " + P("v2") + "\n",
       {"  x cgroup: FAILED", "    containers = 0 (with cgroup filter = ^/nomatch$)"}},
      {"unreadable root", "docker", filter, "disabled.host = false\npathCgroups = " + P("none") + "\n",
       {"  x cgroup: FAILED",
        "    failed to read " + P("none") + "/cpu (error = open " + P("none") + "/cpu: no such file or directory)",
        "  x cgroup (memory.use_hierarchy): FAILED",
        "    failed to read content of memory.use_hierarchy. open " + P("none") +
            "/memory/memory.use_hierarchy: no such file or directory"}},
      {"host statistics off", "docker", filter, "disabled.host = true\npathCgroups = " + P("v2") + "\n", {}},
  };
  for (const auto& c : cases) {
    verifyReport r(Load(c.env, Docker(engine_.URL(), RootWithLogs(), c.docker) + "[input.system_stats]\nstatsInterval = 10s\n" + c.stats));
    Lines lines = WithoutVersions(blockLines(r.render(), "  Docker configuration:"));
    ASSERT_GE(lines.size(), 5u) << c.name;
    // Five lines come before the cgroup result: four from the connection and the path line, which
    // passes here because the tree has a log.
    EXPECT_EQ(Lines(lines.begin() + 5, lines.end()), c.want) << c.name;
  }
}

// A real Podman service with one container running.
TEST_F(DockerBlockTest, PodmanThroughItsSocket) {
  // The tests for Installed and Ready differ on purpose: a host without Podman skips the test, but
  // an installed Podman whose service does not come up fails it. A container that cannot be
  // started skips it again.
  testsupport::PodmanEngine podman;
  if (!podman.Installed()) GTEST_SKIP() << "podman is not installed";
  ASSERT_TRUE(podman.Ready()) << podman.Problem();
  auto started = podman.RunContainer({"--name", "verify-web"}, {"sleep", "600"});
  if (!started.ok) GTEST_SKIP() << "podman cannot start a container here: " << started.error;
  // A tree without logs shows that the path check does not search for log files under Podman: with
  // such a search it would report FAILED.
  const std::string root = RootWithoutLogs();
  // Podman works out its /info answer each time, which takes seconds on a
  // busy host.
  verifyReport r(Load("docker", "[general.docker]\nurl = " + podman.URL() + "\ndockerRootFolder = " + root +
                                    "\ntimeout = 120s\n[input.files]\npath = " + root + "/containers\n"));
  const std::string text = r.render();
  const Lines lines = WithoutVersions(blockLines(text, "  Docker configuration:"));
  ASSERT_EQ(lines.size(), 6u) << text;
  EXPECT_EQ(lines[0], "  + connect: OK");
  EXPECT_TRUE(lines[1].starts_with("    engine = podman ")) << lines[1];
  // The line must be longer than its fixed part, so an empty server version does not pass
  // unnoticed; the version itself depends on the host.
  EXPECT_GT(lines[1].size(), std::string("    engine = podman ").size());
  EXPECT_EQ(lines[2], "    containers = 1");
  // The engine's own driver, as podman itself tells it: its compatible
  // /info names none.
  const auto told = podman.Podman({"info", "--format", "{{.Host.LogDriver}}"});
  ASSERT_EQ(told.status, 0) << told.err;
  // Lowered like the driver in the report and stripped of the trailing newline the command prints;
  // without both steps the comparison below could fail on form alone.
  std::string driver = lowerASCII(told.out);
  while (!driver.empty() && (driver.back() == '\n' || driver.back() == ' ')) driver.pop_back();
  ASSERT_FALSE(driver.empty());
  EXPECT_EQ(lines[3], "    loggingDriver = " + driver);
  EXPECT_EQ(lines[4], "  + path: OK");
  // The host's default driver decides which line is right: journald has its own, and any other
  // driver is expected to be one of Podman's file drivers.
  EXPECT_EQ(lines[5], driver == "journald" ? "  - files: N/A (journald logging driver)"
                                           : "  - files: N/A (podman writes each container's log where its LogPath "
                                             "names)");
}

// A Podman engine's compatible /info names no driver: the check asks its
// own /libpod/info, as the daemon does, and Podman's file drivers write
// where each container's LogPath names, so neither the root's containers
// nor [input.files] path are searched for "-json.log" files.
TEST_F(DockerBlockTest, PodmanTellsItsDriverThroughItsOwnAPI) {
  // No log file exists here, so a check that searched the folders would fail; the OK path lines
  // below prove that no search took place.
  const std::string root = RootWithoutLogs();
  struct Case {
    std::string name;
    std::optional<std::string> libpod;  // /libpod/info's host.logDriver; none: the engine does not answer there
    Lines want;
  };
  const std::string files = "  - files: N/A (podman writes each container's log where its LogPath names)";
  // When /libpod/info does not answer, journald is reported as the effective driver of a Podman
  // engine that names none. The passthrough row shows that being Podman is not enough to avoid a
  // failure: only journald and the two file drivers give N/A.
  const std::vector<Case> cases = {
      {"k8s-file", "k8s-file", {"    loggingDriver = k8s-file", "  + path: OK", files}},
      {"json-file", "json-file", {"    loggingDriver = json-file", "  + path: OK", files}},
      {"journald", "journald", {"    loggingDriver = journald", "  + path: OK", "  - files: N/A (journald logging driver)"}},
      {"no answer", std::nullopt,
       {"    loggingDriver = journald", "  + path: OK", "  - files: N/A (journald logging driver)"}},
      {"passthrough", "passthrough",
       {"    loggingDriver = passthrough", "  + path: OK", "  x files: FAILED (logging driver = passthrough)"}},
  };
  for (const auto& c : cases) {
    // A new engine for each case, on a socket named after it, so that a handler set for one case
    // cannot answer in the next.
    FakeEngine engine(P("podman-" + c.name + ".sock"));
    engine.SetPodman("4.3.1");
    // The empty LoggingDriver is what sends the check on to /libpod/info; with a name here that
    // request would not be made.
    engine.SetInfo(R"({"ServerVersion":"4.3.1","LoggingDriver":""})");
    engine.AddContainer(running('a', "web"));
    // The handler keeps a reference to c, which is valid because the engine is destroyed at the
    // end of each pass, before c is.
    engine.On("/libpod/info", [&c](const testsupport::HTTPRequest&, int) -> std::optional<testsupport::HTTPAnswer> {
      if (!c.libpod) return FakeEngine::Status(404, "page not found");
      testsupport::HTTPAnswer a;
      a.headers = {{"Content-Type", "application/json"}};
      a.body = R"({"host":{"logDriver":")" + *c.libpod + R"(","hostname":"pod"}})";
      return a;
    });
    verifyReport r(Load("docker", Docker(engine.URL(), root) + "[input.files]\npath = " + root + "/containers\n"));
    const std::string text = r.render();
    const Lines lines = WithoutVersions(blockLines(text, "  Docker configuration:"));
    ASSERT_GE(lines.size(), 3u) << c.name << "\n" << text;
    // The first three lines are the same for every case; what follows depends on the driver and is
    // compared with the row's own lines.
    EXPECT_EQ(Lines(lines.begin(), lines.begin() + 3),
              (Lines{"  + connect: OK", "    engine = podman 4.3.1", "    containers = 1"}))
        << c.name;
    EXPECT_EQ(Lines(lines.begin() + 3, lines.end()), c.want) << c.name << "\n" << text;
  }
}

// Rootless engines of two ordinary users, each serving as its user on a
// socket it owns below a folder that stands for the host's root.
TEST_F(DockerBlockTest, RootlessEngines) {
  struct Engine {
    int uid;
    std::string socket;
    int containers;
  };
  // Only root can give the sockets to two other users. Otherwise both engines run as the current
  // user, and the expected lines show the same uid twice.
  const bool root = ::geteuid() == 0;
  const int me = static_cast<int>(::getuid());
  // 501 is the smallest count above the default limit of 500, so the first engine draws the
  // warning and the second does not. Folder a sorts before b, matching the order expected in the
  // report.
  std::vector<Engine> engines = {{root ? 4601 : me, P("host/run/user/a/podman/podman.sock"), 501},
                                 {root ? 4602 : me, P("host/run/user/b/podman/podman.sock"), 2}};
  ::chmod(dir_.path().c_str(), 0755);
  // Holds the engine processes until the test ends; they must still be serving during both passes
  // of the loop below.
  std::vector<std::unique_ptr<testsupport::Process>> children;
  for (const auto& e : engines) {
    std::filesystem::create_directories(std::filesystem::path(e.socket).parent_path());
    // Every folder from the socket's parent up to the temporary folder must be open to traversal,
    // or an engine running as another user could not reach its own socket's folder.
    for (std::filesystem::path p = std::filesystem::path(e.socket).parent_path(); p != dir_.path(); p = p.parent_path())
      ::chmod(p.c_str(), 0755);
    if (root) {
      // The engine creates its socket as its own user, so that user has to own the folder. Without
      // root the folder already belongs to the current user.
      ASSERT_EQ(::chown(std::filesystem::path(e.socket).parent_path().c_str(), e.uid, e.uid), 0);
    }
    children.push_back(std::make_unique<testsupport::Process>(
        std::vector<std::string>{testsupport::FakeEngineBinary(), "--socket", e.socket, "--uid", std::to_string(e.uid),
                                 "--containers", std::to_string(e.containers)}));
    // The scan looks for sockets that exist, so each engine has to be listening before a report is
    // rendered.
    ASSERT_TRUE(children.back()->WaitForOutput("listening on ", 30s)) << children.back()->Err();
  }
  // The agent's view of the host: a private mount at the patterns' top
  // folder, then one that follows the host's mounts.
  // The patterns' top folder, where the agent would see the host's root.
  const std::string top = P("host").substr(0, P("host").find('/', 1));
  // top is the first component of the path: "/tmp/x/host" gives "/tmp". In a mountinfo line the
  // optional fields before the "-" tell the propagation: the root here has shared:1, while the
  // mount at top has none and is therefore private.
  const std::string privateTable = "22 1 8:1 / / rw shared:1 - ext4 /dev/sda1 rw\n30 22 8:1 / " + top +
                                   " ro - ext4 /dev/sda1 rw\n";
  Info("json-file");
  for (const bool propagates : {false, true}) {
    verifyReport r(Load("docker", Docker(engine_.URL(), RootWithLogs(),
                                         "rootlessURL.1 = unix://" + P("host") + "/run/user/*/podman/podman.sock\n")));
    // Has to be set before render, which reads the table. In the second table master:1 marks the
    // mount as a slave that receives the host's later mounts, so the hint must not appear.
    r.mountInfoPath = Write("mountinfo", propagates ? "30 22 8:1 / " + top + " ro master:1 - ext4 /dev/sda1 rw\n"
                                                    : privateTable);
    const std::string text = r.render();
    const Lines lines = WithoutVersions(blockLines(text, "  Docker configuration:"));
    const auto at = std::find(lines.begin(), lines.end(), "  + rootless: OK");
    ASSERT_NE(at, lines.end()) << text;
    // Keeps everything from the rootless line on; the lines of the connection check before it are
    // covered by other tests.
    Lines rootless(at, lines.end());
    Lines want = {"  + rootless: OK",
                  "    engines = 2 (" + engines[0].socket + ", " + engines[1].socket + ")",
                  "    uid " + std::to_string(engines[0].uid) + " at " + engines[0].socket + ": containers = 501",
                  "    ! uid " + std::to_string(engines[0].uid) +
                      " lists more than 500 containers: quorvand follows at most 500 of those running and 500 of "
                      "those exited ([general.docker] rootlessMaxContainers)",
                  "    uid " + std::to_string(engines[1].uid) + " at " + engines[1].socket + ": containers = 2"};
    // The private mount adds two lines, the finding and the option that cures it, placed after the
    // engines and before the path line.
    if (!propagates) {
      want.push_back("  ! rootless: " + top + " is a private mount, so a user who logs in after quorvand starts is never seen");
      want.push_back("    mount the host with --volume /:" + top + ":ro,rslave");
    }
    want.push_back("  + path: OK");
    EXPECT_EQ(rootless, want) << text;
  }
}

TEST_F(DockerBlockTest, RootlessLimitAndBadPatterns) {
  Info("json-file");
  struct Case {
    std::string name;
    std::string docker;
    Lines want;
  };
  // A pattern that matches no socket is still OK, with zero engines and empty parentheses, since
  // users may log in later. A URL that is no unix socket is refused with its own message, and an
  // empty value gives no rootless line at all.
  const std::vector<Case> cases = {
      {"no socket matches", "rootlessURL.1 = unix://" + P("run/user/*/podman.sock") + "\nrootlessMaxContainers = 10\n",
       {"  + rootless: OK", "    engines = 0 ()"}},
      {"not a unix socket", "rootlessURL.1 = http://127.0.0.1:2375\n",
       {"  x rootless: FAILED", "    http://127.0.0.1:2375 is not a unix:// socket URL"}},
      {"empty value", "rootlessURL.1 =\n", {}},
  };
  for (const auto& c : cases) {
    verifyReport r(Load("docker", Docker(engine_.URL(), RootWithLogs(), c.docker)));
    // This file does not exist. An unreadable mount table suppresses the hint about private
    // mounts, which keeps the expected lines independent of the host.
    r.mountInfoPath = P("no-mountinfo");
    Lines lines = WithoutVersions(blockLines(r.render(), "  Docker configuration:"));
    ASSERT_GE(lines.size(), 5u) << c.name;
    // Drops the four connection lines in front and the path line at the end. With the five lines
    // asserted above, the range is empty, which is what the "empty value" case expects.
    EXPECT_EQ(Lines(lines.begin() + 4, lines.end() - 1), c.want) << c.name;
  }
}

// Uses no fixture, so it makes its own folder, declared before the engine in order to outlive the
// engine's socket. The three containers share a name and differ by id.
TEST(CountRootlessTest, CountsListedRowsWithoutInspecting) {
  testsupport::TempDir dir;
  FakeEngine engine(dir.path() / "p.sock");
  for (char d : {'1', '2', '3'}) engine.AddContainer(running(d, "c"));
  auto client = pipeline::input::docker::client::http::NewClient(engine.URL(), "", "_", 10s, "", "auto");
  ASSERT_TRUE(client);
  // The timeout is zero, and the count must still come back complete and without an error.
  const rootlessCount n = countRootless(core::Duration::zero(), *client);
  EXPECT_FALSE(n.err.has_value());
  EXPECT_EQ(n.containers, 3);
  // No inspect request was made for the first container, so the count comes from the listing;
  // counting a user's many containers does not cost a request for each.
  EXPECT_EQ(engine.Calls("/containers/" + containerID('1') + "/json"), 0);
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::cmd::verify
