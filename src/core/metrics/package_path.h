// Where the calling code lives: its full source path and its package.
//
// The compiler may record a source file relative to the build directory
// (ccache rewrites absolute paths below the checkout into relative ones so
// that build directories share a cache). SourcePath turns such a name back
// into the full path of the file; PackagePath names the package that the
// log component names and metric prefixes are derived from. Both are pure
// and safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace quorvand::core::metrics {

// The full, lexically normalised path of a file name as recorded by the
// compiler: relative names are resolved against `buildDir` (the directory the
// compiler ran in), "." and ".." elements are folded away.
std::string SourcePath(std::string_view fileName, std::string_view buildDir);
// SourcePath against the build directory this library was built in.
std::string SourcePath(std::string_view fileName);

// The package path of a source file: its folder below the source tree's
// "src" folder, with "quorvand/" in front for the agent's own packages and
// left as is for the base library below "core": src/pipeline/watcher/x.cpp
// gives "quorvand/pipeline/watcher", src/core/metrics/x.cpp "core/metrics".
// `sourceDir` is the checkout; files outside it are placed by their last
// "/src/" element. Empty when no package can be told.
std::string PackagePath(std::string_view fileName, std::string_view buildDir, std::string_view sourceDir);
// PackagePath against the build and source directories of this library.
std::string PackagePath(std::string_view fileName);

}  // namespace quorvand::core::metrics
