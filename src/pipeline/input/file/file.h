// File: a tailed log file held open, with its identity.
//
// The identity (db::FileID: device, inode and the FNV-1a hash of the absolute
// parent directory) is the key under which the acknowledgement store keeps
// read positions: a file keeps it when it is renamed inside its directory and
// gets a new one when it is replaced, copied elsewhere or recreated. The
// identity is taken once, when the File is made, and never refreshed.
//
//   auto f = file::Open("/var/log/app/app.log");
//   if (!f) return f.error();            // the open error, or ErrDirectory
//   auto r = reader::New(*f, ackdb, fields, annotations, cfg);
//   ...                                  // the pipeline reads through r
//   if ((*f)->Gone()) ...                // deleted, or its path names another file now
//   (*f)->Close();                       // the owner closes, after the reader stopped
//
// Every File raises the gauge "file_input_open" when it is made and lowers it
// at its first Close. A File belongs to one owner task, which alone calls
// Close, HoldLock and ReleaseOnClose; Unlinked, Gone and Size only read the
// descriptor's metadata and may be called by a reader's task meanwhile.
// Readers share the File through std::shared_ptr and never close it.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/filelock/filelock.h"
#include "core/metrics/metrics.h"
#include "pipeline/input/file/db/file_id.h"

namespace quorvand::pipeline::input::file {

// "file: path is a directory": New (and Open) refuse directories.
extern const core::Error ErrDirectory;

// The gauge "file_input_open": files made and not closed yet.
core::metrics::Gauge* OpenFiles();

class File {
 public:
  // Closes the descriptor if the owner never did (nothing else: no gauge,
  // no callbacks; the held lock is closed by its own destructor).
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // The path by which the file was opened, exactly as the caller passed it.
  const std::string Path;
  // The identity at open time.
  const db::FileID ID;

  // The open descriptor (read-only); -1 once closed.
  int Fd() const noexcept { return fd_.load(std::memory_order_acquire); }

  // Whether the open file has no directory entry left (link count 0).
  // False when the descriptor is gone or its status cannot be read.
  bool Unlinked() const;

  // Whether the open file was deleted (link count 0) or Path now names
  // another file (other device or inode; the parent hash plays no part).
  // A status that cannot be read, for any reason but a missing path, counts
  // as "still there", so a transient error does not end a reader.
  bool Gone() const;

  // The size of the open file from its descriptor's status. On failure logs
  // "stat failed for <path>. <error>" (debug) and returns the error (its
  // errno is kept: core::ErrnoOf).
  core::Result<int64_t> Size() const;

  // In order: removes the held lock (a failure is logged at debug level),
  // closes the descriptor, lowers the gauge (first call only), runs the
  // release callbacks in the order they were added (first call only).
  // Returns the error of closing the descriptor, logged at debug level as
  // "failed to close <path>. <error>". A second call closes nothing (the
  // descriptor number may belong to another file by then) and returns the
  // error of a closed descriptor.
  core::Result<void> Close();

  // Keeps `lock` with the file, to be removed by Close. Takes it (and
  // returns true) only when the file holds no lock yet; otherwise `lock` is
  // left untouched with the caller.
  bool HoldLock(core::filelock::Lock&& lock);

  // Adds a callback that Close runs; callbacks run in the order added.
  void ReleaseOnClose(std::function<void()> callback);

  // The same file (device and inode) was read before under another name,
  // by its last reader under the identity `from`: a reader of this File
  // that finds no position of its own, or one behind, goes on from that
  // reader's (when the file's leading bytes still match it). Set by the
  // owner before any reader is built.
  void HandOver(const db::FileID& from) { handedFrom_ = from; }
  const std::optional<db::FileID>& HandedFrom() const noexcept { return handedFrom_; }

 private:
  friend core::Result<std::shared_ptr<File>> New(int fd, const std::string& path);
  friend std::shared_ptr<File> Adopt(const std::string& path, const db::FileID& id, int fd);
  File(std::string path, const db::FileID& id, int fd);

  std::atomic<int> fd_;
  std::optional<core::filelock::Lock> lock_;
  std::function<void()> release_;
  bool closed_ = false;
  std::optional<db::FileID> handedFrom_;
};

// The identity and status of a path, as Stat returns them.
struct FileStat {
  db::FileID ID;
  struct stat Info {};
};

// Opens `path` read-only and wraps it with New. An open failure logs
// "open failed for <path>. <error>" (debug) and is returned.
core::Result<std::shared_ptr<File>> Open(const std::string& path);

// Wraps an open descriptor: stats it, refuses a directory (ErrDirectory),
// raises the gauge and computes the identity. A descriptor that is refused
// (directory, failing stat: "stat failed for <path>. <error>", debug) is
// closed. On success the File owns the descriptor.
core::Result<std::shared_ptr<File>> New(int fd, const std::string& path);

// Wraps a descriptor whose identity the caller already knows; verifies
// nothing, raises the gauge. The File owns the descriptor.
std::shared_ptr<File> Adopt(const std::string& path, const db::FileID& id, int fd);

// The identity of `path` with status `st`: device and inode of st, and the
// FNV-1a 64 hash of the absolute, cleaned parent directory of path (no
// trailing separator; "/var/log/app" for "/var/log/app/x.log"). When the
// absolute path cannot be determined, "failed to get absolute path of
// <path>. <error>" is logged (warning) and the parent of path as passed is
// hashed.
db::FileID ID(const std::string& path, const struct stat& st);

// The status of path (following links) and its identity; the stat error
// (errno kept) on failure.
core::Result<FileStat> Stat(const std::string& path);

// Whether path no longer holds the file of identity `id`: the path does not
// exist, or its device, inode or parent-directory hash differs. Any stat
// error other than a missing path answers false.
bool GoneFrom(const std::string& path, const db::FileID& id);

namespace detail {
// The lexically cleaned form of path (Go's path/filepath.Clean rules:
// repeated separators, "." and resolvable ".." elements removed; "" -> ".").
std::string CleanPath(std::string_view path);
// All but the last element of path, cleaned ("/" and "." at the top).
std::string DirOf(std::string_view path);
}  // namespace detail

}  // namespace quorvand::pipeline::input::file
