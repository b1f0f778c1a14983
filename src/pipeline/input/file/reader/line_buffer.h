// lineBuffer: the buffered reader under a line reader.
//
// It reads a file at its own offset (positional reads, so the descriptor's
// offset is never shared state) and splits what it read at newlines with the
// semantics of a bounded read-up-to-delimiter over a buffer of `window`
// bytes: readSlice returns the bytes up to and including the next newline
// when that lies within the next `window` unread bytes, else exactly `window`
// bytes marked full, else, at the end of the file, whatever is left (maybe
// nothing). A returned slice is a view into the buffer, valid until the next
// call; the caller copies it once, into the event.
//
// The window fixes what callers see; the memory behind it adapts: a reader
// that keeps finding full reads (a backlog) doubles its buffer up to
// kMaxReadSize, so a large file is read in large blocks, and it lets its
// memory go when it reaches the end of the file with nothing buffered (the
// next read that finds bytes takes one window again), so the many files that
// are merely tailed hold no buffer while they are quiet.
//
// A read error leaves everything as it was (nothing is consumed, so a retry
// reads the same bytes again).
//
// Read-ahead (asked for at construction): once a backlog has grown the
// buffer to kMaxReadSize, the next block is read, and its newlines found,
// by a job on the shared read pool while the read task hands out the lines
// of the current one; two buffers of kReadAheadSize then take turns. The job reads
// through a duplicate of the descriptor and writes only into the spare
// buffer and its newline index, which the read task looks at only once the
// job is done. The job goes to the pool only when a worker is idle there,
// so it never waits behind turns nor makes the pool start a worker; when
// none is, the read-ahead ends (its memory and descriptor go) until a later
// full read finds one. A turn posted for a block the read task took back
// (its worker ran late, as under load) still comes: the next block is left
// to it rather than posted again or read by the read task. When the read task needs the block and the job has
// not started, it takes it back and reads the block itself; when the job
// runs, it waits for it. A block that came back short (the end of the file as it
// was then), empty or failed ends the read-ahead: the read task reads
// itself from there, so the end of the file, its growth, truncation and
// errors are seen as without read-ahead. reset, stopReadAhead and the
// destructor settle the job in flight (cancel or wait) before they return,
// so no job outlives the buffer it writes into.
//
// Checks (asked for with checkAgainst): a file that is truncated and
// written again, or whose last lines a writer rewrote, shows other bytes
// where the lines handed out last stood. So every read of new data that
// follows those lines starts at the first of them (the reader's record of
// the last lines it handed out, line_record.h) and compares them (Check)
// before it hands anything out; when they changed, the read reports
// kRewritten with what the check found (rewrite()) and consumes nothing.
// A block read ahead is compared by the read task once the job is done,
// with a read of the record's bytes after the block's. The check costs no
// read of its own: the bytes come with the read of new data.
//
// Lines handed out from the buffer were the file's when it was filled, not
// when they went out: a reader behind its buffer may hand out lines a
// writer truncated and wrote again meanwhile, and move its record past the
// place where the change shows. So a read of new data looks at the file's
// size and times (the caller's own look at the end when it just made one,
// noteState; else a status call after a full read, a backlog, or at the
// buffer's first read; after a short read none: the end is near, and the
// caller's look there serves) and, when they moved since the last look,
// compares the record as it stood at the fill after that look with the
// first lines handed out from the buffer after it. That comes after the
// read's own check of the caller's record, which tells first what it
// finds; lines found changed are told as kRewritten (rewroteBehind(): the
// verdict counts its kept lines in rewriteRecord(), not the caller's
// record), and nothing is consumed. Nothing is read for it while the file
// holds still, nor when the record the read compares anyway reaches back
// over those lines.
//
// Owned and used by one task (the reader's read task); not thread-safe.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "pipeline/input/file/reader/line_record.h"

namespace quorvand::pipeline::input::file::reader {

// The largest single read of a reader with a backlog.
inline constexpr size_t kMaxReadSize = 256 * 1024;
// The size of each of the two buffers of a reader that reads ahead. Blocks
// of 512 KiB and 1 MiB cost the read task and the pool's worker no less
// CPU per byte (the copy out of the page cache is most of the job), only
// memory.
inline constexpr size_t kReadAheadSize = kMaxReadSize;

namespace detail {
// The positional read every reader uses; tests swap it to inject failures.
// Returns what pread(2) returns, with errno set on failure.
using PreadFunc = ssize_t (*)(int fd, void* buf, size_t count, off_t offset);
// Replaces the read (nullptr restores pread(2)). Not for production code.
void SetPreadForTest(PreadFunc fn);
PreadFunc Pread() noexcept;
}  // namespace detail

// A read of the next block on the read pool (line_buffer.cpp).
struct readAheadJob;

class lineBuffer {
 public:
  enum class Status {
    kLine,   // ends with a newline
    kFull,   // exactly `window` bytes without a newline
    kEOF,    // the end of the file: the bytes that were left (maybe none)
    kError,  // a read failed; errnum is set, nothing was consumed
    // (checks only) the lines handed out last changed (rewrite() tells
    // how); nothing was consumed
    kRewritten,
  };
  struct Slice {
    std::string_view bytes;
    Status status = Status::kLine;
    int errnum = 0;
  };

  // Reads fd from `offset` on, splitting with a window of `window` bytes
  // (at least 1); reads ahead on the read pool when `readAhead` is set
  // (and the window is small enough beside kMaxReadSize).
  lineBuffer(int fd, int64_t offset, size_t window, bool readAhead = false);
  ~lineBuffer();
  lineBuffer(const lineBuffer&) = delete;
  lineBuffer& operator=(const lineBuffer&) = delete;

  // In line: the next line lies in the buffer nearly always, and the call
  // cost as much as finding it.
  Slice readSlice() {
    Slice s;
    if (scanLine(s)) return s;
    return readSliceMore();
  }

  // The file offset of the first byte not handed out yet.
  int64_t offset() const noexcept { return next_ - static_cast<int64_t>(w_ - r_); }
  // Drops what is buffered and goes on reading at `offset`.
  void reset(int64_t offset) noexcept;
  // The number of buffered bytes not handed out yet (a block read ahead
  // is not counted until the first of its lines is asked for).
  size_t buffered() const noexcept { return w_ - r_; }
  // Bytes of memory held now, the spare buffer of a read-ahead included.
  size_t capacity() const noexcept { return cap_ + (spare_ ? spareCap_ : 0); }
  size_t window() const noexcept { return window_; }
  // The number of reads that returned bytes so far (a block read ahead
  // counts when its lines are first asked for).
  uint64_t fills() const noexcept { return fills_; }
  // Whether a block is being read ahead (or lies ready).
  bool readingAhead() const noexcept { return ahead_ != nullptr; }
  // Compares the lines of `rec` (the caller's record of the lines it
  // handed out, which must outlive the buffer or the next call; brought up
  // to date before each read) at every read of new data that follows them;
  // null turns the checks off (off at construction).
  void checkAgainst(handedRecord* rec) noexcept {
    handed_ = rec;
    rec_ = rec != nullptr ? &rec->held() : nullptr;
  }
  // What the check found at the last kRewritten.
  const recordCheck& rewrite() const noexcept { return rewrite_; }
  // Whether the last kRewritten was found in lines handed out from a
  // buffer filled before the file moved, and the record its verdict's
  // kept lines count in.
  bool rewroteBehind() const noexcept { return behind_; }
  const lineRecord& rewriteRecord() const noexcept { return behind_ ? behindRec_ : *rec_; }
  // The file's status as the caller found it with nothing buffered (its
  // look at the end): the next read of new data takes it as its own look.
  void noteState(const struct stat& st) noexcept;

  // Settles the read-ahead in flight and drops it and its spare buffer;
  // the next block is read by the calling task. Nothing buffered is lost.
  void stopReadAhead() noexcept;

 private:
  // Hands out the next line when a newline lies within the window of
  // unread bytes (true); else notes how far the bytes were scanned.
  bool scanLine(Slice& out) noexcept {
    if (ix_ != ixEnd_) {
      // A block read ahead: its newlines were found by the job.
      const size_t len = *ix_ + 1 - r_;
      if (len > window_) return false;
      const char* base = buf_.get() + r_;
      r_ += len;
      ++ix_;
      scanned_ = 0;
      out = {std::string_view(base, len), Status::kLine, 0};
      return true;
    }
    const size_t limit = std::min(w_ - r_, window_);
    // The job's index holds every newline up to indexedTo_.
    if (indexedTo_ > r_ + scanned_) scanned_ = indexedTo_ - r_;
    if (scanned_ >= limit) return false;
    const char* base = buf_.get() + r_;
    const void* nl = std::memchr(base + scanned_, '\n', limit - scanned_);
    if (nl == nullptr) {
      scanned_ = limit;
      return false;
    }
    const size_t len = static_cast<size_t>(static_cast<const char*>(nl) - base) + 1;
    r_ += len;
    scanned_ = 0;
    out = {std::string_view(base, len), Status::kLine, 0};
    return true;
  }
  // readSlice once the unread bytes of the window hold no newline: a piece,
  // a read, or the end of the file.
  Slice readSliceMore();
  // Reads once more behind what is buffered. 0 bytes = end of file; -1 with
  // errno on failure; kRewrittenRead (line_buffer.cpp) when lines handed
  // out changed.
  ssize_t fill();
  ssize_t fillNew();
  // Checks: the file's size and times.
  struct fileState {
    int64_t size = -1;
    struct timespec mtim {};
    struct timespec ctim {};
    bool operator==(const fileState& o) const noexcept {
      return size == o.size && mtim.tv_sec == o.mtim.tv_sec && mtim.tv_nsec == o.mtim.tv_nsec &&
             ctim.tv_sec == o.ctim.tv_sec && ctim.tv_nsec == o.ctim.tv_nsec;
    }
  };
  static fileState stateOf(const struct stat& st) noexcept {
    return {static_cast<int64_t>(st.st_size), st.st_mtim, st.st_ctim};
  }
  // Checks: the record at the last fill with the first lines handed out
  // from the buffer since (false: none, or the read of new data compares
  // them anyway), and its check against the file.
  bool linesBehind(lineRecord& r) const;
  recordCheck checkBehind(const lineRecord& r) const;
  void resize(size_t cap);
  // Checks: a read that starts at the record's first line (false when it
  // does not apply: the caller reads as without checks; else `out` is what
  // fill returns).
  bool overlapFill(ssize_t& out);
  // Checks: the record compared through reads of its own (its lines are
  // long, or bytes after it are being gathered into a line, whose last
  // bytes handed out are compared with it); false when unchanged and
  // nothing waits unread, else `out` is what fill returns (kRewrittenRead
  // when changed; else the bytes waiting unread were read again with the
  // new ones).
  bool checkApart(ssize_t& out);
  // Checks: empties the buffer, at the file offset `unread`, and reads
  // into it from `from` on (what pread returns).
  ssize_t readFresh(int64_t from, int64_t unread);
  // Checks: keeps the last bytes of a piece handed out without a newline.
  void notePiece(std::string_view bytes);
  // The record's lines follow the buffered bytes not handed out: the
  // offset of the first of those.
  bool recordAdjoins(int64_t unread) const noexcept {
    return rec_ != nullptr && !rec_->empty() && rec_->end() == unread;
  }
  // The read-ahead: starts one after a read that filled a buffer of
  // kMaxReadSize, takes the block read ahead in place of a read (0 when
  // there is none to take: the caller reads itself), and posts the next.
  void startReadAhead();
  ssize_t takeReadAhead();
  void postReadAhead();
  void dropIndex() noexcept {
    ix_ = ixEnd_ = nullptr;
    indexedTo_ = 0;
  }

  int fd_;
  size_t window_;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t r_ = 0;  // first unread byte
  size_t w_ = 0;  // end of the buffered bytes
  // The file offset of buf_[w_]: where the next read starts.
  int64_t next_;
  // The last read filled all the room it was given: grow before the next.
  bool grow_ = false;
  // The buffer was scanned up to r_ + scanned_ without finding a newline.
  size_t scanned_ = 0;
  uint64_t fills_ = 0;
  // The newlines of a block read ahead not handed out yet: buffer offsets
  // [ix_, ixEnd_), every one there is before the buffer offset indexedTo_.
  const uint32_t* ix_ = nullptr;
  const uint32_t* ixEnd_ = nullptr;
  size_t indexedTo_ = 0;

  // Read-ahead: allowed at all, the job (null while none runs), the
  // spare buffer it reads into and the two buffers' newline indexes.
  bool aheadAllowed_ = false;
  std::shared_ptr<readAheadJob> ahead_;
  std::unique_ptr<char[]> spare_;
  size_t spareCap_ = 0;
  std::unique_ptr<uint32_t[]> index_;
  std::unique_ptr<uint32_t[]> spareIndex_;

  // Checks: rec_ is handed_'s record, up to date from the start of fill.
  handedRecord* handed_ = nullptr;
  const lineRecord* rec_ = nullptr;
  recordCheck rewrite_;
  // The last read filled the room it had (a backlog: not the end).
  bool lastFull_ = false;
  // The last bytes (up to 2 * kComparedPart) of the pieces handed out
  // without a newline, which end at the file offset pieceEnd_.
  std::string piece_;
  int64_t pieceEnd_ = -1;
  // The same bytes as one line from where the gathering began (its first
  // bytes and its last): compared whole, a line written over the gathered
  // bytes is told by its start too, not only by bytes at its end that a
  // run of like bytes moved along can leave as they were.
  gatheredLine pieceLine_;
  lineSum pieceSum_{};
  // The record when the buffer was last filled, the file's state looked at
  // before that read (valid when filledLook_), and where the bytes handed
  // out since begin: buffer offset handStart_, file offset handFrom_.
  lineRecord filled_;
  fileState filledState_;
  bool filledLook_ = false;
  size_t handStart_ = 0;
  int64_t handFrom_ = -1;
  // The caller's look, taken by the next read of new data.
  fileState noted_;
  bool haveNoted_ = false;
  // The last kRewritten came from checkBehind, on this record.
  bool behind_ = false;
  lineRecord behindRec_;
};

}  // namespace quorvand::pipeline::input::file::reader
