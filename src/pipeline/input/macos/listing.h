// Bounded directory listings: the inventories walk directories that can be
// very large (user homes, application and crash-report folders), so every
// walk lists a directory through one of three calls that read at most a
// given number of entries and say whether the directory was listed to its
// end. A caller reports a cut listing instead of reading without bound:
//
//   auto l = listPath("/Applications", 10000);
//   if (!l.err && !l.complete) { ...report the folder as cut at 10000... }
//
// Entries come in the order the file system gives them (not sorted), never
// "." or "..". Reads ask for at most 256 entries at a time. All calls are
// safe from any thread; the readers and views are used by one at a time.
#pragma once

#include <dirent.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quorvand::pipeline::input::macos {

// One directory entry: its name and its dirent type (DT_DIR, DT_REG,
// DT_LNK ...; DT_UNKNOWN where the file system does not say).
struct dirEntry {
  std::string name;
  unsigned char type = 0;

  friend bool operator==(const dirEntry&, const dirEntry&) = default;
};

// The end of a directory, as a directory reader reports it.
inline const core::Error ErrEndOfDirectory = core::Error::Sentinel("EOF");

// An open directory that lists its entries in batches.
class dirReader {
 public:
  virtual ~dirReader() = default;
  // The next entries, at most n (n >= 1); ErrEndOfDirectory once none is
  // left; any other error as the system reported it.
  virtual core::Result<std::vector<dirEntry>> readDir(size_t n) = 0;
};

// A file opened in a file-system view; a directory is also a dirReader.
// Closed when destroyed.
class fsFile {
 public:
  virtual ~fsFile() = default;
};

// A read-only view of a file-system tree.
class fsView {
 public:
  virtual ~fsView() = default;
  // Opens path (slash-separated, relative to the view's root, "." for the
  // root itself); the error of the open as the system reported it.
  virtual core::Result<std::unique_ptr<fsFile>> open(std::string_view path) = 0;
};

// The host's tree below root, opened read-only, non-blocking and without
// following a symbolic link in the last element of a path. Paths that are
// absolute or hold "." or ".." elements (other than "." alone) fail with
// "open <path>: invalid argument". Intermediate links are followed: the
// view is not a confinement.
std::shared_ptr<fsView> hostFS(std::string root);

// True for a path that a view opens: slash-separated, relative, without
// empty, "." or ".." elements ("." alone is the view's root).
bool validViewPath(std::string_view p);

// The next entries of an open directory stream, at most n (n >= 1), as a
// dirReader gives them; path names the directory in errors.
core::Result<std::vector<dirEntry>> readEntries(DIR* dir, std::string_view path, size_t n);

// What a listing found.
struct listing {
  std::vector<dirEntry> entries;
  // The directory was listed to its end.
  bool complete = false;
  std::optional<core::Error> err;
};

// Lists at most max entries of d: after max entries, a probe of one more
// tells a cut listing (complete false, no error) from a complete one. An
// error of a batch returns what was read before it, incomplete, with that
// error; an error of the probe is not returned.
listing listDir(dirReader& d, size_t max);

// Opens path in view and lists it. An open error comes back unchanged with
// no entries; a file that is not a directory gives the error
// "readdir <path>: not a directory" (carrying ENOTDIR).
listing listFS(fsView& view, std::string_view path, size_t max);

// Opens the absolute path read-only as a directory only and lists it. The
// open error comes back unchanged (core::IsNotExist tells a missing path).
listing listPath(const std::string& path, size_t max);

}  // namespace quorvand::pipeline::input::macos
