/*
 * Works on the text of a path alone and never asks the file system, so symbolic links are not
 * resolved; joining ends in the same cleaning.
 */
#include "core/slashpath.h"

#include <filesystem>

namespace quorvand::core {

std::string SlashClean(std::string_view p) {
  if (p.empty()) return ".";
  std::string s = std::filesystem::path(p).lexically_normal().generic_string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

std::string SlashJoin(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (auto p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  return SlashClean(joined);
}

bool PlainPathElement(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 2 keeps the NUL in the searched set; without it the literal would end
  // after the slash.
  return name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

}  // namespace quorvand::core
