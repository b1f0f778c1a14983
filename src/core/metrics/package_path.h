// Where the calling code lives: its source path and its package.
//
// The build records source files relative to the checkout
// (src/core/log/logger.cpp; -ffile-prefix-map in the top CMakeLists.txt), so
// that every build of one commit names a file the same way and objects the
// compiler cache shares between checkouts are right in each. SourcePath gives
// that path as the log lines show it; PackagePath names the package that the
// log component names and metric prefixes are derived from. Both are pure and
// safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace quorvand::core::metrics {

// The lexically normalised path of a file name as recorded by the compiler
// ("." and ".." elements folded away): relative to the checkout for the
// checkout's files; an absolute path inside `sourceDir` (a build without
// the prefix map) is made relative to it too, and other absolute paths stay
// as they are.
std::string SourcePath(std::string_view fileName, std::string_view sourceDir);
// SourcePath of a name the build recorded (no checkout to strip: the
// build already left it out).
std::string SourcePath(std::string_view fileName);

// The package path of a source file: its folder below the checkout's "src"
// folder, with "quorvand/" in front for the agent's own packages and left as
// is for the base library below "core": src/pipeline/watcher/x.cpp gives
// "quorvand/pipeline/watcher", src/core/metrics/x.cpp "core/metrics". Files
// outside the checkout are placed by their last "/src/" element. Empty when
// no package can be told.
std::string PackagePath(std::string_view fileName, std::string_view sourceDir);
// PackagePath of a name the build recorded.
std::string PackagePath(std::string_view fileName);

}  // namespace quorvand::core::metrics
