/*
 * Checks which failure Finalize reports when a text holds several, which defaults a passing record
 * receives, and how paths and socket addresses are corrected. The link tests build real
 * directories and links with Tree and remove them afterwards. Finalized decodes a text, runs
 * Finalize and turns the outcome into a string, empty for success, while the record can be handed
 * out for inspection. Tests that need a directory directly under "/" skip themselves where it
 * cannot be created; the others work in the temporary directory, whose top-level directory then
 * acts as the mount point.
 */
#include "configuration/finalize.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "configuration/checks_testutil.h"
#include "configuration/configuration.h"
#include "core/log/logger.h"
#include "core/syserr.h"

namespace quorvand::configuration {
namespace { inline namespace QUORVAND_UNITY_ID {

namespace fs = std::filesystem;

// A directory made for one test and removed with it. `root` places it at
// the top of the file system, where its own name is the mount point of the
// paths below it, as /rootfs is in a container.
class Tree {
 public:
  explicit Tree(bool root = false) {
    // mkdtemp writes the chosen name over the X characters, so the template has to be a modifiable
    // string. If it fails, path_ stays empty and ok() says so.
    std::string tmpl = root ? "/qv-rootfs-XXXXXX" : (fs::temp_directory_path() / "qv-finalize-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~Tree() {
    if (!path_.empty()) {
      // The overload with an error code keeps a failed removal from throwing out of the
      // destructor. remove_all deletes links themselves and does not follow them, so targets
      // outside the tree stay.
      std::error_code ec;
      fs::remove_all(path_, ec);
    }
  }
  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  // Joins plain text without cleaning it, so that expectations compare exactly the spelling a test
  // wrote.
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }
  void dir(std::string_view rel) const { fs::create_directories(*this / rel); }
  void file(std::string_view rel) const {
    fs::create_directories(fs::path(*this / rel).parent_path());
    std::ofstream(*this / rel) << "x";
  }
  // The target need not exist, which lets tests make links that resolve only inside a mount point,
  // or nowhere.
  void link(std::string_view rel, std::string_view target) const {
    fs::create_directories(fs::path(*this / rel).parent_path());
    fs::create_symlink(target, *this / rel);
  }

 private:
  std::string path_;
};

// The top-level directory of a path: "/tmp" for /tmp/x/y.
std::string topOf(const std::string& path) { return path.substr(0, path.find('/', 1)); }

// Enough ".." to climb from dir to "/".
std::string upToRoot(const std::string& dir) {
  // One step up per slash: /tmp/x has two and gives ../../, which leads from that directory to
  // "/".
  std::string up;
  for (char c : dir)
    if (c == '/') up += "../";
  return up;
}

// Captures every line at DEBUG and above while it lives.
class DebugLog {
 public:
  // The capture member is built before this body runs and destroyed after the destructor's, so it
  // covers the whole time the level is lowered.
  DebugLog() { core::log::SetLevels({{"", "debug"}}); }
  ~DebugLog() { core::log::SetLevels({}); }
  testing::LogCapture capture;
};

std::string Finalized(std::string_view text, Configuration* out = nullptr, bool printNotices = true) {
  auto c = testing::Decode(testing::WithGeneral(text));
  // The prefix keeps a text that does not decode from being mistaken for a failure of Finalize.
  if (!c) return "decode: " + c.error().Message();
  auto r = c->Finalize(printNotices);
  // Copied on failure as well, so that a test can see how far a stopped run got. After a decoding
  // error the caller's record is left untouched.
  if (out != nullptr) *out = *c;
  return r ? "" : r.error().Message();
}

// ---- order of the checks ---------------------------------------------------

struct OrderCase {
  // Becomes part of the test's name, where googletest allows no spaces or punctuation.
  const char* name;
  // Holds two faults, one for each of the two steps compared.
  const char* text;
  const char* want;  // the earlier step's message
};

class FinalizeOrderTest : public ::testing::TestWithParam<OrderCase> {};

TEST_P(FinalizeOrderTest, FirstFailingStepWins) { EXPECT_EQ(Finalized(GetParam().text), GetParam().want); }

// The order checked is that of Finalize, not of the text: in MountsBeforeMaxFiles the bad
// fileInputMaxFiles is written first, yet the message about mounts wins. Moving a step in Finalize
// past its partner in one of these pairs breaks that case.
INSTANTIATE_TEST_SUITE_P(
    Steps, FinalizeOrderTest,
    ::testing::Values(
        OrderCase{"LogLevelBeforeSeparator", "[general]\nlogLevel = loud\nfieldsSeparator = -\n",
                  "unsupported log level loud"},
        OrderCase{"SeparatorBeforeMounts", "[general]\nfieldsSeparator = -\n[input.mount_stats]\nmounts = all\n",
                  "[general] fieldsSeparator = \"-\"; it is \"_\" or \".\""},
        OrderCase{"MountsBeforeMaxFiles", "[general]\nfileInputMaxFiles = -1\n[input.mount_stats]\nmounts = all\n",
                  "[input.mount_stats] mounts = all: auto (every real filesystem of the host's mount table) or root "
                  "(the runtime folder alone)"},
        OrderCase{"DBCleanupBeforeEnvironment", "[general]\nenvironment =\ndb.cleanup = -1s\n",
                  "[general] db.cleanup = -1s: must be 0 (no cleanup) or at least 1m0s"},
        OrderCase{"EnvironmentBeforeFileIntervals", "[general]\nenvironment =\n[input.files]\npollingInterval = -1s\n",
                  "environment is not set, verify that you specified correct path to configuration"},
        OrderCase{"ContainerFilesBeforeNamedFiles",
                  "[input.files]\nwalkingInterval = -1s\n[input.files::a]\npollingInterval = -1s\n",
                  "input.files should have a positive walking interval"},
        OrderCase{"ScriptsBeforeDockerAPI", "[input.script::s]\ninterval = 1m\n[input.docker_api::d]\ninterval = -1s\n",
                  "[input.script::s] needs a command, the executable's absolute path"},
        OrderCase{"OutputsBeforePipes", "[general]\ndefaultOutput = splunk\n[pipe.replace::r]\nreplace = x\n",
                  "default output [output.splunk] must be configured"},
        OrderCase{"MacOSSectionsBeforeOutputs", "[general]\ndefaultOutput = nowhere\n[general.macos]\n",
                  "[general.macos] belongs to [general] environment = macos; this configuration's is \"linux\""},
        OrderCase{"PipesBeforeEventCount", "[pipe.replace::r]\nreplace = x\n[pipe.eventcount]\nmaxSeries = -1\n",
                  "pattern is required for replace rule r"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FinalizeTest, EmptyLogLevelFailsBeforeAnyDefaultIsWritten) {
  // The message ends in a space because the level it quotes is empty.
  Configuration c;
  EXPECT_EQ(Finalized("[general]\nlogLevel =\n[input.files]\n[input.files::a]\npath = /x\n", &c),
            "unsupported log level ");
  // The same fields are found filled in the next test, among them 8192 for the buffer size and 250
  // ms for the polling interval; here the log level check stops the run before any of that.
  EXPECT_FALSE(c.InputContainerFiles->ReadCompressed.has_value());
  EXPECT_EQ(c.General->FileInputBufferSize, 0u);
  EXPECT_EQ(c.InputFiles.at("a")->PollingInterval, Duration::zero());
  EXPECT_EQ(c.InputFiles.at("a")->Output, "");
}

TEST(FinalizeTest, PassingConfigurationGetsEveryDefault) {
  Configuration c;
  // The path of [input.files::a] need not exist: link correction covers the path and criOPath of
  // [input.files], not the named sections.
  ASSERT_EQ(Finalized("[input.files]\n[input.files::a]\npath = /nonexistent/a\n[input.proc_stats]\nstatsInterval = "
                      "10s\n",
                      &c),
            "");
  EXPECT_EQ(c.InputContainerFiles->ReadCompressed, true);
  // Neither input names an output, and both end up with devnull.
  EXPECT_EQ(c.InputContainerFiles->Output, "devnull");
  EXPECT_EQ(c.InputFiles.at("a")->Output, "devnull");
  EXPECT_EQ(c.InputFiles.at("a")->PollingInterval, std::chrono::milliseconds(250));
  EXPECT_EQ(c.General->FileInputBufferSize, 8192u);
  EXPECT_EQ(c.General->FileInputMaxFiles, 1000);
  EXPECT_EQ(c.InputProc->IndexType, "events");
}

TEST(FinalizeTest, WithoutGeneralSectionFails) {
  // Calls Finalize on a bare record instead of going through Finalized, so that General is missing
  // altogether. The check has to come before Finalize dereferences it.
  Configuration c;
  auto r = c.Finalize(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "configuration has no [general] section");
}

// ---- resolving one path ----------------------------------------------------

TEST(ResolveSymlinkPathTest, KeepsPathsThatAreNoLinks) {
  Tree t;
  t.dir("plain");
  // The empty path returns before lstat is tried; the directory is looked up and found to be no
  // link.
  for (std::string p : {std::string(), t / "plain"}) {
    resolvedPath r = resolveSymlinkPath(p);
    EXPECT_EQ(r.path, p);
    EXPECT_FALSE(r.err.has_value());
  }
}

TEST(ResolveSymlinkPathTest, MissingPathIsReportedWithItsError) {
  Tree t;
  // The line about the missing path is written at debug level, so a plain LogCapture would not be
  // enough.
  DebugLog log;
  resolvedPath r = resolveSymlinkPath(t / "missing");
  EXPECT_EQ(r.path, t / "missing");
  ASSERT_TRUE(r.err.has_value());
  EXPECT_TRUE(core::IsNotExist(*r.err));
  EXPECT_EQ(log.capture.Count("path does not exist for symlink check: " + (t / "missing")), 1);
}

TEST(ResolveSymlinkPathTest, RelativeTargetIsJoinedToTheLinksDirectory) {
  Tree t;
  // The link sits in a/b, so ../c/./d leads to a/c/d after cleaning. The target is not created,
  // because resolving one link does not look it up.
  t.link("a/b/link", "../c/./d");
  DebugLog log;
  resolvedPath r = resolveSymlinkPath(t / "a/b/link");
  EXPECT_EQ(r.path, t / "a/c/d");
  EXPECT_FALSE(r.err.has_value());
  // The log shows the target as stored in the link, before it is joined and cleaned.
  EXPECT_EQ(log.capture.Count("path " + (t / "a/b/link") + " is a symlink to ../c/./d"), 1);
}

TEST(ResolveSymlinkPathTest, AbsoluteTargetIsTakenInsideTheMountPoint) {
  Tree t;
  t.link("abs", "/somewhere/else");
  resolvedPath r = resolveSymlinkPath(t / "abs");
  // With a temporary directory under /tmp the mount point is /tmp, not the tree, so the result is
  // /tmp/somewhere/else.
  EXPECT_EQ(r.path, topOf(t.path()) + "/somewhere/else");
}

TEST(ResolveSymlinkPathTest, TargetLeavingTheMountPointIsRefused) {
  Tree t;
  // For a tree at /tmp/x this is ../../etc, which cleans to /etc, outside /tmp.
  std::string target = upToRoot(t.path()) + "etc";
  t.link("esc", target);
  // An absolute target can leave as well: /tmp joined with /../../etc also cleans to /etc.
  t.link("abs-esc", "/../../etc");
  testing::LogCapture log;
  for (std::string_view name : {"esc", "abs-esc"}) {
    resolvedPath r = resolveSymlinkPath(t / name);
    EXPECT_EQ(r.path, t / name);
    // A refusal shows in the log and in the unchanged path, not as an error.
    EXPECT_FALSE(r.err.has_value());
  }
  EXPECT_EQ(log.Count("symlink target escapes mount-point " + topOf(t.path()) + ": path=" + (t / "esc") +
                      " target=" + target + "; not autocorrecting"),
            1);
  EXPECT_EQ(log.Count("symlink target escapes mount-point " + topOf(t.path()) + ": path=" + (t / "abs-esc") +
                      " target=/../../etc; not autocorrecting"),
            1);
}

TEST(ResolveSymlinkPathTest, PathOfOneComponentHasNoMountPoint) {
  // /x alone is confined nowhere: its target is taken as it is. A relative
  // link at the top level is made in a root-level tree only.
  Tree root(true);
  if (!root.ok()) GTEST_SKIP() << "cannot create a directory at /";
  // A sibling of the tree, directly under "/", whose name builds on the unique one mkdtemp chose.
  std::string link = root.path() + "-link";
  fs::create_symlink("/var/lib", link);
  resolvedPath r = resolveSymlinkPath(link);
  // Removed before the expectation, because the link lies outside the tree and Tree would not
  // clean it up.
  fs::remove(link);
  EXPECT_EQ(r.path, "/var/lib");
}

// ---- resolving through the components --------------------------------------

TEST(ResolveSymlinkPathComponentsTest, ResolvesEachComponentOneLevel) {
  Tree t;
  t.dir("real/x");
  t.link("hop2", "real");
  t.link("hop1", "hop2");  // hop1 -> hop2 -> real: one level per component
  // The component y does not exist; its failed lookup is passed over and must leave no error in
  // the result.
  resolvedPath r = resolveSymlinkPathComponents(t / "hop1/x/y");
  EXPECT_EQ(r.path, t / "hop2/x/y");
  EXPECT_FALSE(r.err.has_value());
}

TEST(ResolveSymlinkPathComponentsTest, UnchangedPathComesBackAsWritten) {
  Tree t;
  t.dir("a/b");
  // Contains a doubled slash, a "." and a trailing slash, which would be lost or altered if the
  // walk returned a rebuilt path when no link was found.
  std::string written = t.path() + "//a/./b/";
  EXPECT_EQ(resolveSymlinkPathComponents(written).path, written);
}

TEST(ResolveSymlinkPathComponentsTest, RelativePathIsResolvedAsAWhole) {
  // Without a leading slash there is no walk, so the failed lookup reaches the caller, unlike a
  // missing component of an absolute path.
  resolvedPath r = resolveSymlinkPathComponents("no/such/relative/path");
  EXPECT_EQ(r.path, "no/such/relative/path");
  ASSERT_TRUE(r.err.has_value());
  EXPECT_TRUE(core::IsNotExist(*r.err));
  EXPECT_EQ(resolveSymlinkPathComponents("").path, "");
}

TEST(ResolveSymlinkPathComponentsTest, TopLevelLinkIsNeverReplaced) {
  Tree root(true);
  if (!root.ok()) GTEST_SKIP() << "cannot create a directory at /";
  root.dir("sub");
  std::string link = root.path() + "-top";
  // The first component is a link to a real directory, and the path still has to keep the link's
  // name.
  fs::create_symlink(root.path(), link);
  resolvedPath r = resolveSymlinkPathComponents(link + "/sub/file");
  fs::remove(link);
  EXPECT_EQ(r.path, link + "/sub/file");
}

// ---- the configured fields -------------------------------------------------

TEST(FinalizeSymlinksTest, RootfsLinkToAbsoluteTargetIsCorrectedInsideTheMount) {
  Tree root(true);
  if (!root.ok()) GTEST_SKIP() << "cannot create a directory at /";
  root.dir("data/var/log");
  // The target is written as the host sees it. The walk turns the var prefix into data/var below
  // the tree and then appends log.
  root.link("var", "/data/var");
  testing::LogCapture log;
  Configuration c;
  ASSERT_EQ(Finalized("[input.files]\npath = " + (root / "var/log") + "\n", &c), "");
  EXPECT_EQ(c.InputContainerFiles->Path, root / "data/var/log");
  EXPECT_EQ(log.Count("autocorrected input.files.path from " + (root / "var/log") + " to " + (root / "data/var/log")),
            1);
}

TEST(FinalizeSymlinksTest, RootfsLinkEscapingTheMountIsKept) {
  Tree root(true);
  if (!root.ok()) GTEST_SKIP() << "cannot create a directory at /";
  root.link("var", "../../etc");
  testing::LogCapture log;
  Configuration c;
  // The load still succeeds although the link is refused.
  ASSERT_EQ(Finalized("[input.files]\npath = " + (root / "var/log") + "\n", &c), "");
  EXPECT_EQ(c.InputContainerFiles->Path, root / "var/log");
  // The warning names the prefix that ends in var, not the configured path, since links are judged
  // one component at a time.
  EXPECT_EQ(log.Count("symlink target escapes mount-point " + root.path() + ": path=" + (root / "var") +
                      " target=../../etc; not autocorrecting"),
            1);
  EXPECT_EQ(log.Count("autocorrected"), 0);
}

TEST(FinalizeSymlinksTest, ContainerFilesPathsAreCorrectedInATemporaryRootfs) {
  Tree t;
  t.dir("rootfs/data/var/log");
  t.dir("rootfs/data/crio");
  // Relative targets are needed here: an absolute one would be taken inside the top-level
  // directory of the temporary path, not inside this rootfs.
  t.link("rootfs/var", "data/var");
  t.link("rootfs/crio", "data/crio");
  testing::LogCapture log;
  Configuration c;
  ASSERT_EQ(
      Finalized("[input.files]\npath = " + (t / "rootfs/var/log") + "\ncriOPath = " + (t / "rootfs/crio/pods") + "\n",
                &c),
      "");
  EXPECT_EQ(c.InputContainerFiles->Path, t / "rootfs/data/var/log");
  // The pods directory is not created; a missing last component does not undo the correction of
  // crio.
  EXPECT_EQ(c.InputContainerFiles->CriOPath, t / "rootfs/data/crio/pods");
  EXPECT_EQ(
      log.Count("autocorrected input.files.path from " + (t / "rootfs/var/log") + " to " + (t / "rootfs/data/var/log")),
      1);
  EXPECT_EQ(log.Count("autocorrected input.files.criOPath from "), 1);
}

TEST(FinalizeSymlinksTest, DisabledContainerFilesAreLeftAlone) {
  Tree t;
  t.link("rootfs/var", "data/var");
  Configuration c;
  ASSERT_EQ(Finalized("[input.files]\ndisabled = true\npath = " + (t / "rootfs/var/log") + "\n", &c), "");
  // The next test enables the section with the same link and gets rootfs/data/var/log, so it is
  // the disabled setting that protects the path here.
  EXPECT_EQ(c.InputContainerFiles->Path, t / "rootfs/var/log");
}

TEST(FinalizeSymlinksTest, WithoutNoticesThePathIsStillCorrected) {
  Tree t;
  // The target is not created: for plain paths, unlike a broken socket address, the corrected
  // location need not exist.
  t.link("rootfs/var", "data/var");
  testing::LogCapture log;
  Configuration c;
  ASSERT_EQ(Finalized("[input.files]\npath = " + (t / "rootfs/var/log") + "\n", &c, /*printNotices=*/false), "");
  EXPECT_EQ(c.InputContainerFiles->Path, t / "rootfs/data/var/log");
  EXPECT_EQ(log.Count("autocorrected"), 0);
}

TEST(FinalizeSymlinksTest, RuntimeDirectoriesAreCorrected) {
  Tree t;
  t.link("volumes", "real-volumes");
  t.link("containerd", "real-containerd");
  Configuration c;
  // Both links dangle and are still followed, the last component being appended to the corrected
  // directory.
  ASSERT_EQ(Finalized("[general.kubernetes]\nnodeName = n\nvolumesRootDir = " + (t / "volumes/pods") +
                          "\n[general.containerd]\nruntimePath = " + (t / "containerd/io") + "\n",
                      &c),
            "");
  EXPECT_EQ(c.GeneralKubernetes->VolumesRootDir, t / "real-volumes/pods");
  EXPECT_EQ(c.GeneralContainerd->RuntimePath, t / "real-containerd/io");
}

TEST(FinalizeSymlinksTest, CrioSocketIsRewrittenButAReachableDockerSocketIsNot) {
  Tree t;
  // Ordinary files can stand in for sockets because the correction looks paths up and does not
  // connect.
  t.file("real-run/crio.sock");
  t.file("real-run/docker.sock");
  t.link("run", "real-run");
  Configuration c;
  ASSERT_EQ(Finalized("[general.cri-o]\nurl = unix://" + (t / "run/crio.sock") + "\n[general.docker]\nurl = unix://" +
                          (t / "run/docker.sock") + "\n",
                      &c),
            "");
  // Both sockets can be reached through the run link. The CRI-O address is rewritten all the same,
  // while the Docker one is left because stat succeeds on it.
  EXPECT_EQ(c.GeneralCRIO->URL, "unix://" + (t / "real-run/crio.sock"));
  EXPECT_EQ(c.GeneralDocker->URL, "unix://" + (t / "run/docker.sock"));
}

TEST(FinalizeSymlinksTest, BrokenDockerSocketIsRewrittenWhenTheCorrectedPathExists) {
  Tree t;
  t.file("real-run/docker.sock");
  // An absolute link as the host wrote it: it does not resolve from here,
  // only inside the mount point.
  std::string top = topOf(t.path());
  // For a tree at /tmp/x the target is /x/real-run. From "/" that leads nowhere, but taken inside
  // /tmp it is /tmp/x/real-run, which exists.
  t.link("hostrun", t.path().substr(top.size()) + "/real-run");
  // Built the same way, but the corrected directory is missing too, so the second half of the test
  // must keep the configured address.
  t.link("gone", t.path().substr(top.size()) + "/no-such-run");
  testing::LogCapture log;
  std::string broken = "unix://" + (t / "hostrun/docker.sock");
  Configuration c;
  ASSERT_EQ(Finalized("[general.docker]\nurl = " + broken + "\n", &c), "");
  EXPECT_EQ(c.GeneralDocker->URL, "unix://" + (t / "real-run/docker.sock"));
  EXPECT_EQ(log.Count("autocorrected docker.url from " + broken + " to unix://" + (t / "real-run/docker.sock")), 1);

  // The decision not to correct is logged at debug level, so the level has to be lowered before
  // the second run.
  DebugLog debug;
  std::string gone = "unix://" + (t / "gone/docker.sock");
  ASSERT_EQ(Finalized("[general.docker]\nurl = " + gone + "\n", &c), "");
  EXPECT_EQ(c.GeneralDocker->URL, gone);
  EXPECT_EQ(debug.capture.Count("not autocorrecting docker.url to " + (t / "no-such-run/docker.sock") + ": stat " +
                                (t / "no-such-run/docker.sock") + ": no such file or directory"),
            1);
}

TEST(FinalizeSymlinksTest, NonUnixAddressesAreLeftAlone) {
  Configuration c;
  // Both addresses parse, but their scheme is not unix, so unixSocketPath gives nothing to
  // resolve.
  ASSERT_EQ(Finalized("[general.cri-o]\nurl = http://localhost:1234\n[general.docker]\nurl = tcp://h:2375\n", &c), "");
  EXPECT_EQ(c.GeneralCRIO->URL, "http://localhost:1234");
  EXPECT_EQ(c.GeneralDocker->URL, "tcp://h:2375");
}

// ---- socket addresses -------------------------------------------------------

TEST(UnixSocketPathTest, TakesHostAndPathOfUnixAddresses) {
  struct Case {
    const char* value;
    std::optional<std::string> want;
  };
  for (const Case& tc : {
           // In the second case var is read as the host and joined back to the path, which makes
           // it relative; in the third the port is dropped before joining. The plain path parses
           // but has no scheme, hence nullopt. The last five are refused by the reader itself: a
           // bad escape, a port that is not digits, an unclosed bracket, an empty scheme and a
           // control character.
           Case{"unix:///var/run/docker.sock", "/var/run/docker.sock"},
           Case{"unix://var/run/docker.sock", "var/run/docker.sock"},
           Case{"unix://host:123/x/../y.sock", "host/y.sock"},
           Case{"unix:///run/a%20b.sock", "/run/a b.sock"},
           Case{"unix:/run/x.sock", "/run/x.sock"},
           Case{"unix:///run/x.sock?q=1#f", "/run/x.sock"},
           Case{"", std::nullopt},
           Case{"tcp://localhost:2375", std::nullopt},
           Case{"/var/run/docker.sock", std::nullopt},
           Case{"unix:///run/bad%zz", std::nullopt},
           Case{"unix://host:port/x", std::nullopt},
           Case{"unix://[::1/x", std::nullopt},
           Case{":///x", std::nullopt},
           Case{"unix:///a\nb", std::nullopt},
       }) {
    EXPECT_EQ(unixSocketPath(tc.value), tc.want) << tc.value;
  }
  // The third slash is the path's own, so an absolute path reads back with an empty host.
  EXPECT_EQ(rewriteSocketURL("/run/x.sock"), "unix:///run/x.sock");
}

}}  // namespace
}  // namespace quorvand::configuration
