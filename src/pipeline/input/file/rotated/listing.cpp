/*
 * Lists a directory with the POSIX calls and cuts or joins paths as plain text, without touching
 * the filesystem for the latter.
 */
#include "pipeline/input/file/rotated/listing.h"

#include <dirent.h>

#include <cerrno>

#include "core/syserr.h"

namespace quorvand::pipeline::input::file::rotated {

core::Result<std::vector<dirEntry>> listDir(const std::string& dir) {
  std::vector<dirEntry> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return core::Fail(core::SysError("open", dir, errno));
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    // Only DT_DIR sets isDir, so a symlink to a directory counts as a non-directory.
    out.push_back({std::string(n), e->d_type == DT_DIR});
  }
  ::closedir(d);
  return out;
}

std::string baseName(std::string_view path) {
  // "/a/b.log" gives "b.log"; a path without a slash comes back whole.
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string joinPath(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

}  // namespace quorvand::pipeline::input::file::rotated
