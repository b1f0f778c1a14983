// RowWriter: the writing of one reader's row to its acknowledgement store.
//
// Every row a reader writes goes through here: the acknowledged positions
// (on the interval, forced, trailing) and the row that a start, a
// truncation or a rewrite sets back. None is written on the task that
// hands it over: the store's saver task (saver.h) writes them, in rounds,
// so a write that hangs holds that task alone, never a read, a walk or an
// acknowledgement. At most one row of a reader waits to be written: one
// handed over later replaces it.
//
//   RowWriter rows(store, file, output, logger, failures, owner);
//   rows.Post(pos, state, rec, /*force=*/false);  // under the owner's watermark mutex
//   rows.Reset(0, state, {});                      // a truncation: the row goes back to 0
//   rows.Wait();                                   // all handed over written (a stop: until its deadline)
//   rows.Close();                                  // nothing more is handed over
//
// The ordering rule: no row is written after a row handed over after it;
// above all, a reset's row is never overwritten by an older row still in a
// save round. Each Reset opens an epoch. A row of an older epoch that is
// still queued is dropped; one already in the round in flight is written
// first (the store's single saver task runs its rounds in order and the
// reset's save is queued behind that round), and when it ends it is not
// taken for the row written last, so the reset's row is written after it
// whatever position it held. Reset never waits for that round.
//
// Lock order: the owner's watermark mutex (held by the callers of Post,
// Reset and NoteWritten, and taken by Owner::RetryRow) comes before mu_
// and before rowMu_; mu_ and rowMu_ are never held together, and neither
// is held while the owner is called. A row in a round (joined_) is waited
// for by whoever reads or notes the row written last (rowLock), never by
// Reset. The saver task takes no watermark mutex while a row of its round
// is joined: a round's rows are all ended before any retry is asked for.
//
// Safe for concurrent use as stated per function.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/error.h"
#include "core/log/logger.h"
#include "pipeline/input/file/db/file_ack_db.h"
#include "pipeline/input/file/file.h"
#include "pipeline/input/file/reader/line_record.h"
#include "pipeline/report_limiter.h"

namespace quorvand::pipeline::input::file::reader {

class RowWriter {
 public:
  // What the writer asks of the reader whose row it writes.
  class Owner {
   public:
    // The checksum of the file's first bytes and, while it has none, that
    // of the bytes before `pos`: what a row of `pos` carries.
    virtual std::pair<uint64_t, uint64_t> RowSums(int64_t pos) = 0;
    // A write of the row failed: the next is to come (`trailing`: the
    // trailing write's failed). Takes the watermark mutex.
    virtual void RetryRow(bool trailing) = 0;
    // A reference on the owner's memory, held while a save is queued.
    virtual void HoldForSave() = 0;
    virtual void ReleaseForSave() = 0;

   protected:
    ~Owner() = default;
  };

  // `file`, `output` (set before the first row is handed over), `log`,
  // `failures` and `owner` must outlive the writer.
  RowWriter(db::FileAckDB* store, const file::File& file, const std::string& output, const core::log::Logger& log,
            pipeline::ReportLimiter* failures, Owner& owner)
      : store_(store), file_(file), output_(output), log_(log), failures_(failures), owner_(owner) {}
  RowWriter(const RowWriter&) = delete;
  RowWriter& operator=(const RowWriter&) = delete;

  // Under the owner's watermark mutex: hands the saver the row of `pos`
  // with `rec`, replacing one it has not written yet; never waits for the
  // store. A forced row is written even when it is the row written last,
  // and not gathered with others. `trailing`: the trailing timer's write.
  // Without a saver task to be had, the row is written here.
  void Post(int64_t pos, db::RowState state, const sharedRecord& rec, bool force, bool trailing = false);
  // Under the owner's watermark mutex: the row goes back to `pos` (see the
  // ordering rule above); forced, never waited for. A failure is told and
  // retried as any save's: until a row of its epoch is written, any is.
  void Reset(int64_t pos, db::RowState state, const lineRecord& rec);
  // Waits until every row handed over so far is written or given up; during
  // a stop at most until its deadline. False when it gave up waiting.
  bool Wait();
  // Nothing more is handed over; a save under way is waited for (during a
  // stop at most until its deadline).
  void Close();

  // Under the owner's watermark mutex: the store holds `pos` with `sum`
  // and `state` (a start that found its row in place).
  void NoteWritten(int64_t pos, uint64_t sum, db::RowState state);
  // The row written last and its checksum (kRowUnknown after a reset until
  // its row is written); waits for a row of the reader in a round.
  std::pair<int64_t, uint64_t> LastWritten();
  // The row written last, for tasks that must not wait for a write under
  // way.
  int64_t PersistedPos() const { return persistedPos_.load(std::memory_order_acquire); }
  db::RowState PersistedState() const { return persistedState_.load(std::memory_order_acquire); }

  static constexpr int64_t kRowUnknown = -1;

 private:
  class round;
  // A row handed over, and how far the saver got with it.
  struct wish {
    int64_t pos = 0;
    db::RowState state = db::RowState::kUnknown;
    sharedRecord rec;
    bool force = false;
    bool trailing = false;
    uint64_t seq = 0;
    uint64_t epoch = 0;
  };
  // A row written with its saver round's others (joined_ is set until it
  // is written).
  struct joined {
    RowWriter* writer = nullptr;
    wish w;
    uint64_t sum = 0;
    db::FileAckPoint point;
  };

  // On the saver task (or, without one, on the caller): writes the row
  // handed over last, if any. True when it joined the saver's round: the
  // round then ends the save and lets go of the owner's reference.
  bool run(bool onSaver);
  // On the saver task: the joined row's write ended with `written`; the
  // row is the reader's again. True when it failed and is to be retried.
  bool endJoined(joined& j, core::Result<void> written);
  // A save of `w` ended: retried when `retry`, and told to those who wait.
  void endSave(const wish& w, bool retry);
  // rowMu_ once no row of the reader is in a round.
  std::unique_lock<std::mutex> rowLock();
  // Under rowMu_: the row that writes `pos`; ErrClosed once the store was
  // found closed.
  core::Result<db::FileAckPoint> pointLocked(int64_t pos, uint64_t checksum, uint64_t prefix, db::RowState state,
                                             const lineRecord& rec);
  // Under rowMu_: the write of `pos` ended with `r` (told, counted, noted as
  // the row written last when `note`); `r` back.
  core::Result<void> savedLocked(int64_t pos, uint64_t checksum, db::RowState state, core::Result<void> r,
                                 bool note);
  // Under rowMu_.
  void noteLocked(int64_t pos, uint64_t sum, db::RowState state);

  db::FileAckDB* const store_;
  const file::File& file_;
  const std::string& output_;
  const core::log::Logger& log_;
  pipeline::ReportLimiter* const failures_;
  Owner& owner_;

  std::mutex mu_;  // guards the fields below
  std::condition_variable ended_;
  std::optional<wish> wish_;
  bool queued_ = false;
  bool saving_ = false;
  // Set by Close: nothing more is handed over.
  bool closed_ = false;
  uint64_t wishSeq_ = 0;
  uint64_t savedSeq_ = 0;

  // Raised by every Reset (under rowMu_).
  std::atomic<uint64_t> epoch_{0};
  std::atomic<int64_t> persistedPos_{0};
  std::atomic<db::RowState> persistedState_{db::RowState::kUnknown};

  std::mutex rowMu_;  // guards the fields below
  std::condition_variable rowFree_;
  // A row of the reader joined its saver round and is not written yet.
  bool joined_ = false;
  // The store was found closed (the process's stop closed it): no later
  // write is tried.
  bool storeClosed_ = false;
  int64_t lastPos_ = 0;
  uint64_t lastSum_ = 0;
  db::RowState lastState_ = db::RowState::kUnknown;
};

}  // namespace quorvand::pipeline::input::file::reader
