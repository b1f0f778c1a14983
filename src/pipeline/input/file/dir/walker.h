// walker: the walks of one directory watcher.
//
// A walk visits the root through the watcher's volume, decides for every
// entry whether it is a file to read, opens each newly found file and
// reports it to the watcher (onAdded), and after the walk reports every file
// it no longer saw (onRemoved). It enforces the file cap (where root's files
// come before other accounts': see rootWatched), leaves gzip files
// alone, refuses links out of the root, explains the first permission
// problem loudly, reads a link of a confined root as the file beneath the
// root that it names, keeps one reader per file within a reader group, takes
// lock files, and holds the acknowledgement store's rows of its files while
// they are read. At the watcher's end closeAll closes its files.
//
// Not locked: the watcher's monitor task is its only user while it runs,
// and closeAll runs only after the monitor has stopped.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/error.h"
#include "core/log/logger.h"
#include "pipeline/input/file/db/file_ack_db.h"
#include "pipeline/input/file/dir/config.h"
#include "pipeline/input/file/dir/link_reports.h"
#include "pipeline/input/file/dir/selection.h"
#include "pipeline/input/file/dir/volume.h"
#include "pipeline/input/file/file.h"
#include "pipeline/input/file/hung_calls.h"

namespace quorvand::pipeline::input::file::dir {

// How the walker calls its watcher. onAdded and onRemoved are called from
// the walking task only.
class watcherReceiver {
 public:
  virtual ~watcherReceiver() = default;
  // Files being drained after their removal (they count against the cap).
  virtual int drainingCount() = 0;
  // A new file the walker opened: success keeps it watched; errTaken hands
  // it over (the walker keeps its hands off it); any other error makes the
  // walker close it.
  virtual core::Result<void> onAdded(const std::shared_ptr<file::File>& f) = 0;
  // A watched file the last complete walk did not see.
  virtual core::Result<void> onRemoved(const std::shared_ptr<file::File>& f) = 0;
};

struct watchedFile {
  std::shared_ptr<file::File> file;
  // Seen in the current walk.
  bool refreshed = false;
  // The names under which walks found the file, first seen first.
  std::vector<std::string> paths;
  // The file belongs to root (the cap counts root's files apart).
  bool root = false;

  // paths as a set: an account may give its file any number of names.
  std::unordered_set<std::string> known = {};

  // Marks the file seen under path, which joins paths if it is new.
  void seen(const std::string& path);
};

class walker {
 public:
  // Compiles the selection and picks the volume: the host volume when
  // FollowSymlinks is set, else the root-confined one. `store` may be null
  // (every store call is then skipped).
  walker(watcherReceiver& receiver, db::FileAckDB* store, const Config& cfg);

  // One walk. Never fails: every failure is logged and the walk goes on.
  // Once *stop (see stopWhen) is set, the walk ends before its next name,
  // incomplete (nothing unseen counts as removed).
  void walk();
  // The flag a walk looks at between names (null: none); it must outlive
  // the walker.
  void stopWhen(const std::atomic<bool>* stop) { stop_ = stop; }
  // The last walk did not see everything.
  bool lastWalkIncomplete() const { return incomplete; }
  // Watched files plus the watcher's draining ones.
  int openCount();
  // Closes every file and the volume. Files for which leave answers true
  // are released in the store but left open (a drain still reads them).
  void closeAll(const std::function<bool(const db::FileID&)>& leave = {});

  const selector& selection() const { return sel; }
  // Test and diagnostics views.
  const std::unordered_map<db::FileID, watchedFile>& watched() const { return watchedFiles; }
  const std::unordered_map<db::FileID, std::vector<std::string>>& waitingFiles() const { return waiting; }
  size_t handOversForTesting() const { return handOvers.size(); }
  const linkReports& linkWarningsForTesting() const { return linkWarnings; }

 private:
  core::Result<WalkAction> visit(const std::string& path, const DirEntry* entry, const std::optional<core::Error>& err);
  WalkAction directory(const std::string& path, const std::string& rel);
  // Where a link of the confined root leads (logged and none when it leads
  // out, nowhere, or to the agent's own files).
  std::optional<std::string> linkTarget(const std::string& path);
  bool ownFile(const std::string& path) const;
  void visitFile(const std::string& path);
  void cappedEntry(const std::string& path);
  // Whether a file of root may still be opened with the cap met.
  bool roomForRoot();
  // Whether the file at path (of status st) counts as root's at the cap:
  // root owns it, and it is no hard link found in another account's folder
  // (that account may have linked it there).
  bool rootsFile(const std::string& path, const struct stat& st);
  bool isGzip(const std::string& path, const struct stat& looked);
  bool sniffGzip(const std::string& path, const struct stat& looked);
  // Whether the file at path (looked) is already read under another name
  // in another folder (a folder exchanged during the walk, a hard link):
  // no second reader is opened for it (see visitFile).
  bool sameFileElsewhere(const std::string& path, const struct stat& looked);
  // A link leading out of a confined root: warned of once.
  void linkOutOfRoot(const std::string& path);
  void vanished(const std::string& path);
  void didNotAnswer(const std::string& path, const core::Error& err);
  // A link of the host volume left unread for its owner: warned of once.
  bool linkNotFollowed(const std::string& path, const core::Error& err);
  // A name that is (or leads into) a file system an account mounted, never
  // entered: warned of once per mount.
  bool notEntered(const core::Error& err);
  void denied(const std::string& path, const core::Error& err);
  std::string accessOf(const std::string& path);
  void touch(const db::FileID& id);
  void closeFile(const std::shared_ptr<file::File>& f);

  selector sel;
  std::string stateDir;
  std::unique_ptr<volume> vol;
  // The walk's calls into the file system, told when one is held.
  std::unique_ptr<CallWatch> calls;
  int64_t maxFiles;
  bool autodetectGzip;
  bool withLock;
  bool followSymlinks;
  // Links are followed beneath the root only (FollowSymlinks and
  // ConfineLinks both set).
  bool confineLinks;
  std::function<bool(const std::string&)> skip;
  std::shared_ptr<ReaderGroup> readers;
  watcherReceiver& receiver;
  db::FileAckDB* ackDB;
  std::unordered_map<db::FileID, std::vector<std::string>> waiting;
  std::unordered_map<db::FileID, watchedFile> watchedFiles;
  const std::atomic<bool>* stop_ = nullptr;
  bool incomplete = false;
  bool unlisted = false;
  bool capped = false;
  bool deniedReported = false;
  bool deniedNow = false;
  linkReports linkWarnings;

  // The watched files by device and inode: a file is read by one reader,
  // whatever folder names it.
  std::map<std::pair<uint64_t, uint64_t>, db::FileID> byInode;

  // Files whose reader went while they were still linked (moved to another
  // name, met in neither of two folders exchanged during a walk, the read
  // name of a hard link removed), by device and inode: the identity their
  // last reader read them under, handed to the File found next under any
  // name, so that its reader goes on from there (file::File::HandOver).
  // Dropped once kHandOverWalks complete walks in a row did not meet the
  // file.
  struct handOver {
    db::FileID from;
    int missed = 0;
  };
  static constexpr int kHandOverWalks = 64;
  static constexpr size_t kHandOversKept = 4096;
  std::map<std::pair<uint64_t, uint64_t>, handOver> handOvers;
  // Per walk: the files (device and inode) the walk met under any name.
  std::set<std::pair<uint64_t, uint64_t>> metInodes;
  void met(const struct stat& st);
  void rememberHandOver(const std::shared_ptr<file::File>& f);
  void ageHandOvers();

  // Watched files of root: the cap keeps no file of root out while fewer
  // than maxFiles of root's are read, however many of other accounts' fill
  // it, so that an account cannot keep the operator's files unread (see
  // rootsFile).
  int64_t rootWatched = 0;

  // Per walk.
  int overCap = 0;
  // Files left over the cap by folder, to name the one that holds most.
  std::unordered_map<std::string, int> overCapIn;
  std::unordered_set<db::FileID> waitingSeen;
  // Names of watched files met under another folder, with the watched
  // file's FileID: settled after the walk.
  std::vector<std::pair<std::string, db::FileID>> sameFile;
};

// Go's notation of a file mode ("-rw-r--r--", "drwx------", "L---------"):
// the type letters, then the nine permission bits. typeOnly leaves the
// permission bits out (all '-').
std::string modeString(unsigned mode, bool typeOnly = false);

}  // namespace quorvand::pipeline::input::file::dir
