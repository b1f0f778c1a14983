// Names resolved beneath a directory handle: openat2 with RESOLVE_BENEATH,
// so neither ".." nor a symbolic link can lead out of the directory (the
// kernel refuses with EXDEV). For every package that must keep its file
// access inside one root (on-disk caches, confined volumes).
//
//   int fd = confined::OpenBeneath(rootFd, "discovery/x/v1.json.gz", O_RDONLY);
//   if (fd < 0) return core::SysError("open", path, errno);
//
// Plain functions over descriptors the caller owns; safe from any thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "core/error.h"

namespace quorvand::core::confined {

// How OpenBeneath treats symbolic links below rootFd: kBeneath follows
// those that stay beneath it; kRefuse follows none (ELOOP for a link in
// any element; the last one too unless flags hold O_NOFOLLOW | O_PATH,
// which open the link itself), for trees whose owner is not trusted.
enum class Links { kBeneath, kRefuse };

// openat2(rootFd, rel, flags | O_CLOEXEC, mode) resolved beneath rootFd
// (magic links refused too); retried on EINTR and EAGAIN. The descriptor,
// or -1 with errno set.
int OpenBeneath(int rootFd, const std::string& rel, uint64_t flags, uint64_t mode = 0,
                Links links = Links::kBeneath);

// The status of rel beneath rootFd without following a final link. The
// error is core::SysError("lstat", rel, errno) (EXDEV for an escape).
Result<struct stat> LstatBeneath(int rootFd, const std::string& rel);

// The directory part and the last element of a relative path: "a/b/c" gives
// ("a/b", "c"), "c" gives (".", "c").
std::pair<std::string, std::string> SplitBeneath(const std::string& rel);

}  // namespace quorvand::core::confined
