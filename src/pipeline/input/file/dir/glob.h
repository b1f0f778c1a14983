// Shell patterns matched against slash-separated paths, the way selections
// of a directory watcher use them.
//
//   '*'        any run of characters other than '/' (two or more stars in a
//              row match like one)
//   '?'        one character other than '/'
//   '[...]'    one character of a class: ranges "a-z", negation "[^...]",
//              '\' escapes inside; a class never matches '/' implicitly
//   '\c'       the character c itself
//   any other  itself
//
// A pattern must match the whole name. Characters are UTF-8 code points.
// Names beginning with a dot get no special treatment.
//
//   auto m = dir::GlobMatch("*.log", "app.log");     // true
//   auto b = dir::GlobMatch("[a-", "a");            // ErrBadPattern
//
// Pure functions; safe from any thread.
#pragma once

#include <string_view>

#include "core/error.h"

namespace quorvand::pipeline::input::file::dir {

// "syntax error in pattern": the pattern is malformed (an unclosed class,
// an empty class, a dangling '\' or a range without an end).
extern const core::Error ErrBadPattern;

// Whether name matches pattern as a whole. A malformed pattern fails with
// ErrBadPattern whatever the name.
core::Result<bool> GlobMatch(std::string_view pattern, std::string_view name);

}  // namespace quorvand::pipeline::input::file::dir
