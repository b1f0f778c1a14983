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
// Rewrite checks (asked for with checkRewrites): a file that is truncated
// and written again past the offset shows other bytes before it. So a read
// that follows a full read, and the first read after the end of the file,
// start a little before the offset, at an anchor: the bytes before the
// last newline that precedes the last line read (a writer may still
// rewrite that line, and the newline before it, in place: a JSON array
// closes with "\n]" and overwrites it), and not before the floor (the end
// of the file's first line, which a writer may rewrite in place). When
// those bytes no longer hash as they did (and are not a hole, which reads
// as zeros), the read reports kRewritten and consumes nothing. The first
// read after the end, when no anchor is known, starts a little before the
// offset too, so that the next end finds its anchor in what was read. The
// check costs no read of its own: the bytes come with the read of new data.
//
// Owned and used by one task (the reader's read task); not thread-safe.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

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
    // (rewrite checks only) the bytes of the anchor changed: the file was
    // truncated and written again; nothing was consumed
    kRewritten,
  };
  // Bytes of the file that a later read compares: [from, to) and their
  // checksum (FNV-1a 64). Invalid while to <= from.
  struct Anchor {
    int64_t from = 0;
    int64_t to = 0;
    uint64_t sum = 0;
    // The offset whose anchor this is (the bytes before it).
    int64_t at = 0;
    bool valid() const noexcept { return to > from; }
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
  // Turns the rewrite checks on or off (off at construction).
  void checkRewrites(bool on) noexcept {
    checks_ = on;
    if (!on) anchor_ = {};
  }
  // Anchors start at or after `floor` (the end of the file's first line);
  // INT64_MAX, the default, makes none.
  void setFloor(int64_t floor) noexcept { floor_ = floor; }
  // The anchor that the first read after the end of the file compares
  // (made as the end was met); invalid when none is known.
  const Anchor& endAnchor() const noexcept { return anchor_; }
  // Forgets it: the next read after the end compares nothing.
  void dropEndAnchor() noexcept { anchor_ = {}; }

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
  // errno on failure.
  ssize_t fill();
  void resize(size_t cap);
  // Rewrite checks: the anchor found in the buffered bytes (invalid when
  // they hold none), and a read that starts before the offset (false when
  // it does not apply: the caller reads as without checks; else `out` is
  // what fill returns).
  Anchor anchorInBuffer() const noexcept;
  bool overlapFill(ssize_t& out);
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

  // Rewrite checks.
  bool checks_ = false;
  int64_t floor_ = INT64_MAX;
  Anchor anchor_;
  // The last read filled the room it had (a backlog: not the end).
  bool lastFull_ = false;
};

}  // namespace quorvand::pipeline::input::file::reader
