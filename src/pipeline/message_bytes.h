// MessageBytes: the raw message bytes of an event.
//
// A byte string that keeps messages up to kInline bytes inside the object
// itself, so that an event made from a typical log line costs one allocation
// (the event) rather than two; longer messages move to the heap with
// geometric growth, as std::string does. It converts implicitly to
// std::string_view, which is how readers, parsers and encoders see it.
//
// Not safe for concurrent modification; like the event that holds it, it
// belongs to one task at a time.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace quorvand::pipeline {

class MessageBytes {
 public:
  // Lines of the reference workload are 176 bytes at the median and 269 at
  // the 90th percentile; 256 keeps most of them inline while the event as a
  // whole stays well inside the allocator's small-block range.
  static constexpr size_t kInline = 256;

  MessageBytes() noexcept : data_(inline_), size_(0), capacity_(kInline) {}
  MessageBytes(std::string_view s) : MessageBytes() { assign(s); }  // NOLINT: implicit by design
  MessageBytes(const char* s) : MessageBytes(std::string_view(s)) {}  // NOLINT
  MessageBytes(const std::string& s) : MessageBytes(std::string_view(s)) {}  // NOLINT
  MessageBytes(const MessageBytes& other) : MessageBytes() { assign(other.view()); }
  MessageBytes(MessageBytes&& other) noexcept : MessageBytes() { steal(other); }
  ~MessageBytes() { release(); }

  MessageBytes& operator=(const MessageBytes& other) {
    if (this != &other) assign(other.view());
    return *this;
  }
  MessageBytes& operator=(MessageBytes&& other) noexcept {
    if (this != &other) {
      release();
      data_ = inline_;
      capacity_ = kInline;
      size_ = 0;
      steal(other);
    }
    return *this;
  }
  MessageBytes& operator=(std::string_view s) {
    assign(s);
    return *this;
  }
  MessageBytes& operator=(const char* s) { return *this = std::string_view(s); }
  MessageBytes& operator=(const std::string& s) { return *this = std::string_view(s); }

  // Replaces the content. `s` may point into this message.
  void assign(std::string_view s) {
    if (s.size() <= capacity_) {
      if (!s.empty()) std::memmove(data_, s.data(), s.size());
      size_ = s.size();
      return;
    }
    char* fresh = new char[s.size()];
    std::memcpy(fresh, s.data(), s.size());
    release();
    data_ = fresh;
    capacity_ = s.size();
    size_ = s.size();
  }
  // Appends `s`, which may point into this message.
  void append(std::string_view s) {
    if (s.empty()) return;
    if (size_ + s.size() > capacity_) {
      grow(size_ + s.size(), s);
      return;
    }
    std::memmove(data_ + size_, s.data(), s.size());
    size_ += s.size();
  }
  MessageBytes& operator+=(std::string_view s) {
    append(s);
    return *this;
  }
  void push_back(char c) { append(std::string_view(&c, 1)); }
  // Grows or shrinks; new bytes are `fill`.
  void resize(size_t n, char fill = '\0') {
    if (n > capacity_) grow(n, {});
    if (n > size_) std::memset(data_ + size_, fill, n - size_);
    size_ = n;
  }
  // Keeps the first n bytes (n <= size()): a shrink, which never needs
  // room, so a caller in line carries none of grow's code.
  void truncate(size_t n) noexcept { size_ = n; }
  void reserve(size_t n) {
    if (n > capacity_) grow(n, {});
  }
  void clear() noexcept { size_ = 0; }
  // Gives heap memory back and returns to the inline buffer (content lost).
  void reset() noexcept {
    release();
    data_ = inline_;
    capacity_ = kInline;
    size_ = 0;
  }

  const char* data() const noexcept { return data_; }
  char* data() noexcept { return data_; }
  size_t size() const noexcept { return size_; }
  size_t length() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  size_t capacity() const noexcept { return capacity_; }
  char& operator[](size_t i) noexcept { return data_[i]; }
  char operator[](size_t i) const noexcept { return data_[i]; }
  char* begin() noexcept { return data_; }
  char* end() noexcept { return data_ + size_; }
  const char* begin() const noexcept { return data_; }
  const char* end() const noexcept { return data_ + size_; }

  std::string_view view() const noexcept { return {data_, size_}; }
  operator std::string_view() const noexcept { return view(); }  // NOLINT: implicit by design
  std::string str() const { return std::string(data_, size_); }

  friend bool operator==(const MessageBytes& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const MessageBytes& a, const MessageBytes& b) noexcept {
    return a.view() == b.view();
  }
  friend bool operator==(const MessageBytes& a, const char* b) noexcept { return a.view() == b; }
  friend bool operator==(const MessageBytes& a, const std::string& b) noexcept { return a.view() == b; }

 private:
  bool onHeap() const noexcept { return data_ != inline_; }
  void release() noexcept {
    if (onHeap()) delete[] data_;
  }
  // Moves to a heap block of at least `need` bytes, keeping the content and
  // then appending `tail` (read before the old block is freed).
  void grow(size_t need, std::string_view tail) {
    size_t cap = capacity_ * 2;
    if (cap < need) cap = need;
    char* fresh = new char[cap];
    if (size_ != 0) std::memcpy(fresh, data_, size_);
    if (!tail.empty()) std::memcpy(fresh + size_, tail.data(), tail.size());
    size_t newSize = size_ + tail.size();
    release();
    data_ = fresh;
    capacity_ = cap;
    size_ = newSize;
  }
  void steal(MessageBytes& other) noexcept {
    if (other.onHeap()) {
      data_ = other.data_;
      capacity_ = other.capacity_;
      size_ = other.size_;
      other.data_ = other.inline_;
      other.capacity_ = kInline;
    } else {
      std::memcpy(inline_, other.inline_, other.size_);
      size_ = other.size_;
    }
    other.size_ = 0;
  }

  char* data_;
  size_t size_;
  size_t capacity_;
  char inline_[kInline];
};

}  // namespace quorvand::pipeline
