// Block 19 of the verify report over script fixtures in a directory that
// the trust rules accept (not /tmp, which others may write).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cmd/verify/report.h"
#include "configuration/configuration.h"
#include "tests/support/trusted_dir.h"

namespace quorvand::cmd::verify {
namespace { inline namespace QUORVAND_UNITY_ID {

namespace fs = std::filesystem;

// Each test puts script files below place_, describes them in conf_ through section(), and
// compares what run() returns. The files are created by the test process, so their owner is its
// effective user, and their modes are set explicitly.
class VerifyScriptsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp at once and gtest then leaves the test body out, so no test
    // uses conf_ while it is still null.
    if (place_.path().empty()) GTEST_SKIP() << "no directory the trust rules accept: " << place_.Why();
    conf_ = std::make_shared<configuration::Configuration>();
    conf_->General = std::make_shared<configuration::GeneralConfig>();
    conf_->General->Environment = "linux";
  }

  std::string p(const std::string& rel) const { return (place_.path() / rel).string(); }
  // Every directory on the way made 0755 whatever the umask.
  void dir(const std::string& rel) const {
    // Goes down one part at a time because the parents matter too: with umask 0002 a newly made
    // directory would be 0775, writable by its group. For "root/bin" it sets root, then root/bin.
    // An existing directory is no error, so calls may share a parent.
    fs::path at = place_.path();
    for (const auto& part : fs::path(rel)) {
      at /= part;
      fs::create_directory(at);
      ::chmod(at.c_str(), 0755);
    }
  }
  void file(const std::string& rel, mode_t mode, const std::string& content = "#!/bin/sh\n") const {
    // The unnamed stream closes at the end of this statement, so the content is on file before the
    // mode is set. A new file gets no execute bit from the stream, and the umask may clear others,
    // hence the chmod. The parent directory must exist already, as a failed open goes unnoticed
    // here.
    std::ofstream(place_.path() / rel) << content;
    ::chmod(p(rel).c_str(), mode);
  }
  // With a root, command is the path as seen inside that root ("/bin/tool"); without one the tests
  // pass a full host path from p(). A second call with the same name replaces the first.
  void section(const std::string& name, const std::string& command, const std::string& root = "",
               const std::string& user = "", bool disabled = false) {
    auto s = std::make_shared<configuration::InputScriptConfig>();
    s->Command = command;
    s->Root = root;
    s->User = user;
    s->Disabled = disabled;
    conf_->InputScripts[name] = s;
  }
  // Every call starts a new report and runs this one block, so the text can be compared whole.
  std::string run() {
    verifyReport r(conf_);
    r.verifyScripts();
    return r.text();
  }

  testsupport::TrustedDir place_{"verify-scripts"};
  std::shared_ptr<configuration::Configuration> conf_;
};

// The sections are added as c, a, b, d, e and expected as a, c, d, e. b_off names the same
// group-writable file as c_group_writable, so only its disabled flag can keep it out of the
// report.
TEST_F(VerifyScriptsTest, ChecksEveryEnabledSectionInNameOrder) {
  dir("bin");
  file("bin/ok", 0755);
  file("bin/gw", 0775);
  file("bin/noexec", 0644);
  section("c_group_writable", p("bin/gw"));
  section("a_ok", p("bin/ok"));
  section("b_off", p("bin/gw"), "", "", true);
  section("d_not_executable", p("bin/noexec"));
  section("e_missing", p("bin/none"));
  const uid_t euid = ::geteuid();
  // No "resolves to" line is expected: a_ok and the refused files resolve to the command itself,
  // and for the missing file there is no resolved path to show.
  EXPECT_EQ(run(),
            " \n"
            "  Scripted inputs:\n"
            "  + script(a_ok): OK\n"
            "    command = " + p("bin/ok") + "\n"
            "    user = quorvand's own\n"
            "  x script(c_group_writable): FAILED\n"
            "    command = " + p("bin/gw") + "\n"
            "    user = quorvand's own\n"
            "    err = refused: " + p("bin/gw") + " (-rwxrwxr-x, owner uid " + std::to_string(euid) +
                ") is writable by its group or by others\n"
            "  x script(d_not_executable): FAILED\n"
            "    command = " + p("bin/noexec") + "\n"
            "    user = quorvand's own\n"
            "    err = refused: " + p("bin/noexec") + " (-rw-r--r--, owner uid " + std::to_string(euid) +
                ") is not executable\n"
            "  x script(e_missing): FAILED\n"
            "    command = " + p("bin/none") + "\n"
            "    user = quorvand's own\n"
            "    err = lstat " + p("bin/none") + ": no such file or directory\n");
}

// Covers the root, user and "resolves to" lines. The outcome depends on the effective user, so
// there is one expected text for an ordinary user and one for root.
TEST_F(VerifyScriptsTest, RootUserAndResolvedCommand) {
  dir("root/bin");
  dir("root/opt");
  dir("root/etc");
  file("root/opt/tool", 0755);
  file("root/bin/plain", 0755);
  file("root/opt/gwtool", 0775);
  // The link targets are relative: from root/bin, ../opt/tool leads to root/opt/tool. Seen from
  // inside the root that is /opt/tool, the form the report shows.
  fs::create_symlink("../opt/tool", place_.path() / "root/bin/tool");
  fs::create_symlink("../opt/gwtool", place_.path() / "root/bin/gwtool");
  // The root has its own account files, so svc must come out as uid 4242 and gid 4343 whatever
  // accounts the host has. nobody-here is left out on purpose.
  file("root/etc/passwd", 0644, "root:x:0:0:root:/root:/bin/sh\nsvc:x:4242:4343:svc:/home/svc:/bin/sh\n");
  file("root/etc/group", 0644, "root:x:0:\nsvc:x:4343:\n");
  const std::string root = p("root");
  section("linked", "/bin/tool", root, "svc");
  section("plain", "/bin/plain", root);
  section("refused_linked", "/bin/gwtool", root, "svc");
  section("unknown_user", "/bin/plain", root, "nobody-here");
  const std::string out = run();
  if (::geteuid() != 0) {
    // A root or a user needs the daemon to run as root; so does the check.
    const std::string need = "    err = user and root need quorvand to run as root, and it runs as uid " +
                             std::to_string(::geteuid()) + "\n";
    // The path and the account are shown all the same.
    const std::string svc = "    user = svc (uid 4242, gid 4343, home /home/svc)\n";
    // plain has no "resolves to" line because /bin/plain is no link. unknown_user has no user
    // line: a user is set, so "quorvand's own" would be wrong, and the lookup gives no account to
    // print.
    EXPECT_EQ(out, " \n  Scripted inputs:\n"
                   "  x script(linked): FAILED\n    command = /bin/tool\n    root = " + root +
                   "\n    resolves to = /opt/tool\n" + svc + need +
                   "  x script(plain): FAILED\n    command = /bin/plain\n    root = " + root +
                   "\n    user = quorvand's own\n" + need +
                   "  x script(refused_linked): FAILED\n    command = /bin/gwtool\n    root = " + root +
                   "\n    resolves to = /opt/gwtool\n" + svc + need +
                   "  x script(unknown_user): FAILED\n    command = /bin/plain\n    root = " + root + "\n" + need);
    return;
  }
  const std::string want = " \n  Scripted inputs:\n"
                           "  + script(linked): OK\n"
                           "    command = /bin/tool\n"
                           "    root = " + root + "\n"
                           "    resolves to = /opt/tool\n"
                           "    user = svc (uid 4242, gid 4343, home /home/svc)\n"
                           "  + script(plain): OK\n"
                           "    command = /bin/plain\n"
                           "    root = " + root + "\n"
                           "    user = quorvand's own\n"
                           // Refused, and still showing what it would run
                           // and as whom.
                           "  x script(refused_linked): FAILED\n"
                           "    command = /bin/gwtool\n"
                           "    root = " + root + "\n"
                           "    resolves to = /opt/gwtool\n"
                           "    user = svc (uid 4242, gid 4343, home /home/svc)\n"
                           "    err = refused: /opt/gwtool (-rwxrwxr-x, owner uid 0) is writable by its group or by "
                           "others\n"
                           "  x script(unknown_user): FAILED\n"
                           "    command = /bin/plain\n"
                           "    root = " + root + "\n";
  // want stops just before the error of unknown_user, whose wording is not fixed here. This is an
  // assertion because the two searches below start at want.size() and mean something only once the
  // prefix matches.
  ASSERT_EQ(out.substr(0, want.size()), want) << out;
  EXPECT_EQ(out.find("    user = ", want.size()), std::string::npos) << out;
  EXPECT_NE(out.find("    err = ", want.size()), std::string::npos) << out;
}

// Needs no files, so it stands outside the fixture and runs even where the others are skipped. It
// covers an empty section map and then a map whose single section is disabled; neither may leave
// even the block's title.
TEST(VerifyScriptsBlockTest, NoEnabledSectionWritesNoBlock) {
  auto conf = std::make_shared<configuration::Configuration>();
  verifyReport none(conf);
  none.verifyScripts();
  EXPECT_EQ(none.text(), "");
  auto s = std::make_shared<configuration::InputScriptConfig>();
  s->Command = "/usr/bin/true";
  s->Disabled = true;
  conf->InputScripts["off"] = s;
  verifyReport off(conf);
  off.verifyScripts();
  EXPECT_EQ(off.text(), "");
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::cmd::verify
