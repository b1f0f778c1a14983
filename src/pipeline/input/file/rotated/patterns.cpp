/*
 * Builds anchored expressions over full paths: a shared helper quotes the caller's path, appends
 * the caller's fixed tail and compiles the result, so the exported functions differ only in that
 * tail.
 */
#include "pipeline/input/file/rotated/patterns.h"

#include <re2/re2.h>

#include <string>

#include "core/log/logger.h"

namespace quorvand::pipeline::input::file::rotated {

namespace {

core::regexpx::Regexp quoted(std::string_view arg, std::string_view suffix) {
  std::string expr = "^" + RE2::QuoteMeta(re2::StringPiece(arg.data(), arg.size()));
  expr += suffix;
  auto re = core::regexpx::Compile(expr);
  if (!re) {
    // The quoted argument always compiles; a failure is a fault of the suffix.
    core::log::ForName("quorvand/pipeline/input/file").Fatal().Printf("internal: {}", re.error().Message());
  }
  return *re;
}

}  // namespace

core::regexpx::Regexp KubeletLogPattern(std::string_view dir) { return quoted(dir, R"(\/\d+\.log(\.\d+-\d+)?$)"); }

// With dir /p, /p/0.log.12-34.gz matches and /p/0.log.12-34 does not, so the two kubelet patterns
// never claim the same file.
core::regexpx::Regexp KubeletCompressedLogPattern(std::string_view dir) {
  return quoted(dir, R"(\/\d+\.log\.\d+-\d+\.gz$)");
}

core::regexpx::Regexp DockerJSONLogPattern(std::string_view path) {
  return quoted(path, R"(((\.\d+)|(-[\d.\-]+))$)");
}

}  // namespace quorvand::pipeline::input::file::rotated
