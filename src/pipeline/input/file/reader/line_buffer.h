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

namespace detail {
// The positional read every reader uses; tests swap it to inject failures.
// Returns what pread(2) returns, with errno set on failure.
using PreadFunc = ssize_t (*)(int fd, void* buf, size_t count, off_t offset);
// Replaces the read (nullptr restores pread(2)). Not for production code.
void SetPreadForTest(PreadFunc fn);
PreadFunc Pread() noexcept;
}  // namespace detail

class lineBuffer {
 public:
  enum class Status {
    kLine,   // ends with a newline
    kFull,   // exactly `window` bytes without a newline
    kEOF,    // the end of the file: the bytes that were left (maybe none)
    kError,  // a read failed; errnum is set, nothing was consumed
  };
  struct Slice {
    std::string_view bytes;
    Status status = Status::kLine;
    int errnum = 0;
  };

  // Reads fd from `offset` on, splitting with a window of `window` bytes
  // (at least 1).
  lineBuffer(int fd, int64_t offset, size_t window);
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
  // The number of buffered bytes not handed out yet.
  size_t buffered() const noexcept { return w_ - r_; }
  // Bytes of memory held now.
  size_t capacity() const noexcept { return cap_; }
  size_t window() const noexcept { return window_; }
  // The number of reads that returned bytes so far.
  uint64_t fills() const noexcept { return fills_; }

 private:
  // Hands out the next line when a newline lies within the window of
  // unread bytes (true); else notes how far the bytes were scanned.
  bool scanLine(Slice& out) noexcept {
    const size_t limit = std::min(w_ - r_, window_);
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
};

}  // namespace quorvand::pipeline::input::file::reader
