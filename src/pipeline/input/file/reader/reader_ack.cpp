// The acknowledgement path of the line reader: from an event's acknowledgement
// to the checkpoint, the acknowledged position, the watermark and the
// position written to the acknowledgement store.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/text/text.h"
#include "pipeline/input/file/db/batch_saves.h"
#include "pipeline/input/file/db/errors.h"
#include "pipeline/input/file/reader/reader.h"
#include "pipeline/input/file/reader/saver.h"
#include "pipeline/stop.h"
#include "pipeline/loss/loss.h"
#include "pipeline/report_limiter.h"

namespace quorvand::pipeline::input::file::reader {

std::shared_ptr<pipeline::ReportLimiter> NewSaveFailureReports(core::Clock& clock) {
  static core::log::Logger& log = core::log::ForName("quorvand/pipeline/input/file");
  auto l = std::make_shared<pipeline::ReportLimiter>(log, clock, "failed position saves");
  l->SummarizeWith([](const pipeline::ReportLimiter::Summary& s) {
    log.Warn().Printf(
        "{} more failed saves of the positions of {} files to the ack database (within {}; at most {} such warnings "
        "are written one by one in that time); after a restart they are read again from the last positions saved "
        "(from their start when none was saved, or when the database is found damaged and set aside). "
        "Last error: {}{}",
        s.count, s.subjects, core::text::FormatDuration(pipeline::ReportLimiter::kInterval),
        pipeline::ReportLimiter::kInFull, s.lastCause, pipeline::loss::tag("position_not_saved", "", ""));
  });
  return l;
}

namespace { inline namespace QUORVAND_UNITY_ID {
// A limiter whose sum says `counted` (its count and number of files before
// it, a few of the files named after it).
std::shared_ptr<pipeline::ReportLimiter> namedFileReports(core::Clock& clock, const char* what,
                                                          std::string counted) {
  static core::log::Logger& log = core::log::ForName("quorvand/pipeline/input/file");
  auto l = std::make_shared<pipeline::ReportLimiter>(log, clock, what);
  l->SummarizeWith([counted = std::move(counted)](const pipeline::ReportLimiter::Summary& s) {
    log.Warn().Printf(
        "{} more {} (within {}; at most {} such warnings are written one by one in that time), among them {}",
        s.count, fmt::format(fmt::runtime(counted), s.subjects),
        core::text::FormatDuration(pipeline::ReportLimiter::kInterval), pipeline::ReportLimiter::kInFull,
        fmt::join(s.named, ", "));
  });
  return l;
}
}  // namespace QUORVAND_UNITY_ID
}  // namespace

std::shared_ptr<pipeline::ReportLimiter> NewRewriteReports(core::Clock& clock) {
  return namedFileReports(clock, "files truncated and written again",
                          "times {} files were found truncated and written again and read from their start");
}

std::shared_ptr<pipeline::ReportLimiter> NewLongLineReports(core::Clock& clock) {
  return namedFileReports(clock, "over-long lines split",
                          "pieces of over-long lines in {} files were split into several events");
}

std::shared_ptr<pipeline::ReportLimiter> NewAckWaitReports(core::Clock& clock) {
  return namedFileReports(clock, "removed files closed with lines unacknowledged",
                          "closes of {} removed files stopped waiting for acknowledgements");
}

std::shared_ptr<pipeline::ReportLimiter> NewLookUpFailureReports(core::Clock& clock) {
  return namedFileReports(clock, "failed look-ups of saved positions",
                          "look-ups of the saved positions of {} files failed and they were read from their start");
}

void Reader::ackPos(const pipeline::AckValue& data) {
  auto* p = data.Object.As<ackPayload>();
  if (p == nullptr) return;
  // The payload holds a reference on its reader, so the reader is alive.
  Reader* r = p->owner_;
  if (r->detached_.load(std::memory_order_acquire) || !r->watermark_) return;
  if (detail::batchOwner == r) {
    // On the read task within its batch (an output that acknowledges
    // within Publish does so for every line): recorded at the batch's end,
    // here without a call of its own.
    p->deferred = true;
    r->batch_.push_back(p);
    return;
  }
  r->onAck(p);
}

bool Reader::replaced(uint64_t gen) const {
  return gen != watermark_->generation.load(std::memory_order_acquire) &&
         gen != generation_.load(std::memory_order_acquire);
}

namespace {
ackPayload* payloadOf(ackPayload* p) noexcept { return p; }
ackPayload* payloadOf(const pipeline::AckRunNote& n) noexcept { return n.object.As<ackPayload>(); }
}  // namespace

void Reader::BeginAckBatch() noexcept { detail::batchOwner = this; }

void Reader::EndAckBatch() noexcept {
  flushBatch();
  if (detail::batchOwner == this) detail::batchOwner = nullptr;
}

template <typename Payloads>
bool Reader::markRunLocked(const Payloads& payloads, checkpoint::advance& moved, uint64_t& movedGen) {
  bool marked = false;
  // The lines of a run are nearly always of one generation: it is looked
  // up once, not per line (the checkpoint's cannot change meanwhile, and
  // the watermark's is a snapshot either way).
  const uint64_t current = cp_.generationLocked();
  const bool currentLive = !replaced(current);
  for (const auto& item : payloads) {
    ackPayload* p = payloadOf(item);
    if (p->generation != current || !currentLive) {
      logger_.Debug().Printf("ignoring ack={} of a replaced generation, file={}", p->pos, file_->Path);
      continue;
    }
    cp_.markAckedLocked(p);
    marked = true;
  }
  // One advance for the whole run: every payload marked is of the
  // checkpoint's generation, which cannot change while its mutex is held.
  if (marked) {
    moved = cp_.advanceLocked();
    movedGen = cp_.generationLocked();
  }
  return marked;
}

void Reader::flushBatch() noexcept {
  if (batch_.empty()) return;
  const bool live = !detached_.load(std::memory_order_acquire) && watermark_;
  checkpoint::advance a;
  uint64_t movedGen = 0;
  {
    checkpoint::held cl(cp_);
    for (ackPayload* p : batch_) p->deferred = false;
    if (live) markRunLocked(batch_, a, movedGen);
    // Payloads whose last reference went within the batch are given back
    // (or left to the ring) now that their acknowledgement is recorded; on
    // the read task within its batch, those out of the ring go straight
    // onto its own list, as recycle would put them.
    const bool local = inBatch() && !detached_.load(std::memory_order_relaxed);
    for (ackPayload* p : batch_) {
      if (!p->releasedDeferred) continue;
      p->releasedDeferred = false;
      if (local && p->popped.load(std::memory_order_relaxed)) {
        p->released = false;
        p->by.Reset();
        p->nextFree_ = localFree_;
        localFree_ = p;
        continue;
      }
      p->releaseLocked();
    }
  }
  batch_.clear();
  if (a.moved) recordAdvance(a.pos, movedGen, a.rec);
}

void Reader::RecordAckRun(pipeline::AckRunNotes& notes) noexcept {
  // The notes hold a reference to each payload, and so to this reader's
  // memory, until the run drops them after this returns.
  if (detached_.load(std::memory_order_acquire) || !watermark_) return;
  checkpoint::advance a;
  uint64_t movedGen = 0;
  {
    checkpoint::held cl(cp_);
    markRunLocked(notes.items, a, movedGen);
  }
  if (a.moved) recordAdvance(a.pos, movedGen, a.rec);
}

void Reader::recordAdvance(int64_t pos, uint64_t gen, const sharedRecord& rec) {
  std::lock_guard wl(watermark_->mu);
  if (gen != generation_.load(std::memory_order_acquire)) {
    logger_.Debug().Printf("ignoring ack={} of a replaced generation, file={}", pos, file_->Path);
    return;
  }
  record(pos, gen, false, &rec);
}

void Reader::onAck(ackPayload* p) {
  if (pipeline::AckRunNotes* notes = pipeline::JoinAckRun(this)) {
    // On a task within its AckRun: recorded when the run ends; the note's
    // reference keeps the payload (and this reader) until then.
    notes->items.push_back(pipeline::AckRunNote{.object = pipeline::AckPayloadRef(p), .number = 0, .key = 0});
    return;
  }
  const uint64_t gen = p->generation;
  if (replaced(gen)) {
    logger_.Debug().Printf("ignoring ack={} of a replaced generation, file={}", p->pos, file_->Path);
    return;
  }
  checkpoint::advance a;
  {
    checkpoint::held cl(cp_);
    // The checkpoint takes the generation of the reader under the same
    // mutex as it is emptied by a restart, so a line of an earlier
    // generation never marks the lines read after it.
    if (gen != cp_.generationLocked()) {
      logger_.Debug().Printf("ignoring ack={} of a replaced generation, file={}", p->pos, file_->Path);
      return;
    }
    a = cp_.ackLocked(p);
  }
  if (a.moved) recordAdvance(a.pos, gen, a.rec);
}

void Reader::recordPos(int64_t pos, uint64_t gen, bool force, const sharedRecord* rec) {
  if (pos < 0 || !watermark_) return;
  if (replaced(gen)) {
    logger_.Debug().Printf("ignoring ack={} of a replaced generation, file={}", pos, file_->Path);
    return;
  }
  std::lock_guard wl(watermark_->mu);
  record(pos, gen, force, rec);
}

void Reader::record(int64_t pos, uint64_t gen, bool force, const sharedRecord* rec) {
  // The record travels with the position it was made for; a position
  // raised without one keeps the record it had.
  auto take = [&](int64_t p) {
    if (rec != nullptr && rec->end() == p) {
      ackedRecord_ = *rec;
    } else if (ackedRecord_.end() != p) {
      ackedRecord_.clear();
    }
  };
  const int64_t readPos = pos_.load(std::memory_order_acquire);
  if (watermark_->generation.load(std::memory_order_acquire) != gen) {
    if (gen == generation_.load(std::memory_order_acquire)) {
      // Superseded or retired: keep counting our own acknowledgements.
      if (pos > posAck_.load(std::memory_order_acquire) && pos <= readPos) {
        posAck_.store(pos, std::memory_order_release);
        take(pos);
      }
    } else {
      logger_.Debug().Printf("ignoring ack={} of a replaced generation, file={}", pos, file_->Path);
    }
    return;
  }
  const int64_t current = posAck_.load(std::memory_order_acquire);
  if (force && current > pos) {
    logger_.Trace().Printf("forced ack={} superseded by ack={}, persisting the newer position", pos, current);
    pos = current;
  }
  if (!(pos > current || (force && pos == current))) {
    logger_.Trace().Printf("ignoring ack={}, current ackPos={}", pos, current);
    return;
  }
  if (pos > readPos) {
    logger_.Debug().Printf("discarding stale ack={} above read pos={}, file={}", pos, readPos, file_->Path);
    return;
  }
  posAck_.store(pos, std::memory_order_release);
  take(pos);
  if (!reclaim()) {
    logger_.Debug().Printf("not recording ack={}: the file's watermark was replaced, file={}", pos, file_->Path);
    return;
  }
  watermark_->raise(pos, gen, ackedRecord_);

  const bool completing = finished_.load(std::memory_order_acquire) && pos >= readPos;
  // The timer tells whether the interval has passed, so an acknowledgement
  // that writes nothing does not read the clock.
  const bool due =
      force || completing || !writeAttempted_ || writeDue_->load(std::memory_order_acquire);
  const db::RowState state = rowState(completing);
  if (state == db::RowState::kSettled) wroteSettled_.store(true, std::memory_order_release);
  if (!due) {
    // Written by a later acknowledgement once the interval has passed since
    // the last write, or else by the trailing timer one interval after this
    // acknowledgement: a burst's last position is not left unwritten.
    pendingWrite_ = true;
    armTrailingTimer();
    return;
  }
  if (force || completing)
    logger_.Debug().Printf("ackDB.Save: pos={}, force={}, completing={}, file={}", pos, force, completing,
                           file_->Path);
  writeAttempted_ = true;
  pendingWrite_ = false;
  cancelTrailingTimer();
  armWriteTimer(writeInterval());
  postSave(pos, state, ackedRecord_, force);
}

void Reader::postSave(int64_t pos, db::RowState state, const sharedRecord& rec, bool force, bool trailing) {
  // A forced save is waited for (a stop, a generation switch): it is not
  // gathered with the others.
  bool leisurely = false;
  {
    std::lock_guard sl(saveMu_);
    if (savesClosed_) return;
    // A forced row stays forced when a later one replaces it before the
    // saver got to it.
    const bool forced = force || (wish_ && wish_->force);
    wish_ = saveWish{.pos = pos,
                     .state = state,
                     .rec = rec,
                     .force = forced,
                     .trailing = trailing,
                     .seq = ++wishSeq_,
                     .epoch = saveEpoch_.load(std::memory_order_acquire)};
    if (saveQueued_) return;
    saveQueued_ = true;
    leisurely = !forced;
  }
  // The queued save holds a reference on the reader's memory, until its
  // row is written (with its round's, when it joins the round).
  refs_.fetch_add(1, std::memory_order_relaxed);
  std::function<void()> save = [this] {
    if (!runSave(true)) unref();
  };
  if (saver::Post(ackdb_, save, leisurely)) return;
  // No saver task to be had: written here, as before there were saver
  // tasks (the caller holds the watermark's mutex: no retry is armed).
  unref();
  runSave(false);
}

namespace {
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
}  // namespace

// The rows of a saver round's saves that joined it, written as one, each
// save then ended as if it had been written alone.
class Reader::saveRound final : public saver::Round {
 public:
  explicit saveRound(db::BatchSaves& store) : store_(store) {}

  void join(joinedSave j) { joined_.push_back(std::move(j)); }

  void End() override {
    std::vector<db::PointSave> saves;
    saves.reserve(joined_.size());
    for (const joinedSave& j : joined_) saves.push_back({&j.reader->file_->ID, j.reader->outputName_, &j.point});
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
      failed[i] = joined_[i].reader->endJoined(joined_[i], i < written.size() ? std::move(written[i])
                                                                            : core::Fail(db::ErrClosed));
    for (size_t i = 0; i < joined_.size(); ++i) {
      joined_[i].reader->endSave(joined_[i].wish, failed[i]);
      joined_[i].reader->unref();
    }
  }

 private:
  db::BatchSaves& store_;
  std::vector<joinedSave> joined_;
};

bool Reader::runSave(bool onSaver) {
  saveWish w;
  {
    std::lock_guard sl(saveMu_);
    saveQueued_ = false;
    if (savesClosed_ || !wish_) return false;
    w = std::move(*wish_);
    wish_.reset();
    saving_ = true;
  }
  // The checksum and the first bytes change together under headMu_: a row
  // carries one of the two.
  uint64_t sum = 0;
  uint64_t prefix = 0;
  {
    std::lock_guard hl(headMu_);
    sum = checksum_.load(std::memory_order_acquire);
    if (sum == 0) prefix = prefixAtLocked(w.pos);
  }
  std::unique_lock al = ackLock();
  bool failed = false;
  if (w.epoch != saveEpoch_.load(std::memory_order_acquire)) {
    logger_.Trace().Printf("not persisting ack={} of before the row was reset", w.pos);
  } else if (lastPersisted_ > w.pos || (!w.force && lastPersisted_ == w.pos && lastPersistedState_ == w.state)) {
    logger_.Trace().Printf("not persisting ack={} below the persisted {}", w.pos, lastPersisted_);
  } else if (auto point = pointLocked(w.pos, sum, prefix, w.state, w.rec.get()); !point) {
    // The store is closed: no failure of this file.
  } else if (auto* many = onSaver ? dynamic_cast<db::BatchSaves*>(ackdb_) : nullptr;
             saver::Round* round =
                 many ? saver::Joined([many] { return std::make_unique<saveRound>(*many); }) : nullptr) {
    // Written with the round's other rows (a round's saves all come from
    // readers of one store); until then whoever would write the row waits,
    // as for a write of its own.
    rowJoined_ = true;
    al.unlock();
    static_cast<saveRound*>(round)->join(
        joinedSave{.reader = this, .wish = std::move(w), .sum = sum, .point = std::move(*point)});
    return true;
  } else {
    core::Result<void> written;
    try {
      written = ackdb_->SavePosForOutput(file_->ID, outputName_, *point);
    } catch (...) {
      written = core::Fail(thrown(std::current_exception()));
    }
    failed = !savedLocked(w.pos, sum, w.state, std::move(written)) && !storeClosed_ && !file_->Unlinked();
  }
  al.unlock();
  endSave(w, failed && onSaver);
  return false;
}

bool Reader::endJoined(joinedSave& j, core::Result<void> written) {
  bool failed;
  {
    std::lock_guard al(ackMutex_);
    // A reset handed over while this row was in its round is written after
    // it: this older row is not the one the reset leaves written, and its
    // failure needs no retry.
    const bool current = j.wish.epoch == saveEpoch_.load(std::memory_order_acquire);
    failed = !savedLocked(j.wish.pos, j.sum, j.wish.state, std::move(written), current) && current &&
             !storeClosed_ && !file_->Unlinked();
    rowJoined_ = false;
  }
  ackFree_.notify_all();
  return failed;
}

std::unique_lock<std::mutex> Reader::ackLock() {
  std::unique_lock al(ackMutex_);
  ackFree_.wait(al, [&] { return !rowJoined_; });
  return al;
}

void Reader::endSave(const saveWish& w, bool retry) {
  if (retry) retrySave(w.trailing);
  {
    std::lock_guard sl(saveMu_);
    saving_ = false;
    savedSeq_ = std::max(savedSeq_, w.seq);
  }
  saveEnded_.notify_all();
}

bool Reader::waitSaved() {
  std::unique_lock sl(saveMu_);
  const uint64_t want = wishSeq_;
  auto done = [&] { return savedSeq_ >= want || savesClosed_ || (!wish_ && !saving_); };
  if (done()) return true;
  // A save nobody waited for when it was handed over may be gathered with
  // others: waited for now, it is not.
  sl.unlock();
  saver::Hurry(ackdb_);
  sl.lock();
  if (done()) return true;
  // During a stop, a write that hangs is waited for until its deadline:
  // what was handed over is written when the store answers, or not at all.
  if (std::optional<core::WallTime> by = pipeline::StopDeadline()) {
    const auto left = *by - core::RealClock().Now();
    if (left <= core::Duration::zero()) return false;
    return saveEnded_.wait_for(sl, left, done);
  }
  saveEnded_.wait(sl, done);
  return true;
}

void Reader::retrySave(bool trailing) {
  std::lock_guard wl(watermark_->mu);
  if (detached_.load(std::memory_order_acquire)) return;
  armWriteTimer(writeInterval() / 2);
  // The trailing write tries once more; its own failure waits for the
  // next acknowledgement (a store that keeps failing is not asked by
  // every file every interval).
  if (trailing) return;
  pendingWrite_ = true;
  armTrailingTimer();
}

core::Duration Reader::writeInterval() const {
  if (cfg_.AckWriteInterval > kStartWriteInterval && clock().Steady() - startedAt_ < cfg_.AckWriteInterval)
    return kStartWriteInterval;
  return cfg_.AckWriteInterval;
}

void Reader::armWriteTimer(core::Duration after) {
  writeDue_->store(false, std::memory_order_release);
  if (writeTimer_ != 0) clock().Unschedule(writeTimer_);
  writeTimer_ = clock().Schedule(core::SteadyAfter(clock().Steady(), after),
                                 [due = writeDue_] { due->store(true, std::memory_order_release); });
}

void Reader::armTrailingTimer() {
  if (trailTimer_ != 0) return;  // armed for an earlier acknowledgement
  const uint64_t seq = ++trailSeq_;
  // The guard, not the reader, travels with the timer: a detached reader
  // is out of its reach, and a clock dropped with the timer pending keeps
  // nothing alive.
  trailTimer_ = clock().Schedule(core::SteadyAfter(clock().Steady(), writeInterval()), [g = trail_, seq] {
    std::lock_guard lock(g->mu);
    if (g->reader != nullptr) g->reader->onTrailingTimer(seq);
  });
}

void Reader::cancelTrailingTimer() {
  ++trailSeq_;
  if (trailTimer_ != 0) clock().Unschedule(trailTimer_);
  trailTimer_ = 0;
}

void Reader::onTrailingTimer(uint64_t seq) {
  std::lock_guard wl(watermark_->mu);
  // A timer cancelled while it was starting does nothing.
  if (seq != trailSeq_) return;
  trailTimer_ = 0;
  if (pendingWrite_) trailingWriteLocked();
}

void Reader::trailingWriteLocked() {
  pendingWrite_ = false;
  cancelTrailingTimer();
  const uint64_t gen = generation_.load(std::memory_order_acquire);
  if (watermark_->generation.load(std::memory_order_acquire) != gen) return;
  const int64_t pos = posAck_.load(std::memory_order_acquire);
  if (pos < 0 || !reclaim()) return;
  const bool completing = finished_.load(std::memory_order_acquire) && pos >= pos_.load(std::memory_order_acquire);
  const db::RowState state = rowState(completing);
  writeAttempted_ = true;
  // The saver skips it when the row is written as it would be.
  armWriteTimer(writeInterval());
  postSave(pos, state, ackedRecord_, false, true);
}

db::RowState Reader::rowState(bool completing) const {
  if (cfg_.NoRowState) return db::RowState::kUnknown;
  if (settled_.load(std::memory_order_acquire) || completing || wroteSettled_.load(std::memory_order_acquire))
    return db::RowState::kSettled;
  return db::RowState::kOpen;
}

db::RowState Reader::openState() const { return cfg_.NoRowState ? db::RowState::kUnknown : db::RowState::kOpen; }

void Reader::postReset(int64_t pos, db::RowState state, const lineRecord& rec) {
  {
    // Not ackLock: a row of this reader in the saver's round in flight,
    // whose write may hang, is not waited for. The reset's row is queued
    // behind that round, so it is written after the older row; rows handed
    // over before now are not written at all.
    std::lock_guard al(ackMutex_);
    lastPersisted_ = kRowUnknown;
    saveEpoch_.fetch_add(1, std::memory_order_acq_rel);
  }
  postSave(pos, state, sharedRecord(rec), /*force=*/true);
}

uint64_t Reader::prefixAt(int64_t pos) const {
  std::lock_guard hl(headMu_);
  return prefixAtLocked(pos);
}

uint64_t Reader::prefixAtLocked(int64_t pos) const {
  if (pos <= 0 || pos >= cfg_.ChecksumSize) return 0;
  if (!head_ || head_->size() < static_cast<size_t>(pos)) return 0;
  return reader::Checksum(std::string_view(*head_).substr(0, static_cast<size_t>(pos)));
}

core::Result<db::FileAckPoint> Reader::pointLocked(int64_t pos, uint64_t checksum, uint64_t prefix,
                                                   db::RowState state, const lineRecord& rec) {
  // A file still shorter than the checksum is told apart by the checksum of
  // the bytes before the position.
  if (checksum == 0 && prefix == 0) prefix = prefixAt(pos);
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

core::Result<void> Reader::savedLocked(int64_t pos, uint64_t checksum, db::RowState state, core::Result<void> r,
                                       bool note) {
  if (!r && core::Is(r.error(), db::ErrClosed)) {
    storeClosed_ = true;
    logger_.Debug().Printf("not saving pos={} of {}: the ack database is closed", pos, file_->Path);
    return r;
  }
  if (!r && file_->Unlinked()) {
    // Nothing reads a file that is gone again, so a position not saved
    // loses nothing and promises nothing.
    AckWriteFailures()->Increment();
    logger_.Debug().Printf("failed to save pos={} of {}, which is gone. {}", pos, file_->Path, r.error().Message());
    return r;
  }
  if (!r) {
    AckWriteFailures()->Increment();
    // A full disk fails every file's writes again and again: a few are
    // told one by one, the rest summed up by the input's limiter.
    if (!cfg_.SaveFailures->Admit(file_->Path, r.error().Message())) return r;
    logger_.Warn().Printf(
        "failed to save pos={} of {} to the ack database; after a restart it is read again from the last position "
        "saved (from its start when none was saved, or when the database is found damaged and set aside). {}{}",
        pos, file_->Path, r.error().Message(), pipeline::loss::tag("position_not_saved", "", ""));
    return r;
  }
  if (note) notePersistedLocked(pos, checksum, state);
  return core::Ok();
}

void Reader::notePersistedLocked(int64_t pos, uint64_t sum, db::RowState state) {
  lastPersisted_ = pos;
  lastPersistedChecksum_ = sum;
  lastPersistedState_ = state;
  persistedPos_.store(pos, std::memory_order_release);
  persistedState_.store(state, std::memory_order_release);
}

void Reader::persistAcked() {
  const int64_t pos = posAck_.load(std::memory_order_acquire);
  if (pos < 0) return;
  recordPos(pos, generation_.load(std::memory_order_acquire), true);
  waitSaved();
}

void Reader::Settle() {
  settled_.store(true, std::memory_order_release);
  persistAcked();
}

bool Reader::Persisted() {
  // Asked by tasks that must not wait for a write under way: the last
  // written row as the saver left it.
  const int64_t acked = posAck_.load(std::memory_order_acquire);
  if (acked > persistedPos_.load(std::memory_order_acquire)) return false;
  const bool completing = finished_.load(std::memory_order_acquire) && acked >= pos_.load(std::memory_order_acquire);
  return persistedState_.load(std::memory_order_acquire) == rowState(completing);
}

void Reader::notePendingOverflow() {
  if (!reachedEnd_) {
    if (toldPending_) return;
    toldPending_ = true;
    logger_.Info().Printf(
        "({}) checkpoint waits on more than {} unacknowledged lines while reading the file up to its end, no longer "
        "waiting on the oldest",
        outputName_, kMaxPending);
    return;
  }
  if (warnedPending_) return;
  warnedPending_ = true;
  logger_.Warn().Printf("({}) checkpoint waits on more than {} unacknowledged lines, no longer waiting on the oldest",
                        outputName_, kMaxPending);
}

}  // namespace quorvand::pipeline::input::file::reader
