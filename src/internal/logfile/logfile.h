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
  // new file with an atomic descriptor replacement. The way to it is walked
  // from "/" (core/confined/walk_from_root.h): a folder of another account,
  // a link in a folder others may write, a folder every account may write
  // holding it, are refused. The path must name a regular file of the
  // daemon's account with one name, not a symbolic link; a file of another
  // mode is made 0600. In a folder another account may write (by its group
  // or an ACL), the file must moreover be one this daemon made: it is
  // created with O_EXCL and its identity (device, inode, birth time or file
  // handle) recorded beside it in ".<name>.quorvand"; a file there that is
  // neither the one this File made nor the one recorded is refused, as one
  // that account may have moved under the name. Nothing is created, written
  // or made 0600 in what is refused. On a failure the targets keep pointing
  // where they did. Safe to call from several threads.
  core::Result<void> Reopen();

  const std::string& Path() const { return path_; }

 private:
  File(std::string path, std::vector<int> targets) : path_(std::move(path)), targets_(std::move(targets)) {}

  std::string path_;
  std::vector<int> targets_;
  std::mutex mu_;      // serialises Reopen; guards made_
  std::string made_;  // the stamp of the file this File made last in a shared folder
};

}  // namespace quorvand::internal::logfile
