// Blocks 11 to 16 of the verify report over fixture trees: file inputs,
// proc and cgroup paths, mount tables. Configurations are loaded from text
// the way the command loads them, so the keys are the operator's.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cmd/verify/report.h"
#include "configuration/configuration.h"
#include "configuration/load.h"
#include "environment/disk_stats.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace quorvand::cmd::verify {
namespace { inline namespace QUORVAND_UNITY_ID {

namespace fs = std::filesystem;

// A temporary directory for fixtures and the configuration that names them.
class HostInputsTest : public ::testing::Test {
 protected:
  // Fixtures are named relative to the temporary directory: at gives a path for filesystem calls,
  // and p gives the same path as text for configuration values and expected output.
  fs::path at(const std::string& rel) const { return dir_.path() / rel; }
  std::string p(const std::string& rel) const { return at(rel).string(); }
  // The default content serves fixtures where only the file's existence counts. Tests name files
  // several directories down without calling mkdir first, so they rely on Write to create the
  // missing parents.
  void file(const std::string& rel, const std::string& content = "x\n") const { dir_.Write(rel, content); }
  void mkdir(const std::string& rel) const { fs::create_directories(at(rel)); }

  // [general] for environment, then sections; loaded as `verify` loads.
  std::shared_ptr<const configuration::Configuration> load(const std::string& sections,
                                                           const std::string& environment = "linux") {
    // dataPath below names this directory. A test may load several times, which works because
    // create_directories accepts a directory that already exists.
    mkdir("data");
    // The counter is raised before use, so the first load writes conf-1 and the second conf-2.
    // Each load therefore reads only its own quorvand.conf, even inside a loop over cases.
    const fs::path confDir = at("conf-" + std::to_string(++loads_));
    fs::create_directories(confDir);
    // The stream is a temporary that is destroyed at the end of this statement, which flushes and
    // closes the file before Load reads it. Naming the stream would keep the text buffered for
    // longer.
    std::ofstream(confDir / "quorvand.conf") << "[general]\nenvironment = " << environment
                                             << "\nlogLevel = info\ndefaultOutput = devnull\ndataPath = " << p("data") << "\n\n"
                                             << sections;
    configuration::Options opts;
    opts.ConfFile = confDir.string();
    auto c = configuration::Load(opts);
    // EXPECT is used because ASSERT needs a function that returns void. The test is marked as
    // failed but goes on.
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Message());
    // A failed load gives an empty configuration instead of null, because callers pass the result
    // straight to verifyReport or dereference it.
    if (!c) return std::make_shared<configuration::Configuration>();
    return std::move(*c);
  }

  testsupport::TempDir dir_;
  int loads_ = 0;
};

// ---- block 11, file inputs ------------------------------------------------

TEST_F(HostInputsTest, FileInputsMatchGlobAndExclude) {
  // Only the directory sub lies directly in logs. app.log is one level down and db.log two, which
  // is what separates the flat, recursive and glob inputs below.
  file("logs/sub/app.log");
  file("logs/sub/deep/db.log");
  file("logs/sub/notes.txt");
  file("plain");
  const std::string logs = p("logs");
  // The messages counted at the end are logged at DEBUG, so the capture takes that level and
  // starts before the load and the run.
  testsupport::LogCapture log("", "debug");
  // The names start with a to l, and the expected text lists the inputs in that order. a_flat
  // fails because the only entry at the top is sub, which does not end in .log. The ^sub/ of
  // f_glob_excluded can drop sub/app.log only if exclude is tried against the path below logs, not
  // the full path. k_glob_deeper needs exactly two directories and finds sub/deep/db.log, while
  // l_glob_nothing looks only at the top level.
  verifyReport r(load(
      "[input.files::a_flat]\npath = " + logs + "\nmatch = \\.log$\n"
      "[input.files::b_recursive]\npath = " + logs + "\nmatch = \\.log$\nrecursive = true\n"
      "[input.files::c_slash]\npath = " + logs + "\nmatch = sub/[a-z]+\\.log$\n"
      "[input.files::d_excluded]\npath = " + logs + "\nmatch = \\.log$\nrecursive = true\nexclude = \\.log$\n"
      "[input.files::e_glob]\npath = " + logs + "\nglob = */*.log\n"
      "[input.files::f_glob_excluded]\npath = " + logs + "\nglob = */*.log\nexclude = ^sub/\n"
      "[input.files::g_bad_glob]\npath = " + logs + "\nglob = [a-\n"
      "[input.files::h_missing]\npath = " + p("nowhere") + "\nglob = *\n"
      "[input.files::i_file]\npath = " + p("plain") + "\nglob = *\n"
      "[input.files::j_disabled]\npath = " + p("nowhere") + "\nglob = *\ndisabled = true\n"
      "[input.files::k_glob_deeper]\npath = " + logs + "\nglob = */*/*.log\n"
      "[input.files::l_glob_nothing]\npath = " + logs + "\nglob = *.log\n"));
  r.verifyInputFiles();
  // j_disabled has the same missing path as h_missing but does not appear at all, so a disabled
  // input is skipped before its path is looked at.
  EXPECT_EQ(r.text(),
            " \n"
            "  File Inputs:\n"
            "  x input(a_flat): FAILED\n"
            "    no matches\n"
            "  + input(b_recursive): OK\n"
            "    path " + logs + "\n"
            "  + input(c_slash): OK\n"
            "    path " + logs + "\n"
            "  x input(d_excluded): FAILED\n"
            "    no matches\n"
            "  + input(e_glob): OK\n"
            "    path " + logs + "\n"
            "  x input(f_glob_excluded): FAILED\n"
            "    no matches\n"
            "  x input(g_bad_glob): FAILED\n"
            "    glob failed (err = syntax error in pattern)\n"
            "  x input(h_missing): FAILED\n"
            "    cannot access " + p("nowhere") + " (err = stat " + p("nowhere") + ": no such file or directory)\n"
            "  x input(i_file): FAILED\n"
            "    path " + p("plain") + " is not a dir\n"
            "  + input(k_glob_deeper): OK\n"
            "    path " + logs + "\n"
            "  x input(l_glob_nothing): FAILED\n"
            "    no matches\n");
  // The seven failures are a, d, f, g, h, i and l.
  EXPECT_EQ(r.errorCount(), 7);
  // Only c_slash has a slash in its match pattern. b and d are already recursive by their own key
  // and give no message.
  EXPECT_EQ(log.Count("DEBUG", "changing to recursive, as match pattern contains /"), 1);
  // These are e, f and k, the inputs with a slash in their glob.
  EXPECT_EQ(log.Count("DEBUG", "changing to recursive, as glob pattern contains /"), 3);
}

// Two chains of directories stand on either side of the depth limit. A file below d9 is still
// found, and one below d10 is not.
TEST_F(HostInputsTest, MatchWalkStopsTenLevelsDown) {
  // Ten directories below the path: the walk lists nine of them and stops.
  std::string deep = "ten";
  // Builds ten/d1/d2 and so on to d10, so far.log lies one directory beyond the reach of the walk.
  for (int i = 1; i <= 10; ++i) deep += "/d" + std::to_string(i);
  file(deep + "/far.log");
  std::string nine = "nine";
  for (int i = 1; i <= 9; ++i) nine += "/d" + std::to_string(i);
  file(nine + "/near.log");
  testsupport::LogCapture log("", "warn");
  verifyReport r(load("[input.files::nine]\npath = " + p("nine") + "\nmatch = \\.log$\nrecursive = true\n"
                      "[input.files::ten]\npath = " + p("ten") + "\nmatch = \\.log$\nrecursive = true\n"));
  r.verifyInputFiles();
  EXPECT_EQ(r.text(),
            " \n"
            "  File Inputs:\n"
            "  + input(nine): OK\n"
            "    path " + p("nine") + "\n"
            "  x input(ten): FAILED\n"
            "    no matches\n");
  // The warning names the directory where the walk turns back, here d10, together with its level.
  EXPECT_EQ(log.Count("WARN", "do not go deep. level 10 " + p("ten") + "/d1/d2/d3/d4/d5/d6/d7/d8/d9/d10"), 1)
      << log.Text();
  // Counting without a level takes in both inputs, so a total of one shows that the nine-level
  // tree gave no warning.
  EXPECT_EQ(log.Count("do not go deep."), 1) << log.Text();
}

// The pattern up$ fits nothing but the link itself, so an OK result means that the link was
// counted as an entry.
TEST_F(HostInputsTest, LinksAreCountedButNeverEntered) {
  // A link back up the tree would walk forever if it were followed.
  mkdir("loop/sub");
  // A relative link target is resolved from the directory that holds the link, so loop/sub/up
  // leads back to loop, and following it would give loop/sub/up/sub/up and so on.
  fs::create_directory_symlink("..", at("loop/sub/up"));
  testsupport::LogCapture log("", "warn");
  verifyReport r(load("[input.files::loop]\npath = " + p("loop") + "\nmatch = up$\nrecursive = true\n"));
  r.verifyInputFiles();
  EXPECT_NE(r.text().find("  + input(loop): OK\n"), std::string::npos) << r.text();
  // A walk that followed the link would run into the depth limit and log this warning, so its
  // absence shows that the link was not entered.
  EXPECT_EQ(log.Count("do not go deep."), 0) << log.Text();
}

// The block title must not appear when no input is left to check, whether all are disabled or none
// is configured.
TEST_F(HostInputsTest, OnlyDisabledFileInputsWriteNoBlock) {
  verifyReport r(load("[input.files::a]\npath = " + p("x") + "\nglob = *\ndisabled = true\n"));
  r.verifyInputFiles();
  EXPECT_EQ(r.text(), "");
  verifyReport none(load(""));
  none.verifyInputFiles();
  EXPECT_EQ(none.text(), "");
}

// A selector has three outcomes: labels unknown is a failure, labels that differ is a plain note,
// and labels that match let the path check run.
TEST_F(HostInputsTest, NodeSelectorOfFileInputs) {
  file("logs/app.log");
  const std::string sections = "[input.files::a]\npath = " + p("logs") + "\nglob = *.log\nnodeSelector = role=ingest\n";
  struct Case {
    std::string name;
    std::optional<core::kubernetes::labels::LabelSet> labels;
    std::string want;
  };
  // An unset optional and a set that does not match are different cases. Without labels nothing
  // can be decided, so the report fails the input instead of calling it unread on this node.
  const std::vector<Case> cases = {
      {"labels not known (the Kubernetes block did not run)", std::nullopt,
       "  x input(a): FAILED\n"
       "    nodeSelector: the node's labels are not known (not on Kubernetes, or the API did not answer)\n"},
      {"labels that do not match", core::kubernetes::labels::LabelSet{{"role", "web"}},
       "  - input(a): not read on this node\n"
       "    its labels do not match nodeSelector \"role=ingest\"\n"},
      {"labels that match", core::kubernetes::labels::LabelSet{{"role", "ingest"}},
       "  + input(a): OK\n"
       "    path " + p("logs") + "\n"},
  };
  for (const auto& c : cases) {
    verifyReport r(load(sections));
    // The labels are set by hand here. In a full report verifyKubernetesAPI fills them in from the
    // node, so it has to run before the file inputs are checked.
    r.nodeLabels = c.labels;
    r.verifyInputFiles();
    EXPECT_EQ(r.text(), " \n  File Inputs:\n" + c.want) << c.name;
  }
}

// ---- blocks 12 to 15, cgroup and proc paths --------------------------------

TEST_F(HostInputsTest, SystemInputCgroupAndProcPaths) {
  // cgroup.controllers in the top directory marks version 2, where cpu.stat is read from the top
  // as well. Without it the check reads cpu/cpu.stat, as in the v1 fixture.
  file("v2/cgroup.controllers", "cpu memory\n");
  file("v2/cpu.stat", "usage_usec 1\n");
  file("v1/cpu/cpu.stat", "nr_periods 0\n");
  mkdir("v1/memory");
  mkdir("nostat");
  file("proc/stat", "cpu 1 2 3\n");
  mkdir("notproc");
  file("afile");
  struct Case {
    std::string name;
    std::string cgroups;
    std::string proc;
    std::string want;
  };
  // The nostat directory has no cgroup.controllers, so it is treated as version 1, and the error
  // names cpu/cpu.stat below it. A path that is missing or is a file is reported before any
  // content is read.
  const std::vector<Case> cases = {
      {"version 2", p("v2"), p("proc"), "  + path cgroup: OK\n  + path proc: OK\n"},
      {"version 1 reads the cpu controller", p("v1"), p("proc"), "  + path cgroup: OK\n  + path proc: OK\n"},
      {"no cpu.stat", p("nostat"), p("notproc"),
       "  x path cgroup: FAILED\n"
       "    does not look like a cgroup path (err = open " + p("nostat") + "/cpu/cpu.stat: no such file or directory)\n"
       "  x path proc: FAILED\n"
       "    does not look like a proc path (err = open " + p("notproc") + "/stat: no such file or directory)\n"},
      {"files instead of directories", p("afile"), p("afile"),
       "  x path cgroup: FAILED\n    not a dir\n  x path proc: FAILED\n    not a dir\n"},
      {"missing", p("gone"), p("gone"),
       "  x path cgroup: FAILED\n    err = stat " + p("gone") + ": no such file or directory\n"
       "  x path proc: FAILED\n    err = stat " + p("gone") + ": no such file or directory\n"},
  };
  for (const auto& c : cases) {
    verifyReport r(
        load("[input.system_stats]\nstatsInterval = 30s\ndisabled.host = false\npathCgroups = " + c.cgroups + "\npathProc = " + c.proc + "\n"));
    r.verifyInputSystem();
    EXPECT_EQ(r.text(), " \n  System Input:\n" + c.want) << c.name;
  }
}

// The cgroup path points at a missing directory, so a block written by mistake would show up as a
// failure and not pass unnoticed.
TEST_F(HostInputsTest, SystemInputOnlyWithHostStatisticsEnabled) {
  file("proc/stat");
  const std::string paths = "pathCgroups = " + p("gone") + "\npathProc = " + p("proc") + "\n";
  // The first section leaves disabled.host out, and that counts as off: host statistics must be
  // switched on explicitly with disabled.host = false. The last entry is empty and stands for no
  // section at all.
  for (const std::string& section : {"[input.system_stats]\nstatsInterval = 30s\n" + paths,
                                     "[input.system_stats]\nstatsInterval = 30s\ndisabled.host = true\n" + paths,
                                     "[input.system_stats]\nstatsInterval = 30s\ndisabled = true\n" + paths, std::string()}) {
    verifyReport r(load(section));
    r.verifyInputSystem();
    EXPECT_EQ(r.text(), "") << section;
  }
  // This section would give a block on linux, so the empty text below is due to the environment
  // alone.
  auto onMac = std::make_shared<configuration::Configuration>(*load("[input.system_stats]\nstatsInterval = 30s\ndisabled.host = false\n" + paths));
  // Copying a Configuration copies its pointers, so General is cloned before the change. Otherwise
  // the loaded configuration would turn to macos as well.
  onMac->General = std::make_shared<configuration::GeneralConfig>(*onMac->General);
  onMac->General->Environment = "macos";
  verifyReport mac(onMac);
  mac.verifyInputSystem();
  EXPECT_EQ(mac.text(), "");
}

// Each of the three inputs has a pathProc of its own, and the one bad path must fail only the
// socket table block.
TEST_F(HostInputsTest, ProcPathOfTheNetworkAndProcessInputs) {
  file("proc/stat");
  mkdir("empty");
  verifyReport r(load("[input.net_stats]\nstatsInterval = 30s\npathProc = " + p("proc") + "\n"
                      "[input.net_socket_table]\nstatsInterval = 30s\npathProc = " + p("empty") + "\n"
                      "[input.proc_stats]\nstatsInterval = 30s\npathProc = " + p("proc") + "\n"));
  r.verifyNetworkPathProc();
  r.verifyNetworkSocketTablePathProc();
  r.verifyInputProc();
  EXPECT_EQ(r.text(),
            " \n  Network stats Input:\n  + path proc: OK\n"
            " \n  Network socket table Input:\n  x path proc: FAILED\n"
            "    does not look like a proc path (err = open " + p("empty") + "/stat: no such file or directory)\n"
            " \n  Proc Input:\n  + path proc: OK\n");

  // Disabled inputs write neither a title nor a result.
  verifyReport off(load("[input.net_stats]\nstatsInterval = 30s\ndisabled = true\n[input.net_socket_table]\nstatsInterval = 30s\ndisabled = true\n"
                        "[input.proc_stats]\nstatsInterval = 30s\ndisabled = true\n"));
  off.verifyNetworkPathProc();
  off.verifyNetworkSocketTablePathProc();
  off.verifyInputProc();
  EXPECT_EQ(off.text(), "");
}

// Opening a pipe for reading normally waits until a writer comes, and none does here. The check
// must open proc/stat without waiting, or this test would never end.
TEST_F(HostInputsTest, ProcStatThatIsAPipeDoesNotHang) {
  mkdir("proc");
  // mkfifo does not create parent directories, so proc is made first.
  ASSERT_EQ(::mkfifo(p("proc/stat").c_str(), 0600), 0);
  verifyReport r(load("[input.proc_stats]\nstatsInterval = 30s\npathProc = " + p("proc") + "\n"));
  r.verifyInputProc();
  EXPECT_EQ(r.text(), " \n  Proc Input:\n  + path proc: OK\n");
}

// ---- block 16, mounts -----------------------------------------------------

constexpr const char* kMountTable =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "23 22 0:21 / /proc rw,nosuid - proc proc rw\n"
    "24 22 8:17 / /data rw,relatime shared:2 - xfs /dev/sdb1 rw\n"
    "25 22 0:30 / /run rw - tmpfs tmpfs rw\n"
    "26 24 8:33 / /data/with\\040space rw - ext4 /dev/sdc1 rw\n";

// Of the five entries in the table, proc and tmpfs are left out, and the three on disks are listed
// in table order. The \040 in the last mount point has to come out as a space.
TEST_F(HostInputsTest, MountsAutoOverAFixtureMountTable) {
  // Not named "proc": the host's files are read directly, no root prefix.
  file("hostfs/1/mountinfo", kMountTable);
  // The mount input has no proc path in its own section here. The table is found through pathProc
  // of system_stats, as 1/mountinfo below it.
  verifyReport r(load("[input.system_stats]\nstatsInterval = 30s\npathProc = " + p("hostfs") + "\n[input.mount_stats]\nstatsInterval = 30s\nmounts = auto\n"));
  r.verifyInputMount();
  EXPECT_EQ(r.text(),
            " \n  Mount Input:\n  + stats: OK\n"
            "    mount / (ext4, /dev/sda1)\n"
            "    mount /data (xfs, /dev/sdb1)\n"
            "    mount /data/with space (ext4, /dev/sdc1)\n");
}

// The table is readable but holds only proc, which differs from having no table: the message gives
// the patterns that ruled everything out.
TEST_F(HostInputsTest, MountsAutoWithoutAMatch) {
  file("hostfs/1/mountinfo", "23 1 0:21 / /proc rw - proc proc rw\n");
  auto conf = load("[input.system_stats]\nstatsInterval = 30s\npathProc = " + p("hostfs") + "\n[input.mount_stats]\nstatsInterval = 30s\nmounts = auto\n");
  // The include and exclude patterns are taken from the configuration, so a change of their
  // defaults does not break the expected text.
  const auto d = environment::MountDiscovery(*conf);
  verifyReport r(conf);
  r.verifyInputMount();
  EXPECT_EQ(r.text(), " \n  Mount Input:\n  x stats: FAILED\n    no filesystem in " + p("hostfs") +
                          "/1/mountinfo matches include " + d.Include.String() + " and not exclude " +
                          d.Exclude.String() + "\n");
}

TEST_F(HostInputsTest, MountsAutoUnderAHostRootGivesThePropagationHint) {
  // A proc path named ".../proc" puts the host's root at its parent, and only
  // mounts that reach this process there count: none of the fixture's do.
  file("rootfs/proc/1/mountinfo", kMountTable);
  // The same table passes under hostfs. Only the directory name proc differs, and it makes the
  // parent rootfs the host's root.
  verifyReport r(load("[input.system_stats]\nstatsInterval = 30s\npathProc = " + p("rootfs/proc") + "\n[input.mount_stats]\nstatsInterval = 30s\nmounts = auto\n"));
  r.verifyInputMount();
  const std::string& t = r.text();
  EXPECT_NE(t.find("  x stats: FAILED\n    no filesystem in " + p("rootfs/proc") + "/1/mountinfo matches include "),
            std::string::npos)
      << t;
  // The hint has to follow the include and exclude message on a line of its own, as the leading
  // newline in the search text requires.
  EXPECT_NE(t.find("\n    (the host's root is at " + p("rootfs") +
                   ": only a mount that reaches this process there counts, so mount it with propagation, rslave)\n"),
            std::string::npos)
      << t;
  // The hint belongs to the same failure and must not count as a second one.
  EXPECT_EQ(r.errorCount(), 1);
}

// hostfs exists but has no 1/mountinfo, so the failure is the open error of the table and not a
// message about patterns.
TEST_F(HostInputsTest, MountsAutoWithoutAMountTable) {
  mkdir("hostfs");
  verifyReport r(load("[input.system_stats]\nstatsInterval = 30s\npathProc = " + p("hostfs") + "\n[input.mount_stats]\nstatsInterval = 30s\nmounts = auto\n"));
  r.verifyInputMount();
  const std::string table = p("hostfs") + "/1/mountinfo";
  EXPECT_EQ(r.text(), " \n  Mount Input:\n  x stats: FAILED\n    mount table " + table + ": open " + table +
                          ": no such file or directory\n");
}

// With mounts = root, one directory is checked, and the environment decides which: / on linux, the
// docker root folder on docker.
TEST_F(HostInputsTest, MountsOfTheRuntimePath) {
  mkdir("docker-root");
  struct Case {
    std::string name;
    std::string environment;
    std::string dockerRoot;  // "-": no [general.docker]
    std::string want;
  };
  // The docker case without its section must report an unset path and not dereference the missing
  // settings. macos gives the same message because it has no runtime path.
  const std::vector<Case> cases = {
      {"linux measures /", "linux", "-", "  + stats: OK\n    path /\n"},
      {"docker root folder", "docker", p("docker-root"), "  + stats: OK\n    path " + p("docker-root") + "\n"},
      {"docker root folder missing", "docker", p("gone"),
       "  x stats: FAILED\n    err = stat " + p("gone") + ": no such file or directory\n"},
      {"docker without its section", "docker", "-", "  x stats: FAILED\n    runtime path is not set\n"},
      {"macos", "macos", "-", "  x stats: FAILED\n    runtime path is not set\n"},
  };
  for (const auto& c : cases) {
    // The configuration is put together in code and does not pass through Load, so combinations
    // such as docker without [general.docker] can be tried directly.
    auto conf = std::make_shared<configuration::Configuration>();
    conf->General = std::make_shared<configuration::GeneralConfig>();
    conf->General->Environment = c.environment;
    if (c.dockerRoot != "-") {
      conf->GeneralDocker = std::make_shared<configuration::GeneralDockerConfig>();
      conf->GeneralDocker->DockerRootFolder = c.dockerRoot;
    }
    conf->InputMount = std::make_shared<configuration::InputMountConfig>();
    conf->InputMount->Mounts = "root";
    verifyReport r(conf);
    r.verifyInputMount();
    EXPECT_EQ(r.text(), " \n  Mount Input:\n" + c.want) << c.name;
  }
  verifyReport off(load("[input.mount_stats]\nstatsInterval = 30s\ndisabled = true\n"));
  off.verifyInputMount();
  EXPECT_EQ(off.text(), "");
}

// On openshift the runtime path is VolumesRootDir exactly as configured, with nothing appended to
// it.
TEST_F(HostInputsTest, MountsOfTheKubeletVolumesRoot) {
  mkdir("kubelet/pods");
  auto conf = std::make_shared<configuration::Configuration>();
  conf->General = std::make_shared<configuration::GeneralConfig>();
  conf->General->Environment = "openshift";
  conf->GeneralKubernetes = std::make_shared<configuration::GeneralKubernetesConfig>();
  conf->GeneralKubernetes->VolumesRootDir = p("kubelet/pods");
  conf->InputMount = std::make_shared<configuration::InputMountConfig>();
  conf->InputMount->Mounts = "root";
  verifyReport r(conf);
  r.verifyInputMount();
  EXPECT_EQ(r.text(), " \n  Mount Input:\n  + stats: OK\n    path " + p("kubelet/pods") + "\n");
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::cmd::verify
