/*
 * Checks the lock table reader in two ways. The first test feeds fixed lines to ParseTableLine and
 * compares every field or the refusal. The second takes real kernel locks on temporary files, one
 * from this process and one from a child, and asks HoldersOf who holds them, so it needs a
 * readable /proc/locks and the flock command.
 */
#include "core/filelock/table.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"

namespace quorvand::core::filelock {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono_literals;

// A line and the lock it must give; nullopt means that the line must be refused.
struct LineRow {
  const char* line;
  std::optional<TableLock> want;
};

TEST(TableLockTest, ReadsHeldLocksAndNothingElse) {
  const LineRow rows[] = {
      {"1: POSIX  ADVISORY  WRITE 1234 fe:01:5678 1073741824 1073742335",
       TableLock{"POSIX", true, true, 1234, 0xfe, 1, 5678}},
      {"2: FLOCK  ADVISORY  READ  99 08:11:12 0 EOF", TableLock{"FLOCK", true, false, 99, 8, 0x11, 12}},
      {"3: OFDLCK ADVISORY  WRITE -1 00:2a:7 0 EOF", TableLock{"OFDLCK", true, true, -1, 0, 0x2a, 7}},
      // An fdinfo "lock:" line after its prefix.
      {"\t4: FLOCK  ADVISORY  WRITE 1 00:1f:123 0 EOF", TableLock{"FLOCK", true, true, 1, 0, 0x1f, 123}},
      // A lock waited for is held by no one yet.
      {"1: -> POSIX  ADVISORY  WRITE 1234 fe:01:5678 0 EOF", std::nullopt},
      {"1: POSIX  ADVISORY  WRITE x12 fe:01:5678 0 EOF", std::nullopt},
      {"1: POSIX  ADVISORY  WRITE 1234 fe01:5678 0 EOF", std::nullopt},
      {"1: POSIX  ADVISORY  WRITE 1234 fe:01:", std::nullopt},
      {"1: POSIX  ADVISORY  WRITE 1234 fe:zz:5678 0 EOF", std::nullopt},
      {"POSIX  ADVISORY  WRITE 1234 fe:01:5678 0 EOF", std::nullopt},
      {"1: POSIX ADVISORY", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    const auto got = ParseTableLine(row.line);
    // Presence has to agree before either optional is dereferenced; a refused line then has no
    // fields left to compare.
    ASSERT_EQ(got.has_value(), row.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->kind, row.want->kind);
    EXPECT_EQ(got->advisory, row.want->advisory);
    EXPECT_EQ(got->write, row.want->write);
    EXPECT_EQ(got->pid, row.want->pid);
    EXPECT_EQ(got->major, row.want->major);
    EXPECT_EQ(got->minor, row.want->minor);
    EXPECT_EQ(got->ino, row.want->ino);
  }
}

// Looks for one pid instead of comparing the whole list, so a further holder of the file would not
// change the answer.
bool holds(const struct stat& st, pid_t pid) {
  const auto holders = HoldersOf(st);
  return std::find(holders.begin(), holders.end(), static_cast<int>(pid)) != holders.end();
}

// Another process's lock names it; this process's own locks never do, nor
// another file's.
TEST(TableLockTest, HoldersOfAFileAreTheOtherProcessesLockingIt) {
  testsupport::TempDir dir;
  const auto file = dir.Write("locked", "");
  const auto other = dir.Write("other", "");
  struct stat st{}, otherSt{};
  // Device and inode are taken once here; the later lookups rely on both files staying in place.
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  ASSERT_EQ(::stat(other.c_str(), &otherSt), 0);

  // This process's own POSIX lock on the file.
  const int own = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(own, 0);
  // Zero l_start and l_len with SEEK_SET cover the file from its first byte to its end, however
  // far it grows.
  struct flock whole{};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(own, F_SETLK, &whole), 0);
  // The lock is held at this point, but under this process's own pid, which HoldersOf leaves out.
  EXPECT_TRUE(HoldersOf(st).empty());
  ::close(own);

  {
    // flock(1) takes the lock and becomes the command, which keeps it.
    testsupport::Process holder({"/usr/bin/flock", "--no-fork", file.string(), "/bin/sleep", "600"});
    bool seen = false;
    // The child needs time to start and take the lock, so this polls: 6000 rounds of 10 ms allow
    // about 60 seconds of waiting, and the first sighting ends the loop.
    for (int i = 0; i < 6000 && !seen; ++i) {
      seen = holds(st, holder.pid());
      if (!seen) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(seen) << holder.Err();
    EXPECT_FALSE(holds(otherSt, holder.pid()));
  }
  // Gone with its process.
  EXPECT_TRUE(HoldersOf(st).empty());
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace
}  // namespace quorvand::core::filelock
