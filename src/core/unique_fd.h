// UniqueFd: the one owner of an open file descriptor.
//
//   core::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
//   if (!fd) return core::SysError("open", path, errno);
//   ::read(fd.Get(), buf, n);          // borrowed: fd still owns it
//   handOver(std::move(fd));           // the receiver owns it now
//
// The descriptor is closed when its owner is destroyed or reset; moving
// hands it over and leaves the source empty, so it is closed exactly once.
// Copying is not possible. A close error is not reported by the destructor
// or Reset: a caller that must tell one takes the descriptor with Release
// and closes it itself.
//
// Not safe to share between threads without outside locking (like an int).
#pragma once

namespace quorvand::core {

class UniqueFd {
 public:
  // Owns nothing.
  UniqueFd() noexcept = default;
  // Takes ownership of fd; a negative fd means none.
  explicit UniqueFd(int fd) noexcept : fd_(fd < 0 ? -1 : fd) {}

  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  ~UniqueFd() { Reset(); }

  // The descriptor, or -1; still owned by this object.
  int Get() const noexcept { return fd_; }

  // Gives the descriptor (or -1) to the caller, who must close it; this
  // object owns nothing afterwards.
  [[nodiscard]] int Release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

  // Closes the descriptor held (if any) and takes ownership of fd instead.
  // Resetting to the descriptor already held changes nothing.
  void Reset(int fd = -1) noexcept;

  // True when a descriptor is held.
  explicit operator bool() const noexcept { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace quorvand::core
