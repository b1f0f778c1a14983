#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace quorvand::pipeline::input::prometheus {

// An array of plain values for the scrape's largest tables. A std::vector
// that outgrows its block copies it into a new one, and for a moment holds
// both: on a scrape of millions of series that copy of the largest table is
// what sets the peak. Past kMapFrom this array lives in pages of its own and
// grows by moving them (mremap), which copies nothing; below it, a realloc
// costs too little to matter.
template <typename T>
class growArray {
  static_assert(std::is_trivially_copyable_v<T>, "growArray holds plain values only");

 public:
  static constexpr size_t kMapFrom = size_t{1} << 20;

  growArray() = default;
  ~growArray() { release(); }
  growArray(const growArray&) = delete;
  growArray& operator=(const growArray&) = delete;
  growArray(growArray&& o) noexcept { swap(o); }
  growArray& operator=(growArray&& o) noexcept {
    if (this != &o) {
      release();
      swap(o);
    }
    return *this;
  }
  void swap(growArray& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    std::swap(cap_, o.cap_);
    std::swap(mapped_, o.mapped_);
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return cap_; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }

  void push_back(const T& v) {
    if (size_ == cap_) grow(size_ + 1);
    data_[size_++] = v;
  }
  void append(const T* p, size_t n) {
    if (n == 0) return;
    if (cap_ - size_ < n) grow(size_ + n);
    std::memcpy(data_ + size_, p, n * sizeof(T));
    size_ += n;
  }
  void reserve(size_t n) {
    if (n > cap_) setCapacity(n);
  }
  // Back to no storage at all.
  void release() noexcept {
    if (data_ != nullptr) {
      if (mapped_) {
        ::munmap(data_, cap_ * sizeof(T));
      } else {
        std::free(data_);
      }
    }
    data_ = nullptr;
    size_ = cap_ = 0;
    mapped_ = false;
  }

 private:
  void grow(size_t need) {
    size_t n = cap_ < 16 ? 16 : cap_ * 2;
    if (n < need) n = need;
    setCapacity(n);
  }
  void setCapacity(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    size_t bytes = n * sizeof(T);
    void* p = nullptr;
    if (bytes >= kMapFrom) {
      static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
      bytes = (bytes + page - 1) / page * page;
      if (mapped_) {
        p = ::mremap(data_, cap_ * sizeof(T), bytes, MREMAP_MAYMOVE);
        if (p == MAP_FAILED) throw std::bad_alloc();
      } else {
        p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        if (size_ > 0) std::memcpy(p, data_, size_ * sizeof(T));
        std::free(data_);
        mapped_ = true;
      }
    } else {
      p = std::realloc(data_, bytes);
      if (p == nullptr) throw std::bad_alloc();
    }
    data_ = static_cast<T*>(p);
    cap_ = bytes / sizeof(T);
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
  bool mapped_ = false;
};

}  // namespace quorvand::pipeline::input::prometheus
