// Whether a volume-log match expression only selects files below the
// "mount" subdirectory of a CSI volume directory.
//
//   if (applogs::matchNamesMount(def.Match->String())) root = csiDir;  // the pattern walks into mount/ itself
//
// A CSI volume's data lies in <csi dir>/mount. An expression written
// against the CSI directory (^mount/.*\.log$) must keep working there, so
// the factory watches the CSI directory for it and the mount subdirectory
// for anything else. RE2 installs no parse tree, so the expression is read
// by a small parser of the RE2 (Perl) syntax that builds the same shape
// RE2's parser and simplifier would for what matters here: adjacent
// literals coalesced, single-rune classes turned into literals, common
// literal prefixes of alternations factored out, counted repeats expanded.
// What it cannot read answers false (the mount subdirectory is watched).
//
// Pure functions; safe from any task.
#pragma once

#include <string_view>

namespace quorvand::pipeline::input::kube::watcher::factories::applogs {

// True when every name the expression (Perl syntax, RE2 semantics) can
// match has "mount" as its first path component, by the rule of the file
// comment; false for an expression it cannot parse.
bool matchNamesMount(std::string_view expr);

}  // namespace quorvand::pipeline::input::kube::watcher::factories::applogs
