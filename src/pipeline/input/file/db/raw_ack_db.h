// RawAckDB: the acknowledgement store of a shared volume, held as one small
// JSON file per inode in one directory that several agent instances (on one
// host or on several) use at the same time.
//
// A record file is named after the inode in upper-case hexadecimal (inode
// 255 is "FF") and maps each output name, in sorted order, to its point:
//
//   {"out":{"Pos":1,"CheckSum":2}}           // "Prefix" only when not 0
//
// Writers of a record lock "<record>.lock" beside it and replace the record
// by renaming "<record>.tmp" over it, so readers, who take no lock, see the
// previous or the next record whole. Records are keyed by inode alone
// (device and parent hash are not used), outputs are matched exactly, and no
// row state is kept: points read back have state 0. Held and kept files are
// refreshed by setting their record's modification time; a cleanup pass,
// shared out between all instances through ".cleanup.lock" and
// ".cleanup.timestamp", deletes records that nobody saved or refreshed
// within the TTL.
//
//   auto store = db::NewRawAckDB(volumeRoot + "/.acks", 24h);
//   if (!store) return store.error();       // bad TTL, root missing
//   (*store)->SavePosForOutput(id, "splunk", {.Pos = 4096, .CheckSum = sum});
//   auto p = (*store)->GetPosForOutput(id, "splunk");
//   ...
//   (*store)->Close();                       // stops the background task
//
// The directory may be writable by the workloads of the volume, so every
// file is reached through a descriptor of the directory that the store holds
// from construction on, without following symbolic links; names that are
// not regular files are refused (a record or temporary name that is a link,
// a directory or a device fails the save or look-up), new files are created
// exclusively, and the cleanup deletes only names of the store's own form
// (upper-case hexadecimal) and their lock files. A planted link never makes
// the store write, truncate or delete a file elsewhere.
//
// The store offers neither ContentLookup nor RowStates; it offers RowRemoval. Safe to call from
// many tasks at once; calls for one record are serialised by its lock file.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/task.h"
#include "pipeline/input/file/db/file_ack_db.h"
#include "pipeline/input/file/db/holds.h"
#include "pipeline/input/file/db/keep_alive.h"
#include "pipeline/input/file/db/row_removal.h"

namespace quorvand::core::filelock {
class Lock;
}  // namespace quorvand::core::filelock

namespace quorvand::pipeline::input::file::db {

class RawAckDB;

// Opens the store in the directory root and starts its background task
// (held-record refresh every 15 seconds; with a TTL above 0 a cleanup pass
// 10 minutes plus up to 2 minutes after the start and 10 minutes after each
// pass). A TTL of 0 disables the cleanup. Fails with the TTL messages of
// CheckTTL, "db: raw ack store root: %w" when root cannot be looked at, or
// "db: raw ack store root %s is not a directory". `clock` is the time source
// of the store (modification times, refresh throttle, background waits,
// lock retries); the system clock when null. It must outlive the store.
core::Result<std::unique_ptr<RawAckDB>> NewRawAckDB(const std::string& root, core::Duration ttl,
                                                    core::Clock* clock = nullptr);
// NewRawAckDB over a directory the caller opened already (O_DIRECTORY),
// for a root that others may replace by a link: the store takes the
// descriptor (closed also on failure); root only names it in messages.
core::Result<std::unique_ptr<RawAckDB>> NewRawAckDBAt(int dirFD, const std::string& root, core::Duration ttl,
                                                      core::Clock* clock = nullptr);

class RawAckDB final : public FileAckDB, public RowRemoval {
 public:
  // Saved points by output name.
  using Record = std::map<std::string, FileAckPoint, std::less<>>;

  // The interval of the keep-alive throttle and of the held-record refresh.
  static constexpr core::Duration kRefreshInterval = std::chrono::seconds(15);

  // Closes the store (see Close) and the directory descriptor.
  ~RawAckDB() override;
  RawAckDB(const RawAckDB&) = delete;
  RawAckDB& operator=(const RawAckDB&) = delete;

  // The point saved for exactly this output in the inode's record, Found
  // set; a zero point when the record or the output's entry is missing, or
  // when the record cannot be decoded (logged at WARN). Fails when the
  // record cannot be read (also when its name is not a regular file).
  core::Result<FileAckPoint> GetPosForOutput(const FileID& id, std::string_view output) override;
  void Hold(const FileID& id) override;
  void Keep(const FileID& id, const std::vector<std::string>& names, GoneFunc gone) override;
  void Release(const FileID& id) override;
  // Replaces the output's entry of the inode's record, keeping the other
  // outputs' entries, under the record's lock (waited for up to 5 seconds:
  // "failed to acquire inode lock %s: %w"). A record that cannot be decoded
  // is replaced by one holding this output only. Fails when the record
  // cannot be read or written; the previous record then stays.
  core::Result<void> SavePosForOutput(const FileID& id, std::string_view output, const FileAckPoint& point) override;
  // RowRemoval: drops the output's entry of the inode's record under the
  // record's lock, and the record when no entry is left. Fails as a save
  // does; a missing record or entry is no error.
  core::Result<void> Forget(const FileID& id, std::string_view output) override;
  // Sets the record's modification time to now, at most once per 15
  // seconds per file. A file without a record is no error (and is tried
  // again at the next call).
  core::Result<void> Touch(const FileID& id) override;

  // Stops the background task; once, whatever the number of calls. Always
  // succeeds. The store's files stay for later runs and other instances.
  core::Result<void> Close();

  // The record file name of an inode ("%X": 255 -> "FF").
  static std::string RecordName(std::uint64_t inode);

  const std::string& root() const { return root_; }

 private:
  friend core::Result<std::unique_ptr<RawAckDB>> NewRawAckDBAt(int, const std::string&, core::Duration, core::Clock*);
  // Lets the tests run a cleanup pass or a refresh without the schedule.
  friend struct RawAckDBTestPeer;
  class Dir;

  RawAckDB(std::string root, std::shared_ptr<Dir> dir, core::Duration ttl, core::Clock& clock);

  // Takes the record's lock ("failed to acquire inode lock %s: %w").
  core::Result<core::filelock::Lock> lockRecord(const std::string& name);
  // Replaces the record through a temporary file renamed over it.
  core::Result<void> writeRecord(const std::string& name, const Record& rec);
  // root joined with the record name of the inode.
  std::string inodePath(std::uint64_t inode) const;
  // The record stored under name; empty when missing, empty or undecodable
  // (logged at WARN, "resetting" before a save).
  core::Result<Record> read(const std::string& name, bool resetting);
  // Sets the record's times to now under its lock; false when the record
  // vanished meanwhile.
  core::Result<bool> refreshRecord(const std::string& name);
  core::Result<void> refreshHeld();
  void background(const core::Context& ctx);
  void cleanup();
  void remove(const std::string& name, core::WallTime cutoff);

  const std::string root_;
  const std::shared_ptr<Dir> dir_;
  const core::Duration ttl_;
  core::Clock& clock_;
  // The context of the background task and of held-file probes.
  core::Context ctx_;
  core::Task backgroundTask_;
  std::once_flag closeOnce_;
  KeepAlive throttle_;
  Holds holds_;
};

}  // namespace quorvand::pipeline::input::file::db
