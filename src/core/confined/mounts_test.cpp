/*
 * Feeds fixed mountinfo text to the two parsers, then opens the running system's own / and /proc
 * to try the placing of real descriptors. The parser tests need no mount and no privilege, since
 * each line is written out in the test. The last test depends on the machine it runs on: its root
 * and /proc must be mounts that no account serves.
 */
#include "core/confined/mounts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <string>
#include <vector>

namespace quorvand::core::confined {
namespace { inline namespace QUORVAND_UNITY_ID {

struct MountsRow {
  const char* name;
  const char* line;
  // The mount point and uid found, or none.
  const char* point;
  uid_t uid = 0;
};

class ParseAccountMountsTest : public ::testing::TestWithParam<MountsRow> {};

TEST_P(ParseAccountMountsTest, FindsTheFuseMountsOfAccountsAlone) {
  const auto& row = GetParam();
  const auto got = ParseAccountMounts(row.line);
  if (row.point == nullptr) {
    // got.front() is reached only when the expectation fails, so the empty vector of a passing row
    // is never dereferenced.
    EXPECT_TRUE(got.empty()) << got.front().Point;
    return;
  }
  // An assertion that ends the test, because front() on an empty vector below would be undefined.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got.front().Point, row.point);
  EXPECT_EQ(got.front().Uid, row.uid);
}

// A row without a uid expects nothing to be found. The optional fields (shared:7 master:2) vary in
// number, so type and super options have to be found from the lone dash, not by a fixed position.
// \040 is the octal escape of a space, hence "/mnt/with space".
INSTANTIATE_TEST_SUITE_P(
    Rows, ParseAccountMountsTest,
    ::testing::Values(
        MountsRow{"APortalOfAnAccount",
                  "90 27 0:61 / /run/user/1000/doc rw,nosuid,nodev,relatime - fuse.portal portal "
                  "rw,user_id=1000,group_id=1000",
                  "/run/user/1000/doc", 1000},
        MountsRow{"OptionalFieldsAndAnEscapedSpace",
                  "91 27 0:62 / /mnt/with\\040space rw shared:7 master:2 - fuse.sshfs host:/ "
                  "rw,user_id=1001,group_id=1001,allow_other",
                  "/mnt/with space", 1001},
        MountsRow{"Fuseblk", "93 27 8:1 / /media/u/disk rw - fuseblk /dev/sdb1 rw,user_id=1002,group_id=1002",
                  "/media/u/disk", 1002},
        MountsRow{"RootsOwnFuse", "92 27 0:63 / /mnt/root rw - fuse fuse rw,user_id=0,group_id=0", nullptr},
        MountsRow{"NoFuse", "21 27 0:20 / /proc rw,relatime - proc proc rw", nullptr},
        MountsRow{"AUserIdInTheMountOptionsOnly", "94 27 0:64 / /x rw,user_id=5 - tmpfs tmpfs rw", nullptr},
        MountsRow{"NoUserId", "95 27 0:65 / /y rw - fuse.x x rw,group_id=5", nullptr},
        MountsRow{"AUserIdThatIsNoNumber", "96 27 0:66 / /z rw - fuse.x x rw,user_id=5x", nullptr},
        MountsRow{"ATruncatedLine", "97 27 0:67 / /t rw - fuse.x", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// Every mount of the table is placed by its id and device; an account's by
// its superblock's user_id, a bind of it alike.
TEST(ParseMountsTest, TellsEveryMountByIdAndDevice) {
  const auto got = ParseMounts(
      "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
      "90 27 0:61 / /home/u/mnt rw - fuse.sshfs host:/ rw,user_id=1000,group_id=1000\n"
      "91 30 0:61 / /srv/bound rw - fuse.sshfs host:/ rw,user_id=1000,group_id=1000\n"
      "92 27 0:63 / /mnt/root rw - fuse fuse rw,user_id=0,group_id=0\n"
      "x 27 0:64 / /bad rw - tmpfs tmpfs rw\n"
      "93 27 8:1 / / rw - ext4 /dev/sda1 rw\n");
  // Six lines go in and five come out: the one whose id is "x" is dropped, so got[4] is the ext4
  // mount with id 93.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].Id, 21u);
  EXPECT_EQ(got[0].Account, 0u);
  EXPECT_EQ(got[1].Id, 90u);
  EXPECT_EQ(got[1].Dev, makedev(0, 61));
  EXPECT_EQ(got[1].Account, 1000u);
  EXPECT_EQ(got[2].Point, "/srv/bound");
  EXPECT_EQ(got[2].Account, 1000u);
  // A FUSE mount with user_id=0 gives the same 0 as a mount that is no FUSE at all.
  EXPECT_EQ(got[3].Account, 0u);
  EXPECT_EQ(got[4].Dev, makedev(8, 1));
}

// The daemon's own mounts are placed: the root's mount and /proc are no
// account's, and a name that is a mount point of no account opens as asked.
TEST(OpenElementTest, OpensAcrossAMountOfNoAccount) {
  const int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(root, 0);
  EXPECT_FALSE(AccountMountOf(root));
  std::optional<AccountMount> refused;
  // Where /proc is a mount of its own, as is usual, this takes the longer way: handle first, then
  // placed, then opened as asked.
  const int proc = OpenElement(root, "proc", O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, &refused);
  EXPECT_GE(proc, 0) << std::strerror(errno);
  EXPECT_FALSE(refused);
  if (proc >= 0) {
    EXPECT_FALSE(AccountMountOf(proc));
    struct stat st {};
    EXPECT_EQ(StatElement(proc, "self", st, &refused), 0);
    // "self" is a symbolic link to a folder, so a status that followed it would show a folder
    // here.
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ::close(proc);
  }
  ::close(root);
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::core::confined
