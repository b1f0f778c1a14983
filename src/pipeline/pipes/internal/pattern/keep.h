// The default keep rule of the line-folding pipes: a line that mentions an
// error, an exception, a fatal condition or a panic is never folded away.
//
// It is the regular expression `(?i)error|exception|fatal|panic` (kept as
// kDefaultKeep for configuration and display) matched by hand: every line
// that a pipe counts goes through it, and a regexp search costs a lock and a
// DFA walk per line where a vector scan for the few possible first letters
// costs a fraction of that. The two agree on every input: the four words
// hold only letters whose case-folding orbits are plain ASCII pairs, so the
// expression's Unicode case folding matches exactly the ASCII upper and
// lower case spellings, anywhere in the bytes.
#pragma once

#include <string_view>

namespace quorvand::pipeline::pipes::pattern {

inline constexpr std::string_view kDefaultKeep = "(?i)error|exception|fatal|panic";

// True when `text` holds "error", "exception", "fatal" or "panic" in any
// mix of ASCII case.
bool DefaultKeepMatch(std::string_view text);

}  // namespace quorvand::pipeline::pipes::pattern
