/*
 * Builds folders with a chosen mode, owner, group and ACL, and checks whom OtherWriter reports as
 * able to write them besides root and the process's own account. Each row gets a fresh folder and
 * is judged through two kinds of descriptor, which must agree. Rows that change ownership or set
 * an ACL run only as root. A second test feeds ParseAccessACL malformed, filled and empty lists.
 */
#include "core/confined/shared_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "core/owner_words.h"
#include "core/unique_fd.h"
#include "tests/support/accounts.h"
#include "tests/support/process.h"

namespace quorvand::core::confined {
namespace { inline namespace QUORVAND_UNITY_ID {

namespace fs = std::filesystem;
using namespace testsupport;

// Used as uid and gid alike. It must differ from root and from the account running the tests; the
// expected texts below spell the number out, so they change with it.
constexpr uint32_t kOtherAccount = 65534;

// Who else may write a folder, by every way of granting it: its owner, the
// mode, its group, and each kind of ACL entry under its mask. Judged on an
// O_PATH descriptor, as the walks hold folders.
TEST(SharedFolderTest, EveryWayOfGrantingWriteToAnotherAccountCounts) {
  using By = Writer::By;
  const uid_t self = ::geteuid();
  struct row {
    const char* name;
    mode_t mode;
    std::optional<gid_t> group;  // chgrp'd to it (root only)
    std::optional<uid_t> owner;  // chown'd to it (root only)
    std::string acl;             // none when empty
    std::optional<By> by;
    uint32_t id;
    std::string words;
  };
  // The owner gets 7, the owning group and others 5, so only the named entry can grant write. The
  // mask caps it: perm 7 under mask 5 leaves 7 & 5 = 5, without the write bit 2.
  const auto acl = [](uint16_t namedTag, uint32_t id, uint16_t perm, uint16_t mask) {
    return AccessACL({{kACLUserObj, 7, kACLNoID}, {namedTag, perm, id}, {kACLGroupObj, 5, kACLNoID},
                      {kACLMask, mask, kACLNoID}, {kACLOther, 5, kACLNoID}});
  };
  // Under an ACL the mode's group bits show the mask, so they cannot tell by themselves who
  // writes. The last two rows share one ACL and differ only in the owning gid, 0 against 65534.
  const std::vector<row> rows = {
      {"the owner's alone", 0755, std::nullopt, std::nullopt, "", std::nullopt, 0, ""},
      {"every account", 0777, std::nullopt, std::nullopt, "", By::kEveryone, 0, "every account"},
      {"every account, sticky", 01777, std::nullopt, std::nullopt, "", By::kEveryone, 0, "every account"},
      {"another account's group", 0775, kOtherAccount, std::nullopt, "", By::kGroup, kOtherAccount,
       "its group (gid 65534)"},
      {"root's group", 0775, 0, std::nullopt, "", std::nullopt, 0, ""},
      {"another account's folder", 0700, std::nullopt, kOtherAccount, "", By::kOwner, kOtherAccount, "its owner"},
      {"an ACL's named user", 0755, 0, std::nullopt, acl(kACLUser, kOtherAccount, 7, 7), By::kACLUser,
       kOtherAccount, AccountName(kOtherAccount) + " through its ACL"},
      {"an ACL's named group", 0755, 0, std::nullopt, acl(kACLGroup, kOtherAccount, 7, 7), By::kACLGroup,
       kOtherAccount, "the group (gid 65534) through its ACL"},
      {"an ACL's named user under a mask without write", 0755, 0, std::nullopt, acl(kACLUser, kOtherAccount, 7, 5),
       std::nullopt, 0, ""},
      {"an ACL's named user without write", 0755, 0, std::nullopt, acl(kACLUser, kOtherAccount, 5, 7), std::nullopt,
       0, ""},
      {"an ACL naming root", 0755, 0, std::nullopt, acl(kACLUser, 0, 7, 7), std::nullopt, 0, ""},
      {"an ACL naming the process's own account", 0755, 0, std::nullopt, acl(kACLUser, self, 7, 7), std::nullopt, 0,
       ""},
      {"an ACL whose owning group writes, root's", 0755, 0, std::nullopt,
       AccessACL({{kACLUserObj, 7, kACLNoID}, {kACLGroupObj, 7, kACLNoID}, {kACLGroup, 5, 4},
                  {kACLMask, 7, kACLNoID}, {kACLOther, 5, kACLNoID}}),
       std::nullopt, 0, ""},
      {"an ACL whose owning group writes, another's", 0755, kOtherAccount, std::nullopt,
       AccessACL({{kACLUserObj, 7, kACLNoID}, {kACLGroupObj, 7, kACLNoID}, {kACLGroup, 5, 4},
                  {kACLMask, 7, kACLNoID}, {kACLOther, 5, kACLNoID}}),
       By::kGroup, kOtherAccount, "its group (gid 65534)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    if ((r.group || r.owner || !r.acl.empty()) && self != 0) {
      std::printf("skipped without root: %s\n", r.name);
      continue;
    }
    TempDir dir;
    const fs::path p = dir.path() / "f";
    fs::create_directory(p);
    // The umask applies to create_directory, so the mode is set exactly here. This comes before
    // the ACL, as a later chmod would overwrite the ACL's mask.
    ASSERT_EQ(::chmod(p.c_str(), r.mode), 0);
    if (r.group || r.owner) {
      ASSERT_EQ(::chown(p.c_str(), r.owner.value_or(static_cast<uid_t>(-1)), r.group.value_or(static_cast<gid_t>(-1))),
                0);
    }
    if (!r.acl.empty()) {
      if (auto skip = SetAccessACL(p, r.acl); !skip.empty()) GTEST_SKIP() << skip;
    }
    // fgetxattr fails with EBADF on an O_PATH descriptor, so the ACL has to be reached another way
    // there, with the same answer.
    for (int flags : {O_PATH, O_RDONLY}) {
      UniqueFd fd(::open(p.c_str(), flags | O_DIRECTORY | O_CLOEXEC));
      ASSERT_TRUE(fd);
      struct stat st {};
      ASSERT_EQ(::fstat(fd.Get(), &st), 0);
      const auto w = OtherWriter(fd.Get(), st);
      ASSERT_EQ(w.has_value(), r.by.has_value()) << (w ? w->Words() : "none");
      if (!w) continue;
      EXPECT_EQ(w->How, *r.by);
      EXPECT_EQ(w->Id, r.id);
      EXPECT_NE(w->Words().find(r.words), std::string::npos) << w->Words();
    }
  }
}

TEST(SharedFolderTest, OnlyTheKernelsACLFormatIsRead) {
  EXPECT_FALSE(ParseAccessACL(""));
  // The explicit length keeps the zero bytes, which would otherwise end the string after its first
  // byte.
  EXPECT_FALSE(ParseAccessACL(std::string("\x01\0\0\0", 4)));                  // another version
  EXPECT_FALSE(ParseAccessACL(AccessACL({{kACLUserObj, 7, kACLNoID}}) + "x"));  // a torn entry
  auto one = ParseAccessACL(AccessACL({{kACLUser, 6, 1000}}));
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].Tag, ACLEntry::kUser);
  EXPECT_EQ((*one)[0].Perm, 6);
  EXPECT_EQ((*one)[0].Id, 1000u);
  // A header without entries parses to an empty list, unlike the empty input above, which gives
  // none.
  EXPECT_EQ(ParseAccessACL(AccessACL({}))->size(), 0u);
}

}}  // namespace
}  // namespace quorvand::core::confined
