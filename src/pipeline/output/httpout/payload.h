// Pooled byte builders of the HTTP outputs: EncodePayload runs an output's
// encoder into a reusable buffered writer and returns one record's bytes;
// Gzip compresses a sequence of payloads with reusable gzip writers.
//
//   auto bytes = httpout::EncodePayload([&](httpout::BufferedWriter& w) -> core::Result<void> {
//     w.Write("{\"event\":");
//     ...
//     return core::Ok();
//   });
//   auto body = httpout::Gzip(6, std::vector<std::string_view>{a, b});
//
// Both return exact-size copies that share nothing with the pools; the
// pools are safe for concurrent use.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quorvand::pipeline::output::httpout {

// A writer that gathers small writes in a 4096-byte buffer before it appends
// them to its byte buffer. Lent to an encoder by EncodePayload for one call;
// not safe for concurrent use.
class BufferedWriter {
 public:
  static constexpr size_t kBufferSize = 4096;

  BufferedWriter() = default;
  BufferedWriter(const BufferedWriter&) = delete;
  BufferedWriter& operator=(const BufferedWriter&) = delete;

  void Write(std::string_view s) {
    if (s.size() <= kBufferSize - n_) {
      s.copy(buf_ + n_, s.size());
      n_ += s.size();
      return;
    }
    writeSlow(s);
  }
  void WriteByte(char c) {
    if (n_ == kBufferSize) flushBuffer();
    buf_[n_++] = c;
  }
  // Bytes written so far (appended and buffered).
  size_t Size() const { return out_->size() + n_; }
  // Room of the byte buffer behind the writer (pooled buffers keep theirs).
  size_t Capacity() const { return out_->capacity(); }
  // Appends the buffered bytes to the byte buffer. A writer into memory
  // cannot fail; the result keeps the shape of an I/O writer's flush.
  core::Result<void> Flush() {
    flushBuffer();
    return core::Ok();
  }

  // Starts over writing into `out` (EncodePayload's use).
  void Reset(std::string* out) {
    out_ = out;
    n_ = 0;
  }

 private:
  void flushBuffer() {
    out_->append(buf_, n_);
    n_ = 0;
  }
  void writeSlow(std::string_view s);

  std::string* out_ = nullptr;
  size_t n_ = 0;
  char buf_[kBufferSize];
};

// An output's record encoder: writes one record's wire form.
using Encoder = std::function<core::Result<void>(BufferedWriter&)>;

// Runs `encode` on a pooled buffered writer, flushes it and returns a copy of
// the bytes written. An encoder or flush error is returned unchanged, with
// no bytes. Scratch buffers above 64 KiB are not kept for reuse.
core::Result<std::string> EncodePayload(const Encoder& encode);

// The gzip stream of the payloads' concatenation, at `level` (-2 Huffman
// only, 0 stored blocks, 1..9, -1 default; any other value reads as -1). An
// empty sequence gives a valid empty stream. A compressor error is returned
// with no bytes.
core::Result<std::string> Gzip(int level, std::span<const std::string_view> payloads);

}  // namespace quorvand::pipeline::output::httpout
