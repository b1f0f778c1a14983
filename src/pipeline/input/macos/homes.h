// User homes: where the inventories that read below the users' folders
// (applications, crash reports) find them, and the file views through
// which they read there.
//
// One read lists the users folder, asks the platform for the local
// accounts and their homes, resolves every home to a real directory on a
// local file system (following links itself, at most 32, and never
// entering a network or automounted file system), merges the entries that
// are the same folder, and marks which parts of the tree it could not
// read, so that a caller does not report items there as removed:
//
//   homesSource src = hostHomes().accountsEvery(300s);
//   homesRead r = src.read(ctx);
//   hostFiles files = hostFilesOf(src);
//   for (const userHome& h : r.folders()) {
//     auto view = files.home(r, h);      // null when the home is unread
//     ...
//   }
//   if (r.missed("/Users/ann/Applications/X.app", {501})) { ...keep it... }
//
// A home's view refuses symbolic links in every element below the home
// (a user cannot point the daemon, which runs as root, at a folder only
// root may read by making ~/Library a link), opens without blocking, and
// checks that the home folder it opens is the one the read resolved.
//
// A read runs on its caller's task; the warning memory and the account
// cache of accountsEvery are each guarded by a mutex of their own. Views
// hold no descriptor between calls and may be used from any task.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "pipeline/input/macos/listing.h"

namespace quorvand::pipeline::input::macos {

// ---- file views -------------------------------------------------------------

// A file opened through a fileView (a directory is also a dirReader).
class viewFile : public fsFile {
 public:
  virtual core::Result<struct stat> stat() = 0;
  // Up to n bytes; 0 at the end.
  virtual core::Result<size_t> read(char* buf, size_t n) = 0;
};

// A read-only view of a tree that can also tell the status of a path.
// Paths are slash-separated, relative, without empty, "." or ".."
// elements ("." alone is the root); others fail with "open <name>:
// invalid argument".
class fileView : public fsView {
 public:
  // The status of path, by the view's rule for symbolic links.
  virtual core::Result<struct stat> stat(std::string_view path) = 0;
};

// At most max + 1 bytes of f, so that a caller tells a file over max bytes
// by the length; a read error is returned.
core::Result<std::string> readAtMost(viewFile& f, size_t max);

// The opened file as a viewFile (null when it is not one).
inline viewFile* asViewFile(const std::unique_ptr<fsFile>& f) { return dynamic_cast<viewFile*>(f.get()); }

// The tree below root, opened read-only and non-blocking (a named pipe or
// a device never blocks an open), following symbolic links.
std::shared_ptr<fileView> nonblockFS(std::string root);

// The tree below dir, opened read-only and non-blocking without following
// any symbolic link below dir (a link in any element fails with ELOOP; the
// status of a link is the link's own). With expect, every call first checks
// that dir is still the folder of that device and inode.
std::shared_ptr<fileView> noFollowFS(std::string dir, std::optional<struct stat> expect = std::nullopt);

// A view that stays on local file systems: a path that `local` says is not
// local fails with errRemoteHome as its cause; others go to fsys.
class localFS final : public fileView {
 public:
  localFS(std::shared_ptr<fileView> fsys, std::string dir, std::function<bool(std::string_view)> local)
      : fsys_(std::move(fsys)), dir_(std::move(dir)), local_(std::move(local)) {}
  core::Result<std::unique_ptr<fsFile>> open(std::string_view path) override;
  core::Result<struct stat> stat(std::string_view path) override;

 private:
  std::shared_ptr<fileView> fsys_;
  std::string dir_;
  std::function<bool(std::string_view)> local_;
};

// ---- accounts, mounts, homes ------------------------------------------------

// One local account as the account reader gives it.
struct homeAccount {
  std::string name;
  int64_t uid = 0;
  // The home folder path as recorded for the account.
  std::string home;

  friend bool operator==(const homeAccount&, const homeAccount&) = default;
};

// What the account reader found; accounts that come with an error are
// still used.
struct accountList {
  std::vector<homeAccount> accounts;
  std::optional<core::Error> err;
};

struct mountPoint {
  std::string path;
  // Not a network or automounted file system.
  bool local = false;
};

struct mountTable {
  std::vector<mountPoint> points;
  // True unless some mount point that is not local contains path
  // (components compared with sameName; a path below the data volume
  // "/System/Volumes/Data" also counts as the same path without it).
  bool local(std::string_view path) const;
};

// The kind of an entry of the users folder.
enum class usersEntry {
  plainEntry = 0,
  // A link that cannot be read, leads outside the users folder (and its
  // data-volume twin) or leads to the entry of its own name there.
  linkEntry = 1,
  // A link to an entry of another name in the users folder or its twin.
  aliasEntry = 2,
};

struct userHome {
  // The users-folder entry name, or the account name.
  std::string user;
  // The home's path as shown.
  std::string path;
  // The real directory below root; for an unread home, the path as far as
  // it resolved followed by the unresolved rest.
  std::string dir;
  std::vector<homeAccount> accounts;
  // Could not be resolved to a readable local directory.
  bool unread = false;
  // Unread because the folder or a component of its path does not exist.
  bool absent = false;
  // The status of dir; absent when unread.
  std::optional<struct stat> info;
  usersEntry entry = usersEntry::plainEntry;

  // The distinct uids of the accounts, in account order.
  std::vector<int64_t> uids() const;
};

struct homesRead {
  // Sorted by path, byte-wise.
  std::vector<userHome> homes;
  // The users folder was not read in full.
  bool usersCut = false;
  // Homes outside the users folder may be missing.
  bool outsideUnknown = false;
  // The account list was not read in full.
  bool accountsIncomplete = false;
  std::vector<homeAccount> accounts;
  mountTable mounts;
  bool mountsUnread = false;

  // One home per distinct folder; where several are the same folder the
  // one of the highest rank stays, in the place of the first.
  std::vector<userHome> folders() const;
  // Whether this read may have missed the home that holds path, owned by
  // uids (none: any owner).
  bool missed(std::string_view path, const std::vector<int64_t>& uids) const;
  // False when the mount table was unread, else mounts.local(path).
  bool local(std::string_view path) const;
};

// The detail of a path that could not be resolved; the error's message is
// the path, ": " and the cause's text, and the cause is its only cause.
struct unresolvedPath {
  std::string path;
  // Components after the failing one were not tried (always so for a
  // non-local file system).
  bool partial = false;
};

// The cause for a path on a file system that is not local.
inline const core::Error errRemoteHome = core::Error::Sentinel("on a network or automounted file system");

// The messages of the previous read, so that a condition is warned once
// and then logged at DEBUG while it lasts.
class homesWarned {
 public:
  // For each message: whether it is fresh (not logged by the previous
  // read). The set becomes these messages.
  std::vector<bool> fresh(const std::vector<std::string>& messages);

 private:
  std::mutex mu_;
  std::set<std::string> last_;
};

using accountsFunc = std::function<accountList(const core::Context&)>;
using mountsFunc = std::function<core::Result<mountTable>()>;

// Where homes come from.
struct homesSource {
  // The folder under which host paths are read: "/" on the host itself.
  std::string root = "/";
  // May be empty (no account reader).
  accountsFunc accounts;
  mountsFunc mounts;
  // May be null: every message is then fresh.
  std::shared_ptr<homesWarned> warned;

  // Never fails: problems become marks and messages.
  homesRead read(const core::Context& ctx) const;
  // The same source whose account reader keeps its last result for
  // `every` (the elapsed rule); a source without a reader is unchanged.
  // clock null: the real clock, which must outlive the source.
  homesSource accountsEvery(core::Duration every, const core::Clock* clock = nullptr) const;
};

// The host's source: root "/", the platform's readers. Where macOS is not
// there is no account reader and the mount table cannot be read.
homesSource hostHomes();

// ---- file access for the inventories ----------------------------------------

struct hostFiles {
  // A view of the whole host.
  std::shared_ptr<fileView> sys;
  std::function<homesRead(const core::Context&)> homes;
  // A view rooted at a directory path; expect, when given, is the status
  // the directory must still have.
  std::function<std::shared_ptr<fileView>(const std::string& dir, const struct stat* expect)> open;

  // The view of one home of r: null for an unread home, else a localFS
  // over open(home.dir) that checks the home is still the folder found.
  std::shared_ptr<fileView> home(const homesRead& r, const userHome& h) const;
};

// sys = nonblockFS(root), homes = src.read, open = noFollowFS.
hostFiles hostFilesOf(homesSource src);

// ---- parts of a read, exposed for the inputs and tests ----------------------

// The real path of path and its status: links are followed one component
// at a time (at most 32), and a component that `local` refuses fails with
// errRemoteHome. Failures are unresolvedPath errors, except for a path
// that is not absolute ("resolve <path>: invalid argument").
struct resolvedPath {
  std::string path;
  struct stat info {};
};
core::Result<resolvedPath> resolveLocal(std::string_view path, const std::function<bool(std::string_view)>& local);

// The kind of the users-folder entry name in usersDir (an absolute path
// below root); twinDir is the data volume's users folder below root.
usersEntry usersEntryOf(const std::string& usersDir, const std::string& twinDir, const std::string& name,
                        unsigned char type);

// Two path components compared leniently: ASCII without regard to case,
// and each run of other characters as a wildcard (so precomposed and
// decomposed spellings of a name are the same).
bool sameName(std::string_view a, std::string_view b);

// The components of path (without empty and "." ones), and, for a path
// below "System/Volumes/Data", a second form without those three.
std::vector<std::vector<std::string>> pathForms(std::string_view path);

// Same folder: equal device and inode, or both unread with the same dir.
bool sameHome(const userHome& a, const userHome& b);

// Adds h to homes, or merges its accounts into the homes that are the same
// folder (then returns true).
bool claim(std::vector<userHome>& homes, const userHome& h);

// A folder's owner uids after one read: with the account list incomplete,
// the previous owners followed by the new ones not among them; else uids.
std::vector<int64_t> ownersAfter(const std::vector<int64_t>& previous, const std::vector<int64_t>& uids,
                                 bool accountsIncomplete);

// Path helpers of the inventories: lexical clean (as a file path) and
// join of a and b cleaned.
std::string cleanPath(std::string_view p);
std::string joinPath(std::string_view a, std::string_view b);
// The parent of a cleaned path ("/" for "/x", "." for "x").
std::string parentPath(std::string_view p);

}  // namespace quorvand::pipeline::input::macos
