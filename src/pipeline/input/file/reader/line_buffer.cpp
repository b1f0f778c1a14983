#include "pipeline/input/file/reader/line_buffer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "pipeline/running_pipeline_pool.h"

namespace quorvand::pipeline::input::file::reader {

namespace detail {
namespace {
std::atomic<PreadFunc> preadFn{nullptr};
}  // namespace
void SetPreadForTest(PreadFunc fn) { preadFn.store(fn, std::memory_order_release); }
PreadFunc Pread() noexcept {
  PreadFunc fn = preadFn.load(std::memory_order_acquire);
  return fn != nullptr ? fn : &::pread;
}
}  // namespace detail

namespace {
// Newlines a block's index holds: a block of lines shorter than 64 bytes
// on average has the rest found by the read task.
constexpr size_t kIndexEntries = kReadAheadSize / 64;
// The most bytes of a record's tail a block read ahead reads at once for
// its check.
constexpr int64_t kOverlapSpan = 64 * 1024;
// What fill returns when the lines handed out last changed.
constexpr ssize_t kRewrittenRead = -2;
// Whether a check's finding is the read's to report: a file merely shorter
// than the read position, its lines gone rather than changed, is the end's
// to tell (the caller's size check), unless only its last lines went.
bool told(const recordCheck& c, bool shorter) noexcept {
  return c.verdict == recordCheck::kRewritten || (c.verdict == recordCheck::kTruncated && !shorter);
}
enum : int { kIdle, kQueued, kRunning, kDone };
}  // namespace

// One block's read on the read pool. The request is set while the job is
// idle and published by the store of kQueued; whoever moves it from kQueued
// to kRunning (a worker, or the read task taking it back) does the read,
// and the result is the read task's once it sees kDone. A turn of the pool
// that finds the job anything but queued (cancelled, or taken back and
// queued again) does nothing, so stale turns are harmless.
struct readAheadJob final : pipeline::ReadPoolJob {
  explicit readAheadJob(int f) : fd(f) {}
  ~readAheadJob() override {
    if (fd >= 0) ::close(fd);
  }
  readAheadJob(const readAheadJob&) = delete;
  readAheadJob& operator=(const readAheadJob&) = delete;

  void Run() override {
    // Before the phase is looked at: a poster that finds no turn pending
    // after storing kQueued knows this one will not take it.
    turns.fetch_sub(1);
    int expect = kQueued;
    if (!phase.compare_exchange_strong(expect, kRunning)) return;
    work();
    phase.store(kDone, std::memory_order_release);
    phase.notify_one();
  }

  // Reads the block and lists its newlines.
  void work() noexcept {
    const detail::PreadFunc readAt = detail::Pread();
    ssize_t got;
    do {
      got = readAt(fd, dst, room, offset);
    } while (got < 0 && errno == EINTR);
    n = got;
    count = 0;
    indexedTo = base;
    if (got <= 0) return;
    const char* p = dst;
    const char* const end = dst + got;
    while (count < kIndexEntries) {
      const void* nl = std::memchr(p, '\n', static_cast<size_t>(end - p));
      if (nl == nullptr) {
        p = end;
        break;
      }
      const char* at = static_cast<const char*>(nl);
      index[count++] = static_cast<uint32_t>(base + static_cast<size_t>(at - dst));
      p = at + 1;
    }
    indexedTo = base + static_cast<size_t>(p - dst);
  }

  // A duplicate of the reader's descriptor, so that a job never reads a
  // descriptor number that was closed and reused; closed by the read task
  // once the job is settled for good.
  int fd;
  std::atomic<int> phase{kIdle};
  // Turns of the pool posted for the job and not yet run.
  std::atomic<int> turns{0};
  // The request: `room` bytes at file offset `offset` into `dst`, which is
  // buffer offset `base`; newlines go to `index`.
  char* dst = nullptr;
  size_t room = 0;
  int64_t offset = 0;
  size_t base = 0;
  uint32_t* index = nullptr;
  // The result: what the read returned, the newlines listed and the buffer
  // offset up to which they are all listed.
  ssize_t n = 0;
  size_t count = 0;
  size_t indexedTo = 0;
};

lineBuffer::lineBuffer(int fd, int64_t offset, size_t window, bool readAhead)
    : fd_(fd),
      window_(std::max<size_t>(window, 1)),
      next_(offset),
      // The block read ahead goes behind a window's room for the bytes
      // before it: a window beyond a quarter of the buffer leaves too little.
      aheadAllowed_(readAhead && window_ <= kMaxReadSize / 4) {}

lineBuffer::~lineBuffer() { stopReadAhead(); }

void lineBuffer::stopReadAhead() noexcept {
  if (!ahead_) return;
  int p = kQueued;
  if (!ahead_->phase.compare_exchange_strong(p, kIdle, std::memory_order_acq_rel)) {
    // Running: it writes into the spare buffer, which must stay until done.
    while (p == kRunning) {
      ahead_->phase.wait(kRunning, std::memory_order_acquire);
      p = ahead_->phase.load(std::memory_order_acquire);
    }
  }
  // A queued turn of the pool may still hold the job: it finds it idle,
  // and never looks at the descriptor again.
  ::close(std::exchange(ahead_->fd, -1));
  ahead_.reset();
  spare_.reset();
  spareCap_ = 0;
  spareIndex_.reset();
}

void lineBuffer::reset(int64_t offset) noexcept {
  stopReadAhead();
  dropIndex();
  r_ = w_ = 0;
  scanned_ = 0;
  next_ = offset;
  lastFull_ = false;
  filled_.clear();
  filledLook_ = false;
  handFrom_ = -1;
  haveNoted_ = false;
  piece_.clear();
  pieceEnd_ = -1;
  pieceLine_ = gatheredLine{};
}

bool lineBuffer::overlapFill(ssize_t& out) {
  const size_t avail = w_ - r_;
  const int64_t u = next_ - static_cast<int64_t>(avail);
  if (rec_ == nullptr || rec_->empty() || rec_->end() > u) return false;
  // A line being gathered past the record (bytes taken, none handed out
  // yet): the record is compared by itself before more is read.
  if (rec_->end() < u) return checkApart(out);
  // The read starts where the check starts: the record's newest evidence
  // line, which a file that only grows leaves as it was.
  const int64_t from = rec_->TailFrom();
  const int64_t back = u - from;
  size_t cap = buf_ != nullptr ? cap_ : window_;
  if (lastFull_ && cap < kMaxReadSize) cap = std::min(std::max(cap * 2, window_), std::max(kMaxReadSize, window_));
  // Room for the record's lines, what waits unread and a window more; a
  // tailed file's buffer grows by what the lines take (in KiB), not
  // doubled, so that it stays an allocator's small size.
  const size_t need = static_cast<size_t>(back) + avail + window_;
  if (need > cap) {
    // Long lines: the check reads their compared parts on its own, and
    // the read of new data starts at the offset.
    if (need > std::max(kMaxReadSize, window_)) return checkApart(out);
    cap = (need + 1023) / 1024 * 1024;
  }
  if (buf_ == nullptr || cap != cap_) {
    buf_.reset(new char[cap]);
    cap_ = cap;
  }
  const ssize_t n = readFresh(from, u);
  if (n < 0) {
    out = -1;
    return true;
  }
  const std::string_view got(buf_.get(), static_cast<size_t>(n));
  const std::string_view lines = got.substr(0, std::min(got.size(), static_cast<size_t>(back)));
  // Lines of the record before the tail are read only when the tail
  // changed.
  bytesView view(from, lines, fd_, rec_->end());
  const recordCheck c = Check(*rec_, view, n > back && got[static_cast<size_t>(back)] != '\0');
  if (told(c, n < back)) {
    rewrite_ = c;
    out = kRewrittenRead;
    return true;
  }
  if (n < back + static_cast<ssize_t>(avail) || n == back) {
    // Nothing past the offset, or the file is shorter now than what was
    // buffered (dropped: the end, at the offset, is the caller's to look
    // at).
    out = 0;
    return true;
  }
  r_ = static_cast<size_t>(back);
  w_ = static_cast<size_t>(n);
  next_ = from + n;
  // What waited unread came again with the read: only the bytes past it
  // are new (none: the end, with those bytes left to hand out).
  out = std::max<ssize_t>(0, n - back - static_cast<ssize_t>(avail));
  if (out == 0) return true;
  ++fills_;
  grow_ = lastFull_ = static_cast<size_t>(n) == cap_;
  if (grow_ && aheadAllowed_ && cap_ >= kMaxReadSize) startReadAhead();
  return true;
}

ssize_t lineBuffer::readFresh(int64_t from, int64_t unread) {
  dropIndex();
  scanned_ = 0;
  grow_ = lastFull_ = false;
  // Nothing is consumed until the read is known good: on failure the
  // buffer is empty at the same offset.
  r_ = w_ = 0;
  next_ = unread;
  ssize_t n;
  const detail::PreadFunc readAt = detail::Pread();
  do {
    n = readAt(fd_, buf_.get(), cap_, from);
  } while (n < 0 && errno == EINTR);
  return n;
}

bool lineBuffer::checkApart(ssize_t& out) {
  const int64_t u = offset();
  lineRecord rec = *rec_;
  // The part of a line handed out past the record (a long line being
  // gathered) was read before now like the rest: its last bytes are
  // compared as the record's newest line, so that a truncation under the
  // line is the check's to tell (a changed part after evidence is read
  // again from the record's end).
  const bool piece = u > rec.end() && pieceEnd_ == u && !piece_.empty();
  if (piece) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(u - rec.end(), static_cast<int64_t>(piece_.size())));
    if (pieceSum_.start == rec.end() && pieceSum_.end() == u)
      rec.push(pieceSum_);
    else
      rec.push(SumOf(u - static_cast<int64_t>(n), std::string_view(piece_).substr(piece_.size() - n)));
  }
  bytesView view(rec.end(), {}, fd_, rec.end());
  char after = 0;
  const bool dataAfter = detail::Pread()(fd_, &after, 1, static_cast<off_t>(rec.end())) == 1 && after != '\0';
  recordCheck c = Check(rec, view, dataAfter, piece);
  if (c.verdict == recordCheck::kSame) {
    const size_t avail = w_ - r_;
    if (avail == 0) return false;
    // The bytes waiting unread were read before this check too: they are
    // read again with the new ones (fewer than a window), as a read that
    // starts at the record does.
    if (grow_ && cap_ < kMaxReadSize) {
      cap_ = std::min(std::max(cap_ * 2, window_), std::max(kMaxReadSize, window_));
      buf_.reset(new char[cap_]);
    }
    const ssize_t n = readFresh(u, u);
    if (n < 0) {
      out = -1;
      return true;
    }
    w_ = static_cast<size_t>(n);
    next_ = u + n;
    // Only the bytes past what waited are new (none: the end, with the
    // bytes read again left to hand out).
    out = std::max<ssize_t>(0, n - static_cast<ssize_t>(avail));
    if (out != 0) {
      ++fills_;
      grow_ = lastFull_ = static_cast<size_t>(n) == cap_;
    }
    return true;
  }
  // The kept lines counted in the caller's record (the piece may have
  // pushed its oldest out).
  if (piece && c.verdict == recordCheck::kRewritten) c.kept = std::min(c.kept + rec_->size() + 1 - rec.size(), rec_->size());
  rewrite_ = c;
  out = kRewrittenRead;
  return true;
}

void lineBuffer::notePiece(std::string_view bytes) {
  const int64_t at = offset() - static_cast<int64_t>(bytes.size());
  if (pieceEnd_ != at) piece_.clear();
  pieceSum_ = pieceLine_.add(at, bytes);
  constexpr auto keep = static_cast<size_t>(2 * kComparedPart);
  if (bytes.size() >= keep) {
    piece_.assign(bytes.substr(bytes.size() - keep));
  } else {
    piece_.append(bytes);
    if (piece_.size() > keep) piece_.erase(0, piece_.size() - keep);
  }
  pieceEnd_ = offset();
}

void lineBuffer::resize(size_t cap) {
  std::unique_ptr<char[]> fresh(new char[cap]);
  size_t n = w_ - r_;
  if (n != 0) std::memcpy(fresh.get(), buf_.get() + r_, n);
  buf_ = std::move(fresh);
  cap_ = cap;
  r_ = 0;
  w_ = n;
  dropIndex();
}

void lineBuffer::startReadAhead() {
  // A worker of the pool must be free to read ahead (see postReadAhead):
  // otherwise the spare buffer would only be memory held.
  if (!pipeline::ReadPoolUsable() || !pipeline::ReadPoolHasRoom()) return;
  const int dup = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return;  // read here, as without read-ahead
  ahead_ = std::make_shared<readAheadJob>(dup);
  spare_.reset(new char[kReadAheadSize]);
  spareCap_ = kReadAheadSize;
  if (!index_) index_.reset(new uint32_t[kIndexEntries]);
  spareIndex_.reset(new uint32_t[kIndexEntries]);
  postReadAhead();
}

void lineBuffer::postReadAhead() {
  readAheadJob& j = *ahead_;
  j.dst = spare_.get() + window_;
  j.room = spareCap_ - window_;
  j.offset = next_;
  j.base = window_;
  j.index = spareIndex_.get();
  j.phase.store(kQueued);
  // A turn of the pool posted for a block the read task then took back
  // still waits for its worker (as under load, when a woken worker runs
  // late): it reads this block, and no turn more is needed.
  if (j.turns.load() > 0) return;
  // Only a worker that would idle reads ahead. When every one is busy (as
  // while many files are read at once), or this is a child forked without
  // the pool's workers, the read-ahead ends here: the spare buffer and the
  // descriptor go, and a later full read tries again.
  if (!pipeline::ReadPoolUsable()) {
    stopReadAhead();
    return;
  }
  j.turns.fetch_add(1);
  if (!pipeline::PostReadTurnIfIdle(ahead_)) {
    j.turns.fetch_sub(1);
    stopReadAhead();
  }
}

ssize_t lineBuffer::takeReadAhead() {
  readAheadJob& j = *ahead_;
  int p = kQueued;
  if (j.phase.compare_exchange_strong(p, kRunning, std::memory_order_acq_rel)) {
    // Not started (the pool's workers are busy): read it here.
    j.work();
    j.phase.store(kDone, std::memory_order_relaxed);
  } else {
    while (p == kRunning) {
      j.phase.wait(kRunning, std::memory_order_acquire);
      p = j.phase.load(std::memory_order_acquire);
    }
  }
  if (j.n > 0 && recordAdjoins(next_ - static_cast<int64_t>(w_ - r_))) {
    // The block was read by the job; the lines before it are read and
    // compared here, after the block, as a read of the read task's own
    // would: a truncation between the two shows in the lines.
    // The lines from the record's tail on, in one read when they are
    // short (long lines are read by their compared parts).
    const int64_t tail = rec_->TailFrom();
    const int64_t from = rec_->end() - tail <= kOverlapSpan ? tail : rec_->end();
    std::string bytes(static_cast<size_t>(rec_->end() - from), '\0');
    ssize_t got = 0;
    while (!bytes.empty()) {
      got = detail::Pread()(fd_, bytes.data(), bytes.size(), from);
      if (got >= 0 || errno != EINTR) break;
    }
    if (got >= 0) {
      const bool shorter = static_cast<size_t>(got) < bytes.size();
      bytes.resize(static_cast<size_t>(got));
      bytesView view(from, bytes, fd_, rec_->end());
      if (const recordCheck c = Check(*rec_, view, true); told(c, shorter)) {
        stopReadAhead();
        rewrite_ = c;
        return kRewrittenRead;
      }
    }
  }
  const ssize_t n = j.n;
  if (n <= 0) {
    // The end of the file as it was then, or a failure: the caller reads
    // again now and sees what is there.
    stopReadAhead();
    return 0;
  }
  // The bytes not handed out (fewer than a window, without a newline) go
  // just before the block, so that the line they begin is contiguous.
  const size_t avail = w_ - r_;
  if (avail != 0) std::memcpy(spare_.get() + window_ - avail, buf_.get() + r_, avail);
  std::swap(buf_, spare_);
  std::swap(cap_, spareCap_);
  std::swap(index_, spareIndex_);
  r_ = window_ - avail;
  w_ = window_ + static_cast<size_t>(n);
  next_ += n;
  ++fills_;
  grow_ = lastFull_ = false;
  scanned_ = 0;
  ix_ = index_.get();
  ixEnd_ = ix_ + j.count;
  indexedTo_ = j.indexedTo;
  const bool full = static_cast<size_t>(n) == j.room;
  j.phase.store(kIdle, std::memory_order_relaxed);
  if (full) {
    // The first spare is the buffer the backlog grew, which is smaller.
    if (spareCap_ != kReadAheadSize) {
      spare_.reset(new char[kReadAheadSize]);
      spareCap_ = kReadAheadSize;
    }
    postReadAhead();
  } else {
    // The end of the file was near: the next read is the caller's.
    stopReadAhead();
  }
  return n;
}

void lineBuffer::noteState(const struct stat& st) noexcept {
  noted_ = stateOf(st);
  haveNoted_ = true;
}

ssize_t lineBuffer::fill() {
  if (handed_ != nullptr) handed_->get();
  if (rec_ == nullptr) return fillNew();
  behind_ = false;
  // A look at the file: the caller's, just made at the end; else one of
  // its own before a read that follows a full one (a backlog: one status
  // call beside a large read) or that begins the buffer. After a short
  // read the end is near, where the caller looks: lines handed out since
  // are compared at the read after that look, against the look before
  // them.
  fileState now;
  bool looked = std::exchange(haveNoted_, false);
  if (looked) {
    now = noted_;
  } else if (lastFull_ || ahead_ != nullptr || !filledLook_) {
    if (struct stat st {}; ::fstat(fd_, &st) == 0) {
      now = stateOf(st);
      looked = true;
    }
  }
  // The lines to compare are taken before the read moves the buffer; they
  // are compared after it, so that what the read of new data finds in the
  // caller's record is told first.
  lineRecord r;
  const bool moved = looked && filledLook_ && !(now == filledState_) && linesBehind(r);
  const bool ahead = ahead_ != nullptr;
  const int64_t u = offset();
  const ssize_t n = fillNew();
  if (n < 0) return n;
  if (moved) {
    if (const recordCheck c = checkBehind(r); told(c, now.size < u)) {
      // Nothing is consumed: the buffer is as it was, at the same offset.
      reset(u);
      behind_ = true;
      behindRec_ = std::move(r);
      rewrite_ = c;
      return kRewrittenRead;
    }
  }
  // No look: what was handed out since the last one, and what this read
  // brought, are compared at the next look, with the record of then.
  if (!looked) return n;
  filled_ = *rec_;
  handStart_ = r_;
  handFrom_ = offset();
  // A block read ahead was read after the last fill's look, not after this
  // one: that look stays the block's.
  if (!ahead || !filledLook_) filledState_ = now;
  filledLook_ = true;
  return n;
}

bool lineBuffer::linesBehind(lineRecord& r) const {
  const int64_t u = offset();
  if (handFrom_ < 0 || u <= handFrom_) return false;
  // The record as it stood at the fill, and the first lines handed out
  // after it: from the caller's record while it reaches back to them, else
  // from the buffer while it holds them (a buffer emptied at the end of
  // the file is let go).
  r = filled_;
  size_t i = 0;
  while (i < rec_->size() && (*rec_)[i].start < handFrom_) ++i;
  if (i < rec_->size() && (*rec_)[i].start == handFrom_ && (filled_.empty() || filled_.end() == handFrom_)) {
    for (size_t k = 0; k < kEvidenceLines && i < rec_->size(); ++k, ++i) r.push((*rec_)[i]);
  } else if (buf_ != nullptr && handStart_ <= r_ && r_ <= w_ &&
             next_ - static_cast<int64_t>(w_ - handStart_) == handFrom_ && (filled_.empty() || filled_.end() == handFrom_)) {
    // (While the bytes there are still those the fill brought, right after
    // the record.)
    std::string_view b(buf_.get() + handStart_, r_ - handStart_);
    int64_t at = handFrom_;
    for (size_t k = 0; k < kEvidenceLines && !b.empty() && b.front() != '\0'; ++k) {
      const size_t nl = b.find('\n');
      if (nl == std::string_view::npos || nl >= window_) break;
      r.push(SumOf(at, b.substr(0, nl + 1)));
      at += static_cast<int64_t>(nl + 1);
      b.remove_prefix(nl + 1);
    }
  }
  if (r.empty()) return false;
  // The read of new data compares the caller's record from its newest
  // evidence on: when that reaches back over these lines, it tells.
  return rec_->empty() || rec_->end() != u || (rec_->from() != 0 && rec_->TailFrom() > r.TailFrom());
}

recordCheck lineBuffer::checkBehind(const lineRecord& r) const {
  const int64_t tail = r.TailFrom();
  const int64_t from = r.end() - tail <= kOverlapSpan ? tail : r.end();
  const auto span = static_cast<size_t>(r.end() - from);
  // With the byte after the record: whether written bytes follow it.
  std::string bytes(span + 1, '\0');
  ssize_t got;
  do {
    got = detail::Pread()(fd_, bytes.data(), bytes.size(), from);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return {};
  bytes.resize(static_cast<size_t>(got));
  const bool dataAfter = bytes.size() > span && bytes[span] != '\0';
  bytesView view(from, std::string_view(bytes).substr(0, span), fd_, r.end());
  return Check(r, view, dataAfter);
}

ssize_t lineBuffer::fillNew() {
  if (ahead_) {
    ssize_t n = takeReadAhead();
    if (n > 0 || n == kRewrittenRead) return n;
  }
  if (rec_ != nullptr) {
    ssize_t n;
    if (overlapFill(n)) return n;
  }
  if (buf_ == nullptr) {
    buf_.reset(new char[window_]);
    cap_ = window_;
  }
  if (grow_ && cap_ < kMaxReadSize) {
    resize(std::min(std::max(cap_ * 2, window_), std::max(kMaxReadSize, window_)));
  } else if (r_ != 0) {
    // Only fewer than `window` bytes wait here (a line still being
    // gathered), so moving them is cheap and keeps every line of up to a
    // window contiguous.
    size_t n = w_ - r_;
    if (n != 0) std::memmove(buf_.get(), buf_.get() + r_, n);
    r_ = 0;
    w_ = n;
    dropIndex();
  }
  grow_ = lastFull_ = false;
  size_t room = cap_ - w_;
  ssize_t n;
  const detail::PreadFunc readAt = detail::Pread();
  do {
    n = readAt(fd_, buf_.get() + w_, room, next_);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    w_ += static_cast<size_t>(n);
    next_ += n;
    ++fills_;
    grow_ = lastFull_ = static_cast<size_t>(n) == room;
    // A backlog the largest buffer cannot hold: read the next block
    // elsewhere while this one is handed out.
    if (grow_ && aheadAllowed_ && cap_ >= kMaxReadSize) startReadAhead();
  }
  return n;
}

lineBuffer::Slice lineBuffer::readSliceMore() {
  for (;;) {
    // The unread bytes of the window hold no newline (scanLine).
    size_t avail = w_ - r_;
    if (avail >= window_) {
      const char* base = buf_.get() + r_;
      r_ += window_;
      scanned_ = 0;
      if (rec_ != nullptr) notePiece(std::string_view(base, window_));
      return {std::string_view(base, window_), Status::kFull, 0};
    }
    ssize_t n = fill();
    if (n > 0) {
      Slice s;
      if (scanLine(s)) return s;
      continue;
    }
    if (n == kRewrittenRead) return {{}, Status::kRewritten, 0};
    if (n < 0) return {{}, Status::kError, errno};
    // The end of the file: hand out what is left, as a bounded read up to
    // a delimiter does (a check's read may have left less).
    avail = w_ - r_;
    const char* base = buf_.get() + r_;
    r_ = w_;
    scanned_ = 0;
    std::string_view rest(base, avail);
    if (avail == 0) {
      // Caught up: a tailed file holds no buffer until bytes come again,
      // so the many quiet ones cost nothing here.
      buf_.reset();
      index_.reset();
      dropIndex();
      cap_ = 0;
      r_ = w_ = 0;
      grow_ = lastFull_ = false;
    }
    return {rest, Status::kEOF, 0};
  }
}

}  // namespace quorvand::pipeline::input::file::reader
