#include "internal/logfile/logfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <tuple>
#include <vector>

#include "core/owner_words.h"
#include "tests/support/accounts.h"
#include "tests/support/process.h"

namespace quorvand::internal::logfile {
namespace { inline namespace QUORVAND_UNITY_ID {

namespace fs = std::filesystem;
using testsupport::TempDir;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void say(int fd, const std::string& s) { ASSERT_EQ(::write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size())); }

TEST(LogFileTest, FollowsARenameAfterReopen) {
  TempDir dir;
  auto path = dir.path() / "q.log";
  dir.Write("q.log", "old\n");  // appended to, never truncated
  int target = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(target, 0);
  auto f = File::Open(path.string(), {target});
  ASSERT_TRUE(f) << f.error().Message();
  say(target, "one\n");
  fs::rename(path, dir.path() / "q.log.1");
  say(target, "two\n");
  const mode_t umaskBefore = ::umask(0);
  auto reopened = (*f)->Reopen();
  ::umask(umaskBefore);
  ASSERT_TRUE(reopened);
  say(target, "three\n");
  EXPECT_EQ(slurp(dir.path() / "q.log.1"), "old\none\ntwo\n");
  EXPECT_EQ(slurp(path), "three\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Readable by the daemon's account alone, whatever the umask.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(::fcntl(target, F_GETFD) & FD_CLOEXEC, 0);
  ::close(target);
}

TEST(LogFileTest, OpenFailureLeavesTargetsAlone) {
  TempDir dir;
  auto f = File::Open((dir.path() / "missing" / "x.log").string(), {1});
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Message(), "open " + (dir.path() / "missing" / "x.log").string() + ": no such file or directory");

  auto path = dir.path() / "q.log";
  int target = ::open("/dev/null", O_WRONLY);
  auto ok = File::Open(path.string(), {target});
  ASSERT_TRUE(ok);
  fs::remove(path);
  fs::create_directory(path);  // the path can no longer be opened for writing
  auto r = (*ok)->Reopen();
  ASSERT_FALSE(r);
  say(target, "still here\n");  // goes to the unlinked old file; no crash
  ::close(target);
}

// The log's name in a folder others may write: a link planted there must
// not make the daemon append to (or create) the file it points at.
TEST(LogFileTest, ALinkIsRefusedAndWhatItPointsAtIsLeftAlone) {
  TempDir dir;
  dir.Write("victim", "theirs\n");
  ASSERT_EQ(::chmod((dir.path() / "victim").c_str(), 0640), 0);
  fs::create_symlink(dir.path() / "victim", dir.path() / "q.log");
  fs::create_symlink(dir.path() / "absent", dir.path() / "dangling.log");
  int target = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(target, 0);
  for (const char* name : {"q.log", "dangling.log"}) {
    auto f = File::Open((dir.path() / name).string(), {target});
    ASSERT_FALSE(f) << name;
    EXPECT_NE(f.error().Message().find("symbolic link"), std::string::npos) << f.error().Message();
  }
  say(target, "not there\n");
  EXPECT_EQ(slurp(dir.path() / "victim"), "theirs\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "victim").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_FALSE(fs::exists(dir.path() / "absent"));

  // Nor a FIFO or any other file that is not a regular one.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.log").c_str(), 0600), 0);
  int reader = ::open((dir.path() / "fifo.log").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  auto fifo = File::Open((dir.path() / "fifo.log").string(), {target});
  ASSERT_FALSE(fifo);
  EXPECT_NE(fifo.error().Message().find("not a regular file"), std::string::npos) << fifo.error().Message();
  ::close(reader);
  ::close(target);
}

// A log that an older run left readable by others is closed to them at the
// open and at every reopen, and keeps what it holds.
TEST(LogFileTest, AnExistingLogIsMadeReadableByItsOwnerAlone) {
  TempDir dir;
  auto path = dir.path() / "q.log";
  dir.Write("q.log", "older run\n");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  int target = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(target, 0);
  auto f = File::Open(path.string(), {target});
  ASSERT_TRUE(f) << f.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  ASSERT_TRUE((*f)->Reopen());
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  say(target, "this run\n");
  EXPECT_EQ(slurp(path), "older run\nthis run\n");
  EXPECT_EQ(::fcntl(target, F_GETFL) & O_NONBLOCK, 0);
  ::close(target);
}

// What an account other than the daemon's can do to the log file's
// folders. Each row sets up a place and names the log file in it; the open
// is refused with words that name the folder or file to fix, nothing is
// created in a folder another account may write, and what was planted (and
// what a link leads to) keeps its content, owner and mode.
struct PlantedCase {
  const char* name;
  bool needsAnotherAccount;
  // Prepares the place beneath `top` (a folder of the test's own) and
  // returns the log path; `victim` is a file whose state must not change.
  std::function<fs::path(const fs::path& top, fs::path& victim)> setUp;
  const char* words;  // in the refusal
};

constexpr uid_t kOther = 65534;

fs::path plantVictim(const fs::path& p, uid_t owner) {
  std::ofstream(p) << "theirs\n";
  EXPECT_EQ(::chmod(p.c_str(), 0644), 0);
  if (owner != ::geteuid()) {
    EXPECT_EQ(::chown(p.c_str(), owner, owner), 0);
  }
  return p;
}

fs::path sharedFolder(const fs::path& top) {
  fs::create_directory(top / "shared");
  EXPECT_EQ(::chmod((top / "shared").c_str(), 01777), 0);
  return top / "shared";
}

// A folder of root that the other account may write: by its group, or by
// an ACL naming the account or its group (the mode stays root:root 0755,
// the ACL's mask showing in its group bits).
enum class Grant { kGroup, kACLUser, kACLGroup };
fs::path grantedFolder(const fs::path& p, Grant g) {
  fs::create_directory(p);
  EXPECT_EQ(::chmod(p.c_str(), 0755), 0);
  if (g == Grant::kGroup) {
    EXPECT_EQ(::chown(p.c_str(), 0, kOther), 0);
    EXPECT_EQ(::chmod(p.c_str(), 0775), 0);
    return p;
  }
  const uint16_t tag = g == Grant::kACLUser ? testsupport::kACLUser : testsupport::kACLGroup;
  const auto acl = testsupport::AccessACL({{testsupport::kACLUserObj, 7, testsupport::kACLNoID},
                                          {tag, 7, kOther},
                                          {testsupport::kACLGroupObj, 5, testsupport::kACLNoID},
                                          {testsupport::kACLMask, 7, testsupport::kACLNoID},
                                          {testsupport::kACLOther, 5, testsupport::kACLNoID}});
  const std::string skip = testsupport::SetAccessACL(p, acl);
  EXPECT_EQ(skip, "");
  return p;
}

// How the other account is named in a refusal for each grant.
std::string grantWords(Grant g) {
  switch (g) {
    case Grant::kGroup: return "writable by its group (gid 65534)";
    case Grant::kACLUser: return "writable by " + core::AccountName(kOther) + " through its ACL";
    case Grant::kACLGroup: return "writable by the group (gid 65534) through its ACL";
  }
  return "";
}

TEST(LogFileTest, AFolderOrFileAnotherAccountControlsIsRefusedAndLeftAsItWas) {
  const std::vector<PlantedCase> cases = {
      {"a file planted in a shared folder", true,
       [](const fs::path& top, fs::path& victim) {
         victim = plantVictim(sharedFolder(top) / "q.log", kOther);
         return victim;
       },
       "is writable by every account"},
      {"no file yet in a shared folder", false,
       [](const fs::path& top, fs::path&) { return sharedFolder(top) / "q.log"; }, "is writable by every account"},
      {"a file planted by the group of a folder its group may write", true,
       [](const fs::path& top, fs::path& victim) {
         fs::create_directory(top / "grp");
         EXPECT_EQ(::chown((top / "grp").c_str(), ::geteuid(), kOther), 0);
         EXPECT_EQ(::chmod((top / "grp").c_str(), 0775), 0);
         victim = plantVictim(top / "grp" / "q.log", kOther);
         return victim;
       },
       "is owned by"},
      {"a link planted in a folder its group may write", true,
       [](const fs::path& top, fs::path& victim) {
         fs::create_directory(top / "private");
         victim = plantVictim(top / "private" / "q.log", ::geteuid());
         fs::create_directory(top / "grp");
         EXPECT_EQ(::chown((top / "grp").c_str(), ::geteuid(), kOther), 0);
         EXPECT_EQ(::chmod((top / "grp").c_str(), 0775), 0);
         fs::create_directory_symlink(top / "private", top / "grp" / "logs");
         return top / "grp" / "logs" / "q.log";
       },
       "is a symbolic link in"},
      {"a link planted in a folder an ACL lets another account write", true,
       [](const fs::path& top, fs::path& victim) {
         fs::create_directory(top / "private");
         victim = plantVictim(top / "private" / "q.log", ::geteuid());
         const fs::path acl = grantedFolder(top / "acl", Grant::kACLUser);
         fs::create_directory_symlink(top / "private", acl / "logs");
         return acl / "logs" / "q.log";
       },
       "is a symbolic link in"},
      {"a link planted in a folder an ACL lets another group write", true,
       [](const fs::path& top, fs::path& victim) {
         fs::create_directory(top / "private");
         victim = plantVictim(top / "private" / "q.log", ::geteuid());
         const fs::path acl = grantedFolder(top / "acl", Grant::kACLGroup);
         fs::create_directory_symlink(top / "private", acl / "logs");
         return acl / "logs" / "q.log";
       },
       "a folder writable by the group (gid 65534) through its ACL"},
      {"a file of the daemon's account it did not make, in a folder its group may write", true,
       [](const fs::path& top, fs::path& victim) {
         victim = plantVictim(grantedFolder(top / "grp", Grant::kGroup) / "q.log", ::geteuid());
         return victim;
       },
       "was not made by quorvand, and its folder"},
      {"a file of the daemon's account it did not make, in a folder an ACL lets another account write", true,
       [](const fs::path& top, fs::path& victim) {
         victim = plantVictim(grantedFolder(top / "acl", Grant::kACLUser) / "q.log", ::geteuid());
         return victim;
       },
       "through its ACL: a file put there"},
      {"a folder of the group's account in a folder its group may write", true,
       [](const fs::path& top, fs::path& victim) {
         fs::create_directory(top / "grp");
         EXPECT_EQ(::chown((top / "grp").c_str(), ::geteuid(), kOther), 0);
         EXPECT_EQ(::chmod((top / "grp").c_str(), 0775), 0);
         fs::create_directory(top / "grp" / "quorvand");
         EXPECT_EQ(::chown((top / "grp" / "quorvand").c_str(), kOther, kOther), 0);
         victim = plantVictim(top / "grp" / "quorvand" / "q.log", ::geteuid());
         return victim;
       },
       "is owned by"},
      {"a folder another account owns", true,
       [](const fs::path& top, fs::path& victim) {
         fs::create_directory(top / "theirs");
         EXPECT_EQ(::chown((top / "theirs").c_str(), kOther, kOther), 0);
         victim = plantVictim(top / "theirs" / "q.log", ::geteuid());
         return victim;
       },
       "is owned by"},
      {"a link planted in a parent, to a folder the account cannot write", false,
       [](const fs::path& top, fs::path& victim) {
         fs::create_directory(top / "private");
         victim = plantVictim(top / "private" / "q.log", ::geteuid());
         EXPECT_EQ(::chmod(victim.c_str(), 0640), 0);
         const fs::path link = sharedFolder(top) / "logs";
         fs::create_directory_symlink(top / "private", link);
         if (::geteuid() == 0) {
           EXPECT_EQ(::lchown(link.c_str(), kOther, kOther), 0);
         }
         return link / "q.log";
       },
       "is a symbolic link in"},
      {"a file of another account in the daemon's own folder", true,
       [](const fs::path& top, fs::path& victim) {
         victim = plantVictim(top / "q.log", kOther);
         return victim;
       },
       "is owned by"},
      {"a file with a second name", false,
       [](const fs::path& top, fs::path& victim) {
         fs::create_directory(top / "elsewhere");
         victim = plantVictim(top / "elsewhere" / "kept", ::geteuid());
         fs::create_hard_link(victim, top / "q.log");
         return top / "q.log";
       },
       "has 2 names"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsAnotherAccount && ::geteuid() != 0) {
      std::printf("skipped without root (needs another account): %s\n", c.name);
      continue;
    }
    TempDir dir;
    fs::path victim;
    const fs::path log = c.setUp(dir.path(), victim);
    struct stat before {};
    if (!victim.empty()) {
      ASSERT_EQ(::stat(victim.c_str(), &before), 0);
    }
    int target = ::open("/dev/null", O_WRONLY);
    ASSERT_GE(target, 0);
    auto f = File::Open(log.string(), {target});
    if (f) {
      ADD_FAILURE() << "opened " << log;
    } else {
      EXPECT_NE(f.error().Message().find(c.words), std::string::npos) << f.error().Message();
    }
    say(target, "not there\n");
    ::close(target);
    if (victim.empty()) {
      EXPECT_FALSE(fs::exists(log)) << "made in a shared folder";
      continue;
    }
    EXPECT_EQ(slurp(victim), "theirs\n");
    struct stat after {};
    ASSERT_EQ(::stat(victim.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
  }
}

// The same judgement at every reopen (SIGHUP): a folder opened to others
// after the start is refused, the log stays on the file it was on, and a
// file planted meanwhile is left alone.
TEST(LogFileTest, AReopenJudgesTheFolderAgain) {
  TempDir dir;
  fs::create_directory(dir.path() / "logs");
  const fs::path log = dir.path() / "logs" / "q.log";
  int target = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(target, 0);
  auto f = File::Open(log.string(), {target});
  ASSERT_TRUE(f) << f.error().Message();
  say(target, "one\n");
  fs::rename(log, dir.path() / "q.log.1");
  ASSERT_EQ(::chmod((dir.path() / "logs").c_str(), 01777), 0);
  const fs::path planted = plantVictim(log, ::geteuid() == 0 ? kOther : ::geteuid());
  auto r = (*f)->Reopen();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("is writable by every account"), std::string::npos) << r.error().Message();
  say(target, "two\n");
  EXPECT_EQ(slurp(dir.path() / "q.log.1"), "one\ntwo\n");
  EXPECT_EQ(slurp(planted), "theirs\n");
  struct stat st {};
  ASSERT_EQ(::stat(planted.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ::close(target);
}

// A folder its group may write, as Ubuntu's /var/log (root:syslog 0775):
// the log is kept in it, or in a folder of the daemon's own below it; the
// group can neither get a file of its own written nor a link followed (the
// rows above), so refusing it would only turn users to a weaker place.
TEST(LogFileTest, AFolderItsGroupMayWriteHoldsTheLogOrItsFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs another account's group";
  TempDir dir;
  const fs::path varlog = dir.path() / "log";
  fs::create_directory(varlog);
  ASSERT_EQ(::chown(varlog.c_str(), 0, kOther), 0);
  ASSERT_EQ(::chmod(varlog.c_str(), 0775), 0);
  fs::create_directory(varlog / "quorvand");
  for (const fs::path& log : {varlog / "quorvand.log", varlog / "quorvand" / "q.log"}) {
    SCOPED_TRACE(log.string());
    int target = ::open("/dev/null", O_WRONLY);
    ASSERT_GE(target, 0);
    auto f = File::Open(log.string(), {target});
    ASSERT_TRUE(f) << f.error().Message();
    say(target, "kept\n");
    ASSERT_TRUE((*f)->Reopen()) << "at a SIGHUP";
    say(target, "again\n");
    EXPECT_EQ(slurp(log), "kept\nagain\n");
    ::close(target);
  }
}

// A link in a folder only root or the daemon's account may write was put
// there by one of them: it is followed, and the folders it leads to are
// judged alike.
TEST(LogFileTest, ALinkInAFolderOfItsOwnIsFollowed) {
  TempDir dir;
  fs::create_directory(dir.path() / "real");
  fs::create_directory_symlink("real", dir.path() / "current");
  int target = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(target, 0);
  auto f = File::Open((dir.path() / "current" / "q.log").string(), {target});
  ASSERT_TRUE(f) << f.error().Message();
  say(target, "here\n");
  EXPECT_EQ(slurp(dir.path() / "real" / "q.log"), "here\n");
  ::close(target);
}

// In a folder another account may write, by its group or an ACL, that
// account may rename any file of the folder under the log's name (a root
// log such as dpkg.log, or wtmp that its group may write) after the log
// was opened. The reopen at SIGHUP, and the next start, take only the file
// the daemon made there: the moved file keeps its content and mode, and
// the log stays where it was. Once the name is free again the daemon makes
// its log anew, and a later start takes that one by its record.
TEST(LogFileTest, AFileMovedUnderTheLogsNameInASharedFolderIsLeftAsItWas) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: another account renames root's file";
  for (Grant g : {Grant::kGroup, Grant::kACLUser, Grant::kACLGroup}) {
    SCOPED_TRACE(grantWords(g).c_str());
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // the account reaches the folder
    const fs::path varlog = grantedFolder(dir.path() / "log", g);
    const fs::path log = varlog / "q.log";
    for (const auto& [name, mode, group] : {std::tuple{"dpkg.log", 0644, 0u}, std::tuple{"wtmp", 0664, kOther}}) {
      SCOPED_TRACE(name);
      const fs::path root = varlog / name;
      std::ofstream(root) << "theirs\n";
      ASSERT_EQ(::chown(root.c_str(), 0, group), 0);
      ASSERT_EQ(::chmod(root.c_str(), mode), 0);
      int target = ::open("/dev/null", O_WRONLY);
      ASSERT_GE(target, 0);
      auto f = File::Open(log.string(), {target});
      ASSERT_TRUE(f) << f.error().Message();
      say(target, "one\n");
      fs::rename(log, varlog / "q.log.1");
      const fs::path moved = varlog / (std::string(name) + ".moved");
      ASSERT_EQ(testsupport::RunAs(kOther, kOther, [&] { return ::rename(root.c_str(), log.c_str()) == 0 ? 0 : errno; }),
                0);
      auto r = (*f)->Reopen();
      ASSERT_FALSE(r) << "took the moved file";
      EXPECT_NE(r.error().Message().find("was not made by quorvand, and its folder " + varlog.string() + " is " +
                                         grantWords(g)),
                std::string::npos)
          << r.error().Message();
      auto restart = File::Open(log.string(), {target});
      ASSERT_FALSE(restart) << "a start took the moved file";
      say(target, "two\n");
      EXPECT_EQ(slurp(varlog / "q.log.1"), "one\ntwo\n");
      EXPECT_EQ(slurp(log), "theirs\n");
      struct stat st {};
      ASSERT_EQ(::stat(log.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(mode));
      EXPECT_EQ(st.st_uid, 0u);

      // The operator puts it back: the daemon makes its own log again, and
      // the next start takes it.
      fs::rename(log, moved);
      ASSERT_TRUE((*f)->Reopen());
      say(target, "three\n");
      ::close(target);
      target = ::open("/dev/null", O_WRONLY);
      auto again = File::Open(log.string(), {target});
      ASSERT_TRUE(again) << again.error().Message();
      say(target, "four\n");
      EXPECT_EQ(slurp(log), "three\nfour\n");
      ::close(target);
      EXPECT_EQ(slurp(moved), "theirs\n");
      fs::remove(log);
      fs::remove(varlog / "q.log.1");
    }
  }
}

// The record that tells the daemon's own log in a shared folder is itself
// judged: one moved away, or another file of root's moved under its name,
// names no file, and the log it named is refused at the next start.
TEST(LogFileTest, ARecordMovedOrReplacedNamesNoLog) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a folder of another account's group";
  TempDir dir;
  const fs::path varlog = grantedFolder(dir.path() / "log", Grant::kGroup);
  const fs::path log = varlog / "q.log";
  int target = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(target, 0);
  ASSERT_TRUE(File::Open(log.string(), {target}));
  const fs::path record = varlog / ".q.log.quorvand";
  ASSERT_TRUE(fs::exists(record));
  const std::string text = slurp(record);
  ASSERT_TRUE(File::Open(log.string(), {target})) << "a start takes the recorded log";
  // A copy holds the same words but is another file.
  fs::rename(record, varlog / "kept");
  {
    std::ofstream(record) << text;
  }
  ASSERT_EQ(::chmod(record.c_str(), 0600), 0);
  EXPECT_FALSE(File::Open(log.string(), {target}));
  fs::remove(record);
  EXPECT_FALSE(File::Open(log.string(), {target}));
  fs::rename(varlog / "kept", record);
  EXPECT_TRUE(File::Open(log.string(), {target}));
  ::close(target);
}

}}  // namespace
}  // namespace quorvand::internal::logfile
