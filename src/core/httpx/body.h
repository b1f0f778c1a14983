// Byte streams of request and response bodies.
//
// A request body is a ReadSeeker, so the client can rewind it and send it
// again on a retry; BytesReader serves the usual case of bytes in memory
// (and lets the transport send them without copying). A response body is a
// ReadCloser. Reads return the number of bytes read, 0 at the end of the
// data, or an error. A stream is for one task at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quorvand::core::httpx {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to n bytes into buf: the count read (above 0 when n > 0 and
  // data remains), 0 at the end of the data, or an error.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

class ReadCloser : public Reader {
 public:
  // Releases the stream; later reads fail. A second close does nothing.
  virtual Result<void> Close() = 0;
};

enum class Whence { kStart, kCurrent, kEnd };

class ReadSeeker : public Reader {
 public:
  // Moves the read position; gives the new offset from the start.
  virtual Result<int64_t> Seek(int64_t offset, Whence whence) = 0;
};

// A ReadSeeker over bytes it owns. The bytes never change after
// construction.
class BytesReader final : public ReadSeeker {
 public:
  explicit BytesReader(std::string bytes) : bytes_(std::move(bytes)) {}
  Result<size_t> Read(char* buf, size_t n) override;
  Result<int64_t> Seek(int64_t offset, Whence whence) override;
  // All the bytes, and the current position.
  std::string_view Bytes() const { return bytes_; }
  int64_t Position() const { return pos_; }

 private:
  std::string bytes_;
  int64_t pos_ = 0;
};

// Reads all of r (to its end) into a text, or the first read error.
Result<std::string> ReadAll(Reader& r);

}  // namespace quorvand::core::httpx
