// The three process-wide tables every rotated input shares, keyed by a
// compressed generation's identity and an output name:
//
//   - copyLocks(): one mutex per key, so that decisions about one copy
//     (across the inputs of a container's successive runs and across
//     outputs) never overlap, while other keys never wait;
//   - pendingRecords(): loss records whose write to the acknowledgement
//     store failed, kept until a write succeeds;
//   - markedCopies(): the content for which a key's acknowledgement
//     watermark was last started over;
//   - rowsQueued(): rows handed to the store's saver task, not written yet.
//
//   auto unlock = copyLocks().lock({c.id, "splunk"});   // held across store work
//   if (auto rec = pendingRecords().get(key)) ...
//   markedCopies().start(key, c.sum);
//
// The tables live for the whole process. Every operation holds its table's
// mutex only for the table access; a key's lock is taken after the input's
// lock and never the other way round. All operations are safe from any
// task.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pipeline/input/file/db/file_id.h"
#include "pipeline/input/file/rotated/compressed_copy.h"

namespace quorvand::pipeline::input::file::rotated {

struct copyKey {
  db::FileID id;
  std::string output;

  bool operator==(const copyKey&) const = default;
};

struct copyKeyHash {
  size_t operator()(const copyKey& k) const noexcept {
    return std::hash<db::FileID>{}(k.id) ^ (std::hash<std::string>{}(k.output) * 31);
  }
};

// Releases a key's lock when destroyed (or at unlock()).
class keyUnlock {
 public:
  keyUnlock() = default;
  explicit keyUnlock(std::function<void()> fn) : fn_(std::move(fn)) {}
  keyUnlock(keyUnlock&& o) noexcept : fn_(std::exchange(o.fn_, nullptr)) {}
  keyUnlock& operator=(keyUnlock&& o) noexcept {
    unlock();
    fn_ = std::exchange(o.fn_, nullptr);
    return *this;
  }
  keyUnlock(const keyUnlock&) = delete;
  keyUnlock& operator=(const keyUnlock&) = delete;
  ~keyUnlock() { unlock(); }
  void unlock() {
    if (fn_) std::exchange(fn_, nullptr)();
  }

 private:
  std::function<void()> fn_;
};

class keyedLocks {
 public:
  // Waits for and takes the key's lock; the result releases it.
  [[nodiscard]] keyUnlock lock(const copyKey& key);
  // Keys with a holder or a waiter (tests).
  size_t size();

 private:
  struct keyedLock {
    std::mutex mu;
    int refs = 0;
  };
  std::mutex mu_;  // guards entries_
  std::unordered_map<copyKey, std::shared_ptr<keyedLock>, copyKeyHash> entries_;
};

struct pendingRecord {
  compressedCopy copy;
  // The copy is accounted up to here.
  int64_t pos = 0;
  // A write of it failed (it is written again at the next look, and
  // stays failed until a write succeeds); until then it is on its way to
  // the store, behind the saver's other rows.
  bool failed = false;
};

class pending {
 public:
  std::optional<pendingRecord> get(const copyKey& key);
  void put(const copyKey& key, const compressedCopy& copy, int64_t pos);
  void drop(const copyKey& key);
  // Drops the key's record if it still is `rec` (a later one stays).
  void dropIf(const copyKey& key, const pendingRecord& rec);
  // Marks the key's record failed if it still is `rec`.
  void failedIf(const copyKey& key, const pendingRecord& rec);
  // Whether a record of output has its copy in directory dir: none, only
  // records on their way to the store, or one whose write failed.
  enum class owed { kNone, kWriting, kFailed };
  owed owedIn(std::string_view dir, std::string_view output);
  // Drops the records of output in dir whose copy left the listing and is
  // gone: its identity is not in `listed` under any name, and its path holds
  // no file or another one. Each is checked under its key's lock.
  void pruneGone(std::string_view dir, std::string_view output,
                 const std::unordered_map<db::FileID, std::string>& listed);
  size_t size();

 private:
  std::mutex mu_;  // guards records_
  std::unordered_map<copyKey, pendingRecord, copyKeyHash> records_;
};

// A row of a compressed generation handed to its store's saver task and
// not written yet.
struct queuedRow {
  compressedCopy copy;
  int64_t pos = 0;
  // The row is a loss record (kept in pendingRecords until written), not
  // a frontier.
  bool record = false;
  // The pending record this write settles: the row's own, or one it
  // replaced in the queue.
  std::optional<pendingRecord> settles;
};

class queuedRows {
 public:
  // Puts row in the place of the key's row waiting for the saver, if one
  // waits (true: nothing more to queue), so that a disk that hangs for
  // long queues one write per row, not one per pass.
  bool replace(const copyKey& key, queuedRow& row);
  // Takes the key's row out, to write it.
  std::optional<queuedRow> take(const copyKey& key);

 private:
  std::mutex mu_;  // guards rows_
  std::unordered_map<copyKey, queuedRow, copyKeyHash> rows_;
};

class marks {
 public:
  // Starts the key's acknowledgement watermark over when sum differs from
  // the one stored (or none is).
  void start(const copyKey& key, uint64_t sum);
  void forget(const copyKey& key);

 private:
  std::mutex mu_;  // guards sums_
  std::unordered_map<copyKey, uint64_t, copyKeyHash> sums_;
};

keyedLocks& copyLocks();
pending& pendingRecords();
queuedRows& rowsQueued();
marks& markedCopies();

}  // namespace quorvand::pipeline::input::file::rotated
