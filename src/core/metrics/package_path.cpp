#include "core/metrics/package_path.h"

#include <vector>

#ifndef QUORVAND_METRICS_BUILD_DIR
#define QUORVAND_METRICS_BUILD_DIR ""
#endif
#ifndef QUORVAND_METRICS_SOURCE_DIR
#define QUORVAND_METRICS_SOURCE_DIR ""
#endif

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

std::string SourcePath(std::string_view fileName, std::string_view buildDir) {
  if (fileName.empty()) return std::string();
  if (fileName.front() == '/' || buildDir.empty()) return normalise(fileName);
  std::string joined(buildDir);
  joined += '/';
  joined += fileName;
  return normalise(joined);
}

std::string SourcePath(std::string_view fileName) { return SourcePath(fileName, QUORVAND_METRICS_BUILD_DIR); }

std::string PackagePath(std::string_view fileName, std::string_view buildDir, std::string_view sourceDir) {
  std::string full = SourcePath(fileName, buildDir);
  std::string_view rel;
  std::string root = sourceDir.empty() ? std::string() : normalise(sourceDir);
  if (!root.empty() && root != "/" && full.size() > root.size() + 1 && full.starts_with(root) &&
      full[root.size()] == '/') {
    rel = std::string_view(full).substr(root.size() + 1);
    if (rel.starts_with("src/")) rel.remove_prefix(4);
  } else {
    size_t src = full.rfind("/src/");
    if (src == std::string::npos) {
      if (!full.starts_with("src/")) return std::string();
      src = 0;
      rel = std::string_view(full).substr(4);
    } else {
      rel = std::string_view(full).substr(src + 5);
    }
  }
  size_t slash = rel.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
  if (dir == "core" || dir.starts_with("core/")) return std::string(dir);
  if (dir.empty()) return "quorvand";
  return "quorvand/" + std::string(dir);
}

std::string PackagePath(std::string_view fileName) {
  return PackagePath(fileName, QUORVAND_METRICS_BUILD_DIR, QUORVAND_METRICS_SOURCE_DIR);
}

}  // namespace quorvand::core::metrics
