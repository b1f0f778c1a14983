// Construction, initialisation and the pull step of the line reader.
#include "pipeline/input/file/reader/reader.h"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/syserr.h"
#include "core/text/text.h"
#include "pipeline/errors.h"
#include "pipeline/report_limiter.h"
#include "pipeline/stop.h"
#include "core/fnv.h"

namespace quorvand::pipeline::input::file::reader {

namespace {

std::atomic<uint64_t>& readerSequence() {
  static std::atomic<uint64_t> seq{0};
  return seq;
}

// After this many read errors in a row a closing reader gives up.
constexpr int kMaxDrainReadFailures = 20;

// Bytes read are added to the shared counter at least this often, at every
// buffer refill, and whenever the reader reaches the end of the file or fails.
constexpr int64_t kReadBytesBatch = 64 * 1024;

constexpr int64_t kNotAsked = INT64_MIN;

std::string_view baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || path.size() == 1) return path;
  return path.substr(slash + 1);
}

}  // namespace

namespace detail {
void ResetReaderSequenceForTest() { readerSequence().store(0); }
}  // namespace detail

core::metrics::Counter* ReadBytes() {
  static core::metrics::Counter* c = core::metrics::GetCounter(
      "file_input_read_bytes", "Total bytes read from log files by the file input across all watched files, process-wide.");
  return c;
}

core::metrics::Counter* AckWriteFailures() {
  static core::metrics::Counter* c = core::metrics::GetCounter(
      "file_input_ack_write_failures", "Number of failed writes of a file's acknowledged position to the ack database.");
  return c;
}

uint64_t Checksum(std::string_view data) noexcept { return core::Fnv1a64(data); }

// ---- construction and lifetime ---------------------------------------------------

std::shared_ptr<Reader> New(std::shared_ptr<file::File> file, db::FileAckDB* ackdb,
                            std::shared_ptr<pipeline::EventFields> fields, pipeline::EventAnnotations annotations,
                            const Config& cfg) {
  Reader* r = new Reader(std::move(file), ackdb, std::move(fields), std::move(annotations), cfg);
  // The memory stays while events of the reader are alive; dropping the last
  // handle only detaches it.
  return std::shared_ptr<Reader>(r, [](Reader* x) { x->detach(); });
}

std::shared_ptr<Reader> New(std::shared_ptr<file::File> file, std::shared_ptr<db::FileAckDB> ackdb,
                            std::shared_ptr<pipeline::EventFields> fields, pipeline::EventAnnotations annotations,
                            const Config& cfg) {
  db::FileAckDB* raw = ackdb.get();
  Reader* r = new Reader(std::move(file), raw, std::move(fields), std::move(annotations), cfg);
  r->ackdbShare_ = std::move(ackdb);
  return std::shared_ptr<Reader>(r, [](Reader* x) { x->detach(); });
}

static std::string makeID(const file::File& f) {
  uint64_t seq = readerSequence().fetch_add(1, std::memory_order_relaxed) + 1;
  return fmt::format("file/{:X}/{:X}/{:X}#{}", f.ID.Dev, f.ID.Inode, f.ID.ParentDirHash, seq);
}

Reader::Reader(std::shared_ptr<file::File> file, db::FileAckDB* ackdb, std::shared_ptr<pipeline::EventFields> fields,
               pipeline::EventAnnotations annotations, const Config& cfg)
    : cfg_(cfg.WithDefaults()),
      id_(makeID(*file)),
      file_(std::move(file)),
      ackdb_(ackdb),
      fields_(std::move(fields)),
      logger_(core::log::ForName("quorvand/pipeline/input/file")
                  .WithPrefix(fmt::format("{}({}) - ", id_, baseName(file_->Path)))),
      clock_(&core::RealClock()),
      waitingStart_(kNotAsked),
      trail_(std::make_shared<trailGuard>()),
      writeDue_(std::make_shared<std::atomic<bool>>(false)),
      rows_(ackdb_, *file_, outputName_, logger_, cfg_.SaveFailures.get(), *this) {
  trail_->reader = this;
  calls_.Name(file_->Path);
  if (annotations.Source.empty()) annotations.Source = file_->Path;
  if (annotations.Type.empty()) annotations.Type = "log";
  annotations_ = std::make_shared<const pipeline::EventAnnotations>(std::move(annotations));
  if (!fields_) fields_ = std::make_shared<pipeline::EventFields>();
  if (cfg_.VerboseLevel >= 2) {
    fields_->V.insert_or_assign("file_dev", file_->ID.Dev);
    fields_->V.insert_or_assign("file_iNode", file_->ID.Inode);
    fields_->V.insert_or_assign("file_parent", file_->ID.ParentDirHash);
  }
  if (cfg_.VerboseLevel >= 1) fields_->V.try_emplace("file_path", file_->Path);
  verboseOffset_ = cfg_.VerboseLevel >= 3;
  ownFields_ = verboseOffset_ || esOutput_;
}

Reader::~Reader() = default;

namespace {
// Payloads a reader makes before it takes back given-back ones: an output
// that acknowledges at once gives back one per line, and taking them one
// by one would cost an exchange per line. Small, as every tailed file
// keeps its pool.
constexpr size_t kPayloadPool = 16;
// The same for events.
constexpr size_t kEventPool = 16;
// Events and payloads a reader keeps at the end of its file: none. A file
// that is merely tailed gets a line now and then, for which making an event
// costs less than a thousand quiet files holding a kilobyte each.
constexpr size_t kIdleEvents = 0;
constexpr size_t kIdlePayloads = 0;
// The free events of kMaxFreeEvents: counted up by the giver once its event is on a list, and down by the
// taker for each event it finds on the list it took, so the count stays
// exact however the two interleave.
std::atomic<int64_t>& freeEventCount() {
  static std::atomic<int64_t> n{0};
  return n;
}
template <class T>
void prefetchWhole(const T& o) noexcept {
  const auto* p = reinterpret_cast<const char*>(&o);
  for (size_t at = 0; at < sizeof(T); at += 64) __builtin_prefetch(p + at);
}
size_t countEvents(pipeline::Event* ev, pipeline::Event*& last) noexcept {
  size_t n = 0;
  last = nullptr;
  for (; ev != nullptr; ev = ev->PoolNext()) {
    last = ev;
    ++n;
  }
  return n;
}
}  // namespace

void Reader::detach() {
  // What was handed to the saver is written before the owner may let go
  // of the store (during a stop: until its deadline); nothing is handed
  // over afterwards, and a save under way is waited for.
  rows_.Wait();
  rows_.Close();
  detached_.store(true, std::memory_order_release);
  {
    // Waits for a trailing timer that is running; later ones find nobody.
    std::lock_guard lock(trail_->mu);
    trail_->reader = nullptr;
  }
  if (watermark_) {
    std::lock_guard wl(watermark_->mu);
    if (writeTimer_ != 0) clock().Unschedule(writeTimer_);
    writeTimer_ = 0;
    cancelTrailingTimer();
  }
  reportReadBytes();
  // Its summary now, and its timer stopped while the clock is still there.
  holes_.reset();
  // Without a handle nobody looks at the outstanding payloads again; their
  // references go back now, so that only events still alive keep the
  // memory.
  cp_.reset(generation_.load(std::memory_order_acquire));
  ackPayload* lists[] = {localFree_, freeList_.close()};
  localFree_ = nullptr;
  for (ackPayload* p : lists) {
    while (p != nullptr) {
      ackPayload* next = p->nextFree_;
      delete p;
      unref();  // never the last: the handle's own reference is still held
      p = next;
    }
  }
  pipeline::Event* given = freeEvents_.close();
  pipeline::Event* last = nullptr;
  freeEventCount().fetch_sub(static_cast<int64_t>(countEvents(given, last)), std::memory_order_relaxed);
  pipeline::Event* events[] = {localEvents_, given};
  localEvents_ = nullptr;
  for (pipeline::Event* ev : events) {
    while (ev != nullptr) {
      pipeline::Event* next = ev->PoolNext();
      destroy(ev);
      ev = next;
    }
  }
  unref();
}

void Reader::unref() noexcept {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

// The hand-outs run once per line, from Next alone: in line there for a
// free object on the task's own list, out of line for the others.
[[gnu::always_inline]] inline ackPayload* Reader::acquirePayload() {
  ackPayload* p = localFree_;
  if (p == nullptr) [[unlikely]] return acquireMorePayloads();
  localFree_ = p->nextFree_;
  p->nextFree_ = nullptr;
  p->acked = false;
  p->covered = false;
  p->refused = false;
  p->deferred = false;
  p->releasedDeferred = false;
  p->stream = nullptr;
  return p;
}

ackPayload* Reader::acquireMorePayloads() {
  if (payloads_ >= kPayloadPool) {
    localFree_ = freeList_.takeAll();
    if (localFree_ != nullptr) return acquirePayload();
  }
  refs_.fetch_add(1, std::memory_order_relaxed);
  ++payloads_;
  return new ackPayload(this);
}

void Reader::recycle(ackPayload* p) noexcept {
  // Given back on the read task within its batch (an output that
  // acknowledges within Publish): straight onto the task's own list,
  // without the shared list's compare-and-swap.
  if (inBatch() && !detached_.load(std::memory_order_relaxed)) {
    p->nextFree_ = localFree_;
    localFree_ = p;
    return;
  }
  if (freeList_.push(p)) return;
  delete p;
  unref();
}

[[gnu::always_inline]] inline pipeline::Event* Reader::acquireEvent() {
  pipeline::Event* ev = localEvents_;
  if (ev == nullptr) [[unlikely]] return acquireMoreEvents();
  localEvents_ = ev->PoolNext();
  ev->PoolNext() = nullptr;
  return ev;
}

pipeline::Event* Reader::acquireMoreEvents() {
  if (events_ >= kEventPool) {
    pipeline::Event* last = nullptr;
    localEvents_ = takeGivenEvents(last);
    if (localEvents_ != nullptr) return acquireEvent();
  }
  refs_.fetch_add(1, std::memory_order_relaxed);
  ++events_;
  pipeline::Event* ev = std::make_unique<pipeline::Event>().release();
  ev->SetPool(this);
  return ev;
}

pipeline::Event* Reader::takeGivenEvents(pipeline::Event*& last) noexcept {
  pipeline::Event* given = freeEvents_.takeAll();
  if (const size_t n = countEvents(given, last); n != 0) {
    freeEventCount().fetch_sub(static_cast<int64_t>(n), std::memory_order_relaxed);
  }
  events_ -= droppedElsewhere_.exchange(0, std::memory_order_relaxed);
  return given;
}

void Reader::trimEvents() noexcept {
  // A quiet file keeps no events, not a burst's worth: a thousand tailed
  // files would otherwise hold a thousand times a pool of 1 KiB events.
  pipeline::Event* last = nullptr;
  if (pipeline::Event* given = takeGivenEvents(last)) {
    last->PoolNext() = localEvents_;
    localEvents_ = given;
  }
  if (events_ <= kIdleEvents) return;
  // Everything given back is on the task's own list now.
  recycleList<pipeline::Event, &eventLink> none;
  events_ -= keepFree(localEvents_, none, kIdleEvents, [this](pipeline::Event* ev) { destroy(ev); });
}

void Reader::trimPayloads() noexcept {
  // As for events: a burst made up to a batch's worth of payloads (the
  // batch holds its acknowledged ones until it ends), which a quiet file
  // need not keep.
  if (payloads_ <= kIdlePayloads) return;
  payloads_ -= keepFree(localFree_, freeList_, kIdlePayloads, [this](ackPayload* p) {
    delete p;
    unref();  // never the last: the caller holds the reader
  });
}

void Reader::clearKeepingOwnFields(pipeline::Event* ev) noexcept {
  // Lines that carry a field set of their own keep it for the event's next
  // line when nothing else holds it (makeEvent empties it).
  std::shared_ptr<pipeline::EventFields> own;
  if (ev->EventFields.use_count() == 1) own = std::move(ev->EventFields);
  ev->ClearForReuse();
  if (own) ev->EventFields = std::move(own);
}

void Reader::Recycle(pipeline::Event* ev) noexcept {
  // Out of line with its field set held across the clear, so that the
  // usual line's clear needs no more registers than the event and reader.
  if (ownFields_) {
    clearKeepingOwnFields(ev);
  } else {
    ev->ClearForReuse();
  }
  // As for payloads: deleted on the read task within its batch.
  if (inBatch() && !detached_.load(std::memory_order_relaxed)) {
    ev->PoolNext() = localEvents_;
    localEvents_ = ev;
    return;
  }
  if (freeEventCount().load(std::memory_order_relaxed) >= kMaxFreeEvents) {
    droppedElsewhere_.fetch_add(1, std::memory_order_relaxed);
    destroy(ev);
    return;
  }
  if (!freeEvents_.push(ev)) {
    destroy(ev);
    return;
  }
  freeEventCount().fetch_add(1, std::memory_order_relaxed);
}

void Reader::destroy(pipeline::Event* ev) noexcept {
  ev->SetPool(nullptr);
  delete ev;
  unref();
}

void Reader::reportReadBytes() {
  if (unreportedBytes_ == 0) return;
  ReadBytes()->Add(unreportedBytes_);
  unreportedBytes_ = 0;
}

void ackPayload::Release() noexcept {
  // Acknowledged within the open batch of the read task, which is the task
  // here: the batch gives it back once it recorded the acknowledgement.
  if (owner_->inBatch() && deferred) {
    releasedDeferred = true;
    return;
  }
  // No event, snapshot or merge holds the payload any more. Acknowledged in
  // order, the ring has let it go already: no lock.
  if (popped.load(std::memory_order_acquire)) {
    by.Reset();
    owner_->recycle(this);
    return;
  }
  checkpoint* c = cp();
  if (c->heldHere()) {
    releaseLocked();
    return;
  }
  checkpoint::held lock(*c);
  releaseLocked();
}

void ackPayload::releaseLocked() noexcept {
  if (popped.load(std::memory_order_relaxed)) {
    giveBack();
  } else {
    // Still listed: its merge link still decides when its line is done.
    released = true;
  }
}

void ackPayload::giveBack() noexcept {
  released = false;
  by.Reset();
  owner_->recycle(this);
}

// ---- initialisation ----------------------------------------------------------------

core::Result<std::shared_ptr<const pipeline::PipelineConfiguration>> Reader::Initialize(
    const pipeline::Context& ctx) {
  outputName_ = ctx.OutputName;
  esOutput_ = outputName_.starts_with("elasticsearch");
  ownFields_ = verboseOffset_ || esOutput_;
  clock_.store(&ctx.GetClock(), std::memory_order_release);
  startedAt_ = clock().Steady();
  logger_.Debug().Printf("initializing for output {}", outputName_);
  watermark_ = WatermarkStore().Lookup(file_->ID, outputName_);
  if (auto r = setPos(); !r) return std::unexpected(r.error());
  if (auto sz = file_->Size(); sz) lastSize_ = *sz;
  ensureBuffer();
  auto conf = std::make_shared<pipeline::PipelineConfiguration>();
  conf->Polling = cfg_.Polling;
  conf->MaxPolling = 8 * cfg_.Polling;
  conf->Annotations = annotations_;
  if (esOutput_) fields_->V.insert_or_assign("log.file.path", file_->Path);
  return conf;
}

void Reader::ensureBuffer() {
  if (reader_) return;
  reader_ = std::make_unique<lineBuffer>(file_->Fd(), startOffset_,
                                         static_cast<size_t>(std::max(cfg_.BufferSize, kMinBufferSize)),
                                         pipeline::ReadPoolUsable());
  reader_->checkAgainst(sizeBelow_ ? nullptr : &handed_);
  fillsSeen_ = 0;
}

// ---- reading -----------------------------------------------------------------------

Reader::lineResult Reader::cut(std::string_view line, lineBuffer::Status status, bool gathered) {
  const size_t max = static_cast<size_t>(cfg_.MaxLineSize);
  if (line.size() <= max) return {line, status, std::nullopt, gathered};
  rest_.assign(line.substr(max));
  restOff_ = 0;
  restStatus_ = status;
  if (gathered) {
    gather_->resize(max);
    line = gather_->view();
  } else {
    line = line.substr(0, max);
  }
  return {line, lineBuffer::Status::kFull, std::nullopt, gathered};
}

// readLine and makeEvent run once per line, from Next alone: in line there,
// which saves two calls' register saves and the line's result passed
// through memory.
[[gnu::always_inline]] inline Reader::lineResult Reader::readLine() {
  const size_t max = static_cast<size_t>(cfg_.MaxLineSize);
  if (restOff_ < rest_.size()) {
    std::string_view r(rest_);
    r.remove_prefix(restOff_);
    if (r.size() > max) {
      restOff_ += max;
      return {r.substr(0, max), lineBuffer::Status::kFull, std::nullopt, false};
    }
    restOff_ = rest_.size();
    return {r, restStatus_, std::nullopt, false};
  }
  // Looked at before it is exchanged: a read-modify-write per line costs
  // more than the rest of this step.
  if (dropBuffer_.load(std::memory_order_acquire) && dropBuffer_.exchange(false, std::memory_order_acq_rel) &&
      reader_) {
    startOffset_ = reader_->offset();
    reader_.reset();
  }
  if (!reader_) {
    if (!finished_.load(std::memory_order_acquire)) return {{}, lineBuffer::Status::kError, core::Error("reader: not initialized")};
    ensureBuffer();
  }
  for (;;) {
    lineBuffer::Slice s = reader_->readSlice();
    if (s.status >= lineBuffer::Status::kError) [[unlikely]] {
      if (s.status == lineBuffer::Status::kRewritten) {
        gathering_ = false;
        return {{}, lineBuffer::Status::kRewritten, std::nullopt, false};
      }
      return {{}, lineBuffer::Status::kError, core::SysError("read", file_->Path, s.errnum)};
    }
    if (reader_->fills() != fillsSeen_) {
      // One time for every line of one read: they all arrived together.
      fillsSeen_ = reader_->fills();
      // The lines of the previous buffer are all handed out by now: the
      // shared counter never trails by more than the buffer being read.
      reportReadBytes();
      lineTime_ = clock().Now();
    }
    if (!gathering_) {
      // Most lines: whole and within the bound, handed out as they are.
      if (s.status == lineBuffer::Status::kLine && s.bytes.size() <= max) return {s.bytes, s.status, std::nullopt, false};
      if (s.status == lineBuffer::Status::kFull && s.bytes.size() < max) {
        if (!gather_) gather_ = std::make_unique<pipeline::MessageBytes>();
        gather_->assign(s.bytes);
        gathering_ = true;
        continue;
      }
      return cut(s.bytes, s.status, false);
    }
    gather_->append(s.bytes);
    if (s.status == lineBuffer::Status::kFull && gather_->size() < max) continue;
    gathering_ = false;
    return cut(gather_->view(), s.status, true);
  }
}

void Reader::publishHead() {
  auto head = std::make_shared<const std::string>(*checksumBuffer_);
  std::lock_guard lock(headMu_);
  head_.swap(head);
}

void Reader::gatherChecksum(std::string_view line) {
  const size_t size = static_cast<size_t>(cfg_.ChecksumSize);
  if (!checksumBuffer_) {
    checksumBuffer_ = std::make_unique<std::string>();
    // A checksum size may be configured far beyond what a file holds.
    checksumBuffer_->reserve(std::min<size_t>(size, 64 * 1024));
  }
  size_t room = size - std::min(size, checksumBuffer_->size());
  checksumBuffer_->append(line.substr(0, std::min(room, line.size())));
  if (!line.empty()) publishHead();
  if (checksumBuffer_->size() >= size) {
    // Positions are written with the checksum from now on (a save looks at
    // both under the same mutex), so the first bytes can go.
    std::shared_ptr<const std::string> head;
    {
      std::lock_guard lock(headMu_);
      checksum_.store(reader::Checksum(*checksumBuffer_), std::memory_order_release);
      head_.swap(head);
    }
    checksumBuffer_.reset();
  }
}

[[gnu::always_inline]] inline std::unique_ptr<pipeline::Event> Reader::makeEvent(const lineResult& r,
                                                                                int64_t start) {
  // A recycled event holds the base fields, annotations and AckID of its
  // last line: unless a pipe changed them, nothing is copied or counted.
  std::unique_ptr<pipeline::Event> ev(acquireEvent());
  ev->Time = lineTime_;
  if (ev->BaseFields != fields_) ev->BaseFields = fields_;
  if (ownFields_) {
    // The set the event had on its last line, when nobody else holds it
    // (Recycle kept it): emptied and refilled rather than made anew, which
    // cost the set, its entries and their release per line.
    std::shared_ptr<pipeline::EventFields>& own = ev->EventFields;
    if (own && own.use_count() == 1) {
      *own = pipeline::EventFields();
    } else {
      own = std::make_shared<pipeline::EventFields>();
    }
    if (verboseOffset_) own->V.insert_or_assign("file_offset", start);
    if (esOutput_) own->V.insert_or_assign("log.offset", start);
  }
  ev->RestoreAnnotations(*annotations_);
  if (r.gathered) {
    ev->Message = std::move(*gather_);
    // Long lines are rare: their room goes with them.
    gather_.reset();
  } else {
    ev->Message.assign(r.line);
  }
  ev->RestoreAckID(id_);
  ev->FileInfo = {file_->ID.Dev, file_->ID.Inode, start};
  return ev;
}

void Reader::noteLongLine() {
  // One warning per piece would be thousands for a file of gigabytes
  // without a newline, and one limiter per file thousands a minute for an
  // input of a thousand files: the input's limiter sums them up.
  if (!cfg_.LongLines->Admit(file_->Path, outputName_)) return;
  logger_.Warn().Printf("({}) line longer than {} bytes, splitting it into several events", outputName_,
                        cfg_.MaxLineSize);
}

core::Result<std::unique_ptr<pipeline::Event>> Reader::readFailed(const pipeline::Context& ctx,
                                                                   const core::Error& err) {
  if (core::ErrnoOf(err) == ESTALE) {
    logger_.Info().Printf("({}) stale NFS file handle, treating file as exhausted", outputName_);
    state_.store(kReadExhausted, std::memory_order_release);
    persistAcked();
    return std::unexpected(pipeline::ErrExhausted);
  }
  if (ctx.Closing) {
    if (++drainReadFailures_ < kMaxDrainReadFailures) {
      logger_.Warn().Printf("input received an error while draining file on closing, trying again: {}", err.Message());
      return std::unexpected(pipeline::ErrWaiting);
    }
    persistAcked();
    logger_.Warn().Printf("input received an error while draining file on closing: {}", err.Message());
    return std::unexpected(core::Error::Wrap(pipeline::ErrReadFailed.Message() + ": " + err.Message(),
                                             core::Error::Join({pipeline::ErrReadFailed, err})));
  }
  logger_.Debug().Printf("({}) read failed: {}", outputName_, err.Message());
  return std::unexpected(err);
}

core::Result<std::unique_ptr<pipeline::Event>> Reader::Next(const pipeline::Context& ctx) {
  CallWatch::Call call(calls_);
  // A closing pipeline decides on the acknowledged position: what its
  // batch holds counts.
  if (ctx.Closing && inBatch()) flushBatch();
  if (ctx.Closing && !ctx.Draining) {
    // Nothing more is read: a read-ahead's job and its duplicate of the
    // descriptor go now, not when the reader's memory does.
    if (reader_) reader_->stopReadAhead();
    reportReadBytes();
    persistAcked();
    return std::unexpected(IsWaiting() ? pipeline::ErrWaiting : pipeline::ErrNoData);
  }
  if (ctx.Draining && drainEnd_.load(std::memory_order_acquire) && !ctx.ReadOn && !readsOn_) {
    if (file_->Unlinked()) {
      readsOn_ = true;
    } else if (IsWaiting()) {
      return std::unexpected(pipeline::ErrWaiting);
    } else if (pos_.load(std::memory_order_acquire) <= posAck_.load(std::memory_order_acquire)) {
      return std::unexpected(pipeline::ErrNoData);
    } else {
      readsOn_ = true;
    }
  }

  // Looked at here first: a file being read is not at its end, and the
  // call would cost more than the look.
  if (state_.load(std::memory_order_relaxed) == kReadAtEnd) {
    int64_t size = -1;
    if (quietAtEnd(size)) {
      if (ctx.Closing && ctx.Draining) drainEnd_.store(true, std::memory_order_release);
      return std::unexpected(ctx.Closing && IsWaiting() ? pipeline::ErrWaiting : pipeline::ErrNoData);
    }
    // Grown since its end was read: the read of what is new compares the
    // lines handed out last (the line buffer's check). Written again to the
    // same size: told by the modification time.
    if (rewrittenInPlace_.verdict != recordCheck::kSame) {
      const recordCheck c = std::exchange(rewrittenInPlace_, recordCheck{});
      if (auto rr = readAgain(c); !rr) return std::unexpected(rr.error());
    }
  }

  for (int attempt = 0; attempt < 2; ++attempt) {
    int64_t start = pos_.load(std::memory_order_relaxed);
    lineResult r = readLine();
    if (r.err) {
      reportReadBytes();
      return readFailed(ctx, *r.err);
    }
    if (r.status == lineBuffer::Status::kRewritten) [[unlikely]] {
      // Found in lines handed out from a buffer filled before the file
      // moved: the verdict's kept lines are those of the record it compared.
      if (reader_->rewroteBehind()) handed_ = reader_->rewriteRecord();
      if (auto rr = readAgain(reader_->rewrite()); !rr) return std::unexpected(rr.error());
      continue;
    }
    drainReadFailures_ = 0;
    if (!r.line.empty() && (r.line[0] == '\0' || nulLen_ != 0)) [[unlikely]] {
      if (nulRun(r, start)) {
        if (!nulToEnd_) {
          // All of it NUL: no event; read on (not an attempt of its own).
          --attempt;
          continue;
        }
        // Nothing but NUL bytes from here to the end: the end.
        nulToEnd_ = false;
        r = lineResult{{}, lineBuffer::Status::kEOF, std::nullopt, false};
      }
    }
    if (r.status == lineBuffer::Status::kFull) noteLongLine();
    if (start == 0 || checksumBuffer_) gatherChecksum(r.line);

    if (r.status == lineBuffer::Status::kEOF && r.line.empty()) {
      reportReadBytes();
      state_.store(kReadAtEnd, std::memory_order_release);
      struct stat st {};
      if (::fstat(file_->Fd(), &st) != 0) {
        const core::Error err = core::SysError("stat", file_->Path, errno);
        if (core::ErrnoOf(err) == ESTALE) {
          logger_.Info().Printf("({}) stale NFS file handle on stat, treating file as exhausted", outputName_);
          state_.store(kReadExhausted, std::memory_order_release);
          persistAcked();
          return std::unexpected(pipeline::ErrExhausted);
        }
        logger_.Debug().Printf("file.Size failed. {}", err.Message());
        return std::unexpected(err);
      }
      const int64_t size = static_cast<int64_t>(st.st_size);
      logger_.Trace().Printf("size={}, fi.pos={}", size, start);
      if (nulLen_ != 0) {
        // NUL bytes up to the end: not written yet.
        waitAtHole(size, st.st_mtim);
      } else if (size < start) {
        // Shorter than before: truncated. A file that reports less than it
        // returns (a /proc file) and never fell is not, or it would be read
        // again and again; one that returns nothing before the position is
        // (lines read out of the buffer after a truncation and a regrowth
        // beyond the size looked at last).
        char last = 0;
        if (lastSize_ < 0 || size < lastSize_ ||
            (!sizeBelow_ && start > 0 && detail::Pread()(file_->Fd(), &last, 1, static_cast<off_t>(start - 1)) == 0)) {
          lastSize_ = size;
          logger_.Debug().Printf("File truncated from {} to {} bytes. Restarting from beginning.", start, size);
          if (auto rr = restart(); !rr) return std::unexpected(rr.error());
          continue;
        }
        if (!sizeBelow_) {
          logger_.Debug().Printf("{} reports {} bytes, below the position {} it returned: its size is not looked at", file_->Path, size, start);
          sizeBelow_ = true;
          reader_->checkAgainst(nullptr);
        }
      }
      const bool touched = st.st_mtim.tv_sec != lastMtime_.tv_sec || st.st_mtim.tv_nsec != lastMtime_.tv_nsec;
      lastSize_ = size;
      lastMtime_ = st.st_mtim;
      if (touched && size == start && nulLen_ == 0 && !sizeBelow_ && handed_.get().end() == start) {
        // Written since the last look at the end: the lines just handed out
        // may have waited in the buffer while a writer rewrote them at the
        // file's size (a second writer, a file written again alike), which
        // no later look at an unchanged size would see. Their newest lines
        // are compared, as a read of new data compares them.
        if (const recordCheck c = checkInFile(handed_.get(), /*whole=*/false); c.verdict != recordCheck::kSame) {
          if (auto rr = readAgain(c); !rr) return std::unexpected(rr.error());
          continue;
        }
      }
      reachedEnd_ = true;
      trimEvents();
      trimPayloads();
      if (ctx.Closing && ctx.Draining) drainEnd_.store(true, std::memory_order_release);
      break;
    }

    state_.store(kReadLine, std::memory_order_release);
    const int64_t length = static_cast<int64_t>(r.line.size());
    const int64_t end = start + length;
    // Only a whole line ends with its newline. Told by the status, not by
    // the line's last byte: a block read ahead was written on another core,
    // and that load would wait for its cache line before the copy asks.
    const bool piece = r.status != lineBuffer::Status::kLine;
    if (logger_.TraceEnabled()) logger_.Trace().Printf("sending event from pos={} event={}", start, r.line);
    // The line's entry of the record, from the bytes handed out (before the
    // event may take them): the next read compares it, and the position
    // written once it is acknowledged carries it.
    lineSum sum = gathered_.add(start, r.line);
    if (midLine_) [[unlikely]] {
      // The rest of a line begun before the start: its last bytes end
      // many lines alike, and prove nothing more than its first bytes do.
      sum.lenc &= ~lineSum::kContent;
      if (!piece) midLine_ = false;
    }
    std::unique_ptr<pipeline::Event> ev = makeEvent(r, start);
    // Counted in batches: one shared counter per line would cost as much as
    // the line's bookkeeping.
    unreportedBytes_ += length;
    if (unreportedBytes_ >= kReadBytesBatch) reportReadBytes();

    ackPayload* p = acquirePayload();
    p->pos = end;
    p->generation = generation_.load(std::memory_order_relaxed);
    p->piece = piece;
    // A payload from acquirePayload has no reference and is the read
    // task's alone.
    ev->SetAckFunc(&Reader::ackPos, pipeline::AckValue{pipeline::AckPayloadRef::Adopt(p), 0});
    handed_.push(sum);
    checkpoint::readResult reg = cp_.read(p, sum);
    if (reg.overflow) {
      notePendingOverflow();
      if (reg.adv.moved) recordPos(reg.adv.pos, p->generation, false, &reg.adv.rec);
    }
    pos_.store(end, std::memory_order_release);
    logger_.Trace().Printf("pos={}", end);
    return ev;
  }
  return std::unexpected(ctx.Closing && IsWaiting() ? pipeline::ErrWaiting : pipeline::ErrNoData);
}

bool Reader::nulRun(lineResult& r, int64_t& start) {
  const size_t lead = std::min(r.line.find_first_not_of('\0'), r.line.size());
  if (nulLen_ == 0 && start != nulFreshAt_ && reader_) {
    // A run begins: it is read again from the file first, as bytes
    // buffered by an earlier read may be zeros the writer has written
    // over since (a file truncated and written again, or a hole filled),
    // and that read compares the lines handed out before it. So is a run
    // that ends within the slice: the zeros before the bytes that follow
    // them may be the buffer's, the rest the file's now, and what is
    // skipped is never compared again.
    nulFreshAt_ = start;
    rest_.clear();
    restOff_ = 0;
    gathering_ = false;
    reader_->reset(start);
    return true;
  }
  if (lead == r.line.size()) {
    if (nulLen_ == 0) nulStart_ = start;
    nulLen_ += static_cast<int64_t>(lead);
    if (r.status == lineBuffer::Status::kLine || r.status == lineBuffer::Status::kEOF) return true;
    // No data past here in the file (a hole or a preallocated range up to
    // the end): nothing more to read through. A hole before data is
    // stepped over without reading it: a sparse file of terabytes costs a
    // seek, not a read of its zeros.
    const int64_t past = nulStart_ + nulLen_;
    const off_t data = ::lseek(file_->Fd(), static_cast<off_t>(past), SEEK_DATA);
    if (data < 0 && errno == ENXIO) {
      nulToEnd_ = true;
    } else if (data > static_cast<off_t>(past) && reader_) {
      nulLen_ += static_cast<int64_t>(data) - past;
      rest_.clear();
      restOff_ = 0;
      gathering_ = false;
      reader_->reset(static_cast<int64_t>(data));
    }
    return true;
  }
  const int64_t skipped = nulLen_ + static_cast<int64_t>(lead);
  start = (nulLen_ != 0 ? nulStart_ : start) + skipped;
  nulLen_ = 0;
  nulFreshAt_ = -1;
  if (lead != 0) {
    if (r.gathered) {
      nulCut_.assign(r.line.substr(lead));
      r.line = nulCut_;
      r.gathered = false;
    } else {
      r.line.remove_prefix(lead);
    }
  }
  if (!holes_) {
    holes_ = std::make_unique<pipeline::ReportLimiter>(logger_, clock(),
                                                       fmt::format("runs of NUL bytes skipped in {}", file_->Path));
  }
  if (holes_->Admit())
    logger_.Warn().Printf("skipped {} NUL bytes at offset {} of {}: a hole where nothing was written", skipped,
                          start - skipped, file_->Path);
  return false;
}

void Reader::waitAtHole(int64_t size, const struct timespec& mtime) {
  const int64_t at = nulStart_;
  nulLen_ = 0;
  // Dropped below: the next look reads the run from the file.
  nulFreshAt_ = at;
  holeAt_ = at;
  holeSize_ = size;
  holeMtime_ = mtime;
  rest_.clear();
  restOff_ = 0;
  gathering_ = false;
  if (reader_) reader_->reset(at);
  startOffset_ = at;
}

bool Reader::quietAtEnd(int64_t& seen) {
  // Only after a pull that ended at the end of the file, with nothing
  // buffered, cut or gathered: then the file's size alone tells whether a
  // read would find anything, and a quiet file costs one stat per poll
  // instead of a read and a stat. Anything else (new bytes, a shorter file,
  // a failed stat) goes the way of a read, which decides as it always did.
  if (state_.load(std::memory_order_relaxed) != kReadAtEnd || !reader_ || restOff_ < rest_.size() || gathering_ ||
      reader_->buffered() != 0 || dropBuffer_.load(std::memory_order_acquire)) {
    return false;
  }
  const int64_t pos = pos_.load(std::memory_order_relaxed);
  if (reader_->offset() != pos) return false;
  // A read that finds the file grown checks the record of the lines handed
  // out and pushes onto it and the checkpoint: on a host of quiet files
  // both are out of every cache by then, and the status call hides the
  // wait for them.
  prefetchWhole(handed_.held());
  prefetchWhole(cp_);
  struct stat st {};
  if (::fstat(file_->Fd(), &st) != 0) return false;
  // The read that follows, if any, takes this look as its own.
  reader_->noteState(st);
  const int64_t size = static_cast<int64_t>(st.st_size);
  seen = size;
  const bool touched = st.st_mtim.tv_sec != lastMtime_.tv_sec || st.st_mtim.tv_nsec != lastMtime_.tv_nsec;
  if (holeAt_ >= 0) {
    // NUL bytes up to the end: read again once something was written. A
    // writer through a shared mapping that never syncs moves neither the
    // size nor (after its first write to a page) the modification time, so
    // the run's first byte is looked at too: one byte per look.
    if (holeAt_ == pos && size == holeSize_ && st.st_mtim.tv_sec == holeMtime_.tv_sec &&
        st.st_mtim.tv_nsec == holeMtime_.tv_nsec) {
      char b = 0;
      if (detail::Pread()(file_->Fd(), &b, 1, static_cast<off_t>(holeAt_)) != 1 || b == '\0') return true;
    }
    holeAt_ = -1;
    return false;
  }
  if (size != pos) return false;
  if (touched) {
    lastMtime_ = st.st_mtim;
    // Written at the same size: the lines handed out last tell whether
    // it was written again.
    if (!sizeBelow_ && handed_.get().end() == pos) {
      if (const recordCheck c = checkInFile(handed_.get(), /*whole=*/true); c.verdict != recordCheck::kSame) {
        rewrittenInPlace_ = c;
        return false;
      }
    }
  }
  // What the output and the last batch gave back since the end was met,
  // and the room of the lines that waited for the record.
  trimEvents();
  trimPayloads();
  handed_.trim();
  // The room of a batch's acknowledgements, and of the checkpoint's ring
  // once nothing is outstanding, until lines come again.
  if (!inBatch() && batch_.empty() && batch_.capacity() != 0) std::vector<ackPayload*>().swap(batch_);
  cp_.dropRoomWhenEmpty();
  return true;
}

// ---- owner operations -----------------------------------------------------------------

bool Reader::IsWaiting() {
  const core::SteadyTime now = clock().Steady();
  const int64_t nowNs = now.time_since_epoch().count();
  int64_t startNs = kNotAsked;
  if (!waitingStart_.compare_exchange_strong(startNs, nowNs, std::memory_order_acq_rel)) {
    // startNs holds the time of the first question.
  } else {
    startNs = nowNs;
  }
  const int64_t read = pos_.load(std::memory_order_acquire);
  const int64_t acked = posAck_.load(std::memory_order_acquire);
  if (acked < 0 && read == 0) return false;
  // A line the output gave back is never acknowledged: waiting for it would
  // only hold the close for AckWait.
  if (cp_.refusedAny()) return false;
  const core::Duration elapsed(nowNs - startNs);
  if (acked < read && elapsed <= cfg_.AckWait) return true;
  if (elapsed > cfg_.AckWait && acked < read) {
    // The position kept is the acknowledged one: while the file is there,
    // whoever reads it next (a new reader of it, the next start) reads the
    // rest again. A removed file is read again by no one.
    const std::string waited = fmt::format("pipeline did not acknowledge latest pos={}, latest ack={} after {}", read,
                                           acked, core::text::FormatDuration(elapsed));
    if (!file_->Unlinked()) {
      logger_.Debug().Printf("{} - {} is still there: its next reader starts at the acknowledged position", waited,
                             file_->Path);
    } else if (!ackWaitTold_.exchange(true) && cfg_.AckWaits->Admit(file_->Path, "removed with lines unacknowledged")) {
      logger_.Warn().Printf("{} - {} was removed: what the output has not acknowledged is not read again", waited,
                            file_->Path);
    }
  }
  return false;
}

void Reader::MarkFinished() {
  finished_.store(true, std::memory_order_release);
  // The read task drops its buffer at its next read; a fresh one starts at
  // the first byte not handed out, so nothing buffered is skipped.
  dropBuffer_.store(true, std::memory_order_release);
  // Called on the read task: handed to the saver, never waited for.
  persistAcked(false);
}

bool Reader::IsFullyAcked() {
  return pos_.load(std::memory_order_acquire) <= posAck_.load(std::memory_order_acquire);
}

}  // namespace quorvand::pipeline::input::file::reader
