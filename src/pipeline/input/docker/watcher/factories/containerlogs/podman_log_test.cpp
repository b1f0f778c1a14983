// The planning check of a rootless user's log file over real trees, a
// second uid made by chown: the storage is taken only where the user could
// reach it.
#include "pipeline/input/docker/watcher/factories/containerlogs/podman_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/confined/as_account.h"
#include "core/confined/link_owners.h"
#include "tests/support/process.h"

namespace quorvand::pipeline::input::docker::watcher::factories::containerlogs {
namespace { inline namespace QUORVAND_UNITY_ID {

namespace fs = std::filesystem;

constexpr uid_t kUser = 4243;

// The recursive iterator yields what lies beneath top but not top itself, so top is changed first.
// lchown changes a symbolic link itself instead of the file it leads to.
void chownTree(const fs::path& top, uid_t uid) {
  ASSERT_EQ(::lchown(top.c_str(), uid, uid), 0) << top;
  for (const auto& e : fs::recursive_directory_iterator(top)) ASSERT_EQ(::lchown(e.path().c_str(), uid, uid), 0);
}

TEST(CheckRootlessLogTest, TakesTheStorageOnlyWhereItsUserCouldGo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the storage is given to a second uid by chown";
  testsupport::TempDir tmp;
  const fs::path base = tmp.path();
  // Others get read and search here, so that kUser can pass through base and only the "private"
  // folder can stop it.
  fs::permissions(base, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  const auto account = core::confined::IdentityOf(kUser, kUser);
  // Each folder from base up to the root must let kUser search it, else the reachable case would
  // be refused for a reason outside this test. The root is checked too before the loop ends.
  for (fs::path p = base; ; p = p.parent_path()) {
    if (core::confined::AccessAs(account, AT_FDCWD, p.string(), X_OK) != 0) {
      GTEST_SKIP() << "uid " << kUser << " may not search " << p << ", above the test's tree";
    }
    if (p == p.root_path()) break;
  }
  // The user's own storage, reachable, and one inside a root-only folder.
  for (const char* top : {"open/store", "private/store"}) {
    fs::create_directories(base / top / "c");
    std::ofstream(base / top / "c" / "ctr.log") << "line\n";
    // Only the store is handed over; "open" and "private" above it stay root's.
    chownTree(base / top, kUser);
  }
  // kUser still owns private/store but can no longer pass through the folder that holds it.
  fs::permissions(base / "private", fs::perms::owner_all);
  auto userLink = [&](const fs::path& to, const char* at) {
    fs::create_directories((base / at).parent_path());
    fs::create_symlink(to, base / at);
    // The link itself becomes the user's, while its parent folder stays root's.
    ASSERT_EQ(::lchown((base / at).c_str(), kUser, kUser), 0);
  };
  userLink(base / "open/store", "home1/storage");
  userLink(base / "private/store", "home2/storage");

  const fs::path reachable = base / "home1/storage";
  EXPECT_TRUE(CheckRootlessLog((reachable / "c/ctr.log").string(), reachable.string(), kUser));
  const fs::path hidden = base / "home2/storage";
  auto r = CheckRootlessLog((hidden / "c/ctr.log").string(), hidden.string(), kUser);
  ASSERT_FALSE(r) << "a storage the user links into a folder it may not search";
  // The text shows that the refusal came from the search permission and not from another check.
  EXPECT_NE(r.error().Message().find("may not search"), std::string::npos) << r.error().Message();
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::pipeline::input::docker::watcher::factories::containerlogs
