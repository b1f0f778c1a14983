// fileWrapper: one generation of a container log as the rotated input keeps
// it (a rotated generation, the live file, or a compressed generation read
// from an inflated copy), and listed: one plain generation a listing found.
//
// Records are owned by their input through std::shared_ptr and changed only
// under the input's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.h"
#include "pipeline/input/file/db/file_id.h"
#include "pipeline/input/file/file.h"
#include "pipeline/input/file/rotated/compressed_copy.h"

namespace quorvand::pipeline::input::file::reader {
class Reader;
}

namespace quorvand::pipeline::input::file::rotated {

struct fileWrapper {
  db::FileID id;
  // The name it was last listed or opened under.
  std::string path;
  // Read to its end and no longer read.
  bool processed = false;
  // Its reader; null until it is read.
  std::shared_ptr<reader::Reader> input;
  // Gone from the directory and read on from its open descriptor.
  bool retained = false;
  // Retained with nothing left to read.
  bool retainedAtEnd = false;
  // Its identity now holds another file: the reader made for it starts over
  // at offset 0.
  bool startOver = false;
  // Size, modification time and first bytes taken down when it was read to
  // its end; seenPrefix nullopt means not taken down.
  int64_t seenSize = 0;
  core::WallTime seenMod{};
  std::optional<std::string> seenPrefix;
  // A growth seen after its end while acknowledgements were pending.
  int64_t tailSize = 0;
  core::WallTime tailMod{};
  // The compressed generation holding its content (attached), and the copy
  // this record reads when it is itself a compressed generation.
  std::shared_ptr<compressedCopy> compressed;
  std::shared_ptr<copyRead> copy;
  // For a former live file: the order key of the generation it sorts just
  // before, and whether that was decided.
  std::string newerThan;
  bool placed = false;
  // Its open descriptor; null when closed.
  std::shared_ptr<file::File> file;
};

struct listed {
  std::string path;
  db::FileID id;
  int64_t size = 0;
  core::WallTime mod{};
};

}  // namespace quorvand::pipeline::input::file::rotated
