// A log file kept duplicated over a set of descriptors (standard output and
// standard error of the daemon), so that a rotation that renames the file
// can be followed by Reopen: later lines go to a new file at the same path.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"

namespace quorvand::internal::logfile {

class File {
 public:
  // Makes the File and performs the first Reopen; its error is returned and
  // no File is made.
  static core::Result<std::unique_ptr<File>> Open(std::string path, std::vector<int> targets);

  // Opens the path again (append, create 0600) and points every target at the
  // new file with an atomic descriptor replacement. The path must name a
  // regular file, not a symbolic link (refused, nothing is written where it
  // points); a file of another mode is made 0600. On a failure the targets
  // keep pointing where they did. Safe to call from several threads.
  core::Result<void> Reopen();

  const std::string& Path() const { return path_; }

 private:
  File(std::string path, std::vector<int> targets) : path_(std::move(path)), targets_(std::move(targets)) {}

  std::string path_;
  std::vector<int> targets_;
  std::mutex mu_;  // serialises Reopen
};

}  // namespace quorvand::internal::logfile
