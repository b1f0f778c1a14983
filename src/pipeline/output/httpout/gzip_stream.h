// GzipStream: a gzip member written as it is built, into a byte buffer the
// caller owns, for outputs that compress a batch while they add records to
// it; and Gunzip, which reads such a body back.
//
//   std::string body;
//   httpout::GzipStream z;
//   if (!z.Open(&body, level)) { /* level refused: opened at the default */ }
//   z.Write(record);        // compressed bytes reach `body` as zlib emits them
//   z.SyncFlush();          // everything written so far is in `body`
//   z.Close();              // the trailer; `body` is a complete member
//
// Writes after Close fail ("gzip: write to a closed stream"), as does a
// flush of a closed stream, so a caller that keeps writing into a finished
// body finds out. Not safe for concurrent use; Gunzip is a pure function.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quorvand::pipeline::output::httpout {

class GzipStream {
 public:
  GzipStream();
  ~GzipStream();
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  // Starts a new member at `level` (1 to 9, -1 the default) appending to
  // `out`, which must outlive the stream's use. False when zlib refused the
  // level: the stream is then open at the default level.
  bool Open(std::string* out, int level);
  bool IsOpen() const;

  core::Result<void> Write(std::string_view bytes);
  // A sync flush: every byte written so far can be decoded from `out`.
  core::Result<void> SyncFlush();
  // Writes the trailer; later writes and flushes fail. A second Close
  // succeeds without writing.
  core::Result<void> Close();

 private:
  struct state;
  core::Result<void> run(int flush, std::string_view in);
  std::unique_ptr<state> s_;
  std::string* out_ = nullptr;
  bool closed_ = false;
};

// The bytes of the gzip stream `in` (concatenated members allowed). Errors:
// "gzip: invalid data" for corrupt input, "gzip: unexpected EOF" when the
// stream is cut.
core::Result<std::string> Gunzip(std::string_view in);

}  // namespace quorvand::pipeline::output::httpout
