// Filesystem usage of the filesystem that holds a path (statfs(2)).
//
//   auto st = fsstat::Stat("/var/lib/quorvand");
//   if (st) use(st->Avail);
//
// Pure function of the filesystem's state; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"

namespace quorvand::core::fsstat {

struct Stats {
  uint64_t Total = 0;       // bytes
  uint64_t Free = 0;        // bytes free
  uint64_t Avail = 0;       // bytes available to unprivileged users
  uint64_t INodes = 0;      // inodes in total
  uint64_t INodesFree = 0;  // free inodes

  bool operator==(const Stats&) const = default;
};

// The usage of the filesystem of path, or the error of statfs ("statfs
// <path>: <reason>", errno as a std::error_code detail).
Result<Stats> Stat(const std::string& path);

// The same for the filesystem that holds the open descriptor fd
// (fstatfs(2)); the error reads "fstatfs <name>: <reason>", name being what
// the caller calls the file.
Result<Stats> StatFd(int fd, const std::string& name);

}  // namespace quorvand::core::fsstat
