// The trust check and the account lookup over a fixture root. The fixture
// lives in a TrustedDir, not in /tmp: the check refuses a directory that
// others may write, and /tmp is one (as is any folder above a checkout
// there).
#include "pipeline/input/script/trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/syserr.h"
#include "tests/support/trusted_dir.h"

namespace quorvand::pipeline::input::script {
namespace { inline namespace QUORVAND_UNITY_ID {

namespace fs = std::filesystem;

// Builds one tree per test suite and shares it among that suite's tests. The pointers are static
// members of this base, so the derived table suites use the same two, one suite after another.
class TrustFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The fixture gives files to uid 1000 and the cases expect root's.
    if (::geteuid() != 0) return;
    place_ = new testsupport::TrustedDir("script-trust");
    // Leaves root_ null, which SetUp takes as the sign to skip.
    if (place_->path().empty()) return;
    root_ = new std::string((place_->path() / "root").string());
    // The empty name stands for the root itself, which must exist before anything below it.
    Dir("");
    Dir("bin");
    File("bin/ok", 0755);
    // Owned by root and executable, so the group's write bit is its one reason for refusal.
    File("bin/gw", 0775);
    File("bin/noexec", 0644);
    Dir("bin/dir");
    Dir("home1000");
    // Only the directory changes hands; the tool inside stays root's. A refusal of home1000/tool
    // therefore comes from the directory's owner.
    ASSERT_EQ(::chown(P("home1000").c_str(), 1000, 1000), 0);
    File("home1000/tool", 0755);
    Dir("a");
    Dir("a/b");
    File("a/c", 0755);
    Dir("a/gw");
    ::chmod(P("a/gw").c_str(), 0777);
    // The file would pass by itself, so a refusal of a/gw/x shows that the directories on the way
    // are judged.
    File("a/gw/x", 0755);
    File("file", 0755);
    // A directory like /tmp: writable by all, sticky.
    Dir("sticky");
    ::chmod(P("sticky").c_str(), 01777);
    File("sticky/x", 0755);
    // The pair shows that a set-user-id bit alone is no reason for refusal, while the group's
    // write bit beside it is.
    File("bin/suid", 04755);
    File("bin/suidgw", 04775);
    Dir("chain");
    // n1 reaches bin/ok through 41 links, n2 through 40.
    for (int i = 0; i < 41; ++i) Link("n" + std::to_string(i + 1), "chain/n" + std::to_string(i));
    // Ends the chain: n0 to n40 each name the next link, and this one leads to the file.
    Link("/bin/ok", "chain/n41");
    // Climbs more levels than the link is deep, so it reaches bin/ok only if ".." stops at the
    // root's top.
    Link("/../../../bin/ok", "bin/out");
    Link("../a/c", "bin/rel");
    // Its target has no names left to visit, so Walk has to visit the top once more as the last
    // component.
    Link("/", "bin/top");
    // Resolves to bin through a final "..", the other way to end a walk without a last visit.
    Link("dir/..", "bin/up");
    Dir("etc");
    // "bad" stands here twice: the first line has an unreadable gid and must be passed over for
    // the second. "short" lacks a home field, "nohome" has an empty one, and the uid of "minus"
    // wraps to 4294967295.
    Write("etc/passwd",
          "# comment\n"
          "root:x:0:0:root:/root:/bin/sh\n"
          "+nis:x:10:10::/nis:/bin/sh\n"
          "-neg:x:11:11::/neg:/bin/sh\n"
          "bad:x:1000:zz::/wrong:/bin/sh\n"
          "bad:x:1001:1001::/home/bad:/bin/sh\n"
          "short:x:1002:1002\n"
          "nobody:x:65534:65534:nobody:/nonexistent:/bin/false\n"
          "nohome:x:1003:1003:::/bin/sh\n"
          "minus:x:-1:0::/m:/bin/sh\n"
          "crlf:x:1004:1004::/c:/bin/sh\r\n",
          0644);
    // "#wheel", "+g" and "badg" must not be found; "staff" is the group whose id differs from that
    // of its test user, so a replaced gid shows.
    Write("etc/group",
          "#wheel:x:10:\n"
          "+g:x:12:\n"
          "staff:x:50:\n"
          "nogroup:x:65534:\n"
          "badg:x:zz:\n",
          0644);
  }
  // The pointers go back to null so that the next suite's SetUp does not see a deleted root.
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
    delete place_;
    place_ = nullptr;
  }
  void SetUp() override {
    // Must come first: without root, SetUpTestSuite returns before place_ is set, and the next
    // line calls place_->Why().
    if (::geteuid() != 0) GTEST_SKIP() << "the fixture gives files to uid 1000 and needs root";
    if (root_ == nullptr) GTEST_SKIP() << "no folder whose every parent passes the trust check: " << place_->Why();
  }

  // Turns a name below the fixture root into a host path. root_ must be set.
  static std::string P(const std::string& rel) { return rel.empty() ? *root_ : *root_ + "/" + rel; }
  // The mode is set by a separate chmod because the umask affects what create_directory gives, and
  // the cases compare exact mode strings.
  static void Dir(const std::string& rel) {
    fs::create_directory(P(rel));
    ::chmod(P(rel).c_str(), 0755);
  }
  static void File(const std::string& rel, mode_t mode) { Write(rel, "#!/bin/sh\n", mode); }
  static void Write(const std::string& rel, const std::string& data, mode_t mode) {
    // The temporary stream closes at the end of this statement, so the data is written before the
    // mode changes.
    std::ofstream(P(rel)) << data;
    ::chmod(P(rel).c_str(), mode);
  }
  // The target is stored as text and need not exist yet, which lets the chain be built front to
  // back. A leading "/" means the fixture root's top to Walk, but the host's top to the system.
  static void Link(const std::string& target, const std::string& rel) { fs::create_symlink(target, P(rel)); }

  static testsupport::TrustedDir* place_;
  static std::string* root_;
};
testsupport::TrustedDir* TrustFixture::place_ = nullptr;
std::string* TrustFixture::root_ = nullptr;

// An empty error marks a case that must succeed, and resolved is compared only then. refused
// separates a broken rule from a path that could not be resolved.
struct CheckCase {
  std::string name;
  std::string command;
  uint32_t euid;
  std::string resolved;  // empty when refused or failed
  std::string error;     // the whole message
  bool refused;
};
// GoogleTest finds this by the argument's type and prints the command instead of the struct's raw
// bytes.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.command; }

class CheckTable : public TrustFixture, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(CheckTable, Command) {
  const CheckCase& c = GetParam();
  // The euid comes from the case, so the rules for another user can be tried while the process
  // stays root.
  auto got = CheckAs(*root_, c.command, c.euid);
  if (c.error.empty()) {
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.resolved);
    return;
  }
  ASSERT_FALSE(got) << *got;
  EXPECT_EQ(got.error().Message(), c.error);
  // A system failure such as ELOOP or a missing file carries no RefusedError; a broken rule does.
  EXPECT_EQ(core::As<RefusedError>(got.error()) != nullptr, c.refused);
}

// Expected messages name paths as seen inside the root, not on the host. The order of the walk
// decides several cases: /a/gw/../c is refused at /a/gw although the result, /a/c, would pass, and
// /file/x fails at /file because a name follows a regular file. The last argument turns each
// case's name into the test's name, so names keep to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Trust, CheckTable,
    ::testing::Values(
        CheckCase{"plain", "/bin/ok", 0, "/bin/ok", "", false},
        CheckCase{"relative_and_dots", "bin/./ok", 0, "/bin/ok", "", false},
        CheckCase{"group_writable_script", "/bin/gw", 0, "",
                  "/bin/gw (-rwxrwxr-x, owner uid 0) is writable by its group or by others", true},
        CheckCase{"other_writable_dir", "/a/gw/x", 0, "",
                  "/a/gw (drwxrwxrwx, owner uid 0) is writable by its group or by others", true},
        CheckCase{"sticky_dir_shows_its_t", "/sticky/x", 0, "",
                  "/sticky (drwxrwxrwt, owner uid 0) is writable by its group or by others", true},
        CheckCase{"set_user_id_script_passes", "/bin/suid", 0, "/bin/suid", "", false},
        CheckCase{"set_user_id_shows_its_s", "/bin/suidgw", 0, "",
                  "/bin/suidgw (-rwsrwxr-x, owner uid 0) is writable by its group or by others", true},
        CheckCase{"dir_of_another_user", "/home1000/tool", 0, "",
                  "/home1000 (drwxr-xr-x, owner uid 1000) is owned by neither root nor quorvand's user (uid 0)", true},
        CheckCase{"dir_of_own_user", "/home1000/tool", 1000, "/home1000/tool", "", false},
        CheckCase{"directory", "/bin/dir", 0, "", "/bin/dir (drwxr-xr-x, owner uid 0) is not a regular file", true},
        CheckCase{"top_of_root", "/", 0, "", "/ (drwxr-xr-x, owner uid 0) is not a regular file", true},
        CheckCase{"not_executable", "/bin/noexec", 0, "", "/bin/noexec (-rw-r--r--, owner uid 0) is not executable",
                  true},
        CheckCase{"links_41", "/chain/n1", 0, "", "resolve /chain/n1: too many levels of symbolic links", false},
        CheckCase{"links_40", "/chain/n2", 0, "/bin/ok", "", false},
        CheckCase{"dotdot_checks_on_the_way", "/a/b/../c", 0, "/a/c", "", false},
        CheckCase{"dotdot_through_bad_dir", "/a/gw/../c", 0, "",
                  "/a/gw (drwxrwxrwx, owner uid 0) is writable by its group or by others", true},
        CheckCase{"dotdot_above_top", "/../../bin/ok", 0, "/bin/ok", "", false},
        CheckCase{"not_a_directory", "/file/x", 0, "", "lstat /file: not a directory", false},
        CheckCase{"missing", "/bin/none", 0, "", "lstat /bin/none: no such file or directory", false},
        CheckCase{"link_outside_stays_inside", "/bin/out", 0, "/bin/ok", "", false},
        CheckCase{"relative_link", "/bin/rel", 0, "/a/c", "", false},
        CheckCase{"link_to_top", "/bin/top", 0, "", "/ (drwxr-xr-x, owner uid 0) is not a regular file", true},
        CheckCase{"link_ending_in_dotdot", "/bin/up", 0, "", "/bin (drwxr-xr-x, owner uid 0) is not a regular file",
                  true}),
    [](const auto& info) { return info.param.name; });

TEST_F(TrustFixture, ResolveWalksWithoutTheRules) {
  EXPECT_EQ(Resolve(*root_, "/bin/rel").value_or("failed"), "/a/c");
  // Refused by the check, resolved all the same.
  EXPECT_EQ(Resolve(*root_, "/sticky/x").value_or("failed"), "/sticky/x");
  // The same path is refused in the table above; here the visitor accepts /a/gw and the walk goes
  // on to the end.
  EXPECT_EQ(Resolve(*root_, "/a/gw/../c").value_or("failed"), "/a/c");
  EXPECT_EQ(Resolve(*root_, "/bin/out").value_or("failed"), "/bin/ok");
  auto missing = Resolve(*root_, "/bin/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "lstat /bin/none: no such file or directory");
  // Fails when opening the root, before any name of the command is looked at.
  EXPECT_FALSE(Resolve(P("none"), "/x"));
}

// Check takes the process's own euid, which SetUp has made sure is 0. The refused roots are paired
// with commands that do not exist there, so a refusal also shows that the root is judged before
// the command.
TEST_F(TrustFixture, RootIsCheckedFromTheHostTop) {
  auto ok = Check(*root_, "/bin/ok");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, "/bin/ok");

  auto file = Check(P("file"), "/x");
  ASSERT_FALSE(file);
  // The root is walked from the host's top, so this message carries the full host path.
  EXPECT_EQ(file.error().Message(), P("file") + " (-rwxr-xr-x, owner uid 0) is not a directory to chroot to");

  auto writable = Check(P("a/gw"), "/x");
  ASSERT_FALSE(writable);
  EXPECT_EQ(writable.error().Message(), P("a/gw") + " (drwxrwxrwx, owner uid 0) is writable by its group or by others");

  auto foreign = Check(P("home1000"), "/tool");
  ASSERT_FALSE(foreign);
  ASSERT_NE(core::As<RefusedError>(foreign.error()), nullptr);
  // Reads the owner from the error's detail instead of its text.
  EXPECT_EQ(core::As<RefusedError>(foreign.error())->uid, 1000u);

  auto missing = Check(P("none"), "/x");
  ASSERT_FALSE(missing);
  // The system's error must keep its kind on the way out of CheckRoot for this to hold.
  EXPECT_TRUE(core::IsNotExist(missing.error()));
}

// Needs no fixture and so runs without root as well.
TEST(Trust, ModeString) {
  EXPECT_EQ(ModeString(S_IFREG | 0755), "-rwxr-xr-x");
  EXPECT_EQ(ModeString(S_IFDIR | 0777), "drwxrwxrwx");
  EXPECT_EQ(ModeString(S_IFLNK | 0777), "lrwxrwxrwx");
  EXPECT_EQ(ModeString(S_IFIFO | 0600), "prw-------");
  EXPECT_EQ(ModeString(S_IFREG | 04755), "-rwsr-xr-x");
  // No execute bit for the owner, so the set-user-id bit shows as a capital S.
  EXPECT_EQ(ModeString(S_IFREG | 04644), "-rwSr--r--");
  EXPECT_EQ(ModeString(S_IFREG | 02755), "-rwxr-sr-x");
  EXPECT_EQ(ModeString(S_IFDIR | 02745), "drwxr-Sr-x");
  EXPECT_EQ(ModeString(S_IFDIR | 01777), "drwxrwxrwt");
  // 01776 lacks the others' execute bit, so the sticky bit shows as a capital T.
  EXPECT_EQ(ModeString(S_IFDIR | 01776), "drwxrwxrwT");
  EXPECT_EQ(ModeString(S_IFREG | 07777), "-rwsrwsrwt");
}

// Tries both ends of the range and the first value beyond each.
TEST(Trust, ParseID) {
  EXPECT_EQ(ParseID("0"), 0u);
  EXPECT_EQ(ParseID("4294967295"), 4294967295u);
  EXPECT_EQ(ParseID("-1"), 4294967295u);
  // The lowest value accepted; its bits read as unsigned give 2^31.
  EXPECT_EQ(ParseID("-2147483648"), 2147483648u);
  EXPECT_FALSE(ParseID("-2147483649"));
  EXPECT_FALSE(ParseID("4294967296"));
  EXPECT_FALSE(ParseID(""));
  EXPECT_FALSE(ParseID("+1"));
  EXPECT_FALSE(ParseID("1x"));
  // Leading blanks are not skipped.
  EXPECT_FALSE(ParseID(" 1"));
}

// As in CheckCase, an empty error means success, and uid, gid and home count only then.
struct UserCase {
  std::string name;
  std::string user;
  uint32_t uid, gid;
  std::string home;
  std::string error;  // with "<root>" for the fixture's path
};
void PrintTo(const UserCase& c, std::ostream* os) { *os << c.user; }

class UserTable : public TrustFixture, public ::testing::WithParamInterface<UserCase> {};

TEST_P(UserTable, Lookup) {
  const UserCase& c = GetParam();
  auto got = LookupUser(*root_, c.user);
  if (c.error.empty()) {
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->uid, c.uid);
    EXPECT_EQ(got->gid, c.gid);
    EXPECT_EQ(got->home, c.home);
    return;
  }
  ASSERT_FALSE(got);
  std::string want = c.error;
  // The fixture's path is known only at run time, so the table holds a mark of six characters that
  // is swapped for it here. The first mark is replaced; no case has more than one.
  if (auto at = want.find("<root>"); at != std::string::npos) want.replace(at, 6, *root_);
  EXPECT_EQ(got.error().Message(), want);
}

// The successes show where each value comes from: nobody:staff keeps uid 65534 and its home but
// takes gid 50 from etc/group, while 1234:1234 matches no line and gets its ids from the setting
// and "/" as home. Skipped lines end in the same message as a name that is absent.
INSTANTIATE_TEST_SUITE_P(
    Trust, UserTable,
    ::testing::Values(
        UserCase{"name", "nobody", 65534, 65534, "/nonexistent", ""},
        UserCase{"uid", "65534", 65534, 65534, "/nonexistent", ""},
        UserCase{"name_and_group", "nobody:staff", 65534, 50, "/nonexistent", ""},
        UserCase{"name_and_gid", "nobody:7", 65534, 7, "/nonexistent", ""},
        UserCase{"bad_gid_line_skipped", "bad", 1001, 1001, "/home/bad", ""},
        UserCase{"empty_home", "nohome", 1003, 1003, "/", ""},
        UserCase{"crlf_line", "crlf", 1004, 1004, "/c", ""},
        UserCase{"numeric_pair_without_entries", "1234:1234", 1234, 1234, "/", ""},
        UserCase{"trailing_colon", "x:", 0, 0, "",
                 "user \"x:\": expected a user name or uid, optionally followed by :group or :gid"},
        UserCase{"leading_colon", ":x", 0, 0, "",
                 "user \":x\": expected a user name or uid, optionally followed by :group or :gid"},
        UserCase{"uid_without_group", "1234", 0, 0, "",
                 "user \"1234\": no uid 1234 in <root>/etc/passwd, so no group to run with; name one: user = "
                 "1234:<gid>"},
        UserCase{"plus_skipped", "+nis", 0, 0, "", "user \"+nis\": no such user in <root>/etc/passwd"},
        UserCase{"minus_skipped", "-neg", 0, 0, "", "user \"-neg\": no such user in <root>/etc/passwd"},
        UserCase{"short_line_skipped", "short", 0, 0, "", "user \"short\": no such user in <root>/etc/passwd"},
        UserCase{"comment_group_skipped", "nobody:#wheel", 0, 0, "",
                 "user \"nobody:#wheel\": no such group in <root>/etc/group"},
        UserCase{"plus_group_skipped", "nobody:+g", 0, 0, "", "user \"nobody:+g\": no such group in <root>/etc/group"},
        UserCase{"bad_group_id_skipped", "nobody:badg", 0, 0, "",
                 "user \"nobody:badg\": no such group in <root>/etc/group"},
        UserCase{"uid_too_big", "99999999999:1", 0, 0, "", "user \"99999999999:1\": 99999999999 is not a valid id"},
        UserCase{"kernel_keep_uid", "4294967295:0", 0, 0, "",
                 "user \"4294967295:0\": id 4294967295 means \"leave it as it is\" to the kernel, which would run "
                 "the script as quorvand's own user (root)"},
        UserCase{"kernel_keep_uid_from_file", "minus", 0, 0, "",
                 "user \"minus\": id 4294967295 means \"leave it as it is\" to the kernel, which would run the "
                 "script as quorvand's own user (root)"},
        UserCase{"kernel_keep_gid_101", "nobody:4294967195", 0, 0, "",
                 "user \"nobody:4294967195\": id 4294967195 means \"leave it as it is\" to the kernel, which would "
                 "run the script as quorvand's own user (root)"}),
    [](const auto& info) { return info.param.name; });

TEST_F(TrustFixture, HomeOf) {
  EXPECT_EQ(HomeOf(*root_, 65534), "/nonexistent");
  // This account exists but has an empty home field; the next uid has no entry at all. Both end at
  // "/".
  EXPECT_EQ(HomeOf(*root_, 1003), "/");
  EXPECT_EQ(HomeOf(*root_, 4242), "/");
  EXPECT_EQ(HomeOf(P("a"), 65534), "/");  // no etc/passwd in that root
}

TEST_F(TrustFixture, RootWithoutPasswd) {
  // The directory has no etc, and a missing passwd file counts as empty, so the message is about
  // the user and not about a failed open.
  auto got = LookupUser(P("a"), "nobody");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "user \"nobody\": no such user in " + P("a") + "/etc/passwd");
}

// The tree is shared by the suite's tests, so a test that adds directories needs names of its own.
TEST_F(TrustFixture, LongLineEndsTheScan) {
  Dir("long");
  Dir("long/etc");
  // One byte over the limit. The valid line for nobody comes after it and must not be reached.
  Write("long/etc/passwd", std::string(1048577, 'x') + "\nnobody:x:1:1::/h:/bin/sh\n", 0644);
  auto got = LookupUser(P("long"), "nobody");
  ASSERT_FALSE(got);
  // The reader names the file as seen inside the root, so no fixture path appears here.
  EXPECT_EQ(got.error().Message(), "user \"nobody\": read /etc/passwd: a line is longer than 1048576 bytes");
}

TEST_F(TrustFixture, AccountFileLinkStaysInsideTheRoot) {
  // etc/passwd as an absolute link is taken from the top of the root.
  Dir("lnk");
  Dir("lnk/etc");
  Dir("lnk/real");
  Write("lnk/real/passwd", "svc:x:321:654::/srv:/bin/sh\n", 0644);
  // Followed by the system, this link would lead to /real/passwd on the host; Walk starts it again
  // at the top of lnk and finds lnk/real/passwd.
  Link("/real/passwd", "lnk/etc/passwd");
  auto got = LookupUser(P("lnk"), "svc");
  ASSERT_TRUE(got) << got.error().Message();
  // These ids stand only in the file behind the link, so they prove which file was read.
  EXPECT_EQ(got->uid, 321u);
  EXPECT_EQ(got->gid, 654u);
  EXPECT_EQ(got->home, "/srv");
}

}}  // namespace
}  // namespace quorvand::pipeline::input::script
