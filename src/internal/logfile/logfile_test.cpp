#include "internal/logfile/logfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <vector>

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

}}  // namespace
}  // namespace quorvand::internal::logfile
