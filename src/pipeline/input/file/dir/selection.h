// Selection: which paths below a root a directory watcher reads.
//
// A selection is a root, a glob matched component by component (glob.h), or
// instead a match pattern, an exclusion pattern, a recursion switch and a
// maximum depth of directories entered. Compiled once, it answers for a
// directory whether a walk should enter it (offGlob, with the depth check
// of the walker) and for a relative path whether the file is read (picks).
// Code outside the watcher asks a dir::Selector about single full paths:
//
//   dir::Selector sel = dir::Selection{.Root = "/var/log", .Glob = "*/*.log",
//                                      .MaxDepth = 16}.Selector();
//   if (sel.Selects("/var/log/nginx/access.log")) ...
//
// The glob is matched against the whole relative path, so a one-component
// glob only picks files directly in the root, even when Recursive is set.
// Compilation never fails: a malformed glob shows up as an error of picks or
// as a reason of offGlob. Compiled selections are read only and may be
// shared between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace re2 {
class RE2;
}

namespace quorvand::pipeline::input::file::dir {

using Pattern = std::shared_ptr<const re2::RE2>;

// The text of a pattern; empty for none.
std::string PatternText(const Pattern& p);

class Selector;

struct Selection {
  std::string Root;
  // A shell pattern per path component; leading '/' are ignored.
  std::string Glob;
  // The relative path must contain a match; replaces the glob when set.
  Pattern Match;
  // A relative path that contains a match is never read.
  Pattern Exclude;
  bool Recursive = false;
  // The deepest directory level entered; 0 enters none.
  int64_t MaxDepth = 0;

  // The compiled selection.
  dir::Selector Selector() const;
};

// The compiled form of a Selection.
struct selector {
  // The root as given: not cleaned.
  std::string root;
  // The glob without its leading '/'.
  std::string glob;
  // The glob's components (empty pieces dropped); empty when a match
  // pattern is set or the glob is empty.
  std::vector<std::string> globList;
  Pattern match;
  Pattern exclude;
  bool recursive = false;
  int64_t maxDepth = 0;

  // Why the directory whose relative path has the components `parts` (of
  // which the first `depth` count) leaves the glob; empty when it is still
  // on it.
  std::string offGlob(const std::vector<std::string>& parts, size_t depth) const;
  // Whether the relative path is read; a malformed glob is an error (and
  // the path is then not read).
  core::Result<bool> picks(std::string_view rel) const;
  // Whether the full path is selected: the directory levels stay within the
  // depth and on the glob, and picks answers yes (an error answers no).
  bool selects(std::string_view path) const;
};

// The selector of sel.
selector compile(const Selection& sel);

class Selector {
 public:
  explicit Selector(selector sel) : sel(std::move(sel)) {}
  // See selector::selects.
  bool Selects(std::string_view path) const { return sel.selects(path); }

  selector sel;
};

// The path of target relative to base, both cleaned, in the manner of a
// relative-path computation over lexical paths: ".." components where
// target lies outside base. Fails when one is absolute and the other not,
// or when base holds ".." components that target cannot follow.
core::Result<std::string> RelPath(std::string_view base, std::string_view target);

// Whether a relative path leads out of its base (".." or "../...").
bool LeavesBase(std::string_view rel);

// rel split at '/', empty pieces dropped.
std::vector<std::string> SplitPath(std::string_view rel);

}  // namespace quorvand::pipeline::input::file::dir
