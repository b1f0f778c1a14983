#include "core/confined/link_owners.h"

#include "core/confined/as_account.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace quorvand::core::confined {
namespace { inline namespace QUORVAND_UNITY_ID {

namespace fs = std::filesystem;

// nobody: in its own group nogroup (65534) on Debian.
constexpr uid_t kUser = 65534;

// A tree made as root, parts of it given to a second uid by chown:
//   pub/ (root 0755): f (root 0644)
//   private/ (root 0700): u/ (the uid's 0755): mine (the uid's)
//   grp/ (root:the uid's group 0750): g (the uid's)
//   closed/ (root:root 0750): g (the uid's)
//   u/ (the uid's): mine, locked (the uid's, 0200), and the uid's links
struct FollowRow {
  const char* name;
  const char* rel;      // opened from the top of the tree
  int want;             // 0 opened; EPERM refused; -1 not opened, whatever the error; else the errno
  const char* why = "";  // part of the refusal's reason
};

class OpenAsLinkOwnersTest : public ::testing::TestWithParam<FollowRow> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: parts of the tree are given to a second uid by chown";
    std::string tmpl = (fs::temp_directory_path() / "quorvand owners-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    for (fs::path p = dir_.parent_path(); p != p.root_path(); p = p.parent_path()) {
      if (AccessAs(IdentityOf(kUser, kUser), AT_FDCWD, p.string(), X_OK) != 0) {
        GTEST_SKIP() << "uid " << kUser << " may not search " << p << ", above the test's tree";
      }
    }
    auto file = [&](const char* rel, uid_t uid, fs::perms mode) {
      fs::create_directories((dir_ / rel).parent_path());
      std::ofstream(dir_ / rel) << rel << "\n";
      fs::permissions(dir_ / rel, mode);
      own(rel, uid, uid);
    };
    const auto r644 = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
    file("pub/f", 0, r644);
    file("private/u/mine", kUser, r644);
    own("private/u", kUser, kUser);
    fs::permissions(dir_ / "private", fs::perms::owner_all);
    file("grp/g", kUser, r644);
    own("grp", 0, kUser);
    fs::permissions(dir_ / "grp", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    file("closed/g", kUser, r644);
    fs::permissions(dir_ / "closed", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    file("u/mine", kUser, r644);
    file("u/locked", kUser, fs::perms::owner_write);
    own("u", kUser, kUser);
    link("mine", "u/own", kUser);
    link((dir_ / "private/u/mine").string(), "u/private", kUser);
    link("../private/u/mine", "u/climb", kUser);
    link((dir_ / "private/u").string(), "u/privdir", kUser);
    link((dir_ / "pub/f").string(), "u/pub", kUser);
    link((dir_ / "grp/g").string(), "u/grp", kUser);
    link((dir_ / "closed/g").string(), "u/closed", kUser);
    link("locked", "u/locked.lnk", kUser);
    link("/proc/self/root" + (dir_ / "u/mine").string(), "u/magic", kUser);
    link("/proc/1/root" + (dir_ / "u/mine").string(), "u/initroot", kUser);
    link("loop", "u/loop", kUser);
    link("nothing", "u/dangling", kUser);
    link((dir_ / "private/u/mine").string(), "rootlink", 0);
    link((dir_ / "u/private").string(), "rootToAccount", 0);
    link("/proc/self/root" + (dir_ / "pub/f").string(), "rootmagic", 0);
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  void own(const char* rel, uid_t uid, gid_t gid) { ASSERT_EQ(::lchown((dir_ / rel).c_str(), uid, gid), 0) << rel; }
  void link(const std::string& to, const char* at, uid_t uid) {
    fs::create_symlink(to, dir_ / at);
    own(at, uid, uid);
  }
  fs::path dir_;
};

TEST_P(OpenAsLinkOwnersTest, FollowsAnAccountsLinkOnlyAsFarAsTheAccountCould) {
  const FollowRow& row = GetParam();
  for (int from : {0, 1}) {
    // From a folder's descriptor, and by the absolute path.
    const int top = ::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(top, 0);
    const std::string rel = from == 0 ? std::string(row.rel) : (dir_ / row.rel).string();
    Followed f = OpenAsLinkOwners(from == 0 ? top : AT_FDCWD, rel, O_RDONLY | O_NONBLOCK);
    ::close(top);
    if (row.want == 0) {
      EXPECT_GE(f.Fd, 0) << rel << ": errno " << f.Errno << " " << (f.Refused ? f.Refused->Why : "");
      if (f.Fd >= 0) {
        char buf[64] = {};
        EXPECT_GT(::read(f.Fd, buf, sizeof buf), 0) << "opened for reading";
        ::close(f.Fd);
      }
      EXPECT_FALSE(f.Refused.has_value());
      continue;
    }
    if (f.Fd >= 0) ::close(f.Fd);
    EXPECT_LT(f.Fd, 0) << rel;
    if (row.want == -1) continue;
    EXPECT_EQ(f.Errno, row.want) << rel;
    EXPECT_EQ(f.Refused.has_value(), row.want == EPERM) << rel;
    if (f.Refused) {
      EXPECT_EQ(f.Refused->LinkOwner, kUser);
      if (from == 1 && std::string_view(row.rel).starts_with("u/")) {
        EXPECT_TRUE(f.Refused->Link.starts_with((dir_ / "u").string() + "/")) << f.Refused->Link;
      }
      EXPECT_NE(f.Refused->Why.find(row.why), std::string::npos) << f.Refused->Why;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, OpenAsLinkOwnersTest,
    ::testing::Values(FollowRow{"PlainFile", "pub/f", 0},
                      FollowRow{"AccountsLinkToItsOwnFile", "u/own", 0},
                      FollowRow{"AccountsLinkIntoARootOnlyFolder", "u/private", EPERM, "may not search"},
                      FollowRow{"AccountsClimbIntoARootOnlyFolder", "u/climb", EPERM, "may not search"},
                      FollowRow{"AccountsFolderLinkIntoARootOnlyFolder", "u/privdir/mine", EPERM, "may not search"},
                      FollowRow{"AccountsLinkToRootsFile", "u/pub", EPERM, "(uid 0)"},
                      FollowRow{"AccountsLinkThroughItsGroupsFolder", "u/grp", 0},
                      FollowRow{"AccountsLinkThroughAnotherGroupsFolder", "u/closed", EPERM, "may not search"},
                      FollowRow{"AccountsLinkToAFileItMayNotRead", "u/locked.lnk", EPERM, "may not read"},
                      FollowRow{"AccountsLinkThroughItsOwnProcessRoot", "u/magic", EPERM, "/proc"},
                      FollowRow{"AccountsLinkThroughAnotherProcessRoot", "u/initroot", -1},
                      FollowRow{"Loop", "u/loop", ELOOP},
                      FollowRow{"Dangling", "u/dangling", ENOENT},
                      FollowRow{"RootsLinkIntoARootOnlyFolder", "rootlink", 0},
                      FollowRow{"RootsLinkToAnAccountsLinkIntoARootOnlyFolder", "rootToAccount", EPERM,
                                "may not search"},
                      FollowRow{"RootsLinkThroughAProcessRoot", "rootmagic", 0}),
    [](const ::testing::TestParamInfo<FollowRow>& info) { return std::string(info.param.name); });

// Root's files that no account may read, each refused in a folder of
// root's that others may write because it has another name there, stay
// refused once that name is gone: however many there are (many more than any
// bounded memory would hold). A file met with one name alone is read.
TEST(RefusedHardLinksTest, StayRefusedOnceTheirOtherNamesAreGoneHoweverMany) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the files are root's that no account may read";
  int files = 6000;
  if (const char* n = std::getenv("QUORVAND_REFUSED_TEST_FILES"); n != nullptr && std::atoi(n) > 0) files = std::atoi(n);
  std::string tmpl = (fs::temp_directory_path() / "quorvand refused-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const fs::path top = tmpl;
  // shared/ (root's, sticky, all may write, as /tmp); away/ (root's alone)
  // holds the other names.
  fs::create_directories(top / "shared");
  fs::create_directories(top / "away");
  fs::permissions(top / "shared", fs::perms::all | fs::perms::sticky_bit);
  std::vector<std::string> names;
  for (int i = 0; i < files; ++i) {
    const std::string name = "f" + std::to_string(i) + ".log";
    const int fd = ::open((top / "shared" / name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ASSERT_EQ(::link((top / "shared" / name).c_str(), (top / "away" / name).c_str()), 0);
    names.push_back(name);
  }
  const int dir = ::open((top / "shared").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  auto count = [&](bool refused) {
    int n = 0;
    for (const auto& name : names) {
      auto f = OpenAsLinkOwners(dir, name, O_RDONLY);
      if (f.Fd >= 0) ::close(f.Fd);
      n += (f.Refused.has_value() && f.Refused->HardLink) == refused ? 1 : 0;
    }
    return n;
  };
  EXPECT_EQ(count(true), files);
  fs::remove_all(top / "away");
  EXPECT_EQ(count(true), files) << "a refused file was read once its other name was gone";
  // A file of root's that never had another name is read.
  const int fd = ::open((top / "shared/alone.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  auto alone = OpenAsLinkOwners(dir, "alone.log", O_RDONLY);
  EXPECT_GE(alone.Fd, 0);
  EXPECT_FALSE(alone.Refused);
  if (alone.Fd >= 0) ::close(alone.Fd);
  ::close(dir);
  fs::remove_all(top);
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::core::confined
