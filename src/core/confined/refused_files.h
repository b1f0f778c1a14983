// The files of root that OpenAsLinkOwners (link_owners.h) refused for
// their other names: still refused once those names are gone, for as long
// as the file lives, in this process and, through whoever keeps the list
// (the daemon's state database), in the next.
//
// A file is known by its device and inode number, and told apart from a
// later file given the same number by a stamp taken from its descriptor:
// its birth time where the file system keeps one; else its file handle
// (name_to_handle_at), whose generation number the file system changes
// when it gives the inode to a new file. The ctime would not do: any
// change of owner, mode or link count moves it. Where neither is to be
// had, the number alone decides: a later file under it is refused as well
// (it is refused only where the first one was: a file of root that no
// account may read, in a folder of root that others may write), rather
// than a refused file being read.
//
//   confined::RestoreRefusedFiles(rowsOfTheLastRun);      // at start
//   confined::OnRefusalsChanged([&] { post(write); });    // then
//   auto changes = confined::TakeRefusalChanges();        // in write
//   if (!save(changes)) confined::GiveBackRefusalChanges(changes);
//
// Safe from any thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvand::core::confined {

struct RefusedFile {
  uint64_t Dev = 0;
  uint64_t Inode = 0;
  // Birth time (seconds, nanoseconds), when the file system keeps one.
  std::optional<std::pair<int64_t, uint32_t>> Born;
  // The file handle (its type and bytes), when the file system gives one.
  int HandleType = 0;
  std::string Handle;
  // The folder the name was refused in, as the kernel named it then: a
  // way to the file system for telling later whether the file still
  // lives (PresenceOf).
  std::string Folder;
  bool operator==(const RefusedFile&) const = default;
};

// Adds files refused before (by an earlier run) to those refused now.
void RestoreRefusedFiles(const std::vector<RefusedFile>& files);

// What changed since the last TakeRefusalChanges while a hook was set
// (OnRefusalsChanged): files refused (to keep) and numbers no longer
// refused (to drop), each number once.
struct RefusalChanges {
  std::vector<RefusedFile> Kept;
  std::vector<std::pair<uint64_t, uint64_t>> Dropped;
  bool Empty() const { return Kept.empty() && Dropped.empty(); }
};
RefusalChanges TakeRefusalChanges();

// Changes taken but not saved: taken again by the next
// TakeRefusalChanges, unless a later change of the same number came since.
void GiveBackRefusalChanges(const RefusalChanges& changes);

// hook (or none) is called after every change, on the thread that made it
// (a walk's), without a lock held: it should only hand the work on. While
// none is set, changes are not gathered.
void OnRefusalsChanged(std::function<void()> hook);

// Whether a refused file still lives, asked through its handle on its
// file system (reached by its folder or the folders above it): kGone when
// the file system says the handle is stale, or leads to another file.
// kUnknown when it cannot be asked (no handle kept, no folder of that
// file system to be found, no capability to open by handle, a file system
// an account mounted, which is never asked anything).
enum class Presence { kThere, kGone, kUnknown };
Presence PresenceOf(const RefusedFile& file);

// The refused files now, and their number.
std::vector<RefusedFile> RefusedFiles();
size_t RefusedFileCount();

// Forgets the files whose number and stamp are as given (a file refused
// again meanwhile under the same number with another stamp stays).
void ForgetRefusedFiles(const std::vector<RefusedFile>& files);

// For tests: forgets every refusal and change, as a new process starts.
void ForgetAllRefusalsForTest();

// For OpenAsLinkOwners: whether the file (fd, st) was refused before, and
// its refusal, found in the folder dirFd.
bool RefusedBefore(int fd, const struct stat& st);
void RememberRefused(int fd, const struct stat& st, int dirFd);

}  // namespace quorvand::core::confined
