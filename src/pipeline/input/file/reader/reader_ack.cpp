// The acknowledgement path of the line reader: from an event's acknowledgement
// to the checkpoint, the acknowledged position, the watermark and the
// position written to the acknowledgement store.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/text/text.h"
#include "pipeline/input/file/reader/reader.h"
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
  rows_.Post(pos, state, ackedRecord_, force);
}

std::pair<uint64_t, uint64_t> Reader::RowSums(int64_t pos) {
  // The checksum and the first bytes change together under headMu_: a row
  // carries one of the two.
  std::lock_guard hl(headMu_);
  const uint64_t sum = checksum_.load(std::memory_order_acquire);
  return {sum, sum == 0 ? prefixAtLocked(pos) : 0};
}

void Reader::RetryRow(bool trailing) {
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
  rows_.Post(pos, state, ackedRecord_, false, true);
}

db::RowState Reader::rowState(bool completing) const {
  if (cfg_.NoRowState) return db::RowState::kUnknown;
  if (settled_.load(std::memory_order_acquire) || completing || wroteSettled_.load(std::memory_order_acquire))
    return db::RowState::kSettled;
  return db::RowState::kOpen;
}

db::RowState Reader::openState() const { return cfg_.NoRowState ? db::RowState::kUnknown : db::RowState::kOpen; }

uint64_t Reader::prefixAtLocked(int64_t pos) const {
  if (pos <= 0 || pos >= cfg_.ChecksumSize) return 0;
  if (!head_ || head_->size() < static_cast<size_t>(pos)) return 0;
  return reader::Checksum(std::string_view(*head_).substr(0, static_cast<size_t>(pos)));
}

void Reader::persistAcked(bool wait) {
  const int64_t pos = posAck_.load(std::memory_order_acquire);
  if (pos < 0) return;
  recordPos(pos, generation_.load(std::memory_order_acquire), true);
  if (wait) rows_.Wait();
}

void Reader::Settle() {
  settled_.store(true, std::memory_order_release);
  persistAcked(false);
}

bool Reader::Persisted() {
  // Asked by tasks that must not wait for a write under way: the last
  // written row as the saver left it.
  const int64_t acked = posAck_.load(std::memory_order_acquire);
  if (acked > rows_.PersistedPos()) return false;
  const bool completing = finished_.load(std::memory_order_acquire) && acked >= pos_.load(std::memory_order_acquire);
  return rows_.PersistedState() == rowState(completing);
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
