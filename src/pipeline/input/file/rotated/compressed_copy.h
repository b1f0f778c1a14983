// compressedCopy: one look at a gzip-compressed generation of a container
// log, and copyRead: a generation record that reads an inflated copy of one.
//
// A compressedCopy is a plain value made from the compressed file (its
// identity, path, the trailer's length, the checksum of its first
// decompressed bytes, its times); the inflater (inflater.h) makes a copy
// from it and the process-wide tables (copy_tables.h) key their entries by
// its identity and an output. Plain values; copy them freely.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/error.h"
#include "pipeline/input/file/db/file_id.h"

namespace quorvand::pipeline::input::file::reader {
class Reader;
}

namespace quorvand::pipeline::input::file::rotated {

struct compressedCopy {
  // Identity of the compressed file.
  db::FileID id{};
  std::string path{};
  // The gzip trailer's ISIZE: the decompressed length modulo 2^32.
  uint32_t size = 0;
  // Checksum of the first ChecksumSize decompressed bytes; 0 when the
  // content is shorter.
  uint64_t sum = 0;
  // The compressed file's modification time.
  core::WallTime mod{};
  // The time stamp of its first line; zero when absent or unparsable.
  core::WallTime began{};
};

// The copy link of a generation record that reads a compressed generation.
struct copyRead {
  compressedCopy c;
  // Why it is read.
  std::string evidence;
  // Offset in the decompressed content where reading starts.
  int64_t from = 0;
  // The reader of the plain generation this copy continues, while it has
  // events in flight.
  std::shared_ptr<reader::Reader> after;
  // The reader's position when reading of the copy began.
  int64_t start = 0;
  // Bytes in the inflated copy.
  int64_t inflated = 0;
  // The decompression error of a damaged compressed file.
  std::optional<core::Error> corrupt;
};

// "not gzip": a compressed generation's file does not read as gzip.
extern const core::Error errNotGzip;
// "a compressed generation waits for its generation's events in flight".
extern const core::Error errCopyAfterInFlight;
// "a compressed generation has nothing left to read".
extern const core::Error errCopyDone;

// Looks at a compressed generation: its identity and modification time, the
// trailer's ISIZE, the checksum of its first checksumSize decompressed bytes
// (128 when not positive; 0 when the content is shorter) and the time of
// its first line. Fails wrapping errNotGzip for a file shorter than a gzip
// member or whose start does not inflate, and with the system error for a
// file that cannot be opened or read.
core::Result<compressedCopy> readCompressed(const std::string& path, int64_t checksumSize);
// The same look through a descriptor the caller opened (and still owns);
// path names the file in the copy and in errors.
core::Result<compressedCopy> readCompressedFd(int fd, const std::string& path, int64_t checksumSize);

}  // namespace quorvand::pipeline::input::file::rotated
