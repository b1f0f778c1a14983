/*
 * Derives a package path from a source file name by string work alone. SourcePath normalises the
 * name and strips the checkout directory; PackagePath then drops a leading "src/" and the file
 * name. Directories under core keep their path, others go below "quorvand". The one-argument forms
 * pass an empty sourceDir, which strips nothing.
 */
#include "core/metrics/package_path.h"

#include <vector>

namespace quorvand::core::metrics {
namespace {

// Folds "." and ".." out of a path without touching the file system.
std::string normalise(std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // "a/../../b" becomes "../b", while "/../b" becomes "/b", as nothing lies above the root.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);  // a relative path may climb above its start
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

}  // namespace

std::string SourcePath(std::string_view fileName, std::string_view sourceDir) {
  if (fileName.empty()) return std::string();
  std::string full = normalise(fileName);
  std::string root = sourceDir.empty() ? std::string() : normalise(sourceDir);
  // The slash after the root is required, so that root "/w/repo" does not match "/w/repo2/x.cpp".
  if (!root.empty() && root != "/" && full.size() > root.size() + 1 && full.starts_with(root) &&
      full[root.size()] == '/') {
    return full.substr(root.size() + 1);
  }
  return full;
}

std::string SourcePath(std::string_view fileName) { return SourcePath(fileName, ""); }

std::string PackagePath(std::string_view fileName, std::string_view sourceDir) {
  const std::string path = SourcePath(fileName, sourceDir);
  std::string_view rel;
  if (!path.starts_with('/') && !path.starts_with("../")) {
    rel = path;
    if (rel.starts_with("src/")) rel.remove_prefix(4);
  } else {
    // Outside the checkout: placed by the last "/src/" element.
    size_t src = path.rfind("/src/");
    // An empty result means that no package could be found.
    if (src == std::string::npos) return std::string();
    rel = std::string_view(path).substr(src + 5);
  }
  size_t slash = rel.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
  // "src/core/database/x.cpp" gives "core/database", "src/pipeline/input/x.cpp" gives
  // "quorvand/pipeline/input", and a file directly in src gives "quorvand".
  if (dir == "core" || dir.starts_with("core/")) return std::string(dir);
  if (dir.empty()) return "quorvand";
  return "quorvand/" + std::string(dir);
}

std::string PackagePath(std::string_view fileName) { return PackagePath(fileName, ""); }

}  // namespace quorvand::core::metrics
