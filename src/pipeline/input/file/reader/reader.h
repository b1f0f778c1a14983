// Reader: the input that tails one open log file for one output.
//
// Every event is one line of the file (with its newline) or one piece of a
// line longer than MaxLineSize, and carries an acknowledgement that points
// back at the reader and the line's end. Acknowledgements arrive from the
// output's tasks in any order; the reader turns them into one acknowledged
// position (checkpoint.h) and writes it, with the record of the lines that
// end there (line_record.h: made by the read that handed them out, carried
// with their acknowledgement; no write reads the file), checksums of the
// file's leading bytes and a row state, to the acknowledgement store
// (db::FileAckDB) under the file's identity and the output's name: at the
// first acknowledgement, then at most once per AckWriteInterval, and at once
// when forced or when a finished reader completes. A new reader of the file
// resumes at the written position when the one check (Check) finds the
// record's lines unchanged (rows of older versions, without a record: the
// bytes before the position where the row keeps their checksum, else the
// same leading bytes), at the first changed line when only the last lines
// changed, and at the position acknowledged in this process when a reader
// of the same file and output got further (watermark.h); otherwise it
// starts over at 0, its row set back to 0. Every row is written by the
// store's saver task through RowWriter (row_writer.h), never by the task
// that reads, walks or acknowledges.
//
// Building and running one (the directory watcher does this per file found):
//
//   auto f = file::Open(path);                        // the owner keeps f
//   auto fields = std::make_shared<pipeline::EventFields>();
//   std::shared_ptr<reader::Reader> r =
//       reader::New(*f, ackdb, fields, {.Source = path}, cfg);
//   pipeline = builder.SetInput(r).Build();           // Initialize, then Next...
//   ...
//   pipeline->DrainAndClose();                        // reads to the end, waits for acks
//   (*f)->Close();                                    // the reader never closes its file
//
// Driving one by hand (the rotated-generations input does):
//
//   auto conf = r->Initialize(ctx);                   // decides the start position
//   for (;;) {
//     auto ev = r->Next(ctx);
//     if (!ev && core::Is(ev.error(), pipeline::ErrNoData)) break;   // at the end
//     ...
//   }
//   r->MarkFinished();                                // the row is settled once acked
//
// Next returns an event, or one of pipeline::ErrNoData (nothing now; at the
// end of the file or while a drain waits), pipeline::ErrWaiting (a closing
// reader waits for acknowledgements), pipeline::ErrExhausted (stale network
// file handle: nothing more will come), an error wrapping both
// pipeline::ErrReadFailed and the cause (a draining reader gave up after 20
// read errors in a row), or the read error itself.
//
// Positions: the acknowledged position is written at most once per
// AckWriteInterval, and never later than one interval after an
// acknowledgement raised it (a trailing timer writes what no later
// acknowledgement did).
//
// Ownership and threads: New returns a shared reader; the pipeline (or the
// owner) keeps it. The memory behind it lives until the last event it made is
// gone, but acknowledgements that arrive after the last std::shared_ptr is
// dropped are ignored. One task calls Initialize and then Next (and
// MarkFinished, ReadToCurrentEnd, StartOver, Retire); acknowledgements run on
// any task; ReadPos, AckedPos, IsFullyAcked, IsExhausted, IsWaiting,
// Checksum, Orphaned, Retired, Persisted, StoppedShort, PersistAckState,
// persistAcked and Settle may be called from any task at any time. The file,
// the store and the clock of the Initialize context must outlive the reader's
// use.
//
// Next never waits for data, so a pipeline of a reader reads on the shared
// read pool (pipeline::PolledInput): a quiet file holds no thread.
//
// The reader logs under "quorvand/pipeline/input/file" with the prefix
// "<id>(<file name>) - ", and counts "file_input_read_bytes" and
// "file_input_ack_write_failures".
#pragma once

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/log/logger.h"
#include "core/metrics/metrics.h"
#include "pipeline/annotations.h"
#include "pipeline/contracts.h"
#include "pipeline/event.h"
#include "pipeline/event_fields.h"
#include "pipeline/handover_book.h"
#include "pipeline/input/file/db/file_ack_db.h"
#include "pipeline/input/file/file.h"
#include "pipeline/input/file/hung_calls.h"
#include "pipeline/input/file/reader/checkpoint.h"
#include "pipeline/input/file/reader/config.h"
#include "pipeline/input/file/reader/line_buffer.h"
#include "pipeline/input/file/reader/line_record.h"
#include "pipeline/input/file/reader/recycle_list.h"
#include "pipeline/input/file/reader/row_writer.h"
#include "pipeline/input/file/reader/watermark.h"
#include "pipeline/running_pipeline_pool.h"

namespace quorvand::pipeline::input::file::reader {

// The counter "file_input_read_bytes": bytes handed out in events.
core::metrics::Counter* ReadBytes();
// The counter "file_input_ack_write_failures": failed position writes.
core::metrics::Counter* AckWriteFailures();

// The FNV-1a 64 hash of `data`: the file checksum over its first
// ChecksumSize bytes, and the prefix checksum over the bytes before a
// position.
uint64_t Checksum(std::string_view data) noexcept;

// The value of Reader::state(): where the last pull ended.
enum ReadState : int32_t {
  kReadLine = 0,       // a line was read
  kReadAtEnd = 1,      // the end of the file was reached
  kReadExhausted = 2,  // the file is exhausted (stale handle)
};

class Reader;

namespace detail {
// The reader whose acknowledgement batch the calling task has open; looked
// at several times per line, so read in line rather than through a call.
inline thread_local const Reader* batchOwner = nullptr;
}  // namespace detail

inline pipeline::Event*& eventLink(pipeline::Event* ev) noexcept { return ev->PoolNext(); }

// Events given back to the free lists of all readers of the process and not
// yet taken again, at the most; past it a given-back event is freed. A
// reader takes its list when it reads again: while hundreds of files wait
// for one output (a catch-up), what each had out comes back to its list and
// would stay there, up to an output's queue per file. A busy file takes its
// list again long before this fills.
inline constexpr int64_t kMaxFreeEvents = 16384;

// Makes a reader of `file` for the output that Initialize will name. Applies
// the configuration's defaults, defaults the annotations' Source to the
// file's path and Type to "log", adds the verbose level's fields to `fields`
// (made when null; the caller's set is extended, not copied) and gives the
// reader the id "file/<dev>/<inode>/<parent>#<n>" (upper-case hexadecimal, n
// a process-wide sequence from 1), which every event carries as its AckID.
// Reads nothing and never fails. `ackdb` must not be null.
std::shared_ptr<Reader> New(std::shared_ptr<file::File> file, db::FileAckDB* ackdb,
                            std::shared_ptr<pipeline::EventFields> fields, pipeline::EventAnnotations annotations,
                            const Config& cfg);
// The same with a store the reader holds until its memory goes (after the
// last event it made), so that no write can reach a store that is gone.
std::shared_ptr<Reader> New(std::shared_ptr<file::File> file, std::shared_ptr<db::FileAckDB> ackdb,
                            std::shared_ptr<pipeline::EventFields> fields, pipeline::EventAnnotations annotations,
                            const Config& cfg);

class Reader final : public pipeline::Input,
                     public pipeline::AckWaiter,
                     public pipeline::AckPersister,
                     public pipeline::AckBatcher,
                     public pipeline::AckRunSource,
                     public pipeline::PolledInput,
                     private pipeline::EventPool,
                     private RowWriter::Owner {
 public:
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // ---- pipeline::Input ------------------------------------------------------

  // "file".
  std::string Name() const override { return "file"; }

  // Binds the reader to ctx.OutputName (outputs whose name begins with
  // "elasticsearch" get "log.file.path" in the base fields and "log.offset"
  // per event), takes ctx's clock as its time source, finds the watermark of
  // the file and output, and decides the start position: the stored row
  // when the file still holds its content, the watermark's position when a
  // reader of this process got further, else 0 (its row handed to the
  // saver, never waited for: a failed write is told and tried again).
  // Returns Polling, MaxPolling = 8 x Polling and the annotations. Fails
  // when the file's size cannot be read or when seeking to 0 fails; the
  // reader must not be used then. Called once.
  core::Result<std::shared_ptr<const pipeline::PipelineConfiguration>> Initialize(
      const pipeline::Context& ctx) override;

  // The pull step: the next line as an event, or no event and a state error
  // (see the file comment). ctx's Closing, Draining and ReadOn steer it:
  // closing without draining reads nothing (forces a position write, then
  // ErrWaiting until everything is acknowledged or AckWait has passed, then
  // ErrNoData); a drain reads to the end, then waits the same way, and reads
  // on when the file was deleted or the wait ended with lines unacknowledged.
  // A file found shorter than the read position at its end, and shorter
  // than it was at the last look, is restarted at 0 ("File truncated from
  // <pos> to <size> bytes. Restarting from beginning."); one that reports
  // less than it returns (a /proc file) is not. Every read of new data
  // compares the lines handed out last (line_record.h), whether the reader
  // is at the end or behind, and so does a look at the same size once the
  // modification time moved, and so does the read after lines went out of a
  // buffer filled before the file moved (line_buffer.h): lines found
  // truncated and written again restart it at 0 ("<path> was truncated and
  // written again; reading it from its start", a few a minute per input);
  // only the last lines rewritten are read again from the first of them.
  // Runs of NUL bytes are
  // no events: at the end of the file they are taken as not yet written (the
  // reader waits at their start until the size or the modification time
  // moves, or a byte is written at it), inside it they are skipped with a
  // limited warning, a hole stepped over without reading it. The event's message is a copy of the line; its
  // base fields are the reader's shared set.
  core::Result<std::unique_ptr<pipeline::Event>> Next(const pipeline::Context& ctx) override;

  // ---- owner operations -------------------------------------------------------

  // Whether the reader still waits for acknowledgements: something read is
  // unacknowledged and no more than AckWait has passed since the first call.
  // Past AckWait with lines outstanding it answers false and logs "pipeline
  // did not acknowledge latest pos=<read>, latest ack=<acked> after
  // <elapsed>" followed by the file's path and what becomes of those lines:
  // at Debug while the file is there (its next reader starts at the
  // acknowledged position), as a warning once per reader, limited per input
  // (Config::AckWaits), when it was removed.
  bool IsWaiting();
  // The file is exhausted (stale network file handle).
  bool IsExhausted() const noexcept { return state_.load(std::memory_order_acquire) == kReadExhausted; }
  // The read position: the end of the last line handed out.
  int64_t ReadPos() const noexcept { return pos_.load(std::memory_order_acquire); }
  // Where the last pull ended (ReadState).
  int32_t state() const noexcept { return state_.load(std::memory_order_acquire); }
  // The owner is done with the file: later reads (if any) use a fresh
  // buffer from the read position, the position is handed to the saver now
  // (not waited for), and the row is written as settled once everything
  // read is acknowledged.
  void MarkFinished();
  // Lets a draining reader read again up to the file's current end.
  void ReadToCurrentEnd() noexcept { drainEnd_.store(false, std::memory_order_release); }

  // ---- acknowledgements and position writes -------------------------------------

  // Everything read is acknowledged (read position at or below the
  // acknowledged position).
  bool IsFullyAcked() override;
  // Forces a write of the acknowledged position (persistAcked).
  void PersistAckState() override { persistAcked(); }
  // pipeline::AckBatcher, from the task that calls Next: acknowledgements
  // that run on it in between are recorded at EndAckBatch, in read order
  // of arrival, under one checkpoint lock and one watermark lock.
  void BeginAckBatch() noexcept override;
  void EndAckBatch() noexcept override;
  // pipeline::AckRunSource: acknowledgements that run on another task
  // within its AckRun (pipeline/ack_run.h) are recorded when the run ends,
  // under one checkpoint lock and one watermark lock.
  void RecordAckRun(pipeline::AckRunNotes& notes) noexcept override;
  // Forces a write of the current acknowledged position; nothing before the
  // start position is set, nothing while the reader does not own its
  // watermark. A failure is counted and logged, not returned. `wait`: until
  // the row is written (during a stop, at most until its deadline); else
  // the row is handed to the saver and the caller goes on, as a task that
  // reading waits on must (the disk may hang).
  void persistAcked(bool wait = true);
  // The acknowledged position; -1 before Initialize.
  int64_t AckedPos() const noexcept { return posAck_.load(std::memory_order_acquire); }
  // The events the reader made and has not freed, out or in its pool, as
  // of its last take of the given-back ones (read task only; for tests).
  size_t OwnedEvents() const noexcept { return events_; }
  // Marks the row settled and forces a write, so it is written in state 2;
  // the write is handed to the saver, not waited for.
  void Settle();
  // Whether the acknowledged position and the row state a write would carry
  // now are both written already.
  bool Persisted();

  // ---- start position, checksums and watermarks ---------------------------------

  // The file checksum (FNV-1a 64 of the first ChecksumSize bytes); 0 while
  // the file is shorter or they were not read yet.
  uint64_t Checksum() const noexcept { return checksum_.load(std::memory_order_acquire); }
  // Restarts the file at 0: writes 0 with the checksum of the file as it is
  // now, seeks to 0, forgets what is buffered and outstanding (later
  // acknowledgements of earlier lines are ignored) and takes a new
  // watermark generation. Returns the write or seek error; the positions
  // are then unchanged.
  core::Result<void> StartOver();
  // Gives up the watermark (a new generation when the reader still owned
  // it) and stops writing; acknowledgements then only raise AckedPos.
  void Retire();
  bool Retired() const noexcept { return retired_.load(std::memory_order_acquire); }
  // The file is gone from every name and read to its end: retires the
  // reader and deletes the file's row for the output where the store can
  // (db::RowRemoval), so that a file that later gets the same identity
  // (a freed inode is handed out again) and the same first bytes is read
  // from its start, not from this file's position. Returns the store's
  // error; the reader is retired either way.
  core::Result<void> Forget();
  // Whether the reader no longer owns its file's row and watermark:
  // superseded by a newer generation, retired, or evicted from the
  // watermark store while someone else wrote the row.
  bool Orphaned();
  // After a drain reached the end of the file: whether the file's size now
  // differs from the read position (or cannot be read). False otherwise.
  bool StoppedShort();

  // ---- identity -------------------------------------------------------------------

  // "file/<dev>/<inode>/<parent>#<n>": every event's AckID.
  const std::string& id() const noexcept { return id_; }
  const std::shared_ptr<file::File>& File() const noexcept { return file_; }
  const Config& config() const noexcept { return cfg_; }
  // The reader's watermark generation (test and diagnostics).
  uint64_t generation() const noexcept { return generation_.load(std::memory_order_acquire); }

 private:
  friend std::shared_ptr<Reader> New(std::shared_ptr<file::File>, db::FileAckDB*, std::shared_ptr<pipeline::EventFields>,
                                     pipeline::EventAnnotations, const Config&);
  friend std::shared_ptr<Reader> New(std::shared_ptr<file::File>, std::shared_ptr<db::FileAckDB>,
                                     std::shared_ptr<pipeline::EventFields>, pipeline::EventAnnotations, const Config&);
  friend class ackPayload;

  Reader(std::shared_ptr<file::File> file, db::FileAckDB* ackdb, std::shared_ptr<pipeline::EventFields> fields,
         pipeline::EventAnnotations annotations, const Config& cfg);
  ~Reader() override;

  // ---- lifetime: the handle and the payloads keep the memory -------------------
  // The last std::shared_ptr is gone: ignore acknowledgements from now on.
  void detach();
  void unref() noexcept;
  ackPayload* acquirePayload();
  // acquirePayload with the task's own list empty: the shared list, else a
  // new payload.
  ackPayload* acquireMorePayloads();
  void recycle(ackPayload* p) noexcept;
  // Events: each line's event is a recycled one once the reader made a few
  // (kEventPool); an event deleted by its last owner comes back here.
  pipeline::Event* acquireEvent();
  pipeline::Event* acquireMoreEvents();
  void Recycle(pipeline::Event* ev) noexcept override;
  [[gnu::noinline]] void clearKeepingOwnFields(pipeline::Event* ev) noexcept;
  // At the end of the file: frees the free events and payloads.
  void trimEvents() noexcept;
  // Takes what was given back to freeEvents_ (null when nothing), its last
  // event in `last`, off the process-wide count of free events.
  pipeline::Event* takeGivenEvents(pipeline::Event*& last) noexcept;
  void trimPayloads() noexcept;
  // Frees an event of the reader for good.
  void destroy(pipeline::Event* ev) noexcept;
  void reportReadBytes();
  core::Clock& clock() const noexcept { return *clock_.load(std::memory_order_acquire); }

  // ---- reading (reader.cpp) ---------------------------------------------------------
  struct lineResult {
    std::string_view line;
    lineBuffer::Status status = lineBuffer::Status::kLine;
    std::optional<core::Error> err;
    // The line is the gathering buffer's content (moved into the event).
    bool gathered = false;
  };
  lineResult readLine();
  lineResult cut(std::string_view line, lineBuffer::Status status, bool gathered);
  void gatherChecksum(std::string_view line);
  void publishHead();
  std::unique_ptr<pipeline::Event> makeEvent(const lineResult& r, int64_t start);
  core::Result<std::unique_ptr<pipeline::Event>> readFailed(const pipeline::Context& ctx, const core::Error& err);
  // A piece of an over-long line was handed out: warned a few times a
  // minute, the rest summed up.
  [[gnu::cold]] void noteLongLine();
  void ensureBuffer();
  // At the end of the file and the file no longer than that (or waiting
  // at a run of NUL bytes that reaches the end, and nothing written at its
  // start yet): the pull ends there without a read. `size` is the size it
  // saw, -1 when it did not look. Sets rewrittenInPlace_ when the
  // modification time moved at the same size and the lines handed out last
  // changed.
  bool quietAtEnd(int64_t& size);
  // The one check (line_record.h) of `rec` against the file's bytes now,
  // read from the record's first line; kSame when they cannot be read.
  // `whole`: every line of the record compared, not its newest first.
  recordCheck checkInFile(const lineRecord& rec, bool whole) const;
  // What the check found changed: the last lines rewritten are read again
  // from the first changed one; a truncation that writing has covered up
  // again is warned (through the input's limiter) and read from 0.
  core::Result<void> readAgain(const recordCheck& c);
  // A slice that begins with a NUL byte, or follows a run of them: true
  // when it is all NUL (held in the run, no event); else the run's bytes
  // are skipped (warned) and `r` and `start` cut past them.
  bool nulRun(lineResult& r, int64_t& start);
  // The run of NUL bytes reaches the end of the file of `size` bytes: wait
  // at its start.
  void waitAtHole(int64_t size, const struct timespec& mtime);
  // Rows of older versions, which keep no record of lines: the end of the
  // file's first line (after its first newline when that lies in the first
  // kHeadScan bytes, else kHeadScan bytes, else -1), and the checksum of
  // the bytes those rows kept before `pos` (invalid when there are none).
  struct olderSpan {
    int64_t from = 0;
    int64_t to = 0;
    uint64_t sum = 0;
    bool valid() const noexcept { return to > from; }
  };
  int64_t findFloor() const;
  olderSpan olderRowSpan(int64_t pos, int64_t floor) const;

  // ---- acknowledgements (reader_ack.cpp) ----------------------------------------
  static void ackPos(const pipeline::AckValue& data);
  // An acknowledgement of a live reader outside the read task's batch
  // (ackPos records those within it).
  void onAck(ackPayload* p);
  // Records the checkpoint's new position `pos`, reached by a line of
  // generation `gen`, with the record of its lines, under the watermark's
  // mutex (taken here).
  void recordAdvance(int64_t pos, uint64_t gen, const sharedRecord& rec);
  // Records the acknowledgements of the batch (read task).
  void flushBatch() noexcept;
  // Marks the payloads acknowledged under the checkpoint's mutex (held by
  // the caller) and advances once; the new position, when it moved, and
  // its generation go to `moved`.
  template <typename Payloads>
  bool markRunLocked(const Payloads& payloads, checkpoint::advance& moved, uint64_t& movedGen);
  // Whether the calling task is in this reader's batch.
  bool inBatch() const noexcept { return detail::batchOwner == this; }
  // `rec`, when given, is the record of the lines that end at `pos`.
  void recordPos(int64_t pos, uint64_t gen, bool force, const sharedRecord* rec = nullptr);
  // Under the watermark's mutex.
  void record(int64_t pos, uint64_t gen, bool force, const sharedRecord* rec);
  db::RowState rowState(bool completing) const;
  db::RowState openState() const;
  // Under the watermark's mutex: the next unforced write is due `after`
  // (kStartWriteInterval at most in the first interval after the start).
  void armWriteTimer(core::Duration after);
  // The interval between unforced writes now.
  core::Duration writeInterval() const;
  // Under the watermark's mutex: the trailing write comes one interval
  // from now unless a write comes first (cancelTrailingTimer).
  void armTrailingTimer();
  void cancelTrailingTimer();
  // The trailing timer of sequence `seq` fired (on the clock's task).
  void onTrailingTimer(uint64_t seq);
  // Under the watermark's mutex: writes the acknowledged position when no
  // write followed the acknowledgements that raised it.
  void trailingWriteLocked();
  // RowWriter::Owner: the sums a row carries, the retry of a failed write
  // (the next comes after half an interval, and at the latest with the
  // trailing write unless that one failed), and the reference a queued
  // save holds.
  std::pair<uint64_t, uint64_t> RowSums(int64_t pos) override;
  void RetryRow(bool trailing) override;
  void HoldForSave() override { refs_.fetch_add(1, std::memory_order_relaxed); }
  void ReleaseForSave() override { unref(); }
  // Under headMu_: the checksum of the first bytes up to `pos` (0 when
  // they are not kept).
  uint64_t prefixAtLocked(int64_t pos) const;
  void notePendingOverflow();
  bool replaced(uint64_t gen) const;

  // ---- start position and watermarks (reader_position.cpp) ------------------------
  struct startDecision {
    bool startOver = false;
    // The row was reset (handed to the saver) on the way.
    bool reset = false;
    int64_t start = 0;
    int64_t storedPos = 0;
    uint64_t storedChecksum = 0;
    db::RowState storedState = db::RowState::kUnknown;
    // The record of the lines that end at the start, and whether the start
    // moved back to lines found rewritten (the row is written again).
    lineRecord rec;
    bool rewound = false;
  };
  core::Result<void> setPos();
  // The acknowledged position, and its record, of the watermark of the
  // name the file was read under before (file::File::HandedFrom).
  struct handedMark {
    int64_t pos = 0;
    sharedRecord rec;
  };
  // Under the watermark's mutex; `handedFrom`: the earlier name's watermark,
  // looked at before that mutex was taken.
  core::Result<startDecision> loadAndSeekPos(const std::optional<handedMark>& handedFrom);
  core::Result<void> restart() { return restartAt(0, {}); }
  // Reads on from `at` (0: from the start, a new checksum of the first
  // bytes), where `kept` is the record of the lines before it: the row goes
  // back to `at` when it lies beyond, and lines read before now are no
  // longer waited for.
  core::Result<void> restartAt(int64_t at, const lineRecord& kept);
  core::Result<uint64_t> loadFileChecksum();
  uint64_t prefixChecksum();
  core::Result<uint64_t> checksumUpTo(int64_t p);
  core::Result<void> prepareChecksum(int64_t p);
  core::Result<void> seek(int64_t p);
  // Whether the byte before `p` is not a newline: `p` lies inside a line.
  bool insideLine(int64_t p) const;
  bool reclaim();
  core::Result<bool> rowNotAsLastWritten();
  void dropChecksumState();

  // ---- state ------------------------------------------------------------------------
  const Config cfg_;
  std::shared_ptr<const pipeline::EventAnnotations> annotations_;
  const std::string id_;
  const std::shared_ptr<file::File> file_;
  db::FileAckDB* const ackdb_;
  // Holds the store when the reader was made with a shared one.
  std::shared_ptr<db::FileAckDB> ackdbShare_;
  std::shared_ptr<pipeline::EventFields> fields_;
  core::log::Logger logger_;
  // The time source: the real clock until Initialize takes the pipeline's.
  std::atomic<core::Clock*> clock_;

  // Read task only.
  // Each pull is a call into the file system, told when one is held.
  CallWatch calls_{"", "a read", "this file is read no further"};
  std::unique_ptr<lineBuffer> reader_;
  // Where a buffer made later starts reading.
  int64_t startOffset_ = 0;
  uint64_t fillsSeen_ = 0;
  pipeline::Time lineTime_{};
  // An over-long line being gathered across reads; made when one comes (a
  // quiet reader holds no room for it).
  std::unique_ptr<pipeline::MessageBytes> gather_;
  bool gathering_ = false;
  // The remainder of a cut line not handed out yet (rest_[restOff_...]).
  std::string rest_;
  size_t restOff_ = 0;
  lineBuffer::Status restStatus_ = lineBuffer::Status::kLine;
  // The file's first bytes while fewer than ChecksumSize were read.
  std::unique_ptr<std::string> checksumBuffer_;
  bool reachedEnd_ = false;
  // The size and modification time at the last look (size -1: none yet),
  // and whether the file reported a size below what it returned (then it
  // is never restarted for that, and no anchors are compared).
  int64_t lastSize_ = -1;
  struct timespec lastMtime_ {};
  bool sizeBelow_ = false;
  // What the check found at the end, at the same size (kSame: nothing).
  recordCheck rewrittenInPlace_;
  // A run of NUL bytes being read through: where it starts and its bytes
  // so far (the read position stays at its start).
  int64_t nulStart_ = 0;
  int64_t nulLen_ = 0;
  // Where a run's first bytes were read again from the file (not taken
  // from what an earlier read left buffered); -1: nowhere.
  int64_t nulFreshAt_ = -1;
  // The file holds no data past the run (SEEK_DATA): it reaches the end.
  bool nulToEnd_ = false;
  // A slice cut past the NUL bytes that began it, when it was gathered.
  std::string nulCut_;
  // Waiting at a run of NUL bytes that reached the end (-1: not): its
  // start and the size and modification time then.
  int64_t holeAt_ = -1;
  int64_t holeSize_ = 0;
  struct timespec holeMtime_ {};
  // Warnings of runs of NUL bytes skipped; made at the first.
  std::unique_ptr<pipeline::ReportLimiter> holes_;
  bool readsOn_ = false;
  int drainReadFailures_ = 0;
  bool toldPending_ = false;
  bool warnedPending_ = false;
  std::string outputName_;
  bool esOutput_ = false;
  bool verboseOffset_ = false;
  // Either of the two: lines carry a field set of their own (one test per
  // line in makeEvent and Recycle rather than two).
  bool ownFields_ = false;
  // Payloads and events free for reuse, taken by the read task only.
  ackPayload* localFree_ = nullptr;
  pipeline::Event* localEvents_ = nullptr;
  size_t events_ = 0;
  // Payloads made so far (read task only): up to kPayloadPool are made
  // before the shared free list is taken, so that each take finds a run of
  // them rather than one per line.
  size_t payloads_ = 0;
  // Bytes handed out and not yet added to ReadBytes().
  int64_t unreportedBytes_ = 0;
  // Payloads acknowledged within the open batch, in order of arrival.
  std::vector<ackPayload*> batch_;

  // Shared with the owner and the acknowledgement tasks.
  std::atomic<int64_t> pos_{0};
  std::atomic<int64_t> posAck_{-1};
  std::atomic<uint64_t> checksum_{0};
  // The file's first bytes, for the checksum of a position inside them
  // while the file checksum is not known; dropped once it is. Guarded by
  // headMu_, never held across a write (a shared pointer rather
  // than std::atomic<std::shared_ptr>: libstdc++ 12 releases that one's
  // internal lock after a load with a relaxed store, so on weakly ordered
  // CPUs a load racing a store may pair the new pointer with the old count).
  std::shared_ptr<const std::string> head_;
  mutable std::mutex headMu_;  // guards head_
  std::atomic<int32_t> state_{kReadLine};
  std::atomic<bool> drainEnd_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> dropBuffer_{false};
  std::atomic<int64_t> waitingStart_;
  // The close's give-up on a removed file was told (once per reader).
  std::atomic<bool> ackWaitTold_{false};
  std::atomic<bool> settled_{false};
  std::atomic<bool> retired_{false};
  std::atomic<uint64_t> generation_{0};
  std::shared_ptr<watermark> watermark_;

  checkpoint cp_;

  // Guarded by the watermark's mutex: the record of the lines that end at
  // the acknowledged position (empty when not known), which every write of
  // that position carries.
  sharedRecord ackedRecord_;
  // When Initialize ran (on its clock); written before any acknowledgement.
  core::SteadyTime startedAt_{};
  // Guarded by the watermark's mutex: whether a write was attempted yet,
  // and the timer that marks the next unforced write due.
  bool writeAttempted_ = false;
  uint64_t writeTimer_ = 0;
  // Acknowledgements raised the position since the last write attempt,
  // and the timer that writes it should nothing else (its sequence: an
  // older timer that fires does nothing).
  bool pendingWrite_ = false;
  uint64_t trailTimer_ = 0;
  uint64_t trailSeq_ = 0;
  // What the trailing timer reaches the reader through; cleared (under its
  // mutex, which a running timer holds) when the reader is detached.
  struct trailGuard {
    std::mutex mu;
    Reader* reader = nullptr;
  };
  std::shared_ptr<trailGuard> trail_;
  // Set by the timer once AckWriteInterval has passed since the last
  // attempt (half of it after a failure); shared with the timer, which may
  // fire after the reader is gone.
  std::shared_ptr<std::atomic<bool>> writeDue_;

  // A write was due to carry state 2: every later one carries it too.
  std::atomic<bool> wroteSettled_{false};

  // Every write of the reader's row.
  RowWriter rows_;

  // Lifetime: 1 for the handle plus one per payload object and per event
  // of the reader in existence.
  std::atomic<int64_t> refs_{1};
  std::atomic<bool> detached_{false};
  // Payloads given back by their last reference and events given back by
  // their last owner; closed once detached.
  // On lines of their own: the output's acknowledging task gives back to
  // them while the read task takes from them and writes the fields above.
  alignas(64) recycleList<ackPayload, &ackPayload::freeLink> freeList_;
  alignas(64) recycleList<pipeline::Event, &eventLink> freeEvents_;
  // Events given back while the process's free lists were full, which the
  // giver freed: the read task takes them off events_ at its next take.
  std::atomic<size_t> droppedElsewhere_{0};

  // Read task only: the record of the last lines handed out, which the
  // line buffer's next read of new data compares. Last, out of the way of
  // the fields every pull reads: a line touches its pending entry alone.
  handedRecord handed_;
  // Read task only: the line being handed out in pieces, so that its
  // entry in the record grows with each piece.
  gatheredLine gathered_;
  // Read task only: the reader started inside a line (after a piece of
  // it), whose rest, handed out next, is no evidence in the record.
  bool midLine_ = false;
};

inline checkpoint* ackPayload::cp() const noexcept { return &owner_->cp_; }

namespace detail {
// Resets the process-wide sequence of reader ids (tests).
void ResetReaderSequenceForTest();
}  // namespace detail

}  // namespace quorvand::pipeline::input::file::reader
