#include "pipeline/input/file/reader/line_buffer.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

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

lineBuffer::lineBuffer(int fd, int64_t offset, size_t window)
    : fd_(fd), window_(std::max<size_t>(window, 1)), next_(offset) {}

void lineBuffer::reset(int64_t offset) noexcept {
  r_ = w_ = 0;
  scanned_ = 0;
  next_ = offset;
}

void lineBuffer::resize(size_t cap) {
  std::unique_ptr<char[]> fresh(new char[cap]);
  size_t n = w_ - r_;
  if (n != 0) std::memcpy(fresh.get(), buf_.get() + r_, n);
  buf_ = std::move(fresh);
  cap_ = cap;
  r_ = 0;
  w_ = n;
}

ssize_t lineBuffer::fill() {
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
  }
  grow_ = false;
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
    grow_ = static_cast<size_t>(n) == room;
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
      return {std::string_view(base, window_), Status::kFull, 0};
    }
    ssize_t n = fill();
    if (n > 0) {
      Slice s;
      if (scanLine(s)) return s;
      continue;
    }
    if (n < 0) return {{}, Status::kError, errno};
    // The end of the file: hand out what is left, as a bounded read up to
    // a delimiter does.
    const char* base = buf_.get() + r_;
    r_ = w_;
    scanned_ = 0;
    std::string_view rest(base, avail);
    if (avail == 0) {
      // Caught up: a tailed file holds no buffer until bytes come again,
      // so the many quiet ones cost nothing here.
      buf_.reset();
      cap_ = 0;
      r_ = w_ = 0;
      grow_ = false;
    }
    return {rest, Status::kEOF, 0};
  }
}

}  // namespace quorvand::pipeline::input::file::reader
