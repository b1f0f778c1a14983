#include "pipeline/input/file/reader/row_writer.h"

#include <fmt/format.h>

#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "pipeline/input/file/db/batch_saves.h"
#include "pipeline/input/file/db/errors.h"
#include "pipeline/input/file/reader/reader.h"
#include "pipeline/input/file/reader/saver.h"
#include "pipeline/loss/loss.h"
#include "pipeline/stop.h"

namespace quorvand::pipeline::input::file::reader {

namespace { inline namespace QUORVAND_UNITY_ID {
// What a store's write that threw (an allocation that failed, a binding
// that threw) tells: that write failed, as any failed write does.
core::Error thrown(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return core::Error(fmt::format("the write ended with an exception: {}", x.what()));
  } catch (...) {
  }
  return core::Error("the write ended with an exception");
}
}  // namespace QUORVAND_UNITY_ID
}  // namespace

void RowWriter::Post(int64_t pos, db::RowState state, const sharedRecord& rec, bool force, bool trailing) {
  // A forced save is waited for (a stop, a generation switch): it is not
  // gathered with the others.
  bool leisurely = false;
  {
    std::lock_guard sl(mu_);
    if (closed_) return;
    // A forced row stays forced when a later one replaces it before the
    // saver got to it.
    const bool forced = force || (wish_ && wish_->force);
    wish_ = wish{.pos = pos,
                 .state = state,
                 .rec = rec,
                 .force = forced,
                 .trailing = trailing,
                 .seq = ++wishSeq_,
                 .epoch = epoch_.load(std::memory_order_acquire)};
    if (queued_) return;
    queued_ = true;
    leisurely = !forced;
  }
  // The queued save holds a reference on the owner's memory, until its row
  // is written (with its round's, when it joins the round).
  owner_.HoldForSave();
  std::function<void()> save = [this] {
    if (!run(true)) owner_.ReleaseForSave();
  };
  if (saver::Post(store_, save, leisurely)) return;
  // No saver task to be had: written here, as before there were saver
  // tasks (the caller holds the watermark's mutex: no retry is armed).
  owner_.ReleaseForSave();
  run(false);
}

void RowWriter::Reset(int64_t pos, db::RowState state, const lineRecord& rec) {
  {
    // Not rowLock: a row of the reader in the round in flight, whose write
    // may hang, is not waited for (see the ordering rule).
    std::lock_guard al(rowMu_);
    lastPos_ = kRowUnknown;
    epoch_.fetch_add(1, std::memory_order_acq_rel);
  }
  Post(pos, state, sharedRecord(rec), /*force=*/true);
}

// The rows of a saver round's saves that joined it, written as one, each
// save then ended as if it had been written alone.
class RowWriter::round final : public saver::Round {
 public:
  explicit round(db::BatchSaves& store) : store_(store) {}

  void join(joined j) { joined_.push_back(std::move(j)); }

  void End() override {
    std::vector<db::PointSave> saves;
    saves.reserve(joined_.size());
    for (const joined& j : joined_) saves.push_back({&j.writer->file_.ID, j.writer->output_, &j.point});
    std::vector<core::Result<void>> written;
    try {
      written = store_.SavePosesForOutput(saves);
    } catch (...) {
      written.assign(saves.size(), core::Fail(thrown(std::current_exception())));
    }
    // Every row of the round is its reader's again before any retry takes
    // a watermark's mutex: whoever holds one may wait for a row of the
    // round (readers of one file share it).
    std::vector<bool> failed(joined_.size());
    for (size_t i = 0; i < joined_.size(); ++i)
      failed[i] = joined_[i].writer->endJoined(joined_[i], i < written.size() ? std::move(written[i])
                                                                            : core::Fail(db::ErrClosed));
    for (size_t i = 0; i < joined_.size(); ++i) {
      RowWriter& w = *joined_[i].writer;
      w.endSave(joined_[i].w, failed[i]);
      w.owner_.ReleaseForSave();
    }
  }

 private:
  db::BatchSaves& store_;
  std::vector<joined> joined_;
};

bool RowWriter::run(bool onSaver) {
  wish w;
  {
    std::lock_guard sl(mu_);
    queued_ = false;
    if (closed_ || !wish_) return false;
    w = std::move(*wish_);
    wish_.reset();
    saving_ = true;
  }
  const auto [sum, prefix] = owner_.RowSums(w.pos);
  std::unique_lock al = rowLock();
  bool failed = false;
  if (w.epoch != epoch_.load(std::memory_order_acquire)) {
    log_.Trace().Printf("not persisting ack={} of before the row was reset", w.pos);
  } else if (lastPos_ > w.pos || (!w.force && lastPos_ == w.pos && lastState_ == w.state)) {
    log_.Trace().Printf("not persisting ack={} below the persisted {}", w.pos, lastPos_);
  } else if (auto point = pointLocked(w.pos, sum, prefix, w.state, w.rec.get()); !point) {
    // The store is closed: no failure of this file.
  } else if (auto* many = onSaver ? dynamic_cast<db::BatchSaves*>(store_) : nullptr;
             saver::Round* r = many ? saver::Joined([many] { return std::make_unique<round>(*many); }) : nullptr) {
    // Written with the round's other rows (a round's saves all come from
    // readers of one store); until then whoever would read the row written
    // last waits, as for a write of its own.
    joined_ = true;
    al.unlock();
    static_cast<round*>(r)->join(joined{.writer = this, .w = std::move(w), .sum = sum, .point = std::move(*point)});
    return true;
  } else {
    core::Result<void> written;
    try {
      written = store_->SavePosForOutput(file_.ID, output_, *point);
    } catch (...) {
      written = core::Fail(thrown(std::current_exception()));
    }
    failed = !savedLocked(w.pos, sum, w.state, std::move(written), true) && !storeClosed_ && !file_.Unlinked();
  }
  al.unlock();
  endSave(w, failed && onSaver);
  return false;
}

bool RowWriter::endJoined(joined& j, core::Result<void> written) {
  bool failed;
  {
    std::lock_guard al(rowMu_);
    // A reset handed over while this row was in its round is written after
    // it: this older row is not the one the reset leaves written, and its
    // failure needs no retry.
    const bool current = j.w.epoch == epoch_.load(std::memory_order_acquire);
    failed = !savedLocked(j.w.pos, j.sum, j.w.state, std::move(written), current) && current && !storeClosed_ &&
             !file_.Unlinked();
    joined_ = false;
  }
  rowFree_.notify_all();
  return failed;
}

std::unique_lock<std::mutex> RowWriter::rowLock() {
  std::unique_lock al(rowMu_);
  rowFree_.wait(al, [&] { return !joined_; });
  return al;
}

void RowWriter::endSave(const wish& w, bool retry) {
  if (retry) owner_.RetryRow(w.trailing);
  {
    std::lock_guard sl(mu_);
    saving_ = false;
    savedSeq_ = std::max(savedSeq_, w.seq);
  }
  ended_.notify_all();
}

bool RowWriter::Wait() {
  std::unique_lock sl(mu_);
  const uint64_t want = wishSeq_;
  auto done = [&] { return savedSeq_ >= want || closed_ || (!wish_ && !saving_); };
  if (done()) return true;
  // A save nobody waited for when it was handed over may be gathered with
  // others: waited for now, it is not.
  sl.unlock();
  saver::Hurry(store_);
  sl.lock();
  if (done()) return true;
  // During a stop, a write that hangs is waited for until its deadline:
  // what was handed over is written when the store answers, or not at all.
  if (std::optional<core::WallTime> by = pipeline::StopDeadline()) {
    const auto left = *by - core::RealClock().Now();
    if (left <= core::Duration::zero()) return false;
    return ended_.wait_for(sl, left, done);
  }
  ended_.wait(sl, done);
  return true;
}

void RowWriter::Close() {
  std::unique_lock sl(mu_);
  closed_ = true;
  wish_.reset();
  if (std::optional<core::WallTime> by = pipeline::StopDeadline()) {
    ended_.wait_for(sl, std::max(core::Duration::zero(), *by - core::RealClock().Now()), [&] { return !saving_; });
  } else {
    ended_.wait(sl, [&] { return !saving_; });
  }
}

void RowWriter::NoteWritten(int64_t pos, uint64_t sum, db::RowState state) {
  auto al = rowLock();
  noteLocked(pos, sum, state);
}

std::pair<int64_t, uint64_t> RowWriter::LastWritten() {
  auto al = rowLock();
  return {lastPos_, lastSum_};
}

core::Result<db::FileAckPoint> RowWriter::pointLocked(int64_t pos, uint64_t checksum, uint64_t prefix,
                                                      db::RowState state, const lineRecord& rec) {
  // The stop closed the store: nothing is written any more, and that is no
  // failure of this file (what was acknowledged before the close was
  // written then).
  if (storeClosed_) return core::Fail(db::ErrClosed);
  // The record made by the read that handed the lines out, as it came
  // with their acknowledgement: the file is not read here.
  return db::FileAckPoint{.Pos = pos,
                          .CheckSum = checksum,
                          .Prefix = prefix,
                          .Tail = 0,
                          .Lines = pos > 0 && rec.end() == pos ? rec.encode() : std::string(),
                          .State = state,
                          .Found = false};
}

core::Result<void> RowWriter::savedLocked(int64_t pos, uint64_t checksum, db::RowState state, core::Result<void> r,
                                          bool note) {
  if (!r && core::Is(r.error(), db::ErrClosed)) {
    storeClosed_ = true;
    log_.Debug().Printf("not saving pos={} of {}: the ack database is closed", pos, file_.Path);
    return r;
  }
  if (!r && file_.Unlinked()) {
    // Nothing reads a file that is gone again, so a position not saved
    // loses nothing and promises nothing.
    AckWriteFailures()->Increment();
    log_.Debug().Printf("failed to save pos={} of {}, which is gone. {}", pos, file_.Path, r.error().Message());
    return r;
  }
  if (!r) {
    AckWriteFailures()->Increment();
    // A full disk fails every file's writes again and again: a few are
    // told one by one, the rest summed up by the input's limiter.
    if (!failures_->Admit(file_.Path, r.error().Message())) return r;
    log_.Warn().Printf(
        "failed to save pos={} of {} to the ack database; after a restart it is read again from the last position "
        "saved (from its start when none was saved, or when the database is found damaged and set aside). {}{}",
        pos, file_.Path, r.error().Message(), pipeline::loss::tag("position_not_saved", "", ""));
    return r;
  }
  if (note) noteLocked(pos, checksum, state);
  return core::Ok();
}

void RowWriter::noteLocked(int64_t pos, uint64_t sum, db::RowState state) {
  lastPos_ = pos;
  lastSum_ = sum;
  lastState_ = state;
  persistedPos_.store(pos, std::memory_order_release);
  persistedState_.store(state, std::memory_order_release);
}

}  // namespace quorvand::pipeline::input::file::reader
