/*
 * Checks the readers that turn command output and files into the plain readings of
 * status_readings.h. Parsers get literal text, readers that run commands get a lambda in place of
 * the process runner, and file readers get the root of a temporary tree laid out like a macOS
 * volume. Tests on a tree build it first, then read it and compare the result. Much of what they
 * pin down is how unknown values stay apart from zeros and how odd input is skipped or refused.
 */
#include "pipeline/input/macos/status_readers.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace quorvand::pipeline::input::macos {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A temporary folder (with a blank in its name) removed at the end.
class tempTree {
 public:
  tempTree() {
    // mkdtemp replaces the trailing X characters in place, so the template has to be a writable
    // string, and root_ is taken from it only afterwards. ADD_FAILURE is used because a fatal
    // ASSERT_ cannot be used in a constructor.
    std::string tmpl = (fs::temp_directory_path() / "quorvand status-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp";
    root_ = tmpl;
  }
  ~tempTree() {
    std::error_code ec;
    // The error_code overload reports trouble instead of throwing, which would end the process
    // from a destructor. remove_all deletes symbolic links themselves and does not follow them, so
    // the link to /etc made below leaves /etc alone.
    fs::remove_all(root_, ec);
  }
  const std::string& root() const { return root_; }

  // Writes content to root/rel, making its folders.
  void file(const std::string& rel, const std::string& content) const {
    // rel must be relative: joining an absolute path with operator/ drops root_ and would write
    // outside the tree.
    fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    // The stream is a temporary, closed at the end of this statement, so the content can be read
    // as soon as file() returns.
    std::ofstream(p, std::ios::binary) << content;
  }
  void dir(const std::string& rel) const { fs::create_directories(fs::path(root_) / rel); }
  void link(const std::string& rel, const std::string& target) const {
    fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    // The target is stored as given, neither resolved nor placed under root_, and it need not
    // exist.
    fs::create_symlink(target, p);
  }

 private:
  std::string root_;
};

// Wraps body in the header and the outer dict of an XML property list. The body is inserted
// unescaped, so it must already be valid key and value elements.
std::string plist(const std::string& body) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>)" +
         body + "</dict></plist>\n";
}

TEST(LaunchctlListTest, FixtureTextParsesIntoServices) {
  // A "-" as PID means not running with pid 0, and a "-" as status becomes 0. The garbage line,
  // the PID "x" and the blank line are skipped without failing the rest, and the carriage return
  // at the end does not stay in the last label.
  auto got = parseLaunchctlList(
      "PID\tStatus\tLabel\n"
      "-\t0\tcom.apple.SafariHistoryServiceAgent\n"
      "512\t0\tcom.apple.Finder\n"
      "-\t78\torg.example.broken\n"
      "1234\t-9\torg.example.killed\n"
      "garbage line\n"
      "x\t0\torg.example.badpid\n"
      "\n"
      "-\t-\torg.example.never\r\n");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (std::vector<launchdService>{{"com.apple.SafariHistoryServiceAgent", 0, false, 0},
                                               {"com.apple.Finder", 512, true, 0},
                                               {"org.example.broken", 0, false, 78},
                                               {"org.example.killed", 1234, true, -9},
                                               {"org.example.never", 0, false, 0}}));
}

TEST(LaunchctlListTest, BlankSeparatedColumnsAndAMissingHeader) {
  // Columns may be split by runs of blanks and indented, as well as by single tabs.
  auto got = parseLaunchctlList("PID  Status  Label\n 88   0   org.example.a\n");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<launchdService>{{"org.example.a", 88, true, 0}}));
  // Text without the header is an error, not an empty list; otherwise a message printed in place
  // of the list would read as no services at all.
  auto none = parseLaunchctlList("Could not find service\n");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "macos: launchctl list printed no header");
  EXPECT_FALSE(parseLaunchctlList(""));
}

TEST(LaunchctlListTest, TheReaderRunsLaunchctlListAndPassesItsError) {
  std::vector<std::string> ran;
  // The lambda stands in for the process runner and keeps the arguments, which shows that the
  // program is named by its full path with one argument. Its text needs the header, since
  // readLaunchd parses what it gets.
  auto ok = readLaunchd(core::Background(), [&](const core::Context&, const std::vector<std::string>& args)
                                                -> core::Result<std::string> {
    ran = args;
    return std::string("PID\tStatus\tLabel\n1\t0\tcom.apple.xpc.launchd\n");
  });
  ASSERT_TRUE(ok);
  EXPECT_EQ(ran, (std::vector<std::string>{"/bin/launchctl", "list"}));
  auto bad = readLaunchd(core::Background(), [](const core::Context&, const std::vector<std::string>&)
                                                 -> core::Result<std::string> { return core::Fail("exit status 1"); });
  ASSERT_FALSE(bad);
  // The runner's error comes through word for word, with no prefix added.
  EXPECT_EQ(bad.error().Message(), "exit status 1");
}

TEST(PostureVocabularyTest, FirewallState) {
  EXPECT_EQ(firewallState("Firewall is enabled. (State = 1)\n"), 1);
  EXPECT_EQ(firewallState("Firewall is blocking all non-essential connections. (State = 2)"), 2);
  EXPECT_EQ(firewallState("Firewall is disabled. (State = 0)"), 0);
  EXPECT_FALSE(firewallState("Firewall is enabled."));
  // The number has more digits than a 64-bit integer can hold; it is refused, not clamped to a
  // limit.
  EXPECT_FALSE(firewallState("(State = 99999999999999999999999)"));
}

TEST(PostureVocabularyTest, SharingSettingsFromDisabledOverrides) {
  // True in this map means disabled. Both spellings are understood, disabled or true and enabled
  // or false, while an unknown word such as maybe drops its line.
  auto o = disabledOverrides(
      "disabled services = {\n"
      "\t\"com.openssh.sshd\" => disabled\n"
      "\t\"com.apple.screensharing\" => enabled\n"
      "\t\"com.apple.smbd\" => false\n"
      "\t\"com.apple.ftpd\" => true\n"
      "\t\"org.example.odd\" => maybe\n"
      "}\n");
  EXPECT_EQ(o, (std::map<std::string, bool, std::less<>>{{"com.apple.ftpd", true},
                                                          {"com.apple.screensharing", false},
                                                          {"com.apple.smbd", false},
                                                          {"com.openssh.sshd", true}}));
  // The sense is turned around here: smbd has false for disabled, so file_sharing is 1, and sshd
  // has true, so remote_login is 0. The ftpd override has no setting of its own.
  EXPECT_EQ(sharingSettings(o), (std::map<std::string, double, std::less<>>{
                                    {"file_sharing", 1}, {"remote_login", 0}, {"screen_sharing", 1}}));
  // A service without an override gives no setting, so unknown is not reported as off.
  EXPECT_TRUE(sharingSettings({}).empty());
}

TEST(PostureVocabularyTest, XProtectVersionWithItsOffset) {
  auto x = xprotectVersion("Version: 5287\nInstalled: 2024-05-01 10:00:00 +0200\n");
  EXPECT_EQ(x.version, 5287);
  // The offset is subtracted to reach UTC: 10:00 at +0200 is 08:00.
  EXPECT_EQ(x.installed, core::WallTime{std::chrono::sys_days(std::chrono::year(2024) / 5 / 1) + 8h});
  x = xprotectVersion("Version: 12 Installed: 2024-05-01 10:00:00 -0130");
  // A negative offset moves the time forward, minutes included: 10:00 at -0130 is 11:30 UTC. This
  // text also has both fields on one line, where the first had two.
  EXPECT_EQ(x.installed, core::WallTime{std::chrono::sys_days(std::chrono::year(2024) / 5 / 1) + 11h + 30min});
  // A date that does not exist keeps the version without a time.
  x = xprotectVersion("Version: 12 Installed: 2024-02-30 10:00:00 +0000");
  EXPECT_EQ(x.version, 12);
  EXPECT_EQ(x.installed, core::WallTime{});
  // Nor does a year that a time in nanoseconds cannot hold.
  x = xprotectVersion("Version: 87\nInstalled: 1012-05-01 10:00:00 +0200\n");
  EXPECT_EQ(x.version, 87);
  EXPECT_EQ(x.installed, core::WallTime{});
  x = xprotectVersion("no such command");
  EXPECT_EQ(x.version, 0);
}

TEST(PostureReaderTest, CommandOutputGivesTheSettingsAndFailuresLeaveThemOut) {
  // Keyed by the whole command line, its arguments joined with one blank as run does below. A
  // failed command is stored as an error among the good outputs.
  std::map<std::string, core::Result<std::string>> outputs = {
      {"/usr/bin/fdesetup status", std::string("FileVault is On.\n")},
      {"/usr/bin/csrutil status", core::Fail("exit status 1")},
      {"/usr/sbin/spctl --status", std::string("assessments enabled\n")},
      {"/usr/libexec/ApplicationFirewall/socketfilterfw --getglobalstate",
       std::string("Firewall is enabled. (State = 1)\n")},
      {"/usr/libexec/ApplicationFirewall/socketfilterfw --getstealthmode",
       std::string("Firewall stealth mode is off\n")},
      {"/bin/launchctl print-disabled system", std::string("\t\"com.openssh.sshd\" => enabled\n")},
      {"/usr/bin/xprotect version", std::string("Version: 5287 Installed: 2024-05-01 10:00:00 +0000\n")},
  };
  auto run = [&](const core::Context&, const std::vector<std::string>& args) -> core::Result<std::string> {
    std::string k;
    for (const auto& a : args) k += (k.empty() ? "" : " ") + a;
    auto it = outputs.find(k);
    // A command line missing from the table fails like a broken command, so a changed path or
    // argument shows up as a missing setting in the comparison below.
    if (it == outputs.end()) return core::Fail("not run: " + k);
    return it->second;
  };
  postureReading p = readPostureWith(core::Background(), run);
  // The failed csrutil leaves sip out altogether, whereas stealth mode, which was read as off, is
  // present with 0.
  EXPECT_EQ(p.settings, (std::map<std::string, double, std::less<>>{{"filevault", 1},
                                                                    {"firewall", 1},
                                                                    {"firewall_stealth", 0},
                                                                    {"gatekeeper", 1},
                                                                    {"remote_login", 1}}));
  EXPECT_EQ(p.xprotect.version, 5287);

  // An ended context runs nothing.
  auto ctx = core::WithCancel(core::Background());
  ctx.Cancel();
  // Counting the calls is needed because a runner that returns empty text could leave the settings
  // empty too.
  int runs = 0;
  p = readPostureWith(ctx, [&](const core::Context&, const std::vector<std::string>&) -> core::Result<std::string> {
    runs++;
    return std::string();
  });
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(p.settings.empty());
}

TEST(UpdatesReaderTest, PreferencesGivePendingUpdatesAndFoldersTheirFirstOffer) {
  tempTree t;
  // The array holds three updates of different shape and one string, which is skipped. The first
  // carries its build inside its identifier, the second has a plain identifier and version, and
  // the third has no version.
  t.file("Library/Preferences/com.apple.SoftwareUpdate.plist",
         plist(R"(<key>RecommendedUpdates</key><array>
<dict><key>Display Name</key><string>macOS Sonoma</string><key>Display Version</key><string>14.4.1</string>
<key>Identifier</key><string>MSU_UPDATE_23E224_patch_14.4.1</string>
<key>Product Key</key><string>MSU_UPDATE_23E224_patch_14.4.1_minor</string></dict>
<dict><key>Display Name</key><string>Safari</string><key>Display Version</key><string>17.4.1</string>
<key>Identifier</key><string>Safari17.4.1VenturaAuto</string><key>Product Key</key><string>052-59890</string></dict>
<dict><key>Identifier</key><string>Tool</string><key>Product Key</key><string>../../etc</string>
<key>Restart Required</key><true/></dict>
<string>not an update</string>
</array>
<key>LastSuccessfulDate</key><date>2024-03-01T10:00:00Z</date>
<key>LastSessionSuccessful</key><false/>)"));
  const std::string offered = t.root() + "/Library/Updates/MSU_UPDATE_23E224_patch_14.4.1_minor";
  t.dir("Library/Updates/MSU_UPDATE_23E224_patch_14.4.1_minor");
  struct timeval times[2] = {{1700000000, 0}, {1700000000, 0}};
  // Sets the folder's modification time, which the reader reports as the first offer. Nothing may
  // be added to the folder after this, as that would move the time to now.
  ASSERT_EQ(utimes(offered.c_str(), times), 0);

  auto r = readUpdates(t.root());
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->pending.size(), 3u);
  // The label takes the build 23E224 out of the identifier, because firstOffered looks for the
  // text after the last "-". Safari below has no such build and gets its identifier and version
  // instead.
  EXPECT_EQ(r->pending[0].label, "macOS Sonoma 14.4.1-23E224");
  // This entry has no Restart Required key and still needs a restart; the third one needs it
  // because its key says so.
  EXPECT_TRUE(r->pending[0].restart);
  EXPECT_EQ(r->pending[1].label, "Safari17.4.1VenturaAuto-17.4.1");
  EXPECT_FALSE(r->pending[1].restart);
  EXPECT_EQ(r->pending[2].label, "Tool");
  EXPECT_TRUE(r->pending[2].restart);
  EXPECT_EQ(r->lastSuccess, core::WallTime{std::chrono::seconds(1709287200)});
  // A stored false differs from an absent value, which would not compare equal to false here.
  EXPECT_EQ(r->lastOK, false);
  // Just the first product has a folder under Library/Updates. Safari's key has none, and the key
  // "../../etc" gives no entry either.
  ASSERT_EQ(r->firstOffered.size(), 1u);
  // Ties label and folder together: the build 23E224 is found as "_23E224_" in the folder's name.
  EXPECT_EQ(firstOffered(r->pending[0].label, r->firstOffered), core::WallTime{std::chrono::seconds(1700000000)});
}

TEST(UpdatesReaderTest, MissingOrBrokenPreferencesAreErrors) {
  tempTree t;
  auto missing = readUpdates(t.root());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("com.apple.SoftwareUpdate.plist"), std::string::npos);
  // The dict and plist elements are left open, so the parser fails, and its error is marked with
  // "plist: ".
  t.file("Library/Preferences/com.apple.SoftwareUpdate.plist", "<plist><dict><key>x</key>");
  auto broken = readUpdates(t.root());
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().Message().find("plist: "), std::string::npos);
  // A FIFO in its place is refused without blocking.
  tempTree f;
  f.dir("Library/Preferences");
  // Opening a FIFO to read normally waits for a writer, and there is none, so a reader that opened
  // it plainly would hang. A second tree is used because t already has a file at this path.
  ASSERT_EQ(mkfifo((f.root() + "/Library/Preferences/com.apple.SoftwareUpdate.plist").c_str(), 0600), 0);
  auto fifo = readUpdates(f.root());
  ASSERT_FALSE(fifo);
  EXPECT_NE(fifo.error().Message().find("not a regular file"), std::string::npos);
}

// The tree is built anew for each test, since googletest constructs one fixture object per test.
// It mixes entries that count with entries that must be passed over, such as a broken
// version.plist and an application that has none.
class XcodeReaderTest : public ::testing::Test {
 protected:
  XcodeReaderTest() {
    t.file("Applications/Xcode.app/Contents/version.plist",
           plist("<key>CFBundleShortVersionString</key><string>15.3</string>"
                 "<key>ProductBuildVersion</key><string>15E204a</string>"));
    t.file("Applications/Xcode-beta.app/Contents/version.plist",
           plist("<key>CFBundleShortVersionString</key><string>16.0</string>"
                 "<key>ProductBuildVersion</key><string>16A5171c</string>"));
    t.file("Applications/Xcode-broken.app/Contents/version.plist", "nonsense");
    t.dir("Applications/Safari.app/Contents");
    // The target starts at /Applications, without the tree's root, and Xcode-beta must still be
    // recognised as the selected install.
    t.link("var/db/xcode_select_link", "/Applications/Xcode-beta.app/Contents/Developer");
    t.file("Users/ann/Library/Developer/Xcode/DerivedData/Proj/a", std::string(100, 'a'));
    t.file("Users/ann/Library/Developer/Xcode/DerivedData/Proj/b", std::string(23, 'b'));
    // The link takes one entry of the file budget but adds no bytes: ann's total stays 100 + 23 =
    // 123.
    t.link("Users/ann/Library/Developer/Xcode/DerivedData/etc", "/etc");
    t.file("Users/ann/Library/Developer/CoreSimulator/Devices/X/data", std::string(1000, 'd'));
    // A user without developer folders has known sizes of 0, not unknown ones. The Shared folder
    // below is no user and gets no row.
    t.dir("Users/bob");
    t.file("Users/Shared/Library/Developer/Xcode/DerivedData/x", "shared");
  }
  tempTree t;
};

TEST_F(XcodeReaderTest, InstallsTheSelectedOneAndSizes) {
  xcodeReading x = readXcode(core::Background(), t.root(), 100);
  EXPECT_EQ(x.installs, (std::vector<xcodeInstall>{{"16.0", "16A5171c", true}, {"15.3", "15E204a", false}}));
  EXPECT_EQ(x.storage, (std::vector<xcodeStorage>{{"ann", 123, 1000}, {"bob", 0, 0}}));
}

TEST_F(XcodeReaderTest, TheFileBudgetLeavesWhatItCutsUnknown) {
  // ann's derived data takes 4 entries (Proj, etc, a, b), her devices 2.
  EXPECT_EQ(readXcode(core::Background(), t.root(), 6).storage[0], (xcodeStorage{"ann", 123, 1000}));
  // The derived data uses 4 of the 5 entries, and the one left is too few for the 2 of the
  // devices, so that size is -1. With 3, the first walk is cut as well, and its partial sum is
  // dropped rather than reported.
  EXPECT_EQ(readXcode(core::Background(), t.root(), 5).storage[0], (xcodeStorage{"ann", 123, -1}));
  EXPECT_EQ(readXcode(core::Background(), t.root(), 3).storage[0], (xcodeStorage{"ann", -1, -1}));
  EXPECT_EQ(readXcode(core::Background(), t.root(), 0).storage[0], (xcodeStorage{"ann", -1, -1}));
  auto ctx = core::WithCancel(core::Background());
  // A cancelled context acts like a spent budget: the user is still listed, with both sizes
  // unknown.
  ctx.Cancel();
  EXPECT_EQ(readXcode(ctx, t.root(), 100).storage[0], (xcodeStorage{"ann", -1, -1}));
}

// Missing Applications and Users folders are no error; they just give nothing to list.
TEST(XcodeReaderEmptyTest, NoXcodeAndNoUsersIsAnEmptyReading) {
  tempTree t;
  xcodeReading x = readXcode(core::Background(), t.root(), 100);
  EXPECT_TRUE(x.installs.empty());
  EXPECT_TRUE(x.storage.empty());
}

}}  // namespace
}  // namespace quorvand::pipeline::input::macos
