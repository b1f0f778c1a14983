// Directory listing and path pieces shared by the rotated input's passes.
// Plain functions of their arguments; safe from any task.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quorvand::pipeline::input::file::rotated {

struct dirEntry {
  std::string name;
  bool isDir = false;
};

// The entries of dir, without "." and ".."; the open error (errno kept, so
// a missing directory is recognisable) on failure.
core::Result<std::vector<dirEntry>> listDir(const std::string& dir);

// The last element of path.
std::string baseName(std::string_view path);

// dir joined with name ("/" + name at the root).
std::string joinPath(const std::string& dir, const std::string& name);

}  // namespace quorvand::pipeline::input::file::rotated
